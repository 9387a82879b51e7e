#pragma once
// Reads a whole drive from the first to the last block and counts the blocks that can't be
// read, so the user learns whether a drive is failing before trusting it with data.
//
// Reads go in large chunks (as large as the device accepts, at most 1 MiB). A chunk that
// fails with an input/output error is read again block by block; a block that fails is
// retried once after a pause and counted as bad when it fails again, and full chunks resume
// once the bytes of the failed chunk have been covered. Other read errors are retried with
// smaller chunks before the test gives up with a message.
//
// The drive is opened with O_DIRECT (falling back to a plain read-only open where the
// device refuses it), so the test reads the medium, not the kernel's cache of it.
//
// One test runs at a time: the stop flag is process-wide.
#include <cstdint>
#include <functional>
#include <string>

namespace NV {
class RawDisk;
}

namespace TL {

struct TestDriveOptions {
  // The test stops when the bad-block count reaches this number.
  int32_t maximumBadBlocks = 2147483647;
  // Called with the next block to test and the drive's block count; false stops the test.
  bool (*progress)(uint64_t position, uint64_t total, void* context) = nullptr;
  void* context = nullptr;
};

struct TestDriveResult {
  uint64_t badBlocks = 0;     // blocks that failed twice with an input/output error
  uint64_t sparedBlocks = 0;  // not counted by this test; left as the caller set it
  uint64_t blocksTested = 0;  // blocks the test went over (read, or counted as bad), also
                              // when an error stopped it
  std::string message;        // the error text of a failed test; unchanged otherwise
};

// Opens the disk (by its path) for reading and tests it. 0 when the test ran to its end or
// was stopped (by the callback, stopTestDrive or the bad-block limit); -1 on an error, with
// result.message set and errno set to the cause. The disk stays open afterwards.
int testDrive(NV::RawDisk& disk, const TestDriveOptions& options, TestDriveResult& result);

// Reads count bytes at offset into buffer: the count read, or -1 with errno set.
using DriveReadFunction = std::function<int(void* buffer, uint32_t count, int64_t offset)>;

// The test itself over an already open drive of blockCount blocks of blockSize bytes whose
// largest transfer is maxTransfer bytes, reading through read (testDrive's second half).
int testDriveReads(uint32_t blockSize, uint64_t blockCount, uint64_t maxTransfer,
                   const DriveReadFunction& read, const TestDriveOptions& options,
                   TestDriveResult& result);

// Blocks per normal chunk for a block size and a largest transfer: the transfer's whole
// blocks, capped at 1 MiB; 128 KiB (or 2 blocks of 128 KiB or more) when the transfer is
// smaller than a block. Never less than one block.
uint64_t testDriveChunkBlocks(uint32_t blockSize, uint64_t maxTransfer);

// Asks the running test to stop (from any thread); a read interrupted by a signal then ends
// the test instead of being retried.
void stopTestDrive();

}  // namespace TL
