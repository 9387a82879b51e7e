// The binary property-list module ('bpl '): lists that begin "bplist00". The end search walks
// the objects one after another until the bytes after the last one read as the offset table
// of every object walked, followed by a trailer that names that table; the strings met on the
// way decide which application's document the list is.
#include <cstdio>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

constexpr uint32_t kBplId = fm_code("bpl ");
constexpr int kKinds = 16;
constexpr uint32_t kScore = fil_score(64, 64);
constexpr int64_t kDefaultMax = 10737418240LL;
constexpr int kMaxRun = 8;                  // nulls or empty strings in a row
constexpr int64_t kMaxTableBytes = 1048576;  // largest offset table tested
constexpr char kMagic[] = "bplist00";

// Entry 0 is the fallback and the only one with a null key, so code that reads keys must begin at
// entry 1.
struct Kind {
  const char* key;       // a string that starts with it selects the kind
  const char* templ;     // settings and path-registry template
  const char* folder;    // output folder under the category
  const char* ext;
  fm_out_node* (*category)();
};

// The index of an entry is the span's subtype, and bpl_name_file tests for 14 by number, so
// reordering the rows changes what a subtype means. When two keys fit one string, the earlier row
// wins.
const Kind kKindTable[kKinds] = {
    {nullptr, "Misc/Property Lists/B.bplist", "BPLIST", "plist", cbr_category_misc},
    {"Comic Life", "Images/Comic Life/I.collection", "Comic Life", "collection",
     cbr_category_images},
    {"Master Row", "Audio/LOOP/File.loop", "LOOP", "loop", cbr_category_audio},
    {"Soft Fill", "Misc/LPG/M.lpg", "LPG", "lpg", cbr_category_misc},
    {"IBCocoaFramework", "Misc/NIB/G.nib", "NIB", "nib", cbr_category_misc},
    {"ChatRoom", "Documents/iChat/D.ichat", "iChat", "ichat", cbr_category_documents},
    {"QCPatch", "Movies/QTZ/M.qtz", "QTZ", "qtz", cbr_category_movies},
    {"AudioTrack", "Audio/STMP/File.stmp", "STMP", "stmp", cbr_category_audio},
    {"CSElement", "Documents/HTM/D.htm", "HTM", "htm", cbr_category_documents},
    {"WebMainResource", "Documents/Web Archive/D.webarchive", "Web Archive", "webarchive",
     cbr_category_documents},
    {"/private/tmp", "Misc/PM Project/D.pmproj", "PM Project", "pmproj", cbr_category_misc},
    {"META_MODEL_KEY", "Misc/Elements/D.elements", "Elements", "elements", cbr_category_misc},
    {"Axis Limit", "Misc/Controllermate/D.cmate", "Controllermate", "cmate", cbr_category_misc},
    {"USER_MODEL_KEY", "Misc/Layout/D.layout", "Layout", "layout", cbr_category_misc},
    {"WebBookmarkTypeList", "Documents/Bookmarks/WebBookmarks.plist", "Web Bookmarks", "plist",
     cbr_category_documents},
    {"com_mythoughts", "Documents/MyThoughts/MT.myt", "MyThoughts", "myt",
     cbr_category_documents},
};

// Settings and counters last from one search to the next; bpl_parse clears the work fields before
// and after each search.
struct Context_bpl : FilModule {
  uint8_t kind_enabled[kKinds] = {};
  int64_t kind_max[kKinds] = {};
  // An entry may be null until the settings are loaded, so users of the counters test the pointer
  // first.
  uint32_t* kind_starts[kKinds] = {};
  int32_t any_enabled = 0;
  fm_out_node* out[kKinds] = {};
  // The settings the fields above were read at.
  FmSettingsStamp settings_at;
  // Work fields of one end search.
  int32_t ref_size = 0;
  // Positions relative to the list's start, in the order walked, which is the form the offset
  // table stores them in.
  std::vector<int64_t> offsets;
  // A position on the medium, not a length.
  int64_t limit = 0;
  int32_t empty_strings = 0;
  int32_t nulls = 0;

  void clear_work() {
    ref_size = 0;
    offsets.clear();
    limit = 0;
    empty_strings = nulls = 0;
  }
};

int bpl_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_bpl*>(module);
  ctx->any_enabled = 0;
  for (int i = 0; i < kKinds; ++i) {
    const Kind& k = kKindTable[i];
    char title[96];
    std::snprintf(title, sizeof title, "Built-in %s module", k.folder);
    fm_node* node = fm_builtin_settings_node(k.templ, title);
    ctx->kind_enabled[i] =
        uint8_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0);
    ctx->kind_max[i] = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, kDefaultMax, 0);
    if (ctx->kind_enabled[i]) ctx->any_enabled = 1;
    char counter[64];
    std::snprintf(counter, sizeof counter, "%s_starts", k.folder);
    find_add_display_var(counter, 6, cbr_display_name(), "%lu", &ctx->kind_starts[i]);
    ctx->out[i] = fm_builtin_out_node(k.category(), k.folder);
  }
  ctx->enabled = ctx->any_enabled;
  // Taken after the values are read, so that bpl_prepare can tell when they need reading again.
  ctx->settings_at.take();
  return 0;
}

void count_start(Context_bpl* ctx, int kind) {
  if (kind >= 0 && kind < kKinds && ctx->kind_starts[kind]) ++*ctx->kind_starts[kind];
}

int bpl_reset(FilModule* module) {
  auto* ctx = static_cast<Context_bpl*>(module);
  for (uint32_t* counter : ctx->kind_starts)
    if (counter) *counter = 0;
  return 0;
}

// The settings are read again only when their stamp is stale; otherwise enabled is restored from
// any_enabled. The counters return to zero either way.
int bpl_prepare(FilModule* module) {
  auto* ctx = static_cast<Context_bpl*>(module);
  if (ctx->settings_at.stale()) bpl_load_settings(module);
  else ctx->enabled = ctx->any_enabled;
  return bpl_reset(module);
}

void bpl_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 5) return;
  std::memset(allowed, 0, 256);
  // The six letters are allowed at each of the first six positions, so this is only a coarse
  // sieve; bpl_match compares the exact bytes.
  for (const char c : {'b', 'p', 'l', 'i', 's', 't'}) allowed[uint8_t(c)] = 1;
}

int bpl_match(FilModule* module, const uint8_t* block, int length, int64_t position) {
  auto* ctx = static_cast<Context_bpl*>(module);
  if (!fm_module_media(module) || !ctx->any_enabled) return 0;
  if (length < 8 || std::memcmp(block, kMagic, 8) != 0) return 0;
  FsContext* cbr = fm_module_cbr(module);
  if (span* s = cbr_current_span(cbr)) {
    s->state = SPAN_STATE_STARTED;
    // The span is empty and of subtype 0 at this point, because the end and the kind are known
    // only after bpl_parse has walked the objects.
    s->start = s->end = position;
    s->fm_id = kBplId;
    s->subtype = 0;
    s->score = kScore;
    cbr_write_span(cbr);
  }
  count_start(ctx, 0);
  return 1;
}

// ---- The walk ----

int read_byte(Media* media, uint8_t* out) { return fm_read(media, out, 1); }

// An integer object at the read position (its marker included): 0 with the value, else 2.
int read_integer(Media* media, int64_t* value) {
  uint8_t marker = 0;
  if (read_byte(media, &marker) != 0) return 2;
  // The low bits give the width as a power of two, from 1 to 8 bytes. The bytes 11 01 2C are a
  // two-byte integer, 300.
  if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return 2;
  const int n = 1 << (marker & 0x0F);
  uint8_t bytes[8];
  if (fm_read(media, bytes, n) != 0) return 2;
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | bytes[i];
  *value = int64_t(v);
  return 0;
}

// A count: the marker's low four bits, or the integer that follows when they are 15.
int read_count(Media* media, uint8_t marker, int64_t* count) {
  // Marker 53 means a count of 3, while 5F 10 14 takes the integer after it and means 20.
  if ((marker & 0x0F) != 0x0F) {
    *count = marker & 0x0F;
    return 0;
  }
  if (read_integer(media, count) != 0) return 2;
  // An eight-byte integer with its top bit set arrives here negative. The upper bound keeps the
  // callers' products, at most count * 8, well inside 64 bits.
  if (*count < 0 || *count >= (int64_t(1) << 32)) return 2;
  return 0;
}

// Moves the read position over n bytes, none of them past the walk's limit: 0, else 2.
int skip(Context_bpl* ctx, Media* media, int64_t n) {
  const int64_t pos = media_get_byte_pos(media);
  // Comparing n with the room left, instead of adding it to pos, cannot overflow.
  if (n < 0 || pos < 0 || n > ctx->limit - pos) return 2;
  return n == 0 || media_seek(media, pos + n) == 0 ? 0 : 2;
}

int sum_of(const std::vector<uint64_t>& values) {
  int sum = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    // A step of exactly one earns 2, another rise 1, and an equal or falling value nothing: 1, 2,
    // 3, 7 scores 5. References written in sequence thus score highest when read at their true
    // width.
    if (values[i] > values[i - 1]) sum += values[i] == values[i - 1] + 1 ? 2 : 1;
  }
  return sum;
}

// Guesses the object-reference size from the top container's first references.
int guess_ref_size(Context_bpl* ctx, Media* media, uint8_t top) {
  int64_t count = 0;
  if (read_count(media, top, &count) != 0) return 2;
  // A dictionary stores a key reference and a value reference for each entry.
  if ((top & 0xF0) == 0xD0) count *= 2;
  // Sixteen references of four bytes fill the 64-byte buffer exactly.
  if (count > 16) count = 16;
  uint8_t refs[64] = {};
  if (count > 0 && fm_read(media, refs, int32_t(4 * count)) != 0) return 2;
  std::vector<uint64_t> r8, r16, r32;
  // A zero ends the series. Small references of two or four bytes begin with a zero byte, so the
  // one-byte reading of them stays empty and scores nothing: 00 01 00 02 00 03 scores 0 here but 4
  // as two-byte values.
  for (int64_t i = 0; i < count && refs[i]; ++i) r8.push_back(refs[i]);
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t v = read_be16(refs + 2 * i);
    if (v == 0) break;
    r16.push_back(v);
  }
  for (int64_t i = 0; i < count; ++i) r32.push_back(read_be32(refs + 4 * i));
  const int s8 = sum_of(r8), s16 = sum_of(r16), s32 = sum_of(r32);
  // No reading rises, as when the top container has fewer than two references, so there is nothing
  // to choose by.
  if (s8 == 0 && s16 == 0 && s32 == 0) return 2;
  ctx->ref_size = 1;
  // Wider sizes must score strictly more, so a tie goes to the narrower one.
  if (s16 > s8) ctx->ref_size = 2;
  if (s32 > s8 && s32 > s16) ctx->ref_size = 4;
  return 0;
}

// The width of the offset table's entries when the bytes at table start hold the offsets
// recorded so far, else -1.
int table_width(Context_bpl* ctx, Media* media, int64_t table) {
  const int64_t n = int64_t(ctx->offsets.size());
  // Four bytes per object cover the widest entry tried. Near the limit fewer are read and fewer
  // entries compared; the caller's check for room for the trailer then settles the case.
  int64_t want = 4 * n;
  if (want > ctx->limit - table) want = ctx->limit - table;
  if (want <= 0 || want > kMaxTableBytes) return -1;
  std::vector<uint8_t> bytes(static_cast<size_t>(want));
  if (media_seek(media, table) != 0 || fm_read(media, bytes.data(), int32_t(want)) != 0) return -1;
  // With offsets 8, 13 and 20, the bytes 08 0D 14 fit width 1, and 00 08 00 0D 00 14 fit width 2.
  // The entries are big-endian.
  for (int width = 1; width <= 4; ++width) {
    int64_t entries = want / width;
    if (entries > n) entries = n;
    if (entries == 0) continue;
    bool fits = true;
    for (int64_t i = 0; i < entries && fits; ++i) {
      uint64_t v = 0;
      for (int b = 0; b < width; ++b) v = v << 8 | bytes[size_t(i * width + b)];
      fits = int64_t(v) == ctx->offsets[size_t(i)];
    }
    if (fits) return width;
  }
  return -1;
}

// Compares a string's first bytes with the key strings: the last one met decides.
void note_string(Context_bpl* ctx, Media* media, int64_t length) {
  const int64_t take = length < kMediaMaxRequest ? length : kMediaMaxRequest;
  const int64_t pos = media_get_byte_pos(media);
  std::vector<uint8_t> text(static_cast<size_t>(take));
  if (take > 0 && take <= ctx->limit - pos && fm_read(media, text.data(), int32_t(take)) == 0) {
    // Starts at 1 because entry 0 has no key. Only a prefix has to agree, and a string that fits
    // no key leaves the earlier choice standing.
    for (int i = 1; i < kKinds; ++i) {
      const size_t n = std::strlen(kKindTable[i].key);
      if (size_t(take) >= n && std::memcmp(text.data(), kKindTable[i].key, n) == 0) {
        ctx->subtype = uint16_t(i);
        break;
      }
    }
  }
  // The caller's skip measures from the current position, so the read above must be undone even
  // when it failed.
  media_seek(media, pos);
}

// Skips the object whose marker was just read: 0, else 2.
int skip_object(Context_bpl* ctx, Media* media, uint8_t marker) {
  const int high = marker >> 4, low = marker & 0x0F;
  // Only unbroken runs count, so an object of another type resets them. The ninth null or empty
  // string in a row ends the walk, which stops it from crawling through a long stretch of zero
  // bytes.
  if (marker != 0x00) ctx->nulls = 0;
  if (high != 0x5) ctx->empty_strings = 0;
  int64_t count = 0;
  switch (high) {
    case 0x0:
      if (marker == 0x00) return ++ctx->nulls > kMaxRun ? 2 : 0;
      // False, true and the fill byte have no bytes after the marker.
      return marker == 0x08 || marker == 0x09 || marker == 0x0F ? 0 : 2;
    case 0x1:
    case 0x2:
      return low <= 3 ? skip(ctx, media, int64_t(1) << low) : 2;
    case 0x3:
      return marker == 0x33 ? skip(ctx, media, 8) : 2;
    case 0x4:
      if (read_count(media, marker, &count) != 0) return 2;
      return skip(ctx, media, count);
    case 0x5:
      if (read_count(media, marker, &count) != 0) return 2;
      if (count == 0) return ++ctx->empty_strings > kMaxRun ? 2 : 0;
      ctx->empty_strings = 0;
      note_string(ctx, media, count);
      return skip(ctx, media, count);
    case 0x6:
      if (read_count(media, marker, &count) != 0) return 2;
      // These strings count two-byte units, and they are not compared with the keys.
      return skip(ctx, media, count * 2);
    case 0x8:
      return skip(ctx, media, low + 1);
    case 0xA:
      if (read_count(media, marker, &count) != 0) return 2;
      return skip(ctx, media, count * ctx->ref_size);
    case 0xD:
      if (read_count(media, marker, &count) != 0) return 2;
      // Each entry has two references, so D3 with two-byte references skips 12 bytes.
      return skip(ctx, media, count * 2 * ctx->ref_size);
    default:
      return 2;
  }
}

int bpl_find_end(Context_bpl* ctx, Media* media, FsContext* cbr, span* s) {
  ctx->offsets.clear();
  const int64_t start = media_get_byte_pos(media);
  ctx->start = ctx->end = ctx->capture = start;
  uint8_t head[9];
  const int rc = fm_read(media, head, 9);
  if (rc != 0) return rc;
  if (std::memcmp(head, kMagic, 8) != 0) return 2;
  int64_t largest = 0;
  // The kind is not known until strings have been met, so the walk is bounded by the largest limit
  // of all the kinds.
  for (const int64_t m : ctx->kind_max) largest = m > largest ? m : largest;
  const int64_t media_end = media_get_size(media);
  ctx->limit = largest > media_end - start ? media_end : start + largest;
  const uint8_t top = head[8];
  if ((top >> 4) != 0xD && (top >> 4) != 0xA) return 2;
  if (guess_ref_size(ctx, media, top) != 0) return 2;
  // Guessing the reference size moved the read position. The walk restarts just after the top
  // marker, so the top container is skipped and recorded as the first object.
  if (media_seek(media, start + 9) != 0) return 2;
  uint8_t marker = top;
  int64_t at = start + 8;  // the current object's position
  bool complete = false;
  while (at < ctx->limit) {
    // The first object lies at offset 8, so a table begins with 08 at width 1 and with 00 at
    // greater widths. Both bytes are also valid markers, false and null, and only comparing the
    // whole table tells them apart.
    if (ctx->offsets.size() >= 2 && (marker == 0x00 || marker == 0x08)) {
      const int width = table_width(ctx, media, at);
      if (width > 0) {
        // If objects at 8, 13 and 20 end at 21 and the width is 1, the trailer starts at 24 and
        // the list ends at 56, all relative to start.
        const int64_t trailer_at = at + int64_t(ctx->offsets.size()) * width;
        uint8_t trailer[32];
        if (trailer_at + 32 > ctx->limit || media_seek(media, trailer_at) != 0 ||
            fm_read(media, trailer, 32) != 0)
          return 2;
        const int64_t table = at - start;
        // The trailer must repeat what the walk found: entry width, reference size and table
        // position. A mismatch ends the search instead of treating the byte as another object.
        if (trailer[6] != width || trailer[7] != ctx->ref_size || table >= (int64_t(1) << 32) ||
            read_be32(trailer + 28) != uint32_t(table))
          return 2;
        ctx->end = ctx->capture = trailer_at + 32;
        complete = true;
        break;
      }
      // It was an ordinary null or false; testing for a table moved the position, so return to
      // just after the marker.
      if (media_seek(media, at + 1) != 0) return 2;
    }
    if (skip_object(ctx, media, marker) != 0) return 2;
    // Recorded only after the skip succeeded, so a table is compared with finished objects alone.
    ctx->offsets.push_back(at - start);
    at = media_get_byte_pos(media);
    if (at >= ctx->limit) break;
    if (read_byte(media, &marker) != 0) return 2;
  }
  // This comes before the fence is raised, so a list of a disabled kind does not move it.
  if (!ctx->kind_enabled[ctx->subtype % kKinds]) return 2;
  if (complete) {
    s->state |= SPAN_STATE_COMPLETE;
    cbr_raise_fence(cbr, ctx->capture);
  }
  // The end moves off the start only when a trailer was accepted, so a walk that merely reaches
  // the limit returns 2.
  return ctx->end > ctx->start ? 0 : 2;
}

int bpl_parse(FilModule* module) {
  auto* ctx = static_cast<Context_bpl*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clear_work();
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kBplId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  // Without this, a key met in an earlier list would decide the kind of one that has none.
  ctx->subtype = 0;
  rc = bpl_find_end(ctx, media, cbr, s);
  // On failure the span keeps end 0 and is not written here.
  if (rc == 0) {
    s->end = ctx->end;
    s->subtype = ctx->subtype;
    cbr_write_span(cbr);
    count_start(ctx, ctx->subtype);
  }
  ctx->clear_work();
  return rc;
}

int bpl_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_bpl*>(module);
  const int kind = s->subtype < kKinds ? s->subtype : 0;
  // A missing output node is filled in by loading the settings, which sets the nodes of all kinds.
  if (!ctx->out[kind]) bpl_load_settings(module);
  char name[64];
  std::snprintf(name, sizeof name, "%s%s.%s", kind == 14 ? "Bookmarks" : "B",
                fm_out_node_seq_text(ctx->out[kind]), kKindTable[kind].ext);
  return fm_out_add_file(ctx->out[kind], name, s);
}

int bpl_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  auto* ctx = static_cast<Context_bpl*>(module);
  // The return value is 1 with or without a match; a caller learns of a match from the entry added
  // to results. The objects are not walked, so the answer is the general property-list folder.
  if (!data || length < 8 || std::memcmp(data, kMagic, 8) != 0 || !results) return 1;
  if (results->count == 0) results->elem_size = int32_t(sizeof(fil_identify_result));
  if (results->elem_size != int32_t(sizeof(fil_identify_result))) return 1;
  fil_identify_result result;
  std::snprintf(result.folder, sizeof result.folder, "%.255s",
                localize_path("Misc/Property Lists"));
  result.flags = ctx->kind_enabled[0] ? 0 : FIL_IDENTIFY_DISABLED;
  dynarray_push(results, &result);
  return 1;
}

void bpl_report(FilModule* module, DynArray* list, int) {
  auto* ctx = static_cast<Context_bpl*>(module);
  if (!list) return;
  // An empty list takes on this element size; one that already holds elements of another size is
  // left alone.
  if (list->count == 0) list->elem_size = int32_t(sizeof(fil_start_count));
  if (list->elem_size != int32_t(sizeof(fil_start_count))) return;
  for (int i = 0; i < kKinds; ++i) {
    if (!ctx->kind_starts[i] || *ctx->kind_starts[i] == 0) continue;
    const fil_start_count item{module, i, int32_t(*ctx->kind_starts[i])};
    dynarray_push(list, &item);
  }
}

void bpl_list_extensions(const fil_start_count* item, DynArray* patterns) {
  // A null item or a subtype out of range falls back to entry 0. Subtype 4 gives "*.NIB" and
  // "*.nib".
  const int kind = item && item->subtype >= 0 && item->subtype < kKinds ? item->subtype : 0;
  std::string lower = std::string("*.") + kKindTable[kind].ext, upper = lower;
  for (char& c : upper) c = char(std::toupper(uint8_t(c)));
  // The entries point into the two strings above, which must live until the call below returns;
  // the null ends the list.
  const char* const list[] = {upper.c_str(), lower.c_str(), nullptr};
  fm_builtin_list_patterns(patterns, list);
}

}  // namespace

void bpl_init() {
  auto* ctx = fil_module_find_or_new<Context_bpl>(kBplId);
  if (!ctx) return;
  ctx->match = bpl_match;
  ctx->parse = bpl_parse;
  ctx->name_file = bpl_name_file;
  ctx->reset = bpl_reset;
  ctx->prepare = bpl_prepare;
  ctx->start_filter = bpl_start_filter;
  ctx->report = bpl_report;
  ctx->list_extensions = bpl_list_extensions;
  ctx->identify = bpl_identify;
  ctx->reload_settings = bpl_load_settings;
  for (int i = 0; i < kKinds; ++i) {
    // Each kind is registered under its own path and under the shared name "bplist", with its
    // table index as the subtype.
    fm_path_register_subtype(ctx, localize_path(kKindTable[i].templ), i);
    fm_path_register_subtype(ctx, "bplist", i);
  }
  bpl_load_settings(ctx);
}
