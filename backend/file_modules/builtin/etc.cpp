// The system-files module ('etc '): the Finder's ".DS_Store" folder settings, HFS+ journals
// and HFS+ hot-files B-trees, each kind with its own switch. It stays on when built-in
// modules are switched off. A journal is sized by the HFS scanner, which installs its parser
// here when it registers (the scanners sit above the file modules).
#include <cstdio>
#include <cstring>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/fs_helpers.h"

namespace {

// Recognises three kinds of file-system housekeeping data by their first 512 bytes and works out
// their size. etc_match, also reachable through etc_match_block, lets etc_score choose the kind
// and records a start with it as subtype; etc_parse later switches on that subtype to find the
// end, and etc_name_file to pick a prefix. Journals depend on a function pointer set through
// etc_set_journal_parser, so that has to happen before one is parsed.
constexpr uint32_t kEtcId = fm_code("etc ");
constexpr uint16_t kDsStore = 1, kJournal = 2, kHotFiles = 3;
constexpr char kHotFilesTag[] = "CLUSTERED HOT FILES B-TREE";
// Four less than kDsStoreMaxEnd, because offsets inside the file count from after its first four
// bytes.
constexpr int64_t kDsStoreMaxRoot = 1048572;
constexpr int64_t kDsStoreMaxEnd = 1048576;
constexpr int64_t kHotFilesMaxSize = 1073741824;

// Null until a parser is installed; until then etc_parse answers -1 for a journal.
etc_journal_parser_fn g_journal_parser = nullptr;

struct Context_etc : FilModule {
  int32_t ds_store = 0;
  int32_t journal = 0;
  int32_t hot_files = 0;
  fm_out_node* out = nullptr;
};

int etc_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_etc*>(module);
  struct Switch {
    const char* path;
    const char* title;
    int32_t* value;
  };
  // Ties each settings path to the context field it fills, so a further kind needs a field, a row
  // here and a case in etc_score and etc_parse.
  const Switch switches[] = {{"Misc/ETC/dsstore", "DS_Store", &ctx->ds_store},
                             {"Misc/ETC/journal", "HFS+ Journal", &ctx->journal},
                             {"Misc/ETC/hotfile", "HFS+ Hot File", &ctx->hot_files}};
  for (const Switch& s : switches) {
    fm_node* node = fm_builtin_settings_node(s.path, s.title);
    *s.value = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_MARK) != 0);
  }
  // The module as a whole is off only when all three switches are; a single disabled kind is
  // turned away in etc_score.
  ctx->enabled = ctx->ds_store || ctx->journal || ctx->hot_files;
  fm_builtin_bind_starts(ctx, "ETC starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_misc(), "ETC");
  return 0;
}

int etc_prepare(FilModule* module) {
  etc_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

// Narrows positions 0 to 7 to two byte values each, matching the .DS_Store and journal heads that
// etc_score tests; position 3 admits 0x01 or 'J'. Positions are judged separately, so a mixture of
// both heads passes and is left to etc_score. Later positions keep the table as given.
void etc_start_filter(int position, uint8_t allowed[256]) {
  static const uint8_t kAllowed[8][2] = {{0x00, 'x'}, {0x00, 'L'}, {0x00, 'N'}, {0x01, 'J'},
                                         {'x', 'B'},  {'V', 'u'},  {0x34, 'd'}, {0x12, 0x31}};
  if (position < 0 || position > 7) return;
  std::memset(allowed, 0, 256);
  allowed[kAllowed[position][0]] = allowed[kAllowed[position][1]] = 1;
}

// The structure test: the kind through *kind and the score (no match when it has no points).
uint32_t etc_score(const Context_etc* ctx, const uint8_t* block, int length, uint16_t* kind) {
  *kind = 0;
  if (!block || length < 512) return fil_score(0, 96);
  // Three tests add or take 32 points each, so two of three are enough: with one miss the sum is
  // 32 + 32 - 32 = 32, with two it is -32 and the block goes on to the other kinds. This first
  // test compares the root offset with its second copy.
  int points = read_be32(block + 16) == read_be32(block + 8) ? 32 : -32;
  points += read_be32(block) == 1 ? 32 : -32;
  points += std::memcmp(block + 4, "Bud1", 4) == 0 ? 32 : -32;
  if (points > 0) {
    *kind = kDsStore;
    // A disabled kind still sets *kind but scores no points, so callers must check the score
    // before using the kind.
    return ctx->ds_store ? fil_score(uint16_t(points), 96) : fil_score(0, 96);
  }
  // Takes little-endian journals only: the tag "JNLx" and the word 0x12345678, both stored low
  // byte first.
  if (std::memcmp(block, "xLNJ\x78\x56\x34\x12", 8) == 0) {
    *kind = kJournal;
    return ctx->journal ? fil_score(64, 64) : fil_score(0, 64);
  }
  // A B-tree's header node has no neighbours, hence the two zero links; the tag lies in the user
  // data of that node.
  if (read_be32(block) == 0 && read_be32(block + 4) == 0 &&
      std::memcmp(block + 152, kHotFilesTag, sizeof kHotFilesTag - 1) == 0 && block[50] == 0x80) {
    *kind = kHotFiles;
    return ctx->hot_files ? fil_score(64, 64) : fil_score(0, 64);
  }
  return fil_score(0, 96);
}

int etc_match(FilModule* module, const uint8_t* block, int length, int64_t position) {
  auto* ctx = static_cast<Context_etc*>(module);
  Media* media = fm_module_media(module);
  if (!media || !ctx->enabled) return 0;
  uint16_t kind = 0;
  const uint32_t score = etc_score(ctx, block, length, &kind);
  if (!fil_score_matches(score)) return 0;
  module->subtype = kind;
  return fm_builtin_record_start(module, score, position);
}

// Finds the end from the block addresses listed in the root block: the furthest end of any block
// is the end of the file. Returns 2 when a value is out of range or the "DSDB" name is missing.
int etc_dsstore_find_end(Context_etc* ctx, Media* media, FsContext* cbr, span* s) {
  const int64_t start = ctx->start;
  int rc = media_seek(media, start);
  if (rc != 0) return rc;
  uint8_t head[80];
  if ((rc = fm_read(media, head, 80)) != 0) return rc;
  const int64_t root = read_be32(head + 8);
  if (root < 76 || root > kDsStoreMaxRoot) return 2;
  // The extra 4 is the leading word, which stored offsets do not count.
  if ((rc = media_seek(media, start + root + 4)) != 0) return rc;
  uint8_t counts[8];
  if ((rc = fm_read(media, counts, 8)) != 0) return rc;
  const uint32_t n = read_be32(counts);
  // Keeps the read below within the 128 entries that addresses can hold.
  if (n > 128) return 2;
  uint8_t addresses[128 * 4];
  if (n > 0 && (rc = fm_read(media, addresses, int32_t(n * 4))) != 0) return rc;
  int64_t largest = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t address = read_be32(addresses + 4 * i);
    // An address packs two values: the low five bits are the power of two of the block's size, the
    // rest its offset. 0x200B means offset 8192 and size 2^11 = 2048, so its end is 10240. The
    // shift is done in 64 bits because the power can reach 31.
    const int64_t end = int64_t(address & ~0x1Fu) + (int64_t(1) << (address & 0x1F));
    if (end > largest) largest = end;
  }
  if (largest > kDsStoreMaxEnd) return 2;
  ctx->end = start + largest + 4;
  if (ctx->end > media_get_size(media)) return 2;
  int64_t p = media_get_byte_pos(media) - start;
  // The address list is padded, so the position after it is rounded up to a multiple of 1024. With
  // root 8192 and three addresses, p is 8192 + 12 + 12 = 8216 and becomes 9216, and the name is
  // expected at 9233.
  p = (p + 1023) / 1024 * 1024;
  uint8_t name[4];
  if ((rc = media_seek(media, start + p + 17)) != 0) return rc;
  if ((rc = fm_read(media, name, 4)) != 0) return rc;
  if (std::memcmp(name, "DSDB", 4) != 0) return 2;
  cbr_raise_fence(cbr, start + p + 21);
  s->state |= SPAN_STATE_COMPLETE;
  return 0;
}

// Takes the size from the header node, then checks the other nodes one by one to see how much of
// the tree is intact.
int etc_hotfiles_find_end(Context_etc* ctx, Media* media, FsContext* cbr, span* s) {
  const int64_t start = ctx->start;
  int rc = media_seek(media, start);
  if (rc != 0) return rc;
  ctx->capture = start;
  uint8_t head[120];
  if ((rc = fm_read(media, head, 120)) != 0) return rc;
  const int64_t node_size = read_be16(head + 32);
  const int64_t total = read_be32(head + 36);
  // A 16-bit value times a 32-bit one fits in 64 bits, so multiplying before the range checks is
  // harmless.
  const int64_t size = node_size * total;
  if (node_size < 512 || node_size > 32768 || (node_size & (node_size - 1)) != 0) return 2;
  if (size < 1 || size > kHotFilesMaxSize) return 2;
  ctx->end = start + size;
  const int64_t media_end = media_get_size(media);
  if (ctx->end > media_end) return 2;
  const int64_t limit = ctx->end;
  // Starts at the second node; the first is the header node just read.
  int64_t at = start + node_size;
  uint8_t node[14];
  for (; at < limit; at += node_size) {
    if ((rc = media_seek(media, at)) != 0) return rc;
    if ((rc = fm_read(media, node, 14)) != 0) return rc;
    const int8_t kind = int8_t(node[8]);
    // Links must name nodes inside the tree, the kind must be one of the four from -1 (leaf) to 2
    // (map), and the record count must be plausible: a 4096-byte node may hold at most 256
    // records.
    if (read_be32(node) >= total || read_be32(node + 4) >= total || kind < -1 || kind > 2 ||
        int64_t(read_be16(node + 10)) * 16 > node_size)
      break;
    ctx->capture = at;
  }
  // True only when no node broke off the walk. A broken tree still returns 0 and keeps its full
  // stated size, but is not marked complete, and the fence stays at the last good node.
  if (at == start + size) s->state |= SPAN_STATE_COMPLETE;
  cbr_raise_fence(cbr, ctx->capture);
  return 0;
}

int etc_parse(FilModule* module) {
  auto* ctx = static_cast<Context_etc*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = ctx->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kEtcId;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  switch (s->subtype) {
    case kDsStore:
      rc = etc_dsstore_find_end(ctx, media, cbr, s);
      break;
    case kJournal: {
      int64_t capture = 0;
      // The installed parser fills ctx->end itself and reports through capture how far the fence
      // may go.
      rc = g_journal_parser ? g_journal_parser(module->scan, ctx->start, &ctx->end, &capture) : -1;
      if (rc == 0) cbr_raise_fence(cbr, capture);
      break;
    }
    case kHotFiles:
      rc = etc_hotfiles_find_end(ctx, media, cbr, s);
      break;
    default:
      // A span with another subtype is given a nominal 16 bytes.
      ctx->end = ctx->start + 16;
      cbr_raise_fence(cbr, ctx->end);
      rc = 0;
  }
  // On failure the span is not written and the start is not counted here.
  if (rc != 0) return rc;
  s->end = ctx->end;
  cbr_write_span(cbr);
  if (ctx->starts) ++*ctx->starts;
  return 0;
}

int etc_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_etc*>(module);
  if (!ctx->out) etc_load_settings(module);
  const char* prefix = s->subtype == kDsStore   ? ".DS_Store"
                       : s->subtype == kJournal ? ".journal"
                       : s->subtype == kHotFiles ? ".hotfiles.btree"
                                                 : "xxxx";
  char name[64];
  std::snprintf(name, sizeof name, "%s-%s", prefix, fm_out_node_seq_text(ctx->out));
  return fm_out_add_file(ctx->out, name, s);
}

// Reports the start count only when no flags are set.
void etc_report(FilModule* module, DynArray* list, int flags) {
  if (flags != 0) return;
  fil_module_report_module_starts(module, list, flags);
}

void etc_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {".DS_Store", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

}  // namespace

// Replaces whatever parser was set before; null puts journals back to failing with -1.
void etc_set_journal_parser(etc_journal_parser_fn parser) { g_journal_parser = parser; }

// Runs the match directly on a block, without the start filter, and answers 0 when the module has
// not been registered.
int etc_match_block(const uint8_t* block, int length, int64_t position) {
  FilModule* module = fil_module_find(kEtcId);
  return module ? etc_match(module, block, length, position) : 0;
}

void etc_init() {
  auto* ctx = fil_module_find_or_new<Context_etc>(kEtcId);
  if (!ctx) return;
  ctx->always_on = 1;
  ctx->match = etc_match;
  ctx->parse = etc_parse;
  ctx->name_file = etc_name_file;
  ctx->prepare = etc_prepare;
  ctx->reset = fil_module_reset_module_starts;
  ctx->report = etc_report;
  ctx->list_extensions = etc_list_extensions;
  ctx->start_filter = etc_start_filter;
  fm_path_register_subtype(ctx, localize_path("Misc/ETC/Etc"), kDsStore);
  etc_load_settings(ctx);
}
