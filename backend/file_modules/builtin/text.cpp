// The text module: plain text, PostScript, RTF and HTML in otherwise unclaimed data. Plain
// text is recognised from the statistics of a block's bytes, the typed forms by their opening
// text; only the first block of a run of text-like blocks is a start. A text ends at a run of
// bytes that cannot be text, or after RTF's closing brace or the terminator of PostScript
// ("%%EOF") or HTML ("</HTML>"), with the line break that directly follows them.
//
// A text has no size field to distrust: the walk reads each byte once and stops at the
// first run of bad bytes, a terminator or the end of the medium.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"

namespace {

constexpr uint32_t kTextId = fm_code("text");
constexpr int kRows = 4;
constexpr uint32_t kNoMatch = 0x100000;

struct RowInfo {
  const char* name;
  const char* ext;
  bool enabled_default;
  const char* title;
};
const RowInfo kRowInfo[kRows] = {
    {"TXT", "txt", false, "Built-in text module"},
    {"Postscript", "ps", false, "Built-in postscript module"},
    {"Rich Text", "rtf", true, "Built-in rich text module"},
    {"HTML", "htm", true, "Built-in HTML module"},
};

struct TextRow {
  int enabled = 0;
  int64_t max_file_size = 0;
  int64_t min_file_size = 512;
  int64_t max_bad_chars = 1;
  char ext[9] = {};
  fm_out_node* out = nullptr;
};

struct Context_text : FilModule {
  // The settings the fields above were read at.
  FmSettingsStamp settings_at;
  int max_bad_chars = 2;
  int any_enabled = 0;
  int in_text = 0;
  // cbr_zero_sectors at the last match: a sector of zeros came between when it differs.
  uint64_t zeros_seen = 0;
  int64_t text_end = 0;
  TextRow rows[kRows];
};

// Weights of the plain-text scoring; every byte of 0x80 and above weighs -2.
constexpr int weight(uint8_t b) {
  if (b >= 0x80) return -2;
  if (b <= 6 || b == 12 || (b >= 14 && b <= 26) || (b >= 28 && b <= 31) || b == 127) return -1;
  if (b == 10 || b == 13 || b == 32 || b == 44 || (b >= 46 && b <= 126)) return 1;
  return 0;
}
bool bad(uint8_t b) { return weight(b) < 0; }

// The weights by byte value, so that the per-block statistics cost a load per byte.
struct WeightTable {
  int8_t w[256];
  constexpr WeightTable() : w{} {
    for (int b = 0; b < 256; ++b) w[b] = int8_t(weight(uint8_t(b)));
  }
};
constexpr WeightTable kWeights;

// The plain-text statistics of the first n bytes: the sum of their weights and the count of
// bad bytes, where a bad byte right after an escape (0x1B) weighs one more. Stops once more
// than limit bytes are bad (too_bad): the verdict is then settled whatever follows.
void plain_text_weigh(const uint8_t* d, int n, int limit, int* sum_out, int* bad_out, bool* too_bad) {
  int sum = 0, bad_count = 0, i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time, the same weights as the table: whole chunks settle text blocks
  // in a few dozen instructions, and the check after each chunk leaves binary data early.
  const __m128i zero = _mm_setzero_si128();
  const auto eq = [](__m128i x, int v) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(char(v))); };
  // lo <= x <= hi for bytes below 0x80 (signed compares; the high bytes are negative).
  const auto in = [](__m128i x, int lo, int hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(char(lo - 1))),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(char(hi + 1))));
  };
  for (; i + 16 <= n && bad_count <= limit; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    // A chunk of printable bytes, tabs and line ends, as most chunks of a text are, holds no
    // bad byte (so escapes change nothing) and weighs 1 for every byte but the weightless
    // tab, 33 to 43 and 45: the full weighing below costs twice as much.
    const __m128i tab = eq(x, 9);
    const __m128i plain = _mm_or_si128(_mm_or_si128(in(x, 32, 126), tab),
                                       _mm_or_si128(eq(x, 10), eq(x, 13)));
    if (_mm_movemask_epi8(plain) == 0xFFFF) {
      const __m128i weightless = _mm_or_si128(_mm_or_si128(in(x, 33, 43), eq(x, 45)), tab);
      const __m128i zeros = _mm_sad_epu8(_mm_and_si128(weightless, _mm_set1_epi8(1)), zero);
      sum += 16 - (_mm_cvtsi128_si32(zeros) + _mm_extract_epi16(zeros, 4));
      continue;
    }
    // The byte before each: the previous chunk's last, none (zero) before the first byte.
    const __m128i prev = i > 0 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i - 1))
                               : _mm_slli_si128(x, 1);
    const __m128i high = _mm_cmplt_epi8(x, zero);  // weight -2
    const __m128i control = _mm_or_si128(
        _mm_or_si128(in(x, 0, 6), eq(x, 12)),
        _mm_or_si128(_mm_or_si128(in(x, 14, 26), in(x, 28, 31)), eq(x, 127)));  // weight -1
    const __m128i good = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(eq(x, 10), eq(x, 13)), _mm_or_si128(eq(x, 32), eq(x, 44))),
        in(x, 46, 126));  // weight 1
    const __m128i escaped = _mm_and_si128(eq(prev, 0x1B), _mm_or_si128(high, control));
    // Masks are -1 where set: weight = 2 * high + control - good + escaped adjustment.
    const __m128i w = _mm_sub_epi8(
        _mm_sub_epi8(_mm_add_epi8(_mm_add_epi8(high, high), control), good), escaped);
    const __m128i bad = _mm_andnot_si128(_mm_and_si128(escaped, control), _mm_or_si128(high, control));
    // Weights run from -2 to 1: summed with 2 added, as unsigned bytes. Each bad byte adds
    // 64 to its lane, so one sum of the sixteen lanes carries both counts: the weights' part
    // is at most 48 and stays below 64. (A population count of the bad bytes' mask is a
    // library call on the baseline instruction set.)
    const __m128i lanes = _mm_add_epi8(_mm_add_epi8(w, _mm_set1_epi8(2)),
                                       _mm_and_si128(bad, _mm_set1_epi8(64)));
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    const int both = _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
    bad_count += both >> 6;
    sum += (both & 63) - 32;
  }
#endif
  for (; i < n && bad_count <= limit; ++i) {
    int w = kWeights.w[d[i]];
    if (w < 0) {
      if (i > 0 && d[i - 1] == 0x1B) ++w;
      if (w < 0) ++bad_count;
    }
    sum += w;
  }
  *sum_out = sum;
  *bad_out = bad_count;
  *too_bad = bad_count > limit;
}

// Whether the first n bytes surely hold more than limit bad bytes, counted sixteen at a time
// from the start while no escape (0x1B) is in sight: an escape makes the byte after it weigh
// one more, so a chunk with one is left to the full weighing. Zeros and binary data, which
// most blocks of a medium are, are settled in a chunk or two this way; the full weighing of
// a chunk costs several times the count.
bool surely_too_bad(const uint8_t* d, int n, int limit) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // lo <= x <= hi for bytes below 0x80, as one unsigned compare of x - lo; the high bytes
  // fall outside every range.
  const auto in = [](__m128i x, int lo, int hi) {
    const __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(char(0x80 - lo)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(char(hi - lo + 1 - 0x80)));
  };
  int bad_count = 0;
  for (int i = 0; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(0x1B)))) return false;
    // The bytes that are not bad: 7 to 11, 13, 32 to 126 (the escape is not in the chunk).
    const __m128i good = _mm_or_si128(_mm_or_si128(in(x, 7, 11), in(x, 32, 126)),
                                      _mm_cmpeq_epi8(x, _mm_set1_epi8(13)));
    const __m128i ones = _mm_sad_epu8(_mm_and_si128(good, _mm_set1_epi8(1)), zero);
    bad_count += 16 - (_mm_cvtsi128_si32(ones) + _mm_extract_epi16(ones, 4));
    if (bad_count > limit) return true;
  }
#else
  (void)d;
  (void)n;
  (void)limit;
#endif
  return false;
}

bool begins(const uint8_t* d, int length, const char* text, bool ignore_case = false) {
  const int n = int(std::strlen(text));
  if (length < n) return false;
  return ignore_case ? strncasecmp(reinterpret_cast<const char*>(d), text, size_t(n)) == 0
                     : std::memcmp(d, text, size_t(n)) == 0;
}

// The typed test of a row, or 0 for no test.
uint32_t typed_test(int row, const uint8_t* d, int length) {
  // Each row's openings share their first byte: a block without it is settled at once.
  static constexpr char kOpening[] = {0, '%', '{', '<'};
  if (row >= 1 && row <= 3 && (length < 1 || d[0] != uint8_t(kOpening[row])))
    return row == 1 ? 0x200000 : row == 2 ? 0x280000 : 0x300000;
  switch (row) {
    case 1:
      return begins(d, length, "%!PS") ? 0x200020 : 0x200000;
    case 2:
      return begins(d, length, "{\\rtf") ? 0x280028 : 0x280000;
    case 3:
      // The HTML5 doctype ("<!DOCTYPE html>") opens most pages written today.
      return begins(d, length, "<!DOCTYPE HTML ") || begins(d, length, "<!DOCTYPE html ") ||
                     begins(d, length, "<!DOCTYPE html>", true) || begins(d, length, "<html>") ||
                     begins(d, length, "<HTML>")
                 ? 0x300030
                 : 0x300000;
    default:
      return 0;
  }
}

uint32_t text_match_start(Context_text* ctx, const uint8_t* d, int length, bool identify, int* row_out) {
  Media* media = fm_module_media(ctx);
  if (!media || !d || length < 1) return 0;
  uint32_t result = kNoMatch;
  int row_found = 0;
  bool decided = false;
  for (int row = 1; row < kRows && !decided; ++row) {
    if (!identify && !ctx->rows[row].enabled) continue;
    const uint32_t score = typed_test(row, d, length);
    if (fil_score_matches(score)) {
      const uint16_t maximum = fil_score_maximum(score);
      const uint16_t points = uint16_t(std::min<int>(fil_score_points(score), maximum));
      result = fil_score(points, maximum);
      row_found = row;
      decided = true;
    }
  }
  if (!decided && (identify || ctx->rows[0].enabled)) {
    const int64_t sector = std::max<int64_t>(1, media_get_sector_size(media));
    const int n = int(std::min<int64_t>({ctx->rows[0].min_file_size, sector, int64_t(length)}));
    const int limit = std::max(ctx->max_bad_chars, 8);
    int sum = 0, bad_count = 0;
    bool too_bad = surely_too_bad(d, std::max(n, 1), limit);
    if (!too_bad) plain_text_weigh(d, std::max(n, 1), limit, &sum, &bad_count, &too_bad);
    if (!too_bad && sum > 0) {
      result = kNoMatch + uint32_t(std::min(sum, 16));
      row_found = 0;
    }
  }
  // A mail's header is the mail module's: such a block is no text and leaves the run of text
  // blocks as it was. That test matters only where the answer or the run would change, so
  // it is asked after the cheaper weighing, and not for the blocks that change nothing: one
  // that is no text outside a run, one that is text inside a run.
  const bool matches = fil_score_matches(result);
  if (!matches && !ctx->in_text) return result;
  if (matches && !identify && ctx->in_text) return kNoMatch;
  if (fil_score_matches(eml_header_score(d, length))) return 0;
  if (!matches) {
    ctx->in_text = 0;
    return result;
  }
  *row_out = row_found;
  if (identify) return result;
  ctx->in_text = 1;
  return result;
}

int text_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_text*>(module);
  fm_node* top = fm_builtin_settings_node("Text", nullptr);
  ctx->min_file_size = int32_t(fm_prop_get_int(top, FM_DESC_MIN_FILE_SIZE, 512, 0));
  ctx->max_file_size = fm_prop_get_int(top, FM_DESC_MAX_FILE_SIZE, 0x100000, 0);
  ctx->max_bad_chars = int(std::clamp<int64_t>(fm_prop_get_int(top, FM_DESC_MAX_BAD_CHARS, 2, 0), 1, 64));
  ctx->any_enabled = 0;
  for (int row = 0; row < kRows; ++row) {
    const RowInfo& info = kRowInfo[row];
    TextRow& r = ctx->rows[row];
    char templ[64];
    std::snprintf(templ, sizeof templ, "Text/%s/T.%s", info.name, info.ext);
    fm_path_register_subtype(ctx, localize_path(templ), row);
    fm_node* node = fm_builtin_settings_node(templ, info.title);
    r.enabled = int(fm_prop_get_int(node, FM_DESC_ENABLED, info.enabled_default ? 1 : 0,
                                    info.enabled_default ? FM_GET_INHERIT : FM_GET_INHERIT | FM_GET_DEFAULT_SET));
    r.max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 0x100000, FM_GET_INHERIT);
    r.min_file_size = fm_prop_get_int(node, FM_DESC_MIN_FILE_SIZE, 512, 0);
    r.max_bad_chars = fm_prop_get_int(node, FM_DESC_MAX_BAD_CHARS, 1, FM_GET_INHERIT);
    std::snprintf(r.ext, sizeof r.ext, "%s", info.ext);
    if (row == 3) {
      const char* ext = fm_prop_get_string(node, FM_DESC_EXTENSION, "htm", 0);
      if (ext && ext[0]) std::snprintf(r.ext, sizeof r.ext, "%.8s", ext);
      for (char* c = r.ext; *c; ++c)
        if (*c == '/') *c = ':';
    }
    if (r.enabled) ctx->any_enabled = 1;
    r.out = fm_builtin_out_node(cbr_category_text(), info.name);
  }
  ctx->enabled = ctx->any_enabled;
  ctx->settings_at.take();
  return 0;
}

int text_prepare(FilModule* module) {
  auto* ctx = static_cast<Context_text*>(module);
  ctx->in_text = 0;
  ctx->zeros_seen = 0;
  ctx->text_end = 0;
  // A sector of zeros ends a run of text, which the next match can do as well as the sector
  // itself; unless zeros passed for a mail's header, which keeps a run going.
  static const uint8_t kZeros[512] = {};
  module->zero_inert = !fil_score_matches(eml_header_score(kZeros, int(sizeof kZeros)));
  if (ctx->settings_at.stale()) return text_load_settings(module);
  ctx->enabled = ctx->any_enabled;
  return 0;
}

int text_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_text*>(module);
  if (!ctx->any_enabled) return 0;
  const uint64_t zeros = cbr_zero_sectors(fm_module_cbr(module));
  if (zeros != ctx->zeros_seen) {
    ctx->zeros_seen = zeros;
    if (module->zero_inert) ctx->in_text = 0;
  }
  // A sector of zeros opens no typed row and weighs below zero as plain text: it is no text,
  // and ends a run of text unless it were a mail's header, as text_match_start finds after
  // weighing it.
  if (fm_module_media(module) && cbr_offered_zeros(fm_module_cbr(module), data)) {
    if (ctx->in_text && !fil_score_matches(eml_header_score(data, length))) ctx->in_text = 0;
    return 0;
  }
  int row = 0;
  const uint32_t score = text_match_start(ctx, data, length, false, &row);
  if (!fil_score_matches(score)) return 0;
  module->subtype = uint16_t(row);
  FsContext* cbr = fm_module_cbr(module);
  if (span* s = cbr_current_span(cbr)) {
    s->state = SPAN_STATE_STARTED;
    s->start = s->end = position;
    s->fm_id = kTextId;
    s->subtype = uint16_t(row);
    s->score = score;
    cbr_write_span(cbr);
  }
  return 1;
}

int text_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  auto* ctx = static_cast<Context_text*>(module);
  if (!data || !results) return -1;
  int row = 0;
  if (!fil_score_matches(text_match_start(ctx, data, length, true, &row))) return 1;
  if (results->count == 0) results->elem_size = int32_t(sizeof(fil_identify_result));
  if (results->elem_size != int32_t(sizeof(fil_identify_result))) return 1;
  fil_identify_result result;
  char text[64];
  std::snprintf(text, sizeof text, "%s", localize_path("Text"));
  std::snprintf(result.folder, sizeof result.folder, "%s/%s", text, kRowInfo[row].name);
  result.flags = ctx->rows[row].enabled ? 0 : FIL_IDENTIFY_DISABLED;
  dynarray_push(results, &result);
  return 1;
}

// ---- The walk ----

struct Walk {
  int row = 0;
  int max_bad = 2;
  int64_t position = 0;  // medium offset of the next byte
  int64_t end = -1;      // set when the text ended
  int64_t run_start = -1;
  int run = 0;
  uint8_t previous = 0;
  bool have_previous = false;
  // Terminator search.
  const char* terminator = nullptr;
  int matched = 0;
  int64_t after_terminator = -1;  // set once the terminator matched: line break follows
  // RTF.
  int depth = 0;
  span* s = nullptr;
};

bool terminator_byte_matches(char t, uint8_t b) {
  if (b == '\r' && t == '\n') return true;
  return std::tolower(b) == std::tolower(uint8_t(t));
}

// One byte of the text; false once the text has ended.
bool walk_byte(Walk* w, uint8_t b) {
  const int64_t at = w->position++;
  if (w->after_terminator >= 0) {
    // One line break ("\r\n", "\n" or "\r") right after the terminator belongs to the text.
    const int64_t k = at - w->after_terminator;
    if ((k == 0 && (b == '\r' || b == '\n')) || (k == 1 && w->previous == '\r' && b == '\n')) {
      w->previous = b;
      w->end = at + 1;
      return b == '\r';
    }
    return false;
  }
  const bool escaped = w->have_previous && (w->row == 2 ? w->previous == '\\' : w->previous == 0x1B);
  if (bad(b)) {
    if (!escaped) {
      if (w->run == 0) w->run_start = at;
      if (++w->run >= w->max_bad) {
        w->end = w->run_start;
        return false;
      }
    }
  } else {
    w->run = 0;
  }
  if (w->terminator) {
    const int n = int(std::strlen(w->terminator));
    if (terminator_byte_matches(w->terminator[w->matched], b)) {
      ++w->matched;
    } else {
      // "%%" followed by another "%" still holds the first two characters.
      w->matched = terminator_byte_matches(w->terminator[0], b) ? 1 : 0;
      if (w->matched == 1 && n > 2 && w->terminator[1] == w->terminator[0] && w->previous == uint8_t(w->terminator[0]))
        w->matched = 2;
    }
    if (w->matched == n) {
      w->s->state = uint8_t((w->s->state & ~SPAN_STATE_DAMAGED) | SPAN_STATE_COMPLETE);
      w->end = at + 1;
      w->after_terminator = at + 1;
    }
  } else if (w->row == 2 && !(w->have_previous && w->previous == '\\')) {
    if (b == '{') ++w->depth;
    if (b == '}') --w->depth;
    if (w->depth <= 0) {
      // Like a terminator, the closing brace takes the line break that writers put after it.
      w->end = at + 1;
      w->after_terminator = at + 1;
      w->s->state = uint8_t((w->s->state & ~SPAN_STATE_DAMAGED) | SPAN_STATE_COMPLETE);
    }
  }
  w->previous = b;
  w->have_previous = true;
  return true;
}

bool walk_piece(const uint8_t* data, int32_t length, int64_t, void* context) {
  auto* w = static_cast<Walk*>(context);
  for (int32_t i = 0; i < length; ++i)
    if (!walk_byte(w, data[i])) return false;
  return true;
}

int text_find_end(Context_text* ctx, Media* media, span* s) {
  uint8_t sector[512];
  const int32_t want = int32_t(std::min<int64_t>(512, media_get_size(media) - s->start));
  if (want <= 0 || fm_read(media, sector, want) != 0) return 2;
  const int saved = ctx->in_text;
  ctx->in_text = 0;
  int row = 0;
  const bool ok = fil_score_matches(text_match_start(ctx, sector, want, true, &row));
  ctx->in_text = saved;
  if (!ok) return 2;
  if (ctx->subtype >= kRows) return 2;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  Walk w;
  w.row = ctx->subtype;
  w.max_bad = ctx->max_bad_chars;
  w.position = s->start;
  w.s = s;
  if (w.row == 1) w.terminator = "%%EOF";
  if (w.row == 3) w.terminator = "</HTML>";
  // A typed text stays flagged damaged until its terminator or closing brace comes.
  if (w.row != 0) s->state |= SPAN_STATE_DAMAGED;
  rc = fm_consume(media, media_get_size(media) - s->start, walk_piece, &w);
  ctx->text_end = w.end >= 0 ? w.end : w.position;
  if (rc < 0 && rc != -34) return rc;
  return 0;
}

int text_parse(FilModule* module) {
  auto* ctx = static_cast<Context_text*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->in_text = 0;
  ctx->text_end = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kTextId;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  const int r = text_find_end(ctx, media, s);
  const int row = ctx->subtype < kRows ? ctx->subtype : 0;
  if (ctx->text_end - s->start > ctx->rows[row].min_file_size && (s->state & SPAN_STATE_PARSED)) {
    s->end = ctx->text_end;
    cbr_raise_fence(cbr, ctx->text_end);
    if (ctx->text_end < media_get_size(media)) media_seek(media, ctx->text_end);
    s->subtype = ctx->subtype;
    cbr_write_span(cbr);
  }
  ctx->in_text = 0;
  ctx->text_end = 0;
  return r;
}

int text_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_text*>(module);
  if (s->subtype >= kRows) return 0;
  if (!ctx->rows[0].out) text_load_settings(module);
  const TextRow& r = ctx->rows[s->subtype];
  char name[64];
  std::snprintf(name, sizeof name, "T%s.%s", fm_out_node_seq_text(r.out), r.ext);
  return fm_out_add_file(r.out, name, s);
}

}  // namespace

void text_init() {
  auto* ctx = fil_module_find_or_new<Context_text>(kTextId);
  if (!ctx) return;
  ctx->match = text_match;
  ctx->parse = text_parse;
  ctx->name_file = text_name_file;
  ctx->identify = text_identify;
  ctx->prepare = text_prepare;
  ctx->reload_settings = text_load_settings;
  text_load_settings(ctx);
}
