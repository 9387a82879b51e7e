// Output folder naming of reconstructed files and the path registry.
#include "backend/file_modules/output_naming.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/file_module.h"
#include "backend/file_modules/module_settings.h"
#include "backend/media/media.h"
#include "backend/scan_store/catalog/carved_catalog.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/dynarray.h"
#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/localized_string.h"

namespace {

fm_out_tree* g_tree = nullptr;
// Category folders in creation order.
constexpr const char* kCategories[] = {"Archives", "Images", "Audio", "Movies",
                                       "Text",     "Documents", "Mail", "Misc"};
fm_out_node* g_category[8] = {};

void copy_name(char* out, const char* name) {
  std::snprintf(out, kFmOutNameSize, "%s", name ? name : "");
}

void free_children(fm_out_node* node) {
  fm_out_node* child = node->first_child;
  while (child) {
    fm_out_node* next = child->next_sibling;
    free_children(child);
    delete child;
    child = next;
  }
  node->first_child = nullptr;
}

void reset_below(fm_out_node* node) {
  for (fm_out_node* child = node->first_child; child; child = child->next_sibling) {
    child->sequence = 1;
    child->entries = 0;
    child->overflow = 0;
    child->created = 0;
    child->folder_id = 0;
    child->parent_id = 0;
    reset_below(child);
  }
}

fm_out_node* find_child(fm_out_node* node, const char* name) {
  for (fm_out_node* child = node->first_child; child; child = child->next_sibling) {
    if (std::strcmp(child->name, name) == 0) return child;
  }
  return nullptr;
}

fm_out_node* new_child(fm_out_node* parent, const char* name) {
  auto* child = new fm_out_node;
  child->parent = parent;
  child->tree = parent->tree;
  copy_name(child->name, name);
  child->next_sibling = parent->first_child;
  parent->first_child = child;
  return child;
}

// ---- Path registry ----

// Transparent, so that a path is looked up as it is given without first being copied.
struct Fnv1a {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
      hash ^= c;
      hash *= 16777619u;
    }
    return hash;
  }
};

}  // namespace

struct fm_path_entry {
  std::string path;
  std::vector<int64_t> keys;
  // Every key the path was registered with (0 included) and what was done for it, for the
  // presence tests (every scan registers every path again): kListed, in keys; kParentsHave,
  // the parent folders registered with it too. Ordered by key: a module registers its
  // subtypes in rising order, so a new key goes to the end, and a path's few keys cost one
  // small block rather than a hash table's nodes and buckets.
  std::vector<std::pair<int64_t, uint8_t>> seen;
  static constexpr uint8_t kListed = 1;
  static constexpr uint8_t kParentsHave = 2;
};

namespace {

using PathRegistry =
    std::unordered_map<std::string, std::unique_ptr<fm_path_entry>, Fnv1a, std::equal_to<>>;

PathRegistry& registry() {
  static PathRegistry map;
  return map;
}

// Registering a definition registers each of its parent folders too; the parents are named by
// prefixes of the path, so only a path not yet known costs a copy.
fm_path_entry* register_path(std::string_view path, int64_t key, int flags) {
  auto& map = registry();
  auto found = map.find(path);
  if (found == map.end()) {
    auto created = std::make_unique<fm_path_entry>();
    created->path = std::string(path);
    found = map.emplace(created->path, std::move(created)).first;
  }
  fm_path_entry* entry = found->second.get();
  if (key == 0 && !(flags & 1)) return entry;
  auto& seen = entry->seen;
  auto at = std::lower_bound(seen.begin(), seen.end(), key,
                             [](const std::pair<int64_t, uint8_t>& e, int64_t k) { return e.first < k; });
  if (at == seen.end() || at->first != key) at = seen.insert(at, {key, 0});
  if (key != 0 && !(at->second & fm_path_entry::kListed)) {
    at->second |= fm_path_entry::kListed;
    entry->keys.push_back(key);
  }
  // Entries are only ever added to, so parents registered once with a key stay so. The
  // parents are other entries: this one's list stays as it is meanwhile.
  if ((flags & 1) && !(at->second & fm_path_entry::kParentsHave)) {
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && slash != 0)
      register_path(path.substr(0, slash), key, flags);
    at->second |= fm_path_entry::kParentsHave;
  }
  return entry;
}

}  // namespace

void fm_path_record_from_text(const char* path, fm_path_record* record) {
  *record = fm_path_record{};
  if (!path) return;
  const char* p = path;
  while (*p && record->count < kFmPathRecordParts) {
    const char* slash = std::strchr(p, '/');
    const size_t length = slash ? size_t(slash - p) : std::strlen(p);
    if (length > 0) {
      const size_t kept = length < size_t(kFmOutNameSize - 1) ? length : size_t(kFmOutNameSize - 1);
      std::memcpy(record->names[record->count], p, kept);
      record->names[record->count][kept] = '\0';
      ++record->count;
    }
    if (!slash) break;
    p = slash + 1;
  }
}

// ---- Naming tree ----

fm_out_tree* fm_out_tree_new() {
  auto* tree = new fm_out_tree;
  tree->root.tree = tree;
  tree->root.is_root = 1;
  tree->root.created = 1;
  fm_out_tree_load_prefs(tree);
  return tree;
}

void fm_out_tree_free(fm_out_tree* tree) {
  if (!tree) return;
  free_children(&tree->root);
  delete tree;
}

void fm_out_tree_load_prefs(fm_out_tree* tree) {
  if (!tree) return;
  const std::string path = std::string(NVLocalizedString("Scanning").c_str()) + "/" +
                           NVLocalizedString("Reconstructed Files").c_str();
  {
    std::lock_guard<std::recursive_mutex> lock(fm_settings_mutex());
    fm_node* node = fm_node_get(path.c_str(), FM_KIND_STRUCTURE);
    const int64_t entries =
        fm_prop_get_int(node, FM_DESC_MAX_DIR_ENTRIES, kFmDefaultMaxDirEntries, FM_GET_INHERIT);
    // A folder needs room for at least one file; a damaged setting must not make every
    // file open a folder of its own forever.
    tree->max_dir_entries = entries >= 1 && entries <= INT32_MAX ? int32_t(entries)
                                                                 : kFmDefaultMaxDirEntries;
    fm_node_get(NVLocalizedString("File Modules").c_str(), FM_KIND_STRUCTURE);
  }
  std::snprintf(tree->sequence_format, sizeof tree->sequence_format, "%%0%dd", 5);
}

void fm_out_tree_reset(fm_out_tree* tree) {
  if (!tree) return;
  reset_below(&tree->root);
  fm_out_tree_load_prefs(tree);
}

void cbr_out_categories_init() {
  if (g_tree) return;
  fm_settings_changed();
  g_tree = fm_out_tree_new();
  g_tree->create_folder = cbr_out_create_folder;
  g_tree->add_file = cbr_out_add_file;
  for (int i = 0; i < 8; ++i) {
    g_category[i] = fm_out_child(&g_tree->root, NVLocalizedString(kCategories[i]).c_str());
  }
}

fm_out_tree* fm_out_tree_get() { return g_tree; }
fm_out_node* fm_out_root() { return g_tree ? &g_tree->root : nullptr; }

void fm_out_tree_destroy() {
  // Modules hold nodes of the tree.
  fm_settings_changed();
  fm_out_tree_free(g_tree);
  g_tree = nullptr;
  for (auto& category : g_category) category = nullptr;
}

fm_out_node* fm_out_node_get(fm_out_node* node, const char names[][kFmOutNameSize], int count,
                             int create) {
  if (!node) return nullptr;
  for (int i = 0; i < count; ++i) {
    char name[kFmOutNameSize];
    copy_name(name, names[i]);
    fm_out_node* child = find_child(node, name);
    if (!child) {
      if (!create) return nullptr;
      child = new_child(node, name);
    }
    node = child;
  }
  return node;
}

fm_out_node* fm_out_tree_get_path(fm_out_tree* tree, const fm_path_record* path, int create) {
  if (!tree || !path) return nullptr;
  return fm_out_node_get(&tree->root, path->names, path->count, create);
}

fm_out_node* fm_out_node_get_path(fm_out_node* node, const fm_path_record* path, int create) {
  if (!path) return nullptr;
  return fm_out_node_get(node, path->names, path->count, create);
}

fm_out_node* fm_out_node_add_chain(fm_out_node* node, const char names[][kFmOutNameSize],
                                   int count) {
  return fm_out_node_get(node, names, count, 1);
}

fm_out_node* fm_out_folder_node(const char* path) {
  if (!g_tree || !path) return nullptr;
  fm_path_record record;
  fm_path_record_from_text(path, &record);
  if (record.count == 0) return nullptr;
  return fm_out_tree_get_path(g_tree, &record, 1);
}

fm_out_node* fm_out_child(fm_out_node* parent, const char* name) {
  if (!parent || !name) return nullptr;
  char names[1][kFmOutNameSize];
  copy_name(names[0], name);
  return fm_out_node_get(parent, names, 1, 1);
}

void fm_out_node_folder_name(const fm_out_node* node, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  if (!node) {
    buffer[0] = '\0';
    return;
  }
  if (node->overflow != 0) {
    std::snprintf(buffer, size, "%s%d", node->name, node->overflow);
  } else {
    std::snprintf(buffer, size, "%s", node->name);
  }
}

const char* fm_out_node_seq_text(fm_out_node* node) {
  static char text[64];
  if (!node || !node->tree) {
    text[0] = '\0';
    return text;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, node->tree->sequence_format, node->sequence);
#pragma GCC diagnostic pop
  return text;
}

void fm_out_node_advance(fm_out_node* node) {
  while (node && node->parent) {
    ++node->entries;
    const int32_t limit = node->tree ? node->tree->max_dir_entries : kFmDefaultMaxDirEntries;
    if (node->entries <= limit) return;
    ++node->overflow;
    node->created = 0;
    node->entries = 1;
    node = node->parent;
  }
}

int fm_out_node_create_folder(fm_out_node* node) {
  if (!node || node->created) return 0;
  if (node->parent && !node->parent->created) {
    const int rc = fm_out_node_create_folder(node->parent);
    if (rc != 0) return rc;
  }
  int rc = -1;
  if (node->tree && node->tree->create_folder) rc = node->tree->create_folder(node);
  if (rc == 0) node->created = 1;
  return rc;
}

int fm_out_add_file(fm_out_node* node, const char* name, span* s) {
  int64_t now = int64_t(std::time(nullptr));
  return fm_out_add_file_at(node, name, s, &now);
}

int fm_out_add_file_at(fm_out_node* node, const char* name, span* s, int64_t* time) {
  if (!node) return -1;
  fm_out_node_advance(node);
  if (!node->created) {
    const int rc = fm_out_node_create_folder(node);
    if (rc != 0) return rc;
  }
  ++node->sequence;
  if (!node->tree || !node->tree->add_file) return -1;
  return node->tree->add_file(node, name, s, time);
}

fm_out_node* cbr_category_archives() { return g_category[0]; }
fm_out_node* cbr_category_images() { return g_category[1]; }
fm_out_node* cbr_category_audio() { return g_category[2]; }
fm_out_node* cbr_category_movies() { return g_category[3]; }
fm_out_node* cbr_category_text() { return g_category[4]; }
fm_out_node* cbr_category_documents() { return g_category[5]; }
fm_out_node* cbr_category_mail() { return g_category[6]; }
fm_out_node* cbr_category_misc() { return g_category[7]; }

// ---- Reconstructed-files hooks ----

int cbr_out_create_folder(fm_out_node* node) {
  FsContext* fs = node && node->tree ? node->tree->context : nullptr;
  CbrDB* catalog = cbr_catalog(fs);
  if (!catalog) return -1;
  const int64_t id = ++fs->biggest_id;
  int64_t parent_id;
  char name[38];
  if (node->parent && node->parent->is_root) {
    std::snprintf(name, sizeof name, "%s", node->name);
    parent_id = fs->root_id;
  } else {
    fm_out_node_folder_name(node, name, sizeof name);
    parent_id = node->parent ? node->parent->folder_id : fs->root_id;
  }
  node->folder_id = id;
  node->parent_id = parent_id;
  return catalog->write_folder(name, id, parent_id);
}

int cbr_out_add_file(fm_out_node* node, const char* name, span* s, int64_t* time) {
  FsContext* fs = node && node->tree ? node->tree->context : nullptr;
  CbrDB* catalog = cbr_catalog(fs);
  if (!catalog || !s) return -1;
  const int64_t id = ++fs->biggest_id;
  const bool complete = (s->state & SPAN_STATE_COMPLETE) != 0;
  const bool damaged = !complete && (s->state & SPAN_STATE_DAMAGED) != 0;
  // Names are made from file contents (tags, subjects, dates): never a separator, "..",
  // or a control character in the catalog, whatever the module built.
  const std::string safe = sanitize_file_name(name, 255);
  const int64_t size = s->end > s->start ? s->end - s->start : 0;
  // A carved file that holds sectors the drive failed to give is what the scan's loss line
  // of those sectors names: the file, where the list of found files shows it.
  if (size > 0 && fs->media && media_range_unreadable(fs->media, s->start, size)) {
    std::string path = safe;
    for (const fm_out_node* n = node; n && !n->is_root && n->name[0]; n = n->parent)
      path = std::string(n->name) + "/" + path;
    error_list_name_area(NamedArea{s->start, s->start + size, "Deep scan", "the found file " + path,
                                   "the file is recovered at its full size with the unreadable bytes filled, "
                                   "named as incomplete with their ranges",
                                   engine_error::kDeepScanBlocksUnread});
  }
  return catalog->write_node(safe.c_str(), id, node->folder_id, complete, damaged, s->start, size,
                             time ? *time : int64_t(std::time(nullptr)), s->type, s->creator);
}

// ---- Path registry ----

fm_path_entry* fm_path_register(const char* path, int64_t key, int flags) {
  if (!path) return nullptr;
  if ((key >> 16) == 0 && (key & 0xFFFF) != 0) return nullptr;
  return register_path(path, key, flags);
}

fm_path_entry* fm_path_register_subtype(FilModule* module, const char* path, int32_t subtype) {
  if (!module) return nullptr;
  const int64_t key = int64_t(uint64_t(module->fm_id) << 16 | uint64_t(uint16_t(subtype)));
  return fm_path_register(path, key, 1);
}

fm_path_entry* fm_path_find(const char* path) {
  if (!path) return nullptr;
  auto& map = registry();
  auto found = map.find(path);
  return found == map.end() ? nullptr : found->second.get();
}

const int64_t* fm_path_entry_keys(const fm_path_entry* entry, size_t* count) {
  if (count) *count = entry ? entry->keys.size() : 0;
  return entry && !entry->keys.empty() ? entry->keys.data() : nullptr;
}

void fm_path_list_add_entry(DynArray* list, fm_path_entry* entry) {
  if (!list || !entry) return;
  if (list->count == 0) list->elem_size = int32_t(sizeof(fm_path_entry*));
  if (list->elem_size != int32_t(sizeof(fm_path_entry*))) return;
  for (int32_t i = 0; i < list->count; ++i) {
    fm_path_entry* present;
    std::memcpy(&present, static_cast<char*>(list->data) + size_t(i) * sizeof present, sizeof present);
    if (present == entry) return;
  }
  dynarray_push(list, &entry);
}

void fm_path_list_add(DynArray* list, const char* path) {
  fm_path_list_add_entry(list, fm_path_register(path, 0, 0));
}

bool fm_path_list_has_key(int64_t key, const DynArray* list) {
  if (!list || list->elem_size != int32_t(sizeof(fm_path_entry*))) return false;
  for (int32_t i = 0; i < list->count; ++i) {
    fm_path_entry* entry;
    std::memcpy(&entry, static_cast<const char*>(list->data) + size_t(i) * sizeof entry, sizeof entry);
    if (!entry) continue;
    for (int64_t k : entry->keys) {
      if (k == key) return true;
    }
  }
  return false;
}

void fil_module_add_path(FilModule* module, const char* path) {
  if (!module || !path) return;
  if (!module->paths) {
    module->paths = dynarray_new(0, 0);
    if (!module->paths) return;
    module->paths->elem_size = int32_t(sizeof(fm_path_entry*));
  }
  fm_path_list_add(module->paths, path);
}

void fm_path_registry_clear() {
  registry().clear();
  fm_settings_changed();
}
