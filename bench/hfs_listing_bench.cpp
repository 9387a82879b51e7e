// HFS+ listing benchmark: an HFS+ volume of at least 50,000 files in nested folders (written
// once by bench/hfsplus_bench_image.py, which builds on the fixtures' formatter, and kept in
// $TMPDIR), quick-scanned through the scan store and listed in full through the node
// operations, against `fls -r -p` of The Sleuth Kit on the same image in the same run. Each
// side runs five times; the best time counts. Prints both times, their ratio and each side's
// peak memory.
//
// Usage: hfs_listing_bench [image [files]]   (default image $TMPDIR/hfs_listing_bench.img, 50000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/filesystems/file_system.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "bench/bench_listing.h"
#include "common/log_file.h"

namespace {

namespace stdfs = std::filesystem;

bool makeImage(const std::string& image, int files) {
  std::printf("  making an HFS+ image of %d files (once)...\n", files);
  std::fflush(stdout);
  const std::string part = image + ".part";
  if (bench::runCommand("python3 '" TESSARIL_SOURCE_DIR "/bench/hfsplus_bench_image.py' '" + part + "' " +
                        std::to_string(files) + " >/dev/null") != 0)
    return false;
  stdfs::rename(part, image);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  const std::string image = argc > 1 ? argv[1] : base + "/hfs_listing_bench.img";
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50000;
  if (!stdfs::exists(image) && !makeImage(image, files)) {
    std::fprintf(stderr, "can't make %s (python3 and the fixtures' tools/mkhfsplus.py are needed)\n", image.c_str());
    stdfs::remove(image + ".part");
    return 2;
  }

  // HFS_BENCH_LOG=path keeps the engine's log (phase times) of the run.
  if (const char* log = std::getenv("HFS_BENCH_LOG")) log_open(log);
  constexpr int kRounds = 5;
  const bench::Timing peer = bench::timePeer("fls -r -p -f hfs '" + image + "' > /dev/null", kRounds);
  hfs_init();
  const bench::Listing ours = bench::scanAndList(image, FS_TYPE_HFS, base, "hfs_listing_bench", kRounds);
  std::printf("  image %s\n", image.c_str());
  const int rc = bench::report(ours, peer, "fls -r -p");
  log_close();
  return rc;
}
