#pragma once
// NV::DiskImageUDIF: UDIF disk images (".dmg"). All numbers in the file are big-endian.
//
//   trailer      the last 512 bytes, signed "koly": version 4, size 512, the offset (216) and
//                length (224) of an XML property list, the disk's sector count (492)
//   property list  resource-fork -> blkx -> array of dictionaries, each with the base64 "Data"
//                of one block table
//   block table  "mish", first sector (8), sector count (16), data offset (24), chunk count
//                (200), then 40-byte chunks: type, comment, first sector (relative to the
//                block), sector count, data offset (relative to the block's), data length
//
// Chunks are zero fill, raw, ignored, zlib or bzip2; comment and end-of-table entries are
// accepted but their sectors fail to read. An image with an ADC, LZFSE or unknown chunk type, or
// with two chunks (in one block or in two) covering one sector, is refused at open through
// rejectImage, naming the compression ("UDIF chunk compressed with ADC (not supported)").
//
// One decoded chunk is cached, so sequential reads decode each chunk once; zero chunks are
// answered without touching the cache. A chunk whose data is damaged, lies beyond the file or
// would decode to more than kMaxChunkBytes fails the reads of its own sectors only, and is
// not decoded again. A chunk's own stored bytes are read, none past them: a sector the drive
// under the file fails costs, in a raw chunk, the sectors stored in it and, in a compressed
// chunk, every sector the chunk decodes to; those read as zeros and are named unreadable
// (readSectors).
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "common/buffer.h"

namespace NV {

class ByteStream;

class DiskImageUDIF : public DiskImage {
public:
  static constexpr uint32_t kTrailerSize = 512;
  static constexpr uint32_t kBlockHeaderSize = 204;
  static constexpr uint32_t kChunkEntrySize = 40;

  static constexpr uint32_t kChunkZero = 0x00000000;
  static constexpr uint32_t kChunkRaw = 0x00000001;
  static constexpr uint32_t kChunkIgnored = 0x00000002;
  static constexpr uint32_t kChunkADC = 0x80000004;
  static constexpr uint32_t kChunkZlib = 0x80000005;
  static constexpr uint32_t kChunkBzip2 = 0x80000006;
  static constexpr uint32_t kChunkLZFSE = 0x80000007;
  static constexpr uint32_t kChunkComment = 0x7FFFFFFE;
  static constexpr uint32_t kChunkEnd = 0xFFFFFFFF;

  // The largest decoded chunk the reader holds in memory. Images made by the format's own
  // tools use chunks of 1 MiB at most; a chunk that claims more fails its reads instead of
  // committing memory on the word of the file.
  static constexpr uint64_t kMaxChunkBytes = 64ull << 20;

  // Reads the trailer, the property list and every block table of an open stream; throws
  // rejectImage's std::invalid_argument when anything fails. Refused chunk types log
  // a warning at level 2.
  explicit DiskImageUDIF(std::shared_ptr<ByteStream> stream);

  // False only when the constructor would refuse this stream on the trailer's fixed fields alone (the
  // same checks, none looser or stricter), so that the factory can pass over other formats'
  // files without the cost of a thrown refusal. Never throws.
  static bool signatureMatches(ByteStream& stream);
  ~DiskImageUDIF() override;

  uint32_t sectorSize() override { return 512; }
  uint64_t sectorCount() override { return sectorCount_; }
  // Property-list offset + property-list length + 512.
  uint64_t imageSize() override { return imageSize_; }
  bool verify() override { return false; }
  // Accepts a length of exactly 512; failures log at level 7.
  bool readSector(uint64_t sector, void* buffer, uint32_t length) override;
  SectorRead readSectors(uint64_t first, uint64_t count, void* buffer,
                         std::vector<SectorRun>* unreadable) override;
  bool sectorsUnreadable(uint64_t first, uint64_t count) override;

private:
  struct Chunk {
    uint32_t type = 0;
    uint64_t first = 0;   // absolute first sector (block first + relative first)
    uint64_t count = 0;   // 0 when the absolute range would overflow: covers nothing
    uint64_t offset = 0;  // relative to the block's data offset
    uint64_t length = 0;
    // Its data proved bad (not merely unreadable): later reads fail without decoding it
    // again, so reading a damaged chunk sector by sector costs one decode, not one per sector.
    bool damaged = false;
  };
  struct Block {
    uint64_t first = 0;
    uint64_t count = 0;  // clipped so that first + count does not overflow
    uint64_t dataOffset = 0;
    std::vector<Chunk> chunks;
    // Chunks ascending and not overlapping: the first covering chunk in table order is then
    // found by binary search.
    bool ordered = true;
  };

  // Parses one block table; rejectImage (after logging a refused chunk type) when the image
  // must be refused.
  static void parseBlock(const uint8_t* bytes, size_t size, Block* block);
  // Reads the sectors [sector, sector + count) of one chunk (the one that covers sector: at
  // most the rest of it; *count is cut to it) into buffer.
  SectorRead readChunkSectors(uint64_t sector, uint64_t* count, uint8_t* buffer,
                              std::vector<SectorRun>* unreadable);
  // Whether the stored bytes of a chunk's sectors [first, first + count) touch unreadable
  // ones (of a compressed chunk: any of its bytes).
  bool chunkBytesUnreadable(const Block& block, const Chunk& chunk, uint64_t first, uint64_t count) const;
  // The first chunk of the first covering block; false when none covers the sector.
  bool findChunk(uint64_t sector, size_t* blockIndex, size_t* chunkIndex) const;
  enum class Decode { ok, damaged, unreadable, holes };
  // Fills the chunk buffer (already sized) with the chunk's decoded bytes, zero after the
  // bytes its data produced. damaged: the data itself is bad or lies outside the file;
  // unreadable: the stream or memory failed, and a later attempt may succeed; holes: the
  // drive failed to give some of the chunk's stored bytes: a raw chunk holds zeros in their
  // sectors, a compressed one zeros throughout.
  Decode decodeChunk(const Block& block, const Chunk& chunk);

  std::shared_ptr<ByteStream> stream_;
  uint64_t fileLength_ = 0;
  uint64_t sectorCount_ = 0;
  uint64_t imageSize_ = 0;
  std::vector<Block> blocks_;
  bool blocksOrdered_ = true;  // as Block::ordered, for the blocks
  Buffer chunkBuffer_;
  std::vector<uint8_t> input_;  // compressed bytes on their way to the decoder
  bool haveCached_ = false;
  size_t cachedBlock_ = 0;
  size_t cachedChunk_ = 0;
  // The cached chunk was read with holes (Decode::holes).
  bool cachedHoles_ = false;
};

} // namespace NV
