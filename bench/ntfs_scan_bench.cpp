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
#include "bench/bench_file.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/storage.h"

namespace {

namespace stdfs = std::filesystem;

int run(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// 50 folders of 20 folders of files (100 per leaf folder for the default count).
bool makeImage(const std::string& image, int files) {
  const stdfs::path mount = image + ".mnt";
  stdfs::create_directories(mount);
  std::printf("  making an NTFS image of %d files (once)...\n", files);
  std::fflush(stdout);
  if (run("rm -f '" + image + "' && truncate -s 2G '" + image + "' && mkntfs -q -F -Q -L bench '" +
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
  const bool unmounted = run("umount '" + mount.string() + "'") == 0;
  stdfs::remove(mount);
  return unmounted && made == files;
}

int64_t walk(FsContext* fs, const NodeInfo& folder) {
  int64_t count = 0;
  DynArray* children = dynarray_new(0, 0);
  if (fs_children(fs, folder.key, folder.subkey & 0xFF, children) == 0) {
    for (int32_t i = 0; i < children->count; ++i) {
      const NodeInfo child = static_cast<const NodeInfo*>(children->data)[i];
      ++count;
      if (child.flags & NodeFlags::kFolder) count += walk(fs, child);
    }
  }
  dynarray_free(children);
  return count;
}

long peakKiB(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  return usage.ru_maxrss;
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

  // The peer first, so that both read a warm page cache.
  const double peerStart = bench::seconds();
  const int peer = run("fls -r -p -f ntfs '" + image + "' > /dev/null");
  const double peerTime = bench::seconds() - peerStart;
  const long peerPeak = peakKiB(RUSAGE_CHILDREN);

  ntfs_init();
  const stdfs::path work = base + "/ntfs_scan_bench.work." + std::to_string(::getpid());
  stdfs::create_directories(work / "Workspace");
  set_workspace_folder_name("Workspace");
  storage* workspace = storage_new(nullptr, (work / "Workspace").c_str());
  const double start = bench::seconds();
  Media* media = media_new_with_path(image.c_str());
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace);
  scx_begin(scan);
  const int scanned = fs_quick_scan_all(scan);
  scx_end(scan, 0);
  const double scanTime = bench::seconds() - start;
  int64_t listed = 0;
  if (FsContext* fs = scx_find_fs_of_type(scan, FS_TYPE_NTFS)) {
    NodeInfo root;
    if (fs_node_info(fs, kKeyFsRoot, 0xFF, &root, FS_INFO_FULL) == 0) listed = walk(fs, root);
  }
  const double ourTime = bench::seconds() - start;
  const long ourPeak = peakKiB(RUSAGE_SELF);
  scx_delete(&scan);
  media_free(&media);
  storage_free(&workspace);
  stdfs::remove_all(work);

  std::printf("  quick scan (status %d)                        %10.1f ms\n", scanned, scanTime * 1000);
  std::printf("  quick scan + full listing (%lld nodes)     %10.1f ms   peak RSS %7.1f MiB\n",
              static_cast<long long>(listed), ourTime * 1000, ourPeak / 1024.0);
  std::printf("  fls -r -p (status %d)                         %10.1f ms   peak RSS %7.1f MiB\n", peer,
              peerTime * 1000, peerPeak / 1024.0);
  std::printf("  ratio ours / fls                              %10.2f\n", peerTime > 0 ? ourTime / peerTime : 0.0);
  return scanned == 0 && peer == 0 ? 0 : 1;
}
