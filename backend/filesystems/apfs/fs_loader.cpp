/*
 * Walks file-system and file-extent trees and records the (oid, xid) pair of each accepted leaf;
 * the lookups then filter stored records by those pairs. A tree must therefore be loaded before it
 * is queried, and since leaf sets are only added to, a loader that has loaded two trees answers
 * for both. File-system nodes are found through the object map, file-extent nodes directly by
 * block address. Both walks pass through the same gate, which counts nodes and refuses blocks
 * already seen.
 */
#include "backend/filesystems/apfs/fs_loader.h"

#include <utility>

#include "backend/filesystems/apfs/object_utils.h"

namespace apfs {

namespace {
constexpr const char* kUnit = "apfs/FSLoader";

std::string ids(uint64_t oid, uint64_t xid) { return "oid/xid: " + num(oid) + "/" + num(xid); }
} // namespace

FSLoader::FSLoader(DriveParserPtr parser, OMapPtr omap) : parser_(std::move(parser)), omap_(std::move(omap)) {}

// Decides whether a walk may read a block. `number` is the message number for the node limit and
// the next one is for a revisit, so file-system walks log 70 or 71 and file-extent walks 110 or
// 111.
bool FSLoader::enter(Walk& walk, uint64_t block, uint64_t oid, uint64_t xid, int number) {
  if (walk.stopped) return false;
  if (++walk.nodes > kFsLoaderMaxNodes) {
    // Once set, this makes the remaining calls of the walk return at the top, so the limit is
    // logged once while the recursion unwinds.
    walk.stopped = true;
    diag(kUnit, number, ids(oid, xid) + ", node limit: " + num(kFsLoaderMaxNodes));
    return false;
  }
  // A sound tree reaches each node once; a second way to the same block is a cycle or a
  // shared subtree of a damaged tree, and walking it again could repeat without end.
  if (!walk.blocks.insert(block).second) {
    diag(kUnit, number + 1, ids(oid, xid) + ", revisited block: " + num(block));
    return false;
  }
  return true;
}

void FSLoader::loadFsTree(uint64_t rootOid, uint64_t xid, bool noHeader) {
  Walk walk;
  loadFsNode(walk, rootOid, xid, true, noHeader, rootOid, 0);
}

// Checks run from cheap to costly: the mapping and its flags are judged before the block is
// counted and read. A node that fails returns without touching its siblings, which the caller's
// loop still visits.
void FSLoader::loadFsNode(Walk& walk, uint64_t oid, uint64_t xid, bool isRoot, bool noHeader, uint64_t base,
                          int depth) {
  const OMapEntry m = omap_->lookup(oid, xid);
  if (OMap::isEmpty(m)) {
    diag(kUnit, 28, ids(oid, xid));
    return;
  }
  const bool ovNoHeader = m.flags & kOMapValNoHeader;
  if (ovNoHeader != noHeader) {
    diag(kUnit, 33, std::string("noheader: ") + (noHeader ? "1" : "0") + ", ovNoHeader: " + (ovNoHeader ? "1" : "0"));
    return;
  }
  if (m.flags & kOMapValEncrypted) {
    diag(kUnit, 38, "encrypted");
    return;
  }
  if (!enter(walk, m.paddr, oid, xid, 70)) return;
  const FsNode& node = parser_->getFsNode(m.paddr, isRoot, noHeader, m.oid, m.xid, base);
  // With headers, both ids must match the mapping; without them only the oid is compared.
  if (noHeader ? node.oid != m.oid : (node.oid != m.oid || node.xid != m.xid)) {
    diag(kUnit, noHeader ? 55 : 46, ids(oid, xid));
    if (parser_->drive().unreadable(m.paddr)) unreadNodes_.push_back({m.oid, m.paddr});
    return;
  }
  // Only the node the walk starts from may carry the root flag; a root met further down is
  // rejected along with its subtree.
  if (node.isRoot != isRoot) {
    diag(kUnit, 60, ids(oid, xid));
    return;
  }
  if (node.isLeaf) {
    fsLeaves_.insert({m.oid, m.xid});
    return;
  }
  if (depth > kFsLoaderMaxDepth) {
    diag(kUnit, 67, ids(oid, xid));
    return;
  }
  // The node stays in the parser's cache; its children are copied since the walk below
  // may add entries to that cache.
  const std::vector<uint64_t> children = node.children;
  // Children are looked up at the walk's xid, not at their parent's: in a walk at 100, a parent
  // from 90 may lead to a child rewritten at 95.
  for (uint64_t child : children) loadFsNode(walk, child, xid, false, noHeader, base, depth + 1);
}

void FSLoader::loadFextTree(uint64_t rootAddress, uint64_t xid) {
  Walk walk;
  loadFextNode(walk, rootAddress, xid, true, 0);
}

void FSLoader::loadFextNode(Walk& walk, uint64_t address, uint64_t xid, bool isRoot, int depth) {
  // These nodes are addressed by block, so the address serves as both the block and the id in
  // messages.
  if (!enter(walk, address, address, xid, 110)) return;
  const FextNode& node = parser_->getFextNode(address);
  if (node.isRoot != isRoot) {
    diag(kUnit, 91, ids(address, xid));
    return;
  }
  if (node.isLeaf) {
    fextLeaves_.insert({node.oid, node.xid});
    // The extents are stored under the same (oid, xid) pair as the leaf just recorded, which is
    // what lets fextExtents match them.
    for (const FextEntry& e : node.entries)
      fextExtents_.add(e.privateId, node.oid, node.xid, {0, 0, e.logicalAddr, e.length, e.physBlock});
    return;
  }
  // The same bound as kFsLoaderMaxDepth: an index node at depth 255 still descends, one at 256
  // does not.
  if (depth >= 256) {
    diag(kUnit, 105, ids(address, xid));
    return;
  }
  std::vector<uint64_t> children;
  children.reserve(node.entries.size());
  // In an index node physBlock is the child's address, not file data. The addresses are copied
  // first because reading children may add to the parser's cache.
  for (const FextEntry& e : node.entries) children.push_back(e.physBlock);
  for (uint64_t child : children) loadFextNode(walk, child, xid, false, depth + 1);
}

std::vector<DirRecStorage::DirRec> FSLoader::dirRecs(uint64_t parentId) const {
  std::vector<DirRecStorage::DirRec> out;
  for (const DirRecStorage::DirRec* r : dirRecRefs(parentId)) out.push_back(*r);
  return out;
}

std::vector<const DirRecStorage::DirRec*> FSLoader::dirRecRefs(uint64_t parentId) const {
  std::vector<const DirRecStorage::DirRec*> out;
  for (const DirRecStorage::DirRec& r : parser_->dirRecs().find(parentId))
    if (fsLeaves_.count({r.nodeOid, r.nodeXid})) out.push_back(&r);
  return out;
}

// Counting goes on past the first match, so two versions give null with *versions at 2, and an
// unknown inode gives null with 0. `versions` is written in either case and must not be null.
const InodeStorage::Inode* FSLoader::soleInode(uint64_t inodeId, size_t* versions) const {
  const InodeStorage::Inode* sole = nullptr;
  size_t count = 0;
  for (const InodeStorage::Inode& r : parser_->inodes().find(inodeId)) {
    if (!fsLeaves_.count({r.nodeOid, r.nodeXid})) continue;
    if (++count == 1) sole = &r;
  }
  *versions = count;
  return count == 1 ? sole : nullptr;
}

std::vector<InodeStorage::Inode> FSLoader::inodes(uint64_t inodeId) const {
  return parser_->inodes().inodesIn(inodeId, fsLeaves_);
}

std::vector<XAttrStorage::XAttr> FSLoader::xattrs(uint64_t ownerId) const {
  return parser_->xattrs().xattrsIn(ownerId, fsLeaves_);
}

std::vector<FileExtentStorage::FileExtent> FSLoader::fsExtents(uint64_t privateId) const {
  return parser_->fileExtents().extentsIn(privateId, fsLeaves_);
}

std::vector<FileExtentStorage::FileExtent> FSLoader::fextExtents(uint64_t privateId) const {
  return fextExtents_.extentsIn(privateId, fextLeaves_);
}

} // namespace apfs
