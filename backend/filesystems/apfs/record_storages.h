#pragma once
// The records the object parser reads from file-system and snapshot-metadata tree leaves,
// and the storages that keep every version of them, keyed by object id and tagged with the
// b-tree node (oid, xid) they came from.
#include <cstdint>
#include <string>

namespace apfs {

class DirRecStorage {
public:
  // One directory entry, keyed by the id of its parent folder.
  struct DirRec {
    uint64_t nodeOid = 0;
    uint64_t nodeXid = 0;
    std::string name;     // bytes as stored (UTF-8)
    uint64_t fileId = 0;  // the entry's inode
    uint8_t type = 0;     // directory-entry type: 4 folder, 8 regular file, 10 symbolic link
  };
};

class FileExtentStorage {
public:
  // One extent of a file's data, keyed by the file's private id.
  struct FileExtent {
    uint64_t nodeOid = 0;
    uint64_t nodeXid = 0;
    uint64_t logicalAddr = 0;  // byte offset within the file
    uint64_t length = 0;       // bytes
    uint64_t physBlock = 0;    // first block in the container (0 for a hole)
  };
};

class InodeStorage {
public:
  struct Inode {
    uint64_t nodeOid = 0;
    uint64_t nodeXid = 0;
    uint64_t parentId = 0;
    uint64_t privateId = 0;  // the id the file's extents are keyed by
    uint16_t mode = 0;       // type bits 0xF000: 0x4000 folder, 0x8000 file, 0xA000 symlink
    uint32_t bsdFlags = 0;
    std::string name;        // from the name extended field; empty without one
    uint64_t size = 0;       // logical size from the data-stream field; 0 without one
    uint64_t modTime = 0;    // nanoseconds since 1970
    int32_t nlink = 0;       // child count of a folder, link count of a file
  };
};

class XAttrStorage {
public:
  struct XAttr {
    uint64_t nodeOid = 0;
    uint64_t nodeXid = 0;
    uint64_t blockAddress = 0;  // block of the node the attribute was read from
    std::string name;
    uint64_t size = 0;
    bool embedded = false;      // data inside the node, read again from blockAddress
    uint64_t dataOffset = 0;    // embedded: offset of the data within the node's block
    uint64_t streamOid = 0;     // in a data stream: the stream's object id
  };
};

// One snapshot as the snapshot-metadata tree lists it.
struct Snapshot {
  uint64_t sblockOid = 0;  // physical address of its volume superblock
  uint64_t xid = 0;        // the key's object id; set by the object parser
  std::string name;
  uint64_t changeTime = 0; // nanoseconds since 1970
};

} // namespace apfs
