// The MXF module: Material Exchange Format files from a partition pack, walked KLV item by
// KLV item while the keys are universal labels of the known families; the file ends at the
// first other key, at another file's strong start or at the size limit.
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "backend/file_modules/module_settings.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

// Finds files by an eight-byte partition key and measures them by stepping from item to item, each
// a 16-byte key, a length and a value. mxf_match records a start; mxf_parse later opens the span,
// lets mxf_find_end walk from it, and writes the span only if the walk accepts the file. The walk
// reports through ctx->end and the span's state bits, so damage is noted without necessarily
// refusing the file. Settings must be loaded first, as they supply the size limit and the start
// counter.
constexpr uint32_t kMxfId = fm_code("mxf ");
constexpr uint8_t kPartition[8] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01};
// Keys of the walk: SMPTE universal labels of the dictionaries, groups (sets and packs),
// wrappers and labels categories, whatever their registry version (writers use version 1
// and 2 of the fill key alike, and the system and descriptive sets of many registries), and
// two private label families.
constexpr uint8_t kSmpteLabel[4] = {0x06, 0x0E, 0x2B, 0x34};
constexpr uint8_t kPrivatePrefixes[][10] = {
    {0x80, 0x53, 0x08, 0x00, 0x36, 0x21, 0x08, 0x04, 0xB3, 0xB3},
    {0x96, 0x13, 0xB3, 0x8A, 0x87, 0x34, 0x87, 0x46, 0xF1, 0x02},
};
// A file whose last 16 bytes equal this pattern is marked complete, however few items it has.
constexpr uint8_t kIndexTail[16] = {0x3F, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,
                                    0x3F, 0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02};

struct Context_mxf : FilModule {
  uint32_t* mxf_starts = nullptr;
  int32_t loaded = 0;
  int32_t duration_setting = 0;
  fm_out_node* out = nullptr;
  DynArray* own = nullptr;  // the module's own output path: later partitions do not end a file
  ~Context_mxf() override { dynarray_free(own); }
};

// All eight bytes must match for the full score, though the start filter narrows only the first
// four.
uint32_t mxf_match_start(const uint8_t* d, int length) {
  return length >= 8 && std::memcmp(d, kPartition, 8) == 0 ? fil_score(64, 64) : fil_score(0, 64);
}

void mxf_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[kPartition[position]] = 1;
}

int mxf_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_mxf*>(module);
  fm_node* node = fm_builtin_settings_node("Movies/MXF/M.mxf", "Built-in MXF module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 107374182400, FM_GET_INHERIT);
  ctx->duration_setting = int32_t(fm_prop_get_int(node, FM_DESC_MIN_DURATION, 1, FM_GET_INHERIT));
  ctx->loaded = 1;
  find_add_display_var("MXF starts", 6, cbr_display_name(), "%lu", &ctx->mxf_starts);
  ctx->out = fm_builtin_out_node(cbr_category_movies(), "MXF");
  return 0;
}

int mxf_reset(FilModule* module) {
  auto* ctx = static_cast<Context_mxf*>(module);
  if (ctx->mxf_starts) *ctx->mxf_starts = 0;
  return 0;
}

// Settings come first because they bind the counter that the reset then zeroes.
int mxf_prepare(FilModule* module) {
  mxf_load_settings(module);
  return mxf_reset(module);
}

// An empty list takes on this element size; a list already holding elements of another size is
// left alone, as pushing into it would mix layouts.
void mxf_report(FilModule* module, DynArray* list, int) {
  auto* ctx = static_cast<Context_mxf*>(module);
  if (!list || !ctx->mxf_starts || *ctx->mxf_starts == 0) return;
  if (list->count == 0) list->elem_size = int32_t(sizeof(fil_start_count));
  if (list->elem_size != int32_t(sizeof(fil_start_count))) return;
  const fil_start_count item{module, 0, int32_t(*ctx->mxf_starts)};
  dynarray_push(list, &item);
}

int mxf_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_mxf*>(module);
  if (!fm_module_media(module) || !module->enabled) return 0;
  const uint32_t score = mxf_match_start(data, length);
  if (!fil_score_matches(score) || fil_score_points(score) < fil_score_maximum(score)) return 0;
  module->subtype = 0;
  fm_builtin_record_start(module, score, position);
  if (ctx->mxf_starts) ++*ctx->mxf_starts;
  return 1;
}

int mxf_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, mxf_match_start(data, length), "Movies/MXF", results);
}

void mxf_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.mxf", "*.MXF", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// For the common label only the fifth byte, 1 to 4, is checked after the prefix, so later bytes
// such as the version may vary. The private families need all ten bytes to match.
bool known_key(const uint8_t* key) {
  if (std::memcmp(key, kSmpteLabel, 4) == 0) return key[4] >= 0x01 && key[4] <= 0x04;
  for (const auto& prefix : kPrivatePrefixes)
    if (std::memcmp(key, prefix, 10) == 0) return true;
  return false;
}

// Returns 0 for an accepted file, 2 for a refused one, or a negative read error from the first
// read. ctx->end must equal ctx->start on entry, since an end that never moved means refusal.
int mxf_find_end(Context_mxf* ctx, Media* media, FsContext* cbr, span* s) {
  const int64_t start = ctx->start;
  const int64_t limit = fm_stream_bound(media, cbr, ctx->own, start, ctx->max_file_size);
  // Room for a 16-byte key, the length byte and up to 15 further length bytes: 16 + 1 + 15 = 32.
  uint8_t item[32];
  int got = fm_read_upto(media, start, item, 32);
  if (got < 0) return got == -34 ? 2 : got;
  int64_t offset = 0, items = 0, previous_length = 0;
  bool stopped = false;
  while (!stopped) {
    // Leaving here keeps stopped false, so the code after the loop judges the place where the
    // known keys ran out.
    if (got < 17 || !known_key(item)) break;
    const uint8_t b = item[16];
    int extra = 0;
    int64_t length = 0;
    bool go_on = true;
    // A zero length byte gets one guess: the item is taken to be as long as the one before it. The
    // walk steps over it once and then stops, with the span marked damaged.
    if (b == 0) {
      s->state |= SPAN_STATE_DAMAGED;
      go_on = false;
      length = previous_length;
    } else if (b < 0x80) {
      length = b;
    } else if (b <= 0x8F) {
      // The low bits give the number of big-endian length bytes that follow. For 0x83 00 10 00,
      // extra is 3 and length 4096, so the next key lies 17 + 3 + 4096 = 4116 bytes on. 0x80 gives
      // an empty value.
      extra = b - 0x80;
      if (17 + extra > got) break;
      uint64_t value = 0;
      for (int i = 0; i < extra; ++i) {
        // A length that needs more than 63 bits runs past any limit.
        if (value > (uint64_t(INT64_MAX) >> 8)) value = uint64_t(INT64_MAX);
        else value = value << 8 | item[17 + i];
      }
      length = int64_t(value);
    } else {
      // No length form: the item cannot be stepped over; the file ends before it, damaged.
      s->state |= SPAN_STATE_DAMAGED;
      ctx->end = start + offset;
      stopped = true;
      break;
    }
    previous_length = length;
    ++items;
    // The fence goes past the key and length only, not past the value, whose stated length is
    // still unproven.
    cbr_raise_fence(cbr, start + offset + 17 + extra);
    // Clamped additions keep a huge length from wrapping round to a negative offset; it then meets
    // the limit test below.
    offset = fm_add_clamped(offset + 17 + extra, length);
    const int64_t p = fm_add_clamped(start, offset);
    // A value that reaches or passes the limit is cut there, and the file counts as damaged.
    if (p >= limit) {
      s->state |= SPAN_STATE_DAMAGED;
      ctx->end = limit;
      stopped = true;
      break;
    }
    got = fm_read_upto(media, p, item, 32);
    if (got < 0) {
      s->state |= SPAN_STATE_DAMAGED;
      ctx->end = p;
      stopped = true;
      break;
    }
    ctx->end = p;
    if (!go_on) stopped = true;
  }
  // The walk ended at a foreign key, a short read or a cut length field. The file ends at that
  // position if the index tail lies just before it or at least three items were walked.
  if (!stopped) {
    const int64_t a = start + offset;
    // The tail check reads the 16 bytes before the end, so the position must be at least 16.
    if (a >= limit || a < 16) {
      s->state |= SPAN_STATE_DAMAGED;
    } else {
      uint8_t tail[16];
      if (fm_read_at(media, a - 16, tail, 16) != 0) {
        s->state |= SPAN_STATE_DAMAGED;
      } else if (std::memcmp(tail, kIndexTail, 16) == 0) {
        ctx->end = a;
        s->state |= SPAN_STATE_COMPLETE;
        cbr_raise_fence(cbr, a);
      } else if (items < 3) {
        s->state |= SPAN_STATE_DAMAGED;
      } else {
        ctx->end = a;
        cbr_raise_fence(cbr, a);
      }
    }
  }
  if (ctx->end <= start) return 2;
  // Damage alone does not refuse a file: three walked items are enough to keep it. Fewer are
  // accepted only with the index tail.
  return (s->state & SPAN_STATE_COMPLETE) || items >= 3 ? 0 : 2;
}

int mxf_parse(FilModule* module) {
  auto* ctx = static_cast<Context_mxf*>(module);
  Media* media = nullptr;
  FsContext* cbr = nullptr;
  span* s = nullptr;
  const int rc = fm_builtin_parse_open(module, &media, &cbr, &s);
  if (rc != 0) return rc;
  // Start and end begin equal, so a walk that gets nowhere is seen as empty.
  ctx->start = ctx->end = s->start;
  const int result = mxf_find_end(ctx, media, cbr, s);
  if (result != 0) return result;
  s->end = ctx->end;
  s->subtype = ctx->subtype;
  cbr_write_span(cbr);
  if (ctx->mxf_starts) ++*ctx->mxf_starts;
  return 0;
}

int mxf_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_mxf*>(module);
  // Naming may come before any settings load, so the output node is fetched on demand.
  if (!ctx->out) mxf_load_settings(module);
  return fm_builtin_name_file(ctx->out, "mxf", s);
}

}  // namespace

void mxf_init() {
  auto* ctx = fil_module_find_or_new<Context_mxf>(kMxfId);
  if (!ctx) return;
  ctx->start_filter = mxf_start_filter;
  ctx->match = mxf_match;
  ctx->parse = mxf_parse;
  ctx->name_file = mxf_name_file;
  ctx->identify = mxf_identify;
  ctx->reload_settings = mxf_load_settings;
  ctx->prepare = mxf_prepare;
  ctx->reset = mxf_reset;
  ctx->report = mxf_report;
  ctx->list_extensions = mxf_list_extensions;
  // Fills the list that mxf_find_end passes to fm_stream_bound.
  fm_own_exclusions(&ctx->own, ctx, localize_path("Movies/MXF/M.mxf"), 0);
  mxf_load_settings(ctx);
}
