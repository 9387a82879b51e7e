// Recovery throughput through the engine's facade against plain pread/write of the same byte
// ranges, in one run.
//
//   recovery_bench [total MiB, default 1100]
//
// Builds a FAT32 image (mkfs.fat and mtools) holding one folder of eight large files, scans
// it through the facade, marks the folder and recovers it; then copies the byte ranges the
// scan found for each file with pread/write into a second folder. Every timed copy starts
// with nothing dirty in the page cache, and the image is read once first, so both read it
// from memory. Prints both rates, their ratio (target: at least 80 %) and whether the copies
// are equal.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_engine.h"
#include "bench/bench_file.h"

// Times a folder recovery through the engine against a bare copy loop over the same bytes. main
// has buildImage fill a scratch image, scans it and turns the listed files into Range entries,
// which plainCopy and sameFiles both take, so the engine's own listing decides what the baseline
// reads. The timed rounds leave the last recovered tree in place, and an untimed plain copy then
// serves as its reference. The exit code tells whether recovery worked and the copies match; a
// ratio under the target doesn't change it.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 8;

// The offset counts bytes from the start of the image, as plainCopy hands it straight to pread.
// The name is the file's name in both output folders, which is how sameFiles pairs them.
struct Range {
  int64_t offset;
  int64_t size;
  std::string name;
};

// Runs a program by argv (no shell); true when it exits with 0.
bool run(const std::vector<std::string>& args) {
  // The pointers borrow the strings of args, which has to stay unchanged until the spawn call
  // returns. The closing null marks the end of the list.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool buildImage(const fs::path& scratch, const fs::path& image, int64_t perFile) {
  const fs::path source = scratch / "src";
  fs::create_directories(source);
  std::vector<uint8_t> chunk(bench::kMiB);
  // The mcopy command grows along with the files: image first, then each source, and the target
  // folder last, since mcopy takes its final argument as the destination.
  std::vector<std::string> copy = {"mcopy", "-i", image.string()};
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = source / ("file" + std::to_string(i) + ".bin");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    for (int64_t done = 0; done < perFile; done += bench::kMiB) {
      const int64_t n = std::min<int64_t>(bench::kMiB, perFile - done);
      // The fill depends on position, file and MiB, so misplaced data tends to show up in the
      // comparison. Byte 0 of file 1's second MiB is 0 + 13 + 1 = 14, while the same byte of file
      // 0 is 1.
      for (int64_t j = 0; j < n; ++j) chunk[j] = static_cast<uint8_t>(j * 7 + i * 13 + done / bench::kMiB);
      if (::write(fd, chunk.data(), static_cast<size_t>(n)) != n) return false;
    }
    ::close(fd);
    copy.push_back(file.string());
  }
  copy.push_back("::/Big/");
  {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The extra 128 MiB leave room for the file system's own structures: the default run gets 1100
    // + 128 = 1228 MiB.
    if (fd < 0 || ::ftruncate(fd, kFiles * perFile + 128 * bench::kMiB) != 0) return false;
    ::close(fd);
  }
  // The order matters: the folder needs a formatted image, and the copy needs the folder.
  const bool ok = run({"mkfs.fat", "-F", "32", "-s", "8", "-n", "BENCH", image.string()}) &&
                  run({"mmd", "-i", image.string(), "::/Big"}) && run(copy);
  fs::remove_all(source);
  return ok;
}

double plainCopy(const fs::path& image, const std::vector<Range>& ranges, const fs::path& folder) {
  fs::create_directories(folder);
  const double t0 = bench::seconds();
  const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buffer(65536);
  for (const Range& r : ranges) {
    const int out = ::open((folder / r.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int64_t done = 0; done < r.size;) {
      // Each request is cut to what is left of the file, so the unused end of its last cluster
      // isn't copied: 100000 bytes go as 65536 and 34464.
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
    // A file missing on either side counts as a difference.
    bool same = fa && fb;
    std::vector<char> x(bench::kMiB), y(bench::kMiB);
    while (same) {
      const size_t na = std::fread(x.data(), 1, x.size(), fa);
      const size_t nb = std::fread(y.data(), 1, y.size(), fb);
      // Counts are compared first, so files of unequal length fail here and memcmp sees only bytes
      // that both reads delivered.
      if (na != nb || std::memcmp(x.data(), y.data(), na) != 0) same = false;
      if (na == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    if (!same) return false;
  }
  return true;
}

// Looks at direct children only and returns the first match, or null.
std::shared_ptr<TL::Node> childNamed(TL::Engine& engine, const TL::Node& parent, const std::string& name) {
  for (const auto& child : engine.NodeChildren(parent))
    if (child->name() == name) return child;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t totalMiB = argc > 1 ? std::atoll(argv[1]) : 1100;
  // Need not be a whole number of MiB: 1100 MiB over 8 files is 137.5 MiB each, so buildImage ends
  // each file with a half chunk.
  const int64_t perFile = totalMiB * bench::kMiB / kFiles;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path scratch = fs::path(tmp && *tmp ? tmp : "/tmp") / ("tessaril-recovery-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  const fs::path image = scratch / "fat32.img";
  // Stays 1 unless the comparison at the end succeeds, so a failed scan or an incomplete listing
  // is reported as failure.
  int rc = 1;
  if (!buildImage(scratch, image, perFile)) {
    std::printf("recovery: skipped, mkfs.fat or mtools failed\n");
    fs::remove_all(scratch);
    return 0;
  }
  uint64_t sum = 0;
  bench::readPlain(image.string(), &sum, [](const uint8_t* d, int64_t, int64_t) { return d[0]; });
  {
    // The enclosing block ends the session before the scratch folder, which holds its engine
    // directory, is deleted.
    bench::EngineSession session(scratch / "engine");
    TL::Engine& engine = *session.engine;
    auto disk = session.addSource({image.string()}, 0, 0);
    std::shared_ptr<TL::Scan> scan;
    std::shared_ptr<TL::Node> root, volume, folder;
    if (disk && session.callbacks.run([&] { engine.beginQuickScan(*disk); }) == 0) {
      scan = engine.CopyScans().front();
      root = engine.ScanChildren(*scan).front();
      volume = engine.NodeChildren(*root).front();
      folder = childNamed(engine, *volume, "Big");
    }
    std::vector<Range> ranges;
    if (folder) {
      for (const auto& file : engine.NodeChildren(*folder)) {
        const auto extents = file->dataExtents();
        if (file->numDataExtents() != 1 || extents.empty()) continue;  // contiguous files only
        ranges.push_back({static_cast<int64_t>(extents[0].value()), file->dataSize(), file->name()});
      }
    }
    // Both rates are worked out from all eight files at full size, so a shorter list would falsify
    // them.
    if (ranges.size() == static_cast<size_t>(kFiles)) {
      RecoverSettings settings;
      settings.destination = norvale::u8string((scratch / "out").string().c_str());
      settings.merge = true;
      double bestPlain = 1e30;
      double facade = 1e30;
      int status = 0;
      for (int round = 0; round < 2; ++round) {
        fs::remove_all(scratch / "plain");
        // Removing the last round's output makes every round write its files anew.
        fs::remove_all(scratch / "out");
        ::sync();
        bestPlain = std::min(bestPlain, plainCopy(image, ranges, scratch / "plain"));
        fs::remove_all(scratch / "plain");
        ::sync();
        // The path runs from the folder up through volume and root, closed by the -1 entry.
        engine.SelectNode({Keyref::fromValue(folder->keyref()), Keyref::fromValue(volume->keyref()),
                           Keyref::fromValue(root->keyref()), Keyref{-1, 0xff}},
                          1);
        const double t0 = bench::seconds();
        status = session.callbacks.run([&] { engine.beginRecoverMarked(scan->keyref().value(), settings); });
        facade = std::min(facade, bench::seconds() - t0);
      }
      // The rounds delete their plain copies, so the reference is written once more, off the
      // clock.
      plainCopy(image, ranges, scratch / "plain");
      const double bytes = static_cast<double>(perFile) * kFiles;
      const bool equal =
          sameFiles(scratch / "out" / root->name() / volume->name() / "Big", scratch / "plain", ranges);
      // The ratio divides times, not rates: 1.0 s plain against 1.25 s through the facade gives 80
      // %.
      std::printf("recovery of %d files, %.0f MiB from FAT32: facade %.3f s (%.1f MB/s), plain pread/write "
                  "%.3f s (%.1f MB/s), ratio %.0f %% (target >= 80 %%), status %d, files %llu, copies %s\n",
                  kFiles, bytes / bench::kMiB, facade, bytes / 1e6 / facade, bestPlain, bytes / 1e6 / bestPlain,
                  100.0 * bestPlain / facade, status,
                  static_cast<unsigned long long>(session.callbacks.recovered.files), equal ? "equal" : "DIFFER");
      rc = status == 0 && equal ? 0 : 1;
    } else {
      std::printf("recovery: the scan did not list the %d contiguous files\n", kFiles);
    }
  }
  std::error_code ignored;
  // With the error code overload a failed cleanup doesn't throw, and rc still reaches the caller.
  fs::remove_all(scratch, ignored);
  return rc;
}
