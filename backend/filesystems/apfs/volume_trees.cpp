/*
 * Writes a volume and its snapshots into the database as folders with their trees. loadApsb
 * inserts the volume's row, loads its object map, then has openTree load the records and walkTree
 * write them; each snapshot then goes through the same two steps with the same map. Loading must
 * be finished before the walk, which keeps pointers into the loader's storages. Unreadable blocks
 * do not stop the work: they are reported after loading, and a set shared through AnalysisParts
 * keeps a block from being reported twice.
 */
#include "backend/filesystems/apfs/volume_trees.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/filesystems/apfs/object_map.h"
#include "backend/filesystems/apfs/object_utils.h"
#include "backend/filesystems/file_system.h"
#include "common/engine_errors.h"
#include "common/log_file.h"

namespace apfs {

namespace {

constexpr const char* kUnit = "apfs/Analyzer";

// The top four bits of the mode give the type: 0x81A4 & 0xF000 is 0x8000, a file.
constexpr uint16_t kModeTypeMask = 0xF000;
constexpr uint16_t kModeFolder = 0x4000;
constexpr uint16_t kModeFile = 0x8000;
constexpr uint16_t kModeSymlink = 0xA000;
// The type codes of directory entries, the same as the mode's top four bits moved down: 0x4000 >>
// 12 is 4 and 0x8000 >> 12 is 8.
constexpr uint8_t kDirEntryFolder = 4;
constexpr uint8_t kDirEntryFile = 8;
constexpr uint32_t kPhysicalVolumeSuperblock = kStoragePhysical | kTypeFs;

// The tree of one volume or snapshot: its loader and the file-data reader over it.
struct TreeView {
  // Declared before the reader because the reader's callbacks point to the loader: members are
  // destroyed in reverse order, so the loader outlives them.
  std::unique_ptr<FSLoader> loader;
  std::unique_ptr<FileDataReader> reader;
};

// The nodes of a tree that the drive could not read, each reported once per analysis by
// the folder its tree fills: the scan then completes with errors rather than as if the
// folder were whole.
void reportUnreadNodes(const AnalysisParts& parts, const FSLoader& loader, const std::string& folder) {
  for (const FSLoader::UnreadNode& n : loader.unreadNodes()) {
    // insert() gives false in `second` for a block already in the set. Without a set, nothing is
    // filtered.
    if (parts.reportedBlocks && !parts.reportedBlocks->insert(n.block).second) continue;
    fs_report_unreadable(engine_error::kApfsNodeUnreadable, "APFS",
                         "file-system tree node " + num(n.oid) + " (block " + num(n.block) + ") of \"/" +
                             log_name(folder) + "\"",
                         static_cast<int64_t>(parts.drive->position(n.block)),
                         static_cast<int64_t>(parts.drive->blockSize()), false,
                         "the folders and files it holds are not listed");
  }
}

// The blocks of a volume's object map that the drive could not read, each reported once per
// analysis: without them the volume's file-system tree is not found through the map.
void reportUnreadMapBlocks(const AnalysisParts& parts, const OMap& omap, const std::string& folder) {
  // The map is shared by the volume and its snapshots, so the same blocks can come up here again
  // after each tree; the set filters them out.
  for (const uint64_t block : omap.unreadBlocks()) {
    if (parts.reportedBlocks && !parts.reportedBlocks->insert(block).second) continue;
    fs_report_unreadable(engine_error::kApfsNodeUnreadable, "APFS",
                         "the object map node (block " + num(block) + ") of volume \"/" + log_name(folder) + "\"",
                         static_cast<int64_t>(parts.drive->position(block)),
                         static_cast<int64_t>(parts.drive->blockSize()), false,
                         "the nodes of the volume's file-system tree it maps are not found through it; the folders "
                         "and files they hold are not listed");
  }
}

// The xid is a parameter of its own because a snapshot's tree is loaded with the xid from the
// snapshot's metadata, not the one in its superblock.
TreeView openTree(const AnalysisParts& parts, const OMapPtr& omap, const Apsb& apsb, uint64_t xid,
                  const std::string& folder) {
  TreeView view;
  view.loader = std::make_unique<FSLoader>(parts.parser, omap);
  if (apsb.sealedVolume) view.loader->loadFextTree(apsb.fextTreeOid, xid);
  view.loader->loadFsTree(apsb.fsTreeOid, xid, apsb.sealedVolume);
  reportUnreadNodes(parts, *view.loader, folder);
  // The callbacks capture the plain pointer, not `view`: returning the view may move the
  // unique_ptr, but the loader itself stays at its address.
  const FSLoader* loader = view.loader.get();
  FileDataReader::XAttrSource xattrs = [loader](uint64_t oid, uint64_t) { return loader->xattrs(oid); };
  FileDataReader::ExtentSource extents;
  if (apsb.sealedVolume)
    extents = [loader](uint64_t oid, uint64_t) { return loader->fextExtents(oid); };
  else
    extents = [loader](uint64_t oid, uint64_t) { return loader->fsExtents(oid); };
  view.reader = std::make_unique<FileDataReader>(*parts.drive, std::move(xattrs), std::move(extents));
  return view;
}

void walkTree(const AnalysisParts& parts, const TreeView& view, uint64_t row) {
  // A new set for each tree: a snapshot holds the same directory ids as its volume and must be
  // listed in full again.
  std::unordered_set<uint64_t> entered;
  walkDirectory(*parts.db, row, *view.loader, *parts.signatures, *view.reader, 2, 0, parts.callback, entered);
}

} // namespace

bool loadApsb(const AnalysisParts& parts, const Apsb& apsb, uint64_t parentRow) {
  diag(kUnit, 1259, "*** apsb " + apsb.volumeName + " ***");
  DB::Node folder;
  folder.pid = parentRow;
  folder.name = apsb.volumeName;
  folder.time = static_cast<int64_t>(apsb.time);
  folder.is_dir = true;
  // Inserted before the map is loaded, as the tree's rows need this id for their parent.
  const uint64_t volumeRow = parts.db->insertNode(folder);

  auto omap = std::make_shared<OMap>(parts.parser);
  if (!omap->load(apsb.fsOmapOid, apsb.xid)) {
    diag(kUnit, 1271, "omapOid/xid: " + num(apsb.fsOmapOid) + "/" + num(apsb.xid));
    reportUnreadMapBlocks(parts, *omap, folder.name);
    return false;
  }
  {
    // The enclosing block frees the volume's records before the snapshots are read, so two trees
    // are not held in memory at once.
    const TreeView view = openTree(parts, omap, apsb, apsb.xid, folder.name);
    reportUnreadMapBlocks(parts, *omap, folder.name);
    walkTree(parts, view, volumeRow);
  }

  if (apsb.snapshotCount == 0) return true;
  // A failure below is just logged: the volume's own tree is already written, so the result stays
  // true.
  std::vector<Snapshot> snapshots;
  if (!load_snapshots(*parts.parser, apsb.snapshotTreeOid, snapshots, true, 0))
    diag(kUnit, 1304, "load_snapshots failed");
  for (const Snapshot& snapshot : snapshots) {
    diag(kUnit, 1308, "*** apsb snapshot " + snapshot.name + " ***");
    // A copy: the parser's cache may move while the snapshot's tree is read.
    const Apsb snapApsb = parts.parser->getApsb(snapshot.sblockOid);
    diag(kUnit, 1317, "snapshotApsb: " + describeApsb(snapApsb) + ", address: " + num(snapshot.sblockOid));
    // A physical object's id is its own block address, so another id means the block holds
    // something else. A superblock newer than the volume's, such as xid 501 under 500, cannot
    // belong to its snapshot. Both checks come before the insert, so a refused snapshot leaves no
    // empty folder.
    if (snapApsb.oid != snapshot.sblockOid || snapApsb.xid > apsb.xid) {
      diag(kUnit, 1322, "snapshot oid/xid: " + num(snapApsb.oid) + "/" + num(snapApsb.xid));
      continue;
    }
    if (snapApsb.type != kPhysicalVolumeSuperblock) {
      diag(kUnit, 1326, objectDescription(snapApsb.type));
      continue;
    }
    DB::Node snapFolder;
    snapFolder.pid = parentRow;
    // Snapshot "daily" of volume "Data" becomes "Data - daily", a sibling of "Data" through the
    // shared parent row.
    snapFolder.name = apsb.volumeName + " - " + snapshot.name;
    snapFolder.time = static_cast<int64_t>(snapshot.changeTime);
    snapFolder.is_dir = true;
    const uint64_t snapRow = parts.db->insertNode(snapFolder);
    const TreeView view = openTree(parts, omap, snapApsb, snapshot.xid, snapFolder.name);
    reportUnreadMapBlocks(parts, *omap, apsb.volumeName);
    walkTree(parts, view, snapRow);
  }
  return true;
}

void walkDirectory(DB& db, uint64_t parentRow, const FSLoader& loader, FileDataStorage& signatures,
                   const FileDataReader& reader, uint64_t dirOid, int depth, AnalyzerCallback* callback,
                   std::unordered_set<uint64_t>& entered) {
  // Marked before its entries are looked at, so that an entry leading back to this directory is
  // not entered again.
  entered.insert(dirOid);
  // The records in place: nothing adds to the loader's storages during the walk.
  const std::vector<const DirRecStorage::DirRec*> entries = loader.dirRecRefs(dirOid);
  // Subfolders as (row, entry), entered in entry order once the folder's rows are written.
  std::vector<std::pair<uint64_t, const DirRecStorage::DirRec*>> subfolders;
  DB::Node row;
  for (const DirRecStorage::DirRec* entryRef : entries) {
    const DirRecStorage::DirRec& entry = *entryRef;
    size_t versions = 0;
    const InodeStorage::Inode* sole = loader.soleInode(entry.fileId, &versions);
    // Without a single inode there is no mode, size or time to write, so the entry gets no row;
    // the number of versions found is logged.
    if (!sole) {
      diag(kUnit, 542, entry.name + " -> " + num(entry.fileId) + ": inodes.size: " + num(versions));
      continue;
    }
    const InodeStorage::Inode& inode = *sole;
    const uint16_t type = inode.mode & kModeTypeMask;
    // Other kinds, such as devices and sockets, get no row.
    if (type != kModeFolder && type != kModeFile && type != kModeSymlink) continue;
    // A mismatch is logged and nothing more: the inode's mode, not the entry's type, decides how
    // the row is written.
    if (entry.type == kDirEntryFolder && type != kModeFolder) diag(kUnit, 563, entry.name + " not directory");
    if (entry.type == kDirEntryFile && type != kModeFile) diag(kUnit, 566, entry.name + " not file");

    // One row object for the folder's entries: its name and extents keep their buffers.
    row.pid = parentRow;
    row.name = entry.name;
    row.time = static_cast<int64_t>(inode.modTime);
    row.is_dir = type == kModeFolder;
    row.data_size = 0;
    row.num_children = 0;
    row.num_data_exts = 0;
    row.flags = 0;
    row.extents.clear();
    if (!row.is_dir) {
      FileDataReader::FileData data;
      // On failure the entry is left out entirely: no row, no signature and no progress step.
      if (!reader.getFileData(entry.fileId, inode.nodeXid, inode, type == kModeFile, data)) {
        diag(kUnit, 583, inode.name + ": getFileData failed");
        continue;
      }
      // Must come before the swap below, which takes the extents out of `data`. It uses the
      // inode's name, which can differ from the entry's when a file has several links.
      signatures.insert(FileDataStorage::signature(inode.name, data.size, data.extents), 0);
      row.data_size = data.size;
      row.extents.swap(data.extents);
      if (type == kModeSymlink) row.flags |= DB::kFlagSymlink;
      if (inode.nlink > 1) row.flags |= DB::kFlagMultipleLinks;
    }
    const uint64_t id = db.insertNode(row);
    // The entry's address stays valid until the second loop because it points into the loader's
    // storage, not into `row`.
    if (row.is_dir) subfolders.emplace_back(id, &entry);
    if (callback) callback->itemProcessed();
  }
  // Whether a folder was entered is tested here, just before descending, because the walk of an
  // earlier sibling may have entered it meanwhile. A refused folder keeps its row but gets no
  // children from this one.
  for (const auto& [id, entry] : subfolders) {
    if (depth >= kMaxDirectoryDepth) {
      diag(kUnit, 611, "depth: " + num(static_cast<uint64_t>(depth)));
    } else if (entered.count(entry->fileId) != 0) {
      // A folder met twice in one tree: the tree is damaged; its contents are listed once.
      diag(kUnit, 614, entry->name + " -> " + num(entry->fileId) + ": already listed");
    } else {
      walkDirectory(db, id, loader, signatures, reader, entry->fileId, depth + 1, callback, entered);
    }
  }
}

bool load_snapshots(DriveParser& parser, uint64_t address, std::vector<Snapshot>& out, bool isRoot, int depth) {
  // A copy: recursive reads may move the parser's cache.
  const SnapNode node = parser.getSnapNode(address);
  // The first call expects a root and the recursive ones a node that is not, so a child address
  // leading back to the root is refused.
  if (node.isRoot != isRoot) {
    diag(kUnit, 887, std::string("node root: ") + (node.isRoot ? "1" : "0"));
    return false;
  }
  if (node.isLeaf) {
    out.insert(out.end(), node.snapshots.begin(), node.snapshots.end());
    return true;
  }
  // In an inner node the entries' sblockOid is the block address of a child node, not of a
  // superblock.
  for (const Snapshot& child : node.snapshots) {
    if (depth > kMaxSnapshotDepth) {
      diag(kUnit, 895, "depth: " + num(static_cast<uint64_t>(depth)));
      continue;
    }
    // A child that fails is logged and its siblings are still read, so the list may be partial
    // although the call returns true.
    if (!load_snapshots(parser, child.sblockOid, out, false, depth + 1))
      diag(kUnit, 901, "address: " + num(child.sblockOid));
  }
  return true;
}

} // namespace apfs
