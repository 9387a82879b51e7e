#pragma once
// The HFS file-system context: the common FsContext part followed by the HFS scanner's own
// state. The scan store allocates it zero-filled with the size the HFS module registers and
// frees it with free(), so every field here is plain data; what needs construction (caches,
// the converted-key map, SQLite handles, the per-context buffers) lives behind the one
// pointer `cat` and is released by hfs_destroy when the context's file system
// (tl::FileSystemHfs, hfs_node_ops.h) goes.
//
// Buffers that one HFS scan uses as scratch (the two extra-record buffers, the name cache
// of the catalog sort, the sort buffer) belong to the context, not to the process, so two
// scans can run side by side; the front end's quick calls reach a context only under the
// engine's lock.
//
// Catalog ids: the root's parent is 1, the volume's root folder 2, the Orphans Folder
// 0x100000000. Keynums: record numbers in "keys"; -4 the root of the file system, -5 the
// catalog pseudo folder (kn_catalog), -6 the orphans pseudo folder (kn_orphans).
#include <cstdint>

#include "backend/filesystems/hfs/hfs_scores.h"
#include "backend/scan_store/fs_context.h"

struct AblTable;
struct BlockCache;
struct FileRecord;
struct RecordFile;
struct HfsCatalogState;
struct HfsScanState;
struct HfsAttrs;

constexpr int64_t kHfsIdRoot = 1;
constexpr int64_t kHfsIdCatalog = 2;
constexpr int64_t kHfsIdOrphans = 0x100000000LL;
// The user's own layout is selected by this index.
constexpr int32_t kHfsUserAbl = 99;

// Sort orders of "keys".
constexpr int32_t kCatUnsorted = 0;
constexpr int32_t kCatSortById = 1;
constexpr int32_t kCatSortByParent = 2;
constexpr int32_t kCatSortByName = 3;

struct HfsFsContext {
  FsContext common;
  int32_t scan_type;                 // SCAN_TYPE_* of the scan that made the context
  // Work files (the work modes switch them).
  FileRecord* thread_file;           // "thread"
  FileRecord* tnames_file;           // "tnames"
  int64_t tnames_end;                // bytes in "tnames" while it is open for appending
  RecordFile* inodes;                // "hfsp_inodes"
  RecordFile* pvt_dirs;              // "hfsp_pvt_dirs"
  // Allocation-block layouts.
  AblTable* abl_table;
  int32_t user_abl_block_size;
  int64_t user_abl_offset;
  int32_t current_abl_set;
  // What the deep-scan matcher found (volume headers, header nodes, node groups) and the
  // layout inference made of it: see hfs_block_matcher.h, hfs_vh_pairing.h, abl_inference.h.
  HfsScoreState match_score;         // node statistics of the blocks matched
  RecordFile* bt_hnodes;             // "bt_hnodes": 144-byte header-node records
  RecordFile* hfsp_vh_file;          // "hfsp_vh": 608-byte HFS+ volume-header records
  RecordFile* hfs_vh_file;           // "hfs_vh": the same for HFS master directory blocks
  int32_t n_hdr_nodes;
  int32_t n_hfsp_vhs;
  int32_t n_hfs_vhs;
  int32_t n_hfs_leafs;
  int32_t n_hfsp_leafs;
  int64_t last_node_pos;             // of the last B-tree node matched
  int64_t group_length;              // nodes of the current group after its first
  int64_t prev_cat_loc;
  int32_t n_hfs_items;
  int32_t n_hfsp_items;
  int32_t n_hfsp_pairs;
  int32_t n_hfs_pairs;
  int32_t n_pairs;                   // pairs written by the current pairing run
  // Block-size statistics of the catalog parsing: HFS+ counters for 512 << i (i < 6),
  // HFS {block size, count} pairs in descending order of count.
  int32_t hfsp_bs_histogram[6];
  int32_t hfs_bs_histogram[31][2];
  int32_t n_hfs_bs_histogram;
  int32_t hfsp_primary_block_size;
  int32_t hfsp_secondary_block_size;
  int32_t hfs_primary_block_size;
  int32_t starts_block_size;
  int32_t starts_alignment;
  // The layout of the volume whose bitmap was copied into "alloc" (hfs_alloc_file.h).
  int32_t hfsp_block_size;
  int64_t hfsp_start;
  int32_t hfs_block_size;
  int64_t hfs_start;
  // Catalog counts.
  int64_t n_main_keys_total;
  int64_t n_keys_total;
  int64_t max_keynum;
  int64_t start_converted_keynum;
  int64_t num_converted_keynums;
  int32_t n_threads;
  int32_t last_trid;
  int32_t hfs_type;
  int64_t n_orphans;
  int64_t id_catalog;
  int64_t id_orphans;
  int64_t kn_catalog;
  int64_t kn_orphans;
  int32_t sort;
  int32_t n_key_index;
  int32_t n_ext_index;
  // Stamped into keys written without their own position and source.
  int32_t cat_grp;
  int64_t cat_loc;
  // Set by the deleted-files scan: a journal copy is walked, its records not written again.
  int32_t journal_items;
  // Everything that needs construction.
  HfsCatalogState* cat;
  HfsScanState* scan;                // the volume being read (hfs_scan_state.h)
  HfsAttrs* attrs;                   // the attribute store, open for writing or reading
};

// Names and ids of a zero-filled context, its allocation-block table and, once the context
// has its folder, its keys cache: 0, or -10 when memory is short. The scanner runs it when
// the bridge has linked the context live (tl::FileSystemHfs::opened); tools and tests that
// make a bare context run it themselves.
int hfs_context_setup(HfsFsContext* ctx);
// Closes the work files and the catalog and frees what the context owns.
void hfs_destroy(FsContext* fs);
// The block size and offset of allocation block 0 of the selected layout: 0, or -1.
int hfs_current_layout(HfsFsContext* ctx, int32_t* blockSize, int64_t* offset);
