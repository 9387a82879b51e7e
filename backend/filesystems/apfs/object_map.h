#pragma once
// Translation of virtual object ids through an object map. APFS refers to volume
// superblocks and file-system tree nodes by (object id, transaction id); the object map's
// tree says in which block each version lives. The container's map translates volume
// superblock ids, each volume's map its file-system tree nodes.
//
// A lookup returns the newest version whose transaction id is not above the wanted one,
// passing over versions marked deleted, and only walks nodes that are no newer than the
// node or map that points to them, so an older checkpoint never reads a newer tree. The
// walk is bounded in depth, so a cyclic or corrupt tree ends with a logged line and an
// empty mapping. Nodes are read through the object parser's caches.
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/filesystems/apfs/drive_parser.h"

namespace apfs {

// The value bits of an object-map record the analyzer uses.
constexpr uint32_t kOMapValDeleted = 0x1;
constexpr uint32_t kOMapValEncrypted = 0x4;
constexpr uint32_t kOMapValNoHeader = 0x8;
// Index levels below the root a lookup descends at most.
constexpr int kOMapMaxDepth = 256;

class OMap {
public:
  explicit OMap(DriveParserPtr parser);

  // Takes the object map at block `omapAddress` when its oid is that block and its xid is
  // not above `maxXid`; otherwise logs and stays as it was.
  bool load(uint64_t omapAddress, uint64_t maxXid);

  // The version of `oid` valid at transaction `xid`, or the empty mapping.
  OMapEntry lookup(uint64_t oid, uint64_t xid) const;
  static bool isEmpty(const OMapEntry& mapping) { return mapping.paddr == ~uint64_t{0}; }
  static OMapEntry empty() { return OMapEntry{0, 0, 0, 0, ~uint64_t{0}}; }

  uint64_t treeOid() const { return treeOid_; }
  uint64_t xid() const { return xid_; }
  // The blocks of the map (its object, its tree's nodes) that loads and lookups needed and
  // the drive could not read, each once, in the order met.
  const std::vector<uint64_t>& unreadBlocks() const { return unreadBlocks_; }

private:
  OMapEntry search(uint64_t nodeAddress, uint64_t maxNodeXid, bool expectRoot, int depth, uint64_t oid,
                   uint64_t xid) const;

  // Notes block as unread when the drive could not read it.
  void noteIfUnread(uint64_t block) const;

  DriveParserPtr parser_;
  mutable std::vector<uint64_t> unreadBlocks_;
  uint64_t treeOid_ = 0;
  uint64_t xid_ = 0;
};

using OMapPtr = std::shared_ptr<OMap>;

} // namespace apfs
