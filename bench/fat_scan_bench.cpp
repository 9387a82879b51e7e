// FAT listing benchmark: a FAT32 image of at least 50,000 files in nested folders (made once
// with mkfs.fat and mtools and kept in $TMPDIR), quick-scanned through the scan store and
// listed in full through the node operations, against `fls -r -p` of The Sleuth Kit on the
// same image in the same run. Prints both times, their ratio and each side's peak memory.
//
// Usage: fat_scan_bench [image [files]]   (default image $TMPDIR/fat_scan_bench.img, 50000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/filesystems/file_system.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/scan_context.h"
#include "bench/bench_listing.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/storage.h"

namespace {

namespace stdfs = std::filesystem;

// 50 folders of 10 folders of files (100 per leaf folder for the default count).
bool makeImage(const std::string& image, int files) {
  const stdfs::path tree = image + ".tree";
  stdfs::remove_all(tree);
  const int leaves = 500;
  const int perLeaf = (files + leaves - 1) / leaves;
  int made = 0;
  for (int a = 0; a < 50 && made < files; ++a)
    for (int b = 0; b < 10 && made < files; ++b) {
      const stdfs::path folder = tree / ("Folder " + std::to_string(a)) / ("Sub " + std::to_string(b));
      stdfs::create_directories(folder);
      for (int f = 0; f < perLeaf && made < files; ++f, ++made)
        std::ofstream(folder / ("file number " + std::to_string(f) + ".txt")) << "data " << made << "\n";
    }
  std::printf("  making a FAT32 image of %d files (once)...\n", made);
  std::fflush(stdout);
  const std::string cmd = "export MTOOLS_SKIP_CHECK=1; rm -f '" + image + "' && mkfs.fat -C -F 32 -s 1 '" +
                          image + "' 262144 >/dev/null && mcopy -s -i '" + image + "' '" + tree.string() +
                          "'/* ::/ ";
  const bool ok = bench::runCommand(cmd) == 0;
  stdfs::remove_all(tree);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  const std::string image = argc > 1 ? argv[1] : base + "/fat_scan_bench.img";
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50000;
  if (!stdfs::exists(image) && !makeImage(image, files)) {
    std::fprintf(stderr, "can't make %s (mkfs.fat and mtools are needed)\n", image.c_str());
    return 2;
  }

  const bench::Timing peer = bench::timePeer("fls -r -p -f fat '" + image + "' > /dev/null", 1);
  fat_init();
  const bench::Listing ours = bench::scanAndList(image, FS_TYPE_FAT, base, "fat_scan_bench", 1);
  return bench::report(ours, peer, "fls -r -p");
}
