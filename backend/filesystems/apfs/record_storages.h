#pragma once
// The records the object parser reads from file-system and snapshot-metadata tree leaves,
// and the storages that keep every version of them, keyed by object id and tagged with the
// b-tree node (oid, xid) they came from.
//
// APFS is copy-on-write: old nodes of earlier transactions, snapshots and freed blocks
// still hold older versions of the same records, so nothing is replaced. A storage answers
// either for one tree (records whose source node is in that tree's leaf set) or for the
// newest version not above a transaction id (files found outside any tree). Storages only
// grow while their owner lives; they are used by the scan's thread only.
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/media/extent_reader.h"

namespace apfs {

// A b-tree node's identity (oid, xid), and the set of the leaves of one tree. Hashed: every
// record a tree lookup returns is checked against it.
using NodeId = std::pair<uint64_t, uint64_t>;
struct NodeIdHash {
  size_t operator()(const NodeId& id) const noexcept {
    return std::hash<uint64_t>()(id.first * 0x9E3779B97F4A7C15ull ^ id.second);
  }
};
using LeafSet = std::unordered_set<NodeId, NodeIdHash>;

// Longest extent chain a query returns; a longer one is cut and logged.
constexpr size_t kMaxExtentChain = 65536;
// Extent versions of one file up to which its chain is followed by comparing them in place.
constexpr size_t kFewExtentRecords = 8;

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

  void add(uint64_t parentId, uint64_t nodeOid, uint64_t nodeXid, DirRec dirRec);
  // Every record under the folder, in the order added; empty when none.
  const std::vector<DirRec>& find(uint64_t parentId) const;
  // Calls fn once per parent id with all its records, in no particular order of ids.
  void forEach(const std::function<void(uint64_t, const std::vector<DirRec>&)>& fn) const;

private:
  std::unordered_map<uint64_t, std::vector<DirRec>> records_;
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

  void add(uint64_t privateId, uint64_t nodeOid, uint64_t nodeXid, FileExtent extent);
  // The file's extent chain from offset 0, each link the newest version (greatest node
  // xid, the first added on a tie) that starts where the previous one ended, from records
  // of nodes not above maxXid / of nodes in `leaves`. A gap ends the chain.
  std::vector<FileExtent> extentsUpTo(uint64_t privateId, uint64_t maxXid) const;
  std::vector<FileExtent> extentsIn(uint64_t privateId, const LeafSet& leaves) const;

private:
  std::vector<FileExtent> chain(uint64_t privateId, const std::function<bool(const FileExtent&)>& pass,
                                int limitNumber) const;
  std::unordered_map<uint64_t, std::vector<FileExtent>> records_;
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

  // Not added when a record of the same node xid is already stored under the id.
  void add(uint64_t inodeId, uint64_t nodeOid, uint64_t nodeXid, Inode inode);
  const std::vector<Inode>& find(uint64_t inodeId) const;
  // Every version under the id read from a node of `leaves`, in the order added.
  std::vector<Inode> inodesIn(uint64_t inodeId, const LeafSet& leaves) const;
  // Calls fn once per id with all its records, in no particular order of ids.
  void forEach(const std::function<void(uint64_t, const std::vector<Inode>&)>& fn) const;

private:
  std::unordered_map<uint64_t, std::vector<Inode>> records_;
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

  void add(uint64_t ownerId, uint64_t nodeOid, uint64_t nodeXid, uint64_t blockAddress, XAttr xattr);
  // Per attribute name the newest version (greatest node xid, the first added on a tie)
  // from nodes not above maxXid; in no particular order.
  std::vector<XAttr> xattrsUpTo(uint64_t ownerId, uint64_t maxXid) const;
  // Every record under the owner read from a node of `leaves`, in the order added.
  std::vector<XAttr> xattrsIn(uint64_t ownerId, const LeafSet& leaves) const;

private:
  std::unordered_map<uint64_t, std::vector<XAttr>> records_;
};

// One snapshot as the snapshot-metadata tree lists it.
struct Snapshot {
  uint64_t sblockOid = 0;  // physical address of its volume superblock
  uint64_t xid = 0;        // the key's object id; set by the object parser
  std::string name;
  uint64_t changeTime = 0; // nanoseconds since 1970
};

// Signatures of files already listed, so that one file found through several trees or
// transactions is listed once.
class FileDataStorage {
public:
  static constexpr uint64_t kAbsent = 0xFFFFFFFFFFFFFFFFull;
  // name|size then |start word|length word per extent, all numbers in decimal.
  static std::string signature(const std::string& name, uint64_t dataSize,
                               const std::vector<MediaExtent>& extents);
  // Adds the pair unless the signature is present (the first value stays): whether it was
  // added. One lookup, so callers need no find before it.
  bool insert(const std::string& signature, uint64_t value);
  uint64_t find(const std::string& signature) const;

private:
  // An open-addressing table over one buffer of all signatures: a lookup reads one slot
  // run and, on an equal hash, one stretch of the buffer, where a node-based map would
  // chase a pointer per bucket and per node (one file in the listing costs two lookups).
  // A slot is the hash and where the entry starts; the entry in the buffer is its value,
  // its length and its text, so that a slot is small and more of the table stays in the
  // processor's caches.
  struct Slot {
    uint64_t hash = 0;
    uint64_t at = 0;  // 1 + the entry's offset in text_; 0: an empty slot
    bool used() const { return at != 0; }
  };
  static constexpr size_t kEntryHeader = 16;  // value and length, 8 bytes each
  uint64_t headerWord(const Slot& slot, size_t index) const;
  // The slot holding signature, or the empty slot where it belongs.
  size_t slotOf(const std::string& signature, uint64_t hash) const;
  void grow();

  std::vector<Slot> slots_;  // a power of two in size, at most half used
  size_t used_ = 0;
  std::string text_;
};

} // namespace apfs
