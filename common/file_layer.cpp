#include "common/file_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/c_helpers.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/failing_reads.h"
#include "common/files.h"
#include "common/log_file.h"
#include "common/posix_shims.h"
#include "common/progress.h"
#include "common/spare_buffers.h"
#include "common/status.h"
#include "common/unreadable_sectors.h"
#include "common/virtual_file.h"


namespace {

// Linux has no text mode: the binary flag of a mode text maps to no open flag.
constexpr uint32_t kBinaryFlag = 0;

// ---- Process-wide state ----

std::mutex gSlowMutex;
FileSlowReadCallback gSlowCallback;
// Atomic so that a fast read leaves the mutex alone: the engine installs a callback, and
// a lock at every small record read was a measurable part of a listing.
std::atomic<int32_t> gSlowThreshold{-1};
// Lets a read skip the mutex while no callback is installed (the common case in tools).
std::atomic<bool> gHaveSlowCallback{false};

std::atomic<int> gWriteFailed{0};

std::mutex gInjectErrorMutex;
std::atomic<int> gInjectedErrors{0};
// Set by xpread on the calling thread when its last result was an injected failure.
thread_local bool tLastReadInjected = false;

std::mutex gInjectDelayMutex;
std::atomic<int> gInjectedDelays{0};
int gInjectedDelayMs = 0;

// A cached read from a block start that covers at least this many bytes of whole blocks
// (or a whole window, when the window is smaller) goes straight to the caller's buffer.
constexpr int64_t kFileDirectRead = 65536;

const char* pathText(const FileRecord* f) { return f->path ? f->path : "(null)"; }

// ---- Stream buffers ----

// A scan opens and closes its work files as streams many times: the buffers of closed
// streams wait here for the next open.
SpareBuffers<kFileStreamBufferSize, 8> gStreamBuffers;

char* takeStreamBuffer() { return static_cast<char*>(gStreamBuffers.take()); }

void giveStreamBuffer(char* buffer) { gStreamBuffers.give(buffer); }

std::string errorText(int err) {
  char buffer[256];
  compat_strerror_r(err, buffer, sizeof buffer);
  return buffer;
}

// Whole milliseconds of the monotonic clock, truncated as the duration rule wants.
int64_t clockMs() { return static_cast<int64_t>(NVClockGet() * 1000.0); }

int32_t durationMs(int64_t startMs) {
  const int64_t d = clockMs() - startMs;
  return static_cast<int32_t>(std::clamp<int64_t>(d, INT32_MIN, INT32_MAX));
}

// Reports a timed raw read that reached the threshold. The kinds without a failure report of
// their own call it whatever the read's result, so that their slow failures are heard; a
// failed descriptor read is reported as failed instead.
void reportTimedReadAt(const FileRecord* f, int64_t position, int32_t ms) {
  if (!gHaveSlowCallback.load(std::memory_order_acquire)) return;
  if (ms < gSlowThreshold.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(gSlowMutex);
  if (ms >= gSlowThreshold.load(std::memory_order_relaxed) && gSlowCallback && f->path)
    gSlowCallback(f->path, position, ms);
}

void reportTimedRead(const FileRecord* f, int32_t ms) { reportTimedReadAt(f, f->position, ms); }

// Depth of the FileFailedReadsUnreported scopes of this thread.
thread_local int gFailuresUnreported = 0;
// Depth of the FileReadDamageUnrecorded scopes of this thread.
thread_local int gDamageUnrecorded = 0;

// What the last rawRead of this thread met (see file_read_damage); position -1 when it did
// not fail on unreadable sectors.
thread_local FileReadDamage tDamage;

// A failed descriptor read always reaches the callback (duration -1), whatever the
// threshold: the drive-failure handling counts on hearing of every read error (but for the
// reads whose caller reads them again in pieces). A read that failed on unreadable sectors
// is not reported here: the sectors were reported where they were found.
void reportFailedRead(const FileRecord* f) {
  if (tDamage.position >= 0) return;
  if (gFailuresUnreported > 0 || !gHaveSlowCallback.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(gSlowMutex);
  if (gSlowCallback && f->path) gSlowCallback(f->path, f->position, -1);
}

bool isKnownKind(int kind) { return kind >= FILE_KIND_FD && kind <= FILE_KIND_GZIP; }

void storeMode(FileRecord* f, const char* mode) {
  std::memset(f->mode, 0, sizeof f->mode);
  std::memset(f->normalized_mode, 0, sizeof f->normalized_mode);
  if (!mode) return;
  str_copy_trunc(f->mode, mode, sizeof f->mode);
  std::memcpy(f->normalized_mode, f->mode, sizeof f->mode);
  if (f->normalized_mode[0] == 'R') f->normalized_mode[0] = 'r';
  if (f->normalized_mode[0] == 'W') f->normalized_mode[0] = 'w';
}

// ---- Raw helpers ----

int xopen(FileRecord* f, const char* path, uint32_t flags, int permission) {
  const int fd = u8_open(path, static_cast<int>(flags));
  if (fd < 0) {
    const int err = errno;
    log_error("%s: Can't open %s mode %d: %s (%d)", "xopen", path ? path : "(null)", permission,
              errorText(err).c_str(), err);
    add_error(engine_error::kOpenFailed);
    error_list_note_system_error(err);
    errno = err;
    return -1;
  }
  return fd;
}

int64_t xlseek(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    const int err = errno;
    log_error("%s: Can't lseek to %lld", "xlseek", static_cast<long long>(end));
    add_error(engine_error::kSeekToEnd);
    errno = err;
    return -1;
  }
  return static_cast<int64_t>(end);
}

FILE* file_fopen(const char* path, const char* mode) {
  FILE* stream = u8_fopen(path, mode);
  if (!stream) {
    const int err = errno;
    log_error("Can't open %s mode %s: %s", path ? path : "(null)", mode ? mode : "(null)",
              errorText(err).c_str());
    errno = err;
  }
  return stream;
}

// Closes the stream and clears the handle. The result says whether buffered data reached
// the file.
int file_fclose(FileRecord* f) {
  if (!f->stream) return 0;
  const int rc = std::fclose(f->stream);
  f->stream = nullptr;
  giveStreamBuffer(f->stream_buffer);
  f->stream_buffer = nullptr;
  if (rc != 0) std::perror("fclose");
  return rc;
}

ssize_t preadRetry(int fd, void* buffer, size_t length, int64_t position) {
  ssize_t n;
  do {
    n = sys_pread(fd, buffer, length, position);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes len bytes at offset, continuing after partial writes. 0, or -1 with errno.
int pwriteAll(int fd, const uint8_t* data, size_t len, int64_t offset) {
  while (len > 0) {
    const int64_t n = xpwrite(fd, data, len, offset);
    if (n < 0) return -1;
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    data += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

// Writes the dirty blocks of the cache as runs of consecutive blocks. 0, or -1 after the
// first failed run (the cache stays dirty).
int file_flush(FileRecord* f) {
  if (!f->cache) return 0;
  const int64_t bs = f->block_size;
  int i = 0;
  while (i < kFileCacheBlocks) {
    if (!f->block_dirty[i]) {
      ++i;
      continue;
    }
    const int first = i;
    while (i < kFileCacheBlocks && f->block_dirty[i]) f->block_dirty[i++] = 0;
    const int run = i - first;
    const int64_t offset = f->cache_start + first * bs;
    if (pwriteAll(f->fd, f->cache + first * bs, static_cast<size_t>(run * bs), offset) < 0) {
      const int err = errno;
      log_error("Can't write %d @ %llx", run, static_cast<unsigned long long>(offset));
      errno = err;
      add_error_errno(engine_error::kCacheFlushWrite);
      f->last_error = err;
      // The blocks of this run are still unwritten.
      for (int b = first; b < i; ++b) f->block_dirty[b] = 1;
      return -1;
    }
  }
  f->cache_dirty = false;
  return 0;
}

// Flushes before the window moves. When the flush fails the data is lost (and has been
// reported; the close reports it again); its dirty flags belong to the old window and must
// not mark blocks of the new one, or a later flush would write refilled or zero-padded bytes
// over the file.
void flushBeforeMove(FileRecord* f) {
  if (!f->cache_dirty) return;
  if (file_flush(f) < 0) {
    f->write_failed = true;
    std::memset(f->block_dirty, 0, sizeof f->block_dirty);
    f->cache_dirty = false;
  }
}

void file_mark_dirty(FileRecord* f, int64_t position, int64_t length) {
  if (length <= 0) return;
  f->cache_dirty = true;
  const int64_t first = (position - f->cache_start) / f->block_size;
  const int64_t last = (position + length - 1 - f->cache_start) / f->block_size;
  for (int64_t b = first; b <= last; ++b) f->block_dirty[b] = 1;
}

// The full window of the default geometry is the cache nearly every medium and image gets,
// and records are opened and closed many times over (each medium opened, every found file's
// reads): one such window a thread dropped is kept for its next record. A window that size
// is past the heap's small blocks, so each fresh one would otherwise be mapped in and faulted
// in page by page, and unmapping it interrupts every other core running the process.
constexpr int32_t kSpareCacheSize = kFileDefaultBlockSize * kFileCacheBlocks;

// Windows start on a page: a device or FUSE file read straight into user memory takes a
// window in one request then, where a window that straddles one more page than it holds
// is split into two (and a failing drive asked twice).
constexpr std::align_val_t kCacheAlignment{4096};

void freeCacheBytes(uint8_t* bytes) {
  if (bytes) ::operator delete[](bytes, kCacheAlignment);
}

struct SpareCache {
  uint8_t* bytes = nullptr;
  // Records freed while the thread ends, after this is gone, free their windows.
  bool closed = false;
  ~SpareCache() {
    freeCacheBytes(bytes);
    bytes = nullptr;
    closed = true;
  }
};
thread_local SpareCache tSpareCache;

uint8_t* newCache(int32_t size) {
  if (size == kSpareCacheSize && tSpareCache.bytes) return std::exchange(tSpareCache.bytes, nullptr);
  return static_cast<uint8_t*>(::operator new[](static_cast<size_t>(size), kCacheAlignment, std::nothrow));
}

void dropCache(FileRecord* f) {
  if (f->cache && f->cache_size == kSpareCacheSize && !tSpareCache.bytes && !tSpareCache.closed) {
    tSpareCache.bytes = f->cache;
  } else {
    freeCacheBytes(f->cache);
  }
  f->cache = nullptr;
}

void emptyCache(FileRecord* f) {
  f->cache_start = f->cache_end = 0;
  std::memset(f->block_dirty, 0, sizeof f->block_dirty);
  f->cache_dirty = false;
}

// Syncs a written descriptor. Devices and special files that cannot sync are not failures.
int syncWritten(FileRecord* f, int fd) {
  if (!f->written || fd < 0 || f->skip_sync) return 0;
  if (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
  const int err = errno;
  log_error("Can't sync %s: %s", pathText(f), errorText(err).c_str());
  f->last_error = err;
  return -1;
}

// Closes the kind's handle (no virtual-file dispatch). 0, or -3 when data written through
// the record may not have reached the file.
void forgetReadHealth(const FileRecord* f);

int closeHandle(FileRecord* f) {
  forgetReadHealth(f);
  int failed = 0;
  switch (f->kind) {
    case FILE_KIND_FD:
    case FILE_KIND_CACHED:
      if (f->fd != -1) {
        if (f->cache_dirty && file_flush(f) < 0) failed = 1;
        if (syncWritten(f, f->fd) < 0) failed = 1;
        if (::close(f->fd) != 0 && errno != EINTR && f->written) {
          const int err = errno;
          log_error("Can't close %s: %s", pathText(f), errorText(err).c_str());
          f->last_error = err;
          failed = 1;
        }
      }
      break;
    case FILE_KIND_STREAM:
      if (f->stream) {
        if (f->written) {
          if (std::fflush(f->stream) != 0) {
            f->last_error = errno;
            failed = 1;
          } else if (syncWritten(f, ::fileno(f->stream)) < 0) {
            failed = 1;
          }
        }
        if (file_fclose(f) != 0 && f->written) failed = 1;
      }
      break;
    case FILE_KIND_GZIP:
      if (f->gz) {
        if (f->written) {
          if (gzflush(f->gz, Z_FINISH) != Z_OK) {
            log_error("Can't finish gzip stream of %s", pathText(f));
            failed = 1;
          } else if (syncWritten(f, f->fd) < 0) {
            failed = 1;
          }
        }
        // gzclose closes the descriptor too.
        if (gzclose(f->gz) != Z_OK) {
          log_error("gzclose failed");
          if (f->written) failed = 1;
        }
        f->gz = nullptr;
      }
      break;
    default:
      break;
  }
  if (f->write_failed) failed = 1;
  f->fd = -1;
  f->written = false;
  f->write_failed = false;
  return failed ? status::kWriteFailed : status::kOk;
}

// Frees the record's own memory; no virtual-file dispatch, no closing.
void destroyRecord(FileRecord* f) {
  forgetReadHealth(f);
  std::free(f->path);
  f->path = nullptr;
  // A stream still open (never closed) goes on using its buffer until the process ends.
  if (!f->stream) giveStreamBuffer(f->stream_buffer);
  f->stream_buffer = nullptr;
  dropCache(f);
  f->kind = 0;
  f->vf.reset();
  delete f;
}

const VirtualFileOps* opsOf(const FileRecord* f) {
  return f->vf ? f->vf->ops : nullptr;
}

// Stream kind: opens the stream as the mode asks ('W' and reopens without truncating go
// through a descriptor, so the existing content stays).
FILE* openStream(FileRecord* f, const char* path, bool keepContent) {
  FILE* stream = nullptr;
  if (f->mode[0] == 'W' || (keepContent && f->normalized_mode[0] == 'w')) {
    const int fd = xopen(f, path, f->open_flags & ~static_cast<uint32_t>(O_TRUNC), 0666);
    if (fd < 0) return nullptr;
    stream = ::fdopen(fd, f->normalized_mode);
    if (!stream) {
      const int err = errno;
      log_error("Can't open %s mode %s: %s", path, f->normalized_mode, errorText(err).c_str());
      ::close(fd);
      errno = err;
    }
    return stream;
  }
  stream = file_fopen(path, f->normalized_mode);
  if (!stream && (errno == EACCES || errno == EPERM) &&
      (std::strcmp(f->normalized_mode, "w") == 0 || std::strcmp(f->normalized_mode, "wb") == 0)) {
    // The file's content is to be replaced anyway; a file that refuses writing is
    // replaced by a new one.
    u8_unlink(path);
    stream = file_fopen(path, f->normalized_mode);
  }
  return stream;
}

// Finishes a stream open: buffer, descriptor, position.
bool setUpStream(FileRecord* f, FILE* stream) {
  f->stream = stream;
  f->fd = ::fileno(stream);
  // The buffer is given: without one, the C library ignores the size and buffers a block
  // (4 KiB), which made a syscall of every 4 KiB of the scanners' work files. Without the
  // memory the stream keeps its own small buffer.
  giveStreamBuffer(f->stream_buffer);
  f->stream_buffer = takeStreamBuffer();
  if (f->stream_buffer) std::setvbuf(stream, f->stream_buffer, _IOFBF, kFileStreamBufferSize);
  f->position = 0;
  if (f->mode[0] == 'a') {
    if (::fseeko(stream, 0, SEEK_END) != 0) {
      log_error("%s: Failed to seek to end for file: %s", "file_open_into", pathText(f));
      file_fclose(f);
      f->fd = -1;
      return false;
    }
    f->position = static_cast<int64_t>(::ftello(stream));
  }
  return true;
}

// Descriptor flags of the cached kind. The cache writes whole blocks: a write that covers
// part of a block first reads the block, so a write-only mode still needs read access, or
// the block's other bytes would be written back as zeros. Every block write names its
// offset; O_APPEND would make the kernel ignore it, so appending starts at the end instead.
uint32_t cachedOpenFlags(uint32_t flags) {
  flags &= ~static_cast<uint32_t>(O_APPEND);
  if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~static_cast<uint32_t>(O_ACCMODE)) | O_RDWR;
  return flags;
}

// Blocks of cache a record opened on f->fd gets. A read-only record of a regular file shorter
// than the full cache never fills more than the file's blocks: it gets that many (at least
// kFileSmallCacheBlocks), which spares small images and scratch files the allocation and
// clearing of a window they cannot use. A file that grows later is still read correctly,
// only in smaller windows. Anything writable, a device or a file that cannot be measured
// gets the full cache.
int32_t cacheBlocksFor(const FileRecord* f, int32_t blockSize) {
  if ((f->open_flags & O_ACCMODE) != O_RDONLY) return kFileCacheBlocks;
  struct stat st;
  if (::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return kFileCacheBlocks;
  const int64_t blocks = st.st_size / blockSize + (st.st_size % blockSize != 0 ? 1 : 0);
  return static_cast<int32_t>(
      std::clamp<int64_t>(blocks, kFileSmallCacheBlocks, kFileCacheBlocks));
}

bool allocateCache(FileRecord* f, int32_t blockSize) {
  if (blockSize == 0) blockSize = kFileDefaultBlockSize;
  if (blockSize < 0 || blockSize > INT32_MAX / kFileCacheBlocks) {
    log_error("%s: Invalid block size %d", "file_open_into", blockSize);
    return false;
  }
  const int32_t size = blockSize * cacheBlocksFor(f, blockSize);
  // A record opened again with the same geometry keeps its cache (emptied).
  if (f->cache && f->block_size == blockSize && f->cache_size == size) {
    emptyCache(f);
    return true;
  }
  dropCache(f);
  f->block_size = blockSize;
  f->cache_size = size;
  f->cache = newCache(f->cache_size);
  emptyCache(f);
  if (!f->cache) {
    log_error("Can't allocate %d bytes", f->cache_size);
    return false;
  }
  return true;
}

// ---- Unreadable sectors ----

// Errors of a medium that could not give some of its bytes. A descriptor that went away
// (ENODEV, ENXIO) or a refused request (EINVAL) is no bad sector: reading sector by sector
// would only ask every sector of a missing drive.
bool isMediumError(int err) { return err == EIO || err == ENODATA || err == EREMOTEIO || err == EBADMSG; }

// Reads single sectors of a file after a read of it failed: past the page cache when the
// file takes direct I/O (a failed page would otherwise fail every sector it holds, and the
// kernel's read-ahead window with it), else through it with read-ahead turned off.
class SectorReader {
public:
  SectorReader(int fd, int64_t sector) : fd_(fd), sector_(sector) {
    direct_ = compat_open_direct(fd);
    if (posix_memalign(reinterpret_cast<void**>(&aligned_), 4096, static_cast<size_t>(sector_)) != 0)
      aligned_ = nullptr;
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
  }
  ~SectorReader() {
    if (direct_ >= 0) ::close(direct_);
    std::free(aligned_);
  }
  SectorReader(const SectorReader&) = delete;
  SectorReader& operator=(const SectorReader&) = delete;

  // The sector at `at` (a multiple of the sector size): its bytes in data() and their count
  // (fewer at the end of the file), or -1 with errno.
  int64_t read(int64_t at) {
    if (!aligned_) {
      errno = ENOMEM;
      return -1;
    }
    if (direct_ >= 0) {
      const ssize_t n = preadRetry(direct_, aligned_, static_cast<size_t>(sector_), at);
      if (n >= 0 || errno != EINVAL) return n;
      // The file's direct I/O wants a larger alignment than the sector: read through the cache.
      ::close(direct_);
      direct_ = -1;
    }
    return preadRetry(fd_, aligned_, static_cast<size_t>(sector_), at);
  }
  const uint8_t* data() const { return aligned_; }

private:
  int fd_;
  int64_t sector_;
  int direct_ = -1;
  uint8_t* aligned_ = nullptr;
};

// Whether the running command was asked to stop (Cancel, End Early): a failing drive may
// take seconds a sector, so the single-sector retries answer the request before each sector
// they ask, not after the whole read. A read so stopped fails with ECANCELED; what it did
// not ask stays in doubt for a later read.
bool stopRequested() { return progress_cancel_requested() || progress_end_early_requested(); }

// The sector size retries use: a block device's logical sector, else 512 bytes.
int64_t retrySectorSize(int fd) {
  const int bytes = compat_block_device_sector_size(fd);
  return bytes >= 512 && bytes <= 65536 && (bytes & (bytes - 1)) == 0 ? bytes : 512;
}

int64_t roundDown(int64_t value, int64_t unit) { return value / unit * unit; }
int64_t roundUp(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

// ---- A drive that stopped answering ----
// The one place that decides it (the rules: common/failing_reads.h).

// Of each record that read: where its last successful raw read began, and the failed raw
// reads since, its copy threads' (file_copy_out, file_peek) among them. Any thread. A record
// that has read nothing well yet (one opened for the recovery) takes the good read of another
// record of the same path, open or closed.
struct ReadHealth {
  int64_t lastGood = -1;
  int32_t failedSinceGood = 0;
};
std::mutex gHealthMutex;
std::unordered_map<const FileRecord*, ReadHealth> gHealth;
std::unordered_map<std::string, int64_t> gLastGoodByPath;  // of records closed since

void noteGoodRead(const FileRecord* f, int64_t position) {
  std::lock_guard<std::mutex> lock(gHealthMutex);
  gHealth[f] = ReadHealth{position, 0};
}

// Counts a failed raw read of f: the failures since its last good read, and where that began.
ReadHealth noteFailedRead(const FileRecord* f) {
  std::lock_guard<std::mutex> lock(gHealthMutex);
  ReadHealth& health = gHealth[f];
  if (health.failedSinceGood < INT32_MAX) ++health.failedSinceGood;
  ReadHealth out = health;
  if (out.lastGood >= 0 || !f->path) return out;
  for (const auto& [other, h] : gHealth)
    if (h.lastGood >= 0 && other->path && std::strcmp(other->path, f->path) == 0) {
      out.lastGood = h.lastGood;
      return out;
    }
  if (const auto it = gLastGoodByPath.find(f->path); it != gLastGoodByPath.end()) out.lastGood = it->second;
  return out;
}

void forgetReadHealth(const FileRecord* f) {
  std::lock_guard<std::mutex> lock(gHealthMutex);
  const auto it = gHealth.find(f);
  if (it == gHealth.end()) return;
  if (it->second.lastGood >= 0 && f->path) gLastGoodByPath[f->path] = it->second.lastGood;
  gHealth.erase(it);
}

void forgetAllReadHealth() {
  std::lock_guard<std::mutex> lock(gHealthMutex);
  gLastGoodByPath.clear();
}

bool isGoneError(int err) { return err == ENXIO || err == ENODEV; }

// Whether the file open on fd is the one noted gone: its reads ask nothing more.
bool readsGone(int fd) {
  if (!failing_drive_gone()) return false;
  UnreadableKey key;
  return !unreadable_key_of(fd, &key) || failing_key_gone(key);
}

void noteGone(const FileRecord* f, int64_t position) {
  UnreadableKey key;
  unreadable_key_of(f->fd, &key);
  failing_note_gone(key, f->path, position);
}

// A raw read of f at position failed with err: whether the drive stopped answering (then
// noted, errno ENXIO). A medium error alone is a bad sector unless a sector the record read
// well, asked again past the page cache, fails too; that is asked after the 1st, 2nd, 4th,
// 8th... failure since the last good read.
bool driveStoppedAnswering(FileRecord* f, int err, int64_t position) {
  // Found by another thread's read meanwhile: nothing more is asked.
  if (readsGone(f->fd)) {
    errno = ENXIO;
    return true;
  }
  if (isGoneError(err)) {
    noteGone(f, position);
    errno = ENXIO;
    return true;
  }
  if (!isMediumError(err)) return false;
  const ReadHealth health = noteFailedRead(f);
  const int32_t failures = health.failedSinceGood;
  if (health.lastGood < 0 || (failures & (failures - 1)) != 0) {
    errno = err;
    return false;
  }
  const int64_t sector = retrySectorSize(f->fd);
  const int64_t at = roundDown(health.lastGood, sector);
  ::posix_fadvise(f->fd, at, sector, POSIX_FADV_DONTNEED);
  SectorReader reader(f->fd, sector);
  if (reader.read(at) >= 0) {
    errno = err;
    return false;
  }
  log_error("%s: the sector at byte %lld, read well before, fails now", pathText(f), static_cast<long long>(at));
  noteGone(f, position);
  errno = ENXIO;
  return true;
}

// The file and the unreadable runs that the last failed raw read of this thread met among
// the bytes it was to deliver, in order (known ones and those it found): what recordUnreadable
// puts on the error list.
thread_local UnreadableKey tDamageKey;
thread_local std::vector<UnreadableRange> tDamageRuns;

// A run of sectors found unreadable: logged, and when it is a run of its own (not the growth
// of one found before, which was reported then) handed to the slow-read callback as a
// failed read at its first byte, whatever scope of unreported failures is open (the run is
// exact, and nothing else will report it).
void reportUnreadableRun(const FileRecord* f, const UnreadableKey& key, int64_t start, int64_t end) {
  const UnreadableRange run = unreadable_run_at(key, start);
  const bool grown = run.start < start || run.end > end;
  log_error("Unreadable sectors in %s: %lld bytes at byte %lld%s", f->path ? log_name(f->path).c_str() : "(null)",
            static_cast<long long>(end - start), static_cast<long long>(start),
            grown ? ", next to sectors known unreadable" : "");
  if (grown || !gHaveSlowCallback.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(gSlowMutex);
  if (gSlowCallback && f->path) gSlowCallback(f->path, start, -1);
}

// Puts on the error list, with code, each unreadable run that the last failed read met and
// that the list does not hold yet under that code (since it was last emptied): adjacent
// unreadable sectors are one entry, however many reads of one kind meet them. Leaves errno
// EIO.
void recordUnreadable(const FileRecord* f, int code, int64_t length, int64_t position) {
  const uint64_t epoch = error_list_clears();
  for (const UnreadableRange& run : tDamageRuns) {
    if (!unreadable_note_run(tDamageKey, run.start, run.end, epoch, code)) continue;
    log_error("Can't read %lld @ %lld from %s: unreadable sectors at byte %lld", static_cast<long long>(length),
              static_cast<long long>(position), pathText(f), static_cast<long long>(run.start));
    errno = EIO;
    add_error_errno(code);
  }
  errno = EIO;
}

// What the map knows of [start, end) of the file; for a read that only looks, also what lies
// past the reach of its thread's FailingReadsReach scope, as a range in doubt.
std::vector<UnreadableEntry> knownIn(const UnreadableKey& key, int64_t start, int64_t end, bool probe) {
  std::vector<UnreadableEntry> entries = unreadable_entries_in(key, start, end);
  const int64_t reach = probe ? failing_reads_reach(key) : INT64_MAX;
  if (reach >= end) return entries;
  const int64_t from = std::max(reach, start);
  while (!entries.empty() && entries.back().start >= from) entries.pop_back();
  if (!entries.empty() && entries.back().end > from) entries.back().end = from;
  entries.push_back({from, end, false});
  return entries;
}

// Puts a read of [position, position + length) that failed as a whole in doubt, in the whole
// pages around it: a read through the page cache asks the drive for whole pages, and any
// sector of them may be the one that failed.
void doubtFailedRead(int fd, const UnreadableKey& key, int64_t position, int64_t length) {
  const int64_t unit = std::max<int64_t>(retrySectorSize(fd), 4096);
  unreadable_doubt(key, roundDown(position, unit), roundUp(position + length, unit));
}

// Reads [position, position + length) of the file for a caller that needs its first `need`
// bytes, around what the map knows of the file: near sectors that failed nothing is read
// ahead, so the count stops after the needed bytes (in whole sectors, and at a multiple of
// unit from position). Each stretch between the map's entries is one read; a stretch whose
// read fails is put in doubt whole. Sectors in doubt are asked alone, once each. Known and
// newly found unreadable sectors are left zero, and newly found ones go into the map. The
// count read (fewer than asked at the end of the data) when every sector came, else -1 with
// EIO and tDamage set; -1 with errno for any other failure.
int64_t readAround(FileRecord* f, const UnreadableKey& key, uint8_t* buffer, int64_t length, int64_t position,
                   int64_t need, int64_t unit) {
  tDamageKey = key;
  tDamageRuns.clear();
  const int64_t sector = retrySectorSize(f->fd);
  const int64_t end =
      need <= 0 ? position : std::min(position + length, roundUp(position + need, std::max(sector, unit)));
  std::unique_ptr<SectorReader> reader;
  int64_t firstBad = -1;
  int64_t badBytes = 0;
  int64_t runStart = -1;
  int64_t runEnd = -1;
  int64_t cut = end;  // the delivered bytes end here: at the end of the data, if before
  auto markBad = [&](int64_t from, int64_t to) {
    std::memset(buffer + (from - position), 0, static_cast<size_t>(to - from));
    if (firstBad < 0) firstBad = from;
    badBytes += to - from;
    if (!tDamageRuns.empty() && tDamageRuns.back().end == from)
      tDamageRuns.back().end = to;
    else
      tDamageRuns.push_back({from, to});
  };
  auto flushRun = [&] {
    if (runStart >= 0) reportUnreadableRun(f, key, runStart, runEnd);
    runStart = runEnd = -1;
  };
  auto failWith = [&](int err) -> int64_t {
    flushRun();
    errno = err;
    return -1;
  };
  // Sector by sector over [from, to): 0, 1 at the end of the data, -1 with errno on a
  // failure that is no medium error or on a request to stop (ECANCELED). The sectors asked
  // are no longer in doubt.
  auto bySector = [&](int64_t from, int64_t to) -> int {
    if (!reader) reader = std::make_unique<SectorReader>(f->fd, sector);
    const int64_t askedFrom = roundDown(from, sector);
    int64_t asked = askedFrom;
    int rc = 0;
    for (int64_t at = from; at < to;) {
      const int64_t first = roundDown(at, sector);
      const int64_t pieceEnd = std::min(first + sector, to);
      if (stopRequested()) {
        errno = ECANCELED;
        rc = -1;
        break;
      }
      const int64_t n = reader->read(first);
      if (n < 0) {
        if (driveStoppedAnswering(f, errno, first) || !isMediumError(errno)) {
          rc = -1;
          break;
        }
        asked = first + sector;
        unreadable_add(key, first, first + sector);
        markBad(at, pieceEnd);
        if (runStart >= 0 && runEnd == first) {
          runEnd = first + sector;
        } else {
          flushRun();
          runStart = first;
          runEnd = first + sector;
        }
        at = pieceEnd;
        continue;
      }
      asked = first + sector;
      flushRun();
      const int64_t have = std::min(n - (at - first), pieceEnd - at);
      if (have > 0) std::memcpy(buffer + (at - position), reader->data() + (at - first), static_cast<size_t>(have));
      if (n < sector && first + n < pieceEnd) {
        cut = std::max<int64_t>(position, first + n);
        rc = 1;
        break;
      }
      at = pieceEnd;
    }
    const int err = errno;
    unreadable_resolve(key, askedFrom, asked);
    errno = err;
    return rc;
  };

  // A read that only looks asks nothing alone and stops before what failed or is in doubt.
  const bool probe = failing_reads_probing();
  std::vector<UnreadableEntry> entries = knownIn(key, position, end, probe);
  size_t next = 0;
  int64_t at = position;
  while (at < cut) {
    while (next < entries.size() && entries[next].end <= at) ++next;
    const UnreadableEntry* entry = next < entries.size() ? &entries[next] : nullptr;
    if (entry && entry->start <= at) {
      if (probe) {
        failing_reads_note_stop();
        cut = at;
        break;
      }
      const int64_t stop = std::min(entry->end, cut);
      if (entry->bad) {
        markBad(at, stop);
        at = stop;
        continue;
      }
      const int rc = bySector(at, stop);
      if (rc < 0) return failWith(errno);
      if (rc > 0) break;
      at = stop;
      continue;
    }
    // A stretch nothing is known of: one read, but for a single sector, which is asked as
    // the sectors in doubt are (a read of it that failed through the page cache would not
    // tell whether it failed itself).
    const int64_t stop = entry ? std::min(entry->start, cut) : cut;
    if (!probe && roundDown(at, sector) == roundDown(stop - 1, sector)) {
      const int rc = bySector(at, stop);
      if (rc < 0) return failWith(errno);
      if (rc > 0) break;
      at = stop;
      continue;
    }
    // Past what the drive already failed, a request to stop is answered before asking more.
    if (!probe && !entries.empty() && stopRequested()) return failWith(ECANCELED);
    const ssize_t n = preadRetry(f->fd, buffer + (at - position), static_cast<size_t>(stop - at), at);
    if (n < 0 && driveStoppedAnswering(f, errno, at)) return failWith(ENXIO);
    if (n < 0 && isMediumError(errno)) {
      // In doubt now: asked again sector by sector.
      unreadable_doubt(key, roundDown(at, sector), roundUp(stop, sector));
      entries = knownIn(key, position, end, probe);
      next = 0;
      bool known = false;
      for (const UnreadableEntry& e : entries) known |= e.start <= at && at < e.end;
      if (!known) return failWith(EIO);
      continue;
    }
    if (n < 0) return failWith(errno);
    if (n < stop - at) {
      cut = at + n;
      break;
    }
    at = stop;
  }
  flushRun();
  const int64_t got = cut - position;
  if (firstBad < 0 || firstBad >= cut) {
    tDamageRuns.clear();
    return got;
  }
  while (!tDamageRuns.empty() && tDamageRuns.back().start >= cut) tDamageRuns.pop_back();
  if (!tDamageRuns.empty() && tDamageRuns.back().end > cut) tDamageRuns.back().end = cut;
  tDamage.position = position;
  tDamage.length = got;
  tDamage.first_bad = firstBad;
  tDamage.bad_bytes = badBytes;
  errno = EIO;
  return -1;
}

// The raw positioned read of the descriptor and cached kinds: xpread of [position, position +
// length), of which the caller needs the first `need` bytes; a read that fails with a medium
// error is put in doubt and read again around its unreadable sectors, and one that touches
// what the map knows of the file reads only around it (readAround, with unit).
int64_t rawReadAsked(FileRecord* f, void* buffer, int64_t length, int64_t position, int64_t need, int64_t unit);

int64_t rawRead(FileRecord* f, void* buffer, int64_t length, int64_t position, int64_t need, int64_t unit) {
  tDamage = FileReadDamage{};
  if (readsGone(f->fd)) {
    errno = ENXIO;
    return -1;
  }
  const int64_t n = rawReadAsked(f, buffer, length, position, need, unit);
  if (n > 0) noteGoodRead(f, position);
  return n;
}

int64_t rawReadAsked(FileRecord* f, void* buffer, int64_t length, int64_t position, int64_t need, int64_t unit) {
  UnreadableKey key;
  bool keyed = false;
  if (failing_key_of(f->fd, &key)) {
    keyed = true;
    // The kernel's read-ahead would ask the drive for the bad sectors again on behalf of
    // reads of their neighbours.
    ::posix_fadvise(f->fd, 0, 0, POSIX_FADV_RANDOM);
    // A read within one sector of a file that fails in places is asked as a sector alone:
    // should it fail, a read of part of it through the page cache would not tell whether
    // the sector itself failed, and it would be asked again.
    const int64_t sector = retrySectorSize(f->fd);
    if (roundDown(position, sector) == roundDown(position + length - 1, sector) ||
        !knownIn(key, position, position + length, failing_reads_probing()).empty())
      return readAround(f, key, static_cast<uint8_t*>(buffer), length, position, need, unit);
  }
  const int64_t n = xpread(f->fd, buffer, static_cast<size_t>(length), position);
  if (n >= 0 || tLastReadInjected) return n;
  if (driveStoppedAnswering(f, errno, position) || !isMediumError(errno)) return n;
  const int err = errno;
  if (!keyed && !unreadable_key_of(f->fd, &key)) {
    errno = err;
    return n;
  }
  // Which of its sectors failed is not known: what the caller needs is asked sector by
  // sector, and the rest waits in doubt until a read needs it.
  doubtFailedRead(f->fd, key, position, length);
  return readAround(f, key, static_cast<uint8_t*>(buffer), length, position, need, unit);
}

// ---- Reading by kind ----

int readDescriptor(FileRecord* f, void* buffer, int32_t length) {
  const int64_t start = clockMs();
  const int64_t n = rawRead(f, buffer, length, f->position, length, 1);
  const int err = errno;
  // A read that failed is one failure, reported below; it is not a slow read as well.
  if (n >= 0) reportTimedRead(f, durationMs(start));
  // A read stopped for a request to stop met no failure of its own: the command ends.
  if (n < 0 && ((gDamageUnrecorded > 0 && tDamage.position >= 0) || err == ECANCELED ||
                (err == ENXIO && failing_drive_gone()))) {
    f->last_error = err;
    errno = err;
    return static_cast<int>(n);
  }
  if (n < 0) {
    if (tDamage.position >= 0) {
      // Unreadable sectors are on the list once a run, not once a read that meets them.
      recordUnreadable(f, engine_error::kDescriptorRead, length, f->position);
    } else {
      log_error("Can't read %d @ %lld from %s", length, static_cast<long long>(f->position),
                pathText(f));
      errno = err;
      add_error_errno(engine_error::kDescriptorRead);
    }
    errno = err;
    f->last_error = err;
    reportFailedRead(f);
    return static_cast<int>(n);
  }
  f->position += n;
  return static_cast<int>(n);
}

int readStream(FileRecord* f, void* buffer, int32_t length) {
  const int64_t start = clockMs();
  int64_t n;
  errno = 0;
  if (!f->stream) {
    errno = EBADF;
    n = -1;
  } else {
    // A record is used by one thread at a time (its position is no atomic either), so the
    // stream's own lock bought nothing at every small record read.
    n = static_cast<int64_t>(::fread_unlocked(buffer, 1, static_cast<size_t>(length), f->stream));
    if (n == 0 && std::ferror(f->stream)) n = -1;
  }
  const int err = errno != 0 ? errno : EIO;
  reportTimedRead(f, durationMs(start));
  if (n < 0) {
    log_error("Can't read %d @ %llx", length, static_cast<unsigned long long>(f->position));
    errno = err;
    add_error_errno(engine_error::kStreamRead);
    f->last_error = err;
    if (f->stream) std::clearerr(f->stream);
    return -1;
  }
  f->position += n;
  return static_cast<int>(n);
}

int readGzip(FileRecord* f, void* buffer, int32_t length) {
  if (!f->gz) return status::kFailed;
  const int n = gzread(f->gz, buffer, static_cast<unsigned>(length));
  if (n < 0) {
    int zerr = Z_OK;
    const char* message = gzerror(f->gz, &zerr);
    if (zerr == Z_ERRNO) {
      const int err = errno;
      log_error("Can't gzread %d: errno=%d", length, err);
      errno = err;
      add_error_errno(engine_error::kGzipReadSystem);
      f->last_error = err;
    } else {
      log_error("Can't gzread %d: %s", length, message ? message : "");
      add_error(engine_error::kGzipReadZlib);
    }
    return n;
  }
  f->position += n;
  return n;
}

// One timed raw read of a window at cache_start into target, of which the caller needs the
// first `need` bytes (whole blocks): the rest may come short where the drive failed.
int64_t fillWindow(FileRecord* f, uint8_t* target, int64_t fillLength, int64_t need) {
  const int64_t start = clockMs();
  const int64_t n = rawRead(f, target, fillLength, f->cache_start, need, f->block_size);
  const int err = errno;
  reportTimedRead(f, durationMs(start));
  errno = err;
  return n;
}

// A failing drive fails a whole read for one bad sector. After a window read failed, the
// window is read again block by block up to the first block that fails, so that the blocks
// before it are served: the bytes read (a window cut short before the bad block, shorter
// only at the end of the data), or -1 with errno when the window's first block fails too.
// Each block read is timed as a window read is; no block after the failing one is read, so
// a bad spot costs one more failing read, not one per block of the window.
int64_t fillReadablePrefix(FileRecord* f, uint8_t* target, int64_t fillLength) {
  const int64_t bs = f->block_size;
  int64_t done = 0;
  while (done < fillLength) {
    const int64_t piece = std::min(bs, fillLength - done);
    const int64_t start = clockMs();
    const int64_t n = rawRead(f, target + done, piece, f->cache_start + done, piece, 1);
    const int err = errno;
    reportTimedReadAt(f, f->cache_start + done, durationMs(start));
    if (n < 0) {
      if (done > 0) return done;
      errno = err;
      return -1;
    }
    done += n;
    if (n < piece) break;  // the end of the data
  }
  return done;
}

// Rounds n delivered bytes at target up to a whole number of blocks, zero-filling the bytes
// it adds.
int64_t padToBlock(const FileRecord* f, uint8_t* target, int64_t n) {
  const int64_t bs = f->block_size;
  const int64_t rounded = (n + bs - 1) / bs * bs;
  std::memset(target + n, 0, static_cast<size_t>(rounded - n));
  return rounded;
}

int readCached(FileRecord* f, void* buffer, int32_t length, int64_t endLimit) {
  if (!f->cache) return status::kFailed;
  if (f->position > INT64_MAX - length - f->cache_size) return status::kOutOfRange;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t remaining = length;
  int64_t copied = 0;
  for (;;) {
    if (f->position >= f->cache_start && f->position < f->cache_end) {
      const int64_t available = f->cache_end - f->position;
      const uint8_t* from = f->cache + (f->position - f->cache_start);
      if (remaining <= available) {
        std::memcpy(out, from, static_cast<size_t>(remaining));
        f->position += remaining;
        return static_cast<int>(copied + remaining);
      }
      std::memcpy(out, from, static_cast<size_t>(available));
      f->position += available;
      out += available;
      copied += available;
      remaining -= available;
      flushBeforeMove(f);
      f->cache_start = f->cache_end;
    } else {
      flushBeforeMove(f);
      f->cache_start = f->position / f->block_size * f->block_size;
    }

    // Refill at cache_start, cut at the end limit.
    int64_t fill = f->cache_size;
    if (endLimit >= 0 && f->cache_start + fill > endLimit)
      fill = endLimit > f->cache_start ? endLimit - f->cache_start : 0;

    // A request that starts on a block and covers a window's worth of whole blocks (or
    // kFileDirectRead bytes of them, when the window is larger) is read straight into the
    // caller's buffer: the same bytes and padding, one copy fewer, and the cache is left
    // empty after it. Large sequential reads (recovery's steps, whole windows) so pass
    // through without being copied twice. A request of several windows takes one raw
    // read, as one call costs about as much as copying a window from the page cache. A real
    // failure of a read longer than a window is retried window by window, so the caller
    // gets what the windowed reads give (the windows before the bad one); from then on the
    // record reads at most one window at a time. A window that fails on the medium is read
    // again sector by sector as far as the request needs (rawRead); one that fails otherwise
    // is read again block by block up to its first bad block (fillReadablePrefix), so that
    // one bad sector fails only the requests that reach it. An injected failure stands for
    // the failure of the first window.
    const int64_t whole = remaining / f->block_size * f->block_size;
    const bool direct = f->position == f->cache_start &&
                        whole >= std::min<int64_t>(f->cache_size, kFileDirectRead);
    if (direct) {
      int64_t span = whole;
      if (f->last_error != 0) span = std::min<int64_t>(span, f->cache_size);
      // Cut at the limit as a window would be; the padding then stays inside the request.
      if (endLimit >= 0 && f->cache_start + span > endLimit)
        span = endLimit > f->cache_start ? endLimit - f->cache_start : 0;
      fill = span;
    }
    uint8_t* target = direct ? out : f->cache;
    // What the caller needs of the window, in whole blocks: the rest is read ahead, and where
    // the window's read fails the drive is asked again only for what is needed.
    const int64_t need =
        direct ? fill : std::min(fill, roundUp(f->position + remaining - f->cache_start, f->block_size));
    int64_t n = fillWindow(f, target, fill, need);
    // A window that failed on unreadable sectors holds every good byte: its blocks before
    // the first bad one are served, without reading any of it again.
    if (n < 0 && tDamage.position == f->cache_start) {
      f->last_error = errno;
      n = (tDamage.first_bad - f->cache_start) / f->block_size * f->block_size;
      if (n <= 0) {
        n = -1;
        errno = EIO;
      }
    }
    // A read stopped for a request to stop is not read again in smaller pieces.
    const bool stopped = n < 0 && errno == ECANCELED;
    if (n < 0 && !stopped && tDamage.position < 0 && fill > f->cache_size && !tLastReadInjected) {
      f->last_error = errno;
      fill = f->cache_size;
      n = fillWindow(f, target, fill, fill);
    }
    if (n < 0 && errno != ECANCELED && tDamage.position < 0 && fill > f->block_size && !tLastReadInjected) {
      f->last_error = errno;
      n = fillReadablePrefix(f, target, fill);
    }
    if (n < 0) {
      f->cache_end = f->cache_start;
      if (copied > 0) return static_cast<int>(copied);
      const int err = errno;
      if (err == ECANCELED || (err == ENXIO && failing_drive_gone())) {
        // Nothing failed: the command that asked to stop ends without a read error; a drive
        // that stopped answering was named once, when it was found.
      } else if (tDamage.position >= 0) {
        // Unreadable sectors are on the list once a run, not once a read that meets them.
        recordUnreadable(f, engine_error::kCacheRefillRead, fill, f->cache_start);
      } else {
        log_error("Can't read %d @ %llx", static_cast<int>(fill),
                  static_cast<unsigned long long>(f->cache_start));
        errno = err;
        add_error_errno(engine_error::kCacheRefillRead);
      }
      f->last_error = err;
      return status::kFailed;
    }
    if (n == 0) {
      f->cache_end = f->cache_start;
      return static_cast<int>(copied);
    }
    const int64_t padded = padToBlock(f, target, n);
    if (!direct) {
      f->cache_end = f->cache_start + padded;
      continue;
    }
    f->position += padded;
    out += padded;
    copied += padded;
    remaining -= padded;
    f->cache_start = f->cache_end = f->position;
    if (remaining == 0) return static_cast<int>(copied);
  }
}

// ---- Writing by kind ----

// A positioned read outside the test hooks; failures are logged as xpread's are.
int64_t preadUninjected(int fd, void* buffer, size_t length, int64_t position) {
  const ssize_t n = preadRetry(fd, buffer, length, position);
  if (n < 0) {
    const int err = errno;
    log_error("%s: Can't pread %lu: %s (%d)", "xpread", static_cast<unsigned long>(length),
              errorText(err).c_str(), err);
    errno = err;
  }
  return static_cast<int64_t>(n);
}

int writeCached(FileRecord* f, const void* data, int32_t length) {
  if (f->position > INT64_MAX - length - f->cache_size) return status::kOutOfRange;
  const auto* in = static_cast<const uint8_t*>(data);
  int64_t remaining = length;
  int64_t written = 0;
  const int64_t bs = f->block_size;
  for (;;) {
    if (f->position >= f->cache_start && f->position < f->cache_end) {
      const int64_t available = f->cache_end - f->position;
      uint8_t* to = f->cache + (f->position - f->cache_start);
      if (remaining <= available) {
        file_mark_dirty(f, f->position, remaining);
        std::memcpy(to, in, static_cast<size_t>(remaining));
        f->position += remaining;
        return static_cast<int>(written + remaining);
      }
      std::memcpy(to, in, static_cast<size_t>(available));
      file_mark_dirty(f, f->position, available);
      flushBeforeMove(f);
      f->position += available;
      in += available;
      written += available;
      remaining -= available;
      f->cache_start = f->cache_end;
    } else {
      flushBeforeMove(f);
      f->cache_start = f->position / bs * bs;
    }

    // The window the rest of the data needs, in whole blocks.
    int64_t end = f->position + remaining;
    bool rounded = false;
    if (end > f->cache_start + f->cache_size) {
      end = f->cache_start + f->cache_size;
    } else if (end % bs != 0) {
      end = (end + bs - 1) / bs * bs;
      rounded = true;
    }
    f->cache_end = end;
    if (f->position == f->cache_start && !rounded) continue;  // wholly overwritten

    // Keep the bytes of the window that the write does not cover. The read-error test hook
    // stands for failing sources: here a fake error would zero real bytes of the file.
    const int64_t span = f->cache_end - f->cache_start;
    int64_t n = preadUninjected(f->fd, f->cache, static_cast<size_t>(span), f->cache_start);
    if (n < 0) n = 0;
    std::memset(f->cache + n, 0, static_cast<size_t>(span - n));
  }
}

int writeDescriptor(FileRecord* f, const void* data, int32_t length) {
  const int64_t n = xpwrite(f->fd, data, static_cast<size_t>(length), f->position);
  if (n < 0) {
    const int err = errno;
    gWriteFailed.store(1);
    f->last_error = err;
    return static_cast<int>(n);
  }
  f->written = true;
  return static_cast<int>(n);
}

int writeStream(FileRecord* f, const void* data, int32_t length) {
  size_t n = 0;
  errno = 0;
  // Unlocked as in readStream: the HFS catalog writes three streams per key this way.
  if (f->stream) n = ::fwrite_unlocked(data, 1, static_cast<size_t>(length), f->stream);
  else errno = EBADF;
  if (n < static_cast<size_t>(length)) {
    const int err = errno != 0 ? errno : EIO;
    log_error("Can't write %zu x %zu: %d", static_cast<size_t>(1), static_cast<size_t>(length), err);
    f->last_error = err;
    if (f->stream) std::clearerr(f->stream);
    gWriteFailed.store(1);
    return status::kWriteFailed;
  }
  f->written = true;
  f->position += length;
  return length;
}

int writeGzip(FileRecord* f, const void* data, int32_t length) {
  int n = 0;
  if (f->gz) n = gzwrite(f->gz, data, static_cast<unsigned>(length));
  else errno = EBADF;
  if (n == 0) {
    int zerr = Z_ERRNO;
    const char* message = f->gz ? gzerror(f->gz, &zerr) : "closed";
    if (zerr == Z_ERRNO) {
      const int err = errno;
      log_error("Can't gzwrite %d: errno=%d", length, err);
      errno = err;
      add_error_errno(engine_error::kGzipWriteSystem);
      f->last_error = err;
    } else {
      log_error("Can't gzwrite %d: %s", length, message ? message : "");
      add_error(engine_error::kGzipWriteZlib);
    }
    return status::kWriteFailed;
  }
  f->written = true;
  f->position += n;
  return n;
}

}  // namespace

// ---- Raw descriptor I/O ----

uint32_t mode_bits(const char* mode) {
  if (!mode) {
    log_error("%s: NULL mode given", "mode_bits");
    return O_RDONLY | kBinaryFlag;
  }
  uint32_t access;
  uint32_t further;
  switch (mode[0]) {
    case 'r': access = O_RDONLY; further = 0; break;
    case 'R': access = O_RDONLY; further = O_CREAT; break;
    case 'w': access = O_WRONLY; further = O_CREAT | O_TRUNC; break;
    case 'W': access = O_WRONLY; further = 0; break;
    case 'a': access = O_WRONLY; further = O_CREAT | O_APPEND; break;
    default:
      log_error("%s: Unknown mode character", "mode_bits");
      return O_RDONLY | kBinaryFlag;
  }
  if (mode[1] == '+' || (mode[1] == 'b' && mode[2] == '+')) access = O_RDWR;
  uint32_t flags = access | further;
  if (std::strchr(mode + 1, 'b')) flags |= kBinaryFlag;
  return flags;
}

int64_t xpread(int fd, void* buffer, size_t length, int64_t position) {
  ssize_t n = preadRetry(fd, buffer, length, position);
  tLastReadInjected = false;
  if (gInjectedErrors.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> lock(gInjectErrorMutex);
    const int count = gInjectedErrors.load(std::memory_order_relaxed);
    if (count > 0) {
      gInjectedErrors.store(count - 1, std::memory_order_relaxed);
      n = -1;
      errno = EIO;
      tLastReadInjected = true;
    }
  }
  if (gInjectedDelays.load(std::memory_order_relaxed) > 0) {
    const int err = errno;
    std::unique_lock<std::mutex> lock(gInjectDelayMutex);
    if (gInjectedDelays.load(std::memory_order_relaxed) > 0) {
      const int ms = gInjectedDelayMs;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      lock.lock();
      const int count = gInjectedDelays.load(std::memory_order_relaxed);
      if (count > 0) gInjectedDelays.store(count - 1, std::memory_order_relaxed);
    }
    errno = err;
  }
  if (n == -1) {
    const int err = errno;
    log_error("%s: Can't pread %lu: %s (%d)", "xpread", static_cast<unsigned long>(length),
              errorText(err).c_str(), err);
    errno = err;
  }
  return static_cast<int64_t>(n);
}

int64_t xpwrite(int fd, const void* data, size_t length, int64_t position) {
  const ssize_t n = sys_pwrite_retry(fd, data, length, position);
  if (n == -1) {
    const int err = errno;
    log_error("%s: Can't write %lu: %d", "xpwrite", static_cast<unsigned long>(length), err);
    add_error(engine_error::kPositionedWrite);
    errno = err;
    return status::kWriteFailed;
  }
  return static_cast<int64_t>(n);
}

// ---- Opening and freeing ----

FileRecord* file_new(const char* path) {
  auto* f = new (std::nothrow) FileRecord;
  if (!f) return nullptr;
  if (path) {
    f->path = strdup(path);
    if (!f->path) {
      delete f;
      return nullptr;
    }
  }
  return f;
}

FileRecord* file_open(const char* path, const char* mode, int kind) {
  return file_open_into(nullptr, path, mode, kind, 0, -1);
}

FileRecord* file_open_descriptor(int fd, const char* name, int32_t blockSize) {
  if (fd < 0) return nullptr;
  FileRecord* f = file_new(name);
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  storeMode(f, "rb");
  f->kind = FILE_KIND_CACHED;
  f->open_flags = mode_bits("rb");
  f->fd = fd;
  if (!allocateCache(f, blockSize)) {
    closeHandle(f);
    destroyRecord(f);
    return nullptr;
  }
  return f;
}

FileRecord* file_open_into(FileRecord* record, const char* path, const char* mode, int kind,
                       int32_t blockSize, int fd) {
  // Nothing is created or changed for a call that cannot open anything.
  if (!path || !isKnownKind(kind)) return nullptr;

  // A virtual file that opens the path itself stands in for the real file system entirely.
  // A record already bound (by its owner, or on an earlier open) keeps its virtual file.
  std::shared_ptr<VirtualFile> vf = record && record->vf ? record->vf : vfile_lookup(path);
  const bool virtualOpen = vf && vf->ops && vf->ops->open;

  if (!virtualOpen && mode && mode[0] == 'R') {
    struct stat st {};
    if (u8_stat(path, &st) != 0 && errno == ENOENT) {
      const int created = u8_open(path, O_CREAT | O_WRONLY);
      if (created >= 0) ::close(created);
    }
  }

  const bool allocated = record == nullptr;
  if (allocated) {
    record = new (std::nothrow) FileRecord;
    if (!record) return nullptr;
  } else if (record->fd != -1 || record->stream || record->gz) {
    // Opening an open record again: its handle would leak.
    closeHandle(record);
  }
  FileRecord* f = record;
  auto fail = [&]() -> FileRecord* {
    if (allocated) destroyRecord(f);
    return nullptr;
  };

  storeMode(f, mode);
  f->kind = static_cast<uint8_t>(kind);
  if (f->path != path) {
    char* copy = strdup(path);
    if (!copy) return fail();
    std::free(f->path);
    f->path = copy;
  }
  f->open_flags = mode_bits(mode);
  f->written = false;
  f->write_failed = false;
  f->skip_sync = false;

  f->vf = std::move(vf);
  if (virtualOpen) {
    FileRecord* result = f->vf->ops->open(f, mode, kind);
    if (!result) return fail();
    return result;
  }

  switch (kind) {
    case FILE_KIND_FD:
    case FILE_KIND_CACHED: {
      const uint32_t flags =
          kind == FILE_KIND_CACHED ? cachedOpenFlags(f->open_flags) : f->open_flags;
      f->fd = fd >= 0 ? fd : xopen(f, path, flags, 0666);
      if (f->fd < 0) {
        f->fd = -1;
        return fail();
      }
      if (f->open_flags & O_APPEND) f->position = xlseek(f->fd);
      if (kind == FILE_KIND_CACHED && !allocateCache(f, blockSize)) {
        ::close(f->fd);
        f->fd = -1;
        return fail();
      }
      break;
    }
    case FILE_KIND_STREAM: {
      FILE* stream = openStream(f, path, false);
      if (!stream || !setUpStream(f, stream)) return fail();
      break;
    }
    case FILE_KIND_GZIP: {
      f->fd = xopen(f, path, f->open_flags, 0666);
      if (f->fd < 0) {
        f->fd = -1;
        return fail();
      }
      f->gz = gzdopen(f->fd, f->normalized_mode);
      if (!f->gz) {
        log_error("Can't open gzip stream on %s mode %s", path, f->normalized_mode);
        ::close(f->fd);
        f->fd = -1;
        return fail();
      }
      f->position = 0;
      break;
    }
  }
  return f;
}

int file_reopen(FileRecord* f, const char* mode, int kind) {
  if (!f) return status::kNoScan;
  if (const VirtualFileOps* ops = opsOf(f); ops && ops->reopen) return ops->reopen(f, mode, kind);
  if (f->fd != -1) {
    log_error("file_reopen: already open");
    return status::kAlreadyOpen;
  }
  if (mode) {
    return file_open_into(f, f->path, mode, kind, f->block_size, -1) == f ? status::kOk
                                                                       : status::kFailed;
  }
  if (!f->path) return status::kFailed;
  // The file was truncated when it was first opened; opening it again must not destroy
  // what was written since.
  const uint32_t flags = f->open_flags & ~static_cast<uint32_t>(O_TRUNC);
  f->written = false;
  f->write_failed = false;
  switch (f->kind) {
    case FILE_KIND_FD:
    case FILE_KIND_CACHED: {
      const uint32_t openFlags = f->kind == FILE_KIND_CACHED ? cachedOpenFlags(flags) : flags;
      const int fd = xopen(f, f->path, openFlags, 0666);
      if (fd < 0) return status::kFailed;
      f->fd = fd;
      if (f->kind == FILE_KIND_CACHED) {
        emptyCache(f);
        f->position = 0;
      }
      return status::kOk;
    }
    case FILE_KIND_STREAM: {
      const uint32_t saved = f->open_flags;
      f->open_flags = flags;
      FILE* stream = openStream(f, f->path, true);
      f->open_flags = saved;
      if (!stream || !setUpStream(f, stream)) return status::kFailed;
      return status::kOk;
    }
    default:
      return status::kFailed;
  }
}

int file_close(FileRecord* f) {
  if (!f) return status::kNoScan;
  if (const VirtualFileOps* ops = opsOf(f); ops && ops->close) {
    ops->close(f);
    return status::kOk;
  }
  if (f->fd == -1 && !f->stream && !f->gz) return status::kOk;
  return closeHandle(f);
}

int file_free(FileRecord** pointer) {
  if (!pointer || !*pointer) return status::kOk;
  FileRecord* f = *pointer;
  if (f->free_lock_owner) {
    log_error("can't free file");
    return status::kFailed;
  }
  if (const VirtualFileOps* ops = opsOf(f); ops && ops->free) {
    ops->free(pointer);
    return status::kOk;
  }
  const int rc = closeHandle(f);
  destroyRecord(f);
  *pointer = nullptr;
  return rc;
}

int file_free_and_delete(FileRecord** pointer) {
  if (!pointer || !*pointer) return status::kOk;
  if ((*pointer)->path) u8_unlink((*pointer)->path);
  return file_free(pointer);
}

void file_set_free_lock(FileRecord* f, void* owner) {
  if (!f) return;
  if (f->free_lock_owner) {
    log_error("file already free locked");
    return;
  }
  f->free_lock_owner = owner;
}

int file_free_locked(FileRecord** pointer, void* owner) {
  if (!pointer || !*pointer) return status::kOk;
  FileRecord* f = *pointer;
  if (f->free_lock_owner && f->free_lock_owner != owner) {
    log_error("file bad free lock");
    return status::kFailed;
  }
  f->free_lock_owner = nullptr;
  return file_free(pointer);
}

// ---- Reading ----

int file_read(FileRecord* f, void* buffer, int32_t length, int64_t endLimit) {
  if (!f) {
    log_error("file_read f = 0");
    return status::kFailed;
  }
  if (f->vf) {
    const VirtualFileOps* ops = f->vf->ops;
    if (!ops) log_error("file_read f->vf->ops = 0, name=%s", pathText(f));
    else if (ops->read) return ops->read(f, buffer, length);
  }
  if (!buffer || length < 0 || f->position < 0) return status::kFailed;
  if (length == 0) return 0;
  if (f->position > INT64_MAX - length) return status::kOutOfRange;
  switch (f->kind) {
    case FILE_KIND_FD: return readDescriptor(f, buffer, length);
    case FILE_KIND_STREAM: return readStream(f, buffer, length);
    case FILE_KIND_GZIP: return readGzip(f, buffer, length);
    case FILE_KIND_CACHED: return readCached(f, buffer, length, endLimit);
    default: return status::kBadArgument;
  }
}

int file_read_next(FileRecord* f, void* buffer, int32_t length) {
  return file_read(f, buffer, length, -1);
}

int file_pread(FileRecord* f, void* buffer, int32_t length, int64_t position) {
  const int rc = file_seek(f, position);
  if (rc < 0) return rc;
  return file_read_next(f, buffer, length);
}

int file_read_full(FileRecord* f, void* buffer, int32_t length) {
  if (length < 0) return status::kFailed;
  // A raw read may deliver less than asked before the end (a device, a request above the
  // kernel's single-read limit); only the end of data or an error makes the read short.
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  do {
    const int n = file_read(f, out ? out + done : nullptr, length - done, -1);
    if (n < 0) return n;
    if (n == 0) break;
    done += n;
  } while (done < length);
  return done == length ? status::kOk : status::kShortRead;
}

int file_pread_need(FileRecord* f, void* buffer, int32_t length, int64_t position, int32_t need) {
  if (!f) return status::kFailed;
  if (f->vf || f->kind != FILE_KIND_FD) return file_pread(f, buffer, length, position);
  if (!buffer || length < 0 || position < 0 || need < 0 || f->fd < 0) return status::kFailed;
  if (position > INT64_MAX - length) return status::kOutOfRange;
  const int64_t start = clockMs();
  const int64_t n = rawRead(f, buffer, length, position, std::min(need, length), 1);
  const int err = errno;
  if (n >= 0) {
    reportTimedReadAt(f, position, durationMs(start));
    return static_cast<int>(n);
  }
  if (tDamage.position >= 0) {
    if (gDamageUnrecorded == 0) recordUnreadable(f, engine_error::kDescriptorRead, length, position);
  } else {
    log_error("Can't read %d @ %lld from %s", length, static_cast<long long>(position), pathText(f));
    errno = err;
    add_error_errno(engine_error::kDescriptorRead);
  }
  errno = err;
  f->last_error = err;
  return -1;
}

// ---- Kernel copies ----

bool file_can_copy_out(const FileRecord* f) {
  if (!f || f->vf || f->fd < 0) return false;
  if (f->kind != FILE_KIND_FD && f->kind != FILE_KIND_CACHED) return false;
  if (f->kind == FILE_KIND_CACHED && f->cache_dirty) return false;
  return gInjectedErrors.load(std::memory_order_relaxed) <= 0 &&
         gInjectedDelays.load(std::memory_order_relaxed) <= 0;
}

// A read of [position, position + length) outside the record's own reads failed on the medium:
// the whole range is in doubt, so that the reads its caller makes instead ask the drive only
// for the sectors they need, each alone.
static void doubtFailedRange(const FileRecord* f, int64_t position, int64_t length) {
  UnreadableKey key;
  if (length > 0 && unreadable_key_of(f->fd, &key)) doubtFailedRead(f->fd, key, position, length);
}

bool file_read_damage(FileReadDamage* damage) {
  if (tDamage.position < 0) return false;
  if (damage) *damage = tDamage;
  return true;
}

void file_set_read_damage(const FileReadDamage* damage) { tDamage = damage ? *damage : FileReadDamage{}; }

bool file_range_unreadable(const FileRecord* f, int64_t position, int64_t length) {
  if (!f || length <= 0) return false;
  if (const VirtualFileOps* ops = opsOf(f)) return ops->range_unreadable && ops->range_unreadable(f, position, length);
  return failing_range_touches(f->fd, position, length, FailingLookup::kUnreadable);
}

bool file_past_reach(const FileRecord* f, int64_t position) {
  return f && !opsOf(f) && failing_reads_past_reach(f->fd, position);
}

int64_t file_unreadable_bytes() { return unreadable_total_bytes(); }

void file_forget_unreadable() {
  unreadable_forget_all();
  failing_forget_gone();
  forgetAllReadHealth();
}

void file_forget_changed_unreadable() { unreadable_forget_changed(); }

void file_forget_unreadable_at(const char* path) {
  UnreadableKey key;
  if (unreadable_any() && unreadable_key_of_path(path, &key)) unreadable_forget(key);
}

int64_t file_copy_out(FileRecord* f, int64_t position, int64_t length, int to, int64_t toPosition) {
  if (!file_can_copy_out(f) || to < 0 || position < 0 || toPosition < 0 || length < 0)
    return status::kBadArgument;
  if (length == 0) return 0;
  // The kernel's copy would ask the drive for a range in doubt again, and for its neighbours
  // in one large piece: such a range is copied through the record's own reads, which ask
  // only what they need.
  if (failing_range_touches(f->fd, position, length, FailingLookup::kUnreadableOrDoubt)) return status::kBadArgument;
  if (readsGone(f->fd)) {
    errno = ENXIO;
    return -1;
  }
  loff_t from = position;
  loff_t into = toPosition;
  const int64_t start = clockMs();
  ssize_t n;
  do {
    n = ::copy_file_range(f->fd, &from, to, &into, static_cast<size_t>(length), 0);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  reportTimedReadAt(f, position, durationMs(start));
  if (n >= 0) return n;
  // The call does not serve these files here: nothing was copied, the caller copies itself.
  if (err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
      err == ETXTBSY || err == EPERM) {
    errno = err;
    return status::kBadArgument;
  }
  if (driveStoppedAnswering(f, err, position)) return -1;
  if (isMediumError(err)) doubtFailedRange(f, position, length);
  errno = err;
  return -1;
}

int file_peek(FileRecord* f, void* buffer, int32_t length, int64_t position) {
  if (!file_can_copy_out(f) || !buffer || length < 0 || position < 0) return status::kBadArgument;
  if (failing_range_touches(f->fd, position, length, FailingLookup::kUnreadable)) return status::kBadArgument;
  if (readsGone(f->fd)) {
    errno = ENXIO;
    return -1;
  }
  const int64_t start = clockMs();
  tDamage = FileReadDamage{};
  ssize_t n;
  UnreadableKey key;
  const int64_t sector = unreadable_any() ? retrySectorSize(f->fd) : 512;
  if (failing_key_of(f->fd, &key) &&
      (roundDown(position, sector) == roundDown(position + length - 1, sector) ||
       !knownIn(key, position, position + length, failing_reads_probing()).empty())) {
    // Sectors in doubt, or a single sector of a file that fails in places: asked alone, as
    // the record's own reads ask them.
    n = readAround(f, key, static_cast<uint8_t*>(buffer), length, position, length, 1);
    if (n < 0 && errno != ECANCELED && errno != ENXIO) errno = EIO;
  } else {
    n = preadRetry(f->fd, buffer, static_cast<size_t>(length), position);
    if (n < 0 && !driveStoppedAnswering(f, errno, position) && isMediumError(errno) &&
        unreadable_key_of(f->fd, &key)) {
      // Its caller reads the range again its own way: the sectors that failed are found now,
      // so that reading them again does not ask the drive.
      doubtFailedRange(f, position, length);
      n = readAround(f, key, static_cast<uint8_t*>(buffer), length, position, length, 1);
      if (n < 0 && errno != ECANCELED && errno != ENXIO) errno = EIO;
    }
  }
  const int err = errno;
  reportTimedReadAt(f, position, durationMs(start));
  errno = err;
  return n < 0 ? -1 : static_cast<int>(n);
}

// ---- Writing ----

int file_write(FileRecord* f, const void* data, int32_t length) {
  if (!f) return status::kNoScan;
  if (const VirtualFileOps* ops = opsOf(f); ops && ops->write) return ops->write(f, data, length);
  if (!data || length < 0) return status::kFailed;
  if (f->position < 0) return status::kNoScan;
  if (length == 0) return 0;
  switch (f->kind) {
    case FILE_KIND_FD: return writeDescriptor(f, data, length);
    case FILE_KIND_STREAM: return writeStream(f, data, length);
    case FILE_KIND_GZIP: return writeGzip(f, data, length);
    case FILE_KIND_CACHED: {
      if (!f->cache) return status::kBadArgument;
      // A closed record would only collect the data in its cache and drop it at the free.
      if (f->fd == -1) return status::kWriteFailed;
      const int n = writeCached(f, data, length);
      if (n > 0) f->written = true;
      return n;
    }
    default: return status::kBadArgument;
  }
}

int file_write_full(FileRecord* f, const void* data, int32_t length) {
  const int n = file_write(f, data, length);
  if (n < 0) return n;
  return n == length ? status::kOk : status::kShortWrite;
}

int file_flush_stream(FileRecord* f) {
  if (!f || f->kind != FILE_KIND_STREAM || !f->stream) return status::kOk;
  if (std::fflush(f->stream) != 0) {
    f->last_error = errno;
    std::clearerr(f->stream);
    gWriteFailed.store(1);
    return status::kWriteFailed;
  }
  return status::kOk;
}

int file_overwrite(FileRecord* f, const void* data, int32_t length) {
  if (!f) return status::kNoScan;
  if (const VirtualFileOps* ops = opsOf(f); ops && ops->overwrite)
    return ops->overwrite(f, data, length);
  if (f->kind != FILE_KIND_FD && f->kind != FILE_KIND_STREAM) return status::kBadArgument;
  if (!data || length < 0) return status::kFailed;
  if (f->position < 0) return status::kNoScan;
  if (length == 0) return 0;
  if (f->kind == FILE_KIND_FD) {
    const int64_t n = xpwrite(f->fd, data, static_cast<size_t>(length), f->position);
    if (n < 0) {
      f->last_error = errno;
      return static_cast<int>(n);
    }
    f->written = true;
    return static_cast<int>(n);
  }
  if (!f->stream) return status::kWriteFailed;
  std::fflush(f->stream);
  const size_t n = std::fwrite(data, 1, static_cast<size_t>(length), f->stream);
  std::fflush(f->stream);
  // The stream moved with the write; put it back where the record says it is.
  ::fseeko(f->stream, f->position, SEEK_SET);
  if (n < static_cast<size_t>(length)) {
    const int err = errno != 0 ? errno : EIO;
    log_error("Can't write %zu x %zu: %d", static_cast<size_t>(1), static_cast<size_t>(length), err);
    f->last_error = err;
    std::clearerr(f->stream);
    return status::kWriteFailed;
  }
  f->written = true;
  return length;
}

// ---- Position and size ----

int file_seek(FileRecord* f, int64_t position) {
  if (!f || position < 0) return status::kNoScan;
  if (const VirtualFileOps* ops = opsOf(f); ops && ops->seek) return ops->seek(f, position);
  switch (f->kind) {
    case FILE_KIND_STREAM:
      if (f->stream) {
        const int rc = ::fseeko(f->stream, static_cast<off_t>(position), SEEK_SET);
        if (rc < 0) return rc;
      }
      break;
    case FILE_KIND_GZIP:
      if (f->gz && gzseek(f->gz, static_cast<z_off_t>(position), SEEK_SET) == -1)
        return status::kOutOfRange;
      break;
    case FILE_KIND_FD:
    case FILE_KIND_CACHED:
      break;
    default:
      return status::kBadArgument;
  }
  f->position = position;
  return status::kOk;
}

int file_seek_write(FileRecord* f, int64_t position) { return file_seek(f, position); }

int file_skip(FileRecord* f, int64_t delta) {
  if (!f) return status::kNoScan;
  int64_t target;
  if (__builtin_add_overflow(f->position, delta, &target)) return status::kOutOfRange;
  return file_seek(f, target);
}

int64_t file_tell(FileRecord* f) {
  if (!f) return status::kNoScan;
  if (const VirtualFileOps* ops = opsOf(f); ops && ops->tell) return ops->tell(f);
  return isKnownKind(f->kind) ? f->position : status::kBadArgument;
}

int64_t file_length(FileRecord* f) {
  if (!f) return status::kNoScan;
  if (const VirtualFileOps* ops = opsOf(f); ops && ops->size) return ops->size(f);
  if (!file_is_open(f)) {
    if (!f->path || !f->path[0]) return status::kFailed;
    return path_file_size(f->path);
  }
  // Data still held in the record counts: the size is that of the file as written so far.
  if (f->kind == FILE_KIND_STREAM && f->stream) std::fflush(f->stream);
  if (f->kind == FILE_KIND_CACHED && f->cache_dirty && file_flush(f) < 0) f->write_failed = true;
  return fd_file_size(f->fd);
}

int file_truncate(FileRecord* f, int64_t size) {
  if (!f) return status::kNoScan;
  int fd;
  switch (f->kind) {
    case FILE_KIND_CACHED:
      if (f->cache_dirty && file_flush(f) < 0) f->write_failed = true;
      [[fallthrough]];
    case FILE_KIND_FD:
      fd = f->fd;
      break;
    case FILE_KIND_STREAM:
      if (f->stream) std::fflush(f->stream);
      fd = f->stream ? ::fileno(f->stream) : -1;
      break;
    default:
      return status::kBadArgument;
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return errno;
  // Cached bytes past the new end are gone from the file.
  if (f->kind == FILE_KIND_CACHED) emptyCache(f);
  return status::kOk;
}

int file_drop_device_pages(FileRecord* f) {
  if (!f || f->fd < 0) return 0;
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return errno;
  if (!S_ISBLK(st.st_mode)) return 0;
  // Clean pages only: the record reads, and a writer of the device syncs what it wrote.
  return ::posix_fadvise(f->fd, 0, 0, POSIX_FADV_DONTNEED);
}

// ---- Queries ----

int file_is_open(FileRecord* f) {
  if (!f) return 0;
  if (const VirtualFileOps* ops = opsOf(f); ops && ops->is_open) return ops->is_open(f);
  return f->fd != -1 ? 1 : 0;
}

int file_fileno(FileRecord* f) {
  if (!f) return status::kNoScan;
  return isKnownKind(f->kind) ? f->fd : status::kBadArgument;
}

const char* file_path(FileRecord* f) { return f ? f->path : nullptr; }

int file_errno(FileRecord* f) {
  if (!f) return 0;
  if (const VirtualFileOps* ops = opsOf(f); ops && ops->last_error) return ops->last_error(f);
  return f->last_error;
}

int file_write_error() { return gWriteFailed.load(); }
void file_clear_write_error() { gWriteFailed.store(0); }

// ---- Slow reads and test hooks ----

void file_set_slow_read_callback(FileSlowReadCallback callback) {
  std::lock_guard<std::mutex> lock(gSlowMutex);
  gSlowCallback = std::move(callback);
  gHaveSlowCallback.store(static_cast<bool>(gSlowCallback), std::memory_order_release);
}

FileFailedReadsUnreported::FileFailedReadsUnreported() { ++gFailuresUnreported; }
FileFailedReadsUnreported::~FileFailedReadsUnreported() { --gFailuresUnreported; }

FileReadDamageUnrecorded::FileReadDamageUnrecorded() { ++gDamageUnrecorded; }
FileReadDamageUnrecorded::~FileReadDamageUnrecorded() { --gDamageUnrecorded; }

void file_set_slow_read_threshold(int32_t milliseconds) {
  std::lock_guard<std::mutex> lock(gSlowMutex);
  gSlowThreshold = milliseconds;
}

void xpread_inject_errors(int count) {
  std::lock_guard<std::mutex> lock(gInjectErrorMutex);
  gInjectedErrors.store(std::max(count, 0));
}

void xpread_inject_delays(int count, int milliseconds) {
  std::lock_guard<std::mutex> lock(gInjectDelayMutex);
  gInjectedDelayMs = std::max(milliseconds, 0);
  gInjectedDelays.store(std::max(count, 0));
}

// ---- gzip on UTF-8 paths ----

gzFile_s* gzopen_utf8(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  int flags;
  switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return nullptr;
  }
  if (std::strchr(mode, 'x')) flags |= O_EXCL;
  const int fd = u8_open(path, flags);
  if (fd < 0) return nullptr;
  gzFile gz = gzdopen(fd, mode);
  if (!gz) ::close(fd);
  return gz;
}

gzFile_s* gzopen_u8(const norvale::u8string& path, const char* mode) {
  try {
    return gzopen_utf8(path.c_str(), mode);
  } catch (...) {
    return nullptr;
  }
}

void file_skip_sync(FileRecord* record) {
  if (record) record->skip_sync = true;
}
