/*
 * Keeps the settings of the file modules as a tree of named nodes in memory, each node holding a
 * list of typed properties described by one fixed table. Paths such as "a/b" are split and walked
 * from a single root; walks that create also mark the nodes they pass with the source that asked.
 * The first read of a property creates it, looks it up in the preferences store under its node's
 * path and falls back to an ancestor's value or the given default; setters work on properties that
 * such a read has made. Tree access is guarded by one recursive mutex, and changes move a
 * generation counter that stamps compare to notice stale copies. The whole tree can be packed,
 * after the descriptor table, into a byte array for the settings view.
 */
#include "backend/file_modules/module_settings.h"

#include <strings.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "backend/file_modules/file_module.h"
#include "backend/file_modules/module_sources.h"
#include "common/buffer.h"
#include "common/byte_stream.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/localized_string.h"
#include "common/log_file.h"
#include "common/msgpack.h"
#include "common/notifications.h"
#include "common/settings_store.h"
#include "common/status.h"

// Kind and flags bytes, minimum and maximum are only handed on to the settings view.
const fm_prop_desc fm_prop_descs[kFmPropDescCount] = {
    {"enabled", FM_TYPE_BOOL, 0, 3, 0, 1, "Enabled",
     "Enabled/Disabled. If disabled, this module will not find files.", nullptr},
    {"max_dir_entries", FM_TYPE_INT32, 0, 1, 0, 2147483647, "Maximum files/folder",
     "Don't create more than this many files/folder.", nullptr},
    {"min_file_size", FM_TYPE_INT64, 1, 3, 0, INT64_MAX, "Minimum file size",
     "Files smaller than this will be ignored.", nullptr},
    {"min_capture_size", FM_TYPE_INT64, 1, 3, 0, INT64_MAX, "Minimum capture size",
     "Capture at least this many bytes after start pattern.", nullptr},
    {"max_file_size", FM_TYPE_INT64, 1, 3, 0, INT64_MAX, "Maximum file size",
     "Files larger than this will be ignored. 0 = no limit.", nullptr},
    {"min_image_dim", FM_TYPE_INT32, 0, 3, 0, 2147483647, "Minimum image dimension",
     "Movies and images with a height or width less than this will be ignored.", nullptr},
    {"max_image_dim", FM_TYPE_INT32, 0, 3, 0, 2147483647, "Maximum image dimension",
     "Movies and images with a height or width greater than this will be ignored. 0 = no "
     "limit.",
     nullptr},
    {"min_duration", FM_TYPE_INT32, 3, 3, 0, 2147483647, "Minimum duration",
     "Recordings shorter than this will be ignored.", nullptr},
    {"max_duration", FM_TYPE_INT32, 3, 3, 0, 2147483647, "Maximum duration",
     "Recordings longer than this will be ignored. 0 = no limit.", nullptr},
    {"type_code", FM_TYPE_INT32, 4, 1, 0, 2147483647, "Type code",
     "4-character file type code. blank = none", nullptr},
    {"creator_code", FM_TYPE_INT32, 4, 1, 0, 2147483647, "Creator code",
     "4-character file creator code. blank = none", nullptr},
    {"max_bad_chars", FM_TYPE_INT32, 0, 3, 0, 2147483647, "Maximum consec bad chars",
     "More than this many consecutive non-text characters will terminate the file.", nullptr},
    {"lenient_ascii", FM_TYPE_BOOL, 0, 3, 0, 1, "Lenient ASCII",
     "Relax checking on fields that are supposed to be pure ASCII characters.", nullptr},
    {"extension", FM_TYPE_STRING, 0, 3, 0, 15, "Extension", "Extension to use. blank = none.",
     nullptr},
    {"hfs_qs_blocks", FM_TYPE_INT32, 0, 1, 0, 2147483647, "HFS Quickscan Blocks",
     "Search this many blocks for volume header in a quickscan.", nullptr},
    {"start_repeats", FM_TYPE_BOOL, 0, 1, 0, 1, "Start pattern repeats",
     "The start pattern may recurr within the body of the file.", nullptr},
    {"max_journal_size", FM_TYPE_INT64, 5, 1, 0, INT64_MAX, "Max journal size",
     "Maximum filesystem .journal file size to copy and process for deleted files.", nullptr},
    {"slow_detection_enabled", FM_TYPE_BOOL, 0, 1, 0, 1, "Detect slow reads",
     "Detect slow reads from drives and display a warning in the GUI.", nullptr},
    {"slow_duration_ms", FM_TYPE_INT32, 0, 1, 0, kFmSlowDurationMaxMs, "Slow read time (ms)",
     "The read time in milliseconds required for a drive to be detected as slow.", nullptr},
    {"slow_read_suppress_count", FM_TYPE_INT32, 0, 1, 0, 100, "Min slow reads",
     "The minimum number of slow reads for a drive required to be detected as slow (requires "
     "restarting TL).",
     nullptr},
    {"ebare_max_size", FM_TYPE_INT64, 1, 1, 0, 0, "HFS DMG max size",
     "The maximum size of an HFS partition required to be detected as a raw disk image.",
     nullptr},
    {"cbr_crossref_enable", FM_TYPE_BOOL, 1, 1, 0, 1, "Enable cross referencing",
     "Delete Reconstructed Files whose starting offset matches a file in Found Files.", nullptr},
    {"drive_failure_pause", FM_TYPE_INT32, 7, 1, 0, 0, "Automatically pause",
     "Automatically pauses recovery process after drive failures.",
     "Never:For first drive failure:For all drive failures"},
    {"perm_promote", FM_TYPE_INT32, 7, 1, 0, 0, "Permissions promotion",
     "Increases permissions for recovered files and folders.",
     "None:For items with no access:For all items"},
    {"chown", FM_TYPE_INT32, 7, 1, 0, 0, "Change ownership",
     "Changes file and folder ownership to the current user.", "None:For all items"},
};

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Sections are node paths of at most 6 components of 63 bytes.
constexpr size_t kSectionSize = 512;
// The longest string value read back from the store.
constexpr size_t kStringValueSize = 1024;

// The root has static storage and an empty path. Code that frees or marks nodes compares against
// its address, because it must not be deleted and mark_if_source leaves it unmarked.
fm_node& root_node() {
  static fm_node root;
  return root;
}

// Starts at 1 because a stamp holding 0 counts as never taken.
std::atomic<uint64_t> g_generation{1};

// The source that walks with creation mark the nodes they pass with.
int32_t g_marking_source = -1;

bool is_int_type(int8_t type) {
  return type == FM_TYPE_BOOL || type == FM_TYPE_INT32 || type == FM_TYPE_INT64;
}

void section_of(const fm_node* node, char (&section)[kSectionSize]) {
  fm_node_path(node, section, sizeof section);
}

// Null is copied as an empty text, so a null result means that memory ran out. The copy comes from
// malloc and must be released with free, as free_value does.
char* dup_text(const char* text) {
  const char* source = text ? text : "";
  const size_t n = std::strlen(source);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy) std::memcpy(copy, source, n + 1);
  return copy;
}

// Stores an integer into a value by the descriptor's type; false for a non-integer type.
bool put_int(fm_value* value, int8_t type, int64_t number) {
  // A bool is normalized to 0 or 1, so 256 becomes 1 and is not cut to a zero byte. An int32 keeps
  // the low 32 bits. For other types the value is left untouched.
  switch (type) {
    case FM_TYPE_BOOL: value->b = number != 0 ? 1 : 0; return true;
    case FM_TYPE_INT32: value->i32 = int32_t(number); return true;
    case FM_TYPE_INT64: value->i64 = number; return true;
    default: return false;
  }
}

// On false the caller's number is left as it was, which is why callers initialize it to 0 first.
bool get_int(const fm_value& value, int8_t type, int64_t* number) {
  switch (type) {
    case FM_TYPE_BOOL: *number = value.b; return true;
    case FM_TYPE_INT32: *number = value.i32; return true;
    case FM_TYPE_INT64: *number = value.i64; return true;
    default: return false;
  }
}

// A null string and an empty string count as different here. An unknown type counts as equal, so
// reset_props_below leaves such a value alone.
bool values_equal(const fm_value& a, const fm_value& b, int8_t type) {
  switch (type) {
    case FM_TYPE_BOOL: return a.b == b.b;
    case FM_TYPE_INT32: return a.i32 == b.i32;
    case FM_TYPE_INT64: return a.i64 == b.i64;
    case FM_TYPE_FLOAT: return a.f == b.f;
    case FM_TYPE_STRING:
      return (a.s == nullptr && b.s == nullptr) ||
             (a.s != nullptr && b.s != nullptr && std::strcmp(a.s, b.s) == 0);
    default: return true;
  }
}

// Writes the property's current value to the store under its node's path; a default filled
// in goes as one, so that it costs no save of its own.
// known_section: the node's path when the caller has it already.
void store_value(const fm_prop* prop, bool filled = false, const char* known_section = nullptr) {
  // The section is built here when the caller did not pass one; otherwise this buffer stays
  // unused.
  char own[kSectionSize];
  if (!known_section) section_of(prop->node, own);
  const char* section = known_section ? known_section : own;
  const fm_prop_desc* desc = prop->desc;
  switch (desc->type) {
    case FM_TYPE_STRING: {
      const char* text = prop->value.s ? prop->value.s : "";
      filled ? prefs_fill_string(section, desc->key, text) : prefs_set_string(section, desc->key, text);
      break;
    }
    case FM_TYPE_FLOAT:
      filled ? prefs_fill_float(section, desc->key, prop->value.f)
             : prefs_set_float(section, desc->key, prop->value.f);
      break;
    // Bool, int32 and int64 all go to the store as int64, which matches the single prefs_get_int64
    // read in fm_prop_get_int.
    default: {
      int64_t number = 0;
      if (get_int(prop->value, desc->type, &number))
        filled ? prefs_fill_int64(section, desc->key, number) : prefs_set_int64(section, desc->key, number);
      break;
    }
  }
}

// Strings are the one type whose value owns memory. The pointer is cleared so that a second call
// does no harm.
void free_value(fm_value* value, int8_t type) {
  if (type == FM_TYPE_STRING) {
    std::free(value->s);
    value->s = nullptr;
  }
}

// Must run while the descriptor is still reachable through the property, since its type decides
// whether value and default are strings to free. The caller takes care of the list link.
void free_prop(fm_prop* prop) {
  free_value(&prop->value, prop->desc->type);
  free_value(&prop->def, prop->desc->type);
  delete prop;
}

// Appends at the tail, so properties keep their order of creation, which is also the order in
// which fm_node_pack writes them. The caller must fill in value, default and flags; null means
// that memory ran out.
fm_prop* append_prop(fm_node* node, const fm_prop_desc* desc) {
  fm_prop* prop = new (std::nothrow) fm_prop;
  if (!prop) return nullptr;
  prop->node = node;
  prop->desc = desc;
  fm_settings_changed();
  fm_prop** tail = &node->props;
  while (*tail) tail = &(*tail)->next;
  *tail = prop;
  return prop;
}

// A negative source stands for none and marks nothing.
void mark_if_source(fm_node* node, int32_t source) {
  if (source >= 0 && node != &root_node()) fm_node_mark_source(node, source);
}

bool mask_empty(const fm_node* node) {
  for (uint8_t byte : node->source_mask) {
    if (byte) return false;
  }
  return true;
}

// Does no range check; the caller must have checked the index. Index 10 clears bit 2 of byte 1.
void clear_source_bit(fm_node* node, int32_t index) {
  node->source_mask[index / 8] &= uint8_t(~(1u << (index % 8)));
}

// Frees a node and everything below it.
void free_subtree(fm_node* node) {
  // Does not unlink the node from its parent, so the caller must drop or overwrite its own pointer
  // to it.
  fm_settings_changed();
  fm_node* child = node->first_child;
  while (child) {
    // The sibling is read before the child is freed, because the link lives inside the child.
    fm_node* next = child->next_sibling;
    free_subtree(child);
    child = next;
  }
  node->first_child = nullptr;
  fm_node_free(node);
}

// Works on a pointer to the link, so that the first child and later siblings are unlinked the same
// way. The node passed in is itself neither cleared nor freed.
void remove_source_below(fm_node* node, int32_t index) {
  fm_node** link = &node->first_child;
  while (*link) {
    fm_node* child = *link;
    // The levels below go first: a child whose last descendant is freed here then has no children
    // left and can be freed in the same pass.
    remove_source_below(child, index);
    // Remembered before the bit is cleared, so that a node that never belonged to this source is
    // kept even when its mask is empty.
    const bool had = fm_node_has_source(child, index);
    clear_source_bit(child, index);
    // A node that other sources still need, or that still has children, stays.
    if (had && mask_empty(child) && !child->first_child) {
      *link = child->next_sibling;
      fm_node_free(child);
      continue;
    }
    // Reached only when the child stayed. After an unlinking the link already points at the next
    // sibling, and advancing again would skip one.
    link = &child->next_sibling;
  }
}

// Resets children first, then the node's own properties. Only memory changes; nothing here writes
// to the store or posts a notification.
void reset_props_below(fm_node* node) {
  fm_settings_changed();
  for (fm_node* child = node->first_child; child; child = child->next_sibling) {
    reset_props_below(child);
  }
  for (fm_prop* prop = node->props; prop; prop = prop->next) {
    // A property without a recorded default has nothing to go back to.
    if (!(prop->flags & FM_PROP_HAS_DEFAULT)) continue;
    prop->flags = (prop->flags & ~FM_PROP_SET) | (prop->default_flags & FM_PROP_SET);
    const int8_t type = prop->desc->type;
    if (values_equal(prop->value, prop->def, type)) continue;
    if (type == FM_TYPE_STRING) {
      // The copy is made before the old text is freed, so when memory runs out the property keeps
      // its old text instead of a dangling pointer.
      char* copy = dup_text(prop->def.s);
      if (!copy) continue;
      std::free(prop->value.s);
      prop->value.s = copy;
    } else {
      prop->value = prop->def;
    }
  }
}

// The integer that the property holds, or its default (error 310 / 484 for other types).
int64_t int_value_of(const fm_prop* prop) {
  int64_t number = 0;
  if (!get_int(prop->value, prop->desc->type, &number)) {
    add_error(engine_error::kFmPropReadValueType);
    return 0;
  }
  return number;
}

// The counterpart of int_value_of for the default, with an error code of its own so that the two
// failures can be told apart. It also returns 0 when the type is not an integer.
int64_t int_default_of(const fm_prop* prop) {
  int64_t number = 0;
  if (!get_int(prop->def, prop->desc->type, &number)) {
    add_error(engine_error::kFmPropReadDefaultType);
    return 0;
  }
  return number;
}

// Applies the default to a property that is not set yet (the last step of a read).
void apply_default(fm_prop* prop, int flags, const char* known_section = nullptr) {
  // A value from the store or from a setter has this flag already and must not be overwritten by
  // the default.
  if (prop->flags & FM_PROP_SET) return;
  fm_settings_changed();
  prop->flags |= FM_PROP_SET;
  // Recorded in the default flags too, so that a later reset leaves the property set and it does
  // not turn back to inheriting.
  prop->default_flags |= FM_PROP_SET;
  if (prop->desc->type == FM_TYPE_STRING) {
    if (!values_equal(prop->value, prop->def, FM_TYPE_STRING)) {
      char* copy = dup_text(prop->def.s);
      if (copy) {
        std::free(prop->value.s);
        prop->value.s = copy;
      }
    }
  } else {
    prop->value = prop->def;
  }
  if (flags & FM_GET_MARK) prop->flags |= FM_PROP_MARKED;
  // Must come last, since store_value writes whatever the property holds at that moment.
  if (!(prop->flags & FM_PROP_NO_STORE)) store_value(prop, true, known_section);
}

// Writes the count, then each descriptor's fields in a fixed order. Properties packed later name
// their descriptor by its index in this table, so the table's order is part of the format. Missing
// options are written as an empty text.
bool write_descriptors(NV::MsgPack& writer) {
  if (!writer.writeInt32(kFmPropDescCount)) return false;
  for (const fm_prop_desc& desc : fm_prop_descs) {
    if (!writer.writeChar(uint8_t(desc.type)) || !writer.writeChar(desc.display_kind) ||
        !writer.writeChar(desc.display_flags) || !writer.writeInt64(desc.minimum) ||
        !writer.writeInt64(desc.maximum) || !writer.writeString(desc.key) ||
        !writer.writeString(desc.label) || !writer.writeString(desc.help) ||
        !writer.writeString(desc.options ? desc.options : "")) {
      return false;
    }
  }
  return true;
}

// No type tag is written with the value; a reader has to take the type from the descriptor whose
// index precedes it. An unknown type returns false and so ends the whole packing.
bool write_value(NV::MsgPack& writer, const fm_prop* prop) {
  switch (prop->desc->type) {
    case FM_TYPE_BOOL: return writer.writeChar(prop->value.b);
    case FM_TYPE_INT32: return writer.writeInt32(prop->value.i32);
    case FM_TYPE_INT64: return writer.writeInt64(prop->value.i64);
    case FM_TYPE_STRING: return writer.writeString(prop->value.s ? prop->value.s : "");
    case FM_TYPE_FLOAT: return writer.writeFloat(prop->value.f);
    default: return false;
  }
}

std::string localized(const char* text) { return std::string(NVLocalizedString(text).c_str()); }

// "a/b" of two localized words.
std::string localized_pair(const char* first, const char* second) {
  return localized(first) + "/" + localized(second);
}

} // namespace

// Folder names are read from the settings translated: translators installed anew (the start-up's
// second look after its data were updated) move the count as a changed setting would.
uint64_t fm_settings_generation() {
  // A sum of two counters, compared for equality only, so its size has no meaning of its own.
  return g_generation.load(std::memory_order_acquire) + localizedStringsGeneration();
}

namespace {
// Per thread, so that one thread's uncounted stretch does not hide changes made by another. A
// depth instead of a flag lets FmSettingsUncounted objects nest.
thread_local int t_uncounted_depth = 0;
}  // namespace

void fm_settings_changed() {
  if (t_uncounted_depth > 0) return;
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Zero means that take() has not run yet, so a new stamp is stale and forces a first read.
bool FmSettingsStamp::stale() const { return at == 0 || at != fm_settings_generation(); }

void FmSettingsStamp::take() { at = fm_settings_generation(); }

FmSettingsUncounted::FmSettingsUncounted() { ++t_uncounted_depth; }

FmSettingsUncounted::~FmSettingsUncounted() { --t_uncounted_depth; }

// Recursive because locked functions call each other: fm_prop_set_int holds it while fm_node_find,
// and in turn fm_node_walk, take it again.
std::recursive_mutex& fm_settings_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The match is exact and case-sensitive. The result points into the table, and properties are
// later told apart by that address.
const fm_prop_desc* fm_prop_desc_find(const char* key) {
  if (!key) return nullptr;
  for (const fm_prop_desc& desc : fm_prop_descs) {
    if (std::strcmp(desc.key, key) == 0) return &desc;
  }
  return nullptr;
}

// Works by address, so a copy of a descriptor is not recognized and yields -1, as does null.
int fm_prop_desc_index(const fm_prop_desc* desc) {
  if (desc < &fm_prop_descs[0] || desc >= &fm_prop_descs[kFmPropDescCount]) return -1;
  return int(desc - &fm_prop_descs[0]);
}

fm_node* fm_tree_root() { return &root_node(); }

// Node and property pointers that callers still hold dangle afterwards, except for the root, which
// survives emptied.
void fm_tree_clear() {
  Lock lock(fm_settings_mutex());
  fm_settings_changed();
  fm_node& root = root_node();
  fm_node* child = root.first_child;
  while (child) {
    fm_node* next = child->next_sibling;
    free_subtree(child);
    child = next;
  }
  root.first_child = nullptr;
  fm_node_free(&root);
  // The root is never deleted, so the fields that fm_node_free leaves alone are reset by hand.
  std::memset(root.source_mask, 0, sizeof root.source_mask);
  root.kind = 0;
  root.group = 0;
  root.enable_hook = nullptr;
  root.hook_context = nullptr;
  g_marking_source = -1;
}

// Repeated, leading and trailing slashes yield no empty parts: "/a//b/" gives "a" and "b" and
// returns 2. Parts beyond the maximum are dropped without notice, so a path that is too deep names
// one of its ancestors.
int fm_path_split(const char* path, char parts[][kFmNodeNameSize], int max) {
  if (!path || !parts) return 0;
  if (max > kFmPathMaxParts) max = kFmPathMaxParts;
  int count = 0;
  const char* cursor = path;
  while (*cursor && count < max) {
    while (*cursor == '/') ++cursor;
    // Only slashes were left, so a trailing slash adds no part.
    if (!*cursor) break;
    const char* end = std::strchr(cursor, '/');
    size_t length = end ? size_t(end - cursor) : std::strlen(cursor);
    // Taken from the full length before any cut, so the rest of an overlong name is skipped and
    // not read as a further part.
    const char* next = cursor + length;
    // In UTF-8 the continuation bytes have the top bits 10. With a limit of 63, a two-byte
    // character on bytes 62 and 63 has its second byte at the cut, so the length steps back to 62
    // and the character is left out whole.
    if (length > kFmNodeNameMax) {
      length = kFmNodeNameMax;
      // Cut on a character boundary.
      while (length > 0 && (uint8_t(cursor[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(parts[count], cursor, length);
    parts[count][length] = '\0';
    ++count;
    cursor = next;
  }
  return count;
}

// Follows the parts one level at a time, matching names exactly. A count of 0 returns the starting
// node. Without create a missing part gives null; with it, nodes that exist already also gain the
// source mark and the kind bits.
fm_node* fm_node_walk(fm_node* from, char parts[][kFmNodeNameSize], int count, int create,
                      int kind) {
  Lock lock(fm_settings_mutex());
  fm_node* node = from;
  for (int i = 0; node && i < count; ++i) {
    fm_node* child = node->first_child;
    while (child && std::strcmp(child->name, parts[i]) != 0) child = child->next_sibling;
    if (!child) {
      if (!create) return nullptr;
      // Below a missing node nothing can exist, so the remaining parts are made in one go without
      // further searching.
      return fm_node_new_chain(node, parts + i, count - i, kind);
    }
    node = child;
    if (create) {
      mark_if_source(node, g_marking_source);
      // The counter moves only when a kind bit is new, so repeated lookups of the same path do not
      // make stamps stale.
      if ((node->kind | kind) != node->kind) fm_settings_changed();
      node->kind |= kind;
    }
  }
  return node;
}

// Does not look for existing nodes of the same name; fm_node_walk does that first. When memory
// runs out it returns null, and the nodes linked until then stay in the tree.
fm_node* fm_node_new_chain(fm_node* parent, char parts[][kFmNodeNameSize], int count, int kind) {
  Lock lock(fm_settings_mutex());
  fm_node* node = parent;
  for (int i = 0; node && i < count; ++i) {
    fm_node* fresh = new (std::nothrow) fm_node;
    if (!fresh) return nullptr;
    fm_settings_changed();
    std::strncpy(fresh->name, parts[i], kFmNodeNameMax);
    // strncpy writes no terminator when the name fills the whole limit.
    fresh->name[kFmNodeNameMax] = '\0';
    fresh->kind = kind;
    fresh->parent = node;
    // Siblings are kept in order without regard to case, a name equal but for case going after the
    // one already there. Lookups compare exactly, so "mail" and "Mail" are two nodes.
    fm_node** link = &node->first_child;
    while (*link && strcasecmp((*link)->name, fresh->name) <= 0) link = &(*link)->next_sibling;
    fresh->next_sibling = *link;
    *link = fresh;
    mark_if_source(fresh, g_marking_source);
    node = fresh;
  }
  return node;
}

fm_node* fm_node_get_for_source(const char* path, int32_t source, int kind) {
  Lock lock(fm_settings_mutex());
  // A source-bound node is refused before anything is created when its source is unknown or
  // disabled.
  if (kind & FM_KIND_SOURCE_BOUND) {
    const fm_source* entry = fm_source_get(source);
    if (!entry || !entry->enabled) return nullptr;
  }
  // Must be set before the walk: fm_node_walk and fm_node_new_chain read it to mark each node on
  // the way, not just the last.
  g_marking_source = source;
  char parts[kFmPathMaxParts][kFmNodeNameSize];
  const int count = fm_path_split(path, parts, kFmPathMaxParts);
  fm_node* node = fm_node_walk(&root_node(), parts, count, 1, kind);
  if (node) mark_if_source(node, source);
  return node;
}

fm_node* fm_node_get(const char* path, int kind) {
  return fm_node_get_for_source(path, fm_current_source(), kind);
}

fm_node* fm_node_get_source(const char* path, int32_t source, int kind) {
  return fm_node_get_for_source(path, source, kind);
}

// Creates and marks nothing. A null or empty path splits into no parts and so gives the root, not
// null.
fm_node* fm_node_find(const char* path) {
  Lock lock(fm_settings_mutex());
  char parts[kFmPathMaxParts][kFmNodeNameSize];
  const int count = fm_path_split(path, parts, kFmPathMaxParts);
  return fm_node_walk(&root_node(), parts, count, 0, 0);
}

// The path is relative to the localized "File Modules" node: "Images" leads to "File
// Modules/Images" where no translation applies, and an empty path to the modules node itself.
fm_node* fm_module_node(const char* path) {
  std::string full = localized("File Modules");
  if (path && *path) full += std::string("/") + path;
  fm_node* node = fm_node_get(full.c_str(), FM_KIND_MODULE);
  const fil_framework_ops* ops = fil_module_framework();
  // The framework gets the path without the "File Modules" prefix. The modules node itself is not
  // registered.
  if (path && *path && ops && ops->path_register) ops->path_register(path, 0, 1);
  return node;
}

void fm_node_mark_source(fm_node* node, int32_t index) {
  if (index < 0 || index >= kFmSourceMax) {
    add_error(engine_error::kFmSourceMarkIndex);
    log_error("Bad FM source index = %d", index);
    return;
  }
  if (!node) return;
  Lock lock(fm_settings_mutex());
  // Eight sources share a byte: index 10 is bit 2 of byte 1, the value 4.
  const uint8_t bit = uint8_t(1u << (index % 8));
  // Marking again with the same source is common in creating walks and must not count as a change.
  if (!(node->source_mask[index / 8] & bit)) fm_settings_changed();
  node->source_mask[index / 8] |= bit;
}

// Nodes below that no source needs any more are freed, so pointers to them must not be kept. The
// given node stays, even with an empty mask.
void fm_node_remove_source(fm_node* node, int32_t index) {
  if (index < 0 || index >= kFmSourceMax) {
    add_error(engine_error::kFmSourceRemoveIndex);
    log_error("Bad FM source index = %d", index);
    return;
  }
  if (!node) return;
  Lock lock(fm_settings_mutex());
  fm_settings_changed();
  remove_source_below(node, index);
  clear_source_bit(node, index);
}

void fm_tree_remove_source(int32_t index) { fm_node_remove_source(&root_node(), index); }

// An index out of range answers false without recording an error, unlike marking and removing.
bool fm_node_has_source(const fm_node* node, int32_t index) {
  if (!node || index < 0 || index >= kFmSourceMax) return false;
  return (node->source_mask[index / 8] >> (index % 8)) & 1;
}

// Collects the nodes from the given one upwards, then writes them in reverse. The text is always
// terminated, and the result is its length; the root gives an empty text and 0.
size_t fm_node_path(const fm_node* node, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  if (!node) return 0;
  Lock lock(fm_settings_mutex());
  // The chain from the first level down; the root (no parent) contributes nothing.
  const fm_node* chain[64];
  int depth = 0;
  for (const fm_node* n = node; n && n->parent && depth < 64; n = n->parent) chain[depth++] = n;
  size_t length = 0;
  for (int i = depth - 1; i >= 0; --i) {
    const char* name = chain[i]->name;
    // The extra byte is the slash, which the first component does not have.
    const size_t need = std::strlen(name) + (i == depth - 1 ? 0 : 1);
    // Stops at a whole component when the buffer is too small. With a size of 10, "Scanning/Text"
    // becomes "Scanning": 8 bytes fit, but 8 + 5 leaves no room for the terminator.
    if (length + need >= size) break;
    if (i != depth - 1) buffer[length++] = '/';
    std::memcpy(buffer + length, name, std::strlen(name));
    length += std::strlen(name);
  }
  buffer[length] = '\0';
  return length;
}

// The text lives in one buffer shared by all callers and threads; the next call overwrites it, so
// copy it if it must last.
const char* fm_node_path_text(const fm_node* node) {
  static char shared[kFmNodePathTextSize];
  fm_node_path(node, shared, sizeof shared);
  return shared;
}

// Null removes the title, and fm_node_pack then uses the node's name.
void fm_node_set_title(fm_node* node, const char* text) {
  if (!node) return;
  Lock lock(fm_settings_mutex());
  fm_settings_changed();
  // Copied before the old title is freed, so the text passed in may be the node's own title.
  char* copy = text ? dup_text(text) : nullptr;
  std::free(node->title);
  node->title = copy;
}

// Frees the properties, the title and the node. It neither unlinks the node nor touches its
// children; callers must have done both.
void fm_node_free(fm_node* node) {
  if (!node) return;
  Lock lock(fm_settings_mutex());
  fm_settings_changed();
  fm_prop* prop = node->props;
  while (prop) {
    fm_prop* next = prop->next;
    free_prop(prop);
    prop = next;
  }
  node->props = nullptr;
  std::free(node->title);
  node->title = nullptr;
  if (node != &root_node()) delete node;
}

// Looks at this node alone, without inheriting, and compares descriptor addresses, so the
// descriptor has to come from the table.
fm_prop* fm_node_prop(const fm_node* node, const fm_prop_desc* desc) {
  if (!node || !desc) return nullptr;
  Lock lock(fm_settings_mutex());
  for (fm_prop* prop = node->props; prop; prop = prop->next) {
    if (prop->desc == desc) return prop;
  }
  return nullptr;
}

// The first call creates the property and fixes its default; the default passed by later calls is
// then ignored. The order of precedence is a value already set or stored, then with FM_GET_INHERIT
// the nearest ancestor that is set, then the default, which becomes the node's own set value.
int64_t fm_prop_get_int(fm_node* node, const fm_prop_desc* desc, int64_t def, int flags) {
  if (!node || !desc) return def;
  Lock lock(fm_settings_mutex());
  fm_prop* prop = fm_node_prop(node, desc);
  // The node's path, when this call made the property: its default is then stored under it.
  char section[kSectionSize];
  bool have_section = false;
  if (!prop) {
    prop = append_prop(node, desc);
    if (!prop) {
      add_error(engine_error::kFmPropAlloc);
      return def;
    }
    if (!(prop->flags & FM_PROP_HAS_DEFAULT)) {
      if (!put_int(&prop->def, desc->type, def)) add_error(engine_error::kFmPropStoreDefaultType);
      prop->flags |= FM_PROP_HAS_DEFAULT;
      prop->default_flags = flags;
    }
    // Decided at creation. The store is still read below, but the default is not filled into it.
    if (flags & FM_GET_NO_STORE) prop->flags |= FM_PROP_NO_STORE;
    section_of(node, section);
    have_section = true;
    int64_t stored = 0;
    // Zero means that the store has a value. It counts as set, so neither an ancestor nor the
    // default overrides it.
    if (prefs_get_int64(section, desc->key, &stored) == 0) {
      if (!put_int(&prop->value, desc->type, stored)) add_error(engine_error::kFmPropStoreValueType);
      prop->flags |= FM_PROP_SET;
      if (flags & FM_GET_MARK) prop->flags |= FM_PROP_MARKED;
    } else {
      prop->value = prop->def;
      if (flags & FM_GET_DEFAULT_SET) prop->flags |= FM_PROP_SET;
    }
  }
  if (flags & FM_GET_INHERIT) {
    // Begins at the node itself, so its own set value wins. An inherited value is returned without
    // being copied, so the node stays unset and follows later changes of the ancestor.
    for (const fm_node* n = node; n; n = n->parent) {
      const fm_prop* held = fm_node_prop(n, desc);
      if (held && (held->flags & FM_PROP_SET)) return int_value_of(held);
    }
  }
  if (!(prop->flags & FM_PROP_SET)) {
    if (!is_int_type(desc->type)) {
      // Nothing sensible to apply; the default's type error was recorded at creation.
      fm_settings_changed();
      prop->flags |= FM_PROP_SET;
      prop->default_flags |= FM_PROP_SET;
      return int_default_of(prop);
    }
    apply_default(prop, flags, have_section ? section : nullptr);
  }
  return int_value_of(prop);
}

// Works like fm_prop_get_int. The returned text belongs to the property, or is the caller's own
// default on failure; it lasts until the value is changed or the node freed, so copy it to keep
// it.
const char* fm_prop_get_string(fm_node* node, const fm_prop_desc* desc, const char* def,
                               int inherit) {
  const char* fallback = def ? def : "";
  if (!node || !desc || desc->type != FM_TYPE_STRING) return fallback;
  Lock lock(fm_settings_mutex());
  fm_prop* prop = fm_node_prop(node, desc);
  if (!prop) {
    prop = append_prop(node, desc);
    char* def_copy = prop ? dup_text(fallback) : nullptr;
    if (!prop || !def_copy) {
      // Unlink the half-made property so the tree never holds a string property without
      // its default text.
      if (prop) {
        fm_prop** link = &node->props;
        while (*link != prop) link = &(*link)->next;
        *link = nullptr;
        delete prop;
      }
      add_error(engine_error::kFmPropStringCreate);
      return fallback;
    }
    prop->def.s = def_copy;
    prop->flags |= FM_PROP_HAS_DEFAULT;
    // Without inheriting, a reset leaves the default in force as set. With it, a reset can leave
    // the property unset, so that an ancestor answers again.
    prop->default_flags = inherit ? 0 : FM_PROP_SET;
    char section[kSectionSize];
    section_of(node, section);
    char stored[kStringValueSize];
    if (prefs_get_string(section, desc->key, stored, sizeof stored) == 0) {
      prop->value.s = dup_text(stored);
      prop->flags |= FM_PROP_SET;
    } else {
      prop->value.s = dup_text(prop->def.s);
    }
  }
  if (inherit) {
    for (const fm_node* n = node; n; n = n->parent) {
      const fm_prop* held = fm_node_prop(n, desc);
      if (held && (held->flags & FM_PROP_SET)) return held->value.s ? held->value.s : "";
    }
  }
  apply_default(prop, 0);
  return prop->value.s ? prop->value.s : "";
}

// Never creates a property: it fails until a read has made one on this node. With store 0 the
// change stays in memory.
int fm_prop_set_int_value(fm_node* node, const fm_prop_desc* desc, int64_t value, int store) {
  Lock lock(fm_settings_mutex());
  fm_settings_changed();
  fm_prop* prop = fm_node_prop(node, desc);
  if (!prop || !put_int(&prop->value, prop->desc->type, value)) return status::kFailed;
  prop->flags |= FM_PROP_SET;
  if (store && !(prop->flags & FM_PROP_NO_STORE)) store_value(prop);
  return status::kOk;
}

int fm_prop_set_string_value(fm_node* node, const fm_prop_desc* desc, const char* text,
                             int store) {
  Lock lock(fm_settings_mutex());
  fm_settings_changed();
  fm_prop* prop = fm_node_prop(node, desc);
  if (!prop || prop->desc->type != FM_TYPE_STRING) return status::kFailed;
  // Copied before the old text is freed, so a failure keeps the old value and the text may point
  // into that value.
  char* copy = dup_text(text);
  if (!copy) return status::kFailed;
  std::free(prop->value.s);
  prop->value.s = copy;
  prop->flags |= FM_PROP_SET;
  if (store && !(prop->flags & FM_PROP_NO_STORE)) store_value(prop);
  return status::kOk;
}

int fm_prop_set_float_value(fm_node* node, const fm_prop_desc* desc, float value, int store) {
  Lock lock(fm_settings_mutex());
  fm_settings_changed();
  fm_prop* prop = fm_node_prop(node, desc);
  if (!prop) return status::kFailed;
  const int8_t type = prop->desc->type;
  if (type == FM_TYPE_FLOAT) {
    prop->value.f = value;
  } else if (is_int_type(type)) {
    // An integer property takes whole numbers only: 64.0 is accepted, while 64.5, infinity and NaN
    // are refused and leave the value as it was.
    if (!std::isfinite(value) || std::trunc(value) != value) {
      log_error("Setting integer property %s to nonintegral value %f with truncation.",
                prop->desc->key, double(value));
      return status::kFailed;
    }
    put_int(&prop->value, type, int64_t(value));
  } else {
    return status::kFailed;
  }
  prop->flags |= FM_PROP_SET;
  if (store) {
    char section[kSectionSize];
    section_of(prop->node, section);
    prefs_set_float(section, prop->desc->key, value);
  }
  return status::kOk;
}

int fm_prop_node_set_int(fm_node* node, const fm_prop_desc* desc, int64_t value) {
  return fm_prop_set_int_value(node, desc, value, 1);
}

// Differs from fm_prop_node_set_int in how the store is told: the value goes in as a filled
// default, not as a user's change.
int fm_prop_node_fill_int(fm_node* node, const fm_prop_desc* desc, int64_t value) {
  Lock lock(fm_settings_mutex());
  fm_settings_changed();
  fm_prop* prop = fm_node_prop(node, desc);
  if (!prop || !put_int(&prop->value, prop->desc->type, value)) return status::kFailed;
  prop->flags |= FM_PROP_SET;
  if (!(prop->flags & FM_PROP_NO_STORE)) store_value(prop, true);
  return status::kOk;
}

namespace {

// The open post batches of this thread and whether a post was held back in them.
thread_local int t_post_batch_depth = 0;
thread_local bool t_post_held = false;

// Inside a batch any number of posts shrinks to one flag, which the end of the outermost batch
// turns into a single post.
void post_prefs_changed() {
  if (t_post_batch_depth > 0) {
    t_post_held = true;
    return;
  }
  notify_post("PrefsChanged", nullptr);
}

}  // namespace

void fm_prefs_post_batch_begin() { ++t_post_batch_depth; }

// Every begin needs its end on the same thread, since the depth is kept per thread. With two
// nested batches and three changes, the inner end posts nothing and the outer end posts once. An
// end without a begin is ignored.
void fm_prefs_post_batch_end() {
  if (t_post_batch_depth < 1) return;
  if (--t_post_batch_depth > 0 || !t_post_held) return;
  t_post_held = false;
  notify_post("PrefsChanged", nullptr);
}

// With flags 0 the value is set, stored and announced. With other flags none of that happens, and
// only a node's enable hook may run.
int fm_prop_set_int(const char* path, const char* key, int64_t value, int flags) {
  int result = status::kOk;
  bool post = false;
  {
    Lock lock(fm_settings_mutex());
    fm_node* node = fm_node_find(path);
    const fm_prop_desc* desc = fm_prop_desc_find(key);
    if (!node || !desc) return status::kFailed;
    if (flags == 0) {
      result = fm_prop_set_int_value(node, desc, value, 1);
      post = true;
    }
    // The hook runs after the value is in place and with the mutex held, which it can take again
    // on this thread. Its result becomes the result of the call.
    if (result == status::kOk && desc == FM_DESC_ENABLED && node->enable_hook) {
      result = node->enable_hook(node, node->hook_context, int(value), flags);
    }
  }
  // Posted after the lock is released, so the mutex is not held by this function while the
  // notification goes out.
  if (post) post_prefs_changed();
  return result;
}

// Sets the property on the node if it has it, otherwise on its direct children and no deeper. One
// child that takes the value is enough for success, and a single notification covers them all.
int fm_prop_set_int_tree(const char* path, const char* key, int64_t value) {
  int result = status::kFailed;
  {
    Lock lock(fm_settings_mutex());
    fm_node* node = fm_node_find(path);
    const fm_prop_desc* desc = fm_prop_desc_find(key);
    if (!node || !desc) return status::kFailed;
    if (fm_node_prop(node, desc)) {
      result = fm_prop_set_int_value(node, desc, value, 1);
    } else {
      for (fm_node* child = node->first_child; child; child = child->next_sibling) {
        if (fm_prop_set_int_value(child, desc, value, 1) == status::kOk) result = status::kOk;
      }
    }
  }
  if (result == status::kOk) post_prefs_changed();
  return result;
}

// Unlike fm_prop_set_int, this posts no notification; the same holds for fm_prop_set_string.
int fm_prop_set_float(const char* path, const char* key, float value) {
  Lock lock(fm_settings_mutex());
  fm_node* node = fm_node_find(path);
  const fm_prop_desc* desc = fm_prop_desc_find(key);
  if (!node || !desc) return status::kFailed;
  return fm_prop_set_float_value(node, desc, value, 1);
}

int fm_prop_set_string(const char* path, const char* key, const char* text) {
  Lock lock(fm_settings_mutex());
  fm_node* node = fm_node_find(path);
  const fm_prop_desc* desc = fm_prop_desc_find(key);
  if (!node || !desc) return status::kFailed;
  return fm_prop_set_string_value(node, desc, text, 1);
}

void fm_props_reset() {
  {
    Lock lock(fm_settings_mutex());
    reset_props_below(&root_node());
  }
  post_prefs_changed();
}

// Leaves the notification to the caller, whereas fm_props_reset posts one for the whole tree.
void fm_node_reset_props(fm_node* node) {
  if (!node) return;
  Lock lock(fm_settings_mutex());
  reset_props_below(node);
}

bool fm_node_pack(NV::MsgPack& writer, const fm_node* node, int kind_mask) {
  if (!node) return false;
  Lock lock(fm_settings_mutex());
  const int mask = kind_mask & 0xFF;
  // A mask of 0 lets every node through. A node filtered out writes nothing but still returns
  // true, because it is no failure.
  if (mask != 0 && (mask & node->kind) == 0) return true;
  char path[kSectionSize];
  fm_node_path(node, path, sizeof path);
  const char* title = node->title ? node->title : node->name;
  // Trailing zero bytes are dropped and the length written first: with sources 0 and 10 marked,
  // two bytes follow, and with none the binary part is left out.
  int32_t mask_bytes = int32_t(kFmSourceMaskBytes);
  while (mask_bytes > 0 && node->source_mask[mask_bytes - 1] == 0) --mask_bytes;
  if (!writer.writeString(path) || !writer.writeString(title) || !writer.writeInt32(mask_bytes)) {
    return false;
  }
  if (mask_bytes > 0 && !writer.writeBinary(node->source_mask, uint32_t(mask_bytes))) return false;
  // Counted beforehand, since a reader needs the number before the properties themselves.
  int32_t prop_count = 0;
  for (const fm_prop* prop = node->props; prop; prop = prop->next) ++prop_count;
  // The first byte is 1 for a node without children.
  if (!writer.writeChar(node->first_child ? 0 : 1) || !writer.writeChar(uint8_t(node->kind)) ||
      !writer.writeChar(uint8_t(node->group)) || !writer.writeInt32(prop_count)) {
    return false;
  }
  for (const fm_prop* prop = node->props; prop; prop = prop->next) {
    // Bit 0 says set and bit 1 marked, so 3 means both.
    const int32_t state = ((prop->flags & FM_PROP_SET) ? 1 : 0) |
                          ((prop->flags & FM_PROP_MARKED) ? 2 : 0);
    if (!writer.writeInt32(fm_prop_desc_index(prop->desc)) || !write_value(writer, prop) ||
        !writer.writeInt32(state)) {
      return false;
    }
  }
  return true;
}

// Writes a parent before its children. A node that the mask filters out does not hide its subtree,
// whose nodes are each tested on their own.
bool fm_node_pack_tree(NV::MsgPack& writer, const fm_node* node, int kind_mask) {
  if (!node) return false;
  Lock lock(fm_settings_mutex());
  if (!fm_node_pack(writer, node, kind_mask)) return false;
  for (const fm_node* child = node->first_child; child; child = child->next_sibling) {
    if (!fm_node_pack_tree(writer, child, kind_mask)) return false;
  }
  return true;
}

// Packs into a local buffer first, so a failure midway adds nothing to the output.
int fm_info_pack(DynArray* output, int kind_mask) {
  if (!output || kFmPropDescCount == 0) return status::kFailed;
  NV::Buffer bytes;
  {
    NV::MsgPack writer(std::make_shared<NV::ByteStreamBuffer>(&bytes, NV::ByteStream::kModeAppend));
    Lock lock(fm_settings_mutex());
    if (!write_descriptors(writer)) return status::kFailed;
    const fm_node& root = root_node();
    if (!fm_node_pack(writer, &root, kind_mask)) return status::kFailed;
    for (const fm_node* child = root.first_child; child; child = child->next_sibling) {
      if (!fm_node_pack_tree(writer, child, kind_mask)) return status::kFailed;
    }
  }
  if (bytes.size() == 0) return status::kOk;
  // The length passed on is a number of bytes, so an array with wider elements cannot take it.
  if (output->elem_size > 1) return status::kFailed;
  if (!dynarray_append(output, bytes.data(), int32_t(bytes.size()))) return status::kFailed;
  return status::kOk;
}

// The read is made for its effect: it creates the node and the property with its default, and the
// returned value is not needed.
void fm_scanning_prefs_init() {
  Lock lock(fm_settings_mutex());
  const std::string path = localized_pair("Scanning", "Reconstructed Files");
  fm_node* node = fm_node_get(path.c_str(), FM_KIND_STRUCTURE);
  fm_prop_get_int(node, FM_DESC_MAX_DIR_ENTRIES, 10000, FM_GET_INHERIT);
}

// The order matters: the modules node is read first without FM_GET_INHERIT, so its values are set
// by the time the categories below look for an ancestor to inherit from.
void fm_category_prefs_init() {
  Lock lock(fm_settings_mutex());
  fm_node* modules = fm_module_node("");
  fm_prop_get_int(modules, FM_DESC_ENABLED, 1, FM_GET_MARK);
  fm_prop_get_int(modules, FM_DESC_MAX_FILE_SIZE, 104857600, FM_GET_MARK);

  // The two bools say whether the property is created for the category at all, not which value it
  // gets. "Text" has neither, so just its node is made.
  struct Category {
    const char* name;
    bool enabled;
    bool image_dim;
    int64_t max_size;  // 0: no default here
    int max_size_flags;
  };
  static const Category categories[] = {
      {"Text", false, false, 0, 0},
      {"Movies", true, true, 10737418240LL, 0},
      {"Misc", true, false, 1073741824LL, FM_GET_INHERIT},
      {"Mail", true, false, 1073741824LL, FM_GET_INHERIT},
      {"Images", true, true, 1073741824LL, FM_GET_INHERIT},
      {"Documents", true, false, 1073741824LL, FM_GET_INHERIT},
      {"Audio", true, false, 1073741824LL, FM_GET_INHERIT},
  };
  for (const Category& category : categories) {
    fm_node* node = fm_module_node(localized(category.name).c_str());
    if (category.enabled) fm_prop_get_int(node, FM_DESC_ENABLED, 1, FM_GET_INHERIT);
    if (category.image_dim) fm_prop_get_int(node, FM_DESC_MIN_IMAGE_DIM, 64, 0);
    if (category.max_size) {
      // With nothing stored, Movies passes no inherit flag and gets 10737418240 (10 GB) as its own
      // set value. Images inherits: the read finds 104857600 (100 MB) set on the modules node, and
      // its own 1073741824 stays behind as an unset default.
      fm_prop_get_int(node, FM_DESC_MAX_FILE_SIZE, category.max_size, category.max_size_flags);
    }
  }

  fm_node* scanning = fm_node_get(localized("Scanning").c_str(), FM_KIND_STRUCTURE);
  // Read before its child: Scanning is then set, so the inheriting read below finds its value
  // there and does not have to set one on Reconstructed Files.
  fm_prop_get_int(scanning, FM_DESC_MAX_DIR_ENTRIES, 10000, FM_GET_MARK);
  const std::string cbr_path = localized_pair("Scanning", "Reconstructed Files");
  fm_node* cbr = fm_node_get(cbr_path.c_str(), FM_KIND_STRUCTURE);
  fm_prop_get_int(cbr, FM_DESC_MAX_DIR_ENTRIES, 10000, FM_GET_INHERIT);
}

void fm_reload_all_settings(const char* name, void* argument, void* context) {
  // No lock across the hooks: each settings read takes it for itself.
  prefs_batch_begin();
  // Reading settings can also write, as apply_default fills missing defaults into the store, so
  // the whole loop stands inside one batch of the store.
  for (FilModule* module : fil_module_list()) fil_module_reload_settings(module);
  prefs_batch_end();
}
