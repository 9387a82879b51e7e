#pragma once
// The HFS and HFS+ on-disk structures the scanner reads (B-tree nodes, their keys and extent
// records, and the fields it uses of the volume-start structures), each field's offset
// stated once beside the layout it belongs to, and the readers of the B-tree structures.
//
// Every byte comes from a medium that may be damaged or hostile. A reader takes a ByteView
// of the bytes at hand and refuses (false, or -1) a structure that does not fit in it; it
// never reads past the view. What the values mean (a plausible count, an offset that points
// into the node, a key length the tree allows) stays with the caller, which knows what its
// scan may trust and how to score or skip what it cannot. The readers are inline: the node
// parsers call them for every record of every node of a catalog, and each is a size compare
// and a few loads.
//
// All fields are big-endian.
//
// B-tree node (catalog, extents-overflow and attributes trees alike), nodeSize bytes:
//   node descriptor (14 bytes): 0 uint32 forward link, 4 uint32 backward link, 8 int8 kind
//     (kHfsNode*), 9 uint8 height (1 for a leaf), 10 uint16 record count, 12 uint16 reserved
//   records, from byte 14 on
//   record-offset table at the node's end, growing down two bytes per entry: entry i (the
//     word at nodeSize - 2 - 2i) holds where record i begins; entry `record count` holds
//     where the free space begins.
// Header node: the descriptor, the header record at 14 (106 bytes), the user data record
// (128 bytes) and the map record. Header record, from its start:
//   0 uint16 tree depth, 2 uint32 root node, 6 uint32 leaf records, 10 uint32 first leaf,
//   14 uint32 last leaf, 18 uint16 node size, 20 uint16 maximum key length, 22 uint32 total
//   nodes, 26 uint32 free nodes, then reserved words, clump size, tree type and attributes.
//
// Keys (a record begins with its key; its data follows at the next even offset):
//   HFS+ catalog key: 0 uint16 key length (bytes after this field, at least 6), 2 uint32
//     parent id, 6 uint16 name length in UTF-16 units, 8 the units
//   HFS catalog key: 0 uint8 key length (bytes after this field), 1 reserved, 2 uint32
//     parent id, 6 uint8 name length, 7 the Mac OS Roman bytes (at most 31)
//   HFS+ extents key (12 bytes): 0 uint16 key length (10), 2 uint8 fork type (0x00 data,
//     0xFF resource), 3 pad, 4 uint32 file id, 8 uint32 first allocation block of the fork
//   HFS extents key (8 bytes): 0 uint8 key length (7), 1 uint8 fork type, 2 uint32 file id,
//     6 uint16 first allocation block
//   HFS+ attributes key: 0 uint16 key length, 2 uint16 pad, 4 uint32 file id, 8 uint32
//     first block of the fork, 12 uint16 name length in UTF-16 units, 14 the units
// Extent records (an extents-overflow leaf record's data, a catalog file record's forks, a
// volume header's forks): HFS+ 8 x {uint32 start block, uint32 block count} (64 bytes),
// HFS 3 x {uint16 start block, uint16 block count} (12 bytes).
//
// The volume-start structures, 1024 bytes into the volume (one 512-byte sector; the fields
// the scanner reads):
//   HFS+ volume header: 0 uint16 signature ("H+", "HX"), 4 uint32 attributes (bit 13:
//     journaled), 12 uint32 journal info block, 40 uint32 allocation block size, 44 uint32
//     total blocks, then the fork data of the special files: allocation 112, extents 192,
//     catalog 272, attributes 352 (80 bytes each: 0 uint64 logical size, 8 uint32 clump
//     size, 12 uint32 total blocks, 16 an extent record)
//   HFS master directory block: 0 uint16 signature ("BD"), 14 uint16 bitmap start (512-byte
//     sectors), 18 uint16 allocation blocks, 20 uint32 allocation block size, 28 uint16
//     first allocation block (512-byte sectors), 36 the volume name (length byte and up to
//     27 bytes), 124 uint16 embedded volume signature ("H+"), 126 uint16 embedded volume's
//     first block, 128 uint16 its block count, 130 uint32 extents file size, 134 its extent
//     record, 146 uint32 catalog file size, 150 its extent record
//   Journal info block: 36 uint64 journal offset, 44 uint64 journal size (from the volume's
//     start)
#include <cstdint>
#include <vector>

#include "common/byte_view.h"

// ---- Node descriptor ----

// Node kinds (the descriptor's byte 8).
constexpr uint8_t kHfsNodeLeaf = 0xFF;
constexpr uint8_t kHfsNodeIndex = 0x00;
constexpr uint8_t kHfsNodeHeader = 0x01;
constexpr uint8_t kHfsNodeMap = 0x02;

constexpr int32_t kHfsNodeDescriptorSize = 14;

namespace hfs_node_field {
constexpr uint32_t kForward = 0, kBackward = 4, kKind = 8, kHeight = 9, kRecords = 10, kReserved = 12;
static_assert(kReserved + 2 == kHfsNodeDescriptorSize);
}  // namespace hfs_node_field

struct HfsNodeDescriptor {
  uint32_t forward = 0;   // next node of the same level, 0 for none
  uint32_t backward = 0;  // previous node of the same level
  uint8_t kind = 0;       // kHfsNode*
  uint8_t height = 0;
  uint16_t records = 0;
  uint16_t reserved = 0;
};

// The descriptor at the node's start: false when the view is shorter than one.
inline bool hfs_read_node_descriptor(ByteView node, HfsNodeDescriptor* out) {
  using namespace hfs_node_field;
  if (!node.has(0, kHfsNodeDescriptorSize)) return false;
  out->forward = node.peekBE32(kForward);
  out->backward = node.peekBE32(kBackward);
  out->kind = node.peekU8(kKind);
  out->height = node.peekU8(kHeight);
  out->records = node.peekBE16(kRecords);
  out->reserved = node.peekBE16(kReserved);
  return true;
}

// ---- Record-offset table ----

// Where entry i of the record-offset table of a node of nodeSize bytes lies (below the
// descriptor, or negative, for a table longer than the node can hold).
constexpr int64_t hfs_offset_entry_at(int64_t nodeSize, int64_t i) { return nodeSize - 2 - 2 * i; }

// The word of entry i: where record i begins (for i equal to the record count, where the
// free space begins). -1 when the entry would not lie in the node after its descriptor.
inline int32_t hfs_record_offset(ByteView node, int64_t i) {
  const int64_t at = hfs_offset_entry_at(node.size(), i);
  if (i < 0 || at < kHfsNodeDescriptorSize) return -1;
  return node.peekBE16(static_cast<uint32_t>(at));
}

// Record i's offset when the record begins after the descriptor and no later than last
// (the caller's bound below the offset table: where the table starts, or an entry's own
// place less the bytes a record needs at least); otherwise -1.
inline int32_t hfs_record_start(ByteView node, int64_t i, int64_t last) {
  const int32_t offset = hfs_record_offset(node, i);
  return offset >= kHfsNodeDescriptorSize && offset <= last ? offset : -1;
}

// ---- Header record ----

constexpr int32_t kHfsHeaderRecordAt = kHfsNodeDescriptorSize;  // in the header node
constexpr int32_t kHfsHeaderRecordSize = 106;
constexpr int32_t kHfsUserRecordAt = kHfsHeaderRecordAt + kHfsHeaderRecordSize;
constexpr int32_t kHfsUserRecordSize = 128;

namespace hfs_btree_header_field {
constexpr uint32_t kDepth = 0, kRoot = 2, kLeafRecords = 6, kFirstLeaf = 10, kLastLeaf = 14, kNodeSize = 18,
                   kMaxKeyLength = 20, kTotalNodes = 22, kFreeNodes = 26;
}  // namespace hfs_btree_header_field

struct HfsBTreeHeader {
  uint16_t depth = 0;
  uint32_t root = 0;
  uint32_t leaf_records = 0;
  uint32_t first_leaf = 0;
  uint32_t last_leaf = 0;
  uint16_t node_size = 0;
  uint16_t max_key_length = 0;
  uint32_t total_nodes = 0;
  uint32_t free_nodes = 0;
};

// The header record of a header node: false when the view ends before the record does.
inline bool hfs_read_btree_header(ByteView node, HfsBTreeHeader* out) {
  using namespace hfs_btree_header_field;
  if (!node.has(kHfsHeaderRecordAt, kHfsHeaderRecordSize)) return false;
  const uint32_t at = kHfsHeaderRecordAt;
  out->depth = node.peekBE16(at + kDepth);
  out->root = node.peekBE32(at + kRoot);
  out->leaf_records = node.peekBE32(at + kLeafRecords);
  out->first_leaf = node.peekBE32(at + kFirstLeaf);
  out->last_leaf = node.peekBE32(at + kLastLeaf);
  out->node_size = node.peekBE16(at + kNodeSize);
  out->max_key_length = node.peekBE16(at + kMaxKeyLength);
  out->total_nodes = node.peekBE32(at + kTotalNodes);
  out->free_nodes = node.peekBE32(at + kFreeNodes);
  return true;
}

// ---- Catalog keys ----

namespace hfsp_cat_key_field {
constexpr uint32_t kKeyLength = 0, kParent = 2, kNameLength = 6, kName = 8;
}  // namespace hfsp_cat_key_field
namespace hfs_cat_key_field {
constexpr uint32_t kKeyLength = 0, kParent = 2, kNameLength = 6, kName = 7;
}  // namespace hfs_cat_key_field

// The fields of a catalog key; name holds the key's bytes from the name on (as many as the
// view gave), so that a caller bounds the stored name length by what is really there.
struct HfsCatalogKey {
  uint16_t key_length = 0;   // bytes after the key-length field
  uint32_t parent = 0;
  uint16_t name_length = 0;  // HFS+: UTF-16 units; HFS: bytes
  ByteView name;
};

// An HFS+ catalog key: false when the view is shorter than its fixed part (8 bytes).
inline bool hfsp_read_catalog_key(ByteView key, HfsCatalogKey* out) {
  using namespace hfsp_cat_key_field;
  if (!key.has(0, kName)) return false;
  out->key_length = key.peekBE16(kKeyLength);
  out->parent = key.peekBE32(kParent);
  out->name_length = key.peekBE16(kNameLength);
  out->name = ByteView(key.data() + kName, key.size() - kName);
  return true;
}

// An HFS catalog key: false when the view is shorter than its fixed part (7 bytes).
inline bool hfss_read_catalog_key(ByteView key, HfsCatalogKey* out) {
  using namespace hfs_cat_key_field;
  if (!key.has(0, kName)) return false;
  out->key_length = key.peekU8(kKeyLength);
  out->parent = key.peekBE32(kParent);
  out->name_length = key.peekU8(kNameLength);
  out->name = ByteView(key.data() + kName, key.size() - kName);
  return true;
}

// ---- Extents keys and records ----

constexpr int32_t kHfspExtentKeySize = 12;  // with its length field
constexpr int32_t kHfsExtentKeySize = 8;
constexpr int32_t kHfspExtentKeyLength = kHfspExtentKeySize - 2;  // as the key-length field holds it
constexpr int32_t kHfsExtentKeyLength = kHfsExtentKeySize - 1;
constexpr int kHfspExtentsPerRecord = 8;
constexpr int kHfsExtentsPerRecord = 3;
constexpr int32_t kHfspExtentRecordSize = 8 * kHfspExtentsPerRecord;
constexpr int32_t kHfsExtentRecordSize = 4 * kHfsExtentsPerRecord;
// An extents-overflow leaf record: its key and one extent record.
constexpr int32_t kHfspExtentLeafRecordSize = kHfspExtentKeySize + kHfspExtentRecordSize;
constexpr int32_t kHfsExtentLeafRecordSize = kHfsExtentKeySize + kHfsExtentRecordSize;
constexpr uint8_t kHfsForkData = 0x00;
constexpr uint8_t kHfsForkResource = 0xFF;

namespace hfsp_ext_key_field {
constexpr uint32_t kKeyLength = 0, kForkType = 2, kPad = 3, kFileId = 4, kStartBlock = 8;
static_assert(kStartBlock + 4 == kHfspExtentKeySize);
}  // namespace hfsp_ext_key_field
namespace hfs_ext_key_field {
constexpr uint32_t kKeyLength = 0, kForkType = 1, kFileId = 2, kStartBlock = 6;
static_assert(kStartBlock + 2 == kHfsExtentKeySize);
}  // namespace hfs_ext_key_field

struct HfsExtentKey {
  uint16_t key_length = 0;
  uint8_t fork_type = 0;  // kHfsForkData or kHfsForkResource on a sound volume
  uint8_t pad = 0;        // HFS+ only
  uint32_t file_id = 0;
  uint32_t start_block = 0;
};

// An HFS+ extents key: false when the view is shorter than one.
inline bool hfsp_read_extent_key(ByteView key, HfsExtentKey* out) {
  using namespace hfsp_ext_key_field;
  if (!key.has(0, kHfspExtentKeySize)) return false;
  out->key_length = key.peekBE16(kKeyLength);
  out->fork_type = key.peekU8(kForkType);
  out->pad = key.peekU8(kPad);
  out->file_id = key.peekBE32(kFileId);
  out->start_block = key.peekBE32(kStartBlock);
  return true;
}

// An HFS extents key: false when the view is shorter than one.
inline bool hfss_read_extent_key(ByteView key, HfsExtentKey* out) {
  using namespace hfs_ext_key_field;
  if (!key.has(0, kHfsExtentKeySize)) return false;
  out->key_length = key.peekU8(kKeyLength);
  out->fork_type = key.peekU8(kForkType);
  out->pad = 0;
  out->file_id = key.peekBE32(kFileId);
  out->start_block = key.peekBE16(kStartBlock);
  return true;
}

// One extent in host order (HFS extents widened from 16 bits).
struct HfsExtent {
  uint32_t start = 0;
  uint32_t count = 0;
};

// Extent i of an HFS+ (hfsPlus) or HFS extent record: false when it does not lie in the view.
inline bool hfs_read_extent(ByteView record, int i, bool hfsPlus, HfsExtent* out) {
  if (i < 0) return false;
  if (hfsPlus) {
    const uint32_t at = 8 * static_cast<uint32_t>(i);
    if (!record.has(at, 8)) return false;
    out->start = record.peekBE32(at);
    out->count = record.peekBE32(at + 4);
  } else {
    const uint32_t at = 4 * static_cast<uint32_t>(i);
    if (!record.has(at, 4)) return false;
    out->start = record.peekBE16(at);
    out->count = record.peekBE16(at + 2);
  }
  return true;
}

// Appends every extent of an HFS+ or HFS extent record, empty ones included (whoever maps a
// fork through them stops at the first of count 0): false, appending nothing, when the
// record does not fit in the view.
inline bool hfs_read_extent_record(ByteView record, bool hfsPlus, std::vector<HfsExtent>* out) {
  const int n = hfsPlus ? kHfspExtentsPerRecord : kHfsExtentsPerRecord;
  if (!record.has(0, hfsPlus ? kHfspExtentRecordSize : kHfsExtentRecordSize)) return false;
  for (int i = 0; i < n; ++i) {
    HfsExtent e;
    hfs_read_extent(record, i, hfsPlus, &e);
    out->push_back(e);
  }
  return true;
}

// ---- Attributes key ----

namespace hfsp_attr_key_field {
constexpr uint32_t kKeyLength = 0, kPad = 2, kFileId = 4, kStartBlock = 8, kNameLength = 12, kName = 14;
}  // namespace hfsp_attr_key_field

// ---- Volume-start structures ----

namespace hfsp_fork_field {
constexpr uint32_t kLogicalSize = 0, kClumpSize = 8, kTotalBlocks = 12, kExtents = 16;
}  // namespace hfsp_fork_field

namespace hfsp_header_field {
constexpr uint32_t kSignature = 0, kAttributes = 4, kJournalInfoBlock = 12, kBlockSize = 40, kTotalBlocks = 44,
                   kAllocationFork = 112, kExtentsFork = 192, kCatalogFork = 272, kAttributesFork = 352,
                   kStartupFork = 432;
// The fields of those forks that the scanner reads.
constexpr uint32_t kAllocationBlocks = kAllocationFork + hfsp_fork_field::kTotalBlocks,
                   kAllocationExtents = kAllocationFork + hfsp_fork_field::kExtents,
                   kExtentsSize = kExtentsFork + hfsp_fork_field::kLogicalSize,
                   kExtentsExtents = kExtentsFork + hfsp_fork_field::kExtents,
                   kCatalogSize = kCatalogFork + hfsp_fork_field::kLogicalSize,
                   kCatalogExtents = kCatalogFork + hfsp_fork_field::kExtents,
                   kAttributesExtents = kAttributesFork + hfsp_fork_field::kExtents;
}  // namespace hfsp_header_field
constexpr uint32_t kHfspJournaled = 1u << 13;  // volume attributes

namespace hfs_mdb_field {
constexpr uint32_t kSignature = 0, kBitmapStart = 14, kAllocationBlocks = 18, kBlockSize = 20, kFirstBlock = 28,
                   kVolumeName = 36, kEmbedSignature = 124, kEmbedStart = 126, kEmbedCount = 128,
                   kExtentsFileSize = 130, kExtentsExtents = 134, kCatalogFileSize = 146, kCatalogExtents = 150;
}  // namespace hfs_mdb_field
constexpr int kHfsVolumeNameMax = 27;

namespace hfsp_jib_field {
constexpr uint32_t kOffset = 36, kSize = 44;
}  // namespace hfsp_jib_field
