#pragma once
// NV::DiskImageNorvale: the system's own "NVRLDSK1" disk-image container. The disk is cut into
// chunks of a fixed size; each chunk is stored as nothing (all zero), compressed (zlib or
// bzip2, one choice per file) or uncompressed, and a table at the end of the file gives every
// chunk's kind and stored length. All numbers are little-endian.
//
//   header  16 bytes: "NVRLDSK1", chunk size (u32), compression (u8: 0 zlib, 1 bzip2),
//           sector size code (u8: 0 for 512, 1 for 4096), two reserved zero bytes
//   chunks  back to back from offset 16, in table order
//   table   entry count x u32: kind in bits 28-31 (0 zero, 1 compressed, 2 stored),
//           stored length in bits 0-27
//   trailer 12 bytes: disk size in 512-byte units (u64), table entry count (u32)
//
// One decoded chunk is cached, so reading sectors in ascending order decodes each chunk once.
// A chunk whose stored bytes the drive under the file partly failed to give costs, stored
// plain, only the sectors made from the unreadable bytes, and compressed, all its sectors;
// they read as zeros and are named unreadable (readSectors).
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/media/diskimage/disk_image.h"

namespace NV {

class ByteStream;

class DiskImageNorvale : public DiskImage {
public:
  static constexpr uint32_t kHeaderSize = 16;
  static constexpr uint32_t kTrailerSize = 12;
  static constexpr uint32_t kKindZero = 0;
  static constexpr uint32_t kKindCompressed = 1;
  static constexpr uint32_t kKindStored = 2;
  static constexpr uint32_t kCompressionZlib = 0;
  static constexpr uint32_t kCompressionBzip2 = 1;
  // Bits 0-27 of a table entry. A chunk size above it could not be stored uncompressed, so
  // no image has one.
  static constexpr uint32_t kMaxStoredLength = 0x0FFFFFFF;

  // Reads the header, trailer and chunk table of an open stream; throws
  // rejectImage's std::invalid_argument when a rule of the layout fails, a read comes
  // back short, the chunk size exceeds kMaxStoredLength or the table has fewer entries than
  // the disk has chunks. A chunk whose stored length exceeds the chunk size fails its reads.
  explicit DiskImageNorvale(std::shared_ptr<ByteStream> stream);

  // False only when the constructor would refuse this stream on the 16-byte header alone (the
  // same checks, none looser or stricter), so that the factory can pass over other formats'
  // files without the cost of a thrown refusal. Never throws.
  static bool signatureMatches(ByteStream& stream);
  ~DiskImageNorvale() override;

  uint32_t sectorSize() override { return sectorSize_; }
  uint64_t sectorCount() override { return sectorCount_; }
  // The file's length.
  uint64_t imageSize() override { return imageSize_; }
  bool verify() override { return false; }
  // Accepts any length of at least 512 that stays within the sector's chunk, and copies that
  // many bytes starting at the sector. A chunk that cannot be read or decoded fails the reads
  // of its own sectors only.
  bool readSector(uint64_t sector, void* buffer, uint32_t length) override;
  SectorRead readSectors(uint64_t first, uint64_t count, void* buffer,
                         std::vector<SectorRun>* unreadable) override;
  bool sectorsUnreadable(uint64_t first, uint64_t count) override;

private:
  struct ChunkEntry {
    uint32_t entry = 0;       // kind << 28 | stored length
    uint64_t fileOffset = 0;  // where the chunk's stored bytes start
  };

  // Makes chunk the cached one (read again when it was kept with unreadable bytes the map no
  // longer names); false (and nothing cached) when it cannot be read or decoded.
  bool loadChunk(uint64_t chunk);
  // Whether the cached chunk's stored bytes [offset, offset + length) (of its decoded bytes
  // for a compressed one: then all of them) touch unreadable ones.
  bool cachedBytesUnreadable(uint32_t offset, uint32_t length) const;
  // Decodes a bzip2 chunk of stored bytes from raw_ into decoded_: the bytes produced, or -1.
  int64_t decodeBzip2(uint32_t stored, uint32_t limit);

  // The bzip2 decoder's working memory, kept from one chunk to the next: its tables run to
  // megabytes, and allocating them for every chunk would cost more than the decoding.
  struct Bzip2Memory;
  std::unique_ptr<Bzip2Memory> bzip2Memory_;

  std::shared_ptr<ByteStream> stream_;
  uint32_t chunkSize_ = 0;
  uint32_t compression_ = 0;
  uint32_t sectorSize_ = 512;
  uint64_t sectorCount_ = 0;
  uint64_t imageSize_ = 0;
  uint32_t sectorsPerChunk_ = 0;
  std::vector<ChunkEntry> chunks_;
  // The buffers are allocated on first use, the raw one only as large as the largest stored
  // chunk: a header's chunk size alone never commits memory the file cannot back.
  std::unique_ptr<uint8_t[]> raw_;      // rawCapacity_ bytes
  std::unique_ptr<uint8_t[]> decoded_;  // twice the chunk size
  uint32_t rawCapacity_ = 0;            // the largest stored length of a readable chunk
  int64_t cachedChunk_ = -1;      // -1: none
  // Bytes of the cached chunk that its stored data actually produced; a short stored or
  // decoded chunk does not lend the rest of its buffer (another chunk's bytes) to a read.
  uint32_t cachedLength_ = 0;
  // The cached chunk's stored bytes were read with unreadable sectors among them.
  bool cachedUnreadable_ = false;
};

} // namespace NV
