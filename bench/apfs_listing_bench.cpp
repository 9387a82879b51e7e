// APFS listing benchmark: an APFS container quick-scanned through the scan store (block
// classification, the whole analysis, the catalog's finishing) and listed in full through
// the node operations, against `fls -r -p` of The Sleuth Kit given the volume superblock's
// block, on the same image in the same run. Each side runs five times; the best time counts.
// Prints both times, their ratio and each side's peak memory.
//
// Usage: apfs_listing_bench [image]   (default: the shared fixture images/apfs.img.gz,
// unpacked once into $TMPDIR)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/filesystems/apfs/drive_parser.h"
#include "backend/filesystems/apfs/object_map.h"
#include "backend/filesystems/apfs/superblocks.h"
#include "backend/filesystems/file_system.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/scan_context.h"
#include "bench/bench_file.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/reader_base.h"
#include "common/storage.h"

namespace {

namespace stdfs = std::filesystem;

int run(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class FileReader : public dt::Reader {
public:
  explicit FileReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (file_ && std::fseek(file_, 0, SEEK_END) == 0) setLength(static_cast<uint64_t>(std::ftell(file_)));
  }
  ~FileReader() override {
    if (file_) std::fclose(file_);
  }

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    return file_ && std::fseek(file_, static_cast<long>(position), SEEK_SET) == 0 &&
           std::fread(destination, 1, count, file_) == count;
  }

private:
  std::FILE* file_;
};

// The block of the first volume's current superblock, as fls wants it; 0 when not found.
uint64_t firstVolumeBlock(const std::string& image) {
  auto reader = std::make_shared<FileReader>(image);
  std::vector<uint8_t> block(4096);
  if (!reader->read(0, block.data(), 4096)) return 0;
  apfs::Nxsb nxsb;
  if (!apfs::parseNxsb(block.data(), block.size(), nxsb) || nxsb.fileSystems.empty()) return 0;
  auto drive = std::make_shared<apfs::Drive>();
  if (!drive->init(reader, 0, nxsb.blockSize, nxsb.blockCount)) return 0;
  auto parser = std::make_shared<apfs::DriveParser>(drive);
  apfs::OMap omap(parser);
  if (!omap.load(nxsb.omapOid, nxsb.xid)) return 0;
  const apfs::OMapEntry m = omap.lookup(nxsb.fileSystems.front(), nxsb.xid);
  return apfs::OMap::isEmpty(m) ? 0 : m.paddr;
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

std::string defaultImage(const std::string& base) {
  const std::string image = base + "/apfs_listing_bench.img";
  if (stdfs::exists(image)) return image;
  const char* fixtures = std::getenv("TESSARIL_FIXTURES");
  const std::string source = std::string(fixtures && *fixtures ? fixtures : TESSARIL_SOURCE_DIR "/../shared/fixtures") +
                             "/images/apfs.img.gz";
  if (run("gzip -dc '" + source + "' > '" + image + ".part' && mv '" + image + ".part' '" + image + "'") != 0)
    return {};
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  const std::string image = argc > 1 ? argv[1] : defaultImage(base);
  if (image.empty() || !stdfs::exists(image)) {
    std::fprintf(stderr, "no APFS image (give one, or set TESSARIL_FIXTURES)\n");
    return 2;
  }
  const uint64_t volumeBlock = firstVolumeBlock(image);
  if (volumeBlock == 0) {
    std::fprintf(stderr, "%s: no volume superblock found\n", image.c_str());
    return 2;
  }

  constexpr int kRounds = 5;
  // The peer first, so that both read a warm page cache.
  double peerTime = 1e9;
  int peer = 0;
  for (int i = 0; i < kRounds; ++i) {
    const double start = bench::seconds();
    peer = run("fls -r -p -B " + std::to_string(volumeBlock) + " '" + image + "' > /dev/null");
    peerTime = std::min(peerTime, bench::seconds() - start);
  }
  const long peerPeak = peakKiB(RUSAGE_CHILDREN);

  apfs_init();
  const stdfs::path work = base + "/apfs_listing_bench.work." + std::to_string(::getpid());
  stdfs::create_directories(work / "Workspace");
  set_workspace_folder_name("Workspace");
  storage* workspace = storage_new(nullptr, (work / "Workspace").c_str());
  double scanTime = 1e9, ourTime = 1e9;
  int scanned = 0;
  int64_t listed = 0;
  for (int i = 0; i < kRounds; ++i) {
    const double start = bench::seconds();
    Media* media = media_new_with_path(image.c_str());
    ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, workspace);
    scx_begin(scan);
    scanned = fs_quick_scan_all(scan);
    scx_end(scan, 0);
    scanTime = std::min(scanTime, bench::seconds() - start);
    listed = 0;
    if (FsContext* fs = scx_find_fs_of_type(scan, FS_TYPE_APFS)) {
      NodeInfo root;
      if (fs_node_info(fs, kKeyFsRoot, 0xFF, &root, FS_INFO_FULL) == 0) listed = walk(fs, root);
    }
    ourTime = std::min(ourTime, bench::seconds() - start);
    scx_delete(&scan);
    media_free(&media);
  }
  const long ourPeak = peakKiB(RUSAGE_SELF);
  storage_free(&workspace);
  stdfs::remove_all(work);

  std::printf("  image %s, volume superblock at block %llu\n", image.c_str(),
              static_cast<unsigned long long>(volumeBlock));
  std::printf("  quick scan (status %d)                        %10.1f ms\n", scanned, scanTime * 1000);
  std::printf("  quick scan + full listing (%lld nodes)        %10.1f ms   peak RSS %7.1f MiB\n",
              static_cast<long long>(listed), ourTime * 1000, ourPeak / 1024.0);
  std::printf("  fls -r -p -B (status %d)                      %10.1f ms   peak RSS %7.1f MiB\n", peer,
              peerTime * 1000, peerPeak / 1024.0);
  std::printf("  ratio ours / fls                              %10.2f\n", peerTime > 0 ? ourTime / peerTime : 0.0);
  return scanned == 0 && peer == 0 ? 0 : 1;
}
