// The RAF module: Fujifilm raw images, recognised by their signature and an embedded JPEG
// preview that must begin and end where the header says; the raw data after it runs to the
// next strong start or the size limit.
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"

namespace {

constexpr uint32_t kRafId = fm_code("RAF ");

void raf_start_filter(int position, uint8_t allowed[256]) {
  static const char kMagic[] = "FUJIFILM";
  if (position < 0 || position > 7) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t(kMagic[position])] = 1;
}

uint32_t raf_match_start(FilModule*, const uint8_t* data, int length) {
  if (length >= 8 && std::memcmp(data, "FUJIFILM", 8) == 0) return fil_score(64, 64);
  return fil_score(0, 64);
}

int raf_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  uint8_t head[512];
  if (fm_read_at(media, start, head, 512) != 0) return 2;
  if (std::memcmp(head, "FUJIFILM", 8) != 0) return 2;
  const uint32_t offset = read_be32(head + 84), length = read_be32(head + 88);
  if (offset == 0 || length < 4) return 2;
  const int64_t preview = start + int64_t(offset), preview_end = preview + int64_t(length);
  if (preview_end > limit) return 2;
  uint8_t soi[4], eoi[2];
  if (fm_read_at(media, preview, soi, 4) != 0) return 2;
  if (soi[0] != 0xFF || soi[1] != 0xD8 || soi[2] != 0xFF || (soi[3] != 0xE1 && soi[3] != 0xE0))
    return 2;
  if (fm_read_at(media, preview_end - 2, eoi, 2) != 0) return 2;
  if (eoi[0] != 0xFF || eoi[1] != 0xD9) return 2;
  cbr_raise_fence(cbr, preview_end);
  module->end = fm_clip_to_next_start(cbr, nullptr, preview_end, limit);
  cbr_raise_fence(cbr, module->end);
  return 0;
}

}  // namespace

void raf_init() {
  FilModule* module = fil_module_new<FilModule>(kRafId);
  module->start_filter = raf_start_filter;
  module->match_start = raf_match_start;
  module->find_end = raf_find_end;
  fil_module_add_subtype_or_throw(module, 0, "Images/RAF/R.raf", 104857600, "raf");
}
