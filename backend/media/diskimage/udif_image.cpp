#include "backend/media/diskimage/udif_image.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "backend/media/diskimage/image_file_stream.h"
#include "common/byte_order.h"
#include "common/byte_stream.h"
#include "common/c_helpers.h"
#include "common/failing_reads.h"
#include "common/log.h"
#include "common/property_list.h"

namespace NV {

namespace {

constexpr const char* kReadSector = "NV::DiskImageUDIF::readSector";
constexpr const char* kReadUDIFSector = "NV::DiskImageUDIF::readChunkSectors";

// Compressed data is streamed through this much input at a time. Pieces of one sector cost
// about a fifth of zlib's throughput in per-call overhead; 64 KiB make it negligible.
constexpr uint32_t kInputPiece = 65536;

// first + count, with count cut so that the end stays representable.
uint64_t clippedCount(uint64_t first, uint64_t count) {
  return std::min(count, std::numeric_limits<uint64_t>::max() - first);
}

bool covers(uint64_t first, uint64_t count, uint64_t sector) {
  return first <= sector && sector - first < count;
}

// Index of the first range (in order) that covers sector, or ranges.size(). When the ranges
// are ascending and do not overlap, at most one covers it: the last one starting at or before
// the sector, found by binary search.
template <class Range>
size_t findCovering(const std::vector<Range>& ranges, bool ordered, uint64_t sector) {
  if (ordered) {
    auto after = std::upper_bound(ranges.begin(), ranges.end(), sector,
                                  [](uint64_t s, const Range& r) { return s < r.first; });
    if (after == ranges.begin()) return ranges.size();
    const size_t index = static_cast<size_t>(after - ranges.begin()) - 1;
    return covers(ranges[index].first, ranges[index].count, sector) ? index : ranges.size();
  }
  for (size_t i = 0; i < ranges.size(); ++i)
    if (covers(ranges[i].first, ranges[i].count, sector)) return i;
  return ranges.size();
}

template <class Range>
bool ascendingDisjoint(const std::vector<Range>& ranges) {
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i - 1].first + ranges[i - 1].count > ranges[i].first) return false;
  return true;
}

} // namespace

bool DiskImageUDIF::signatureMatches(ByteStream& stream) {
  const uint64_t length = stream.length();
  if (length < kTrailerSize) return false;
  uint8_t trailer[kTrailerSize];
  if (stream.readAt(length - kTrailerSize, trailer, kTrailerSize) !=
      static_cast<int32_t>(kTrailerSize))
    return false;
  return std::memcmp(trailer, "koly", 4) == 0 && read_be32(trailer + 4) == 4 &&
         read_be32(trailer + 8) == kTrailerSize;
}

DiskImageUDIF::DiskImageUDIF(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {
  if (!stream_) rejectImage("UDIF stream");
  fileLength_ = stream_->length();
  if (fileLength_ < kTrailerSize) rejectImage("UDIF file shorter than its trailer");

  uint8_t trailer[kTrailerSize];
  if (stream_->readAt(fileLength_ - kTrailerSize, trailer, kTrailerSize) !=
      static_cast<int32_t>(kTrailerSize))
    rejectImage("UDIF trailer read");
  if (std::memcmp(trailer, "koly", 4) != 0) rejectImage("UDIF trailer signature");
  if (read_be32(trailer + 4) != 4) rejectImage("UDIF trailer version");
  if (read_be32(trailer + 8) != kTrailerSize) rejectImage("UDIF trailer size");
  const uint64_t xmlOffset = read_be64(trailer + 216);
  const uint64_t xmlLength = read_be64(trailer + 224);
  const uint64_t sectors = read_be64(trailer + 492);
  if (xmlOffset == 0 || xmlLength == 0) rejectImage("UDIF property list position");
  if (sectors == 0) rejectImage("UDIF sector count");
  // The list is read whole: it must lie in the file, which also bounds the allocation, and
  // fit one stream read.
  if (xmlLength > fileLength_ || xmlOffset > fileLength_ - xmlLength ||
      xmlLength > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    rejectImage("UDIF property list beyond the file");

  PropertyList list;
  {
    Buffer xml;
    try {
      xml.resize(static_cast<size_t>(xmlLength));
    } catch (const std::bad_alloc&) {
      rejectImage("UDIF property list allocation");
    }
    if (stream_->readAt(xmlOffset, xml.data(), static_cast<uint32_t>(xmlLength)) !=
        static_cast<int32_t>(xmlLength))
      rejectImage("UDIF property list read");
    list = PropertyList::parse(xml);
  }
  if (!list.isValid() || !list.isDictionary()) rejectImage("UDIF property list");
  const PropertyList resources = list.valueForKey("resource-fork");
  if (!resources.isValid() || !resources.isDictionary()) rejectImage("UDIF resource-fork");
  const PropertyList blkx = resources.valueForKey("blkx");
  if (!blkx.isValid() || !blkx.isArray()) rejectImage("UDIF blkx list");

  for (const PropertyList& entry : *blkx.array()) {
    const PropertyList data = entry.valueForKey("Data");
    if (!data.isValid() || !data.isData()) rejectImage("UDIF blkx Data");
    const std::shared_ptr<Buffer> table = data.data();
    Block block;
    parseBlock(table->data(), table->size(), &block);
    blocks_.push_back(std::move(block));
  }
  blocksOrdered_ = ascendingDisjoint(blocks_);
  // Every sector comes from one chunk at most. Overlapping chunks (one sector apart, each
  // claiming 64 MiB) would make every read miss the decoded chunk and decode another.
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const Block& block : blocks_)
    for (const Chunk& chunk : block.chunks)
      if (chunk.count != 0) runs.emplace_back(chunk.first, chunk.count);
  std::sort(runs.begin(), runs.end());
  for (size_t i = 1; i < runs.size(); ++i)
    if (runs[i - 1].first + runs[i - 1].second > runs[i].first)
      rejectImage("UDIF overlapping chunks");

  sectorCount_ = sectors;
  imageSize_ = xmlOffset + xmlLength + kTrailerSize;
}

DiskImageUDIF::~DiskImageUDIF() = default;

void DiskImageUDIF::parseBlock(const uint8_t* bytes, size_t size, Block* block) {
  if (bytes == nullptr || size < kBlockHeaderSize) rejectImage("UDIF block table shorter than its header");
  if (std::memcmp(bytes, "mish", 4) != 0) rejectImage("UDIF block table signature");
  const uint32_t chunkCount = read_be32(bytes + 200);
  // Exact size: the chunk count can claim no more entries than the table holds.
  if (size != kBlockHeaderSize + uint64_t{kChunkEntrySize} * chunkCount) rejectImage("UDIF block table size");

  block->first = read_be64(bytes + 8);
  block->count = clippedCount(block->first, read_be64(bytes + 16));
  block->dataOffset = read_be64(bytes + 24);
  block->chunks.reserve(chunkCount);
  for (uint32_t i = 0; i < chunkCount; ++i) {
    const uint8_t* entry = bytes + kBlockHeaderSize + uint64_t{kChunkEntrySize} * i;
    Chunk chunk;
    chunk.type = read_be32(entry);
    switch (chunk.type) {
    case kChunkZero:
    case kChunkRaw:
    case kChunkIgnored:
    case kChunkZlib:
    case kChunkBzip2:
    case kChunkComment:
    case kChunkEnd:
      break;
    // Compressions this reader has no decoder for: the whole image is refused at open, even
    // when the chunk's sectors would never be read, rather than failing reads later.
    case kChunkADC:
      log::log<2>("UDIF: ADC compression images not supported");
      rejectImage("UDIF chunk compressed with ADC (not supported)");
    case kChunkLZFSE:
      log::log<2>("UDIF: LZFSE compression images not supported");
      rejectImage("UDIF chunk compressed with LZFSE (not supported)");
    default:
      log::log<2>("UDIF: Unknown type 0x%08X", chunk.type);
      rejectImage("UDIF chunk type");
    }
    const uint64_t relativeFirst = read_be64(entry + 8);
    const uint64_t count = read_be64(entry + 16);
    if (relativeFirst <= std::numeric_limits<uint64_t>::max() - block->first) {
      chunk.first = block->first + relativeFirst;
      chunk.count = clippedCount(chunk.first, count);
    } else {
      chunk.first = std::numeric_limits<uint64_t>::max();  // beyond every sector: covers none
      chunk.count = 0;
    }
    chunk.offset = read_be64(entry + 24);
    chunk.length = read_be64(entry + 32);
    block->chunks.push_back(chunk);
  }
  block->ordered = ascendingDisjoint(block->chunks);
}

bool DiskImageUDIF::readSector(uint64_t sector, void* buffer, uint32_t length) {
  if (buffer == nullptr || length != 512) {
    log::log<7>("%s: Invalid input (sector=%llu)", kReadSector, sector);
    return false;
  }
  if (sector >= sectorCount_) {
    log::log<7>("%s: Invalid sector %llu (numSectors=%llu)", kReadSector, sector, sectorCount_);
    return false;
  }
  uint64_t count = 1;
  const FailingReadLookups once;
  return readChunkSectors(sector, &count, static_cast<uint8_t*>(buffer), nullptr) == SectorRead::ok;
}

SectorRead DiskImageUDIF::readSectors(uint64_t first, uint64_t count, void* buffer,
                                      std::vector<SectorRun>* unreadable) {
  if (buffer == nullptr || first >= sectorCount_ || count > sectorCount_ - first) {
    log::log<7>("%s: Invalid sectors %llu+%llu (numSectors=%llu)", kReadSector, first, count, sectorCount_);
    return SectorRead::failed;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  SectorRead result = SectorRead::ok;
  // A read asks the map of unreadable sectors about its chunks, and about each sector of a
  // chunk kept with holes: whether the image file changed is seen once for the read.
  const FailingReadLookups once;
  for (uint64_t s = first; s < first + count;) {
    uint64_t n = first + count - s;
    const SectorRead read = readChunkSectors(s, &n, out + (s - first) * 512, unreadable);
    if (read == SectorRead::failed) return read;
    if (read == SectorRead::unreadable) result = read;
    s += n;
  }
  return result;
}

bool DiskImageUDIF::chunkBytesUnreadable(const Block& block, const Chunk& chunk, uint64_t first,
                                         uint64_t count) const {
  const uint64_t start = block.dataOffset + chunk.offset;
  if (start < block.dataOffset || start > fileLength_ || chunk.length > fileLength_ - start) return false;
  if (chunk.type != kChunkRaw) return imageFileUnreadable(*stream_, start, chunk.length);
  // A raw chunk's sectors are stored one after the other; those past its stored bytes are
  // zeros of no byte of the file.
  if (first < chunk.first || first - chunk.first > chunk.length / 512) return false;
  const uint64_t from = (first - chunk.first) * 512;
  if (from >= chunk.length) return false;
  const uint64_t sectors = std::min(count, (chunk.length - from + 511) / 512);
  return imageFileUnreadable(*stream_, start + from, std::min(sectors * 512, chunk.length - from));
}

bool DiskImageUDIF::sectorsUnreadable(uint64_t first, uint64_t count) {
  if (first >= sectorCount_) return false;
  count = std::min(count, sectorCount_ - first);
  const uint64_t end = first + count;
  const FailingReadLookups once;
  // Chunk by chunk as a read finds them, so a sector answers for the chunk it is read from.
  for (uint64_t s = first; s < end;) {
    size_t b = 0;
    size_t c = 0;
    if (!findChunk(s, &b, &c)) {
      ++s;  // in no chunk: it fails to read, but no byte of the file is behind it
      continue;
    }
    const Block& block = blocks_[b];
    const Chunk& chunk = block.chunks[c];
    const uint64_t n = std::min(end, chunk.first + chunk.count) - s;
    if ((chunk.type == kChunkRaw || chunk.type == kChunkZlib || chunk.type == kChunkBzip2) &&
        chunkBytesUnreadable(block, chunk, s, n))
      return true;
    s += n;
  }
  return false;
}

bool DiskImageUDIF::findChunk(uint64_t sector, size_t* blockIndex, size_t* chunkIndex) const {
  // The first covering block decides, even when its chunks leave the sector out and a later
  // block would cover it.
  const size_t b = findCovering(blocks_, blocksOrdered_, sector);
  if (b == blocks_.size()) return false;
  const Block& block = blocks_[b];
  const size_t c = findCovering(block.chunks, block.ordered, sector);
  if (c == block.chunks.size()) return false;
  *blockIndex = b;
  *chunkIndex = c;
  return true;
}

SectorRead DiskImageUDIF::readChunkSectors(uint64_t sector, uint64_t* count, uint8_t* buffer,
                                           std::vector<SectorRun>* unreadable) {
  size_t b = 0;
  size_t c = 0;
  bool cached = false;
  if (haveCached_ &&
      covers(blocks_[cachedBlock_].chunks[cachedChunk_].first,
             blocks_[cachedBlock_].chunks[cachedChunk_].count, sector)) {
    b = cachedBlock_;
    c = cachedChunk_;
    cached = true;
  } else if (!findChunk(sector, &b, &c)) {
    log::log<7>("%s: Can't find sector %llu", kReadUDIFSector, sector);
    return SectorRead::failed;
  }
  const Block& block = blocks_[b];
  Chunk& chunk = blocks_[b].chunks[c];
  // The chunk covers sector, so this stays at least 1.
  *count = std::min(*count, chunk.first + chunk.count - sector);

  switch (chunk.type) {
  case kChunkZero:
  case kChunkIgnored:
    // Answered without the chunk buffer, so a decoded chunk stays cached across zero runs.
    std::memset(buffer, 0, static_cast<size_t>(*count * 512));
    return SectorRead::ok;
  case kChunkRaw:
  case kChunkZlib:
  case kChunkBzip2:
    break;
  default:
    log::log<7>("%s: Unknown type 0x%08X", kReadUDIFSector, chunk.type);
    return SectorRead::failed;
  }

  // A chunk kept with holes is read again once the map no longer names its unreadable bytes
  // (a drive plugged in again may give them now).
  if (!cached || (cachedHoles_ && !chunkBytesUnreadable(block, chunk, chunk.first, chunk.count))) {
    Decode result = Decode::damaged;
    if (chunk.damaged) {
      // Decoded before and found bad; the file has not changed since.
    } else if (chunk.count > kMaxChunkBytes / 512) {
      log::log<7>("%s: Chunk of %llu sectors too large", kReadUDIFSector, chunk.count);
    } else {
      try {
        chunkBuffer_.resize(static_cast<size_t>(chunk.count * 512));
        result = decodeChunk(block, chunk);
      } catch (const std::bad_alloc&) {
        result = Decode::unreadable;
      }
    }
    if (result != Decode::ok && result != Decode::holes) {
      log::log<7>("%s: Didn't get data for sector %llu", kReadUDIFSector, sector);
      chunk.damaged = result == Decode::damaged;
      haveCached_ = false;
      return SectorRead::failed;
    }
    haveCached_ = true;
    cachedBlock_ = b;
    cachedChunk_ = c;
    cachedHoles_ = result == Decode::holes;
  }

  const uint64_t offset = (sector - chunk.first) * 512;
  if (offset + *count * 512 > chunkBuffer_.size()) {
    log::log<7>("%s: Bad mem offset %u for sector %llu", kReadUDIFSector,
                static_cast<uint32_t>(offset), sector);
    return SectorRead::failed;
  }
  std::memcpy(buffer, chunkBuffer_.data() + offset, static_cast<size_t>(*count * 512));
  if (!cachedHoles_) return SectorRead::ok;
  SectorRead result = SectorRead::ok;
  for (uint64_t k = 0; k < *count; ++k) {
    if (!chunkBytesUnreadable(block, chunk, sector + k, 1)) continue;
    std::memset(buffer + k * 512, 0, 512);
    noteUnreadable(unreadable, sector + k, 1);
    result = SectorRead::unreadable;
  }
  return result;
}

DiskImageUDIF::Decode DiskImageUDIF::decodeChunk(const Block& block, const Chunk& chunk) {
  uint8_t* out = chunkBuffer_.data();
  const uint64_t outSize = chunkBuffer_.size();
  // Bytes the data produced; the rest of the buffer is zeroed once decoding succeeded.
  auto finish = [&](uint64_t produced) {
    std::memset(out + produced, 0, static_cast<size_t>(outSize - produced));
    return Decode::ok;
  };

  // The chunk's data must lie in the file; a chunk that points past it fails on its own.
  const uint64_t start = block.dataOffset + chunk.offset;
  if (start < block.dataOffset || start > fileLength_ || chunk.length > fileLength_ - start) {
    log::log<7>("Can't seek for data");
    return Decode::damaged;
  }

  if (chunk.type == kChunkRaw) {
    // Stored bytes beyond the chunk's sectors are never looked at; fewer leave zeros.
    const uint32_t want = static_cast<uint32_t>(std::min(chunk.length, outSize));
    const ImageFileRead read = want > 0 ? readImageFile(*stream_, start, out, want) : ImageFileRead::ok;
    if (read == ImageFileRead::failed) {
      log::log<7>("Can't read %u bytes", want);
      return Decode::unreadable;
    }
    finish(want);
    return read == ImageFileRead::unreadable ? Decode::holes : Decode::ok;
  }
  // Compressed bytes with a hole in them decode to nothing that can be trusted: the whole
  // chunk reads as zeros, and nothing more of it is asked of the drive.
  const auto lost = [&] {
    std::memset(out, 0, static_cast<size_t>(outSize));
    return Decode::holes;
  };
  uint64_t at = start;
  const auto readPiece = [&](uint8_t* input, uint32_t piece) {
    const ImageFileRead read = readImageFile(*stream_, at, input, piece);
    at += piece;
    return read;
  };

  if (input_.size() != kInputPiece) input_.resize(kInputPiece);
  uint8_t* input = input_.data();
  uint64_t remaining = chunk.length;
  if (chunk.type == kChunkZlib) {
    z_stream zs{};
    const int init = inflateInit(&zs);
    if (init != Z_OK) {
      log::log<7>("inflateInit failed: %d", init);
      return Decode::unreadable;
    }
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(outSize);
    int result = Z_OK;
    while (remaining > 0 && result != Z_STREAM_END) {
      const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(remaining, kInputPiece));
      const ImageFileRead read = readPiece(input, piece);
      if (read != ImageFileRead::ok) {
        log::log<7>("Can't read %u bytes", piece);
        inflateEnd(&zs);
        return read == ImageFileRead::unreadable ? lost() : Decode::unreadable;
      }
      remaining -= piece;
      zs.next_in = input;
      zs.avail_in = piece;
      // inflate either makes progress or says it cannot (Z_BUF_ERROR), so this ends.
      while (zs.avail_in > 0) {
        result = inflate(&zs, Z_NO_FLUSH);
        if (result == Z_STREAM_END) break;
        if (result != Z_OK) {
          log::log<7>("Inflate error: %d", result);
          inflateEnd(&zs);
          return result == Z_MEM_ERROR ? Decode::unreadable : Decode::damaged;
        }
      }
    }
    const uint64_t produced = zs.total_out;
    inflateEnd(&zs);
    if (result != Z_STREAM_END) {
      log::log<7>("Zlib stream ended incomplete");
      return Decode::damaged;
    }
    return finish(produced);
  }

  bz_stream bz{};
  const int init = BZ2_bzDecompressInit(&bz, 0, 0);
  if (init != BZ_OK) {
    log::log<7>("BZ2_bzDecompressInit failed: %d", init);
    return Decode::unreadable;
  }
  bz.next_out = reinterpret_cast<char*>(out);
  bz.avail_out = static_cast<unsigned>(outSize);
  int result = BZ_OK;
  bool stuck = false;
  while (remaining > 0 && result != BZ_STREAM_END && !stuck) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(remaining, kInputPiece));
    const ImageFileRead read = readPiece(input, piece);
    if (read != ImageFileRead::ok) {
      log::log<7>("Can't read %u bytes", piece);
      BZ2_bzDecompressEnd(&bz);
      return read == ImageFileRead::unreadable ? lost() : Decode::unreadable;
    }
    remaining -= piece;
    bz.next_in = reinterpret_cast<char*>(input);
    bz.avail_in = piece;
    while (bz.avail_in > 0) {
      const unsigned inBefore = bz.avail_in;
      const unsigned outBefore = bz.avail_out;
      result = BZ2_bzDecompress(&bz);
      if (result == BZ_STREAM_END) break;
      if (result != BZ_OK) {
        log::log<7>("bzDecompress error: %d", result);
        BZ2_bzDecompressEnd(&bz);
        return result == BZ_MEM_ERROR ? Decode::unreadable : Decode::damaged;
      }
      // Unlike inflate, bzip2 answers BZ_OK without progress once the output is full: the
      // data decodes to more than the chunk holds and cannot end well.
      if (bz.avail_in == inBefore && bz.avail_out == outBefore) {
        stuck = true;
        break;
      }
    }
  }
  const uint64_t produced = outSize - bz.avail_out;
  BZ2_bzDecompressEnd(&bz);
  if (result != BZ_STREAM_END) {
    log::log<7>("BZlib stream ended incomplete");
    return Decode::damaged;
  }
  return finish(produced);
}

} // namespace NV
