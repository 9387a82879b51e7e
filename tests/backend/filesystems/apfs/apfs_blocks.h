#pragma once
// Readers and block builders shared by the APFS analyzer's tests.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/filesystems/apfs/object_utils.h"
#include "common/reader_base.h"
#include "tests/support/bytes.h"

namespace apfs_test {

using Bytes = std::vector<uint8_t>;

// Bytes held in memory; counts the reads that reach it.
class MemoryReader : public dt::Reader {
public:
  explicit MemoryReader(Bytes bytes) : bytes_(std::move(bytes)) { setLength(bytes_.size()); }
  int reads = 0;

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    ++reads;
    std::memcpy(destination, bytes_.data() + position, count);
    return true;
  }

private:
  Bytes bytes_;
};

// A file read through pread.
class FileReader : public dt::Reader {
public:
  explicit FileReader(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    setLength(fd_ < 0 ? 0 : static_cast<uint64_t>(::lseek(fd_, 0, SEEK_END)));
  }
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    return ::pread(fd_, destination, count, static_cast<off_t>(position)) ==
           static_cast<ssize_t>(count);
  }

private:
  int fd_ = -1;
};

// A block with an object header; seal() stores its checksum.
inline Bytes block(uint32_t size, uint64_t oid, uint64_t xid, uint32_t type, uint32_t subtype) {
  Bytes b(size, 0);
  testing_support::putLe64(b, 8, oid);
  testing_support::putLe64(b, 16, xid);
  testing_support::putLe32(b, 24, type);
  testing_support::putLe32(b, 28, subtype);
  return b;
}

inline void seal(Bytes& b) { testing_support::putLe64(b, 0, apfs::fletcher64(b.data() + 8, b.size() - 8)); }

} // namespace apfs_test
