#pragma once
// Reading a media record's bytes. Every byte a scanner, the deep scan, recovery or the hex
// viewer takes from a source comes through here: positions are relative to the media's
// start (start_pos) and translated to positions of its file or device.
//
// Two ways to read:
//   - directly through the media's file record (media_read without a reader, media_skip,
//     media_copy_bytes), and
//   - after setup_reader, through the media's read-ahead reader (read_ahead.h), which
//     hands out pointers into its buffers instead of copying (media_get_bytes,
//     media_get_bytes_full, media_get_max_bytes) and tolerates and marks failing and slow
//     blocks (media_log_read_problems). While a reader exists every positioning and
//     reading here goes through it, and the file record's own position is left alone.
//
// byte_pos is the read position; data_pos the position of the first byte handed out by
// the last successful read call, so a scanner knows where a returned buffer lies. A
// handed-out pointer stays valid until the next hand-out or seek on the same media.
// The reader covers the media to stop_pos, also when its last sector is partial (an image
// file of no whole number of sectors): it hands out the bytes up to stop_pos, none past.
//
// A caller retains the media (media.h) before reading and releases it afterwards;
// media_release moves byte_pos to the end, so every user seeks first. Results are status
// codes of common/status.h: 0 (or a count), negative on failure.
//
// Threads: nothing here takes a lock. A media's reading state (byte_pos, data_pos, the last
// read's length, its file record's position and cache, the reader) belongs to one thread at
// a time: the engine's worker thread in the command that retained it, or a quick call that
// holds the engine lock (tl_engine.h), which the command holds too. While the reader's
// producer thread runs (setup_reader with readAheadThread, until media_stop_reader) it fills
// the reader's buffers beside that one thread (read_ahead.h). media_copy_out and media_peek
// use positioned reads that leave the state alone, so they may run beside it (the recovery's
// copy threads call the file layer's same reads on the media's file record).
#include <cstdint>

#include "backend/media/media.h"

// The reader's largest single hand-out (and its pull-up area).
constexpr int32_t kMediaMaxRequest = 65536;
// Reader buffers: count, and size in sectors.
constexpr int32_t kMediaReaderBuffers = 8;
constexpr int32_t kMediaSectorsPerBuffer = 512;
// A reader without a read-ahead thread fills buffers only when a hand-out reaches them, at
// most the whole ring in one read; a smaller ring keeps the bytes just read in the
// processor's cache instead of walking twice the memory.
constexpr int32_t kMediaPlainReaderBuffers = 4;
// Bytes media_byte_search takes per step.
constexpr int32_t kMediaSearchChunk = 16384;

// Moves byte_pos to pos (through the reader when there is one): 0; -1 for a null media or
// when the positioning failed (byte_pos unchanged); -18 after a log line for a position
// outside [0, size).
int media_seek(Media* media, int64_t pos);
// Copies up to length bytes at byte_pos into buffer. With a reader, in hand-outs of at most
// its maximum request: length, or -34 when fewer bytes were there (byte_pos goes back to
// where the read began; the buffer is untouched unless the read was longer than one
// hand-out), or the status of a hand-out that failed. Without: data_pos = byte_pos, then the file
// layer's count (0 at the end of the media) or negative status; the read stops at the
// media's end whatever the record's kind.
int media_read(Media* media, void* buffer, int32_t length);
// A pointer into the reader's buffers to up to n contiguous bytes at byte_pos: 0 with the
// count in *count (when given); -1 when nothing could be handed out (end of the range, a
// failed fill, a cancel) or n is 0; -15 without reader or for n above the maximum request.
int media_get_bytes(Media* media, const uint8_t** data, int32_t n, int32_t* count);
// The same hand-out: 0 only when all n bytes came; -18 when fewer did (pointer and
// positions are still set); -15; -1.
int media_get_bytes_full(Media* media, const uint8_t** data, int32_t n);
// The largest contiguous chunk the reader can hand out at byte_pos; its length becomes
// last_read_len. want < 1: byte_pos moves past the whole chunk. Otherwise want bytes are
// made contiguous and byte_pos moves by want; when that is not possible *data is null and
// byte_pos stays (status still 0). -15 without reader, -1 when nothing came.
int media_get_max_bytes(Media* media, const uint8_t** data, int32_t want);
// The reader's maximum request; 0 for a null media or one without reader.
int32_t media_get_max_read_size(const Media* media);
int32_t media_get_last_read_len(const Media* media);  // 0 for null
int64_t media_get_byte_pos(const Media* media);       // -1 for null
int64_t media_get_data_pos(const Media* media);       // -1 for null
// Moves the file record's position by delta (byte_pos is not changed). -1 for null.
int media_skip(Media* media, int64_t delta);
// Copies n bytes from the file record's current position into destination (2 MiB pieces):
// 0, -5 cancelled, -34 short read, -3 write error; -1 for null.
int media_copy_bytes(Media* media, FileRecord* destination, int64_t n);
// Whether media_copy_out and media_peek can serve the media: one read straight from its own
// file record (no RAID set, no disk image, no test hook; file_can_copy_out), retained.
bool media_can_copy_out(const Media* media);
// Copies up to length bytes at pos of the media to the descriptor `to` at toPosition inside
// the kernel (file_copy_out). The range must lie inside the media (-18 otherwise); the
// media's positions and reader are left alone. The count, -15 when the media can't be
// copied from this way, -1 for a failed copy (not logged: reading the range reports it).
int64_t media_copy_out(Media* media, int64_t pos, int64_t length, int to, int64_t toPosition);
// Reads length bytes at pos into buffer past the reader and the record's cache, under the
// same conditions: the count, -18 for a range outside the media, -15, or -1 (not logged).
int media_peek(Media* media, int64_t pos, void* buffer, int32_t length);
// Reads at the reader's random-access position without touching byte_pos or the
// sequential buffers' positions. The count, or negative; -1 without reader.
int media_random_read(Media* media, void* buffer, int32_t length);
// Sets the reader's random-access position to start_pos + pos: 0, or -1 without reader or
// when the handle cannot seek.
int media_random_seek(Media* media, int64_t pos);
// length bytes at pos of the medium into out without moving the reading a scan does: through
// the reader's random-access side when there is a reader, else directly with byte_pos put
// back. The count read (fewer at a failure or the end).
int32_t media_read_aside(Media* media, int64_t pos, uint8_t* out, int32_t length);
// The relative position of the first occurrence of the pattern at or after from; the
// search takes chunks while byte_pos < to (a match that ends beyond to in the last chunk is
// still found). -17 not found, -5 cancelled, -1 for a failed seek or matcher.
int64_t media_byte_search(Media* media, int64_t from, int64_t to, const uint8_t* pattern,
                          int32_t length);
// Makes the media's reader (any earlier one is freed): 0, or -1 after logging
// "setup_reader: Failed to open reader for <path>: <engine error list>". readAheadThread
// runs the reader's producer thread (the deep scan's front-to-back read; the scanners pass 0).
int setup_reader(Media* media, int32_t readAheadThread);
// Frees the reader and clears rd.
void media_free_reader(Media* media);
// Stops the reader's producer thread when one runs.
void media_stop_reader(Media* media);
// Logs and clears the reader's marks: "Slow read of <path> near block <n>", then
// "Error reading <path> near block <n>". Nothing without reader.
void media_log_read_problems(Media* media);
