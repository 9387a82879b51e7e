#include "backend/media/diskimage/vhd_image.h"

#include <algorithm>
#include <stdexcept>

#include "backend/media/diskimage/image_file_stream.h"
#include "common/byte_order.h"
#include "common/byte_stream.h"

namespace NV {

namespace {

constexpr uint32_t kVersion = 0x00010000;
constexpr uint64_t kNoDynamicHeader = ~uint64_t{0};
constexpr uint32_t kDiskTypeFixed = 2;
constexpr uint32_t kChecksumOffset = 64;

} // namespace

namespace {

uint32_t footerSum(const uint8_t* footer) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < DiskImageVHD::kFooterSize; ++i) {
    if (i < kChecksumOffset || i >= kChecksumOffset + 4) sum += footer[i];
  }
  return sum;
}

} // namespace

bool DiskImageVHD::signatureMatches(ByteStream& stream) {
  const uint64_t length = stream.length();
  if (length < kFooterSize) return false;
  uint8_t footer[kFooterSize];
  if (stream.readAt(length - kFooterSize, footer, kFooterSize) != static_cast<int32_t>(kFooterSize))
    return false;
  return read_be32(footer + 12) == kVersion && read_be64(footer + 16) == kNoDynamicHeader &&
         read_be32(footer + 60) == kDiskTypeFixed &&
         read_be32(footer + kChecksumOffset) == ~footerSum(footer);
}

DiskImageVHD::DiskImageVHD(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {
  if (!stream_) rejectImage("VHD stream");
  const uint64_t length = stream_->length();
  if (length < kFooterSize) rejectImage("VHD file shorter than its footer");
  uint8_t footer[kFooterSize];
  if (stream_->readAt(length - kFooterSize, footer, kFooterSize) !=
      static_cast<int32_t>(kFooterSize))
    rejectImage("VHD footer read");

  const uint32_t sum = footerSum(footer);
  if (read_be32(footer + 12) != kVersion) rejectImage("VHD footer version");
  if (read_be64(footer + 16) != kNoDynamicHeader) rejectImage("VHD dynamic header offset");
  if (read_be32(footer + 60) != kDiskTypeFixed) rejectImage("VHD disk type");
  if (read_be32(footer + kChecksumOffset) != ~sum) rejectImage("VHD footer checksum");

  // Sectors that the footer counts but the file does not hold fail their reads: they lie
  // beyond the window below.
  sectorCount_ = read_be64(footer + 48) / sectorSize();

  // Reads end before the footer.
  dataLength_ = length - kFooterSize;
}

DiskImageVHD::~DiskImageVHD() = default;

bool DiskImageVHD::readSector(uint64_t sector, void* buffer, uint32_t length) {
  if (!buffer || length != 512) return false;
  return readSectors(sector, 1, buffer, nullptr) == SectorRead::ok;
}

SectorRead DiskImageVHD::readSectors(uint64_t first, uint64_t count, void* buffer,
                                     std::vector<SectorRun>* unreadable) {
  if (!buffer || first >= sectorCount_ || count > sectorCount_ - first) return SectorRead::failed;
  // Sectors the footer counts and the file does not hold: the count is at most 2^55.
  const uint64_t held = dataLength_ / 512;
  if (first >= held || count > held - first) return SectorRead::failed;
  return readStoredSectors(*stream_, first * 512, 512, first, count, static_cast<uint8_t*>(buffer),
                           unreadable);
}

bool DiskImageVHD::sectorsUnreadable(uint64_t first, uint64_t count) {
  const uint64_t held = std::min(sectorCount_, dataLength_ / 512);
  if (first >= held) return false;
  return imageFileUnreadable(*stream_, first * 512, std::min(count, held - first) * 512);
}

} // namespace NV
