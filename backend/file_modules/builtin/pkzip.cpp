// The ZIP-based documents module: ZIP archives and the formats that are ZIP archives inside
// (Office Open XML, OpenDocument, EPUB, iWork, application bundles, Java archives and
// more). The archive is walked record by record to its end-of-central-directory record;
// member names and, for Office files, the declared content types pick the kind.
//
// Every record's lengths are checked against the walk's bound before they move it, and
// every step moves forward. The content-types member is inflated into a capped buffer: a
// member that inflates past the cap is judged on what came out. A record the drive failed to
// give does not end the walk: it goes on at the next record signature past the unreadable
// sectors, the archive kept damaged.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "backend/file_modules/builtin/bounded_walk.h"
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

constexpr uint32_t kZipId = fm_code("pkzp");
constexpr int kRows = 26;
constexpr int64_t kMiB = 1048576;
constexpr int64_t k100M = 100 * kMiB;
constexpr int64_t k1G = 1024 * kMiB;
// The largest content-types member inflated, and the most it may inflate to.
constexpr int64_t kContentTypesMax = kMiB;
constexpr size_t kContentTypesCap = 4 * kMiB;

struct Row {
  const char* category;
  const char* folder;
  const char* base;
  const char* ext;
  const char* title;
  int64_t max_default;
};
const Row kRowTable[kRows] = {
    {"Archives", "ZIP", "A", "zip", "ZIP", k100M},
    {"Documents", "Office", "D", "docx", "Office docx", k100M},
    {"Documents", "Office", "D", "docm", "Office docm", k100M},
    {"Documents", "Office", "D", "dotx", "Office dotx", k100M},
    {"Documents", "Office", "D", "dotm", "Office dotm", k100M},
    {"Documents", "Office", "SS", "xlsx", "Office xlsx", k100M},
    {"Documents", "Office", "SS", "xltm", "Office xltm", k100M},
    {"Documents", "Office", "SS", "xlsm", "Office xlsm", k100M},
    {"Documents", "Office", "SS", "xlsb", "Office xlsb", k100M},
    {"Documents", "Office", "SS", "xltx", "Office xltx", k100M},
    {"Documents", "Office", "PP", "pptx", "Office pptx", k100M},
    {"Documents", "Office", "PP", "ppsx", "Office ppsx", k100M},
    {"Documents", "Office", "PP", "ppsm", "Office ppsm", k100M},
    {"Documents", "Office", "PP", "potm", "Office potm", k100M},
    {"Documents", "Office", "PP", "pptm", "Office pptm", k100M},
    {"Documents", "Office", "O", "olm", "Office olm", k100M},
    {"Documents", "eBooks", "E", "epub", "EPub book", k100M},
    {"Documents", "EndNote", "E", "enl", "EndNote document", k100M},
    {"Documents", "iWork", "K", "key", "Keynote document", k100M},
    {"Documents", "iWork", "P", "pages", "Pages document", k100M},
    {"Documents", "iWork", "N", "numbers", "Numbers document", k100M},
    {"Applications", "iPhone", "A", "ipa", "iPhone application", k1G},
    {"Applications", "iPod", "A", "ipg", "iPod application", k1G},
    {"Documents", "OpenOffice", "O", "odt", "Open Office Text Document", k100M},
    {"Archives", "Java Archive", "J", "jar", "Java ARchive", k1G},
    {"Documents", "Celtx Project", "C", "celtx", "Celtx Project", k1G},
};

struct Context_pkzip : FilModule {
  uint8_t row_enabled[kRows] = {};
  int64_t row_max[kRows] = {};
  uint32_t* row_starts[kRows] = {};
  fm_out_node* row_out[kRows] = {};
  // The settings the fields above were read at.
  FmSettingsStamp settings_at;
  int32_t any_enabled = 0;
  int64_t name_offset = 0;
  int64_t limit = 0;
  int index_xml = 0;
  int build_history = 0;
  int chart_share = 0;
  char name[256] = {};
  // Walk state beyond the record.
  int document_iwa = 0, calculation_iwa = 0, slide_iwa = 0;
  int outlook = 0, celtx = 0;
  int members = 0;
  char first_member[256] = {};
  bool damaged = false;  // the walk went past records the drive failed to give
  int64_t damage_end = 0;  // where the first unreadable sectors it met end

  void clear() {
    name_offset = 0;
    limit = 0;
    index_xml = build_history = chart_share = 0;
    std::memset(name, 0, sizeof name);
    document_iwa = calculation_iwa = slide_iwa = 0;
    outlook = celtx = members = 0;
    std::memset(first_member, 0, sizeof first_member);
    damaged = false;
    damage_end = 0;
  }
};

bool zip_start(const uint8_t* data, int length) {
  return length >= 10 && data[0] == 0x50 && data[1] == 0x4B && data[2] == 3 && data[3] == 4 &&
         read_le16(data + 8) <= 20;
}

std::string row_template(int row) {
  const Row& r = kRowTable[row];
  std::string t;
  t += localize_path(r.category);
  t += '/';
  t += localize_path(r.folder);
  t += '/';
  t += r.base;
  t += '.';
  t += r.ext;
  return t;
}

int zip_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_pkzip*>(module);
  ctx->any_enabled = 0;
  ctx->max_file_size = 0;
  for (int i = 0; i < kRows; ++i) {
    const Row& r = kRowTable[i];
    char path[128], title[96], counter[64];
    std::snprintf(path, sizeof path, "%s/%s/%s.%s", r.category, r.folder, r.base, r.ext);
    std::snprintf(title, sizeof title, "Built-in %s module", r.title);
    fm_node* node = fm_builtin_settings_node(path, title);
    ctx->row_enabled[i] = fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0;
    ctx->row_max[i] = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, r.max_default, FM_GET_INHERIT);
    if (ctx->row_enabled[i]) ctx->any_enabled = 1;
    ctx->max_file_size = std::max(ctx->max_file_size, ctx->row_max[i]);
    std::snprintf(counter, sizeof counter, "%s starts", r.title);
    find_add_display_var(counter, 6, cbr_display_name(), "%lu", &ctx->row_starts[i]);
    // One translation at a time: the translated text lives in a shared buffer.
    fm_out_node* category = fm_out_child(fm_out_root(), localize_path(r.category));
    ctx->row_out[i] = fm_out_child(category, localize_path(r.folder));
  }
  ctx->enabled = ctx->any_enabled;
  ctx->settings_at.take();
  return 0;
}

int zip_reset(FilModule* module) {
  auto* ctx = static_cast<Context_pkzip*>(module);
  fm_builtin_reset_counters(ctx->row_starts, std::size(ctx->row_starts));
  return 0;
}

int zip_prepare(FilModule* module) {
  auto* ctx = static_cast<Context_pkzip*>(module);
  if (ctx->settings_at.stale()) zip_load_settings(module);
  else ctx->enabled = ctx->any_enabled;
  return zip_reset(module);
}

void zip_report(FilModule* module, DynArray* list, int) {
  auto* ctx = static_cast<Context_pkzip*>(module);
  fm_builtin_report_counters(module, ctx->row_starts, std::size(ctx->row_starts), list);
}

void zip_list_extensions(const fil_start_count*, DynArray* patterns) {
  char text[kRows][16];
  const char* list[kRows + 1];
  for (int i = 0; i < kRows; ++i) {
    std::snprintf(text[i], sizeof text[i], "*.%s", kRowTable[i].ext);
    list[i] = text[i];
  }
  list[kRows] = nullptr;
  fm_builtin_list_patterns(patterns, list);
}

// A local file header's signature "PK\3\4" opens every archive zip_start accepts.
void zip_start_filter(int position, uint8_t allowed[256]) {
  static const uint8_t kSignature[4] = {0x50, 0x4B, 3, 4};
  if (position > 3) return;
  std::memset(allowed, 0, 256);
  allowed[kSignature[position]] = 1;
}

int zip_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_pkzip*>(module);
  if (!fm_module_media(module) || !ctx->any_enabled) return 0;
  if (!zip_start(data, length)) return 0;
  module->subtype = 0;
  FsContext* cbr = fm_module_cbr(module);
  if (span* s = cbr_current_span(cbr)) {
    s->state = SPAN_STATE_STARTED;
    s->start = s->end = position;
    s->fm_id = kZipId;
    s->subtype = 0;
    s->score = fil_score(36, 36);
    cbr_write_span(cbr);
  }
  if (ctx->row_starts[0]) ++*ctx->row_starts[0];
  return 1;
}

int zip_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  auto* ctx = static_cast<Context_pkzip*>(module);
  if (!data || !results) return -1;
  if (!zip_start(data, length)) return 1;
  if (results->count == 0) results->elem_size = int32_t(sizeof(fil_identify_result));
  if (results->elem_size != int32_t(sizeof(fil_identify_result))) return 1;
  fil_identify_result result;
  std::snprintf(result.folder, sizeof result.folder, "%.255s", localize_path("Archives/ZIP"));
  result.flags = ctx->any_enabled ? 0 : FIL_IDENTIFY_DISABLED;
  dynarray_push(results, &result);
  return 1;
}

// ---- Content types ----

bool begins(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

// The subtype an Override element of the content types declares, or -1.
int override_subtype(const std::string& part, const std::string& type) {
  auto pb = [&](const char* p) { return begins(part.data(), part.size(), p); };
  auto tb = [&](const char* p) { return begins(type.data(), type.size(), p); };
  if (pb("/ppt/presentation.xml")) {
    if (tb("application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml")) return 11;
    if (tb("application/vnd.ms-powerpoint.slideshow.macroEnabled.main+xml")) return 12;
    if (tb("application/vnd.ms-powerpoint.template.macroEnabled.main+xml")) return 13;
    if (tb("application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml")) return 14;
    return 10;
  }
  if (pb("/xl/workbook.xml")) {
    if (tb("application/vnd.ms-excel.template.macroEnabled.main+xml")) return 6;
    if (tb("application/vnd.ms-excel.sheet.macroEnabled.main+xml")) return 7;
    if (tb("application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml")) return 9;
    return 5;
  }
  if (pb("/xl/worksheets/sheet1.bin")) return 8;
  if (pb("/word/document.xml")) {
    if (tb("application/vnd.ms-word.document.macroEnabled.main+xml")) return 2;
    if (tb("application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml")) return 3;
    if (tb("application/vnd.ms-word.template.macroEnabledTemplate.main+xml")) return 4;
    return 1;
  }
  return -1;
}

// The value of an attribute whose name begins with prefix inside one element's text.
bool attribute(const std::string& element, const char* prefix, std::string* value) {
  size_t at = 0;
  const size_t n = std::strlen(prefix);
  while ((at = element.find(prefix, at)) != std::string::npos) {
    // An attribute name starts after white space.
    if (at == 0 || !std::isspace(uint8_t(element[at - 1]))) {
      at += n;
      continue;
    }
    size_t eq = element.find('=', at + n);
    if (eq == std::string::npos) return false;
    size_t q = eq + 1;
    while (q < element.size() && std::isspace(uint8_t(element[q]))) ++q;
    if (q >= element.size() || (element[q] != '"' && element[q] != '\'')) return false;
    const size_t close = element.find(element[q], q + 1);
    if (close == std::string::npos) return false;
    *value = element.substr(q + 1, close - q - 1);
    return true;
  }
  return false;
}

// Scans the elements of the inflated content types; a later Override overrides an earlier
// one. -1 when none names a known part. The scan takes elements as far as the text goes, so
// a capped inflate is judged on what it produced.
int scan_content_types(const std::string& xml) {
  int result = -1;
  size_t at = 0;
  while ((at = xml.find("<Override", at)) != std::string::npos) {
    const size_t close = xml.find('>', at);
    if (close == std::string::npos) break;
    const std::string element = xml.substr(at, close - at);
    std::string part, type;
    if (attribute(element, "PartName", &part) && attribute(element, "ContentType", &type)) {
      const int subtype = override_subtype(part, type);
      if (subtype >= 0) result = subtype;
    }
    at = close;
  }
  return result;
}

// Inflates the member's raw deflate data at position (size bytes) and classifies the
// archive by its content types: the subtype, or -1 when nothing came of it.
int classify_content_types(Media* media, int64_t position, int64_t size) {
  if (size <= 0 || size > kContentTypesMax) return -1;
  std::vector<uint8_t> packed(size_t(size), 0);
  if (media_seek(media, position) != 0 || fm_read(media, packed.data(), int32_t(size)) != 0) return -1;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return -1;
  std::string out;
  uint8_t chunk[16384];
  z.next_in = packed.data();
  z.avail_in = uInt(size);
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < kContentTypesCap) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (out.empty() || (rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR)) return -1;
  if (out.size() > kContentTypesCap) out.resize(kContentTypesCap);
  return scan_content_types(out);
}

// ---- The walk ----

// name: n bytes of member name, then what follows it up to `following` bytes in all.
void classify_member(Context_pkzip* ctx, Media* media, const char* name, size_t n, size_t following,
                     uint16_t method, int64_t data_at, int64_t packed) {
  auto is = [&](const char* prefix) { return begins(name, n, prefix); };
  if (is("[Content_Types].xml")) {
    if (ctx->subtype == 0 && method == 8 && packed <= kContentTypesMax) {
      const int found = classify_content_types(media, data_at, packed);
      if (found >= 0) ctx->subtype = uint16_t(found);
    }
  } else if (is("word/_rels/document.xml.rels") || is("word/document.xml")) {
    if (ctx->subtype == 0) ctx->subtype = 1;
  } else if (is("xl/_rels/workbook.xml.rels") || is("xl/workbook.xml")) {
    if (ctx->subtype == 0) ctx->subtype = 5;
  } else if (is("ppt/slides/_rels/slide1.xml.rels") || is("ppt/_rels/presentation.xml.rels") ||
             is("ppt/presentation.xml")) {
    if (ctx->subtype == 0) ctx->subtype = 10;
  } else if (begins(name, following, "mimetypeapplication/epub+zip")) {
    ctx->subtype = 16;
  } else if (is("refs.MYD") || is("refs.FRM")) {
    ctx->subtype = 17;
  } else if (is("index.apxl")) {
    ctx->subtype = 18;
  } else if (is("index.xml")) {
    ctx->index_xml = 1;
  } else if (is("buildVersionHistory.plist")) {
    ctx->build_history = 1;
  } else if (n >= 40 && std::memcmp(name + 32, ".chrtshr", 8) == 0) {
    ctx->chart_share = 1;
  } else if (is("Index/Document.iwa")) {
    ctx->document_iwa = 1;
  } else if (is("Index/CalculationEngine.iwa")) {
    ctx->calculation_iwa = 1;
  } else if (is("Index/Slide") || is("Index/MasterSlide")) {
    ctx->slide_iwa = 1;
  } else if (is("Payload/")) {
    ctx->subtype = 21;
    if (!ctx->name[0]) {
      const char* rest = name + 8;
      const size_t left = std::min<size_t>(n - 8, 255);
      for (size_t i = 0; i + 4 <= left; ++i) {
        if (std::memcmp(rest + i, ".app", 4) != 0) continue;
        std::snprintf(ctx->name, sizeof ctx->name, "%.*s.ipa", int(std::min<size_t>(i, 240)), rest);
        break;
      }
    }
  } else if (is("Executables/")) {
    ctx->subtype = 22;
    if (!ctx->name[0]) {
      const char* rest = name + 12;
      const void* underscore = std::memchr(rest, '_', n - 12);
      if (underscore) {
        const size_t i = size_t(static_cast<const char*>(underscore) - rest);
        std::snprintf(ctx->name, sizeof ctx->name, "%.*s.ipg", int(std::min<size_t>(i, 240)), rest);
      }
    }
  } else if (is("META-INF/manifest.xml")) {
    ctx->subtype = 23;
  } else if (is("META-INF/MANIFEST.MF")) {
    ctx->subtype = 24;
  } else if (is("Categories.xml") || is("Local/Address Book/") || is("Local/com.microsoft.__Messages/")) {
    ++ctx->outlook;
  } else if (is("project.rdf") || is("local.rdf")) {
    ++ctx->celtx;
  }
}

void settle_subtype(Context_pkzip* ctx) {
  if (ctx->index_xml && ctx->build_history) {
    ctx->subtype = ctx->chart_share ? 20 : 19;
  } else if (ctx->document_iwa) {
    ctx->subtype = ctx->slide_iwa ? 18 : ctx->calculation_iwa ? 20 : 19;
  } else if (ctx->outlook > 2 && ctx->subtype == 0) {
    ctx->subtype = 15;
  } else if (ctx->celtx == 2) {
    ctx->subtype = 25;
  }
}

struct Walk {
  int64_t start = 0;
  int64_t initial_limit = 0;
  int64_t strong = -1;  // the strong start that set the limit, -1 when none
};

bool in_bound(const Context_pkzip* ctx, const Walk& w, int64_t p) {
  if (p < w.start || p > ctx->limit) return false;
  if (ctx->subtype != 0 && ctx->subtype < kRows && p - w.start > ctx->row_max[ctx->subtype]) return false;
  return true;
}

// Whether a record of the walk begins with this signature (the two bytes after "PK").
bool zip_record(uint16_t sig) {
  return sig == 0x0304 || sig == 0x0608 || sig == 0x0102 || sig == 0x0505 || sig == 0x0606 || sig == 0x0607 ||
         sig == 0x0506;
}

// How far past the damage the next record is looked for: a walk that finds none there ends
// the archive past the damage rather than read on through a member of any size.
constexpr int64_t kRecordResyncReach = 16 * kMiB;

// The next record past the unreadable sectors that cut the one at c (`have` bytes read),
// found by its signature, or -1.
int64_t zip_resync(Media* media, int64_t c, int32_t have, int64_t limit) {
  const int64_t from = fm_unreadable_end(media, c, std::max(have, 4), limit);
  if (from <= c) return -1;
  const int64_t last = std::min(limit, fm_add_clamped(from, kRecordResyncReach));
  return fm_resync(media, from, last, 4, 1, [](const uint8_t* d, int) {
    return d[0] == 0x50 && d[1] == 0x4B && zip_record(read_be16(d + 2));
  });
}

// The walk from the read position: 0 with the end in *end, 2 for no file, or a read error.
int zip_walk(Context_pkzip* ctx, Media* media, FsContext* cbr, int64_t* end) {
  Walk w;
  w.start = media_get_byte_pos(media);
  ctx->start = ctx->capture = w.start;
  const int64_t stop = media_get_size(media);
  w.initial_limit = ctx->max_file_size > 0 && w.start <= stop - ctx->max_file_size
                        ? w.start + ctx->max_file_size
                        : stop;
  ctx->limit = w.initial_limit;
  if (const span* next = cbr_next_start(cbr, ctx->paths, w.start, ctx->limit, 32, nullptr)) {
    if (next->start > w.start && next->start < ctx->limit) {
      ctx->limit = next->start;
      w.strong = next->start;
    }
  }
  int64_t c = w.start;
  std::vector<char> member(65536 + 32);
  for (;;) {
    if (progress_cancel_requested()) return -5;
    if (c >= stop) return 2;
    int rc = media_seek(media, c);
    if (rc != 0) return rc;
    uint8_t b[46];
    const int32_t have = int32_t(std::min<int64_t>(46, stop - c));
    rc = fm_read(media, b, have);
    if (rc != 0) return rc;
    if ((have < 4 || b[0] != 0x50 || b[1] != 0x4B || !zip_record(read_be16(b + 2))) && c > w.start &&
        fm_unreadable(media, c, std::max(have, 4))) {
      // Zeros where the drive failed: the walk goes on at the next record after them.
      const int64_t bound = std::min(ctx->limit, stop);
      const int64_t next = zip_resync(media, c, have, bound);
      if (!ctx->damaged) ctx->damage_end = fm_unreadable_end(media, c, std::max(have, 4), bound);
      ctx->damaged = true;
      // No record follows (the end record itself was lost): the archive ends past the
      // unreadable sectors (zip_parse), holding what it lost.
      if (next <= c) return 2;
      c = next;
      continue;
    }
    if (have < 4 || b[0] != 0x50 || b[1] != 0x4B) return 2;
    const uint16_t sig = read_be16(b + 2);
    int64_t p = 0;
    bool descriptor = false;
    int64_t searched_from = c;
    switch (sig) {
      case 0x0304: {  // local file header
        if (have < 30) return 2;
        const uint16_t flags = read_le16(b + 6);
        const uint16_t method = read_le16(b + 8);
        int64_t packed = read_le32(b + 18);
        const uint32_t unpacked = read_le32(b + 22);
        const uint16_t n = read_le16(b + 26);
        const uint16_t e = read_le16(b + 28);
        ++ctx->members;
        ctx->capture = c + 4;
        descriptor = (flags & 8) != 0;
        if (c + 30 + n + e > stop) return 2;
        // The name and, for a stored "mimetype" member, the content that follows it.
        const int32_t name_bytes = int32_t(std::min<int64_t>(int64_t(n) + 32, stop - (c + 30)));
        rc = media_seek(media, c + 30);
        if (rc == 0) rc = fm_read(media, member.data(), name_bytes);
        if (rc != 0) return rc;
        if (packed == 0xFFFFFFFF && unpacked == 0xFFFFFFFF && e >= 20) {
          uint8_t wide[8];
          rc = media_seek(media, c + 42 + n);
          if (rc == 0) rc = fm_read(media, wide, 8);
          if (rc != 0) return rc;
          const uint64_t v = read_le64(wide);
          if (v > uint64_t(ctx->max_file_size)) return 2;
          packed = int64_t(v);
        }
        const int64_t data_at = c + 30 + n + e;
        p = data_at + packed;
        searched_from = data_at;
        if (!in_bound(ctx, w, p) && w.strong >= data_at && w.strong <= p) {
          // The strong start lies inside this member's data: it is no file of its own.
          const span* next = cbr_next_start(cbr, ctx->paths, p, 0, 32, nullptr);
          ctx->limit = next && next->start > p ? std::min(next->start, w.initial_limit) : w.initial_limit;
          w.strong = ctx->limit < w.initial_limit ? ctx->limit : -1;
        }
        if (ctx->members == 1) {
          std::snprintf(ctx->first_member, sizeof ctx->first_member, "%.*s", int(std::min<int>(n, 255)),
                        member.data());
        }
        classify_member(ctx, media, member.data(), n, size_t(name_bytes), method, data_at, packed);
        break;
      }
      case 0x0608:  // archive extra data
        if (have < 8) return 2;
        ctx->capture = c + 4;
        p = c + 8 + int64_t(read_le32(b + 4));
        break;
      case 0x0102:  // central directory header
        if (have < 46) return 2;
        ctx->capture = c + 4;
        p = c + 46 + int64_t(read_le16(b + 28)) + read_le16(b + 30) + read_le16(b + 32);
        break;
      case 0x0505:  // digital signature
        if (have < 6) return 2;
        ctx->capture = c + 4;
        p = c + 6 + int64_t(read_le16(b + 4));
        break;
      case 0x0606: {  // ZIP64 end of central directory
        if (have < 12) return 2;
        ctx->capture = c + 4;
        const uint64_t size = read_le64(b + 4);
        if (size > uint64_t(stop)) return 2;
        p = c + 12 + int64_t(size);
        break;
      }
      case 0x0607:  // ZIP64 end of central directory locator
        ctx->capture = c + 4;
        p = c + 20;
        break;
      case 0x0506: {  // end of central directory
        if (have < 22) return 2;
        ctx->capture = c + 4;
        const int64_t f = c + 22 + read_le16(b + 20);
        // After a resync the end record must be this archive's own: its central directory
        // ends where it begins. Another archive's says otherwise.
        const uint32_t directory = read_le32(b + 16), directory_size = read_le32(b + 12);
        if (ctx->damaged && directory != 0xFFFFFFFF && w.start + int64_t(directory) + directory_size != c) return 2;
        settle_subtype(ctx);
        if (!in_bound(ctx, w, f)) return 2;
        *end = f;
        return 0;
      }
      case 0x0708:  // data descriptor
        p = c + 16;
        break;
      default:
        return 2;
    }
    if (descriptor) {
      static const uint8_t kDescriptor[4] = {0x50, 0x4B, 0x07, 0x08};
      int64_t from = searched_from;
      for (;;) {
        const int64_t found = media_byte_search(media, from, ctx->limit, kDescriptor, 4);
        if (found < 0) return found == -5 ? -5 : 2;
        p = found + 16;
        uint8_t next[2];
        if (p + 2 > stop || media_seek(media, p) != 0 || fm_read(media, next, 2) != 0) return 2;
        if (next[0] == 'P' && next[1] == 'K') break;
        from = found + 1;
      }
    }
    if (!in_bound(ctx, w, p) || p <= c) return 2;
    c = p;
  }
}

int zip_parse(FilModule* module) {
  auto* ctx = static_cast<Context_pkzip*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clear();
  ctx->subtype = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kZipId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  int64_t end = 0;
  int r = zip_walk(ctx, media, cbr, &end);
  if (r != 0) settle_subtype(ctx);
  if (r == 2 && ctx->damaged && ctx->members > 0 && ctx->damage_end > s->start) {
    // The walk met sectors the drive failed to give and found no end of its own past them:
    // the archive ends past the first of them, kept damaged with what it lost.
    r = 0;
    end = ctx->damage_end;
    ctx->capture = std::min(ctx->capture, end);
  }
  if (r == 0 && ctx->subtype == 0 && end - s->start > ctx->row_max[0]) r = 2;
  if (r == 0) {
    cbr_raise_fence(cbr, ctx->capture);
    if (!ctx->name[0] && ctx->members == 1 && ctx->first_member[0])
      std::snprintf(ctx->name, sizeof ctx->name, "%.250s.zip", ctx->first_member);
    if (ctx->name[0]) {
      const int64_t offset = cbr_add_name(cbr, ctx->name);
      if (offset > 0) ctx->name_offset = offset;
    }
    s->end = end;
    s->subtype = ctx->subtype < kRows ? ctx->subtype : 0;
    s->state |= ctx->damaged ? SPAN_STATE_DAMAGED : SPAN_STATE_COMPLETE;
    s->words[0] = ctx->name_offset > 0 ? uint32_t(ctx->name_offset) : 0;
    cbr_write_span(cbr);
    if (ctx->row_starts[s->subtype]) ++*ctx->row_starts[s->subtype];
  } else if (r > 0) {
    r = 2;
  }
  ctx->clear();
  return r;
}

int zip_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_pkzip*>(module);
  if (s->subtype >= kRows) return 0;
  if (!ctx->row_out[0]) zip_load_settings(module);
  fm_out_node* node = ctx->row_out[s->subtype];
  char name[512] = {};
  if (s->words[0] == 0 || cbr_read_name(fm_module_cbr(module), s->words[0], name, sizeof name) != 0 ||
      !name[0]) {
    const Row& r = kRowTable[s->subtype];
    std::snprintf(name, sizeof name, "%s-%s.%s", r.base, fm_out_node_seq_text(node), r.ext);
  }
  return fm_out_add_file(node, name, s);
}

}  // namespace

void pkzip_init() {
  auto* ctx = fil_module_find_or_new<Context_pkzip>(kZipId);
  if (!ctx) return;
  ctx->clear();
  ctx->name_file = zip_name_file;
  ctx->match = zip_match;
  ctx->identify = zip_identify;
  ctx->reload_settings = zip_load_settings;
  ctx->parse = zip_parse;
  ctx->reset = zip_reset;
  ctx->prepare = zip_prepare;
  ctx->report = zip_report;
  ctx->list_extensions = zip_list_extensions;
  ctx->start_filter = zip_start_filter;
  fil_module_add_path(ctx, localize_path("Archives/ZIP/A.zip"));
  fil_module_add_path(ctx, localize_path("Images/PNG"));
  for (int i = 0; i < kRows; ++i) fm_path_register_subtype(ctx, row_template(i).c_str(), i);
  zip_load_settings(ctx);
}
