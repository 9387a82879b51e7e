// The miscellaneous module ('misc'): keychains, Windows bitmaps (BMP), AddressBook data and
// Apple icon files (ICNS), each kind with its own folder and counter. Kinds whose length
// comes from their header end there, but never past the medium.
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/progress.h"

namespace {

// Finds four unrelated kinds of file with one scorer, which leaves the kind it recognised and,
// where the header states one, the file's length in the shared context. Matching records a start
// from that score; parsing seeks to the recorded start, scores the bytes again and picks the end
// rule for the kind. Keychains and bitmaps end by their header, while AddressBook and icon files
// are walked piece by piece. The kind number also indexes the table of names, counters and output
// folders.
constexpr uint32_t kMiscId = fm_code("misc");
constexpr int kKinds = 4;
constexpr uint16_t kKeychain = 0, kBmp = 1, kAddressBook = 2, kIcns = 3;
constexpr int64_t kIcnsMax = 2097152;
// Chunks of an AddressBook file walked at most.
constexpr int64_t kMaxChunks = 1 << 20;

struct Kind {
  const char* path;
  const char* counter;
  const char* folder;
  fm_out_node* (*category)();
  const char* prefix;
  const char* ext;
};
// Indexed by subtype, so the rows must stay in the order of kKeychain, kBmp, kAddressBook and
// kIcns.
const Kind kKindTable[kKinds] = {
    {"Misc/MISC", "misc starts", "MISC", cbr_category_misc, "login", "keychain"},
    {"Images/BMP", "BMP starts", "BMP", cbr_category_images, "B", "bmp"},
    {"Documents/AddressBook", "ADDRBK starts", "AddressBook", cbr_category_documents,
     "AddressBook", "data"},
    {"Images/ICNS", "ICNS starts", "ICNS", cbr_category_images, "Icon", "icns"},
};

struct Context_misc : FilModule {
  // Counters bound by misc_load_settings; a null entry is skipped wherever they are used.
  uint32_t* kind_starts[kKinds] = {};
  int32_t keychain_test = 1;
  int32_t addressbook_test = 1;
  // Whole file length in bytes as the header gives it. AddressBook scoring does not set it, since
  // that end comes from the chunk walk.
  uint32_t length = 0;
  fm_out_node* out[kKinds] = {};
  // The settings the fields above were read at, and the enabled flag read then.
  FmSettingsStamp settings_at;
  int32_t enabled_read = 0;
};

// Accepts a code only when all four bytes are printable ASCII, space included, so a type
// containing a zero byte fails.
bool misc_is_fourcc(uint32_t code) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint32_t c = (code >> shift) & 0xFF;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Stores the kind and size even when it refuses a bitmap under 128 bytes, so callers must go by
// the score.
uint32_t bmp_rule(Context_misc* ctx, uint32_t size) {
  ctx->subtype = kBmp;
  ctx->length = size;
  return size >= 128 ? fil_score(32, 32) : fil_score(0, 32);
}

// Sets subtype and length as a side effect of scoring. With a medium given, ctx->start must
// already hold the position of d, because the icon test checks that the file fits from there.
// Blocks under 128 bytes are refused before any field is read.
uint32_t misc_score(Context_misc* ctx, Media* media, const uint8_t* d, int length) {
  if (!d || length < 128) return fil_score(0, 48);
  if (ctx->keychain_test && std::memcmp(d, "kych\0\1\0\0", 8) == 0) {
    ctx->subtype = kKeychain;
    ctx->length = read_be32(d + 20) + 24;
    return fil_score(48, 48);
  }
  if (ctx->addressbook_test && (std::memcmp(d, "LJ", 2) == 0 || std::memcmp(d, "JL", 2) == 0) &&
      d[2] == 0x1A && d[3] == 0) {
    ctx->subtype = kAddressBook;
    return fil_score(32, 32);
  }
  // This is only logged; the header is not one of the module's kinds and ends up refused.
  if (std::memcmp(d, "AppleRAIDHeader", 15) == 0) log_info("Apple RAID Header");
  if (d[0] == 'B' && d[1] == 'M') {
    const uint32_t size = read_le32(d + 2), offset = read_le32(d + 10);
    const uint32_t width = read_le32(d + 18), height = read_le32(d + 22);
    const uint16_t planes = read_le16(d + 26), bpp = read_le16(d + 28);
    const uint32_t compression = read_le32(d + 30), image = read_le32(d + 34);
    // Height is read as unsigned, so the negative height of a top-down bitmap exceeds 32768 and is
    // refused.
    if (offset == 0 || offset >= size || width < 1 || width > 32768 || height < 1 ||
        height > 32768 || planes != 1 ||
        (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32))
      return fil_score(0, 32);
    // Rows are padded to four bytes: 10 pixels at 24 bits take 30 bytes, stored as 32.
    uint64_t row = uint64_t(width) * bpp / 8;
    if (row % 4) row += 4 - row % 4;
    // 64 bits are needed here: 32768 by 32768 at 32 bits is already 2^32 bytes of pixels.
    const uint64_t expected = offset + uint64_t(height) * row;
    // Compressed pixels cannot be sized from the dimensions, so the header's own image size is
    // accepted in their place.
    if (expected == size || (compression && image && uint64_t(offset) + image == size))
      return bmp_rule(ctx, size);
    // Also takes a file padded to a multiple of four: offset 54 plus ten 32-byte rows is 374, and
    // a stated size of 376 matches.
    if ((expected + 3) / 4 * 4 == size) return bmp_rule(ctx, size);
  }
  if (std::memcmp(d, "icns", 4) == 0) {
    const int64_t size = read_be32(d + 4);
    // The configured limit can only lower the built-in icon maximum; zero or a negative value
    // leaves that maximum in force.
    const int64_t limit = ctx->max_file_size > 0 && ctx->max_file_size < kIcnsMax ? ctx->max_file_size
                                                                                : kIcnsMax;
    if (size == 0 || size > limit) return fil_score(0, 48);
    if (media && ctx->start + size > media_get_size(media)) return fil_score(0, 48);
    // An element's length counts its own 8-byte head, so anything below 8 is invalid, and the
    // first element must be smaller than the whole file.
    const uint32_t first = read_be32(d + 12);
    if (!misc_is_fourcc(read_be32(d + 8)) || first < 8 || first >= size) return fil_score(0, 48);
    ctx->subtype = kIcns;
    ctx->length = uint32_t(size);
    return fil_score(32, 32);
  }
  return fil_score(0, 48);
}

int misc_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_misc*>(module);
  fm_node* node = fm_builtin_settings_node("Misc/MISC/S.misc", "Built-in miscellaneous module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0);
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 10485760, FM_GET_INHERIT);
  ctx->keychain_test = ctx->addressbook_test = 1;
  for (int i = 0; i < kKinds; ++i) {
    find_add_display_var(kKindTable[i].counter, 6, cbr_display_name(), "%lu", &ctx->kind_starts[i]);
    ctx->out[i] = fm_builtin_out_node(kKindTable[i].category(), kKindTable[i].folder);
  }
  // Kept so that misc_prepare can restore the flag without reading the settings again.
  ctx->enabled_read = ctx->enabled;
  ctx->settings_at.take();
  return 0;
}

int misc_reset(FilModule* module) {
  for (uint32_t* c : static_cast<Context_misc*>(module)->kind_starts)
    if (c) *c = 0;
  return 0;
}

// Reloads the settings only when their stamp is stale, otherwise puts back the switches as last
// read. Either way the counters restart from zero.
int misc_prepare(FilModule* module) {
  auto* ctx = static_cast<Context_misc*>(module);
  if (ctx->settings_at.stale()) {
    misc_load_settings(module);
  } else {
    ctx->enabled = ctx->enabled_read;
    ctx->keychain_test = ctx->addressbook_test = 1;
  }
  return misc_reset(module);
}

void misc_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 1) return;
  std::memset(allowed, 0, 256);
  // The strings hold the first and second bytes of the signatures misc_score looks for, so a new
  // signature needs a letter in both. Positions are filtered separately, so a mixed pair such as
  // "iM" passes here and is refused by the scorer.
  for (const char* c = position == 0 ? "iLABkJ" : "cLMpyJ"; *c; ++c) allowed[uint8_t(*c)] = 1;
}

void count(Context_misc* ctx, int kind) {
  if (kind >= 0 && kind < kKinds && ctx->kind_starts[kind]) ++*ctx->kind_starts[kind];
}

int misc_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_misc*>(module);
  Media* media = fm_module_media(module);
  if (!ctx->enabled || !media) return 0;
  // Must precede scoring, which uses the start to check that an icon file fits on the medium.
  ctx->start = position;
  const uint32_t score = misc_score(ctx, media, data, length);
  if (!fil_score_matches(score)) return 0;
  FsContext* cbr = fm_module_cbr(module);
  if (span* s = cbr_current_span(cbr)) {
    s->state = SPAN_STATE_STARTED;
    s->start = s->end = position;
    s->fm_id = kMiscId;
    s->subtype = ctx->subtype;
    s->score = score;
    cbr_write_span(cbr);
  }
  count(ctx, ctx->subtype);
  return 1;
}

int misc_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  auto* ctx = static_cast<Context_misc*>(module);
  // No medium is passed, so the icon test skips its check against the medium's size.
  ctx->start = 0;
  const uint32_t score = misc_score(ctx, nullptr, data, length);
  // A refused block may leave the subtype of an earlier call; the remainder keeps the index inside
  // the table.
  return fm_builtin_identify(module, score, kKindTable[ctx->subtype % kKinds].path, results);
}

void misc_report(FilModule* module, DynArray* list, int) {
  auto* ctx = static_cast<Context_misc*>(module);
  if (!list) return;
  // An empty list takes on this element size; a filled list of another size is left untouched.
  if (list->count == 0) list->elem_size = int32_t(sizeof(fil_start_count));
  if (list->elem_size != int32_t(sizeof(fil_start_count))) return;
  for (int i = 0; i < kKinds; ++i) {
    if (!ctx->kind_starts[i] || *ctx->kind_starts[i] == 0) continue;
    const fil_start_count item{module, i, int32_t(*ctx->kind_starts[i])};
    dynarray_push(list, &item);
  }
}

void misc_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.keychain", "*.bmp", "AddressBook.data", "*.icns", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

int read_at(Media* media, int64_t offset, uint8_t* buffer, int32_t n) {
  // Comparing with the room left avoids overflowing offset + n, and an offset past the end gives
  // negative room, which fails too.
  if (offset < 0 || n > media_get_size(media) - offset) return -34;
  const int rc = media_seek(media, offset);
  return rc != 0 ? rc : fm_read(media, buffer, n);
}

// Follows chunks from the start, each giving its full length in its head, and ends after the last
// one accepted. The first chunk must pass a trailer check or there is no file; a later bad chunk
// just stops the walk.
int misc_addressbook_end(Context_misc* ctx, Media* media, FsContext* cbr) {
  const int64_t start = ctx->start;
  if (ctx->max_file_size <= 0) return 2;
  int64_t limit = start + ctx->max_file_size;
  if (limit > media_get_size(media)) limit = media_get_size(media);
  int64_t at = start, chunks = 0;
  while (chunks < kMaxChunks && at < limit) {
    uint8_t head[8];
    if (read_at(media, at, head, 8) != 0) break;
    if (chunks > 0) {
      // Later chunks carry 0x0A as their third byte, where the file's first chunk has 0x1A.
      if ((std::memcmp(head, "LJ", 2) != 0 && std::memcmp(head, "JL", 2) != 0) || head[2] != 0x0A ||
          head[3] != 0)
        break;
      cbr_raise_fence(cbr, at);
    }
    // The signed cast turns lengths of 2 GiB and more negative, so the next test stops on them as
    // well as on zero, which would never advance.
    const int64_t length = int32_t(read_be32(head + 4));
    if (length < 1) break;
    if (chunks == 0) {
      uint8_t tail[16];
      if (length < 16 || read_at(media, at + length - 16, tail, 16) != 0) break;
      // The trailer repeats the length without its own 16 bytes: a 4096-byte chunk must state
      // 4080. Its last word is an offset from the chunk's start to a byte that must be 0x80.
      if (read_be32(tail + 4) != uint32_t(length - 16)) break;
      uint8_t mark = 0;
      if (read_at(media, at + read_be32(tail + 12), &mark, 1) != 0 || mark != 0x80) break;
    }
    ++chunks;
    at += length;
  }
  if (chunks == 0) return 2;
  // The last chunk may run past the size limit or the medium, so the end is cut there.
  ctx->end = at < limit ? at : limit;
  return 0;
}

// Steps over the elements after the 8-byte file head and accepts the file only if they fill it
// exactly. For a length of 100, elements of 40 and 52 fit; 40 and 60 reach 108 and are refused.
int misc_icns_end(Context_misc* ctx, Media* media, FsContext* cbr) {
  const int64_t start = ctx->start, end = start + ctx->length;
  int64_t at = start + 8;
  while (at < end) {
    uint8_t element[8];
    if (read_at(media, at, element, 8) != 0) return 2;
    const uint32_t type = read_be32(element);
    if (!misc_is_fourcc(type)) {
      char text[5] = {};
      for (int i = 0; i < 4; ++i) text[i] = element[i] >= 0x20 && element[i] <= 0x7E ? char(element[i]) : '?';
      log_warning("ICNS: Unknown type %s (%02x)", text, type);
      return 2;
    }
    const uint32_t length = read_be32(element + 4);
    if (length < 8) return 2;
    at += length;
  }
  if (at != end) return 2;
  ctx->end = end;
  cbr_raise_fence(cbr, end);
  return 0;
}

int misc_find_end(Context_misc* ctx, Media* media, FsContext* cbr) {
  // The start is the medium's current position, so the caller must seek there first.
  const int64_t start = ctx->start = media_get_byte_pos(media);
  uint8_t head[128];
  if (fm_read(media, head, 128) != 0) return 2;
  // Scoring again also refills subtype and length, which the switch below depends on.
  if (!fil_score_matches(misc_score(ctx, media, head, 128))) return 2;
  cbr_set_fence(cbr, start + 128);
  switch (ctx->subtype) {
    case kKeychain:
    case kBmp:
      // The header's own size holds against the limit and later starts, not the medium.
      ctx->end = start + ctx->length;
      if (ctx->end > media_get_size(media)) ctx->end = media_get_size(media);
      return 0;
    case kAddressBook:
      return misc_addressbook_end(ctx, media, cbr);
    default:
      return misc_icns_end(ctx, media, cbr);
  }
}

int misc_parse(FilModule* module) {
  auto* ctx = static_cast<Context_misc*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->length = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kMiscId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  rc = misc_find_end(ctx, media, cbr);
  // On failure the span is not written here and keeps an end and subtype of zero.
  if (rc == 0) {
    s->end = ctx->end;
    s->subtype = ctx->subtype;
    cbr_write_span(cbr);
    count(ctx, ctx->subtype);
  }
  ctx->length = 0;
  return rc;
}

int misc_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_misc*>(module);
  // An unknown subtype falls back to the keychain row.
  const int kind = s->subtype < kKinds ? s->subtype : 0;
  if (!ctx->out[kind]) misc_load_settings(module);
  char name[64];
  std::snprintf(name, sizeof name, "%s-%s.%s", kKindTable[kind].prefix,
                fm_out_node_seq_text(ctx->out[kind]), kKindTable[kind].ext);
  return fm_out_add_file(ctx->out[kind], name, s);
}

}  // namespace

void misc_init() {
  auto* ctx = fil_module_find_or_new<Context_misc>(kMiscId);
  if (!ctx) return;
  ctx->start_filter = misc_start_filter;
  ctx->match = misc_match;
  ctx->parse = misc_parse;
  ctx->name_file = misc_name_file;
  ctx->identify = misc_identify;
  ctx->reload_settings = misc_load_settings;
  ctx->prepare = misc_prepare;
  ctx->reset = misc_reset;
  ctx->report = misc_report;
  ctx->list_extensions = misc_list_extensions;
  // Registers each path under its table index, the same number misc_score stores as subtype.
  for (int i = 0; i < kKinds; ++i) fm_path_register_subtype(ctx, localize_path(kKindTable[i].path), i);
  misc_load_settings(ctx);
}
