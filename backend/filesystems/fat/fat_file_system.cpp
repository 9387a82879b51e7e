#include "backend/filesystems/fat/fat_file_system.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/media/media_stream.h"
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

// The name an entry is listed by: its long name, else its short name, whose bytes above 0x7F
// are of the OEM code page, read here as Windows-1252.
std::string entryName(const FatDirEntry& entry) {
  const norvale::u8string longName = NV::Fat::longName(entry);
  return longName.empty() ? decodeToUtf8(entry.short_name, kTextEncodingWindows1252, -1)
                          : std::string(longName.c_str());
}

bool readAt(Media* media, int64_t position, uint8_t* out, int32_t count) {
  return media_seek(media, position) == 0 && media_read(media, out, count) == count;
}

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

int FileSystemFat::checkVolumeAt(Media* media, int64_t position) {
  uint8_t sector[512];
  if (readAt(media, position, sector, sizeof sector) && acceptBootSector(sector, sizeof sector))
    return 0;
  // The backup boot sector lies six sectors on.
  if (readAt(media, position + 6 * 512, sector, sizeof sector) &&
      acceptBootSector(sector, sizeof sector) && params_.bytes_per_sector == 512)
    return 1;
  const uint32_t sectorSize = media_get_sector_size(media);
  if (sectorSize != 512 && sectorSize >= 1024 && sectorSize <= 4096 &&
      readAt(media, position + 6 * int64_t{sectorSize}, sector, sizeof sector) &&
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
  const int64_t size = media_get_size(media);
  std::shared_ptr<NV::ByteStream> stream =
      wholeMedia ? std::make_shared<TL::ByteStreamMedia>(media)
                 : std::make_shared<TL::ByteStreamMedia>(media, static_cast<uint64_t>(base),
                                                         static_cast<uint64_t>(size - base));
  NV::Fat parser(stream);
  if (!parser.parseBootSector(bootOffset)) return status::kFailed;
  const norvale::u8string name = parser.volumeName();
  if (volumeName) *volumeName = name;
  if (!createRows) return 0;
  // The catalog is made by the first volume read: a medium without one leaves no catalog,
  // whose creation's syncs were spent only to be removed with the failed scan's context.
  if (const int opened = db_.ensure_writing(); opened != 0) return opened;

  volumeFsId_ = root_fs_id() + volumeIndex_ + 1;
  if (db_.write_volume_folder(name.c_str(), root_fs_id(), root_keynum(), volumeFsId_,
                              scanStartSeconds()) != 0)
    return status::kFailed;
  // A subdirectory that points at the FAT32 root directory is a loop too.
  if (parser.params().type == FAT_TYPE_32) visited_.insert(parser.params().root_cluster);
  // Appended: g++ 12 takes a literal + std::string for an overlapping copy (-Wrestrict).
  std::string path = "/";
  path += name.c_str();
  volumePath_ = std::move(path);
  WalkContext walk{this, 0, volumePath_};
  FatUnread unread;
  if (parser.parseDirectory(0, nullptr, onEntry, &walk, &unread)) return 0;
  if (!unread.any()) return status::kFailed;
  reportUnread(engine_error::kFatFolderUnreadable, "root folder", volumePath_, unread,
               "the entries from there on are not listed");
  // A root read in part still lists a volume; one that gave nothing is no volume found.
  return rowsWritten_ > 0 ? 0 : status::kFailed;
}

void FileSystemFat::reportUnread(int code, const char* what, const std::string& path,
                                 const FatUnread& unread, const char* consequence) {
  const uint64_t position = static_cast<uint64_t>(base_) + unread.offset;
  const int64_t size = media_ ? media_get_size(media_) : 0;
  const bool pastEnd = size >= 0 && position + unread.length > static_cast<uint64_t>(size);
  fs_report_unreadable(code, "FAT", std::string(what) + " \"" + log_name(path) + "\"", static_cast<int64_t>(position),
                       pastEnd, consequence);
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
    self->write_entry(name, entry, parent, &extents);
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
    self->write_entry(name, entry, parent, nullptr);
    if (walk->depth >= kMaxDepth) {
      log_warning("%s: folders nested deeper than %d levels are not listed",
                  "tl::FileSystemFat::onEntry", kMaxDepth);
      return true;
    }
    WalkContext inner{self, walk->depth + 1, walk->path + "/" + name};
    FatUnread unread;
    if (!parser->parseDirectory(entry.first_cluster, &entry, onEntry, &inner, &unread) && unread.any())
      self->reportUnread(engine_error::kFatFolderUnreadable, "folder", inner.path, unread,
                         "the entries from there on are not listed");
    return true;
  }
  return true;
}

int FileSystemFat::write_entry(const std::string& name, const FatDirEntry& entry,
                               const FatDirEntry* parent, const std::vector<FatExtent>* extents) {
  NodeRow row;
  row.name = name;
  row.is_dir = entry.kind == FAT_ENTRY_DIR;
  row.fs_id = row.is_dir ? dirId(entry.first_cluster) : nextFileId_++;
  row.fs_pid = parent ? dirId(parent->first_cluster) : volumeFsId_;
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
  log_info("fat_quickscan: dev=%s", path ? path : "");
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
  uint8_t sector[512];
  const uint8_t* data = nullptr;
  const int got = media_get_bytes_full(media, &data, 512);
  if (got == status::kBadArgument) {
    // No read-ahead reader: read the bytes directly.
    if (!readAt(media, spanStart, sector, sizeof sector)) return 2;
    data = sector;
  } else if (got != 0 || !data) {
    return 2;
  }
  if (!acceptBootSector(data, 512)) return 2;
  if (db_.ensure_writing() == 0) process_catalog(media, spanStart, false, true, nullptr);
  return db_.finish(false) != 0 ? 2 : 0;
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
