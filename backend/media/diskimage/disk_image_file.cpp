#include "backend/media/diskimage/disk_image_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/log.h"
#include "common/status.h"
#include "common/unreadable_sectors.h"

namespace NV {

namespace {

// sectorSize * sectorCount, or nothing when the image is larger than a file position can
// express (int64).
bool imageBytes(uint32_t sectorSize, uint64_t sectorCount, uint64_t* bytes) {
  if (sectorSize == 0) return false;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (sectorCount > limit / sectorSize) return false;
  *bytes = sectorCount * sectorSize;
  return true;
}

} // namespace

ByteStreamDiskImage::ByteStreamDiskImage(std::shared_ptr<DiskImage> image,
                                         std::shared_ptr<std::mutex> sectorLock)
    : image_(std::move(image)), sectorLock_(std::move(sectorLock)) {
  if (!image_) throw std::invalid_argument("null disk image");
  sectorSize_ = image_->sectorSize();
  uint64_t bytes = 0;
  if (!imageBytes(sectorSize_, image_->sectorCount(), &bytes))
    throw std::invalid_argument("disk image too large");
  if (!sectorLock_) sectorLock_ = std::make_shared<std::mutex>();
  open(kModeRead);
}

ByteStreamDiskImage::~ByteStreamDiskImage() = default;

bool ByteStreamDiskImage::_open(int) { return true; }
bool ByteStreamDiskImage::_close() { return true; }
uint64_t ByteStreamDiskImage::_length() { return image_->sectorCount() * sectorSize_; }
uint32_t ByteStreamDiskImage::_blockSize() { return sectorSize_; }
uint32_t ByteStreamDiskImage::_alignment() { return sectorSize_; }

int ByteStreamDiskImage::dmgValidatePosition(uint64_t position, uint64_t* sector) {
  static const char* const kName = "NV::ByteStreamDiskImage::dmgValidatePosition";
  if (position % sectorSize_ != 0) {
    log::log<2>("%s: Position is not sector aligned %llu", kName, position);
    return 0;
  }
  const uint64_t s = position / sectorSize_;
  if (sector) *sector = s;
  const uint64_t count = image_->sectorCount();
  if (s == count) return 2;
  if (s > count) {
    log::log<2>("%s: Out of range sector %llu for position %llu", kName, s, position);
    return 0;
  }
  return 1;
}

bool ByteStreamDiskImage::_seek(uint64_t position) {
  if (dmgValidatePosition(position, nullptr) == 0) {
    log::log<6>("%s: Invalid seek position %llu", "NV::ByteStreamDiskImage::_seek", position);
    return false;
  }
  return true;
}

int32_t ByteStreamDiskImage::_read(void* destination, uint32_t count) {
  static const char* const kName = "NV::ByteStreamDiskImage::_read";
  const uint64_t position = this->position();
  uint64_t sector = 0;
  if (dmgValidatePosition(position, &sector) == 0) {
    log::log<6>("%s: Invalid read position %llu", kName, position);
    return -1;
  }
  if (count % sectorSize_ != 0) {
    log::log<6>("%s: Invalid read length %llu", kName, static_cast<uint64_t>(count));
    return -1;
  }
  // Stops at the end of the image.
  const uint64_t sectors = std::min<uint64_t>(count / sectorSize_, image_->sectorCount() - sector);
  if (sectors == 0) return 0;
  std::lock_guard<std::mutex> lock(*sectorLock_);
  if (image_->readSectors(sector, sectors, destination, nullptr) != SectorRead::ok) return -1;
  return static_cast<int32_t>(sectors * sectorSize_);
}

void ByteStreamDiskImage::setWindowed(bool windowed) {
  windowed_ = windowed;
  windowStart_ = windowEnd_ = 0;
  windowBad_.clear();
  if (!windowed) window_ = std::vector<uint8_t>();
}

SectorRead ByteStreamDiskImage::readDirect(uint64_t position, uint8_t* out, uint32_t count,
                                           std::vector<SectorRun>* bad) {
  const uint64_t s = sectorSize_;
  SectorRead result = SectorRead::ok;
  std::vector<uint8_t> bounce;
  uint64_t sector = position / s;
  uint64_t done = 0;
  std::lock_guard<std::mutex> lock(*sectorLock_);
  // A partial sector is read whole into a bounce buffer and its part copied out.
  const auto partial = [&](uint64_t skip, uint64_t take) {
    bounce.resize(static_cast<size_t>(s));
    const SectorRead read = image_->readSectors(sector, 1, bounce.data(), bad);
    if (read == SectorRead::failed) return false;
    if (read == SectorRead::unreadable) result = read;
    std::memcpy(out + done, bounce.data() + skip, static_cast<size_t>(take));
    done += take;
    ++sector;
    return true;
  };
  const uint64_t head = position % s;
  if ((head != 0 || count < s) && !partial(head, std::min<uint64_t>(count, s - head))) return SectorRead::failed;
  const uint64_t whole = (count - done) / s;
  if (whole > 0) {
    const SectorRead read = image_->readSectors(sector, whole, out + done, bad);
    if (read == SectorRead::failed) return read;
    if (read == SectorRead::unreadable) result = read;
    done += whole * s;
    sector += whole;
  }
  if (done < count && !partial(0, count - done)) return SectorRead::failed;
  return result;
}

SectorRead ByteStreamDiskImage::readBytes(void* destination, uint32_t count, FileReadDamage* damage) {
  const uint64_t position = this->position();
  const uint64_t length = image_->sectorCount() * sectorSize_;  // fits: checked at construction
  auto* out = static_cast<uint8_t*>(destination);
  if (!out || position > length || count > length - position) return SectorRead::failed;
  if (count == 0) return SectorRead::ok;
  const uint64_t s = sectorSize_;
  std::vector<SectorRun> bad;
  SectorRead result = SectorRead::failed;
  if (windowed_ && count < kWindowBytes) {
    if (position < windowStart_ || position + count > windowEnd_) {
      // The window starts at the read's sector and runs on for its size, to the image's end.
      windowStart_ = windowEnd_ = 0;
      windowBad_.clear();
      const uint64_t start = position / s * s;
      const uint64_t end = std::min<uint64_t>(start + std::max<uint64_t>(kWindowBytes / s, 1) * s, length);
      window_.resize(static_cast<size_t>(end - start));
      std::vector<SectorRun> windowBad;
      bool read = false;
      {
        std::lock_guard<std::mutex> lock(*sectorLock_);
        read = image_->readSectors(start / s, (end - start) / s, window_.data(), &windowBad) != SectorRead::failed;
      }
      if (read) {
        windowStart_ = start;
        windowEnd_ = end;
        windowBad_ = std::move(windowBad);
      }
    }
    if (position >= windowStart_ && position + count <= windowEnd_) {
      std::memcpy(out, window_.data() + (position - windowStart_), count);
      result = SectorRead::ok;
      for (const SectorRun& run : windowBad_) {
        if (run.first * s < position + count && (run.first + run.count) * s > position) {
          bad.push_back(run);
          result = SectorRead::unreadable;
        }
      }
    }
  }
  if (result == SectorRead::failed) result = readDirect(position, out, count, &bad);
  if (result == SectorRead::failed) return result;
  if (result == SectorRead::ok) {
    seek(position + count);
    return result;
  }
  if (damage) {
    *damage = FileReadDamage{};
    damage->position = static_cast<int64_t>(position);
    damage->length = count;
    for (const SectorRun& run : bad) {
      const uint64_t from = std::max(run.first * s, position);
      const uint64_t to = std::min((run.first + run.count) * s, position + count);
      if (from >= to) continue;
      if (damage->first_bad < 0) damage->first_bad = static_cast<int64_t>(from);
      damage->bad_bytes += static_cast<int64_t>(to - from);
    }
  }
  return result;
}

int32_t ByteStreamDiskImage::_write(const void*, uint32_t, uint64_t*) { return -1; }

} // namespace NV

// ---- The virtual file ----

namespace {

// Each record bound to a disk image keeps its own stream (its own position) in the record's
// first scratch slot, owned by the record: reads go straight to it, without a lookup.
NV::ByteStreamDiskImage*& streamSlot(FileRecord* record) {
  return reinterpret_cast<NV::ByteStreamDiskImage*&>(record->vf_scratch[0]);
}

NV::ByteStreamDiskImage* streamOf(FileRecord* record) {
  return record ? streamSlot(record) : nullptr;
}

void dropStream(FileRecord* record) {
  NV::ByteStreamDiskImage*& slot = streamSlot(record);
  delete slot;
  slot = nullptr;
}

VirtualFileDiskImage* diskImageFileOf(const FileRecord* record) {
  return record ? dynamic_cast<VirtualFileDiskImage*>(record->vf.get()) : nullptr;
}

FileRecord* vfOpen(FileRecord* record, const char*, int kind) {
  VirtualFileDiskImage* file = diskImageFileOf(record);
  if (!file) return nullptr;
  dropStream(record);
  NV::ByteStreamDiskImage* stream = nullptr;
  try {
    stream = new NV::ByteStreamDiskImage(file->image(), file->sectorLock());
  } catch (...) {
    // The record stays bound, and closed: it reads nothing rather than the container file.
    return nullptr;
  }
  streamSlot(record) = stream;
  // The cached kind reads a drive in windows: so does a record of the image opened as it.
  stream->setWindowed(kind == FILE_KIND_CACHED);
  // As with the file layer's own kinds, a record opened again keeps its position, except a
  // stream record, which starts at 0; the new stream must stand where the record says.
  if (kind == FILE_KIND_STREAM || kind == FILE_KIND_GZIP || record->position < 0 ||
      !stream->seek(static_cast<uint64_t>(record->position)))
    record->position = 0;
  return record;
}

int vfRead(FileRecord* record, void* buffer, int32_t count) {
  // The reader's own reads of the image file leave their damage (in the file's positions)
  // behind: what this read met is said at its end, whatever it was.
  struct SayDamage {
    FileReadDamage damage;
    bool met = false;
    ~SayDamage() { file_set_read_damage(met ? &damage : nullptr); }
  } say;
  NV::ByteStreamDiskImage* stream = streamOf(record);
  if (!stream || !buffer || count < 0) return status::kFailed;
  const uint64_t position = stream->position();
  const uint64_t length = stream->length();
  // A read that runs past the end cannot deliver every byte asked for; refusing it here also
  // keeps the partial last block from being filled up with zeros that are not in the image.
  if (position > length || static_cast<uint64_t>(count) > length - position)
    return status::kCopyShortRead;
  switch (stream->readBytes(buffer, static_cast<uint32_t>(count), &say.damage)) {
    case NV::SectorRead::ok:
      record->position += count;
      return count;
    case NV::SectorRead::unreadable:
      // As a raw read of a failing drive: failed, with every good byte and the damage told.
      say.met = true;
      record->last_error = EIO;
      errno = EIO;
      return status::kFailed;
    default:
      return status::kCopyShortRead;
  }
}

int vfWrite(FileRecord*, const void*, int32_t) { return status::kBadArgument; }

int vfSeek(FileRecord* record, int64_t position) {
  if (position < 0) return status::kBadArgument;
  NV::ByteStreamDiskImage* stream = streamOf(record);
  if (!stream || !stream->seek(static_cast<uint64_t>(position))) return status::kFailed;
  record->position = position;
  return status::kOk;
}

int64_t vfTell(FileRecord* record) { return record ? record->position : status::kNoScan; }

void vfFree(FileRecord** pointer) {
  if (!pointer || !*pointer) return;
  FileRecord* record = *pointer;
  dropStream(record);
  *pointer = nullptr;
  record->vf.reset();
  file_free(&record);
}

int64_t vfSize(FileRecord* record) {
  if (NV::ByteStreamDiskImage* stream = streamOf(record))
    return static_cast<int64_t>(stream->length());
  VirtualFileDiskImage* file = diskImageFileOf(record);
  if (!file) return status::kFailed;
  const uint32_t sectorSize = file->image()->sectorSize();
  const uint64_t sectorCount = file->image()->sectorCount();
  if (sectorSize != 0 &&
      sectorCount > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / sectorSize)
    return status::kFailed;
  return static_cast<int64_t>(sectorCount * sectorSize);
}

bool vfRangeUnreadable(const FileRecord* record, int64_t position, int64_t length) {
  // Sources with no unreadable sector at all, the common case, cost nothing more here.
  if (!unreadable_any() || position < 0 || length <= 0) return false;
  VirtualFileDiskImage* file = diskImageFileOf(record);
  if (!file) return false;
  const uint64_t size = file->image()->sectorSize();
  if (size == 0) return false;
  const uint64_t first = static_cast<uint64_t>(position) / size;
  // position + length - 1 stays within int64: both are non-negative int64 values.
  const uint64_t last = (static_cast<uint64_t>(position) + static_cast<uint64_t>(length) - 1) / size;
  return file->image()->sectorsUnreadable(first, last - first + 1);
}

int vfIsOpen(FileRecord* record) {
  NV::ByteStreamDiskImage* stream = streamOf(record);
  return stream && stream->isOpen() ? 1 : 0;
}

} // namespace

// Constant-initialised, so that a path registered during static initialisation already has it.
constinit const VirtualFileOps VirtualFileDiskImage::kOps = {.open = vfOpen,
                                                             .read = vfRead,
                                                             .write = vfWrite,
                                                             .seek = vfSeek,
                                                             .tell = vfTell,
                                                             .free = vfFree,
                                                             .size = vfSize,
                                                             .is_open = vfIsOpen,
                                                             .range_unreadable = vfRangeUnreadable};

VirtualFileDiskImage::VirtualFileDiskImage(std::shared_ptr<NV::DiskImage> image)
    : VirtualFile(&kOps), image_(std::move(image)), sectorLock_(std::make_shared<std::mutex>()) {
  if (!image_) throw std::invalid_argument("null disk image");
}

VirtualFileDiskImage::~VirtualFileDiskImage() = default;

int vf_disk_image_open(const char* path, std::shared_ptr<VirtualFileDiskImage>* file) {
  if (file) file->reset();
  if (!path || !file) return status::kNoScan;
  std::shared_ptr<NV::DiskImage> image;
  try {
    image = NV::DiskImage::open(norvale::u8string(path));
  } catch (...) {
    return status::kNoScan;
  }
  if (!image) return status::kFailed;
  try {
    *file = std::make_shared<VirtualFileDiskImage>(std::move(image));
  } catch (...) {
    return status::kNoMemory;
  }
  return status::kOk;
}
