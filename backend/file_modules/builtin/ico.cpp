// The ICO module: Windows icon files recognised by their directory; the file ends after
// the image that lies furthest in.
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"

namespace {

// ico_init hooks these callbacks into one ico_context, whose enabled flag, size limit and output
// node come from ico_load_settings. ico_test_start judges a buffer for matching and identifying,
// and ico_find_end reuses it on the six-byte header before reading the directory from the media
// itself. Both hold entries to entry_ok, which depends on the size limit, so settings must be
// loaded before a match.
constexpr uint32_t kIcoId = fm_code("ico ");
constexpr uint32_t kScoreIco = fil_score(64, 64);
constexpr uint32_t kScoreNone = fil_score(0, 64);

struct ico_context : FilModule {
  fm_out_node* out = nullptr;
};

// The checks of one 16-byte directory entry.
bool entry_ok(const uint8_t* e, uint32_t count, int64_t max_size) {
  // Width and height must be equal and even; 0, which stands for 256 in this format, passes too.
  if (e[0] != e[1] || (e[0] & 1) != 0) return false;
  if (e[3] != 0 && e[3] != 255) return false;
  const uint16_t planes = read_le16(e + 4);
  if (planes > 1) return false;
  const uint32_t size = read_le32(e + 8), offset = read_le32(e + 12);
  if (size == 0 || offset == 0) return false;
  // Image data may not reach back into the directory: with 2 entries the lowest offset allowed is
  // 2 * 16 + 6 = 38.
  if (offset < count * 16 + 6) return false;
  // Added in 64 bits, since two large 32-bit values would wrap to a small sum and pass.
  return int64_t(size) + int64_t(offset) <= max_size;
}

uint32_t ico_test_start(FilModule* module, const uint8_t* d, int length, uint32_t* count) {
  if (length < 6 || read_le16(d) != 0 || read_le16(d + 2) != 1) return kScoreNone;
  const uint32_t n = read_le16(d + 4);
  if (n == 0) return kScoreNone;
  // 31 entries end at byte 6 + 31 * 16 = 502, within one 512-byte sector.
  const uint32_t checked = n < 31 ? n : 31;
  for (uint32_t i = 0; i < checked; ++i) {
    // Entries the buffer cuts off are not judged, so six bytes test just the header, as
    // ico_find_end needs.
    if (6 + 16 * int64_t(i + 1) > length) break;
    if (!entry_ok(d + 6 + 16 * i, n, module->max_file_size)) return kScoreNone;
  }
  if (count) *count = n;
  return kScoreIco;
}

void ico_start_filter(int position, uint8_t allowed[256]) {
  if (position > 3 || position < 0) return;
  std::memset(allowed, 0, 256);
  allowed[position == 2 ? 1 : 0] = 1;
}

int ico_load_settings(FilModule* module) {
  auto* ctx = static_cast<ico_context*>(module);
  fm_node* node = fm_builtin_settings_node("Images/ICO/I.ico", "Built-in ICO module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 1048576, FM_GET_INHERIT);
  fm_builtin_bind_starts(ctx, "ico_starts", "%u");
  ctx->out = fm_builtin_out_node(cbr_category_images(), "ico");
  return 0;
}

int ico_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!fm_module_media(module) || !module->enabled) return 0;
  const uint32_t score = ico_test_start(module, data, length, nullptr);
  if (!fil_score_matches(score)) return 0;
  return fm_builtin_record_start(module, score, position);
}

int ico_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, ico_test_start(module, data, length, nullptr), "Images/ICO",
                             results);
}

void ico_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.ico", "*.ICO", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Reads on from the media's current position without seeking, so the media must already stand at
// module->start. Returns 2 when the directory fails a check or a read fails.
int ico_find_end(FilModule* module, Media* media, FsContext* cbr) {
  const int64_t start = module->start;
  const int64_t limit = start + module->max_file_size;
  uint8_t head[6];
  if (fm_read(media, head, 6) != 0) return 2;
  uint32_t n = 0;
  if (!fil_score_matches(ico_test_start(module, head, 6, &n))) return 2;
  uint32_t smallest = UINT32_MAX, largest = 0, largest_size = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t e[16];
    if (fm_read(media, e, 16) != 0) return 2;
    if (!entry_ok(e, n, module->max_file_size)) return 2;
    const uint32_t size = read_le32(e + 8), offset = read_le32(e + 12);
    if (offset < smallest) smallest = offset;
    // Directory order need not follow file order, so the image lying furthest in is tracked by
    // offset; on a tie the later entry gives the size.
    if (offset >= largest) {
      largest = offset;
      largest_size = size;
    }
  }
  if (smallest != n * 16 + 6 || largest_size == 0) return 2;
  // Offsets count from the file's start: images at 38 (1128 bytes) and 1166 (4264 bytes) put the
  // end at start + 5430.
  const int64_t end = start + int64_t(largest) + int64_t(largest_size);
  if (end >= limit || end > media_get_size(media)) return 2;
  module->end = end;
  cbr_set_fence(cbr, end);
  return 0;
}

int ico_parse(FilModule* module) { return fm_builtin_parse(module, ico_find_end); }

int ico_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<ico_context*>(module);
  // Naming may come before the output node is set, so the settings are loaded on demand.
  if (!ctx->out) ico_load_settings(module);
  return fm_builtin_name_file(ctx->out, "ico", s);
}

}  // namespace

void ico_init() {
  auto* ctx = fil_module_find_or_new<ico_context>(kIcoId);
  if (!ctx) return;
  ctx->name_file = ico_name_file;
  ctx->match = ico_match;
  ctx->parse = ico_parse;
  ctx->start_filter = ico_start_filter;
  ctx->list_extensions = ico_list_extensions;
  ctx->reload_settings = ico_load_settings;
  ctx->identify = ico_identify;
  ctx->report = fil_module_report_module_starts;
  ico_load_settings(ctx);
}
