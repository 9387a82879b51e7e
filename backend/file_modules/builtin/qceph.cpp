// The QuickCeph module ('qcph'): patient files of the Quick Ceph programs, recognised by the
// CR-separated text lines of their header and named after the patient fields they hold. Its
// three entries are off by default.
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
#include "common/byte_matcher.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

// Scores the header to choose a subtype, which the match stores in the span and the parse takes
// back from there. The parse first bounds the file by medium size, size setting and next strong
// start; for subtype 1 it then looks for an end pattern past a length summed from the header. The
// header's text fields become a stored name, whose offset travels in the span's first word until
// the file is named. Settings must be loaded before counters or the output node are used, since
// loading binds both.
constexpr uint32_t kQcephId = fm_code("qcph");
constexpr int kEntries = 3;
constexpr int kHeader = 1024, kTextMax = 448;
constexpr uint8_t kEndPattern[4] = {0, 0, 0, 0xFF};

struct Entry {
  const char* node;
  const char* title;
};
// An entry's index is also the subtype that selects its size limit, codes and start counter.
const Entry kEntryTable[kEntries] = {{"Documents/QuickCeph/QC2000.qc", "Quick Ceph 2000"},
                                     {"Documents/QuickCeph/QCPro.qc", "Quick Ceph Image Pro"},
                                     {"Documents/QuickCeph/QCStudio.qc", "Quick Ceph Studio"}};

// Per-module state. The subtype and name_offset hold values for the file in hand and are
// overwritten by the next one, so whatever must last goes into the span. The context owns
// end_matcher and frees it.
struct Context_qceph : FilModule {
  uint8_t entry_enabled[kEntries] = {};
  int64_t entry_max[kEntries] = {};
  uint32_t* entry_starts[kEntries] = {};
  Bmatch8* end_matcher = nullptr;
  uint32_t creators[kEntries] = {};
  uint32_t types[kEntries] = {};
  int32_t name_offset = 0;
  fm_out_node* out = nullptr;
  ~Context_qceph() override { bmatch8_free(&end_matcher); }
};

bool is_text(uint8_t c) { return c == 0x0D || (c >= 0x20 && c <= 0x7E); }

// The deep scan's first-bytes filter: the header's text runs unbroken over at least its
// eleven line ends, so each of the first eight bytes is text.
void qceph_start_filter(int position, uint8_t allowed[256]) {
  // Entries are only cleared, so a byte value barred before the call stays barred.
  if (position < 0 || position > 7) return;
  for (int v = 0; v < 256; ++v)
    if (!is_text(uint8_t(v))) allowed[v] = 0;
}

// Besides scoring, this leaves the kind found in ctx->subtype, which qceph_match reads straight
// afterwards; a failed score leaves the old value there. Only kinds 0 and 1 can come out of it.
uint32_t qceph_score(Context_qceph* ctx, const uint8_t* d, int length) {
  if (!d || length < kTextMax) return fil_score(0, 64);
  const uint32_t a = read_be32(d + 440), b = read_be32(d + 444);
  int kind = -1;
  if (a == 0 && b == 0) kind = 0;
  // Words 110 and 111 of the header, at 440 / 4 and 444 / 4, hold their own index here. The length
  // sum in qceph_find_end passes over such words too.
  if (a == 110 && b == 111) kind = 1;
  if (kind < 0) return fil_score(0, 64);
  int crs = 0;
  // Counting stops at the first byte that is not text, so a carriage return beyond a break in the
  // text does not count.
  for (int i = 0; i < kTextMax && is_text(d[i]); ++i) crs += d[i] == 0x0D;
  if (crs < (kind == 0 ? 11 : 12)) return fil_score(0, 64);
  ctx->subtype = uint16_t(kind);
  return fil_score(64, 64);
}

// The module is enabled as soon as one entry is. Each size limit defaults to 10 GiB, and the third
// entry has no type or creator setting, so its codes stay zero.
int qceph_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_qceph*>(module);
  ctx->enabled = 0;
  for (int i = 0; i < kEntries; ++i) {
    char title[64];
    std::snprintf(title, sizeof title, "Built-in %s", kEntryTable[i].title);
    fm_node* node = fm_builtin_settings_node(kEntryTable[i].node, title);
    ctx->entry_enabled[i] = uint8_t(fm_prop_get_int(node, FM_DESC_ENABLED, 0, 0) != 0);
    ctx->entry_max[i] = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 10737418240LL, 0);
    if (i < 2) {
      ctx->types[i] = uint32_t(fm_prop_get_int(node, FM_DESC_TYPE_CODE,
                                               fm_code(i == 0 ? "QCIF" : "QCF2"), 0));
      ctx->creators[i] = uint32_t(fm_prop_get_int(node, FM_DESC_CREATOR_CODE,
                                                  fm_code(i == 0 ? "CEPH" : "QCPH"), 0));
    }
    if (ctx->entry_enabled[i]) ctx->enabled = 1;
    char counter[64];
    std::snprintf(counter, sizeof counter, "%s_starts", kEntryTable[i].title);
    find_add_display_var(counter, 6, cbr_display_name(), "%lu", &ctx->entry_starts[i]);
  }
  ctx->out = fm_builtin_out_node(cbr_category_documents(), "QuickCeph");
  return 0;
}

int qceph_reset(FilModule* module) {
  for (uint32_t* c : static_cast<Context_qceph*>(module)->entry_starts)
    if (c) *c = 0;
  return 0;
}

// Loading comes first because it binds the counters that the reset then clears.
int qceph_prepare(FilModule* module) {
  qceph_load_settings(module);
  return qceph_reset(module);
}

void count(Context_qceph* ctx, int kind) {
  if (kind >= 0 && kind < kEntries && ctx->entry_starts[kind]) ++*ctx->entry_starts[kind];
}

int qceph_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_qceph*>(module);
  if (!ctx->enabled || !fm_module_media(module)) return 0;
  const uint32_t score = qceph_score(ctx, data, length);
  if (!fil_score_matches(score)) return 0;
  FsContext* cbr = fm_module_cbr(module);
  if (span* s = cbr_current_span(cbr)) {
    // The subtype is saved in the span because the context's copy changes with the next header
    // scored; qceph_parse restores it from here.
    s->state = SPAN_STATE_STARTED;
    s->start = s->end = position;
    s->fm_id = kQcephId;
    s->subtype = ctx->subtype;
    s->score = score;
    cbr_write_span(cbr);
  }
  count(ctx, ctx->subtype);
  return 1;
}

int qceph_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, qceph_score(static_cast<Context_qceph*>(module), data, length),
                             "Documents/QuickCeph", results);
}

void qceph_report(FilModule* module, DynArray* list, int) {
  auto* ctx = static_cast<Context_qceph*>(module);
  if (!list) return;
  // An empty list takes this element size; one already holding elements of another size is left
  // alone, as pushing would mix layouts.
  if (list->count == 0) list->elem_size = int32_t(sizeof(fil_start_count));
  if (list->elem_size != int32_t(sizeof(fil_start_count))) return;
  for (int i = 0; i < kEntries; ++i) {
    if (!ctx->entry_starts[i] || *ctx->entry_starts[i] == 0) continue;
    const fil_start_count item{module, i, int32_t(*ctx->entry_starts[i])};
    dynarray_push(list, &item);
  }
}

// Expects the medium to stand at the file's start, where qceph_parse has put it. Once the header
// is accepted, ctx->end holds a bounded estimate, and a missing end pattern, a cancel or a failed
// read in the search still returns 0 with that estimate.
int qceph_find_end(Context_qceph* ctx, Media* media, FsContext* cbr, span* s) {
  const int64_t start = ctx->start;
  const int kind = ctx->subtype;
  std::vector<uint8_t> head(kHeader);
  int rc = fm_read(media, head.data(), kHeader);
  if (rc != 0) return rc == -34 ? 2 : rc;
  int64_t end = media_get_size(media);
  const int64_t max = kind < kEntries ? ctx->entry_max[kind] : 0;
  // A limit of 0 means none. With 500 bytes left on the medium and a limit of 300, the end becomes
  // start + 300.
  if (max > 0 && max < end - start) end = start + max;
  if (const span* next = cbr_next_start(cbr, ctx->paths, start, end, kCbrStrongPoints, nullptr))
    if (next->start > start && next->start < end) end = next->start;
  ctx->end = end;
  if (kind == 0 || kind == 1) {
    int n = 0;
    while (n < kTextMax && head[size_t(n)] && is_text(head[size_t(n)])) ++n;
    if (n == 0) return 2;
    // Starting with one field makes the number of carriage returns one less than the number of
    // fields: "A", return, "B" gives two fields and one return.
    std::vector<std::string> fields(1);
    for (int i = 0; i < n; ++i) {
      if (head[size_t(i)] == 0x0D)
        fields.emplace_back();
      else
        fields.back() += char(head[size_t(i)]);
    }
    const size_t crs = fields.size() - 1;
    // Twelve returns guarantee thirteen fields and eleven guarantee twelve, so fields 9 and 11
    // used below exist.
    if (crs < (kind == 1 ? 12u : 11u)) return 2;
    char name[256];
    if (kind == 1)
      std::snprintf(name, sizeof name, "%s, %s.%s", fields[0].c_str(), fields[11].c_str(),
                    fields[9].c_str());
    else
      std::snprintf(name, sizeof name, "%s.%s", fields[0].c_str(), fields[9].c_str());
    const int64_t offset = cbr_add_name(cbr, name);
    // Zero stands for no stored name, and qceph_name_file then falls back to a sequence number.
    ctx->name_offset = offset > 0 && offset < INT32_MAX ? int32_t(offset) : 0;
  }
  if (kind != 1) return 0;
  int64_t sum = 0;
  // Words equal to their own index add nothing. If word 128 holds 5000, word 129 holds 300 and the
  // others their index, the sum is 5300 and the search begins at start + 1024 + 5300.
  for (int i = 128; i <= 252; ++i) {
    const uint32_t v = read_be32(&head[size_t(4 * i)]);
    if (v != uint32_t(i)) sum += v;
  }
  const int64_t p = start + kHeader + sum;
  if (p >= end) return 0;
  if ((rc = media_seek(media, p)) != 0) return rc;
  if (!ctx->end_matcher) return 0;
  // The matcher is kept in the context across files, so it is reset before each search.
  bmatch8_reset(ctx->end_matcher);
  std::vector<uint8_t> piece(kMediaMaxRequest);
  for (int64_t at = p; at < end;) {
    if (progress_cancel_requested()) return 0;
    const int32_t n = end - at < kMediaMaxRequest ? int32_t(end - at) : kMediaMaxRequest;
    if (fm_read(media, piece.data(), n) != 0) return 0;
    const int r = bmatch8_search(ctx->end_matcher, piece.data(), n);
    if (r < 0) return 0;
    if (r > 0) {
      // The result counts from the start of this piece, so the piece's offset is added. Only this
      // path marks the span complete.
      ctx->end = at + r;
      s->state |= SPAN_STATE_COMPLETE;
      cbr_set_fence(cbr, at);
      return 0;
    }
    at += n;
  }
  return 0;
}

int qceph_parse(FilModule* module) {
  auto* ctx = static_cast<Context_qceph*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->name_offset = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = ctx->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kQcephId;
  // The state is assigned before qceph_find_end runs, because that call may add the complete flag
  // to it.
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  ctx->subtype = s->subtype;
  rc = qceph_find_end(ctx, media, cbr, s);
  if (rc == 0) {
    s->end = ctx->end;
    s->subtype = ctx->subtype;
    if (ctx->name_offset > 0) s->words[0] = uint32_t(ctx->name_offset);
    if (ctx->subtype < kEntries) {
      s->creator = ctx->creators[ctx->subtype];
      s->type = ctx->types[ctx->subtype];
    }
    cbr_write_span(cbr);
    count(ctx, ctx->subtype);
  }
  ctx->name_offset = 0;
  return rc;
}

int qceph_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_qceph*>(module);
  // The output node is set by the settings load, so a missing one is fetched before a sequence
  // number is asked of it.
  if (!ctx->out) qceph_load_settings(module);
  char name[64] = {};
  if (s->subtype == 2) {
    std::snprintf(name, sizeof name, "M%s.qc", fm_out_node_seq_text(ctx->out));
  } else if (s->words[0] == 0 ||
             cbr_read_name(fm_module_cbr(module), s->words[0], name, sizeof name) != 0 || !name[0]) {
    std::snprintf(name, sizeof name, "%s-%s", s->subtype == 0 ? "QCPRO" : "QC2000",
                  fm_out_node_seq_text(ctx->out));
  }
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void qceph_init() {
  auto* ctx = fil_module_find_or_new<Context_qceph>(kQcephId);
  if (!ctx) return;
  ctx->name_file = qceph_name_file;
  ctx->match = qceph_match;
  ctx->start_filter = qceph_start_filter;
  ctx->identify = qceph_identify;
  ctx->reload_settings = qceph_load_settings;
  ctx->parse = qceph_parse;
  ctx->reset = qceph_reset;
  ctx->prepare = qceph_prepare;
  ctx->report = qceph_report;
  // Repeated initialisation keeps the existing matcher. Without one, the parse skips the pattern
  // search and keeps its bounded end.
  if (!ctx->end_matcher) {
    ctx->end_matcher = bmatch8_new();
    if (ctx->end_matcher) bmatch8_set_pattern(ctx->end_matcher, kEndPattern, nullptr, 4);
  }
  fm_path_register_subtype(ctx, localize_path("Documents/QuuickCeph/QCPRO"), 0);
  fm_path_register_subtype(ctx, localize_path("Documents/QuuickCeph/QC2000"), 1);
  fm_path_register_subtype(ctx, localize_path("Documents/QuuickCeph/M.qc"), 2);
  // These paths are handed to the next-start search in qceph_find_end; the test keeps a second
  // call from adding the entry again.
  if (!ctx->paths) fil_module_add_path(ctx, "Images/JPEG");
  qceph_load_settings(ctx);
}
