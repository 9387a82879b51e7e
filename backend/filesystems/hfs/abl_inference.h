#pragma once
// Allocation-block layout inference: candidate block sizes and offsets of allocation block
// 0 for HFS and HFS+ volumes whose headers are gone.
//
// The files of such a volume can still be recovered from its catalog once its layout is
// known. The scans gather statistics and this unit turns them into clues of the
// allocation-block table (abl_table.h):
// - the HFS+ catalog's large files: the average bytes per allocated block (a histogram of
//   block sizes, `hfsp_bs_histogram`);
// - the HFS catalog: the block sizes its files' fork sizes imply (`hfs_bs_histogram`);
// - the deep scan: where recognised files start, modulo 64 sectors (start bins), and the
//   common divisors of the gaps between starts;
// - correlation (abl_correlation.h): the start blocks (and lengths) the catalog records for
//   files of known types against the positions (and sizes) at which the deep scan found files
//   of those types; the shift that makes most coincide gives the offset.
//
// The correlation's work files: "dc1", the catalog side (records of the catalog's
// matching-name list: 16 start block, 24 size) and "df1", the deep-scan side (16 start in
// blocks, 24 length). Before they are correlated each record's start is also placed at byte
// 0, where the correlation reads positions, and records without a start are left out. The
// catalog side is the first file: a shift s (catalog block - found block) is the offset
// -s x block size, plus the alignment the found starts were taken at.
#include <cstdint>

#include "backend/filesystems/hfs/hfs_context.h"

struct FilModule;

// The module's parse-phase-done and scan-finished hooks (quick and deep scans only).
int hfs_parse_done(FilModule* module);
int hfs_scan_finished(FilModule* module);
int hfs_parse_done_ctx(HfsFsContext* ctx);
int hfs_scan_finished_ctx(HfsFsContext* ctx, FsContext* cbr);

void hfsp_analyze_bs_histogram(HfsFsContext* ctx);
void hfs_analyze_bs_histogram(HfsFsContext* ctx);
// Block size and alignment from 64 start bins: 0, or -1 when they decide nothing.
int hfsp_analyze_starts(HfsFsContext* ctx, const int32_t bins[64]);

// Both correlation passes over the deep scan's contributing modules: 0, or -1 when no
// layout information results.
int abl_correlate_starts_lengths(HfsFsContext* ctx, FsContext* cbr);
int abl_correlate_starts(HfsFsContext* ctx, FsContext* cbr);

// One correlation of the catalog file against the deep-scan file for a block size and an
// alignment (bytes), with the clues added for entry n: 0, or -1 when it produced nothing.
// The files are adapted and sorted here.
int abl_correlate_set(HfsFsContext* ctx, int n, int32_t blockSize, int32_t alignment,
                      int withLengths, const char* catalogFile, const char* foundFile);

// The byte offset of allocation block 0 that a correlation shift gives.
int64_t abl_shift_to_offset(int64_t shift, int32_t blockSize, int32_t alignment);
