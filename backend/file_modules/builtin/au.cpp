// The AU module: Sun audio, whose header gives the data offset and size; an unknown size
// (all ones) runs the file to its bound.
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"

namespace {

constexpr uint32_t kAuId = fm_code("au  ");

void au_start_filter(int position, uint8_t allowed[256]) {
  static const char kMagic[] = ".snd";
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t(kMagic[position])] = 1;
}

uint32_t au_match_start(FilModule*, const uint8_t* data, int length) {
  // The data offset must be at least 24, the size of the fixed header, and the channel count at
  // byte 20 must not be zero. The fields are big-endian.
  if (length >= 24 && std::memcmp(data, ".snd", 4) == 0 && read_be32(data + 4) > 23 &&
      read_be32(data + 20) != 0)
    return fil_score(64, 64);
  return fil_score(0, 64);
}

int au_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  uint8_t head[24];
  if (fm_read_at(media, start, head, 24) != 0) return 2;
  if (!fil_score_matches(au_match_start(module, head, 24))) return 2;
  const uint32_t offset = read_be32(head + 4), size = read_be32(head + 8);
  // The bound is the default end, lowered only when a known size stops short of it. Offset 24 and
  // size 8000 at start 1000 end at 9024; a size reaching past the bound keeps the bound.
  int64_t end = limit;
  if (size != 0xFFFFFFFFu && start + int64_t(offset) + int64_t(size) < limit)
    end = start + int64_t(offset) + int64_t(size);
  // Refused before module->end or the fence is touched, so a failed search leaves both alone.
  if (end <= start) return 2;
  module->end = end;
  cbr_raise_fence(cbr, end);
  return 0;
}

}  // namespace

void au_init() {
  FilModule* module = fil_module_new<FilModule>(kAuId);
  module->start_filter = au_start_filter;
  module->match_start = au_match_start;
  module->find_end = au_find_end;
  fil_module_add_subtype_or_throw(module, 0, "Audio/AU/A.au", 52428800, "au");
}
