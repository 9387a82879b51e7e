#pragma once
// Writes a recovered file's data at its offsets into an open file, leaving runs of zeros as
// holes: whatever is skipped reads back as zeros, so a sparse or highly compressible file
// takes its stored bytes on the destination, not its length. The file systems' recoveries
// share it (the catalog-backed scanners for sparse streams and decoded compressed units, the
// HFS recovery for transparently compressed files).
//
// A hole is skipped by moving the write position; a file that ends in one gets its length from
// end(), which sets the size. A destination that cannot set a size past its data (no holes, no
// extension by truncation) has the zeros written out instead, so the copy is whole either way.
#include <cstddef>
#include <cstdint>

struct DataWriter {
  int fd = -1;
  int64_t written = 0;     // the file's length so far, holes included
  bool hole_last = false;  // whether what was handed on last was a hole
  int error = 0;           // the errno of a failed write

  // Skips length bytes of zeros.
  bool hole(int64_t length);
  // Writes length bytes at the current length; a whole step (zero_step bytes, when not 0) of
  // zeros is skipped as a hole instead. False (error set) when the destination refused them.
  bool write(const uint8_t* data, unsigned length, unsigned zero_step);
  // Gives a file that ends in a hole its length: true, or false with error set.
  bool end();
};

// Whether length bytes (at least one) are all zeros.
bool data_all_zero(const uint8_t* data, size_t length);
