#pragma once
// The records of one version of a volume's file-system tree. The object parser keeps every
// record it ever meets, from whatever tree version; a loader walks the tree of one volume
// or snapshot as of one transaction through the volume's object map, checks every node it
// reaches, and remembers the leaves. Its lookups return only records read from those
// leaves. For sealed volumes it also walks the file-extent tree, whose extents it keeps
// itself.
//
// A missing, wrongly flagged, encrypted or mismatching node costs only its own subtree:
// the walk logs it and goes on with the next sibling. Walks are bounded in depth, visit
// each node block once per tree and stop after kFsLoaderMaxNodes nodes, so a cyclic or
// corrupt tree ends with a logged line. Single-threaded.
#include <cstdint>
#include <set>
#include <vector>

#include "backend/filesystems/apfs/drive_parser.h"
#include "backend/filesystems/apfs/object_map.h"
#include "backend/filesystems/apfs/record_storages.h"

namespace apfs {

// Depth of the deepest index node whose children a walk still reads (the root is 0).
constexpr int kFsLoaderMaxDepth = 255;
// Nodes one walk reads at most.
constexpr uint64_t kFsLoaderMaxNodes = uint64_t{1} << 22;

class FSLoader {
public:
  FSLoader(DriveParserPtr parser, OMapPtr omap);

  // The tree whose root has virtual object id `rootOid`, as of transaction `xid`; `noHeader`
  // when its nodes are stored without object headers (a sealed volume).
  void loadFsTree(uint64_t rootOid, uint64_t xid, bool noHeader);
  // The file-extent tree rooted at block `rootAddress`; `xid` only names it in messages.
  void loadFextTree(uint64_t rootAddress, uint64_t xid);

  std::vector<DirRecStorage::DirRec> dirRecs(uint64_t parentId) const;
  // The same records in place, for a walk that copies none: the pointers hold while the
  // parser's storages are not added to.
  std::vector<const DirRecStorage::DirRec*> dirRecRefs(uint64_t parentId) const;
  std::vector<InodeStorage::Inode> inodes(uint64_t inodeId) const;
  // The tree's one version of the inode in place, or null; *versions is how many it has.
  const InodeStorage::Inode* soleInode(uint64_t inodeId, size_t* versions) const;
  std::vector<XAttrStorage::XAttr> xattrs(uint64_t ownerId) const;
  std::vector<FileExtentStorage::FileExtent> fsExtents(uint64_t privateId) const;
  std::vector<FileExtentStorage::FileExtent> fextExtents(uint64_t privateId) const;

  // A node of the file-system tree whose block the drive could not read: what it holds is
  // missing from the tree, and the analysis reports it.
  struct UnreadNode {
    uint64_t oid = 0;
    uint64_t block = 0;
  };
  const std::vector<UnreadNode>& unreadNodes() const { return unreadNodes_; }

  const LeafSet& fsLeaves() const { return fsLeaves_; }
  const LeafSet& fextLeaves() const { return fextLeaves_; }

private:
  struct Walk {
    std::set<uint64_t> blocks;  // node blocks already read in this walk
    uint64_t nodes = 0;
    bool stopped = false;
  };
  void loadFsNode(Walk& walk, uint64_t oid, uint64_t xid, bool isRoot, bool noHeader, uint64_t base, int depth);
  void loadFextNode(Walk& walk, uint64_t address, uint64_t xid, bool isRoot, int depth);
  bool enter(Walk& walk, uint64_t block, uint64_t oid, uint64_t xid, int number);

  DriveParserPtr parser_;
  OMapPtr omap_;
  LeafSet fsLeaves_;
  FileExtentStorage fextExtents_;
  LeafSet fextLeaves_;
  std::vector<UnreadNode> unreadNodes_;
};

} // namespace apfs
