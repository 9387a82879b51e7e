// The XAR module: xar archives, whose header and compressed table of contents must fit
// before the bound; the heap after them runs to it.
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"

namespace {

// Accepts an archive on its magic and two big-endian header fields, then checks that the header
// and table of contents leave room before the bound. The end is that bound, not a size computed
// from the archive, so it can take in bytes that follow the real data.
constexpr uint32_t kXarId = fm_code("xar!");

void xar_start_filter(int position, uint8_t allowed[256]) {
  static const char kMagic[] = "xar!";
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t(kMagic[position])] = 1;
}

uint32_t xar_match_start(FilModule*, const uint8_t* d, int length) {
  // The header size must be at least 28, the number of bytes the end check reads.
  if (length >= 8 && std::memcmp(d, "xar!", 4) == 0 && read_be16(d + 4) > 27 && read_be16(d + 6) != 0)
    return fil_score(64, 64);
  return fil_score(0, 64);
}

int xar_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  uint8_t head[28];
  if (fm_read_at(media, start, head, 28) != 0) return 2;
  if (!fil_score_matches(xar_match_start(module, head, 28))) return 2;
  const uint64_t toc = read_be64(head + 8);
  // Compared unsigned before the cast below, so with the limit past start a huge length is refused
  // instead of turning negative in the sum.
  if (toc >= uint64_t(limit - start)) return 2;
  if (start + read_be16(head + 4) + int64_t(toc) >= limit) return 2;
  module->end = limit;
  cbr_raise_fence(cbr, limit);
  return 0;
}

}  // namespace

void xar_init() {
  FilModule* module = fil_module_new<FilModule>(kXarId);
  module->start_filter = xar_start_filter;
  module->match_start = xar_match_start;
  module->find_end = xar_find_end;
  fil_module_add_subtype_or_throw(module, 0, "Archives/XAR/X.xar", 4294967296, "xar");
}
