// The Matroska module: Matroska and WebM files, both EBML documents told apart by the header's
// document type. The file is the EBML header followed by one Segment element: when the
// Segment's size is known and the medium holds it, the file ends with it. When the size is
// unknown (a live recording) or runs past the limit (a truncated or overwritten file), the
// Segment's top-level elements are walked while their sizes are known and their ids are ones
// a Segment holds, and the file ends after the last whole one.
#include <cstring>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "common/progress.h"

namespace {

constexpr uint32_t kMkvId = fm_code("mkv ");
constexpr uint32_t kEbmlId = 0x1A45DFA3;
constexpr uint32_t kSegmentId = 0x18538067;
constexpr uint32_t kDocTypeId = 0x4282;
constexpr int kHeadBytes = 256;  // the EBML header must lie in them (a few dozen bytes in practice)
constexpr int kMatroska = 0, kWebm = 1;

void mkv_start_filter(int position, uint8_t allowed[256]) {
  static const uint8_t kMagic[] = {0x1A, 0x45, 0xDF, 0xA3};
  if (position < 0 || position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[kMagic[position]] = 1;
}

// An element id at data[0..length): its length (1-4, the marker kept in *id), or 0.
int read_id(const uint8_t* data, int length, uint32_t* id) {
  if (length < 1 || data[0] == 0) return 0;
  int n = 1;
  while (n <= 4 && !(data[0] & (0x80 >> (n - 1)))) ++n;
  if (n > 4 || n > length) return 0;
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) value = (value << 8) | data[i];
  *id = value;
  return n;
}

// An element size: its length (1-8), or 0. *unknown is set when every value bit is one.
int read_size(const uint8_t* data, int length, uint64_t* size, bool* unknown) {
  if (length < 1 || data[0] == 0) return 0;
  int n = 1;
  while (!(data[0] & (0x80 >> (n - 1)))) ++n;
  if (n > length) return 0;
  uint64_t value = data[0] & (0xFFu >> n);
  bool all_ones = value == (0xFFu >> n);
  for (int i = 1; i < n; ++i) {
    value = (value << 8) | data[i];
    all_ones = all_ones && data[i] == 0xFF;
  }
  *size = value;
  *unknown = all_ones;
  return n;
}

// The EBML header at data[0..length): its whole length and the kind its document type names
// (a header without one is Matroska, the format's default), or 0 when it is none of ours.
int parse_header(const uint8_t* data, int length, int* kind) {
  uint32_t id = 0;
  uint64_t size = 0;
  bool unknown = false;
  const int id_length = read_id(data, length, &id);
  if (id_length != 4 || id != kEbmlId) return 0;
  const int size_length = read_size(data + 4, length - 4, &size, &unknown);
  if (size_length == 0 || unknown || size > uint64_t(length - 4 - size_length)) return 0;
  const int end = 4 + size_length + int(size);
  *kind = kMatroska;
  for (int at = 4 + size_length; at < end;) {
    uint32_t child = 0;
    uint64_t child_size = 0;
    bool child_unknown = false;
    const int a = read_id(data + at, end - at, &child);
    if (a == 0) return 0;
    const int b = read_size(data + at + a, end - at - a, &child_size, &child_unknown);
    if (b == 0 || child_unknown || child_size > uint64_t(end - at - a - b)) return 0;
    const uint8_t* value = data + at + a + b;
    if (child == kDocTypeId) {
      // The type may carry trailing zero bytes.
      size_t n = size_t(child_size);
      while (n > 0 && value[n - 1] == 0) --n;
      if (n == 8 && std::memcmp(value, "matroska", 8) == 0)
        *kind = kMatroska;
      else if (n == 4 && std::memcmp(value, "webm", 4) == 0)
        *kind = kWebm;
      else
        return 0;
    }
    at += a + b + int(child_size);
  }
  return end;
}

uint32_t mkv_match_start(FilModule* module, const uint8_t* data, int length) {
  int kind = 0;
  if (parse_header(data, length < kHeadBytes ? length : kHeadBytes, &kind) == 0) return fil_score(0, 64);
  module->subtype = uint16_t(kind);
  return fil_score(64, 64);
}

// The ids a Segment holds at its top level.
bool segment_child(uint32_t id) {
  switch (id) {
    case 0x114D9B74:  // SeekHead
    case 0x1549A966:  // Info
    case 0x1654AE6B:  // Tracks
    case 0x1F43B675:  // Cluster
    case 0x1C53BB6B:  // Cues
    case 0x1941A469:  // Attachments
    case 0x1043A770:  // Chapters
    case 0x1254C367:  // Tags
    case 0xEC:        // Void
    case 0xBF:        // CRC-32
      return true;
    default:
      return false;
  }
}

// One element head at `position`: id, size and head length; false when unreadable or invalid.
bool read_element(Media* media, int64_t position, int64_t limit, uint32_t* id, uint64_t* size,
                  bool* unknown, int* head) {
  uint8_t bytes[12];
  const int64_t room = limit - position;
  if (room < 2) return false;
  const int n = room < 12 ? int(room) : 12;
  if (fm_read_at(media, position, bytes, n) != 0) return false;
  const int a = read_id(bytes, n, id);
  if (a == 0) return false;
  const int b = read_size(bytes + a, n - a, size, unknown);
  if (b == 0) return false;
  *head = a + b;
  return true;
}

int mkv_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, module->subtype);
  uint8_t head[kHeadBytes];
  const int got = fm_read_upto(media, start, head, kHeadBytes);
  if (got <= 0) return 2;
  int kind = 0;
  const int header = parse_header(head, got, &kind);
  if (header == 0 || start + header >= limit) return 2;
  module->subtype = uint16_t(kind);

  uint32_t id = 0;
  uint64_t size = 0;
  bool unknown = false;
  int element_head = 0;
  const int64_t segment = start + header;
  if (!read_element(media, segment, limit, &id, &size, &unknown, &element_head) || id != kSegmentId)
    return 2;
  const int64_t body = segment + element_head;
  // The Segment's own size bounds the walk when it is known and fits; the walk still checks
  // it, so a Segment whose inside does not hold together is cut where it stops holding.
  const int64_t stop = !unknown && size <= uint64_t(limit - body) ? body + int64_t(size) : limit;
  // Every step advances by at least two bytes.
  int64_t position = body;
  for (int64_t steps = 0; position < stop; ++steps) {
    if ((steps & 1023) == 0 && progress_cancel_requested()) return -5;
    if (!read_element(media, position, stop, &id, &size, &unknown, &element_head)) break;
    if (!segment_child(id) || unknown || size > uint64_t(stop - position - element_head)) break;
    position += element_head + int64_t(size);
  }
  if (position == body) return 2;
  module->end = position;
  cbr_raise_fence(cbr, module->end);
  return 0;
}

}  // namespace

void mkv_init() {
  FilModule* module = fil_module_new<FilModule>(kMkvId);
  module->start_filter = mkv_start_filter;
  module->match_start = mkv_match_start;
  module->find_end = mkv_find_end;
  fil_module_add_subtype_or_throw(module, kMatroska, "Movies/Matroska/M.mkv", 4294967296, "mkv");
  fil_module_add_subtype_or_throw(module, kWebm, "Movies/WebM/M.webm", 4294967296, "mkv");
}
