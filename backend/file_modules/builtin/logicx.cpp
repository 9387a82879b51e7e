// The Logic X project module ('lgcx'): the ProjectData file of a project, whose header states
// its length.
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"

namespace {

// Recognises a Logic X ProjectData file by four magic bytes and two fixed header words, then
// computes its end from a size word in the same header instead of walking the contents. The end
// finder reads the header afresh and scores it again before using that size.
constexpr uint32_t kLogicxId = fm_code("lgcx");
constexpr uint8_t kMagic[4] = {0x23, 0x47, 0xC0, 0xAB};

void logicx_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[kMagic[position]] = 1;
}

uint32_t logicx_match_start(FilModule*, const uint8_t* data, int length) {
  if (!data || length < 20 || std::memcmp(data, kMagic, 4) != 0 || read_le32(data + 8) != 4 ||
      read_le32(data + 12) != 0x80001)
    return fil_score(0, 64);
  return fil_score(64, 64);
}

int logicx_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  uint8_t head[20];
  if (media_seek(media, start) != 0 || fm_read(media, head, 20) != 0) return 2;
  if (!fil_score_matches(logicx_match_start(module, head, 20))) return 2;
  // The header word leaves out 24 bytes, so 1000 means a 1024-byte file, the smallest accepted
  // below. Widening first keeps a word near 4 GiB from wrapping.
  int64_t size = int64_t(read_le32(head + 16)) + 24;
  const int64_t max = fil_subtype_max_file_size(fil_module_find_subtype(module, 0));
  if (max > 0 && size > max) size = max;
  if (size < 1024) return 2;
  int64_t end = start + size;
  // The 1024-byte minimum was tested before this cut, so a file at the medium's end may come out
  // shorter.
  if (end > media_get_size(media)) end = media_get_size(media);
  module->end = end;
  cbr_raise_fence(cbr, end);
  return 0;
}

}  // namespace

void logicx_init() {
  FilModule* module = fil_module_new<FilModule>(kLogicxId);
  module->start_filter = logicx_start_filter;
  module->match_start = logicx_match_start;
  module->find_end = logicx_find_end;
  module->make_name = nullptr;
  fil_module_add_subtype_or_throw(module, 0, "Audio/Logic X/ProjectData-", 104857600,
                                  "logicx_init");
}
