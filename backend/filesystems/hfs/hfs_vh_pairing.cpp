/*
 * Ranks the volume headers collected by a scan and turns them into layout clues in the
 * allocation-block table. Header records pass from one work file to the next: they are sorted,
 * rescored against the B-tree nodes found on the medium, merged with themselves to find primary
 * and alternate pairs, and last sorted by score. The order matters, because pair scores are summed
 * from the rescored headers and single headers serve only where pairs gave no clue. The steps
 * share the context's counters and fixed file names in its storage, so each file must be closed
 * before the next step opens it.
 */
#include "backend/filesystems/hfs/hfs_vh_pairing.h"

#include <cstring>
#include <string>

#include "backend/file_modules/file_module.h"
#include "backend/filesystems/hfs/abl_table.h"
#include "backend/filesystems/hfs/hfs_block_matcher.h"
#include "backend/filesystems/hfs/hfs_format.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/filesystems/hfs/record_file.h"
#include "backend/media/media.h"
#include "backend/scan_store/scan_context.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/merge_sort.h"
#include "common/progress.h"
#include "common/storage.h"

namespace {

using namespace hfs_vh_field;

int64_t i64(const void* r, int at) { return static_cast<int64_t>(read_le64(static_cast<const uint8_t*>(r) + at)); }
uint32_t u32(const void* r, int at) { return read_le32(static_cast<const uint8_t*>(r) + at); }
// A score packs its maximum in the high 16 bits and its points, signed, in the low 16. The cast to
// int16_t brings negative points back: 0xFFE0 reads as -32.
int16_t pointsOf(uint32_t score) { return static_cast<int16_t>(score & 0xFFFF); }
uint16_t maxOf(uint32_t score) { return static_cast<uint16_t>(score >> 16); }
// Both halves are cut to 16 bits before they are joined, so that the sign bits of negative points
// cannot spill into the maximum: packScore(100, -32) gives 0x0064FFE0.
uint32_t packScore(int maximum, int points) {
  return static_cast<uint32_t>(static_cast<uint16_t>(maximum)) << 16 |
         static_cast<uint16_t>(static_cast<int16_t>(points));
}

// Compares rather than subtracts, since the difference of two 64-bit offsets may not fit the int a
// comparator returns.
int compareInt64(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Equal alternates fall back to the header's own position, which keeps the order the same from run
// to run.
int byAlternate(void*, const void* a, const void* b) {
  const int c = compareInt64(i64(a, kAlternate), i64(b, kAlternate));
  return c != 0 ? c : compareInt64(i64(a, kPosition), i64(b, kPosition));
}
int byPosition(void*, const void* a, const void* b) {
  return compareInt64(i64(a, kPosition), i64(b, kPosition));
}
int byCatalog(void*, const void* a, const void* b) {
  const int c = compareInt64(i64(a, kCatalog), i64(b, kCatalog));
  return c != 0 ? c : byPosition(nullptr, a, b);
}
int byExtents(void*, const void* a, const void* b) {
  const int c = compareInt64(i64(a, kExtents), i64(b, kExtents));
  return c != 0 ? c : byPosition(nullptr, a, b);
}
// Highest points first, and the lower position first among equals. The maximum half of the score
// takes no part, so 90 of 200 ranks above 80 of 100.
int byScore(void*, const void* a, const void* b) {
  const int pa = pointsOf(u32(a, kScore)), pb = pointsOf(u32(b, kScore));
  if (pa != pb) return pa > pb ? -1 : 1;
  return byPosition(nullptr, a, b);
}

// The size of the B-tree file a header names: HFS+ the fork's 64-bit logical size, HFS the
// 32-bit file size of the master directory block.
uint64_t treeFileSize(const uint8_t* record, int which) {
  // The work record's own fields are little-endian, but the header copied into it keeps the
  // big-endian order of the medium.
  const uint8_t* h = record + kHeader;
  if (u32(record, kIsHfsPlus) != 0)
    return read_be64(h + (which == 0 ? hfsp_header_field::kCatalogSize : hfsp_header_field::kExtentsSize));
  return read_be32(h + (which == 0 ? hfs_mdb_field::kCatalogFileSize : hfs_mdb_field::kExtentsFileSize));
}

// Travels through the merge job as the first input's user value, so it must outlive the
// merge_files call.
struct PairState {
  HfsFsContext* ctx = nullptr;
  FileRecord* pairs = nullptr;
  // The merge step returns 0 both at a normal end and after a failed write; this flag tells the
  // two apart.
  bool failed = false;
};

// The first two records of a header file, sorted by score.
int readBest(HfsFsContext* ctx, const char* name, uint8_t records[2][kHfsVhRecordSize]) {
  FileRecord* f = storage_open(ctx->common.storage, name, "rb", FILE_KIND_STREAM);
  if (!f) return 0;
  int n = 0;
  while (n < 2 && file_read_full(f, records[n], kHfsVhRecordSize) == 0) ++n;
  file_free(&f);
  return n;
}

// The offset of an unmatched header: its own, or, when it lies in the medium's second half,
// the volume it would end as an alternate.
int64_t unmatchedOffset(HfsFsContext* ctx, const uint8_t* record) {
  const int64_t offset = i64(record, kOffset);
  Media* media = ctx->common.media;
  // Exactly at the middle still counts as the first half, and without a medium the header's own
  // offset is used.
  if (media && offset > media_get_mid_pos(media)) return i64(record, kAlternateOffset);
  return offset;
}

}  // namespace

int hfs_sort_vh_file(HfsFsContext* ctx, const char* input, const char* output,
                     int (*compare)(void*, const void*, const void*), const char* title) {
  if (!ctx || !ctx->common.storage) return -1;
  if (storage_file_size(ctx->common.storage, input) < kHfsVhRecordSize) {
    add_error(engine_error::kHfsVhSortEmpty);
    return -1;
  }
  // With equal names the copy must be skipped: opening the output with "wb" would empty the input
  // before it was read.
  if (std::strcmp(input, output) != 0) {
    // A copy under the output's name, sorted in place.
    FileRecord* in = storage_open(ctx->common.storage, input, "rb", FILE_KIND_STREAM);
    FileRecord* out = in ? storage_open(ctx->common.storage, output, "wb", FILE_KIND_STREAM) : nullptr;
    bool ok = in && out;
    uint8_t record[kHfsVhRecordSize];
    // Copies whole records only; a shorter remainder at the end of the input ends the loop and is
    // left behind.
    while (ok && file_read_full(in, record, kHfsVhRecordSize) == 0)
      ok = file_write_full(out, record, kHfsVhRecordSize) == 0;
    file_free(&in);
    // A failed close counts as a failed copy, so an incomplete file is never sorted.
    if (file_free(&out) != 0) ok = false;
    if (!ok) {
      add_error(engine_error::kHfsVhSortFailed);
      return -1;
    }
  }
  RecordFile* file = recfile_new(ctx->common.storage, output, 0);
  int rc = file ? recfile_set_record_size(file, kHfsVhRecordSize) : -1;
  if (rc == 0) {
    recfile_set_compare(file, compare, ctx);
    rc = recfile_sort_titled(file, NVLocalizedString(title).c_str(), 0);
  }
  recfile_free(&file);
  if (rc != 0) {
    add_error(engine_error::kHfsVhSortFailed);
    return -1;
  }
  return 0;
}

// Walks the headers and the nodes side by side, as in a merge. The headers are sorted here by the
// location they name, but "bt_hnodes" is read as it stands and must already be in ascending
// position order. The sort also rejects a null context before it is used below.
int hfs_confirm_by_header_nodes(HfsFsContext* ctx, const char* headerFile, int which) {
  const int field = which == 0 ? kCatalog : kExtents;
  if (hfs_sort_vh_file(ctx, headerFile, headerFile, which == 0 ? byCatalog : byExtents,
                       which == 0 ? "Sorting volume headers by catalog file location"
                                  : "Sorting volume headers by extents file location") != 0) {
    add_error(engine_error::kHfsVhConfirmSort);
    return -1;
  }
  storage* st = ctx->common.storage;
  // The rescored headers go to a second file that takes the original's name only after every write
  // and the close succeeded, so a failure midway leaves the header file as sorted.
  const std::string temporary = std::string(headerFile) + ".confirm";
  FileRecord* headers = storage_open(st, headerFile, "rb", FILE_KIND_STREAM);
  FileRecord* nodes = storage_open(st, "bt_hnodes", "rb", FILE_KIND_STREAM);
  FileRecord* out = storage_open(st, temporary.c_str(), "wb", FILE_KIND_STREAM);
  // A missing node file is no error: haveNode stays false and the headers are copied with their
  // scores unchanged.
  bool ok = headers && out;
  uint8_t h[kHfsVhRecordSize];
  uint8_t n[kHfsHnodeRecordSize];
  bool haveNode = nodes && file_read_full(nodes, n, kHfsHnodeRecordSize) == 0;
  bool haveHeader = ok && file_read_full(headers, h, kHfsVhRecordSize) == 0;
  // Each step moves one file on, so the walk ends with them.
  while (ok && haveHeader) {
    bool write = true, nextNode = false;
    if (haveNode) {
      const int64_t at = i64(h, field), nodeAt = i64(n, hfs_hnode_field::kPosition);
      HfsNodeDescriptor d;
      hfs_read_node_descriptor(ByteView(n + hfs_hnode_field::kNode, kHfsNodeDescriptorSize), &d);
      // A header that gives its tree file no size loses 32 points while its maximum stays: 90 of
      // 100 becomes 58 of 100.
      if (treeFileSize(h, which) == 0) {
        const uint32_t s = u32(h, kScore);
        write_le32(h + kScore, packScore(maxOf(s), pointsOf(s) - 32));
      } else if (at > nodeAt) {
        write = false;
        nextNode = true;
      } else if (at == nodeAt && d.kind == kHfsNodeHeader) {
        const uint32_t s = u32(h, kScore);
        write_le32(h + kScore, packScore(maxOf(s) + 32, pointsOf(s) + 32));
        nextNode = true;
      }
    }
    if (nextNode) haveNode = file_read_full(nodes, n, kHfsHnodeRecordSize) == 0;
    if (write) {
      ok = file_write_full(out, h, kHfsVhRecordSize) == 0;
      haveHeader = ok && file_read_full(headers, h, kHfsVhRecordSize) == 0;
    }
  }
  file_free(&headers);
  file_free(&nodes);
  if (file_free(&out) != 0) ok = false;
  if (!ok || storage_rename(st, temporary.c_str(), headerFile) != 0) {
    add_error(engine_error::kHfsVhConfirmSort);
    return -1;
  }
  return 0;
}

// Takes the current primary candidate p from the first input and the alternate candidate q from
// the second, and advances whichever lies too low. This works only because p's input is sorted by
// expected alternate and q's by position.
int hfs_vh_pair_step(merge_files_job* job) {
  auto* state = reinterpret_cast<PairState*>(job->entries[0].user);
  const uint8_t* p = job->entries[0].record;
  const uint8_t* q = job->entries[1].record;
  if (!p || !q || !state) return 0;
  const int64_t alternate = i64(p, kAlternate), position = i64(q, kPosition);
  const int64_t blockSize = u32(q, kBlockSize);
  // The match allows about one block either way, measured with q's block size. With 4096-byte
  // blocks and an alternate expected at 1,000,000, positions from 995,905 to 1,004,096 go on to
  // the field comparison.
  if (alternate >= position + blockSize) return 2;
  if (position > alternate + blockSize) return 1;
  // Being close is not enough: the format, signature, block size and block count must agree as
  // well. Otherwise both records are passed over.
  if (u32(p, kIsHfsPlus) != u32(q, kIsHfsPlus) ||
      read_le16(p + kSignature) != read_le16(q + kSignature) ||
      u32(p, kBlockSize) != u32(q, kBlockSize) || u32(p, kTotalBlocks) != u32(q, kTotalBlocks))
    return 3;
  log_info("TRACE VH matching pair found at %llx, %llx", static_cast<unsigned long long>(i64(p, kPosition)),
           static_cast<unsigned long long>(position));
  // Zeroed first, so the last 4 bytes have a fixed value: two 608-byte records fill 1216 bytes,
  // and the score takes the next 4 of the 1224.
  uint8_t pair[kHfsVhPairRecordSize] = {};
  std::memcpy(pair, p, kHfsVhRecordSize);
  std::memcpy(pair + kHfsVhRecordSize, q, kHfsVhRecordSize);
  const uint32_t a = u32(p, kScore), b = u32(q, kScore);
  // Summing ranks a pair above either half alone: 90 of 100 and 80 of 100 give 170 of 200.
  write_le32(pair + 2 * kHfsVhRecordSize, packScore(maxOf(a) + maxOf(b), pointsOf(a) + pointsOf(b)));
  if (file_write_full(state->pairs, pair, kHfsVhPairRecordSize) != 0) {
    add_error(engine_error::kHfsVhPairsWrite);
    state->failed = true;
    return 0;
  }
  state->ctx->n_pairs += 1;
  return 3;
}

// Makes two sorted copies of the same headers and merges them, so that any header can be tried
// both as a primary and as an alternate. The names "pvh0" and "pvh1" are reused by each call.
int hfs_find_vh_pairs(HfsFsContext* ctx, const char* headerFile, const char* pairsFile) {
  if (hfs_sort_vh_file(ctx, headerFile, "pvh0", byAlternate, "Sorting vol hdrs by alt position") != 0) {
    add_error(engine_error::kHfsVhSortByAlternate);
    return -1;
  }
  if (hfs_sort_vh_file(ctx, headerFile, "pvh1", byPosition, "Sorting vol hdrs by position") != 0) {
    add_error(engine_error::kHfsVhSortByPosition);
    return -1;
  }
  // The merge step counts pairs in the context, so the count left by an earlier call has to be
  // cleared.
  ctx->n_pairs = 0;
  PairState state;
  state.ctx = ctx;
  state.pairs = storage_open(ctx->common.storage, pairsFile, "wb", FILE_KIND_STREAM);
  if (!state.pairs) {
    add_error(engine_error::kHfsVhPairsCreate);
    return -1;
  }
  merge_files_job job;
  job.count = 2;
  job.entries[0] = {"pvh0", kHfsVhRecordSize, reinterpret_cast<intptr_t>(&state), nullptr};
  job.entries[1] = {"pvh1", kHfsVhRecordSize, 0, nullptr};
  job.callback = hfs_vh_pair_step;
  job.folder = ctx->common.storage;
  progress_set_message(NVLocalizedString("Looking for vol hdr pairs").c_str());
  const int rc = merge_files(&job);
  // Closed before any result is judged, so the file is released on every path and a failed close
  // is reported as a failed merge.
  const bool closed = file_free(&state.pairs) == 0;
  if (rc < 0 || !closed) {
    add_error(engine_error::kHfsVhPairMerge);
    return -1;
  }
  // The step has already recorded the write error; only the result is passed on.
  if (state.failed) return -1;
  return ctx->n_pairs;
}

int hfs_end_matching_ctx(HfsFsContext* ctx) {
  if (!ctx || !ctx->common.storage) return -1;
  // Other scan types have nothing to pair here, which counts as success.
  if (ctx->scan_type != SCAN_TYPE_QUICK && ctx->scan_type != SCAN_TYPE_DEEP) return 0;
  recfile_close_if(ctx->bt_hnodes);
  recfile_close_if(ctx->hfsp_vh_file);
  recfile_close_if(ctx->hfs_vh_file);
  log_info("* Post scan. n_hdr_nodes=%d, n_hfs_vhs=%d, n_hfsp_vhs=%d", ctx->n_hdr_nodes,
           ctx->n_hfs_vhs, ctx->n_hfsp_vhs);
  // Without any header node there is nothing to confirm against, and the scores stay as the scan
  // left them.
  if (ctx->n_hdr_nodes > 0) {
    for (const char* file : {"hfsp_vh", "hfs_vh"}) {
      // The fourth character tells "hfsp_vh" from "hfs_vh". An empty list is skipped because
      // sorting it would record an error.
      if ((file[3] == 'p' ? ctx->n_hfsp_vhs : ctx->n_hfs_vhs) <= 0) continue;
      if (hfs_confirm_by_header_nodes(ctx, file, 0) != 0) {
        add_error(engine_error::kHfsVhConfirmCatalog);
        return -1;
      }
      // The second pass works on the scores the first one wrote, so a header confirmed by both
      // trees gains 64 points.
      if (hfs_confirm_by_header_nodes(ctx, file, 1) != 0) {
        add_error(engine_error::kHfsVhConfirmExtents);
        return -1;
      }
    }
  }
  // A pair takes two headers. A failed pairing gives -1, which does not end the work: the tests
  // below treat it as no pairs, and single headers can still serve.
  ctx->n_hfsp_pairs = ctx->n_hfsp_vhs >= 2 ? hfs_find_vh_pairs(ctx, "hfsp_vh", "hfsp_pairs") : 0;
  ctx->n_hfs_pairs = ctx->n_hfs_vhs >= 2 ? hfs_find_vh_pairs(ctx, "hfs_vh", "hfs_pairs") : 0;
  if (auto* module = dynamic_cast<Context_hfs*>(ctx->common.module)) {
    // Clamped at 0, since -1 stored as unsigned would show as 4,294,967,295 pairs.
    if (module->counters[5]) *module->counters[5] = static_cast<uint32_t>(std::max(ctx->n_hfsp_pairs, 0));
    if (module->counters[6]) *module->counters[6] = static_cast<uint32_t>(std::max(ctx->n_hfs_pairs, 0));
  }
  log_info("n_hfs_pairs=%d, n_hfsp_pairs=%d", ctx->n_hfs_pairs, ctx->n_hfsp_pairs);

  AblTable* table = ctx->abl_table;
  bool found = false;
  if (ctx->n_hfsp_pairs > 0) {
    FileRecord* pairs = storage_open(ctx->common.storage, "hfsp_pairs", "rb", FILE_KIND_STREAM);
    uint8_t pair[kHfsVhPairRecordSize];
    const char* source = ctx->n_hfsp_pairs == 1 ? "One HFSP VH pair" : "Matching HFSP VH pair";
    for (int i = 0; pairs && i < ctx->n_hfsp_pairs &&
                    file_read_full(pairs, pair, kHfsVhPairRecordSize) == 0;
         ++i) {
      // Block size and offset come from the front of the pair record, which is the primary's half;
      // the score is the summed one behind both halves.
      abl_add_k2_bs_offset(table, source, u32(pair, 2 * kHfsVhRecordSize),
                           static_cast<int32_t>(u32(pair, kBlockSize)), i64(pair, kOffset));
      found = true;
    }
    file_free(&pairs);
  }
  uint8_t best[2][kHfsVhRecordSize];
  if (ctx->n_hfsp_vhs > 0) {
    // Sorted even when a pair was found, so the file is left in score order either way.
    if (hfs_sort_vh_file(ctx, "hfsp_vh", "hfsp_vh", byScore, "Sorting headers by score") != 0) {
      add_error(engine_error::kHfsVhSortByScore);
      return -1;
    }
    // Single headers are a fallback. Once they supply a clue, found also holds back the single HFS
    // headers further down.
    if (!found) {
      const int n = readBest(ctx, "hfsp_vh", best);
      const char* names[2] = {"Unmatched HFSP VH", "Unmatched second HFSP VH"};
      for (int i = 0; i < n; ++i)
        abl_add_k2_bs_offset(table, names[i], u32(best[i], kScore),
                             static_cast<int32_t>(u32(best[i], kBlockSize)), unmatchedOffset(ctx, best[i]));
      if (n > 0) found = true;
    }
  }
  // Unlike the HFS+ pairs, which are all added, HFS pairs count only when there is exactly one.
  // With several, the best single headers are used instead, provided nothing was found before.
  if (ctx->n_hfs_pairs == 1) {
    FileRecord* pairs = storage_open(ctx->common.storage, "hfs_pairs", "rb", FILE_KIND_STREAM);
    uint8_t pair[kHfsVhPairRecordSize];
    if (pairs && file_read_full(pairs, pair, kHfsVhPairRecordSize) == 0) {
      abl_add_k1_bs_offset(table, "One HFS VH pair", u32(pair, 2 * kHfsVhRecordSize),
                           static_cast<int32_t>(u32(pair, kBlockSize)), i64(pair, kOffset));
      found = true;
    }
    file_free(&pairs);
  }
  if (ctx->n_hfs_vhs > 0) {
    if (hfs_sort_vh_file(ctx, "hfs_vh", "hfs_vh", byScore, "Sorting headers by score") != 0) {
      add_error(engine_error::kHfsVhSortByScore);
      return -1;
    }
    if (!found) {
      // At most two headers are added, the best through the k1 call and the runner-up through the
      // k2 call.
      const int n = readBest(ctx, "hfs_vh", best);
      if (n > 0)
        abl_add_k1_bs_offset(table, "Unmatched HFS VH", u32(best[0], kScore),
                             static_cast<int32_t>(u32(best[0], kBlockSize)), unmatchedOffset(ctx, best[0]));
      if (n > 1)
        abl_add_k2_bs_offset(table, "Unmatched second HFS VH", u32(best[1], kScore),
                             static_cast<int32_t>(u32(best[1], kBlockSize)), unmatchedOffset(ctx, best[1]));
    }
  }
  return 0;
}

// The cast checks nothing, so fs_context must point to an HfsFsContext.
int hfs_end_matching(FilModule* module) {
  if (!module || !module->fs_context) return -1;
  return hfs_end_matching_ctx(reinterpret_cast<HfsFsContext*>(module->fs_context));
}
