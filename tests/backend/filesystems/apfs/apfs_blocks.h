#pragma once
// Readers and block builders shared by the APFS analyzer's tests.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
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

inline Bytes le64(uint64_t v) {
  Bytes b(8);
  testing_support::putLe64(b, 0, v);
  return b;
}
inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// An object-map key (oid, xid) and value (flags, size, paddr).
inline Bytes omapKey(uint64_t oid, uint64_t xid) { return concat(le64(oid), le64(xid)); }
inline Bytes omapVal(uint32_t flags, uint32_t size, uint64_t paddr) {
  Bytes b(16);
  testing_support::putLe32(b, 0, flags);
  testing_support::putLe32(b, 4, size);
  testing_support::putLe64(b, 8, paddr);
  return b;
}
// The first word of a file-system record key: record type and object id.
inline Bytes fsKey(uint32_t recordType, uint64_t objectId, const Bytes& rest = {}) {
  return concat(le64((uint64_t{recordType} << 60) | objectId), rest);
}

struct Kv {
  Bytes key;
  Bytes value;
};

// A b-tree node with variable-size entries in table order. A root (type word 2 in its low
// bits) gets tree information announcing its storage kind. A node stored without object
// header keeps zeros there; any other node is sealed.
inline Bytes treeNode(uint32_t size, uint64_t oid, uint64_t xid, uint32_t type, uint32_t subtype, bool leaf,
                      const std::vector<Kv>& entries, bool noHeader = false) {
  using testing_support::putLe16;
  using testing_support::putLe32;
  Bytes b = noHeader ? Bytes(size, 0) : block(size, oid, xid, type, subtype);
  const bool root = (type & 0xFFFF) == 2;
  putLe16(b, 32, static_cast<uint16_t>((root ? 1 : 0) | (leaf ? 2 : 0) | (noHeader ? 0x10 : 0)));
  putLe32(b, 36, static_cast<uint32_t>(entries.size()));
  const uint32_t tableLength = static_cast<uint32_t>(8 * entries.size());
  putLe16(b, 40, 0);
  putLe16(b, 42, static_cast<uint16_t>(tableLength));
  const uint32_t keysStart = 56 + tableLength;
  const uint32_t dataEnd = root ? size - 40 : size;
  uint32_t k = 0, v = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Kv& e = entries[i];
    v += static_cast<uint32_t>(e.value.size());
    putLe16(b, 56 + 8 * i, static_cast<uint16_t>(k));
    putLe16(b, 56 + 8 * i + 2, static_cast<uint16_t>(e.key.size()));
    putLe16(b, 56 + 8 * i + 4, static_cast<uint16_t>(v));
    putLe16(b, 56 + 8 * i + 6, static_cast<uint16_t>(e.value.size()));
    std::copy(e.key.begin(), e.key.end(), b.begin() + keysStart + k);
    std::copy(e.value.begin(), e.value.end(), b.begin() + dataEnd - v);
    k += static_cast<uint32_t>(e.key.size());
  }
  if (root) {
    const uint32_t storage = type & apfs::kStorageMask;
    uint32_t flags = storage == apfs::kStoragePhysical ? 0x10 : storage == apfs::kStorageEphemeral ? 0x8 : 0;
    if (noHeader) flags |= 0x100;
    putLe32(b, size - 40, flags);
    putLe32(b, size - 36, size);
  }
  if (!noHeader) seal(b);
  return b;
}

// An object map (omap_phys_t) whose tree is the physical b-tree rooted at `tree`.
inline Bytes omapObject(uint32_t size, uint64_t oid, uint64_t xid, uint64_t tree) {
  Bytes b = block(size, oid, xid, 0x4000000B, 0);
  testing_support::putLe32(b, 40, 0x40000002);  // om_tree_type
  testing_support::putLe64(b, 48, tree);        // om_tree_oid
  seal(b);
  return b;
}

// A container of `blocks` blocks of `size` bytes in memory; put() places a block.
struct MemoryContainer {
  MemoryContainer(uint32_t size, uint64_t blocks, uint64_t offset = 0)
      : blockSize(size), base(offset), bytes(offset + size * blocks, 0) {}
  void put(uint64_t number, const Bytes& b) { std::copy(b.begin(), b.end(), bytes.begin() + base + number * blockSize); }
  std::shared_ptr<MemoryReader> reader() const { return std::make_shared<MemoryReader>(bytes); }
  uint32_t blockSize;
  uint64_t base;
  Bytes bytes;
};

} // namespace apfs_test
