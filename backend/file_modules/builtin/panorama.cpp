// The Panorama database module ('pano'): databases whose header carries the database's name
// and, after it, the DESIGN marker. The length is stored in the first four bytes; the file
// ends with an "XTABS" or "UNDO" trailer, and takes the database's name.
#include <cstdio>
#include <cstring>
#include <string>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/fs_helpers.h"

namespace {

constexpr uint32_t kPanoId = fm_code("pano");
constexpr uint8_t kDesign[8] = {0x01, 0x06, 'D', 'E', 'S', 'I', 'G', 'N'};

// name_offset carries the stored name from panorama_walk to panorama_parse, with 0 for none. The
// start, end and capture positions used by both are in the base.
struct Context_panorama : FilModule {
  fm_out_node* out = nullptr;
  int64_t name_offset = 0;
};

uint32_t panorama_score(const uint8_t* d, int length) {
  if (!d || length < 6) return fil_score(0, 64);
  const int name_length = d[5];
  // The marker follows the name at the next even offset: name lengths 5 and 6 both give 16.
  const int at = (10 + name_length + 1) & ~1;
  // The name length comes from the data, so the marker's place is checked against the block before
  // a byte there is read. The first-byte test spares most blocks the full comparison.
  if (at + 8 > length || d[at] != kDesign[0] || std::memcmp(d + at, kDesign, 8) != 0)
    return fil_score(0, 64);
  return fil_score(64, 64);
}

bool panorama_gate(const uint8_t* d, int length) { return fil_score_matches(panorama_score(d, length)); }

int panorama_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_panorama*>(module);
  fm_node* node = fm_builtin_settings_node("Documents/PanoramaDB/P", "Built-in PanoramaDB module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0);
  // The default is 50 MiB; a value of 0 switches the limit off in panorama_parse.
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 52428800, FM_GET_INHERIT);
  ctx->creator_code = int32_t(fm_prop_get_int(node, FM_DESC_CREATOR_CODE, fm_code("KASX"), 0));
  ctx->type_code = int32_t(fm_prop_get_int(node, FM_DESC_TYPE_CODE, fm_code("ZEPD"), 0));
  fm_builtin_bind_starts(ctx, "panorama_starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_documents(), "PanoramaDB");
  return 0;
}

int panorama_prepare(FilModule* module) {
  panorama_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

int panorama_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  // The deep scan's gate has passed the block; the header test is asked again for callers
  // without one, before the lookup of the scan's medium.
  if (!module->enabled) return 0;
  const uint32_t score = panorama_score(data, length);
  if (!fil_score_matches(score) || !fm_module_media(module)) return 0;
  FsContext* cbr = fm_module_cbr(module);
  if (span* s = cbr_current_span(cbr)) {
    *s = span{};
    s->state = SPAN_STATE_STARTED;
    // Start and end are equal because the length is not known yet; panorama_parse fills in the end
    // later and replaces the fixed type and creator codes with the configured ones.
    s->start = s->end = position;
    s->fm_id = kPanoId;
    s->type = fm_code("ZEPD");
    s->creator = fm_code("KASX");
    s->score = score;
    cbr_write_span(cbr);
  }
  if (module->starts) ++*module->starts;
  return 1;
}

int panorama_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, panorama_score(data, length), "Documents/PanoramaDB", results);
}

// 0 with a trailer, 2 without one; the end comes from the header either way.
int panorama_walk(Context_panorama* ctx, Media* media, FsContext* cbr, span* s) {
  // Expects the medium to be at the file's start. Setting the end to the start first means a
  // failed header read leaves an empty range, which panorama_parse does not record.
  const int64_t start = ctx->start = ctx->end = media_get_byte_pos(media);
  uint8_t head[512];
  // 512 bytes hold the longest name: it starts at byte 6 and has at most 255 bytes.
  if (fm_read(media, head, 512) != 0) return 2;
  const int name_length = head[5];
  ctx->capture = start + name_length + 18;
  const std::string name(reinterpret_cast<const char*>(head + 6), size_t(name_length));
  // The name is passed as a C string, so it stops at a zero byte if it holds one. A result that is
  // not positive becomes 0, meaning no name.
  const int64_t offset = cbr_add_name(cbr, name.c_str());
  ctx->name_offset = offset > 0 ? offset : 0;
  // The stored big-endian length does not count its own four bytes: a value of 1000 puts the end
  // 1004 bytes after the start.
  ctx->end = start + 4 + int64_t(read_be32(head));
  uint8_t tail[12];
  // The order matters: the seek happens only once the twelve trailer bytes are known to lie after
  // the start and within the medium.
  if (ctx->end - 12 < start || ctx->end > media_get_size(media) ||
      media_seek(media, ctx->end - 12) != 0 || fm_read(media, tail, 12) != 0)
    return 2;
  static const uint8_t kZero[8] = {};
  // Both forms fill all twelve bytes: two free bytes, "XTABS" and five zeros, or "UNDO" and eight
  // zeros.
  if ((std::memcmp(tail + 2, "XTABS", 5) == 0 && std::memcmp(tail + 7, kZero, 5) == 0) ||
      (std::memcmp(tail, "UNDO", 4) == 0 && std::memcmp(tail + 4, kZero, 8) == 0)) {
    s->state |= SPAN_STATE_COMPLETE;
    // With the trailer confirmed, the fence moves from the header to the end of the file.
    ctx->capture = ctx->end;
    return 0;
  }
  return 2;
}

int panorama_parse(FilModule* module) {
  auto* ctx = static_cast<Context_panorama*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->name_offset = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kPanoId;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  // The result is not tested at once, because the walk may fail on the trailer and still have set
  // a usable end.
  rc = panorama_walk(ctx, media, cbr, s);
  // A damaged trailer still leaves the file its header's length, marked damaged; a length
  // past the medium or the size limit leaves no file.
  const bool sized = ctx->end > ctx->start && ctx->end <= media_get_size(media);
  if (sized && (ctx->max_file_size == 0 || ctx->end - ctx->start <= ctx->max_file_size)) {
    cbr_set_fence(cbr, ctx->capture);
    s->end = ctx->end;
    // panorama_name_file reads this word back to find the name; 0 there means it must make one up.
    if (ctx->name_offset > 0) s->words[0] = uint32_t(ctx->name_offset);
    s->subtype = 0;
    if (rc != 0) s->state |= SPAN_STATE_DAMAGED;
    s->type = uint32_t(ctx->type_code);
    s->creator = uint32_t(ctx->creator_code);
    cbr_write_span(cbr);
    if (ctx->starts) ++*ctx->starts;
  }
  ctx->name_offset = 0;
  return rc;
}

int panorama_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_panorama*>(module);
  if (!ctx->out) panorama_load_settings(module);
  char name[256] = {};
  if (s->words[0] == 0 || cbr_read_name(fm_module_cbr(module), s->words[0], name, sizeof name) != 0)
    name[0] = '\0';
  // Used when no name was stored, it could not be read or it is empty; the sequence text then sets
  // the files apart.
  if (!name[0]) std::snprintf(name, sizeof name, "P%s", fm_out_node_seq_text(ctx->out));
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

// Creates or finds the module and fills in its callbacks, with panorama_gate as the block test the
// deep scan runs before panorama_match. Settings are loaded last, which also sets the output node
// used for naming.
void panorama_init() {
  auto* ctx = fil_module_find_or_new<Context_panorama>(kPanoId);
  if (!ctx) return;
  ctx->name_file = panorama_name_file;
  ctx->match = panorama_match;
  ctx->block_gate = panorama_gate;
  ctx->identify = panorama_identify;
  ctx->reload_settings = panorama_load_settings;
  ctx->parse = panorama_parse;
  ctx->reset = fil_module_reset_module_starts;
  ctx->prepare = panorama_prepare;
  ctx->report = fil_module_report_module_starts;
  fm_path_register_subtype(ctx, localize_path("Documents/PanoramaDB/P"), 0);
  panorama_load_settings(ctx);
}
