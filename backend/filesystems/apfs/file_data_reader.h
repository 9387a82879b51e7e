#pragma once
// Where a file's data lies, as the media extents the catalog later reads or recovers the
// file through: plain extents for ordinary files, zero-filled holes for sparse ranges, a
// compression head followed by the compressed bytes for files under transparent
// compression (the "com.apple.decmpfs" attribute, with the data in the attribute or in the
// resource fork), and the target bytes of symbolic links. No file data is read except the
// 16-byte compression header and, with the content check, the start of a compressed
// resource fork.
//
// Every block number comes from the medium: one outside the container makes the file's
// description unusable (false) rather than pointing an extent at unrelated bytes.
#include <cstdint>
#include <functional>
#include <vector>

#include "backend/filesystems/apfs/drive.h"
#include "backend/filesystems/apfs/record_storages.h"
#include "backend/media/extent_reader.h"

namespace apfs {

// The decmpfs header at the start of the compression attribute: magic "fpmc", compression
// type, uncompressed size (little-endian).
constexpr uint32_t kDecmpfsMagic = 0x636D7066;
constexpr uint32_t kBsdCompressed = 0x20;
// Hole extents carry a 32-bit length in the media layer; longer holes are split.
constexpr uint64_t kMaxHoleExtent = uint64_t{1} << 30;
// Pieces one hole may be split into (a 64 TiB hole); a longer one is damage.
constexpr uint64_t kMaxHolePieces = 65536;

class FileDataReader {
public:
  // The extended attributes of an object, and the extent chain of a data stream, each at a
  // transaction id the source may use or ignore.
  using XAttrSource = std::function<std::vector<XAttrStorage::XAttr>(uint64_t oid, uint64_t xid)>;
  using ExtentSource = std::function<std::vector<FileExtentStorage::FileExtent>(uint64_t oid, uint64_t xid)>;

  struct FileData {
    uint64_t size = 0;
    std::vector<MediaExtent> extents;
  };

  FileDataReader(Drive drive, XAttrSource xattrs, ExtentSource extents);

  // Test the start of a compressed resource fork before trusting it (files found outside
  // any tree).
  bool contentCheck = false;

  // The data of the file (`dataFork`) or the target of the symbolic link (`!dataFork`) of
  // inode `oid`. False when no usable description exists; `out` is then unspecified.
  bool getFileData(uint64_t oid, uint64_t xid, const InodeStorage::Inode& inode, bool dataFork, FileData& out) const;

private:
  struct Located {
    uint64_t block = 0;
    uint64_t inBlock = 0;
    uint64_t available = 0;
    std::vector<FileExtentStorage::FileExtent> stream;  // empty for embedded data
  };
  bool position(uint64_t block, uint64_t inBlock, uint64_t& out) const;
  bool locate(const XAttrStorage::XAttr& attribute, Located& where) const;
  bool appendData(const XAttrStorage::XAttr& attribute, const Located& where, bool compressed,
                  std::vector<MediaExtent>& out) const;
  bool compressedData(uint64_t oid, uint64_t xid, FileData& out) const;
  bool resourceFork(const std::vector<XAttrStorage::XAttr>& attributes, uint32_t type, FileData& out) const;
  bool forkPlausible(uint32_t type, uint64_t block, uint64_t inBlock, uint64_t total, uint64_t limit) const;
  bool symlinkTarget(uint64_t oid, uint64_t xid, FileData& out) const;

  Drive drive_;
  XAttrSource xattrs_;
  ExtentSource extents_;
};

} // namespace apfs
