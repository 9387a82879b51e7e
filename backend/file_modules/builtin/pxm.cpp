// The Pixelmator module: documents of a "PXMD" "META" header, a property list of the stated
// length and a ZIP part right after it; the ZIP part runs to the bound.
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"

namespace {

// Checks a twelve-byte header against sample bytes, then confirms a candidate by finding the ZIP
// part where the header's length says it begins. The registered entry's size limit helps bound the
// file.
constexpr uint32_t kPxmId = fm_code("PXMD");

void pxm_start_filter(int position, uint8_t allowed[256]) {
  static const char kMagic[] = "PXMDMETA";
  if (position < 0 || position > 7) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t(kMagic[position])] = 1;
}

// The little-endian length at offset 8 ends at byte 12, hence at least twelve bytes; a zero length
// is rejected here and in pxm_find_end.
uint32_t pxm_match_start(FilModule*, const uint8_t* d, int length) {
  if (length > 11 && std::memcmp(d, "PXMDMETA", 8) == 0 && read_le32(d + 8) != 0)
    return fil_score(64, 64);
  return 0;
}

int pxm_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  uint8_t head[512];
  if (fm_read_at(media, start, head, 512) != 0) return 2;
  const uint32_t d = read_le32(head + 8);
  if (std::memcmp(head, "PXMDMETA", 8) != 0 || d == 0) return 2;
  if (std::memcmp(head + 12, "bplist00", 8) != 0 && std::memcmp(head + 14, "streamtyped", 11) != 0)
    return 2;
  uint8_t zip[2];
  // The list starts at offset 12, so a length of 1000 puts "PK" at start + 1012. Widening to 64
  // bits keeps a large length from wrapping before the bound check.
  if (start + 12 + int64_t(d) >= limit) return 2;
  if (fm_read_at(media, start + 12 + int64_t(d), zip, 2) != 0) return 2;
  if (zip[0] != 'P' || zip[1] != 'K') return 2;
  module->end = limit;
  cbr_raise_fence(cbr, limit);
  return 0;
}

}  // namespace

void pxm_init() {
  FilModule* module = fil_module_new<FilModule>(kPxmId);
  module->start_filter = pxm_start_filter;
  module->match_start = pxm_match_start;
  module->find_end = pxm_find_end;
  fil_module_add_subtype_or_throw(module, 0, "Images/Pixelmator/P.pxm", 524288000, "pxm");
}
