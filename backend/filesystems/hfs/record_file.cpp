// Record files, the block cache and the external sort of the HFS scanner.
//
// Workload: "keys" alone holds one 88-byte record per catalog item found, millions on a
// large volume, and post-processing walks it by parent and child links again and again;
// the cache keeps 1,024 blocks of 32 records so that those walks touch the file rarely.
// Sorted files are much larger than memory, so the sort forms runs in memory, spreads them
// over up to eight temporary files per side and merges them k ways, pass after pass.
#include "backend/filesystems/hfs/record_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/c_helpers.h"
#include "common/files.h"
#include "common/fs_helpers.h"
#include "common/progress.h"
#include "common/storage.h"
#include "common/localized_string.h"

using namespace engine_error;

namespace {

// ---- Block cache helpers ----

// Blocks read ahead at most, and the read-ahead window's size.
constexpr int kBlockCacheReadAhead = 16;
constexpr int32_t kBlockCacheReadAheadMax = 1 << 20;

void dropWindow(BlockCache* c) {
  c->window_blocks = 0;
  c->last_miss = -2;
}

void resetTables(BlockCache* c) {
  dropWindow(c);
  for (auto& m : c->memo_block) m = -1;
  for (auto& t : c->tags) t = kBlockCacheTagMask;
  for (int i = 0; i < 4; ++i) c->pins[i] = -1;
  for (auto& set : c->order)
    for (int p = 0; p < kBlockCacheWays; ++p) set[p] = static_cast<uint8_t>(p);
}

// Forgets the slots' blocks of the set other than keep: another block took the front.
void forgetSet(BlockCache* c, int set, int64_t keep) {
  for (auto& m : c->memo_block)
    if (m >= 0 && m % kBlockCacheSets == set && m != keep) m = -1;
}

bool entryEmpty(uint64_t tag) { return (tag & kBlockCacheTagMask) == kBlockCacheTagMask; }

uint8_t* entryData(BlockCache* c, int entry) {
  return c->buffer.data() +
         static_cast<size_t>(entry) * kBlockCacheRecordsPerBlock * static_cast<size_t>(c->record_size);
}

// Writes one buffer block back when it is dirty: 0, -1 (seek) or -3 (write).
int writeBack(BlockCache* c, int entry) {
  uint64_t& tag = c->tags[entry];
  if (!(tag & kBlockCacheDirty)) return 0;
  tag &= ~kBlockCacheDirty;
  dropWindow(c);  // the file changes under it
  const int set = entry / kBlockCacheWays;
  const int64_t block = static_cast<int64_t>((tag & kBlockCacheTagMask) * kBlockCacheSets + set);
  const int64_t pos = block * kBlockCacheRecordsPerBlock * c->record_size;
  if (file_seek(c->file, pos) < 0) {
    add_error(kBcWriteBackSeek);
    return -1;
  }
  const int32_t bytes = kBlockCacheRecordsPerBlock * c->record_size;
  if (file_write_full(c->file, entryData(c, entry), bytes) != 0) {
    add_error(kBcWriteBack);
    return -3;
  }
  ++c->writebacks;
  c->file_bytes = std::max(c->file_bytes, pos + bytes);
  return 0;
}

// Copies a whole block from the read-ahead window: false when the window does not hold it.
bool fromWindow(BlockCache* c, int64_t block, uint8_t* data) {
  if (c->window_blocks <= 0 || block < c->window_first || block >= c->window_first + c->window_blocks)
    return false;
  const size_t whole = static_cast<size_t>(kBlockCacheRecordsPerBlock) * static_cast<size_t>(c->record_size);
  std::memcpy(data, c->window.get() + static_cast<size_t>(block - c->window_first) * whole, whole);
  return true;
}

// On a miss right after a miss of the block before, reads this block and the whole blocks
// after it on the file (up to the read-ahead) in one request into the window, and copies
// this one out: false when the access is not sequential or the read fails (the caller then
// reads the block alone).
bool readAhead(BlockCache* c, int64_t block, uint8_t* data) {
  if (block != c->last_miss + 1) return false;
  if (c->record_size > kBlockCacheReadAheadMax / (kBlockCacheReadAhead * kBlockCacheRecordsPerBlock)) return false;
  const int64_t whole = static_cast<int64_t>(kBlockCacheRecordsPerBlock) * c->record_size;
  const int64_t start = block * whole;
  const int64_t onFile = std::min(c->file_bytes, c->record_count * c->record_size) - start;
  const int64_t blocks = std::min<int64_t>(kBlockCacheReadAhead, onFile / whole);
  if (blocks < 2) return false;
  if (!c->window) {
    c->window.reset(new (std::nothrow) uint8_t[static_cast<size_t>(kBlockCacheReadAhead * whole)]);
    if (!c->window) return false;
  }
  c->window_blocks = 0;
  const int32_t bytes = static_cast<int32_t>(blocks * whole);
  if (file_pread(c->file, c->window.get(), bytes, start) != bytes) return false;
  c->window_first = block;
  c->window_blocks = static_cast<int32_t>(blocks);
  return fromWindow(c, block, data);
}

int openCache(BlockCache* c, int64_t count, bool computed) {
  if (!c) return -4;
  if (!c->file) {
    c->file = file_open(c->path.c_str(), "R+b", FILE_KIND_FD);
    if (!c->file) {
      add_error(kBcOpen);
      return -4;
    }
  }
  c->file_bytes = std::max<int64_t>(0, file_length(c->file));
  if (computed) {
    const int64_t length = c->file_bytes;
    if (length % c->record_size != 0) add_error(kBcPartialRecord);
    count = length / c->record_size;
  }
  c->record_count = count < 0 ? 0 : count;
  c->modified = false;
  resetTables(c);
  return 0;
}

// The buffer of the last cache freed, for the next cache of the same record size: the
// parsers make and drop a cache for every volume they try. Its bytes need no clearing: a
// block is filled before any of it is handed out.
SpareZeroedBuffer& spareBuffer() {
  static auto* spare = new SpareZeroedBuffer;  // never destroyed: caches may end at exit
  return *spare;
}

}  // namespace

BlockCache* blockcache_new(const char* path, int32_t recordSize) {
  if (recordSize < 1) {
    add_error(kBcAlloc);
    return nullptr;
  }
  BlockCache* c = new (std::nothrow) BlockCache;
  if (!c) {
    add_error(kBcAlloc);
    return nullptr;
  }
  try {
    c->path = path ? path : "";
  } catch (const std::bad_alloc&) {
    add_error(kBcPathAlloc);
    delete c;
    return nullptr;
  }
  const size_t bytes = static_cast<size_t>(kBlockCacheRecords) * static_cast<size_t>(recordSize);
  if (!spareBuffer().take(&c->buffer, bytes) && !c->buffer.allocate(bytes)) {
    add_error(kBcPathAlloc);
    delete c;
    return nullptr;
  }
  c->record_size = recordSize;
  resetTables(c);
  return c;
}

int blockcache_open(BlockCache* cache) { return openCache(cache, 0, true); }

int blockcache_open_count(BlockCache* cache, int64_t count) { return openCache(cache, count, false); }

int blockcache_is_open(const BlockCache* cache) { return cache && cache->file ? 1 : 0; }

namespace {

// Every lookup but a slot's block asked for again; kept out of line so that the repeat,
// by far the most common lookup, costs a handful of instructions.
[[gnu::noinline]] uint8_t* getSlow(BlockCache* c, int64_t record, int slot, int extend, int memo) {
  if (!c || !c->file || record < 0) {
    add_error(kBcClosed);
    return nullptr;
  }
  c->memo_block[memo] = -1;  // its pin may move or the lookup fail
  if (record >= c->record_count) {
    if (!extend) return nullptr;
    c->record_count = record + 1;
  }
  const int64_t block = record / kBlockCacheRecordsPerBlock;
  const int set = static_cast<int>(block % kBlockCacheSets);
  const uint64_t wanted = static_cast<uint64_t>(block / kBlockCacheSets) & kBlockCacheTagMask;
  uint8_t* order = c->order[set];
  const bool pinning = slot >= 1 && slot <= 3;
  const uint8_t pinBit = pinning ? static_cast<uint8_t>(0x10 << slot) : 0;

  if (pinning && c->pins[slot] != -1 && c->pins[slot] != block) {
    const int64_t old = c->pins[slot];
    const int oldSet = static_cast<int>(old % kBlockCacheSets);
    const uint64_t oldTag = static_cast<uint64_t>(old / kBlockCacheSets);
    for (int p = 0; p < kBlockCacheWays; ++p) {
      const int way = c->order[oldSet][p] & 0x0F;
      if ((c->tags[oldSet * kBlockCacheWays + way] & kBlockCacheTagMask) == oldTag)
        c->order[oldSet][p] &= static_cast<uint8_t>(~pinBit);
    }
  }
  if (pinning) c->pins[slot] = block;

  ++c->lookups;
  // The set's most recent block asked for again (items of one folder lie together): the
  // search and the move to the front would leave everything as it is.
  if (const int front = set * kBlockCacheWays + (order[0] & 0x0F);
      !entryEmpty(c->tags[front]) && (c->tags[front] & kBlockCacheTagMask) == wanted) {
    order[0] = static_cast<uint8_t>(order[0] | pinBit);
    c->memo_block[memo] = block;
    c->memo_data[memo] = entryData(c, front);
    return c->memo_data[memo] +
           static_cast<size_t>(record % kBlockCacheRecordsPerBlock) * static_cast<size_t>(c->record_size);
  }
  int position = -1;
  for (int p = 0; p < kBlockCacheWays; ++p) {
    const int way = order[p] & 0x0F;
    const uint64_t tag = c->tags[set * kBlockCacheWays + way];
    if (!entryEmpty(tag) && (tag & kBlockCacheTagMask) == wanted) {
      position = p;
      break;
    }
  }
  if (position < 0) {
    ++c->misses;
    forgetSet(c, set, -1);  // the way taken may hold one of them
    for (int p = kBlockCacheWays - 1; p >= 0; --p) {
      if ((order[p] & 0xE0) == 0) {
        position = p;
        break;
      }
    }
    if (position < 0) {
      add_error(kBcAllPinned);
      add_error(kBcAllPinned2);
      add_error(kBcGetFailed);
      if (pinning) c->pins[slot] = -1;
      return nullptr;
    }
    const int entry = set * kBlockCacheWays + (order[position] & 0x0F);
    if (writeBack(c, entry) != 0) {
      add_error(kBcEvictWrite);
      add_error(kBcGetFailed);
      return nullptr;
    }
    c->tags[entry] = wanted;
    int64_t load = kBlockCacheRecordsPerBlock;
    const int64_t first = block * kBlockCacheRecordsPerBlock;
    if (c->record_count - first < load) load = c->record_count - first;
    uint8_t* data = entryData(c, entry);
    const int32_t bytes = static_cast<int32_t>(load * c->record_size);
    const int32_t whole = kBlockCacheRecordsPerBlock * c->record_size;
    // Records not on the file yet (an extended block) read as zeros.
    const int64_t available =
        std::max<int64_t>(0, std::min<int64_t>(bytes, c->file_bytes - first * c->record_size));
    bool ok = true;
    const bool ahead = available == whole && (fromWindow(c, block, data) || readAhead(c, block, data));
    if (available > 0 && !ahead) {
      ok = file_pread(c->file, data, static_cast<int32_t>(available), first * c->record_size) ==
           static_cast<int>(available);
    }
    c->last_miss = block;
    std::memset(data + std::max<int64_t>(available, 0), 0, static_cast<size_t>(whole - available));
    if (!ok || (available < bytes && !extend)) {
      std::memset(data, 0, static_cast<size_t>(whole));
      if (!extend) {
        c->tags[entry] = kBlockCacheTagMask;
        add_error(kBcReadBlock);
        add_error(kBcGetFailed);
        return nullptr;
      }
    }
  }
  // Move the way to the front.
  const uint8_t chosen = order[position];
  for (int p = position; p > 0; --p) order[p] = order[p - 1];
  order[0] = static_cast<uint8_t>(chosen | pinBit);
  const int entry = set * kBlockCacheWays + (chosen & 0x0F);
  forgetSet(c, set, block);
  c->memo_block[memo] = block;
  c->memo_data[memo] = entryData(c, entry);
  return c->memo_data[memo] +
         static_cast<size_t>(record % kBlockCacheRecordsPerBlock) * static_cast<size_t>(c->record_size);
}

}  // namespace

uint8_t* blockcache_get(BlockCache* c, int64_t record, int slot, int extend) {
  const int memo = slot >= 1 && slot <= 3 ? slot : 0;
  if (c && record >= 0 && record < c->record_count &&
      record / kBlockCacheRecordsPerBlock == c->memo_block[memo]) {
    ++c->lookups;
    return c->memo_data[memo] +
           static_cast<size_t>(record % kBlockCacheRecordsPerBlock) * static_cast<size_t>(c->record_size);
  }
  return getSlow(c, record, slot, extend, memo);
}

int64_t blockcache_record_index(const BlockCache* c, const uint8_t* pointer) {
  if (!c || c->buffer.empty() || pointer < c->buffer.data() ||
      pointer >= c->buffer.data() + c->buffer.size()) {
    add_error(kBcPointerIndex);
    return -1;
  }
  const size_t offset = static_cast<size_t>(pointer - c->buffer.data());
  const size_t recordInBuffer = offset / static_cast<size_t>(c->record_size);
  const int entry = static_cast<int>(recordInBuffer / kBlockCacheRecordsPerBlock);
  const uint64_t tag = c->tags[entry];
  if (entryEmpty(tag)) {
    add_error(kBcPointerIndex);
    return -1;
  }
  const int set = entry / kBlockCacheWays;
  const int64_t block = static_cast<int64_t>((tag & kBlockCacheTagMask) * kBlockCacheSets + set);
  return block * kBlockCacheRecordsPerBlock +
         static_cast<int64_t>(recordInBuffer % kBlockCacheRecordsPerBlock);
}

void blockcache_mark_dirty(BlockCache* c, const uint8_t* pointer) {
  if (!c || c->buffer.empty() || pointer < c->buffer.data() ||
      pointer >= c->buffer.data() + c->buffer.size()) {
    add_error(kBcPointerDirty);
    return;
  }
  const size_t offset = static_cast<size_t>(pointer - c->buffer.data());
  const int entry = static_cast<int>(offset / static_cast<size_t>(c->record_size) /
                                     kBlockCacheRecordsPerBlock);
  c->tags[entry] |= kBlockCacheDirty;
  c->modified = true;
}

int blockcache_flush_close(BlockCache* c) {
  if (!c || !c->file) return 0;
  int status = 0;
  for (int e = 0; e < kBlockCacheEntries; ++e) {
    if (writeBack(c, e) != 0 && status == 0) {
      add_error(kBcFlush);
      status = -1;
    }
  }
  // Whole blocks were written; the file ends at the last record.
  if (c->modified && file_truncate(c->file, c->record_count * c->record_size) != 0 && status == 0) {
    add_error(kBcFlush);
    status = -1;
  }
  if (c->skip_sync) file_skip_sync(c->file);
  if (file_free(&c->file) != 0 && status == 0) {
    add_error(kBcFlush);
    status = -1;
  }
  c->modified = false;
  resetTables(c);
  return status;
}

int blockcache_release_pages(BlockCache* c) {
  if (!c || c->file) return -1;
  if (!c->buffer.discard()) return -1;
  resetTables(c);
  return 0;
}

void blockcache_free(BlockCache** cache) {
  if (!cache || !*cache) return;
  blockcache_flush_close(*cache);
  spareBuffer().keep(&(*cache)->buffer);
  delete *cache;
  *cache = nullptr;
}

// ---- Record files ----

RecordFile* recfile_new(storage* folder, const char* name, int flags) {
  if (!name || !*name || std::strlen(name) > kRecordFileNameMax) return nullptr;
  RecordFile* f = new (std::nothrow) RecordFile;
  if (!f) return nullptr;
  std::snprintf(f->name, sizeof f->name, "%s", name);
  norvale::u8string path;
  storage_join(path, folder, name);
  if (path.size() >= kRecordFilePathMax) {
    delete f;
    return nullptr;
  }
  f->path = path.c_str();
  f->folder = folder;
  f->flags = flags;
  if (flags & kRecfileDeleteExisting) u8_unlink(f->path.c_str());
  f->record_count = path_exists(f->path.c_str()) ? path_file_size(f->path.c_str()) : 0;
  return f;
}

int recfile_new_quiet(storage* folder, const char* name, RecordFile** out) {
  if (out) *out = recfile_new(folder, name, 0);
  return 0;
}

int recfile_set_record_size(RecordFile* f, int32_t size) {
  if (!f || size < 1) return -1;
  f->record_size = size;
  if (path_exists(f->path.c_str())) f->record_count = path_file_size(f->path.c_str()) / size;
  return 0;
}

int recfile_flags(const RecordFile* f) { return f ? f->flags : 0; }

void recfile_set_flags(RecordFile* f, int flags) {
  if (f) f->flags = flags;
}

void recfile_set_compare(RecordFile* f, RecordCompare compare, void* context) {
  if (!f) return;
  f->compare = compare;
  if (context) f->compare_context = context;
}

void recfile_set_title(RecordFile* f, const char* format, ...) {
  if (!f || !format) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(f->title, sizeof f->title, format, args);
  va_end(args);
}

namespace {

// Writes the buffered records: 0 or -3.
int flushWrites(RecordFile* f) {
  if (f->write_buffer.empty()) return 0;
  int status = 0;
  if (f->mode == kRecfileModeWriting && f->file) {
    // The batch is already as large as it gets: it goes to the file now, not into the
    // stream's buffer as well.
    if (file_write_full(f->file, f->write_buffer.data(), static_cast<int32_t>(f->write_buffer.size())) != 0 ||
        file_flush_stream(f->file) != 0) {
      add_error(kBcWriteBack);
      status = -3;
    }
  }
  f->write_buffer.clear();
  return status;
}

}  // namespace

int recfile_close(RecordFile* f) {
  if (!f) return 0;
  int status = 0;
  if (f->mode == kRecfileModeWriting) status = flushWrites(f);
  f->write_buffer.clear();
  if (f->file && file_free(&f->file) != 0 && status == 0) status = -3;
  if (f->cache) blockcache_free(&f->cache);
  f->mode = kRecfileModeClosed;
  return status;
}

int recfile_close_if(RecordFile* f) { return f ? recfile_close(f) : 0; }

int recfile_open_write(RecordFile* f) {
  if (!f) return -1;
  recfile_close(f);
  f->mode = kRecfileModeWriting;
  f->record_count = 0;
  f->file = file_open(f->path.c_str(), "wb", FILE_KIND_STREAM);
  if (!f->file) {
    f->mode = kRecfileModeClosed;
    return -1;
  }
  return 0;
}

int recfile_open_read(RecordFile* f) {
  if (!f) return -1;
  recfile_close(f);
  f->mode = kRecfileModeReading;
  if (!f->cache) f->cache = blockcache_new(f->path.c_str(), f->record_size);
  if (!f->cache || blockcache_open(f->cache) != 0) {
    blockcache_free(&f->cache);
    f->mode = kRecfileModeClosed;
    return -1;
  }
  f->record_count = f->cache->record_count;
  return 0;
}

uint8_t* recfile_append(RecordFile* f, const void* record) {
  if (!f || !record) return nullptr;
  const size_t size = static_cast<size_t>(f->record_size);
  if (f->write_buffer.size() >= static_cast<size_t>(f->write_threshold) && !f->write_buffer.empty()) {
    if (flushWrites(f) != 0) return nullptr;
  }
  ++f->record_count;
  const size_t at = f->write_buffer.size();
  f->write_buffer.resize(at + size);
  std::memcpy(f->write_buffer.data() + at, record, size);
  return f->write_buffer.data() + at;
}

int recfile_read(RecordFile* f, int64_t record, void* out) {
  if (!f || !out || record < 0) return -1;
  if (f->mode == kRecfileModeReading) {
    const uint8_t* p = blockcache_get(f->cache, record, 0, 0);
    if (!p) return -1;
    std::memcpy(out, p, static_cast<size_t>(f->record_size));
    return 0;
  }
  if (!f->file) return -1;
  const int got = file_pread(f->file, out, f->record_size, record * f->record_size);
  return got == f->record_size ? 0 : -1;
}

int64_t recfile_find_equal(RecordFile* f, const void* key, void* scratch) {
  if (!f || !f->compare) return -1;
  std::vector<uint8_t> own;
  if (!scratch) {
    own.resize(static_cast<size_t>(f->record_size));
    scratch = own.data();
  }
  int64_t lo = -1, hi = f->record_count;
  while (hi > lo + 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (recfile_read(f, mid, scratch) != 0) return -1;
    if (f->compare(f->compare_context, scratch, key) < 0) lo = mid;
    else hi = mid;
  }
  if (hi >= f->record_count) return -1;
  if (recfile_read(f, hi, scratch) != 0) return -1;
  return f->compare(f->compare_context, scratch, key) == 0 ? hi : -1;
}

int64_t recfile_find_floor(RecordFile* f, const void* key, void* scratch) {
  if (!f || !f->compare) return -1;
  std::vector<uint8_t> own;
  if (!scratch) {
    own.resize(static_cast<size_t>(f->record_size));
    scratch = own.data();
  }
  int64_t lo = -1, hi = f->record_count;
  while (hi > lo + 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (recfile_read(f, mid, scratch) != 0) return -1;
    if (f->compare(f->compare_context, scratch, key) > 0) hi = mid;
    else lo = mid;
  }
  if (lo < 0) return -1;
  if (recfile_read(f, lo, scratch) != 0) return -1;
  return lo;
}

void recfile_delete(RecordFile* f) {
  if (!f) return;
  recfile_close(f);
  u8_unlink(f->path.c_str());
}

void recfile_free(RecordFile** f) {
  if (!f || !*f) return;
  recfile_close(*f);
  delete *f;
  *f = nullptr;
}

// ---- Work files ----

int workfile_free(FileRecord** file) {
  if (!file || !*file) return 0;
  file_skip_sync(*file);
  return file_free(file) != 0 ? -3 : 0;
}

// ---- External sort ----

namespace {

constexpr int kSortFileBase = 0;

std::string sortFileName(int n) { return "sort." + std::to_string(kSortFileBase + n); }

struct SortFiles {
  storage* folder;
  int count;                       // 2n
  FileRecord* files[2 * kSortMaxFanIn] = {};
  // Work files this sort created and has not renamed: only those are deleted at the end (a
  // sort that fits one run creates one file of sixteen, and deleting the others only made
  // failed system calls).
  bool created[2 * kSortMaxFanIn] = {};
  FileRecord* input = nullptr;
  SortFiles(storage* s, int c) : folder(s), count(c) {}
  // Opens work file i for writing (created or emptied).
  FileRecord* create(int i) {
    created[i] = true;
    return storage_open(folder, sortFileName(i).c_str(), "wb", FILE_KIND_STREAM);
  }
  // Renames work file i to name; it is no longer the sort's to delete.
  int renameTo(int i, const char* name) {
    if (storage_rename(folder, sortFileName(i).c_str(), name) != 0) return -1;
    created[i] = false;
    return 0;
  }
  void closeSide(int side, int n) {
    for (int i = 0; i < n; ++i) file_free(&files[side * n + i]);
  }
  ~SortFiles() {
    file_free(&input);
    for (int i = 0; i < count; ++i) {
      file_free(&files[i]);
      if (created[i]) storage_delete(folder, sortFileName(i).c_str());
    }
  }
};

// Moves the records of data into the order of a sorted index along the cycles of the
// permutation with one record of spare room: moving 88-byte records around inside the
// comparison sort costs more, and gathering them into a second buffer would hold every
// record twice (the largest memory of a quick scan). The sorted index is itself the
// permutation (at(i): the record that belongs at i), so no second table is needed; a slot
// whose record is in place is marked with its own number.
template <typename Slot>
void permute(uint8_t* data, int64_t count, size_t len, Slot at) {
  std::vector<uint8_t> spare(len);
  for (int64_t i = 0; i < count; ++i) {
    if (at(i) == i) continue;
    std::memcpy(spare.data(), data + i * static_cast<int64_t>(len), len);
    for (int64_t j = i;;) {
      const int64_t k = at(j);
      at(j) = j;
      if (k == i) {
        std::memcpy(data + j * static_cast<int64_t>(len), spare.data(), len);
        break;
      }
      std::memcpy(data + j * static_cast<int64_t>(len), data + k * static_cast<int64_t>(len), len);
      j = k;
    }
  }
}

// Sorts count records of data in place. With a rank the index carries each record's two
// leading numbers: they decide most comparisons inside the index itself, and the whole
// records are compared only where both are equal. Records that compare equal keep their
// input order, so the outcome does not depend on the sort's inner workings.
void sortInMemory(RecordSortJob* job, uint8_t* data, int64_t count, std::vector<int64_t>& order) {
  const size_t len = static_cast<size_t>(job->record_length);
  const int32_t length = job->record_length;
  if (job->rank) {
    struct Ranked {
      uint64_t high;
      uint64_t low;
      int64_t index;
    };
    std::vector<Ranked> ranked(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      uint64_t words[2];
      job->rank(data + i * length, words);
      ranked[static_cast<size_t>(i)] = {words[0], words[1], i};
    }
    std::sort(ranked.begin(), ranked.end(), [job, data, length](const Ranked& a, const Ranked& b) {
      if (a.high != b.high) return a.high < b.high;
      if (a.low != b.low) return a.low < b.low;
      const int c = job->compare(job->compare_context, data + a.index * length, data + b.index * length);
      return c != 0 ? c < 0 : a.index < b.index;
    });
    permute(data, count, len, [&ranked](int64_t i) -> int64_t& { return ranked[static_cast<size_t>(i)].index; });
    return;
  }
  order.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
  std::sort(order.begin(), order.end(), [job, data, length](int64_t a, int64_t b) {
    const int c = job->compare(job->compare_context, data + a * length, data + b * length);
    return c != 0 ? c < 0 : a < b;
  });
  permute(data, count, len, [&order](int64_t i) -> int64_t& { return order[static_cast<size_t>(i)]; });
}

// Input that fits the buffer in one chunk: sorted in memory and written straight to the
// output, as the one merge pass over a single run would write it (the output callback and
// duplicate dropping see the same records in the same order), without writing the run and
// reading it back record by record.
int64_t sortSingleRun(RecordSortJob* job, SortFiles& files, int n, const char* inputName, const char* outputName) {
  const int32_t len = job->record_length;
  const int64_t count = job->key_count;
  const std::string message = NVLocalizedString("Sorted $p of $P keys").c_str();
  std::vector<int64_t> order;
  progress_push(0, count);
  progress_set_message(message.c_str());
  int64_t got = 0;
  while (got < count) {
    // file_read_next takes an int32 length: read large chunks in pieces.
    const int64_t piece = std::min<int64_t>(count - got, (int64_t{1} << 30) / len);
    const int r = file_read_next(files.input, job->buffer + got * len, static_cast<int32_t>(piece * len));
    if (r <= 0) break;
    got += r / len;
    if (r % len != 0 || r < piece * len) break;
  }
  if (got < count) {
    progress_pop();
    add_error(got == 0 ? kSortReadKeys : kSortShortRead);
    return -1;
  }
  sortInMemory(job, job->buffer, count, order);
  progress_set_pos(count);
  if (progress_cancel_requested()) {
    progress_pop();
    add_error(kSortCancelledRuns);
    return -1;
  }
  progress_pop();

  // The output side of the merge pass, and its first file, is where a merge would leave it.
  FileRecord*& out = files.files[n];
  out = files.create(n);
  if (!out) {
    add_error(kSortCreateMerge0);
    return -1;
  }
  progress_push(0, count);
  progress_set_message(message.c_str());
  if (job->output) job->output(job->output_context, nullptr);
  // Kept records move down over dropped ones; the callback may change the record it is
  // handed, and the next record is compared with that changed one, as in a merge.
  int64_t kept = 0;
  for (int64_t i = 0; i < count; ++i) {
    uint8_t* rec = job->buffer + i * len;
    if ((job->flags & kSortDropDuplicates) && kept > 0 &&
        job->compare(job->compare_context, rec, job->buffer + (kept - 1) * len) == 0)
      continue;
    uint8_t* slot = job->buffer + kept * len;
    if (slot != rec) std::memcpy(slot, rec, static_cast<size_t>(len));
    if (job->output) job->output(job->output_context, slot);
    ++kept;
  }
  progress_set_pos(kept);
  if (progress_cancel_requested()) {
    progress_pop();
    add_error(kSortCancelledMerge);
    return -1;
  }
  progress_pop();
  int64_t written = 0;
  while (written < kept) {
    const int64_t piece = std::min<int64_t>(kept - written, (int64_t{1} << 30) / len);
    if (file_write_full(out, job->buffer + written * len, static_cast<int32_t>(piece * len)) != 0) {
      add_error(kSortWriteRun);
      return -1;
    }
    written += piece;
  }
  if (((job->flags & kSortWorkOutput) ? workfile_free(&out) : file_free(&out)) != 0) {
    add_error(kSortWriteRun);
    return -1;
  }
  file_free(&files.input);
  if (!(job->flags & kSortKeepInput)) storage_delete(job->folder, inputName);
  if (std::strcmp(inputName, outputName) != 0) storage_delete(job->folder, outputName);
  if (files.renameTo(n, outputName) != 0) return -1;
  return kept;
}

}  // namespace

const uint8_t* next_merge_key(RecordSortJob* job, int* endOfRun) {
  if (endOfRun) *endOfRun = 0;
  const int n = job->inputs;
  for (int i = 0; i < n; ++i) {
    if (job->state[i] != kMergeStateNeed) continue;
    const int got = job->input[i] ? file_read_next(job->input[i], job->current[i], job->record_length) : 0;
    if (got < 0) {
      add_error(kMergeReadKey);
      return nullptr;
    }
    if (got < job->record_length) {
      job->state[i] = kMergeStateDone;
    } else if (job->has_previous[i] &&
               job->compare(job->compare_context, job->previous[i], job->current[i]) > 0) {
      job->state[i] = kMergeStateNextRun;
    } else {
      job->state[i] = kMergeStateHas;
    }
  }
  int best = -1;
  for (int i = 0; i < n; ++i) {
    if (best < 0 || job->state[i] < job->state[best]) {
      best = i;
    } else if (job->state[i] == kMergeStateHas && job->state[best] == kMergeStateHas &&
               job->compare(job->compare_context, job->current[i], job->current[best]) < 0) {
      best = i;
    }
  }
  if (best < 0 || job->state[best] == kMergeStateDone) return nullptr;
  if (job->state[best] == kMergeStateNextRun) {
    if (endOfRun) *endOfRun = 1;
    for (int i = 0; i < n; ++i)
      if (job->state[i] == kMergeStateNextRun) job->state[i] = kMergeStateHas;
    return nullptr;
  }
  std::memcpy(job->previous[best], job->current[best], static_cast<size_t>(job->record_length));
  job->has_previous[best] = true;
  job->state[best] = kMergeStateNeed;
  return job->current[best];
}

int64_t recfile_sort_job(RecordSortJob* job, const char* inputName, const char* outputName) {
  if (!job || !job->buffer || !job->compare || !job->folder || !inputName || !outputName ||
      job->record_length < 1)
    return -1;
  int n = job->fan_in > 0 ? std::min(job->fan_in, kSortMaxFanIn) : kSortMaxFanIn;
  while (job->capacity < 2 * n + 1 && n > 1) --n;
  if (n < 2) {
    add_error(kSortFanIn);
    return -1;
  }
  SortFiles files(job->folder, 2 * n);
  files.input = storage_open(job->folder, inputName, "rb", FILE_KIND_STREAM);
  if (!files.input) {
    add_error(kSortOpenInput);
    return -1;
  }
  if (job->key_count == 0) return 0;
  if (job->key_count <= job->capacity) return sortSingleRun(job, files, n, inputName, outputName);
  const int32_t len = job->record_length;

  // Run formation: chunks of the buffer, sorted, dealt to files 0..n-1 in turn.
  for (int i = 0; i < n; ++i) {
    files.files[i] = files.create(i);
    if (!files.files[i]) {
      add_error(kSortCreateWork0);
      return -1;
    }
  }
  const std::string message = NVLocalizedString("Sorted $p of $P keys").c_str();
  std::vector<int64_t> order;
  progress_push(0, job->key_count);
  progress_set_message(message.c_str());
  int64_t done = 0;
  int target = 0;
  while (done < job->key_count) {
    const int64_t want = std::min(job->capacity, job->key_count - done);
    int64_t got = 0;
    while (got < want) {
      // file_read_next takes an int32 length: read large chunks in pieces.
      const int64_t piece = std::min<int64_t>(want - got, (int64_t{1} << 30) / len);
      const int r = file_read_next(files.input, job->buffer + got * len, static_cast<int32_t>(piece * len));
      if (r <= 0) break;
      got += r / len;
      if (r % len != 0 || r < piece * len) break;
    }
    if (got == 0) {
      progress_pop();
      add_error(kSortReadKeys);
      return -1;
    }
    if (got < want) {
      progress_pop();
      add_error(kSortShortRead);
      return -1;
    }
    sortInMemory(job, job->buffer, got, order);
    int64_t written = 0;
    while (written < got) {
      const int64_t piece = std::min<int64_t>(got - written, (int64_t{1} << 30) / len);
      if (file_write_full(files.files[target], job->buffer + written * len, static_cast<int32_t>(piece * len)) != 0) {
        progress_pop();
        add_error(kSortWriteRun);
        return -1;
      }
      written += piece;
    }
    target = (target + 1) % n;
    done += got;
    progress_set_pos(done);
    if (progress_cancel_requested()) {
      progress_pop();
      add_error(kSortCancelledRuns);
      return -1;
    }
  }
  progress_pop();
  // Runs are scratch: they need not reach the disk before they are merged.
  for (int i = 0; i < n; ++i) {
    if (workfile_free(&files.files[i]) != 0) {
      add_error(kSortWriteRun);
      return -1;
    }
  }

  // Record slots for the merge: current and previous per input, and the last written.
  for (int i = 0; i < n; ++i) {
    job->current[i] = job->buffer + static_cast<int64_t>(2 * i) * len;
    job->previous[i] = job->buffer + static_cast<int64_t>(2 * i + 1) * len;
  }
  uint8_t* last = job->buffer + static_cast<int64_t>(2 * n) * len;
  job->inputs = n;

  int readSide = 0;
  int64_t passWritten = 0;
  for (;;) {
    const int writeSide = 1 - readSide;
    for (int i = 0; i < n; ++i) {
      files.files[readSide * n + i] =
          storage_open(job->folder, sortFileName(readSide * n + i).c_str(), "rb", FILE_KIND_STREAM);
      if (!files.files[readSide * n + i]) {
        add_error(kSortOpenMerge0);
        return -1;
      }
      files.files[writeSide * n + i] = files.create(writeSide * n + i);
      if (!files.files[writeSide * n + i]) {
        add_error(kSortCreateMerge0);
        return -1;
      }
      job->input[i] = files.files[readSide * n + i];
      job->state[i] = kMergeStateNeed;
      job->has_previous[i] = false;
    }
    if (job->output) job->output(job->output_context, nullptr);
    progress_push(0, job->key_count);
    progress_set_message(message.c_str());
    passWritten = 0;
    bool haveLast = false;
    int out = 0;
    int runs = 1;
    for (;;) {
      int endOfRun = 0;
      const uint8_t* rec = next_merge_key(job, &endOfRun);
      if (rec) {
        if ((job->flags & kSortDropDuplicates) && haveLast &&
            job->compare(job->compare_context, rec, last) == 0)
          continue;
        std::memcpy(last, rec, static_cast<size_t>(len));
        haveLast = true;
        if (job->output) job->output(job->output_context, last);
        if (file_write_full(files.files[writeSide * n + out], last, len) != 0) {
          progress_pop();
          add_error(kSortWriteRun);
          for (int i = 0; i < n; ++i) job->input[i] = nullptr;
          return -1;
        }
        ++passWritten;
        if ((passWritten & 0xFFF) == 0) {
          progress_set_pos(passWritten);
          if (progress_cancel_requested()) {
            progress_pop();
            add_error(kSortCancelledMerge);
            for (int i = 0; i < n; ++i) job->input[i] = nullptr;
            return -1;
          }
        }
        continue;
      }
      if (endOfRun) {
        out = (out + 1) % n;
        ++runs;
        continue;
      }
      break;
    }
    progress_pop();
    for (int i = 0; i < n; ++i) job->input[i] = nullptr;
    if (progress_cancel_requested()) {
      add_error(kSortCancelledMerge);
      return -1;
    }
    // A read failure ends the merge early: never take a truncated result.
    bool readFailed = false;
    for (int i = 0; i < n; ++i)
      if (job->state[i] != kMergeStateDone) readFailed = true;
    if (readFailed) return -1;
    files.closeSide(readSide, n);
    bool closedOk = true;
    for (int i = 0; i < n; ++i) {
      // Only the last pass's output is kept; the others are scratch like the runs.
      FileRecord** f = &files.files[writeSide * n + i];
      if ((runs > 1 || (job->flags & kSortWorkOutput) ? workfile_free(f) : file_free(f)) != 0) closedOk = false;
    }
    if (!closedOk) {
      add_error(kSortWriteRun);
      return -1;
    }
    readSide = writeSide;
    if (runs == 1) break;
  }
  file_free(&files.input);
  if (!(job->flags & kSortKeepInput)) storage_delete(job->folder, inputName);
  if (std::strcmp(inputName, outputName) != 0) storage_delete(job->folder, outputName);
  if (files.renameTo(readSide * n, outputName) != 0) return -1;
  return passWritten;
}

int recfile_sort_titled(RecordFile* f, const char* title, int extraFlags) {
  if (!f) return -1;
  RecordSortJob job;
  job.title = std::string(title ? title : "").substr(0, 80);
  if (recfile_close(f) != 0) return -3;
  if (f->record_count <= 1) return 0;
  const int flags = extraFlags | f->flags;
  const size_t len = static_cast<size_t>(f->record_size);
  size_t bytes = (flags & kRecfileLargeSort) ? kLargeSortBufferBytes : kRecordFileThreshold;
  // No more than the file needs (plus the merge slots).
  bytes = std::min(bytes, (static_cast<size_t>(f->record_count) + 2 * kSortMaxFanIn + 1) * len);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bytes]);
  if (!buffer) return -10;
  job.buffer = buffer.get();
  job.capacity = static_cast<int64_t>(bytes / len);
  job.key_count = f->record_count;
  job.record_length = f->record_size;
  job.compare = f->compare;
  job.compare_context = f->compare_context;
  job.folder = f->folder;
  job.flags = kSortKeepInput;
  if (flags & kRecfileSortUnique) job.flags |= kSortDropDuplicates;
  if (flags & kRecfileWorkFile) job.flags |= kSortWorkOutput;
  const int64_t written = recfile_sort_job(&job, f->name, f->name);
  if (written < 0) return static_cast<int>(written);
  f->record_count = written;
  return 0;
}

int recfile_sort(RecordFile* f, int extraFlags) {
  if (!f) return -1;
  const std::string format = NVLocalizedString("Sorting %s").c_str();
  char title[128];
  std::snprintf(title, sizeof title, format.c_str(), f->title[0] ? f->title : f->name);
  return recfile_sort_titled(f, title, extraFlags);
}

uint64_t key_u32_at_0(const void* record) {
  return read_le32(record);
}
