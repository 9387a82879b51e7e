// Deep-scan matching: the reconstructed-files module and context, the first-bytes table and
// the per-block test.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/fs_bridge.h"
#include "backend/file_modules/fs_modules.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/module_sources.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/catalog/carved_catalog.h"
#include "backend/scan_store/catalog/carved_crossref.h"
#include "backend/scan_store/scan_context.h"
#include "common/byte_order.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/notifications.h"
#include "common/settings_store.h"
#include "common/storage.h"
#include "common/localized_string.h"

namespace {

char g_display_name[128] = {};

void path_register_hook(const char* path, int64_t key, int flags) {
  fm_path_register(path, key, flags);
}

const fil_framework_ops kFramework = {
    fm_out_folder_node, fm_out_node_seq_text, fm_out_add_file, path_register_hook,
    cbr_current_span,   cbr_write_span,       cbr_next_start,
};

int cbr_scan_finished_hook(FilModule* module);

// The settings node "Scanning/Reconstructed Files".
fm_node* cbr_settings_node() {
  fm_node_get(NVLocalizedString("File Modules").c_str(), FM_KIND_STRUCTURE);
  const std::string path =
      std::string(NVLocalizedString("Scanning").c_str()) + "/" + cbr_display_name();
  return fm_node_get(path.c_str(), FM_KIND_STRUCTURE);
}

// A module that can never record a start from a block: no match hook, and no match_start
// or a file-system context hook (the default match returns 0 for those at once).
bool never_matches(const FilModule* module) {
  return !module->match && (module->fs_context_init || !module->match_start);
}

}  // namespace

// ---- Span records ----

void span_pack(const span& s, uint8_t out[kSpanRecordSize]) {
  write_le(out + 0, uint64_t(s.start), 8);
  write_le(out + 8, uint64_t(s.end), 8);
  write_le(out + 16, s.fm_id, 4);
  out[20] = s.state;
  out[21] = 0;
  write_le(out + 22, s.subtype, 2);
  write_le(out + 24, s.score, 4);
  write_le(out + 28, s.type, 4);
  write_le(out + 32, s.creator, 4);
  write_le(out + 36, 0, 4);
  for (int i = 0; i < 4; ++i) write_le(out + 40 + 4 * i, s.words[i], 4);
}

void span_unpack(const uint8_t in[kSpanRecordSize], span* s) {
  s->start = int64_t(read_le(in + 0, 8));
  s->end = int64_t(read_le(in + 8, 8));
  s->fm_id = uint32_t(read_le(in + 16, 4));
  s->state = in[20];
  s->reserved0 = 0;
  s->subtype = uint16_t(read_le(in + 22, 2));
  s->score = uint32_t(read_le(in + 24, 4));
  s->type = uint32_t(read_le(in + 28, 4));
  s->creator = uint32_t(read_le(in + 32, 4));
  s->reserved1 = 0;
  for (int i = 0; i < 4; ++i) s->words[i] = uint32_t(read_le(in + 40 + 4 * i, 4));
}

// ---- Context access ----

CbrFsContext* cbr_context(FsContext* fs) {
  return fs && fs->fs_type == FS_TYPE_CBR ? reinterpret_cast<CbrFsContext*>(fs) : nullptr;
}

CbrDB* cbr_catalog(FsContext* fs) {
  CbrFsContext* ctx = cbr_context(fs);
  return ctx ? ctx->catalog : nullptr;
}

const char* cbr_display_name() {
  if (!g_display_name[0]) {
    std::snprintf(g_display_name, sizeof g_display_name, "%s",
                  NVLocalizedString("Reconstructed Files").c_str());
  }
  return g_display_name;
}

// ---- Module and context ----

void cbr_init() {
  fm_builtin_source_open();
  g_display_name[0] = '\0';
  cbr_display_name();
  cbr_out_categories_init();
  fil_module_set_framework(&kFramework);
  Context_cbr* module = fil_module_find_or_new<Context_cbr>(kCbrModuleId);
  if (!module) return;
  module->cbr_crossref_enable = 0;
  module->fs_context_init = cbr_fs_context_init;
  fs_register_type(module, FS_TYPE_CBR, sizeof(CbrFsContext));
  fm_category_prefs_init();
  {
    std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
    module->cbr_crossref_enable =
        int32_t(fm_prop_get_int(cbr_settings_node(), FM_DESC_CBR_CROSSREF_ENABLE, 0,
                                FM_GET_INHERIT));
  }
  notify_remove_observer("PrefsChanged", fm_reload_all_settings, module);
  notify_add_observer("PrefsChanged", fm_reload_all_settings, module);
}

void cbr_shutdown() {
  for (FilModule* module : fil_module_list()) {
    notify_remove_observer("PrefsChanged", fm_reload_all_settings, module);
  }
  fil_module_set_framework(nullptr);
  fm_out_tree_destroy();
  fm_path_registry_clear();
}

void cbr_load_settings(FsContext* fs) {
  CbrFsContext* ctx = cbr_context(fs);
  auto* module = fs ? dynamic_cast<Context_cbr*>(fs->module) : nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
    fm_node* node = cbr_settings_node();
    const int32_t crossref =
        int32_t(fm_prop_get_int(node, FM_DESC_CBR_CROSSREF_ENABLE, 0, FM_GET_INHERIT));
    if (module) module->cbr_crossref_enable = crossref;
    if (fs) {
      fs->max_dir_entries =
          fm_prop_get_int(node, FM_DESC_MAX_DIR_ENTRIES, kFmDefaultMaxDirEntries, FM_GET_INHERIT);
    }
  }
  if (ctx) {
    const int32_t skip = fm_builtin_source_enabled() ? 0 : 1;
    ctx->skip_builtin = skip;
    ctx->skip_gfm = skip;
  }
}

int cbr_fs_context_init(FilModule* module, FsContext* fs) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!module || !ctx) return -1;
  fs->module = module;
  std::snprintf(fs->short_name, sizeof fs->short_name, "%s", "CBR");
  std::snprintf(fs->long_name, sizeof fs->long_name, "%s", cbr_display_name());
  std::snprintf(fs->display_name, sizeof fs->display_name, "%s", cbr_display_name());
  if (fs_register_live(fs) != 0) return -1;
  if (fm_out_tree* tree = fm_out_tree_get()) tree->context = fs;
  cbr_load_settings(fs);
  if (fm_out_tree* tree = fm_out_tree_get()) {
    tree->max_dir_entries = fs->max_dir_entries >= 1 && fs->max_dir_entries <= INT32_MAX
                                ? int32_t(fs->max_dir_entries)
                                : kFmDefaultMaxDirEntries;
  }
  fs_attach_filesystem(fs, cbr_new_filesystem(fs));
  module->scan_finished = cbr_scan_finished_hook;
  ctx->catalog = new CbrDB(fs);
  ctx->crossref = new tl::CbrCrossRefFS(fs, ctx->catalog);
  ctx->catalog->set_crossref(ctx->crossref);
  // The previous root id (still -1 from creation) into bytes 8-15 of the key.
  write_le(fs->fs_key + 8, uint64_t(fs->root_id), 8);
  fs_set_key_flags(fs, fs_key_flags(fs) | 0x205);
  fs->root_id = 1;
  fs->biggest_id = 1;
  ctx->bn0 = -1;
  return 0;
}

void cbr_attach_scan(ScanContext* scan) {
  if (fm_out_tree* tree = fm_out_tree_get()) tree->context = scan ? scan->cbr_fs : nullptr;
  for (FilModule* module : fil_module_list()) {
    module->scan = scan;
    module->fs_context = nullptr;
    if (module->fs_type != 0 && module->fs_type != FS_TYPE_CBR && module->scan_begin) {
      module->scan_begin(module);
    }
  }
}

void cbr_crossref_add(ScanContext* scan, uint64_t offset) {
  CbrFsContext* ctx = cbr_context(scan ? scan->cbr_fs : nullptr);
  // An offset beyond the int64 range is no place on a medium.
  if (ctx && ctx->crossref && offset <= uint64_t(INT64_MAX))
    ctx->crossref->set(offset, tl::CbrCrossRefFS::kAbsolute);
}

// ---- Matching ----

void cbr_prepare_modules(FsContext* fs) {
  prefs_batch_begin();
  cbr_load_settings(fs);
  for (FilModule* module : fil_module_list()) {
    if (module->prepare) module->prepare(module);
  }
  prefs_batch_end();
}

int cbr_begin_matching(FsContext* fs) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx) return -1;
  const auto& modules = fil_module_list();
  // Said once for each of the eight byte positions, as the table is laid out.
  if (modules.size() > 64)
    for (int p = 0; p < 8; ++p) log_error("Too many FMs for implementation, maximum = 63");
  // A start filter is a fixed function of the byte position (it has no module state to
  // read), so the table depends only on which filter sits at which place in the list: it
  // is built again only when that list has changed since the last scan.
  static std::mutex cacheLock;
  static std::vector<fil_start_filter_fn> cachedFilters;
  static uint64_t cachedTable[8][256];
  std::vector<fil_start_filter_fn> filters;
  filters.reserve(std::min<size_t>(modules.size(), 64));
  for (size_t i = 0; i < modules.size() && i < 64; ++i) filters.push_back(modules[i]->start_filter);
  {
    std::lock_guard<std::mutex> lock(cacheLock);
    if (filters.empty() || filters != cachedFilters) {
      std::memset(cachedTable, 0, sizeof cachedTable);
      uint8_t allowed[256];
      for (int p = 0; p < 8; ++p) {
        for (size_t i = 0; i < filters.size(); ++i) {
          std::memset(allowed, 1, sizeof allowed);
          if (filters[i]) filters[i](p, allowed);
          const uint64_t bit = uint64_t(1) << i;
          for (int v = 0; v < 256; ++v) {
            if (allowed[v]) cachedTable[p][v] |= bit;
          }
        }
      }
      cachedFilters = std::move(filters);
    }
    static_assert(sizeof ctx->preselect_array == sizeof cachedTable);
    std::memcpy(ctx->preselect_array, cachedTable, sizeof cachedTable);
  }
  // The modules that this scan never offers a block, folded into one mask so that the
  // per-block walk only visits modules it calls.
  ctx->skip_mask = 0;
  ctx->run_mask = 0;
  ctx->gate_mask = 0;
  const int32_t scan_type = fs->scan ? fs->scan->scan_type : 0;
  for (size_t i = 0; i < modules.size() && i < 64; ++i) {
    const FilModule* m = modules[i];
    bool off = false;
    if (ctx->skip_builtin && !m->is_gfm && !m->is_fs && !m->always_on) off = true;
    if (ctx->skip_gfm && m->is_gfm) off = true;
    if (scan_type == SCAN_TYPE_DELETED && m->is_fs) off = true;
    if (off || never_matches(m)) ctx->skip_mask |= uint64_t(1) << i;
    if (!off && m->match_run) ctx->run_mask |= uint64_t(1) << i;
    if (m->block_gate) ctx->gate_mask |= uint64_t(1) << i;
  }
  // What each gate says of a sector of zeros, asked once: the sectors are offered 512 bytes
  // at a time (cbr_match_sectors).
  static const uint8_t kZeros[512] = {};
  ctx->zero_gate_refused = 0;
  ctx->zero_block = nullptr;
  for (uint64_t gated = ctx->gate_mask; gated; gated &= gated - 1) {
    const int i = __builtin_ctzll(gated);
    if (size_t(i) < modules.size() && !modules[size_t(i)]->block_gate(kZeros, int(sizeof kZeros)))
      ctx->zero_gate_refused |= uint64_t(1) << i;
  }
  uint64_t zero_selected = ~uint64_t(0);
  for (int p = 0; p < 8; ++p) zero_selected &= ctx->preselect_array[p][0];
  ctx->zero_call_mask = zero_selected & ~ctx->skip_mask & ~ctx->zero_gate_refused;
  for (size_t i = 0; i < modules.size() && i < 64; ++i)
    if (modules[i]->zero_inert) ctx->zero_call_mask &= ~(uint64_t(1) << i);
  ctx->zero_sectors = 0;
  ctx->n_spans = 0;
  ctx->current_handed_out = 1;
  file_free(&ctx->spans_writer);
  ctx->spans_writer = storage_open(fs->storage, "spans", "wb", FILE_KIND_STREAM);
  // Work files of the scan go unsynced: what the user keeps is the catalog built from them,
  // which is made durable when it closes.
  file_skip_sync(ctx->spans_writer);
  fm_out_tree_reset(fm_out_tree_get());
  return ctx->spans_writer ? 0 : -1;
}

namespace {

// Whether the 512 bytes at p are all zeros. Data settles it in the first sixteen bytes.
inline bool all_zeros_512(const uint8_t* p) {
#if defined(__SSE2__)
  __m128i any = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) return false;
  for (int i = 16; i < 512; i += 16)
    any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
#else
  for (int i = 0; i < 512; ++i)
    if (p[i]) return false;
  return true;
#endif
}

// One block's test against the module list the caller looked up: a run of sectors looks it
// up once rather than once for every sector. zeros: the block is 512 bytes, all zero.
inline int match_block(CbrFsContext* ctx, const std::vector<FilModule*>& modules,
                       const uint8_t* block, int length, int64_t position, bool zeros = false) {
  if (!block || length < 8) return 0;
  uint64_t mask = ctx->preselect_array[0][block[0]] & ctx->preselect_array[1][block[1]] &
                  ctx->preselect_array[2][block[2]] & ctx->preselect_array[3][block[3]] &
                  ctx->preselect_array[4][block[4]] & ctx->preselect_array[5][block[5]] &
                  ctx->preselect_array[6][block[6]] & ctx->preselect_array[7][block[7]];
  mask &= ~ctx->skip_mask;
  if (!mask) return 0;
  // The answer is the last offered module's: one turned away below answers 0.
  const uint64_t last = uint64_t(1) << (63 - __builtin_clzll(mask));
  // Modules that look past the first eight bytes test them here, before a call is set up
  // for them: nearly every sector fails there. A sector of zeros has its answers already.
  if (zeros) {
    mask &= ctx->zero_call_mask;
  } else {
    for (uint64_t gated = mask & ctx->gate_mask; gated; gated &= gated - 1) {
      const int i = __builtin_ctzll(gated);
      if (size_t(i) < modules.size() && !modules[size_t(i)]->block_gate(block, length))
        mask &= ~(uint64_t(1) << i);
    }
  }
  ctx->zero_block = zeros ? block : nullptr;
  const bool lastCalled = (mask & last) != 0;
  int result = 0;
  while (mask) {
    const int i = __builtin_ctzll(mask);
    mask &= mask - 1;
    if (size_t(i) >= modules.size()) break;
    FilModule* module = modules[size_t(i)];
    if (ctx->current_handed_out) {
      ctx->current = span{};
      ctx->current_handed_out = 0;
    }
    module->start = position;
    module->end = position;
    module->capture = ctx->fence;
    module->subtype = 0;
    // A module's own match is what fil_module_match would call; the default stands in for
    // modules without one.
    result = module->match ? module->match(module, block, length, position)
                           : fil_module_match(module, block, length, position);
  }
  ctx->zero_block = nullptr;
  return lastCalled ? result : 0;
}

}  // namespace

int cbr_match(FsContext* fs, const uint8_t* block, int length, int64_t position) {
  return match_block(reinterpret_cast<CbrFsContext*>(fs), fil_module_list(), block, length,
                     position);
}

void cbr_match_sectors(FsContext* fs, const uint8_t* bytes, int32_t length, int64_t position) {
  constexpr int32_t kBlock = 512;
  CbrFsContext* ctx = reinterpret_cast<CbrFsContext*>(fs);
  const int32_t whole = length > 0 ? length / kBlock * kBlock : 0;
  const auto& modules = fil_module_list();
  if (ctx && bytes && whole > 0 && ctx->run_mask) {
    for (uint64_t mask = ctx->run_mask; mask; mask &= mask - 1) {
      const size_t i = size_t(__builtin_ctzll(mask));
      if (i >= modules.size()) break;
      modules[i]->match_run(modules[i], bytes, whole, position);
    }
  }
  if (!ctx || !bytes) return;
  ctx->offered_run = bytes;
  ctx->offered_run_length = length > 0 ? length : 0;
  for (int32_t off = 0; off + kBlock <= length; off += kBlock) {
    const uint8_t* block = bytes + off;
    if (!all_zeros_512(block)) {
      match_block(ctx, modules, block, kBlock, position + off);
    } else {
      ++ctx->zero_sectors;
      if (ctx->zero_call_mask) match_block(ctx, modules, block, kBlock, position + off, true);
    }
  }
  // The caller's buffer is not this context's to point into once the call is over.
  ctx->offered_run = nullptr;
  ctx->offered_run_length = 0;
}

span* cbr_current_span(FsContext* fs) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx) return nullptr;
  ctx->current_handed_out = 1;
  return &ctx->current;
}

namespace {

// A file a module walked over sectors the drive failed to give holds zeros there, not its
// own bytes, whichever module walked it: it is kept damaged, so that its recovery names the
// ranges, never whole under its plain name. A walk that stopped where it read into the damage
// (an unreadable sector between its end and where its reading got to, or, with no end mark
// found, within the sector after its end, where the next unit's header lies) stopped on the
// drive's damage, not at the file's end: the file takes in the unreadable run, so that what it
// keeps holds the sectors it lost and its recovery says so.
void keep_damage(FsContext* fs, span* s) {
  Media* media = fs ? fs->media : nullptr;
  if (!media || s->end <= s->start || (s->state & SPAN_STATE_PARSED) == 0) return;
  const int64_t size = media_get_size(media);
  constexpr int64_t kReadInto = int64_t(1) << 24;  // how far past its end a walk's reading counts
  const int64_t read_to = std::min({media_get_byte_pos(media), size, s->end + kReadInto});
  const int64_t next = (s->state & SPAN_STATE_COMPLETE) == 0 ? std::min<int64_t>(s->end + 512, size) : s->end;
  const int64_t looked = std::max(read_to, next);
  // A module that kept the file damaged itself has walked past the damage and said where the
  // file ends.
  if ((s->state & SPAN_STATE_DAMAGED) == 0 && looked > s->end &&
      media_range_unreadable(media, s->end, looked - s->end)) {
    int64_t at = s->end / 512 * 512;
    while (at < looked && !media_range_unreadable(media, at, 512)) at += 512;
    while (at < size && media_range_unreadable(media, at, 512)) at += 512;
    if (at > s->end) s->end = std::min(at, size);
  }
  if (!media_range_unreadable(media, s->start, s->end - s->start)) return;
  s->state = uint8_t((s->state & ~SPAN_STATE_COMPLETE) | SPAN_STATE_DAMAGED);
}

}  // namespace

void cbr_write_span(FsContext* fs) {
  CbrFsContext* ctx = cbr_context(fs);
  if (!ctx || !ctx->spans_writer) return;
  if (ctx->common.mode == 2) keep_damage(fs, &ctx->current);
  uint8_t record[kSpanRecordSize];
  span_pack(ctx->current, record);
  const int rc = file_write(ctx->spans_writer, record, kSpanRecordSize);
  if (rc != kSpanRecordSize) {
    add_error(engine_error::kCbrSpanWrite);
    log_error("Can't write span: %d", rc);
  }
  ++ctx->n_spans;
}

void cbr_end_matching(FsContext* fs) {
  for (FilModule* module : fil_module_list()) {
    if (module->end_matching) module->end_matching(module);
  }
  CbrFsContext* ctx = cbr_context(fs);
  if (ctx) file_free(&ctx->spans_writer);
}

void cbr_raise_fence(FsContext* fs, int64_t offset) {
  CbrFsContext* ctx = cbr_context(fs);
  if (ctx && offset > ctx->fence) ctx->fence = offset;
}

void cbr_set_fence(FsContext* fs, int64_t offset) {
  CbrFsContext* ctx = cbr_context(fs);
  if (ctx) ctx->fence = offset;
}

namespace {

int cbr_scan_finished_hook(FilModule* module) {
  if (module && module->scan) cbr_estimate_block_sizes(module->scan->cbr_fs);
  return 0;
}

}  // namespace
