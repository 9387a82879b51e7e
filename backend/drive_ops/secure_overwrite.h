#pragma once
// Overwrites a whole drive (or an open file) block by block with a pattern, in one or more
// passes, reporting every written block to a progress callback and stopping when the
// process-wide cancel flag is set.
//
// C-style: the caller fills a ShredSettings record with two callbacks; the routine fills a
// ShredStatus record that the progress callback reads; the result is 0 or an errno value.
// A pass counts as done only once the written data is on the drive: written around the
// kernel's cache (O_DIRECT) to a block device block by block, or flushed (fsync) when any
// block went through the cache or the target is a file. The "sync" stage is reported then,
// and a failed flush ends the shred with its errno.
#include <atomic>
#include <cerrno>
#include <cstdint>

struct ShredStatus;

struct ShredSettings {
  // Fills the buffer for a pass (pass counts from 1); a non-zero result is an errno value
  // that ends the shred.
  int32_t (*pattern)(ShredSettings* settings, int32_t pass, uint8_t* buffer, uint32_t length);
  // Called after every written block and at every stage change; its first argument is
  // always null. The caller's context is status->settings->context.
  void (*progress)(void* unused, ShredStatus* status);
  void* context;
  // Each block is written from buffer + (bytes written so far in this pass) % period; 1
  // writes every block from the buffer's start. Must lie in [1, slack + 1] so that a shifted
  // block stays inside the buffer.
  int32_t pattern_period;
  // Bytes allocated after the pattern bytes for shifted blocks.
  uint32_t slack;
  int32_t passes;
  // 0 for a device: the stage "spath" comes before the first pass and the passes are named
  // "shred". Non-zero: the passes are named "shredf" and there is no "spath" stage.
  int32_t file_flag;
  // Extra bytes written with the last block of every pass (the remainder of a size that is
  // not a multiple of the block size).
  uint32_t tail;
  // Non-zero: the pattern callback fills the bytes of every block just before it is written,
  // so that a stream (random data) never repeats; zero: the buffer is filled once per pass.
  int32_t refill_every_block;
  // 0 or 1: one block at a time. 2 to 4: up to this many blocks are being written at once
  // (each from a buffer of its own, by positioned writes), so that a drive is never idle
  // between two requests and the pattern of the next block is made while the drive writes.
  // Blocks are still reported in order, each once it was written; a cancel request then
  // stops after the blocks already being written, and after a failed block the ones behind
  // it may have been written but are not reported.
  int32_t writes_in_flight;
};

struct ShredStatus {
  uint64_t block_count;     // blocks per pass
  uint64_t blocks_done;     // blocks written in the current pass
  ShredSettings* settings;
  const char* stage;        // "spath", "shred", "shredf" or "sync"
  uint32_t block_size;
  int32_t pass;             // current pass from 1; 0 after the shred returned
  int32_t passes;
  int32_t error;            // 0, or the errno value that ended the shred
};

// Non-zero asks the running shred to stop after its current block. Written from any
// thread; cleared by shred_device when it starts.
extern std::atomic<int> shred_cancel;

// Result of a cancelled shred: this platform's ECANCELED, so that error texts made from the
// result read "Operation canceled".
constexpr int kShredCancelled = ECANCELED;

// Overwrites blockCount blocks of blockSize bytes (the last one plus settings->tail bytes)
// from offset 0 of the descriptor, settings->passes times. 0 on success; kShredCancelled when
// cancelled; otherwise the errno value that ended it: a write's or the flush's errno, EINVAL
// (22) for a device that ends before the last block or for invalid settings, ENOMEM when the
// buffer can't be allocated, or the pattern's result. A descriptor opened around the
// kernel's cache (O_DIRECT) whose device refuses a block with EINVAL is switched to cached
// writes and the block written again; the pass then ends with a flush, which covers those
// too. A pass that wrote a block device around the cache throughout needs no flush.
int shred_device(int descriptor, uint32_t blockSize, uint64_t blockCount,
                 ShredSettings* settings);

// Pattern callbacks: zeros, and random bytes from the kernel. Both return 0.
//
// shred_random_stream_pattern is the one for overwriting with random data block by block
// (with refill_every_block): a fast generator, seeded from the kernel when a thread starts
// on a pass of a shred, continues its stream from call to call, so that no two blocks hold
// the same bytes. It returns the kernel's error number when the seed can't be had.
int32_t shred_zero_pattern(ShredSettings* settings, int32_t pass, uint8_t* buffer,
                           uint32_t length);
int32_t shred_random_pattern(ShredSettings* settings, int32_t pass, uint8_t* buffer,
                             uint32_t length);

int32_t shred_random_stream_pattern(ShredSettings* settings, int32_t pass, uint8_t* buffer,
                                    uint32_t length);

// Sets shred_cancel.
void shred_request_cancel();
