#include "backend/media/diskimage/disk_image.h"

#include <stdexcept>
#include <string>

namespace NV {

// Out of line so that the interface's virtual table has one home.
DiskImage::~DiskImage() = default;

void noteUnreadable(std::vector<SectorRun>* runs, uint64_t first, uint64_t count) {
  if (!runs || count == 0) return;
  if (!runs->empty() && runs->back().first + runs->back().count == first)
    runs->back().count += count;
  else
    runs->push_back({first, count});
}

SectorRead DiskImage::readSectors(uint64_t first, uint64_t count, void* buffer,
                                  std::vector<SectorRun>*) {
  const uint32_t size = sectorSize();
  auto* out = static_cast<uint8_t*>(buffer);
  if (!out) return SectorRead::failed;
  for (uint64_t i = 0; i < count; ++i)
    if (!readSector(first + i, out + i * size, size)) return SectorRead::failed;
  return SectorRead::ok;
}

bool DiskImage::sectorsUnreadable(uint64_t, uint64_t) { return false; }

void rejectImage(std::string_view check) {
  std::string text = "invalid disk image: ";
  text.append(check);
  throw std::invalid_argument(text);
}

} // namespace NV
