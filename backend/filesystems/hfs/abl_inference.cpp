/*
 * Infers the layout of HFS and HFS+ data (block size, alignment, where allocation block 0 lies)
 * and records each guess with a score in ctx->abl_table. hfs_parse_done turns the block-size
 * histograms into first guesses. hfs_scan_finished adds guesses drawn from the deep scan's file
 * starts, then runs two correlation passes that pair catalog positions with found files and add
 * offsets. The table is the shared state: a pass tries the sets that earlier steps left there, so
 * the order of the calls decides what it can find. At the end the catalog's file positions go to
 * the carved-file cross-reference.
 */
#include "backend/filesystems/hfs/abl_inference.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/file_module.h"
#include "backend/filesystems/hfs/abl_correlation.h"
#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_catalog.h"
#include "backend/filesystems/hfs/hfs_deep_scan.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/filesystems/hfs/hfs_postprocess.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/filesystems/hfs/record_file.h"
#include "backend/scan_store/scan_context.h"
#include "common/byte_order.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/storage.h"

namespace {

// Under a scan type other than these two, both the parse-done and the scan-finished step return 0
// without touching the table or the work files.
bool scanTypeActs(const HfsFsContext* ctx) {
  return ctx->scan_type == SCAN_TYPE_QUICK || ctx->scan_type == SCAN_TYPE_DEEP;
}

// The cast yields null when the context's module is missing or of another class, and the level is
// then 0, which keeps the detailed logs off.
int debugLevel(const HfsFsContext* ctx) {
  const auto* module = dynamic_cast<const Context_hfs*>(ctx->common.module);
  return module ? module->debug_level : 0;
}

// The table's score format: the maximum in the upper 16 bits, the points reached in the lower 16.
// 15 points of 20 become 0x0014000F. The casts through uint16_t keep a negative value from
// spilling into the other half.
uint32_t packScore(int maximum, int points) {
  return static_cast<uint32_t>(static_cast<uint16_t>(maximum)) << 16 | static_cast<uint16_t>(points);
}

// In a work-file record the start lies at byte 16 and the length at byte 24, both little-endian.
int64_t startOf(const void* r) { return static_cast<int64_t>(read_le64(static_cast<const uint8_t*>(r) + 16)); }
int64_t lengthOf(const void* r) { return static_cast<int64_t>(read_le64(static_cast<const uint8_t*>(r) + 24)); }
int byStart(void*, const void* a, const void* b) {
  const int64_t x = startOf(a), y = startOf(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
// Largest first, because the merge of the starts-and-lengths correlation walks both files down by
// size. Equal lengths fall back to the start, so their order does not depend on the order in the
// file.
int byLengthDescending(void*, const void* a, const void* b) {
  const int64_t x = lengthOf(a), y = lengthOf(b);
  return x > y ? -1 : x < y ? 1 : byStart(nullptr, a, b);
}

// Rewrites a work file in the correlation's layout (the start also at byte 0), leaving out
// records without a start, then sorts it: the number of records, or -1.
int64_t adaptAndSort(HfsFsContext* ctx, const char* name, bool bySize, const char* title) {
  // The records are copied to a temporary file that replaces the original by renaming, so the
  // input is not overwritten while it is being read. Afterwards the file is sorted under its old
  // name.
  storage* st = ctx->common.storage;
  const std::string temporary = std::string(name) + ".adapt";
  FileRecord* in = storage_open(st, name, "rb", FILE_KIND_STREAM);
  FileRecord* out = in ? storage_open(st, temporary.c_str(), "wb", FILE_KIND_STREAM) : nullptr;
  bool ok = in && out;
  int64_t kept = 0;
  uint8_t r[kAblCorrRecordSize];
  while (ok && file_read_full(in, r, kAblCorrRecordSize) == 0) {
    // Starts above INT32_MAX are dropped as well: abl_count_coincidences compares positions as
    // signed 32-bit values, and a larger one would wrap onto an unrelated position.
    if (startOf(r) < 0 || startOf(r) > INT32_MAX) continue;
    // The starts correlation reads the position at byte 0, the other one at byte 16, so the start
    // has to stand in both places. Adapting a file again changes nothing more, which matters for
    // the catalog list: correlatePass hands the same file over for one set after another.
    std::memcpy(r, r + 16, 8);
    ok = file_write_full(out, r, kAblCorrRecordSize) == 0;
    ++kept;
  }
  file_free(&in);
  // A failing close counts like a failing write: the rename below is then not attempted, and the
  // incomplete copy does not take the original's place.
  if (file_free(&out) != 0) ok = false;
  if (!ok || storage_rename(st, temporary.c_str(), name) != 0) {
    add_error(engine_error::kAblSortWorkFile);
    return -1;
  }
  RecordFile* file = recfile_new(st, name, 0);
  int rc = file ? recfile_set_record_size(file, kAblCorrRecordSize) : -1;
  if (rc == 0) {
    recfile_set_compare(file, bySize ? byLengthDescending : byStart, ctx);
    rc = recfile_sort_titled(file, NVLocalizedString(title).c_str(), kRecfileLargeSort);
  }
  recfile_free(&file);
  if (rc != 0) {
    add_error(engine_error::kAblSortWorkFile);
    return -1;
  }
  return kept;
}

// One file module and subtype with its number of usable starts, copied out of the deep scan's list
// so that the list can be freed at once.
struct Contributor {
  FilModule* module;
  int32_t subtype;
  int32_t starts;
};

// Most starts first; entries with equal counts keep the order the deep scan gave them. An empty
// result stands both for no contributors and for a list that could not be allocated, and callers
// treat the two alike.
std::vector<Contributor> contributors(FsContext* cbr, int withLengths) {
  std::vector<Contributor> out;
  DynArray* list = dynarray_new(0, 0);
  if (!list) return out;
  cbr_fm_stats(cbr, list, withLengths);
  const auto* items = static_cast<const fil_start_count*>(list->data);
  for (int32_t i = 0; items && i < list->count; ++i)
    out.push_back({items[i].module, items[i].subtype, items[i].starts});
  dynarray_free(list);
  std::stable_sort(out.begin(), out.end(),
                   [](const Contributor& a, const Contributor& b) { return a.starts > b.starts; });
  return out;
}

// The contributing modules back as a start-count list for the deep-scan calls.
DynArray* countList(const std::vector<Contributor>& list) {
  DynArray* counts = dynarray_new(0, 0);
  if (!counts) return nullptr;
  // The array was created without an element size, so it must be set before the first push. The
  // caller frees the returned list.
  counts->elem_size = static_cast<int32_t>(sizeof(fil_start_count));
  for (const Contributor& c : list) {
    fil_start_count item;
    item.module = c.module;
    item.subtype = c.subtype;
    item.starts = c.starts;
    dynarray_push(counts, &item);
  }
  return counts;
}

// The number of modules is logged at any debug level, the single modules only when the level is
// not 0.
void logContributors(const HfsFsContext* ctx, const std::vector<Contributor>& list, int withLengths) {
  log_info(withLengths ? "%d contributing FMs with reliable starts and lengths"
                       : "%d contributing FMs with reliable starts",
           static_cast<int>(list.size()));
  if (debugLevel(ctx) == 0) return;
  log_info("Contributing FMs:");
  for (const Contributor& c : list) {
    char code[5] = {};
    fm_id_text(c.module ? c.module->fm_id : 0, code);
    if (withLengths)
      log_info("  %s %d", code, c.starts);
    else
      log_info("  %s subtype=%d: %d", code, c.subtype, c.starts);
  }
}

// One correlation pass. It asks which file modules have usable starts, lists the catalog entries
// whose names match those modules' extensions ("dc1"), and then, for each block size and alignment
// in the table, extracts the found files in those units ("df1") and correlates the two lists. The
// result is 0 once the sets have been worked through, even if none of them correlated; it is -1
// when there was nothing to work with or a work file failed.
int correlatePass(HfsFsContext* ctx, FsContext* cbr, int withLengths) {
  if (abl_copy_kind2(ctx->abl_table).empty()) {
    log_info("No ABL information available");
    return -1;
  }
  const std::vector<Contributor> list = contributors(cbr, withLengths);
  if (list.empty()) return -1;
  logContributors(ctx, list, withLengths);

  DynArray* counts = countList(list);
  DynArray* patterns = dynarray_new(0, 0);
  std::vector<std::string> extensions;
  if (counts && patterns) {
    cbr_fm_extensions(cbr, counts, patterns);
    const char* data = static_cast<const char*>(patterns->data);
    for (int32_t i = 0; data && i < patterns->count; ++i) {
      const char* p = data + static_cast<size_t>(i) * kFilExtensionPatternSize;
      // strnlen, because a pattern that fills its whole slot has no terminating zero.
      extensions.emplace_back(p, strnlen(p, kFilExtensionPatternSize));
    }
  }
  dynarray_free(patterns);
  const int64_t matching = cat_make_matching_name_list(ctx, extensions, "dc1", 0, 0);
  if (matching <= 0) {
    log_info(withLengths ? "No catalog entries with matching names for s/l correlation"
                         : "No catalog entries with matching names");
    dynarray_free(counts);
    return -1;
  }
  log_info(withLengths ? "%lld matching catalog entries for s/l correlation"
                       : "%lld matching catalog entries for starts correlation",
           static_cast<long long>(matching));

  // A copy taken before the loop: abl_correlate_set adds entries to the table, and those are not
  // visited in this pass.
  const std::vector<AblEntry> sets = abl_copy_kind2(ctx->abl_table);
  int result = 0;
  for (size_t n = 0; n < sets.size() && counts; ++n) {
    const AblEntry& e = sets[n];
    const int32_t alignment = (e.flags & kAblHasAlignment) ? e.alignment : 0;
    log_info("Using block size=%d from %s, alignment=%d from %s", e.block_size,
             abl_bs_sources(e).c_str(), alignment, abl_alignment_sources(e).c_str());
    // Only powers of two from 512 up are tried. 4096 & 4095 is 0 and passes; 6144 & 6143 is 4096,
    // so that set is skipped.
    if (e.block_size < 512 || (e.block_size & (e.block_size - 1)) != 0) continue;
    // The alignment goes over in 512-byte sectors: 1024 bytes are passed as 2. "df1" depends on
    // the block size and alignment, so it is extracted again for each set, while "dc1" holds
    // allocation blocks and serves them all.
    const int found = cbr_extract_starts(cbr, ctx->common.storage, counts, "df1", e.block_size,
                                         alignment / 512);
    if (found <= 0) {
      log_info("No matching FM files for bsa_set %d", static_cast<int>(n));
      continue;
    }
    log_info("%d matching FM files", found);
    // -2 means that a work file could not be rewritten or sorted, which would hit the following
    // sets too, so the pass ends. -1 only says that this set did not correlate, and the next one
    // is tried.
    if (abl_correlate_set(ctx, static_cast<int>(n), e.block_size, alignment, withLengths, "dc1",
                          "df1") == -2) {
      result = -1;
      break;
    }
  }
  dynarray_free(counts);
  if (result != 0) return result;

  const std::vector<AblEntry> after = abl_copy_kind2(ctx->abl_table);
  if (after.empty()) {
    log_info("No ABL information available");
    return -1;
  }
  log_info("%d ABL combinations", static_cast<int>(after.size()));
  for (size_t i = 0; i < after.size(); ++i)
    log_info("Set %d: block_size = %d, offset = 0x%llx", static_cast<int>(i), after[i].block_size,
             static_cast<unsigned long long>(after[i].offset));
  abl_print(ctx->abl_table);
  return 0;
}

// Tells the scan's carved-file cross-reference where each file of the catalog starts, with
// the layout its data is read with, so that the deep scan drops its own carved copies of
// them. Reads the written "keys" and "extra" files as they stand at the end of the scan.
void feedCrossReference(HfsFsContext* ctx) {
  ScanContext* scan = ctx->common.scan;
  if (!scan || !scan->cbr_fs || !ctx->common.storage) return;
  // A scan that met no HFS catalog record (any volume of another file system) wrote neither
  // file: there is nothing to feed, and opening them would only fail and be counted as the
  // scan's error.
  if (storage_exists(ctx->common.storage, "keys") != 0 || storage_exists(ctx->common.storage, "extra") != 0) {
    log_info("Catalog files given to the cross-reference: none (no catalog records were found)");
    return;
  }
  FileRecord* keys = storage_open(ctx->common.storage, "keys", "rb", FILE_KIND_STREAM);
  FileRecord* extras = storage_open(ctx->common.storage, "extra", "rb", FILE_KIND_FD);
  uint8_t key[kCatKeySize];
  uint8_t extra[kCatExtraSize];
  int64_t fed = 0;
  // Counts whole records, so an incomplete last one is left out and the range check on the index
  // below also refuses a key that refers to it.
  const int64_t extraCount = extras ? file_length(extras) / static_cast<int64_t>(kCatExtraSize) : 0;
  while (keys && extras && file_read_full(keys, key, kCatKeySize) == 0) {
    // Folders and synthetic rows have no data of their own on the medium that a carved copy could
    // match.
    if (key_flags(key) & (kKeyFolder | kKeySynthetic)) continue;
    const int64_t index = key_extra_index(key);
    if (index < 0 || index >= extraCount ||
        file_seek(extras, index * static_cast<int64_t>(kCatExtraSize)) != 0 ||
        file_read_full(extras, extra, kCatExtraSize) != 0)
      continue;
    uint32_t start = 0, count = 0;
    // Only the first extent matters, since a carved file is known by where it starts. Empty files
    // and extents without blocks have no such place.
    if (extra_data_size(extra) <= 0 || extra_data_extents(extra) < 1 || !extra_extent(extra, 0, &start, &count) ||
        count == 0)
      continue;
    int32_t blockSize = 0;
    int64_t offset = 0, end = 0;
    if (hfs_item_layout(ctx, key, &blockSize, &offset, &end) != 0 || blockSize <= 0) continue;
    // Widened to 64 bits before multiplying, as a block number times the block size can exceed 32
    // bits. With offset 1048576, start 10 and blocks of 4096 bytes the file begins at 1048576 +
    // 40960 = 1089536. Positions outside the layout's range are not fed.
    const int64_t at = offset + int64_t{start} * blockSize;
    if (at < 0 || at >= end) continue;
    cbr_crossref_add(scan, static_cast<uint64_t>(at));
    ++fed;
  }
  file_free(&keys);
  file_free(&extras);
  log_info("Catalog files given to the cross-reference: %lld", static_cast<long long>(fed));
}

}  // namespace

// A shift is catalog position minus found position, so its negative, in blocks, is the distance
// from the alignment to allocation block 0. A file at catalog block 10 found at unit 266 gives
// shift -256; with 4096-byte blocks and alignment 0 the offset is 1048576. The 128-bit product is
// needed because shifts can be saturated 64-bit values; results out of range are saturated in
// turn.
int64_t abl_shift_to_offset(int64_t shift, int32_t blockSize, int32_t alignment) {
  const __int128 offset = -static_cast<__int128>(shift) * blockSize + alignment;
  if (offset > INT64_MAX) return INT64_MAX;
  if (offset < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(offset);
}

// Correlates both work files for one assumed block size and alignment and records the offsets
// found. Both files are rewritten and sorted in place, by size or by start to suit the chosen
// correlation. Returns 0 with at least one offset recorded, -1 when nothing correlated, -2 when a
// work file failed; n serves only the log.
int abl_correlate_set(HfsFsContext* ctx, int n, int32_t blockSize, int32_t alignment,
                      int withLengths, const char* catalogFile, const char* foundFile) {
  if (!ctx || !ctx->common.storage || blockSize <= 0) return -1;
  if (adaptAndSort(ctx, catalogFile, withLengths != 0,
                   withLengths ? "Sorting catalog start/length elements"
                               : "Sorting catalog start elements") < 0 ||
      adaptAndSort(ctx, foundFile, withLengths != 0,
                   withLengths ? "Sorting CBR files by size" : "Sorting CBR files by start") < 0)
    return -2;
  std::vector<AblCorrResult> results;
  if (abl_correlate(ctx, catalogFile, foundFile, &results, withLengths) != 0 || results.empty()) {
    log_info(withLengths ? "Can't correlate starts/lengths info for bsa_set %d"
                         : "Can't correlate starts info for bsa_set %d",
             n + 1);
    return -1;
  }
  log_info("%s correlation produced %d values", withLengths ? "S/L" : "S",
           static_cast<int>(results.size()));
  for (size_t i = 0; i < results.size(); ++i)
    log_info("[%d]: %llx %d %d/%d", static_cast<int>(i),
             static_cast<unsigned long long>(abl_shift_to_offset(results[i].shift, blockSize, alignment)),
             results[i].best_count, results[i].score, results[i].total);
  const auto scoreOf = [](const AblCorrResult& r) { return packScore(r.total, r.score); };
  abl_add_k2_bs_offset(ctx->abl_table, withLengths ? "Starts/lengths correlation" : "Starts correlation",
                       scoreOf(results[0]), blockSize,
                       abl_shift_to_offset(results[0].shift, blockSize, alignment));
  // The best result is recorded whatever its confidence, the second only from 0.6 up. For starts
  // and lengths, where score and total are the difference and sum of two counts, that means four
  // times the next count: 40 against 10 gives 30/50. For starts it means one and a half times the
  // runner-up shift: 30 against 20 gives 30/50. The test of total keeps the division from dividing
  // by zero.
  if (results.size() >= 2 && results[1].total > 0 &&
      static_cast<float>(results[1].score) / static_cast<float>(results[1].total) >= 0.6f)
    abl_add_k2_bs_offset(ctx->abl_table,
                         withLengths ? "Starts/lengths correlation secondary" : "Starts correlation secondary",
                         scoreOf(results[1]), blockSize,
                         abl_shift_to_offset(results[1].shift, blockSize, alignment));
  return 0;
}

// Slot i counts evidence for a block size of 512 << i, from 512 to 16384 bytes. For counts 0, 0,
// 5, 90, 0, 0 the primary is slot 3 (4096 bytes, 90 of 95) and the secondary slot 2 (2048 bytes, 5
// of 95).
void hfsp_analyze_bs_histogram(HfsFsContext* ctx) {
  log_info("Analyzing HFSP BS histogram");
  int best = 0, second = -1;
  for (int i = 1; i < 6; ++i) {
    const int32_t v = ctx->hfsp_bs_histogram[i];
    // The comparison is strict, so among equal counts the smaller block size stays the best. The
    // slot that is overtaken becomes the second.
    if (v > ctx->hfsp_bs_histogram[best]) {
      second = best;
      best = i;
    } else if (second < 0 || v > ctx->hfsp_bs_histogram[second]) {
      second = i;
    }
  }
  uint32_t sum = 0;
  for (int i = 0; i < 6; ++i) sum += static_cast<uint32_t>(std::max(ctx->hfsp_bs_histogram[i], 0));
  const int32_t bestCount = ctx->hfsp_bs_histogram[best];
  abl_add_k2_bs(ctx->abl_table, "HFSP BS histogram primary",
                (sum & 0xFFFF) << 16 | (static_cast<uint32_t>(bestCount) & 0xFFFF), 512 << best);
  ctx->hfsp_primary_block_size = 512 << best;
  const int32_t secondCount = second >= 0 ? ctx->hfsp_bs_histogram[second] : 0;
  if (secondCount > 0) {
    abl_add_k2_bs(ctx->abl_table, "HFSP BS histogram secondary",
                  (sum & 0xFFFF) << 16 | (static_cast<uint32_t>(secondCount) & 0xFFFF), 512 << second);
    // The context takes the second size only if it has at least a twentieth of the best count: 5 *
    // 20 = 100 against 90 passes. The product is formed in 64 bits so that a large count cannot
    // overflow.
    if (static_cast<int64_t>(secondCount) * 20 >= bestCount) ctx->hfsp_secondary_block_size = 512 << second;
  }
  log_info("Analyzing HFSP BS histogram complete");
}

// Each row holds a block size and its count. Rows 0 and 1 are taken as primary and secondary as
// they stand; nothing is sorted here, so the histogram must arrive with its most frequent sizes
// first.
void hfs_analyze_bs_histogram(HfsFsContext* ctx) {
  log_info("Analyzing HFS BS histogram");
  // The row count is clamped before it bounds the loop and the row accesses, so a count out of
  // range reads no more than 31 rows.
  const int n = std::clamp(ctx->n_hfs_bs_histogram, 0, 31);
  if (n > 0) {
    uint32_t total = 0;
    for (int i = 0; i < n; ++i) total += static_cast<uint32_t>(std::max(ctx->hfs_bs_histogram[i][1], 0));
    total &= 0xFFFF;
    abl_add_k1_bs(ctx->abl_table, "hfs_analyze_bs_histogram primary",
                  total << 16 | (static_cast<uint32_t>(ctx->hfs_bs_histogram[0][1]) & 0xFFFF),
                  ctx->hfs_bs_histogram[0][0]);
    ctx->hfs_primary_block_size = ctx->hfs_bs_histogram[0][0];
    if (n >= 2)
      abl_add_k1_bs(ctx->abl_table, "hfs_analyze_bs_histogram secondary",
                    total << 16 | (static_cast<uint32_t>(ctx->hfs_bs_histogram[1][1]) & 0xFFFF),
                    ctx->hfs_bs_histogram[1][0]);
  }
  log_info("Analyzing HFS BS histogram complete");
}

// Infers block size and alignment from where found files start within a 64-sector period; bins[j]
// counts the starts at sector j of it. Files start on block boundaries, so their starts share one
// residue modulo the block size and scatter over the residues of anything larger. Returns -1,
// recording nothing, for fewer than four starts or when no level fails.
int hfsp_analyze_starts(HfsFsContext* ctx, const int32_t bins[64]) {
  int64_t total = 0;
  for (int j = 0; j < 64; ++j) total += std::max(bins[j], 0);
  if (debugLevel(ctx) != 0) {
    log_info("Start bins, total=%d:", static_cast<int>(total));
    for (int j = 0; j < 64; ++j) log_info("  [%d]: %d", j, bins[j]);
  }
  if (total < 4) return -1;
  // Level k folds the bins into residue classes modulo 2^k sectors; a level passes when one
  // class holds more than four times the next.
  int32_t alignment = 0;
  int64_t top = 0;
  int stopped = 0;
  // Ten starts in each of bins 2, 10, 18 and so on up to 58 make a total of 80. Levels 1 to 3 each
  // find all 80 in one class; level 4 splits them into 40 in class 2 and 40 in class 10 and fails.
  // The block size is then 512 << 3 = 4096 and the alignment, kept from level 3, is 2 * 512 =
  // 1024.
  for (int k = 1; k <= 5; ++k) {
    const int classes = 1 << k;
    std::vector<std::pair<int, int64_t>> sums(static_cast<size_t>(classes));
    for (int c = 0; c < classes; ++c) sums[static_cast<size_t>(c)].first = c;
    for (int j = 0; j < 64; ++j) sums[static_cast<size_t>(j & (classes - 1))].second += std::max(bins[j], 0);
    std::sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sums[0].second <= 4 * sums[1].second) {
      stopped = k;
      break;
    }
    alignment = k == 1 ? 0 : (sums[0].first & (classes - 1)) * 512;
    top = sums[0].second;
  }
  // Passing every level only says that the blocks are at least 32 sectors long, which does not
  // settle the size.
  if (stopped == 0) return -1;
  const int32_t blockSize = 512 << (stopped - 1);
  // Failing at the first level means that even and odd sectors are both in use: 512-byte blocks,
  // no alignment to speak of, and a score of 0 points.
  if (stopped == 1) {
    alignment = 0;
    top = 0;
  }
  // Halving both numbers together fits them into the score's 16-bit halves and keeps their ratio:
  // 18000 of 20000 becomes 4500 of 5000.
  while (total > 8192) {
    total /= 2;
    top /= 2;
  }
  abl_add_k2_bs_alignment(ctx->abl_table, "hfsp_analyze_starts",
                          static_cast<uint32_t>(total) << 16 | static_cast<uint32_t>(top), blockSize,
                          alignment);
  ctx->starts_block_size = blockSize;
  ctx->starts_alignment = alignment;
  return 0;
}

int abl_correlate_starts_lengths(HfsFsContext* ctx, FsContext* cbr) {
  log_push_context("ABL2");
  const int rc = correlatePass(ctx, cbr, 1);
  log_pop_context();
  return rc;
}

int abl_correlate_starts(HfsFsContext* ctx, FsContext* cbr) {
  log_push_context("ABL");
  const int rc = correlatePass(ctx, cbr, 0);
  log_pop_context();
  return rc;
}

// Must come before the scan-finished step if the histograms' block sizes are to be among the sets
// that the correlation passes try.
int hfs_parse_done_ctx(HfsFsContext* ctx) {
  if (!ctx || !scanTypeActs(ctx)) return 0;
  hfs_close_thread_files(ctx);
  hfs_close_work_files(ctx);
  hfsp_analyze_bs_histogram(ctx);
  hfs_analyze_bs_histogram(ctx);
  return 0;
}

int hfs_scan_finished_ctx(HfsFsContext* ctx, FsContext* cbr) {
  if (!ctx || !scanTypeActs(ctx)) return 0;
  CbrFsContext* deep = cbr ? cbr_context(cbr) : nullptr;
  if (!deep || hfsp_analyze_starts(ctx, deep->start_bin) != 0)
    log_info("No block size/alignment info from starts");
  // Estimates count in sectors, so a value of 8 is 4096 bytes. The first two are recorded, scored
  // against their common sum: scores 30 and 10 become 30 of 40 and 10 of 40. Sizes that do not fit
  // the table's positive 32-bit field are left out.
  if (DynArray* estimates = cbr ? cbr_bs_estimates(cbr) : nullptr) {
    const auto* e = static_cast<const cbr_bs_estimate*>(estimates->data);
    const int n = e ? estimates->count : 0;
    for (int i = 0; i < n; ++i)
      log_info("GCD block size estimate [%d]: %lld, count=%lld", i, static_cast<long long>(e[i].value * 512),
               static_cast<long long>(e[i].score));
    const uint32_t sum = static_cast<uint32_t>((n >= 2 ? e[0].score + e[1].score : n == 1 ? e[0].score : 0) & 0xFFFF);
    for (int i = 0; i < std::min(n, 2); ++i) {
      const int64_t size = e[i].value * 512;
      if (size <= 0 || size > INT32_MAX) continue;
      abl_add_k1_bs(ctx->abl_table, "Starts gap analysis",
                    sum << 16 | (static_cast<uint32_t>(e[i].score) & 0xFFFF), static_cast<int32_t>(size));
    }
  }
  // This block only logs what the starts correlation has to work with; correlatePass gathers its
  // own list.
  log_push_context("ABL4");
  if (abl_copy_kind2(ctx->abl_table).empty()) {
    log_info("No ABL information available");
  } else if (cbr) {
    const std::vector<Contributor> list = contributors(cbr, 0);
    if (list.empty())
      log_info("No contributing FM modules for starts correlation");
    else
      logContributors(ctx, list, 0);
  }
  log_pop_context();
  if (cbr) {
    // Starts and lengths go first: the second pass copies the table anew and so also works from
    // what the first one added. Neither result is checked, as a pass without a finding must not
    // keep the other from running.
    abl_correlate_starts_lengths(ctx, cbr);
    abl_correlate_starts(ctx, cbr);
  }
  hfs_close_thread_files(ctx);
  hfs_close_work_files(ctx);
  // Comes after the work files are closed, because it opens "keys" and "extra" again by name and
  // reads them as written.
  if (cbr) feedCrossReference(ctx);
  return 0;
}

// The module's fs_context is cast unchecked, so it must be the HfsFsContext of this scanner. A
// module without a context has nothing to finish and gives 0.
int hfs_parse_done(FilModule* module) {
  if (!module || !module->fs_context) return 0;
  return hfs_parse_done_ctx(reinterpret_cast<HfsFsContext*>(module->fs_context));
}

int hfs_scan_finished(FilModule* module) {
  if (!module || !module->fs_context) return 0;
  // Without a scan or its deep-scan context the null passed on skips the start analysis, both
  // correlations and the cross-reference; the work files are still closed.
  return hfs_scan_finished_ctx(reinterpret_cast<HfsFsContext*>(module->fs_context),
                               module->scan ? module->scan->cbr_fs : nullptr);
}
