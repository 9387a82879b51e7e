#include "backend/scan_store/catalog/catalog_caches.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/catalog/tribool_array.h"
#include "backend/scan_store/fs_context.h"
#include "common/buffer.h"
#include "common/byte_order.h"
#include "common/byte_stream.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/msgpack.h"
#include "common/status.h"
#include "common/storage.h"

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr uint64_t kSizeArrayMaxCount = uint64_t{1} << 32;
// Key counts above this cannot be held by the selection array; a catalog whose ids reach
// that far is refused rather than allocated blindly.
constexpr int64_t kMaxKeyCount = static_cast<int64_t>(TriboolArray::kMaxCount) - 1;

}  // namespace

uint64_t catalog_fnv1a64(const uint8_t* bytes, size_t length) {
  uint64_t hash = kFnvOffsetBasis;
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= kFnvPrime;
  }
  return hash;
}

// ---- SizeArray ----

int sizearray_init(SizeArray* array, uint64_t count) {
  if (!array) return status::kNoScan;
  if (count >= kSizeArrayMaxCount) {
    log_error("Count too large: %lld", static_cast<long long>(count));
    return status::kNoScan;
  }
  sizearray_free(array);
  if (count == 0) return status::kOk;
  array->values = static_cast<int64_t*>(calloc(count, sizeof(int64_t)));
  if (!array->values) return status::kNoMemory;
  array->count = count;
  return status::kOk;
}

int sizearray_set(SizeArray* array, uint64_t index, int64_t value) {
  if (array && index < array->count) array->values[index] = value;
  return status::kOk;
}

int64_t sizearray_get(const SizeArray* array, uint64_t index) {
  if (!array || index >= array->count) return 0;
  return array->values[index];
}

void sizearray_free(SizeArray* array) {
  if (!array) return;
  free(array->values);
  array->values = nullptr;
  array->count = 0;
}

int sizearray_pack(const SizeArray* array, NV::MsgPack* writer) {
  if (!array || !writer || array->count == 0 || array->count > UINT32_MAX / 8)
    return status::kFailed;
  const uint32_t length = static_cast<uint32_t>(array->count * 8);
  // On a little-endian host the values already are the item's bytes: a copy of them would
  // only be more fresh memory for every catalog written.
  if constexpr (std::endian::native == std::endian::little)
    return writer->writeBinary(array->values, length) ? status::kOk : status::kFailed;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[array->count * 8]);
  if (!bytes) return status::kFailed;
  for (uint64_t i = 0; i < array->count; ++i)
    write_le64(bytes.get() + i * 8, static_cast<uint64_t>(array->values[i]));
  return writer->writeBinary(bytes.get(), length)
             ? status::kOk
             : status::kFailed;
}

int sizearray_unpack(SizeArray* array, NV::MsgPack* reader) {
  if (!array || !reader) return status::kNoScan;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (!reader->readBinary(&data, &length) || !data || length < 8) return status::kNoScan;
  const uint64_t count = length / 8;
  sizearray_free(array);
  array->values = static_cast<int64_t*>(malloc(count * sizeof(int64_t)));
  if (!array->values) return status::kNoMemory;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v |= static_cast<uint64_t>(data[i * 8 + b]) << (8 * b);
    array->values[i] = static_cast<int64_t>(v);
  }
  array->count = count;
  return status::kOk;
}

// ---- CatDB caches ----

int CatDB::get_node(int64_t keynum, bool* is_dir, int64_t* size) {
  bool dir = false;
  int64_t bytes = 0;
  if (keynum == kCatRootPseudoKeynum) {
    dir = true;
  } else if (keynum >= 0) {
    uint8_t bit = 0;
    dir = is_dir_.get(static_cast<uint64_t>(keynum), &bit) && bit != 0;
    if (!dir) bytes = sizearray_get(&sizes_, static_cast<uint64_t>(keynum));
  }
  if (is_dir) *is_dir = dir;
  if (size) *size = bytes;
  return status::kOk;
}

int CatDB::regenerate_cache() {
  // Both passes below read the whole table: while they run, the page cache holds it, so the
  // second reads no page from the file again. The connection's own size comes back after.
  struct CacheScope {
    sqlite3* db = nullptr;
    int64_t previous = 0;
    ~CacheScope() {
      if (db)
        sqlite3_exec(db, ("PRAGMA cache_size = " + std::to_string(previous) + ";").c_str(), nullptr,
                     nullptr, nullptr);
    }
  } scope;
  if (db_ && get_int64_for_sql("PRAGMA cache_size;", &scope.previous) == 0 &&
      sqlite3_exec(db_, "PRAGMA cache_size = -32768;", nullptr, nullptr, nullptr) == SQLITE_OK)
    scope.db = db_;

  cache_current_ = false;
  totals_ = TreeInfo{};
  childrencache_clear(children_);
  sizearray_free(&sizes_);
  is_dir_.clear();

  int64_t folders = 0, files = 0, bytes = 0;
  // The three totals in one pass over the table; where that fails (a sum that overflows, in
  // a damaged catalog) each is asked on its own, so one bad total leaves the others.
  sqlite3_stmt* totals = nullptr;
  bool together = false;
  if (prepare("SELECT COUNT(*) FILTER (WHERE is_dir == 1), COUNT(*) FILTER (WHERE is_dir == 0), "
              "SUM(data_size) FROM nodes;",
              &totals, false) == SQLITE_OK &&
      sqlite3_step(totals) == SQLITE_ROW) {
    folders = sqlite3_column_int64(totals, 0);
    files = sqlite3_column_int64(totals, 1);
    bytes = sqlite3_column_int64(totals, 2);
    together = true;
  }
  sqlite3_finalize(totals);
  if (!together) {
    folders = files = bytes = 0;
    if (get_int64_for_sql("SELECT COUNT(*) FROM nodes WHERE is_dir == 1", &folders) != 0)
      folders = 0;
    if (get_int64_for_sql("SELECT COUNT(*) FROM nodes WHERE is_dir == 0", &files) != 0) files = 0;
    if (get_int64_for_sql("SELECT SUM(data_size) FROM nodes", &bytes) != 0) bytes = 0;
  }
  int64_t maxId = -1;
  if (get_int64_for_sql("SELECT MAX(id) FROM nodes", &maxId) != 0) maxId = -1;
  const int rc = begin_caches_(folders, files, bytes, maxId);
  if (rc != 0) return rc;

  sqlite3_stmt* stmt = nullptr;
  if (prepare("SELECT id, pid, is_dir, data_size FROM nodes;", &stmt, false) != SQLITE_OK) {
    // A file SQLite cannot read as a catalog: no caches, and the open fails.
    log_sqlite("CatDB::regenerate_cache", 1);
    finalize_statement(&stmt);
    return status::kDatabase;
  } else {
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
      const int64_t pid =
          sqlite3_column_type(stmt, 1) == SQLITE_NULL ? 0 : sqlite3_column_int64(stmt, 1);
      add_cache_row_(sqlite3_column_int64(stmt, 0), pid, sqlite3_column_int(stmt, 2) != 0,
                     sqlite3_column_int64(stmt, 3));
    }
    if (step != SQLITE_DONE) log_sqlite("CatDB::regenerate_cache", 2);
  }
  finalize_statement(&stmt);
  return write_cache();
}

int CatDB::begin_caches_(int64_t folders, int64_t files, int64_t bytes, int64_t maxId) {
  totals_.folders = static_cast<uint64_t>(std::max<int64_t>(folders, 0));
  totals_.files = static_cast<uint64_t>(std::max<int64_t>(files, 0));
  totals_.bytes = static_cast<uint64_t>(bytes);
  const int64_t keyCount = std::max(maxId, folders + files) + 1;
  if (keyCount > kMaxKeyCount || keyCount < 0) {
    log_error("Count too large: %lld", static_cast<long long>(keyCount));
    key_count_ = 0;
    return status::kNoScan;
  }
  key_count_ = keyCount;
  if (folders > 0) hash_init(children_, folders);
  is_dir_ = BitArray(static_cast<uint64_t>(key_count_));
  return sizearray_init(&sizes_, static_cast<uint64_t>(key_count_));
}

void CatDB::add_cache_row_(int64_t id, int64_t pid, bool dir, int64_t size) {
  set_cache_row_(id, dir, size);
  childrencache_add(children_, pid, id);
}

void CatDB::set_cache_row_(int64_t id, bool dir, int64_t size) {
  // Negative ids have no slot in the per-keynum arrays; both setters ignore them.
  if (id >= 0) {
    if (dir) {
      const uint8_t one = 1;
      is_dir_.set(static_cast<uint64_t>(id), &one);
    } else {
      sizearray_set(&sizes_, static_cast<uint64_t>(id), size);
    }
  }
}

int CatDB::build_cache(const std::vector<CatCacheRow>& rows) {
  cache_current_ = false;
  totals_ = TreeInfo{};
  childrencache_clear(children_);
  sizearray_free(&sizes_);
  is_dir_.clear();
  // The totals as the table scan counts them: a byte sum that overflows counts as 0 there.
  int64_t folders = 0, files = 0, bytes = 0, maxId = -1;
  bool overflow = false;
  for (const CatCacheRow& row : rows) {
    ++(row.is_dir ? folders : files);
    overflow = overflow || __builtin_add_overflow(bytes, row.size, &bytes);
    maxId = std::max(maxId, row.id);
  }
  int rc = begin_caches_(folders, files, overflow ? 0 : bytes, maxId);
  if (rc != 0) return rc;
  // Siblings mostly follow each other in id order: each run of rows with one parent goes into
  // the children cache with one look-up of that parent, not one per row.
  std::vector<int64_t> run;
  for (size_t i = 0; i < rows.size();) {
    const int64_t pid = rows[i].pid;
    run.clear();
    for (; i < rows.size() && rows[i].pid == pid; ++i) {
      const CatCacheRow& row = rows[i];
      set_cache_row_(row.id, row.is_dir, row.size);
      run.push_back(row.id);
    }
    childrencache_add_multiple(children_, pid, run.data(), static_cast<unsigned>(run.size()), 0);
  }
  rc = write_cache();
  cache_current_ = rc == 0;
  return rc;
}

int CatDB::write_cache() {
  NV::Buffer record;
  // Room for the whole record at once (three integers, two Binary items and their headers):
  // grown as it is written, the sizes would be copied again at every step.
  uint32_t bitBytes = 0;
  is_dir_.bytes(&bitBytes);
  const uint64_t expected = 64 + sizes_.count * 8 + bitBytes;
  if (expected <= UINT32_MAX) record.reserve(static_cast<size_t>(expected));
  auto stream = std::make_shared<NV::ByteStreamBuffer>(&record, NV::ByteStream::kModeAppend);
  NV::MsgPack writer(stream);
  if (!writer.writeInt64(static_cast<int64_t>(totals_.files)) ||
      !writer.writeInt64(static_cast<int64_t>(totals_.folders)) ||
      !writer.writeInt64(static_cast<int64_t>(totals_.bytes))) {
    log_error("%s: failed to add info", "CatDB::write_cache");
    return status::kFailed;
  }
  int rc = sizearray_pack(&sizes_, &writer);
  if (rc != 0) {
    log_error("%s: size cache write failed: %d", "CatDB::write_cache", rc);
    return rc;
  }
  rc = childrencache_save(children_, fs_ ? fs_->storage : nullptr, kChildrenCacheFileName);
  if (rc != 0) {
    log_error("%s: children cache write failed: %d", "CatDB::write_cache", rc);
    return rc;
  }
  const uint8_t* bits = is_dir_.bytes(&bitBytes);
  if (!writer.writeBinary(bits, bitBytes)) {
    log_error("%s: failed to add dir", "CatDB::write_cache");
    return status::kFailed;
  }
  FileRecord* file =
      storage_open(fs_ ? fs_->storage : nullptr, kDbCacheFileName, "wb", FILE_KIND_STREAM);
  if (!file) {
    log_error("%s: Can't open file", "CatDB::write_cache");
    return status::kWriteFailed;
  }
  // The cache stands for the catalog's rows under a hash that its reader checks: one lost or
  // cut by a crash is built again from the catalog, so it is not synced.
  file_skip_sync(file);
  uint8_t hash[8];
  write_le64(hash, catalog_fnv1a64(record.data(), record.size()));
  int result = status::kOk;
  if (file_write_full(file, hash, sizeof hash) != 0) {
    log_error("%s: Can't write hash", "CatDB::write_cache");
    result = status::kWriteFailed;
  } else if (file_write_full(file, record.data(), static_cast<int32_t>(record.size())) != 0) {
    log_error("%s: Can't write buffer", "CatDB::write_cache");
    result = status::kWriteFailed;
  }
  if (file_free(&file) != 0 && result == status::kOk) {
    log_error("%s: Can't write buffer", "CatDB::write_cache");
    result = status::kWriteFailed;
  }
  return result;
}
