#include "backend/filesystems/apfs/object_utils.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/c_helpers.h"
#include "common/log.h"

namespace apfs {

ObjectHeader readObjectHeader(const uint8_t* block) {
  ObjectHeader h;
  h.checksum = read_le64(block);
  h.oid = read_le64(block + 8);
  h.xid = read_le64(block + 16);
  h.type = read_le32(block + 24);
  h.subtype = read_le32(block + 28);
  return h;
}

uint64_t fletcher64(const uint8_t* data, uint64_t size) {
  // Sums without a modulo per word: both sums are folded every 4096 words, which keeps
  // sum1 below 2^45 and sum2 below 2^57, so neither wraps and both stay exact. Words go
  // four at a time: after w0..w3, sum2 has grown by the four running sums, 4*sum1 + 4*w0 +
  // 3*w1 + 2*w2 + w3, and the two chains of additions are a quarter as long.
  constexpr uint64_t kMod = 0xFFFFFFFFu;
  uint64_t sum1 = 0;
  uint64_t sum2 = 0;
  const uint64_t words = size / 4;
  uint64_t i = 0;
  while (i < words) {
    const uint64_t end = std::min<uint64_t>(words, i + 4096);
    for (; i + 4 <= end; i += 4) {
      const uint64_t w0 = read_le32(data + 4 * i);
      const uint64_t w1 = read_le32(data + 4 * i + 4);
      const uint64_t w2 = read_le32(data + 4 * i + 8);
      const uint64_t w3 = read_le32(data + 4 * i + 12);
      sum2 += 4 * sum1 + 4 * w0 + 3 * w1 + 2 * w2 + w3;
      sum1 += w0 + w1 + w2 + w3;
    }
    for (; i < end; ++i) {
      sum1 += read_le32(data + 4 * i);
      sum2 += sum1;
    }
    sum1 %= kMod;
    sum2 %= kMod;
  }
  const uint64_t c1 = kMod - ((sum1 + sum2) % kMod);
  const uint64_t c2 = kMod - ((sum1 + c1) % kMod);
  return (c2 << 32) | c1;
}

bool checksumValid(const uint8_t* block, uint64_t size) {
  if (size < kObjectHeaderSize) return false;
  return fletcher64(block + 8, size - 8) == read_le64(block);
}

std::string storageText(uint32_t typeWord) {
  switch (typeWord & kStorageMask) {
  case kStorageVirtual: return "VIRTUAL";
  case kStoragePhysical: return "PHYSICAL";
  case kStorageEphemeral: return "EPHEMERAL";
  default: return num(typeWord & kStorageMask);
  }
}

std::string typeText(uint32_t typeWord) {
  static const char* const kNames[] = {
      nullptr,           "NX_SUPERBLOCK",     "BTREE",          "BTREE_NODE",
      nullptr,           "SPACEMAN",          "SPACEMAN_CAB",   "SPACEMAN_CIB",
      "SPACEMAN_BITMAP", "SPACEMAN_FREE_QUEUE", "EXTENT_LIST_TREE", "OMAP",
      "CHECKPOINT_MAP",  "FS",                "FSTREE",         "BLOCKREFTREE",
      "SNAPMETATREE",    "NX_REAPER",         "NX_REAP_LIST",   "OMAP_SNAPSHOT",
      "EFI_JUMPSTART",   "FUSION_MIDDLE_TREE", "NX_FUSION_WBC", "NX_FUSION_WBC_LIST",
      "ER_STATE",        "GBITMAP",           "GBITMAP_TREE",   "GBITMAP_BLOCK",
      nullptr,           nullptr,             nullptr,          "FEXT_TREE"};
  const uint32_t type = typeWord & kTypeMask;
  if (type < sizeof kNames / sizeof kNames[0] && kNames[type]) return kNames[type];
  return num(type);
}

std::string objectDescription(uint32_t typeWord) {
  return "OBJECT_TYPE: " + typeText(typeWord) + ", OBJECT_STORAGE_TYPE: " + storageText(typeWord);
}

void diag(const char* unit, int number, const std::string& message) {
  NV::log::log<7>("%s(%d): %s", unit, number, message.c_str());
}

} // namespace apfs
