// The sector scan of the tree rebuilder (every sector through the recognisers, read
// through the media's read-ahead reader) against `dd bs=1M` to /dev/null of the same image,
// both from the page cache, in one run. The scan must keep up with the source: target at
// least 70 % of dd's throughput.
//
// Usage: sector_scan_bench [image [size in MiB]]. Without an image, a 2 GiB file is made in
// $TMPDIR (or /tmp) and removed afterwards.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/filesystems/ntfs/frtree/sector_scan.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "bench/bench_file.h"

namespace {

double timeDd(const std::string& path) {
  const std::string command = "dd if='" + path + "' of=/dev/null bs=1M status=none";
  const double start = bench::seconds();
  if (std::system(command.c_str()) != 0) return -1;
  return bench::seconds() - start;
}

// The media front to back through its read-ahead reader alone, in the scan's requests.
double timeReader(const std::string& path) {
  Media* media = media_new_with_path(path.c_str());
  if (!media || media_retain(media) != 0 || setup_reader(media, 0) != 0 || media_seek(media, 0) != 0) return -1;
  const double start = bench::seconds();
  const uint8_t* data = nullptr;
  int32_t count = 0;
  uint64_t sum = 0;
  while (media_get_bytes(media, &data, kMediaMaxRequest, &count) == 0) sum += data[0];
  const double elapsed = bench::seconds() - start;
  media_free_reader(media);
  media_release(media);
  media_free(&media);
  return sum == 1 ? -1 : elapsed;
}

double timeScan(const std::string& path, size_t* hits) {
  Media* media = media_new_with_path(path.c_str());
  if (!media) return -1;
  FoundSectors store;
  const double start = bench::seconds();
  const int status = scanMediaSectors(media, store, 0, UINT64_MAX, nullptr);
  const double elapsed = bench::seconds() - start;
  media_free(&media);
  *hits = store.bootSectors.size() + store.fatStarts.size() + store.fatDirectoryRuns.size() +
          store.mftRecordRuns.size() + store.partitionTables.size();
  return status == 0 ? elapsed : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string defaultPath;
  const char* tmp = std::getenv("TMPDIR");
  defaultPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/sector_scan_bench." + std::to_string(::getpid());
  std::string sizeText = "2048";
  const char* args[] = {argv[0], argc > 1 ? argv[1] : defaultPath.c_str(), argc > 2 ? argv[2] : sizeText.c_str()};
  const bench::BenchFile file(3, const_cast<char**>(args), "sector_scan_bench");
  if (!file.ok()) return 1;
  const std::string& path = file.path();

  timeDd(path);  // into the page cache
  double dd = 1e30, scan = 1e30, reader = 1e30;
  size_t hits = 0;
  for (int round = 0; round < 5; ++round) {
    const double d = timeDd(path), s = timeScan(path, &hits);
    if (d < 0 || s < 0) {
      std::fprintf(stderr, "sector_scan_bench: a pass failed\n");
      return 1;
    }
    dd = std::min(dd, d);
    reader = std::min(reader, timeReader(path));
    scan = std::min(scan, s);
  }
  const double mib = static_cast<double>(std::atoll(args[2]));
  std::printf("dd bs=1M:     %8.3f s  %8.1f MiB/s\n", dd, mib / dd);
  std::printf("reader alone: %8.3f s  %8.1f MiB/s\n", reader, mib / reader);
  std::printf("sector scan:  %8.3f s  %8.1f MiB/s  (%zu structures found)\n", scan, mib / scan, hits);
  std::printf("scan / dd:    %8.1f %%  (target 70 %%)\n", 100.0 * dd / scan);
  return 0;
}
