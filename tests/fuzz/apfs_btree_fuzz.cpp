// Arbitrary bytes as an APFS b-tree node, then every listed key and value through the tree
// record parsers, and the whole buffer through the object-map and superblock parsers. The
// first input byte picks how the node is parsed (presets of fixed entry sizes, header
// flag, type word); the rest is the node, copied to a buffer of exactly its size so that
// any read past it is caught. Every entry listed must lie inside the node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "backend/filesystems/apfs/btree_parser.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/filesystems/apfs/superblocks.h"
#include "backend/filesystems/apfs/tree_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65537) return 0;
  const uint8_t mode = data[0];
  const std::vector<uint8_t> node(data + 1, data + size);
  const uint8_t* buffer = node.data();
  const uint32_t length = static_cast<uint32_t>(node.size());

  apfs::BTreeParser parser;
  static const uint32_t kPresets[][2] = {{0, 0}, {16, 16}, {16, 8}, {0xFFFFFFFF, 0xFFFFFFFF}};
  parser.keySize = kPresets[mode & 3][0];
  parser.valueSize = kPresets[mode & 3][1];
  const bool noHeader = mode & 4;
  // The node's own type word, or the one a caller expects of a node stored without header.
  uint32_t objectType = (mode & 8) ? 0x00000003 : 0x00000002;
  if (!(mode & 16) && length >= apfs::kObjectHeaderSize) objectType = apfs::readObjectHeader(buffer).type;

  apfs::BTreeNode result;
  if (parser.parse(buffer, length, objectType, noHeader, result)) {
    for (const apfs::BTreeEntry& e : result.entries) {
      if (uint64_t{e.keyOffset} + e.keyLength > length) abort();
      if (uint64_t{e.valueOffset} + e.valueLength > length) abort();
      const uint8_t* key = buffer + e.keyOffset;
      const uint8_t* value = buffer + e.valueOffset;
      apfs::DirRecStorage::DirRec dirRec;
      apfs::parseDirRec(key, e.keyLength, value, e.valueLength, dirRec);
      apfs::FileExtentStorage::FileExtent extent;
      apfs::parseFileExtent(key, e.keyLength, value, e.valueLength, extent);
      apfs::InodeStorage::Inode inode;
      apfs::parseInode(value, e.valueLength, inode);
      apfs::XAttrStorage::XAttr xattr;
      if (apfs::parseXattr(buffer, length, e.keyOffset, e.keyLength, e.valueOffset, e.valueLength, xattr) &&
          xattr.embedded && xattr.dataOffset + xattr.size > length)
        abort();
      apfs::Snapshot snapshot;
      apfs::parseSnapMetadata(value, e.valueLength, snapshot);
    }
  }

  uint64_t tree = 0;
  apfs::parseOMap(buffer, length, tree);
  apfs::Nxsb nxsb;
  apfs::parseNxsb(buffer, length, nxsb);
  apfs::Apsb apsb;
  apfs::parseApsb(buffer, length, apsb);
  apfs::checksumValid(buffer, length);
  return 0;
}
