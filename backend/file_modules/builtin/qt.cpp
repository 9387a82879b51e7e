// The QuickTime and MP4 module: files built of atoms (QuickTime movies, MP4 and M4V video,
// AAC audio in its M4A, M4B and M4P forms, JPEG 2000 and CR3 images). A start is the type
// of the first atom; the top-level atoms are walked to the end of the file, the title and
// track number come from the metadata list, and a 'drms' sample entry marks protected audio.
//
// Every atom size is checked before it moves the walk: an atom shorter than its header, an
// end before its start or past the file's limit breaks the walk off. The walk, the title
// search and the protection search share one budget of atom headers per candidate, so a
// file of millions of tiny atoms costs a bounded amount of reading.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

constexpr uint32_t kQtId = fm_code("qtim");
constexpr uint32_t kFtyp = fm_code("ftyp");
constexpr uint32_t kMdat = fm_code("mdat");
constexpr uint32_t kMoov = fm_code("moov");
constexpr uint32_t kWide = fm_code("wide");
constexpr uint32_t kJp2Sig = fm_code("jP  ");
constexpr uint32_t kUdta = fm_code("udta");
constexpr uint32_t kMeta = fm_code("meta");
constexpr uint32_t kIlst = fm_code("ilst");
constexpr uint32_t kTrkn = fm_code("trkn");
constexpr uint32_t kNam = 0xA96E616Du;  // '©nam'
constexpr uint32_t kDrms = fm_code("drms");
constexpr uint32_t kStsd = fm_code("stsd");

// Atom headers one candidate may read in all; far more than any real file holds.
constexpr int64_t kAtomBudget = int64_t(1) << 20;
// Containers nest a few levels in real files.
constexpr int kMaxDepth = 24;

struct AtomType {
  uint32_t type;
  uint8_t container;
};

// Every known atom type, ascending.
constexpr AtomType kAtoms[] = {
#include "backend/file_modules/builtin/qt_atoms.inc"
};
static_assert(sizeof kAtoms / sizeof kAtoms[0] == 325);

const AtomType* find_atom(uint32_t type) {
  const AtomType* end = kAtoms + sizeof kAtoms / sizeof kAtoms[0];
  const AtomType* it =
      std::lower_bound(kAtoms, end, type, [](const AtomType& a, uint32_t t) { return a.type < t; });
  return it != end && it->type == type ? it : nullptr;
}

struct KindInfo {
  const char* ext;
  const char* prefix;
};
constexpr KindInfo kKinds[8] = {{"mov", "QT"}, {"m4a", "QT"}, {"m4p", "QT"}, {"m4b", "QT"},
                                {"mp4", "QT"}, {"m4v", "QT"}, {"jp2", "QT"}, {"cr3", "C"}};

struct Context_qt : FilModule {
  // The settings the fields above were read at, and the enabled flag read then.
  FmSettingsStamp settings_at;
  int32_t enabled_read = 0;
  uint8_t aac_enabled = 0;
  int64_t aac_max_file_size = 0;
  uint32_t* aac_starts = nullptr;
  uint8_t jp2_enabled = 0;
  uint32_t* jp2_starts = nullptr;
  uint8_t cr3_enabled = 0;
  int64_t limit = 0;
  uint32_t atom_count = 0;
  int64_t atom_pos = 0;
  int moov_count = 0;
  uint32_t last_type = 0;
  char title[255] = {};
  int drm = 0;
  // Walk state beyond the record: the kind found, the end, the header budget.
  int kind = 0;
  int64_t file_end = 0;
  int64_t broken_at = -1;  // where a walk that ran past the limit broke off
  int64_t budget = 0;
  fm_out_node* out[5] = {};  // QuickTime, AAC, MP4, JPEG 2000, CR3

  void clear() {
    limit = 0;
    atom_count = 0;
    atom_pos = 0;
    moov_count = 0;
    last_type = 0;
    std::memset(title, 0, sizeof title);
    drm = 0;
    kind = 0;
    file_end = 0;
    broken_at = -1;
    budget = kAtomBudget;
  }
};

uint32_t type_points(const uint8_t* data, int length) {
  if (length < 8) return 0;
  const uint32_t type = read_be32(data + 4);
  if (type == kFtyp || type == kMdat || type == kMoov || type == kWide) return 24;
  if (type == kJp2Sig) return 32;
  return 0;
}

// Bytes 4-7 carry one of the atom types type_points scores.
void qt_start_filter(int position, uint8_t allowed[256]) {
  static const uint32_t kTypes[] = {kFtyp, kMdat, kMoov, kWide, kJp2Sig};
  if (position < 4) return;
  std::memset(allowed, 0, 256);
  for (uint32_t type : kTypes) allowed[(type >> (8 * (7 - position))) & 0xFF] = 1;
}

int qt_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_qt*>(module);
  fm_node* node = fm_builtin_settings_node("Movies/QuickTime/QT.mov", "Built-in QuickTime module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 0x40000000, FM_GET_INHERIT);
  node = fm_builtin_settings_node("Audio/AAC/QT.m4a", "Built-in AAC module");
  ctx->aac_enabled = fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0;
  ctx->aac_max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 0x6400000, FM_GET_INHERIT);
  node = fm_builtin_settings_node("Images/JPEG 2000/J.jp2", "Built-in JPEG 2000 module");
  ctx->jp2_enabled = fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0;
  node = fm_builtin_settings_node("Images/CR3/C.cr3", "Built-in CR3 module");
  ctx->cr3_enabled = fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0;
  fm_builtin_bind_starts(ctx, "QT starts", "%lu");
  find_add_display_var("AAC starts", 6, cbr_display_name(), "%lu", &ctx->aac_starts);
  find_add_display_var("JP2 starts", 6, cbr_display_name(), "%lu", &ctx->jp2_starts);
  ctx->out[0] = fm_out_child(cbr_category_movies(), "QuickTime");
  ctx->out[1] = fm_out_child(cbr_category_audio(), "AAC");
  ctx->out[2] = fm_out_child(cbr_category_movies(), "MP4");
  ctx->out[3] = fm_out_child(cbr_category_images(), "JPEG 2000");
  ctx->out[4] = fm_out_child(cbr_category_images(), "CR3");
  ctx->enabled_read = ctx->enabled;
  ctx->settings_at.take();
  return 0;
}

int qt_reset(FilModule* module) {
  auto* ctx = static_cast<Context_qt*>(module);
  if (ctx->starts) *ctx->starts = 0;
  if (ctx->aac_starts) *ctx->aac_starts = 0;
  if (ctx->jp2_starts) *ctx->jp2_starts = 0;
  return 0;
}

int qt_prepare(FilModule* module) {
  auto* ctx = static_cast<Context_qt*>(module);
  if (ctx->settings_at.stale()) qt_load_settings(module);
  else ctx->enabled = ctx->enabled_read;
  return qt_reset(module);
}

int qt_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_qt*>(module);
  if (!ctx->enabled && !ctx->aac_enabled) return 0;
  const uint32_t points = type_points(data, length);
  if (points == 0) return 0;
  module->subtype = 0;
  return fm_builtin_record_start(module, points * 0x10001u, position);
}

// Reads the 8-byte header at the read position, counting it against the budget.
int read_header(Context_qt* ctx, Media* media, uint32_t* size, uint32_t* type) {
  if (--ctx->budget < 0) return -1;
  uint8_t h[8];
  const int rc = fm_read(media, h, 8);
  if (rc != 0) return rc;
  *size = read_be32(h);
  *type = read_be32(h + 4);
  return 0;
}

// The 64-bit size that follows a header of size 1: 0 with the whole size, else negative.
int read_large_size(Context_qt* ctx, Media* media, int64_t* size) {
  uint8_t b[8];
  const int rc = fm_read(media, b, 8);
  if (rc != 0) return rc;
  const uint64_t v = read_be64(b);
  if (v > uint64_t(ctx->max_file_size) || v < 16) return -1;
  *size = int64_t(v);
  return 0;
}

void count_atom(Context_qt* ctx, Media* media, uint32_t type) {
  ctx->last_type = type;
  if (type == kMoov) ++ctx->moov_count;
  ++ctx->atom_count;
  if (ctx->atom_count > 1) {
    const int64_t after = media_get_byte_pos(media);
    if (after > ctx->capture) ctx->capture = after;
  }
}

// ---- Title ----

struct TitleFound {
  uint16_t track = 0;  // the atom's 16-bit number: at most five digits
  char text[255] = {};
};

void search_list(Context_qt* ctx, Media* media, int64_t from, int64_t to, TitleFound* found,
                 int depth);

// The contents of 'meta' or 'ilst' between from and to.
void search_meta(Context_qt* ctx, Media* media, int64_t from, int64_t to, TitleFound* found,
                 int depth) {
  if (depth > kMaxDepth) return;
  int64_t pos = from;
  while (pos + 8 <= to && pos + 8 <= ctx->limit) {
    if (media_seek(media, pos) != 0) return;
    uint32_t size = 0, type = 0;
    if (read_header(ctx, media, &size, &type) != 0) return;
    if (size == 0 && type == 0) return;
    if (size == 0) {
      // The version and flags of a full box.
      pos += 4;
      continue;
    }
    if (size < 8 || pos + size > to) return;
    if (type == kIlst) {
      search_meta(ctx, media, pos + 8, pos + size, found, depth + 1);
    } else if (type == kTrkn && size >= 28 && size <= 254) {
      uint8_t atom[254];
      if (media_seek(media, pos) == 0 && fm_read(media, atom, int32_t(size)) == 0)
        found->track = read_be16(atom + 26);
    } else if (type == kNam && size > 24 && size <= 254) {
      uint8_t atom[254];
      if (media_seek(media, pos) == 0 && fm_read(media, atom, int32_t(size)) == 0) {
        const size_t n = std::min<size_t>(size - 24, sizeof found->text - 1);
        std::memcpy(found->text, atom + 24, n);
        found->text[n] = '\0';
      }
    }
    pos += size;
  }
}

// The contents of 'udta': each 'meta' in it.
void search_list(Context_qt* ctx, Media* media, int64_t from, int64_t to, TitleFound* found,
                 int depth) {
  int64_t pos = from;
  while (pos + 8 <= to) {
    if (media_seek(media, pos) != 0) return;
    uint32_t size = 0, type = 0;
    if (read_header(ctx, media, &size, &type) != 0) return;
    if (size < 8 || pos + size > ctx->limit || pos + size > to) return;
    if (type == kMeta) search_meta(ctx, media, pos + 8, pos + size, found, depth + 1);
    pos += size;
  }
}

void title_search(Context_qt* ctx, Media* media, int64_t from, int64_t to) {
  TitleFound found;
  search_list(ctx, media, from, to, &found, 0);
  if (!found.text[0]) return;
  if (found.track >= 1) {
    // Five digits, a space and 248 bytes of text fill the name's 254 bytes.
    std::snprintf(ctx->title, sizeof ctx->title, "%02d %.248s", found.track, found.text);
  } else {
    std::snprintf(ctx->title, sizeof ctx->title, "%s", found.text);
  }
}

// ---- Protection ----

void drm_search(Context_qt* ctx, Media* media, int64_t from, int64_t to, int depth) {
  if (depth > kMaxDepth) return;
  int64_t pos = from;
  while (pos + 8 <= to && !ctx->drm) {
    if (media_seek(media, pos) != 0) return;
    uint32_t size = 0, type = 0;
    if (read_header(ctx, media, &size, &type) != 0) return;
    if (size == 0) {
      pos += 4;
      continue;
    }
    if (type == kDrms) {
      ctx->drm = 1;
      return;
    }
    if (size < 8) return;
    const AtomType* known = find_atom(type);
    if (type == kStsd) {
      if (size > 24) drm_search(ctx, media, pos + 16, pos + size - 8, depth + 1);
    } else if (known && known->container) {
      drm_search(ctx, media, pos + 8, std::min<int64_t>(pos + size, to), depth + 1);
    }
    pos += size;
  }
}

// ---- The walk ----

// One child of a top-level container at *pos: 0 with *pos moved past it, else negative.
int child_walk(Context_qt* ctx, Media* media, span* s, int64_t* pos) {
  const int64_t at = *pos;
  if (at > ctx->limit) return -1;
  int rc = media_seek(media, at);
  if (rc != 0) return rc;
  uint32_t size32 = 0, type = 0;
  rc = read_header(ctx, media, &size32, &type);
  if (rc != 0) return rc;
  *pos = at + 8;
  if (size32 == 0) {
    s->state |= SPAN_STATE_COMPLETE;
    return 0;
  }
  int64_t size = size32;
  if (size32 == 1 && type == kMdat) {
    rc = read_large_size(ctx, media, &size);
    if (rc != 0) return rc;
  }
  if (!find_atom(type)) return ctx->atom_count > 4 && ctx->moov_count > 0 ? 0 : -1;
  count_atom(ctx, media, type);
  if (size < 8) return -1;
  if (type == kUdta) title_search(ctx, media, at + 8, std::min(at + size, ctx->limit));
  *pos = at + size;
  return 0;
}

int top_walk(Context_qt* ctx, Media* media, FsContext* cbr, span* s) {
  const int64_t start = s->start;
  uint8_t first[8];
  int rc = fm_read(media, first, 8);
  if (rc != 0) return rc;
  const bool jp2 = read_be32(first + 4) == kJp2Sig;
  rc = media_seek(media, start);
  if (rc != 0) return rc;
  ctx->kind = 0;
  const int64_t larger = std::max(ctx->max_file_size, ctx->aac_max_file_size);
  const int64_t stop = media_get_size(media);
  ctx->limit = larger > 0 && start <= stop - larger ? start + larger : stop;
  const span* next = cbr_next_start(cbr, jp2 ? nullptr : ctx->paths, start, ctx->limit, 32, nullptr);
  if (next && next->start < ctx->limit && next->start > start) ctx->limit = next->start;
  ctx->start = start;
  ctx->atom_pos = start;
  for (;;) {
    // A file that fills the medium up to its end ends there.
    if (ctx->atom_pos == stop) {
      ctx->file_end = stop;
      break;
    }
    uint32_t size32 = 0, type = 0;
    rc = read_header(ctx, media, &size32, &type);
    if (rc != 0) return rc;
    if (size32 == 0) {
      s->state |= SPAN_STATE_COMPLETE;
      if (type == 0 || !find_atom(type)) {
        // Zeros after the last atom are the medium's slack, no part of the file.
        ctx->file_end = ctx->atom_pos;
      } else {
        ctx->file_end = ctx->kind == 6 ? ctx->limit : ctx->atom_pos + 8;
        if (ctx->atom_count >= 2) ctx->capture = ctx->file_end;
      }
      break;
    }
    int64_t size = size32;
    if (size32 == 1 && type == kMdat) {
      rc = read_large_size(ctx, media, &size);
      if (rc != 0) return rc;
    }
    if (type == kFtyp && ctx->atom_count >= 1 && ctx->last_type != kJp2Sig) {
      ctx->file_end = ctx->atom_pos;  // the next file begins here
      break;
    }
    if (!find_atom(type)) {
      if (ctx->atom_count <= 4 || ctx->moov_count == 0) {
        // These bytes are no atom of the file: a damaged file ends before them.
        ctx->broken_at = ctx->atom_pos;
        return -1;
      }
      // The file ended before these bytes.
      ctx->file_end = ctx->atom_pos;
      break;
    }
    if (size < 8) return -1;
    count_atom(ctx, media, type);
    const AtomType* known = find_atom(type);
    const int64_t atom_end = ctx->atom_pos + size;
    if (known->container) {
      int64_t child = media_get_byte_pos(media);
      while (child < atom_end) {
        if (progress_cancel_requested()) return -5;
        rc = child_walk(ctx, media, s, &child);
        if (rc != 0) return rc;
      }
    }
    if (type == kFtyp && size >= 12) {
      rc = media_seek(media, ctx->atom_pos + 8);
      uint8_t brand[4];
      if (rc == 0) rc = fm_read(media, brand, 4);
      if (rc != 0) return rc;
      const uint32_t b = read_be32(brand);
      if (b == fm_code("M4A ")) ctx->kind = 1;
      else if (b == fm_code("M4B ")) ctx->kind = 3;
      else if (b == fm_code("M4V ") || b == fm_code("M4VH") || b == fm_code("M4VP")) ctx->kind = 5;
      else if (b == fm_code("crx ")) ctx->kind = 7;
      else if (b == fm_code("iso2") || b == fm_code("isom") || b == fm_code("mp41") ||
               b == fm_code("mp42"))
        ctx->kind = 4;
      else if (b == fm_code("jp2 ")) ctx->kind = 6;
    }
    if (atom_end > ctx->limit) {
      ctx->broken_at = ctx->limit;
      return -1;
    }
    ctx->atom_pos = atom_end;
    if (atom_end < stop) {
      rc = media_seek(media, atom_end);
      if (rc != 0) return rc;
    }
  }
  if (ctx->kind != 6) {
    drm_search(ctx, media, start, ctx->file_end, 0);
  }
  if (ctx->kind == 7 && ctx->file_end > start + 8) ctx->file_end -= 8;
  return 0;
}

uint32_t* kind_counter(Context_qt* ctx, int kind) {
  if (kind == 0) return ctx->starts;
  if (kind == 6) return ctx->jp2_starts;
  return ctx->aac_starts;
}

int qt_parse(FilModule* module) {
  auto* ctx = static_cast<Context_qt*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clear();
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kQtId;
  s->subtype = module->subtype;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  const int result = top_walk(ctx, media, cbr, s);
  const int kind = ctx->kind;
  const bool dropped = ((kind == 0 || kind == 4) && !ctx->enabled) ||
                       (kind == 6 && !ctx->jp2_enabled) || (kind == 7 && !ctx->cr3_enabled) ||
                       (kind >= 1 && !ctx->aac_enabled) || ctx->atom_count < 3;
  // A walk that broke off ends the damaged file where it stopped.
  int64_t end = ctx->file_end;
  if (result != 0) end = ctx->broken_at >= 0 ? ctx->broken_at : std::min(media_get_byte_pos(media), ctx->limit);
  if (!dropped && end > s->start) {
    s->subtype = uint16_t(kind);
    s->end = end;
    if (result != 0) {
      s->state |= SPAN_STATE_DAMAGED;
      s->state &= uint8_t(~SPAN_STATE_COMPLETE);
    }
    cbr_raise_fence(cbr, std::min(ctx->capture, end));
    const int64_t offset = ctx->title[0] ? cbr_add_name(cbr, ctx->title) : 0;
    s->words[0] = offset > 0 ? uint32_t(offset) : 0;
    s->words[1] = uint32_t(ctx->drm);
    cbr_write_span(cbr);
    if (uint32_t* counter = kind_counter(ctx, kind)) ++*counter;
  }
  ctx->clear();
  return result;
}

int qt_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_qt*>(module);
  if (!ctx->out[0]) qt_load_settings(module);
  int kind = s->subtype < 8 ? s->subtype : 0;
  if (kind == 1 && s->words[1] == 1) kind = 2;
  static constexpr int kFolder[8] = {0, 1, 1, 1, 2, 0, 3, 4};
  fm_out_node* node = ctx->out[kFolder[kind]];
  char name[300] = {};
  char text[255] = {};
  if (s->words[0] != 0 && cbr_read_name(fm_module_cbr(module), s->words[0], text, sizeof text) == 0 &&
      text[0]) {
    std::snprintf(name, sizeof name, "%s.%s", text, kKinds[kind].ext);
  } else {
    std::snprintf(name, sizeof name, "%s%s.%s", kKinds[kind].prefix, fm_out_node_seq_text(node),
                  kKinds[kind].ext);
  }
  return fm_out_add_file(node, name, s);
}

bool ends_with(const char* path, const char* suffix) {
  const size_t n = std::strlen(path), m = std::strlen(suffix);
  return n >= m && strcasecmp(path + n - m, suffix) == 0;
}

int qt_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  auto* ctx = static_cast<Context_qt*>(module);
  const uint32_t points = data ? type_points(data, length) : 0;
  if (points == 0) return 1;
  const char* path = media_get_path(fm_module_media(module));
  if (!path) path = "";
  const char* folder = "Movies/QuickTime";
  bool enabled = ctx->enabled != 0;
  if (ends_with(path, ".m4a")) {
    folder = "Audio/AAC";
    enabled = ctx->aac_enabled != 0;
  } else if (ends_with(path, ".jp2")) {
    folder = "Images/JPEG 2000";
  } else if (ends_with(path, ".cr3")) {
    folder = "Images/CR3";
  }
  const int32_t saved = ctx->enabled;
  ctx->enabled = enabled;
  fm_builtin_identify(module, fil_score(uint16_t(points), uint16_t(points)), folder, results);
  ctx->enabled = saved;
  return 1;
}

void qt_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"*.mov", "*.MOV", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

}  // namespace

void qt_init() {
  auto* ctx = fil_module_find_or_new<Context_qt>(kQtId);
  if (!ctx) return;
  ctx->clear();
  ctx->match = qt_match;
  ctx->parse = qt_parse;
  ctx->name_file = qt_name_file;
  ctx->identify = qt_identify;
  ctx->start_filter = qt_start_filter;
  ctx->reset = qt_reset;
  ctx->prepare = qt_prepare;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = qt_list_extensions;
  ctx->reload_settings = qt_load_settings;
  fm_path_register_subtype(ctx, localize_path("Movies/QuickTime/QT.mov"), 0);
  fm_path_register_subtype(ctx, localize_path("Audio/AAC/QT.m4a"), 1);
  for (const char* path : {"Movies/QuickTime", "Movies/MPEG", "Audio/AAC", "Movies/DV",
                           "Documents/Formz v4", "Images/JPEG"})
    fil_module_add_path(ctx, localize_path(path));
  qt_load_settings(ctx);
}
