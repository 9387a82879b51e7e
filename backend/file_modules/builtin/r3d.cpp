// The R3D module: RED camera clips, a chain of size-prefixed chunks from a "RED1" chunk to
// the closing "REOB" chunk; each clip is named after the clip name in its header.
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "backend/file_modules/module_settings.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

// Finds clips by their second four bytes and turns each complete one into a written, named span.
// Matching records a candidate start; parsing later takes the current span, and the walk hops from
// chunk to chunk by size, writing the span only once the closing chunk is reached. The clip name
// reaches the naming step as a name-table offset in the span's first word, with 0 meaning no name.
// Settings, the start counter and the output node live in the shared module context, so they must
// be loaded before these steps use them.
constexpr uint32_t kR3dId = fm_code("r3d ");

struct Context_r3d : FilModule {
  uint8_t r3d_enabled = 0;
  int64_t r3d_max_file_size = 0;
  uint32_t* r3d_starts = nullptr;
  int32_t any_enabled = 0;
  // Up to 256 name bytes plus the terminator; filled by the walk and emptied around each parse so
  // no name carries over to the next clip.
  char clip_name[257] = {};
  fm_out_node* out = nullptr;
};

bool red1_at_4(const uint8_t* d, int length) { return length >= 8 && std::memcmp(d + 4, "RED1", 4) == 0; }

// Only positions 4 to 7 narrow the table, each to a single byte value: position 5 allows just 'E'.
// For other positions the table is left untouched, since the size bytes can vary.
void r3d_start_filter(int position, uint8_t allowed[256]) {
  static const char kMagic[] = "RED1";
  if (position < 4 || position > 7) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t(kMagic[position - 4])] = 1;
}

int r3d_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_r3d*>(module);
  ctx->any_enabled = 0;
  char title[64];
  std::snprintf(title, sizeof title, "Built-in %s module", "R3D");
  fm_node* node = fm_builtin_settings_node("Movies/R3D/R.r3d", title);
  ctx->r3d_enabled = fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0;
  // The default is 100 GiB (0x19 = 25 times 4 GiB). Unlike the enabled flag, this is read without
  // FM_GET_INHERIT.
  ctx->r3d_max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 0x1900000000, 0);
  ctx->enabled = ctx->any_enabled = ctx->r3d_enabled;
  ctx->max_file_size = ctx->r3d_max_file_size;
  char counter[32];
  std::snprintf(counter, sizeof counter, "%s_starts", "R3D");
  find_add_display_var(counter, 6, cbr_display_name(), "%lu", &ctx->r3d_starts);
  ctx->out = fm_builtin_out_node(cbr_category_movies(), "R3D");
  return 0;
}

int r3d_reset(FilModule* module) {
  auto* ctx = static_cast<Context_r3d*>(module);
  if (ctx->r3d_starts) *ctx->r3d_starts = 0;
  return 0;
}

int r3d_prepare(FilModule* module) {
  r3d_load_settings(module);
  return r3d_reset(module);
}

void r3d_report(FilModule* module, DynArray* list, int) {
  auto* ctx = static_cast<Context_r3d*>(module);
  if (!list || !ctx->r3d_starts || *ctx->r3d_starts == 0) return;
  // An empty list takes its element size from this item; a list already holding elements of
  // another size is left alone.
  if (list->count == 0) list->elem_size = int32_t(sizeof(fil_start_count));
  if (list->elem_size != int32_t(sizeof(fil_start_count))) return;
  const fil_start_count item{module, 0, int32_t(*ctx->r3d_starts)};
  dynarray_push(list, &item);
}

void r3d_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.R3D", "*.r3d", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

int r3d_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_r3d*>(module);
  if (!ctx->any_enabled || !fm_module_media(module) || !red1_at_4(data, length)) return 0;
  module->subtype = 0;
  fm_builtin_record_start(module, fil_score(32, 32), position);
  if (ctx->r3d_starts) ++*ctx->r3d_starts;
  return 1;
}

int r3d_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  auto* ctx = static_cast<Context_r3d*>(module);
  if (!results || !red1_at_4(data, length)) return 1;
  if (results->count == 0) results->elem_size = int32_t(sizeof(fil_identify_result));
  if (results->elem_size != int32_t(sizeof(fil_identify_result))) return 1;
  fil_identify_result result;
  std::snprintf(result.folder, sizeof result.folder, "%.255s", localize_path("Movies/R3D"));
  // A disabled module still reports the match, marked by the flag.
  result.flags = ctx->r3d_enabled ? 0 : FIL_IDENTIFY_DISABLED;
  dynarray_push(results, &result);
  return 1;
}

// Expects ctx->start to be set by r3d_parse. Every early return leaves the span unwritten, with
// its end still 0.
int r3d_walk(Context_r3d* ctx, Media* media, FsContext* cbr, span* s) {
  const int64_t start = ctx->start;
  uint8_t head[512];
  int rc = fm_read_at(media, start, head, 512);
  // A read result of -34 becomes 2, the same result as a failed signature check; other errors pass
  // through unchanged.
  if (rc != 0) return rc == -34 ? 2 : rc;
  if (std::memcmp(head + 4, "RED1", 4) != 0) return 2;
  ctx->subtype = 0;
  size_t n = 0;
  // The name starts at byte 67 and stops at a zero or after 256 bytes, so the last byte read is
  // 322, inside the 512 read. A slash would act as a path separator, so "A/B" becomes "A:B".
  for (; n < 256 && head[67 + n]; ++n) ctx->clip_name[n] = head[67 + n] == '/' ? ':' : char(head[67 + n]);
  ctx->clip_name[n] = '\0';
  const int64_t limit = fm_add_clamped(start, ctx->r3d_max_file_size);
  int64_t position = start;
  for (;;) {
    uint8_t chunk[8];
    rc = fm_read_at(media, position, chunk, 8);
    if (rc != 0) return rc == -34 ? 2 : rc;
    const int64_t size = read_be32(chunk);
    // A chunk holds at least its own 8-byte header: a smaller size would crawl through the medium.
    if (size < 8 || position + size > limit) return 2;
    // Chunks start at even distances from the clip's start: an odd size of 4097 moves the walk
    // 4098 bytes.
    position += size + (size & 1);
    if (std::memcmp(chunk + 4, "REOB", 4) == 0) {
      // Only the closing chunk's header has been read, so its body could still run past the end of
      // the medium.
      if (position > media_get_size(media)) return 2;
      ctx->end = position;
      s->state |= SPAN_STATE_COMPLETE;
      cbr_set_fence(cbr, position);
      const int64_t offset = ctx->clip_name[0] ? cbr_add_name(cbr, ctx->clip_name) : 0;
      // The span word holds 32 bits; an offset that doesn't fit is stored as 0, and r3d_name_file
      // then builds a numbered name.
      s->words[0] = offset > 0 && offset <= int64_t(UINT32_MAX) ? uint32_t(offset) : 0;
      s->end = position;
      s->subtype = ctx->subtype;
      cbr_write_span(cbr);
      if (ctx->r3d_starts) ++*ctx->r3d_starts;
      return 0;
    }
  }
}

int r3d_parse(FilModule* module) {
  auto* ctx = static_cast<Context_r3d*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clip_name[0] = '\0';
  const int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  // The start is taken back from the medium after the seek, so the span and the walk use the same
  // position.
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kR3dId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  ctx->start = s->start;
  const int result = r3d_walk(ctx, media, cbr, s);
  ctx->clip_name[0] = '\0';
  return result;
}

int r3d_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_r3d*>(module);
  if (!ctx->out) r3d_load_settings(module);
  // A stored clip name is used as it stands, with no extension added; only the fallback, "M" plus
  // the node's sequence text, gets ".r3d".
  char name[257] = {};
  if (s->words[0] == 0 || cbr_read_name(fm_module_cbr(module), s->words[0], name, sizeof name) != 0 ||
      !name[0])
    std::snprintf(name, sizeof name, "M%s.%s", fm_out_node_seq_text(ctx->out), "r3d");
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void r3d_init() {
  auto* ctx = fil_module_find_or_new<Context_r3d>(kR3dId);
  if (!ctx) return;
  ctx->name_file = r3d_name_file;
  ctx->match = r3d_match;
  ctx->identify = r3d_identify;
  ctx->reload_settings = r3d_load_settings;
  ctx->parse = r3d_parse;
  ctx->start_filter = r3d_start_filter;
  ctx->reset = r3d_reset;
  ctx->prepare = r3d_prepare;
  ctx->report = r3d_report;
  ctx->list_extensions = r3d_list_extensions;
  fm_path_register_subtype(ctx, localize_path("Movies/R3D/R.r3d"), 0);
  r3d_load_settings(ctx);
}
