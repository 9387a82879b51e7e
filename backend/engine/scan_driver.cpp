#include "backend/engine/scan_driver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "backend/file_modules/deep_scan.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/scan_context.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/rate_timer.h"
#include "common/status.h"

namespace {

std::mutex pauseMutex;
std::condition_variable pauseWake;
bool pauseRequested = false;  // guarded by pauseMutex
std::atomic<int> pauseState{kScanPauseIdle};

rate_estimator scanRate;

std::string errorText() {
  char* text = error_list_string();
  std::string result = text ? text : "";
  std::free(text);
  return result;
}

// The media's description, or the archived media's when the scan has none attached.
const char* scanMediaDescription(ScanContext* scan) {
  Media* media = scan->media ? scan->media : scan->archived_media;
  return media ? media_describe(media) : "";
}

void deleteScan(ScanContext** scan) { scx_delete(scan); }

int quickScan(ScanContext* scan, Media* media) {
  log_info("Starting quick scan for %s", media_describe(media));
  scx_begin(scan);
  progress_set_passes(2);
  const int rc = fs_quick_scan_all(scan);
  if (rc != 0) {
    if (rc != status::kCancelled) log_info("QS failed to find a filesystem on %s", media_describe(media));
    // A cancel that came from the removal of the scanned drive is reported as such, not as
    // the user's own cancel.
    const int result =
        rc == status::kCancelled && scx_has_detached_devices(scan) ? status::kDisconnected : rc;
    scx_end(scan, result);
    deleteScan(&scan);
    return result;
  }
  const int result = scan_result_status(0, scan);
  scx_end(scan, result);
  if (result == status::kCancelled) deleteScan(&scan);
  return result;
}

int deletedScan(ScanContext* scan, Media* media) {
  scx_begin(scan);
  FsContext* fs = fs_detect(scan);
  if (!fs) {
    log_info("No good filesystem found on %s", media_describe(media));
    scx_end(scan, status::kFailed);
    deleteScan(&scan);
    return status::kFailed;
  }
  log_info("Starting deleted scan for %s", media_get_path(media) ? media_get_path(media) : "");
  const int result = scan_result_status(fs_deleted_scan(fs), scan);
  scx_end(scan, result);
  if (result == status::kCancelled) deleteScan(&scan);
  return result;
}

// True when a file system of the scan found something.
bool scanHasResults(ScanContext* scan) {
  for (int32_t i = 0; i < scx_num_fs(scan); ++i)
    if (fs_node_count(scx_fs_at(scan, i)) > 0 || fs_root_child_count(scx_fs_at(scan, i)) > 0)
      return true;
  return false;
}

int deepScan(ScanContext* scan, Media* media) {
  log_push_context("TS");
  struct ContextPop {
    ~ContextPop() { log_pop_context(); }
  } contextPop;

  progress_set_passes(3);
  const int64_t size = media_get_size(media);
  const uint32_t sectorSize = media_get_sector_size(media) ? media_get_sector_size(media) : 512;
  const int64_t blocks = size / sectorSize;
  progress_push(0, size);
  progress_set_message("Preparing drive...");
  if (setup_reader(media, 0) != 0) {
    log_error("start_scan: Can't create reader for device %s: %s",
              media_get_path(media) ? media_get_path(media) : "", errorText().c_str());
    progress_pop();
    scx_end(scan, status::kFolderFailed);
    deleteScan(&scan);
    return status::kFolderFailed;
  }
  progress_pop();
  media_seek(media, 0);
  progress_set_summary("Scanned block $b of $B (phase $e of $E).");
  progress_push(0, size);
  progress_set_message("Scanned $z of $Z.");
  progress_set_blocks_total(blocks);
  progress_set_blocks(0);
  progress_set_remaining(0);
  log_info("Starting thorough scan for %s", media_describe(media));
  progress_set_end_early_allowed(1);
  scx_begin(scan);
  // The matcher runs over the scan's reconstructed-files context; without one every block is
  // read and nothing matched.
  FsContext* cbr = scan->cbr_fs;
  if (cbr) {
    cbr_attach_scan(scan);
    cbr_prepare_modules(cbr);
    cbr_begin_matching(cbr);
  }

  auto t0 = std::chrono::steady_clock::now();
  int64_t block = 0;
  int status = 0;
  bool readFailed = false;
  auto leaveLoop = [&]() {
    pauseState.store(kScanPauseIdle);
    media_stop_reader(media);
    progress_pop();
    progress_set_end_early_allowed(0);
    if (cbr) cbr_end_matching(cbr);
  };
  pauseState.store(kScanPauseScanning);
  try {
    // Whole sectors only: a partial last sector cannot be handed out as one candidate.
    while (block < blocks) {
      if (progress_cancel_requested() || progress_end_early_requested()) break;
      const uint8_t* data = nullptr;
      const int rc = media_get_max_bytes(media, &data, static_cast<int32_t>(sectorSize));
      if (rc != 0 || !data) {
        log_error("start_scan: media_get_max_bytes failed reading %s pos=%lld: %s",
                  media_get_path(media) ? media_get_path(media) : "",
                  static_cast<long long>(media->byte_pos), errorText().c_str());
        readFailed = true;
        break;
      }
      progress_set_pos(block * sectorSize);
      progress_set_blocks(block);
      progress_set_remaining(rate_estimator_update(&scanRate, static_cast<uint64_t>(block),
                                                   static_cast<uint64_t>(blocks)));
      // A sector larger than the modules' 512-byte blocks is offered as its parts.
      if (cbr) cbr_match_sectors(cbr, data, static_cast<int32_t>(sectorSize), block * sectorSize);
      if (file_write_error()) {
        status = status::kWriteFailed;
        add_error(engine_error::kScanWorkspaceWrite);
        break;
      }
      media_log_read_problems(media);
      const auto now = std::chrono::steady_clock::now();
      if (now - t0 >= std::chrono::seconds(kDeepScanCheckpointSeconds)) {
        log_info("checkpoint block: %lld", static_cast<long long>(block));
        t0 = now;
      }
      {
        std::unique_lock<std::mutex> lock(pauseMutex);
        if (pauseRequested) {
          pauseState.store(kScanPausePaused);
          pauseWake.wait(lock, [] { return !pauseRequested; });
          pauseState.store(kScanPauseScanning);
        }
      }
      ++block;
    }
  } catch (...) {
    leaveLoop();
    media_free_reader(media);
    throw;
  }
  leaveLoop();
  if (readFailed) {
    scx_end(scan, status::kFailed);
    deleteScan(&scan);
    media_free_reader(media);
    return status::kFailed;
  }

  if (!file_write_error()) {
    status = 0;
    progress_take_end_early();
    if (!progress_cancel_requested()) {
      progress_next_pass();
      status = scx_postprocess_all(scan);
      if (cbr) cbr_scan_finished(cbr);
    }
  }
  status = scan_result_status(status, scan);
  progress_set_end_early_allowed(0);
  scx_end(scan, status);
  if (status != 0) {
    if (status == status::kCancelled) deleteScan(&scan);
  } else if (!scanHasResults(scan)) {
    status = status::kFailed;
    deleteScan(&scan);
  }
  media_free_reader(media);
  return status;
}

}  // namespace

int start_scan(int32_t mediaId, int32_t scanType, storage* workspace, ScanContext** out) {
  Media* media = media_with_id(mediaId);
  if (!media) {
    log_error("media_with_id(%d) failed", mediaId);
    return status::kNoMedia;
  }
  const int64_t size = media_get_size(media);
  if (size <= 0 || media_get_sector_size(media) < 1) {
    log_error("media %s: size: %lld, block_size: %d",
              media_get_path(media) ? media_get_path(media) : "", static_cast<long long>(size),
              static_cast<int>(media_get_sector_size(media)));
    return status::kNoScan;
  }
  ScanContext* scan = scx_new(scanType, media, workspace);
  if (!scan) {
    log_error("start_scan: can't allocate new ScanContext");
    return status::kNoScanSlot;
  }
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
  if (status == 0 && out) *out = scx_slot_used(slot) ? scx_slot(slot) : nullptr;
  return status;
}

int run_scan(ScanContext* scan) {
  rate_estimator_reset(&scanRate);
  progress_set_cancel_allowed(1);
  scan->state = SCAN_STATE_RUNNING;
  file_clear_write_error();
  clear_errors();

  Media* media = scx_get_media(scan);
  const int rc = media_retain(media);
  if (rc < 0) {
    log_error("Failed to retain media: %d", rc);
    add_error(engine_error::kScanRetainMedia);
    scx_delete(&scan);
    return status::kFolderFailed;
  }
  MediaHolder holder(media);
  switch (scan->scan_type) {
    case SCAN_TYPE_QUICK:
      return quickScan(scan, media);
    case SCAN_TYPE_DELETED:
      return deletedScan(scan, media);
    default:
      return deepScan(scan, media);
  }
}

int scan_result_status(int status, ScanContext* scan) {
  if (progress_cancel_requested()) {
    if (scan && scx_has_detached_devices(scan)) {
      log_info("aborted due to media detach");
      return status::kDisconnected;
    }
    log_info("user abort");
    return status::kCancelled;
  }
  if (file_write_error()) {
    log_error("write error: %s", errorText().c_str());
    return status::kWriteFailed;
  }
  if (status != 0) {
    log_error("Failed with errors: %s (%d)", errorText().c_str(), status);
    return status;
  }
  if (n_errors() > 0) {
    log_error("Scan of %s completed with some errors: %s", scan ? scanMediaDescription(scan) : "",
              errorText().c_str());
    return 0;
  }
  log_info("Scan of %s completed with no errors.", scan ? scanMediaDescription(scan) : "");
  return 0;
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
