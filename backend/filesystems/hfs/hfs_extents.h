#pragma once
// Extents of HFS and HFS+ forks: mapping fork offsets through extent lists, the catalog
// file's own overflow extents, the copy of the extents-overflow B-tree into the scanner's
// overflow-extent records, and the two consumers: the byte extents of a found item (the
// engine's read path) and the fork copy of recovery.
//
// A fork lies in the extents of its catalog record (three for HFS, eight for HFS+) and,
// beyond them, in overflow records keyed by the file, the fork and the first block they
// cover. Both consumers follow the overflow records for as long as the fork's size asks
// for more blocks, so a fragmented file is read whole, and a fork whose extents end before
// its size is reported as missing data (-35), never as complete.
//
// File positions come from the selected allocation-block layout (hfs_current_layout), so
// that a corrected layout changes every read.
#include <cstdint>
#include <climits>
#include <functional>
#include <vector>

#include "backend/filesystems/hfs/hfs_format.h"

struct DynArray;
struct HfsFsContext;
struct UnreadableRanges;

// A block run of a fork: first allocation block and count.
struct HfsBlockRun {
  uint64_t start = 0;
  uint64_t count = 0;
};

// Receives a fork's bytes in order; false stops the copy (the destination refused them).
using HfsForkWriter = std::function<bool(const uint8_t* data, uint32_t length)>;

// The volume offset of a fork offset through at most n extents, or -1 beyond them. An
// extent of count 0 ends the list; for HFS+ (hfsPlus) so does one of start 0, which no
// HFS+ file can own.
int64_t hfs_extent_offset(int64_t offset, int32_t blockSize, const HfsExtent* extents, int n, bool hfsPlus);

// Appends the overflow extents of (fork type, file id) from the extents B-tree of the
// HFS+ volume header at header (512 bytes): 0 (also for a tree without leaves) or -1.
int get_hfsp_ovf_extents(HfsFsContext* ctx, const uint8_t* header, std::vector<HfsExtent>* out,
                         uint8_t forkType, uint32_t fileId);
// Copies every extents-overflow leaf record of the volume whose header (HFS+) or master
// directory block (HFS) lies at position into "extents": 0 when the leaf chain ended
// normally, -1 otherwise (a loop, a read or structure failure), -3 on a write failure.
int hfsp_copy_ext_ovf(HfsFsContext* ctx, int64_t position);
int hfs_copy_ext_ovf(HfsFsContext* ctx, int64_t position);

// The overflow-extent record (100 bytes into out) of file id, fork (0 data, 1 resource)
// that starts at firstBlock of the fork: true when found.
bool hfs_find_ovf_record(HfsFsContext* ctx, uint32_t fileId, int fork, uint32_t firstBlock, uint8_t* out);

// The block runs of an item's fork: its catalog extents, then its overflow records while
// the fork's size needs more blocks. 0, or -1 with an engine error.
int hfs_node_block_extents(HfsFsContext* ctx, int64_t keynum, int fork, std::vector<HfsBlockRun>* out);
// The same as byte extents (MediaExtent) under the selected layout: a new DynArray owned by
// the caller, or null.
DynArray* hfs_node_extents(HfsFsContext* ctx, int64_t keynum, int fork);

// Where an item's fork lies, for reads at any offset of it: its runs, the layout of its
// volume and its size.
struct HfsForkMap {
  std::vector<HfsBlockRun> runs;
  int32_t blockSize = 0;
  int64_t offset = 0;             // allocation block 0 on the medium
  int64_t volumeEnd = INT64_MAX;  // past the last byte of the item's volume
  uint64_t size = 0;
};
// The map of one fork (0 data, 1 resource) of an item (its key and extra record).
void hfs_fork_map(HfsFsContext* ctx, const uint8_t* key, const uint8_t* extra, int fork, HfsForkMap* out);
// Reads n bytes at offset of a mapped fork into buffer (the medium retained by the caller):
// the count read, fewer past the fork's size or its runs, at a run outside its volume or the
// medium, or where the medium fails.
uint32_t hfs_fork_read(HfsFsContext* ctx, const HfsForkMap& map, uint64_t offset, uint8_t* buffer, uint32_t n);

// Whether the resource fork of an item (its key) is damaged: one of its runs overlaps another
// of its own runs, a run of another item's resource fork that begins before it (at the same
// place, the file with the lower id keeps the blocks; copies of one record, the same file id
// on the same blocks, are one fork), or a run of any data fork (a data fork keeps its blocks).
// Its bytes are not its own, so recovery leaves it out and reports it rather than copy (or
// decode) the same blocks once per claim. The resource forks of the whole catalog are mapped
// once, on the first question.
bool hfs_rsrc_fork_overlaps(HfsFsContext* ctx, const uint8_t* key);
// The bytes of a mapped fork that its runs hold, at most its size.
uint64_t hfs_fork_held(const HfsForkMap& map);
// Whether the resource fork of an item (its key and extra record) claims more bytes than its
// runs (catalog extents and overflow records) hold: a record that claims 2^31 bytes over 16
// blocks. Only what its runs hold is its own.
bool hfs_rsrc_fork_short(HfsFsContext* ctx, const uint8_t* key, const uint8_t* extra);

// The bytes from the first allocation block of an item's volume (its layout, hfs_item_layout)
// to the volume's end on the medium: a fork or a file claiming more is no file's, and is never
// filled out to its size.
int64_t hfs_item_volume_bytes(HfsFsContext* ctx, const uint8_t* key);

// Copies one fork of an item (its key and extra record) to the writer: 0, -3 (the writer
// refused), -5 (cancelled), -18 (bad start or beyond the medium), -34 (completed with read
// errors: a chunk that fails is read again a sector at a time, and the bytes from its first
// unreadable sector to its end are zeros), -35 (the extents end before the fork's size), -7
// (no medium) or the media-retain status. *errorFlag becomes 1 on any problem. With
// countProgress (a recovered file's data) every chunk the writer took moves the current
// progress frame and the recovery's count of bytes recovered. With unreadable, a chunk that
// fails loses only the sectors the drive cannot give: they are written as
// kUnreadableFillByte (media_read_filling, backend/media/extent_reader.h) and their byte
// ranges of the fork noted there, with any bytes past a failure of another kind (zeros); a
// fork whose extents end before its size (overflow records lost with an unreadable node) is
// written at its size all the same, the bytes with no known place filled and noted there
// (-34), unless the size is more than the volume holds (-35).
int hfs_copy_fork(HfsFsContext* ctx, const HfsForkWriter& writer, const uint8_t* key, const uint8_t* extra,
                  int fork, const char* name, int* errorFlag, bool countProgress,
                  UnreadableRanges* unreadable = nullptr);
