// Feeds arbitrary bytes to the disk-image factory as the contents of an image file, then reads
// what a reader accepts: a handful of sectors directly (the first, the last, some the input
// picks, one past the end), a run of sectors from each pick at once (with the unreadable ones it
// names) and an unaligned range through the disk-image byte stream. Inputs
// of odd length are named "*.vdi", so the VDI reader gets its turn first. The image file lies on
// a drive that fails the sectors the input's head names (tests/fuzz/failing_medium.h).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "backend/media/diskimage/disk_image_file.h"
#include "common/log.h"
#include "tests/fuzz/failing_medium.h"
#include "tests/fuzz/scratch_base.h"

namespace {

const std::string& workDir() {
  static const std::string dir = [] {
    std::string pattern = fuzz_scratch::base() + "/disk-image-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    return pattern;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::remove((dir + "/input.img").c_str());
      std::remove((dir + "/input.vdi").c_str());
      rmdir(dir.c_str());
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

bool writeInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  const failing_medium::Split split = failing_medium::split(input, inputSize);
  const uint8_t* data = split.data;
  const size_t size = split.size;
  // Refusals are logged as warnings; printing them would only slow the run down.
  NV::log::level = 0;
  const std::string path = workDir() + (size % 2 ? "/input.vdi" : "/input.img");
  if (!writeInput(path, data, size)) abort();

  failing_medium::armPath(path.c_str(), split.failing);
  std::shared_ptr<NV::DiskImage> image = NV::DiskImage::open(norvale::u8string(path));
  if (!image) return 0;
  const uint32_t sectorSize = image->sectorSize();
  const uint64_t count = image->sectorCount();
  // A reader must not promise sectors of a size nothing can hold.
  if (sectorSize == 0 || sectorSize > (1u << 20)) return 0;

  // Claimed sizes up to 1 MiB: the buffers are only written by the reads, so not zeroed first.
  const auto sector = std::make_unique_for_overwrite<uint8_t[]>(sectorSize);
  std::vector<uint64_t> picks = {0, count - 1, count, count / 2};
  for (size_t i = 0; i + 8 <= size && picks.size() < 12; i += size / 8 + 1) {
    uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v = v << 8 | data[i + b];
    picks.push_back(count ? v % count : v);
  }
  for (uint64_t s : picks) {
    const bool ok = image->readSector(s, sector.get(), sectorSize);
    if (ok && s >= count) abort();  // a sector beyond the end was delivered
  }
  if (image->readSector(0, nullptr, sectorSize)) abort();

  // A run of sectors read at once from each pick (at most 64 KiB): the unreadable sectors it
  // names lie inside it, in order, apart, and a read that succeeded names none; then
  // whether the reader can tell the run is made from unreadable bytes.
  const uint64_t runLength = std::max<uint64_t>(1, 65536 / sectorSize);
  const auto run = std::make_unique_for_overwrite<uint8_t[]>(runLength * sectorSize);
  for (uint64_t s : picks) {
    if (s >= count) continue;
    const uint64_t n = std::min<uint64_t>(runLength, count - s);
    std::vector<NV::SectorRun> unreadable;
    const NV::SectorRead result = image->readSectors(s, n, run.get(), &unreadable);
    // A read that failed may have named runs before it failed; one that succeeded names none.
    if (result == NV::SectorRead::ok && !unreadable.empty()) abort();
    uint64_t next = s;
    for (const NV::SectorRun& r : unreadable) {
      if (r.count == 0 || r.first < next || r.first + r.count > s + n) abort();
      next = r.first + r.count + 1;
    }
    image->sectorsUnreadable(s, n);
  }

  try {
    NV::ByteStreamDiskImage stream(image);
    const size_t rangeSize = 3 * size_t{sectorSize};
    const auto range = std::make_unique_for_overwrite<uint8_t[]>(rangeSize);
    const uint64_t length = stream.length();
    const uint64_t at = length > 0 ? (length / 3) | 1 : 0;
    stream.readAt(std::min(at, length), range.get(), static_cast<uint32_t>(rangeSize));
  } catch (const std::invalid_argument&) {
    // Too large for byte positions: the stream refuses such an image.
  }
  return 0;
}
