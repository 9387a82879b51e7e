#include "backend/filesystems/file_system.h"

#include <algorithm>
#include <string>
#include <vector>

#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/loss_lines.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/unreadable_sectors.h"

namespace tl {

// ---- Catalog-backed node operations ----

int32_t FileSystemCatDB::root_child_count() {
  int count = 0;
  if (db()->get_num_children(root_keynum(), &count) != 0) return 0;
  return count;
}

int FileSystemCatDB::children(Keyref parent, DynArray* out) {
  return db()->get_children(keyref_keynum(parent.key, parent.subkey), out);
}

int FileSystemCatDB::node_info(Keyref ref, NodeInfo* info, int which) {
  return db()->node_info(keyref_keynum(ref.key, ref.subkey), info, which);
}

int64_t FileSystemCatDB::node_count() { return db()->count_nodes(); }

int FileSystemCatDB::set_selection(DynArray* refs, int32_t selection) {
  return db()->set_selection(refs, selection);
}

int FileSystemCatDB::recover_selected(const RecoverSettings* settings) {
  if (!settings) return status::kFailed;
  CatalogRecovery recovery(*db());
  return recovery.recover_selected(*settings);
}

int FileSystemCatDB::recover_node(Keyref ref, const RecoverSettings* settings, char* path,
                                  size_t size) {
  if (!settings) return status::kFailed;
  CatalogRecovery recovery(*db());
  return recovery.recover_node(keyref_keynum(ref.key, ref.subkey), *settings, path,
                               static_cast<int>(size));
}

DynArray* FileSystemCatDB::extents(Keyref ref, int fork) {
  if (fork != FS_FORK_DATA) return nullptr;
  NodeInfo info;
  nodeinfo_clear(&info);
  if (!fs_->ops.node_info || fs_->ops.node_info(fs_, ref.key, ref.subkey & 0xFF, &info,
                                                FS_INFO_FULL) != 0)
    return nullptr;
  if (info.num_data_extents <= 0) return nullptr;
  DynArray* out = dynarray_new(0, 0);
  if (!out) return nullptr;
  out->elem_size = sizeof(MediaExtent);
  const int inline_count = std::min(info.num_data_extents, kNodeInlineExtents);
  dynarray_append(out, info.data_extents, inline_count);
  if (info.num_data_extents > kNodeInlineExtents) {
    std::vector<MediaExtent> more;
    if (db()->get_extents(keyref_keynum(ref.key, ref.subkey), FS_FORK_DATA, &more) == 0 &&
        !more.empty())
      dynarray_append(out, more.data(), static_cast<int32_t>(more.size()));
  }
  return out;
}

int FileSystemCatDB::read_data(Keyref ref, int64_t offset, uint32_t length, int fork,
                               const FsDataCallback& callback) {
  // The catalog's reader cannot be stopped early; once the callback refuses, the rest of
  // the pieces are dropped.
  bool stopped = false;
  return db()->read_data(keyref_keynum(ref.key, ref.subkey), offset, static_cast<int>(length),
                         fork, [&](const uint8_t* bytes, unsigned count) {
                           if (!stopped && callback && !callback(bytes, count)) stopped = true;
                         });
}

int64_t FileSystemCatDB::scanStartSeconds() const {
  if (!fs_ || !fs_->scan) return 0;
  return static_cast<int64_t>(fs_->scan->start_time.seconds);
}

}  // namespace tl

int fs_read_structure(Media* media, int64_t position, void* buffer, int32_t count) {
  if (!media || !buffer || position < 0 || count < 0) return status::kFailed;
  if (!media->rd) {
    if (media_seek(media, position) != 0) return status::kFailed;
    return media_read(media, buffer, count);
  }
  FileRecord* fp = media_get_fp(media);
  const int64_t size = media_get_size(media);
  if (!fp || size < 0) return status::kFailed;
  if (position >= size || count == 0) return 0;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, size - position));
  return file_pread(fp, buffer, n, media_get_start_pos(media) + position);
}

void fs_report_unreadable(int code, const char* fsName, const std::string& what, int64_t position, int64_t length,
                          bool pastEnd, const char* consequence) {
  const std::string text =
      error_list_loss_text(fsName ? fsName : "", what, position, pastEnd, consequence ? consequence : "");
  log_error("%s", text.c_str());
  // A place past the medium's end is no stretch a read failed in: the line names none.
  const bool placed = !pastEnd && position >= 0 && length > 0;
  error_list_note_loss_line(LossLine{text, placed ? position : -1, placed ? position + length : -1, false});
  add_error(code);
}

void fs_report_unreadable(int code, const char* fsName, const std::string& what, int64_t position,
                          bool pastEnd, const char* consequence) {
  fs_report_unreadable(code, fsName, what, position, 1, pastEnd, consequence);
}

void fs_note_unread(const char* fsName, const std::string& what, int64_t position, int64_t length,
                    const std::string& consequence) {
  const std::string text = error_list_loss_text(fsName ? fsName : "", what, position, false, consequence);
  log_error("%s", text.c_str());
  error_list_note_loss_line(LossLine{text, position, position + std::max<int64_t>(length, 1), false});
}

void fs_report_served(const char* fsName, const std::string& what, int64_t position, int64_t length,
                      const std::string& servedBy) {
  const std::string text =
      error_list_loss_text(fsName ? fsName : "", what, position, false, servedBy + ", nothing lost");
  log_warning("%s", text.c_str());
  error_list_note_loss_line(LossLine{text, position, position + std::max<int64_t>(length, 1), false});
  add_error(engine_error::kUnreadServedOtherwise);
}

void fs_name_structure(int code, const char* fsName, const std::string& what, int64_t position, int64_t length,
                       const std::string& consequence) {
  if (position < 0 || length <= 0) return;
  error_list_name_area(NamedArea{position, position + length, fsName ? fsName : "", what, consequence, code});
}

bool fs_range_unreadable(Media* media, int64_t position, int64_t length) {
  if (!media || position < 0 || length <= 0 || !unreadable_any() || media_retain(media) != 0) return false;
  MediaHolder holder(media);
  const FileRecord* fp = media_get_fp(media);
  return fp && !fp->vf && file_range_unreadable(fp, media_get_start_pos(media) + position, length);
}

namespace {

// In a scan that read the whole medium, the files of each FAT volume whose data hold sectors
// that failed: named as structures, so a stretch inside a listed file is named by that file
// rather than as bytes of no structure. The folders are walked only when some such stretch
// exists, and no deeper than the scanners list them.
void nameFilesHolding(ScanContext* scan, const std::vector<UnreadStretch>& unread) {
  std::vector<UnreadStretch> sure;
  for (const UnreadStretch& s : unread)
    if (!s.inDoubt) sure.push_back(s);
  if (sure.empty()) return;
  const auto touches = [&](const MediaExtent& e) {
    if (e.kind() != MediaExtentKind::PLAIN || e.value() > static_cast<uint64_t>(INT64_MAX) ||
        e.length > static_cast<uint64_t>(INT64_MAX) - e.value())
      return false;
    const int64_t from = static_cast<int64_t>(e.value()), to = static_cast<int64_t>(e.value() + e.length);
    return std::any_of(sure.begin(), sure.end(), [&](const UnreadStretch& s) { return s.start < to && from < s.end; });
  };
  constexpr int kMostDepth = 64;
  for (int32_t i = 0; i < scx_num_fs(scan); ++i) {
    FsContext* fs = scx_fs_at(scan, i);
    if (!fs || fs->fs_type != FS_TYPE_FAT) continue;
    NodeInfo root;
    nodeinfo_clear(&root);
    if (fs_node_info(fs, kKeyFsRoot, static_cast<int32_t>(kKeyrefPseudoByte), &root, FS_INFO_FULL) != 0) continue;
    struct Folder {
      NodeInfo node;
      std::string path;
      int depth;
    };
    std::vector<Folder> folders = {{root, "", 0}};
    while (!folders.empty() && !progress_cancel_requested()) {
      const Folder folder = std::move(folders.back());
      folders.pop_back();
      DynArray* children = dynarray_new(0, 0);
      if (children && fs_children(fs, folder.node.key, folder.node.subkey & 0xFF, children) == 0)
        for (int32_t k = 0; k < children->count; ++k) {
          const NodeInfo& child = static_cast<const NodeInfo*>(children->data)[k];
          const std::string path = folder.path + "/" + child.name;
          if (child.flags & NodeFlags::kFolder) {
            if (folder.depth < kMostDepth) folders.push_back({child, path, folder.depth + 1});
            continue;
          }
          if (child.num_data_extents <= 0) continue;
          DynArray* more = child.num_data_extents > kNodeInlineExtents
                               ? fs_node_extents(fs, child.key, child.subkey & 0xFF, FS_FORK_DATA)
                               : nullptr;
          const MediaExtent* list = more ? static_cast<const MediaExtent*>(more->data) : child.data_extents;
          const int32_t count = more ? more->count : std::min(child.num_data_extents, kNodeInlineExtents);
          for (int32_t e = 0; e < count; ++e)
            if (touches(list[e]))
              fs_name_structure(engine_error::kDeepScanBlocksUnread, "FAT", "file \"" + log_name(path) + "\"",
                                static_cast<int64_t>(list[e].value()), static_cast<int64_t>(list[e].length),
                                "it is recovered at its full size with the unreadable bytes filled, named as "
                                "incomplete with their ranges");
          dynarray_free(more);
        }
      dynarray_free(children);
    }
  }
}

// A read that failed whole over several named structures (an exFAT allocation bitmap and the
// up-case table after it) says nothing of which of them holds the bad sectors: before they are
// named, the sectors of each that are in doubt are asked alone (each once; Cancel and End
// Early stop the asking), so that only a structure whose own sectors fail is named. At most
// kMostAskedBytes are asked in one scan's end, and no more once kMostFailures of them failed:
// a drive failing everywhere is not asked sector by sector for a line's sake.
void askDoubtInStructures(Media* media, const UnreadableKey& key) {
  constexpr int64_t kMostAskedBytes = int64_t{1} << 20;
  constexpr int kMostFailures = 32;
  const int64_t start = media_get_start_pos(media), size = media_get_size(media);
  FileRecord* fp = media_get_fp(media);
  const uint32_t sector = std::max<uint32_t>(media_get_sector_size(media), 512);
  if (!fp || sector > 65536) return;
  std::vector<uint8_t> buffer(sector);
  int64_t asked = 0;
  int failures = 0;
  for (const NamedArea& area : error_list_named_areas()) {
    const int64_t from = std::max<int64_t>(area.start, 0), to = std::min(area.end, size);
    if (from >= to) continue;
    for (const UnreadableEntry& e : unreadable_entries_in(key, start + from, start + to)) {
      if (e.bad) continue;
      for (int64_t at = e.start / sector * sector; at < e.end && asked < kMostAskedBytes; at += sector) {
        if (progress_cancel_requested() || progress_end_early_requested() || failures >= kMostFailures) return;
        if (file_pread(fp, buffer.data(), static_cast<int32_t>(sector), at) != static_cast<int32_t>(sector)) ++failures;
        asked += sector;
      }
    }
  }
}

}  // namespace

void fs_settle_losses(ScanContext* scan) {
  Media* media = scan ? scx_get_media(scan) : nullptr;
  if (!scan) return;
  std::vector<UnreadStretch> unread;
  // The map knows the sectors of the file a drive or a plain image is read through; a disk
  // image's reader reads another file, whose failures its own reads report. The medium is
  // held open for the look (a scan's caller may have let it close).
  if (media && unreadable_any() && media_retain(media) == 0) {
    MediaHolder holder(media);
    const FileRecord* fp = media_get_fp(media);
    UnreadableKey key;
    if (fp && !fp->vf && fp->fd >= 0 && unreadable_key_of(fp->fd, &key)) {
      const int64_t start = media_get_start_pos(media);
      askDoubtInStructures(media, key);
      // A read that failed whole and none of whose sectors failed when asked alone (nothing
      // needed them, or they read) is a failed read all the same: what it left in doubt is
      // named. One where a sector did fail is named by that sector.
      const int64_t stop = media_get_stop_pos(media);
      const std::vector<UnreadableEntry> entries = unreadable_entries_in(key, start, stop);
      const std::vector<UnreadableRange> failed = unreadable_failed_reads_in(key, start, stop);
      for (const UnreadableEntry& r : entries) {
        if (!r.bad) {
          const auto read = std::find_if(failed.begin(), failed.end(),
                                         [&](const UnreadableRange& f) { return f.start <= r.start && r.end <= f.end; });
          if (read == failed.end() || std::any_of(entries.begin(), entries.end(), [&](const UnreadableEntry& e) {
                return e.bad && e.start < read->end && read->start < e.end;
              }))
            continue;
        }
        unread.push_back(UnreadStretch{r.start - start, r.end - start, !r.bad});
      }
    }
  }
  const bool deep = scan->scan_type != SCAN_TYPE_QUICK && scan->scan_type != SCAN_TYPE_DELETED;
  if (deep) nameFilesHolding(scan, unread);
  const char* path = media ? media_get_path(media) : nullptr;
  error_list_settle_losses(unread,
                           scan->scan_type == SCAN_TYPE_QUICK     ? "Quick scan"
                           : scan->scan_type == SCAN_TYPE_DELETED ? "Deleted-files scan"
                                                                  : "Deep scan",
                           log_name(path ? path : ""),
                           deep ? engine_error::kDeepScanBlocksUnread : engine_error::kUnreadNamedByNoStructure);
}
