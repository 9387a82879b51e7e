// The WMF module: Windows Metafiles with or without the placeable header; the standard header
// gives the size in 16-bit words and an end-of-file record must close the file.
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"

namespace {

constexpr uint32_t kWmfId = fm_code("WMF ");
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;

bool standard_header(const uint8_t* d, int length) {
  if (length < 18) return false;
  const uint16_t type = read_le16(d), header = read_le16(d + 2), version = read_le16(d + 4);
  return type <= 1 && header == 9 && (version == 0x100 || version == 0x300) && read_le16(d + 16) == 0;
}

bool placeable_header(const uint8_t* d, int length) {
  if (length < 22 || read_le32(d) != kPlaceableKey || read_le16(d + 4) != 0 || read_le32(d + 16) != 0)
    return false;
  uint16_t sum = 0;
  for (int i = 0; i < 10; ++i) sum ^= read_le16(d + 2 * i);
  return sum == read_le16(d + 20) && standard_header(d + 22, length - 22);
}

// Bytes 0-5 of either header: the standard one (type 0 or 1, header size 9, version 0x100
// or 0x300) or the placeable one (its key, then a zero handle).
void wmf_start_filter(int position, uint8_t allowed[256]) {
  static const uint8_t kStandard[6][2] = {{0, 1}, {0, 0}, {9, 9}, {0, 0}, {0, 0}, {1, 3}};
  static const uint8_t kPlaceable[6] = {0xD7, 0xCD, 0xC6, 0x9A, 0, 0};
  if (position > 5) return;
  std::memset(allowed, 0, 256);
  allowed[kStandard[position][0]] = allowed[kStandard[position][1]] = 1;
  allowed[kPlaceable[position]] = 1;
}

uint32_t wmf_match_start(FilModule*, const uint8_t* d, int length) {
  if (placeable_header(d, length) || standard_header(d, length)) return fil_score(64, 64);
  return 0;
}

int wmf_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, 0);
  uint8_t head[40];
  if (fm_read_at(media, start, head, 40) != 0) return 2;
  int64_t size;
  if (placeable_header(head, 40)) {
    size = 22 + 2 * int64_t(read_le32(head + 22 + 6));
  } else if (standard_header(head, 40)) {
    size = 2 * int64_t(read_le32(head + 6));
  } else {
    return 2;
  }
  const int64_t end = start + size;
  if (size < 24 || end > limit) return 2;
  uint8_t record[6];
  if (fm_read_at(media, end - 6, record, 6) != 0) return 2;
  if (read_le32(record) != 3 || read_le16(record + 4) != 0) return 2;
  module->end = end;
  cbr_raise_fence(cbr, end);
  return 0;
}

}  // namespace

void wmf_init() {
  FilModule* module = fil_module_new<FilModule>(kWmfId);
  module->match_start = wmf_match_start;
  module->start_filter = wmf_start_filter;
  module->find_end = wmf_find_end;
  module->make_name = nullptr;
  fil_module_add_subtype_or_throw(module, 0, "Images/WMF/WMF.wmf", 0x1F400000, "wmf");
}
