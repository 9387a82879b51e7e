#pragma once
// NV::DiskImageVHD: fixed-size VHD images, the raw disk followed by a 512-byte big-endian
// footer. Dynamic and differencing images are refused.
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/media/diskimage/disk_image.h"

namespace NV {

class ByteStream;

class DiskImageVHD : public DiskImage {
public:
  static constexpr uint32_t kFooterSize = 512;

  // Reads and checks the footer of an open stream; throws rejectImage's std::invalid_argument
  // when the file is shorter than 512 bytes, the footer cannot be read or a check
  // fails. Afterwards no sector read reaches the footer: sectors the footer counts but the
  // file does not hold before it fail their reads.
  explicit DiskImageVHD(std::shared_ptr<ByteStream> stream);

  // False only when the constructor would refuse this stream on the footer alone (the
  // same checks, none looser or stricter), so that the factory can pass over other formats'
  // files without the cost of a thrown refusal. Never throws.
  static bool signatureMatches(ByteStream& stream);
  ~DiskImageVHD() override;

  uint32_t sectorSize() override { return 512; }
  uint64_t sectorCount() override { return sectorCount_; }
  uint64_t imageSize() override { return 0; }
  bool verify() override { return false; }
  // Accepts a length of exactly 512.
  bool readSector(uint64_t sector, void* buffer, uint32_t length) override;
  // The sectors in one read of the file.
  SectorRead readSectors(uint64_t first, uint64_t count, void* buffer,
                         std::vector<SectorRun>* unreadable) override;
  bool sectorsUnreadable(uint64_t first, uint64_t count) override;

private:
  std::shared_ptr<ByteStream> stream_;
  uint64_t sectorCount_ = 0;
  uint64_t dataLength_ = 0;  // the bytes before the footer
};

} // namespace NV
