/*
 * Keeps the process-wide list of modules and the installed framework table, and supplies the
 * behaviour for hooks that a module leaves null. A file passes through three stages that share the
 * framework's current span: matching fills in a started span, parsing reads it back and asks
 * find_end for the end, and naming turns the span's subtype into a file name in an output folder.
 * Subtypes carry the folder, limits and counters those stages use, and creating one needs a
 * framework table with out_folder_node already installed. Enabled flags and size limits are only
 * filled in by a settings reload, so default matching finds nothing before one has run.
 */
#include "backend/file_modules/file_module.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "backend/file_modules/module_settings.h"
#include "backend/file_modules/module_sources.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/settings_store.h"
#include "common/status.h"

namespace {

// The registry: appended to at engine start, read by every scan.
std::vector<FilModule*>& registry() {
  // A local static is built on first use, so a module may register at any point of program start
  // without depending on the order in which source files are initialised.
  static std::vector<FilModule*> modules;
  return modules;
}

// Without a framework this table holds only null entries, so the code below tests the entry it
// needs and not g_framework_installed.
fil_framework_ops g_framework{};
bool g_framework_installed = false;

// Display variables of subtype counters: kind 6 ("starts" counters of the statistics).
constexpr int16_t kStartsVarKind = 6;
constexpr int kNameBufferSize = 256;
// A span needs this many points to bound the file before it.
constexpr int16_t kStrongStartPoints = 32;

// Copies exactly length characters, so the source range need not end in a NUL. The result comes
// from malloc and must go back through free, as free_subtype does.
char* dup_range(const char* text, size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Also used on half-built records, where some strings are still null. The out_node and starts
// pointers are not released here because the record does not own them.
void free_subtype(fil_subtype* subtype) {
  if (!subtype) return;
  std::free(subtype->folder);
  std::free(subtype->base);
  std::free(subtype->ext);
  delete subtype;
}

Media* module_media(const FilModule* module) {
  return module && module->scan ? module->scan->media : nullptr;
}

FsContext* module_cbr(const FilModule* module) {
  return module && module->scan ? module->scan->cbr_fs : nullptr;
}

// Callers edit the returned span in place and then call write_span, which takes no span argument
// and works from the context alone.
span* current_span(FsContext* cbr) {
  return g_framework.current_span && cbr ? g_framework.current_span(cbr) : nullptr;
}

void write_span(FsContext* cbr) {
  if (g_framework.write_span && cbr) g_framework.write_span(cbr);
}

// The starts pointer stays null until a settings reload has attached a display counter; starts
// seen before that are not counted.
void count_subtype_start(FilModule* module, int32_t number) {
  fil_subtype* subtype = fil_module_find_subtype(module, number);
  if (subtype && subtype->starts) ++*subtype->starts;
}

// Gives an array meant for records of `size` bytes that element size when it is still
// empty; false when it already holds elements of another size.
bool array_holds(DynArray* array, int32_t size) {
  if (!array) return false;
  if (array->count == 0) array->elem_size = size;
  return array->elem_size == size;
}

void append_pattern(DynArray* patterns, const char* text) {
  // Zero-filled so that the bytes after the NUL are defined too, as the element is pushed as a
  // whole 16-byte record.
  char element[kFilExtensionPatternSize] = {};
  std::snprintf(element, sizeof element, "%s", text);
  dynarray_push(patterns, element);
}

// a + b for non-negative b, saturating at INT64_MAX.
int64_t add_saturating(int64_t a, int64_t b) {
  // Compares by subtraction because INT64_MAX - b cannot overflow for positive b, while computing
  // a + b first could, which is undefined for signed integers.
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  return a + b;
}

} // namespace

FilModule::~FilModule() {
  for (fil_subtype* subtype : subtypes) free_subtype(subtype);
  subtypes.clear();
  dynarray_release(&paths);
}

void fm_id_text(uint32_t fm_id, char out[5]) {
  out[0] = char(fm_id >> 24);
  out[1] = char(fm_id >> 16);
  out[2] = char(fm_id >> 8);
  out[3] = char(fm_id);
  out[4] = '\0';
}

void fil_module_set_framework(const fil_framework_ops* ops) {
  // The table is copied, so the caller's struct may go away afterwards. Null puts back a table of
  // null entries.
  g_framework = ops ? *ops : fil_framework_ops{};
  g_framework_installed = ops != nullptr;
  // Paths are registered through the framework as settings nodes are found.
  fm_settings_changed();
}

const fil_framework_ops* fil_module_framework() {
  return g_framework_installed ? &g_framework : nullptr;
}

// ---- Registry ----

void fil_module_register(FilModule* module, uint32_t fm_id) {
  if (!module) return;
  module->fm_id = fm_id;
  // From here on the list owns the record, and fil_module_unregister_all deletes it. Duplicate
  // codes are not checked here; fil_module_new does that beforehand through fil_module_check_new.
  registry().push_back(module);
}

FilModule* fil_module_find(uint32_t fm_id) {
  for (FilModule* module : registry()) {
    if (module->fm_id == fm_id) return module;
  }
  return nullptr;
}

const std::vector<FilModule*>& fil_module_list() { return registry(); }

void fil_module_unregister_all() {
  std::vector<FilModule*> modules;
  // The list is emptied before the first delete, so a destructor that looks up a module finds
  // nothing instead of a pointer to a deleted record.
  modules.swap(registry());
  for (FilModule* module : modules) delete module;
}

// ---- Subtypes ----

fil_subtype* fil_module_find_subtype(const FilModule* module, int32_t number) {
  if (!module) return nullptr;
  for (fil_subtype* subtype : module->subtypes) {
    if (subtype->number == number) return subtype;
  }
  return nullptr;
}

int64_t fil_subtype_max_file_size(const fil_subtype* subtype) {
  return subtype ? subtype->max_file_size : 0;
}

int32_t fil_subtype_enabled(const fil_subtype* subtype) { return subtype ? subtype->enabled : 0; }

int32_t fil_subtype_min_image_dim(const fil_subtype* subtype) {
  // The default decides whether the setting exists. When it is set back to 0, a reload no longer
  // touches min_image_dim, and this test keeps the old value from being returned.
  return subtype && subtype->min_image_dim_default != 0 ? subtype->min_image_dim : 0;
}

void fil_subtype_set_min_image_dim(fil_subtype* subtype, int32_t value) {
  if (!subtype) return;
  // Must be stored before the reload, which reads the setting only for a positive default.
  subtype->min_image_dim_default = value;
  fil_module_reload_settings(subtype->owner);
}

fil_subtype* fil_module_add_subtype(FilModule* module, int32_t number, const char* templ,
                                    int64_t max_file_size_default) {
  // The number is the low half of the path-registry key and the span's 16-bit subtype.
  if (!module || !templ || number < 0 || number > 0xFFFF) return nullptr;
  if (fil_module_find_subtype(module, number)) return nullptr;
  // Output folders and settings sections follow the user-interface language; the shared
  // buffer of localize_path is copied before anything else can use it.
  const std::string localized = localize_path(templ);
  templ = localized.c_str();
  const char* slash = std::strrchr(templ, '/');
  // Refuses a template without a slash and one like "/A.aiff", whose folder would be empty.
  if (!slash || slash == templ) return nullptr;
  const char* file = slash + 1;
  // Searched in the file part only, so a dot in a folder name does not count. The last dot wins:
  // "a.tar.gz" gives base "a.tar" and extension "gz".
  const char* dot = std::strrchr(file, '.');
  const size_t base_length = dot ? size_t(dot - file) : std::strlen(file);

  fil_subtype* subtype = new fil_subtype;
  subtype->number = number;
  subtype->owner = module;
  subtype->max_file_size_default = max_file_size_default;
  subtype->folder = dup_range(templ, size_t(slash - templ));
  subtype->base = dup_range(file, base_length);
  // Without a dot the extension is an allocated empty string, so a null ext means a failed
  // allocation.
  subtype->ext = dot ? dup_range(dot + 1, std::strlen(dot + 1)) : dup_range("", 0);
  if (!subtype->folder || !subtype->base || !subtype->ext) {
    free_subtype(subtype);
    return nullptr;
  }
  // The node is obtained before the record joins the module, so a failure leaves the module's
  // subtype list unchanged.
  subtype->out_node =
      g_framework.out_folder_node ? g_framework.out_folder_node(subtype->folder) : nullptr;
  if (!subtype->out_node) {
    free_subtype(subtype);
    return nullptr;
  }
  module->subtypes.push_back(subtype);
  if (g_framework.path_register) {
    // The code is widened before the shift, as 32 bits would lose its upper half. Code 0x6A706567
    // with number 2 gives 0x6A7065670002.
    const int64_t key = int64_t(uint64_t(module->fm_id) << 16 | uint64_t(number));
    g_framework.path_register(subtype->folder, key, 1);
  }
  return subtype;
}

// ---- Default hooks ----

int fil_module_match(FilModule* module, const uint8_t* block, int length, int64_t position) {
  if (!module) return 0;
  // A module's own hook replaces everything below, including the enabled test, the span record and
  // the start count.
  if (module->match) return module->match(module, block, length, position);
  Media* media = module_media(module);
  if (module->fs_context_init || !module->enabled || !media || !module->match_start) return 0;
  const uint32_t score = module->match_start(module, block, length);
  if (!fil_score_matches(score)) return 0;
  FsContext* cbr = module_cbr(module);
  if (span* s = current_span(cbr)) {
    s->state = SPAN_STATE_STARTED;
    s->start = position;
    // An end equal to the start marks a span of which only the start is known; parsing fills in
    // the real end.
    s->end = s->start;
    s->fm_id = module->fm_id;
    // Read after match_start has run, so a hook that recognises several kinds can choose one by
    // setting module->subtype.
    s->subtype = module->subtype;
    s->score = score;
    write_span(cbr);
  }
  count_subtype_start(module, module->subtype);
  return 1;
}

// Works on the current span in place. Returns 2 when there is no find_end, no media, no current
// span or the seek fails. A nonzero result of find_end is passed on without writing the span,
// although its fields have already been changed by then.
int fil_module_parse(FilModule* module) {
  if (!module) return 2;
  if (module->parse) return module->parse(module);
  Media* media = module_media(module);
  if (!module->find_end || !media) return 2;
  FsContext* cbr = module_cbr(module);
  span* s = current_span(cbr);
  if (!s) return 2;
  if (media_seek(media, s->start) != 0) return 2;
  // Takes the position the media reports after the seek, so the span start agrees with where
  // find_end begins reading.
  s->start = media_get_byte_pos(media);
  s->end = 0;
  s->fm_id = module->fm_id;
  // Hands find_end the subtype chosen while matching. The hook may settle on another one, which is
  // copied back into the span below.
  module->subtype = s->subtype;
  s->state = SPAN_STATE_STARTED | SPAN_STATE_PARSED;
  // The hook gets the address of the span's start and can move it.
  const int result = module->find_end(module, media, cbr, &s->start);
  if (result != 0) return result;
  // On success find_end must have left the exclusive end in module->end; its return value only
  // tells success from failure.
  s->end = module->end;
  s->subtype = module->subtype;
  write_span(cbr);
  count_subtype_start(module, module->subtype);
  return 0;
}

int fil_module_name_file(FilModule* module, span* s) {
  if (!module || !s) return 0;
  if (module->name_file) return module->name_file(module, s);
  fil_subtype* subtype = fil_module_find_subtype(module, s->subtype);
  if (!subtype || !subtype->out_node) return 0;
  const char* sequence =
      g_framework.out_seq_text ? g_framework.out_seq_text(subtype->out_node) : "";
  if (!sequence) sequence = "";
  char name[kNameBufferSize] = {};
  // An empty extension becomes null, so make_name and the default name below have a single case
  // for "no extension".
  const char* ext = subtype->ext && subtype->ext[0] ? subtype->ext : nullptr;
  bool named = false;
  if (module->make_name) {
    const int result = module->make_name(module, subtype, module_cbr(module), s, name,
                                         kNameBufferSize, subtype->base, sequence, ext);
    name[kNameBufferSize - 1] = '\0';
    // A failing hook or an empty name falls back to base, sequence and extension: "A", "00001" and
    // "aiff" give "A00001.aiff".
    named = result == 0 && name[0] != '\0';
  }
  if (!named) {
    if (ext) {
      std::snprintf(name, sizeof name, "%s%s.%s", subtype->base, sequence, ext);
    } else {
      std::snprintf(name, sizeof name, "%s%s", subtype->base, sequence);
    }
  }
  if (g_framework.out_add_file) g_framework.out_add_file(subtype->out_node, name, s);
  return 0;
}

void fil_module_reset(FilModule* module) {
  if (!module) return;
  // The counters are cleared for every module, and the module's own reset hook runs in addition to
  // this, not instead of it.
  if (module->starts) *module->starts = 0;
  for (fil_subtype* subtype : module->subtypes) {
    if (subtype->starts) *subtype->starts = 0;
  }
  if (module->reset) module->reset(module);
}

int fil_module_reload_settings(FilModule* module) {
  if (!module) return status::kFailed;
  if (module->reload_settings) return module->reload_settings(module);
  // Starts at 0 and is raised by the first enabled subtype, so a module with all its subtypes
  // switched off, or with none, ends up disabled.
  module->enabled = 0;
  const std::string group = NVLocalizedString("Reconstructed Files").c_str();
  for (fil_subtype* subtype : module->subtypes) {
    fm_node* node = fm_module_node(subtype->folder);
    // The title is the last folder component, "AIFF" for "Audio/AIFF". It also names the display
    // counter.
    const char* title = std::strrchr(subtype->folder, '/');
    title = title ? title + 1 : subtype->folder;
    fm_node_set_title(node, title);
    find_add_display_var(title, kStartsVarKind, group.c_str(), "%u", &subtype->starts);
    subtype->enabled = int32_t(fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT));
    subtype->max_file_size = fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE,
                                             subtype->max_file_size_default, FM_GET_DEFAULT_SET);
    if (subtype->min_image_dim_default > 0) {
      subtype->min_image_dim = int32_t(fm_prop_get_int(node, FM_DESC_MIN_IMAGE_DIM,
                                                       subtype->min_image_dim_default,
                                                       FM_GET_DEFAULT_SET));
    }
    if (subtype->enabled) module->enabled = 1;
  }
  return status::kOk;
}

void fil_module_report_starts(FilModule* module, DynArray* list, int flags) {
  if (!module) return;
  if (module->report) {
    module->report(module, list, flags);
    return;
  }
  if (!array_holds(list, int32_t(sizeof(fil_start_count)))) return;
  for (fil_subtype* subtype : module->subtypes) {
    // Subtypes without a counter or without starts are left out, so the list holds only what was
    // found.
    if (!subtype->starts || *subtype->starts == 0) continue;
    const fil_start_count item{module, subtype->number, int32_t(*subtype->starts)};
    dynarray_push(list, &item);
  }
}

// Has the signature of the report hook, and the reset below that of the reset hook, so a module
// can install both directly. The count is filed under subtype 0.
void fil_module_report_module_starts(FilModule* module, DynArray* list, int flags) {
  if (!module || !module->starts || *module->starts == 0) return;
  if (!array_holds(list, int32_t(sizeof(fil_start_count)))) return;
  const fil_start_count item{module, 0, int32_t(*module->starts)};
  dynarray_push(list, &item);
}

int fil_module_reset_module_starts(FilModule* module) {
  if (module && module->starts) *module->starts = 0;
  return 0;
}

void fil_module_list_extensions(FilModule* module, const fil_start_count* item,
                                DynArray* patterns) {
  if (!module) return;
  if (module->list_extensions) {
    // The hook is not given the module, so item must carry it. The default below ignores item and
    // lists every subtype.
    module->list_extensions(item, patterns);
    return;
  }
  if (!array_holds(patterns, kFilExtensionPatternSize)) return;
  for (const fil_subtype* subtype : module->subtypes) {
    if (!subtype->ext || !subtype->ext[0]) continue;
    // An extension whose pattern does not fit an element is left out, not cut into another.
    char pattern[kFilExtensionPatternSize];
    const int length = std::snprintf(pattern, sizeof pattern, "*.%s", subtype->ext);
    // snprintf returns the length the full text needs. An extension of 13 characters just fits
    // with "*." and the NUL; one of 14 is skipped.
    if (length < 0 || length >= int(sizeof pattern)) continue;
    // Each extension is listed in lower and in upper case, "*.jpg" and "*.JPG", but not in mixed
    // case. The cast keeps bytes above 127 from reaching tolower as negative values, which is
    // undefined.
    for (char* c = pattern; *c; ++c) *c = char(std::tolower(uint8_t(*c)));
    append_pattern(patterns, pattern);
    for (char* c = pattern; *c; ++c) *c = char(std::toupper(uint8_t(*c)));
    append_pattern(patterns, pattern);
  }
}

DynArray* fil_module_all_extensions() {
  DynArray* patterns = dynarray_new(0, 0);
  if (!patterns) return nullptr;
  patterns->elem_size = kFilExtensionPatternSize;
  for (FilModule* module : registry()) {
    // Subtype -1: every file type of the module (a module with one item per type, like the
    // generic definitions, lists them all).
    const fil_start_count item{module, -1, 0};
    fil_module_list_extensions(module, &item, patterns);
  }
  return patterns;
}

int fil_module_identify(FilModule* module, const uint8_t* data, int length, DynArray* results) {
  if (!module || !data || !results) return status::kFailed;
  // Runs on every call, so the module's state from an earlier use does not survive an
  // identification.
  if (module->prepare) module->prepare(module);
  if (module->identify) {
    module->identify(module, data, length, results);
    return 1;
  }
  if (!module->match_start) {
    char code[5];
    fm_id_text(module->fm_id, code);
    std::fprintf(stderr, "No match_start implementation for %s.\n", code);
    return 1;
  }
  const uint32_t score = module->match_start(module, data, length);
  // A disabled module is still reported, marked by its flag. If module->subtype names no known
  // subtype, the result has an empty folder.
  if (fil_score_points(score) > 0 && array_holds(results, int32_t(sizeof(fil_identify_result)))) {
    fil_identify_result result;
    const fil_subtype* subtype = fil_module_find_subtype(module, module->subtype);
    if (subtype) std::snprintf(result.folder, sizeof result.folder, "%s", subtype->folder);
    result.flags = module->enabled ? 0 : FIL_IDENTIFY_DISABLED;
    dynarray_push(results, &result);
  }
  return 1;
}

int fil_module_identify_range(FilModule* module, Media* media, DynArray* results,
                              const uint8_t* data, int length) {
  if (!module || !module->identify) return 0;
  if (!data || !results) return 0;
  // Each step leaves more than 512 bytes to look at: 2,048 bytes are tried at 0, 512 and 1,024 but
  // not at 1,536. With 512 bytes or fewer the loop does not run, and the result is still 1.
  for (int64_t offset = 0; offset < int64_t(length) - 512; offset += 512) {
    const int32_t before = results->count;
    module->identify(module, data + offset, int(length - offset), results);
    // A hit shows only as a grown list, since the hook's return value is not used. The first
    // offset that adds a result ends the search.
    if (results->count > before) break;
  }
  return 1;
}

int64_t fil_module_max_end(FilModule* module, Media* media, FsContext* cbr, int32_t subtype) {
  // Offsets of found files count from the media's start, so the end of its readable range
  // is its size, not the stop offset on the underlying device.
  int64_t limit = media_get_size(media);
  if (!module) return limit;
  const fil_subtype* record = fil_module_find_subtype(module, subtype);
  if (record && record->max_file_size > 0) {
    // With start 1,000 and a limit of 500, the end is 1,500 on a medium of 5,000 bytes and 1,200
    // on one of 1,200 bytes.
    const int64_t end = add_saturating(module->start, record->max_file_size);
    if (end < limit) limit = end;
  }
  if (g_framework.next_start && cbr) {
    // The limit passed in is already narrowed, so the search need not go past it. The module's own
    // paths are handed over as exclusions.
    const span* next = g_framework.next_start(cbr, module->paths, module->start, limit,
                                              kStrongStartPoints, nullptr);
    if (next && next->start < limit) limit = next->start;
  }
  return limit;
}

// ---- Module initialisation ----

void fil_module_check_new(uint32_t fm_id) {
  // A normal return means the code is free. fil_module_new calls this before it allocates, so the
  // throw leaves no record behind.
  if (!fil_module_find(fm_id)) return;
  char code[5];
  fm_id_text(fm_id, code);
  log_error("%s: Existing module with id \"%s\"", "fil_module_new", code);
  throw std::runtime_error("fil_module_new");
}

fil_subtype* fil_module_add_subtype_or_throw(FilModule* module, int32_t number, const char* templ,
                                             int64_t max_file_size_default, const char* row) {
  fil_subtype* subtype = fil_module_add_subtype(module, number, templ, max_file_size_default);
  if (!subtype) throw std::runtime_error(std::string(row ? row : "") + "_init");
  return subtype;
}

bool cbr_init_fms(const fil_module_init_row* rows, size_t count) {
  // A null table counts as empty and succeeds.
  for (size_t i = 0; rows && i < count; ++i) {
    if (!rows[i].init) continue;
    try {
      rows[i].init();
    } catch (const std::exception& e) {
      log_error("%s: %s exception", "cbr_init_fms", e.what());
      // Modules registered by the earlier rows stay in the list; nothing is rolled back.
      return false;
    }
  }
  return true;
}

bool fil_modules_init(const fil_module_init_steps* steps) {
  fm_builtin_source_open();
  if (!steps) return false;
  if (steps->fs_categories_init) steps->fs_categories_init();
  // Runs before the rows because a module's place in the list is its bit in the first-bytes table,
  // and the reconstructed-files module has to take index 0.
  if (steps->cbr_init) steps->cbr_init();
  prefs_batch_begin();
  const bool ok = cbr_init_fms(steps->rows, steps->count);
  if (ok) fm_scanning_prefs_init();
  // The batch ends whatever happened, so the defaults written so far reach the file.
  prefs_batch_end();
  // Left until all modules are registered and the batch is closed. This reload gives the subtypes
  // their enabled flags, limits and counters.
  if (ok) fm_reload_all_settings("PrefsChanged", nullptr, nullptr);
  return ok;
}
