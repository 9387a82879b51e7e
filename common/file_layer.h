#pragma once
// The engine's C-style file handle: every device, image, scan archive, side file and
// recovered file is read and written through a FileRecord opened on a UTF-8 path with a
// mode text ("rb", "wb", "Wb", "ab", "R+b", ...) and one of four kinds:
//
//   FILE_KIND_FD      a descriptor read and written with positioned I/O; a write does not
//                     move the position, a read advances it
//   FILE_KIND_STREAM  a stdio stream with a 128 KiB buffer; reads and writes advance
//   FILE_KIND_CACHED  a descriptor behind a cache of 256 blocks (512 bytes unless given;
//                     a read-only record of a shorter file gets the file's blocks, at least
//                     32), its windows aligned on a page; reads fill whole windows (a window
//                     that fails on the medium keeps only the blocks of the request that
//                     filled it, see below, so that a bad sector fails only the reads that
//                     reach it), writes are coalesced into runs of blocks.
//                     The file grows in whole blocks: a write that ends inside a block keeps
//                     (or zero-fills) the rest of that block
//   FILE_KIND_GZIP    a zlib gzip stream on a descriptor
//
// A record bound to a virtual file (common/virtual_file.h) has each operation that the
// virtual file supplies answered by it. An unbound record is bound on opening when a virtual
// file is registered for its path; a bound one keeps its virtual file when opened again.
//
// Results are int status codes (common/status.h): 0 or a positive count for success, a
// negative code for failure. Failures are logged through the C log calls and, where it
// matters to a scan's outcome, recorded in the engine error list (common/error_list.h).
//
// A raw read of the descriptor and cached kinds that fails with a medium error is put in doubt
// in the process's map of unreadable sectors (common/unreadable_sectors.h) and read again
// sector by sector, past the page cache where the file allows it, so that one bad sector
// does not fail its neighbours, but only as far as its caller needs: a cached window read
// ahead for a small request asks again only the request's blocks, and the rest of the window
// waits in doubt until a read needs it, which then asks its own sectors alone, never the
// larger read again. The sectors that still fail go into the map, and a later read that
// touches one is answered from the map: only the good stretches around it are read, and
// nothing is read ahead next to what is known to fail. Such a read still fails (-1, EIO),
// but its buffer holds every good byte and zeros in the unreadable sectors, and
// file_read_damage tells where they begin, so that callers that want them keep the bytes.
// A read that fails on unreadable sectors puts each run of them on the engine error list
// once, the first time a read of its kind meets it after the list was emptied, however many
// reads meet it.
//
// Every raw read of the descriptor, stream and cached kinds is timed; a read lasting at
// least the slow-read threshold is reported to the process-wide slow-read callback (on the
// reading thread, under the callback's mutex), and so is every failed descriptor-kind read,
// with the duration -1, whatever the threshold. Two test hooks make the next raw reads fail
// or run slowly.
//
// A record belongs to one thread at a time; the layer takes no lock for it.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "common/u8string.h"

struct gzFile_s;  // zlib's gzip handle (gzFile)
class VirtualFile;

// Kinds of record (the `kind` argument of the open functions).
constexpr int FILE_KIND_FD = 1;
constexpr int FILE_KIND_STREAM = 2;
constexpr int FILE_KIND_CACHED = 3;
constexpr int FILE_KIND_GZIP = 4;

// Blocks in the cache of a cached record, and the default block size.
constexpr int kFileCacheBlocks = 256;
// The fewest blocks a read-only record of a short file is given (see file_open_into).
constexpr int kFileSmallCacheBlocks = 32;
constexpr int kFileDefaultBlockSize = 512;
// Buffer of a stream record.
constexpr int kFileStreamBufferSize = 131072;

struct FileRecord {
  uint8_t kind = 0;             // FILE_KIND_*; 0 in a record that was never opened
  int fd = -1;                  // -1 when closed; for a stream, the stream's descriptor
  FILE* stream = nullptr;       // stream kind only
  char* stream_buffer = nullptr;  // stream kind: the stream's kFileStreamBufferSize buffer (owned)
  gzFile_s* gz = nullptr;       // gzip kind only
  uint8_t* cache = nullptr;     // cached kind: cache_size bytes (owned)
  int32_t block_size = 0;       // cached kind
  int32_t cache_size = 0;       // cached kind: block_size * kFileCacheBlocks, or fewer blocks
                                // for a read-only record of a short file
  uint32_t open_flags = 0;      // open(2) flags derived from the mode text
  int32_t last_error = 0;       // errno of the last failed read or write; never cleared
  int64_t position = 0;         // offset of the next read or write
  int64_t cache_start = 0;      // multiple of block_size
  int64_t cache_end = 0;        // cache_start <= cache_end <= cache_start + cache_size
  char mode[8] = {};            // the mode text as given, cut to 7 characters
  char normalized_mode[8] = {}; // leading 'R' -> 'r', 'W' -> 'w'; given to fopen/gzdopen
  char* path = nullptr;         // owned copy (malloc); may be null
  uint8_t block_dirty[kFileCacheBlocks] = {};  // cached kind: 1 for blocks not yet written
  bool cache_dirty = false;     // some block_dirty flag may be set
  std::shared_ptr<VirtualFile> vf;             // the virtual file serving this record
  void* vf_scratch[8] = {};     // for the bound virtual file's own use
  void* free_lock_owner = nullptr;             // only this owner may free the record
  // Set by the first successful write since the record was opened: closing such a record
  // syncs it to the device, and a failure there is reported.
  bool written = false;
  // A flush of dirty cache blocks failed since the record was opened: the close reports it.
  bool write_failed = false;
  // Set by file_skip_sync: closing writes out what the record holds without syncing it.
  bool skip_sync = false;
};

// Callback of slow and failed reads: path, position of the read, duration in milliseconds
// (-1 for a failed descriptor read). A read that fails is reported once, as failed, however
// long it took; unreadable sectors found by reading a failed read again are reported once
// each run of them, at its first byte (sectors found later next to a run are the same run),
// and a read answered from the map is not reported again.
using FileSlowReadCallback = std::function<void(const char* path, int64_t position, int32_t ms)>;

// While one lives, failed descriptor reads of its thread are not reported to the slow-read
// callback (they are still logged and recorded as errors): for a read whose failure the
// caller reads again in smaller pieces, which report what fails themselves. Reported, the
// first failure would count twice, and at the start of the long read even when the bad spot
// lies further in. Nests.
class FileFailedReadsUnreported {
public:
  FileFailedReadsUnreported();
  ~FileFailedReadsUnreported();
  FileFailedReadsUnreported(const FileFailedReadsUnreported&) = delete;
  FileFailedReadsUnreported& operator=(const FileFailedReadsUnreported&) = delete;
};

// While one lives, a descriptor read of its thread that fails only on unreadable sectors
// (file_read_damage says where; the sectors were logged and reported where they were found)
// is not also logged and recorded in the engine error list as a failed read: for a reader
// that keeps such a read's good bytes and says itself what the unreadable ones cost (a disk
// image's reader, whose piece of the file may hold sectors nobody asked for). Nests.
class FileReadDamageUnrecorded {
public:
  FileReadDamageUnrecorded();
  ~FileReadDamageUnrecorded();
  FileReadDamageUnrecorded(const FileReadDamageUnrecorded&) = delete;
  FileReadDamageUnrecorded& operator=(const FileReadDamageUnrecorded&) = delete;
};

// What the last failed raw read of this thread met, when it failed on unreadable sectors
// (the device took the read; some of its sectors it did not give): the read's position and
// the bytes it covered (fewer than asked at the end of the data), the first unreadable byte
// and how many bytes were unreadable. The read's buffer holds the device's bytes everywhere
// else and zeros in the unreadable sectors.
struct FileReadDamage {
  int64_t position = -1;
  int64_t length = 0;
  int64_t first_bad = -1;
  int64_t bad_bytes = 0;
};
// True, with the damage, when the last raw read of this thread (descriptor or cached kind)
// failed on unreadable sectors, or the last read of a virtual file that answers it did
// (file_set_read_damage); false after any other result.
bool file_read_damage(FileReadDamage* damage);
// What a virtual file's read met, for file_read_damage to answer on this thread: the damage
// of a read that failed on unreadable bytes of the sources it reads (positions in the
// virtual file's own bytes), or null after any other result. A virtual file whose reads
// answer it sets it at the end of every read, so that a raw read of its sources made on
// the way is not taken for its own.
void file_set_read_damage(const FileReadDamage* damage);
// Whether [position, position + length) of the file open in the record touches a sector
// known to be unreadable: bytes of that range that a reader kept from an earlier read are
// zeros there, not the drive's. A record bound to a virtual file is answered by the virtual
// file (false when it does not say).
bool file_range_unreadable(const FileRecord* record, int64_t position, int64_t length);
// Whether this thread's reads of the file stop at position for the reach of a scan ended early
// (failing_reads_past_reach); false for a record bound to a virtual file.
bool file_past_reach(const FileRecord* record, int64_t position);
// Bytes of any source the process knows to be unreadable, and forgetting them all.
int64_t file_unreadable_bytes();
void file_forget_unreadable();
// Forgets what is known of the drives that went away or changed (another medium, or another
// device under the same number: it may read where the old one failed) and keeps the rest,
// image files included; a file's own change is seen by the next read of it
// (common/unreadable_sectors.h).
void file_forget_changed_unreadable();
// Forgets what is known of the drive or file at path (a drive the system says changed).
void file_forget_unreadable_at(const char* path);

// ---- Opening and freeing ----

// A new record that is not open (descriptor -1, kind 0) owning a copy of path (may be null).
FileRecord* file_new(const char* path);
// file_open_into(nullptr, path, mode, kind, 0, -1).
FileRecord* file_open(const char* path, const char* mode, int kind);
// Opens into record, or into a new record when it is null. blockSize 0 means 512 (cached
// kind); fd >= 0 is used instead of opening the path (descriptor and cached kinds). Returns
// the record, or null: a record allocated here is then freed, a given one stays with its
// caller, closed. A leading 'R' in the mode creates a missing file; 'W' opens for writing
// without creating or truncating; 'a' starts at the end. A record opened again keeps its
// position (descriptor and cached kinds) and, when its cache would be the same size, that
// cache (emptied); stream and gzip handles start at 0.
FileRecord* file_open_into(FileRecord* record, const char* path, const char* mode, int kind,
                       int32_t blockSize, int fd);
// A read-only record of the cached kind over fd, a descriptor the caller opened for reading
// (the record owns it from here on, also when this fails), for a reader of its own that reads
// a source: never bound to a virtual file, whatever its name. name (may be null) names the
// file in the log. Null when the cache cannot be had.
FileRecord* file_open_descriptor(int fd, const char* name, int32_t blockSize);
// Reopens a closed record on its stored path: with a mode through file_open_into, without one
// with the stored flags (the cached kind then starts empty at position 0). 0; -1 on
// failure, -12 for a null record, -19 when it is open.
int file_reopen(FileRecord* record, const char* mode, int kind);
// Closes the handle and keeps path, mode, kind, block size and cache for a reopen. Dirty
// cache blocks are written first; a record that was written is synced. 0, or -3 when
// written data may not have reached the file (failed flush, sync or close).
int file_close(FileRecord* record);
// Marks an open record's file as scratch: closing it still writes out what the record
// holds (and reports a failure there) but does not sync it to the device. For work files a
// power loss may take with it and files whose readers check what they read; never for a
// file that holds what the user keeps. Lasts until file_open_into opens the record again.
void file_skip_sync(FileRecord* record);
// Closes and frees *record and clears the pointer (nothing for null). Refused ("can't free
// file", -1) for a free-locked record. Returns file_close's status for the written data.
int file_free(FileRecord** record);
// Deletes the file at the record's path (result ignored), then file_free.
int file_free_and_delete(FileRecord** record);
// Makes owner the only one that may free the record (an owner already set is kept).
void file_set_free_lock(FileRecord* record, void* owner);
// Frees a record free-locked by owner (or not locked at all); another owner is refused.
int file_free_locked(FileRecord** record, void* owner);

// ---- Reading ----

// Reads up to length bytes at the position, not past endLimit when endLimit >= 0 (cached
// kind). Returns the count (0 at the end of data) or a negative status: -1 for a null
// record or buffer, a negative length or position, or a failed read; -15 for an unknown
// kind; -18 when the request would pass the largest 64-bit offset.
int file_read(FileRecord* record, void* buffer, int32_t length, int64_t endLimit);
int file_read_next(FileRecord* record, void* buffer, int32_t length);
// file_seek to position, then file_read_next.
int file_pread(FileRecord* record, void* buffer, int32_t length, int64_t position);
// 0 when exactly length bytes were read, file_read's negative status, or -20.
int file_read_full(FileRecord* record, void* buffer, int32_t length);
// A raw read of up to length bytes at position (descriptor kind; the record's position is
// left alone) for a caller that needs only the first need bytes, 0 to none: a read that tells
// whether the drive takes requests that large. Where the drive fails it is asked again only
// for the needed sectors, and near sectors it failed before nothing more is read: the count
// then stops after the needed bytes (at 0 for none). The count (fewer than length also where
// it stopped), or -1 as file_read gives it. Another kind, and a record a virtual file
// answers, read as file_pread does.
int file_pread_need(FileRecord* record, void* buffer, int32_t length, int64_t position, int32_t need);

// ---- Writing ----

// Writes at the position: the count or a negative status (-1 null data or negative
// length, -3 write failed, -12 null record or negative position, -15 unknown kind, -18
// past the largest 64-bit offset). The descriptor kind does not move the position; the
// other kinds advance it. A failed descriptor or stream write sets the process-wide
// write-failed flag. The cached kind reports the full length: a failure of its later block
// writes is logged, recorded, kept in the record's last error and reported by the close.
int file_write(FileRecord* record, const void* data, int32_t length);
// 0 when all bytes were written, file_write's negative status, or -27.
int file_write_full(FileRecord* record, const void* data, int32_t length);
// Hands what a stream record holds to the file now (other kinds hold nothing back or
// write their cache at the close): 0, or -3 when the write failed.
int file_flush_stream(FileRecord* record);
// Writes at the position without moving it (descriptor and stream kinds; -15 otherwise).
int file_overwrite(FileRecord* record, const void* data, int32_t length);

// ---- Position and size ----

// 0; -12 null record or negative position, -15 unknown kind, -18 gzip seek failed, or
// the stream seek's negative result.
int file_seek(FileRecord* record, int64_t position);
int file_seek_write(FileRecord* record, int64_t position);
int file_skip(FileRecord* record, int64_t delta);
// The position; -12 for null, -15 for an unknown kind.
int64_t file_tell(FileRecord* record);
// Size in bytes of the file behind the record (the compressed size for gzip), including
// data the record still holds (which is written out first); a closed record gives the size
// of its path, -1 without a path; -12 for null.
int64_t file_length(FileRecord* record);
// Sets the file's size (pending data is written first; the cache is emptied): 0, the
// platform's error number, -12 null, -15 gzip/unknown kind.
int file_truncate(FileRecord* record, int64_t size);
// Asks the kernel to drop the pages it keeps of the open record's block device (other files
// are left alone: their writers share those pages). A device written through another of its
// nodes (a file system made on a partition through the partition's own node) keeps showing
// what was there before through pages cached here, for as long as anything holds the device
// open, a mounted partition of it included. 0, or the platform's error number.
int file_drop_device_pages(FileRecord* record);

// ---- Queries ----

int file_is_open(FileRecord* record);  // 1 or 0
int file_fileno(FileRecord* record);   // the descriptor; -12 null, -15 unknown kind
const char* file_path(FileRecord* record);
int file_errno(FileRecord* record);    // the last error value; 0 for null

// The process-wide write-failed flag (set by a failed descriptor or stream write).
int file_write_error();
void file_clear_write_error();

// ---- Kernel copies ----

// Whether file_copy_out and file_peek can serve the record: one of the descriptor or cached
// kind, open on a descriptor of its own (not answered by a virtual file), without cache
// blocks waiting to be written, while no test hook is armed (the hooks stand for device
// reads, which these calls would pass by).
bool file_can_copy_out(const FileRecord* record);
// Copies up to length bytes at position of the record's file to the descriptor `to` at
// toPosition inside the kernel (copy_file_range), without passing through this process's
// memory; the record's position and cache are left alone. The count copied (fewer than
// asked at the end of the data or when the kernel stops early; 0 at the end), -15 when the
// record cannot be copied from this way or the kernel refuses these two files (another
// file system, a device, a kernel without the call: read and write instead), or -1 with
// errno after a failed read or write, which is neither logged nor recorded: a caller that
// goes on through its own reads reports what they meet. Timed and reported like a raw read.
int64_t file_copy_out(FileRecord* record, int64_t position, int64_t length, int to,
                      int64_t toPosition);
// A raw positioned read under the same conditions that leaves the record's position and
// cache alone: the count (0 at the end), -15 as above, or -1 with errno (not logged).
// Both give -15 for a range that touches a sector known to be unreadable (the copy, also one
// in doubt): the record's own reads read around it and ask the drive only for what they
// need. The read asks sectors in doubt alone, as the record's reads do. A copy or a read that
// fails on the medium puts its range in doubt, so that the reads its caller makes instead ask
// again only the sectors they need, each alone.
int file_peek(FileRecord* record, void* buffer, int32_t length, int64_t position);

// ---- Slow reads and test hooks ----

// Replace the slow-read callback / the threshold in milliseconds (initially -1: every
// timed read is reported once a callback is installed). The callback must not call these.
void file_set_slow_read_callback(FileSlowReadCallback callback);
void file_set_slow_read_threshold(int32_t milliseconds);
// The next count raw reads fail with EIO (after reading); replaces any earlier count. The
// block reads that partial cached writes make are not affected.
void xpread_inject_errors(int count);
// The next count raw reads are each delayed by milliseconds; replaces earlier values.
void xpread_inject_delays(int count, int milliseconds);

// ---- Raw descriptor I/O (shared with the layer's own kinds) ----

// Positioned read (retried on EINTR) followed by the injected failure and delay; the read's
// result, -1 with errno on failure (logged).
int64_t xpread(int fd, void* buffer, size_t length, int64_t position);
// Positioned write: the count, or -3 after logging and recording engine error 13.
int64_t xpwrite(int fd, const void* data, size_t length, int64_t position);
// open(2) flags of a mode text (see the header comment); null or unknown modes read.
uint32_t mode_bits(const char* mode);

// ---- gzip on UTF-8 paths ----

// A zlib gzip handle on the path (never following a symbolic link when creating), null on
// failure.
gzFile_s* gzopen_u8(const norvale::u8string& path, const char* mode);
gzFile_s* gzopen_utf8(const char* path, const char* mode);
