// The chunked copy of a clone and its four visiting orders. See clone.h.
#include "backend/engine/clone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "backend/drive_ops/drive_system.h"
#include "backend/media/media.h"
#include "common/file_layer.h"
#include "common/files.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/c_helpers.h"
#include "common/error_list.h"
#include "common/progress.h"
#include "common/progress_info.h"
#include "common/status.h"

namespace {

// The clone source device and the detached flag, shared with the device-notification thread.
std::mutex g_sourceMutex;
std::string g_sourceDevice;
std::atomic<bool> g_detached{false};
std::atomic<int64_t> g_slowMicros{kCloneSlowReadMicros};

constexpr size_t kSourceDeviceMax = 255;
constexpr size_t kLoggedRangesMax = 64;

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct ChunkResult {
  bool readError = false;
  bool slow = false;
};

// One thread that runs one task at a time for its owner: the owner hands a task over and
// later waits for its result (a count). The thread lives as long as the object, so the kernel's
// accounting of the writes made on it (how often a writer is slowed down for the cache's
// sake) is that of one steady writer, not of a new thread per task.
class TaskThread {
public:
  TaskThread() = default;
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;
  ~TaskThread() { stop(); }

  // Runs task on the thread; the task handed over before must have been finished. False,
  // with nothing started, when no thread can be had.
  bool start(std::function<int64_t()> task) {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = std::move(task);
    busy_ = true;
    changed_.notify_all();
    return true;
  }
  // Waits for the task handed over last: its result.
  int64_t finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return result_;
  }
  // Finishes the task under way and ends the thread.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }

private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return busy_ || quit_; });
      if (!busy_) return;
      std::function<int64_t()> task = std::move(task_);
      lock.unlock();
      const int64_t result = task();
      lock.lock();
      result_ = result;
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<int64_t()> task_;
  bool busy_ = false;
  bool quit_ = false;
  int64_t result_ = 0;
  std::thread thread_;
};

struct CloneJob {
  Media* source = nullptr;
  std::string sourcePath;
  std::string destinationPath;
  uint8_t* buffer = nullptr;
  uint8_t* runBuffer = nullptr;  // kLongestRun bytes, for the straight order (may be null)
  // A second run buffer: while one run is written from it, the next is read into runBuffer
  // (may be null: runs are then written before the next is read).
  uint8_t* spareRunBuffer = nullptr;
  // Writes the runs; while one is under way (runPending, of pendingLength bytes at
  // pendingAt) it alone uses `out`, until it is finished (finishRunWrite).
  TaskThread runWriter;
  bool runPending = false;
  int64_t pendingAt = 0;
  int32_t pendingLength = 0;
  bool kernelReadAhead = false;  // the kernel reads ahead on its own (during runs only)
  // The longest run the next one may be: it doubles with every run that reads whole, up to
  // kLongestRun, and is back to kQuietRunSize after any trouble.
  int32_t runAllowance = 0;
  // Runs are read and written around the kernel's cache (O_DIRECT on both descriptors):
  // both offsets are aligned for it and neither side has refused it so far.
  bool directRuns = false;
  bool directNow = false;  // both descriptors are in that mode now (during runs only)
  // Set by the writer thread when the destination refused a run around the cache; read only
  // after the write was finished.
  bool directWriteRefused = false;
  int32_t chunk = kCloneChunkSize;
  int32_t strategy = kCloneSegment;
  uint8_t fill = 0;
  bool create = false;
  int64_t sourceStart = 0, sourceStop = 0;
  int64_t destinationStart = 0, destinationStop = 0;
  int64_t length = 0;
  uint32_t sectorSize = 512;
  FileRecord* in = nullptr;
  FileRecord* out = nullptr;
  CloneReport report;
  // Chunks (relative offset, length) whose read failed in part: the sector pass reads them
  // again.
  std::vector<std::pair<int64_t, int64_t>> troubled;
  // What the destination has not taken so far: start -> end, relative, disjoint. A write
  // that fails adds its range; the sector pass's writes that land take theirs out again.
  std::map<int64_t, int64_t> unwritten;
  // Chunks read without trouble since the last read error or slow read: only a source that
  // reads well is asked to read ahead, so a failing area is never read more than asked.
  int64_t quietChunks = 0;

  ~CloneJob() {
    runWriter.stop();
    file_free(&in);
    file_free(&out);
    if (buffer) TL::drive_free_aligned(buffer);
    if (runBuffer) TL::drive_free_aligned(runBuffer);
    if (spareRunBuffer) TL::drive_free_aligned(spareRunBuffer);
  }
};

// Asks the kernel to start reading the next window of the source, [from, to) relative, while
// the current chunk is copied: one chunk at a time is too little to keep a drive busy.
constexpr int64_t kReadAheadWindow = 4 << 20;
constexpr int64_t kQuietBeforeReadAhead = 16;
// While the source reads well, the straight order copies this many bytes per request (a
// multiple of the chunk, dividing the read-ahead window): small requests cost a drive and
// the kernel a good part of their speed. After any trouble it is back to single chunks.
constexpr int32_t kQuietRunSize = 1 << 20;
static_assert(kQuietRunSize % kCloneChunkSize == 0 && kReadAheadWindow % kQuietRunSize == 0);
// Runs grow while the source keeps reading well: a request of several megabytes is split by
// the kernel into requests the drive works on side by side, and costs one call. The first
// run after trouble is kQuietRunSize again, so a failing area is never read in large pieces.
constexpr int32_t kLongestRun = 8 << 20;
static_assert(kLongestRun % kQuietRunSize == 0);
// Runs around the cache start at offsets aligned to this (and to the sector size) on both
// sides; their buffers are aligned to the largest sector size taken.
constexpr int64_t kDirectAlignment = 4096;
constexpr size_t kRunBufferAlignment = 65536;

void readAhead(CloneJob& job, int64_t from, int64_t to) {
  from = std::max<int64_t>(from, 0);
  to = std::min(to, job.length);
  if (job.quietChunks < kQuietBeforeReadAhead || to <= from) return;
  ::posix_fadvise(file_fileno(job.in), job.sourceStart + from, to - from, POSIX_FADV_WILLNEED);
}

// Reads n bytes at the relative offset into the buffer; the count read (0 on failure).
int64_t readAt(CloneJob& job, int64_t x, int32_t n, uint8_t* into = nullptr) {
  if (file_seek(job.in, job.sourceStart + x) != 0) return 0;
  const int r = file_read(job.in, into ? into : job.buffer, n, -1);
  return r < 0 ? 0 : r;
}

// Writes n bytes of data at the relative offset: the count written (0 when nothing was).
int64_t writeAt(CloneJob& job, int64_t x, const uint8_t* data, int32_t n) {
  if (file_seek(job.out, job.destinationStart + x) != 0) return 0;
  const int written = file_write(job.out, data, n);
  return written < 0 ? 0 : std::min(written, n);
}

// Takes [from, to) out of the unwritten ranges (written: true) or adds it.
void markWritten(CloneJob& job, int64_t from, int64_t to, bool written) {
  if (to <= from) return;
  std::map<int64_t, int64_t>& ranges = job.unwritten;
  // Every range that overlaps or touches [from, to) is taken out: a written range keeps
  // its parts outside, an unwritten one merges with it.
  auto it = ranges.upper_bound(from);
  if (it != ranges.begin() && std::prev(it)->second >= from) --it;
  int64_t start = from, end = to;
  std::vector<std::pair<int64_t, int64_t>> kept;
  while (it != ranges.end() && it->first <= to) {
    if (written) {
      if (it->first < from) kept.emplace_back(it->first, from);
      if (it->second > to) kept.emplace_back(to, it->second);
    } else {
      start = std::min(start, it->first);
      end = std::max(end, it->second);
    }
    it = ranges.erase(it);
  }
  if (written)
    ranges.insert(kept.begin(), kept.end());
  else
    ranges[start] = end;
}

// The result of writing n bytes at x that wrote `written`: a short write is a write error,
// and what it left out is unwritten.
void noteWrite(CloneJob& job, int64_t x, int32_t n, int64_t written) {
  if (written >= n) return;
  ++job.report.writeErrors;
  markWritten(job, x + written, x + n, false);
}

// Waits for the run being written, counting what it did not write; the destination is then
// this thread's again.
void finishRunWrite(CloneJob& job) {
  if (!job.runPending) return;
  job.runPending = false;
  noteWrite(job, job.pendingAt, job.pendingLength, job.runWriter.finish());
}

// Sets or clears O_DIRECT on a descriptor; false when it can't be changed (a file system
// without direct I/O refuses the flag).
bool setDirect(FileRecord* record, bool on) {
  const int fd = file_fileno(record);
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0) return false;
  const int wanted = on ? flags | O_DIRECT : flags & ~O_DIRECT;
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Both descriptors around the kernel's cache, for runs: the data goes from the drive into
// the run buffer and from there to the destination, with no copy into the cache on either
// side, no read-ahead of what is read anyway, and only the drive's own cache left for the
// final flush. Never while a run is being written. False, with both back in the cache and
// runs no longer tried that way, when a descriptor refuses it.
bool enterDirect(CloneJob& job) {
  if (job.directNow) return true;
  if (!job.directRuns) return false;
  if (setDirect(job.in, true) && setDirect(job.out, true)) {
    job.directNow = true;
    return true;
  }
  setDirect(job.in, false);
  setDirect(job.out, false);
  job.directRuns = false;
  return false;
}

// Back through the cache (single chunks and sectors need not be aligned); the run being
// written, if any, is finished first.
void leaveDirect(CloneJob& job) {
  if (!job.directNow) return;
  finishRunWrite(job);
  job.directNow = false;
  if (!setDirect(job.in, false) || !setDirect(job.out, false)) job.directRuns = false;
}

// A run's write on the writer thread (or in place): the count written. A destination that
// takes the flag but refuses the transfer around the cache (EINVAL) gets it through the
// cache, and runs go through the cache from then on; the final flush covers it.
int64_t writeRunAt(CloneJob& job, int64_t x, const uint8_t* data, int32_t n) {
  const int64_t written = writeAt(job, x, data, n);
  if (written != 0 || !job.directNow || errno != EINVAL) return written;
  job.directWriteRefused = true;
  return setDirect(job.out, false) ? writeAt(job, x, data, n) : 0;
}

// Writes the run of n bytes just read into runBuffer at x: on a thread of its own while the
// next run is read into the other buffer, so that the source and the destination are both
// kept busy; in place when there is no second buffer or no thread.
void writeRun(CloneJob& job, int64_t x, int32_t n) {
  finishRunWrite(job);
  if (job.directWriteRefused && job.directRuns) {
    job.directRuns = false;
    leaveDirect(job);
  }
  const uint8_t* data = job.runBuffer;
  if (job.spareRunBuffer &&
      job.runWriter.start([&job, x, data, n] { return writeRunAt(job, x, data, n); })) {
    job.runPending = true;
    job.pendingAt = x;
    job.pendingLength = n;
    std::swap(job.runBuffer, job.spareRunBuffer);
    return;
  }
  noteWrite(job, x, n, writeRunAt(job, x, job.runBuffer, n));
}

// The step every strategy takes for a chunk of n bytes at relative offset x. keepOne: a
// read of a single byte counts as read (bisect, segment); otherwise one byte is no better
// than nothing.
int chunkStep(CloneJob& job, int64_t x, int32_t n, bool keepOne, ChunkResult* result) {
  if (progress_cancel_requested()) return status::kCancelled;
  progress_set_blocks((job.sourceStart + x) / 512);
  const int64_t started = nowMicros();
  const int64_t r = readAt(job, x, n);
  const int64_t took = nowMicros() - started;
  result->slow = took >= g_slowMicros.load();
  result->readError = r != n;
  job.quietChunks = result->slow || result->readError ? 0 : job.quietChunks + 1;
  if (r == n) {
    progress_add_value(0, n);
    job.report.goodBytes += n;
  } else {
    ++job.report.readErrors;
    const int64_t kept = r <= (keepOne ? 0 : 1) ? 0 : r;
    std::memset(job.buffer + kept, job.fill, static_cast<size_t>(n - kept));
    progress_add_value(0, kept);
    progress_add_value(1, n - kept);
    job.report.goodBytes += kept;
    job.report.badBytes += n - kept;
    job.troubled.emplace_back(x + kept, n - kept);
  }
  noteWrite(job, x, n, writeAt(job, x, job.buffer, n));
  job.report.bytesDone += n;
  return status::kOk;
}

// The kernel's own read-ahead of the source, on only while runs are read through the cache.
void setKernelReadAhead(CloneJob& job, bool on) {
  if (job.kernelReadAhead == on) return;
  ::posix_fadvise(file_fileno(job.in), 0, 0, on ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
  job.kernelReadAhead = on;
}

// The length of the run the straight order may ask for at x (a multiple of kQuietRunSize),
// or 0: the longest that the allowance, the alignment of x and the rest of the copy permit.
int32_t runLength(const CloneJob& job, int64_t x) {
  if (job.quietChunks < kQuietBeforeReadAhead || job.length - x < kQuietRunSize) return 0;
  int32_t n = std::max(job.runAllowance, kQuietRunSize);
  while (n > kQuietRunSize && (x % n != 0 || job.length - x < n)) n /= 2;
  return n;
}

// One request of a whole run of chunks at x (a multiple of kQuietRunSize), for a source that
// has read well so far: the bytes of the run when it read whole and was written, 0 when
// there was none. A run that reads short keeps nothing; its chunks are then visited one by
// one, as after any trouble, and only those are ever read more than once. Runs go around the
// kernel's cache where both sides take that, otherwise the kernel reads ahead on its own
// during runs; the first run that fails, or the end of them, goes back to the cache without
// read-ahead.
int32_t quietRun(CloneJob& job, int64_t x) {
  const int32_t n = runLength(job, x);
  if (n == 0) {
    leaveDirect(job);
    setKernelReadAhead(job, false);
    return 0;
  }
  if (!enterDirect(job)) setKernelReadAhead(job, true);
  progress_set_blocks((job.sourceStart + x) / 512);
  if (readAt(job, x, n, job.runBuffer) != n) {
    // A source that takes the flag but not a transfer around the cache: runs through it.
    if (job.directNow && job.in->last_error == EINVAL) job.directRuns = false;
    job.quietChunks = 0;
    job.runAllowance = kQuietRunSize;
    leaveDirect(job);
    setKernelReadAhead(job, false);
    return 0;
  }
  progress_add_value(0, n);
  job.report.goodBytes += n;
  job.quietChunks += n / job.chunk;
  job.runAllowance = std::min(kLongestRun, 2 * std::max(job.runAllowance, kQuietRunSize));
  writeRun(job, x, n);
  job.report.bytesDone += n;
  return n;
}

int cloneStraight(CloneJob& job) {
  log_info("Copying %lld bytes from %s to %s", static_cast<long long>(job.length),
           log_name(job.sourcePath).c_str(), log_name(job.destinationPath).c_str());
  int rc = status::kOk;
  int64_t x = 0;
  while (x < job.length) {
    progress_set_pos(x);
    if (progress_cancel_requested()) {
      rc = status::kCancelled;
      break;
    }
    // Runs read around the cache read nothing ahead: the cache would only hold a second copy.
    if (x % kReadAheadWindow == 0 && !job.directRuns)
      readAhead(job, x + kReadAheadWindow, x + 2 * kReadAheadWindow);
    if (x % kQuietRunSize == 0 && job.runBuffer) {
      if (const int32_t run = quietRun(job, x); run > 0) {
        x += run;
        continue;
      }
    }
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(job.chunk, job.length - x));
    finishRunWrite(job);
    leaveDirect(job);
    ChunkResult result;
    rc = chunkStep(job, x, n, false, &result);
    if (rc != 0) break;
    x += n;
  }
  finishRunWrite(job);
  leaveDirect(job);
  log_info("Copied %lld bytes with %d read errors, %d write errors",
           static_cast<long long>(job.report.bytesDone), job.report.readErrors,
           job.report.writeErrors);
  return rc;
}

int cloneReverse(CloneJob& job) {
  log_info("Reverse copying %lld bytes from %s to %s", static_cast<long long>(job.length),
           log_name(job.sourcePath).c_str(), log_name(job.destinationPath).c_str());
  int rc = status::kOk;
  // Chunks are aligned at the start of the range, so the last one holds the remainder.
  const int64_t chunks = job.length == 0 ? 0 : (job.length - 1) / job.chunk + 1;
  for (int64_t k = chunks - 1; k >= 0; --k) {
    progress_set_pos(job.report.bytesDone);
    const int64_t x = k * job.chunk;
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(job.chunk, job.length - x));
    if (x % kReadAheadWindow == 0) readAhead(job, x - 2 * kReadAheadWindow, x - kReadAheadWindow);
    ChunkResult result;
    rc = chunkStep(job, x, n, false, &result);
    if (rc != 0) break;
  }
  log_info("Reverse copied %lld bytes with %d read errors, %d write errors",
           static_cast<long long>(job.report.bytesDone), job.report.readErrors,
           job.report.writeErrors);
  return rc;
}

// Copies one work item from its start until a chunk has trouble (a read error or a slow
// read); *copied gets the bytes copied, the troubled chunk included.
int copyRange(CloneJob& job, const CloneRange& range, int64_t* copied) {
  *copied = 0;
  if (range.length <= 0) return status::kFailed;
  const int64_t x0 = range.source - job.sourceStart;
  while (*copied < range.length) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(job.chunk, range.length - *copied));
    const int64_t x = x0 + *copied;
    if (x % kReadAheadWindow == 0)
      readAhead(job, std::min(x + kReadAheadWindow, x0 + range.length),
                std::min(x + 2 * kReadAheadWindow, x0 + range.length));
    ChunkResult result;
    const int rc = chunkStep(job, x, n, true, &result);
    if (rc != 0) return rc;
    if (result.slow) ++job.report.slowReads;
    *copied += n;
    progress_add(n);
    if (result.readError || result.slow) break;
  }
  return status::kOk;
}

// The rest of an item after copied bytes, as the near and the far part (the far part
// empty when the rest is one chunk or less).
void splitRest(const CloneJob& job, const CloneRange& range, int64_t copied, CloneRange* near,
               CloneRange* far) {
  const int64_t rest = range.length - copied;
  const int64_t q = (rest - 1) / job.chunk + 1;
  *near = {range.source + copied, range.destination + copied, rest};
  *far = {};
  if (q >= 2) {
    const int64_t half = (q / 2) * job.chunk;
    near->length = half;
    *far = {near->source + half, near->destination + half, rest - half};
  }
}

int cloneBisect(CloneJob& job) {
  log_info("Bisection cloning %lld bytes from %s to %s", static_cast<long long>(job.length),
           log_name(job.sourcePath).c_str(), log_name(job.destinationPath).c_str());
  std::vector<CloneRange> work{{job.sourceStart, job.destinationStart, job.length}};
  int rc = status::kOk;
  while (!work.empty()) {
    const CloneRange range = work.back();
    work.pop_back();
    int64_t copied = 0;
    rc = copyRange(job, range, &copied);
    if (rc != 0) break;
    if (copied == range.length) continue;
    CloneRange near, far;
    splitRest(job, range, copied, &near, &far);
    // The far part is taken next: after trouble the copy jumps across what is left.
    work.push_back(near);
    if (far.length > 0) work.push_back(far);
  }
  int64_t done = 0;
  progress_get_pos(&done, nullptr);
  log_info(rc == status::kCancelled ? "Bisection clone user abort after %lld bytes, %d read errors, %d write errors"
                                    : "Bisection cloned %lld bytes with %d read errors, %d write errors",
           static_cast<long long>(done), job.report.readErrors, job.report.writeErrors);
  return rc;
}

int cloneSegment(CloneJob& job) {
  log_info("Segment cloning %lld bytes from %s to %s", static_cast<long long>(job.length),
           log_name(job.sourcePath).c_str(), log_name(job.destinationPath).c_str());
  std::deque<CloneRange> work;
  const int64_t chunks = job.length <= 0 ? 0 : (job.length - 1) / job.chunk + 1;
  const int64_t segments = std::min<int64_t>(chunks, 64);
  if (segments == 0) {
    work.push_back({job.sourceStart, job.destinationStart, 0});
  } else {
    const int64_t per = chunks / segments * job.chunk;
    for (int64_t i = 0; i < segments; ++i) {
      const int64_t at = i * per;
      const int64_t length = i + 1 < segments ? per : job.length - at;
      work.push_back({job.sourceStart + at, job.destinationStart + at, length});
    }
  }
  int rc = status::kOk;
  while (!work.empty()) {
    const CloneRange range = work.front();
    work.pop_front();
    int64_t copied = 0;
    rc = copyRange(job, range, &copied);
    if (rc != 0) break;
    if (copied == range.length) continue;
    CloneRange near, far;
    splitRest(job, range, copied, &near, &far);
    // Troubled areas wait until every untouched segment has been visited.
    if (far.length > 0) work.push_back(far);
    work.push_back(near);
  }
  int64_t done = 0;
  progress_get_pos(&done, nullptr);
  log_info(rc == status::kCancelled ? "Segment clone user abort after %lld bytes, %d read errors, %d write errors"
                                    : "Segment cloned %lld bytes with %d read errors, %d write errors",
           static_cast<long long>(done), job.report.readErrors, job.report.writeErrors);
  return rc;
}

// Reads the troubled parts of chunks again, writing every sector that reads; the rest stays
// filled and is listed. A failed part is halved and each half read whole, so the readable
// sectors around a few bad ones cost a few reads, not one read each (every read of a failing
// drive may stall); parts of a few sectors are read sector by sector.
constexpr int64_t kSectorBySectorLimit = 8;

void markRescued(CloneJob& job, int64_t x, int32_t n) {
  const int64_t written = writeAt(job, x, job.buffer, n);
  // What lands now was written whole at last, whatever the chunk's own write did.
  markWritten(job, x, x + written, true);
  noteWrite(job, x, n, written);
  job.report.rescuedSectors += static_cast<int32_t>((n + job.sectorSize - 1) / job.sectorSize);
  job.report.goodBytes += n;
  job.report.badBytes -= n;
  progress_add_value(0, n);
  progress_add_value(1, -n);
}

void markUnreadable(CloneJob& job, int64_t x, int64_t next) {
  std::vector<std::pair<int64_t, int64_t>>& bad = job.report.unreadable;
  if (!bad.empty() && bad.back().second == x)
    bad.back().second = next;
  else
    bad.emplace_back(x, next);
}

int rescueSectors(CloneJob& job) {
  std::sort(job.troubled.begin(), job.troubled.end());
  const int64_t sector = job.sectorSize;
  // Sector boundaries are counted from the start of the source's device.
  const auto boundaryAfter = [&](int64_t x) { return ((job.sourceStart + x) / sector + 1) * sector - job.sourceStart; };
  struct Part {
    int64_t start, end;
    bool failed;  // already known to fail as a whole
  };
  std::vector<Part> stack;
  for (const auto& [start, length] : job.troubled) {
    stack.push_back({start, start + length, true});
    while (!stack.empty()) {
      if (progress_cancel_requested()) return status::kCancelled;
      const Part part = stack.back();
      stack.pop_back();
      const int32_t n = static_cast<int32_t>(part.end - part.start);
      if (!part.failed && readAt(job, part.start, n) == n) {
        markRescued(job, part.start, n);
        continue;
      }
      const int64_t sectors = (part.end - part.start + sector - 1) / sector;
      if (sectors > kSectorBySectorLimit) {
        const int64_t middle = boundaryAfter(part.start + (sectors / 2 - 1) * sector);
        stack.push_back({middle, part.end, false});
        stack.push_back({part.start, middle, false});
        continue;
      }
      for (int64_t x = part.start; x < part.end;) {
        if (progress_cancel_requested()) return status::kCancelled;
        const int64_t next = std::min(part.end, boundaryAfter(x));
        const int32_t m = static_cast<int32_t>(next - x);
        // A single sector already known to fail is not read again.
        if (!(part.failed && sectors == 1) && readAt(job, x, m) == m)
          markRescued(job, x, m);
        else
          markUnreadable(job, x, next);
        x = next;
      }
    }
  }
  std::vector<std::pair<int64_t, int64_t>>& bad = job.report.unreadable;
  size_t logged = 0;
  for (const auto& [start, end] : bad) {
    if (logged++ == kLoggedRangesMax) {
      log_warning("%zu more unreadable ranges", bad.size() - kLoggedRangesMax);
      break;
    }
    log_warning("Unreadable bytes %lld to %lld filled with 0x%02x",
                static_cast<long long>(job.sourceStart + start),
                static_cast<long long>(job.sourceStart + end - 1), job.fill);
  }
  return status::kOk;
}

// Why the destination may not be written, judged before it is opened: a file by its name
// and folder, a drive by what its node is.
std::string refusalBeforeOpening(const CloneJob& job) {
  if (job.create) return clone_file_refusal(job.source, job.destinationPath);
  struct stat st {};
  if (::stat(job.destinationPath.c_str(), &st) != 0) return std::string();  // the open fails
  return clone_opened_refusal(job.source, job.destinationPath, st);
}

// Opens the destination for writing, or null (with the reason logged). It is judged before
// anything is opened and again once it is open, so that a name that came to mean something
// else in between is caught; a file is opened without truncation (and without following a
// link in its last name) and emptied only after that.
FileRecord* openDestination(CloneJob& job) {
  const char* path = job.destinationPath.c_str();
  const auto refuse = [&](const std::string& why) -> FileRecord* {
    log_error("Can't clone %s to %s: %s", log_name(job.sourcePath).c_str(), log_name(path).c_str(), why.c_str());
    error_list_note_failure(clone_refusal_text(job.destinationPath, why));
    return nullptr;
  };
  if (const std::string why = refusalBeforeOpening(job); !why.empty()) return refuse(why);
  const int fd = u8_open(path, O_WRONLY | (job.create ? O_CREAT : 0));
  if (fd < 0) return nullptr;
  struct stat st {};
  std::string why = ::fstat(fd, &st) != 0 ? "cannot be examined" : std::string();
  if (why.empty() && job.create && !S_ISREG(st.st_mode)) why = "not a regular file";
  if (why.empty()) why = clone_opened_refusal(job.source, job.destinationPath, st);
  if (why.empty() && job.create && ::ftruncate(fd, 0) != 0) why = "cannot be emptied";
  if (!why.empty()) {
    ::close(fd);
    return refuse(why);
  }
  FileRecord* out = file_open_into(nullptr, path, job.create ? "wb" : "Wb", FILE_KIND_FD, 0, fd);
  if (!out) ::close(fd);  // a record that could not be made never took the descriptor
  return out;
}

// Puts what the destination did not take into the report and the log; true when there was
// anything.
bool reportUnwritten(CloneJob& job) {
  CloneReport& report = job.report;
  report.unwritten.assign(job.unwritten.begin(), job.unwritten.end());
  report.unwrittenBytes = 0;
  for (const auto& [start, end] : report.unwritten) report.unwrittenBytes += end - start;
  if (report.unwritten.empty()) return false;
  log_error("%lld bytes could not be written to %s (%d write errors)",
            static_cast<long long>(report.unwrittenBytes), log_name(job.destinationPath).c_str(),
            report.writeErrors);
  size_t logged = 0;
  for (const auto& [start, end] : report.unwritten) {
    if (logged++ == kLoggedRangesMax) {
      log_warning("%zu more unwritten ranges", report.unwritten.size() - kLoggedRangesMax);
      break;
    }
    log_warning("Unwritten bytes %lld to %lld",
                static_cast<long long>(job.destinationStart + start),
                static_cast<long long>(job.destinationStart + end - 1));
  }
  return true;
}

int runStrategy(CloneJob& job) {
  if (!job.buffer) {
    log_error("No memory");
    return status::kNoMemory;
  }
  job.in = file_open(job.sourcePath.c_str(), "rb", FILE_KIND_FD);
  job.out = job.in ? openDestination(job) : nullptr;
  if (!job.in || !job.out) {
    file_free(&job.in);
    file_free(&job.out);
    log_error("Can't open one of the devices %s or %s", log_name(job.sourcePath).c_str(),
              log_name(job.destinationPath).c_str());
    return status::kFailed;
  }
  // Read-ahead is asked for explicitly (readAhead), in the direction of each order; only
  // while the straight order copies runs (the source reads well) is it left to the kernel.
  ::posix_fadvise(file_fileno(job.in), 0, 0, POSIX_FADV_RANDOM);

  job.length = std::max<int64_t>(0, std::min(job.sourceStop - job.sourceStart,
                                             job.destinationStop - job.destinationStart));
  job.report.length = job.length;
  progress_push(0, job.length);
  ProgressGuard frame;
  progress_set_value(0, 0);
  progress_set_value(1, 0);
  progress_set_passes(1);
  std::string summary = NVLocalizedString("Cloned $z of $Z (strategy: %s).").bytes();
  const size_t slot = summary.find("%s");
  if (slot != std::string::npos)
    summary.replace(slot, 2, progress_escape(clone_strategy_name(job.strategy)));
  progress_set_summary(summary.c_str());
  progress_set_message(NVLocalizedString("Block $b of $B (good: $V0, bad: $V1)").bytes().c_str());
  progress_set_cancel_allowed(1);
  progress_set_blocks_total(job.length / 512);

  int rc = status::kFailed;
  switch (job.strategy) {
    case kCloneStraight: rc = cloneStraight(job); break;
    case kCloneReverse: rc = cloneReverse(job); break;
    case kCloneBisect: rc = cloneBisect(job); break;
    case kCloneSegment: rc = cloneSegment(job); break;
  }
  if (rc == status::kOk && !job.troubled.empty()) rc = rescueSectors(job);
  if (!job.report.unreadable.empty() || job.report.readErrors > 0)
    log_info("%d sectors rescued after read errors; %lld bytes unreadable",
             job.report.rescuedSectors, static_cast<long long>(job.report.badBytes));
  if (reportUnwritten(job) && rc == status::kOk) rc = status::kShortWrite;
  // Whatever was written must be on the device before anyone is told the clone is done.
  const int fd = file_fileno(job.out);
  if (fd >= 0 && TL::drive_sync(fd) != 0) {
    log_error("Can't flush %s", log_name(job.destinationPath).c_str());
    if (rc == status::kOk) rc = status::kWriteFailed;
  }
  // Also after a failure or a cancel: whatever reached the drive is what it reads now.
  if (fd >= 0) {
    if (const int error = TL::drive_drop_cache(fd); error != 0)
      log_warning("Cached pages of %s not dropped (%d)", log_name(job.destinationPath).c_str(), error);
  }
  if (file_free(&job.out) != 0 && rc == status::kOk) rc = status::kWriteFailed;
  return rc;
}

}  // namespace

int clone_media(Media* source, int64_t sourceStart, int64_t sourceStop, const char* destinationPath,
                int64_t destinationStart, int64_t destinationStop, const CloneOptions& options,
                CloneReport* report) {
  CloneJob job;
  job.source = source;
  const char* path = media_get_path(source);
  job.sourcePath = path ? path : "";
  job.destinationPath = destinationPath ? destinationPath : "";
  job.buffer = static_cast<uint8_t*>(TL::drive_alloc_aligned(4096, kCloneChunkSize));
  job.strategy = options.strategy;
  // Without it the straight order only copies in single chunks.
  if (job.strategy == kCloneStraight) {
    job.runBuffer = static_cast<uint8_t*>(TL::drive_alloc_aligned(kRunBufferAlignment, kLongestRun));
    if (job.runBuffer)
      job.spareRunBuffer =
          static_cast<uint8_t*>(TL::drive_alloc_aligned(kRunBufferAlignment, kLongestRun));
  }
  job.fill = static_cast<uint8_t>(options.fillByte);
  job.create = options.createDestinationFile;
  job.sourceStart = sourceStart;
  job.sourceStop = sourceStop;
  job.destinationStart = destinationStart;
  job.destinationStop = destinationStop;
  const uint32_t sector = source ? media_get_sector_size(source) : 512;
  job.sectorSize = sector >= 512 && sector <= 65536 && (sector & (sector - 1)) == 0 ? sector : 512;
  const int64_t alignment = std::max<int64_t>(kDirectAlignment, job.sectorSize);
  job.directRuns = job.runBuffer && sourceStart % alignment == 0 && destinationStart % alignment == 0;
  g_detached.store(false);
  {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    std::string name = job.sourcePath.substr(0, kSourceDeviceMax);
    path_strip_disk_slice(name.data());
    g_sourceDevice = name.c_str();
  }
  int rc = status::kFailed;
  // The destination is judged again when it is opened (openDestination), whatever the
  // caller checked: the source and what lies behind it are never written.
  if (options.strategy < kCloneStraight || options.strategy > kCloneSegment) {
    log_error("Unknown clone strategy %d", options.strategy);
  } else if (!path) {
    log_error("The clone source has no device or file");
  } else {
    rc = runStrategy(job);
  }
  if (rc == status::kCancelled && g_detached.load()) rc = status::kDisconnected;
  g_detached.store(false);
  if (report) *report = job.report;
  return rc;
}

bool clone_media_detached(const char* device) {
  if (!device || progress_get_state() != kCloneStateWord) return false;
  {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    if (g_sourceDevice.empty() || g_sourceDevice != device) return false;
  }
  g_detached.store(true);
  progress_request_cancel();
  return true;
}

std::string clone_source_device() {
  std::lock_guard<std::mutex> lock(g_sourceMutex);
  return g_sourceDevice;
}

void clone_set_slow_read_micros(int64_t micros) { g_slowMicros.store(micros); }
