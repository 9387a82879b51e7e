#include "backend/filesystems/fat/fat_file_system.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/recovered_naming.h"
#include "backend/scan_store/scan_context.h"
#include "common/engine_errors.h"
#include "common/log_file.h"
#include "common/text_encoding.h"
#include "common/progress.h"
#include "common/status.h"

namespace tl {

namespace {
// Deeper folders are listed as empty: the walk recurses once per level.
constexpr int kMaxDepth = 1000;

struct WalkContext {
  FileSystemFat* self;
  int depth;
  std::string path;  // the folder being read, for the log
};

// Names made valid never run longer than this: 255 units of a long name, each of up to
// three escaped bytes.
constexpr size_t kMaxListedNameBytes = 255 * 9;

// The name an entry is listed by: its long name, else its short name, whose bytes above 0x7F
// are of the OEM code page, read here as Windows-1252. Either may hold what no file name
// can (a "/", a control character, a NUL inside a short name, or be "." itself): the name is
// made valid as a recovered file's name is, a NUL escaped as the sanitizer escapes bytes.
std::string entryName(const FatDirEntry& entry) {
  const norvale::u8string longName = NV::Fat::longName(entry);
  std::string name;
  if (!longName.empty()) {
    name = longName.c_str();
  } else {
    const std::string decoded = decodeToUtf8(entry.short_name, kTextEncodingWindows1252,
                                             std::min<ptrdiff_t>(entry.short_name_length, sizeof entry.short_name - 1));
    for (const char c : decoded) {
      if (c != '\0') {
        name.push_back(c);
        continue;
      }
      char escaped[3];
      escape_name_byte(0, escaped);
      name.append(escaped, sizeof escaped);
    }
  }
  return sanitize_file_name(name.c_str(), kMaxListedNameBytes);
}

bool readAt(Media* media, int64_t position, uint8_t* out, int32_t count) {
  return media_seek(media, position) == 0 && media_read(media, out, count) == count;
}

// Probes of first sectors the search for lost folders makes at most per volume: a volume
// with more unlisted chains than this is damaged beyond what the search is for.
constexpr uint32_t kMaxLostFolderProbes = 4096;

// A volume's window of the medium, read for its structures through fs_read_structure (past a
// deep scan's read-ahead reader). The caller keeps the medium retained while it is used.
class StructureStream : public NV::ByteStream {
public:
  StructureStream(Media* media, uint64_t start, uint64_t length)
      : media_(media), start_(start), length_(length) {
    open(kModeRead);
  }

protected:
  uint64_t _length() override { return length_; }
  uint32_t _blockSize() override { return media_get_sector_size(media_); }
  bool _seek(uint64_t offset) override {
    if (offset > length_) return false;
    position_ = offset;
    return true;
  }
  int32_t _read(void* destination, uint32_t count) override {
    if (position_ > length_ || count > length_ - position_ || count > static_cast<uint32_t>(INT32_MAX) ||
        start_ + position_ > static_cast<uint64_t>(INT64_MAX))
      return -1;
    const int got = fs_read_structure(media_, static_cast<int64_t>(start_ + position_), destination,
                                      static_cast<int32_t>(count));
    if (got < 0) return -1;
    position_ += static_cast<uint64_t>(got);
    return got;
  }
  int32_t _write(const void*, uint32_t, uint64_t*) override { return -1; }

private:
  Media* media_;
  uint64_t start_;
  uint64_t length_;
  uint64_t position_ = 0;
};

// What a walk's unreadable sectors cost, for the report.
std::string lostSlotsText(const FatDirUnread& unread, uint32_t bytesPerSector) {
  const uint64_t entrySlots = uint64_t{unread.sectors} * (bytesPerSector / kFatDirEntrySize);
  if (unread.sectors == 1) return "the " + std::to_string(entrySlots) + " entry slots of that sector are not listed";
  return "the " + std::to_string(entrySlots) + " entry slots of " + std::to_string(unread.sectors) +
         " unreadable sectors, the first there, are not listed";
}

bool scanStopped() { return progress_cancel_requested() != 0; }

void copyBounded(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return;
  std::strncpy(buffer, text, size - 1);
  buffer[size - 1] = '\0';
}
}  // namespace

FileSystemFat::FileSystemFat(FsContext* fs, FileModule* module)
    : FileSystemCatDB(fs), module_(module), db_(fs) {}

const char* FileSystemFat::name() { return FileModuleFat::displayName(); }

bool FileSystemFat::acceptBootSector(const uint8_t* sector, size_t size) {
  FatType type;
  if (!NV::Fat::checkBootSector(sector, size, &type, &params_)) return false;
  if (fs_) fs_->subtype = static_cast<int32_t>(type);
  return true;
}

bool FileSystemFat::readStructure(Media* media, int64_t position, uint8_t* out, int32_t count) {
  return fs_read_structure(media, position, out, count) == count;
}

int FileSystemFat::checkVolumeAt(Media* media, int64_t position) {
  uint8_t sector[512];
  const bool primaryRead = readStructure(media, position, sector, sizeof sector);
  if (primaryRead && acceptBootSector(sector, sizeof sector)) return 0;
  primaryBootUnread_ = !primaryRead && fs_range_unreadable(media, position, sizeof sector);
  // The backup boot sector lies six sectors on.
  if (readStructure(media, position + 6 * 512, sector, sizeof sector) &&
      acceptBootSector(sector, sizeof sector) && params_.bytes_per_sector == 512)
    return 1;
  const uint32_t sectorSize = media_get_sector_size(media);
  if (sectorSize != 512 && sectorSize >= 1024 && sectorSize <= 4096 &&
      readStructure(media, position + 6 * int64_t{sectorSize}, sector, sizeof sector) &&
      acceptBootSector(sector, sizeof sector) && params_.bytes_per_sector == sectorSize)
    return 1;
  return -1;
}

int FileSystemFat::scanVolumes(Media* media, bool createRows, norvale::u8string* volumeName) {
  const int retained = media_retain(media);
  if (retained != 0) {
    log_error("Failed to retain media: %d", retained);
    log_error("FNCC media could not be opened (%d)", retained);
    return retained;
  }
  MediaHolder holder(media);
  const int32_t partitions = media_num_partitions(media);
  int counted = 0;
  if (partitions > 0) {
    for (int32_t i = 0; i < partitions; ++i) {
      const PartitionEntry* entry = media_get_partition(media, i);
      if (!entry) continue;
      const int64_t start = entry->start - media_get_start_pos(media);
      if (start < 0 || start >= media_get_size(media)) continue;
      const int found = checkVolumeAt(media, start);
      if (found < 0) continue;
      // A volume counts once it was read: success with nothing written is no success.
      if (process_catalog(media, start, false, createRows, volumeName,
                          found == 1 ? 6 * uint64_t{params_.bytes_per_sector} : 0) == 0)
        ++counted;
    }
    return counted > 0 ? 0 : status::kFailed;
  }
  const int found = checkVolumeAt(media, 0);
  if (found < 0) return status::kFailed;
  return process_catalog(media, 0, true, createRows, volumeName,
                         found == 1 ? 6 * uint64_t{params_.bytes_per_sector} : 0) == 0
             ? 0
             : status::kFailed;
}

int FileSystemFat::process_catalog(Media* media, int64_t base, bool wholeMedia, bool createRows,
                                   norvale::u8string* volumeName, uint64_t bootOffset) {
  ++volumeIndex_;
  base_ = wholeMedia ? 0 : base;
  media_ = media;
  rowsWritten_ = 0;
  visited_.clear();
  listedFiles_.clear();
  lossFolders_.clear();
  readFailed_ = false;
  orphansId_ = 0;
  const int64_t size = media_get_size(media);
  if (size < 0 || base < 0 || base > size) return status::kFailed;
  std::shared_ptr<NV::ByteStream> stream =
      std::make_shared<StructureStream>(media, static_cast<uint64_t>(base_), static_cast<uint64_t>(size - base_));
  NV::Fat parser(stream);
  if (!parser.parseBootSector(bootOffset)) return status::kFailed;
  params_ = parser.params();
  const norvale::u8string label = parser.volumeName();
  if (volumeName) *volumeName = label;
  if (!createRows) return 0;
  // A volume without a label is "Partition" and its number, as other file systems' are; the
  // placeholder "NO NAME" that a volume made without a label holds names nothing. The label
  // itself, placeholder and all, still goes to the medium's identity above: scans saved
  // before match their drive by it.
  const bool unnamed = label.empty() || label.bytes() == "NO NAME";
  const norvale::u8string name =
      unnamed ? norvale::u8string("Partition " + std::to_string(volumeIndex_ - 1)) : label;
  // The catalog is made by the first volume read: a medium without one leaves no catalog,
  // whose creation's syncs were spent only to be removed with the failed scan's context.
  if (const int opened = db_.ensure_writing(); opened != 0) return opened;

  volumeFsId_ = root_fs_id() + volumeIndex_ + 1;
  if (db_.write_volume_folder(name.c_str(), root_fs_id(), root_keynum(), volumeFsId_,
                              scanStartSeconds()) != 0)
    return status::kFailed;
  listedFiles_.assign(uint64_t{parser.params().cluster_count} + 2, false);
  // A subdirectory that points at the FAT32 root directory is a loop too.
  if (parser.params().type == FAT_TYPE_32) visited_.insert(parser.params().root_cluster);
  // Appended: g++ 12 takes a literal + std::string for an overlapping copy (-Wrestrict).
  std::string path = "/";
  path += name.c_str();
  volumePath_ = std::move(path);
  WalkContext walk{this, 0, volumePath_};
  FatDirUnread unread;
  const bool walked = parser.parseDirectory(0, nullptr, onEntry, &walk, &unread);
  reportWalk("root folder", volumePath_, 0, unread);
  if (!lossFolders_.empty() && !progress_cancel_requested()) findLostFolders(&parser);
  reportVolumeReads(parser, bootOffset);
  if (!unread.any()) return walked ? 0 : status::kFailed;
  // A root read in part still lists a volume, and so does one whose sectors failed to read
  // (the loss is reported); one that gave nothing, the medium ending before it, is no volume.
  return rowsWritten_ > 0 || readFailed_ ? 0 : status::kFailed;
}

void FileSystemFat::reportUnread(int code, const char* what, const std::string& path,
                                 const FatUnread& unread, const char* consequence, uint64_t end) {
  const uint64_t position = static_cast<uint64_t>(base_) + unread.offset;
  const int64_t size = media_ ? media_get_size(media_) : 0;
  const bool pastEnd = size >= 0 && position + unread.length > static_cast<uint64_t>(size);
  if (code == engine_error::kFatFolderUnreadable && !pastEnd) readFailed_ = true;
  const uint64_t length = std::max<uint64_t>(unread.length, end > unread.offset ? end - unread.offset : 0);
  fs_report_unreadable(code, "FAT", std::string(what) + " \"" + log_name(path) + "\"", static_cast<int64_t>(position),
                       static_cast<int64_t>(length), pastEnd, consequence);
}

void FileSystemFat::reportWalk(const char* what, const std::string& path, uint32_t cluster,
                               const FatDirUnread& unread) {
  if (unread.sectors != 0) {
    reportUnread(engine_error::kFatFolderUnreadable, what, path, unread.firstSector,
                 lostSlotsText(unread, params_.bytes_per_sector).c_str(),
                 unread.lastSector.offset + unread.lastSector.length);
    lossFolders_.emplace(cluster, path);
  }
  if (unread.chain.any())
    reportUnread(engine_error::kFatFolderUnreadable, what, path, unread.chain,
                 "the entries from there on are not listed");
}

namespace {

// A FAT copy as a line names it.
std::string fatCopyName(uint32_t copy) {
  return copy == 0 ? "the first FAT" : copy == 1 ? "the second FAT" : "FAT copy " + std::to_string(copy + 1);
}

}  // namespace

void FileSystemFat::reportVolumeReads(const NV::Fat& parser, uint64_t bootOffset) {
  const FatBootParams& p = parser.params();
  const uint64_t bps = p.bytes_per_sector;
  if (bps == 0) return;
  const std::string volume = " of \"" + log_name(volumePath_) + "\"";
  const int64_t base = base_;
  if (bootOffset != 0 && primaryBootUnread_)
    fs_report_served("FAT", "the boot sector" + volume, base, 512,
                     "the volume is read through its backup at byte " +
                         std::to_string(base + static_cast<int64_t>(bootOffset)));
  // One line per run of adjacent sectors of one copy that one other copy served (or none).
  const uint64_t fatsStart = uint64_t{p.reserved_sectors} * bps;
  const uint64_t fatBytes = uint64_t{p.sectors_per_fat} * bps;
  const std::set<FatCopySector>& failed = parser.failedFatSectors();
  for (auto it = failed.begin(); it != failed.end();) {
    const FatCopySector first = *it;
    uint64_t end = first.offset + bps;
    for (++it; it != failed.end() && it->copy == first.copy && it->servedBy == first.servedBy && it->offset == end;
         ++it)
      end += bps;
    const uint64_t firstSector = (first.offset - fatsStart - first.copy * fatBytes) / bps;
    const uint64_t lastSector = firstSector + (end - first.offset) / bps - 1;
    const std::string what = (firstSector == lastSector ? "sector " + std::to_string(firstSector)
                                                        : "sectors " + std::to_string(firstSector) + " to " +
                                                              std::to_string(lastSector)) +
                             " of " + fatCopyName(first.copy) + volume;
    const int64_t at = base + static_cast<int64_t>(first.offset);
    const int64_t length = static_cast<int64_t>(end - first.offset);
    if (first.servedBy != first.copy)
      fs_report_served("FAT", what, at, length, "read from " + fatCopyName(first.servedBy) + " instead");
    else
      fs_note_unread("FAT", what, at, length,
                     std::string("no FAT copy gives the cluster chains through ") +
                         (firstSector == lastSector ? "its" : "their") + " entries, which end there");
  }
  // What the scan did not read, named should it turn out unreadable.
  fs_name_structure(engine_error::kUnreadServedOtherwise, "FAT", "the reserved sectors" + volume, base,
                    static_cast<int64_t>(fatsStart), "the volume is read from its boot sector, nothing lost");
  for (uint32_t k = 0; k < p.num_fats; ++k)
    fs_name_structure(engine_error::kUnreadServedOtherwise, "FAT", fatCopyName(k) + volume,
                      base + static_cast<int64_t>(fatsStart + k * fatBytes), static_cast<int64_t>(fatBytes),
                      k == parser.fatCopy() ? "no cluster chain the scan followed has its entries there, nothing lost"
                                            : "the cluster chains are read from " + fatCopyName(parser.fatCopy()) +
                                                  ", nothing lost");
}

bool FileSystemFat::onEntry(NV::Fat* parser, const FatDirEntry& entry, const FatDirEntry* parent,
                            void* context) {
  auto* walk = static_cast<WalkContext*>(context);
  FileSystemFat* self = walk->self;
  if (progress_cancel_requested()) return false;
  if (entry.kind == FAT_ENTRY_FILE) {
    const std::string name = entryName(entry);
    FatUnread unread;
    const std::vector<FatExtent> extents = parser->clusterExtents(entry, &unread);
    self->write_entry(name, entry, self->parentIdOf(parent), &extents);
    if (parser->validCluster(entry.first_cluster) && entry.first_cluster < self->listedFiles_.size())
      self->listedFiles_[entry.first_cluster] = true;
    if (unread.any())
      self->reportUnread(engine_error::kFatChainUnreadable, "file", walk->path + "/" + name, unread,
                         "its data is listed only as far as its cluster chain was read");
    return true;
  }
  if (entry.kind == FAT_ENTRY_DIR) {
    if (!self->visited_.insert(entry.first_cluster).second) {
      log_warning("Recursive loop while parsing FAT. Bailing.");
      return false;
    }
    const std::string name = entryName(entry);
    self->write_entry(name, entry, self->parentIdOf(parent), nullptr);
    self->walkFolder(parser, entry, walk->path + "/" + name, walk->depth + 1);
    return true;
  }
  return true;
}

void FileSystemFat::walkFolder(NV::Fat* parser, const FatDirEntry& entry, const std::string& path, int depth) {
  if (depth > kMaxDepth) {
    log_warning("%s: folders nested deeper than %d levels are not listed", "tl::FileSystemFat::onEntry",
                kMaxDepth);
    return;
  }
  WalkContext inner{this, depth, path};
  FatDirUnread unread;
  parser->parseDirectory(entry.first_cluster, &entry, onEntry, &inner, &unread);
  reportWalk("folder", path, entry.first_cluster, unread);
}

int64_t FileSystemFat::orphansFolderId() {
  if (orphansId_ != 0) return orphansId_;
  FatDirEntry folder;
  folder.kind = FAT_ENTRY_DIR;
  const int64_t id = nextFileId_++;
  NodeRow row;
  row.name = "Orphans Folder";
  row.is_dir = true;
  row.fs_id = id;
  row.fs_pid = volumeFsId_;
  if (db_.write_node(row) != 0) return volumeFsId_;
  ++rowsWritten_;
  orphansId_ = id;
  return orphansId_;
}

void FileSystemFat::findLostFolders(NV::Fat* parser) {
  // The chains nothing listed names: the files and folders of the lost entries, and of the
  // folders below those. The first sector of each tells a folder ("." naming itself, "..").
  const std::vector<uint32_t> heads = parser->chainHeads(scanStopped);
  std::map<uint32_t, uint32_t> found;  // folder cluster -> the cluster its ".." names
  uint32_t probes = 0;
  for (uint32_t cluster : heads) {
    if (progress_cancel_requested()) return;
    if (listedFiles_[cluster] || visited_.count(cluster) != 0) continue;
    if (++probes > kMaxLostFolderProbes) {
      log_warning("FAT: \"%s\" has more than %u chains that no entry names: only the first are looked at for "
                  "lost folders",
                  log_name(volumePath_).c_str(), kMaxLostFolderProbes);
      break;
    }
    uint32_t parent = 0;
    if (parser->folderStart(cluster, &parent)) found.emplace(cluster, parent);
  }
  const uint32_t root = parser->params().type == FAT_TYPE_32 ? parser->params().root_cluster : 0;
  for (const auto& [cluster, unused] : found) {
    (void)unused;
    if (visited_.count(cluster) != 0) continue;
    // The topmost lost folder above this one: walking it lists those below it.
    uint32_t top = cluster;
    std::unordered_set<uint32_t> climbed = {top};
    for (auto up = found.find(found.at(top)); up != found.end() && visited_.count(up->first) == 0 &&
                                              climbed.insert(up->first).second;
         up = found.find(up->second))
      top = up->first;
    const uint32_t parent = found.at(top);
    int64_t parentId = 0;
    std::string parentPath;
    if (parent == 0 || parent == root) {
      parentId = volumeFsId_;
      parentPath = volumePath_;
    } else if (visited_.count(parent) != 0) {
      parentId = dirId(parent);
      const auto known = lossFolders_.find(parent);
      parentPath = known != lossFolders_.end() ? known->second : volumePath_ + "/...";
    } else {
      parentId = orphansFolderId();
      parentPath = volumePath_ + "/Orphans Folder";
    }
    FatDirEntry entry;
    entry.kind = FAT_ENTRY_DIR;
    entry.first_cluster = top;
    const std::string name = "Orphans Folder." + std::to_string(top);
    visited_.insert(top);
    log_warning("FAT: a folder whose entry was lost is listed as \"%s\"",
                log_name(parentPath + "/" + name).c_str());
    write_entry(name, entry, parentId, nullptr);
    walkFolder(parser, entry, parentPath + "/" + name, 1);
  }
}

int FileSystemFat::write_entry(const std::string& name, const FatDirEntry& entry, int64_t parentId,
                               const std::vector<FatExtent>* extents) {
  NodeRow row;
  row.name = name;
  row.is_dir = entry.kind == FAT_ENTRY_DIR;
  row.fs_id = row.is_dir ? dirId(entry.first_cluster) : nextFileId_++;
  row.fs_pid = parentId;
  row.data_size = entry.size;
  row.date_created = entry.created;
  row.date_modified = entry.modified;
  row.hidden = (entry.state & kFatStateHidden) != 0;
  if (extents)
    for (const FatExtent& e : *extents)
      row.data_extents.push_back(MediaExtent::plain(static_cast<uint64_t>(base_) + e.offset, e.length));
  const int rc = db_.write_node(row);
  if (rc != 0)
    log_error("%s: Can't write node \"%s\": %d", "tl::FileSystemFat::write_entry", log_name(row.name).c_str(), rc);
  else
    ++rowsWritten_;
  return rc;
}

int FileSystemFat::quick_scan(Media* media) {
  module_->load_settings();
  if (!module_->isEnabled()) {
    log_info("%s: disabled", "tl::FileSystemFat::quick_scan");
    return -9;
  }
  const char* path = media_get_path(media);
  log_info("fat_quickscan: dev=%s", log_name(path ? path : "").c_str());
  const int retained = media_retain(media);
  if (retained != 0) {
    log_error("Failed to retain media: %d", retained);
    return retained;
  }
  MediaHolder holder(media);
  int rc = scanVolumes(media, true, nullptr);
  if (rc == 0) rc = db_.finish(false);
  return rc;
}

bool FileSystemFat::detect(Media* media) {
  const int retained = media_retain(media);
  if (retained != 0) {
    log_error("Failed to retain media: %d", retained);
    return false;
  }
  MediaHolder holder(media);
  uint8_t sector[512];
  return readAt(media, 0, sector, sizeof sector) && acceptBootSector(sector, sizeof sector);
}

bool FileSystemFat::verify(Media* media) {
  return detect(media) && scanVolumes(media, false, nullptr) == 0;
}

int FileSystemFat::volume_name(Media* media, char* buffer, size_t size) {
  if (buffer && size) std::memset(buffer, 0, size);
  norvale::u8string name;
  const int rc = scanVolumes(media, false, &name);
  if (rc == 0) copyBounded(buffer, size, name.c_str());
  return rc;
}

int FileSystemFat::parseSpan(Media* media, int64_t spanStart) {
  // The boot sector is read again for itself: the reader's chunk around it may be one whose
  // read failed and came back zero-filled, though the matching saw the sector.
  uint8_t sector[512];
  if (deepVolumes_.count(spanStart) != 0 || !readStructure(media, spanStart, sector, sizeof sector) ||
      !acceptBootSector(sector, sizeof sector))
    return 2;
  deepVolumes_.insert(spanStart);
  if (db_.ensure_writing() == 0) process_catalog(media, spanStart, false, true, nullptr);
  return db_.finish(false) != 0 ? 2 : 0;
}

int FileSystemFat::postprocess() {
  FsContext* fs = fs_;
  if (!fs || !fs->scan || fs->scan->scan_type != SCAN_TYPE_DEEP || !module_ || !module_->isEnabled()) return 0;
  Media* media = scx_get_media(fs->scan);
  if (!media || media_retain(media) != 0) return 0;
  MediaHolder holder(media);
  // Where a quick scan looks: the medium's start and each partition's. A bad sector near a
  // boot sector can keep the matching from seeing it (the reader hands its chunk out as
  // zeros); the volume is still there to read.
  std::vector<int64_t> starts = {0};
  for (int32_t i = 0; i < media_num_partitions(media); ++i) {
    const PartitionEntry* entry = media_get_partition(media, i);
    if (!entry) continue;
    const int64_t start = entry->start - media_get_start_pos(media);
    if (start > 0 && start < media_get_size(media)) starts.push_back(start);
  }
  bool added = false;
  for (int64_t start : starts) {
    if (progress_cancel_requested()) break;
    if (deepVolumes_.count(start) != 0) continue;
    const int found = checkVolumeAt(media, start);
    if (found < 0) continue;
    deepVolumes_.insert(start);
    if (db_.ensure_writing() != 0) break;
    process_catalog(media, start, false, true, nullptr, found == 1 ? 6 * uint64_t{params_.bytes_per_sector} : 0);
    added = true;
  }
  return added ? db_.finish(false) : 0;
}

// ---- Module ----

void FileModuleFat::scan_begin() {
  FilModule* record = filModule();
  if (!record || !record->scan || record->scan->scan_type != SCAN_TYPE_DEEP) return;
  fs_new_of_type(record->scan, fs_type());
}

// A boot sector opens with a jump (EB xx 90 or E9 xx xx): every other block of the medium
// is turned away by the first byte before the boot-sector check runs.
fil_start_filter_fn FileModuleFat::start_filter() {
  return [](int position, uint8_t allowed[256]) {
    if (position != 0) return;
    for (int v = 0; v < 256; ++v)
      if (v != 0xEB && v != 0xE9) allowed[v] = 0;
  };
}

uint8_t FileModuleFat::match_block(const uint8_t* data, int length, int64_t position) {
  if (!isEnabled() || length < 512) return 0;
  FatType type;
  if (!NV::Fat::checkBootSector(data, static_cast<size_t>(length), &type, &params_)) return 0;
  FilModule* record = filModule();
  const fil_framework_ops* framework = fil_module_framework();
  if (!record || !record->scan || !record->scan->cbr_fs || !framework ||
      !framework->current_span || !framework->write_span)
    return 0;
  span* current = framework->current_span(record->scan->cbr_fs);
  if (!current) return 0;
  current->start = position;
  current->end = position;
  current->fm_id = fm_code("fat ");
  current->subtype = 1;
  current->score = fil_score(16, 16);
  framework->write_span(record->scan->cbr_fs);
  return 1;
}

int FileModuleFat::parse(Media* media, span* current) {
  if (!current) return -1;
  const int sought = media_seek(media, current->start);
  if (sought != 0) return sought;
  FileSystemFat* fat = ownFileSystem();
  if (current->subtype != 1 || !fat) return -1;
  return fat->parseSpan(media, current->start);
}

}  // namespace tl

bool fat_init() {
  if (!fs_module_register(new tl::FileModuleFat())) throw std::runtime_error("fat_init");
  return true;
}
