// APFS listing benchmark: an APFS container quick-scanned through the scan store (block
// classification, the whole analysis, the catalog's finishing) and listed in full through
// the node operations, against `fls -r -p -P apfs` of The Sleuth Kit given the volume
// superblock's block, on the same image in the same run. The sides take turns, five rounds
// each (the peer once more first); each side's best time counts. Prints both times, their
// ratio and each side's peak memory.
//
// Usage: apfs_listing_bench [image]   (default: a container of 20,000 small files in nested
// folders, written once into $TMPDIR by our own writer, tests/support/tools/mkapfs_tree.py)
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
#include "bench/bench_listing.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/reader_base.h"
#include "common/storage.h"

namespace {

namespace stdfs = std::filesystem;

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

// The peer command as bench::timePeer runs it, but its peak memory taken from its own
// process alone: the writer of the default image ran as a child of this program too.
bench::Timing timePeerAlone(const std::string& command, int rounds) {
  bench::Timing peer;
  for (int i = 0; i < rounds; ++i) {
    const double start = bench::seconds();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) {
      peer.status = -1;
      continue;
    }
    peer.seconds = std::min(peer.seconds, bench::seconds() - start);
    peer.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    peer.peakKiB = std::max(peer.peakKiB, usage.ru_maxrss);
  }
  return peer;
}

std::string defaultImage(const std::string& base) {
  const std::string image = base + "/apfs_listing_bench.img";
  if (stdfs::exists(image)) return image;
  const std::string writer = TESSARIL_SOURCE_DIR "/tests/support/tools/mkapfs_tree.py";
  if (bench::runCommand("python3 '" + writer + "' --files 20000 '" + image + ".part' '" + base +
                        "/apfs_listing_bench.json' && mv '" + image + ".part' '" + image + "'") != 0)
    return {};
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  const std::string image = argc > 1 ? argv[1] : defaultImage(base);
  if (image.empty()) {
    std::fprintf(stderr, "no APFS image (give one; writing one needs python3)\n");
    return 2;
  }
  if (!stdfs::exists(image)) {
    std::fprintf(stderr, "%s: no such image\n", image.c_str());
    return 2;
  }
  const uint64_t volumeBlock = firstVolumeBlock(image);
  if (volumeBlock == 0) {
    std::fprintf(stderr, "%s: no volume superblock found\n", image.c_str());
    return 2;
  }

  constexpr int kRounds = 5;
  // The sides take turns, a peer round before each of ours: this machine's speed drifts by
  // tens of percent within seconds, and turns let both sides meet the same drift.
  const std::string peerCommand =
      "fls -r -p -P apfs -B " + std::to_string(volumeBlock) + " '" + image + "' > /dev/null";
  bench::Timing peer;
  const auto peerRound = [&peer, &peerCommand] {
    const bench::Timing one = timePeerAlone(peerCommand, 1);
    peer.seconds = std::min(peer.seconds, one.seconds);
    peer.peakKiB = std::max(peer.peakKiB, one.peakKiB);
    if (one.status != 0) peer.status = one.status;
  };
  peerRound();  // the page cache warmed for both sides
  apfs_init();
  const bench::Listing ours =
      bench::scanAndList(image, FS_TYPE_APFS, base, "apfs_listing_bench", kRounds, peerRound);
  std::printf("  image %s, volume superblock at block %llu\n", image.c_str(),
              static_cast<unsigned long long>(volumeBlock));
  return bench::report(ours, peer, "fls -r -p -P apfs -B");
}
