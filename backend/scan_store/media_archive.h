#pragma once
// A saved scan must find its source again: on the next start, after drives were re-plugged
// in another order, or after the scan was imported on another machine. For that the scan
// store writes the scanned media record into the scan archive as block "media" (range,
// names, partition table and sixteen CRC-32 checksums of 4096-byte samples spread over the
// media); on reload the block becomes a private placeholder media of kind 3, and
// media_find_matching scores every attached media against it.
//
// Block "media", version 1, items in this order: "media_path" (string), "name" (string),
// "start_pos", "stop_pos", "byte_pos", "data_pos", "orig_start_pos", "orig_stop_pos"
// (int64), "slice", "ncs" (int32), "csum" (64 bytes: 16 uint32 little-endian),
// "partition_num_entries" (int32), per entry "partition_entry_slice" (int32),
// "partition_entry_start", "partition_entry_size" (int64), and "partition_type" (int32,
// only when there is an entry).
//
// C-style: int status codes (common/status.h); archive failures are logged as
// "<function>: archive error for <code>".
#include <cstdint>

#include "backend/media/media.h"
#include "backend/media/media_checksum.h"

struct Archive;
struct DynArray;

// One element of media_find_matching's result.
struct MediaMatch {
  Media* media = nullptr;
  int32_t score = 0;  // packed: maximum in the high 16 bits, signed points in the low 16
};

// The parts of a packed score, and points / maximum (0 when the maximum is 0).
inline int16_t media_score_points(int32_t score) { return static_cast<int16_t>(score & 0xFFFF); }
inline uint16_t media_score_maximum(int32_t score) {
  return static_cast<uint16_t>(static_cast<uint32_t>(score) >> 16);
}
double media_score_ratio(int32_t score);

// Writes the block; with refresh the checksums are sampled again first (a failure there is
// logged and the old values are written). 0 or the first failing item's code; -12 for a
// null media (nothing written).
int media_archive(Media* media, Archive* archive, int refresh);
// Reads the block into a new private placeholder (kind 3, MEDIA_FLAG_PRIVATE, never
// re-sampled) stored in *out: 0; -10 when it cannot be made; -16 on any read failure (the
// placeholder is freed). The caller frees the placeholder with media_free.
int media_unarchive(Archive* archive, Media** out);
// Items "ncs" and "csum": 0 or the failing code.
int media_checksum_archive(const MediaChecksum* checksum, Archive* archive);
// Reads "ncs" and "csum" back: 0 or the failing code; -16 for a count outside 0..16. A
// "csum" of another length than 64 bytes leaves the values 0.
int media_checksum_unarchive(MediaChecksum* checksum, Archive* archive);
// The partition items: 0 or the failing code. An empty table writes only
// "partition_num_entries" = 0.
int media_partition_table_archive(const PartitionTable* table, Archive* archive);
// Empties the table (scheme 0) and reads it back: 0 or the failing code.
int media_partition_table_unarchive(PartitionTable* table, Archive* archive);
// Scores candidate a against archived media b (ranges, size, slice, names, partition
// tables, checksums). With an explanation array every finding is appended as text.
int32_t media_match(Media* a, Media* b, DynArray* explanation);
// The attached listed media whose ratio reaches level (every one for level 0), best first,
// in a pooled DynArray of MediaMatch that the caller frees with dynarray_free. With explain
// the findings are logged and printed as "Media matching info: %s". Null when the array
// cannot be had.
DynArray* media_find_matching(Media* archived, double level, int explain);
