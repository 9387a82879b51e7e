#pragma once
// NV::DiskImage: the one interface through which every disk-image container is read. A reader
// answers the sector size, the sector count and the bytes of one sector; nothing outside the
// readers knows the container formats. Disk images are read-only.
//
// Readers are always held in shared pointers. A reader that reads through a byte stream keeps
// that stream in a shared pointer of its own, so the file stays open as long as the reader.
//
// Invariants every reader keeps:
// - The constructor either returns a fully usable reader or throws std::invalid_argument
//   through rejectImage, whose text begins "invalid disk image" and names the check that
//   refused the file; there is no half-open state.
// - readSector fails (returns false) for a null buffer, a sector not below sectorCount() and
//   a length the reader does not accept. Callers pass sectorSize() as the length.
// - Unallocated or zero areas of a sparse or compressed image read as zero bytes.
// - Each reader reads its file in the pieces its format stores (a VMDK grain, a VDI block, a
//   UDIF chunk) through the file layer (image_file_stream.h): a sector the drive under the
//   image fails costs only the image sectors made from it (for a compressed piece, every
//   sector the piece decodes to), which read as zeros and are named as unreadable
//   (readSectors, sectorsUnreadable), and it is asked of the drive once.
// - A reader holds no lock: several keep a one-entry cache and all move their stream's
//   position, so calls on one reader must not overlap. Different readers are independent.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include <memory>
#include <string_view>

#include "common/u8string.h"

namespace NV {

// A run of an image's sectors.
struct SectorRun {
  uint64_t first = 0;
  uint64_t count = 0;
};

// What a read of an image's sectors gave: all of them; all but the unreadable ones (the
// drive under the image failed to give bytes they are made from: they are zeros); or
// nothing usable (a sector beyond the image, damaged format data, a read that failed
// otherwise).
enum class SectorRead { ok, unreadable, failed };

// A structure of the image's own format (a grain table, a block map) that the drive under
// the image's file failed to give when the image was opened: where (a byte of that file),
// what it is, and what that cost. servedBy names what was read in its place (a redundant
// copy): nothing is lost. Otherwise the image's sectors it maps (lost) are unknown and read
// as unreadable; lost.count is 0 when it maps none.
struct ImageStructureLoss {
  std::string format;     // "VMDK"
  std::string what;       // "the grain table of sectors 0 to 65535 of disk.vmdk"
  uint64_t filePosition = 0;
  std::string servedBy;   // "read from the redundant grain table instead"; empty: lost
  SectorRun lost;
};

// Appends the sectors [first, first + count) to runs, joined to the last run they touch.
void noteUnreadable(std::vector<SectorRun>* runs, uint64_t first, uint64_t count);

// The one refusal of every reader: throws std::invalid_argument with the text
// "invalid disk image: " followed by check, the test that failed ("VHD footer checksum").
[[noreturn]] void rejectImage(std::string_view check);

class DiskImage {
public:
  DiskImage() = default;
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  // Releases the backing stream and the reader's buffers.
  virtual ~DiskImage();
  // Bytes per sector.
  virtual uint32_t sectorSize() = 0;
  // Number of sectors; the image's data size is sectorSize() * sectorCount().
  virtual uint64_t sectorCount() = 0;
  // The size in bytes of the image file as the format's own metadata describes it; 0 when the
  // format does not say.
  virtual uint64_t imageSize() = 0;
  // Checks the image's own data checksum; true when it matches (false for formats without one).
  virtual bool verify() = 0;
  // Copies one sector into buffer; false on any failure, an unreadable sector among them.
  virtual bool readSector(uint64_t sector, void* buffer, uint32_t length) = 0;
  // Reads count sectors from first into buffer (count * sectorSize() bytes). unreadable: the
  // unreadable sectors are zeros and appended, in order, to *unreadable (when given); every
  // other sector holds the image's bytes. This base reads sector by sector, and any sector
  // that fails fails the read.
  virtual SectorRead readSectors(uint64_t first, uint64_t count, void* buffer,
                                 std::vector<SectorRun>* unreadable);
  // Whether a sector of [first, first + count) is made from bytes of the image's files known
  // to be unreadable; false when the reader cannot tell. Reads only what opening set up and
  // the process's map of unreadable sectors, so it may run while another thread reads.
  virtual bool sectorsUnreadable(uint64_t first, uint64_t count);
  // Device and inode of the files the reader opened besides the image's own path (a VMDK
  // descriptor's extent files), so that recovery never writes over one of them.
  virtual std::vector<std::pair<uint64_t, uint64_t>> memberFiles() const { return {}; }
  // The image's own structures that could not be read when it was opened, in the order met,
  // so that every scan of the image names them among its losses.
  virtual std::vector<ImageStructureLoss> structureLosses() const { return {}; }

  // Opens path with the first reader that accepts it, in this order: VDI (only when the path's
  // extension is "vdi" in any letter case), then from one open file stream UDIF, Disk Copy 4.2,
  // NVRLDSK1 and fixed VHD, then sparse VMDK. Returns an empty pointer when none accepts the
  // file. An image whose data (sectorSize() * sectorCount() bytes) is more than a file
  // position can count is refused whatever its format, and the log names the claim. Never
  // throws.
  // refusal, when given, is set (empty otherwise) when no reader takes a file that names
  // itself a container: why it was not read as a disk ("the UDIF image claims ... sectors of
  // 512 bytes, more than a file can hold", "the file is a dynamic VHD image, a container that
  // is not read as a disk"). Such a file is then read as plain bytes.
  static std::shared_ptr<DiskImage> open(const norvale::u8string& path, std::string* refusal = nullptr);
};

} // namespace NV
