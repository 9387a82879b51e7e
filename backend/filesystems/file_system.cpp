#include "backend/filesystems/file_system.h"

#include <algorithm>
#include <string>
#include <vector>

#include "backend/media/media_read.h"
#include "backend/scan_store/catalog/catalog_recovery.h"
#include "common/dynarray.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/status.h"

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

void fs_report_unreadable(int code, const char* fsName, const std::string& what, int64_t position,
                          bool pastEnd, const char* consequence) {
  const std::string text = std::string(fsName ? fsName : "") + ": " + what + " could not be read: " +
                           (pastEnd ? "the medium ends before byte " : "the read at byte ") +
                           std::to_string(position) + (pastEnd ? "" : " failed") + "; " +
                           (consequence ? consequence : "");
  log_error("%s", text.c_str());
  error_list_note_loss(text);
  add_error(code);
}
