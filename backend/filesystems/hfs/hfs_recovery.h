#pragma once
// Selection of HFS catalog items and their recovery into a destination folder.
//
// The selection lives in the catalog store's tribool array (0 none, 1 all, 2 partly); the
// context's selected counters count marked files, folders, hard links, symbolic links and
// bytes, an inode reached through several hard links once.
//
// Recovery walks a subtree depth first (at most kCatRecursionLimit levels) and writes each
// item under the destination: folders are created, files get their data fork and, as user
// attributes, their resource fork, Finder information and the attribute store's attributes
// (what the destination refuses, and a resource fork over the 64 KiB an attribute holds, goes
// into the AppleDouble companion "._NAME" beside the file, backend/scan_store/apple_double.h;
// what not even the companion keeps leaves the file reported as recovered only in part, as does
// a resource fork on blocks another fork claims or one that claims more bytes than its blocks
// hold, which is left out: hfs_rsrc_fork_overlaps, hfs_rsrc_fork_short). A transparently
// compressed file is written as it decodes, a chunk at a time, its runs of zeros left as holes
// (data_writer.h); one of the sparse kind is one hole of its size. One that does not decode
// whole (a damaged chunk, a fork that claims more than its blocks hold, which is decoded from
// what they hold, or chunks that cannot be read, whose shares are holes named in its failure's
// unreadable ranges) keeps what decoded as a partial copy (one whose resource fork decodes to
// fewer bytes than its listed size, as a table of too few chunks does, at that size, or when
// it is more than its volume holds as far as its table's chunks could reach, the rest zeros
// named among its unreadable ranges); one of which nothing
// decoded is not written. A plain fork whose extents end before its size (overflow records
// lost with a node the drive could not give) is written at its size when it fits in its
// volume, the bytes with no known place filled and named. Hard links
// become hard links to the first copy made in the same destination device, symbolic
// links become symbolic links when their text is a valid target. Every step that touches the
// destination goes through RecoveryOutput (backend/scan_store/recovery_output.h): nothing is
// written outside the destination, an existing file is replaced only by a whole copy renamed
// over it, and a file is checked against the free space before it is made.
#include <cstddef>
#include <cstdint>
#include <vector>

struct DynArray;
struct HfsFsContext;
struct RecoverSettings;

// Selection of one item; code is its bits-cache code (1 folder, 2 hard link, 4 inode,
// 8 symbolic link).
void cat_select(HfsFsContext* ctx, int64_t keynum, int code, int state);
void cat_set_selection(HfsFsContext* ctx, int64_t keynum, int state);
int select_downward_recurse(HfsFsContext* ctx, int64_t keynum, int state);
// keynums: the item, then its ancestors nearest first, ending with the root (-4).
int select_upward_recurse_path(HfsFsContext* ctx, const int64_t* keynums, int levels);
int cat_select_keyref(HfsFsContext* ctx, int64_t keynum, int state);

// The top folders besides the volume's own and the Orphans Folder: the root folders of the
// other volumes a deep scan kept apart (hfs_deep_scan.h). Only a deep scan makes them.
std::vector<int64_t> hfs_other_top_folders(HfsFsContext* ctx);

// One item with its subtree: 0 or the first error; the last path written into out.
int cat_recover_node(HfsFsContext* ctx, int64_t keynum, const RecoverSettings* settings, char* out, size_t size);
// Every selected item below the file system's top folders (the volume's own, the Orphans
// Folder and a deep scan's other volumes): 0, -1 (nothing selected), -5 or the first error.
int cat_recover_selected(HfsFsContext* ctx, const RecoverSettings* settings);
