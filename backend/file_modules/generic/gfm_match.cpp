// Matching the generic definitions in the deep scan: one pass over a table of the most
// telling start offsets narrows 512 definitions to the few whose bytes agree, then those are
// compared byte by byte; in the parse phase the start is verified again and the file's end
// found from the end pattern, the size settings and the next recorded start.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/byte_order.h"
#include "common/byte_matcher.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"

namespace {

constexpr int kEndBlock = 512;

// Whether the definition takes part in matching: live and enabled, with every start byte
// among the first kGfmExaminedBytes of a file, the most the matching looks at (a byte
// beyond them would never be compared, so the definition could never match).
bool matchable(const gfm_definition& def) {
  if (!def.live || !def.enabled || def.start_length <= 0) return false;
  for (int k = 0; k < def.start_length; ++k)
    if (def.start_offsets[k] >= kGfmExaminedBytes) return false;
  return true;
}

// The offsets of the zero-block test: for each matching definition one offset inside the
// sector where its start wants a non-zero byte, shared with other definitions where
// possible. A sector of zeros says nothing of the bytes after it: a definition whose
// non-zero bytes all lie there leaves no test.
void build_zero_witnesses(Context_gfm* module) {
  module->zero_refused = 0;
  module->zero_inert = 0;
  module->zero_witness_count = 0;
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (!matchable(def)) continue;
    int pick = -1;
    for (int k = 0; k < def.start_length && pick < 0; ++k) {
      if (def.start_bytes[k] == 0 || def.start_offsets[k] >= kGfmBlockBytes) continue;
      for (int w = 0; w < module->zero_witness_count; ++w)
        if (module->zero_witnesses[w] == def.start_offsets[k]) pick = k;
    }
    for (int k = 0; k < def.start_length && pick < 0; ++k)
      if (def.start_bytes[k] != 0 && def.start_offsets[k] < kGfmBlockBytes) pick = k;
    if (pick < 0) return;  // a sector of zeros may start it
    const uint16_t offset = def.start_offsets[pick];
    bool known = false;
    for (int w = 0; w < module->zero_witness_count; ++w) known = known || module->zero_witnesses[w] == offset;
    if (known) continue;
    if (module->zero_witness_count == kGfmZeroWitnesses) {
      module->zero_witness_count = 0;
      return;
    }
    module->zero_witnesses[module->zero_witness_count++] = offset;
  }
  std::sort(module->zero_witnesses, module->zero_witnesses + module->zero_witness_count);
  module->zero_refused = 1;
  module->zero_inert = 1;
}

// Whether the block holds a zero at every witness offset inside it. A witness beyond the
// block counts as a zero only when no byte follows the block (more is false).
bool zeros_at_witnesses(const Context_gfm* module, const uint8_t* block, int length, bool more) {
  for (int w = 0; w < module->zero_witness_count; ++w) {
    const int offset = module->zero_witnesses[w];
    if (offset >= length) return !more;
    if (block[offset] != 0) return false;
  }
  return true;
}

// Where the bytes past those at hand come from when the matcher needs them: the medium,
// from which up to kGfmExaminedBytes at the start's position are read (fewer at its end),
// only for a definition whose bytes at hand all agree.
struct StartBytes {
  Media* media = nullptr;
  int64_t position = 0;  // of the start on the medium
  int64_t size = 0;      // of the medium
};

// 1: every start byte agrees; 0: one does not; -1: those inside length agree and some lie
// beyond it.
int compare_start(const gfm_definition& def, const uint8_t* data, int length) {
  int result = 1;
  for (int k = 0; k < def.start_length; ++k) {
    const int offset = def.start_offsets[k];
    if (offset >= length) result = -1;
    else if (data[offset] != def.start_bytes[k]) return 0;
  }
  return result;
}

// The examined bytes of the start at ahead.position (fewer at the medium's end), from the
// module's window, read into it when it does not hold them; their count in *length.
const uint8_t* examined_bytes(Context_gfm* module, const StartBytes& ahead, int* length) {
  const int64_t position = ahead.position;
  const int want = int(std::min<int64_t>(kGfmExaminedBytes, ahead.size - position));
  if (module->look_position < 0 || position < module->look_position ||
      position + want > module->look_position + module->look_length) {
    const int n = int(std::min<int64_t>(int64_t(sizeof module->look), ahead.size - position));
    module->look_position = position;
    module->look_length = n > 0 ? media_read_aside(ahead.media, position, module->look, n) : 0;
  }
  *length = int(std::min<int64_t>(want, module->look_position + module->look_length - position));
  if (*length <= 0) return nullptr;
  return module->look + (position - module->look_position);
}

bool holds(DynArray* list, int32_t size) {
  if (!list) return false;
  if (list->count == 0) list->elem_size = size;
  return list->elem_size == size;
}

}  // namespace

bool gfm_definition_matches(const gfm_definition* def, const uint8_t* data, int length) {
  if (!def || !data || def->start_length <= 0) return false;
  for (int k = 0; k < def->start_length; ++k) {
    const int offset = def->start_offsets[k];
    // A byte that is not in the data cannot agree with the pattern.
    if (offset >= length || data[offset] != def->start_bytes[k]) return false;
  }
  return true;
}

namespace {

// Everything the start table depends on, in one comparable string: the slot, the start
// offsets and bytes of every definition that takes part in matching.
std::vector<uint8_t> start_table_source(const Context_gfm* module) {
  // Sized first: the string is built on every prepare, and growing it byte by byte
  // reallocates it many times over for a table of two hundred definitions.
  size_t bytes = 2;
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (!def.live) continue;
    bytes += 3;
    if (def.enabled) bytes += 2 + 3 * size_t(std::max(def.start_length, 0));
  }
  std::vector<uint8_t> source;
  source.reserve(bytes);
  const auto put16 = [&source](int value) {
    source.push_back(uint8_t(value));
    source.push_back(uint8_t(value >> 8));
  };
  put16(module->definition_count);
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (!def.live) continue;
    put16(i);
    source.push_back(def.enabled ? 1 : 0);
    if (!def.enabled) continue;
    put16(def.start_length);
    for (int k = 0; k < def.start_length; ++k) {
      put16(def.start_offsets[k]);
      source.push_back(def.start_bytes[k]);
    }
  }
  return source;
}

// Whether held is what start_table_source would give now, read in place: every prepare asks,
// and building the string to compare cost more than the matching of a small medium.
bool start_table_source_is(const Context_gfm* module, const std::vector<uint8_t>& held) {
  const uint8_t* p = held.data();
  const uint8_t* const end = p + held.size();
  const auto take16 = [&p, end](int value) {
    if (end - p < 2 || p[0] != uint8_t(value) || p[1] != uint8_t(value >> 8)) return false;
    p += 2;
    return true;
  };
  if (!take16(module->definition_count)) return false;
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (!def.live) continue;
    if (!take16(i) || p == end || *p++ != (def.enabled ? 1 : 0)) return false;
    if (!def.enabled) continue;
    if (!take16(def.start_length)) return false;
    for (int k = 0; k < def.start_length; ++k)
      if (!take16(def.start_offsets[k]) || p == end || *p++ != def.start_bytes[k]) return false;
  }
  return p == end;
}

}  // namespace

void gfm_build_start_table(Context_gfm* module) {
  if (!module) return;
  // Every deep scan prepares the module; rebuilding the same table each time costs more than
  // scanning a small medium.
  if (!module->start_table_source.empty() && start_table_source_is(module, module->start_table_source))
    return;
  module->start_table_source = start_table_source(module);
  std::memset(module->enabled_mask, 0, sizeof module->enabled_mask);
  int last = -1;
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (def.live) last = i;
    if (matchable(def)) module->enabled_mask[i / 64] |= uint64_t(1) << (i % 64);
  }
  module->words_in_use = last < 0 ? 1 : last / 64 + 1;
  build_zero_witnesses(module);
  static thread_local int counts[kGfmExaminedBytes];
  std::memset(counts, 0, sizeof counts);
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (!matchable(def)) continue;
    for (int k = 0; k < def.start_length; ++k) ++counts[def.start_offsets[k]];
  }
  // The offsets some start pattern names, most shared first, ties in offset order. Only
  // those can become positions, so only they are sorted.
  static thread_local int order[kGfmExaminedBytes];
  int named = 0;
  for (int o = 0; o < kGfmExaminedBytes; ++o)
    if (counts[o] > 0) order[named++] = o;
  std::stable_sort(order, order + named, [](int a, int b) { return counts[a] > counts[b]; });
  module->positions_in_use = 0;
  std::fill(module->offset_map, module->offset_map + kGfmExaminedBytes, int16_t(-1));
  for (int e = 0; e < kGfmPositions && e < named; ++e) {
    module->positions[e].offset = uint16_t(order[e]);
    module->offset_map[order[e]] = int16_t(e);
    module->positions_in_use = e + 1;
  }
  // Each definition's anchor: the byte of its start pattern at the offset that most
  // definitions share, so that a few offsets hold them all; a definition that finds no free
  // anchor offset is a candidate for every block.
  module->anchors_in_use = 0;
  std::memset(module->unanchored_mask, 0, sizeof module->unanchored_mask);
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (!matchable(def)) continue;
    int best = 0;
    for (int k = 1; k < def.start_length; ++k) {
      const int o = def.start_offsets[k], b = def.start_offsets[best];
      if (counts[o] > counts[b] || (counts[o] == counts[b] && o < b)) best = k;
    }
    const uint16_t offset = def.start_offsets[best];
    int g = 0;
    while (g < module->anchors_in_use && module->anchors[g].offset != offset) ++g;
    if (g == module->anchors_in_use && g < kGfmAnchors) {
      module->anchors[g].offset = offset;
      std::memset(module->anchors[g].masks, 0, sizeof module->anchors[g].masks);
      std::memset(module->anchors[g].anchored, 0, sizeof module->anchors[g].anchored);
      module->anchors_in_use = g + 1;
    }
    const uint64_t bit = uint64_t(1) << (i % 64);
    if (g < module->anchors_in_use) {
      module->anchors[g].masks[def.start_bytes[best]][i / 64] |= bit;
      module->anchors[g].anchored[i / 64] |= bit;
    } else
      module->unanchored_mask[i / 64] |= bit;
  }
  // At a position, a definition whose pattern names that offset keeps its bit only in the
  // mask of the byte it wants there (in none if it wants two different bytes); every other
  // enabled definition keeps its bit in all 256. The wanted bytes are marked first and the
  // rest filled in one pass: clearing 255 masks for every pattern byte made a hostile
  // definition text with long patterns cost seconds.
  // Matching reads only the positions in use, and of each mask only the words in use.
  const int words = module->words_in_use;
  const size_t maskBytes = sizeof(uint64_t) * size_t(words);
  static thread_local uint64_t named_at[kGfmPositions][kGfmMaskWords];
  for (int e = 0; e < module->positions_in_use; ++e) {
    std::memset(named_at[e], 0, maskBytes);
    for (int v = 0; v < 256; ++v) std::memset(module->positions[e].masks[v], 0, maskBytes);
  }
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (!matchable(def)) continue;
    const uint64_t bit = uint64_t(1) << (i % 64);
    const int w = i / 64;
    for (int k = 0; k < def.start_length; ++k) {
      const int o = def.start_offsets[k];
      if (module->offset_map[o] < 0) continue;
      const int e = module->offset_map[o];
      gfm_position& entry = module->positions[e];
      uint64_t& wanted = entry.masks[def.start_bytes[k]][w];
      if (!(named_at[e][w] & bit)) {
        named_at[e][w] |= bit;
        wanted |= bit;
      } else if (!(wanted & bit)) {
        // A second, different byte at the same offset: no block can hold both.
        for (int v = 0; v < 256; ++v) entry.masks[v][w] &= ~bit;
      }
    }
  }
  for (int e = 0; e < module->positions_in_use; ++e)
    for (int v = 0; v < 256; ++v)
      for (int w = 0; w < words; ++w)
        module->positions[e].masks[v][w] |= module->enabled_mask[w] & ~named_at[e][w];
}

namespace {

// The length bytes at block are the start to match. More: whether the medium holds bytes
// past them, which *ahead describes; a template argument, so that the common case, where
// the bytes at hand are all there is to look at, pays nothing for the reading ahead.
template <bool More>
uint32_t match_start(Context_gfm* module, const uint8_t* block, int length,
                     [[maybe_unused]] const StartBytes* ahead) {
  const uint32_t none = fil_score(0, 32);
  if (!module || !block || length <= 0) return none;
  // Each definition wants a non-zero byte at one of the witness offsets: inside the block
  // that byte is zero, beyond it the byte is missing; either way the definition is refused.
  if (module->zero_refused && zeros_at_witnesses(module, block, length, More)) return none;
  const int words = module->words_in_use;
  uint64_t candidates[kGfmMaskWords];
  std::memcpy(candidates, module->unanchored_mask, sizeof candidates);
  // The definitions whose anchor byte the block holds. An anchor beyond the block refuses
  // its definitions, as the byte comparison would, unless the medium goes on: then they
  // stay candidates for the bytes read after it.
  for (int g = 0; g < module->anchors_in_use; ++g) {
    const gfm_anchor& anchor = module->anchors[g];
    const uint64_t* mask = anchor.offset < length ? anchor.masks[block[anchor.offset]]
                           : More                 ? anchor.anchored
                                                  : nullptr;
    if (!mask) continue;
    for (int w = 0; w < words; ++w) candidates[w] |= mask[w];
  }
  {
    uint64_t any = 0;
    for (int w = 0; w < words; ++w) any |= candidates[w];
    if (!any) return none;
  }
  for (int e = 0; e < module->positions_in_use; ++e) {
    const gfm_position& entry = module->positions[e];
    // Offsets beyond the block are left to the byte comparison.
    if (entry.offset >= length) continue;
    const uint64_t* mask = entry.masks[block[entry.offset]];
    uint64_t any = 0;
    for (int w = 0; w < words; ++w) any |= (candidates[w] &= mask[w]);
    if (!any) return none;
  }
  // Learned definitions first, then the user's, then the built-in ones. The bytes past
  // those at hand are read once, for the first candidate that needs them.
  [[maybe_unused]] const uint8_t* examined = nullptr;
  [[maybe_unused]] int examined_length = 0;
  [[maybe_unused]] bool fetched = false;
  for (int kind = GFM_KIND_AGFM; kind >= GFM_KIND_BUILTIN; --kind) {
    for (int w = 0; w < words; ++w) {
      uint64_t bits = candidates[w];
      while (bits) {
        const int i = w * 64 + __builtin_ctzll(bits);
        bits &= bits - 1;
        gfm_definition& def = module->definitions[i];
        if (def.kind != kind) continue;
        if constexpr (More) {
          int agrees = compare_start(def, block, length);
          if (agrees < 0) {
            if (!fetched) examined = examined_bytes(module, *ahead, &examined_length);
            fetched = true;
            agrees = examined && gfm_definition_matches(&def, examined, examined_length) ? 1 : 0;
          }
          if (agrees <= 0) continue;
        } else if (!gfm_definition_matches(&def, block, length)) {
          continue;
        }
        if (def.starts) ++*def.starts;
        if (def.points > 0) module->subtype = uint16_t(i);
        const uint16_t points = uint16_t(std::min(def.points, 0x7FFF));
        return fil_score(points, points);
      }
    }
  }
  return none;
}

// A block in the last sectors of its read, or offered alone: what the medium holds after
// the bytes at hand may be read. Kept out of line: the common case stays a short call.
[[gnu::noinline]] uint32_t match_near_end(Context_gfm* module, Media* media, const uint8_t* block,
                                          int length, int64_t position) {
  StartBytes ahead;
  ahead.media = media;
  ahead.position = position;
  ahead.size = media_get_size(media);
  if (position >= 0 && position + length < ahead.size)
    return match_start<true>(module, block, length, &ahead);
  return match_start<false>(module, block, length, nullptr);
}

}  // namespace

uint32_t gfm_match_definitions(Context_gfm* module, const uint8_t* block, int length) {
  return match_start<false>(module, block, length, nullptr);
}

int gfm_match(FilModule* m, const uint8_t* block, int length, int64_t position) {
  auto* module = static_cast<Context_gfm*>(m);
  Media* media = fm_module_media(module);
  if (!media) return 2;
  if (!module->enabled) return 0;
  FsContext* cbr = fm_module_cbr(module);
  // Refused at the witnesses, as gfm_match_definitions would find byte by byte.
  if (module->zero_refused && cbr_offered_zeros(cbr, block)) return 0;
  // The bytes after the block in the read it comes from are taken as they are; past them
  // the medium is read only for a candidate that needs it. Most blocks lie far enough from
  // the end of their read.
  const int in_memory = cbr_offered_bytes(cbr, block, length);
  const uint32_t score = in_memory >= kGfmExaminedBytes
                             ? match_start<false>(module, block, kGfmExaminedBytes, nullptr)
                             : match_near_end(module, media, block, in_memory, position);
  if (!fil_score_matches(score)) return 0;
  if (span* s = cbr_current_span(cbr)) {
    s->state = SPAN_STATE_STARTED;
    s->start = position;
    s->end = position;
    s->fm_id = kGfmId;
    s->subtype = module->subtype;
    s->score = score;
    cbr_write_span(cbr);
  }
  return 1;
}

namespace {

// A text file whose end pattern is text ("%%EOF", "</html>") ends its last line: the line
// ending after the pattern is part of the file, as its writer put it there. Taken only when
// it lies inside the file's limit and the medium.
void take_line_ending(Context_gfm* module, const gfm_definition* def, Media* media, int64_t limit,
                      int64_t stop) {
  const int last = def->end_length - 1;
  const uint8_t b = def->end_bytes[last];
  if (def->end_mask[last] != 0xFF || b < 0x20 || b > 0x7E) return;
  const int64_t end = module->end;
  const int64_t room = std::min(limit, stop) - end;
  if (room <= 0 || media_seek(media, end) != 0) return;
  uint8_t next[2] = {};
  const int n = int(std::min<int64_t>(2, room));
  if (fm_read(media, next, n) != 0) return;
  if (next[0] == '\r' && n == 2 && next[1] == '\n')
    module->end = end + 2;
  else if (next[0] == '\n' || next[0] == '\r')
    module->end = end + 1;
}

}  // namespace

namespace {

// An ASF file (Windows Media) states its own length in the File Properties object of its
// header. That length is taken when the header is whole and the length fits the room the
// file has (its size limit and the next start): the end is then exact instead of the limit.
constexpr uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                    0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kAsfFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                            0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

bool asf_stated_end(Media* media, int64_t start, int64_t room_end, int64_t* end) {
  uint8_t head[30];
  if (media_seek(media, start) != 0 || fm_read(media, head, 30) != 0) return false;
  if (std::memcmp(head, kAsfHeader, 16) != 0) return false;
  const uint64_t header_size = read_le64(head + 16);
  if (header_size < 30 || header_size > uint64_t(room_end - start)) return false;
  // The properties object comes early; a header of thousands of objects is damage.
  int64_t at = start + 30;
  const int64_t header_end = start + int64_t(header_size);
  for (int objects = 0; objects < 256 && at + 24 <= header_end; ++objects) {
    uint8_t object[48];
    const int want = int(std::min<int64_t>(48, header_end - at));
    if (media_seek(media, at) != 0 || fm_read(media, object, want) != 0) return false;
    const uint64_t size = read_le64(object + 16);
    if (size < 24 || size > uint64_t(header_end - at)) return false;
    if (std::memcmp(object, kAsfFileProperties, 16) == 0) {
      if (want < 48) return false;
      const uint64_t stated = read_le64(object + 40);
      if (stated < header_size || stated > uint64_t(room_end - start)) return false;
      *end = start + int64_t(stated);
      return true;
    }
    at += int64_t(size);
  }
  return false;
}

}  // namespace

int gfm_find_end_pattern(Context_gfm* module, gfm_definition* def) {
  Media* media = fm_module_media(module);
  if (!media || !def || def->end_length <= 0) return 0;
  const int64_t limit = module->end;
  int largest = 0;
  for (int k = 0; k < def->start_length; ++k) largest = std::max(largest, int(def->start_offsets[k]));
  int64_t from = module->start + largest + 1;
  if (def->min_capture_size > 0 && module->start + def->min_capture_size > from)
    from = module->start + def->min_capture_size;
  // Offsets count from the medium's start: its readable end is its size.
  const int64_t stop = media_get_size(media);
  if (from >= stop || media_seek(media, from) != 0) return 0;
  uint8_t block[kEndBlock];
  const int length = def->end_length;
  if (module->use_matcher) {
    if (!module->matcher) module->matcher = bmatch8_new();
    if (!module->matcher ||
        bmatch8_set_pattern(module->matcher, def->end_bytes, def->end_mask, length) != 0)
      return 0;
  }
  int64_t seen = 0;
  for (int64_t position = from; position < module->end && position < stop; position += kEndBlock) {
    const int n = int(std::min<int64_t>(kEndBlock, stop - position));
    if (fm_read(media, block, n) != 0) return 0;
    if (module->use_matcher) {
      const int r = bmatch8_search(module->matcher, block, n);
      if (r > 0) {
        module->end = position + r;
        take_line_ending(module, def, media, limit, stop);
        return 1;
      }
      continue;
    }
    // The window method: the last `length` bytes in a ring, compared oldest first.
    for (int i = 0; i < n; ++i) {
      if (position + i >= module->end) return 0;
      module->window_ring[seen % length] = block[i];
      ++seen;
      if (seen < length) continue;
      bool match = true;
      for (int k = 0; k < length && match; ++k) {
        const uint8_t b = module->window_ring[(seen + k) % length];
        match = (b & def->end_mask[k]) == (def->end_bytes[k] & def->end_mask[k]);
      }
      if (match) {
        module->end = position + i + 1;
        take_line_ending(module, def, media, limit, stop);
        return 1;
      }
    }
  }
  return 0;
}

int gfm_find_end(Context_gfm* module) {
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  module->start = media_get_byte_pos(media);
  if (s->subtype >= module->definition_count) return 2;
  gfm_definition* def = &module->definitions[s->subtype];
  if (!def->live) return 2;
  // Offsets count from the medium's start: its readable end is its size.
  const int64_t stop = media_get_size(media);
  const int want = int(std::min<int64_t>(kGfmExaminedBytes, stop - module->start));
  if (want <= 0) return 2;
  uint8_t head[kGfmExaminedBytes];
  const int rc = fm_read(media, head, want);
  if (rc != 0) return rc;
  if (!gfm_definition_matches(def, head, want)) return 2;
  cbr_raise_fence(cbr, media_get_byte_pos(media));
  module->type_code = int32_t(def->type);
  module->creator_code = int32_t(def->creator);
  const int64_t limit = def->max_file_size > 0 ? module->start + def->max_file_size : stop;
  int64_t minimum = def->min_capture_size > 0 ? module->start + def->min_capture_size : module->start;
  minimum = std::min({minimum, limit, stop});
  module->end = stop;
  if (def->max_file_size > 0 && stop > limit) module->end = limit;
  const span* next =
      cbr_next_start(cbr, def->ignore_list, minimum, module->end, 28, nullptr);
  if (next && next->start > module->start && next->start < module->end) module->end = next->start;
  if (def->min_capture_size > 0) {
    cbr_raise_fence(cbr, minimum);
    module->end = std::max(module->end, minimum);
  }
  if (def->end_length > 0) {
    if (!gfm_find_end_pattern(module, def)) return 2;
    cbr_raise_fence(cbr, module->end);
  } else if (int64_t stated = 0; asf_stated_end(media, module->start, module->end, &stated)) {
    module->end = stated;
    cbr_raise_fence(cbr, module->end);
  }
  if (def->starts) ++*def->starts;
  return 0;
}

int gfm_parse(FilModule* m) {
  auto* module = static_cast<Context_gfm*>(m);
  if (!module) return -1;
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  const int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kGfmId;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  const int result = gfm_find_end(module);
  if (result == 0) {
    const gfm_definition& def = module->definitions[s->subtype];
    s->end = module->end;
    s->type = def.type;
    s->creator = def.creator;
    cbr_write_span(cbr);
  }
  return result;
}

int gfm_name_file(FilModule* m, span* s) {
  auto* module = static_cast<Context_gfm*>(m);
  if (!module || !s || s->subtype >= module->definition_count) return 0;
  gfm_definition& def = module->definitions[s->subtype];
  if (!def.out_node) return 0;
  char extension[20] = {};
  if (def.extension[0]) std::snprintf(extension, sizeof extension, ".%.17s", def.extension);
  char name[272];
  std::snprintf(name, sizeof name, "%s-%s%s", def.base, fm_out_node_seq_text(def.out_node),
                extension);
  fm_out_add_file(def.out_node, name, s);
  return 0;
}

int gfm_reset(FilModule* m) {
  auto* module = static_cast<Context_gfm*>(m);
  for (int i = 0; i < module->definition_count; ++i) {
    gfm_definition& def = module->definitions[i];
    if (def.live && def.starts) *def.starts = 0;
  }
  return 0;
}

void gfm_report(FilModule* m, DynArray* list, int flags) {
  auto* module = static_cast<Context_gfm*>(m);
  if (flags || !holds(list, int32_t(sizeof(fil_start_count)))) return;
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (!def.live || !def.starts || *def.starts == 0) continue;
    const fil_start_count item{module, i, int32_t(*def.starts)};
    dynarray_push(list, &item);
  }
}

void gfm_list_extensions(const fil_start_count* item, DynArray* patterns) {
  auto* module = item ? dynamic_cast<Context_gfm*>(item->module) : nullptr;
  if (!module || item->subtype >= module->definition_count) return;
  if (!holds(patterns, kFilExtensionPatternSize)) return;
  if (item->subtype < 0) {  // every enabled definition
    for (int i = 0; i < module->definition_count; ++i) {
      const gfm_definition& def = module->definitions[i];
      if (!def.live || !def.enabled) continue;
      const fil_start_count one{module, i, 0};
      gfm_list_extensions(&one, patterns);
    }
    return;
  }
  const gfm_definition& def = module->definitions[item->subtype];
  if (!def.extension[0]) return;
  // An extension whose pattern does not fit an element is left out, not cut into another one.
  char upper[kFilExtensionPatternSize], lower[kFilExtensionPatternSize];
  const int length = std::snprintf(upper, sizeof upper, "*.%s", def.extension);
  if (length < 0 || length >= int(sizeof upper)) return;
  std::memcpy(lower, upper, sizeof lower);
  for (char* p = upper; *p; ++p) *p = char(std::toupper(static_cast<unsigned char>(*p)));
  for (char* p = lower; *p; ++p) *p = char(std::tolower(static_cast<unsigned char>(*p)));
  dynarray_push(patterns, upper);
  dynarray_push(patterns, lower);
}

int gfm_identify(FilModule* m, const uint8_t* data, int length, DynArray* results) {
  auto* module = static_cast<Context_gfm*>(m);
  if (!module || !data || !holds(results, int32_t(sizeof(fil_identify_result)))) return 0;
  int count = 0;
  for (int i = 0; i < module->definition_count; ++i) {
    const gfm_definition& def = module->definitions[i];
    if (!def.live || !gfm_definition_matches(&def, data, length)) continue;
    fil_identify_result result;
    // A path longer than the record holds is cut at its end, as every folder text is.
    const std::string folder = std::string(def.parent) + "/" + def.folder;
    std::snprintf(result.folder, sizeof result.folder, "%s", folder.c_str());
    result.flags = def.enabled ? 0 : FIL_IDENTIFY_DISABLED;
    dynarray_push(results, &result);
    ++count;
  }
  return count;
}
