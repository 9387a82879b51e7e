// Spans and the parse phase of the deep scan: the recorded starts are walked in media
// order, the recording module finds each file's end, starts below the fence are dropped and
// the survivors are written back.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/output_naming.h"
#include "common/byte_order.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/storage.h"
#include "common/localized_string.h"

namespace {

// Fails at the end of the file and also when less than a whole record is left, so a partial record
// is never unpacked.
bool read_record(FileRecord* file, span* out) {
  uint8_t record[kSpanRecordSize];
  if (file_read_full(file, record, kSpanRecordSize) != 0) return false;
  span_unpack(record, out);
  return true;
}

// One slot stays free, because sc_r == sc_w has to mean an empty ring: with 4 slots, sc_r at 0 and
// sc_w at 3 is full and holds 3 records.
bool ring_full(const CbrFsContext* ctx) { return (ctx->sc_w + 1) % ctx->span_cache_size == ctx->sc_r; }

// The parse phase's work files ("gaps", "cbrnames") go unsynced, as "spans" does: the
// catalog built from them is what a finished scan keeps, and it is synced when it closes.
void skipSyncOfWorkFiles(CbrFsContext* ctx) {
  file_skip_sync(ctx->gaps_writer);
  file_skip_sync(ctx->names_file);
}

// Reads one more record of "spans" into the ring: false at the end of the file.
bool refill_one(CbrFsContext* ctx) {
  span s;
  if (!ctx->spans_reader || !read_record(ctx->spans_reader, &s)) return false;
  // Translated before it enters the ring, so the parse loop and cbr_next_start both see the new
  // module id and subtype.
  cbr_translate_span(&ctx->common, &s);
  ctx->span_cache[ctx->sc_w] = s;
  ctx->sc_w = (ctx->sc_w + 1) % ctx->span_cache_size;
  // Counts the records taken from "spans", so it is also the index of the first one beyond the
  // ring, where cbr_next_start goes on reading.
  ++ctx->i_span;
  return true;
}

void close_parse_files(CbrFsContext* ctx) {
  file_free(&ctx->gaps_writer);
  file_free(&ctx->names_file);
  ctx->common.mode = 0;
}

// Both exits of cbr_parse_spans call this before swap_span_files, because a module may still
// record spans from end_parsing and the swap closes the writer.
void end_parsing_all(int aborted) {
  for (FilModule* module : fil_module_list()) {
    if (module->end_parsing) module->end_parsing(module, aborted);
  }
}

// The handles are closed first, since the files behind them are about to be deleted and renamed.
// storage_exists answers 0 when the file is there; without a "spans1" the recorded "spans" stays
// in place.
void swap_span_files(CbrFsContext* ctx) {
  file_free(&ctx->spans_reader);
  file_free(&ctx->spans_look);
  file_free(&ctx->spans_writer);
  storage* folder = ctx->common.storage;
  if (storage_exists(folder, "spans1") == 0) {
    storage_delete(folder, "spans");
    storage_rename(folder, "spans1", "spans");
  }
}

// A start equal to after fails, so a search from a file's own start does not find that file. A
// min_points of 0 or less turns the score test off.
bool qualifies(const span& s, DynArray* exclusions, int64_t after, int16_t min_points) {
  if (s.start <= after) return false;
  if (min_points > 0 && fil_score_points(s.score) < min_points) return false;
  if (exclusions && exclusions->count > 0) {
    // The subtype fills the low 16 bits and the module id sits above them: id 5 with subtype 2
    // gives 5 * 65536 + 2 = 327682.
    const int64_t key = int64_t(uint64_t(s.fm_id) << 16 | s.subtype);
    if (fm_path_list_has_key(key, exclusions)) return false;
  }
  return true;
}

}  // namespace

// The context owns the ring. Asking for its present size clears and reuses it; another size frees
// it, which ends the life of pointers into it. A failed allocation leaves size 0 and returns null.
span* cbr_span_cache(CbrFsContext* ctx, int32_t records) {
  if (!ctx || records < 1 || records > kSpanCacheSize) return nullptr;
  if (ctx->span_cache && ctx->span_cache_size == records) {
    std::memset(static_cast<void*>(ctx->span_cache), 0, sizeof(span) * size_t(records));
    return ctx->span_cache;
  }
  std::free(ctx->span_cache);
  ctx->span_cache = static_cast<span*>(std::calloc(size_t(records), sizeof(span)));
  ctx->span_cache_size = ctx->span_cache ? records : 0;
  return ctx->span_cache;
}

// The first matching entry wins and its result is not looked up again: with A to B and B to C in
// the table, a span of A becomes B.
void cbr_translate_span(FsContext* fs, span* s) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx || !s || !ctx->translations || ctx->translations->count == 0) return;
  const auto* entries = static_cast<const cbr_translation*>(ctx->translations->data);
  for (int32_t i = 0; i < ctx->translations->count; ++i) {
    if (entries[i].old_id == s->fm_id && entries[i].old_subtype == s->subtype) {
      s->fm_id = entries[i].new_id;
      s->subtype = entries[i].new_subtype;
      return;
    }
  }
}

// What the modules record through cbr_write_span goes to "spans1", which replaces "spans" at the
// end. Only a failed setup returns -1; a cancel or a write error ends the loop early and still
// returns 0, keeping the spans written so far.
int cbr_parse_spans(FsContext* fs) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx) return -1;
  log_info("Parsing %lld spans", static_cast<long long>(ctx->n_spans));
  ctx->n_spans = 0;
  ctx->_clear = 0;
  ctx->n_strong_fils = 0;
  // Parsing needs a fence of its own: a value left from before would drop the records that start
  // below it.
  ctx->fence = 0;
  std::memset(ctx->start_bin, 0, sizeof ctx->start_bin);
  ctx->sc_r = ctx->sc_w = 0;
  ctx->i_span = 0;
  ctx->bn0 = -1;
  storage* folder = fs->storage;

  file_free(&ctx->spans_reader);
  ctx->spans_reader = storage_open(folder, "spans", "rb", FILE_KIND_STREAM);
  if (!ctx->spans_reader) goto abort;
  {
    const int64_t total = file_length(ctx->spans_reader) / kSpanRecordSize;
    // One slot more than there are records, for the slot ring_full keeps free: 3 records get 4
    // slots and all fit.
    const int64_t ring = total < 0 ? 1 : total < kSpanCacheSize - 1 ? total + 1 : kSpanCacheSize;
    if (!cbr_span_cache(ctx, int32_t(ring))) goto abort;
    if (total > 0) {
      file_free(&ctx->spans_writer);
      ctx->spans_writer = storage_open(folder, "spans1", "wb", FILE_KIND_STREAM);
      if (!ctx->spans_writer) goto abort;
      file_skip_sync(ctx->spans_writer);
      ctx->spans_look = storage_open(folder, "spans", "rb", FILE_KIND_STREAM);
      progress_push(0, total);
      ProgressGuard guard;
      progress_set_summary(
          NVLocalizedString("Reconstructed $p of $P files (phase $e of $E).").c_str());
      progress_set_message(NVLocalizedString("Current module: $t").c_str());
      // Filled before the first parse, so that a module asking cbr_next_start already sees the
      // starts after its own.
      while (!ring_full(ctx) && refill_one(ctx)) {
      }
      file_free(&ctx->gaps_writer);
      file_free(&ctx->names_file);
      ctx->gaps_writer = storage_open(folder, "gaps", "wb", FILE_KIND_STREAM);
      ctx->names_file = storage_open(folder, "cbrnames", "w+b", FILE_KIND_STREAM);
      skipSyncOfWorkFiles(ctx);
      ctx->names_end = 0;
      // Three bytes with the terminating zero, so the first name lands at offset 3 and no name has
      // offset 0, which cbr_read_name rejects.
      if (ctx->names_file && file_write(ctx->names_file, "xx", 3) == 3) ctx->names_end = 3;
      ctx->common.mode = 2;
      ctx->n_strong_fils = 0;
      for (FilModule* module : fil_module_list()) fil_module_reset(module);
      file_clear_write_error();

      for (int64_t i = 0; i < total && !progress_cancel_requested(); ++i) {
        progress_set_pos(i);
        if (ctx->sc_r == ctx->sc_w) break;
        // Copied and taken off the ring before the parse, so cbr_next_start begins at the
        // following record and the refill below can reuse the slot.
        const span record = ctx->span_cache[ctx->sc_r];
        ctx->sc_r = (ctx->sc_r + 1) % ctx->span_cache_size;
        if (record.start >= ctx->fence) {
          ctx->current = record;
          FilModule* module = fil_module_find(record.fm_id);
          if (module) {
            module->subtype = record.subtype;
            module->start = module->end = module->capture = record.start;
            const int rc = fil_module_parse(module);
            if (rc == 0 && !module->is_fs) {
              // Read from current, which the module can change through cbr_current_span. A start
              // at byte 33280 is sector 65 and counts in bin 65 % 64 = 1.
              const int64_t sector = ctx->current.start / 512;
              ++ctx->start_bin[sector % 64];
              // bn0 is -1 until the first file. Only a forward distance is written: after sector
              // 65, a file at sector 73 writes 8, and a second one in sector 73 writes nothing.
              if (ctx->bn0 != -1 && sector - ctx->bn0 > 0) {
                uint8_t gap[8];
                write_le64(gap, uint64_t(sector - ctx->bn0));
                if (ctx->gaps_writer) file_write(ctx->gaps_writer, gap, 8);
              }
              ctx->bn0 = sector;
            }
            if (file_write_error()) {
              add_error(engine_error::kCbrParseWrite);
              break;
            }
          }
        }
        while (!ring_full(ctx) && refill_one(ctx)) {
        }
      }
    } else {
      log_info("No CBR spans to process");
      file_free(&ctx->gaps_writer);
      file_free(&ctx->names_file);
      ctx->gaps_writer = storage_open(folder, "gaps", "wb", FILE_KIND_STREAM);
      ctx->names_file = storage_open(folder, "cbrnames", "w+b", FILE_KIND_STREAM);
      skipSyncOfWorkFiles(ctx);
      if (ctx->names_file) file_write(ctx->names_file, "xx", 3);
      file_free(&ctx->spans_writer);
      ctx->spans_writer = storage_open(folder, "spans1", "wb", FILE_KIND_STREAM);
      file_skip_sync(ctx->spans_writer);
    }
  }
  // The names stay open for the catalog build; everything else is closed.
  file_free(&ctx->gaps_writer);
  if (ctx->names_file) file_seek(ctx->names_file, 0);
  end_parsing_all(0);
  swap_span_files(ctx);
  ctx->n_spans = storage_file_size(folder, "spans") / kSpanRecordSize;
  log_info("Done parsing CBR spans, %lld spans", static_cast<long long>(ctx->n_spans));
  return 0;

abort:
  close_parse_files(ctx);
  end_parsing_all(1);
  swap_span_files(ctx);
  log_info("Parsing CBR spans aborted");
  return -1;
}

// A limit of 0 means none. Otherwise the search stops at the first start past it, which relies on
// ascending records; a start exactly at the limit still counts. *last_seen gets the start of the
// last record looked at, even a rejected one, or 0 if there was none. The result points into the
// ring or at ctx->look, so it holds only until the ring is refilled or the next call.
const span* cbr_next_start(FsContext* fs, DynArray* exclusions, int64_t after, int64_t limit,
                           int16_t min_points, int64_t* last_seen) {
  CbrFsContext* ctx = cbr_context(fs);
  if (last_seen) *last_seen = 0;
  if (!ctx || !ctx->span_cache || ctx->sc_r == ctx->sc_w) return nullptr;
  for (int32_t i = ctx->sc_r; i != ctx->sc_w; i = (i + 1) % ctx->span_cache_size) {
    const span& s = ctx->span_cache[i];
    if (last_seen) *last_seen = s.start;
    if (limit != 0 && s.start > limit) return nullptr;
    if (qualifies(s, exclusions, after, min_points)) return &s;
  }
  // Beyond the ring: the second reader, so that the parse loop's reader keeps its place.
  if (!ctx->spans_look) return nullptr;
  if (file_seek(ctx->spans_look, ctx->i_span * kSpanRecordSize) != 0) return nullptr;
  span s;
  while (read_record(ctx->spans_look, &s)) {
    cbr_translate_span(fs, &s);
    if (last_seen) *last_seen = s.start;
    if (limit != 0 && s.start > limit) return nullptr;
    if (qualifies(s, exclusions, after, min_points)) {
      ctx->look = s;
      return &ctx->look;
    }
  }
  return nullptr;
}

// Only lowers *limit: with start 4096 and *limit 1048576, a next start at 65536 makes it 65536. A
// *limit of 0 stays 0.
void cbr_limit_next_start(FsContext* fs, int64_t start, int min_points, int64_t* limit) {
  if (!limit) return;
  const span* next = cbr_next_start(fs, nullptr, start, *limit, int16_t(min_points), nullptr);
  if (next && next->start > start && next->start < *limit) *limit = next->start;
}

// Returns the offset cbr_read_name takes, or -1 on failure or when mode is not 2. As the first
// name, "a.jpg" gets offset 3 and fills 6 bytes with its zero, so the next gets 9.
int64_t cbr_add_name(FsContext* fs, const char* name) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx || !ctx->names_file || !name || ctx->common.mode != 2) return -1;
  const int32_t length = int32_t(std::strlen(name)) + 1;
  if (file_seek(ctx->names_file, ctx->names_end) != 0) return -1;
  if (file_write(ctx->names_file, name, length) != length) return -1;
  const int64_t offset = ctx->names_end;
  // Moved only after a complete write, so the next name overwrites whatever a failed one left.
  ctx->names_end += length;
  return offset;
}

// The read may run on into the names that follow; the name's own zero ends the string. A name too
// long for the buffer is cut to size - 1 bytes.
int cbr_read_name(FsContext* fs, int64_t offset, char* buffer, int size) {
  if (!buffer || size < 1) return -1;
  buffer[0] = '\0';
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx || !ctx->names_file || offset <= 0) return -1;
  const int n = file_pread(ctx->names_file, buffer, size, offset);
  if (n <= 0) {
    buffer[0] = '\0';
    return -1;
  }
  buffer[n < size ? n : size - 1] = '\0';
  buffer[size - 1] = '\0';
  return 0;
}
