#include "backend/media/diskimage/dc42_image.h"

#include <algorithm>
#include <stdexcept>

#include "backend/media/diskimage/image_file_stream.h"
#include "common/byte_order.h"
#include "common/byte_stream.h"
#include "common/log.h"

namespace NV {

namespace {

// The floppy formats Disk Copy 4.2 wrote: 400K, 720K, 800K and 1440K of data, and none,
// 400K or 800K worth of 12-byte sector tags. Data and tag sizes are not matched against
// each other.
bool knownDataSize(uint32_t size) {
  return size == 409600 || size == 737280 || size == 819200 || size == 1474560;
}
bool knownTagSize(uint32_t size) { return size == 0 || size == 9600 || size == 19200; }

} // namespace

bool DiskImageDC42::signatureMatches(ByteStream& stream) {
  uint8_t header[kHeaderSize];
  if (stream.readAt(0, header, kHeaderSize) != static_cast<int32_t>(kHeaderSize)) return false;
  return header[0] <= 63 && knownDataSize(read_be32(header + 64)) &&
         knownTagSize(read_be32(header + 68)) && read_be32(header + 72) != 0 &&
         read_be16(header + 82) == 0x0100;
}

DiskImageDC42::DiskImageDC42(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {
  if (!stream_) rejectImage("Disk Copy 4.2 stream");
  uint8_t header[kHeaderSize];
  if (stream_->readAt(0, header, kHeaderSize) != static_cast<int32_t>(kHeaderSize))
    rejectImage("Disk Copy 4.2 header read");

  const uint32_t nameLength = header[0];
  const uint32_t dataSize = read_be32(header + 64);
  const uint32_t tagSize = read_be32(header + 68);
  const uint32_t dataChecksum = read_be32(header + 72);
  const uint32_t privateWord = read_be16(header + 82);
  if (nameLength > 63) rejectImage("Disk Copy 4.2 name length");
  if (!knownDataSize(dataSize)) rejectImage("Disk Copy 4.2 data size");
  if (!knownTagSize(tagSize)) rejectImage("Disk Copy 4.2 tag size");
  if (dataChecksum == 0) rejectImage("Disk Copy 4.2 data checksum");
  if (privateWord != 0x0100) rejectImage("Disk Copy 4.2 private word");

  sectorCount_ = dataSize / 512;
  imageSize_ = uint64_t{kHeaderSize} + dataSize + tagSize;
  dataChecksum_ = dataChecksum;
}

DiskImageDC42::~DiskImageDC42() = default;

bool DiskImageDC42::readSector(uint64_t sector, void* buffer, uint32_t length) {
  if (!buffer || length != 512) {
    log::log<7>("%s: Invalid input (sector=%llu)", "NV::DiskImageDC42::readSector", sector);
    return false;
  }
  return readSectors(sector, 1, buffer, nullptr) == SectorRead::ok;
}

SectorRead DiskImageDC42::readSectors(uint64_t first, uint64_t count, void* buffer,
                                      std::vector<SectorRun>* unreadable) {
  if (!buffer || first >= sectorCount_ || count > sectorCount_ - first) {
    log::log<7>("%s: Invalid sectors %llu+%llu (numSectors=%llu)", "NV::DiskImageDC42::readSectors",
                first, count, sectorCount_);
    return SectorRead::failed;
  }
  // sectorCount_ is at most 2880, so the offset cannot overflow.
  const SectorRead read = readStoredSectors(*stream_, kHeaderSize + first * 512, 512, first, count,
                                            static_cast<uint8_t*>(buffer), unreadable);
  if (read == SectorRead::failed) log::log<7>("Can't seek to sector offset");
  return read;
}

bool DiskImageDC42::sectorsUnreadable(uint64_t first, uint64_t count) {
  if (first >= sectorCount_) return false;
  count = std::min(count, sectorCount_ - first);
  return imageFileUnreadable(*stream_, kHeaderSize + first * 512, count * 512);
}

bool DiskImageDC42::verify() {
  uint32_t sum = 0;
  uint8_t sector[512];
  for (uint64_t s = 0; s < sectorCount(); ++s) {
    if (!readSector(s, sector, sizeof sector)) {
      log::log<7>("%s: Can't read sector %llu", "NV::DiskImageDC42::verify", s);
      return false;
    }
    for (uint32_t i = 0; i < sizeof sector; i += 2) {
      sum += read_be16(sector + i);
      sum = sum >> 1 | sum << 31;
    }
  }
  return sum == dataChecksum_;
}

} // namespace NV
