#pragma once
// Post-processing of a raw HFS catalog and the work modes of the scanner's files.
//
// The scanners write one key per catalog item into "keys" in the order the items were
// found. Before the tree can be shown, the raw material is cleaned and indexed, phase by
// phase: thread records are de-duplicated, true duplicates purged, clashing ids
// renumbered, items without a parent placed under the Orphans Folder (folders that exist
// only as thread records are made first), the keys sorted by parent and name and numbered,
// the overflow extents filtered and indexed, children counted, hard links pointed at their
// inodes, directory hard links expanded into virtual keys ("keys_converted"), and the
// browsing caches built.
//
// Work modes (HfsFsContext::common.mode) say which files are open and how:
//   0 closed; 1 catalog created with "thread" and "tnames"; 2 catalog and thread files
//   appended; 3 keyed access; 258 catalog appended; 515 keyed access with the link-target
//   lists open for adding; 773 "keys" for reading and writing with the lists ready for
//   lookups.
#include <cstdint>

#include "backend/filesystems/hfs/hfs_context.h"

constexpr int32_t kWorkClosed = 0;
constexpr int32_t kWorkCreate = 1;
constexpr int32_t kWorkAppend = 2;
constexpr int32_t kWorkNodes = 3;
constexpr int32_t kWorkCatalogAppend = 258;
constexpr int32_t kWorkCollectTargets = 515;
constexpr int32_t kWorkResolveTargets = 773;

// Deepest directory-link nesting that is expanded.
constexpr int kLinkDepthLimit = 255;

int hfs_set_work_mode(HfsFsContext* ctx, int32_t mode);
void hfs_close_thread_files(HfsFsContext* ctx);
void hfs_close_work_files(HfsFsContext* ctx);

int hfs_postprocess(HfsFsContext* ctx);

// The catalog files a listing reads and a scan keeps ("keys" in its order by name, "extra",
// "names", "misc_cache", "bits_cache") are closed without a sync: the device starts writing them as they close
// (hfs_start_kept_write_back) and post-processing syncs them together as it ends
// (hfs_sync_kept_files), by when the device has written most of them. A sync at each close
// waited for the device with the scan's work still ahead of it (some 15 ms for "extra" of a
// 50,000-file volume). Both skip a file that is not there; the sync returns 0, or -1 when a
// file could not be synced (logged).
void hfs_start_kept_write_back(storage* s);
int hfs_sync_kept_files(storage* s);
int hfs_initial_pass(HfsFsContext* ctx);
int hfs_sort_keys_by_id(HfsFsContext* ctx);
int hfs_process_threads(HfsFsContext* ctx);
int64_t hfs_find_orphans(HfsFsContext* ctx);
int hfs_add_new_thread_dirs(HfsFsContext* ctx);
int hfs_build_orphans_folder(HfsFsContext* ctx);
int hfs_purge_true_duplicates(HfsFsContext* ctx);
int hfs_renumber_duplicate_ids(HfsFsContext* ctx);
int hfs_process_keynums(HfsFsContext* ctx);
int hfs_sort_link_targets(HfsFsContext* ctx);
int hfs_finish_inode_refs(HfsFsContext* ctx);
int hfs_convert_inode_refs(HfsFsContext* ctx);
int hfs_convert_directory_hard_links(HfsFsContext* ctx);
