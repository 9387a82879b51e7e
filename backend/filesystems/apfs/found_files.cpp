/*
 * Writes database rows for regular files whose inodes the parser holds but whose signature is not
 * listed yet, inside a folder of their own. Directory records are indexed first, because the
 * parent search falls back on them when it has no folder inode for an object. For each accepted
 * file the parent chain is climbed to a known row and then descended again, adding the folders
 * that are missing. Two maps shared by the whole run, one by object id and one by parent row and
 * name, let later files reuse those folders.
 */
#include "backend/filesystems/apfs/found_files.h"

#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/filesystems/apfs/file_data_reader.h"

namespace apfs {

namespace {

// The top four bits of a mode give the type and the rest is masked off: 0x81A4 becomes 0x8000, a
// regular file.
constexpr uint16_t kModeTypeMask = 0xF000;
constexpr uint16_t kModeFolder = 0x4000;
constexpr uint16_t kModeFile = 0x8000;
constexpr uint16_t kModeSymlink = 0xA000;
constexpr uint8_t kDirEntryFolder = 4;
constexpr uint64_t kRootDirectory = 2;

struct DirLink {
  uint64_t parentId = 0;
  uint64_t xid = 0;
  std::string name;
};

struct FolderRow {
  uint64_t id = 0;
  int64_t time = 0;
};

class FoundFiles {
public:
  FoundFiles(const AnalysisParts& parts, const FileDataReader& reader) : parts_(parts), reader_(reader) {}

  void run(uint64_t rootId, const std::string& containerName) {
    DB::Node folder;
    folder.pid = rootId;
    folder.name = containerName.empty() ? "Found Files" : containerName + " - Found Files";
    folder.is_dir = true;
    // The root directory's id must be mapped before any parent is resolved: chains that reach it
    // end at this folder, and makeFoundFolder_ places its folders below it.
    byObject_[kRootDirectory] = parts_.db->insertNode(folder);
    buildLinks_();
    parts_.parser->inodes().forEach(
        [this](uint64_t oid, const std::vector<InodeStorage::Inode>& versions) { attachFoundInode_(oid, versions); });
  }

private:
  void buildLinks_() {
    parts_.parser->dirRecs().forEach([this](uint64_t parentId, const std::vector<DirRecStorage::DirRec>& records) {
      for (const DirRecStorage::DirRec& r : records) {
        if (r.type != kDirEntryFolder) continue;
        auto [it, inserted] = links_.try_emplace(r.fileId, DirLink{parentId, r.nodeXid, r.name});
        // The newest record wins: of xids 10, 14 and 12 the link from 14 stays. On a tie the first
        // one met is kept.
        if (!inserted && r.nodeXid > it->second.xid) it->second = DirLink{parentId, r.nodeXid, r.name};
      }
    });
  }

  void attachFoundInode_(uint64_t oid, const std::vector<InodeStorage::Inode>& versions) {
    for (const InodeStorage::Inode& inode : versions) {
      const uint16_t type = inode.mode & kModeTypeMask;
      if (type == kModeSymlink) continue;
      if (type != kModeFile) {
        parts_.itemProcessed();
        continue;
      }
      FileDataReader::FileData data;
      if (!reader_.getFileData(oid, inode.nodeXid, inode, true, data) || data.size == 0) continue;
      // Listed already (by a volume's walk or as an earlier version): skipped.
      if (!parts_.signatures->insert(FileDataStorage::signature(inode.name, data.size, data.extents), 0)) continue;
      DB::Node row;
      // The parent is resolved only after the checks above, so a skipped file causes no folder
      // rows.
      row.pid = resolveParentFolder_(inode.parentId);
      row.name = inode.name;
      row.time = static_cast<int64_t>(inode.modTime);
      row.data_size = data.size;
      row.extents = std::move(data.extents);
      if (inode.nlink > 1) row.flags |= DB::kFlagMultipleLinks;
      parts_.db->insertNode(row);
      parts_.itemProcessed();
    }
  }

  uint64_t mapped_(uint64_t oid) const {
    auto it = byObject_.find(oid);
    return it == byObject_.end() ? 0 : it->second;
  }

  // Climbs from `oid` to the nearest ancestor with a row, collecting records innermost first, then
  // goes through them backwards to find or add each folder. For folder 30 inside 20 inside root 2,
  // path holds 30, 20, and the rows are made for 20 first, then for 30 below it.
  uint64_t resolveParentFolder_(uint64_t oid) {
    std::vector<InodeStorage::Inode> path;
    uint64_t top = 0;
    for (uint64_t x = oid;;) {
      if (path.size() >= kMaxAncestors) {
        top = makeFoundFolder_(x);
        break;
      }
      // A result of 0 means that the object has no row yet, and the climb goes on.
      if (const uint64_t row = mapped_(x)) {
        top = row;
        break;
      }
      const InodeStorage::Inode* best = nullptr;
      for (const InodeStorage::Inode& candidate : parts_.parser->inodes().find(x))
        if ((candidate.mode & kModeTypeMask) == kModeFolder && (!best || candidate.nodeXid > best->nodeXid))
          best = &candidate;
      InodeStorage::Inode record;
      if (best) {
        record = *best;
      } else if (auto link = links_.find(x); link != links_.end()) {
        record.parentId = link->second.parentId;
        record.name = link->second.name;
      } else {
        top = makeFoundFolder_(x);
        break;
      }
      // The parent id has to be read before the record is moved into path.
      x = record.parentId;
      path.push_back(std::move(record));
    }

    uint64_t current = top;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const int64_t time = static_cast<int64_t>(it->modTime);
      // Folders of the same name under one row are merged even when their object ids differ; the
      // shared row keeps the latest time.
      auto [slot, absent] = byName_.try_emplace(std::make_pair(current, it->name), FolderRow{});
      if (!absent) {
        if (time > slot->second.time) {
          parts_.db->updateNodeTime(slot->second.id, time);
          slot->second.time = time;
        }
        current = slot->second.id;
        continue;
      }
      DB::Node folder;
      folder.pid = current;
      folder.name = it->name;
      folder.time = time;
      folder.data_size = it->size;
      folder.is_dir = true;
      slot->second = FolderRow{parts_.db->insertNode(folder), time};
      // Each level added overwrites this entry, so a path of new folders leaves `oid` on the
      // innermost one, and the next file there resolves at the first step.
      byObject_[oid] = slot->second.id;
      current = slot->second.id;
    }
    return current;
  }

  uint64_t makeFoundFolder_(uint64_t oid) {
    DB::Node folder;
    folder.pid = mapped_(kRootDirectory);
    folder.name = "Found." + std::to_string(oid);
    folder.is_dir = true;
    const uint64_t id = parts_.db->insertNode(folder);
    // Remembered so that further files with the same unresolved ancestor land in this folder.
    byObject_[oid] = id;
    return id;
  }

  const AnalysisParts& parts_;
  const FileDataReader& reader_;
  std::unordered_map<uint64_t, uint64_t> byObject_;
  std::map<std::pair<uint64_t, std::string>, FolderRow> byName_;
  std::unordered_map<uint64_t, DirLink> links_;
};

} // namespace

void attachFoundFiles(const AnalysisParts& parts, uint64_t rootId, const std::string& containerName) {
  DriveParser* parser = parts.parser.get();
  FileDataReader::XAttrSource xattrs = [parser](uint64_t oid, uint64_t xid) {
    return parser->xattrs().xattrsUpTo(oid, xid);
  };
  FileDataReader::ExtentSource extents = [parser](uint64_t oid, uint64_t xid) {
    return parser->fileExtents().extentsUpTo(oid, xid);
  };
  FileDataReader reader(*parts.drive, std::move(xattrs), std::move(extents));
  reader.contentCheck = true;
  FoundFiles(parts, reader).run(rootId, containerName);
}

} // namespace apfs
