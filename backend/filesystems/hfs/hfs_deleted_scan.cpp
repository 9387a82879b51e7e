/*
 * Searches the free space of one HFS or HFS+ volume for recognisable file contents.
 * start_deleted_scan drives the work: the volume's bitmap becomes the work file "alloc", an
 * iterator over that file yields the free units, and hfs_match_free_blocks feeds their bytes to
 * the scan's matcher context. After matching, records from the copied HFS+ journal may fill a
 * catalog, and only then does the parse phase run. The medium's reader is dropped before matching
 * and made again for parsing. Failures travel as negative statuses, while cancel and end-early
 * requests are read from the progress state.
 */
#include "backend/filesystems/hfs/hfs_deleted_scan.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/file_modules/deep_scan.h"
#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/alloc_bitmap.h"
#include "backend/filesystems/hfs/hfs_alloc_file.h"
#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_journal.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/filesystems/hfs/hfs_scan_state.h"
#include "backend/filesystems/hfs/hfs_volume.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/scan_context.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/storage.h"

namespace {

constexpr int32_t kUnit = 512;
// Units read in one piece at most.
constexpr int32_t kRunUnits = 128;

// The string from error_list_string belongs to this function, which copies and frees it; null
// becomes an empty text.
std::string errorText() {
  char* text = error_list_string();
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

const char* pathOf(Media* media) {
  const char* path = media_get_path(media);
  return path ? path : "";
}

// The first found volume of the context's kind: its header position, or -1.
int64_t volumeHeader(HfsFsContext* ctx, bool hfsPlus) {
  // The bitmap decides which blocks get read, so a failed check refuses the scan before any header
  // is looked up.
  if (hfs_ncc_check(ctx) != 0) {
    add_error(hfsPlus ? engine_error::kHfspAllocNotTrusted : engine_error::kHfsAllocNotTrusted);
    log_error("Problems with file system, alloc file not trustworthy");
    return -1;
  }
  HfsScanState* s = hfs_scan_state(ctx);
  for (int i = 0; s && i < s->ncc_n_volumes && i < kHfsNccMaxVolumes; ++i) {
    // Type 1 is HFS+ and 0 is HFS. An entry with a negative position is passed over, so a later
    // volume of the same kind can still be chosen.
    if (s->ncc_vol_type[i] == (hfsPlus ? 1 : 0) && s->ncc_vh_pos[i] >= 0) return s->ncc_vh_pos[i];
  }
  add_error(hfsPlus ? engine_error::kHfspAllocNoHeader : engine_error::kHfsAllocNoHeader);
  log_error(hfsPlus ? "Can't find HFS+ volume header" : "Can't find HFS volume header");
  return -1;
}

}  // namespace

// Keeps one position of look-ahead: next holds the first free position not yet taken, so the unit
// that ends one run starts the following one. Positions must ascend, because the first unit at or
// past end stops the walk.
int hfs_match_free_blocks(HfsFsContext* ctx, FsContext* cbr, AllocIterator* it, int64_t first, int64_t end) {
  Media* media = ctx ? ctx->common.media : nullptr;
  if (!media || !cbr || !it) return -1;
  std::vector<uint8_t> buffer(static_cast<size_t>(kRunUnits) * kUnit);
  int64_t done = 0;
  int64_t next = alloc_iter_next(it);
  while (next >= 0) {
    if (progress_cancel_requested() || progress_end_early_requested()) break;
    const int64_t unit = next / kUnit;
    // The iterator yields byte positions on the medium: 1048576 is unit 2048. Units before first
    // are skipped without ending the walk.
    if (unit < first) {
      next = alloc_iter_next(it);
      continue;
    }
    if (unit >= end) break;
    // A run of free units that lie back to back, read in one piece.
    const int64_t runStart = next;
    int32_t units = 1;
    next = alloc_iter_next(it);
    // With runStart 1048576 and two units gathered, only 1049600 extends the run. A free stretch
    // longer than 128 units (65536 bytes, the buffer's size) is split, its next unit opening a new
    // run.
    while (units < kRunUnits && next == runStart + int64_t{units} * kUnit && next / kUnit < end) {
      ++units;
      next = alloc_iter_next(it);
    }
    const int32_t bytes = units * kUnit;
    if (media_seek(media, runStart) != 0) {
      log_error("start_deleted_scan: media_get_max_bytes failed reading %s pos=%lld: %s", pathOf(media),
                static_cast<long long>(runStart), errorText().c_str());
      return -1;
    }
    int32_t got = 0;
    // A read may deliver less than asked, so pieces are gathered until the run is full; a run that
    // stays incomplete is not matched at all.
    while (got < bytes) {
      const int n = media_read(media, buffer.data() + got, bytes - got);
      if (n <= 0) break;
      got += n;
    }
    if (got != bytes) {
      log_error("start_deleted_scan: media_get_max_bytes failed reading %s pos=%lld: %s", pathOf(media),
                static_cast<long long>(runStart + got), errorText().c_str());
      return got < 0 ? got : -34;
    }
    for (int32_t k = 0; k < units; ++k) {
      if (progress_cancel_requested() || progress_end_early_requested()) return 0;
      // The position counts bytes of free units handled, to suit the total pushed by the caller,
      // while the block number is the place on the medium. The third free unit, lying at unit
      // 5000, reports 1024 and 5000.
      progress_set_pos(int64_t{kUnit} * done);
      progress_set_blocks(unit + k);
      cbr_match(cbr, buffer.data() + int64_t{k} * kUnit, kUnit, runStart + int64_t{k} * kUnit);
      if (file_write_error()) {
        add_error(engine_error::kScanWorkspaceWrite);
        return -3;
      }
      ++done;
    }
  }
  return 0;
}

// Until the medium is retained, each early exit after the first progress_push has to pop that
// level and free "alloc" if it is open. After that, control runs on to the shared release at the
// end.
int start_deleted_scan(FsContext* fs) {
  // The cast relies on the FsContext being the start of the HfsFsContext.
  auto* ctx = reinterpret_cast<HfsFsContext*>(fs);
  ScanContext* scan = fs ? fs->scan : nullptr;
  Media* media = fs ? fs->media : nullptr;
  FsContext* cbr = scan ? scan->cbr_fs : nullptr;
  if (!ctx || !media || !cbr || !fs->storage) return -1;
  const bool hfsPlus = fs->subtype == 2;
  if (!hfsPlus && fs->subtype != 1) {
    log_error("Can't make hfs allocation file.");
    return -1;
  }

  progress_set_summary(NVLocalizedString("Preparing scan...").c_str());
  progress_push(0, -1);
  progress_set_message(NVLocalizedString("Creating allocation file").c_str());
  int32_t blockSize = 0;
  int64_t first = 0, end = 0;
  const int64_t header = volumeHeader(ctx, hfsPlus);
  int rc = header < 0 ? -1
           : hfsPlus  ? hfsp_make_alloc_file_at(ctx, header, &blockSize, &first, &end)
                      : hfss_make_alloc_file_at(ctx, header, &blockSize, &first, &end);
  if (rc != 0) {
    progress_pop();
    log_error("Can't make hfs allocation file.");
    return rc;
  }
  // HFS+: the journal's copy, whose catalog records become the items of "Files from Journal".
  HfsScanState* state = hfs_scan_state(ctx);
  // A journal that cannot be copied does not stop the scan; only the journal's items are left out.
  const bool journalCopied =
      hfsPlus && state && state->journal_pos > 0 && hfs_copy_journal(ctx, state->journal_pos, "j0") == 0;
  // Nothing past the medium's end is read, whatever the header claims.
  end = std::min(end, media_get_size(media) / kUnit);
  FileRecord* alloc = storage_open(fs->storage, "alloc", "rb", FILE_KIND_STREAM);
  if (!alloc) {
    progress_pop();
    log_error("Can't open allocation file");
    return -1;
  }
  AllocIterator it;
  // The volume's start in bytes becomes units of the medium, the same measure as end.
  const int64_t base = (hfsPlus ? ctx->hfsp_start : ctx->hfs_start) / kUnit;
  if (alloc_iter_init(&it, alloc, blockSize, kUnit, base, end) != 0) {
    file_free(&alloc);
    progress_pop();
    log_error("Can't open allocation file");
    return -1;
  }
  if (media_retain(media) != 0) {
    log_error("start_deleted_scan: Can't create reader for device %s: %s", pathOf(media), errorText().c_str());
    file_free(&alloc);
    progress_pop();
    return -1;
  }
  // Matching reads straight from the medium; the parse phase uses the reader made after it.
  media_free_reader(media);
  progress_pop();

  int64_t freeUnits = 0, unused = 0;
  progress_set_message(NVLocalizedString("Loading allocation file").c_str());
  // This total only scales the progress display. A count that fails or finds nothing is replaced
  // by the size of the whole range, which keeps the total positive.
  if (alloc_iter_count_free(&it, end, end, &freeUnits, &unused) == -5) freeUnits = -1;
  if (freeUnits <= 0) freeUnits = end - first + 1;

  progress_set_passes(3);
  progress_push(0, int64_t{kUnit} * freeUnits);
  progress_set_summary(NVLocalizedString("Scanned $z of $Z (phase $e of $E).").c_str());
  progress_set_message(NVLocalizedString("Scanned block $b of $B").c_str());
  progress_set_blocks_total(end);

  cbr_attach_scan(scan);
  cbr_prepare_modules(cbr);
  abl_add_k2_bs_offset(ctx->abl_table, "Deletedscan", 0x00640064, blockSize,
                       hfsPlus ? ctx->hfsp_start : ctx->hfs_start);
  progress_set_end_early_allowed(1);
  rc = cbr_begin_matching(cbr);
  if (rc == 0) rc = hfs_match_free_blocks(ctx, cbr, &it, first, end);
  progress_pop();
  progress_set_end_early_allowed(0);
  // Runs even when matching failed or never began; "alloc" is freed only now because the iterator
  // was reading from it.
  cbr_end_matching(cbr);
  file_free(&alloc);

  // Catches a write error that matching did not return itself, such as one raised while it was
  // being ended.
  if (rc == 0 && file_write_error()) rc = -3;
  bool journalPass = false;
  if (rc == 0 && journalCopied) {
    // The catalog is made only for the journal's items: without them the context keeps none.
    if (fs->mode != kWorkClosed && fs->mode != kWorkCreate) hfs_close_thread_files(ctx);
    // Failing to create the catalog adds an error but leaves rc at 0, so the matched spans are
    // still parsed.
    if (hfs_set_work_mode(ctx, kWorkCreate) != 0) {
      hfs_close_work_files(ctx);
      add_error(engine_error::kHfsJournalCatalog);
    } else if (hfs_parse_journal_file(ctx, "j0") == 0) {
      ctx->journal_items = 1;
      const int written = cat_write_synthetic_folder(ctx, NVLocalizedString("Files from Journal").c_str(),
                                                     kHfsIdCatalog, kHfsIdRoot);
      // Unlike the failures above, a folder that cannot be written ends the scan: rc turns
      // negative and the parse phase is skipped.
      if (written < 0) {
        add_error(engine_error::kHfsJournalFolder);
        rc = written;
      } else {
        journalPass = true;
      }
    }
  }
  if (rc == 0) {
    progress_take_end_early();
    // Ending early keeps rc at 0 and goes on to parse what was matched so far; only a cancel gives
    // -5.
    if (progress_cancel_requested()) {
      rc = -5;
    } else {
      progress_next_pass();
      if (setup_reader(media, 0) != 0) {
        log_error("start_deleted_scan: Can't create reader for device %s: %s", pathOf(media), errorText().c_str());
        rc = -1;
      } else {
        rc = cbr_build_catalog(cbr);
        if (rc == 0 && progress_cancel_requested()) rc = -5;
        if (rc == 0 && file_write_error()) rc = -3;
      }
      media_log_read_problems(media);
      media_free_reader(media);
      // The work files are closed before post-processing, which runs only when journal records
      // made a catalog. The finished hook comes last and only after success.
      hfs_close_work_files(ctx);
      if (rc == 0 && journalPass) rc = hfs_postprocess(ctx);
      if (rc == 0) cbr_scan_finished(cbr);
    }
  }
  if (!journalPass) hfs_close_work_files(ctx);
  media_release(media);
  return rc < 0 ? rc : 0;
}
