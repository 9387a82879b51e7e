// Sequential read throughput of a media record through its read-ahead reader
// (media_get_bytes, pointers into the reader's buffers) against plain 1 MiB positioned
// reads of the same file, both from the page cache. The deep scan reads whole devices this
// way; the reader must not cost much over reading the file directly (target: 80 %).
//
// A media over a disk image held in memory is read the same way, for what the image's
// virtual file and its per-record stream cost on top of the reader (no format decoding).
//
// Usage: media_read_bench [file [size in MiB]]. Without a file, a 1 GiB file is made in
// $TMPDIR (or /tmp) and removed afterwards. A given file is created when missing, used as it
// is otherwise, and removed only when this program made it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/media/media_read.h"

#include "bench/bench_file.h"

namespace {

using bench::kMiB;
using bench::seconds;

constexpr int64_t kPage = 4096;

// One byte of every 4 KiB page of a chunk that starts at file offset `at`: the same sum
// whatever the chunking, so the two passes check each other, for one load per page.
uint64_t touch(const uint8_t* data, int64_t length, int64_t at) {
  uint64_t sum = 0;
  for (int64_t off = (kPage - at % kPage) % kPage; off < length; off += kPage) sum += data[off];
  return sum;
}

// The baseline, touching one byte of every page like the reader passes.
int64_t readPlain(const std::string& path, uint64_t* sum) { return bench::readPlain(path, sum, touch); }

// A disk image whose sectors are copied out of memory.
class MemoryImage : public NV::DiskImage {
public:
  explicit MemoryImage(int64_t bytes) : data_(static_cast<size_t>(bytes)) {
    for (size_t i = 0; i < data_.size(); i += 509) data_[i] = static_cast<uint8_t>(i >> 9);
  }
  uint32_t sectorSize() override { return 512; }
  uint64_t sectorCount() override { return data_.size() / 512; }
  uint64_t imageSize() override { return data_.size(); }
  bool verify() override { return false; }
  bool readSector(uint64_t sector, void* buffer, uint32_t length) override {
    if (!buffer || length != 512 || sector >= sectorCount()) return false;
    std::memcpy(buffer, data_.data() + sector * 512, 512);
    return true;
  }

private:
  std::vector<uint8_t> data_;
};

constexpr const char* kImagePath = "/nonexistent/media_read_bench.img";

Media* imageMedia(const std::shared_ptr<MemoryImage>& image) {
  return media_new_with_disk_image(kImagePath, image, 512);
}

// The media front to back through its reader, in requests of the given sizes (cycled).
int64_t readMedia(Media* media, const std::vector<int32_t>& sizes, int32_t thread,
                  uint64_t* sum) {
  if (!media) return -1;
  int64_t total = -1;
  if (media_retain(media) == 0) {
    if (setup_reader(media, thread) == 0 && media_seek(media, 0) == 0) {
      total = 0;
      const uint8_t* data = nullptr;
      int32_t count = 0;
      for (size_t i = 0;
           media_get_bytes(media, &data, sizes[i % sizes.size()], &count) == 0; ++i) {
        *sum += touch(data, count, total);
        total += count;
      }
      if (media_get_byte_pos(media) != total) total = -1;
    }
    media_free_reader(media);
    media_release(media);
  }
  media_free(&media);
  return total;
}

int64_t readMedia(const std::string& path, const std::vector<int32_t>& sizes, int32_t thread,
                  uint64_t* sum) {
  return readMedia(media_new_with_path(path.c_str()), sizes, thread, sum);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::BenchFile file(argc, argv, "media_read_bench");
  if (!file.ok()) return 1;
  const std::string& path = file.path();

  uint64_t warm = 0;
  readPlain(path, &warm);  // into the page cache

  const std::vector<int32_t> largest = {kMediaMaxRequest};
  // What scanners ask for: sectors, pages, odd sizes and the largest request.
  const std::vector<int32_t> mixed = {512, 4096, 65536, 1536, 32768, 300, 8192, 65536, 17, 16384};

  // Alternate the passes a few times and keep each one's best run, so that a passing
  // disturbance does not decide the ratio.
  double bestPlain = 0, bestMedia = 0, bestMixed = 0, bestThread = 0;
  int64_t bytes = 0;
  bool ok = true;
  for (int round = 0; round < 3 && ok; ++round) {
    uint64_t sumPlain = 0, sumMedia = 0, sumMixed = 0, sumThread = 0;
    const double t0 = seconds();
    const int64_t plain = readPlain(path, &sumPlain);
    const double t1 = seconds();
    const int64_t viaMedia = readMedia(path, largest, 0, &sumMedia);
    const double t2 = seconds();
    const int64_t viaMixed = readMedia(path, mixed, 0, &sumMixed);
    const double t3 = seconds();
    const int64_t viaThread = readMedia(path, largest, 1, &sumThread);
    const double t4 = seconds();
    // The reader covers whole sectors: a tail shorter than 512 bytes is not handed out.
    const int64_t expected = plain / 512 * 512;
    ok = plain > 0 && viaMedia == expected && viaMixed == expected && viaThread == expected &&
         (expected != plain || (sumMedia == sumPlain && sumMixed == sumPlain &&
                                sumThread == sumPlain));
    if (!ok) {
      std::fprintf(stderr, "bytes %lld %lld %lld %lld, sums %llu %llu %llu %llu\n",
                   static_cast<long long>(plain), static_cast<long long>(viaMedia),
                   static_cast<long long>(viaMixed), static_cast<long long>(viaThread),
                   static_cast<unsigned long long>(sumPlain), static_cast<unsigned long long>(sumMedia),
                   static_cast<unsigned long long>(sumMixed), static_cast<unsigned long long>(sumThread));
    }
    bytes = plain;
    bestPlain = std::max(bestPlain, static_cast<double>(plain) / (t1 - t0) / 1e6);
    bestMedia = std::max(bestMedia, static_cast<double>(viaMedia) / (t2 - t1) / 1e6);
    bestMixed = std::max(bestMixed, static_cast<double>(viaMixed) / (t3 - t2) / 1e6);
    bestThread = std::max(bestThread, static_cast<double>(viaThread) / (t4 - t3) / 1e6);
  }
  if (!ok) {
    std::fprintf(stderr, "read failed or differed on %s\n", path.c_str());
    return 1;
  }

  std::printf("file: %lld MiB\n", static_cast<long long>(bytes / kMiB));
  std::printf("pread 1 MiB:                            %8.0f MB/s\n", bestPlain);
  std::printf("media_get_bytes 64 KiB through reader:  %8.0f MB/s\n", bestMedia);
  std::printf("ratio:                                  %8.1f %%  (target 80 %%)\n",
              100.0 * bestMedia / bestPlain);
  std::printf("media_get_bytes, mixed request sizes:   %8.0f MB/s\n", bestMixed);
  std::printf("media_get_bytes 64 KiB, producer thread:%8.0f MB/s\n", bestThread);

  // 256 MiB of disk image in memory, read through the media the same way.
  const auto image = std::make_shared<MemoryImage>(256 * kMiB);
  double bestImage = 0;
  for (int round = 0; round < 3; ++round) {
    uint64_t sum = 0;
    const double t0 = seconds();
    const int64_t viaImage = readMedia(imageMedia(image), largest, 0, &sum);
    const double t1 = seconds();
    if (viaImage != 256 * kMiB) {
      std::fprintf(stderr, "disk image read failed: %lld bytes\n", static_cast<long long>(viaImage));
      return 1;
    }
    bestImage = std::max(bestImage, static_cast<double>(viaImage) / (t1 - t0) / 1e6);
  }
  std::printf("media_get_bytes 64 KiB, disk image:     %8.0f MB/s\n", bestImage);
  return 0;
}
