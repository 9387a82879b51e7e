// The resource-fork module ('rsrc'): classic Mac OS resource forks written to disk as plain
// data. The 16-byte header must describe data that ends where the map begins, with the data
// at 256, and the map must begin with a copy of the header (or zeros).
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/fs_helpers.h"
#include "common/localized_string.h"

namespace {

// Recognises a resource fork by the four numbers of its header and works out its end from them.
// rsrc_score reads the numbers into the shared context and is used alike for matching, identifying
// and parsing; rsrc_parse sets the start, has rsrc_find_end check the header and the map on the
// medium, and writes the span only if both hold. rsrc_name_file then numbers the file. The
// context's header fields are valid only after rsrc_score has been given at least 16 bytes.
constexpr uint32_t kRsrcId = fm_code("rsrc");

struct Context_rsrc : FilModule {
  uint32_t data_offset = 0;
  uint32_t data_length = 0;
  uint32_t map_offset = 0;
  uint32_t map_length = 0;
  fm_out_node* out = nullptr;

  // Clears the header numbers only; start, end and the output node stay.
  void clear() { data_offset = data_length = map_offset = map_length = 0; }
};

// Both conditions give 64 of 64; one gives 0 points and none -64 (no match either way).
uint32_t rsrc_score(Context_rsrc* ctx, const uint8_t* data, int length) {
  if (!data || length < 16) return fil_score(0, 64);
  ctx->data_offset = read_be32(data);
  ctx->map_offset = read_be32(data + 4);
  ctx->data_length = read_be32(data + 8);
  ctx->map_length = read_be32(data + 12);
  // Added in 64 bits, because offset 0xFFFFFF00 plus length 0x200 would wrap to 0x100 in 32 and
  // could match a false map offset.
  int points = uint64_t(ctx->data_offset) + ctx->data_length == ctx->map_offset ? 64 : 0;
  points += ctx->data_offset == 256 ? 64 : 0;
  // Data at 256 with length 1000 and the map at 1256 gives 64 + 64 - 64 = 64. An all-zero header
  // meets the sum alone and ends at 0, so blank sectors don't match.
  points -= 64;
  return points > 0 ? fil_score(uint16_t(points), 64) : fil_score(uint16_t(int16_t(points)), 64);
}

// Only a data offset of 256 (bytes 0-3) scores.
void rsrc_start_filter(int position, uint8_t allowed[256]) {
  // 256 as a big-endian number.
  static const uint8_t kDataOffset[4] = {0, 0, 1, 0};
  if (position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[kDataOffset[position]] = 1;
}

// Reads the switch, binds the start counter and fetches the output node; besides rsrc_prepare and
// rsrc_init, rsrc_name_file calls it when the node is still missing.
int rsrc_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_rsrc*>(module);
  fm_node* node =
      fm_builtin_settings_node("Misc/RSRC/R.rsrc", NVLocalizedString("Resource Fork Item").c_str());
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_MARK) != 0);
  fm_builtin_bind_starts(ctx, "RSRC starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_misc(), "RSRC");
  return 0;
}

int rsrc_prepare(FilModule* module) {
  rsrc_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

int rsrc_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_rsrc*>(module);
  if (!ctx->enabled || !fm_module_media(module)) return 0;
  const uint32_t score = rsrc_score(ctx, data, length);
  if (!fil_score_matches(score)) return 0;
  module->subtype = 0;
  return fm_builtin_record_start(module, score, position);
}

int rsrc_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  const uint32_t score = rsrc_score(static_cast<Context_rsrc*>(module), data, length);
  // Adds a result only for a full score.
  if (fil_score_points(score) != fil_score_maximum(score)) return 1;
  return fm_builtin_identify(module, score, "Misc/RSRC", results);
}

// Checks header and map and sets ctx->end. The medium must already stand at ctx->start, as the
// first read does no seek. Returns 0, 2 for data that is no fork, or a media error; the read
// result -34 is turned into 2 as well.
int rsrc_find_end(Context_rsrc* ctx, Media* media, FsContext* cbr) {
  const int64_t start = ctx->start;
  uint8_t head[128];
  int rc = fm_read(media, head, 128);
  if (rc != 0) return rc == -34 ? 2 : rc;
  if (!fil_score_matches(rsrc_score(ctx, head, 128))) return 2;
  // The header has passed, so the fence goes past these 128 bytes even if the map fails below.
  cbr_raise_fence(cbr, start + 128);
  const int64_t map_end = int64_t(ctx->map_offset) + ctx->map_length;
  const int64_t data_end = int64_t(ctx->data_offset) + ctx->data_length;
  // Data at 256 with length 1000 and a map of 50 bytes at 1256 ends 1306 bytes after the start.
  ctx->end = start + (map_end > data_end ? map_end : data_end);
  // The map must hold the 30 bytes read below, and the whole fork must lie on the medium.
  if (ctx->end > media_get_size(media) || ctx->map_length < 30) return 2;
  if ((rc = media_seek(media, start + ctx->map_offset)) != 0) return rc;
  uint8_t map[30];
  if ((rc = fm_read(media, map, 30)) != 0) return rc == -34 ? 2 : rc;
  static const uint8_t kZero[16] = {};
  // Only the first 16 of the 30 bytes are compared.
  if (std::memcmp(map, head, 16) != 0 && std::memcmp(map, kZero, 16) != 0) return 2;
  cbr_raise_fence(cbr, start + map_end);
  return 0;
}

int rsrc_parse(FilModule* module) {
  auto* ctx = static_cast<Context_rsrc*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clear();
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = ctx->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kRsrcId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  rc = rsrc_find_end(ctx, media, cbr);
  // Runs on failure too, so no numbers are left for the next candidate. ctx->end survives it and
  // is used below.
  ctx->clear();
  if (rc != 0) return rc;
  s->end = ctx->end;
  cbr_write_span(cbr);
  if (ctx->starts) ++*ctx->starts;
  return 0;
}

// Builds names of the form R-, sequence text, .rsrc.
int rsrc_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_rsrc*>(module);
  if (!ctx->out) rsrc_load_settings(module);
  char name[64];
  std::snprintf(name, sizeof name, "R-%s.rsrc", fm_out_node_seq_text(ctx->out));
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

// Hooks up the functions, with the shared module routines for reset and report, and registers one
// path, as the module has only subtype 0.
void rsrc_init() {
  auto* ctx = fil_module_find_or_new<Context_rsrc>(kRsrcId);
  if (!ctx) return;
  ctx->name_file = rsrc_name_file;
  ctx->match = rsrc_match;
  ctx->identify = rsrc_identify;
  ctx->start_filter = rsrc_start_filter;
  ctx->reload_settings = rsrc_load_settings;
  ctx->parse = rsrc_parse;
  ctx->prepare = rsrc_prepare;
  ctx->reset = fil_module_reset_module_starts;
  ctx->report = fil_module_report_module_starts;
  fm_path_register_subtype(ctx, localize_path("Misc/RSRC/R.rsrc"), 0);
  rsrc_load_settings(ctx);
}
