#pragma once
// The read-ahead reader: the buffered block reader through which the long scans (deep
// scan, HFS scans) read a media record front to back (media_read.h, setup_reader).
//
// It reads a device or file in whole blocks into a ring of equally sized buffers that live
// in one memory block, and hands out pointers into that memory instead of copying. A short
// request that crosses a buffer boundary is contiguous anyway, because the next buffer
// follows in memory; one that runs past the end of the ring continues into the pull-up
// area, a copy of the start of buffer 0 placed right after the last buffer. Requests are
// at most the maximum request (64 KiB) and buffers at least that large, so a hand-out
// spans at most two buffers.
//
// Failing blocks do not stop the reader: the file layer reads a failed chunk again around
// its unreadable sectors, which are handed out as zeros with the rest of the chunk and
// remembered in the error mark (errno and the block of the first of them) until the caller
// clears it; a chunk that fails otherwise is zero-filled whole and marked at its start. A
// random-access read never takes those zeros from the buffers: it fails as the drive did. A read that takes longer than a second sets the slow mark (first slow
// block since the last clear) and is followed by a pause, which slows down the reading of
// a failing drive. The device read size is found by trial at creation.
//
// Two file records on the same path: a sequential one for the buffers (descriptor kind,
// or the stream kind for RAID sets) and a cached one for random access; both bound to the
// given virtual file when there is one.
//
// Threads: without the producer thread every fill happens on the calling thread inside
// rd_get or rd_pullup, and the reader belongs to that thread (the scans that jump about).
// After a jump such a fill reads one buffer; as the reads go on in order, one fill takes
// the empty buffers after it too, up to the whole ring, in one device read.
// With the producer thread (the deep scan's matching, which reads front to back), one
// consumer thread calls the rd_ functions while the producer fills buffers ahead of it; a
// producer that finds the ring full sleeps until half of it is free, then fills that half
// with one device read when the device takes reads that large. After a seek out of
// the buffered data the producer reads one buffer only, and reads further ahead again as
// the consumer reads on in order, so that refilling the whole ring at every jump does not
// read much of the medium twice. (The deep scan stops the thread, rd_disable_threads, before
// its parse walks jump from file to file.)
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/file_layer.h"
#include "common/zeroed_buffer.h"

// Returns true when the reading should stop (cancel or end-early requested).
using ReadAheadCanceler = std::function<bool()>;

// Reads that take longer than this are slow.
constexpr int64_t kReadAheadSlowMicros = 1000000;
// Pause after each slow read, in milliseconds.
constexpr int32_t kReadAheadSlowPauseMs = 1000;
// Step of the waits in thread mode; each expiry logs a warning.
constexpr int32_t kReadAheadWaitStepMs = 10000;

struct ReadAheadParams {
  std::string path;
  int32_t block_size = 512;
  int64_t start_block = 0;        // first block of the range
  int64_t stop_block = 0;         // block just past the range
  // Byte just past the range when it ends inside block stop_block - 1 (an image file whose
  // size is not whole blocks); 0 for stop_block * block_size. Nothing past it is read or
  // handed out: that last block's buffer is short and zero beyond the range's end.
  int64_t stop_pos = 0;
  int32_t max_request = 65536;    // largest hand-out and size of the pull-up area
  int32_t buffer_size = 262144;   // a multiple of the block size
  int32_t buffer_count = 8;       // at least 2
  int32_t read_ahead_thread = 0;  // run the producer thread
  int32_t stream_access = 0;      // sequential record of the stream kind (RAID sets)
  ReadAheadCanceler canceler;     // required
  // When set, the records are bound to this virtual file (the disk image a media holds)
  // instead of opening the path itself.
  std::shared_ptr<VirtualFile> file;
};

struct ReadAheadBuffer {
  uint8_t* data = nullptr;  // into the reader's memory
  int32_t length = 0;       // valid bytes
  int32_t touched = 0;      // bytes ever written: past them the memory still holds zeros
  bool full = false;        // holds data not yet released
  int64_t position = 0;     // device byte position of data[0]
  std::condition_variable data_ready;  // thread mode
  std::condition_variable empty;       // thread mode
};

struct ReadAheadReader {
  std::string path;
  int32_t buffer_size = 0;
  int32_t buffer_count = 0;
  int32_t max_request = 0;
  int32_t block_size = 0;
  int64_t start_block = 0;
  int64_t stop_block = 0;
  int64_t stop_pos = 0;  // byte just past the range (see ReadAheadParams)
  int32_t stream_access = 0;
  int32_t slow_pause_ms = kReadAheadSlowPauseMs;
  int32_t blocks_per_read = 0;  // largest number of blocks one device read takes (probed)
  // How many consecutive buffers one device read may fill when the reads go in order: half
  // the ring in thread mode, the whole ring without the thread, when the device takes a
  // read of that size; else 1.
  int32_t run_buffers = 1;
  ReadAheadCanceler canceler;

  std::mutex state_mutex;       // guards the marks (read_error .. slow_block)
  int64_t current_block = 0;    // next block the next fill reads
  int32_t read_error = 0;       // errno of the last failed chunk until cleared, else 0
  int32_t read_ahead_thread = 0;
  int32_t reposition_request = 0;  // thread mode
  int32_t thread_running = 0;      // thread mode
  int32_t stop_request = 0;        // thread mode: the producer is to end
  int64_t reposition_block = 0;    // thread mode: where a reposition restarts
  std::thread producer;
  std::mutex buffer_mutex;      // guards full flags, lengths and (thread mode) fill state
  std::condition_variable reposition_cond;
  int64_t error_block = 0;      // first block of the last failed chunk
  int32_t slow_mark = 0;        // 1 once a slow read was seen, until cleared
  int64_t slow_block = 0;       // first block of the first slow read since the clear

  FileRecord* seq_file = nullptr;     // sequential reads into the buffers
  FileRecord* random_file = nullptr;  // random-access reads (cached kind)
  int64_t random_pos = 0;             // byte position of random_file

  int32_t cursor = 0;   // ring offset of the next hand-out, 0 to count * size - 1
  int32_t pending = 0;  // length of the last hand-out, consumed by the next rd_get
  // The consumer's own note of the buffer under the cursor once it has seen it full, and
  // that buffer's length: hand-outs inside it need no lock. Only the consumer clears a
  // full buffer it has seen (release, seek), so the note stays true until it drops it.
  int32_t known_index = -1;
  int32_t known_length = 0;
  // Guarded by buffer_mutex: how many buffers the producer may hold full (thread mode), or
  // one synchronous fill may take at most (without the thread). A reposition cuts it to
  // one, so that a walk that jumps about reads only what it asks for; every buffer the
  // consumer then reads through doubles it, up to the whole ring.
  int32_t fill_limit = 0;
  std::condition_variable fill_cond;  // the producer waits here for a larger fill limit
  std::unique_ptr<ReadAheadBuffer[]> buffers;
  // buffer_count * buffer_size bytes of buffers, then max_request bytes of pull-up area;
  // zeros until read into, its pages taken up only as reads reach them.
  ZeroedBuffer memory;
  bool pullup_valid = false;  // the pull-up area holds the start of buffer 0
  bool pullup_written = false;  // the pull-up area has ever been written
};

// A reader over [start block, stop block) of the path, or null after one log line (bad
// parameters, unreadable device, files that cannot be opened).
ReadAheadReader* rd_new(const ReadAheadParams& params);
// Stops a running producer, closes both file records and frees the reader. Null is fine.
void rd_free(ReadAheadReader* reader);
// A pointer to at least 1 and up to n contiguous bytes at the cursor (the previous
// hand-out is consumed first), with their count in *length; null with *length 0 when n
// exceeds the maximum request or nothing can be handed out (end of the range, a failed
// fill, a cancel). The pointer stays valid until the next rd_get, rd_pullup or rd_seek.
uint8_t* rd_get(ReadAheadReader* reader, int32_t n, int32_t* length);
// Extends the current hand-out to n contiguous bytes when possible. Returns the new
// pending length: n, less at the end of the range, 0 on failure.
int32_t rd_pullup(ReadAheadReader* reader, int32_t n);
// Moves the cursor to a device byte position: 0, or -1 (nothing changes, the last
// hand-out stays pending) for a position below 0 or beyond the range's end. Inside
// the buffered data only the cursor moves; elsewhere every buffer is emptied and the next
// hand-out reads from that position's block.
int rd_seek(ReadAheadReader* reader, int64_t position);
int32_t rd_max_request(const ReadAheadReader* reader);
// Copies length bytes at the random position (from the buffer under the cursor when it
// holds them, else through the random-access record) and advances that position. The
// count delivered, cut at the range's end; the read's negative status when nothing was
// delivered; -1 for a length below 1 or a position at or past the range's end.
int rd_random_read(ReadAheadReader* reader, void* buffer, int32_t length);
// Sets the random position: 0, or -1 when the record cannot seek there.
int rd_random_seek(ReadAheadReader* reader, int64_t position);

int32_t rd_has_slow(ReadAheadReader* reader);
int64_t rd_slow_block(ReadAheadReader* reader);
void rd_clear_slow(ReadAheadReader* reader);
// The errno of the last failed chunk (0 when none since the last clear) and its block.
int32_t rd_has_error(ReadAheadReader* reader);
int64_t rd_error_block(ReadAheadReader* reader);
void rd_clear_error(ReadAheadReader* reader);

// Ends the producer thread when one runs; reading goes on synchronously from the
// consumer's position, one buffer per fill.
void rd_disable_threads(ReadAheadReader* reader);

// ---- Building blocks, shared by the synchronous path and the producer ----

// Fills one buffer from the current block: 0 full, 1 partial at the end of the range, -1
// failure (both file records are then closed for good).
int fill_buffer(ReadAheadReader* reader, ReadAheadBuffer* buffer);
// The same for count consecutive buffers from buffer index first (first + count at most the
// buffer count; they follow each other in memory), read with as few device reads as the
// device takes. Only the last one filled may be short. A read of several buffers that comes
// up short (a bad spot) would zero them all: it is read again in the device's usual pieces,
// with the error marks as they were before it, so that a bad sector costs only its own piece
// and a read error that does not come back leaves no mark.
int fill_buffers(ReadAheadReader* reader, int32_t first, int32_t count);
// One timed device read of count blocks at block into destination; a failed or short read
// sets the error mark and zero-fills what was not read, a slow one sets the slow mark and
// pauses. Returns the bytes read or a negative status.
int rd_read_blocks(ReadAheadReader* reader, uint8_t* destination, int64_t block,
                   int32_t count);
// Every buffer not full, pull-up copy invalid.
void rd_reset_buffers(ReadAheadReader* reader);
// That buffer not full (the pull-up copy invalid when it is buffer 0).
void rd_release_buffer(ReadAheadReader* reader, ReadAheadBuffer* buffer);
// Makes the buffer full (filling it, or in thread mode waiting for the producer): false
// when that failed.
bool q_wait_for_data(ReadAheadReader* reader, ReadAheadBuffer* buffer);
// Thread mode: waits until the buffer is not full (or the producer is to stop). False when
// it gave up because the reading is to stop.
bool q_wait_for_empty(ReadAheadReader* reader, ReadAheadBuffer* buffer);
