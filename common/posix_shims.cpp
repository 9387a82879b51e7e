// POSIX shims on Linux: the clock is CLOCK_MONOTONIC, the wall clock CLOCK_REALTIME, random
// bytes come from getrandom, block-device sizes from BLKGETSIZE64, a block device's
// generation from /sys/dev/block.
#include "common/posix_shims.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/log.h"

size_t str_copy_trunc(char* dst, const char* src, size_t size) {
  if (!dst || !src || size == 0) return 0;
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return n;
}

void str_copy_bounded(char* dst, size_t size, const char* src) {
  if (!dst || !src || size == 0 || *src == '\0') return;
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

char* str_copy_bounded_n(char* dst, size_t size, const char* src, size_t n) {
  if (!dst || !src || size == 0 || n == 0) return dst;
  size_t limit = size - 1 < n ? size - 1 : n;
  size_t len = strnlen(src, limit);
  std::memcpy(dst, src, len);
  dst[len] = '\0';
  return dst + len;
}

char* compat_strsep(char** cursor, const char* delims) {
  if (!cursor || !*cursor || **cursor == '\0') return nullptr;
  char* token = *cursor;
  char* end = delims ? std::strpbrk(token, delims) : nullptr;
  if (end) {
    *end = '\0';
    *cursor = end + 1;
  } else {
    *cursor = token + std::strlen(token);
  }
  return token;
}

void compat_usleep(uint64_t usec) {
  uint64_t ms = usec / 1000;
  if (ms == 0) ms = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

struct SortContext {
  void* context;
  int (*compare)(void*, const void*, const void*);
};

// glibc's qsort_r passes the context last; the engine's comparisons take it first.
int sortTrampoline(const void* a, const void* b, void* arg) {
  auto* sc = static_cast<SortContext*>(arg);
  return sc->compare(sc->context, a, b);
}

// strerror_r is the GNU variant (returning the text) or the XSI one (returning a status),
// depending on feature macros; both forms end up as a text pointer.
[[maybe_unused]] const char* strerrorText(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* strerrorText(const char* text, const char*) { return text; }

} // namespace

void compat_qsort_r(void* base, size_t count, size_t size, void* context,
                    int (*compare)(void* context, const void* a, const void* b)) {
  if (!base || count < 2 || size == 0 || !compare) return;
  SortContext sc{context, compare};
  qsort_r(base, count, size, sortTrampoline, &sc);
}

int compat_strerror_r(int errnum, char* buf, size_t size) {
  if (!buf || size == 0) return EINVAL;
  char scratch[256];
  scratch[0] = '\0';
  const char* text = strerrorText(strerror_r(errnum, scratch, sizeof scratch), scratch);
  if (!text) text = "Unknown error";
  str_copy_trunc(buf, text, size);
  return 0;
}

namespace {

int64_t wallClockUsec() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

compat_timeval compat_timeval_from_usec(int64_t usec) {
  compat_timeval tv;
  tv.tv_sec = static_cast<int32_t>(usec / 1000000);
  tv.tv_usec = static_cast<int32_t>(usec % 1000000);
  return tv;
}

int compat_gettimeofday(compat_timeval* tv, void*) {
  if (tv) *tv = compat_timeval_from_usec(wallClockUsec());
  return 0;
}

struct tm* compat_localtime_r(const int64_t* t, struct tm* out) {
  if (!t || !out) return nullptr;
  time_t value = static_cast<time_t>(*t);
  if (!localtime_r(&value, out)) std::memset(out, 0, sizeof *out);
  return out;
}

namespace {

// Counts per second of the monotonic counter (nanoseconds); 0 when the clock is unavailable.
int64_t clockFrequency = 0;

struct ClockInitializer {
  ClockInitializer() { NVClockInit(); }
} clockInitializer;

} // namespace

void NVClockInit() {
  struct timespec res {};
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0) {
    unsigned long err = static_cast<unsigned long>(errno);
    NV::log::log<7>("%s: clock_getres failed: %lu", "NVClockInit", err);
    clockFrequency = 0;
    return;
  }
  clockFrequency = 1000000000;
}

double NVClockGet() {
  if (clockFrequency == 0) return 0;
  struct timespec ts {};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    unsigned long err = static_cast<unsigned long>(errno);
    NV::log::log<7>("%s: clock_gettime failed: %lu", "NVClockGet", err);
    return 0;
  }
  int64_t counter = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return static_cast<double>(counter) / static_cast<double>(clockFrequency);
}

void randomBytes(void* buffer, size_t length) {
  if (!buffer || length == 0) return;
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t got = getrandom(out + done, length - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      randomBytesFallback(buffer, length);
      return;
    }
    done += static_cast<size_t>(got);
  }
}

void randomBytesFrom(const std::function<uint64_t()>& draw, void* buffer, size_t length) {
  if (!buffer) return;
  std::vector<uint64_t> values(length / 8 + 1);
  for (auto& v : values) v = draw();
  auto* out = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(values[i / 8] >> (8 * (i % 8)));
}

void randomBytesFallback(void* buffer, size_t length) {
  struct Generator {
    std::mutex mutex;
    std::mt19937_64 engine;
    Generator() {
      struct timespec ts {};
      clock_gettime(CLOCK_REALTIME, &ts);
      engine.seed(static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u);
    }
  };
  static Generator generator;
  randomBytesFrom(
      [] {
        std::lock_guard<std::mutex> lock(generator.mutex);
        return static_cast<uint64_t>(generator.engine());
      },
      buffer, length);
}

int compat_block_device_sector_size(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  int bytes = 0;
  if (ioctl(fd, BLKSSZGET, &bytes) != 0) return 0;
  return bytes;
}

namespace {

// The first line of a small system file, without its newline; false when it can't be read.
bool readFirstLine(const std::string& path, std::string* line) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n < 0) return false;
  line->assign(buffer, static_cast<size_t>(n));
  const size_t newline = line->find('\n');
  if (newline != std::string::npos) line->resize(newline);
  return true;
}

}  // namespace

std::string compat_block_device_generation(uint64_t rdev) {
  const auto device = static_cast<dev_t>(rdev);
  const std::string folder =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::string size;
  if (!readFirstLine(folder + "/size", &size)) return std::string();
  std::string generation = size;
  std::string sequence;
  if (readFirstLine(folder + "/diskseq", &sequence)) generation += ":" + sequence;
  std::string backing;
  if (readFirstLine(folder + "/loop/backing_file", &backing)) {
    struct stat st {};
    generation += "|" + backing;
    if (::stat(backing.c_str(), &st) == 0)
      generation += ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return generation;
}

int compat_open_direct(int fd) {
  // Opened anew through the process's own descriptor link: the same file, a flag of its own.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return ::open(link.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
}

int compat_block_device_size(int fd, uint64_t* size) {
  if (!size) {
    errno = EINVAL;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISBLK(st.st_mode)) {
    errno = ENOTBLK;
    return -1;
  }
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return -1;
  *size = bytes;
  return 0;
}
