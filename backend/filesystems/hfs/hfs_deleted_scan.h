#pragma once
// The deleted-files scan of an HFS or HFS+ volume: the contents of deleted files where they
// can still be, in the allocation blocks the volume's bitmap marks free.
//
// The volume's bitmap is copied into the scan folder ("alloc", hfs_alloc_file.h), and the
// deep-scan matcher is handed every 512-byte unit of every free block of the allocation
// area in ascending order; it recognises file starts by content and writes spans, which
// the parse phase turns into the reconstructed-files catalog. Only free blocks are read
// while matching: each run of free units is read in one piece straight from the medium
// (no read-ahead that would wander into blocks in use), and nothing past the allocation
// area or the medium's end is read. The cancel request is tested for every unit.
//
// Positions and reads are in 512-byte units whatever the medium's sector size, the unit
// of the bitmap builders and of the matcher's blocks.
//
// For HFS+ the volume's journal is copied too ("j0"); the catalog records found in it
// become the context's catalog under the folder "Files from Journal", post-processed into
// a tree. Without journal items the context keeps no catalog.
#include <cstdint>

struct AllocIterator;
struct FsContext;
struct HfsFsContext;

// The context's deleted-scan operation: 0, -1 when it could not start, -3 after a write
// error in the scan folder, -5 when cancelled, or the status of a failed read.
int start_deleted_scan(FsContext* fs);

// The matching step: every free unit the iterator yields from first up to end (512-byte
// units of the medium, end exclusive) offered to the matcher of cbr, with progress over
// total units. 0 (also when cancelled or ended early: the caller asks), -3 after a write
// error in the scan folder (error 307), or the status of a failed read.
int hfs_match_free_blocks(HfsFsContext* ctx, FsContext* cbr, AllocIterator* it, int64_t first, int64_t end);
