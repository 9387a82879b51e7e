#pragma once
// NV::DiskImageDC42: Disk Copy 4.2 floppy images. An 84-byte big-endian header is followed by
// the sectors, uncompressed and contiguous, then by tag data that is not read. The header's
// data checksum can be checked with verify(). A run of sectors is one read of the file.
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/media/diskimage/disk_image.h"

namespace NV {

class ByteStream;

class DiskImageDC42 : public DiskImage {
public:
  static constexpr uint32_t kHeaderSize = 84;

  // Reads and checks the header of an open stream; throws rejectImage's std::invalid_argument
  // when the 84 bytes cannot be read or a field is out of its allowed values.
  explicit DiskImageDC42(std::shared_ptr<ByteStream> stream);

  // False only when the constructor would refuse this stream on the 84-byte header alone (the
  // same checks, none looser or stricter), so that the factory can pass over other formats'
  // files without the cost of a thrown refusal. Never throws.
  static bool signatureMatches(ByteStream& stream);
  ~DiskImageDC42() override;

  uint32_t sectorSize() override { return 512; }
  uint64_t sectorCount() override { return sectorCount_; }
  // 84 + data size + tag size from the header.
  uint64_t imageSize() override { return imageSize_; }
  // Recomputes the Disk Copy data checksum over every sector (add each big-endian 16-bit
  // word, rotate right by one) and compares it with the header's.
  bool verify() override;
  // Accepts a length of exactly 512.
  bool readSector(uint64_t sector, void* buffer, uint32_t length) override;
  // The sectors in one read of the file.
  SectorRead readSectors(uint64_t first, uint64_t count, void* buffer,
                         std::vector<SectorRun>* unreadable) override;
  bool sectorsUnreadable(uint64_t first, uint64_t count) override;

private:
  std::shared_ptr<ByteStream> stream_;
  uint64_t sectorCount_ = 0;
  uint64_t imageSize_ = 0;
  uint32_t dataChecksum_ = 0;
};

} // namespace NV
