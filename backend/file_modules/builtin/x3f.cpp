// The X3F module: Sigma raw images, which end just after the section directory that their last
// four bytes point back to.
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"

namespace {

// Recognises a candidate by its first eight bytes, then finds its end by searching forward for
// directory marks and testing each one. The end check repeats the start match on freshly read
// bytes. Only a directory whose trailing offset leads back to itself sets the module's end and
// raises the fence; otherwise the result is 2 and neither changes.
constexpr uint32_t kX3fId = fm_code("x3f ");
constexpr uint8_t kDirectoryMark[8] = {'S', 'E', 'C', 'd', 0x00, 0x00, 0x02, 0x00};
// Directory hits checked per candidate: image data can hold the mark by chance, but not
// without end.
constexpr int kMaxDirectoryHits = 4096;

void x3f_start_filter(int position, uint8_t allowed[256]) {
  static const char kMagic[] = "FOVb";
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t(kMagic[position])] = 1;
}

uint32_t x3f_match_start(FilModule*, const uint8_t* d, int length) {
  if (length < 8 || std::memcmp(d, "FOVb", 4) != 0) return fil_score(0, 64);
  const uint32_t version = read_le32(d + 4);
  // The high half must be 1 or 2 and the low half 0 to 5: 0x20003 passes, 0x20006 and 0x30000 do
  // not.
  if (version > 0xFFFF && version < 0x30000 && (version & 0xFFFF) < 6) return fil_score(64, 64);
  return fil_score(0, 64);
}

int x3f_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  uint8_t head[512];
  if (fm_read_upto(media, start, head, 512) < 8) return 2;
  if (!fil_score_matches(x3f_match_start(module, head, 8))) return 2;
  if (limit <= start) return 2;
  int64_t from = start;
  for (int hits = 0; hits < kMaxDirectoryHits && from < limit; ++hits) {
    const int64_t h = media_byte_search(media, from, limit, kDirectoryMark, 8);
    if (h < 0 || h >= limit) return 2;
    uint8_t dir[12];
    if (fm_read_at(media, h, dir, 12) == 0) {
      const uint32_t n = read_le32(dir + 8);
      if (n >= 1 && n <= 10) {
        uint8_t back[4];
        // Twelve bytes of directory header, then twelve per entry: with n = 3 the back offset sits
        // at h + 48 and the file ends at h + 52. The offset counts from the candidate's start, not
        // from the start of the media.
        const int64_t tail = h + 12 + 12 * int64_t(n);
        if (tail + 4 <= limit && fm_read_at(media, tail, back, 4) == 0 &&
            int64_t(read_le32(back)) == h - start) {
          module->end = tail + 4;
          cbr_raise_fence(cbr, module->end);
          return 0;
        }
      }
    }
    // A failed hit is stepped over whole; the mark cannot overlap itself, since 'S' occurs only at
    // its front.
    from = h + 8;
  }
  return 2;
}

}  // namespace

void x3f_init() {
  FilModule* module = fil_module_new<FilModule>(kX3fId);
  module->start_filter = x3f_start_filter;
  module->match_start = x3f_match_start;
  module->find_end = x3f_find_end;
  module->make_name = nullptr;
  fil_module_add_subtype_or_throw(module, 0, "Images/X3F/M.x3f", 0xC800000, "x3f");
}
