// Sequential read throughput of the cached file kind against plain 1 MiB positioned reads,
// both from the page cache. The media layer reads every device and image through the cached
// kind with request sizes from a sector to a few megabytes; the cache must not cost much over
// reading the file directly.
//
// Usage: file_layer_bench [file [size in MiB]]. Without a file, a 1 GiB file is made in
// $TMPDIR (or /tmp) and removed afterwards. A given file is created when missing, used as it
// is otherwise, and removed only when this program made it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/file_layer.h"

#include "bench/bench_file.h"

namespace {

using bench::kMiB;
using bench::seconds;


// The baseline with a checksum of each chunk's ends.
int64_t readPlain(const std::string& path, uint64_t* sum) {
  return bench::readPlain(path, sum, [](const uint8_t* data, int64_t length, int64_t) {
    return static_cast<uint64_t>(data[0] + data[length - 1]);
  });
}

// A mix of request sizes: single sectors, pages, odd sizes that leave the position off
// block boundaries, and multi-window requests.
const std::vector<int32_t> kMixed = {512,    4096,   65536, 1 << 20, 1536,   131072,
                                     300,    262144, 8192,  4 << 20, 512,    32768};
// The steps in which recovery and the extent reader copy a file.
const std::vector<int32_t> kSteps = {65536};

// The cached kind read front to back with the request sizes (cycled).
int64_t readCached(const std::string& path, const std::vector<int32_t>& sizes, uint64_t* sum) {
  FileRecord* f = file_open(path.c_str(), "rb", FILE_KIND_CACHED);
  if (!f) return -1;
  std::vector<uint8_t> buffer(4 << 20);
  int64_t total = 0;
  for (size_t i = 0;; ++i) {
    const int32_t want = sizes[i % sizes.size()];
    const int n = file_read_next(f, buffer.data(), want);
    if (n <= 0) break;
    *sum += buffer[0] + buffer[static_cast<size_t>(n) - 1];
    total += n;
  }
  file_free(&f);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::BenchFile file(argc, argv, "file_layer_bench");
  if (!file.ok()) return 1;
  const std::string& path = file.path();

  uint64_t sum = 0;
  readPlain(path, &sum);  // into the page cache

  // Alternate the passes a few times and keep each one's best run, so that a passing
  // disturbance does not decide the ratio.
  double bestPlain = 0;
  double bestCached = 0;
  double bestSteps = 0;
  int64_t bytes = 0;
  bool ok = true;
  for (int round = 0; round < 3 && ok; ++round) {
    double t0 = seconds();
    const int64_t plain = readPlain(path, &sum);
    double t1 = seconds();
    const int64_t cached = readCached(path, kMixed, &sum);
    double t2 = seconds();
    const int64_t steps = readCached(path, kSteps, &sum);
    double t3 = seconds();
    // The cached kind reads whole 512-byte blocks: the file's end rounds up.
    ok = plain > 0 && cached >= plain && cached - plain < 512 && steps == cached;
    bytes = plain;
    bestPlain = std::max(bestPlain, static_cast<double>(plain) / (t1 - t0) / 1e6);
    bestCached = std::max(bestCached, static_cast<double>(cached) / (t2 - t1) / 1e6);
    bestSteps = std::max(bestSteps, static_cast<double>(steps) / (t3 - t2) / 1e6);
  }
  if (!ok) {
    std::fprintf(stderr, "read failed on %s\n", path.c_str());
    return 1;
  }

  std::printf("file: %lld MiB (checksum %llu)\n", static_cast<long long>(bytes / kMiB),
              static_cast<unsigned long long>(sum));
  std::printf("pread 1 MiB:                 %8.0f MB/s\n", bestPlain);
  std::printf("cached kind, mixed requests: %8.0f MB/s\n", bestCached);
  std::printf("ratio:                       %8.1f %%  (target 80 %%)\n",
              100.0 * bestCached / bestPlain);
  std::printf("cached kind, 64 KiB steps:   %8.0f MB/s\n", bestSteps);
  std::printf("ratio:                       %8.1f %%\n", 100.0 * bestSteps / bestPlain);
  return 0;
}
