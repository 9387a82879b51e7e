// The AIFF module: AIFF and AIFC audio, walked chunk by chunk after the form header until a
// chunk whose identifier is no text (counting the sound chunks COMM and SSND on the way).
// The form header's own size is not trusted for the end.
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "common/log_file.h"

namespace {

constexpr uint32_t kAiffId = fm_code("AIFF");

void aiff_start_filter(int position, uint8_t allowed[256]) {
  static const char kForm[] = "FORM";
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t(kForm[position])] = 1;
}

uint32_t aiff_match_start(FilModule*, const uint8_t* data, int length) {
  if (length >= 12 && std::memcmp(data, "FORM", 4) == 0 && read_be32(data + 4) >= 12 &&
      (std::memcmp(data + 8, "AIFF", 4) == 0 || std::memcmp(data + 8, "AIFC", 4) == 0))
    return fil_score(64, 64);
  return fil_score(0, 64);
}

bool printable_id(const uint8_t* id) {
  for (int i = 0; i < 4; ++i)
    if (id[i] < 0x20 || id[i] > 0x7E) return false;
  return true;
}

int aiff_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  uint8_t head[12];
  if (fm_read_at(media, start, head, 12) != 0) return 2;
  if (!fil_score_matches(aiff_match_start(module, head, 12))) return 2;
  if (start + 12 >= limit) return 2;
  int64_t position = start + 12;
  int sound_chunks = 0;
  for (;;) {
    uint8_t chunk[8];
    if (fm_read_at(media, position, chunk, 8) != 0) return 2;
    const bool sound = std::memcmp(chunk, "COMM", 4) == 0 || std::memcmp(chunk, "SSND", 4) == 0;
    if (!sound && !printable_id(chunk)) {
      if (read_be32(chunk) != 0)
        log_warning("AIFF: Bad chunk ID: 0x%02X%02X%02X%02X", chunk[0], chunk[1], chunk[2], chunk[3]);
      if (sound_chunks < 2) return 2;
      break;
    }
    if (sound) ++sound_chunks;
    const uint32_t size = read_be32(chunk + 4);
    int64_t next = position + 8 + int64_t(size);
    if (next > limit) {
      // Text-like bytes after a whole sound file that would run past the limit (another
      // file's start) are no chunk of it: the file ends before them.
      if (!sound && sound_chunks >= 2) break;
      return 2;
    }
    if ((size & 1) && next < limit) {
      uint8_t pad;
      if (fm_read_at(media, next, &pad, 1) != 0) return 2;
      if (pad == 0) ++next;
    }
    position = next;
    if (position >= limit) {
      if (sound_chunks < 2) return 2;
      break;
    }
  }
  module->end = position;
  cbr_raise_fence(cbr, module->end);
  return 0;
}

}  // namespace

void aiff_init() {
  FilModule* module = fil_module_new<FilModule>(kAiffId);
  module->start_filter = aiff_start_filter;
  module->match_start = aiff_match_start;
  module->find_end = aiff_find_end;
  fil_module_add_subtype_or_throw(module, 0, "Audio/AIFF/A.aiff", 209715200, "aiff");
}
