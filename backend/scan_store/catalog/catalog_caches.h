#pragma once
// Per-keynum caches of a catalog and the "db-cache" file.
//
// Browsing, selecting and recovering walk a catalog's tree node by node; so that those walks
// need no SQL per node, a catalog open for reading keeps flat arrays indexed by keynum: a
// folder bit (BitArray) and the data size of every file (SizeArray), next to the catalog
// totals and the children cache. CatDB::regenerate_cache builds them from the table (or
// CatDB::build_cache from the rows a writer wrote) and saves them as
// "db-cache" (totals, sizes and folder bits under an FNV-1a 64 hash) and "children_cache".
// The files are written for other readers; a catalog never loads them back.
//
// "db-cache" (little-endian):
//   0  8     FNV-1a 64 of every byte from offset 8 to the end
//   8  rest  NV::MsgPack record: Int64 files, Int64 folders, Int64 bytes,
//            Binary sizes (count x 8 bytes, int64 LE each), Binary folder bits
//
// C-style helpers; int status codes (common/status.h).
#include <cstddef>
#include <cstdint>

namespace NV {
class MsgPack;
}

// One row of table nodes as the caches see it (CatDB::build_cache).
struct CatCacheRow {
  int64_t id = 0;
  int64_t pid = 0;  // 0 for a row without a parent
  int64_t size = 0;
  bool is_dir = false;
};

// Data size per keynum. values is owned (malloc'ed); count 0 and values null when empty.
struct SizeArray {
  uint64_t count = 0;
  int64_t* values = nullptr;
};

// count zeroed values, earlier values freed. -12 ("Count too large: %lld") for a count of
// 2^32 or more; -10 (count 0) without memory.
int sizearray_init(SizeArray* array, uint64_t count);
// Stores value at index: 0. An index outside the array changes nothing.
int sizearray_set(SizeArray* array, uint64_t index, int64_t value);
// The value at index; 0 for an index outside the array.
int64_t sizearray_get(const SizeArray* array, uint64_t index);
// Frees the values; count 0.
void sizearray_free(SizeArray* array);
// All values as one Binary item of count x 8 bytes: 0, or -1 when empty or writing fails.
int sizearray_pack(const SizeArray* array, NV::MsgPack* writer);
// One Binary item back: 0; -12 when the item is missing or empty; -10 without memory.
// Trailing bytes beyond a multiple of 8 are ignored.
int sizearray_unpack(SizeArray* array, NV::MsgPack* reader);

// FNV-1a 64 over bytes (published offset basis and prime, one byte at a time).
uint64_t catalog_fnv1a64(const uint8_t* bytes, size_t length);
