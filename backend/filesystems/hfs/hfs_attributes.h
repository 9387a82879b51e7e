#pragma once
// The HFS+ attributes B-tree: its leaf records go into the scan's attribute store
// ("attrs.db", hfs_xattr_store.h) during the quick scan, keyed by catalog id and name with
// the value's place on the medium; recovery later writes them back as `user.` extended
// attributes of the recovered files.
//
// Leaf record (big-endian): key length (16), pad (16), file id (32), start block (32),
// name length in UTF-16 units (16), name; after the key the record type (32):
//   0x10 inline data: 8 reserved bytes, value length (32), value
//   0x20 fork data: 4 reserved bytes, a fork (logical size, clump, blocks, 8 extents)
//   0x30 extents: 4 reserved bytes, 8 more extents of the fork-data attribute of the same
//        file id and name, the key's start block the fork's block they begin at
// A fork-data value is kept with one run per extent (hfs_attrs_store_runs). When its eight
// extents do not cover its size it waits for the extents records that follow it in key
// order (in the same node or the next ones), each of which must begin where the runs so far
// end. A value whose fork cannot be read from the volume (its size over kHfsAttrMaxLength,
// an extent at block 0, past or across the volume's end, more runs than kHfsAttrMaxRuns, or
// extents that end before its size: any other record first, or the end of the tree) is kept
// marked damaged (kHfsAttrUnreadable, logged), with no runs, so that recovery names it as left
// out instead of counting its file whole. A value with a run in the volume's own structures
// (its headers, special files and journal) is kept marked damaged (kHfsAttrInMetadata,
// logged): its bytes are not its own. Values whose runs overlap each other are marked when
// the store is closed.
//
// Every record is checked against its node: offsets ascending from 14 and inside the node,
// key length 12..266 and inside the record, name length 1..127 inside the key, an inline
// value shorter than its record, every extent of a fork inside the volume's blocks and not
// at block 0 (a fork that breaks these is kept damaged, as above).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/codecs/decmpfs.h"
#include "backend/filesystems/hfs/hfs_xattr_store.h"

struct HfsAttrs;
struct HfsFsContext;

// Where the attributes' bytes lie: the volume's allocation-block size and the position of
// its block 0 on the medium; and the byte ranges of the medium its own structures take.
struct HfsAttrVolume {
  int32_t blockSize = 0;
  int64_t start = 0;
  int64_t mediumSize = 0;
  std::vector<HfsAttrRun> metadata = {};
  // Past the volume's last byte on the medium (its block count times its block size after
  // start); 0 when not known, then the medium's end bounds the extents.
  int64_t end = 0;
};

// A fork-data attribute waiting for its extents records, carried from record to record and
// from node to node.
struct HfsAttrFork {
  bool active = false;
  int64_t fileId = 0;
  std::string name;
  uint64_t remaining = 0;  // bytes of the value no run covers yet
  uint64_t blocks = 0;     // the fork's blocks the runs cover
  std::vector<HfsAttrRun> runs;
  uint64_t size = 0;       // the value's size as its record claims it
};

// Parses one attributes leaf node at nodePosition on the medium into store: 0 with the
// forward link in *next (when given) and the records kept in *kept (when given; a fork-data
// record left waiting counts), or -1 for a node that is not a leaf or holds no records.
// pending carries a fork-data attribute across records and nodes; without it a fork-data
// value whose extents records are needed is left out.
int parse_hfsp_attr_node(HfsAttrs* store, const HfsAttrVolume& volume, const uint8_t* node, int32_t nodeSize,
                         int64_t nodePosition, uint32_t* next, int* kept, HfsAttrFork* pending = nullptr);
// Ends a walk of the leaves: a fork-data attribute still waiting is logged and kept in store
// (when given) marked damaged, its extents records missing.
void hfs_attr_fork_drop(HfsAttrFork* pending, HfsAttrs* store = nullptr);

// Copies the attributes B-tree of the HFS+ volume whose header lies at position into a
// new attribute store of the scan folder: 0, -5 (cancelled) or -34 (no readable
// attributes file; a volume without one also gives -34).
int hfsp_process_attributes(HfsFsContext* ctx, int64_t position);

// Opens the context's attribute store for reading (closing a writer first): 0, or -1.
int hfs_open_attrs_for_reading(HfsFsContext* ctx);

// ---- Transparent compression ----

// The "com.apple.decmpfs" header of a compressed file: its type, the size it decodes to,
// and how many compressed bytes the attribute holds after the header (0 when the data is
// in the resource fork).
struct HfsDecmpfsInfo {
  uint32_t type = 0;
  uint64_t size = 0;
  uint32_t length = 0;
};

// The largest file decoded into memory (the forms whose data is in the attribute, and
// hfs_decmpfs_read): a header claiming more gets at most this many bytes. A resource fork is
// decoded in pieces by hfs_decmpfs_stream and has no such bound.
constexpr uint64_t kHfsDecmpfsMaxSize = 256ull << 20;

// The compression header of an item (its catalog key, which must carry the compressed
// flag) from the attribute store: 0 and info, or -1. The sparse kind (type 5) has no data:
// it is its header's size of zeros.
int hfs_decmpfs_info(HfsFsContext* ctx, const uint8_t* key, HfsDecmpfsInfo* info);
// The decompressed data of a compressed item (key and extra record): the bytes the decoder
// produced (never more than the header's size nor kHfsDecmpfsMaxSize), with 0 when they are
// the whole file, 1 when they are fewer (the input ends early, or the file decodes past
// kHfsDecmpfsMaxSize), or -1 when the item is not compressed in a form read here.
int hfs_decmpfs_read(HfsFsContext* ctx, const uint8_t* key, const uint8_t* extra, std::vector<uint8_t>* out);
// Receives a compressed item's decoded bytes in order: data null stands for length zeros (the
// sparse kind, or a run the decoder knows to be zeros), which a writer may leave as a hole;
// false stops the decoding.
using HfsDecmpfsSink = std::function<bool(const uint8_t* data, uint64_t length)>;
// What of a compressed file's resource fork could not be used: the ranges of the file handed
// on as zeros in place of chunks that could not be read (in order), and whether the fork claims
// more bytes than its blocks hold (only those are decoded).
struct HfsDecmpfsDamage {
  std::vector<DecmpfsRange> unreadable;
  bool fork_short = false;
};
// The decompressed data of a compressed item (key and extra record) handed to sink in pieces:
// a resource fork is read and decoded a chunk at a time (memory follows a chunk, not the file);
// the sparse kind is one run of zeros of the header's size. *produced (when given): the bytes
// handed on; *damage (when given): what of the fork could not be used. 0 when they are the
// whole file, 1 when they are not (the data ends early or is damaged, a chunk could not be
// read, the fork claims more than its blocks or has none, or the attribute forms decode past
// kHfsDecmpfsMaxSize), -3 when sink refused, or -1 when the item is not compressed in a form
// read here. A resource fork that decodes to fewer bytes than the header's size (a table of
// too few chunks, a damaged chunk that ends the walk) is handed on to that size all the same
// once anything decoded, the rest as zeros named among damage's unreadable; a size more than
// the item's volume holds (hfs_item_volume_bytes) only as far as the chunks its table lists
// could reach.
int hfs_decmpfs_stream(HfsFsContext* ctx, const uint8_t* key, const uint8_t* extra, const HfsDecmpfsSink& sink,
                       uint64_t* produced = nullptr, HfsDecmpfsDamage* damage = nullptr);
// Where the "com.apple.decmpfs" attribute of a compressed item lies on the medium: 0 with
// its offset and length, or -1.
int hfs_decmpfs_locate(HfsFsContext* ctx, const uint8_t* key, int64_t* offset, int64_t* length);
// Every attribute of an item without its bytes (hfs_attrs_list): 0 and the list, or -1.
int hfs_item_xattr_list(HfsFsContext* ctx, int64_t id, std::vector<HfsAttrEntry>* out);
// Whether a listed attribute's value can be read (hfs_attrs_check): 0, or -1.
int hfs_item_xattr_check(HfsFsContext* ctx, int64_t id, const HfsAttrEntry& entry);
// Streams a listed attribute's value to sink (hfs_attrs_read): 0, or its failure.
// With filled, as hfs_attrs_read: only the sectors the drive cannot give are lost.
int hfs_item_xattr_read(HfsFsContext* ctx, int64_t id, const HfsAttrEntry& entry, const HfsAttrSink& sink,
                        UnreadableRanges* filled = nullptr);
