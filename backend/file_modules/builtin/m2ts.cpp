// The M2TS module: MPEG-2 transport streams in the 192-byte packet form of camcorders and
// Blu-ray (a 4-byte time stamp before each 188-byte packet). A run of at least 100 packets
// is a file; it ends at the first packet that breaks the pattern, or where another file's
// strong start begins. A packet the drive failed to give breaks nothing: the file goes on
// past it, kept damaged.
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "backend/file_modules/module_settings.h"
#include "common/fs_helpers.h"

namespace {

constexpr uint32_t kM2tsId = fm_code("m2ts");
constexpr int kPacket = 192;
constexpr int64_t kMinPackets = 100;

struct m2ts_context : FilModule {
  fm_out_node* out = nullptr;
  DynArray* own = nullptr;  // the module's own output path: its later starts do not end a stream
  ~m2ts_context() override { dynarray_free(own); }
};

bool packet_ok(const uint8_t* p) { return (p[0] & 0xC0) == 0 && p[4] == 0x47; }

uint32_t m2ts_match_start(const uint8_t* d, int length) {
  if (length >= 2 * kPacket + 5 && packet_ok(d) && packet_ok(d + kPacket) && packet_ok(d + 2 * kPacket))
    return fil_score(64, 64);
  return fil_score(0, 64);
}

// The first packet: a time stamp whose two top bits are clear, then the sync byte 0x47.
void m2ts_start_filter(int position, uint8_t allowed[256]) {
  if (position == 0) std::memset(allowed + 0x40, 0, 256 - 0x40);
  if (position != 4) return;
  std::memset(allowed, 0, 256);
  allowed[0x47] = 1;
}

int m2ts_load_settings(FilModule* module) {
  auto* ctx = static_cast<m2ts_context*>(module);
  fm_node* node = fm_builtin_settings_node("Movies/MTS/M.mts", "Built-in MTS module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 68719476736, 0);
  fm_builtin_bind_starts(ctx, "m2ts starts", "%u");
  ctx->out = fm_builtin_out_node(cbr_category_movies(), "MTS");
  return 0;
}

int m2ts_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!fm_module_media(module) || !module->enabled) return 0;
  const uint32_t score = m2ts_match_start(data, length);
  if (!fil_score_matches(score)) return 0;
  module->subtype = 0;
  return fm_builtin_record_start(module, score, position);
}

int m2ts_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, m2ts_match_start(data, length), "Movies/MTS", results);
}

void m2ts_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.mts", "*.MTS", "*.m2ts", "*.M2TS", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Walks the packets through the read-ahead reader: 0 with the module's end set, 2 for no
// file, or the media's error.
int m2ts_walk(FilModule* module, Media* media, FsContext* cbr) {
  auto* ctx = static_cast<m2ts_context*>(module);
  const int64_t start = ctx->start;
  const int64_t size_limit = fm_add_clamped(start, ctx->max_file_size);
  // Another file's strong start ends the stream like a broken packet would.
  const int64_t other = fm_clip_to_next_start(cbr, ctx->own, start, size_limit);
  if (start >= size_limit) return 2;
  int64_t packets = 0;
  int64_t position = start;
  bool damaged = false;
  for (;;) {
    // A start inside this packet cuts the stream where that file begins.
    const bool at_other = other < size_limit && position + kPacket > other;
    bool good = false;
    if (!at_other) {
      const uint8_t* p = nullptr;
      const int rc = media_get_bytes_full(media, &p, kPacket);
      if (rc != 0) return rc == -18 ? -34 : rc;
      good = packet_ok(p);
      // A packet the drive failed to give (zeros where it failed) does not end the stream:
      // the walk goes on past it, the file kept damaged.
      if (!good && fm_unreadable(media, position, kPacket)) good = damaged = true;
    }
    if (good) {
      ++packets;
      ctx->capture = position;
      position += kPacket;
      if (position >= size_limit) return 2;
      continue;
    }
    if (position >= size_limit || packets < kMinPackets) return 2;
    ctx->end = at_other ? other : position;
    if (damaged)
      if (span* s = cbr_current_span(cbr)) s->state |= SPAN_STATE_DAMAGED;
    cbr_raise_fence(cbr, ctx->capture);
    return 0;
  }
}

int m2ts_parse(FilModule* module) { return fm_builtin_parse(module, m2ts_walk); }

int m2ts_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<m2ts_context*>(module);
  if (!ctx->out) m2ts_load_settings(module);
  return fm_builtin_name_file(ctx->out, "mts", s);
}

}  // namespace

void m2ts_init() {
  auto* ctx = fil_module_find_or_new<m2ts_context>(kM2tsId);
  if (!ctx) return;
  ctx->match = m2ts_match;
  ctx->parse = m2ts_parse;
  ctx->name_file = m2ts_name_file;
  ctx->identify = m2ts_identify;
  ctx->start_filter = m2ts_start_filter;
  ctx->list_extensions = m2ts_list_extensions;
  ctx->reload_settings = m2ts_load_settings;
  fm_own_exclusions(&ctx->own, ctx, localize_path("Movies/MTS"), 0);
  m2ts_load_settings(ctx);
}
