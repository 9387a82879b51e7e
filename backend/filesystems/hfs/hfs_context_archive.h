#pragma once
// The HFS context in the scan archive: one block "hfs" (version 1) inside the scan store's
// block "fs", written by the context's archive operation and read back by its unarchive
// operation. It holds the allocation-block table, the user's layout, the catalog store's
// counts and indexes, the volume-header records and statistics of the scan, and references
// to the work files, which stay in the scan folder and are reopened by name.
//
// Items in order: "abl_table" (block), "user_abl" (24 bytes: int32 block size, int32 0,
// int64 offset, 8 zero bytes), "current_abl_set", the catalog counts, the header-search
// and layout statistics, the "ncc_*" probe tables, the catalog position and pseudo-folder
// numbers, "sort", "n_key_index", "n_ext_index", four file references ("extra", "names",
// "extents", "keys"), "key_index" and "ext_index" (16 bytes per entry, only when their
// counts are above 0), and three file references ("bt_hnodes", "hfsp_vh", "hfs_vh").
// Multi-value byte items hold their values in host order. Items of the table that this
// context keeps nowhere (per-kind record counts, volume names, root-folder scores) are
// written as zeros and read past; the volume search's values go to the scan state.
//
// An archive is outside input (scans are imported): on loading, counts, sizes, indexes,
// layout values and file names that no scan could have written are refused (-16) and the
// context is left without the damaged part; an index whose stored length does not match
// its count is dropped (the count becomes 0).
#include <cstdint>

struct Archive;
struct HfsFsContext;

constexpr int32_t kHfsArchiveVersion = 1;
constexpr int32_t kHfsArchiveMinCompat = 4;

// Writes block "hfs": 0 or the first archive error.
int hfs_archive(HfsFsContext* ctx, Archive* archive);
// Reads block "hfs" back into an idle context: 0; -1 for an archive older than the minimum
// compatibility version or a missing item; -16 for a hostile value; or an archive error.
int hfs_unarchive(HfsFsContext* ctx, Archive* archive);
// The items from "abl_table" to "n_ext_index": 0 or the first error.
int hfs_unarchive_fields(Archive* archive, HfsFsContext* ctx);
