// Matching saved scans to attached media: see media_attach.h.
#include "backend/scan_store/media_attach.h"

#include <strings.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "backend/media/media.h"
#include "backend/scan_store/archive.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/media_archive.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/log_file.h"
#include "common/notifications.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/storage.h"

namespace {

const char* describe(Media* media) { return media ? media_describe(media) : "(none)"; }

bool sameText(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

bool sameTextNoCase(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// The first used slot whose attached media satisfies the predicate, or null.
template <class Predicate>
ScanContext* firstAttachedSlot(Predicate matches) {
  for (int32_t slot = 1; slot <= kScanSlotCount; ++slot) {
    if (!scx_slot_used(slot)) continue;
    ScanContext* scan = scx_slot(slot);
    if (scan && scan->media && matches(scan->media)) return scan;
  }
  return nullptr;
}

} // namespace

int32_t scx_detach_path(const char* path) {
  if (!path) return 0;
  int32_t detached = 0;
  for (int32_t slot = 1; slot <= kScanSlotCount; ++slot) {
    if (!scx_slot_used(slot)) continue;
    ScanContext* scan = scx_slot(slot);
    if (!scan || !scan->media || !sameTextNoCase(media_get_path(scan->media), path)) continue;
    log_info("%s is gone: scan %d detached", log_name(path).c_str(), slot);
    scx_detach_media(scan);
    ++detached;
  }
  return detached;
}

void scx_propagate_media(ScanContext* scan) {
  if (!scan) return;
  char folder[64];
  scx_slot_folder_name(scan->slot, folder, sizeof folder);
  for (int32_t i = 0; i < scx_num_fs(scan); ++i) {
    FsContext* fs = scx_fs_at(scan, i);
    if (!fs) continue;
    if (fs->media && fs->media != scan->media) {
      // media_describe keeps its text in the record, so the two texts never collide.
      log_info("%s %s replaced media %s with %s", folder, fs->short_name, describe(fs->media),
               describe(scan->media));
    } else if (!fs->media && scan->media) {
      log_info("%s %s attached media %s", folder, fs->short_name, describe(scan->media));
    }
    fs->media = scan->media;
  }
}

bool scx_match_media(ScanContext* scan) {
  if (!scan || !scan->archived_media) return false;
  DynArray* candidates = media_find_matching(scan->archived_media, kMediaMatchLevel, 1);
  const int32_t count = candidates ? candidates->count : 0;
  const MediaMatch* matches = candidates ? static_cast<const MediaMatch*>(candidates->data) : nullptr;
  bool changed = false;

  if (count == 0 || !matches) {
    log_info("No media matches for %s at %f level", describe(scan->archived_media),
             kMediaMatchLevel);
    scan->media_match = MEDIA_MATCH_NOT_ATTACHED;
    // The chosen media is gone: the choice no longer holds, and the scan must be able to
    // attach again by itself once its drive is back.
    scan->media_pinned = false;
    if (scan->media) {
      scan->media = nullptr;
      scx_propagate_media(scan);
      changed = true;
    }
    scan->match_score = 0;
  } else {
    const MediaMatch& best = matches[0];
    log_info("Media %s matched %s with score %d/%d", describe(scan->archived_media),
             describe(best.media), media_score_points(best.score), media_score_maximum(best.score));
    if (count > 1) {
      log_info("Match was ambiguous.  Other matching at %f level:", kMediaMatchLevel);
      for (int32_t i = 1; i < count; ++i) {
        log_info("  %s with score %d/%d", describe(matches[i].media),
                 media_score_points(matches[i].score), media_score_maximum(matches[i].score));
      }
    }
    const int32_t state = count == 1 ? MEDIA_MATCH_UNIQUE : MEDIA_MATCH_AMBIGUOUS;
    if ((scan->media_match != state || scan->media != best.media) && !scan->media_pinned) {
      scan->media_match = state;
      scan->media = best.media;
      scx_propagate_media(scan);
      changed = true;
    }
    scan->match_score = static_cast<uint32_t>(best.score);
  }
  dynarray_free(candidates);
  return changed;
}

DynArray* scx_match_all_media() {
  DynArray* changes = dynarray_alloc();
  if (!changes) return nullptr;
  changes->elem_size = static_cast<int32_t>(sizeof(MediaAttachChange));
  for (int32_t slot = 1; slot <= kScanSlotCount; ++slot) {
    if (!scx_slot_used(slot)) continue;
    ScanContext* scan = scx_slot(slot);
    if (!scan || !scan->archived_media) continue;
    if (!scx_match_media(scan)) continue;
    MediaAttachChange change;
    change.slot = slot;
    change.scan_state = scan->state;
    change.media_match = scan->media_match;
    dynarray_push(changes, &change);
  }
  return changes;
}

std::vector<std::string> scx_unattached_media_paths() {
  std::vector<std::string> paths;
  for (int32_t slot = 1; slot <= kScanSlotCount; ++slot) {
    if (!scx_slot_used(slot)) continue;
    ScanContext* scan = scx_slot(slot);
    if (!scan || scan->media || !scan->archived_media) continue;
    const std::string& path = scan->archived_media->archived_path;
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
}

int scx_set_media(ScanContext* scan, Media* media) {
  if (!scan) return status::kNoScan;
  scan->media = media;
  scan->media_match = MEDIA_MATCH_UNIQUE;
  scan->media_pinned = true;
  scx_propagate_media(scan);
  notify_post("scans_changed", nullptr);
  return status::kOk;
}

void scx_detach_media(ScanContext* scan) {
  if (!scan || !scan->media) return;
  // The copy goes through an archive, exactly as a saved scan keeps it, so that it matches
  // later like the media of a loaded scan.
  char name[64];
  std::snprintf(name, sizeof name, "scx_tmp_ar_%p", static_cast<void*>(scan));
  Media* copy = nullptr;
  int rc = status::kFailed;
  if (scan->folder) {
    Archive* writer = archive_new_in(scan->folder, name, ARCHIVE_WRITE);
    if (writer) {
      rc = media_archive(scan->media, writer, 0);
      archive_free(&writer);
    }
    if (rc == 0) {
      Archive* reader = archive_new_in(scan->folder, name, ARCHIVE_READ);
      rc = reader ? media_unarchive(reader, &copy) : status::kFailed;
      archive_free(&reader);
    }
    storage_delete(scan->folder, name);
  }
  if (rc == 0 && copy) {
    media_free(&scan->archived_media);
    scan->archived_media = copy;
    scan->media_match = MEDIA_MATCH_NOT_ATTACHED;
  } else {
    if (copy) media_free(&copy);
    scan->media_match = MEDIA_MATCH_NONE;
  }
  scan->media = nullptr;
}

bool scx_detach_device(const char* device_path, int32_t kind) {
  if (!device_path) return false;
  if (kind == SCX_DETACH_RAID_SET) {
    ScanContext* scan = firstAttachedSlot([&](Media* m) {
      return media_get_kind(m) == MEDIA_KIND_RAID_SET && sameText(media_get_name(m), device_path);
    });
    scx_detach_media(scan);
    return false;
  }
  if (kind == SCX_DETACH_FILE) {
    ScanContext* scan = firstAttachedSlot([&](Media* m) {
      return media_get_kind(m) == MEDIA_KIND_FILE && sameText(media_get_path(m), device_path);
    });
    scx_detach_media(scan);
    return false;
  }

  auto onDevice = [&](Media* m) { return sameTextNoCase(media_get_path(m), device_path); };
  ScanContext* current = scx_current();
  // Whether the running scan reads from the removed drive, asked before any slot loses
  // its media (the running scan may be the one detached below).
  const bool currentOnDevice = current && current->media && onDevice(current->media);
  ScanContext* scan = firstAttachedSlot(onDevice);
  scx_detach_media(scan);
  // Only the scan that reads from the removed drive is stopped; a scan of another drive
  // goes on when a saved scan of this one loses its media.
  if (scan && progress_busy() && currentOnDevice) {
    progress_request_cancel();
    scx_add_detached_device(current, device_path);
    return true;
  }
  return false;
}
