// The MRW module: Minolta raw images. The header's blocks are walked up to the image data,
// which runs to the next strong start or the size limit.
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "backend/file_modules/module_settings.h"
#include "common/fs_helpers.h"
#include "common/log.h"

namespace {

// Recognises raw images by an eight-byte header and works out where each one ends. mrw_init hangs
// the handlers on one shared mrw_context; mrw_match and mrw_identify look only at the header bytes
// they are given, while mrw_parse hands mrw_find_end to the common parse helper. That walk reads
// ctx->start and ctx->max_file_size, so both must be set before it runs, and leaves its answer in
// ctx->end.
constexpr uint32_t kMrwId = fm_code("mrw ");
constexpr uint8_t kMagic[4] = {0x00, 'M', 'R', 'M'};
constexpr uint32_t kKnownTags[] = {0x00505244, 0x00545457, 0x00574247, 0x00524946, 0x00504144};
// Header blocks walked per file: the header is a few kilobytes of a handful of blocks.
constexpr int kMaxBlocks = 4096;

struct mrw_context : FilModule {
  fm_out_node* out = nullptr;
};

// The magic begins with a zero byte, hence memcmp and not a string compare. A zero header length
// is refused, since such a file would have no blocks to check.
bool mrw_test(const uint8_t* d, int length) {
  return length >= 8 && std::memcmp(d, kMagic, 4) == 0 && read_be32(d + 4) != 0;
}

// Narrows the table to one byte for each of the first four positions; for other positions the
// table is left as it came.
void mrw_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[kMagic[position]] = 1;
}

int mrw_load_settings(FilModule* module) {
  auto* ctx = static_cast<mrw_context*>(module);
  fm_node* node = fm_builtin_settings_node("Images/MRW/M.mrw", "Built-in MRW module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 104857600, FM_GET_INHERIT);
  fm_builtin_bind_starts(ctx, "mrw_starts", "%u");
  ctx->out = fm_builtin_out_node(cbr_category_images(), "mrw");
  return 0;
}

int mrw_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!fm_module_media(module) || !module->enabled) return 0;
  if (!mrw_test(data, length)) return 0;
  module->subtype = 0;
  return fm_builtin_record_start(module, fil_score(64, 64), position);
}

int mrw_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, mrw_test(data, length) ? fil_score(64, 64) : 0, "Images/MRW",
                             results);
}

void mrw_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.mrw", "*.MRW", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Returns 0 with ctx->end set, or 2 when the header does not hold up.
int mrw_find_end(FilModule* module, Media* media, FsContext* cbr) {
  auto* ctx = static_cast<mrw_context*>(module);
  const int64_t start = ctx->start;
  const int64_t limit = fm_add_clamped(start, ctx->max_file_size);
  const int64_t next = fm_clip_to_next_start(cbr, nullptr, start, limit);
  uint8_t head[8];
  if (fm_read_at(media, start, head, 8) != 0 || !mrw_test(head, 8)) return 2;
  // The stated length counts from after the eight-byte head: a length of 1000 puts the image data
  // at start + 1008. It must lie below both the size limit and the next start.
  const int64_t data = start + 8 + int64_t(read_be32(head + 4));
  if (data >= limit || data >= next) return 2;
  int64_t position = start + 8;
  // Each pass moves on by at least eight bytes, so even blocks of length zero reach the data; the
  // cap keeps a huge stated header from costing millions of reads. A last block that overshoots
  // the data position is accepted.
  for (int blocks = 0; position < data; ++blocks) {
    if (blocks >= kMaxBlocks) return 2;
    uint8_t block[8];
    if (fm_read_at(media, position, block, 8) != 0) return 2;
    const uint32_t tag = read_be32(block);
    bool known = false;
    for (uint32_t k : kKnownTags) known = known || k == tag;
    if (!known) {
      // A damaged or foreign header is routine in a deep scan: a line for the log, not the terminal.
      NV::log::log(6, "Unknown MRW tag: 0x%08X", tag);
      return 2;
    }
    position += 8 + int64_t(read_be32(block + 4));
  }
  const int64_t media_end = media_get_size(media);
  // A next start below the limit wins; otherwise the smaller of limit and medium size ends the
  // file.
  ctx->end = next < limit ? next : (limit < media_end ? limit : media_end);
  return ctx->end > start ? 0 : 2;
}

int mrw_parse(FilModule* module) { return fm_builtin_parse(module, mrw_find_end); }

int mrw_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<mrw_context*>(module);
  if (!ctx->out) mrw_load_settings(module);
  return fm_builtin_name_file(ctx->out, "mrw", s);
}

}  // namespace

void mrw_init() {
  auto* ctx = fil_module_find_or_new<mrw_context>(kMrwId);
  if (!ctx) return;
  ctx->start_filter = mrw_start_filter;
  ctx->match = mrw_match;
  ctx->parse = mrw_parse;
  ctx->name_file = mrw_name_file;
  ctx->identify = mrw_identify;
  ctx->list_extensions = mrw_list_extensions;
  ctx->reload_settings = mrw_load_settings;
  mrw_load_settings(ctx);
}
