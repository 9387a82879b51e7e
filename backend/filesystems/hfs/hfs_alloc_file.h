#pragma once
// The allocation file of an HFS or HFS+ volume, copied for the deleted-files scan.
//
// Before the deleted-files scan reads free space it needs the volume's own record of which
// allocation blocks are in use. The builders read the volume's header at the position the
// volume check found it, derive the block size and where the allocation area starts,
// record that layout as a clue in the allocation-block table, and copy the allocation
// bitmap byte for byte into "alloc" in the scan folder, where the bitmap reader
// (alloc_bitmap.h) walks it:
// - HFS+: the bitmap is the allocation file, a fork described by the header's eight
//   extents (further extents would come from the overflow extents; without them the copy
//   ends where the eight end);
// - HFS: the bitmap is a run of 512-byte sectors after the master directory block.
//
// The header is outside data: an HFS+ block size must be a power of two from 512 bytes to
// 1 MiB (it sizes the copy buffer), and no more bitmap is copied than the volume's blocks
// need (one bit each), whatever the allocation file's size claims.
//
// Both return 0 on success, also after a copy error (recorded; "alloc" then holds what was
// copied, and the bitmap reader treats the rest as used), -1 when the header is unusable,
// -10 when the copy buffer can't be allocated, -5 when cancelled. Outputs: the block size,
// the first sector of the allocation area and its end sector (exclusive), in 512-byte units
// from the start of the medium; also kept in the context (hfsp_block_size and hfsp_start,
// or hfs_block_size and hfs_start, the byte offset of allocation block 0).
#include <cstdint>

#include "backend/filesystems/hfs/hfs_context.h"

constexpr int32_t kHfsAllocMaxBlockSize = 1 << 20;

// headerPosition: where the volume check found the HFS+ volume header.
int hfsp_make_alloc_file_at(HfsFsContext* ctx, int64_t headerPosition, int32_t* blockSize,
                            int64_t* firstSector, int64_t* endSector);
// headerPosition: where the volume check found the HFS master directory block.
int hfss_make_alloc_file_at(HfsFsContext* ctx, int64_t headerPosition, int32_t* blockSize,
                            int64_t* firstSector, int64_t* endSector);
