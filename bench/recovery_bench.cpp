// Recovery throughput through the engine's facade against plain pread/write of the same byte
// ranges, in one run.
//
//   recovery_bench [total MiB, default 1100]
//
// Builds an image holding one folder of large files (the small catalog-backed file system
// of the engine tests, whose recovery is the scan store's own), scans it, marks the folder
// and recovers it through the facade; then copies the same ranges with pread/write into a
// second folder. Both read the image from the page cache (it is read once first). Prints both
// rates and their ratio (target: at least 80 %) and checks that both copies are equal.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_engine.h"
#include "bench/bench_file.h"
#include "tests/backend/engine/test_file_system.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 8;

struct Range {
  int64_t offset;
  int64_t size;
  std::string name;
};

// The listing block, then every file's bytes (a pattern that differs per file and per MiB).
std::vector<Range> writeImage(const fs::path& path, int64_t perFile) {
  std::vector<Range> ranges;
  std::string listing = "TSTFS\n2 1 1 0 0 Big\n";
  int64_t offset = 4096;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "file" + std::to_string(i) + ".bin";
    ranges.push_back({offset, perFile, name});
    listing += std::to_string(3 + i) + " 2 0 " + std::to_string(offset) + " " + std::to_string(perFile) +
               " " + name + "\n";
    offset += (perFile + 4095) / 4096 * 4096;
  }
  listing += "\n";
  listing.resize(4096, '\0');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {};
  ssize_t ignored = ::pwrite(fd, listing.data(), listing.size(), 0);
  std::vector<uint8_t> chunk(bench::kMiB);
  for (int i = 0; i < kFiles; ++i) {
    for (int64_t done = 0; done < perFile; done += bench::kMiB) {
      const int64_t n = std::min<int64_t>(bench::kMiB, perFile - done);
      for (int64_t j = 0; j < n; ++j) chunk[j] = static_cast<uint8_t>(j * 7 + i * 13 + done / bench::kMiB);
      ignored = ::pwrite(fd, chunk.data(), static_cast<size_t>(n), ranges[i].offset + done);
    }
  }
  (void)ignored;
  ::close(fd);
  return ranges;
}

double plainCopy(const fs::path& image, const std::vector<Range>& ranges, const fs::path& folder) {
  fs::create_directories(folder);
  const double t0 = bench::seconds();
  const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buffer(65536);
  for (const Range& r : ranges) {
    const int out = ::open((folder / r.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int64_t done = 0; done < r.size;) {
      const ssize_t n = ::pread(in, buffer.data(), std::min<int64_t>(buffer.size(), r.size - done), r.offset + done);
      if (n <= 0 || ::write(out, buffer.data(), static_cast<size_t>(n)) != n) break;
      done += n;
    }
    ::close(out);
  }
  ::close(in);
  return bench::seconds() - t0;
}

bool sameFiles(const fs::path& a, const fs::path& b, const std::vector<Range>& ranges) {
  for (const Range& r : ranges) {
    FILE* fa = std::fopen((a / r.name).c_str(), "rb");
    FILE* fb = std::fopen((b / r.name).c_str(), "rb");
    bool same = fa && fb;
    std::vector<char> x(bench::kMiB), y(bench::kMiB);
    while (same) {
      const size_t na = std::fread(x.data(), 1, x.size(), fa);
      const size_t nb = std::fread(y.data(), 1, y.size(), fb);
      if (na != nb || std::memcmp(x.data(), y.data(), na) != 0) same = false;
      if (na == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    if (!same) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t totalMiB = argc > 1 ? std::atoll(argv[1]) : 1100;
  const int64_t perFile = totalMiB * bench::kMiB / kFiles;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path scratch = fs::path(tmp && *tmp ? tmp : "/tmp") / ("tessaril-recovery-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  const fs::path image = scratch / "big.img";
  const std::vector<Range> ranges = writeImage(image, perFile);
  uint64_t sum = 0;
  bench::readPlain(image.string(), &sum, [](const uint8_t* d, int64_t, int64_t) { return d[0]; });

  engine_testing::registerTestFs();
  int rc = 1;
  {
    bench::EngineSession session(scratch / "engine");
    TL::Engine& engine = *session.engine;
    auto disk = session.addSource({image.string()}, 0, 0);
    if (disk && session.callbacks.run([&] { engine.beginQuickScan(*disk); }) == 0) {
      auto scan = engine.CopyScans().front();
      auto volume = engine.ScanChildren(*scan).front();
      auto folder = engine.NodeChildren(*volume).front();
      // Two rounds of each, every one starting with nothing dirty in the page cache, so that
      // neither pays for the other's write-back.
      RecoverSettings settings;
      settings.destination = norvale::u8string((scratch / "out").string().c_str());
      settings.merge = true;
      double bestPlain = 1e30;
      double facade = 1e30;
      int status = 0;
      for (int round = 0; round < 2; ++round) {
        fs::remove_all(scratch / "plain");
        fs::remove_all(scratch / "out");
        ::sync();
        bestPlain = std::min(bestPlain, plainCopy(image, ranges, scratch / "plain"));
        fs::remove_all(scratch / "plain");
        ::sync();
        engine.SelectNode({Keyref::fromValue(folder->keyref()), Keyref::fromValue(volume->keyref()),
                           Keyref{-1, 0xff}}, 1);
        const double t0 = bench::seconds();
        status = session.callbacks.run([&] { engine.beginRecoverMarked(scan->keyref().value(), settings); });
        facade = std::min(facade, bench::seconds() - t0);
      }
      plainCopy(image, ranges, scratch / "plain");
      const double bytes = static_cast<double>(perFile) * kFiles;
      const bool equal = sameFiles(scratch / "out" / volume->name() / "Big", scratch / "plain", ranges);
      std::printf("recovery of %d files, %.0f MiB: facade %.3f s (%.1f MB/s), plain pread/write %.3f s "
                  "(%.1f MB/s), ratio %.0f %% (target >= 80 %%), status %d, files %llu, copies %s\n",
                  kFiles, bytes / bench::kMiB, facade, bytes / 1e6 / facade, bestPlain,
                  bytes / 1e6 / bestPlain, 100.0 * bestPlain / facade, status,
                  static_cast<unsigned long long>(session.callbacks.recovered.files),
                  equal ? "equal" : "DIFFER");
      rc = status == 0 && equal ? 0 : 1;
    } else {
      std::printf("scan failed\n");
    }
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return rc;
}
