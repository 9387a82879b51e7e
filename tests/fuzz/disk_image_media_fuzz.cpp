// A disk image as the engine meets it: registered as a virtual file, made a media record
// and read front to back through the read-ahead reader (the deep scan's path), with seeks,
// direct reads and random reads the input picks. Beside memory errors it checks that the
// reader never hands out more than asked for, nor a position outside the media.
// Inputs of odd length are named "*.vdi", so the VDI reader gets its turn first. The image file
// lies on a drive that fails the sectors the input's head names (tests/fuzz/failing_medium.h).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "backend/media/diskimage/disk_image_file.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/media/media_read.h"
#include "common/log.h"
#include "common/virtual_file.h"
#include "tests/fuzz/failing_medium.h"
#include "tests/fuzz/scratch_base.h"

namespace {

const std::string& workDir() {
  static const std::string dir = [] {
    std::string pattern = fuzz_scratch::base() + "/disk-image-media-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    return pattern;
  }();
  return dir;
}

// Reads at most this much of an image through the reader: images may claim terabytes. The
// reader's whole ring and one buffer more, so that the sweep goes once round the ring and
// refills its first buffer; a longer sweep only repeats that.
constexpr int64_t kMaxSweep =
    int64_t{kMediaReaderBuffers + 1} * kMediaSectorsPerBuffer * 512;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  const failing_medium::Split split = failing_medium::split(input, inputSize);
  const uint8_t* data = split.data;
  const size_t size = split.size;
  NV::log::level = 0;
  const std::string path = workDir() + (size % 2 ? "/input.vdi" : "/input.img");
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) abort();
  }
  failing_medium::armPath(path.c_str(), split.failing);
  std::shared_ptr<NV::DiskImage> image = NV::DiskImage::open(norvale::u8string(path));
  if (!image) return 0;
  const uint32_t sectorSize = image->sectorSize();
  Media* media = media_new_with_disk_image(path.c_str(), std::move(image), sectorSize);
  if (!media) return 0;
  if (media_retain(media) < 0) abort();
  const int64_t mediaSize = media_get_size(media);

  if (setup_reader(media, 0) == 0 && media_seek(media, 0) == 0) {
    int64_t swept = 0;
    while (swept < kMaxSweep) {
      const uint8_t* bytes = nullptr;
      int32_t count = 0;
      const int32_t want = 1 + static_cast<int32_t>((swept / 512 + size) % kMediaMaxRequest);
      if (media_get_bytes(media, &bytes, want, &count) != 0) break;
      if (!bytes || count < 1 || count > want) abort();
      const int64_t at = media_get_data_pos(media);
      if (at < 0 || at + count > mediaSize) abort();
      swept += count;
    }
    std::vector<uint8_t> buffer(kMediaMaxRequest);
    for (size_t i = 0; i + 8 <= size && i < 96; i += 12) {
      uint64_t v = 0;
      for (int b = 0; b < 8; ++b) v = v << 8 | data[i + b];
      const int64_t position = mediaSize > 0 ? static_cast<int64_t>(v % static_cast<uint64_t>(mediaSize)) : 0;
      const int32_t n = 1 + static_cast<int32_t>(v % 4096);
      if (media_seek(media, position) == 0) {
        const int got = media_read(media, buffer.data(), n);
        if (got > n) abort();
      }
      if (media_random_seek(media, position) == 0) {
        const int got = media_random_read(media, buffer.data(), n);
        if (got > n) abort();
      }
    }
    media_log_read_problems(media);
  }
  media_free_reader(media);
  media_release(media);
  // The partitions the image's map gave are media of their own, listed as its children.
  std::vector<Media*> children;
  for (int32_t id : media->child_ids)
    if (Media* child = media_with_id(id)) children.push_back(child);
  for (Media*& child : children) media_free(&child);
  media_free(&media);
  return 0;
}
