#pragma once
// NV::DiskImageVMDK: sparse VMDK images of virtual-machine hosts, either one self-contained
// sparse extent file (monolithicSparse) or a text descriptor that lists sparse extent files
// in its own folder (split images, twoGbMaxExtentSparse). The image's sectors are the
// extents' sectors back to back, in descriptor order.
//
// Each extent takes as many of the image's sectors as its descriptor line says (a
// self-contained file: the one extent line of its embedded descriptor, else its header's
// capacity), whatever its sparse header claims: sectors past the header's capacity read as
// zeros, and a header claiming terabytes makes no image that large.
//
// A sparse extent file starts with a 512-byte little-endian header; a grain directory points
// at grain tables of 512 entries, and each entry gives the sector where one grain (a fixed
// run of sectors) starts, or 0 / 1 for a grain that reads as zeros. Most files keep a second,
// redundant directory with tables of their own: a piece of the primary directory or a
// primary table that the drive fails to give is read from the redundant copy, and the
// reverse. What neither copy gives leaves the grains it maps unknown: their sectors read as
// unreadable. Every such failure is listed (structureLosses). The grain tables are
// loaded at open, but only those the file really holds: a table of no grains (a hole of a
// sparse extent file) is none, a table beginning inside another is damage and reads as
// zeros, and the directory keeps only its entries that name a kept table; so what opening
// keeps is bounded by the extent files' written tables, not by their declared capacities
// or lengths, and by kMaxTableBytes overall. Each extent caches its last grain, so
// consecutive sectors of one grain cost one file read; a grain the drive under the file
// partly failed is kept with zeros in its unreadable sectors, which alone fail. Compressed
// (stream-optimized) extents are refused. A sparse extent may embed a descriptor: text there
// must parse (its content is not used further); an all-zero region counts as none.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/media/diskimage/disk_image.h"
#include "common/u8string.h"

namespace NV {

class ByteStream;

class DiskImageVMDK : public DiskImage {
public:
  static constexpr uint32_t kHeaderReadSize = 512;
  static constexpr uint32_t kMagic = 0x564D444B;  // the bytes "KDMV"
  static constexpr uint32_t kVersion = 1;
  static constexpr uint32_t kTableEntries = 512;
  // A separate descriptor file must be shorter than this.
  static constexpr uint64_t kMaxDescriptorSize = 102400;
  // An embedded descriptor region larger than this is refused before anything is allocated
  // for it (real ones are a few sectors).
  static constexpr uint64_t kMaxEmbeddedDescriptorSectors = 2048;
  // A descriptor line longer than this refuses the descriptor: no real line comes near it
  // (a file name is at most a path's length), and cutting one would misread it.
  static constexpr size_t kMaxDescriptorLine = 8192;
  // More extent lines than this refuse the descriptor; every extent keeps its file open.
  static constexpr size_t kMaxExtents = 4096;
  // The grain tables and directory entries kept for the whole image; more refuses it. A
  // 2 KiB table maps 512 grains, so this covers tens of terabytes of written data.
  static constexpr uint64_t kMaxTableBytes = uint64_t{1} << 30;
  // The grain directories read at open, over all extents (each entry is 4 bytes and covers
  // a table's span of capacity); more refuses the image, so opening reads a bounded amount.
  static constexpr uint64_t kMaxDirectoryBytes = uint64_t{1} << 30;

  // What a descriptor says: the keys ("createType", ...) with their values, and the extent
  // lines' file names in order. Sizes, access modes, types and offsets are not kept.
  struct Descriptor {
    std::map<std::string, std::string> keys;
    std::vector<std::string> extentFiles;
    // The sectors each extent line gives its extent, in the same order.
    std::vector<uint64_t> extentSectors;
  };

  // Opens path as a sparse extent file, else as a descriptor whose extents are sparse extent
  // files in the descriptor's folder. Throws rejectImage's std::invalid_argument when
  // anything fails: a file that does not open or is damaged in its header or tables, a
  // descriptor that does not parse, an extent name that is empty, absolute or has a ".."
  // component, an extent that resolves outside the descriptor's folder (through a symbolic
  // link) or is not a regular file, one file listed twice (by any name), or a total size
  // beyond 64 bits of bytes.
  explicit DiskImageVMDK(const norvale::u8string& path);

  // False only when the constructor would refuse this file (open as stream) without reading
  // further: it is neither a sparse extent (magic and version) nor a possible descriptor (a
  // text shorter than kMaxDescriptorSize naming "createType" before its first NUL, which
  // every descriptor the parser takes does). Never throws.
  static bool signatureMatches(ByteStream& stream);
  ~DiskImageVMDK() override;

  uint32_t sectorSize() override { return 512; }
  // The sum of the extents' sizes (their descriptor lines').
  uint64_t sectorCount() override { return sectorCount_; }
  // The sum of the extent files' lengths.
  uint64_t imageSize() override { return imageSize_; }
  // The bytes opening keeps for grain tables and directory entries, over all extents.
  uint64_t tableBytes() const { return tableBytes_; }
  bool verify() override { return false; }
  // Accepts a length of exactly 512. A grain that cannot be read (beyond its file) fails the
  // reads of its own sectors and leaves no grain cached.
  bool readSector(uint64_t sector, void* buffer, uint32_t length) override;
  SectorRead readSectors(uint64_t first, uint64_t count, void* buffer,
                         std::vector<SectorRun>* unreadable) override;
  bool sectorsUnreadable(uint64_t first, uint64_t count) override;
  // The extent files a descriptor named (none for a self-contained sparse extent file).
  std::vector<std::pair<uint64_t, uint64_t>> memberFiles() const override { return members_; }
  std::vector<ImageStructureLoss> structureLosses() const override { return losses_; }

  // Parses descriptor text: LF or CR LF lines, trimmed; "#" comments and empty lines skipped;
  // lines starting "RW " or "RDONLY " are extent lines (tokens split at blanks, double quotes
  // group; fewer than four tokens or an open quote ignores the line; a type other than
  // "SPARSE" or "FLAT", or a size that is no decimal number of sectors above 0, refuses the
  // descriptor); other lines with exactly one "=" set a key.
  // True when "createType" is "monolithicSparse", "twoGbMaxExtentSparse" or
  // "2GbMaxExtentSparse" and at least one extent line was taken, and no limit above was hit.
  static bool parseDescriptor(const char* text, size_t length, Descriptor* out);

private:
  struct Extent;

  // Adds the extent file as the image's next listedSectors sectors (0: as many as its own
  // embedded descriptor's one extent line, else its header, says); name names it in losses.
  void addSparseExtent(std::shared_ptr<ByteStream> stream, uint64_t listedSectors, const std::string& name);
  // The extent holding sector, with the extent's first sector in *start; null beyond the end.
  Extent* extentOf(uint64_t sector, uint64_t* start) const;
  // The file sector where the grain of the extent's sector r starts; 0 or 1 for a grain
  // that reads as zeros.
  static uint32_t grainOf(const Extent& extent, uint64_t r);
  // Whether the extent's sectors [r, r + n) touch one whose grain no table copy gave.
  static bool grainUnknown(const Extent& extent, uint64_t r, uint64_t n);

  uint64_t sectorCount_ = 0;
  uint64_t imageSize_ = 0;
  uint64_t tableBytes_ = 0;
  uint64_t directoryBytes_ = 0;
  std::vector<std::unique_ptr<Extent>> extents_;
  std::vector<std::pair<uint64_t, uint64_t>> members_;
  std::vector<ImageStructureLoss> losses_;
};

} // namespace NV
