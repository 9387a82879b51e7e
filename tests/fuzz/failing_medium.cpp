// Linked into every fuzz harness (inert until a harness arms it): the positioned reads and
// kernel copies of the process are passed through here, so that those of the armed medium
// that touch a failing sector fail with EIO, whatever descriptor they are made through (the
// file layer reads a failed request again through a descriptor of its own).
#include "tests/fuzz/failing_medium.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/error_list.h"
#include "common/file_layer.h"

// The sanitizer's own wrappers, when the harness is built with one: calling them keeps its
// checks of the buffers the reads fill.
extern "C" ssize_t __interceptor_pread64(int fd, void* buffer, size_t count, off_t offset) __attribute__((weak));
extern "C" ssize_t __interceptor_pread(int fd, void* buffer, size_t count, off_t offset) __attribute__((weak));

namespace failing_medium {
namespace {

std::atomic<bool> gArmed{false};
std::atomic<uint64_t> gFailedReads{0};
std::mutex gMutex;
dev_t gDevice = 0;
ino_t gInode = 0;
std::vector<FailingRun> gFailing;

bool isArmedFile(int fd) {
  if (!gArmed.load(std::memory_order_acquire)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  std::lock_guard<std::mutex> lock(gMutex);
  return st.st_dev == gDevice && st.st_ino == gInode;
}

void armKnown(dev_t device, ino_t inode, const std::vector<FailingRun>& failing) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gDevice = device;
    gInode = inode;
    gFailing = failing;
  }
  file_forget_unreadable();
  clear_errors();
  gFailedReads.store(0, std::memory_order_relaxed);
  gArmed.store(!failing.empty(), std::memory_order_release);
}

}  // namespace

Split split(const uint8_t* data, size_t size) {
  Split out{data, size, {}};
  if (size < 5 || std::memcmp(data, "BAD!", 4) != 0) return out;
  const size_t k = data[4];
  if (k < 1 || k > 8 || size < 5 + 4 * k) return out;
  const uint8_t* entry = data + 5;
  for (size_t i = 0; i < k; ++i, entry += 4) {
    const uint64_t first = entry[0] | uint64_t{entry[1]} << 8 | uint64_t{entry[2]} << 16;
    out.failing.push_back({first, uint64_t{entry[3] & 0x7Fu} + 1, (entry[3] & 0x80) ? ENXIO : EIO});
  }
  out.data = data + 5 + 4 * k;
  out.size = size - 5 - 4 * k;
  return out;
}

void arm(int fd, const std::vector<FailingRun>& failing) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) abort();
  armKnown(st.st_dev, st.st_ino, failing);
}

void armPath(const char* path, const std::vector<FailingRun>& failing) {
  struct stat st {};
  if (::stat(path, &st) != 0) abort();
  armKnown(st.st_dev, st.st_ino, failing);
}

void disarm() { gArmed.store(false, std::memory_order_release); }

uint64_t failedReads() { return gFailedReads.load(std::memory_order_relaxed); }

void noteFailedRead() { gFailedReads.fetch_add(1, std::memory_order_relaxed); }

int failingError(int64_t position, int64_t length) {
  if (!gArmed.load(std::memory_order_acquire) || position < 0 || length <= 0) return 0;
  const uint64_t first = static_cast<uint64_t>(position) / kSector;
  const uint64_t last = (static_cast<uint64_t>(position) + static_cast<uint64_t>(length) - 1) / kSector;
  std::lock_guard<std::mutex> lock(gMutex);
  for (const FailingRun& run : gFailing)
    if (run.first <= last && first < run.first + run.count) return run.error;
  return 0;
}

}  // namespace failing_medium

namespace {

ssize_t realPread(int fd, void* buffer, size_t count, off_t offset) {
  if (__interceptor_pread64) return __interceptor_pread64(fd, buffer, count, offset);
  if (__interceptor_pread) return __interceptor_pread(fd, buffer, count, offset);
  return static_cast<ssize_t>(::syscall(SYS_pread64, fd, buffer, count, offset));
}

ssize_t failingPread(int fd, void* buffer, size_t count, off_t offset) {
  // The range first: most reads miss every failing run, and telling whether the descriptor is
  // the medium's takes a system call.
  if (count > 0) {
    const int error = failing_medium::failingError(offset, static_cast<int64_t>(count));
    if (error != 0 && failing_medium::isArmedFile(fd)) {
      failing_medium::noteFailedRead();
      errno = error;
      return -1;
    }
  }
  return realPread(fd, buffer, count, offset);
}

}  // namespace

extern "C" {

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) { return failingPread(fd, buffer, count, offset); }
ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) { return failingPread(fd, buffer, count, offset); }

// The kernel copies recovery makes from the medium fail as its reads would.
ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t count, unsigned flags) {
  if (count > 0) {
    const off_t at = inOffset ? *inOffset : ::lseek(in, 0, SEEK_CUR);
    const int error = failing_medium::failingError(at, static_cast<int64_t>(count));
    if (error != 0 && failing_medium::isArmedFile(in)) {
      failing_medium::noteFailedRead();
      errno = error;
      return -1;
    }
  }
  return static_cast<ssize_t>(::syscall(SYS_copy_file_range, in, inOffset, out, outOffset, count, flags));
}

}  // extern "C"
