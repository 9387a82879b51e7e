#pragma once
// The file-module settings tree: every tunable of the scanning engine (which modules are
// enabled, size and dimension limits, folder sizes, scanner and recovery options) is a
// typed property of a node. Nodes are addressed by slash paths ("File Modules/Images/JPEG"),
// properties by the keys of a fixed table of 25 descriptors.
//
// A value comes from settings.ini (section = node path, key = property key), else from
// the nearest ancestor that has it set (when the caller asks to inherit), else from the
// default the code gives when it first asks; a property keeps its value, so a second read
// does not go back to the store. Every change through the engine's setters posts
// "PrefsChanged", on which every module re-reads its settings (a change made while a command
// works is posted when the command ends: the modules are its scan's until then).
//
// Each node records in a 512-bit mask which module sources define it, so disabling a
// definition source removes exactly the nodes that only it defined.
//
// Threads: the engine worker reads and writes the tree while the front end's thread packs
// it and sets values, so the tree and the source table share one recursive mutex. Every
// function here takes it; a caller that keeps a node pointer or a property text across
// calls holds fm_settings_mutex() itself. "PrefsChanged" is posted after the lock is let
// go by the function that posts it.
#include <cstddef>
#include <cstdint>
#include <mutex>

struct DynArray;
namespace NV {
class MsgPack;
}

// ---- Descriptors ----

// Value types.
constexpr int8_t FM_TYPE_BOOL = 0;
constexpr int8_t FM_TYPE_INT32 = 1;
constexpr int8_t FM_TYPE_INT64 = 2;
constexpr int8_t FM_TYPE_STRING = 3;
constexpr int8_t FM_TYPE_FLOAT = 4;

struct fm_prop_desc {
  const char* key;
  int8_t type;           // FM_TYPE_*
  uint8_t display_kind;  // for the settings view only
  uint8_t display_flags; // for the settings view only
  int64_t minimum;
  int64_t maximum;
  const char* label;
  const char* help;
  const char* options;   // choice items separated by ":", null when none
};

constexpr int kFmPropDescCount = 25;
// The table in its fixed order; the row number is the index used in the packed tree.
extern const fm_prop_desc fm_prop_descs[kFmPropDescCount];
// The upper bound of "slow_duration_ms": ten minutes, far above the 3000 ms default.
constexpr int64_t kFmSlowDurationMaxMs = 600000;

inline const fm_prop_desc* const FM_DESC_ENABLED = &fm_prop_descs[0];
inline const fm_prop_desc* const FM_DESC_MAX_DIR_ENTRIES = &fm_prop_descs[1];
inline const fm_prop_desc* const FM_DESC_MIN_FILE_SIZE = &fm_prop_descs[2];
inline const fm_prop_desc* const FM_DESC_MIN_CAPTURE_SIZE = &fm_prop_descs[3];
inline const fm_prop_desc* const FM_DESC_MAX_FILE_SIZE = &fm_prop_descs[4];
inline const fm_prop_desc* const FM_DESC_MIN_IMAGE_DIM = &fm_prop_descs[5];
inline const fm_prop_desc* const FM_DESC_MAX_IMAGE_DIM = &fm_prop_descs[6];
inline const fm_prop_desc* const FM_DESC_MIN_DURATION = &fm_prop_descs[7];
inline const fm_prop_desc* const FM_DESC_MAX_DURATION = &fm_prop_descs[8];
inline const fm_prop_desc* const FM_DESC_TYPE_CODE = &fm_prop_descs[9];
inline const fm_prop_desc* const FM_DESC_CREATOR_CODE = &fm_prop_descs[10];
inline const fm_prop_desc* const FM_DESC_MAX_BAD_CHARS = &fm_prop_descs[11];
inline const fm_prop_desc* const FM_DESC_LENIENT_ASCII = &fm_prop_descs[12];
inline const fm_prop_desc* const FM_DESC_EXTENSION = &fm_prop_descs[13];
inline const fm_prop_desc* const FM_DESC_HFS_QS_BLOCKS = &fm_prop_descs[14];
inline const fm_prop_desc* const FM_DESC_START_REPEATS = &fm_prop_descs[15];
inline const fm_prop_desc* const FM_DESC_MAX_JOURNAL_SIZE = &fm_prop_descs[16];
inline const fm_prop_desc* const FM_DESC_SLOW_DETECTION_ENABLED = &fm_prop_descs[17];
inline const fm_prop_desc* const FM_DESC_SLOW_DURATION_MS = &fm_prop_descs[18];
inline const fm_prop_desc* const FM_DESC_SLOW_READ_SUPPRESS_COUNT = &fm_prop_descs[19];
inline const fm_prop_desc* const FM_DESC_EBARE_MAX_SIZE = &fm_prop_descs[20];
inline const fm_prop_desc* const FM_DESC_CBR_CROSSREF_ENABLE = &fm_prop_descs[21];
inline const fm_prop_desc* const FM_DESC_DRIVE_FAILURE_PAUSE = &fm_prop_descs[22];
inline const fm_prop_desc* const FM_DESC_PERM_PROMOTE = &fm_prop_descs[23];
inline const fm_prop_desc* const FM_DESC_CHOWN = &fm_prop_descs[24];

// The row with exactly that key, or null.
const fm_prop_desc* fm_prop_desc_find(const char* key);
// The row number of a descriptor of the table, or -1.
int fm_prop_desc_index(const fm_prop_desc* desc);

// ---- Nodes and properties ----

// Node kind flags in use.
constexpr int FM_KIND_STRUCTURE = 1;  // "File Modules", "Scanning" and its children
constexpr int FM_KIND_MODULE = 4;     // categories and module folders under "File Modules"
constexpr int FM_KIND_FS = 32;        // per-file-system "Scanning" and "Recovery" nodes
// A request with any of these bits gets a node only while its source is enabled.
constexpr int FM_KIND_SOURCE_BOUND = 2 | 4 | 8 | 16;

// Property flags.
constexpr int FM_PROP_MARKED = 0x02;       // marked by the caller (read flag 2)
constexpr int FM_PROP_SET = 0x04;          // the value counts: stored, given or applied
constexpr int FM_PROP_NO_STORE = 0x08;
constexpr int FM_PROP_HAS_DEFAULT = 0x10;

// Flags of fm_prop_get_int.
constexpr int FM_GET_INHERIT = 1;      // take the nearest ancestor's set value
constexpr int FM_GET_MARK = 2;         // mark the property when its value is loaded or applied
constexpr int FM_GET_DEFAULT_SET = 4;  // count the default as set without storing it
constexpr int FM_GET_NO_STORE = 8;     // never store this property

constexpr size_t kFmNodeNameSize = 65;   // at most kFmNodeNameMax characters are stored
constexpr size_t kFmNodeNameMax = 63;
constexpr int kFmPathMaxParts = 6;
constexpr size_t kFmSourceMaskBytes = 64;
constexpr size_t kFmNodePathTextSize = 256;

struct fm_node;
struct fm_prop;

union fm_value {
  uint8_t b;
  int32_t i32;
  int64_t i64;
  float f;
  char* s;  // malloc'ed
};

struct fm_prop {
  fm_prop* next = nullptr;
  fm_node* node = nullptr;
  const fm_prop_desc* desc = nullptr;
  fm_value value{};
  fm_value def{};
  int flags = 0;          // FM_PROP_*
  int default_flags = 0;  // caller's flags at creation; 0x04 also when the default was applied
};

// Called when the node's "enabled" property is set through fm_prop_set_int.
using fm_enable_hook = int (*)(fm_node* node, void* context, int value, int flags);

struct fm_node {
  fm_node* parent = nullptr;
  fm_node* first_child = nullptr;
  fm_node* next_sibling = nullptr;  // siblings in case-insensitive order of names
  char name[kFmNodeNameSize] = {};
  uint8_t source_mask[kFmSourceMaskBytes] = {};  // bit i of byte i/8: source i defines it
  char* title = nullptr;
  int kind = 0;   // FM_KIND_* bits, the union of every creating request
  int group = 0;
  fm_prop* props = nullptr;  // in creation order
  fm_enable_hook enable_hook = nullptr;
  void* hook_context = nullptr;
};

// The lock of the tree and of the source table.
std::recursive_mutex& fm_settings_mutex();

// A count that moves whenever anything a module's settings are read from may have changed:
// a node, a property or a title of the tree, a source and its switch, the output folders,
// the path registry and the installed translators. A module that derives its state from the
// settings re-derives it only when the count has moved since it last did.
uint64_t fm_settings_generation();
void fm_settings_changed();

// What a module derived from the settings, stamped with the count it was derived at. Every
// scan prepares every module, and deriving its state again formats, translates and looks up
// every row's names: a module derives again only when its stamp is stale, that is when it
// never derived or the count moved since (a value set, a node made or freed, the naming tree
// rebuilt).
struct FmSettingsStamp {
  uint64_t at = 0;  // the count at the last derivation; 0: none yet
  bool stale() const;
  // After deriving, not before: the nodes the derivation made itself are part of what it read.
  void take();
  // The next preparation derives again.
  void clear() { at = 0; }
};

// While one lives, what its thread changes does not move the count: for the file-system
// category nodes ("Scanning/<file system>", "Recovery/<file system>") that each new context
// reads and creates, which the file systems alone read back and no module derives from.
class FmSettingsUncounted {
 public:
  FmSettingsUncounted();
  ~FmSettingsUncounted();
  FmSettingsUncounted(const FmSettingsUncounted&) = delete;
  FmSettingsUncounted& operator=(const FmSettingsUncounted&) = delete;
};

// The root: empty name, never freed.
fm_node* fm_tree_root();
// Frees every node below the root and the root's properties (process teardown and tests).
void fm_tree_clear();

// Splits a slash path into at most max components of at most 63 characters each (longer
// components are cut, further components dropped; empty components skipped). The count.
int fm_path_split(const char* path, char parts[][kFmNodeNameSize], int max);
// Follows children by exact name; missing nodes are created when create is set (and
// every node passed through is marked with the marking source and gets kind), else null.
fm_node* fm_node_walk(fm_node* from, char parts[][kFmNodeNameSize], int count, int create,
                      int kind);
// Creates the chain under parent in case-insensitive sibling order; the last node.
fm_node* fm_node_new_chain(fm_node* parent, char parts[][kFmNodeNameSize], int count, int kind);
// Null when kind has a source-bound bit and the source is missing or disabled; else the
// node, created as needed and marked with the source.
fm_node* fm_node_get_for_source(const char* path, int32_t source, int kind);
// With the current source.
fm_node* fm_node_get(const char* path, int kind);
fm_node* fm_node_get_source(const char* path, int32_t source, int kind);
// Walks without creating or marking.
fm_node* fm_node_find(const char* path);
// The node "File Modules/<path>" (localized "File Modules"), kind 4 on the whole way; the
// path and its parents are registered in the path registry without a key.
fm_node* fm_module_node(const char* path);

// Sets bit index; above 511 (or negative) records error 478 and logs
// "Bad FM source index = %d".
void fm_node_mark_source(fm_node* node, int32_t index);
// Clears the bit in the whole subtree and frees every descendant that the bit alone
// defined and that has no children left; the node itself stays. Error 479 for a bad index.
void fm_node_remove_source(fm_node* node, int32_t index);
void fm_tree_remove_source(int32_t index);
// True when the node's mask has the bit.
bool fm_node_has_source(const fm_node* node, int32_t index);

// Writes the node's path (NUL-terminated, cut to size - 1): its length.
size_t fm_node_path(const fm_node* node, char* buffer, size_t size);
// The path in one shared 256-byte buffer, valid until the next call (hold the lock).
const char* fm_node_path_text(const fm_node* node);
void fm_node_set_title(fm_node* node, const char* text);
// Frees its properties and, unless it is the root, the node (not its children).
void fm_node_free(fm_node* node);
// The node's property for the descriptor, or null.
fm_prop* fm_node_prop(const fm_node* node, const fm_prop_desc* desc);

// ---- Property reads ----

// For bool, int32 and int64 properties: creates the property on first use with the
// default, loads the store, inherits or applies the default (flags FM_GET_*).
int64_t fm_prop_get_int(fm_node* node, const fm_prop_desc* desc, int64_t def, int flags);
// The property's text (owned by the property; hold the lock while using it).
const char* fm_prop_get_string(fm_node* node, const fm_prop_desc* desc, const char* def,
                               int inherit);

// ---- Property writes ----
// Only on a property that exists on the node and whose type fits: 0, else -1. The value
// gets FM_PROP_SET; with store it is written to settings.ini (not for no-store properties
// through the int and string setters).
int fm_prop_set_int_value(fm_node* node, const fm_prop_desc* desc, int64_t value, int store);
int fm_prop_set_string_value(fm_node* node, const fm_prop_desc* desc, const char* text, int store);
// Also accepts integer properties for integral values; a non-integral one logs
// "Setting integer property %s to nonintegral value %f with truncation." and gives -1.
int fm_prop_set_float_value(fm_node* node, const fm_prop_desc* desc, float value, int store);
int fm_prop_node_set_int(fm_node* node, const fm_prop_desc* desc, int64_t value);
// As fm_prop_node_set_int for a value the program itself derives again at every start (a
// duplicate switched off): stored as a filled-in default is, so it costs no save and no wait
// for the disk of its own.
int fm_prop_node_fill_int(fm_node* node, const fm_prop_desc* desc, int64_t value);

// The engine's setters by path and key (no node is created).
// flags 0: sets, stores and posts "PrefsChanged"; "enabled" then calls the node's enable
// hook, whose result is returned. Nonzero flags: only the hook runs; nothing is posted.
int fm_prop_set_int(const char* path, const char* key, int64_t value, int flags);
// On the node, else on each child that has the property; posts "PrefsChanged" on 0.
int fm_prop_set_int_tree(const char* path, const char* key, int64_t value);
int fm_prop_set_float(const char* path, const char* key, float value);
int fm_prop_set_string(const char* path, const char* key, const char* text);
// Every property back to its default, then "PrefsChanged".
void fm_props_reset();

// A run of changes made on this thread between fm_prefs_post_batch_begin and the matching
// end posts "PrefsChanged" once, at the outermost end, instead of once per change: every
// module re-reads its settings once for the run. Nothing is posted when nothing in the run
// would have posted. Posts from other threads are not held back. Nested pairs are fine.
void fm_prefs_post_batch_begin();
void fm_prefs_post_batch_end();
void fm_node_reset_props(fm_node* node);

// ---- Packed tree for the settings view ----

// Appends the packed descriptors and tree (nodes filtered by kind mask) to output
// (element size 1): 0, or -1.
int fm_info_pack(DynArray* output, int kind_mask);
bool fm_node_pack(NV::MsgPack& writer, const fm_node* node, int kind_mask);
bool fm_node_pack_tree(NV::MsgPack& writer, const fm_node* node, int kind_mask);

// ---- Standard settings ----

// "Scanning/Reconstructed Files" max_dir_entries 10000, inherited.
void fm_scanning_prefs_init();
// The category defaults under "File Modules" and the "Scanning" folder sizes.
void fm_category_prefs_init();
// The "PrefsChanged" observer: every module reloads its settings, in one settings batch.
void fm_reload_all_settings(const char* name, void* argument, void* context);
