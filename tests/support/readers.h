// Readers that tests put under drivers and scanners: an image file read with pread, with
// chosen sectors failing as a damaged drive's would (counting the reads that asked for
// them, and all reads), and a source of zeros.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <utility>

#include "common/reader_base.h"

namespace testing_support {

class FileReader : public dt::Reader {
public:
  explicit FileReader(const std::filesystem::path& path, std::set<uint64_t> badSectors = {})
      : bad_(std::move(badSectors)) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    setLength(fd_ < 0 ? 0 : static_cast<uint64_t>(::lseek(fd_, 0, SEEK_END)));
  }
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // The reads so far that failed for a bad sector, and all reads so far.
  size_t badReads() const { return badReads_; }
  size_t reads() const { return reads_; }

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    ++reads_;
    for (uint64_t s = position / 512; s < (position + count + 511) / 512; ++s)
      if (bad_.count(s)) {
        ++badReads_;
        return false;
      }
    return ::pread(fd_, destination, count, static_cast<off_t>(position)) ==
           static_cast<ssize_t>(count);
  }

private:
  int fd_ = -1;
  std::set<uint64_t> bad_;  // 512-byte sectors that fail to read
  size_t badReads_ = 0;
  size_t reads_ = 0;
};

// A source of zeros of the given number of 512-byte sectors.
class ZeroReader : public dt::Reader {
public:
  explicit ZeroReader(uint64_t sectors) { setLength(sectors * 512); }

protected:
  bool readAt(uint64_t, void* destination, uint32_t count) override {
    std::fill_n(static_cast<uint8_t*>(destination), count, 0);
    return true;
  }
};

}  // namespace testing_support
