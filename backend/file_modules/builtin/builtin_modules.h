#pragma once
// The built-in file-type modules: the table the engine initialises them from, and the
// steps the first-style modules share (settings, starts counter, naming node, match,
// identify) with the bounded media reads their parsers use.
//
// Every module treats the medium as hostile: each length, count and offset it reads is
// checked against the file's limit before it is used, and a damaged header ends that
// candidate with status 2.
#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"

#include "backend/file_modules/file_module.h"
#include "backend/scan_store/scan_context.h"

struct DynArray;
struct FsContext;
struct Media;
struct fm_node;
struct fm_out_node;

// The 56 rows of built-in modules in their fixed order; rows whose module is not built yet
// register nothing.
const fil_module_init_row* fm_builtin_module_rows(size_t* count);
// Engine start for the deep scan alone: the reconstructed-files module, then the built-in
// table, then the settings reload (fil_modules_init). False when an init failed.
bool fm_builtin_modules_init();

// Inits of the built modules.
void jpeg_init();
void png_init();
void gif_init();
void ico_init();
void mp3_init();
void tiff_init();
void eml_init();
void emlx_init();
// Audio, video and camera raw formats.
void aiff_init();
void arri_init();
void au_init();
void chm_init();
void crw_init();
void dpx_init();
void dv_init();
void m2ts_init();
void mpeg_init();
void mrw_init();
void mxf_init();
void ogg_init();
void pict_init();
void pxm_init();
void r3d_init();
void raf_init();
void wmf_init();
void x3f_init();
void xar_init();
void flv_init();
void mkv_init();
void xcf_init();
void qt_init();
void riff_init();
void pkzip_init();
void ole_init();
void psd_init();
void zip_init();
void text_init();
void sqlt_init();
void bpl_init();
void xml_init();
void etc_init();
void rsrc_init();
void sit_init();
void dmg_init();
void pef_init();
void panorama_init();
void qbw_init();
void qceph_init();
void iphoto6_init();
void logicx_init();
void acad_init();
void indd_init();
void nfs_init();
void endb_init();
void misc_init();

// ---- The system-files module's seams ----

struct ScanContext;
// Sizes the HFS+ journal whose header lies at start on the scan's medium: 0 with its end
// and how far the scan may skip; 2 when it is no journal; -1 without an HFS context of the
// scan; or a read status. The HFS scanner installs it when it registers.
using etc_journal_parser_fn = int (*)(ScanContext* scan, int64_t start, int64_t* end,
                                      int64_t* capture);
void etc_set_journal_parser(etc_journal_parser_fn parser);
// The system-files structure test on a block, for the HFS deleted-files scan: 1 when the
// module recorded a start at position, else 0 (also when the module is not registered).
int etc_match_block(const uint8_t* block, int length, int64_t position);

// ---- The disk-image module's seam ----

// The HFS readers the disk-image module walks the catalog inside a sparse image with; the
// HFS scanner installs them when it registers. Each refuses what does not fit its buffer.
struct dmg_hfs_readers {
  // A catalog B-tree header node (length bytes): true with its node size and node count.
  bool (*header_node)(const uint8_t* node, int32_t length, int32_t* node_size,
                      uint32_t* total_nodes);
  // The volume offset of a catalog-file offset through the catalog extents of a 512-byte
  // HFS+ volume header, or -1 beyond them.
  int64_t (*catalog_offset)(const uint8_t* volume_header, int64_t offset, int32_t block_size);
  // True when every record of a catalog node of node_size bytes lies in it with a key
  // length and record type the catalog allows.
  bool (*catalog_node_ok)(const uint8_t* node, int32_t node_size);
};
void dmg_set_hfs_readers(const dmg_hfs_readers* readers);

// ---- Shared steps ----

// Many modules ask these for every block they are offered: defined here, so that each is
// the field itself rather than a call.
inline Media* fm_module_media(const FilModule* module) {
  return module && module->scan ? module->scan->media : nullptr;
}
inline FsContext* fm_module_cbr(const FilModule* module) {
  return module && module->scan ? module->scan->cbr_fs : nullptr;
}
// The settings node of a localized template path, titled when it has none.
fm_node* fm_builtin_settings_node(const char* path, const char* title);
// Publishes a starts counter (kind 6, group = the reconstructed-files name).
void fm_builtin_bind_starts(FilModule* module, const char* name, const char* format);
// The naming node: the localized folder under a category node, created as needed.
fm_out_node* fm_builtin_out_node(fm_out_node* category, const char* folder);
// Records a start at the block's position with the module's code and current subtype: 1.
int fm_builtin_record_start(FilModule* module, uint32_t score, int64_t position);
// Appends an identification result for the localized folder when the score has points: 1.
int fm_builtin_identify(FilModule* module, uint32_t score, const char* folder, DynArray* results);
// Appends the patterns (a null-ended list).
void fm_builtin_list_patterns(DynArray* patterns, const char* const* list);
int fm_builtin_prepare_reset(FilModule* module);
// Opens the current span for a parse: seeks the medium to its start and resets the span to
// this module (no end, subtype 0, started and parsed): 0, 2 without a medium or span, or the
// seek's status.
int fm_builtin_parse_open(FilModule* module, Media** media, FsContext** cbr, span** s);
// Finds the end of the file at module->start (the read position): 0 with module->end and
// module->subtype set, else the status the parse returns.
using fm_builtin_find_end_fn = int (*)(FilModule* module, Media* media, FsContext* cbr);
// The parse of a module whose end finder alone decides: opens the span, runs find_end from
// its start, then writes the span with the module's end and subtype and counts the start.
int fm_builtin_parse(FilModule* module, fm_builtin_find_end_fn find_end);
// Adds the file under out as "M<sequence>.<extension>".
int fm_builtin_name_file(fm_out_node* out, const char* extension, span* s);
// For a module that counts its starts per kind: zeroes every published counter.
void fm_builtin_reset_counters(uint32_t* const* counters, size_t count);
// Reports the module once with the sum of its published counters, when it is not 0.
void fm_builtin_report_counters(FilModule* module, uint32_t* const* counters, size_t count,
                                DynArray* list);

// ---- Bounded media reads ----

// Exactly n bytes at the read position into buffer: 0, or the media's negative status.
int fm_read(Media* media, void* buffer, int32_t n);
// Moves the read position by delta bytes (may be negative): 0 or negative.
int fm_skip(Media* media, int64_t delta);
// Hands the next n bytes to the callback in pieces of at most 64 KiB, each with its offset on
// the medium: 0, or negative when the medium ends first. The callback returns false to stop
// early (result 1).
using fm_consume_fn = bool (*)(const uint8_t* data, int32_t length, int64_t position, void* context);
int fm_consume(Media* media, int64_t n, fm_consume_fn callback, void* context);

// ---- Unreadable sectors ----

// Whether the medium's bytes [position, position + length) touch a sector its source failed
// to give: what the reader handed out there is zeros, not the file's. A walk that breaks on
// such bytes met the drive's damage, not the end of its file.
bool fm_unreadable(Media* media, int64_t position, int64_t length);
// The end of the first run of unreadable sectors that touches [position, position + length):
// the first 512-byte boundary after it from which the medium is not known to be unreadable, at
// most limit; position itself when no sector of the range is unreadable.
int64_t fm_unreadable_end(Media* media, int64_t position, int64_t length, int64_t limit);

// ---- Shared with the JPEG module ----

// Seconds since 1970 (local time) of an EXIF date text "YYYY:MM:DD HH:MM:SS" with its NUL
// (length 20), or -1.
int64_t tiff_parse_date(const char* text, int length);
bool tiff_date_length_ok(int length);
// Walks the JPEG at the media's position (a preview inside a raw file): 0 with its end and
// size, else the walk's status. Raises the fence to what the walk examined.
int jpeg_measure_embedded(Media* media, int64_t* end, int* width, int* height);
// The structure test of the mail module, for the text module.
uint32_t eml_header_score(const uint8_t* data, int length);
