// The RIFF module: files of RIFF chunks in either byte order (RIFF little-endian, RIFX
// big-endian): AVI video, After Effects projects, WAV audio, WebP images and other forms.
// The outer chunk's declared length gives the end; the chunks must fill it exactly, an AVI
// must carry its index, and a WAV file takes its name from its region chunk.
//
// Chunk walks advance by at least a header each step and count against a budget per
// candidate, so a declared length of gigabytes filled with empty chunks costs a bounded
// amount of reading. A chunk header the drive failed to give ends the walk: the file keeps
// the outer chunk's length, damaged.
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

// Recognises a RIFF header, finds where the file ends and gives it a name. riff_match scores the
// first bytes, sets the kind and records a start; riff_parse reads the header again at the span's
// start, lets riff_walk step over the chunks and puts the end, the kind and, for WAV, the creator
// and stored name into the span, from which riff_name_file takes them. They share one Context_riff
// whose candidate fields riff_test overwrites, so riff_parse clears them before and after its
// work. Settings must be loaded before matching, as any_enabled starts at 0.
constexpr uint32_t kRiffId = fm_code("riff");
constexpr int kKinds = 5;
// Chunk headers one candidate may read: top-level chunks plus the checked sub-chunks of
// its lists.
constexpr int64_t kChunkBudget = int64_t(1) << 20;

// One row per kind. The part of path before its last slash is also the folder that riff_identify
// reports, so a path needs at least one slash.
struct KindRow {
  const char* path;  // settings and output template
  const char* display;
  const char* ext;
  fm_out_node* (*category)();
  int64_t max_default;
};
// The row index is the kind number: riff_test hands out 1 to 4, the walk tests for 1 (AVI) and 3
// (WAV), and spans carry it as their subtype, so the rows can't be reordered alone. The limits are
// 10 GiB and, for WAV, 500 MiB; a 32-bit length plus 8 stays just above 4 GiB, so the 10 GiB
// default rejects nothing.
const KindRow kRows[kKinds] = {
    {"Misc/RIFF/R.riff", "RIFF", "riff", cbr_category_misc, 0x280000000},
    {"Movies/AVI/M.avi", "AVI", "avi", cbr_category_movies, 0x280000000},
    {"Movies/After Effects/M.aep", "AEP", "aep", cbr_category_movies, 0x280000000},
    {"Audio/WAV/File.wav", "WAV", "wav", cbr_category_audio, 0x1F400000},
    {"Images/WebP/W.webp", "WebP", "webp", cbr_category_images, 0x280000000},
};

// Two lifetimes share this struct: the settings, counters and output nodes last until the next
// load, while kind, big_endian, total and the fields down to budget belong to one candidate.
struct Context_riff : FilModule {
  // The settings the fields above were read at.
  FmSettingsStamp settings_at;
  uint8_t kind_enabled[kKinds] = {};
  // 0 means no limit.
  int64_t kind_max_file_size[kKinds] = {};
  // Counters owned by the display variables; a pointer may be null, so it is tested before use.
  uint32_t* kind_starts[kKinds] = {};
  int any_enabled = 0;
  int kind = 0;
  int big_endian = 0;
  int64_t total = 0;
  // -1 until an idx1 chunk is seen. A seen one is stored with its 8-byte header, so even an empty
  // index gives 8.
  int64_t idx1_size = -1;
  int pro_tools = 0;
  // Where cbr_add_name stored the region name; 0 means none.
  int64_t name_offset = 0;
  int64_t budget = 0;
  fm_out_node* out[kKinds] = {};

  // Forgets the candidate but keeps settings, counters and output nodes. It also fills the budget,
  // which starts at 0: a walk without this call would give up at its first chunk.
  void clear() {
    kind = 0;
    big_endian = 0;
    total = 0;
    idx1_size = -1;
    pro_tools = 0;
    name_offset = 0;
    budget = kChunkBudget;
  }
};

// Scores a header and, once the signature fits, stores kind, byte order and total in ctx, even if
// the size limit then turns it down. On a wrong signature ctx keeps its old values, so callers
// must check the score before they use them.
uint32_t riff_test(Context_riff* ctx, const uint8_t* data, int length) {
  if (length < 16 || std::memcmp(data, "RIF", 3) != 0 || (data[3] != 'F' && data[3] != 'X'))
    return 0x200000;
  int kind = 0;
  // Eight bytes are compared for AVI, the form and the id of its first chunk, which is why 16
  // bytes are required above. An AVI form that doesn't open with a LIST stays kind 0.
  if (std::memcmp(data + 8, "AVI LIST", 8) == 0) kind = 1;
  else if (std::memcmp(data + 8, "Egg!", 4) == 0) kind = 2;
  else if (std::memcmp(data + 8, "WAVE", 4) == 0) kind = 3;
  else if (std::memcmp(data + 8, "WEBP", 4) == 0) kind = 4;
  const bool big = data[3] == 'X';
  // The declared length leaves out the id and the length field itself: 36 gives a file of 44
  // bytes. The sum is made in 64 bits, so the largest length can't wrap.
  const int64_t total = int64_t(read_u32(data + 4, big)) + 8;
  ctx->kind = kind;
  ctx->big_endian = big;
  ctx->total = total;
  const int64_t limit = ctx->kind_max_file_size[kind];
  if (limit != 0 && limit < total) return 0x400000;
  return 0x400040;
}

uint32_t riff_match_start(FilModule* module, const uint8_t* data, int length) {
  return riff_test(static_cast<Context_riff*>(module), data, length);
}

// Narrows the bytes allowed at the first four positions; from position 4 on the table is left as
// it came.
void riff_start_filter(int position, uint8_t allowed[256]) {
  if (position > 3) return;
  std::memset(allowed, 0, 256);
  static const char kFixed[] = "RIF";
  if (position < 3) {
    allowed[uint8_t(kFixed[position])] = 1;
  } else {
    allowed[uint8_t('F')] = allowed[uint8_t('X')] = 1;
  }
}

// Reads switch and size limit per kind, binds the counters and fetches the output nodes. The
// module as a whole is enabled when at least one kind is.
int riff_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_riff*>(module);
  ctx->any_enabled = 0;
  for (int k = 0; k < kKinds; ++k) {
    char title[64];
    std::snprintf(title, sizeof title, "Built-in %s module", kRows[k].display);
    fm_node* node = fm_builtin_settings_node(kRows[k].path, title);
    ctx->kind_enabled[k] = fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0;
    ctx->kind_max_file_size[k] =
        fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, kRows[k].max_default, FM_GET_INHERIT);
    if (ctx->kind_enabled[k]) ctx->any_enabled = 1;
    char counter[32];
    std::snprintf(counter, sizeof counter, "%s_starts", kRows[k].display);
    find_add_display_var(counter, 6, cbr_display_name(), "%lu", &ctx->kind_starts[k]);
    ctx->out[k] = fm_out_child(kRows[k].category(), kRows[k].display);
  }
  ctx->enabled = ctx->any_enabled;
  // Taken last, so that riff_prepare can tell whether the values read here are still current.
  ctx->settings_at.take();
  return 0;
}

int riff_reset(FilModule* module) {
  auto* ctx = static_cast<Context_riff*>(module);
  for (uint32_t* counter : ctx->kind_starts)
    if (counter) *counter = 0;
  return 0;
}

int riff_prepare(FilModule* module) {
  auto* ctx = static_cast<Context_riff*>(module);
  // With current settings only enabled is put back, from the copy in any_enabled, whatever was
  // written to it in between.
  if (ctx->settings_at.stale()) riff_load_settings(module);
  else ctx->enabled = ctx->any_enabled;
  return riff_reset(module);
}

void riff_report(FilModule* module, DynArray* list, int) {
  auto* ctx = static_cast<Context_riff*>(module);
  if (!list) return;
  // An empty list takes its element size from the first to push; a list already holding items of
  // another size is left alone, since pushing would mix layouts.
  if (list->count == 0) list->elem_size = int32_t(sizeof(fil_start_count));
  if (list->elem_size != int32_t(sizeof(fil_start_count))) return;
  for (int k = 0; k < kKinds; ++k) {
    if (!ctx->kind_starts[k] || *ctx->kind_starts[k] == 0) continue;
    const fil_start_count item{module, k, int32_t(*ctx->kind_starts[k])};
    dynarray_push(list, &item);
  }
}

void riff_list_extensions(const fil_start_count* item, DynArray* patterns) {
  // A null item or a subtype outside the table falls back to kind 0, so the patterns become *.RIFF
  // and *.riff.
  const int kind = item && item->subtype >= 0 && item->subtype < kKinds ? item->subtype : 0;
  char upper[16], lower[16];
  std::snprintf(lower, sizeof lower, "*.%s", kRows[kind].ext);
  std::snprintf(upper, sizeof upper, "%s", lower);
  for (char* c = upper; *c; ++c)
    if (*c >= 'a' && *c <= 'z') *c = char(*c - 'a' + 'A');
  const char* const list[] = {upper, lower, nullptr};
  fm_builtin_list_patterns(patterns, list);
}

int riff_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_riff*>(module);
  if (!ctx->any_enabled) return 0;
  const uint32_t score = riff_test(ctx, data, length);
  if (!fil_score_matches(score)) return 0;
  module->subtype = uint16_t(ctx->kind);
  fm_builtin_record_start(module, score, position);
  // The shared step counts into the module-wide counter; RIFF counts per kind.
  if (ctx->kind_starts[ctx->kind]) ++*ctx->kind_starts[ctx->kind];
  return 1;
}

int riff_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  auto* ctx = static_cast<Context_riff*>(module);
  if (!data || !results) return -1;
  // A local probe takes the results of riff_test, so identifying a file doesn't disturb the
  // candidate in the module's context. The limits are the only input riff_test reads from it; left
  // at 0 they would let oversized files through.
  Context_riff probe;
  std::memcpy(probe.kind_max_file_size, ctx->kind_max_file_size, sizeof probe.kind_max_file_size);
  if (!fil_score_matches(riff_test(&probe, data, length))) return 1;
  if (results->count == 0) results->elem_size = int32_t(sizeof(fil_identify_result));
  if (results->elem_size != int32_t(sizeof(fil_identify_result))) return 1;
  const char* path = kRows[probe.kind].path;
  const char* slash = std::strrchr(path, '/');
  char folder[64];
  // Cuts the path at its last slash: "Audio/WAV/File.wav" gives "Audio/WAV".
  std::snprintf(folder, sizeof folder, "%.*s", int(slash - path), path);
  fil_identify_result result;
  std::snprintf(result.folder, sizeof result.folder, "%.255s", localize_path(folder));
  result.flags = ctx->kind_enabled[probe.kind] ? 0 : FIL_IDENTIFY_DISABLED;
  dynarray_push(results, &result);
  return 1;
}

// An id byte of a list's sub-chunk.
bool id_byte_ok(uint8_t c) { return c >= '0' && c <= 'z'; }
bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Checks the sub-chunks of the list at pos; a list that does not add up only warns.
void check_list(Context_riff* ctx, Media* media, int64_t pos, uint32_t size) {
  // The size counts from after the 8-byte header, and the first sub-chunk follows the 4-byte list
  // type, hence 12. A list of size 4 is empty: both positions are pos + 12 and the loop doesn't
  // run.
  const int64_t list_end = pos + int64_t(size) + 8;
  int64_t at = pos + 12;
  bool ok = true;
  while (at < list_end) {
    // The budget is the one riff_walk uses, so sub-chunks and top-level chunks draw on the same
    // allowance.
    if (--ctx->budget < 0 || media_seek(media, at) != 0) {
      ok = false;
      break;
    }
    uint8_t h[8];
    if (fm_read(media, h, 8) != 0) {
      ok = false;
      break;
    }
    bool valid = id_byte_ok(h[0]) && id_byte_ok(h[1]) && id_byte_ok(h[2]) && id_byte_ok(h[3]);
    // An id that begins with two digits must end in one of four stream types: "01wb" passes,
    // "01xx" does not.
    if (valid && digit(h[0]) && digit(h[1])) {
      valid = std::memcmp(h + 2, "db", 2) == 0 || std::memcmp(h + 2, "dc", 2) == 0 ||
              std::memcmp(h + 2, "pc", 2) == 0 || std::memcmp(h + 2, "wb", 2) == 0;
    }
    // Leaves ok true, but at stays short of the list's end, so the warning below still comes.
    if (!valid) break;
    at += 8 + int64_t(read_u32(h + 4, ctx->big_endian));
  }
  if (!ok || at != list_end)
    log_warning("Bad data in RIFF LIST %llx vs %llx", static_cast<unsigned long long>(at),
                static_cast<unsigned long long>(pos));
}

// The region chunk's name at pos (chunk of size bytes after its header).
void read_region(Context_riff* ctx, Media* media, FsContext* cbr, int64_t pos, uint32_t size) {
  // The length byte is byte 60 of the chunk's body, 68 from its header, so the body needs at least
  // 61 bytes. The name follows: with a size of 70 it can have at most 9 characters.
  if (size < 61 || media_seek(media, pos + 68) != 0) return;
  uint8_t length = 0;
  if (fm_read(media, &length, 1) != 0 || length == 0) return;
  // The name lies inside the chunk.
  if (int64_t(length) + 61 > int64_t(size)) return;
  // Room for the longest name, 255 characters, and the 5 bytes of ".wav" with its terminator.
  char text[261] = {};
  if (fm_read(media, text, length) != 0) return;
  for (int i = 0; i < length; ++i) {
    const uint8_t c = uint8_t(text[i]);
    // One byte outside printable ASCII drops the whole name, and the file gets a numbered one.
    if (c < 0x20 || c > 0x7E) return;
    // A slash would be taken for a path separator.
    if (c == '/') text[i] = ':';
  }
  std::memcpy(text + length, ".wav", 5);
  const int64_t offset = cbr_add_name(cbr, text);
  // A later region chunk with a usable name replaces an earlier one; a failed one leaves it in
  // place.
  if (offset > 0) ctx->name_offset = offset;
}

// Walks the top-level chunks from the medium's current position, which must be the file's start.
// Returns 0 with *end set, 2 when the data is no acceptable file, -5 on cancel, or the error of a
// seek or read. ctx->capture follows the last chunk of interest, for riff_parse to raise the fence
// to.
int riff_walk(Context_riff* ctx, Media* media, FsContext* cbr, int64_t* end, bool* damaged) {
  *damaged = false;
  const int64_t start = media_get_byte_pos(media);
  ctx->capture = start;
  const int64_t stop = media_get_size(media);
  uint8_t head[128];
  const int32_t want = stop - start < 128 ? int32_t(stop - start) : 128;
  int rc = fm_read(media, head, want);
  if (rc != 0) return rc;
  // Tests the bytes now read from the medium, which also sets the kind, byte order and total the
  // walk relies on.
  if (!fil_score_matches(riff_test(ctx, head, want))) return 2;
  ctx->idx1_size = -1;
  ctx->pro_tools = 0;
  ctx->name_offset = 0;
  const int64_t data_end = start + ctx->total;
  // A file that claims to run past the medium is turned down, not cut short.
  if (data_end > stop) return 2;
  // Past the id, the length and the form type.
  int64_t pos = start + 12;
  while (pos < data_end) {
    if (progress_cancel_requested()) return -5;
    if (--ctx->budget < 0) return 2;
    rc = media_seek(media, pos);
    if (rc != 0) return rc;
    uint8_t h[8];
    rc = fm_read(media, h, 8);
    if (rc != 0) return rc;
    if (fm_unreadable(media, pos, 8)) {
      // A chunk header the drive failed to give: the chunks after it cannot be found, but
      // the outer chunk's length still says where the file ends. It is kept, damaged.
      *damaged = true;
      pos = data_end;
      break;
    }
    const uint32_t size = read_u32(h + 4, ctx->big_endian);
    if (std::memcmp(h, "idx1", 4) == 0) {
      ctx->capture = pos;
      ctx->idx1_size = int64_t(size) + 8;
    } else if (std::memcmp(h, "LIST", 4) == 0) {
      ctx->capture = pos;
      check_list(ctx, media, pos, size);
    } else if (std::memcmp(h, "bext", 4) == 0) {
      ctx->capture = pos;
      char originator[32];
      // The originator field starts 256 bytes into the body, so 264 from the header, and is 32
      // long, which asks for a size of at least 288. Only its first 9 characters are compared, so
      // text after "Pro Tools" doesn't matter.
      if (size >= 288 && media_seek(media, pos + 264) == 0 && fm_read(media, originator, 32) == 0 &&
          std::memcmp(originator, "Pro Tools", 9) == 0)
        ctx->pro_tools = 1;
    } else if (std::memcmp(h, "regn", 4) == 0) {
      ctx->capture = pos;
      read_region(ctx, media, cbr, pos, size);
    }
    pos += int64_t(size) + 8;
    // Chunks begin at even positions: a chunk at 1000 with 5 bytes of data ends at 1013, and the
    // next is looked for at 1014.
    pos += pos & 1;
  }
  // A last chunk that reaches beyond the outer length fails here.
  if (pos != data_end) return 2;
  // A damaged walk skips the index test, because the index may lie behind the header that couldn't
  // be read.
  if (ctx->kind == 1 && !*damaged) {
    if (ctx->idx1_size <= 0) return 2;
    // An AVI may continue with an extension that begins with this mark.
    if (pos < stop && media_seek(media, pos) == 0) {
      const uint8_t* data = nullptr;
      int32_t count = 0;
      const int32_t n = stop - pos < 1008 ? int32_t(stop - pos) : 1008;
      if (media_get_bytes(media, &data, n, &count) == 0 && data && count > 16) {
        static const uint8_t kMark[4] = {0x78, 0x56, 0x34, 0x12};
        for (int32_t i = 0; i + 4 <= count; ++i) {
          if (std::memcmp(data + i, kMark, 4) != 0) continue;
          // The extension is the mark and 16 bytes more: found at i = 0, it moves the end 20 bytes
          // on. Only the first mark counts; if its extension would pass the medium's end, the file
          // ends where the chunks do.
          const int64_t past = pos + i + 4 + 16;
          if (past <= stop) {
            pos = past;
            ctx->capture = pos;
          }
          break;
        }
      }
    }
  }
  *end = pos;
  return 0;
}

// Parses the candidate at the current span's start. The span is marked parsed, with end 0 and
// subtype 0, before the walk, so after a failure it holds no half-made result; only a success is
// written from here.
int riff_parse(FilModule* module) {
  auto* ctx = static_cast<Context_riff*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  ctx->clear();
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kRiffId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  int64_t end = 0;
  bool damaged = false;
  const int r = riff_walk(ctx, media, cbr, &end, &damaged);
  if (r == 0 && end > s->start) {
    s->end = end;
    s->subtype = uint16_t(ctx->kind);
    s->state |= damaged ? SPAN_STATE_DAMAGED : SPAN_STATE_COMPLETE;
    if (ctx->kind == 3) {
      s->type = fm_code("WAVE");
      s->creator = ctx->pro_tools ? fm_code("PTul") : fm_code("hook");
      // Keeps the name's offset in the span, since the context is cleared below.
      if (ctx->name_offset > 0) s->words[0] = uint32_t(ctx->name_offset);
    }
    cbr_raise_fence(cbr, ctx->capture);
    cbr_write_span(cbr);
    if (ctx->kind_starts[ctx->kind]) ++*ctx->kind_starts[ctx->kind];
  }
  // Must come after the counter above, which is picked by ctx->kind.
  ctx->clear();
  return r;
}

int riff_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_riff*>(module);
  // No output nodes means that the settings haven't been loaded yet.
  if (!ctx->out[0]) riff_load_settings(module);
  const int kind = s->subtype < kKinds ? s->subtype : 0;
  fm_out_node* node = ctx->out[kind];
  if (!node) return 0;
  char name[300] = {};
  // A WAV with a stored name uses it as it is, ".wav" included; if it can't be read or is empty,
  // the numbered name below takes over.
  if (kind == 3 && s->words[0] != 0 &&
      cbr_read_name(fm_module_cbr(module), s->words[0], name, 64) == 0 && name[0])
    return fm_out_add_file(node, name, s);
  const char* prefix = kind != 3 ? "M" : s->creator == fm_code("PTul") ? "ProTools" : "Wave";
  std::snprintf(name, sizeof name, "%s%s.%s", prefix, fm_out_node_seq_text(node), kRows[kind].ext);
  return fm_out_add_file(node, name, s);
}

}  // namespace

// Hooks the functions into the module and registers one path per kind, with the kind as subtype.
// The settings come last and bind the counters and output nodes.
void riff_init() {
  auto* ctx = fil_module_find_or_new<Context_riff>(kRiffId);
  if (!ctx) return;
  ctx->clear();
  ctx->match = riff_match;
  ctx->match_start = riff_match_start;
  ctx->parse = riff_parse;
  ctx->name_file = riff_name_file;
  ctx->identify = riff_identify;
  ctx->reset = riff_reset;
  ctx->prepare = riff_prepare;
  ctx->report = riff_report;
  ctx->list_extensions = riff_list_extensions;
  ctx->start_filter = riff_start_filter;
  ctx->reload_settings = riff_load_settings;
  for (int k = 0; k < kKinds; ++k) fm_path_register_subtype(ctx, localize_path(kRows[k].path), k);
  riff_load_settings(ctx);
}
