#include "backend/media/diskimage/nvrldsk_image.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "backend/media/diskimage/image_file_stream.h"
#include "common/byte_order.h"
#include "common/byte_stream.h"

namespace NV {

namespace {

uint32_t kindOf(uint32_t entry) { return entry >> 28; }
uint32_t storedLengthOf(uint32_t entry) { return entry & DiskImageNorvale::kMaxStoredLength; }

// The table is read in pieces so that no single read exceeds what a stream read can report.
constexpr uint32_t kTableReadEntries = 16384;

} // namespace

bool DiskImageNorvale::signatureMatches(ByteStream& stream) {
  uint8_t header[kHeaderSize];
  if (stream.readAt(0, header, kHeaderSize) != static_cast<int32_t>(kHeaderSize)) return false;
  if (std::memcmp(header, "NVRLDSK1", 8) != 0) return false;
  const uint32_t chunkSize = read_le32(header + 8);
  const uint8_t sectorCode = header[13];
  if (chunkSize == 0 || header[12] > kCompressionBzip2 || sectorCode > 1) return false;
  if (header[14] != 0 || header[15] != 0) return false;
  const uint32_t sectorSize = sectorCode == 0 ? 512 : 4096;
  return chunkSize % sectorSize == 0 && chunkSize <= kMaxStoredLength;
}

DiskImageNorvale::DiskImageNorvale(std::shared_ptr<ByteStream> stream)
    : stream_(std::move(stream)) {
  if (!stream_) rejectImage("NVRLDSK1 stream");

  uint8_t header[kHeaderSize];
  if (stream_->readAt(0, header, kHeaderSize) != static_cast<int32_t>(kHeaderSize))
    rejectImage("NVRLDSK1 header read");
  if (std::memcmp(header, "NVRLDSK1", 8) != 0) rejectImage("NVRLDSK1 magic");
  chunkSize_ = read_le32(header + 8);
  compression_ = header[12];
  const uint8_t sectorCode = header[13];
  if (chunkSize_ == 0) rejectImage("NVRLDSK1 chunk size");
  if (compression_ > kCompressionBzip2) rejectImage("NVRLDSK1 compression");
  if (sectorCode > 1) rejectImage("NVRLDSK1 sector size code");
  if (header[14] != 0 || header[15] != 0) rejectImage("NVRLDSK1 reserved header bytes");
  sectorSize_ = sectorCode == 0 ? 512 : 4096;
  if (chunkSize_ % sectorSize_ != 0 || chunkSize_ > kMaxStoredLength)
    rejectImage("NVRLDSK1 chunk size");
  sectorsPerChunk_ = chunkSize_ / sectorSize_;

  const uint64_t length = stream_->length();
  if (length < kHeaderSize + kTrailerSize) rejectImage("NVRLDSK1 file shorter than header and trailer");
  uint64_t diskUnits = 0;
  uint32_t entryCount = 0;
  if (!stream_->seek(length - kTrailerSize) || !stream_->read64(&diskUnits) ||
      !stream_->read32(&entryCount))
    rejectImage("NVRLDSK1 trailer read");
  if (diskUnits == 0) rejectImage("NVRLDSK1 disk size");
  if (entryCount == 0) rejectImage("NVRLDSK1 table entry count");
  // The table lies between the header and the trailer; a count it cannot fit there is not
  // allocated for.
  if (entryCount > (length - kHeaderSize - kTrailerSize) / 4)
    rejectImage("NVRLDSK1 table larger than the file");

  // disk units * 512 / S without overflow: S is 512 or 8 * 512.
  sectorCount_ = sectorSize_ == 512 ? diskUnits : diskUnits / 8;
  // Every sector needs a table entry for its chunk.
  const uint64_t chunksNeeded =
      sectorCount_ / sectorsPerChunk_ + (sectorCount_ % sectorsPerChunk_ != 0 ? 1 : 0);
  if (chunksNeeded > entryCount) rejectImage("NVRLDSK1 table shorter than the disk");
  imageSize_ = length;

  chunks_.reserve(entryCount);
  const uint64_t tableOffset = length - kTrailerSize - uint64_t{4} * entryCount;
  std::vector<uint8_t> piece(uint64_t{4} * std::min(entryCount, kTableReadEntries));
  uint64_t running = kHeaderSize;
  for (uint32_t done = 0; done < entryCount;) {
    const uint32_t n = std::min(entryCount - done, kTableReadEntries);
    if (stream_->readAt(tableOffset + uint64_t{4} * done, piece.data(), 4 * n) !=
        static_cast<int32_t>(4 * n))
      rejectImage("NVRLDSK1 table read");
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t entry = read_le32(piece.data() + 4 * i);
      if (kindOf(entry) > kKindStored) rejectImage("NVRLDSK1 chunk kind");
      chunks_.push_back({entry, running});
      running += storedLengthOf(entry);
      if (kindOf(entry) != kKindZero && storedLengthOf(entry) <= chunkSize_)
        rawCapacity_ = std::max(rawCapacity_, storedLengthOf(entry));
    }
    done += n;
  }
}

// Blocks the decoder asked for, handed out again when it asks for the same size. A request
// no spare block fits first frees the spares, so only the last chunk's blocks are kept.
struct DiskImageNorvale::Bzip2Memory {
  struct Block {
    void* data = nullptr;
    size_t size = 0;
    bool used = false;
  };
  std::vector<Block> blocks;

  ~Bzip2Memory() {
    for (Block& b : blocks) std::free(b.data);
  }

  static void* allocate(void* opaque, int n, int m) {
    auto* self = static_cast<Bzip2Memory*>(opaque);
    if (n < 0 || m < 0) return nullptr;
    const size_t size = static_cast<size_t>(n) * static_cast<size_t>(m);
    for (Block& b : self->blocks) {
      if (!b.used && b.size == size) {
        b.used = true;
        return b.data;
      }
    }
    std::vector<Block> kept;
    for (Block& b : self->blocks) {
      if (b.used) {
        kept.push_back(b);
      } else {
        std::free(b.data);
      }
    }
    self->blocks.swap(kept);
    void* data = std::malloc(size > 0 ? size : 1);
    if (!data) return nullptr;
    try {
      self->blocks.push_back(Block{data, size, true});
    } catch (const std::bad_alloc&) {
      std::free(data);
      return nullptr;
    }
    return data;
  }

  static void release(void* opaque, void* data) {
    auto* self = static_cast<Bzip2Memory*>(opaque);
    for (Block& b : self->blocks) {
      if (b.data == data) {
        b.used = false;
        return;
      }
    }
  }
};

DiskImageNorvale::~DiskImageNorvale() = default;

int64_t DiskImageNorvale::decodeBzip2(uint32_t stored, uint32_t limit) {
  try {
    if (!bzip2Memory_) bzip2Memory_ = std::make_unique<Bzip2Memory>();
  } catch (const std::bad_alloc&) {
    return -1;
  }
  bz_stream bz{};
  bz.bzalloc = &Bzip2Memory::allocate;
  bz.bzfree = &Bzip2Memory::release;
  bz.opaque = bzip2Memory_.get();
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return -1;
  bz.next_in = reinterpret_cast<char*>(raw_.get());
  bz.avail_in = stored;
  bz.next_out = reinterpret_cast<char*>(decoded_.get());
  bz.avail_out = limit;
  // One call decodes the whole stream when the output has room; a stream that does not end
  // within the chunk's input and the output's room is damage.
  const int result = BZ2_bzDecompress(&bz);
  const int64_t produced = static_cast<int64_t>(limit) - bz.avail_out;
  BZ2_bzDecompressEnd(&bz);
  return result == BZ_STREAM_END ? produced : -1;
}

bool DiskImageNorvale::loadChunk(uint64_t chunk) {
  if (static_cast<int64_t>(chunk) == cachedChunk_) {
    // Kept with unreadable bytes: read again once the map forgot them (a drive plugged in
    // again may give them now).
    if (!cachedUnreadable_ ||
        imageFileUnreadable(*stream_, chunks_[chunk].fileOffset, storedLengthOf(chunks_[chunk].entry)))
      return true;
  }
  cachedChunk_ = -1;
  cachedLength_ = 0;
  cachedUnreadable_ = false;
  const uint32_t entry = chunks_[chunk].entry;
  const uint32_t kind = kindOf(entry);
  if (kind == kKindZero) {
    cachedLength_ = chunkSize_;
    cachedChunk_ = static_cast<int64_t>(chunk);
    return true;
  }

  const uint32_t stored = storedLengthOf(entry);
  // A stored chunk cannot hold more than a chunk; such an entry is damage, confined to it.
  if (stored > chunkSize_) return false;
  try {
    if (!raw_ && rawCapacity_ > 0) raw_.reset(new uint8_t[rawCapacity_]);
    if (kind == kKindCompressed && !decoded_) decoded_.reset(new uint8_t[2 * size_t{chunkSize_}]);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (stored > 0) {
    const ImageFileRead read = readImageFile(*stream_, chunks_[chunk].fileOffset, raw_.get(), stored);
    if (read == ImageFileRead::failed) return false;
    if (read == ImageFileRead::unreadable) {
      cachedUnreadable_ = true;
      if (kind == kKindCompressed) {
        // Compressed bytes with a hole in them decode to nothing that can be trusted: every
        // sector of the chunk is lost, and reads as zeros.
        std::memset(decoded_.get(), 0, chunkSize_);
        cachedLength_ = chunkSize_;
        cachedChunk_ = static_cast<int64_t>(chunk);
        return true;
      }
    }
  }

  if (kind == kKindStored) {
    cachedLength_ = stored;
  } else {
    const uint32_t limit = 2 * chunkSize_;
    if (compression_ == kCompressionZlib) {
      uLongf produced = limit;
      if (uncompress(decoded_.get(), &produced, raw_.get(), stored) != Z_OK) return false;
      cachedLength_ = static_cast<uint32_t>(std::min<uLongf>(produced, chunkSize_));
    } else {
      const int64_t produced = decodeBzip2(stored, limit);
      if (produced < 0) return false;
      cachedLength_ = static_cast<uint32_t>(std::min<int64_t>(produced, chunkSize_));
    }
  }
  cachedChunk_ = static_cast<int64_t>(chunk);
  return true;
}

bool DiskImageNorvale::cachedBytesUnreadable(uint32_t offset, uint32_t length) const {
  if (!cachedUnreadable_ || cachedChunk_ < 0) return false;
  const ChunkEntry& c = chunks_[static_cast<size_t>(cachedChunk_)];
  if (kindOf(c.entry) == kKindCompressed) return true;
  return imageFileUnreadable(*stream_, c.fileOffset + offset, length);
}

bool DiskImageNorvale::readSector(uint64_t sector, void* buffer, uint32_t length) {
  if (!buffer || length < 512 || sector >= sectorCount_) return false;
  const uint64_t chunk = sector / sectorsPerChunk_;
  const uint32_t offset = static_cast<uint32_t>(sector % sectorsPerChunk_) * sectorSize_;
  if (!loadChunk(chunk)) return false;
  // The copy stays within the bytes the chunk's data produced (never more than the chunk).
  if (length > cachedLength_ || offset > cachedLength_ - length) return false;
  if (cachedBytesUnreadable(offset, length)) return false;

  switch (kindOf(chunks_[chunk].entry)) {
    case kKindZero: std::memset(buffer, 0, length); break;
    case kKindCompressed: std::memcpy(buffer, decoded_.get() + offset, length); break;
    default: std::memcpy(buffer, raw_.get() + offset, length); break;
  }
  return true;
}

SectorRead DiskImageNorvale::readSectors(uint64_t first, uint64_t count, void* buffer,
                                         std::vector<SectorRun>* unreadable) {
  if (!buffer || first >= sectorCount_ || count > sectorCount_ - first) return SectorRead::failed;
  auto* out = static_cast<uint8_t*>(buffer);
  SectorRead result = SectorRead::ok;
  for (uint64_t s = first; s < first + count;) {
    const uint64_t chunk = s / sectorsPerChunk_;
    const uint32_t inChunk = static_cast<uint32_t>(s % sectorsPerChunk_);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(first + count - s, sectorsPerChunk_ - inChunk));
    if (!loadChunk(chunk)) return SectorRead::failed;
    const uint32_t offset = inChunk * sectorSize_;
    const uint32_t bytes = n * sectorSize_;  // within the chunk, so below 2^28
    if (bytes > cachedLength_ || offset > cachedLength_ - bytes) return SectorRead::failed;
    uint8_t* to = out + (s - first) * sectorSize_;
    switch (kindOf(chunks_[chunk].entry)) {
      case kKindZero: std::memset(to, 0, bytes); break;
      case kKindCompressed: std::memcpy(to, decoded_.get() + offset, bytes); break;
      default: std::memcpy(to, raw_.get() + offset, bytes); break;
    }
    if (cachedUnreadable_) {
      for (uint32_t k = 0; k < n; ++k) {
        if (!cachedBytesUnreadable(offset + k * sectorSize_, sectorSize_)) continue;
        std::memset(to + size_t{k} * sectorSize_, 0, sectorSize_);
        noteUnreadable(unreadable, s + k, 1);
        result = SectorRead::unreadable;
      }
    }
    s += n;
  }
  return result;
}

bool DiskImageNorvale::sectorsUnreadable(uint64_t first, uint64_t count) {
  if (first >= sectorCount_) return false;
  count = std::min(count, sectorCount_ - first);
  for (uint64_t s = first; s < first + count;) {
    const uint64_t chunk = s / sectorsPerChunk_;
    const uint32_t inChunk = static_cast<uint32_t>(s % sectorsPerChunk_);
    const uint64_t n = std::min<uint64_t>(first + count - s, sectorsPerChunk_ - inChunk);
    const ChunkEntry& c = chunks_[chunk];
    const uint32_t stored = storedLengthOf(c.entry);
    if (kindOf(c.entry) == kKindCompressed) {
      if (imageFileUnreadable(*stream_, c.fileOffset, stored)) return true;
    } else if (kindOf(c.entry) == kKindStored) {
      const uint64_t offset = uint64_t{inChunk} * sectorSize_;
      if (offset < stored &&
          imageFileUnreadable(*stream_, c.fileOffset + offset, std::min<uint64_t>(n * sectorSize_, stored - offset)))
        return true;
    }
    s += n;
  }
  return false;
}

} // namespace NV
