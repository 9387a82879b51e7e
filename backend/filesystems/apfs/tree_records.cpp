/*
 * Turns raw little-endian record bytes into fields of the caller's structs, one stateless function
 * per kind of record. Each function first checks the size its fixed reads need, then the lengths
 * stored inside the record, so the reads further down rely on the checks above them. The output
 * may be partly filled when a function returns false: parseInode sets the fixed fields before it
 * looks at the extended ones, and parseXattr sets the name before it checks the value. Use the
 * result only after true.
 */
#include "backend/filesystems/apfs/tree_records.h"

#include <cstring>
#include <string>

#include "backend/filesystems/apfs/object_utils.h"
#include "common/byte_order.h"
#include "common/c_helpers.h"

namespace apfs {

namespace {
// An inode value of exactly this length has no extended fields; a longer one goes on with their
// count and total length.
constexpr uint16_t kInodeFixedSize = 92;
constexpr uint8_t kXfieldName = 4;
constexpr uint8_t kXfieldDataStream = 8;
constexpr uint16_t kDataStreamSize = 40;  // j_dstream_t

// An attribute must have exactly one of these two bits set; it tells where the data lies.
constexpr uint16_t kXattrDataStream = 0x1;
constexpr uint16_t kXattrEmbedded = 0x2;
constexpr uint32_t kXattrStreamValueSize = 52;  // flags, length, j_xattr_dstream_t

constexpr uint32_t kOmapPhysicalTree = kStoragePhysical | kTypeBtree;
// The tree's address is the 8 bytes at offset 48, hence 48 + 8.
constexpr uint32_t kOmapMinSize = 56;  // up to and including om_tree_oid
} // namespace

bool parseDirRec(const uint8_t* key, uint32_t keySize, const uint8_t* value, uint32_t valueSize,
                 DirRecStorage::DirRec& dirRec) {
  constexpr const char* kUnit = "apfs/DirRecParser";
  // The word with the name's length occupies bytes 8 to 11 of the key.
  if (keySize < 12) {
    diag(kUnit, 15, "keySize: " + num(keySize));
    return false;
  }
  // The upper 22 bits hold the name's hash, which is not checked.
  const uint32_t nameLength = read_le32(key + 8) & 0x3FF;
  // The length counts the terminator, so 1 means an empty name. Refusing 0 also keeps nameLength -
  // 1 below from wrapping.
  if (nameLength <= 1) {
    diag(kUnit, 20, "nameSize: " + num(nameLength));
    return false;
  }
  // For "abc" the stored length is 4, so the key must have 12 + 4 = 16 bytes.
  if (keySize != nameLength + 12) {
    diag(kUnit, 24, "keySize: " + num(keySize) + ", nameSize: " + num(nameLength));
    return false;
  }
  // The last read is the 16-bit word at offset 16. A longer value is accepted and its tail
  // ignored.
  if (valueSize < 18) {
    diag(kUnit, 28, "valueSize: " + num(valueSize));
    return false;
  }
  // The stored length decides, so a zero inside the name is kept; the terminator is not.
  dirRec.name.assign(reinterpret_cast<const char*>(key + 12), nameLength - 1);
  dirRec.fileId = read_le64(value);
  dirRec.type = static_cast<uint8_t>(read_le16(value + 16) & 0xF);
  return true;
}

bool parseFileExtent(const uint8_t* key, uint32_t keySize, const uint8_t* value,
                     uint32_t valueSize, FileExtentStorage::FileExtent& extent) {
  constexpr const char* kUnit = "apfs/FileExtentParser";
  if (keySize != 16) {
    diag(kUnit, 15, "keySize: " + num(keySize));
    return false;
  }
  if (valueSize != 24) {
    diag(kUnit, 19, "valueSize: " + num(valueSize));
    return false;
  }
  extent.logicalAddr = read_le64(key + 8);
  // The top byte of this word is not part of the length: 0x0100000000001000 gives 0x1000, 4096
  // bytes.
  extent.length = read_le64(value) & 0x00FFFFFFFFFFFFFFull;
  extent.physBlock = read_le64(value + 8);
  return true;
}

bool parseInode(const uint8_t* value, uint32_t valueSize, InodeStorage::Inode& inode) {
  constexpr const char* kUnit = "apfs/InodeTreeParser";
  if (valueSize < kInodeFixedSize) {
    diag(kUnit, 14, "bufferSize: " + num(valueSize));
    return false;
  }
  inode.parentId = read_le64(value);
  inode.privateId = read_le64(value + 8);
  inode.modTime = read_le64(value + 24);
  inode.nlink = static_cast<int32_t>(read_le32(value + 56));
  inode.bsdFlags = read_le32(value + 68);
  inode.mode = read_le16(value + 80);
  // Reset here because both come from optional fields: an inode without them must not keep what
  // the struct held before.
  inode.name.clear();
  inode.size = 0;
  if (valueSize == kInodeFixedSize) return true;
  if (valueSize < kInodeFixedSize + 4) {
    diag(kUnit, 27, "bufferSize: " + num(valueSize));
    return false;
  }
  const uint32_t count = read_le16(value + 92);
  const uint32_t used = read_le16(value + 94);
  // The field headers, 4 bytes each, come first and the data after them: with two fields the
  // headers are at 96 and 100 and the data starts at 104.
  const uint64_t dataStart = 96 + uint64_t{count} * 4;
  if (dataStart + used > valueSize) {
    diag(kUnit, 38,
         "xfieldsNum: " + num(count) + ", xfieldsLen: " + num(used) + ", bufferSize: " +
             num(valueSize));
    return false;
  }
  const uint8_t* data = value + dataStart;
  uint64_t off = 0;
  // Headers and data advance separately: a header by 4 bytes, the data by the field's size rounded
  // up to 8.
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* header = value + 96 + 4 * i;
    const uint8_t type = header[0];
    const uint32_t size = read_le16(header + 2);
    if (size == 0) {
      diag(kUnit, 50, "xfieldSize: 0");
      return false;
    }
    // Rounding up can carry `off` past `used`; as size is at least 1 here, a further field is then
    // refused. With `used` 12 and a first field of 5 bytes, the second starts at 8 and may have 4
    // bytes at most.
    if (off + size > used) {
      diag(kUnit, 56,
           "xfieldOffset: " + num(off) + ", xfieldSize: " + num(size) + ", xfieldsLen: " + num(used));
      return false;
    }
    const uint8_t* field = data + off;
    if (type == kXfieldName) {
      // The terminator must be the field's last byte: without one length equals size, and an
      // earlier zero makes it too short; both are refused.
      const size_t length = strnlen(reinterpret_cast<const char*>(field), size);
      if (length + 1 != size) {
        diag(kUnit, 72, "nameSize: " + num(length) + ", xfieldSize: " + num(size));
        return false;
      }
      inode.name.assign(reinterpret_cast<const char*>(field), length);
    } else if (type == kXfieldDataStream) {
      if (size != kDataStreamSize) {
        diag(kUnit, 84, "xfieldSize: " + num(size));
        return false;
      }
      inode.size = read_le64(field);
    }
    // Fields are 8-byte aligned; the check above keeps off + size within `used`, and the
    // padding after the last one is never read.
    off += (uint64_t{size} + 7) & ~uint64_t{7};
  }
  return true;
}

bool parseXattr(const uint8_t* node, uint32_t nodeSize, uint32_t keyOffset, uint32_t keySize,
                uint32_t valueOffset, uint32_t valueSize, XAttrStorage::XAttr& xattr) {
  constexpr const char* kUnit = "apfs/XattrParser";
  // The b-tree parser lists only entries inside the node; this guards other callers.
  if (uint64_t{keyOffset} + keySize > nodeSize || uint64_t{valueOffset} + valueSize > nodeSize) {
    diag(kUnit, 12,
         "keyOffset: " + num(keyOffset) + ", keySize: " + num(keySize) + ", valueOffset: " +
             num(valueOffset) + ", valueSize: " + num(valueSize) + ", nodeSize: " + num(nodeSize));
    return false;
  }
  const uint8_t* key = node + keyOffset;
  const uint8_t* value = node + valueOffset;
  if (keySize < 10) {
    diag(kUnit, 16, "keySize: " + num(keySize));
    return false;
  }
  const uint32_t nameLength = read_le16(key + 8);
  // The length counts the terminator here too, but 1 is accepted and gives an empty name, unlike
  // in parseDirRec.
  if (nameLength == 0 || keySize != nameLength + 10) {
    diag(kUnit, 21, "nameSize: " + num(nameLength) + ", keySize: " + num(keySize));
    return false;
  }
  xattr.name.assign(reinterpret_cast<const char*>(key + 10), nameLength - 1);
  if (valueSize < 4) {
    diag(kUnit, 27, "valueSize: " + num(valueSize));
    return false;
  }
  const uint16_t flags = read_le16(value);
  const bool inStream = flags & kXattrDataStream;
  const bool embedded = flags & kXattrEmbedded;
  // Flags with both bits or neither do not say where the data is: 0x3 and 0x0 are refused. Other
  // bits are ignored.
  if (inStream == embedded) {
    diag(kUnit, 34, "flags: " + num(flags));
    return false;
  }
  if (embedded) {
    const uint32_t length = read_le16(value + 2);
    if (valueSize != length + 4) {
      diag(kUnit, 41, "size: " + num(length) + ", valueSize: " + num(valueSize));
      return false;
    }
    xattr.embedded = true;
    xattr.size = length;
    // Counted from the start of the node, not of the value: a value at 3000 has its data at 3004.
    xattr.dataOffset = uint64_t{valueOffset} + 4;
    xattr.streamOid = 0;
    return true;
  }
  if (valueSize != kXattrStreamValueSize) {
    diag(kUnit, 48, "valueSize: " + num(valueSize));
    return false;
  }
  xattr.embedded = false;
  xattr.dataOffset = 0;
  xattr.streamOid = read_le64(value + 4);
  xattr.size = read_le64(value + 12);
  return true;
}

bool parseSnapMetadata(const uint8_t* value, uint32_t valueSize, Snapshot& snapshot) {
  constexpr const char* kUnit = "apfs/SnapMetadataParser";
  if (valueSize < 50) {
    diag(kUnit, 14, "bufferSize: " + num(valueSize));
    return false;
  }
  const uint32_t nameLength = read_le16(value + 48);
  if (nameLength == 0) {
    diag(kUnit, 32, "snapshotNameLen: 0");
    return false;
  }
  // Bytes after the name are tolerated, so this is a lower bound and not an exact match.
  if (valueSize < nameLength + 50) {
    diag(kUnit, 36, "snapshotNameLen: " + num(nameLength));
    return false;
  }
  snapshot.sblockOid = read_le64(value + 8);
  snapshot.changeTime = read_le64(value + 24);
  snapshot.name.assign(reinterpret_cast<const char*>(value + 50), nameLength - 1);
  return true;
}

bool parseOMap(const uint8_t* block, uint32_t size, uint64_t& treeOid) {
  constexpr const char* kUnit = "apfs/OMapParser";
  if (size < kOmapMinSize) {
    diag(kUnit, 12, "size: " + num(size));
    return false;
  }
  const uint32_t treeType = read_le32(block + 40);
  if (treeType != kOmapPhysicalTree) {
    diag(kUnit, 16, "treeType: " + objectDescription(treeType));
    return false;
  }
  // Written on success alone; both refusals above leave the caller's treeOid as it was.
  treeOid = read_le64(block + 48);
  return true;
}

} // namespace apfs
