// The ARRI module: ARRI camera raw frames, whose header gives the image data's offset and
// length.
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"

namespace {

constexpr uint32_t kArriId = fm_code("arri");
constexpr uint8_t kMagic[8] = {'A', 'R', 'R', 'I', 0x12, 0x34, 0x56, 0x78};

void arri_start_filter(int position, uint8_t allowed[256]) {
  // Past the eight magic bytes the table stays as the caller filled it, so the filter narrows
  // nothing there.
  if (position < 0 || position > 7) return;
  std::memset(allowed, 0, 256);
  allowed[kMagic[position]] = 1;
}

uint32_t arri_match_start(FilModule*, const uint8_t* data, int length) {
  if (length >= 8 && std::memcmp(data, kMagic, 8) == 0) return fil_score(64, 64);
  return fil_score(0, 64);
}

int arri_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  uint8_t head[136];
  if (fm_read_at(media, start, head, 136) != 0) return 2;
  if (!fil_score_matches(arri_match_start(module, head, 136))) return 2;
  // Both fields are widened to 64 bits before the sum, so large values cannot wrap. A start of 512
  // with offset 4096 and length 1000000 ends at 1004608.
  int64_t end = start + int64_t(read_le32(head + 68)) + int64_t(read_le32(head + 72));
  if (end > limit) end = limit;
  // Two zero fields, or a limit at or before the start, leave no bytes to keep; the start is
  // refused before module->end or the fence changes.
  if (end <= start) return 2;
  module->end = end;
  cbr_raise_fence(cbr, end);
  return 0;
}

}  // namespace

void arri_init() {
  FilModule* module = fil_module_new<FilModule>(kArriId);
  module->start_filter = arri_start_filter;
  module->match_start = arri_match_start;
  module->find_end = arri_find_end;
  fil_module_add_subtype_or_throw(module, 0, "Images/ARRI/A.ari", 524288000, "arri");
}
