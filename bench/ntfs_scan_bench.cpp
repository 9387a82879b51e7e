// NTFS listing benchmark: an NTFS image of at least 100,000 files in nested folders (made once
// with mkntfs and an ntfs-3g mount, and kept in $TMPDIR), quick-scanned through the scan store
// and listed in full through the node operations, against `fls -r -p` of The Sleuth Kit on
// the same image in the same run. Prints both times, their ratio and each side's peak memory.
//
// Usage: ntfs_scan_bench [image [files]]   (default image $TMPDIR/ntfs_scan_bench.img, 100000)
// Making the image needs root (the ntfs-3g mount is a FUSE mount).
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

// 50 folders of 20 folders of files (100 per leaf folder for the default count).
bool makeImage(const std::string& image, int files) {
  const stdfs::path mount = image + ".mnt";
  stdfs::create_directories(mount);
  std::printf("  making an NTFS image of %d files (once)...\n", files);
  std::fflush(stdout);
  if (bench::runCommand("rm -f '" + image + "' && truncate -s 2G '" + image + "' && mkntfs -q -F -Q -L bench '" +
          image + "' >/dev/null 2>&1 && ntfs-3g '" + image + "' '" + mount.string() + "'") != 0)
    return false;
  const int leaves = 1000;
  const int perLeaf = (files + leaves - 1) / leaves;
  int made = 0;
  for (int a = 0; a < 50 && made < files; ++a)
    for (int b = 0; b < 20 && made < files; ++b) {
      const stdfs::path folder = mount / ("Folder " + std::to_string(a)) / ("Sub " + std::to_string(b));
      stdfs::create_directories(folder);
      for (int f = 0; f < perLeaf && made < files; ++f, ++made)
        std::ofstream(folder / ("file number " + std::to_string(f) + ".txt")) << "data " << made << "\n";
    }
  const bool unmounted = bench::runCommand("umount '" + mount.string() + "'") == 0;
  stdfs::remove(mount);
  return unmounted && made == files;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  const std::string image = argc > 1 ? argv[1] : base + "/ntfs_scan_bench.img";
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
  if (!stdfs::exists(image) && !makeImage(image, files)) {
    std::fprintf(stderr, "can't make %s (mkntfs, ntfs-3g and root are needed)\n", image.c_str());
    stdfs::remove(image);
    return 2;
  }

  const bench::Timing peer = bench::timePeer("fls -r -p -f ntfs '" + image + "' > /dev/null", 1);
  ntfs_init();
  const bench::Listing ours = bench::scanAndList(image, FS_TYPE_NTFS, base, "ntfs_scan_bench", 1);
  return bench::report(ours, peer, "fls -r -p");
}
