/*
 * Resolves an object id and transaction id to a block by descending the map's tree from the root.
 * A successful load sets the tree's address and the transaction limit that lookups start from, so
 * it has to come first. A node that fails its checks ends the lookup with the empty mapping, and
 * its block is noted if the drive could not read it.
 */
#include "backend/filesystems/apfs/object_map.h"

#include <algorithm>
#include <utility>

#include "backend/filesystems/apfs/object_utils.h"

namespace apfs {

namespace {
constexpr const char* kUnit = "apfs/OMap";

// Keys order by oid, then xid, both unsigned.
bool keyAbove(const OMapEntry& entry, uint64_t oid, uint64_t xid) {
  return entry.oid > oid || (entry.oid == oid && entry.xid > xid);
}
} // namespace

OMap::OMap(DriveParserPtr parser) : parser_(std::move(parser)) {}

void OMap::noteIfUnread(uint64_t block) const {
  if (!parser_->drive().unreadable(block)) return;
  if (std::find(unreadBlocks_.begin(), unreadBlocks_.end(), block) == unreadBlocks_.end())
    unreadBlocks_.push_back(block);
}

bool OMap::load(uint64_t omapAddress, uint64_t maxXid) {
  const OMapObject& object = parser_->getOMapObject(omapAddress);
  if (object.oid != omapAddress || object.xid > maxXid) {
    noteIfUnread(omapAddress);
    diag(kUnit, 24,
         "oid/xid: " + num(omapAddress) + "/" + num(maxXid) + ", omapOid/omapXid: " + num(object.oid) + "/" +
             num(object.xid));
    return false;
  }
  // Both members change only after the check, so a failed load keeps an earlier map usable.
  treeOid_ = object.treeOid;
  xid_ = object.xid;
  return true;
}

OMapEntry OMap::lookup(uint64_t oid, uint64_t xid) const {
  return search(treeOid_, xid_, true, 0, oid, xid);
}

OMapEntry OMap::search(uint64_t nodeAddress, uint64_t maxNodeXid, bool expectRoot, int depth, uint64_t oid,
                       uint64_t xid) const {
  // One path from the root down: every level is a node no newer than its parent, and the
  // depth limit ends a tree whose index entries lead back up.
  for (;;) {
    const OMapNode& node = parser_->getOMapNode(nodeAddress);
    if (node.oid != nodeAddress || node.xid > maxNodeXid) {
      noteIfUnread(nodeAddress);
      diag(kUnit, 48,
           "oid/xid: " + num(node.oid) + "/" + num(node.xid) + ", omapOid/omapXid: " + num(nodeAddress) + "/" +
               num(maxNodeXid));
      return empty();
    }
    if (node.isRoot != expectRoot) {
      diag(kUnit, 52,
           "omapOid/omapXid: " + num(nodeAddress) + "/" + num(maxNodeXid) + ", isRoot: " + (node.isRoot ? "1" : "0"));
      return empty();
    }
    // Entries are in key order, so the last one not above the wanted key is taken. With (5,10),
    // (5,20) and (7,3), a lookup of 5 at 15 picks (5,10).
    const OMapEntry* found = nullptr;
    for (const OMapEntry& entry : node.entries) {
      if (keyAbove(entry, oid, xid)) break;
      if (!(entry.flags & kOMapValDeleted)) found = &entry;
    }
    if (!found) return empty();
    // In a leaf the nearest lower key may belong to another object: with the entries above,
    // looking up 6 lands on (5,20) and yields the empty mapping.
    if (node.isLeaf) return found->oid == oid ? *found : empty();
    if (depth >= kOMapMaxDepth) {
      diag(kUnit, 86, "depth: " + num(static_cast<uint64_t>(depth)));
      return empty();
    }
    nodeAddress = found->paddr;
    // The limit tightens on the way down: below a root of xid 50 a child of 40 is accepted, and
    // its own children may then be no newer than 40.
    maxNodeXid = node.xid;
    expectRoot = false;
    ++depth;
  }
}

} // namespace apfs
