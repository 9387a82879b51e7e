#pragma once
// Output folder naming and the path registry of the deep scan.
//
// A reconstructed file carries no name or folder of its own. The naming tree gives every
// module output kind a folder such as "Images/JPEG" under one of eight category folders,
// numbers the files of each folder with a zero-padded sequence ("00001") and splits a folder
// into numbered siblings ("JPEG1", "JPEG2", ...) when it would hold more than
// max_dir_entries entries. Folder rows reach the carved-file catalog only when their first
// file arrives, through the tree's two hooks (the reconstructed-files context installs
// cbr_out_create_folder and cbr_out_add_file).
//
// Beside it, the path registry maps every output path to the module codes and subtypes
// (key = fm_id << 16 | subtype) that produce files there; a module lists the paths of kinds
// that may legitimately start inside its own files, so that looking for its end skips them.
//
// One tree per process, built at module initialisation; its counters are reset at the start
// of every matching. Used by one thread at a time (the scan's worker or module
// initialisation); nothing locks.
#include <cstddef>
#include <cstdint>

struct DynArray;
struct FilModule;
struct FsContext;
struct span;
struct fm_out_tree;

constexpr int kFmOutNameSize = 32;   // at most 31 characters
constexpr int kFmPathRecordParts = 8;
constexpr int kFmDefaultMaxDirEntries = 10000;

struct fm_out_node {
  fm_out_node* parent = nullptr;
  fm_out_node* first_child = nullptr;  // new children go to the head
  fm_out_node* next_sibling = nullptr;
  fm_out_tree* tree = nullptr;
  char name[kFmOutNameSize] = {};
  int32_t sequence = 1;   // number of the next file in this folder
  int32_t entries = 0;    // entries of the current folder instance
  int32_t overflow = 0;   // number of the current instance; 0 = the unnumbered first one
  int32_t created = 0;    // the current instance is in the catalog
  int32_t is_root = 0;
  int64_t folder_id = 0;  // catalog id of the current instance
  int64_t parent_id = 0;
};

using fm_out_create_folder_fn = int (*)(fm_out_node* node);
using fm_out_add_file_fn = int (*)(fm_out_node* node, const char* name, span* s, int64_t* time);

struct fm_out_tree {
  int32_t max_dir_entries = kFmDefaultMaxDirEntries;
  char sequence_format[32] = {};
  fm_out_create_folder_fn create_folder = nullptr;
  fm_out_add_file_fn add_file = nullptr;
  fm_out_node root;
  FsContext* context = nullptr;  // the reconstructed-files context of the current scan
};

// A chain of folder names: count, then up to eight names.
struct fm_path_record {
  int32_t count = 0;
  char names[kFmPathRecordParts][kFmOutNameSize] = {};
};
// Splits a slash path (empty components skipped, names cut to 31 characters) into record.
void fm_path_record_from_text(const char* path, fm_path_record* record);

// ---- Naming tree ----

fm_out_tree* fm_out_tree_new();
void fm_out_tree_free(fm_out_tree* tree);
// max_dir_entries of "Scanning/Reconstructed Files" (default 10000, inherited) and the
// sequence format ("%05d").
void fm_out_tree_load_prefs(fm_out_tree* tree);
// Every node below the root back to sequence 1, no entries, no overflow, not created.
void fm_out_tree_reset(fm_out_tree* tree);
// Creates the process's tree (once) with the reconstructed-files hooks and the eight
// category folders.
void cbr_out_categories_init();
// The process's tree and its root; null before cbr_out_categories_init.
fm_out_tree* fm_out_tree_get();
fm_out_node* fm_out_root();
// Destroys the process's tree (tests and teardown).
void fm_out_tree_destroy();

// Follows children by exact name, creating missing ones when create is set; null otherwise.
fm_out_node* fm_out_node_get(fm_out_node* node, const char names[][kFmOutNameSize], int count,
                             int create);
fm_out_node* fm_out_tree_get_path(fm_out_tree* tree, const fm_path_record* path, int create);
fm_out_node* fm_out_node_get_path(fm_out_node* node, const fm_path_record* path, int create);
fm_out_node* fm_out_node_add_chain(fm_out_node* node, const char names[][kFmOutNameSize],
                                   int count);
// The node of a slash path below the root, created as needed (null without a tree).
fm_out_node* fm_out_folder_node(const char* path);

// "%s%d" of name and overflow when overflow is nonzero, else the name.
void fm_out_node_folder_name(const fm_out_node* node, char* buffer, size_t size);
// The node's sequence in one shared 64-byte buffer, valid until the next call.
const char* fm_out_node_seq_text(fm_out_node* node);
// Counts one more entry, opening a numbered sibling folder when the folder is full.
void fm_out_node_advance(fm_out_node* node);
int fm_out_node_create_folder(fm_out_node* node);
// Advances the node, creates its folder when needed, increments its sequence and returns
// the add-file hook's result (-1 without hook). fm_out_add_file uses the current time.
int fm_out_add_file(fm_out_node* node, const char* name, span* s);
int fm_out_add_file_at(fm_out_node* node, const char* name, span* s, int64_t* time);

// Category folders, in creation order.
fm_out_node* cbr_category_archives();
fm_out_node* cbr_category_images();
fm_out_node* cbr_category_audio();
fm_out_node* cbr_category_movies();
fm_out_node* cbr_category_text();
fm_out_node* cbr_category_documents();
fm_out_node* cbr_category_mail();
fm_out_node* cbr_category_misc();
// The named child folder of a category node, created as needed.
fm_out_node* fm_out_child(fm_out_node* parent, const char* name);

// The reconstructed-files hooks: write a folder row, write a file row. A file's name is made
// from its contents (tags, subjects, dates), so it passes sanitize_file_name before it
// reaches the catalog: never a separator, ".." or a control character, whatever the module
// built.
int cbr_out_create_folder(fm_out_node* node);
int cbr_out_add_file(fm_out_node* node, const char* name, span* s, int64_t* time);

// ---- Path registry ----

struct fm_path_entry;
// Null for a null path and for a key whose code part is 0 while its subtype part is not.
// Adds the key unless it is 0 or present; flags bit 0 registers the parents the same way.
fm_path_entry* fm_path_register(const char* path, int64_t key, int flags);
fm_path_entry* fm_path_register_subtype(FilModule* module, const char* path, int32_t subtype);
// The entry of a path, or null.
fm_path_entry* fm_path_find(const char* path);
// The keys of an entry (count through *count).
const int64_t* fm_path_entry_keys(const fm_path_entry* entry, size_t* count);
// list: a DynArray of fm_path_entry* elements.
void fm_path_list_add_entry(DynArray* list, fm_path_entry* entry);
void fm_path_list_add(DynArray* list, const char* path);
bool fm_path_list_has_key(int64_t key, const DynArray* list);
// Creates the module's list on first use and adds the path's entry.
void fil_module_add_path(FilModule* module, const char* path);
// Forgets every entry (tests and teardown).
void fm_path_registry_clear();
