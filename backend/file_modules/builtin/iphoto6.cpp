// The iPhoto 6 library module ('iph6'): "Library6.iPhoto" files, a chain of tagged records
// closed by a table numbered 1, 2, 3 ... up to the count a "dbCT" record gives.
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"

namespace {

constexpr uint32_t kIphoto6Id = fm_code("iph6");
// Records and table entries walked at most: far more than a library holds, and a bound on
// the walk over a hostile chain of tiny records.
constexpr int64_t kMaxSteps = 1 << 22;

void iphoto6_start_filter(int position, uint8_t allowed[256]) {
  static const uint8_t kStart[8] = {'d', 'b', 'V', 'S', 0, 0, 0, 4};
  if (position < 0 || position > 7) return;
  std::memset(allowed, 0, 256);
  allowed[kStart[position]] = 1;
}

uint32_t iphoto6_match_start(FilModule*, const uint8_t* data, int length) {
  if (!data || length < 8 || std::memcmp(data, "dbVS", 4) != 0 || read_be32(data + 4) != 4)
    return fil_score(0, 64);
  return fil_score(64, 64);
}

bool is_record_tag(const uint8_t* tag) { return tag[0] == 'd' || tag[1] == 'b'; }

int iphoto6_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  int64_t at = start;
  uint32_t table_count = 0;
  bool after_tv = false;
  for (int64_t step = 0; step < kMaxSteps; ++step) {
    uint8_t head[16];
    if (at + 8 > limit || media_seek(media, at) != 0 || fm_read(media, head, 8) != 0) return 2;
    const uint32_t length = read_be32(head + 4);
    if (is_record_tag(head)) {
      if (std::memcmp(head, "dbCT", 4) == 0 && length == 4) {
        if (at + 16 > limit || fm_read(media, head + 8, 8) != 0) return 2;
        table_count = read_be32(head + 8);
      }
      after_tv = std::memcmp(head, "dbTV", 4) == 0;
      at += 8 + int64_t(length);
      continue;
    }
    if (!after_tv || table_count == 0) return 2;
    // The table: entries numbered from 1 up to the count.
    for (uint32_t number = 1;; ++number) {
      if (at + 8 > limit || media_seek(media, at) != 0 || fm_read(media, head, 8) != 0) return 2;
      if (read_be32(head) != number) return 2;
      at += 8 + int64_t(read_be32(head + 4));
      if (number == table_count) {
        if (at > limit) return 2;
        module->end = at;
        cbr_raise_fence(cbr, at);
        return 0;
      }
    }
  }
  return 2;
}

}  // namespace

void iphoto6_init() {
  FilModule* module = fil_module_new<FilModule>(kIphoto6Id);
  module->start_filter = iphoto6_start_filter;
  module->match_start = iphoto6_match_start;
  module->find_end = iphoto6_find_end;
  module->make_name = nullptr;
  fil_module_add_subtype_or_throw(module, 0, "Misc/Databases/iPhoto Library/iPhoto 6/Library6.iPhoto",
                                  52428800, "iphoto6_init");
}
