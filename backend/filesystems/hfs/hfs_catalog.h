#pragma once
// The HFS catalog store: the scanner's found items as record files ("keys", "extra",
// "names", "extents") served as a tree, with the caches built after a scan, the three key
// orders, the key and extents indexes, and converted keys (the virtual items below
// directory hard links).
//
// Access modes: 0 none; 1 create (the four files truncated for writing); 2 append;
// 3 nodes (keys through the block cache, side files for reading, the caches loaded);
// 4 side files for reading (the sorts' comparators read names and extras); 5 "keys" open
// for reading and writing by record number. Every change of mode passes through
// cat_end_access.
//
// Lookups return a pointer to an 88-byte key in the keys cache, valid while its block
// stays cached: with a pin slot (1-3) until that slot is used for another block, without
// one until a later lookup evicts it. A key changed through such a pointer is written back
// with cat_key_changed (never the root key or a converted key, which live outside the
// file).
//
// "keys" is found by id or by parent id only because it is kept sorted and a sparse index
// records the last key of every block of 32: sort 1 by id, 2 by parent id, 3 by parent id
// and name (the final order, which also numbers the keys).
//
// Caches written once at the end of post-processing:
//   "bits_cache"   a 4-bit code per keynum (1 folder, 2 hard link, 4 inode, 8 symbolic
//                  link); the even keynum in the high half of its byte
//   "misc_cache"   int64 count (= n_main_keys_total), then 24-byte {keynum, link, size}
//                  for every non-folder below start_converted_keynum
//   "children_cache"  per folder its children's keynums (the scan store's format)
//   "main_keynum_cache"  per converted keynum its main keynum (5-byte entries)
// "keys_converted" (SQLite, written by the hard-link phase): keynum, pid, main_keynum.
//
// The store takes no locks; one scanning thread or the engine's lock serialises callers.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/filesystems/hfs/hfs_context.h"
#include "backend/filesystems/hfs/hfs_records.h"
#include "backend/filesystems/hfs/record_file.h"
#include "backend/scan_store/catalog/tribool_array.h"
#include "common/progress.h"

struct NodeInfo;
struct DynArray;

// Keys between two progress reports of a pass over the catalog. Every report takes the lock
// the progress display reads under: told at every key, the passes over a 50,000-file
// catalog spent some 30 million instructions telling where they were.
constexpr int64_t kCatProgressStride = 1024;
// A pass at key position tells it when it is a whole number of strides.
inline void cat_progress_at(int64_t position) {
  if (position % kCatProgressStride == 0) progress_set_pos(position);
}
// One more step of a walk counted in *steps; the position moves on by a whole stride.
inline void cat_progress_step(int64_t* steps) {
  if (++*steps % kCatProgressStride == 0) progress_add(kCatProgressStride);
}
struct sqlite3;
struct sqlite3_stmt;

constexpr int kCatModeNone = 0;
constexpr int kCatModeCreate = 1;
constexpr int kCatModeAppend = 2;
constexpr int kCatModeNodes = 3;
constexpr int kCatModeSideFiles = 4;
constexpr int kCatModeKeysUpdate = 5;

// Pseudo keynums.
constexpr int64_t kKeynumInvalid = -1;
constexpr int64_t kKeynumScan = -3;
constexpr int64_t kKeynumRoot = -4;
constexpr int64_t kKeynumCatalog = -5;
constexpr int64_t kKeynumOrphans = -6;
constexpr int64_t kKeynumNone = 0xFFFFFFFFFFLL;

constexpr int kCatRecursionLimit = 100;
constexpr int kKeyIndexStride = 32;

struct KeyIndexEntry {
  int64_t key;
  int64_t record;
};

// What the catalog store keeps besides the context's plain fields.
struct HfsCatalogState {
  FileRecord* keys = nullptr;        // modes 1, 2, 5
  // "keys" closes unsynced (handle and cache) while post-processing runs: it syncs the file
  // with the other kept files as it ends (hfs_sync_kept_files).
  bool defer_keys_sync = false;
  FileRecord* extra = nullptr;
  FileRecord* names = nullptr;
  FileRecord* extents = nullptr;
  int64_t names_end = 0;             // size of "names" while appending
  int64_t extra_count = 0;           // records in "extra" while appending
  BlockCache* keys_cache = nullptr;  // mode 3
  std::vector<KeyIndexEntry> key_index;
  // Records were dropped from "keys" since its last sort: its order still holds, the record
  // numbers in key_index no longer do.
  bool index_stale = false;
  std::vector<KeyIndexEntry> ext_index;
  uint8_t extra_buffers[2][kCatExtraSize] = {};
  // Read-ahead windows over "extra" and "names" while they are open for reading: a folder's
  // children lie close together in both, so listing it costs a few reads instead of two per
  // child. Emptied whenever the files are opened or closed.
  struct SideWindow {
    std::unique_ptr<uint8_t[]> data;
    const FileRecord* file = nullptr;  // the file the window was read from
    int64_t start = 0;
    int64_t valid = 0;  // bytes of data read from start
  };
  SideWindow extra_window, names_window;
  std::unique_ptr<ConvertedKeyCache> converted;
  sqlite3* converted_db = nullptr;
  sqlite3_stmt* by_pid = nullptr;
  sqlite3_stmt* by_keynum = nullptr;
  childrencache* children = nullptr;
  std::vector<uint8_t> bits;
  bool have_bits = false;
  KeynumChar5Array main_keynums;
  bool have_main_keynums = false;
  std::vector<std::pair<int64_t, int64_t>> misc;  // {link keynum, size} by keynum
  bool have_misc = false;
  std::unique_ptr<TriboolArray> selection;
  std::unordered_map<int64_t, int32_t> inode_refs;
  // Names read by the name comparator, by name offset: a merge compares one record with
  // many, so each name is read once per run of comparisons.
  struct CachedName {
    int64_t offset = -1;
    int length = 0;
    char text[256] = {};
  };
  CachedName name_cache[8];
  int name_cache_next = 0;
  bool disable_caches = false;       // tests: browse without the cache files
};

// ---- Modes ----
int cat_require_mode(HfsFsContext* ctx, int mode);
int cat_begin_access_nodes(HfsFsContext* ctx);
int cat_end_access(HfsFsContext* ctx);
int cat_open_keys_cache(HfsFsContext* ctx);
// Replaces "keys" with the numbered work file: 0 or a negative status.
int cat_replace_keys(HfsFsContext* ctx, int32_t number);
void cat_reset_converted(HfsFsContext* ctx);
// Frees the indexes, the converted-key map and the keys cache.
void cat_free_caches(HfsFsContext* ctx);

// ---- Keys ----
uint8_t* cat_get_key_by_num_(HfsFsContext* ctx, int64_t keynum, int slot, int noConversion, int64_t* mainOut);
uint8_t* cat_get_key_by_num(HfsFsContext* ctx, int64_t keynum, int slot);
uint8_t* cat_get_key_by_id(HfsFsContext* ctx, int64_t id, int slot);
uint8_t* cat_get_key_by_pid(HfsFsContext* ctx, int64_t parentId, int slot);
int64_t cat_keynum(HfsFsContext* ctx, const uint8_t* key);
// Writes back a key changed in the keys cache (not the root key or a converted key).
void cat_key_changed(HfsFsContext* ctx, uint8_t* key);
// The first key of the 32-key block that can hold value, through the key index.
uint8_t* load_cache_block(HfsFsContext* ctx, int64_t value, int slot);

// ---- Item data ----
uint8_t* cat_get_extra(HfsFsContext* ctx, const uint8_t* key, int slot);
int cat_get_name(HfsFsContext* ctx, const uint8_t* key, char* buffer, int size);
int cat_node_info(HfsFsContext* ctx, int64_t keynum, NodeInfo* out, int kind);
int cat_get_children_of_key(HfsFsContext* ctx, const uint8_t* key, std::vector<int64_t>* out);
int cat_get_children_keynums(HfsFsContext* ctx, int64_t k, std::vector<int64_t>* out);
int cat_children_info(HfsFsContext* ctx, int64_t keynum, std::vector<NodeInfo>* out);
// The same records appended to an array of NodeInfo (its element size is set): every
// readable child in order, up to the array's maximum.
int cat_children_into(HfsFsContext* ctx, int64_t keynum, DynArray* out);
uint8_t* cat_get_key_converted(HfsFsContext* ctx, int64_t keynum, int slot, int64_t* mainOut);
int cat_get_selection(HfsFsContext* ctx, int64_t keynum);

// ---- Caches ----
int cat_create_cache(HfsFsContext* ctx);
int cat_bits_cache_get(HfsFsContext* ctx, int64_t keynum, int* code);

// ---- Sorting and indexes ----
int compare_keys_by_id(void* context, const void* a, const void* b);
int compare_keys_by_parent(void* context, const void* a, const void* b);
int compare_key_names(void* context, const void* a, const void* b);
RecordCompare cat_sort_compare_for(int option);
// The record sort's rank of a key order: its leading fields as two numbers (RecordSortJob).
using CatSortRank = void (*)(const uint8_t* key, uint64_t out[2]);
CatSortRank cat_sort_rank_for(int option);
int64_t cat_sort_with_options(HfsFsContext* ctx, int option, void (*output)(void*, const void*), void* data);
int cat_sort_by_parent_and_name(HfsFsContext* ctx);
int cat_filter_overflow_extents(HfsFsContext* ctx);
int cat_sort_overflow_extents(HfsFsContext* ctx);
int ext_index_lookup(const KeyIndexEntry* index, int n, int64_t key);
int64_t cat_make_matching_name_list(HfsFsContext* ctx, const std::vector<std::string>& patterns,
                                    const char* name, int64_t minimum, int withResourceForks);
std::vector<AblLayoutRecord> abl_layout_list(HfsFsContext* ctx);

// ---- Numbered work files of the catalog (kept clear of the sort's names) ----
constexpr int32_t kCatWorkFile = 100;
