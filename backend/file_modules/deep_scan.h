#pragma once
// The deep scan: the reconstructed-files module and context, matching, spans and the parse
// phase, and the "Reconstructed Files" catalog built from them.
//
// A deep scan reads every sector of a medium once and asks the file modules whether a file
// starts there. A table of 64-bit module masks over the first eight bytes of a block
// (preselect_array) keeps the cost per sector at eight lookups: a block is offered only to
// the modules whose start filters accept all eight of its first bytes, and a module that
// needs bytes past those (a file system's structures) tests them in its block gate before a
// call is set up for it; one that looks at every sector takes whole reads. Every accepted start
// becomes a 56-byte span record in the scan folder's "spans" file. The parse phase then
// walks the spans in media order, lets the recording module find each file's end, drops
// starts that fall inside a file already parsed (below the fence) and writes the survivors
// back; the catalog build names every survivor through its module into the naming tree
// (output_naming.h), which writes the carved-file catalog (CbrDB).
//
// Files of the context's folder ("CBR.<index>" in the scan folder): "spans" (span records;
// starts after matching, parsed files after parsing), "spans1" (the parse phase's output),
// "gaps" (int64 distances in sectors between consecutive parsed starts), "cbrnames" (names
// that modules store while parsing, offset 0 = none) and the catalog "cat.db".
//
// Every length and offset a module reads from the medium is hostile: a module checks it
// before use and a damaged header ends that candidate (status 2), never the scan.
//
// Order of a deep scan: cbr_attach_scan, scx_begin, cbr_prepare_modules,
// cbr_begin_matching, cbr_match for every 512-byte block with its offset on the medium
// (cbr_match_sectors for what a read handed out), cbr_end_matching, the context's
// postprocess (cbr_build_catalog: parse, then catalog) and cbr_scan_finished. One loop runs
// that sequence over a medium (cbr_run_deep_scan, deep_scan_driver.h): the engine's scan
// driver, the tests, the benchmarks and the fuzz harness all go through it.
//
// One deep or deleted-files scan runs at a time, on the engine's worker thread; the module
// list, the naming tree and the context are not locked.
#include <cstddef>
#include <cstdint>

#include "backend/file_modules/file_module.h"
#include "backend/scan_store/fs_context.h"

struct Archive;
struct DynArray;
struct FileRecord;
struct storage;
class CbrDB;
namespace tl {
class CbrCrossRefFS;
class FileSystem;
}

constexpr uint32_t kCbrModuleId = fm_code("cbr ");
constexpr int32_t kSpanRecordSize = 56;
constexpr int32_t kSpanCacheSize = 1600;
constexpr int32_t kPreselectBytes = 8 * 256 * 8;  // 16,384
constexpr int32_t kFmListRecordSize = 264;
constexpr int32_t kFmListMax = 10000;
// A start with at least this many points bounds the file before it.
constexpr int16_t kCbrStrongPoints = 32;

// The 56-byte little-endian file form of a span record.
void span_pack(const span& s, uint8_t out[kSpanRecordSize]);
void span_unpack(const uint8_t in[kSpanRecordSize], span* s);

// The reconstructed-files module (list index 0).
struct Context_cbr : FilModule {
  int32_t cbr_crossref_enable = 0;
};

// A module code and subtype whose numbering changed between the run that saved a scan and
// this one.
struct cbr_translation {
  uint32_t old_id;
  uint32_t new_id;
  uint16_t old_subtype;
  uint16_t new_subtype;
};

// One allocation-block size estimate, best first.
struct cbr_bs_estimate {
  int64_t value;  // in 512-byte sectors
  int64_t score;
};

// One output path of a definition (the "fmlist" archive record).
struct cbr_fm_path {
  char path[256];
  uint32_t fm_id;
  uint16_t subtype;
};

// The reconstructed-files context: plain data after the common part (allocated zero-filled
// by fs_new, released with free; the destroy operation frees what it owns).
struct CbrFsContext {
  FsContext common;
  int32_t skip_builtin;
  int32_t skip_gfm;
  FileRecord* spans_writer;  // "spans" while matching, "spans1" while parsing
  FileRecord* gaps_writer;
  FileRecord* names_file;    // "cbrnames"
  FileRecord* spans_reader;  // "spans" while parsing
  FileRecord* spans_look;    // second reader of "spans" for looking beyond the ring
  CbrDB* catalog;
  tl::CbrCrossRefFS* crossref;
  DynArray* translations;    // cbr_translation elements, or null
  DynArray* estimates;       // cbr_bs_estimate elements, or null
  int64_t n_spans;
  span current;
  uint64_t preselect_array[8][256];
  uint64_t skip_mask;        // modules never offered a block in this scan
  uint64_t run_mask;         // modules handed every read whole (match_run)
  uint64_t gate_mask;        // offered modules that test a block's bytes first (block_gate)
  int32_t _clear;
  int32_t n_strong_fils;
  int64_t fence;
  int32_t start_bin[64];
  int64_t bn0;
  // The parse phase's ring of span_cache_size records (at most kSpanCacheSize), or null
  // until a parse (or a load) needs it. A parse sizes it to the spans it has when they are
  // fewer: a whole ring, allocated and cleared with every context, cost a small scan more
  // than its matching. A ring of one record more than the spans never wraps, so its indexes
  // are those the whole ring would have.
  span* span_cache;
  int32_t span_cache_size;
  int32_t sc_r;
  int32_t sc_w;
  int64_t i_span;            // next record of "spans" to read
  int64_t names_end;         // length of "cbrnames" while it is written
  span look;                 // the record cbr_next_start returns from beyond the ring
  // Whether cbr_current_span handed `current` out since matching last cleared it: a module
  // is offered a cleared record, and most blocks leave it untouched.
  int32_t current_handed_out;
  // The gated modules whose gate turns away a sector of zeros. A gate is a function of the
  // bytes alone, so it is asked once a scan rather than for each such sector: unused parts
  // of a medium are zeros, often half of it.
  uint64_t zero_gate_refused;
  // The sector being offered while it is all zeros, else null: modules that would compare
  // it with zeros byte by byte read the answer here (cbr_offered_zeros).
  const uint8_t* zero_block;
  // The modules a sector of zeros is offered to: those its first bytes select, less the
  // gates that refuse it and the modules it leaves as they were (zero_inert).
  uint64_t zero_call_mask;
  // Sectors of zeros cbr_match_sectors met since matching began.
  uint64_t zero_sectors;
  // The read cbr_match_sectors offers the sectors of, while it does: a module that looks
  // past a sector's end finds the bytes that follow it there (cbr_offered_bytes).
  const uint8_t* offered_run;
  int32_t offered_run_length;
};

// How many sectors of zeros the matching met since it began (0 for no deep scan): a module
// that is not offered them (zero_inert) compares it with the count at its last call to
// learn that a sector of zeros came between.
inline uint64_t cbr_zero_sectors(const FsContext* fs) {
  return fs && fs->fs_type == FS_TYPE_CBR ? reinterpret_cast<const CbrFsContext*>(fs)->zero_sectors
                                          : 0;
}

// True when block is the sector the matching offers now and it is all zeros; false when it
// is not or that is not known.
inline bool cbr_offered_zeros(const FsContext* fs, const uint8_t* block) {
  return fs && block && fs->fs_type == FS_TYPE_CBR &&
         reinterpret_cast<const CbrFsContext*>(fs)->zero_block == block;
}

// How many bytes from block on lie in memory: the rest of the read the sector is offered
// from while cbr_match_sectors offers it, else length.
inline int32_t cbr_offered_bytes(const FsContext* fs, const uint8_t* block, int32_t length) {
  if (!fs || !block || fs->fs_type != FS_TYPE_CBR) return length;
  const auto* ctx = reinterpret_cast<const CbrFsContext*>(fs);
  const uintptr_t run = reinterpret_cast<uintptr_t>(ctx->offered_run);
  const uintptr_t at = reinterpret_cast<uintptr_t>(block);
  if (!run || at < run || at - run >= uintptr_t(ctx->offered_run_length)) return length;
  const int32_t rest = int32_t(uintptr_t(ctx->offered_run_length) - (at - run));
  return rest > length ? rest : length;
}

// The context behind a file-system context of type 2 (null otherwise).
CbrFsContext* cbr_context(FsContext* fs);
CbrDB* cbr_catalog(FsContext* fs);
// The localized "Reconstructed Files".
const char* cbr_display_name();

// ---- Module and context ----

// Module initialisation: the naming tree and its categories, the 'cbr ' module (index 0),
// file-system type 2, the framework hooks of the file-module defaults, the category
// settings and the "PrefsChanged" observer.
void cbr_init();
// Fills the context: names, folder, settings, its catalog and its file system.
int cbr_fs_context_init(FilModule* module, FsContext* fs);
// The file system of a reconstructed-files context (null for any other): the carved-file
// catalog behind the context's operations.
tl::FileSystem* cbr_new_filesystem(FsContext* fs);
void cbr_load_settings(FsContext* fs);
// Makes the scan's context the naming tree's and hands the scan to every module.
void cbr_attach_scan(ScanContext* scan);

// ---- Matching ----

void cbr_prepare_modules(FsContext* fs);
int cbr_begin_matching(FsContext* fs);
// Offers the block at `position` on the medium to the modules whose start filters accept
// its first bytes.
int cbr_match(FsContext* fs, const uint8_t* block, int length, int64_t position);
// The modules work on 512-byte blocks: offers the bytes read at `position` as their whole
// 512-byte blocks, each with its own position (a shorter tail is not offered); the modules
// that look at every sector (match_run) take those blocks in one call first. While a block
// is offered, the bytes after it in the read are there for the module (cbr_offered_bytes).
void cbr_match_sectors(FsContext* fs, const uint8_t* bytes, int32_t length, int64_t position);
span* cbr_current_span(FsContext* fs);
void cbr_write_span(FsContext* fs);
void cbr_end_matching(FsContext* fs);
// The fence takes the offset when it is larger; cbr_set_fence sets it in any case.
void cbr_raise_fence(FsContext* fs, int64_t offset);
void cbr_set_fence(FsContext* fs, int64_t offset);

// ---- Spans and the parse phase ----

int cbr_parse_spans(FsContext* fs);
// Makes the context's span ring one of `records` records (1 to kSpanCacheSize), all zeros;
// null when memory runs out or the size is out of range. The context's destroy frees it.
span* cbr_span_cache(CbrFsContext* ctx, int32_t records);
// The first span after the current one that starts after `after`, has at least min_points
// (0 accepts any) and whose key no entry of the exclusion list holds; null once a span
// starts beyond a nonzero limit or the spans end (last_seen: the start of the last span
// examined, 0 when none).
const span* cbr_next_start(FsContext* fs, DynArray* exclusions, int64_t after, int64_t limit,
                           int16_t min_points, int64_t* last_seen);
void cbr_limit_next_start(FsContext* fs, int64_t start, int min_points, int64_t* limit);
// Appends the name to "cbrnames": its offset, or -1.
int64_t cbr_add_name(FsContext* fs, const char* name);
// 0, or -1; the buffer is always terminated.
int cbr_read_name(FsContext* fs, int64_t offset, char* buffer, int size);
void cbr_translate_span(FsContext* fs, span* s);

// ---- Catalog, end of scan, statistics ----

int cbr_build_catalog(FsContext* fs);
int cbr_create_catalog(FsContext* fs);
void cbr_close_catalog(FsContext* fs);
// Every module's scan_finished, then (when enabled) the cross-reference cleanup.
int cbr_scan_finished(FsContext* fs);
int cbr_estimate_block_sizes(FsContext* fs);
DynArray* cbr_bs_estimates(FsContext* fs);
void cbr_fm_stats(FsContext* fs, DynArray* list, int flags);
void cbr_fm_extensions(FsContext* fs, DynArray* counts, DynArray* patterns);
int cbr_extract_starts(FsContext* fs, storage* store, DynArray* counts, const char* name,
                       int block_size, int sector);
// Records the start of a file that a file system of the scan found (absolute medium
// offset) in the cross-reference of the scan's reconstructed files, when the scan has them,
// so that the deep scan's copy of the same file can be dropped afterwards. The
// catalog-backed scanners (FAT, exFAT, MFS, NTFS) record every file they write through
// ScannerCatDB::write_node; HFS records its files from its written catalog once the scan has
// finished and the volume's layout is known.
void cbr_crossref_add(ScanContext* scan, uint64_t offset);

// ---- Archive ----

int cbr_archive(FsContext* fs, Archive* archive);
int cbr_unarchive(FsContext* fs, Archive* archive);
// The output paths of the definitions in use, sorted and unique (cbr_fm_path elements);
// the definition-text module supplies them through the provider.
using cbr_fm_path_provider = void (*)(DynArray* paths);
void cbr_set_fm_path_provider(cbr_fm_path_provider provider);
DynArray* cbr_fm_path_list(int flags);

// ---- Shared routines for modules ----

int fm_text_score(const uint8_t* bytes, int length);
void print_trap();

// Teardown for tests: forgets the tree, the registry and the framework hooks.
void cbr_shutdown();
