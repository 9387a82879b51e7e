#pragma once
// The layout of an APFS b-tree node (btree_node_phys_t) and the one reader of its entries,
// shared by the b-tree parser (every node the analysis reads) and the deep-scan block
// classifier (every block that calls itself a node).
//
// Layout (little-endian), after the 32-byte object header:
//   32 uint16 flags (kBtn*)   34 uint16 level (0 for a leaf)   36 uint32 key count
//   40 uint16 table-of-contents offset   42 uint16 table-of-contents length (from 56)
//   44 .. 55 free-space and free-list locations (unused here)
//   56 the table of contents, then the key area growing up from its end; the value area
//   grows down from its end: the node's end, or in a root the start of the tree
//   information (btree_info_t, the node's last 40 bytes).
// A table-of-contents entry locates one key and its value: with fixed-size entries (kBtnFixedKv)
// 4 bytes, the key's offset from the key area's start and the value's offset back from the
// value area's end (0xFFFF: no value), the sizes being the tree's; otherwise 8 bytes, each
// offset followed by its length.
//
// The node is hostile: the table must lie inside the key-value area and hold the announced
// number of entries, and an entry's key must lie inside the area after the table and its
// value inside the area before the value end; readers say which check failed and never
// read past the view. Inline: the parsers run them per entry of every node.
#include <cstdint>

#include "common/byte_order.h"
#include "common/byte_view.h"

namespace apfs {

// Node flags.
constexpr uint16_t kBtnRoot = 0x1;
constexpr uint16_t kBtnLeaf = 0x2;
constexpr uint16_t kBtnFixedKv = 0x4;
constexpr uint16_t kBtnHashed = 0x8;
constexpr uint16_t kBtnNoHeader = 0x10;
constexpr uint16_t kBtnCheckKoffInval = 0x8000;

namespace btn_field {
constexpr uint32_t kFlags = 32, kLevel = 34, kKeyCount = 36, kTableOffset = 40, kTableLength = 42, kData = 56;
}  // namespace btn_field

constexpr uint32_t kBtreeInfoSize = 40;  // btree_info_t at the end of a root
constexpr uint32_t kTocFixedEntrySize = 4;
constexpr uint32_t kTocEntrySize = 8;
constexpr uint32_t kTocNoValue = 0xFFFF;

struct BTreeNodeHeader {
  uint16_t flags = 0;
  uint16_t level = 0;
  uint32_t keyCount = 0;
  uint32_t tableOffset = 0;
  uint32_t tableLength = 0;
  bool root() const { return flags & kBtnRoot; }
  bool leaf() const { return flags & kBtnLeaf; }
  bool fixed() const { return flags & kBtnFixedKv; }
  uint32_t entrySize() const { return fixed() ? kTocFixedEntrySize : kTocEntrySize; }
  // Whether the table is long enough for the announced entries.
  bool tableHoldsKeys() const { return uint64_t{keyCount} * entrySize() <= tableLength; }
};

// The node header's fields: false when the view ends before them (44 bytes; a scanner
// judges a block by its first bytes before it has the whole node).
inline bool readBTreeNodeHeader(ByteView node, BTreeNodeHeader* out) {
  using namespace btn_field;
  if (!node.has(0, kTableLength + 2)) return false;
  out->flags = node.peekLE16(kFlags);
  out->level = node.peekLE16(kLevel);
  out->keyCount = node.peekLE32(kKeyCount);
  out->tableOffset = node.peekLE16(kTableOffset);
  out->tableLength = node.peekLE16(kTableLength);
  return true;
}

// Where a node keeps its table of contents, keys and values.
struct BTreeNodeAreas {
  uint64_t tableStart = 0;  // the first entry
  uint64_t keyStart = 0;    // the end of the table: key offsets count from here
  uint64_t valueEnd = 0;    // value offsets count back from here
  uint64_t keyValueLength() const { return valueEnd - keyStart; }
};

// The areas of a node of nodeSize bytes by its header: false when the table does not end
// inside the key-value area (or a root is too small for its tree information).
inline bool btreeNodeAreas(const BTreeNodeHeader& header, uint64_t nodeSize, BTreeNodeAreas* out) {
  if (header.root() && nodeSize < btn_field::kData + kBtreeInfoSize) {
    *out = BTreeNodeAreas{};
    return false;
  }
  out->tableStart = uint64_t{btn_field::kData} + header.tableOffset;
  // Two 16-bit fields after 56 cannot wrap in 64 bits.
  out->keyStart = out->tableStart + header.tableLength;
  out->valueEnd = header.root() ? nodeSize - kBtreeInfoSize : nodeSize;
  return out->keyStart <= out->valueEnd;
}

// One key and its value located in the node, offsets from the node's start.
struct BTreeEntry {
  uint32_t keyOffset = 0;
  uint32_t keyLength = 0;
  uint32_t valueOffset = 0;
  uint32_t valueLength = 0;  // 0 for an entry without a value
};

// A table-of-contents entry as stored: offsets into the key and value areas and, for
// variable-size entries, the lengths.
struct BTreeTocEntry {
  uint32_t keyOffset = 0;
  uint32_t keyLength = 0;
  uint32_t valueOffset = 0;
  uint32_t valueLength = 0;
};

enum class BTreeEntryCheck {
  Ok,
  NoSuchEntry,   // the index is not below the node's key count
  KeyOutside,    // the key does not end inside the key-value area
  ValueOutside,  // the value does not lie inside the key-value area
};

// The entries of one node, read one by one. open() checks once what holds for all of them
// (the table lies in the view and has room for the announced entries); read() checks each
// entry's key and value against the key-value area.
class BTreeNodeEntries {
public:
  // False when the table does not hold header.keyCount entries, or the areas (laid out by
  // btreeNodeAreas) reach past the view.
  bool open(ByteView node, const BTreeNodeHeader& header, const BTreeNodeAreas& areas) {
    if (areas.tableStart > areas.keyStart || areas.keyStart > areas.valueEnd || areas.valueEnd > node.size() ||
        uint64_t{header.keyCount} * header.entrySize() > areas.keyStart - areas.tableStart)
      return false;
    node_ = node.data();
    count_ = header.keyCount;
    fixed_ = header.fixed();
    tableStart_ = static_cast<uint32_t>(areas.tableStart);
    keyStart_ = static_cast<uint32_t>(areas.keyStart);
    valueEnd_ = static_cast<uint32_t>(areas.valueEnd);
    return true;
  }
  uint32_t count() const { return count_; }
  uint32_t keyValueLength() const { return valueEnd_ - keyStart_; }

  // Entry i. Fixed-size entries take keySize and valueSize (the tree's key size; the value
  // size of a leaf, or the child's 8-byte address in an index); one marked without value
  // gets length 0 at the value end. toc receives the entry as stored, also when a check
  // fails.
  BTreeEntryCheck read(uint32_t i, uint32_t keySize, uint32_t valueSize, BTreeTocEntry* toc, BTreeEntry* out) const {
    if (i >= count_) return BTreeEntryCheck::NoSuchEntry;
    const uint8_t* at = node_ + tableStart_ + (fixed_ ? kTocFixedEntrySize : kTocEntrySize) * i;
    if (fixed_) {
      *toc = {read_le16(at), keySize, read_le16(at + 2), valueSize};
    } else {
      *toc = {read_le16(at), read_le16(at + 2), read_le16(at + 4), read_le16(at + 6)};
    }
    const uint32_t area = keyValueLength();
    if (toc->keyOffset + uint64_t{toc->keyLength} > area) return BTreeEntryCheck::KeyOutside;
    if (toc->valueOffset < toc->valueLength || toc->valueOffset > area) {
      if (!fixed_ || toc->valueOffset != kTocNoValue) return BTreeEntryCheck::ValueOutside;
      *out = {keyStart_ + toc->keyOffset, toc->keyLength, valueEnd_, 0};
      return BTreeEntryCheck::Ok;
    }
    *out = {keyStart_ + toc->keyOffset, toc->keyLength, valueEnd_ - toc->valueOffset, toc->valueLength};
    return BTreeEntryCheck::Ok;
  }

private:
  const uint8_t* node_ = nullptr;
  uint32_t count_ = 0;
  bool fixed_ = false;
  uint32_t tableStart_ = 0;
  uint32_t keyStart_ = 0;
  uint32_t valueEnd_ = 0;
};

// The key and value of an entry the reader located in node.
inline ByteView entryKey(ByteView node, const BTreeEntry& e) { return ByteView(node.data() + e.keyOffset, e.keyLength); }
inline ByteView entryValue(ByteView node, const BTreeEntry& e) {
  return ByteView(node.data() + e.valueOffset, e.valueLength);
}

}  // namespace apfs
