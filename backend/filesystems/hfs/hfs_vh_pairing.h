#pragma once
// HFS volume-header pairing: layout clues from the headers a deep scan found.
//
// Every HFS and HFS+ volume keeps two copies of its header, the primary 1024 bytes after
// the volume's start and the alternate 1024 bytes before its end, and its catalog and
// extents files begin with a B-tree header node. At the end of matching the headers the
// block matcher recorded ("hfsp_vh", "hfs_vh", hfs_block_matcher.h) are checked against
// these facts: a header whose catalog or extents file starts where a header node was found
// gains points, a header and another found exactly where its alternate belongs form a pair,
// and the pairs (or, without pairs, the best single headers) become clues in the
// allocation-block table.
//
// Pair record (1,224 bytes): the primary's header record, the alternate's, the pair's packed
// score (maxima and points each summed, kept to 16 bits), 4 unused bytes.
//
// The work files are sorted with the scanner's external sort, so any number of headers (a
// hostile medium can hold one per sector) takes bounded memory.
#include <cstdint>

#include "backend/filesystems/hfs/hfs_context.h"

struct FilModule;
struct merge_files_job;

constexpr int kHfsVhPairRecordSize = 1224;

// The module's end-of-matching hook: 0, or -1 when a step failed (its error recorded; the
// clues added so far stay).
int hfs_end_matching(FilModule* module);
// The same on a context.
int hfs_end_matching_ctx(HfsFsContext* ctx);

// Sorts a file of 608-byte header records into output (the same name sorts in place):
// 0, or -1 with error 228 when the input holds no record and 223 when the sort fails.
int hfs_sort_vh_file(HfsFsContext* ctx, const char* input, const char* output,
                     int (*compare)(void*, const void*, const void*), const char* title);
// Confirms headers by the header nodes found where their catalog (which 0) or extents
// (which 1) file starts: 0 or -1 (error 229).
int hfs_confirm_by_header_nodes(HfsFsContext* ctx, const char* headerFile, int which);
// Pairs primaries with alternates into the pairs file: the number of pairs, or -1.
int hfs_find_vh_pairs(HfsFsContext* ctx, const char* headerFile, const char* pairsFile);
// The merge step of the pairing (inputs: headers by alternate position, headers by
// position): bit 0 advances the first input, bit 1 the second, 0 stops.
int hfs_vh_pair_step(merge_files_job* job);
