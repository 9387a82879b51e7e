// The FLV module: Flash video. After the nine-byte header every tag is followed by the size
// of the tag it closes (its eleven-byte header plus its data), so the file is walked tag by
// tag, each tag checked against that back-size, and ends after the last tag that holds: the
// exact end of a whole file, or of the part of a damaged one that is still consistent.
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "common/progress.h"

namespace {

constexpr uint32_t kFlvId = fm_code("flv ");
constexpr int kTagHeader = 11;
// The header's own length field: 9 in every version written; a little room for extensions.
constexpr uint32_t kMaxHeader = 1024;

void flv_start_filter(int position, uint8_t allowed[256]) {
  static const uint8_t kMagic[] = {'F', 'L', 'V', 0x01};
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[kMagic[position]] = 1;
}

// "FLV", version 1, flags with only the audio (4) and video (1) bits, a header length of at
// least nine and the first back-size (0) right after the header when the block holds it.
uint32_t flv_match_start(FilModule* module, const uint8_t* data, int length) {
  if (length < 13 || std::memcmp(data, "FLV\x01", 4) != 0 || (data[4] & 0xFA) != 0)
    return fil_score(0, 64);
  const uint32_t header = read_be32(data + 5);
  if (header < 9 || header > kMaxHeader) return fil_score(0, 64);
  if (int64_t(header) + 4 <= length && read_be32(data + header) != 0) return fil_score(0, 64);
  module->subtype = 0;
  return fil_score(64, 64);
}

bool tag_type_ok(uint8_t type) {
  // Audio 8, video 9, script data 18; bit 5 marks a filtered (encrypted) tag; the two high
  // bits are reserved.
  const uint8_t kind = type & 0x1F;
  return (type & 0xC0) == 0 && (kind == 8 || kind == 9 || kind == 18);
}

int flv_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  uint8_t head[13];
  if (limit - start < 13 || fm_read_at(media, start, head, 13) != 0) return 2;
  if (!fil_score_matches(flv_match_start(module, head, 13))) return 2;
  const uint32_t header = read_be32(head + 5);
  uint8_t first_back[4];
  if (start + int64_t(header) + 4 > limit || fm_read_at(media, start + header, first_back, 4) != 0 ||
      read_be32(first_back) != 0)
    return 2;
  int64_t position = start + int64_t(header) + 4;
  int64_t tags = 0;
  // Every step advances by at least fifteen bytes and stays below the limit.
  while (limit - position >= kTagHeader + 4) {
    if ((tags & 1023) == 0 && progress_cancel_requested()) return -5;
    uint8_t tag[kTagHeader];
    if (fm_read_at(media, position, tag, kTagHeader) != 0) break;
    const int64_t data = (int64_t(tag[1]) << 16) | (int64_t(tag[2]) << 8) | tag[3];
    // The stream id is always 0.
    if (!tag_type_ok(tag[0]) || tag[8] != 0 || tag[9] != 0 || tag[10] != 0) break;
    const int64_t back_at = position + kTagHeader + data;
    if (limit - back_at < 4) break;
    uint8_t back[4];
    if (fm_read_at(media, back_at, back, 4) != 0) break;
    if (int64_t(read_be32(back)) != kTagHeader + data) break;
    position = back_at + 4;
    ++tags;
  }
  if (tags == 0) return 2;
  module->end = position;
  module->subtype = 0;
  cbr_raise_fence(cbr, position);
  return 0;
}

}  // namespace

void flv_init() {
  FilModule* module = fil_module_new<FilModule>(kFlvId);
  module->start_filter = flv_start_filter;
  module->match_start = flv_match_start;
  module->find_end = flv_find_end;
  fil_module_add_subtype_or_throw(module, 0, "Movies/FLV/M.flv", 4294967296, "flv");
}
