// The CRW module: Canon CIFF raw images. The file's end is found by looking, after the first
// 640 KiB, for a position where a root-heap directory would end exactly and whose heaps check
// out; the sensor size from the directory names the file.
#include <cstdio>
#include <cstring>
#include <vector>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "backend/file_modules/module_settings.h"
#include "common/fs_helpers.h"

namespace {

// Matches a CIFF header and searches forward for the end, because the root directory lies at the
// tail and its last four bytes say where it begins. crw_parse clears the context and runs
// crw_find_end, which passes plausible ends to crw_check_heap; that walks the heaps and picks up
// the sensor size. The context carries byte order, size and first accepted end between them, and
// SPAN_STATE_COMPLETE tells crw_parse that an end was accepted even if the search then failed.
// crw_name_file reads the size from the span's words.
constexpr uint32_t kCrwId = fm_code("crw ");
constexpr int64_t kFirstCandidateStep = 0x50000;  // 640 KiB of 2-byte steps
constexpr int64_t kMaxSteps = 25165824;            // 48 MiB
// Bytes searched beyond the first consistent end (12 KiB) for a second one, which then wins.
constexpr int64_t kSecondEndWindow = 0x3000;
// Heap checks are iterative: a heap nested deeper than this, or one that makes the check
// visit more entries than this, is no consistent heap (real files nest two or three deep).
constexpr int kMaxHeapDepth = 64;
constexpr int64_t kMaxHeapEntries = 65536;

// State of one parse, apart from out, which clear() leaves alone because it belongs to the
// settings. A width or height of 0 means the directory gave none.
struct Context_crw : FilModule {
  bool big_endian = false;
  uint32_t width = 0, height = 0;
  int32_t found = 0;
  int64_t found_end = 0;
  fm_out_node* out = nullptr;

  uint16_t read16(const uint8_t* p) const { return big_endian ? read_be16(p) : read_le16(p); }
  uint32_t read32(const uint8_t* p) const { return big_endian ? read_be32(p) : read_le32(p); }
  void clear() {
    big_endian = false;
    width = height = 0;
    found = 0;
    found_end = 0;
  }
};

uint32_t crw_match_start(const uint8_t* d, int length) {
  // Bytes 2 to 5 hold 26 in the byte order the first two letters announce; the root heap begins at
  // that offset.
  if (length >= 14 && std::memcmp(d + 6, "HEAPCCDR", 8) == 0 &&
      ((std::memcmp(d, "II\x1A\0\0\0", 6) == 0) || std::memcmp(d, "MM\0\0\0\x1A", 6) == 0))
    return fil_score(13, 13);
  return fil_score(0, 13);
}

void crw_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 7) return;
  std::memset(allowed, 0, 256);
  switch (position) {
    case 0: case 1: allowed[uint8_t('I')] = allowed[uint8_t('M')] = 1; break;
    // Little-endian files have 0x1A at offset 2 and big-endian ones at offset 5, so both places
    // admit both values. The filter is looser than the match, which still rejects mixtures.
    case 2: case 5: allowed[0x00] = allowed[0x1A] = 1; break;
    case 3: case 4: allowed[0x00] = 1; break;
    case 6: allowed[uint8_t('H')] = 1; break;
    default: allowed[uint8_t('E')] = 1; break;
  }
}

int crw_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_crw*>(module);
  fm_node* node = fm_builtin_settings_node("Images/CRW/R.crw", "Built-in CRW module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 104857600, FM_GET_INHERIT);
  ctx->min_image_dim = int32_t(fm_prop_get_int(node, FM_DESC_MIN_IMAGE_DIM, 256, FM_GET_INHERIT));
  fm_builtin_bind_starts(ctx, "CRW starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_images(), "CRW");
  return 0;
}

int crw_prepare(FilModule* module) {
  // Loading the settings binds the starts counter, so it comes before the reset that zeroes it.
  crw_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

int crw_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!fm_module_media(module) || !module->enabled) return 0;
  const uint32_t score = crw_match_start(data, length);
  if (!fil_score_matches(score)) return 0;
  // Set before recording, since the recorded span copies the module's subtype.
  module->subtype = 0;
  return fm_builtin_record_start(module, score, position);
}

int crw_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, crw_match_start(data, length), "Images/CRW", results);
}

void crw_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.crw", "*.CRW", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Checks the heap at offset h of length l (from the file start) and every sub-heap it
// names, without recursion: 0 when consistent, 2 when not, or a read error.
int crw_check_heap(Context_crw* c, Media* media, int64_t h, int64_t l) {
  struct Heap {
    int64_t h, l;
    int depth;
  };
  std::vector<Heap> pending{{h, l, 0}};
  int64_t entries_seen = 0;
  while (!pending.empty()) {
    const Heap heap = pending.back();
    pending.pop_back();
    // The last four bytes of a heap hold its directory's offset, so a shorter heap cannot be read.
    if (heap.h < 0 || heap.l < 4) return 2;
    // c->end must already be the end under test; crw_find_end sets it before the call.
    if (c->start + heap.h + heap.l > c->end) return 2;
    uint8_t word[4];
    int rc = fm_read_at(media, c->start + heap.h + heap.l - 4, word, 4);
    if (rc != 0) return rc == -34 ? 2 : rc;
    const int64_t directory = c->start + heap.h + int64_t(c->read32(word));
    rc = fm_read_at(media, directory, word, 2);
    if (rc != 0) return rc == -34 ? 2 : rc;
    const uint16_t count = c->read16(word);
    // An empty directory is consistent and simply adds no entries.
    if (count == 0) continue;
    entries_seen += count;
    // Each entry queues at most one sub-heap, so this total also bounds the pending list, even
    // when heaps name each other in a circle.
    if (entries_seen > kMaxHeapEntries) return 2;
    std::vector<uint8_t> table(size_t(count) * 10);
    rc = fm_read_at(media, directory + 2, table.data(), int32_t(table.size()));
    if (rc != 0) return rc == -34 ? 2 : rc;
    for (uint16_t i = 0; i < count; ++i) {
      const uint8_t* e = table.data() + size_t(i) * 10;
      const uint16_t tag = c->read16(e);
      const int64_t size = c->read32(e + 2), offset = c->read32(e + 6);
      const uint8_t kind = uint8_t(tag >> 8);
      if (kind == 0x30 || kind == 0x28) {
        if (heap.depth + 1 > kMaxHeapDepth) return 2;
        // Offsets count from the start of the enclosing heap: an entry with offset 100 in the root
        // heap at 26 gives a sub-heap at 126.
        pending.push_back({heap.h + offset, size, heap.depth + 1});
      } else if (tag == 0x1031) {
        uint8_t sensor[6];
        rc = fm_read_at(media, c->start + heap.h + offset, sensor, 6);
        if (rc != 0) return rc == -34 ? 2 : rc;
        // Stored at once, even if a later heap fails the check, so the last sensor record visited
        // decides the size.
        c->width = c->read16(sensor + 2);
        c->height = c->read16(sensor + 4);
      }
    }
  }
  return 0;
}

int crw_find_end(Context_crw* c, Media* media, FsContext* cbr, span* s) {
  const int64_t start = c->start;
  const int64_t media_size = media_get_size(media);
  cbr_raise_fence(cbr, start);
  uint8_t order[2];
  int rc = fm_read_at(media, start, order, 2);
  if (rc != 0) return rc;
  if (order[0] == 'I' && order[1] == 'I') {
    c->big_endian = false;
  } else if (order[0] == 'M' && order[1] == 'M') {
    c->big_endian = true;
  } else {
    return 2;
  }
  int64_t position = start + 2;
  const uint8_t* chunk = nullptr;
  int32_t chunk_length = 0, chunk_at = 0;
  uint8_t last4[4] = {};
  for (int64_t i = 0;; ++i) {
    if (chunk_at + 2 > chunk_length) {
      // The reader hands out the next piece of the file in one go.
      const int64_t left = media_size - position;
      if (left < 2) return -34;
      rc = media_seek(media, position);
      if (rc != 0) return rc;
      int32_t count = 0;
      rc = media_get_bytes(media, &chunk, int32_t(left < kMediaMaxRequest ? left : kMediaMaxRequest), &count);
      if (rc != 0 || count < 2) return rc != 0 ? rc : -34;
      // An odd last byte is left out to keep the two-byte steps whole; position does not pass it,
      // so the next piece begins with it.
      chunk_length = count & ~1;
      chunk_at = 0;
    }
    // last4 slides by two bytes and holds the four bytes just before position, also across pieces.
    last4[0] = last4[2];
    last4[1] = last4[3];
    last4[2] = chunk[chunk_at];
    last4[3] = chunk[chunk_at + 1];
    chunk_at += 2;
    position += 2;
    if (c->found && position > c->found_end + kSecondEndWindow) {
      // Candidates rejected since the first end have overwritten c->end, so it is put back.
      c->end = c->found_end;
      c->found = 0;
      return 0;
    }
    if (i >= kFirstCandidateStep) {
      const int64_t v = c->read32(last4);
      // A directory of n entries ends at start + 26 + v + 2 + 10n + 4, so d must be 10n. With v =
      // 1000000 and position = start + 1000062, d is 30 and n is 3; only 2 to 7 entries are
      // accepted for the root.
      const int64_t d = position - start - v - 32;
      if (d > 0 && d % 10 == 0 && d / 10 >= 2 && d / 10 <= 7) {
        const int64_t candidate = position;
        c->end = candidate;
        uint8_t word[2];
        rc = fm_read_at(media, start + v + 26, word, 2);
        // The stored entry count must lead to the same end, which weeds out chance values of v
        // before the costlier heap check.
        if (rc == 0 && start + v + 10 * int64_t(c->read16(word)) + 32 == candidate) {
          rc = crw_check_heap(c, media, 26, candidate - start - 26);
          if (rc == 0) {
            cbr_set_fence(cbr, candidate);
            if (c->found) {
              c->found = 0;
              return 0;
            }
            s->state |= SPAN_STATE_COMPLETE;
            c->found_end = candidate;
            c->found = 1;
          } else if (rc < 0) {
            // Only real read errors arrive here as negative; the heap check turns running off the
            // medium into 2, and the search goes on.
            return rc;
          }
        } else if (rc != 0 && rc != -34) {
          return rc;
        }
        // The checks read elsewhere: the walk goes on from a fresh piece.
        chunk_length = chunk_at = 0;
      }
    }
    if (i > kMaxSteps) return 2;
  }
}

int crw_parse(FilModule* module) {
  auto* ctx = static_cast<Context_crw*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  // A found flag left from an earlier parse would make the search stop at that file's end.
  ctx->clear();
  const int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kCrwId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  ctx->start = s->start;
  const int result = crw_find_end(ctx, media, cbr, s);
  if (s->state & SPAN_STATE_COMPLETE) {
    const int64_t minimum = ctx->min_image_dim;
    // An unknown size passes; a known side below the minimum leaves the span unwritten, though the
    // search result is still returned.
    if ((ctx->width == 0 || ctx->width >= minimum) && (ctx->height == 0 || ctx->height >= minimum)) {
      // A read error after a consistent end keeps the file up to that end, damaged.
      s->end = result == 0 ? ctx->end : ctx->found_end;
      if (result != 0) {
        s->state |= SPAN_STATE_DAMAGED;
      } else if (CbrFsContext* context = cbr_context(cbr)) {
        ++context->n_strong_fils;
      }
      s->words[0] = ctx->width;
      s->words[1] = ctx->height;
      if (s->end > s->start) {
        cbr_write_span(cbr);
        if (ctx->starts) ++*ctx->starts;
      }
    }
  }
  ctx->clear();
  return result;
}

int crw_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_crw*>(module);
  // Naming can come before the settings have supplied an output node, so they are loaded on
  // demand.
  if (!ctx->out) crw_load_settings(module);
  char name[64];
  // Words of 3072 and 2048 give a name beginning "R3072x2048-"; an unknown size gives "R0x0-".
  std::snprintf(name, sizeof name, "R%ux%u-%s.crw", s->words[0], s->words[1],
                fm_out_node_seq_text(ctx->out));
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void crw_init() {
  // An existing module with this code is reused, so its context may hold old parse state and is
  // cleared.
  auto* ctx = fil_module_find_or_new<Context_crw>(kCrwId);
  if (!ctx) return;
  ctx->clear();
  ctx->name_file = crw_name_file;
  ctx->match = crw_match;
  ctx->identify = crw_identify;
  ctx->reload_settings = crw_load_settings;
  ctx->prepare = crw_prepare;
  ctx->parse = crw_parse;
  ctx->start_filter = crw_start_filter;
  ctx->reset = fil_module_reset_module_starts;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = crw_list_extensions;
  fm_path_register_subtype(ctx, localize_path("Images/CRW/R.crw"), 0);
  crw_load_settings(ctx);
}
