// The DPX module: digital picture exchange images, whose header gives the file size and the
// image's own file name, which the carved file takes.
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"

namespace {

constexpr uint32_t kDpxId = fm_code("dpx ");

struct DPXFilModule : FilModule {
  char name[101] = {};
};

void dpx_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  if (position == 0 || position == 3) {
    allowed[uint8_t('S')] = allowed[uint8_t('X')] = 1;
  } else {
    allowed[uint8_t('D')] = allowed[uint8_t('P')] = 1;
  }
}

uint32_t dpx_match_start(FilModule*, const uint8_t* data, int length) {
  if (length >= 4 && (std::memcmp(data, "SDPX", 4) == 0 || std::memcmp(data, "XPDS", 4) == 0))
    return fil_score(64, 64);
  return fil_score(0, 64);
}

// Components per pixel of an image element's descriptor; 0 when unknown.
int components(uint8_t descriptor) {
  switch (descriptor) {
    case 1: case 2: case 3: case 4: case 6: return 1;
    case 100: return 2;
    case 50: case 102: return 3;
    case 51: case 52: case 103: return 4;
    default: return 0;
  }
}

// The end (from the file start) of the last image element's data as the image information
// header describes it, or 0 when it cannot be told (an unknown layout, or encoded data).
int64_t image_data_end(const uint8_t* info, bool little) {
  auto u16 = [&](const uint8_t* p) { return little ? read_le16(p) : read_be16(p); };
  auto u32 = [&](const uint8_t* p) { return little ? read_le32(p) : read_be32(p); };
  const uint16_t elements = u16(info + 2);
  const int64_t width = u32(info + 4), lines = u32(info + 8);
  if (elements == 0 || elements > 8 || width == 0 || lines == 0 || width > 65535 || lines > 65535)
    return 0;
  int64_t end = 0;
  for (int i = 0; i < elements; ++i) {
    const uint8_t* e = info + 12 + 72 * i;
    const int n = components(e[20]);
    const int bits = e[23];
    const uint16_t packing = u16(e + 24), encoding = u16(e + 26);
    const int64_t offset = u32(e + 28);
    int64_t eol = u32(e + 32);
    if (eol == 0xFFFFFFFF) eol = 0;
    if (n == 0 || encoding != 0) return 0;
    const int64_t samples = width * n;
    int64_t row;
    if (bits == 8) {
      row = samples;
    } else if (bits == 16) {
      row = samples * 2;
    } else if (bits == 10 && packing != 0) {
      row = (samples + 2) / 3 * 4;
    } else if (bits == 12 && packing != 0) {
      row = samples * 2;
    } else if (bits == 1 || bits == 10 || bits == 12) {
      row = (samples * bits + 31) / 32 * 4;
    } else {
      return 0;
    }
    const int64_t element_end = offset + lines * (row + eol);
    if (element_end > end) end = element_end;
  }
  return end;
}

int dpx_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  auto* dpx = static_cast<DPXFilModule*>(module);
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  uint8_t head[1356];
  const int got = fm_read_upto(media, start, head, int32_t(sizeof head));
  if (got < 136) return 2;
  if (!fil_score_matches(dpx_match_start(module, head, 136))) return 2;
  const bool little = std::memcmp(head, "XPDS", 4) == 0;
  const uint32_t size = little ? read_le32(head + 16) : read_be32(head + 16);
  int64_t end = start + int64_t(size);
  // Some writers count the file size for 8-bit samples while they write 16-bit ones: a size
  // field short of the image data it describes is raised to the data's end.
  if (got == int(sizeof head)) {
    const int64_t data_end = image_data_end(head + 768, little);
    if (data_end > int64_t(size)) end = start + data_end;
  }
  if (end > limit) end = limit;
  if (end <= start) return 2;
  module->end = end;
  std::memcpy(dpx->name, head + 36, 100);
  dpx->name[100] = '\0';
  span* s = cbr_current_span(cbr);
  if (dpx->name[0] && s) {
    for (char* c = dpx->name; *c; ++c)
      if (*c == '/' || *c == ':' || *c == '\\') *c = '_';
    const int64_t offset = cbr_add_name(cbr, dpx->name);
    s->words[0] = offset > 0 && offset <= int64_t(UINT32_MAX) ? uint32_t(offset) : 0;
  }
  cbr_raise_fence(cbr, end);
  return 0;
}

int dpx_make_name(FilModule* module, fil_subtype*, FsContext* cbr, span* s, char* buffer, int size,
                  const char*, const char*, const char*) {
  auto* dpx = static_cast<DPXFilModule*>(module);
  if (!s || s->words[0] == 0) return 2;
  if (cbr_read_name(cbr, s->words[0], dpx->name, sizeof dpx->name) != 0 || !dpx->name[0]) return 2;
  std::snprintf(buffer, size_t(size), "%s", dpx->name);
  return 0;
}

}  // namespace

void dpx_init() {
  DPXFilModule* module = fil_module_new<DPXFilModule>(kDpxId);
  module->start_filter = dpx_start_filter;
  module->match_start = dpx_match_start;
  module->find_end = dpx_find_end;
  module->make_name = dpx_make_name;
  fil_module_add_subtype_or_throw(module, 0, "Images/DPX/D.dpx", 524288000, "dpx");
}
