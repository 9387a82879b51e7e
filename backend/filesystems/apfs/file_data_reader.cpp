/*
 * Works out where a file's content lies on the medium and describes it as a list of extents with a
 * size, reading only small samples itself. getFileData() chooses between a symlink target,
 * compressed data and ordinary file extents. The first two come from extended attributes: locate()
 * finds an attribute's bytes, embedded in a tree node or in a stream of their own, and
 * appendData() turns them into extents. position() converts each container address to a byte
 * offset on the reader and refuses those that do not fit.
 */
#include "backend/filesystems/apfs/file_data_reader.h"

#include <algorithm>
#include <utility>

#include "backend/codecs/decmpfs.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "common/byte_order.h"

namespace apfs {

namespace {
const char* const kDecmpfsName = "com.apple.decmpfs";
const char* const kResourceForkName = "com.apple.ResourceFork";
const char* const kSymlinkName = "com.apple.fs.symlink";
// Media extents keep offsets in 60 bits.
constexpr uint64_t kMaxMediaOffset = (uint64_t{1} << 60) - 1;
constexpr uint64_t kForkTestBytes = 1024;

// The result points into the given vector, so the vector must outlive it. The first of several
// attributes with the same name wins.
const XAttrStorage::XAttr* named(const std::vector<XAttrStorage::XAttr>& attributes, const char* name) {
  for (const XAttrStorage::XAttr& a : attributes)
    if (a.name == name) return &a;
  return nullptr;
}

MediaExtent hole(uint64_t length) { return MediaExtent::sparse(length); }
} // namespace

FileDataReader::FileDataReader(Drive drive, XAttrSource xattrs, ExtentSource extents)
    : drive_(std::move(drive)), xattrs_(std::move(xattrs)), extents_(std::move(extents)) {}

// Block 10 of 4096 bytes, with the container at 20480 and inBlock 16, gives 40960 + 20480 + 16 =
// 61456. out is written only on success.
bool FileDataReader::position(uint64_t block, uint64_t inBlock, uint64_t& out) const {
  uint64_t at = 0;
  if (block >= drive_.blockCount() || __builtin_mul_overflow(block, drive_.blockSize(), &at) ||
      __builtin_add_overflow(at, drive_.offset(), &at) || __builtin_add_overflow(at, inBlock, &at) ||
      at > kMaxMediaOffset)
    return false;
  out = at;
  return true;
}

// On false, out may already hold some extents, so callers must not use it.
bool FileDataReader::getFileData(uint64_t oid, uint64_t xid, const InodeStorage::Inode& inode, bool dataFork,
                                 FileData& out) const {
  out = FileData{};
  if (!dataFork) return symlinkTarget(oid, xid, out);
  if (inode.bsdFlags & kBsdCompressed) return compressedData(oid, xid, out);
  // Extents are looked up by the inode's privateId, not by its oid.
  for (const FileExtentStorage::FileExtent& e : extents_(inode.privateId, xid)) {
    // Physical block 0 stands for a hole, which is cut into pieces of at most kMaxHoleExtent: a
    // hole of two and a half times that length becomes three extents.
    if (e.physBlock == 0) {
      // A damaged length would otherwise turn into millions of pieces.
      if (e.length > kMaxHoleExtent * kMaxHolePieces) return false;
      for (uint64_t left = e.length; left > 0;) {
        const uint64_t piece = std::min(left, kMaxHoleExtent);
        out.extents.push_back(hole(piece));
        left -= piece;
      }
      continue;
    }
    uint64_t at = 0;
    if (!position(e.physBlock, 0, at)) return false;
    out.extents.push_back(MediaExtent::plain(at, e.length));
  }
  // Extents may reach past the end of the file, so the size is taken from the inode and not summed
  // up.
  out.size = inode.size;
  return true;
}

// For embedded data the stream stays empty, which appendData() takes as the sign to use block and
// inBlock. available counts the bytes that can be read in one run from the start.
bool FileDataReader::locate(const XAttrStorage::XAttr& attribute, Located& where) const {
  if (attribute.embedded) {
    where.block = attribute.blockAddress;
    where.inBlock = attribute.dataOffset;
    where.available = attribute.size;
    return true;
  }
  where.stream = extents_(attribute.streamOid, attribute.nodeXid);
  if (where.stream.empty()) return false;
  const FileExtentStorage::FileExtent& last = where.stream.back();
  uint64_t end = 0;
  // An end that overflows is set to the largest number, so it cannot wrap round and look too
  // short.
  if (__builtin_add_overflow(last.logicalAddr, last.length, &end)) end = ~uint64_t{0};
  // The stream has to cover the attribute: one extent of 4096 bytes fails for a size of 5000, and
  // two such extents pass.
  if (end < attribute.size) return false;
  where.block = where.stream.front().physBlock;
  where.inBlock = 0;
  where.available = std::min(where.stream.front().length, attribute.size);
  return true;
}

// The attribute's data as extents: one over embedded data, or one per stream extent cut
// to what remains of the attribute's size.
bool FileDataReader::appendData(const XAttrStorage::XAttr& attribute, const Located& where, bool compressed,
                                std::vector<MediaExtent>& out) const {
  auto make = [compressed](uint64_t at, uint64_t length) {
    return compressed ? MediaExtent::apfsCompressedData(at, length) : MediaExtent::plain(at, length);
  };
  uint64_t at = 0;
  if (where.stream.empty()) {
    if (!position(where.block, where.inBlock, at)) return false;
    out.push_back(make(at, attribute.size));
    return true;
  }
  uint64_t remaining = attribute.size;
  for (const FileExtentStorage::FileExtent& e : where.stream) {
    if (!position(e.physBlock, 0, at)) return false;
    // For a size of 5000 and two extents of 4096 bytes the pieces are 4096 and 904.
    const uint64_t length = std::min(e.length, remaining);
    out.push_back(make(at, length));
    remaining -= length;
  }
  return true;
}

bool FileDataReader::compressedData(uint64_t oid, uint64_t xid, FileData& out) const {
  const std::vector<XAttrStorage::XAttr> attributes = xattrs_(oid, xid);
  const XAttrStorage::XAttr* decmpfs = named(attributes, kDecmpfsName);
  if (!decmpfs) return false;
  Located where;
  // The header is fetched with a single read, so it must lie wholly within the first run.
  if (!locate(*decmpfs, where) || where.available < kDecmpfsHeaderSize) return false;
  uint8_t header[kDecmpfsHeaderSize];
  if (!drive_.read(where.block, where.inBlock, header, sizeof header)) return false;
  if (read_le32(header) != kDecmpfsMagic) return false;
  const uint32_t type = read_le32(header + 4);
  const uint64_t uncompressedSize = read_le64(header + 8);
  // Comes before the data extents, so the compression type and the uncompressed size are known
  // when the data follows.
  out.extents.push_back(MediaExtent::apfsCompressedInit(type, uncompressedSize));
  // Attribute types keep their data behind the header, and the whole attribute is passed on,
  // header included. The resource-fork types take their data from a second attribute. An unlisted
  // type fails.
  switch (type) {
  case DECMPFS_TYPE_ZLIB_XATTR:
  case DECMPFS_TYPE_SPARSE:
  case DECMPFS_TYPE_LZVN_XATTR:
  case DECMPFS_TYPE_RAW_XATTR:
    if (!appendData(*decmpfs, where, true, out.extents)) return false;
    break;
  case DECMPFS_TYPE_ZLIB_RSRC:
  case DECMPFS_TYPE_LZVN_RSRC:
    if (!resourceFork(attributes, type, out)) return false;
    break;
  default: return false;
  }
  out.size = uncompressedSize;
  return true;
}

bool FileDataReader::resourceFork(const std::vector<XAttrStorage::XAttr>& attributes, uint32_t type,
                                  FileData& out) const {
  const XAttrStorage::XAttr* fork = named(attributes, kResourceForkName);
  if (!fork) return false;
  Located where;
  if (!locate(*fork, where) || !appendData(*fork, where, true, out.extents)) return false;
  if (!contentCheck) return true;
  // The test read is a single run, so it must not go past the first extent, as the next one may
  // lie elsewhere.
  const uint64_t limit = where.stream.empty() ? fork->size : where.stream.front().length;
  return forkPlausible(type, where.block, where.inBlock, fork->size, limit);
}

bool FileDataReader::forkPlausible(uint32_t type, uint64_t block, uint64_t inBlock, uint64_t total,
                                   uint64_t limit) const {
  uint8_t bytes[kForkTestBytes];
  // Never more than the buffer holds: a fork of 5000 bytes with a first extent of 4096 is tested
  // on 1024 bytes, one of 300 bytes on 300.
  const uint64_t count = std::min({limit, kForkTestBytes, total});
  if (!drive_.read(block, inBlock, bytes, count)) {
    diag("apfs/Analyzer", 392, "read failed: address: " + num(block));
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(count);
  return type == DECMPFS_TYPE_ZLIB_RSRC ? decmpfs_zlib_rsrc_check(bytes, total, n)
                                        : decmpfs_lzvn_rsrc_check(bytes, total, n);
}

// The target is passed on as plain extents, with the attribute's own size as the length.
bool FileDataReader::symlinkTarget(uint64_t oid, uint64_t xid, FileData& out) const {
  const std::vector<XAttrStorage::XAttr> attributes = xattrs_(oid, xid);
  const XAttrStorage::XAttr* link = named(attributes, kSymlinkName);
  if (!link) return false;
  Located where;
  if (!locate(*link, where) || !appendData(*link, where, false, out.extents)) return false;
  out.size = link->size;
  return true;
}

} // namespace apfs
