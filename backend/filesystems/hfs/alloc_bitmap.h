#pragma once
// The allocation bitmap of an HFS or HFS+ volume, walked for its free space.
//
// The deleted-files scan reads only what the volume does not use. Its allocation bitmap
// (copied into the scan folder as "alloc") holds one bit per allocation block, the most
// significant bit of each byte first, a set bit meaning "in use". The iterator walks that
// file and yields the medium offsets of the free units (sectors), several per allocation
// block, skipping whole bytes of used blocks at once; it can also count the free units
// ahead of time for the progress display.
//
// The bitmap is outside data: a unit at or past the end of the allocation area is never
// yielded, whatever bits the file holds beyond it, and every walk ends with the file.
#include <cstdint>

struct FileRecord;

struct AllocIterator {
  FileRecord* file = nullptr;  // the open bitmap (not owned)
  int32_t block_size = 0;      // bytes per allocation block
  int32_t unit_size = 0;       // bytes per unit (the medium's sector size)
  int64_t base = 0;            // unit number of the first unit of allocation block 0
  int64_t end = 0;             // unit number just past the allocation area; 0: unbounded
  int64_t counter = -1;        // the current unit relative to base; -1 when exhausted
  int32_t units_per_bit = 0;   // block size / unit size
  int32_t bit_index = 0;       // 0-7 in the current byte, 0 the most significant bit
  uint8_t current = 0;         // the bitmap byte being examined
};

// Stores the fields, reads the first bitmap byte at the file's current position and moves
// to the first free unit (unit 0 itself when free): 0, or -1 for unusable sizes (a unit
// size below 1 or a block size that is not a whole multiple of it). An empty file leaves
// the iterator exhausted.
int alloc_iter_init(AllocIterator* it, FileRecord* file, int32_t blockSize, int32_t unitSize,
                    int64_t base, int64_t end);
// The byte offset on the medium of the current free unit, then moves to the next one; -1
// once the bitmap is exhausted.
int64_t alloc_iter_next(AllocIterator* it);
// Counts the free units whose unit number (base + counter) is below limit into *count and
// those below limit2 into *count2, from the start of the file, leaving the iterator and the
// file position as they were: 0; -1 without both outputs; -5 cancelled; -34 when the file
// can't be read or repositioned.
int alloc_iter_count_free(AllocIterator* it, int64_t limit, int64_t limit2, int64_t* count,
                          int64_t* count2);
