// The XCF module: GIMP images, recognised by their header and named after their size; the
// layers that follow run to the bound.
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"

namespace {

constexpr uint32_t kXcfId = fm_code("xcf ");

// Narrows the first eight bytes only; positions past 7 leave the table untouched, and
// xcf_match_start checks the rest.
void xcf_start_filter(int position, uint8_t allowed[256]) {
  static const char kMagic[] = "gimp xcf";
  if (position < 0 || position > 7) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t(kMagic[position])] = 1;
}

uint32_t xcf_match_start(FilModule*, const uint8_t* d, int length) {
  // The last field read is the four bytes at 22 to 25, hence at least 26 bytes. Byte 13 is the
  // zero that ends the version tag, as in "file" or "v001"; width and height follow, and neither
  // may be 0.
  if (length > 25 && std::memcmp(d, "gimp xcf", 8) == 0 && d[8] == ' ' &&
      (d[9] == 'f' || d[9] == 'v') && d[13] == 0 && read_be32(d + 14) != 0 &&
      read_be32(d + 18) != 0 && read_be32(d + 22) <= 2)
    return fil_score(64, 64);
  return fil_score(0, 64);
}

int xcf_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  uint8_t head[26];
  const int rc = fm_read_at(media, start, head, 26);
  // Only -34 becomes 2, which drops just this candidate; other read errors go back unchanged.
  if (rc != 0) return rc == -34 ? 2 : rc;
  if (!fil_score_matches(xcf_match_start(module, head, 26))) return 2;
  if (span* s = cbr_current_span(cbr)) {
    // Kept in the span because xcf_make_name sees no header bytes.
    s->words[0] = read_be32(head + 14);
    s->words[1] = read_be32(head + 18);
  }
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  if (limit <= start) return 2;
  module->end = limit;
  cbr_raise_fence(cbr, limit);
  return 0;
}

int xcf_make_name(FilModule*, fil_subtype* subtype, FsContext*, span* s, char* buffer, int size,
                  const char* base, const char* sequence, const char* extension) {
  // A 640 by 480 image with null base, sequence, extension and subtype becomes "X640x480-.xcf":
  // the hyphen stays.
  std::snprintf(buffer, size_t(size), "%s%ux%u-%s.%s", base ? base : "X", s->words[0], s->words[1],
                sequence ? sequence : "", extension ? extension : (subtype ? subtype->ext : "xcf"));
  return 0;
}

}  // namespace

void xcf_init() {
  FilModule* module = fil_module_new<FilModule>(kXcfId);
  module->start_filter = xcf_start_filter;
  module->match_start = xcf_match_start;
  module->find_end = xcf_find_end;
  module->make_name = xcf_make_name;
  // Subtype 0 is the one xcf_find_end asks the limit for; the size is 1 GiB.
  fil_module_add_subtype_or_throw(module, 0, "Images/XCF/X.xcf", 1073741824, "xcf");
}
