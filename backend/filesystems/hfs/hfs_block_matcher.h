#pragma once
// The HFS block matcher: HFS and HFS+ structures anywhere on a medium, found during a deep
// scan.
//
// The deep scan offers every candidate block to every enabled file module. The HFS module
// looks for HFS+ volume headers, HFS master directory blocks, B-tree header nodes and
// catalog, extents and attribute B-tree nodes. Volume headers and header nodes are recorded
// in work files of the scan folder for the pairing at the end of matching
// (hfs_vh_pairing.h); every found structure becomes a span of the deep scan for the parse
// phase. B-tree nodes that lie back to back are counted as groups (`cat_grp`), so that
// the parse phase can tell which nodes belong together.
//
// Volume-header record (608 bytes, little-endian; P the header's position, B the block
// size, T the total blocks):
//   0 u32 packed score        8 i64 P
//   16 i64 HFS+: P + T*B - 2048 (where this volume's alternate header lies);
//          HFS: field 48 + T*B (the end of the allocation area)
//   24 i64 HFS+: P - T*B + 2048 (the primary header, if this is the alternate);
//          HFS: P - drAlBlSt*512 - T*B
//   36 u32 HFS: 1 when the block announces an embedded HFS+ volume ("H+")
//   40 i64 HFS with an embedded volume: the embedded volume header's position
//   48 i64 offset of allocation block 0: HFS+ P - 1024; HFS P - 1024 + drAlBlSt*512
//   56 i64 the volume's offset if this is its alternate header: HFS+ P - T*B + 1024;
//          HFS P - T*B - 1024
//   64 i64 HFS+: the catalog file's position (field 48 + its first block * B); HFS 0
//   72 i64 HFS+: the extents file's position; HFS 0
//   80 u32 B   84 u32 T   88 u32 1 HFS+, 0 HFS   92 u16 signature
//   94 the 512-byte header (HFS: the 162-byte master directory block, then zeros)
// Positions derived from a header's fields saturate at the int64 range: a hostile block
// size and count cannot wrap them around.
//
// Header-node record (144 bytes): 0 i32 score, 8 i64 P, 16 the 14-byte node descriptor,
// 30 the 106-byte header record, then zeros.
//
// Spans written (start = end = P, module 'hfs '): subtype 1 master directory block, 2 HFS+
// volume header, 3 B-tree header node, 4 B-tree node; score the structure's; words[0] the
// node's record class (node_code), words[1] its node size (0 for volume headers), words[2]
// the node group (`cat_grp`).
#include <cstdint>

#include "backend/filesystems/hfs/hfs_context.h"

struct FilModule;

constexpr int kHfsVhRecordSize = 608;
constexpr int kHfsHnodeRecordSize = 144;

// Span subtypes.
constexpr int kHfsSpanMdb = 1;
constexpr int kHfsSpanHfspVh = 2;
constexpr int kHfsSpanHeaderNode = 3;
constexpr int kHfsSpanNode = 4;

// Fields of the volume-header record.
namespace hfs_vh_field {
constexpr int kScore = 0;
constexpr int kPosition = 8;
constexpr int kAlternate = 16;
constexpr int kPrimary = 24;
constexpr int kEmbedded = 36;
constexpr int kEmbeddedPosition = 40;
constexpr int kOffset = 48;
constexpr int kAlternateOffset = 56;
constexpr int kCatalog = 64;
constexpr int kExtents = 72;
constexpr int kBlockSize = 80;
constexpr int kTotalBlocks = 84;
constexpr int kIsHfsPlus = 88;
constexpr int kSignature = 92;
constexpr int kHeader = 94;
}  // namespace hfs_vh_field

// Fields of the header-node record.
namespace hfs_hnode_field {
constexpr int kScore = 0;
constexpr int kPosition = 8;
constexpr int kNode = 16;  // the node's first bytes: its descriptor and header record
}  // namespace hfs_hnode_field

// Builds the record of an HFS+ volume header (512 bytes) or an HFS master directory block
// (at least 162 bytes) found at position.
void hfs_make_vh_record(const uint8_t* header, int64_t position, uint32_t score, bool hfsPlus,
                        uint8_t out[kHfsVhRecordSize]);

// Creates the three work files ("bt_hnodes", "hfsp_vh", "hfs_vh") afresh for appending and
// clears the counts: 0, or -1 when one can't be created.
int hfs_open_match_files(HfsFsContext* ctx);
// Writes and closes them (the records stay on disk).
void hfs_close_match_files(HfsFsContext* ctx);

// Whether a block of length bytes could be a volume header, a master directory block or the
// start of a B-tree node: the few bytes hfs_match_block tests before it scores anything, and
// the module's block gate in the deep scan. Reads the first 12 bytes only.
bool hfs_block_may_match(const uint8_t* block, int length);
// The module's match hook for the block at the module's current position (module->start):
// 1 when a span was written, else 0.
int hfs_match_block(FilModule* module, const uint8_t* block, int length);
// Packed score of a block of length bytes at position as an HFS+ B-tree node of any kind.
uint32_t hfsp_node_points(HfsFsContext* ctx, const uint8_t* node, int length, int64_t position);
// The module's reset hook (quick and deep scans): node groups start afresh and the catalog
// kind seen so far is decided.
int hfs_reset(FilModule* module);
