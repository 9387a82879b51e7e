#include "backend/drive_ops/surface_test.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "backend/drive_ops/drive_system.h"
#include "backend/drive_ops/raw_disk.h"
#include "common/posix_shims.h"
#include "common/printf_format.h"

namespace TL {

namespace {

constexpr uint64_t kLargestChunk = 1048576;
constexpr uint64_t kSmallestChunk = 131072;
// Pauses before a failing block is read again and before another error is retried.
constexpr uint64_t kVerifyPauseUs = 300000;
constexpr uint64_t kRetryPauseUs = 200000;
// Uncached reads want the buffer aligned at least to the logical block size.
constexpr size_t kBufferAlignment = 4096;

std::atomic<bool> gStop{false};

template <class... Args>
std::string message(const char* format, const Args&... args) {
  std::ostringstream out;
  const PrintfArg list[] = {makePrintfArg(args)...};
  printfFormat(out, format, list, static_cast<int>(sizeof...(Args)));
  return out.str();
}

bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Fails the test: the message, errno, -1.
int fail(TestDriveResult& result, std::string text, int error) {
  result.message = std::move(text);
  errno = error;
  return -1;
}

struct AlignedBuffer {
  void* data = nullptr;
  ~AlignedBuffer() { drive_free_aligned(data); }
};

}  // namespace

uint64_t testDriveChunkBlocks(uint32_t blockSize, uint64_t maxTransfer) {
  if (blockSize == 0) return 0;
  const uint64_t n = maxTransfer / blockSize;
  uint64_t blocks;
  if (n > kLargestChunk / blockSize)  // blockSize * n > 1 MiB, without overflow
    blocks = kLargestChunk / blockSize;
  else if (n == 0)
    blocks = blockSize >= kSmallestChunk ? 2 : kSmallestChunk / blockSize;
  else
    blocks = n;
  // Blocks above 1 MiB would give chunks of no block at all, and a test that never moves.
  return blocks > 0 ? blocks : 1;
}

void stopTestDrive() { gStop.store(true); }

int testDrive(NV::RawDisk& disk, const TestDriveOptions& options, TestDriveResult& result) {
  gStop.store(false);
  // Reading around the kernel's cache is the point of the test; a device that refuses
  // that is still tested through the cache.
  if (!disk.openReadUncached() && !disk.openRead())
    return fail(result, "Failed to open the drive.", disk.error());
  return testDriveReads(
      disk.blockSize(), disk.blockCount(), disk.maxTransfer(),
      [&disk](void* buffer, uint32_t count, int64_t offset) {
        const int n = disk.read(buffer, count, offset);
        if (n < 0) errno = disk.error();
        return n;
      },
      options, result);
}

int testDriveReads(uint32_t blockSize, uint64_t blockCount, uint64_t maxTransfer,
                   const DriveReadFunction& read, const TestDriveOptions& options,
                   TestDriveResult& result) {
  gStop.store(false);
  if (blockSize == 0 || !read) return fail(result, "Failed to open the drive.", EINVAL);
  const uint64_t B = blockSize;
  const uint64_t normal = testDriveChunkBlocks(blockSize, maxTransfer) * B;
  // A read's count must fit its int result.
  if (normal > static_cast<uint64_t>(INT_MAX))
    return fail(result, "Memory allocation failure.", ENOMEM);
  AlignedBuffer buffer;
  const size_t alignment =
      isPowerOfTwo(B) && B > kBufferAlignment ? static_cast<size_t>(B) : kBufferAlignment;
  buffer.data = drive_alloc_aligned(alignment, static_cast<size_t>(normal));
  if (!buffer.data) {
    return fail(result, "Memory allocation failure.", ENOMEM);
  }

  auto progress = [&](uint64_t position) {
    if (options.progress && !options.progress(position, blockCount, options.context))
      gStop.store(true);
  };
  progress(0);

  uint64_t p = 0;              // next block
  uint64_t r = blockCount;     // blocks left
  uint64_t c = normal;         // current chunk in bytes, always whole blocks
  int64_t z = 0;               // bytes of the slow zone still to cover block by block
  int k = 0;                   // retries of errors other than EIO
  int status = 0;
  // However the test ends, a failure that stops it included, the blocks it went over count.
  struct CountTested {
    TestDriveResult& result;
    const uint64_t& left;
    uint64_t total;
    ~CountTested() { result.blocksTested += total - left; }
  } counted{result, r, blockCount};
  // A block of the slow zone is done: back to full chunks once the zone is covered.
  auto coverSlowZone = [&]() {
    z -= static_cast<int64_t>(c);
    if (z <= 0) {
      c = normal;
      z = 0;
    }
  };

  while (r > 0) {
    if (gStop.load()) break;
    if (result.badBlocks >= static_cast<uint64_t>(std::max<int32_t>(options.maximumBadBlocks, 0)))
      break;
    uint64_t product;
    if (__builtin_mul_overflow(p, B, &product) || product > static_cast<uint64_t>(INT64_MAX))
      return fail(result, "An overflow occurred due to the size of the drive.", EINVAL);
    const int64_t offset = static_cast<int64_t>(product);
    if (c / B > r) c = r * B;

    errno = 0;
    const int n = read(buffer.data, static_cast<uint32_t>(c), offset);
    if (n >= 0 && static_cast<uint64_t>(n) == c) {
      p += c / B;
      r -= c / B;
      progress(p);
      if (z > 0) {
        coverSlowZone();
      } else if (k > 0) {
        c = normal;
        k = 0;
      }
      continue;
    }
    if (n >= 0)
      return fail(result,
                  message("%s bytes read at %s does not match requested size of %s.",
                          static_cast<uint64_t>(n), offset, c),
                  EINVAL);

    const int error = errno;
    if (error == EIO) {
      if (z <= 0) z = static_cast<int64_t>(c);
      if (c > B) {
        c = B;
        continue;
      }
      compat_usleep(kVerifyPauseUs);
      errno = 0;
      const int again = read(buffer.data, static_cast<uint32_t>(c), offset);
      const int againError = errno;
      if (again >= 0 && static_cast<uint64_t>(again) == c) {
        progress(p);
        ++p;
        --r;
        coverSlowZone();
        continue;
      }
      if (again < 0 && againError == EIO) {
        if (options.progress) options.progress(p, blockCount, options.context);
        ++result.badBlocks;
        ++p;
        --r;
        coverSlowZone();
        continue;
      }
      if (again < 0 && againError == EINTR && gStop.load()) break;
      result.message = message(
          "Unknown error attempting to verify the area at %s. %s bytes does not match "
          "requested size of %s.",
          offset, static_cast<int64_t>(again), c);
      status = -1;
      errno = again < 0 ? againError : EINVAL;
      break;
    }
    if (error == EINTR && gStop.load()) break;
    if (k > 2)
      return fail(result, message("Failed to read %s bytes at %s.", c, offset), error);
    compat_usleep(kRetryPauseUs);
    ++k;
    if (c / B > 2) c = c / B / 2 * B;
  }

  return status;
}

}  // namespace TL
