#pragma once
// File modules: the record of one family of file types and the global module registry.
//
// A file module recognises the first block of a file, finds where the file ends, names it
// and files it into a category folder of the reconstructed-files tree. Every module (the
// file-type modules, the six file-system modules and the deep-scan module itself) is one
// FilModule whose C function pointers are its hooks; a null hook falls back to the
// framework default below. The registry is one list whose order is fixed at engine start:
// a module's index in it is its bit in the deep scan's first-bytes table, so the list is
// never reordered or shrunk while the engine runs.
//
// Two styles of module exist. The first supplies most hooks itself and keeps module-wide
// limits (max_file_size, min_image_dim, starts). The second supplies only match_start,
// find_end, start_filter and perhaps make_name, declares its output kinds with
// fil_module_add_subtype and leaves the rest to the defaults.
//
// The defaults that record spans, name files or register output paths reach the deep-scan
// framework (output naming tree, path registry, span files) through the table installed
// with fil_module_set_framework; without it those steps do nothing (matching records
// nothing, subtypes cannot be created).
//
// C-style, int status codes. Hooks run on the engine worker thread of the scan or on the
// thread that posts "PrefsChanged"; the registry itself takes no lock.
#include <cstddef>
#include <cstdint>
#include <vector>

struct DynArray;
struct FilModule;
struct FsContext;
struct Media;
struct ScanContext;
struct fm_node;
struct fm_out_node;
struct fil_subtype;

// ---- Four-character codes ----

// 'jpeg' as 0x6A706567: the first character in the most significant byte.
constexpr uint32_t fm_code(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 |
         uint32_t(uint8_t(text[2])) << 8 | uint32_t(uint8_t(text[3]));
}
// The code as text for messages: its four bytes most significant first and a NUL.
void fm_id_text(uint32_t fm_id, char out[5]);

// ---- Packed scores ----
// High 16 bits the maximum points, low 16 bits the points; the low half read as int16 <= 0
// is no match (so 0x8000 and above count as no match).
constexpr uint32_t fil_score(uint16_t points, uint16_t maximum) {
  return uint32_t(maximum) << 16 | points;
}
constexpr int16_t fil_score_points(uint32_t score) { return int16_t(uint16_t(score & 0xFFFF)); }
constexpr uint16_t fil_score_maximum(uint32_t score) { return uint16_t(score >> 16); }
constexpr bool fil_score_matches(uint32_t score) { return fil_score_points(score) > 0; }

// ---- Span record ----
// One recorded file start (after matching) or parsed file (after parsing); the 56-byte
// little-endian file form is written field by field by the span files' code.
struct span {
  int64_t start = 0;       // media offset of the file's first byte
  int64_t end = 0;         // just past the last byte; equal to start when only the start is known
  uint32_t fm_id = 0;      // module that recorded it
  uint8_t state = 0;       // SPAN_STATE_* bits
  uint8_t reserved0 = 0;
  uint16_t subtype = 0;
  uint32_t score = 0;      // packed score of match_start
  uint32_t type = 0;       // four-character file type code for the catalog, 0 = none
  uint32_t creator = 0;    // four-character creator code for the catalog, 0 = none
  uint32_t reserved1 = 0;
  uint32_t words[4] = {};  // read only by the recording module's naming
};
constexpr uint8_t SPAN_STATE_STARTED = 1;
constexpr uint8_t SPAN_STATE_COMPLETE = 2;
constexpr uint8_t SPAN_STATE_PARSED = 4;
constexpr uint8_t SPAN_STATE_DAMAGED = 8;

// ---- Records exchanged by the hooks ----

// One module's (or subtype's) start count, for statistics and extension lists.
struct fil_start_count {
  FilModule* module = nullptr;
  int32_t subtype = 0;
  int32_t starts = 0;
};

// One identification of sample data (Typesmith).
constexpr size_t kFilIdentifyFolderSize = 256;
constexpr int32_t FIL_IDENTIFY_DISABLED = 1;  // flags bit 0: the module is disabled
struct fil_identify_result {
  char folder[kFilIdentifyFolderSize] = {};  // output folder path, NUL-terminated
  int32_t flags = 0;
};

// Element size of the extension pattern lists ("*.jpg", at most 15 characters and a NUL).
constexpr int32_t kFilExtensionPatternSize = 16;

// ---- Hooks ----

using fil_fs_context_init_fn = int (*)(FilModule* module, FsContext* fs);
using fil_name_file_fn = int (*)(FilModule* module, span* s);
// position: the block's offset on the medium.
using fil_match_fn = int (*)(FilModule* module, const uint8_t* block, int length, int64_t position);
using fil_match_start_fn = uint32_t (*)(FilModule* module, const uint8_t* data, int length);
using fil_reset_fn = int (*)(FilModule* module);
using fil_parse_fn = int (*)(FilModule* module);
using fil_find_end_fn = int (*)(FilModule* module, Media* media, FsContext* cbr,
                                int64_t* span_start);
using fil_end_parsing_fn = int (*)(FilModule* module, int aborted);
using fil_scan_begin_fn = int (*)(FilModule* module);
using fil_prepare_fn = int (*)(FilModule* module);
using fil_end_matching_fn = int (*)(FilModule* module);
// allowed arrives filled with 1; the hook clears the values that cannot stand at position
// (0-7) of a file start.
using fil_start_filter_fn = void (*)(int position, uint8_t allowed[256]);
// The bytes of one read at position on the medium, whole 512-byte blocks: for a module that
// looks at every sector (a file system's structures) rather than at file starts, so that it
// takes a read at once instead of one call per block.
using fil_match_run_fn = void (*)(FilModule* module, const uint8_t* bytes, int32_t length,
                                  int64_t position);
// The few bytes a module's match needs before it parses anything, tested on a block of
// length bytes: false only for a block the match refuses whatever the module's state. It
// reads nothing but the block, so the deep scan asks it before setting up a call.
using fil_block_gate_fn = bool (*)(const uint8_t* block, int length);
// list: fil_start_count elements.
using fil_report_fn = void (*)(FilModule* module, DynArray* list, int flags);
// patterns: kFilExtensionPatternSize-byte elements.
using fil_list_extensions_fn = void (*)(const fil_start_count* item, DynArray* patterns);
using fil_scan_finished_fn = int (*)(FilModule* module);
// results: fil_identify_result elements.
using fil_identify_fn = int (*)(FilModule* module, const uint8_t* data, int length,
                                DynArray* results);
using fil_reload_settings_fn = int (*)(FilModule* module);
// 0 = use the name left in buffer (size bytes, 256).
using fil_make_name_fn = int (*)(FilModule* module, fil_subtype* subtype, FsContext* cbr, span* s,
                                 char* buffer, int size, const char* base, const char* sequence,
                                 const char* extension);

// ---- Records ----

// One output kind of a module.
struct fil_subtype {
  int32_t number = 0;               // unique within the module (0 for the first)
  char* folder = nullptr;           // output folder path of the template, "Audio/AIFF"
  char* base = nullptr;             // base name without extension, "A"
  char* ext = nullptr;              // extension without the dot; "" when none
  int64_t max_file_size = 0;        // current limit, from the settings
  int32_t enabled = 0;              // current flag, from the settings
  int64_t max_file_size_default = 0;
  uint32_t* starts = nullptr;       // display counter named after the folder's last component
  fm_out_node* out_node = nullptr;  // naming node of folder
  int32_t min_image_dim_default = 0;  // 0 = the subtype has no such setting
  int32_t min_image_dim = 0;
  FilModule* owner = nullptr;
};

struct FilModule {
  FilModule() = default;
  FilModule(const FilModule&) = delete;
  FilModule& operator=(const FilModule&) = delete;
  // Frees the subtype records and the path list; subclasses free their own state.
  virtual ~FilModule();

  uint32_t fm_id = 0;
  int32_t is_gfm = 0;      // the definition-text module 'gfm '
  int32_t is_fs = 0;       // a file-system module
  int32_t always_on = 0;   // exempt from the switch that turns built-in modules off
  // A sector of zeros records no start and leaves the module as it was, or the module
  // catches up on the sectors of zeros it was not offered (cbr_zero_sectors): the deep scan
  // then offers it none, as unused parts of a medium are zeros, often half of it. Read when
  // matching begins, after prepare.
  int32_t zero_inert = 0;

  // Hooks, in record order; null = absent.
  fil_fs_context_init_fn fs_context_init = nullptr;
  fil_name_file_fn name_file = nullptr;
  fil_match_fn match = nullptr;
  fil_match_start_fn match_start = nullptr;
  fil_reset_fn reset = nullptr;
  fil_parse_fn parse = nullptr;
  fil_find_end_fn find_end = nullptr;
  fil_end_parsing_fn end_parsing = nullptr;
  fil_scan_begin_fn scan_begin = nullptr;
  fil_prepare_fn prepare = nullptr;
  fil_end_matching_fn end_matching = nullptr;
  fil_start_filter_fn start_filter = nullptr;
  fil_report_fn report = nullptr;
  fil_list_extensions_fn list_extensions = nullptr;
  fil_scan_finished_fn scan_finished = nullptr;
  fil_identify_fn identify = nullptr;
  fil_reload_settings_fn reload_settings = nullptr;
  fil_make_name_fn make_name = nullptr;
  fil_match_run_fn match_run = nullptr;
  fil_block_gate_fn block_gate = nullptr;

  DynArray* paths = nullptr;  // path-registry entries, created on first use
  ScanContext* scan = nullptr;
  FsContext* fs_context = nullptr;  // own file-system context (file-system modules)
  int32_t fs_type = 0;  // 0 file types, 2 reconstructed files, 3..8 file systems
  int32_t enabled = 0;
  int64_t max_file_size = 0;
  int32_t min_image_dim = 0;
  int32_t min_file_size = 0;
  int32_t min_duration = 0;
  int32_t creator_code = 0;
  int32_t type_code = 0;
  int32_t perm_promote = 0;
  int32_t chown = 0;
  uint32_t* starts = nullptr;  // module-wide starts counter (a display variable)
  int64_t start = 0;    // media offset of the file being matched or parsed
  int64_t end = 0;      // end found by find_end (exclusive)
  int64_t capture = 0;  // the fence while matching, the span start while parsing
  uint16_t subtype = 0;
  std::vector<fil_subtype*> subtypes;  // in creation order
};

// ---- Deep-scan framework seam ----
// What the defaults need of the output naming tree, the path registry and the span files;
// installed by the deep-scan framework when it starts. Any entry may be null.
struct fil_framework_ops {
  // The naming node of a slash path below the output root, created as needed; null
  // while no naming tree exists.
  fm_out_node* (*out_folder_node)(const char* folder);
  // The node's next sequence text ("00001").
  const char* (*out_seq_text)(fm_out_node* node);
  // Adds a named file under the node with the current time.
  int (*out_add_file)(fm_out_node* node, const char* name, span* s);
  // Registers a path (flags bit 0: and its parents) under a key (0 = none).
  void (*path_register)(const char* path, int64_t key, int flags);
  // The current span of a reconstructed-files context and its writer.
  span* (*current_span)(FsContext* cbr);
  void (*write_span)(FsContext* cbr);
  // The first recorded span after `after` with at least min_points, before a nonzero
  // limit; null when none.
  const span* (*next_start)(FsContext* cbr, DynArray* exclusions, int64_t after, int64_t limit,
                            int16_t min_points, int64_t* last_seen);
};
// Copies the table (null uninstalls it).
void fil_module_set_framework(const fil_framework_ops* ops);
const fil_framework_ops* fil_module_framework();

// ---- Registry ----

// Stores the code in the record and appends the record to the list.
void fil_module_register(FilModule* module, uint32_t fm_id);
// The first module with the code in list order, or null.
FilModule* fil_module_find(uint32_t fm_id);
// The list in registration order.
const std::vector<FilModule*>& fil_module_list();
// Deletes every registered module and empties the list: for process teardown and tests.
void fil_module_unregister_all();

// ---- Subtypes ----

fil_subtype* fil_module_find_subtype(const FilModule* module, int32_t number);
int64_t fil_subtype_max_file_size(const fil_subtype* subtype);  // 0 for null
int32_t fil_subtype_enabled(const fil_subtype* subtype);        // 0 for null
// The current value when the subtype has a nonzero default, else 0.
int32_t fil_subtype_min_image_dim(const fil_subtype* subtype);
// Sets the default and reloads the owner's settings.
void fil_subtype_set_min_image_dim(fil_subtype* subtype, int32_t value);
// Declares an output kind from a template such as "Audio/AIFF/A.aiff": folder
// "Audio/AIFF", base "A", ext "aiff", the template's components translated for the user
// interface (localize_path) first. Null when the template has no folder part, when no
// naming tree exists, or when the number is already taken.
fil_subtype* fil_module_add_subtype(FilModule* module, int32_t number, const char* templ,
                                    int64_t max_file_size_default);

// ---- Default hooks ----
// Each calls the module's own hook when it has one and returns its result.

int fil_module_match(FilModule* module, const uint8_t* block, int length, int64_t position);
int fil_module_parse(FilModule* module);
int fil_module_name_file(FilModule* module, span* s);
void fil_module_reset(FilModule* module);
int fil_module_reload_settings(FilModule* module);
void fil_module_report_starts(FilModule* module, DynArray* list, int flags);
void fil_module_list_extensions(FilModule* module, const fil_start_count* item,
                                DynArray* patterns);
// A new array (freed with dynarray_free) of kFilExtensionPatternSize-byte patterns of every
// module in list order.
DynArray* fil_module_all_extensions();
// -1 for a null module, data or list; else 1.
int fil_module_identify(FilModule* module, const uint8_t* data, int length, DynArray* results);
// 1 when the module's identify hook ran, 0 otherwise.
int fil_module_identify_range(FilModule* module, Media* media, DynArray* results,
                              const uint8_t* data, int length);
// The least of the media's stop offset, start + the subtype's limit and the next strong
// recorded start (at least 32 points).
int64_t fil_module_max_end(FilModule* module, Media* media, FsContext* cbr, int32_t subtype);

// The shared report and reset of first-style modules (one module-wide counter).
void fil_module_report_module_starts(FilModule* module, DynArray* list, int flags);
int fil_module_reset_module_starts(FilModule* module);

// ---- Module initialisation ----

// One row of an init table: its name and the init, which may throw std::runtime_error.
struct fil_module_init_row {
  const char* name;
  void (*init)();  // null: the row registers nothing
};

// A second-style module's new record of class T, registered under the code. Throws
// std::runtime_error("fil_module_new") (after logging) when the code is already taken.
void fil_module_check_new(uint32_t fm_id);
template <class T>
T* fil_module_new(uint32_t fm_id) {
  fil_module_check_new(fm_id);
  T* module = new T();
  fil_module_register(module, fm_id);
  return module;
}
// A first-style module's record of class T: the one already registered under the code (a
// second init re-assigns its hooks), else a new one registered. Null when the registered
// record is not a T.
template <class T>
T* fil_module_find_or_new(uint32_t fm_id) {
  if (FilModule* existing = fil_module_find(fm_id)) return dynamic_cast<T*>(existing);
  T* module = new T();
  fil_module_register(module, fm_id);
  return module;
}
// fil_module_add_subtype that throws std::runtime_error(row + "_init") on failure.
fil_subtype* fil_module_add_subtype_or_throw(FilModule* module, int32_t number, const char* templ,
                                             int64_t max_file_size_default, const char* row);

// Runs the rows in order: on a std::exception logs "cbr_init_fms: <text> exception",
// skips the rest and returns false.
bool cbr_init_fms(const fil_module_init_row* rows, size_t count);

struct fil_module_init_steps {
  void (*fs_categories_init)();  // scanning categories of the file-system contexts
  void (*cbr_init)();            // registers the reconstructed-files module (index 0)
  const fil_module_init_row* rows;  // file-system modules, built-in table, then gfm
  size_t count;
};
// Engine start: opens the built-in source, runs the steps, then (when every init
// succeeded) the scanning settings and one settings reload of every module. False when
// an init failed.
bool fil_modules_init(const fil_module_init_steps* steps);
