// The erases of a whole drive against dd writing zeros with O_DIRECT, on one loop device in
// direct-I/O mode, in rotating rounds so that all see the same state of the machine: the
// erase pass of the Format command (zeros) and the secure erase of the erase window, with
// zeros and with random data; each has its data on the drive before it ends (written around
// the kernel's cache, which leaves nothing to flush). The target is at least 90% of dd's
// throughput (median against median). dd with conv=fsync, which flushes the device at the
// end, is measured too, for the figure against a writer that must flush.
//
// Usage: drive_erase_bench [rounds [size in MiB]] (default 5 rounds over 1024 MiB). Needs
// root and losetup; the image lives in $TMPDIR (or /tmp) and is removed afterwards.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/drive_ops/child_process.h"
#include "backend/drive_ops/overwrite_tools.h"
#include "backend/drive_ops/raw_disk.h"
#include "backend/engine/drive_target.h"
#include "backend/engine/tl_engine.h"
#include "common/progress.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The Format command's erase pass, as the engine runs it, with the engine's progress callback.
bool erasePass(const std::string& device, uint64_t size) {
  progress_push(0, -1);
  const int rc = TL::zeroWholeDrive(device, 512, size, &TLEngine::formatProgress, nullptr);
  progress_pop();
  return rc == 0;
}

// The erase window's secure erase, zeros or a random stream.
bool secureErase(const std::string& device, bool random) {
  NV::Disk disk;
  disk.setDevicePath(device);
  disk.setReadOnly(false);
  TL::EraseOptions options;
  options.random = random;
  if (!random) options.pattern = std::string(1, '\0');
  const TL::OverwriteResult result = TL::erase_drive(disk, options);
  if (result.status != TL::OverwriteStatus::kComplete)
    std::printf("secure erase: status %d, error %d\n", static_cast<int>(result.status),
                result.error);
  return result.status == TL::OverwriteStatus::kComplete;
}

// flush: dd also flushes the device before it ends (conv=fsync), as the erase must.
bool ddPass(const std::string& device, uint64_t size, bool flush) {
  std::vector<std::string> args{"if=/dev/zero", "of=" + device, "bs=1M",
                                "count=" + std::to_string(size / kMiB), "oflag=direct",
                                "status=none"};
  if (flush) args.push_back("conv=fsync");
  std::string output;
  return run_process_collect("dd", args, output) == 0;
}

struct Figures {
  std::vector<double> rates;  // MiB/s
  void add(uint64_t bytes, double seconds) { rates.push_back(bytes / double(kMiB) / seconds); }
  double median() const {
    std::vector<double> sorted = rates;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  void print(const char* name) const {
    std::printf("%-28s min %8.1f  median %8.1f  max %8.1f MiB/s\n", name,
                *std::min_element(rates.begin(), rates.end()), median(),
                *std::max_element(rates.begin(), rates.end()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const uint64_t size = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 1024) * kMiB;
  std::string why;
  if (::geteuid() != 0) why = "needs root to attach a loop device";
  std::string output;
  if (why.empty() && run_process_collect("losetup", {"--version"}, output) != 0)
    why = "losetup is not installed";
  if (!why.empty()) {
    std::printf("drive_erase_bench: skipped (%s)\n", why.c_str());
    return 0;
  }

  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path image =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
      ("drive_erase_bench." + std::to_string(::getpid()) + ".img");
  {
    FILE* f = std::fopen(image.c_str(), "wb");
    if (!f) {
      std::printf("drive_erase_bench: can't create %s\n", image.c_str());
      return 1;
    }
    std::fclose(f);
    std::filesystem::resize_file(image, size);
  }
  std::string device;
  // With direct I/O the loop device writes through to the image's storage, as a drive takes
  // writes: otherwise dd's O_DIRECT would end in the image file's page cache, and only the
  // erase, which flushes, would pay for reaching the storage.
  if (run_process_collect("losetup", {"-f", "--show", "--direct-io=on", image.string()},
                          device) != 0) {
    std::printf("drive_erase_bench: can't attach a loop device\n");
    std::filesystem::remove(image);
    return 1;
  }
  device = trimmed(device);

  // The image is sparse until written: one pass before the rounds, so that the first round's
  // first writer does not pay alone for allocating its blocks.
  bool ok = ddPass(device, size, true);
  // The Format erase pass, dd, dd with its flush, the secure erase with zeros and random.
  constexpr int kWriters = 5;
  Figures figures[kWriters];
  for (int round = 0; round < rounds && ok; ++round) {
    // Rotate which goes first, so none always meets another's write-back.
    for (int turn = 0; turn < kWriters && ok; ++turn) {
      const int who = (round + turn) % kWriters;
      const double start = now();
      switch (who) {
        case 0: ok = erasePass(device, size); break;
        case 1: case 2: ok = ddPass(device, size, who == 2); break;
        default: ok = secureErase(device, who == 4); break;
      }
      figures[who].add(size, now() - start);
    }
  }
  run_process_collect("losetup", {"-d", device}, output);
  std::filesystem::remove(image);
  if (!ok) {
    std::printf("drive_erase_bench: a pass failed\n");
    return 1;
  }
  std::printf("Zero erase of a %llu MiB loop device, %d rounds\n",
              static_cast<unsigned long long>(size / kMiB), rounds);
  figures[0].print("erase pass");
  figures[3].print("secure erase zeros");
  figures[4].print("secure erase random");
  figures[1].print("dd bs=1M oflag=direct");
  figures[2].print("dd ... conv=fsync (flushed)");
  // The target holds in every round, not only for the medians: each round's writers against
  // that round's dd.
  for (size_t round = 0; round < figures[1].rates.size(); ++round)
    std::printf("round %zu / dd: erase pass %.1f%%, secure erase zeros %.1f%%, random %.1f%%\n",
                round + 1, 100.0 * figures[0].rates[round] / figures[1].rates[round],
                100.0 * figures[3].rates[round] / figures[1].rates[round],
                100.0 * figures[4].rates[round] / figures[1].rates[round]);
  const char* names[] = {"erase pass", nullptr, nullptr, "secure erase zeros",
                         "secure erase random"};
  for (const int who : {0, 3, 4}) {
    std::printf("%s / dd (medians): %.1f%% (target >= 90%%); / dd with its flush: %.1f%%\n",
                names[who], 100.0 * figures[who].median() / figures[1].median(),
                100.0 * figures[who].median() / figures[2].median());
  }
  return 0;
}
