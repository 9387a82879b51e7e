// The PICT module: Macintosh PICT version 2 pictures stored as files, a 512-byte header of
// zeros before the picture. The start is the block after an all-zero block that begins with
// a version 2 picture header; the file takes the zero block in and runs to the next strong
// start or the size limit.
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "backend/file_modules/module_settings.h"
#include "common/fs_helpers.h"

namespace {

constexpr uint32_t kPictId = fm_code("pict");
constexpr int kZeroHeader = 512;

struct pict_context : FilModule {
  fm_out_node* out = nullptr;
  uint8_t zeros[kZeroHeader] = {};
  int32_t previous_zero = 0;
};

bool picture_header(const uint8_t* d, int length) {
  return length >= 16 && read_be16(d + 10) == 0x0011 && read_be16(d + 12) == 0x02FF &&
         read_be16(d + 14) == 0x0C00;
}

// Depends on the block tested before: a picture header scores only after a zero block.
uint32_t pict_test(pict_context* ctx, const uint8_t* d, int length) {
  const bool header = ctx->previous_zero && picture_header(d, length);
  ctx->previous_zero = length >= kZeroHeader && std::memcmp(d, ctx->zeros, kZeroHeader) == 0;
  return header ? fil_score(42, 42) : fil_score(0, 42);
}

int pict_load_settings(FilModule* module) {
  auto* ctx = static_cast<pict_context*>(module);
  fm_node* node = fm_builtin_settings_node("Images/PICT/PICT.pct", "Built-in PICT module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 1048576, FM_GET_INHERIT);
  fm_builtin_bind_starts(ctx, "PICT_starts", "%u");
  ctx->out = fm_builtin_out_node(cbr_category_images(), "PICT");
  return 0;
}

int pict_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<pict_context*>(module);
  if (!fm_module_media(module) || !module->enabled) return 0;
  const uint32_t score = pict_test(ctx, data, length);
  if (!fil_score_matches(score) || position < kZeroHeader) return 0;
  return fm_builtin_record_start(module, score, position);
}

int pict_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  // A sample file holds the zero header and the picture header after it.
  auto* ctx = static_cast<pict_context*>(module);
  const bool whole = length >= kZeroHeader + 16 && std::memcmp(data, ctx->zeros, kZeroHeader) == 0 &&
                     picture_header(data + kZeroHeader, length - kZeroHeader);
  return fm_builtin_identify(module, whole ? fil_score(42, 42) : 0, "Images/PICT", results);
}

void pict_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.pct", "*.PCT", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

int pict_parse(FilModule* module) {
  auto* ctx = static_cast<pict_context*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  const int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kPictId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  if (s->start < kZeroHeader) return 2;
  int64_t end = fm_add_clamped(s->start, ctx->max_file_size);
  if (end > media_get_size(media)) end = media_get_size(media);
  end = fm_clip_to_next_start(cbr, nullptr, s->start, end);
  s->start -= kZeroHeader;
  ctx->end = end;
  cbr_set_fence(cbr, end);
  s->end = end;
  s->subtype = ctx->subtype;
  cbr_write_span(cbr);
  if (ctx->starts) ++*ctx->starts;
  return 0;
}

int pict_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<pict_context*>(module);
  if (!ctx->out) pict_load_settings(module);
  char name[64];
  std::snprintf(name, sizeof name, "%s%s.%s", "P", fm_out_node_seq_text(ctx->out), "pct");
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void pict_init() {
  auto* ctx = fil_module_find_or_new<pict_context>(kPictId);
  if (!ctx) return;
  ctx->name_file = pict_name_file;
  ctx->match = pict_match;
  ctx->parse = pict_parse;
  ctx->list_extensions = pict_list_extensions;
  ctx->reload_settings = pict_load_settings;
  ctx->identify = pict_identify;
  pict_load_settings(ctx);
}
