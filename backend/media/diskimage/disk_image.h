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
// - A reader holds no lock: several keep a one-entry cache and all move their stream's
//   position, so calls on one reader must not overlap. Different readers are independent.
#include <cstdint>
#include <utility>
#include <vector>
#include <memory>
#include <string_view>

#include "common/u8string.h"

namespace NV {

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
  // Copies one sector into buffer; false on any failure.
  virtual bool readSector(uint64_t sector, void* buffer, uint32_t length) = 0;
  // Device and inode of the files the reader opened besides the image's own path (a VMDK
  // descriptor's extent files), so that recovery never writes over one of them.
  virtual std::vector<std::pair<uint64_t, uint64_t>> memberFiles() const { return {}; }

  // Opens path with the first reader that accepts it, in this order: VDI (only when the path's
  // extension is "vdi" in any letter case), then from one open file stream UDIF, Disk Copy 4.2,
  // NVRLDSK1 and fixed VHD, then sparse VMDK. Returns an empty pointer when none accepts the
  // file. Never throws; logs nothing.
  static std::shared_ptr<DiskImage> open(const norvale::u8string& path);
};

} // namespace NV
