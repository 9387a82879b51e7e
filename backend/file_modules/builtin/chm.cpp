// The CHM module: compiled HTML help files, ending where the header section that follows the
// ITSF header says the file ends.
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"

namespace {

// Recognises compiled help files by a 56-byte header test and takes their length from a second
// header that the first one points to. The start filter and the match pick candidates, and
// chm_find_end rereads the header at module->start and repeats the same test before it uses an
// offset from it. It passes its result on through module->end, and status 2 covers failed reads as
// well as bad values.
constexpr uint32_t kChmId = fm_code("CHM ");
constexpr uint8_t kGuid0[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
constexpr uint8_t kGuid1[16] = {0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};

void chm_start_filter(int position, uint8_t allowed[256]) {
  static const char kMagic[] = "ITSF";
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t(kMagic[position])] = 1;
}

uint32_t chm_match_start(FilModule*, const uint8_t* d, int length) {
  // The second GUID occupies bytes 40 to 55, so a shorter block is refused before a field is read.
  if (length > 55 && std::memcmp(d, "ITSF", 4) == 0 && read_le32(d + 4) == 3 &&
      read_le32(d + 8) >= 96 && read_le32(d + 12) == 1 && std::memcmp(d + 24, kGuid0, 16) == 0 &&
      std::memcmp(d + 40, kGuid1, 16) == 0)
    return fil_score(64, 64);
  return 0;
}

int chm_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  uint8_t head[512];
  if (fm_read_at(media, start, head, 512) != 0) return 2;
  if (!fil_score_matches(chm_match_start(module, head, 512))) return 2;
  uint8_t section[20];
  if (fm_read_at(media, start + int64_t(read_le32(head + 8)), section, 20) != 0) return 2;
  // With a header length of 96, the size field lies 96 + 8 = 104 bytes into the file.
  const int64_t end = start + int64_t(read_le32(section + 8));
  if (end > limit || end <= start) return 2;
  module->end = end;
  cbr_raise_fence(cbr, end);
  return 0;
}

}  // namespace

void chm_init() {
  FilModule* module = fil_module_new<FilModule>(kChmId);
  module->start_filter = chm_start_filter;
  module->match_start = chm_match_start;
  module->find_end = chm_find_end;
  fil_module_add_subtype_or_throw(module, 0, "Documents/Compiled HTML Help/C.chm", 524288000, "chm");
}
