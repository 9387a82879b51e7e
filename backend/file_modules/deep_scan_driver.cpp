// The deep-scan sequence over a medium.
#include "backend/file_modules/deep_scan_driver.h"

#include "backend/file_modules/deep_scan.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/scan_context.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"

namespace {

constexpr int32_t kSector = 512;

// Offers every whole sector of the medium to the modules: 0, -5, -3 or -1.
int match_all(Media* media, FsContext* cbr) {
  if (media_seek(media, 0) != 0) return -1;
  const int64_t size = media_get_size(media);
  progress_push(0, size);
  ProgressGuard guard;
  file_clear_write_error();
  const int32_t request = media_get_max_read_size(media) / kSector * kSector;
  if (request < kSector) return -1;
  for (;;) {
    if (progress_cancel_requested()) return status::kCancelled;
    if (progress_end_early_requested()) return 0;
    const uint8_t* data = nullptr;
    int32_t count = 0;
    // The reader hands out the bytes at the read position.
    const int64_t base = media_get_byte_pos(media);
    if (media_get_bytes(media, &data, request, &count) != 0 || count <= 0) break;
    // The reader hands out whole sectors; a shorter tail at the end of the medium holds no
    // sector of its own.
    cbr_match_sectors(cbr, data, count, base);
    progress_set_pos(base + count);
    if (file_write_error()) return -3;
  }
  return 0;
}

}  // namespace

int cbr_run_deep_scan(ScanContext* scan) {
  Media* media = scx_get_media(scan);
  FsContext* cbr = scan ? scan->cbr_fs : nullptr;
  if (!media || !cbr) return -1;
  cbr_attach_scan(scan);
  scx_begin(scan);
  cbr_prepare_modules(cbr);
  cbr_begin_matching(cbr);
  if (media_retain(media) != 0) {
    cbr_end_matching(cbr);
    return -1;
  }
  int rc = setup_reader(media, 0);
  if (rc == 0) rc = match_all(media, cbr);
  cbr_end_matching(cbr);
  if (rc == 0 && !progress_cancel_requested()) {
    progress_take_end_early();
    rc = scx_postprocess_all(scan);
    if (rc == 0 && progress_cancel_requested()) rc = status::kCancelled;
    if (rc == 0) cbr_scan_finished(cbr);
  } else if (rc == 0) {
    rc = status::kCancelled;
  }
  media_log_read_problems(media);
  media_free_reader(media);
  media_release(media);
  return rc;
}
