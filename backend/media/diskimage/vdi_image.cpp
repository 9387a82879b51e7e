#include "backend/media/diskimage/vdi_image.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "backend/media/diskimage/image_file_stream.h"
#include "common/byte_order.h"
#include "common/byte_stream.h"
#include "common/failing_reads.h"
#include "common/log_file.h"

namespace NV {

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The number at the start of text, as stoi reads it: white space, an optional sign, digits up
// to the first other character. Beyond int's range is an error, not a wrap.
int32_t convertSectorSize(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t firstDigit = i;
  int64_t value = 0;
  bool tooLarge = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!tooLarge) value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) tooLarge = true;  // keep scanning digits
  }
  if (i == firstDigit) throw std::invalid_argument("invalid stoi argument");
  if (negative) value = -value;
  if (tooLarge || value > INT32_MAX || value < INT32_MIN)
    throw std::out_of_range("stoi argument out of range");
  return static_cast<int32_t>(value);
}

} // namespace

int32_t DiskImageVDI::sectorSizeFromPath(const norvale::u8string& path) {
  static const norvale::u8string kTag("[sectorSize=");
  const size_t tag = path.find(kTag);
  if (tag == norvale::u8string::npos) return 512;
  const size_t start = tag + kTag.length();
  const size_t close = path.find(U']', start);
  const norvale::u8string number =
      path.substr(start, close == norvale::u8string::npos ? norvale::u8string::npos : close - start);
  if (number.empty()) return 512;
  return convertSectorSize(number.bytes());
}

bool DiskImageVDI::signatureMatches(ByteStream& stream) {
  uint8_t header[kHeaderReadSize];
  if (stream.readAt(0, header, sizeof header) != static_cast<int32_t>(sizeof header)) return false;
  const uint32_t headerSize = read_le32(header + 72);
  const uint32_t type = read_le32(header + 76);
  return read_le32(header + 64) == kSignature && read_le32(header + 68) == kVersion &&
         (headerSize == kHeaderSize || headerSize == kHeaderSizeShort) &&
         (type == kTypeNormal || type == kTypeFixed) && read_le32(header + 360) == 512 &&
         read_le32(header + 376) == kBlockSize;
}

DiskImageVDI::DiskImageVDI(const norvale::u8string& path) {
  const int32_t named = sectorSizeFromPath(path);
  // Only the sector sizes disks have: anything else comes from a hostile or mistyped name
  // (a size of 1 GiB makes every sector read allocate that much; 0 leaves the sector count
  // undefined).
  if (named < 512 || named > 4096 || (named & (named - 1)) != 0)
    rejectImage("VDI sector size in the file name");
  sectorSize_ = static_cast<uint32_t>(named);

  auto stream = std::make_shared<ByteStreamImageFile>(path);
  if (!stream->open(ByteStream::kModeRead)) rejectImage("VDI file open");
  const uint64_t fileLength = stream->length();

  uint8_t header[kHeaderReadSize];
  if (stream->readAt(0, header, sizeof header) != static_cast<int32_t>(sizeof header))
    rejectImage("VDI header read");
  if (read_le32(header + 64) != kSignature) rejectImage("VDI signature");
  if (read_le32(header + 68) != kVersion) rejectImage("VDI version");
  const uint32_t headerSize = read_le32(header + 72);
  if (headerSize != kHeaderSize && headerSize != kHeaderSizeShort) rejectImage("VDI header size");
  const uint32_t type = read_le32(header + 76);
  if (type != kTypeNormal && type != kTypeFixed) rejectImage("VDI image type");
  const uint64_t blockMapOffset = read_le32(header + 340);
  dataOffset_ = read_le32(header + 344);
  if (read_le32(header + 360) != 512) rejectImage("VDI legacy sector size");
  diskSize_ = read_le64(header + 368);
  if (read_le32(header + 376) != kBlockSize) rejectImage("VDI block size");

  const uint64_t blockCount = diskSize_ / kBlockSize + (diskSize_ % kBlockSize != 0 ? 1 : 0);
  // The map must lie within the file before anything is allocated for it: an absurd disk size
  // is refused here rather than becoming a huge allocation.
  if (blockMapOffset > fileLength || blockCount > (fileLength - blockMapOffset) / 4)
    rejectImage("VDI block map beyond the file");
  const uint64_t mapBytes = blockCount * 4;
  // Beyond what one read returns.
  if (mapBytes > static_cast<uint64_t>(INT32_MAX)) rejectImage("VDI block map size");
  std::vector<uint8_t> raw(static_cast<size_t>(mapBytes));
  const ImageFileRead read = mapBytes == 0 ? ImageFileRead::ok
                                           : readImageFile(*stream, blockMapOffset, raw.data(),
                                                           static_cast<uint32_t>(mapBytes));
  if (read == ImageFileRead::failed) rejectImage("VDI block map read");
  blockMap_.resize(static_cast<size_t>(blockCount));
  for (size_t i = 0; i < blockMap_.size(); ++i) blockMap_[i] = read_le32(raw.data() + i * 4);
  sectorCount_ = diskSize_ / sectorSize_;

  if (read == ImageFileRead::unreadable) {
    // The entries in map sectors the drive failed to give: their blocks are unknown, and
    // each run of such entries is one loss.
    unknown_.assign(blockMap_.size(), false);
    const std::string name = log_name(path.bytes());
    // One lookup per entry: whether the file changed is seen once for them all.
    const FailingReadLookups once;
    for (size_t i = 0; i < blockMap_.size();) {
      if (!imageFileUnreadable(*stream, blockMapOffset + i * 4, 4)) {
        ++i;
        continue;
      }
      const size_t from = i;
      while (i < blockMap_.size() && imageFileUnreadable(*stream, blockMapOffset + i * 4, 4)) unknown_[i++] = true;
      const uint64_t perBlock = kBlockSize / sectorSize_;
      ImageStructureLoss loss;
      loss.format = "VDI";
      loss.what = "the block map of " + name;
      loss.filePosition = blockMapOffset + from * 4;
      const uint64_t first = from * perBlock;
      loss.lost = SectorRun{first, std::min<uint64_t>(i * perBlock, sectorCount_) - std::min(first, sectorCount_)};
      log_warning("VDI: the block map of %s could not be read at byte %llu; blocks %zu to %zu read as unreadable",
                  name.c_str(), static_cast<unsigned long long>(loss.filePosition), from, i - 1);
      losses_.push_back(std::move(loss));
    }
  }
  stream_ = std::move(stream);
}

DiskImageVDI::~DiskImageVDI() = default;

bool DiskImageVDI::readSector(uint64_t sector, void* buffer, uint32_t length) {
  if (!buffer || length < sectorSize_) return false;
  return readSectors(sector, 1, buffer, nullptr) == SectorRead::ok;
}

SectorRead DiskImageVDI::readSectors(uint64_t first, uint64_t count, void* buffer,
                                     std::vector<SectorRun>* unreadable) {
  if (!buffer || first >= sectorCount_ || count > sectorCount_ - first) return SectorRead::failed;
  // A sector never straddles two blocks (the sector size divides the block size), and
  // first + count <= sectorCount, so no position below overflows.
  const uint32_t perBlock = kBlockSize / sectorSize_;
  auto* out = static_cast<uint8_t*>(buffer);
  SectorRead result = SectorRead::ok;
  for (uint64_t s = first; s < first + count;) {
    const uint64_t block = s / perBlock;
    const uint64_t n = std::min<uint64_t>(first + count - s, perBlock - s % perBlock);
    const uint32_t entry = blockMap_[static_cast<size_t>(block)];
    uint8_t* to = out + (s - first) * sectorSize_;
    if (!unknown_.empty() && unknown_[static_cast<size_t>(block)]) {
      std::memset(to, 0, static_cast<size_t>(n * sectorSize_));
      noteUnreadable(unreadable, s, n);
      result = SectorRead::unreadable;
    } else if (entry == kBlockFree || entry == kBlockZero) {
      std::memset(to, 0, static_cast<size_t>(n * sectorSize_));
    } else {
      const uint64_t at = static_cast<uint64_t>(entry) * kBlockSize + dataOffset_ + (s % perBlock) * sectorSize_;
      const SectorRead read = readStoredSectors(*stream_, at, sectorSize_, s, n, to, unreadable);
      if (read == SectorRead::failed) return read;
      if (read == SectorRead::unreadable) result = read;
    }
    s += n;
  }
  return result;
}

bool DiskImageVDI::sectorsUnreadable(uint64_t first, uint64_t count) {
  if (first >= sectorCount_) return false;
  count = std::min(count, sectorCount_ - first);
  const uint32_t perBlock = kBlockSize / sectorSize_;
  for (uint64_t s = first; s < first + count;) {
    const uint64_t block = s / perBlock;
    const uint64_t n = std::min<uint64_t>(first + count - s, perBlock - s % perBlock);
    const uint32_t entry = blockMap_[static_cast<size_t>(block)];
    if (!unknown_.empty() && unknown_[static_cast<size_t>(block)]) return true;
    if (entry != kBlockFree && entry != kBlockZero &&
        imageFileUnreadable(*stream_, static_cast<uint64_t>(entry) * kBlockSize + dataOffset_ + (s % perBlock) * sectorSize_,
                            n * sectorSize_))
      return true;
    s += n;
  }
  return false;
}

} // namespace NV
