#pragma once
// NV::DiskImageVDI: VDI images of virtual-machine hosts. A 512-byte header is followed by a
// block map (one u32 per 1 MiB block: the block's index in the data area, or 0xFFFFFFFF /
// 0xFFFFFFFE for a block that reads as zeros) and the data area. All numbers little-endian.
//
// The sector size is not stored in the file: a path may name one with the tag
// "[sectorSize=N]" anywhere in its text (a file name such as "disk[sectorSize=4096].vdi");
// otherwise it is 512. Only 512, 1024, 2048 and 4096 are accepted, so a sector never
// straddles two blocks.
//
// Reads go straight to the file without caching: a run of sectors within one block is one
// read of the file.
//
// The block map has no second copy: entries the drive under the file fails to give leave
// their blocks unknown, and those blocks' sectors read as unreadable; the loss is listed
// (structureLosses), one for each run of unreadable map sectors.
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "common/u8string.h"

namespace NV {

class ByteStream;

class DiskImageVDI : public DiskImage {
public:
  static constexpr uint32_t kHeaderReadSize = 512;
  static constexpr uint32_t kSignature = 0xBEDA107F;
  static constexpr uint32_t kVersion = 0x00010001;
  // Header sizes of the version 1.1 layout: 400 as the host's own tool writes it, 384 as
  // qemu-img writes it. Every field read here lies within the first 384 bytes.
  static constexpr uint32_t kHeaderSize = 400;
  static constexpr uint32_t kHeaderSizeShort = 384;
  static constexpr uint32_t kTypeNormal = 1;
  static constexpr uint32_t kTypeFixed = 2;
  static constexpr uint32_t kBlockSize = 1048576;
  static constexpr uint32_t kBlockFree = 0xFFFFFFFF;
  static constexpr uint32_t kBlockZero = 0xFFFFFFFE;

  // Takes the sector size from the path, opens the file and reads the header and the block
  // map. Throws rejectImage's std::invalid_argument when the file does not open, a
  // header rule fails, the block map does not lie within the file, or the sector size is not
  // positive. A tag whose text is not a number throws std::invalid_argument("invalid stoi
  // argument"), one beyond 32 bits std::out_of_range("stoi argument out of range").
  explicit DiskImageVDI(const norvale::u8string& path);

  // False only when the constructor would refuse this file (open as stream) on its header's
  // fixed fields: signature, version, header size, image type, legacy sector size and block
  // size, the same checks, none looser or stricter. Never throws.
  static bool signatureMatches(ByteStream& stream);
  ~DiskImageVDI() override;

  uint32_t sectorSize() override { return sectorSize_; }
  uint64_t sectorCount() override { return sectorCount_; }
  uint64_t imageSize() override { return 0; }
  bool verify() override { return false; }
  // Accepts any length of at least sectorSize() and writes exactly one sector. A block whose
  // data lies beyond the file fails the reads of its own sectors only.
  bool readSector(uint64_t sector, void* buffer, uint32_t length) override;
  SectorRead readSectors(uint64_t first, uint64_t count, void* buffer,
                         std::vector<SectorRun>* unreadable) override;
  bool sectorsUnreadable(uint64_t first, uint64_t count) override;
  std::vector<ImageStructureLoss> structureLosses() const override { return losses_; }

  // The sector size a path names: the text after the first "[sectorSize=" up to the next "]"
  // (or the end of the path), converted like a C++ stoi (leading white space and a sign
  // accepted, conversion stops at the first other character). 512 without the tag or with
  // nothing between the tag and the "]". Throws as the constructor says for a bad number; the
  // result is returned as converted (a negative number wraps), the constructor refuses all
  // but 512, 1024, 2048 and 4096.
  static int32_t sectorSizeFromPath(const norvale::u8string& path);

private:
  std::shared_ptr<ByteStream> stream_;
  uint32_t sectorSize_ = 512;
  uint64_t sectorCount_ = 0;
  uint64_t diskSize_ = 0;
  uint64_t dataOffset_ = 0;
  std::vector<uint32_t> blockMap_;
  // Whether each block's map entry is unknown (its map sector could not be read); empty when
  // none is.
  std::vector<bool> unknown_;
  std::vector<ImageStructureLoss> losses_;
};

} // namespace NV
