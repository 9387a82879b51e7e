#pragma once
// A failing drive for the harnesses that read a medium: part of the input names sectors that
// fail, and every read of the medium's file that touches one of them fails with EIO, as a
// drive fails a request that reaches a bad sector. The reads fail below the file layer, so
// the medium is read as a drive is (the layer's retries sector by sector, the map of
// unreadable sectors, the error list, the disk-image readers' and the recovery's handling of
// unreadable bytes).
//
// The failing sectors lead the input, behind a mark, so that an input without it (every seed
// that predates them) is a medium as it was, and a medium keeps its own end (a disk image's
// trailer):
//
//   "BAD!" | k (one byte, 1..8) | k entries of 4 bytes | medium
//
// each entry the first failing 512-byte sector (24 bits, little-endian) and one byte: its low
// seven bits the number of sectors after it that fail too (0: a single sector), its top bit
// set for a run whose reads fail otherwise than on the medium (ENXIO, as from a drive that
// went away) rather than with EIO.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace failing_medium {

struct FailingRun {
  uint64_t first = 0;  // first sector
  uint64_t count = 0;  // sectors
  int error = 0;       // errno of the reads that touch it
};

struct Split {
  const uint8_t* data = nullptr;  // the medium
  size_t size = 0;
  std::vector<FailingRun> failing;
};

constexpr uint64_t kSector = 512;

// Splits an input into the medium and its failing sectors.
Split split(const uint8_t* data, size_t size);

// Makes the reads of the file open on fd (any descriptor of it: the file is told by its
// device and inode) that touch the failing sectors fail from now on, and forgets what the
// process knew of unreadable sectors and what the error list held: the memory file of one
// input is the same file as the last input's. With no failing sectors every read succeeds.
void arm(int fd, const std::vector<FailingRun>& failing);
// The same for the file at path.
void armPath(const char* path, const std::vector<FailingRun>& failing);
// Every read succeeds again.
void disarm();
// How many reads and copies of the armed file failed since it was last armed. None: the
// process read the medium as it would read it whole.
uint64_t failedReads();
// Counts one more (the process's reads and copies that fail call it).
void noteFailedRead();

// The errno of the first failing run that [position, position + length) of the armed file
// touches, 0 when it touches none or no file is armed.
int failingError(int64_t position, int64_t length);

}  // namespace failing_medium
