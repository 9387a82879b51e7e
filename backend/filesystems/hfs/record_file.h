#pragma once
// Record files and the block cache of the HFS scanner.
//
// The scanner keeps almost all of its working data ("keys", "extra", "thread", "orphans",
// the link-target lists, ...) in flat files of fixed-size records inside its scan folder.
// RecordFile is a named file of such records with a buffered appender, reads by record
// number, binary searches under a caller's comparison and an external sort. BlockCache is a
// write-back cache of 32-record blocks over one such file, so that records can be read and
// changed in place by record number; the catalog store keeps "keys" open through one.
//
// Block cache layout: record R lies in block B = R / 32 at index R mod 32; block B belongs
// to set S = B mod 256 and is cached in one of the set's four ways; buffer entry = S * 4 +
// way. Each entry's tag is B >> 8 (51 bits) with a dirty bit on top; an empty entry holds
// all ones. Each set keeps its ways in most-recently-used order, one byte per position: the
// way number in the low four bits and a pin bit (0x20, 0x40, 0x80) for each of the pin
// slots 1-3 that holds it. Up to three callers can pin the block they work in so that a
// following lookup cannot evict it; when all four ways of a set are pinned, a miss in that
// set fails.
//
// Neither component interprets record contents. Failures record an engine error code
// (common/engine_errors.h) and return null, -1 or the status named at each function.
// Both are used by one scanning thread at a time and hold no locks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/zeroed_buffer.h"

struct FileRecord;
struct storage;

// ---- Block cache ----

constexpr int kBlockCacheRecordsPerBlock = 32;
constexpr int kBlockCacheSets = 256;
constexpr int kBlockCacheWays = 4;
constexpr int kBlockCacheEntries = kBlockCacheSets * kBlockCacheWays;  // 1,024 blocks
constexpr int kBlockCacheRecords = kBlockCacheEntries * kBlockCacheRecordsPerBlock;
constexpr uint64_t kBlockCacheDirty = uint64_t{1} << 63;
constexpr uint64_t kBlockCacheTagMask = (uint64_t{1} << 51) - 1;

struct BlockCache {
  std::string path;
  // kBlockCacheRecords records. A block is always filled (read from the file, the rest
  // zeroed) before any of it is handed out, so only the pages of blocks in use are ever
  // touched: a cache over a small file costs little more than its tables, which keeps the
  // parsers' many short-lived caches (one per volume tried) cheap.
  ZeroedBuffer buffer;
  FileRecord* file = nullptr;
  int32_t record_size = 0;
  bool modified = false;
  // Closes the file without syncing it: its owner syncs it later, with other files.
  bool skip_sync = false;
  int64_t record_count = 0;
  int64_t file_bytes = 0;               // bytes on the file (at open, grown by write-backs)
  int64_t writebacks = 0;
  int64_t lookups = 0;
  int64_t misses = 0;
  uint64_t tags[kBlockCacheEntries] = {};
  int64_t pins[4] = {-1, -1, -1, -1};   // slot 0 unused
  uint8_t order[kBlockCacheSets][kBlockCacheWays] = {};
  // Per slot, the block its last lookup returned and that block's bytes, while the block is
  // still at the front of its set: passes over keys mostly stay in one block, and asking
  // for it again would change nothing in the tables. -1 for none.
  int64_t memo_block[4] = {-1, -1, -1, -1};
  uint8_t* memo_data[4] = {};
  // Read-ahead for passes in record order: when a miss follows the previous miss's block,
  // the next several whole blocks are read from the file in one request and later misses
  // copy from there. The window is raw file bytes, dropped whenever the cache writes to the
  // file, opens or closes it.
  int64_t last_miss = -2;
  int64_t window_first = 0;             // first block in the window
  int32_t window_blocks = 0;            // whole blocks held; 0 for no window
  std::unique_ptr<uint8_t[]> window;
};

// A cache over the file at path with records of recordSize bytes; null with engine error
// 660 (cache) or 661 (path) when it can't be allocated, or for a size below 1.
BlockCache* blockcache_new(const char* path, int32_t recordSize);
// Opens the file read-write (created when missing) unless open: 0 or -4 (error 45). The
// record count is the file length / record size (error 540 when the length is not a whole
// number of records; the count is rounded down).
int blockcache_open(BlockCache* cache);
// The same with the record count given.
int blockcache_open_count(BlockCache* cache, int64_t count);
int blockcache_is_open(const BlockCache* cache);
// The record's bytes in the buffer, or null. slot 1-3 pins the record's block until the
// slot is used for another block. Past the record count: null, or with extend the count
// grows to record + 1 and unread records read as zeros.
uint8_t* blockcache_get(BlockCache* cache, int64_t record, int slot, int extend);
// The record number of a pointer into the buffer, or -1 (error 654).
int64_t blockcache_record_index(const BlockCache* cache, const uint8_t* pointer);
// Marks the block holding the pointer dirty (error 655 outside the buffer).
void blockcache_mark_dirty(BlockCache* cache, const uint8_t* pointer);
// Writes back every dirty block, cuts the file to count x size when it was modified, and
// closes: 0 or -1 (error 44). 0 for a closed cache.
int blockcache_flush_close(BlockCache* cache);
// Flushes, closes and frees *cache; clears the pointer.
void blockcache_free(BlockCache** cache);
// Gives the buffer's pages of a closed cache back to the system (they come back as blocks
// are read again): 0, or -1 for an open cache or when the system refuses.
int blockcache_release_pages(BlockCache* cache);

// ---- Record files ----

constexpr int kRecordFileNameMax = 31;
constexpr int kRecordFileThreshold = 32768;
// Longest full path of a working file; longer ones are refused rather than cut.
constexpr size_t kRecordFilePathMax = 4096;

constexpr int kRecfileModeClosed = 0;
constexpr int kRecfileModeWriting = 2;
constexpr int kRecfileModeReading = 5;

// Flags of a record file.
constexpr int kRecfileDeleteExisting = 1;  // delete a file of that name at creation
constexpr int kRecfileLargeSort = 2;       // sort in a large buffer
constexpr int kRecfileSortUnique = 4;      // drop duplicates when sorting
constexpr int kRecfileWorkFile = 8;        // a work file: its sorted output is not synced

using RecordCompare = int (*)(void* context, const void* a, const void* b);

struct RecordFile {
  char name[kRecordFileNameMax + 1] = {};
  std::string path;
  char title[128] = {};
  int32_t write_threshold = kRecordFileThreshold;
  int32_t mode = kRecfileModeClosed;
  int32_t flags = 0;
  storage* folder = nullptr;
  int64_t record_count = 0;
  FileRecord* file = nullptr;
  BlockCache* cache = nullptr;
  int32_t record_size = 1;
  std::vector<uint8_t> write_buffer;    // buffered appended records
  RecordCompare compare = nullptr;
  void* compare_context = nullptr;
};

// A handle on name in the folder, or null for a missing name, one longer than 31
// characters, or a path of 4,096 bytes or more. With kRecfileDeleteExisting the file is
// deleted. The record count is the file's size in bytes (record size 1).
RecordFile* recfile_new(storage* folder, const char* name, int flags);
// The same with flags 0; the handle (or null) through out; returns 0.
int recfile_new_quiet(storage* folder, const char* name, RecordFile** out);
// Sets the record size (>= 1) and, when the file exists, recounts its records.
int recfile_set_record_size(RecordFile* file, int32_t size);
int recfile_flags(const RecordFile* file);
void recfile_set_flags(RecordFile* file, int flags);
void recfile_set_compare(RecordFile* file, RecordCompare compare, void* context);
void recfile_set_title(RecordFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Closes, truncates and opens for appending records: 0 or -1.
int recfile_open_write(RecordFile* file);
// Closes and opens for reading through a block cache: 0 or -1.
int recfile_open_read(RecordFile* file);
// Appends a copy of record (buffered); returns the buffered copy, or null when the buffered
// records could not be written (error 39).
uint8_t* recfile_append(RecordFile* file, const void* record);
// Writes buffered records (writing mode), closes the handle, frees the cache: mode 0.
// Returns 0, or -3 when buffered records could not be written.
int recfile_close(RecordFile* file);
int recfile_close_if(RecordFile* file);
// Reads one record: 0 or -1.
int recfile_read(RecordFile* file, int64_t record, void* out);
// The first record that compares equal to key, or -1.
int64_t recfile_find_equal(RecordFile* file, const void* key, void* scratch);
// The last record that compares <= key (left in scratch when given), or -1.
int64_t recfile_find_floor(RecordFile* file, const void* key, void* scratch);
// Closes and deletes the file.
void recfile_delete(RecordFile* file);
// Closes and frees *file; clears the pointer.
void recfile_free(RecordFile** file);

// ---- Work files ----

// Closes and frees a work file that the scan deletes or replaces before it ends, without
// syncing it: what it holds is worthless after a crash, and a sync of every such file cost
// the listing of a small volume more than its reads. Buffered data is still written and a
// failed write still reported: 0, or -3 (the status of file_free).
int workfile_free(FileRecord** file);

// ---- External sort ----

constexpr int kSortMaxFanIn = 8;
// The large sort buffer. Larger than a few MiB so that inputs of hundreds of MiB form few
// runs and merge in one pass.
constexpr size_t kLargeSortBufferBytes = size_t{64} << 20;

// Flags of a sort job.
constexpr int kSortKeepInput = 1;
constexpr int kSortDropDuplicates = 2;
constexpr int kSortWorkOutput = 4;  // the output is a work file: not synced (workfile_free)

// Merge states of one input of next_merge_key.
constexpr int kMergeStateNeed = 0;     // read the next record
constexpr int kMergeStateHas = 1;      // holds a record of the current run
constexpr int kMergeStateNextRun = 2;  // holds the first record of its next run
constexpr int kMergeStateDone = 3;     // exhausted

struct RecordSortJob {
  uint8_t* buffer = nullptr;
  int64_t capacity = 0;                 // records that fit in buffer
  int64_t key_count = 0;
  int32_t record_length = 0;
  RecordCompare compare = nullptr;
  void* compare_context = nullptr;
  // Optional: the leading fields of compare's order as two numbers, compared high word first.
  // Where they differ they decide as compare would; only records with equal words are
  // compared whole, so most comparisons of a sort in memory need neither the call nor the
  // records themselves.
  void (*rank)(const uint8_t* record, uint64_t out[2]) = nullptr;
  // Optional: called with null at the start of each merge pass, then with every record
  // written in that pass.
  void (*output)(void* context, const void* record) = nullptr;
  void* output_context = nullptr;
  storage* folder = nullptr;
  int32_t flags = 0;
  int32_t fan_in = 0;                   // 0 means 8
  std::string title;
  // Merge state per input.
  uint8_t* current[kSortMaxFanIn] = {};
  uint8_t* previous[kSortMaxFanIn] = {};
  int state[kSortMaxFanIn] = {};
  bool has_previous[kSortMaxFanIn] = {};
  FileRecord* input[kSortMaxFanIn] = {};
  int inputs = 0;
};

// Sorts key_count records of input into output (the same name allowed) through the
// temporary files "sort.0" to "sort.15": the number of records written, or -1. The
// temporary files it made are gone afterwards, also after a failure or a cancel, and a failed sort
// leaves the input as it was.
int64_t recfile_sort_job(RecordSortJob* job, const char* input, const char* output);
// The merge step: the next record, or null (with *endOfRun set when every input finished
// its current run, clear when all are exhausted or a read failed).
const uint8_t* next_merge_key(RecordSortJob* job, int* endOfRun);
// Sorts a record file in place with its compare callback: 0 or a negative status.
// extraFlags are or-ed with the file's flags: kRecfileLargeSort sorts in the large buffer,
// kRecfileSortUnique drops duplicates (the record count follows).
int recfile_sort(RecordFile* file, int extraFlags);
int recfile_sort_titled(RecordFile* file, const char* title, int extraFlags);
// The 32-bit little-endian field at byte 0 of a record.
uint64_t key_u32_at_0(const void* record);
