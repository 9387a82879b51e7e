// The Norton file-system module ('nfs '): the parts of a Norton file-system container, files
// whose header begins "FS05" and names their kind. A volume is sized from the extents in its
// header; data and index files are recorded at their start without a length.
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

// Recognises the parts of a container by a twelve-byte signature and tells volume, data and index
// files apart by two letters in it. nfs_score does the test for match, identify and parse alike
// and leaves the kind in the shared context. nfs_parse clears that kind, scores the header again,
// sizes a volume from its extents and writes the span with the kind as subtype. nfs_name_file
// later turns that subtype into the file's name.
constexpr uint32_t kNfsId = fm_code("nfs ");
// Indexed by the kind that nfs_score sets and nfs_parse stores as the span's subtype, so the order
// must stay in step with both.
const char* const kNames[4] = {"Unknown", "Volume", "Data", "Index"};

struct Context_nfs : FilModule {
  int32_t kind = 0;
  uint32_t size = 0;
  fm_out_node* out = nullptr;
};

// Besides scoring, this sets ctx->kind, but only when the signature fits; on a failed test the old
// kind stays. Letters it does not know give kind 0 with a full score, so match still records such
// a start and it is nfs_parse that returns 2 for it.
uint32_t nfs_score(Context_nfs* ctx, const uint8_t* d, int length) {
  if (!d || length < 12 || std::memcmp(d, "FS05\0\0", 6) != 0 || d[10] != 't' || d[11] != 'p')
    return fil_score(0, 64);
  ctx->kind = std::memcmp(d + 8, "VS", 2) == 0   ? 1
              : std::memcmp(d + 8, "UN", 2) == 0 ? 2
              : std::memcmp(d + 8, "IX", 2) == 0 ? 3
                                                 : 0;
  return fil_score(64, 64);
}

int nfs_load_settings(FilModule* module) {
  auto* ctx = static_cast<Context_nfs*>(module);
  fm_node* node = fm_builtin_settings_node("Misc/Norton/Norton FS", "Built-in Norton FS module");
  ctx->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT) != 0);
  ctx->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, 1073741824, 0);
  fm_builtin_bind_starts(ctx, "NORTONFS starts", "%lu");
  ctx->out = fm_builtin_out_node(cbr_category_misc(), "Norton");
  return 0;
}

int nfs_prepare(FilModule* module) {
  nfs_load_settings(module);
  return fm_builtin_prepare_reset(module);
}

// Covers six positions, including the two zero bytes after the text, which makes the filter
// tighter than the four letters alone.
void nfs_start_filter(int position, uint8_t allowed[256]) {
  static const uint8_t kStart[6] = {0x46, 0x53, 0x30, 0x35, 0, 0};
  if (position < 0 || position > 5) return;
  std::memset(allowed, 0, 256);
  allowed[kStart[position]] = 1;
}

int nfs_match(FilModule* module, const uint8_t* data, int length, int64_t position) {
  auto* ctx = static_cast<Context_nfs*>(module);
  if (!ctx->enabled || !fm_module_media(module)) return 0;
  const uint32_t score = nfs_score(ctx, data, length);
  if (!fil_score_matches(score)) return 0;
  // The start is recorded with subtype 0 whatever the kind; the real one goes into the span at
  // parse time.
  module->subtype = 0;
  return fm_builtin_record_start(module, score, position);
}

int nfs_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  return fm_builtin_identify(module, nfs_score(static_cast<Context_nfs*>(module), data, length),
                             "Misc/Norton", results);
}

void nfs_list_extensions(const fil_start_count*, DynArray* patterns) {
  static const char* const kList[] = {"Norton FS Volume", nullptr};
  fm_builtin_list_patterns(patterns, kList);
}

int nfs_parse(FilModule* module) {
  auto* ctx = static_cast<Context_nfs*>(module);
  Media* media = fm_module_media(module);
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (!media || !s) return 2;
  // Cleared first because nfs_score leaves the kind alone on a mismatch, and one from an earlier
  // match would otherwise be taken for this file's.
  ctx->kind = 0;
  ctx->size = 0;
  int rc = media_seek(media, s->start);
  if (rc != 0) return rc;
  // The start is read back from the medium after the seek, so span and context hold the position
  // really reached.
  s->start = ctx->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = kNfsId;
  s->subtype = 0;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  uint8_t head[256];
  rc = fm_read(media, head, 256);
  if (rc == 0) {
    if (!fil_score_matches(nfs_score(ctx, head, 256))) {
      rc = 2;
    } else if (ctx->kind == 1) {
      // One sector is the least a volume can have, as its header is there.
      uint32_t size = 512;
      // The 23 pairs fill the header exactly: 72 + 23 * 8 = 256. Each holds a first sector and a
      // sector count, and the furthest end wins: first 100 and count 50 give 150 * 512 = 76800
      // bytes.
      for (int i = 0; i < 23; ++i) {
        const uint64_t end = (uint64_t(read_be32(head + 72 + 8 * i)) + read_be32(head + 76 + 8 * i)) * 512;
        if (uint32_t(end) > size) size = uint32_t(end);
      }
      ctx->size = size;
    } else if (ctx->kind == 0) {
      rc = 2;
    }
  }
  s->subtype = uint16_t(ctx->kind);
  const int64_t media_end = media_get_size(media);
  // A volume whose size equals or exceeds the limit is not written and the fence stays put. Data
  // and index files have size 0 here.
  if (int64_t(ctx->size) < ctx->max_file_size) {
    s->end = s->start + ctx->size;
    // A volume that runs past the medium keeps what is there.
    if (s->end > media_end) s->end = media_end;
    int64_t target = s->end;
    // Another strong start inside a volume does not shorten it; it only holds the fence back so
    // that the file there can still be found. With a volume from 0 to 76800 and a start at 40960,
    // the span keeps its end and the fence goes to 40960.
    if (ctx->kind == 1) {
      const span* next = cbr_next_start(cbr, ctx->paths, s->start, s->end, kCbrStrongPoints, nullptr);
      if (next && next->start > s->start && next->start < s->end) target = next->start;
    } else {
      const span* next = cbr_next_start(cbr, nullptr, s->start, s->end, kCbrStrongPoints, nullptr);
      if (next && next->start > s->start && next->start < s->end) s->end = next->start;
      // With no length known, only the first 512 bytes are fenced off.
      target = s->start + 512;
    }
    cbr_raise_fence(cbr, target);
    cbr_write_span(cbr);
    if (ctx->starts) ++*ctx->starts;
  }
  // Both are cleared again so that nothing of this file carries over to the next.
  ctx->kind = 0;
  ctx->size = 0;
  return rc;
}

int nfs_name_file(FilModule* module, span* s) {
  auto* ctx = static_cast<Context_nfs*>(module);
  if (!ctx->out) nfs_load_settings(module);
  char name[64];
  // A subtype outside the table falls back to the first name, which keeps the index in range. A
  // volume becomes "Norton FS Volume-" followed by the node's sequence text, with no extension.
  std::snprintf(name, sizeof name, "Norton FS %s-%s", kNames[s->subtype < 4 ? s->subtype : 0],
                fm_out_node_seq_text(ctx->out));
  return fm_out_add_file(ctx->out, name, s);
}

}  // namespace

void nfs_init() {
  auto* ctx = fil_module_find_or_new<Context_nfs>(kNfsId);
  if (!ctx) return;
  ctx->start_filter = nfs_start_filter;
  ctx->match = nfs_match;
  ctx->parse = nfs_parse;
  ctx->name_file = nfs_name_file;
  ctx->identify = nfs_identify;
  ctx->reload_settings = nfs_load_settings;
  ctx->prepare = nfs_prepare;
  ctx->reset = fil_module_reset_module_starts;
  ctx->report = fil_module_report_module_starts;
  ctx->list_extensions = nfs_list_extensions;
  static const char* const kPaths[4] = {"Misc/Norton/Norton FS Unknown", "Misc/Norton/Norton FS Volume",
                                        "Misc/Norton/Norton FS Data", "Miisc/Norton/Norton FS Index"};
  for (int i = 0; i < 4; ++i) fm_path_register_subtype(ctx, localize_path(kPaths[i]), i);
  if (!ctx->paths) fil_module_add_path(ctx, "hfs");
  nfs_load_settings(ctx);
}
