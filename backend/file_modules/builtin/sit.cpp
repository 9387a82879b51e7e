// The StuffIt module ('sit '): classic ("SIT!") and StuffIt 5 archives, whose headers carry
// the archive's length, and StuffIt X archives, which end at the next strong start or the
// size limit.
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

// Recognises three kinds of StuffIt archive and finds their ends. sit_score tells the kinds apart
// and leaves kind and declared length in the shared context; sit_match records a start from that,
// and sit_parse scores the header again on the medium and sets the end by the declared length or,
// for StuffIt X, by a search. Since both overwrite the same fields, later steps such as
// sit_name_file go by the span's subtype. StuffIt X starts have a counter of their own.
constexpr uint32_t kSitId = fm_code("sit ");
// Stored as the span's subtype; 0 there means that the kind hasn't been settled.
constexpr uint16_t kClassic = 1, kFive = 2, kX = 3;
constexpr uint32_t kNoMatch = 0x300000;

struct Context_sit : FilModule {
  uint32_t* sitx_starts = nullptr;
  // Whole length of the archive from its first byte, header included; sit_score doesn't set it for
  // StuffIt X.
  uint32_t archive_length = 0;
  fm_out_node* out = nullptr;
};

// Returns the score and, on a match, sets ctx->subtype and, for the two kinds that declare one,
// archive_length. Without a match both keep their old values. The score grows with the bytes
// checked: six for the classic kind give 0x30, ten for StuffIt X give 0x50.
uint32_t sit_score(Context_sit* ctx, const uint8_t* d, int length) {
  // Asks for a full 128-byte header, the amount sit_parse reads, though the tests end at byte 90.
  if (!d || length < 128) return kNoMatch;
  if (std::memcmp(d, "StuffIt (c)1997", 15) == 0) {
    if (d[80] != 0x1A || d[81] != 0 || d[82] != 5 || d[88] || d[89] || d[90]) return kNoMatch;
    ctx->archive_length = read_be32(d + 84);
    ctx->subtype = kFive;
    return 0xA000A0;
  }
  if (std::memcmp(d, "SIT!", 4) == 0 && read_be16(d + 4) == 1) {
    ctx->archive_length = read_be32(d + 6);
    ctx->subtype = kClassic;
    return 0x300030;
  }
  if (std::memcmp(d, "StuffIt!\xA1\x0A", 10) == 0) {
    ctx->subtype = kX;
    return 0x500050;
  }
  return kNoMatch;
}

int sit_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_sit*>(module);
  fm_node* node = fm_builtin_settings_node("Archives/SIT/S.sit", "Built-in Stuffit module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0);
  // The default is 10 MiB. The limit bounds StuffIt X archives only, as the other kinds go by
  // their declared length.
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 0xA00000, FM_GET_INHERIT);
  fm_builtin_bind_starts(ctx, "SIT starts", "%lu");
  find_add_display_var("SITX starts", 6, cbr_display_name(), "%lu", &ctx->sitx_starts);
  ctx->out = fm_builtin_out_node(cbr_category_archives(), "SIT");
  return 0;
}

int sit_reset(FilModule* module) {
  auto* ctx = static_cast<Context_sit*>(module);
  if (ctx->starts) *ctx->starts = 0;
  if (ctx->sitx_starts) *ctx->sitx_starts = 0;
  return 0;
}

// The load comes first because it binds the two counters that the reset sets to 0.
int sit_prepare(FilModule* module) {
  sit_load_settings(module);
  return sit_reset(module);
}

void sit_start_filter(int position, uint8_t allowed[256]) {
  // Each string lists the bytes allowed at one position: "SIT!" and "Stuf" read downwards.
  // Positions are judged singly, so a mix such as "StT!" passes too and is left to sit_score to
  // refuse.
  static const char* const kAllowed[4] = {"S", "It", "Tu", "!f"};
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  for (const char* c = kAllowed[position]; *c; ++c) allowed[uint8_t(*c)] = 1;
}

// Classic and StuffIt 5 archives share one counter.
void count(Context_sit* ctx, uint16_t kind) {
  uint32_t* counter = kind == kX ? ctx->sitx_starts : ctx->starts;
  if (counter) ++*counter;
}

int sit_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_sit*>(module);
  if (!ctx->enabled || !fm_module_media(module)) return 0;
  const uint32_t score = sit_score(ctx, data, length);
  if (!fil_score_matches(score)) return 0;
  FsContext* cbr = fm_module_cbr(module);
  if (span* s = cbr_current_span(cbr)) {
    s->state = SPAN_STATE_STARTED;
    // The end is not known yet, so it equals the start until sit_parse sets it.
    s->start = s->end = position;
    s->fm_id = kSitId;
    s->subtype = ctx->subtype;
    s->score = score;
    cbr_write_span(cbr);
  }
  count(ctx, ctx->subtype);
  return 1;
}

// Scores into the module's own context, so kind and archive length of an earlier candidate don't
// outlast this call if the data matches.
int sit_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, sit_score(static_cast<Context_sit*>(module), data, length),
                             "Archives/SIT", results);
}

void sit_report(FilModule* module, DynArray* list, int flags) {
  auto* ctx = static_cast<Context_sit*>(module);
  if (!list) return;
  uint32_t n = ctx->starts ? *ctx->starts : 0;
  // Without flags both counters make one sum; with flags StuffIt X starts are left out.
  if (!flags && ctx->sitx_starts) n += *ctx->sitx_starts;
  if (n == 0) return;
  if (list->count == 0) list->elem_size = int32_t(sizeof(fil_start_count));
  if (list->elem_size != int32_t(sizeof(fil_start_count))) return;
  const fil_start_count item{module, 0, int32_t(n)};
  dynarray_push(list, &item);
}

void sit_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.sit", "*.SIT", "*.sitx", "*.SITX", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Reads the header at the current span's start and sets the span's end. The subtype stays 0 until
// all checks have passed, and only a success is written from here.
int sit_parse(FilModule* module) {
  auto* ctx = static_cast<Context_sit*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->archive_length = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  const int64_t start = ctx->start = s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kSitId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  const int64_t media_end = media_get_size(media);
  // Compares the limit with the room left on the medium, so start plus limit is formed only when
  // it fits. With start 1000, a medium of 5000 bytes and the 10 MiB default, the result is 5000; a
  // limit of 0 also means the medium's end.
  int64_t limit = ctx->max_file_size > 0 && ctx->max_file_size < media_end - start
                      ? start + ctx->max_file_size
                      : media_end;
  uint8_t head[128];
  if ((rc = fm_read(media, head, 128)) != 0) return rc == -34 ? 2 : rc;
  if (!fil_score_matches(sit_score(ctx, head, 128))) return 2;
  cbr_raise_fence(cbr, start + 128);
  // This kind declares no length here, so the end is wherever the limit stands after the search
  // for the next start.
  if (ctx->subtype == kX) {
    cbr_limit_next_start(cbr, start, kCbrStrongPoints, &limit);
    ctx->end = limit;
  } else {
    // The header's own length holds whatever the size limit says, but never past the
    // medium.
    ctx->end = start + ctx->archive_length;
    // An archive can't be shorter than the header just read. With start 4096 and length 50000 the
    // end is 54096, which must lie on the medium.
    if (ctx->archive_length < 128 || ctx->end > media_end) return 2;
  }
  s->end = ctx->end;
  s->subtype = ctx->subtype;
  cbr_write_span(cbr);
  count(ctx, ctx->subtype);
  ctx->archive_length = 0;
  return 0;
}

int sit_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_sit*>(module);
  if (!ctx->out) sit_load_settings(module);
  char name[64];
  std::snprintf(name, sizeof name, "S-%s.%s", fm_out_node_seq_text(ctx->out),
                s->subtype == kX ? "sitx" : "sit");
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void sit_init() {
  auto* ctx = fil_module_find_or_new<Context_sit>(kSitId);
  if (!ctx) return;
  ctx->name_file = sit_name_file;
  ctx->match = sit_match;
  ctx->identify = sit_identify;
  ctx->reload_settings = sit_load_settings;
  ctx->parse = sit_parse;
  ctx->start_filter = sit_start_filter;
  ctx->reset = sit_reset;
  ctx->prepare = sit_prepare;
  ctx->report = sit_report;
  ctx->list_extensions = sit_list_extensions;
  // Subtypes 0 to 3, the unsettled 0 among them, all lead to the same path and so to the same
  // settings.
  for (int i = 0; i <= 3; ++i) fm_path_register_subtype(ctx, localize_path("Archives/SIT/S.sit"), i);
  sit_load_settings(ctx);
}
