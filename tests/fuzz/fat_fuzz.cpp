// The FAT scanner over an image read from the fuzz input, on a drive that fails the sectors
// the input's head names: probe, volume name, quick scan through the scan store, then the
// found tree listed, its files read back and the whole volume recovered into a scratch folder.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "tests/fuzz/fs_scan_fuzz.h"

namespace {

// Gives every FAT copy of the medium the first copy's bytes. A sector of one copy that fails
// is read from another, which on a drive holds the same chains; copies that disagree would
// give the recovery from the failing drive other chains than the one read whole, and the
// comparison of the two would blame the recovery for what the input's copies differ in.
void agreeFatCopies(uint8_t* medium, size_t size) {
  if (size < 512) return;
  const uint64_t bytesPerSector = read_le16(medium + 11);
  const uint64_t reserved = read_le16(medium + 14);
  const uint64_t fats = medium[16];
  uint64_t sectorsPerFat = read_le16(medium + 22);
  if (sectorsPerFat == 0) sectorsPerFat = read_le32(medium + 36);
  if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0 ||
      fats < 2 || sectorsPerFat == 0)
    return;
  const uint64_t fatBytes = sectorsPerFat * bytesPerSector;
  const uint64_t first = reserved * bytesPerSector;
  if (first >= size) return;
  const uint64_t have = std::min<uint64_t>(fatBytes, size - first);
  for (uint64_t k = 1; k < fats; ++k) {
    const uint64_t at = first + k * fatBytes;
    if (at >= size) break;
    std::memmove(medium + at, medium + first, static_cast<size_t>(std::min<uint64_t>(have, size - at)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const failing_medium::Split split = failing_medium::split(data, size);
  if (split.failing.empty()) return fs_fuzz::scanOnce(data, size, FS_TYPE_FAT, fat_init);
  // Kept for the process: a megabyte taken anew for every input is mapped, faulted in and
  // unmapped again each time.
  static std::vector<uint8_t>& input = *new std::vector<uint8_t>;
  input.assign(data, data + size);
  agreeFatCopies(input.data() + (split.data - data), split.size);
  return fs_fuzz::scanOnce(input.data(), input.size(), FS_TYPE_FAT, fat_init);
}
