#pragma once
// Helpers of the read-ahead reader and media read tests: PRNG files and a virtual file that
// stands in for a failing device.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/file_layer.h"
#include "common/virtual_file.h"

namespace media_read_test {

// Bytes from a fixed PRNG (xorshift), different at every offset in practice, so that data
// landing at the wrong place shows.
inline std::string prngBytes(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

// FNV-1a over bytes, for comparing large amounts of data.
inline uint64_t fnv(const uint8_t* data, size_t size, uint64_t h = 0xcbf29ce484222325ull) {
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
  return h;
}

// A device that refuses reads longer than max_ok bytes and fails every read touching one
// of the bad byte ranges, counting the reads it is asked for. Registered under a real
// file's path while it lives; records opened on the path read the file through it.
class FlakyDevice {
public:
  struct State {
    int32_t max_ok = INT32_MAX;
    std::vector<std::pair<int64_t, int64_t>> bad;  // [start, end)
    int reads = 0;
  };

  explicit FlakyDevice(std::string path) : path_(std::move(path)) {
    state() = State{};
    static const VirtualFileOps ops = [] {
      VirtualFileOps o;
      o.read = &FlakyDevice::read;
      return o;
    }();
    vfile_register(path_.c_str(), std::make_shared<VirtualFile>(&ops));
  }
  ~FlakyDevice() { vfile_unregister(path_.c_str()); }
  FlakyDevice(const FlakyDevice&) = delete;
  FlakyDevice& operator=(const FlakyDevice&) = delete;

  static State& state() {
    static State s;
    return s;
  }

private:
  static int read(FileRecord* record, void* buffer, int32_t length) {
    State& s = state();
    ++s.reads;
    const int64_t at = record->position;
    bool fail = length > s.max_ok;
    for (const auto& [start, end] : s.bad) fail = fail || (at < end && at + length > start);
    if (fail) {
      errno = EIO;
      return -1;
    }
    const ssize_t n = ::pread(record->fd, buffer, static_cast<size_t>(length), at);
    if (n > 0) record->position += n;
    return static_cast<int>(n);
  }

  std::string path_;
};

}  // namespace media_read_test
