// The ArchiCAD module ('acad'): project files ("pln"), ended by the end part their table
// names, and library files ("lbk"), a chain of records closed by an end record. Each keeps
// the name it carries inside. A start whose walk fails is still recorded, marked damaged.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

constexpr uint32_t kAcadId = fm_code("acad");
// Bytes read from a start for scoring and for the project's part table. The table begins at 272,
// so at most 47 of its 16-byte entries fit: 272 + 47 * 16 = 1024.
constexpr int kRead = 1024;
// Records walked at most in a library: each has a 6-byte header, so a hostile chain of
// empty records is bounded as well as by the size limit.
constexpr int64_t kMaxRecords = 1 << 20;

struct Context_acad : FilModule {
  // Offset of the carried name as cbr_add_name returned it, 0 for none. acad_parse clears it
  // before and after each walk, so one file's name can't pass to the next.
  int64_t name_offset = 0;
  fm_out_node* out = nullptr;
  // The settings the fields above were read at, and the enabled flag read then.
  FmSettingsStamp settings_at;
  int32_t enabled_read = 0;
};

// Besides scoring, a match sets module->subtype (0 project, 1 library), which acad_parse uses to
// choose the walker. The minimum of 352 bytes covers the highest index tested, d[351]. A project
// start scores lower when the text at 16 holds no ".pln".
uint32_t acad_score(FilModule* module, const uint8_t* d, int length) {
  if (!d || length < 352) return 0x380000;
  if (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 0x56 || d[3] == 0x60 || d[3] == 0x80) &&
      d[4] == 0 && d[5] == 0) {
    module->subtype = 0;
    size_t n = 0;
    while (n < 255 && d[16 + n]) ++n;
    const std::string text(reinterpret_cast<const char*>(d + 16), n);
    return text.find(".pln") != std::string::npos ? 0x300030 : 0x300018;
  }
  if (d[0] == 0x01 && d[1] == 0x33 && d[88] == 0x01 && d[89] == 0xD5 && d[350] == 0xFF &&
      d[351] == 0xEB && d[2] >= 0xBC && d[2] <= 0xC0) {
    module->subtype = 1;
    return 0x380038;
  }
  return 0x380000;
}

int acad_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_acad*>(module);
  fm_node* node = fm_builtin_settings_node("Documents/ArchiCAD", "Built-in ArchiCAD module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0);
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 52428800, 0);
  fm_builtin_bind_starts(ctx, "ACAD starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_documents(), "ArchiCAD");
  ctx->enabled_read = ctx->enabled;
  ctx->settings_at.take();
  return 0;
}

int acad_prepare(FilModule* module) {
  auto* ctx = static_cast<Context_acad*>(module);
  // With current settings only the enabled flag is put back to the value they gave, undoing any
  // change made to it since.
  if (ctx->settings_at.stale()) acad_load_settings(module);
  else ctx->enabled = ctx->enabled_read;
  return fm_builtin_prepare_reset(module);
}

// A quick test per byte position, looser than acad_score because each position is judged alone: 01
// 4D 00 passes here but fails the score. Positions past 2 leave the table untouched, so they
// exclude nothing.
void acad_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 2) return;
  std::memset(allowed, 0, 256);
  if (position == 0) allowed[0x01] = allowed[0x4D] = 1;
  if (position == 1) allowed[0x33] = allowed[0x4D] = 1;
  if (position == 2) {
    allowed[0] = 1;
    for (int v = 0xBC; v <= 0xC0; ++v) allowed[v] = 1;
  }
}

int acad_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  if (!module->enabled || !fm_module_media(module)) return 0;
  const uint32_t score = acad_score(module, data, length);
  if (!fil_score_matches(score)) return 0;
  // The kind found by the score is dropped here; acad_parse scores the bytes again and sets it
  // anew.
  module->subtype = 0;
  return fm_builtin_record_start(module, score, position);
}

int acad_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, acad_score(module, data, length), "Documents/ArchiCAD", results);
}

void acad_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.pln", "*.PLN", "*.lbk", "*.LBK", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// With no positive limit set, the result is a quarter of the int64 range, so callers can add a
// start offset without overflow.
int64_t size_limit(const Context_acad* ctx) {
  return ctx->max_file_size > 0 ? ctx->max_file_size : INT64_MAX / 4;
}

// Returns 0 with the exact end, 2 for a damaged project, or the error of a failed mark read. A
// return of 2 before any end is set leaves ctx->end at the start.
int acad_project(Context_acad* ctx, Media* media, FsContext* cbr, span* s, const uint8_t* d) {
  const int64_t start = ctx->start;
  if (std::memcmp(d + 256, "MlTl", 4) != 0) return 2;
  char name[32] = {};
  size_t n = 0;
  while (n < 31 && d[16 + n]) ++n;
  std::memcpy(name, d + 16, n);
  if (n > 0) {
    const int64_t offset = cbr_add_name(cbr, name);
    if (offset > 0) ctx->name_offset = offset;
  }
  const uint32_t table = read_be32(d + 268);
  if (table > 1024) return 2;
  int64_t part_offset = -1, part_length = 0;
  // The loop doesn't stop at a hit, so the last EOPF entry wins. Entries reaching past the bytes
  // read are not looked at.
  for (uint32_t i = 0; i < table / 16; ++i) {
    const uint32_t at = 272 + 16 * i;
    if (at + 16 > uint32_t(kRead)) break;
    if (std::memcmp(d + at + 4, "EOPF", 4) == 0) {
      part_offset = read_be32(d + at + 8);
      part_length = read_be32(d + at + 12);
    }
  }
  // The end part must lie behind the table, and its length must cover at least the 16 mark bytes
  // read below.
  if (part_offset < 0 || part_offset < int64_t(table) + 256 || part_length < 16 ||
      part_length > 256)
    return 2;
  uint8_t mark[16];
  if (start + part_offset + 16 > media_get_size(media) || media_seek(media, start + part_offset) != 0)
    return 2;
  const int rc = fm_read(media, mark, 16);
  if (rc != 0) return rc;
  if (std::memcmp(mark, "MlBgEOPF", 8) == 0) {
    // The part's offset counts from the file's start: offset 4096 and length 32 put the end at
    // start + 4128. The fence position moves there too.
    ctx->end = ctx->capture = start + part_offset + part_length;
    if (part_offset + part_length > size_limit(ctx) || ctx->end > media_get_size(media)) return 2;
    s->state |= SPAN_STATE_COMPLETE;
    return 0;
  }
  // Without the mark the end is a guess: the size limit or the medium's end, whichever is nearer,
  // lowered to a strong start found before it.
  int64_t end = start + size_limit(ctx);
  if (end > media_get_size(media)) end = media_get_size(media);
  cbr_limit_next_start(cbr, start, kCbrStrongPoints, &end);
  ctx->end = end;
  return 2;
}

int acad_library(Context_acad* ctx, Media* media, FsContext* cbr, span* s) {
  const int64_t start = ctx->start;
  const int64_t bound = start + size_limit(ctx) < media_get_size(media)
                            ? start + size_limit(ctx)
                            : media_get_size(media);
  // The first record sits at 88, where acad_score already tested 01 D5, which is type 469 read
  // big-endian.
  int64_t at = start + 88;
  for (int64_t k = 0; k < kMaxRecords; ++k) {
    if (progress_cancel_requested()) return 2;
    if (at + 6 > bound) return 2;
    uint8_t head[6];
    int rc = media_seek(media, at);
    if (rc == 0) rc = fm_read(media, head, 6);
    // Turning -34 into 2 lets acad_parse still record the start as damaged; other errors make it
    // skip the record.
    if (rc != 0) return rc == -34 ? 2 : rc;
    const int16_t type = int16_t(read_be16(head));
    const int32_t length = int32_t(read_be32(head + 2));
    if (k == 0 && type != 469) return 2;
    if (length < 0) return 2;
    if (type == 455) {
      uint8_t sizes[10];
      if (at + 128 + 10 > bound || media_seek(media, at + 128) != 0 || fm_read(media, sizes, 10) != 0)
        return 2;
      const uint32_t d = read_be32(sizes), c = read_be32(sizes + 4);
      if (d > uint32_t(length) || d > 1024) return 2;
      std::vector<uint8_t> list(d + 8, 0);
      // No seek here: the list follows directly on the 10 bytes just read.
      if (d > 0 && fm_read(media, list.data(), int32_t(d)) != 0) return 2;
      uint32_t entry = 0, e = 0;
      std::string last;
      // Two cursors walk the list: entry steps by the name length l, e by the size f, and the four
      // bytes each reaches must agree. With f = 11 and l = 5 both land on 13, then both move to
      // 17.
      for (uint32_t i = 0; i < c && i < 1024 && entry < d; ++i) {
        if (entry + 8 > d) return 2;
        const uint32_t f = read_be32(&list[entry]), l = read_be32(&list[entry + 4]);
        if (l > 255 || f > 1024) return 2;
        const uint32_t name_end = entry + 8 + l;
        if (name_end + 4 > d) return 2;
        e += f + 2;
        if (e + 4 > d) return 2;
        const uint8_t* after = &list[name_end];
        if (std::memcmp(&list[e], after, 4) != 0) return 2;
        const bool plain = std::memcmp(after, "\x4D\x4D\x01\x01", 4) == 0;
        const bool long_form = std::memcmp(after, "\x4D\x4D\x00\x00", 4) == 0 &&
                               name_end + 8 <= d &&
                               std::memcmp(after + 4, "\x00\x01\x4D\x4D", 4) == 0;
        if (!plain && !long_form) return 2;
        // Overwritten on each pass, so the name kept is the last entry's.
        last.assign(reinterpret_cast<const char*>(&list[entry + 8]), l);
        e += 4;
        entry = name_end + 4;
      }
      if (!last.empty()) {
        const int64_t offset = cbr_add_name(cbr, last.c_str());
        if (offset > 0) ctx->name_offset = offset;
      }
    }
    if (type == -2) {
      // The end record's own 6-byte header belongs to the file.
      ctx->end = at + 6;
      s->state |= SPAN_STATE_COMPLETE;
      return 0;
    }
    // A negative type carries no data, whatever its length field says. A record at 88 with type
    // 469 and length 20 puts the next at 114.
    at += 6 + (type >= 0 ? int64_t(length) : 0);
  }
  return 2;
}

int acad_parse(FilModule* module) {
  auto* ctx = static_cast<Context_acad*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->name_offset = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = ctx->start = ctx->end = ctx->capture = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kAcadId;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  std::vector<uint8_t> head(kRead, 0);
  const int64_t left = media_get_size(media) - ctx->start;
  // A shorter tail leaves zeros in the buffer, so scoring it at the full kRead length stays in
  // bounds.
  rc = left >= 352 ? fm_read(media, head.data(), int32_t(left < kRead ? left : kRead)) : 2;
  if (rc == 0) {
    if (!fil_score_matches(acad_score(module, head.data(), kRead))) {
      rc = 2;
    } else {
      // Default fence position; only a project whose end mark is found moves it.
      ctx->capture = ctx->start + 512;
      rc = module->subtype == 0 ? acad_project(ctx, media, cbr, s, head.data())
                                : acad_library(ctx, media, cbr, s);
    }
  } else if (rc == -34) {
    rc = 2;
  }
  // Only 0 and 2 write a span. Other errors, and a file over the size limit, leave it unwritten,
  // though rc is still returned.
  if (rc == 2 || rc == 0) {
    if (ctx->end > media_get_size(media)) ctx->end = media_get_size(media);
    if (ctx->max_file_size == 0 || ctx->end - ctx->start <= ctx->max_file_size) {
      cbr_set_fence(cbr, ctx->capture);
      s->end = ctx->end;
      if (ctx->name_offset > 0) s->words[0] = uint32_t(ctx->name_offset);
      s->subtype = ctx->subtype;
      if (rc != 0) s->state |= SPAN_STATE_DAMAGED;
      cbr_write_span(cbr);
      if (ctx->starts) ++*ctx->starts;
    }
  }
  ctx->name_offset = 0;
  return rc;
}

int acad_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_acad*>(module);
  if (!ctx->out) acad_load_settings(module);
  char name[64] = {};
  // Testing for 0 first avoids looking up a name that was never stored. The fallback is "A", the
  // node's sequence text and the kind's extension.
  if (s->words[0] == 0 || cbr_read_name(fm_module_cbr(module), s->words[0], name, sizeof name) != 0 ||
      !name[0])
    std::snprintf(name, sizeof name, "A%s.%s", fm_out_node_seq_text(ctx->out),
                  s->subtype == 1 ? "lbk" : "pln");
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void acad_init() {
  auto* ctx = fil_module_find_or_new<Context_acad>(kAcadId);
  if (!ctx) return;
  ctx->match = acad_match;
  ctx->parse = acad_parse;
  ctx->name_file = acad_name_file;
  ctx->reset = fil_module_reset_module_starts;
  ctx->prepare = acad_prepare;
  ctx->start_filter = acad_start_filter;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = acad_list_extensions;
  ctx->identify = acad_identify;
  ctx->reload_settings = acad_load_settings;
  // The subtype numbers must match those acad_score sets: 0 for pln, 1 for lbk.
  fm_path_register_subtype(ctx, localize_path("Documents/ArchiCAD/A.pln"), 0);
  fm_path_register_subtype(ctx, localize_path("Documents/ArchiCAD/A.lbk"), 1);
  acad_load_settings(ctx);
}
