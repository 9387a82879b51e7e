#pragma once
// Disk images read like raw disks. A VirtualFileDiskImage wraps one open reader; a FileRecord
// bound to it (file_bind_virtual, file_open_virtual, or by registering it under a path) reads
// the image's sectors as one flat run of bytes. Each open of a record gets its own
// NV::ByteStreamDiskImage (its own position), kept in the record itself, over the one reader
// shared by every record bound to the same virtual file.
//
// A read that meets sectors the drive under the image failed to give (disk_image.h) fails as
// a raw read of a failing drive does in the file layer: -1 with EIO, its buffer holding every
// other byte and zeros in those sectors, and file_read_damage telling where they begin (in
// the image's bytes); file_range_unreadable answers for the image's bytes too.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "common/byte_stream.h"
#include "common/virtual_file.h"

namespace NV {

// A read-only byte stream over a disk-image reader: byte positions become sector reads. The
// stream's alignment is the sector size, so the base class turns every unaligned request into
// whole-sector reads and _read only ever sees whole sectors.
class ByteStreamDiskImage : public ByteStream {
public:
  // Keeps the reader, takes its sector size and opens itself in read mode, so a new stream is
  // open at position 0. Readers keep a one-entry cache and hold no lock: streams that share a
  // reader across threads pass the same sectorLock, which is held while a read runs.
  // Without one the stream makes its own. A null image throws std::invalid_argument.
  explicit ByteStreamDiskImage(std::shared_ptr<DiskImage> image,
                               std::shared_ptr<std::mutex> sectorLock = nullptr);
  ~ByteStreamDiskImage() override;

  // 0 for an invalid position (not a multiple of the sector size, or beyond the end), 1 for a
  // valid one, 2 for exactly the end. The position's sector goes to *sector (may be null).
  int dmgValidatePosition(uint64_t position, uint64_t* sector);
  // Reads count bytes at the position (any position: partial sectors are read whole), moving
  // it past them only when all came. unreadable: the unreadable sectors' bytes are zeros,
  // every other byte is there, and *damage says where (FileReadDamage, positions in the
  // image's bytes); failed: a byte beyond the image, or a sector that could not be read for
  // another reason.
  SectorRead readBytes(void* destination, uint32_t count, FileReadDamage* damage);
  // A windowed stream (the records opened as the file layer's cached kind) answers reads
  // shorter than its window from a window of the image's bytes it read at the first of them,
  // as the cached kind answers a drive's: small reads in a row cost one read of the image
  // (one read of its file for the formats that store sectors as they are) instead of one
  // each. A window that cannot be read whole is not kept: the read asks for its own bytes.
  void setWindowed(bool windowed);
  static constexpr uint32_t kWindowBytes = 131072;

protected:
  bool _open(int mode) override;
  bool _close() override;
  uint64_t _length() override;
  uint32_t _blockSize() override;
  uint32_t _alignment() override;
  bool _seek(uint64_t position) override;
  // Whole sectors from the current position; stops at the end of the image (0 there), -1 when
  // a sector cannot be read or the request is not sector-aligned.
  int32_t _read(void* destination, uint32_t count) override;
  // Disk images are read-only: -1.
  int32_t _write(const void* source, uint32_t count, uint64_t* length) override;

private:
  // Reads count bytes at position straight from the reader, appending the unreadable
  // sectors met to *bad.
  SectorRead readDirect(uint64_t position, uint8_t* out, uint32_t count, std::vector<SectorRun>* bad);

  std::shared_ptr<DiskImage> image_;
  uint32_t sectorSize_ = 512;
  std::shared_ptr<std::mutex> sectorLock_;
  bool windowed_ = false;
  std::vector<uint8_t> window_;
  uint64_t windowStart_ = 0;  // image bytes [windowStart_, windowEnd_) are in window_
  uint64_t windowEnd_ = 0;
  std::vector<SectorRun> windowBad_;  // the window's unreadable sectors (zeros there)
};

} // namespace NV

// The virtual file of an open disk image: the shared reader (and the lock that serialises
// its sector reads). Records bound to it each get a stream of their own when opened; a
// record whose open fails stays bound and closed, so it never reads the container file.
class VirtualFileDiskImage : public VirtualFile {
public:
  explicit VirtualFileDiskImage(std::shared_ptr<NV::DiskImage> image);
  ~VirtualFileDiskImage() override;

  const std::shared_ptr<NV::DiskImage>& image() const { return image_; }
  const std::shared_ptr<std::mutex>& sectorLock() const { return sectorLock_; }

  // The operations table shared by every disk-image virtual file.
  static const VirtualFileOps kOps;

private:
  std::shared_ptr<NV::DiskImage> image_;
  std::shared_ptr<std::mutex> sectorLock_;
};

// Opens path with NV::DiskImage::open and wraps the reader in a virtual file for *file.
// Nothing is registered: only records bound to *file read the image, and the path stays the
// container file for everyone else. 0; -1 when no reader accepts the file; -12 for a null
// path or file, or text that is not valid UTF-8; *file is empty on failure.
int vf_disk_image_open(const char* path, std::shared_ptr<VirtualFileDiskImage>* file);
