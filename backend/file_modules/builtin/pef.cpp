// The PEF module ('pef '): classic Mac OS Preferred Executable Format containers for PowerPC
// and 68K. A container ends after its last section; a further container that follows within
// a few bytes belongs to the same file.
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/fs_helpers.h"

namespace {

// Recognises PEF containers by the fixed fields of their header and measures how far a run of them
// reaches. pef_score is the shared test: pef_match and pef_identify apply it to the data they are
// given, and pef_walk applies it again to each container and to the bytes behind it. pef_parse
// prepares the span, lets pef_walk move ctx->end past each accepted container, and writes the span
// only when the walk returns 0.
constexpr uint32_t kPefId = fm_code("pef ");
constexpr int kHeaderSize = 40, kSectionSize = 28, kMaxContainers = 1000;
constexpr uint32_t kScore = fil_score(159, 159);

struct Context_pef : FilModule {
  fm_out_node* out = nullptr;
  // Containers accepted so far in the current walk; refused() reads it to choose between no file
  // and a shorter one.
  int32_t containers = 0;
};

// All or nothing: null or fewer than 40 bytes, a wrong tag or architecture, a version other than 1
// or a nonzero last word scores 0.
uint32_t pef_score(const uint8_t* h, int length) {
  if (!h || length < kHeaderSize) return fil_score(0, 159);
  if (std::memcmp(h, "Joy!peff", 8) != 0) return fil_score(0, 159);
  if (std::memcmp(h + 8, "pwpc", 4) != 0 && std::memcmp(h + 8, "m68k", 4) != 0)
    return fil_score(0, 159);
  if (read_be32(h + 12) != 1 || read_be32(h + 36) != 0) return fil_score(0, 159);
  return kScore;
}

int pef_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_pef*>(module);
  fm_node* node = fm_builtin_settings_node("Misc/ETC/P.pef", "Built-in PEF module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0);
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 10485760, FM_GET_INHERIT);
  fm_builtin_bind_starts(ctx, "PEF starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_misc(), "PEF");
  return 0;
}

int pef_prepare(FilModule* module) {
  pef_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

// Positions outside 0 to 7 leave the table as it was; inside, one byte value stays allowed, such
// as '!' at position 3.
void pef_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 7) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t("Joy!peff"[position])] = 1;
}

int pef_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!module->enabled || !fm_module_media(module)) return 0;
  const uint32_t score = pef_score(data, length);
  if (!fil_score_matches(score)) return 0;
  module->subtype = 0;
  return fm_builtin_record_start(module, score, position);
}

int pef_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, pef_score(data, length), "Misc/ETC", results);
}

// The result of a refusal: no file before the first container, else the containers so far.
int refused(const Context_pef* ctx) { return ctx->containers == 0 ? 2 : 0; }

int pef_walk(Context_pef* ctx, Media* media, FsContext* cbr) {
  const int64_t media_end = media_get_size(media);
  int64_t at = media_get_byte_pos(media);
  const int64_t walk_start = at;
  for (;;) {
    uint8_t head[kHeaderSize];
    int rc = fm_read(media, head, kHeaderSize);
    // Running out of data (-34) keeps the containers already accepted; other read errors go up to
    // pef_parse, which then writes no span.
    if (rc != 0) return rc == -34 ? refused(ctx) : rc;
    if (!fil_score_matches(pef_score(head, kHeaderSize))) return refused(ctx);
    const int sections = read_be16(head + 32);
    const int64_t headers = kHeaderSize + int64_t(kSectionSize) * sections;
    cbr_set_fence(cbr, media_get_byte_pos(media));
    uint32_t first_offset = UINT32_MAX;
    int64_t last_end = 0;
    int64_t low_name = INT64_MAX, high_name = -1;
    for (int i = 0; i < sections; ++i) {
      uint8_t s[kSectionSize];
      rc = fm_read(media, s, kSectionSize);
      if (rc != 0) return rc == -34 ? refused(ctx) : rc;
      if (s[27] != 0 || s[24] > 8 || s[25] > 5) return refused(ctx);
      const int32_t name = int32_t(read_be32(s));
      if (name != -1) {
        if (name < low_name) low_name = name;
        if (name > high_name) high_name = name;
      }
      // The section's size and offset within the container, not its sizes in memory.
      const uint32_t length = read_be32(s + 16), offset = read_be32(s + 20);
      if (offset < first_offset) first_offset = offset;
      // Widened to 64 bits first: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits
      // and pass as a tiny container.
      if (int64_t(offset) + length > last_end) last_end = int64_t(offset) + length;
    }
    // Section data may not overlap the headers: with 3 sections it starts at 40 + 3 * 28 = 124 or
    // later.
    if (sections > 0 && first_offset < headers) return refused(ctx);
    if (high_name >= 0 && (low_name < headers || int64_t(first_offset) < high_name))
      return refused(ctx);
    cbr_set_fence(cbr, media_get_byte_pos(media));
    const int64_t end = at + last_end;
    // The size limit covers the whole run from walk_start, not one container. ctx->end is still
    // untouched here, so a refusal leaves it at the previous container's end.
    if (end > media_end || end - walk_start > ctx->max_file_size) return refused(ctx);
    ctx->end = end;
    ++ctx->containers;
    if (media_seek(media, end) != 0) return 0;
    // Room for a 40-byte header at each of the 32 offsets tried; the last, 31, still leaves 41
    // bytes.
    uint8_t next[72];
    const int64_t left = media_end - end;
    if (left < 72 || fm_read(media, next, 72) != 0) return 0;
    int found = -1;
    for (int i = 0; i < 32 && found < 0; ++i)
      if (fil_score_matches(pef_score(next + i, 72 - i))) found = i;
    if (found < 0) return 0;
    // Without sections last_end is 0, so the search finds this same header again; this check keeps
    // the loop from repeating forever.
    if (end + found <= at) return 0;
    // Unlike refused(), this drops the whole run, including the containers already counted.
    if (ctx->containers >= kMaxContainers) return 2;
    at = end + found;
    if (media_seek(media, at) != 0) return 0;
  }
}

int pef_parse(FilModule* module) {
  auto* ctx = static_cast<Context_pef*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->containers = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = ctx->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kPefId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  rc = pef_walk(ctx, media, cbr);
  ctx->containers = 0;
  if (rc != 0) return rc;
  s->end = ctx->end;
  cbr_write_span(cbr);
  if (ctx->starts) ++*ctx->starts;
  return 0;
}

int pef_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_pef*>(module);
  // The output node is set by the settings load, so a call that comes before it loads them first.
  if (!ctx->out) pef_load_settings(module);
  char name[64];
  std::snprintf(name, sizeof name, "P-%s.pef", fm_out_node_seq_text(ctx->out));
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void pef_init() {
  auto* ctx = fil_module_find_or_new<Context_pef>(kPefId);
  if (!ctx) return;
  ctx->name_file = pef_name_file;
  ctx->match = pef_match;
  ctx->identify = pef_identify;
  ctx->reload_settings = pef_load_settings;
  ctx->parse = pef_parse;
  ctx->start_filter = pef_start_filter;
  ctx->prepare = pef_prepare;
  ctx->reset = fil_module_reset_module_starts;
  ctx->report = fil_module_report_module_starts;
  fm_path_register_subtype(ctx, localize_path("Misc/ETC/P.pef"), 0);
  pef_load_settings(ctx);
}
