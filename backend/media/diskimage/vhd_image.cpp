#include "backend/media/diskimage/vhd_image.h"

#include <stdexcept>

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

  // Reads go through a window that ends before the footer.
  const uint64_t dataLength = length - kFooterSize;
  stream_ = std::make_shared<ByteStreamRange>(stream_, ByteStream::Range{0, dataLength});
}

DiskImageVHD::~DiskImageVHD() = default;

bool DiskImageVHD::readSector(uint64_t sector, void* buffer, uint32_t length) {
  if (!buffer || length != 512 || sector >= sectorCount_) return false;
  return stream_->readAt(sector * 512, buffer, 512) == 512;
}

} // namespace NV
