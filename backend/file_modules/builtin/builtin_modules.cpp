// The table of built-in modules and the steps the first-style modules share.
#include "backend/file_modules/builtin/builtin_modules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "backend/file_modules/builtin/bounded_walk.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/output_naming.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/progress.h"

namespace {

// Rows in their fixed order; a null init registers nothing (not built yet, or "pdf").
const fil_module_init_row kRows[] = {
    {"acad", acad_init},    {"aiff", aiff_init},   {"arri", arri_init},     {"au", au_init},
    {"bpl", bpl_init},     {"chm", chm_init},    {"crw", crw_init},      {"dmg", dmg_init},
    {"dpx", dpx_init},     {"dv", dv_init},     {"eml", eml_init},     {"emlx", emlx_init},
    {"endb", endb_init},    {"etc", etc_init},    {"gif", gif_init},     {"ico", ico_init},
    {"indd", indd_init},    {"iphoto6", iphoto6_init}, {"jpeg", jpeg_init},  {"logicx", logicx_init},
    {"m2ts", m2ts_init},    {"misc", misc_init},   {"mp3", mp3_init},     {"mpeg", mpeg_init},
    {"mrw", mrw_init},     {"mxf", mxf_init},    {"nfs", nfs_init},      {"ogg", ogg_init},
    {"ole", ole_init},    {"panorama", panorama_init}, {"pdf", nullptr},    {"pef", pef_init},
    {"pict", pict_init},    {"pkzip", pkzip_init}, {"png", png_init},     {"psd", psd_init},
    {"pxm", pxm_init},     {"qbw", qbw_init},    {"qceph", qceph_init},    {"qt", qt_init},
    {"r3d", r3d_init},     {"raf", raf_init},    {"riff", riff_init},   {"rsrc", rsrc_init},
    {"sit", sit_init},     {"sqlt", sqlt_init}, {"text", text_init},   {"tiff", tiff_init},
    {"wmf", wmf_init},     {"x3f", x3f_init},    {"xar", xar_init},      {"xcf", xcf_init},
    {"xml", xml_init},     {"zip", zip_init},
    // Video containers added after the fixed table: appended, so the rows above keep their places.
    {"flv", flv_init},     {"mkv", mkv_init},
};
static_assert(sizeof kRows / sizeof kRows[0] == 56);

}  // namespace

const fil_module_init_row* fm_builtin_module_rows(size_t* count) {
  if (count) *count = sizeof kRows / sizeof kRows[0];
  return kRows;
}

bool fm_builtin_modules_init() {
  size_t count = 0;
  const fil_module_init_row* rows = fm_builtin_module_rows(&count);
  fil_module_init_steps steps{nullptr, cbr_init, rows, count};
  return fil_modules_init(&steps);
}

// ---- Shared steps ----

fm_node* fm_builtin_settings_node(const char* path, const char* title) {
  // Every scan's preparation asks for the same nodes again. Finding one means translating
  // its path, walking the tree and registering the path: the answers are kept while the
  // settings count stands still (a node freed, a source or the path registry changed all
  // move it), and kept with the count they were found at.
  std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
  static auto& found = *new std::unordered_map<std::string, fm_node*>();
  static uint64_t foundAt = 0;
  const std::string key = path ? path : "";
  if (foundAt != fm_settings_generation()) found.clear();
  if (const auto hit = found.find(key); hit != found.end()) return hit->second;
  const std::string localized = localize_path(path);
  fm_node* node = fm_module_node(localized.c_str());
  if (node && !node->title && title) fm_node_set_title(node, title);
  if (foundAt != fm_settings_generation()) {
    found.clear();
    foundAt = fm_settings_generation();
  }
  if (node) found.emplace(key, node);
  return node;
}

void fm_builtin_bind_starts(FilModule* module, const char* name, const char* format) {
  if (!module) return;
  find_add_display_var(name, 6, cbr_display_name(), format, &module->starts);
}

fm_out_node* fm_builtin_out_node(fm_out_node* category, const char* folder) {
  return fm_out_child(category, localize_path(folder));
}

int fm_builtin_record_start(FilModule* module, uint32_t score, int64_t position) {
  FsContext* cbr = fm_module_cbr(module);
  span* s = cbr_current_span(cbr);
  if (s) {
    s->state = SPAN_STATE_STARTED;
    s->start = position;
    s->end = s->start;
    s->fm_id = module->fm_id;
    s->subtype = module->subtype;
    s->score = score;
    cbr_write_span(cbr);
  }
  if (module->starts) ++*module->starts;
  return 1;
}

int fm_builtin_identify(FilModule* module, uint32_t score, const char* folder, DynArray* results) {
  if (!module || !results || !fil_score_matches(score)) return 1;
  if (results->count == 0) results->elem_size = int32_t(sizeof(fil_identify_result));
  if (results->elem_size != int32_t(sizeof(fil_identify_result))) return 1;
  fil_identify_result result;
  std::snprintf(result.folder, sizeof result.folder, "%.255s", localize_path(folder));
  result.flags = module->enabled ? 0 : FIL_IDENTIFY_DISABLED;
  dynarray_push(results, &result);
  return 1;
}

void fm_builtin_list_patterns(DynArray* patterns, const char* const* list) {
  if (!patterns) return;
  if (patterns->count == 0) patterns->elem_size = kFilExtensionPatternSize;
  if (patterns->elem_size != kFilExtensionPatternSize) return;
  for (; *list; ++list) {
    char element[kFilExtensionPatternSize] = {};
    std::snprintf(element, sizeof element, "%s", *list);
    dynarray_push(patterns, element);
  }
}

int fm_builtin_prepare_reset(FilModule* module) {
  if (module && module->starts) *module->starts = 0;
  return 0;
}

int fm_builtin_parse_open(FilModule* module, Media** media, FsContext** cbr, span** s) {
  *media = fm_module_media(module);
  *cbr = fm_module_cbr(module);
  *s = cbr_current_span(*cbr);
  if (!*media || !*s) return 2;
  const int rc = media_seek(*media, (*s)->start);
  if (rc != 0) return rc;
  (*s)->start = media_get_byte_pos(*media);
  (*s)->end = 0;
  (*s)->fm_id = module->fm_id;
  (*s)->subtype = 0;
  (*s)->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  return 0;
}

int fm_builtin_parse(FilModule* module, fm_builtin_find_end_fn find_end) {
  Media* media = nullptr;
  FsContext* cbr = nullptr;
  span* s = nullptr;
  const int rc = fm_builtin_parse_open(module, &media, &cbr, &s);
  if (rc != 0) return rc;
  module->start = s->start;
  const int result = find_end(module, media, cbr);
  if (result != 0) return result;
  s->end = module->end;
  s->subtype = module->subtype;
  cbr_write_span(cbr);
  if (module->starts) ++*module->starts;
  return 0;
}

int fm_builtin_name_file(fm_out_node* out, const char* extension, span* s) {
  char name[64];
  std::snprintf(name, sizeof name, "M%s.%s", fm_out_node_seq_text(out), extension);
  return fm_out_add_file(out, name, s);
}

void fm_builtin_reset_counters(uint32_t* const* counters, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (counters[i]) *counters[i] = 0;
}

void fm_builtin_report_counters(FilModule* module, uint32_t* const* counters, size_t count,
                                DynArray* list) {
  int64_t sum = 0;
  for (size_t i = 0; i < count; ++i)
    if (counters[i]) sum += *counters[i];
  if (!list || sum == 0) return;
  if (list->count == 0) list->elem_size = int32_t(sizeof(fil_start_count));
  if (list->elem_size != int32_t(sizeof(fil_start_count))) return;
  const fil_start_count item{module, 0, int32_t(std::min<int64_t>(sum, INT32_MAX))};
  dynarray_push(list, &item);
}

// ---- Bounded media reads ----

int fm_read(Media* media, void* buffer, int32_t n) {
  if (n <= 0) return 0;
  const int rc = media_read(media, buffer, n);
  if (rc == n) return 0;
  return rc < 0 ? rc : -34;
}

int fm_skip(Media* media, int64_t delta) {
  const int64_t pos = media_get_byte_pos(media);
  if (pos < 0) return -1;
  if (delta > 0 && pos > INT64_MAX - delta) return -18;
  if (pos + delta < 0 || pos + delta >= media_get_size(media)) return -18;
  return media_seek(media, pos + delta);
}

bool fm_unreadable(Media* media, int64_t position, int64_t length) {
  return media_range_unreadable(media, position, length);
}

int64_t fm_unreadable_end(Media* media, int64_t position, int64_t length, int64_t limit) {
  if (position < 0 || position >= limit) return position;
  // A range that begins readable and runs into the damage (a header across a bad sector)
  // is as cut as one that begins in it.
  const int64_t stop = std::min(limit, fm_add_clamped(position, std::max<int64_t>(length, 1)));
  int64_t at = position / 512 * 512;
  while (at < stop && !media_range_unreadable(media, at, 512)) at += 512;
  if (at >= stop) return position;
  while (at < limit && media_range_unreadable(media, at, 512)) at += 512;
  return std::min(std::max(at, position), limit);
}

int fm_consume(Media* media, int64_t n, fm_consume_fn callback, void* context) {
  while (n > 0) {
    if (progress_cancel_requested()) return -5;
    const int32_t want = n < kMediaMaxRequest ? int32_t(n) : kMediaMaxRequest;
    const uint8_t* data = nullptr;
    int32_t count = 0;
    // The reader hands out the bytes at the read position.
    const int64_t position = media_get_byte_pos(media);
    // Past what a scan ended early read of a failing drive the reader hands out zeros that
    // no walk should take for data: the walk ends there, as at the end of the medium.
    if (media_past_reach(media, position)) return -34;
    if (media_get_bytes(media, &data, want, &count) != 0 || count <= 0) return -34;
    if (callback && !callback(data, count, position, context)) return 1;
    n -= count;
  }
  return 0;
}
