/*
 * Turns one node buffer into a list of key and value positions, moving from agreement checks to
 * bounds checks. parse compares the type word and header flags with what the caller expects, then
 * checks a root's tree information, lays out the areas with btreeNodeAreas and walks the table
 * through BTreeNodeEntries. keySize and valueSize outlive the call: a root sets them and
 * fixed-size nodes below it use them, so the root comes first unless the caller presets them.
 * Entries appended before a failing one stay in the node.
 */
#include "backend/filesystems/apfs/btree_parser.h"

#include "backend/filesystems/apfs/btree_node.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "common/c_helpers.h"

namespace apfs {

namespace {
constexpr const char* kUnit = "apfs/BTreeParser";

// Bits of the tree information's flags word at the end of a root, separate from the kBtn flags in
// the node header.
constexpr uint32_t kBtEphemeral = 0x8;
constexpr uint32_t kBtPhysical = 0x10;
constexpr uint32_t kBtNoHeader = 0x100;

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
  const ByteView view(buffer, size);
  BTreeNodeHeader header;
  // A root needs at least 96 bytes: 56 up to the table area plus 40 of tree information.
  if (size < btn_field::kData || (type == kTypeBtree && size < btn_field::kData + kBtreeInfoSize) ||
      !readBTreeNodeHeader(view, &header)) {
    diag(kUnit, 30, "size: " + num(size));
    return false;
  }
  const bool root = header.root();
  if (root != (type == kTypeBtree)) {
    diag(kUnit, 70, "btnFlagsRoot: " + flag(root) + ", objectType: " + typeText(objectType));
    return false;
  }
  const bool nodeNoHeader = header.flags & kBtnNoHeader;
  if (nodeNoHeader != noHeader) {
    diag(kUnit, 74, "btnFlagsNoHeader: " + flag(nodeNoHeader) + ", noHeader: " + flag(noHeader));
    return false;
  }

  if (root) {
    // Cannot wrap, since root was just matched to kTypeBtree, whose minimum size was tested above.
    // In a 4096-byte node info is 4056, with the flags there, the node size at 4060, the key size
    // at 4064 and the value size at 4068.
    const uint32_t info = size - kBtreeInfoSize;
    const uint32_t btFlags = view.peekLE32(info);
    if ((btFlags & kBtEphemeral) && (btFlags & kBtPhysical)) {
      diag(kUnit, 108, "btFlags: EPHYMERAL && PHYSICAL");
      return false;
    }
    // Neither bit set means virtual. Both set was refused above, so the order of these two tests
    // does not affect the result.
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
    const uint32_t nodeSize = view.peekLE32(info + 4);
    if (nodeSize != size) {
      diag(kUnit, 132, "btNodeSize: " + num(nodeSize) + ", blockSize: " + num(size));
      return false;
    }
    // Stored before the areas are checked, so a root rejected further down has already replaced
    // the sizes from an earlier tree.
    keySize = view.peekLE32(info + 8);
    valueSize = view.peekLE32(info + 12);
  }

  BTreeNodeAreas areas;
  if (!btreeNodeAreas(header, size, &areas)) {
    diag(kUnit, 154,
         "btnTableSpaceOff: " + num(header.tableOffset) + ", btnTableSpaceLen: " + num(header.tableLength) +
             ", keysValuesAreaEnd: " + num(areas.valueEnd));
    return false;
  }
  node.isLeaf = header.leaf();

  // Fixed-size entries need the tree's sizes; then the table must hold the announced
  // entries, and each entry's key and value must lie in the key-value area.
  const bool fixed = header.fixed();
  // Both sizes are required even in an index node, although its values are read as kChildOidSize.
  if (fixed && (keySize == 0 || valueSize == 0)) {
    diag(kUnit, 163, "btKeySize: " + num(keySize) + ", btValueSize: " + num(valueSize));
    return false;
  }
  // With a tree value size of 16, a fixed-size leaf reads 16-byte values and an index node 8-byte
  // child addresses. Variable-size entries carry their own lengths, so read() ignores the 0.
  const uint32_t valueLength = fixed ? (node.isLeaf ? valueSize : kChildOidSize) : 0;
  const auto tableShort = [&] {
    diag(kUnit, fixed ? 167 : 195,
         "btnKeyCount: " + num(header.keyCount) + ", btnTableSpaceLen: " + num(header.tableLength));
    return false;
  };
  BTreeNodeEntries entries;
  if (!entries.open(view, header, areas)) return tableShort();
  const auto areaLength = [&] { return num(entries.keyValueLength()); };
  node.entries.reserve(node.entries.size() + entries.count());
  for (uint32_t i = 0; i < entries.count(); ++i) {
    BTreeTocEntry toc;
    BTreeEntry entry;
    // In a 4096-byte non-root node whose table ends at 120, key offset 16 gives position 136,
    // counted forward, and value offset 32 gives 4064, counted back from 4096.
    switch (entries.read(i, keySize, valueLength, &toc, &entry)) {
    // continue acts on the for loop, not the switch, and moves on to the next entry.
    case BTreeEntryCheck::Ok: node.entries.push_back(entry); continue;
    // The loop keeps i below the count that read() tests, so this case is here to complete the
    // switch.
    case BTreeEntryCheck::NoSuchEntry: return tableShort();
    // One bad entry rejects the node. The two messages differ because a fixed-size key's length
    // comes from the tree and a variable one's from the entry itself.
    case BTreeEntryCheck::KeyOutside:
      if (fixed)
        diag(kUnit, 177,
             "kOff: " + num(toc.keyOffset) + ", btKeySize: " + num(keySize) + ", dataAreaLen: " + areaLength());
      else
        diag(kUnit, 207,
             "kOff: " + num(toc.keyOffset) + ", kLen: " + num(toc.keyLength) + ", dataAreaLen: " + areaLength());
      return false;
    case BTreeEntryCheck::ValueOutside:
      diag(kUnit, fixed ? 187 : 211,
           "vOff: " + num(toc.valueOffset) + ", vLen: " + num(toc.valueLength) + ", dataAreaLen: " + areaLength());
      return false;
    }
  }
  return true;
}

} // namespace apfs
