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
#include "tests/support/readers.h"

namespace apfs_test {

using testing_support::FileReader;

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
