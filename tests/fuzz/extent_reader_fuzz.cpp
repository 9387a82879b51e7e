// Reads a found file back through a fuzzed extent list over fuzzed media bytes: every kind
// of extent (plain, resident NTFS records, LZNT1 units, sparse runs, compressed Apple
// files) with lengths, offsets and sizes from the input. Beside memory errors it checks
// that a read never hands the sink more than was asked for, nor an empty piece.
//
// Input: extent count (1 byte, up to 32), sector size choice (1 byte), then the extents
// (16 bytes each), then the media's bytes; the read steps come from the extents' bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "common/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NV::log::level = 0;
  if (size < 2) return 0;
  const size_t count = data[0] % 33;
  const uint32_t sectorSize = data[1] & 1 ? 4096 : 512;
  if (size < 2 + count * kMediaExtentSize) return 0;
  std::vector<MediaExtent> extents;
  for (size_t i = 0; i < count; ++i) extents.push_back(media_extent_unpack(data + 2 + i * kMediaExtentSize));
  const uint8_t* bytes = data + 2 + count * kMediaExtentSize;
  const size_t length = size - 2 - count * kMediaExtentSize;

  static const int fd = memfd_create("extent_reader_fuzz", 0);
  if (fd < 0) abort();
  if (ftruncate(fd, 0) != 0) abort();
  if (length > 0 && pwrite(fd, bytes, length, 0) != static_cast<ssize_t>(length)) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Media* media = media_new_with_path(path.c_str());
  if (!media) return 0;
  media->sector_size = sectorSize;
  if (media_retain(media) < 0) abort();

  int64_t asked = 0;
  int64_t delivered = 0;
  MediaReadExtents reader;
  const int rc = reader.init(media, extents.data(), static_cast<int32_t>(extents.size()),
                             [&](const uint8_t* piece, int32_t n) {
                               if (!piece || n <= 0) abort();
                               delivered += n;
                               if (delivered > asked) abort();
                             });
  if (rc != 0) abort();
  // Forward reads of sizes the input picks, some starting again inside the range before,
  // as recovery (64 KiB steps) and previews do.
  int64_t position = 0;
  for (size_t k = 0; k < 6; ++k) {
    const uint8_t pick = count > 0 ? data[2 + (k * 7) % (count * kMediaExtentSize)] : static_cast<uint8_t>(k);
    const int32_t n = 1 + (pick % 4 == 0 ? 65535 : pick * 97);
    asked = n;
    delivered = 0;
    if (reader.read(position, n) != 0) break;
    position += pick % 3 == 0 ? n / 2 : n;
  }
  media_release(media);
  media_free(&media);
  return 0;
}
