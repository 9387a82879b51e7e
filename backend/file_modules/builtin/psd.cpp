// The Photoshop module: PSD (version 1) and large-document PSB (version 2) files. The parse
// steps over the colour mode data, the image resources and the layer and mask section, then
// sizes the image data from its compression: exactly for raw and RLE data, up to the next
// strong start for ZIP-compressed data.
//
// Lengths read from the file are checked against the size limit before they move the parse;
// the RLE row-count table is read in pieces and abandoned as soon as the sizes it adds up
// pass the limit, and a file may name no more than the 56 channels the format allows. Image
// data that runs past the end of the medium is cut there and the file flagged damaged: the
// part that is there is still worth having.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

constexpr uint32_t kPsdId = fm_code("psd ");
constexpr int64_t kDefaultMax = 4294967296;
constexpr int kMaxChannels = 56;
constexpr int kRowCountsPerRead = 5000;

struct psd_context : FilModule {
  fm_out_node* out = nullptr;
};

struct Header {
  int version = 0;
  uint32_t channels = 0, height = 0, width = 0, depth = 0;
};

bool psd_header(const uint8_t* d, int length, Header* h) {
  if (length < 26 || std::memcmp(d, "8BPS", 4) != 0) return false;
  const uint16_t version = read_be16(d + 4);
  if (version != 1 && version != 2) return false;
  for (int i = 6; i < 12; ++i)
    if (d[i] != 0) return false;
  const uint16_t channels = read_be16(d + 12);
  const uint32_t height = read_be32(d + 14), width = read_be32(d + 18);
  const uint16_t depth = read_be16(d + 22), mode = read_be16(d + 24);
  if (channels == 0 || height == 0 || width == 0) return false;
  if (depth != 1 && depth != 8 && depth != 16 && depth != 32) return false;
  if (mode > 9) return false;
  const uint32_t most = version == 1 ? 30000 : 300000;
  if (width > most || height > most) return false;
  if (h) *h = Header{version, channels, height, width, depth};
  return true;
}

void psd_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t("8BPS"[position])] = 1;
}

int psd_load_settings(FilModule* module) {
  auto* ctx = static_cast<psd_context*>(module);
  fm_node* node = fm_builtin_settings_node("Images/PSD/PSD.PSD", "Built-in PSD module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, kDefaultMax, FM_GET_INHERIT);
  fm_builtin_bind_starts(ctx, "psd_starts", "%u");
  ctx->out = fm_builtin_out_node(cbr_category_images(), "PSD");
  return 0;
}

int psd_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!fm_module_media(module) || !module->enabled || !psd_header(data, length, nullptr)) return 0;
  return fm_builtin_record_start(module, fil_score(42, 42), position);
}

int psd_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  const bool ok = data && psd_header(data, length, nullptr);
  return fm_builtin_identify(module, ok ? fil_score(42, 42) : fil_score(0, 42), "Images/PSD", results);
}

void psd_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.psd", "*.PSD", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Reads n bytes at an offset: false on any failure.
bool read_at(Media* media, int64_t at, void* buffer, int32_t n) {
  if (at < 0 || at + n > media_get_size(media)) return false;
  return media_seek(media, at) == 0 && fm_read(media, buffer, n) == 0;
}

int psd_find_end(psd_context* ctx, Media* media, FsContext* cbr, int64_t start, int64_t* end,
                 bool* cut) {
  const int64_t stop = media_get_size(media);
  const int64_t limit = ctx->max_file_size > 0 ? start + std::min(ctx->max_file_size, INT64_MAX / 2)
                                               : INT64_MAX / 2;
  uint8_t head[30];
  Header h;
  if (!read_at(media, start, head, 30) || !psd_header(head, 30, &h)) return 2;
  // Colour mode data, then the image resources' length.
  const int64_t resources_at = start + 30 + int64_t(read_be32(head + 26));
  uint8_t b[8];
  if (resources_at > limit || !read_at(media, resources_at, b, 4)) return 2;
  const int64_t resources_end = resources_at + 4 + int64_t(read_be32(b));
  if (resources_end > limit) return 2;
  int64_t pos = resources_at + 4;
  while (pos < resources_end) {
    if (progress_cancel_requested()) return 2;
    // Signature, id and the name's length byte.
    uint8_t block[7];
    if (!read_at(media, pos, block, 7) || std::memcmp(block, "8BIM", 4) != 0) return 2;
    int64_t name = 1 + int64_t(block[6]);
    name += name & 1;
    uint8_t size[4];
    if (!read_at(media, pos + 6 + name, size, 4)) return 2;
    int64_t data = read_be32(size);
    data += data & 1;
    const int64_t next = pos + 6 + name + 4 + data;
    if (next > resources_end) return 2;
    pos = next;
  }
  // The layer and mask section.
  const int length_size = h.version == 2 ? 8 : 4;
  if (!read_at(media, resources_end, b, length_size)) return 2;
  const uint64_t layers = h.version == 2 ? read_be64(b) : read_be32(b);
  if (layers > uint64_t(limit - resources_end)) return 2;
  const int64_t compression_at = resources_end + length_size + int64_t(layers);
  uint8_t method[2];
  if (!read_at(media, compression_at, method, 2)) return 2;
  const uint16_t compression = read_be16(method);
  if (compression > 3) return 2;
  const int64_t data_at = compression_at + 2;
  int64_t file_end = 0;
  if (compression == 0) {
    file_end = data_at + int64_t(h.channels) * (h.depth / 8) * int64_t(h.height) * h.width;
  } else if (compression == 1) {
    if (h.channels > kMaxChannels) return 2;
    const int entry = h.version == 2 ? 4 : 2;
    const int64_t entries = int64_t(h.channels) * h.height;
    int64_t total = entries * entry;  // the table, then the rows it counts
    if (data_at + total > limit) return 2;
    std::vector<uint8_t> counts(size_t(kRowCountsPerRead) * entry);
    for (int64_t done = 0; done < entries;) {
      if (progress_cancel_requested()) return 2;
      const int n = int(std::min<int64_t>(kRowCountsPerRead, entries - done));
      if (!read_at(media, data_at + done * entry, counts.data(), n * entry)) return 2;
      for (int i = 0; i < n; ++i)
        total += entry == 4 ? int64_t(read_be32(counts.data() + 4 * i)) : read_be16(counts.data() + 2 * i);
      if (data_at + total > limit) return 2;
      done += n;
    }
    file_end = data_at + total;
  } else {
    // ZIP data carries no size: the file runs to the next strong start or the limit, and
    // never past the medium.
    file_end = std::min(limit, stop);
    const span* next = cbr_next_start(cbr, nullptr, start, file_end, 32, nullptr);
    if (next && next->start > start && next->start < file_end) file_end = next->start;
  }
  if (file_end > limit || file_end <= start) return 2;
  *cut = file_end > stop;
  *end = std::min(file_end, stop);
  return 0;
}

int psd_parse(FilModule* module) {
  auto* ctx = static_cast<psd_context*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  if (media_seek(media, s->start) != 0) return 2;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kPsdId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  int64_t end = 0;
  bool cut = false;
  const int r = psd_find_end(ctx, media, cbr, s->start, &end, &cut);
  if (r == 0) {
    ctx->end = end;
    s->end = end;
    if (cut) s->state |= SPAN_STATE_DAMAGED;
    s->subtype = module->subtype;
    s->type = fm_code("8BPS");
    s->creator = fm_code("8BIM");
    cbr_raise_fence(cbr, end);
    cbr_write_span(cbr);
    if (ctx->starts) ++*ctx->starts;
  }
  return r;
}

int psd_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<psd_context*>(module);
  if (!ctx->out) psd_load_settings(module);
  char name[64];
  std::snprintf(name, sizeof name, "P%s.psd", fm_out_node_seq_text(ctx->out));
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void psd_init() {
  auto* ctx = fil_module_find_or_new<psd_context>(kPsdId);
  if (!ctx) return;
  ctx->name_file = psd_name_file;
  ctx->match = psd_match;
  ctx->parse = psd_parse;
  ctx->list_extensions = psd_list_extensions;
  ctx->reload_settings = psd_load_settings;
  ctx->identify = psd_identify;
  ctx->start_filter = psd_start_filter;
  psd_load_settings(ctx);
}
