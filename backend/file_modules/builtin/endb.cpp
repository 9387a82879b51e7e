// The Entourage module ('endb'): Entourage database files (the main database, Signatures and
// Rules, in an older form with a "TOC " table and a newer one), accepted when their table of
// block offsets leads to known block codes, and single message-source records saved as mail
// messages.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/c_helpers.h"
#include "common/fs_helpers.h"

namespace {

// Recognises database heads and single tagged message records, finds where they end and names the
// output. endb_match scores a block and opens a span with a subtype; endb_parse later returns to
// the span's start, where that subtype picks endb_message_end or endb_database_end. Both score the
// head again, because the score tests also fill form, record_length and allocated in the context.
// Those three fields are scratch for one parse, cleared before and after it. endb_name_file turns
// the final subtype into a file name.
constexpr uint32_t kEndbId = fm_code("endb");
constexpr uint16_t kMessageSource = 16;
// Offsets read from a table at most: the table ends at a 0, and a hostile one never does.
constexpr size_t kMaxOffsets = 65536;
// Four characters and a terminator per entry; endb_database_end compares just the four, so the
// trailing space in "TOC " counts.
const char kCodes[][5] = {"Attc", "CLID", "CLRC", "CTCL", "CTID", "CTRC", "CaID", "CaRC", "DELE",
                          "FLID", "FLRC", "Head", "LaID", "LaRC", "MLCL", "MLID", "MLRC", "MSrc",
                          "MaID", "MaRC", "Mdia", "MnID", "NaID", "NaRC", "PlDK", "PlDN", "PlDT",
                          "PlmD", "Pref", "RcnA", "SSID", "SSRC", "SSSI", "SSSR", "ScID", "ScRC",
                          "SpCL", "TOC ", "TSCL", "UIDT", "dbHd", "inHd"};

struct Context_endb : FilModule {
  // 0 for the form with the "TOC " tag and 4-byte offsets, 1 for the one with 8-byte offsets, 16
  // for a message record. In endb_database_end it decides where the size and the table are read
  // and how wide an offset is.
  int32_t form = 0;
  int64_t record_length = 0;
  int32_t allocated = 0;
  fm_out_node* out = nullptr;
};

// Scores a database head and, on a match, leaves its layout in ctx->form; a failed test leaves the
// context as it was.
uint32_t endb_db_score(Context_endb* ctx, const uint8_t* d, int length) {
  if (!d || length < 512) return fil_score(0, 32);
  // The word at 4 must be 0 here and 1 in the branch below, so no block can fit both forms.
  if (read_be32(d + 4) == 0 && std::memcmp(d + 256, "TOC ", 4) == 0) {
    ctx->form = 0;
  } else if ((read_be32(d) == 3 || read_be32(d) == 4) && read_be32(d + 4) == 1 && d[44] == 1 &&
             read_be32(d + 48) == 1 && read_be32(d + 52) == 2 && read_be32(d + 56) == 24) {
    ctx->form = 1;
  } else {
    return fil_score(0, 32);
  }
  // Provisional: Signatures and Rules are told apart later, in endb_database_end.
  ctx->subtype = 0;
  return fil_score(64, 64);
}

uint32_t endb_msrc_score(Context_endb* ctx, const uint8_t* d, int length) {
  if (!d || length < 28 || std::memcmp(d, "MSrc", 4) != 0) return fil_score(0, 40);
  // The signed cast turns values from 2^31 up into negatives, which the range test below refuses.
  const int64_t a = int32_t(read_be32(d + 4));
  // Widened before the 20 header bytes are added, so a huge length cannot wrap. A word of 1000
  // gives r = 1020, and the allocated size a may then run from 1020 to 33787.
  const int64_t r = int64_t(read_be32(d + 8)) + 20;
  if (a < 0 || a < r || a - r >= 32768 || d[16] != 0) return fil_score(0, 40);
  // The first eight content bytes, right after the 20-byte header, must be printable ASCII; this
  // is why 28 bytes are the least that can be tested.
  for (int i = 20; i < 28; ++i)
    if (d[i] < 0x20 || d[i] > 0x7E) return fil_score(0, 40);
  ctx->form = 16;
  ctx->subtype = kMessageSource;
  ctx->record_length = r;
  ctx->allocated = int32_t(a);
  return fil_score(40, 40);
}

// What both score tests need before anything else: the database forms' words at 0 and 4 or
// their table of contents, or the message source's tag.
bool endb_gate(const uint8_t* d, int length) {
  if (length >= 512) {
    const uint32_t second = read_be32(d + 4);
    if (second == 0 && std::memcmp(d + 256, "TOC ", 4) == 0) return true;
    if (second == 1 && (read_be32(d) == 3 || read_be32(d) == 4)) return true;
  }
  return length >= 28 && std::memcmp(d, "MSrc", 4) == 0;
}

int endb_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_endb*>(module);
  fm_node* node = fm_builtin_settings_node("Mail/Entourage/Database", "Built-in Entourage module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0);
  // 6 GiB unless set otherwise; endb_database_end holds the size stated in the head against it.
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 6442450944LL,
                                       FM_GET_INHERIT | FM_GET_DEFAULT_SET);
  ctx->type_code = int32_t(fm_prop_get_int(node, FM_DESC_TYPE_CODE, fm_code("OEDB"), 0));
  ctx->creator_code = int32_t(fm_prop_get_int(node, FM_DESC_CREATOR_CODE, fm_code("OPIM"), 0));
  fm_builtin_bind_starts(ctx, "ENDB starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_mail(), "Entourage");
  return 0;
}

int endb_prepare(FilModule* module) {
  endb_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

// Leaves the table of allowed bytes untouched: the "TOC " form puts no condition on its first
// word, so no first byte can be ruled out.
void endb_start_filter(int, uint8_t*) {}

int endb_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_endb*>(module);
  if (!ctx->enabled || !fm_module_media(module)) return 0;
  uint32_t score = endb_db_score(ctx, data, length);
  // Tried second, and only when the database test failed; whichever test matches has set the
  // subtype copied into the span below.
  if (!fil_score_matches(score)) score = endb_msrc_score(ctx, data, length);
  if (!fil_score_matches(score)) return 0;
  FsContext* cbr = fm_module_cbr(module);
  if (span* s = cbr_current_span(cbr)) {
    s->state = SPAN_STATE_STARTED;
    // An empty span for now: the end becomes known in endb_parse.
    s->start = s->end = position;
    s->fm_id = kEndbId;
    s->subtype = ctx->subtype;
    s->score = score;
    // Fixed codes at this stage; endb_parse replaces them with the configured ones.
    s->type = fm_code("OEDB");
    s->creator = fm_code("OPIM");
    cbr_write_span(cbr);
  }
  if (ctx->starts) ++*ctx->starts;
  return 1;
}

// Tests for the database forms only, so a lone message record gets no match here.
int endb_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, endb_db_score(static_cast<Context_endb*>(module), data, length),
                             "Mail/Entourage", results);
}

void endb_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"Signatures", "Rules", "Database", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

// Expects the media to stand at ctx->start, where endb_parse has put it. Returns 0 with ctx->end
// set, 2 when the record does not hold up, or the status of a failed read or seek.
int endb_message_end(Context_endb* ctx, Media* media, FsContext* cbr, span* s) {
  const int64_t start = ctx->start;
  const int64_t left = media_get_size(media) - start;
  if (left < 28) return 2;
  // Zero-filled because the score below is told 4096 bytes even when fewer are left; the 28 bytes
  // it looks at have been read in any case, thanks to the test above.
  std::vector<uint8_t> head(4096, 0);
  int rc = fm_read(media, head.data(), int32_t(left < 4096 ? left : 4096));
  if (rc != 0) return rc;
  if (!fil_score_matches(endb_msrc_score(ctx, head.data(), 4096))) return 2;
  ctx->end = start + ctx->record_length;
  // Allocated room past the record should be zero padding, of which up to 16 bytes are checked.
  // With words of 1040 and 1000 at offsets 4 and 8, the record is 1020 bytes, slack is 20 and n is
  // 16.
  const int64_t slack = ctx->allocated > ctx->record_length ? ctx->allocated - ctx->record_length : 0;
  const int64_t n = slack < 16 ? slack : 16;
  if (ctx->end + n > media_get_size(media)) return 2;
  // Cannot land before the start, since record_length is at least 20. The single read then covers
  // the record's last 16 bytes, which must all be non-zero, and the n padding bytes, which must
  // all be zero.
  if ((rc = media_seek(media, ctx->end - 16)) != 0) return rc;
  uint8_t tail[32];
  if ((rc = fm_read(media, tail, int32_t(16 + n))) != 0) return rc;
  for (int i = 0; i < 16; ++i)
    if (tail[i] == 0) return 2;
  for (int64_t i = 0; i < n; ++i)
    if (tail[16 + i] != 0) return 2;
  s->state |= SPAN_STATE_COMPLETE;
  // The fence also takes in the checked padding, while the span itself ends with the record.
  cbr_raise_fence(cbr, ctx->end + n);
  return 0;
}

// Checks the head, reads the offset table and looks for a known code at each offset. The size
// comes from the head; ctx->capture tracks how far the blocks have actually been confirmed.
int endb_database_end(Context_endb* ctx, Media* media, FsContext* cbr, span* s) {
  const int64_t start = ctx->start;
  uint8_t head[512];
  int rc = fm_read(media, head, 512);
  if (rc != 0) return rc;
  if (!fil_score_matches(endb_db_score(ctx, head, 512))) return 2;
  ctx->capture = start;
  int64_t size = 0;
  if (ctx->form == 0) {
    const uint32_t kind = read_be32(head);
    // In this form the first word tells the kind: 3 and 4 become the subtypes that endb_name_file
    // calls Signatures and Rules, and other values become a plain Database.
    ctx->subtype = kind == 3 || kind == 4 ? uint16_t(kind) : 0;
    size = read_be32(head + 124);
  } else {
    ctx->subtype = 0;
    // A value with the top bit set turns negative here and fails the lower bound below.
    size = int64_t(read_be64(head + 40));
  }
  if (size < 256 || size > ctx->max_file_size || size > media_get_size(media) - start) return 2;
  const int width = ctx->form == 0 ? 4 : 8;
  const int64_t table = start + (ctx->form == 0 ? 272 : 520);
  if ((rc = media_seek(media, table)) != 0) return rc;
  std::vector<int64_t> offsets;
  uint8_t word[8];
  while (offsets.size() < kMaxOffsets) {
    if ((rc = fm_read(media, word, width)) != 0) return rc;
    const int64_t v = width == 4 ? int64_t(read_be32(word)) : int64_t(read_be64(word));
    if (v == 0) break;
    offsets.push_back(v);
  }
  // Ascending order visits the blocks from front to back, so "in a row" below means neighbours in
  // the file. Negative offsets sort first and are refused at once; duplicates stay and are checked
  // again.
  std::sort(offsets.begin(), offsets.end());
  int found = 0, misses = 0;
  for (const int64_t offset : offsets) {
    if (offset < 512 || offset >= size) return -1;
    uint8_t block[8];
    if ((rc = media_seek(media, start + offset)) != 0) return rc;
    if ((rc = fm_read(media, block, 8)) != 0) return rc;
    bool known = false;
    for (const char* code : kCodes) known = known || std::memcmp(block, code, 4) == 0;
    if (known) {
      ++found;
      misses = 0;
      if (start + offset + 8 > ctx->capture) ctx->capture = start + offset + 8;
    } else if (++misses >= 4) {
      return -1;
    }
  }
  // Reached with an empty table, or with at most three offsets of which none led to a known code.
  if (found == 0) return 2;
  s->state |= SPAN_STATE_COMPLETE;
  ctx->end = start + size;
  // Raised just past the last confirmed block code, not to the end the head claims, which may lie
  // far beyond it.
  cbr_raise_fence(cbr, ctx->capture);
  return 0;
}

int endb_parse(FilModule* module) {
  auto* ctx = static_cast<Context_endb*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->form = 0;
  ctx->record_length = 0;
  ctx->allocated = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = ctx->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kEndbId;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  ctx->subtype = s->subtype;
  // Anything but a message record takes the database path, including a span that already carries
  // subtype 3 or 4 from an earlier parse.
  rc = s->subtype == kMessageSource ? endb_message_end(ctx, media, cbr, s)
                                    : endb_database_end(ctx, media, cbr, s);
  if (rc == 0) {
    if (!(s->state & SPAN_STATE_COMPLETE)) s->state |= SPAN_STATE_DAMAGED;
    s->end = ctx->end;
    // endb_database_end may have refined the subtype, so it is copied back before the span is
    // written.
    s->subtype = ctx->subtype;
    s->type = uint32_t(ctx->type_code);
    s->creator = uint32_t(ctx->creator_code);
    cbr_write_span(cbr);
    if (ctx->starts) ++*ctx->starts;
  }
  ctx->form = 0;
  ctx->record_length = 0;
  ctx->allocated = 0;
  return rc;
}

// The subtype alone picks the pattern: "E", the sequence text and ".eml" for a message, or the
// kind, a dash and the sequence text for a database.
int endb_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_endb*>(module);
  if (!ctx->out) endb_load_settings(module);
  char name[64];
  const char* sequence = fm_out_node_seq_text(ctx->out);
  if (s->subtype == kMessageSource) {
    std::snprintf(name, sizeof name, "E%s.eml", sequence);
    slashes_to_colons(name);
  } else {
    std::snprintf(name, sizeof name, "%s-%s",
                  s->subtype == 3 ? "Signatures" : s->subtype == 4 ? "Rules" : "Database", sequence);
  }
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void endb_init() {
  auto* ctx = fil_module_find_or_new<Context_endb>(kEndbId);
  if (!ctx) return;
  ctx->start_filter = endb_start_filter;
  ctx->match = endb_match;
  ctx->block_gate = endb_gate;
  ctx->parse = endb_parse;
  ctx->name_file = endb_name_file;
  ctx->identify = endb_identify;
  ctx->reload_settings = endb_load_settings;
  ctx->prepare = endb_prepare;
  ctx->reset = fil_module_reset_module_starts;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = endb_list_extensions;
  // These numbers must stay equal to kMessageSource and to the subtypes set in endb_database_end.
  fm_path_register_subtype(ctx, localize_path("Mail/Entourage/E.eml"), 16);
  fm_path_register_subtype(ctx, localize_path("Mail/Entourage/Signatures"), 3);
  fm_path_register_subtype(ctx, localize_path("Mail/Entourage/Rules"), 4);
  fm_path_register_subtype(ctx, localize_path("Mail/Entourage/Database"), 0);
  endb_load_settings(ctx);
}
