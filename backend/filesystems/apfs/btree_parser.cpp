#include "backend/filesystems/apfs/btree_parser.h"

#include "backend/filesystems/apfs/object_utils.h"
#include "common/byte_order.h"
#include "common/c_helpers.h"

namespace apfs {

namespace {
constexpr const char* kUnit = "apfs/BTreeParser";

constexpr uint16_t kBtnRoot = 0x1;
constexpr uint16_t kBtnLeaf = 0x2;
constexpr uint16_t kBtnFixedKv = 0x4;
constexpr uint16_t kBtnNoHeader = 0x10;

constexpr uint32_t kBtEphemeral = 0x8;
constexpr uint32_t kBtPhysical = 0x10;
constexpr uint32_t kBtNoHeader = 0x100;

constexpr uint32_t kDataStart = 56;   // btn_data
constexpr uint32_t kInfoSize = 40;    // btree_info_t at the end of a root
constexpr uint32_t kChildOidSize = 8; // value of an index entry in a fixed-size tree

std::string flag(bool value) { return value ? "1" : "0"; }
} // namespace

bool BTreeParser::parse(const uint8_t* buffer, uint32_t size, uint32_t objectType, bool noHeader,
                        BTreeNode& node) {
  const uint32_t type = objectType & kTypeMask;
  if (type != kTypeBtree && type != kTypeBtreeNode) {
    diag(kUnit, 39, "objectType: " + typeText(objectType));
    return false;
  }
  const uint32_t storage = objectType & kStorageMask;
  if (storage == kStorageMask) {
    diag(kUnit, 47, "objectStorageType: " + storageText(objectType));
    return false;
  }
  // The header and, in a root, the tree information must fit before anything is read.
  if (size < kDataStart || (type == kTypeBtree && size < kDataStart + kInfoSize)) {
    diag(kUnit, 30, "size: " + num(size));
    return false;
  }
  const uint16_t flags = read_le16(buffer + 32);
  const bool root = flags & kBtnRoot;
  if (root != (type == kTypeBtree)) {
    diag(kUnit, 70, "btnFlagsRoot: " + flag(root) + ", objectType: " + typeText(objectType));
    return false;
  }
  const bool nodeNoHeader = flags & kBtnNoHeader;
  if (nodeNoHeader != noHeader) {
    diag(kUnit, 74, "btnFlagsNoHeader: " + flag(nodeNoHeader) + ", noHeader: " + flag(noHeader));
    return false;
  }
  const uint32_t keyCount = read_le32(buffer + 36);
  const uint32_t tableOffset = read_le16(buffer + 40);
  const uint32_t tableLength = read_le16(buffer + 42);
  const uint32_t dataEnd = root ? size - kInfoSize : size;

  if (root) {
    const uint8_t* info = buffer + size - kInfoSize;
    const uint32_t btFlags = read_le32(info);
    if ((btFlags & kBtEphemeral) && (btFlags & kBtPhysical)) {
      diag(kUnit, 108, "btFlags: EPHYMERAL && PHYSICAL");
      return false;
    }
    const uint32_t announced = (btFlags & kBtEphemeral)  ? kStorageEphemeral
                               : (btFlags & kBtPhysical) ? kStoragePhysical
                                                         : kStorageVirtual;
    if (announced != storage) {
      diag(kUnit, 122,
           "btFlags: " + storageText(announced) + ", objectStorageType: " + storageText(objectType));
      return false;
    }
    const bool treeNoHeader = btFlags & kBtNoHeader;
    if (treeNoHeader != nodeNoHeader) {
      diag(kUnit, 127,
           "btFlagsNoHeader: " + flag(treeNoHeader) + ", btnFlagsNoHeader: " + flag(nodeNoHeader));
      return false;
    }
    const uint32_t nodeSize = read_le32(info + 4);
    if (nodeSize != size) {
      diag(kUnit, 132, "btNodeSize: " + num(nodeSize) + ", blockSize: " + num(size));
      return false;
    }
    keySize = read_le32(info + 8);
    valueSize = read_le32(info + 12);
  }

  // 56 + two 16-bit fields cannot wrap in 64 bits.
  const uint64_t tocEnd = uint64_t{kDataStart} + tableOffset + tableLength;
  if (tocEnd > dataEnd) {
    diag(kUnit, 154,
         "btnTableSpaceOff: " + num(tableOffset) + ", btnTableSpaceLen: " + num(tableLength) +
             ", keysValuesAreaEnd: " + num(dataEnd));
    return false;
  }
  const uint64_t dataAreaLen = dataEnd - tocEnd;
  const uint8_t* toc = buffer + kDataStart + tableOffset;
  node.isLeaf = flags & kBtnLeaf;

  if (flags & kBtnFixedKv) {
    if (keySize == 0 || valueSize == 0) {
      diag(kUnit, 163, "btKeySize: " + num(keySize) + ", btValueSize: " + num(valueSize));
      return false;
    }
    if (uint64_t{keyCount} * 4 > tableLength) {
      diag(kUnit, 167, "btnKeyCount: " + num(keyCount) + ", btnTableSpaceLen: " + num(tableLength));
      return false;
    }
    const uint64_t valueLength = node.isLeaf ? valueSize : kChildOidSize;
    node.entries.reserve(node.entries.size() + keyCount);
    for (uint32_t i = 0; i < keyCount; ++i) {
      const uint32_t k = read_le16(toc + 4 * i);
      const uint32_t v = read_le16(toc + 4 * i + 2);
      if (k + uint64_t{keySize} > dataAreaLen) {
        diag(kUnit, 177,
             "kOff: " + num(k) + ", btKeySize: " + num(keySize) + ", dataAreaLen: " + num(dataAreaLen));
        return false;
      }
      const uint32_t keyOffset = static_cast<uint32_t>(tocEnd + k);
      if (v < valueLength || v > dataAreaLen) {
        if (v != 0xFFFF) {
          diag(kUnit, 187,
               "vOff: " + num(v) + ", vLen: " + num(valueLength) + ", dataAreaLen: " + num(dataAreaLen));
          return false;
        }
        node.entries.push_back({keyOffset, keySize, dataEnd, 0});
        continue;
      }
      node.entries.push_back(
          {keyOffset, keySize, dataEnd - v, static_cast<uint32_t>(valueLength)});
    }
    return true;
  }

  if (uint64_t{keyCount} * 8 > tableLength) {
    diag(kUnit, 195, "btnKeyCount: " + num(keyCount) + ", btnTableSpaceLen: " + num(tableLength));
    return false;
  }
  node.entries.reserve(node.entries.size() + keyCount);
  for (uint32_t i = 0; i < keyCount; ++i) {
    const uint8_t* kvloc = toc + 8 * i;
    const uint32_t k = read_le16(kvloc);
    const uint32_t kl = read_le16(kvloc + 2);
    const uint32_t v = read_le16(kvloc + 4);
    const uint32_t vl = read_le16(kvloc + 6);
    if (uint64_t{k} + kl > dataAreaLen) {
      diag(kUnit, 207,
           "kOff: " + num(k) + ", kLen: " + num(kl) + ", dataAreaLen: " + num(dataAreaLen));
      return false;
    }
    if (v < vl || v > dataAreaLen) {
      diag(kUnit, 211,
           "vOff: " + num(v) + ", vLen: " + num(vl) + ", dataAreaLen: " + num(dataAreaLen));
      return false;
    }
    node.entries.push_back({static_cast<uint32_t>(tocEnd + k), kl, dataEnd - v, vl});
  }
  return true;
}

} // namespace apfs
