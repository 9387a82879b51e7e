// The deep-scan sequence over a medium.
#include "backend/file_modules/deep_scan_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "backend/file_modules/deep_scan.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/media/read_ahead.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/scan_context.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/failing_reads.h"
#include "common/file_layer.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/rate_timer.h"
#include "common/status.h"

namespace {

constexpr int32_t kSector = 512;

std::string errorText() {
  char* text = error_list_string();
  std::string result = text ? text : "";
  std::free(text);
  return result;
}

const char* pathOf(Media* media) { return media_get_path(media) ? media_get_path(media) : ""; }

// The reader goes on past blocks it could not read, handing them out as zeros and marking
// the last failure: each mark found becomes one of the scan's losses (what those blocks held
// is not among what the scan found), before the log's line clears it. A spot the parse phase
// reads again marks again: each is one loss however often it is met (reported holds the
// positions already named in this run). The line is the scan's own: at the scan's end, a
// stretch of the medium known to be unreadable is named anew, by what the file systems say
// it held and one such line for the rest (fs_settle_losses).
void reportUnreadBlocks(Media* media, std::set<int64_t>* reported) {
  if (!media || !media->rd || rd_has_error(media->rd) == 0) return;
  // The mark names a block of the medium's file; the report, as every scanner's, a byte of the medium.
  const int64_t position =
      std::max<int64_t>(rd_error_block(media->rd) * int64_t{media->rd->block_size} - media_get_start_pos(media), 0);
  if (reported && !reported->insert(position).second) return;
  const std::string text = error_list_loss_text("Deep scan", "blocks of " + log_name(pathOf(media)), position, false,
                                                error_list_generic_consequence(0));
  log_error("%s", text.c_str());
  error_list_note_loss_line(LossLine{text, position, position + std::max<int64_t>(media->rd->block_size, 1), true});
  add_error(engine_error::kDeepScanBlocksUnread);
}

// Offers every sector of the medium (the last one padded when partial) to the modules, in the largest pieces the reader
// hands out: 0 (at the end or when ended early), -5, -3, or -1 when a read fails.
int match_all(Media* media, FsContext* cbr, DeepScanBetweenReads betweenReads, std::set<int64_t>* reported) {
  const int64_t size = media_get_size(media);
  const uint32_t sectorSize = media_get_sector_size(media) ? media_get_sector_size(media) : 512;
  const int64_t blocks = size / sectorSize;
  const int32_t request = media_get_max_read_size(media) / kSector * kSector;
  if (request < kSector || media_seek(media, 0) != 0) return status::kFailed;
  progress_set_summary("Scanned block $b of $B (phase $e of $E).");
  progress_push(0, size);
  ProgressGuard guard;
  progress_set_message("Scanned $z of $Z.");
  progress_set_blocks_total(blocks);
  progress_set_blocks(0);
  progress_set_remaining(0);
  progress_set_end_early_allowed(1);
  rate_estimator rate;
  rate_estimator_reset(&rate);
  auto checkpoint = std::chrono::steady_clock::now();
  int64_t pos = 0;
  for (;;) {
    if (progress_cancel_requested()) return status::kCancelled;
    if (progress_end_early_requested()) return 0;
    if (pos >= size) return 0;
    const uint8_t* data = nullptr;
    int32_t count = 0;
    // The reader hands out the bytes at the read position.
    const int64_t base = media_get_byte_pos(media);
    if (media_get_bytes(media, &data, request, &count) != 0 || count <= 0 || !data) {
      // What is left is less than a sector: the medium has been read whole.
      if (base >= blocks * sectorSize) return 0;
      // The reader's thread stops filling at a cancel or end-early request, so the read that
      // waited for it comes back empty: that is the request, not a failing medium.
      if (progress_cancel_requested()) return status::kCancelled;
      if (progress_end_early_requested()) return 0;
      log_error("deep scan: reading %s at %lld failed: %s", pathOf(media),
                static_cast<long long>(base), errorText().c_str());
      return status::kFailed;
    }
    // The reader hands out whole sectors, except at the end of a medium of no whole number
    // of sectors (an image file): its last bytes are offered as a sector padded with zeros,
    // so that a file or trailer that ends there is still seen.
    const int32_t whole = count / kSector * kSector;
    cbr_match_sectors(cbr, data, whole, base);
    if (whole < count && base + count >= size) {
      uint8_t padded[kSector] = {};
      std::memcpy(padded, data + whole, static_cast<size_t>(count - whole));
      cbr_match_sectors(cbr, padded, kSector, base + whole);
    }
    pos = base + count;
    progress_set_pos(pos);
    const int64_t block = pos / sectorSize;
    progress_set_blocks(block);
    progress_set_remaining(rate_estimator_update(&rate, static_cast<uint64_t>(block),
                                                 static_cast<uint64_t>(blocks)));
    if (file_write_error()) {
      add_error(engine_error::kScanWorkspaceWrite);
      return status::kWriteFailed;
    }
    reportUnreadBlocks(media, reported);
    media_log_read_problems(media);
    const auto now = std::chrono::steady_clock::now();
    if (now - checkpoint >= std::chrono::seconds(kDeepScanCheckpointSeconds)) {
      log_info("checkpoint block: %lld", static_cast<long long>(block));
      checkpoint = now;
    }
    if (betweenReads) betweenReads();
  }
}

}  // namespace

int cbr_run_deep_scan(ScanContext* scan, DeepScanBetweenReads betweenReads, bool* endedEarlyOut) {
  if (endedEarlyOut) *endedEarlyOut = false;
  Media* media = scx_get_media(scan);
  FsContext* cbr = scan ? scan->cbr_fs : nullptr;
  if (!media || !cbr) return status::kFailed;
  if (media_retain(media) != 0) return status::kFailed;
  log_info("Starting thorough scan for %s", media_describe(media));
  progress_set_passes(3);
  // The file systems' modules first look for their volumes (on a slow drive a long while):
  // the phase says so before the matching names its blocks.
  progress_set_summary(NVLocalizedString("Looking for volumes (phase $e of $E).").c_str());
  cbr_attach_scan(scan);
  scx_begin(scan);
  cbr_prepare_modules(cbr);
  cbr_begin_matching(cbr);
  file_clear_write_error();
  progress_set_message("Preparing drive...");
  int rc = 0;
  std::set<int64_t> reported;  // the unread spots named so far
  // The reader fills its buffers on a thread of its own, so that matching never waits for
  // a read (from the page cache that copy costs about as much as matching the bytes). A
  // medium that its buffers hold whole leaves that thread nothing to read ahead of: starting
  // and joining it would cost more than the reads.
  const uint32_t sector = media_get_sector_size(media) ? media_get_sector_size(media) : kSector;
  const int64_t ring = int64_t(sector) * kMediaSectorsPerBuffer * kMediaReaderBuffers;
  const int32_t readAhead = media_get_size(media) > ring ? 1 : 0;
  if (setup_reader(media, readAhead) != 0) {
    log_error("deep scan: can't create a reader for %s: %s", pathOf(media), errorText().c_str());
    rc = status::kFolderFailed;
  } else {
    rc = match_all(media, cbr, betweenReads, &reported);
  }
  // Where the block scan stopped: the medium's bytes before it were read.
  const int64_t reached = media_get_byte_pos(media);
  progress_set_end_early_allowed(0);
  // The blocks' count went with the matching's step: what follows works on what was found.
  progress_set_summary(NVLocalizedString("Processing what was found (phase $e of $E).").c_str());
  // The parse phase jumps from file to file: each jump would hand the reading to the
  // producer thread and wait for it, a pair of thread switches per file for a buffer that
  // the scanning thread reads as fast itself. From here on it reads for itself.
  if (readAhead) media_stop_reader(media);
  cbr_end_matching(cbr);
  if (rc == 0 && !progress_cancel_requested()) {
    const bool endedEarly = progress_take_end_early();
    if (endedEarlyOut) *endedEarlyOut = endedEarly;
    progress_next_pass();
    // Ended early, the phases that follow work on what was found and ask the drive nothing
    // alone: a read of theirs stops before a sector that failed or is in doubt, and before one
    // of its own that fails, as at the end of the data. Asking those sectors one by one would
    // cost a failing drive seconds each, for a person who asked the scan to end. Of a drive
    // that failed a read, they read only what the block scan read: past it any read may fail.
    std::optional<FailingReadsProbe> onlyLooking;
    std::optional<FailingReadsReach> onlyWhatWasRead;
    if (endedEarly) {
      onlyLooking.emplace();
      const int32_t kind = media->kind;
      if (media->fp && (kind == MEDIA_KIND_FILE || kind == MEDIA_KIND_DISK || kind == MEDIA_KIND_PARTITION))
        onlyWhatWasRead.emplace(media->fp->fd, media_get_start_pos(media) + reached);
    }
    rc = scx_postprocess_all(scan);
    if (rc == 0 && progress_cancel_requested()) rc = status::kCancelled;
    if (rc == 0) cbr_scan_finished(cbr);
  } else if (rc == 0) {
    rc = status::kCancelled;
  }
  reportUnreadBlocks(media, &reported);
  media_log_read_problems(media);
  media_free_reader(media);
  media_release(media);
  return rc;
}
