#include "backend/engine/scan_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "backend/file_modules/deep_scan_driver.h"
#include "backend/filesystems/file_system.h"
#include "backend/media/diskimage/disk_image_file.h"
#include "backend/media/media.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/failing_reads.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"

namespace {

std::mutex pauseMutex;
std::condition_variable pauseWake;
bool pauseRequested = false;  // guarded by pauseMutex
std::atomic<int> pauseState{kScanPauseIdle};
// Milliseconds the running deep scan has been held; touched by its thread only.
int64_t heldMs = 0;

// Holds a deep scan between two reads while a pause is requested, and counts how long: the
// wait is no part of the scan's duration.
void holdWhilePaused() {
  std::unique_lock<std::mutex> lock(pauseMutex);
  if (!pauseRequested) return;
  pauseState.store(kScanPausePaused);
  const auto held = std::chrono::steady_clock::now();
  pauseWake.wait(lock, [] { return !pauseRequested; });
  heldMs += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - held).count();
  pauseState.store(kScanPauseScanning);
}

// A medium whose partition map could not be read is scanned at the places partitions
// usually begin (partition_map.h): the scan names the lost map among its losses, with what
// it found without it, so that it ends as one that completed with errors, not as if the
// medium held no volume worth a word. The line names the map's sector, which the scan's end
// then does not name again as blocks of no structure.
// foundNone: report the map only when no volume was found at those places; otherwise only
// when one was. A medium with no volume at the usual places is scanned as one volume, which
// may lie at its start (a FAT32 or APFS volume without a map): the line then waits for that
// scan, and goes unsaid where the volume's own line names the sector and what served it.
void reportLostPartitionMap(Media* media, bool foundNone) {
  const PartitionTable* table = media_get_partition_table(media);
  if (!table || table->unreadable_at < 0) return;
  const size_t found = table->entries.size();
  if ((found == 0) != foundNone) return;
  if (foundNone) {
    const std::vector<LossLine> lines = error_list_loss_lines();
    if (std::any_of(lines.begin(), lines.end(), [&](const LossLine& line) {
          return !line.generic && line.start <= table->unreadable_at && table->unreadable_at < line.end;
        }))
      return;
  }
  const std::string path = media_get_path(media) ? media_get_path(media) : "";
  const std::string consequence =
      found == 0 ? std::string("no volume was found where partitions usually begin; a deep scan finds the volumes "
                               "the map held")
                 : std::to_string(found) + (found == 1 ? " volume was" : " volumes were") +
                       " found where partitions usually begin and are scanned; a deep scan finds any other";
  fs_report_unreadable(engine_error::kPartitionMapUnreadable, "Partition map", "the partition map of " + log_name(path),
                       table->unreadable_at, std::max<int64_t>(media_get_sector_size(media), 1), false,
                       consequence.c_str());
}

// What the medium's own structures below its volumes lost, named in every scan of it: the
// parts of its partition map that another copy served, and the structures of the disk image
// it is read through (a VMDK grain table, a VDI block map) that could not be read when the
// image was opened.
void reportSourceStructures(Media* media) {
  if (!media) return;
  const std::string path = media_get_path(media) ? media_get_path(media) : "";
  if (const PartitionTable* table = media_get_partition_table(media)) {
    for (const PartitionMapServed& part : table->served)
      fs_report_served("Partition map", part.what + " of " + log_name(path), part.at, part.length, part.servedBy);
    for (const PartitionMapServed& part : table->named)
      fs_name_structure(engine_error::kUnreadServedOtherwise, "Partition map", part.what + " of " + log_name(path),
                        part.at, part.length, part.servedBy + ", nothing lost");
  }
  const auto* image = dynamic_cast<const VirtualFileDiskImage*>(media->image_file.get());
  if (!image) return;
  const uint64_t sectorSize = image->image()->sectorSize();
  const int64_t start = media_get_start_pos(media), size = media_get_size(media);
  for (const NV::ImageStructureLoss& loss : image->image()->structureLosses()) {
    if (!loss.servedBy.empty()) {
      const std::string text =
          error_list_loss_text(loss.format, loss.what, static_cast<int64_t>(loss.filePosition), false,
                               loss.servedBy + ", nothing lost");
      log_warning("%s", text.c_str());
      // Its place is a byte of the image's file, not of the medium: it names none there.
      error_list_note_loss_line(LossLine{text, -1, -1, false});
      add_error(engine_error::kUnreadServedOtherwise);
      continue;
    }
    // The medium's bytes the structure maps, which now read as unreadable: named by this
    // line alone. A partition of the image hears only of what lies in it.
    const int64_t from = static_cast<int64_t>(loss.lost.first * sectorSize) - start;
    const int64_t to = static_cast<int64_t>((loss.lost.first + loss.lost.count) * sectorSize) - start;
    if (loss.lost.count != 0 && (to <= 0 || from >= size)) continue;
    const int64_t at = std::max<int64_t>(from, 0), end = std::min(to, size);
    const std::string consequence =
        loss.lost.count == 0 ? std::string("it maps none of the disk's sectors")
                             : "the " + std::to_string(end - at) + " bytes of the disk it maps from byte " +
                                   std::to_string(at) +
                                   " read as unreadable; a found file whose data lie there is recovered without them";
    const std::string text =
        error_list_loss_text(loss.format, loss.what, static_cast<int64_t>(loss.filePosition), false, consequence);
    log_error("%s", text.c_str());
    error_list_note_loss_line(LossLine{text, loss.lost.count != 0 ? at : -1, loss.lost.count != 0 ? end : -1, false});
    add_error(engine_error::kImageMapUnreadable);
  }
}

int quickScan(ScanContext* scan, Media* media) {
  log_info("Starting quick scan for %s", media_describe(media));
  scx_begin(scan);
  reportSourceStructures(media);
  reportLostPartitionMap(media, false);
  progress_set_passes(2);
  int rc = fs_quick_scan_all(scan);
  // Cancelled, whatever the scanner that was stopped made of its failed read.
  if (rc != 0 && progress_cancel_requested()) rc = status::kCancelled;
  reportLostPartitionMap(media, true);
  fs_settle_losses(scan);
  if (rc == 0) return scx_conclude(scan, 0, false);
  if (rc != status::kCancelled) log_info("QS failed to find a filesystem on %s", media_describe(media));
  return scx_abandon(scan, rc);
}

int deletedScan(ScanContext* scan, Media* media) {
  scx_begin(scan);
  reportSourceStructures(media);
  FsContext* fs = fs_detect(scan);
  if (!fs) {
    log_info("No good filesystem found on %s", media_describe(media));
    fs_settle_losses(scan);
    return scx_abandon(scan, status::kFailed);
  }
  log_info("Starting deleted scan for %s", log_name(media_get_path(media) ? media_get_path(media) : "").c_str());
  // As a deep scan: one that failed or found nothing is not kept as a finished, empty scan
  // (the file systems without a deleted-files scan of their own fail at once).
  const int rc = fs_deleted_scan(fs);
  fs_settle_losses(scan);
  return scx_conclude(scan, rc, true);
}

// A deep scan runs the deep-scan sequence of the file-module layer, held between reads by
// the pause. A medium that could not be read leaves nothing worth keeping; a deep scan that
// found nothing is not kept either.
int deepScan(ScanContext* scan) {
  log_push_context("TS");
  struct ContextPop {
    ~ContextPop() { log_pop_context(); }
  } contextPop;
  struct PauseIdle {
    PauseIdle() { pauseState.store(kScanPauseScanning); }
    ~PauseIdle() { pauseState.store(kScanPauseIdle); }
  };
  int rc = 0;
  bool endedEarly = false;
  heldMs = 0;
  reportSourceStructures(scx_get_media(scan));
  {
    PauseIdle scanning;
    rc = cbr_run_deep_scan(scan, holdWhilePaused, &endedEarly);
  }
  scan->paused_ms = heldMs;
  {
    // Ended early, the lines that close the scan ask the drive nothing alone either: what its
    // reads left in doubt is named as such, not asked sector by sector of a failing drive.
    std::optional<FailingReadsProbe> onlyLooking;
    if (endedEarly) onlyLooking.emplace();
    fs_settle_losses(scan);
  }
  if (heldMs > 0) log_info("The scan was held paused for %lld ms", static_cast<long long>(heldMs));
  if (rc == status::kFolderFailed || rc == status::kFailed) return scx_abandon(scan, rc);
  return scx_conclude(scan, rc, true);
}

}  // namespace

int start_scan(int32_t mediaId, int32_t scanType, storage* workspace, ScanContext** out,
               const std::string& mediaTitle) {
  // A scan refused before it runs (no such medium, no free slot) must not hand on the
  // errors and losses of the scan before it to whoever reads them at its end.
  clear_errors();
  Media* media = media_with_id(mediaId);
  if (!media) {
    log_error("media_with_id(%d) failed", mediaId);
    return status::kNoMedia;
  }
  const int64_t size = media_get_size(media);
  if (size <= 0 || media_get_sector_size(media) < 1) {
    log_error("media %s: size: %lld, block_size: %d",
              log_name(media_get_path(media) ? media_get_path(media) : "").c_str(), static_cast<long long>(size),
              static_cast<int>(media_get_sector_size(media)));
    return status::kNoScan;
  }
  ScanContext* scan = scx_new(scanType, media, workspace);
  if (!scan) {
    log_error("start_scan: can't allocate new ScanContext");
    return status::kNoScanSlot;
  }
  if (!mediaTitle.empty()) scx_set_media_title(scan, mediaTitle.c_str());
  const int32_t slot = scan->slot;
  int status = 0;
  try {
    status = run_scan(scan);
  } catch (...) {
    // A scanner that throws leaves its scan half made: it goes, and the caller hears why.
    if (scx_slot_used(slot) && scx_slot(slot) == scan) {
      scx_end(scan, status::kFailed);
      scx_delete(&scan);
    }
    throw;
  }
  // run_scan deletes the scans it fails; the slot tells whether this one is still there.
  ScanContext* kept = scx_slot_used(slot) && scx_slot(slot) == scan ? scan : nullptr;
  // A scan that stays says, also after a restart, that it could not read all of its source.
  if (kept && !scx_note_losses(kept, error_list_loss_total()))
    log_warning("Could not note the losses of the scan in slot %d", slot);
  if (status == 0 && out) *out = kept;
  return status;
}

int run_scan(ScanContext* scan) {
  progress_set_cancel_allowed(1);
  scan->state = SCAN_STATE_RUNNING;
  file_clear_write_error();
  clear_errors();
  // A drive that stopped answering in an earlier run is asked again: it may be back.
  failing_forget_gone();

  Media* media = scx_get_media(scan);
  const int rc = media_retain(media);
  if (rc < 0) {
    log_error("Failed to retain media: %d", rc);
    add_error(engine_error::kScanRetainMedia);
    scx_delete(&scan);
    return status::kFolderFailed;
  }
  MediaHolder holder(media);
  // A drive that stops answering ends the scan at once, as a cancel would, but named.
  FailingGoneStops goneStops;
  int result = 0;
  switch (scan->scan_type) {
    case SCAN_TYPE_QUICK:
      result = quickScan(scan, media);
      break;
    case SCAN_TYPE_DELETED:
      result = deletedScan(scan, media);
      break;
    default:
      result = deepScan(scan);
      break;
  }
  if (FailingDriveGone gone; failing_drive_gone(&gone)) {
    log_error("The scan stopped: %s", failing_gone_text(gone.at).c_str());
    error_list_note_failure(failing_gone_text(gone.at));
    return status::kDisconnected;
  }
  return result;
}

void scan_request_pause() {
  std::lock_guard<std::mutex> lock(pauseMutex);
  pauseRequested = true;
  pauseWake.notify_all();
}

void scan_resume() {
  std::lock_guard<std::mutex> lock(pauseMutex);
  pauseRequested = false;
  pauseWake.notify_all();
}

int scan_pause_state() { return pauseState.load(); }

void scan_set_pause_state(int state) { pauseState.store(state); }
