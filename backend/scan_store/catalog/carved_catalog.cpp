// CbrDB: table nodes of reconstructed files, written by the deep scan, read by the front
// end and pruned by the cross-reference of carved files.
#include "backend/scan_store/catalog/carved_catalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "backend/scan_store/fs_context.h"
#include "common/log_file.h"
#include "common/status.h"

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS nodes (name TEXT,id INTEGER PRIMARY KEY,pid INTEGER,is_dir "
    "INTEGER DEFAULT 0,num_children INTEGER DEFAULT NULL,start INTEGER,data_size INTEGER,"
    "date_created INTEGER,flags INTEGER,hfs_type INTEGER,hfs_creator INTEGER);";
constexpr const char* kInsertFolder =
    "INSERT INTO nodes (name,id,pid,date_created,is_dir,num_children) VALUES (?,?,?,?,1,0);";
constexpr const char* kInsertFile =
    "INSERT INTO nodes (name, id, pid, flags, start, data_size, date_created, hfs_type, "
    "hfs_creator) VALUES (?,?,?,?,?,?,?,?,?);";
constexpr const char* kSelectNode =
    "SELECT name,pid,is_dir,num_children,start,data_size,date_created,flags,hfs_type,"
    "hfs_creator FROM nodes WHERE id = ? LIMIT 1;";

// Ids go to SQLite as bound parameters, this many per statement (well below SQLite's
// limit of host parameters).
constexpr size_t kDeleteBatch = 500;

}  // namespace

CbrDB::CbrDB(FsContext* fs) : CatDB(fs) {}

CbrDB::~CbrDB() {
  // The kept statements must be finalized while this object's slots still exist.
  close();
}

int CbrDB::create_schema(int mode) {
  if (mode != kModeWriting) return status::kOk;
  const int rc = exec(kCreateTable);
  if (rc != 0) return rc;
  if (count_nodes() != 0) return status::kOk;  // rows present, or the count failed
  return write_folder("", fs_ ? fs_->root_id : 0, 0);
}

int CbrDB::write_folder(const char* name, int64_t id, int64_t pid) {
  if (!write_folder_stmt_ && prepare(kInsertFolder, &write_folder_stmt_, true) != SQLITE_OK) {
    log_sqlite("CbrDB::write_folder", 1);
    return status::kDatabase;
  }
  sqlite3_stmt* stmt = write_folder_stmt_;
  const bool bound =
      sqlite3_bind_text(stmt, 1, name ? name : "", -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_bind_int64(stmt, 2, id) == SQLITE_OK &&
      sqlite3_bind_int64(stmt, 3, pid) == SQLITE_OK &&
      sqlite3_bind_int64(stmt, 4, static_cast<int64_t>(std::time(nullptr))) == SQLITE_OK;
  if (!bound) {
    log_sqlite("CbrDB::write_folder", 2);
    sqlite3_reset(stmt);
    return status::kDatabase;
  }
  int result = status::kOk;
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    log_sqlite("CbrDB::write_folder", 3);
    result = status::kDatabase;
  }
  if (sqlite3_reset(stmt) != SQLITE_OK && result == status::kOk)
    log_sqlite("CbrDB::write_folder", 4);
  return result;
}

int CbrDB::write_node(const char* name, int64_t id, int64_t pid, bool complete, bool damaged,
                      int64_t start, int64_t size, int64_t date, uint32_t hfs_type,
                      uint32_t hfs_creator) {
  if (!write_node_stmt_ && prepare(kInsertFile, &write_node_stmt_, true) != SQLITE_OK) {
    log_sqlite("CbrDB::write_node", 1);
    return status::kDatabase;
  }
  sqlite3_stmt* stmt = write_node_stmt_;
  bool bound =
      sqlite3_bind_text(stmt, 1, name ? name : "", -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_bind_int64(stmt, 2, id) == SQLITE_OK &&
      sqlite3_bind_int64(stmt, 3, pid) == SQLITE_OK;
  if (bound) {
    if (complete)
      bound = sqlite3_bind_int(stmt, 4, kCbrFlagComplete) == SQLITE_OK;
    else if (damaged)
      bound = sqlite3_bind_int(stmt, 4, kCbrFlagDamaged) == SQLITE_OK;
    else
      bound = sqlite3_bind_null(stmt, 4) == SQLITE_OK;
  }
  bound = bound && sqlite3_bind_int64(stmt, 5, start) == SQLITE_OK &&
          sqlite3_bind_int64(stmt, 6, size) == SQLITE_OK &&
          sqlite3_bind_int64(stmt, 7, date) == SQLITE_OK;
  if (bound) {
    if (hfs_type != 0 || hfs_creator != 0)
      bound = sqlite3_bind_int64(stmt, 8, static_cast<int64_t>(hfs_type)) == SQLITE_OK &&
              sqlite3_bind_int64(stmt, 9, static_cast<int64_t>(hfs_creator)) == SQLITE_OK;
    else
      bound = sqlite3_bind_null(stmt, 8) == SQLITE_OK && sqlite3_bind_null(stmt, 9) == SQLITE_OK;
  }
  if (!bound) {
    log_sqlite("CbrDB::write_node", 2);
    sqlite3_reset(stmt);
    return status::kDatabase;
  }
  int result = status::kOk;
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    log_sqlite("CbrDB::write_node", 3);
    result = status::kDatabase;
  }
  if (sqlite3_reset(stmt) != SQLITE_OK && result == status::kOk)
    log_sqlite("CbrDB::write_node", 4);
  return result;
}

int CbrDB::node_info(int64_t keynum, NodeInfo* out, int mode) {
  if (!out) return status::kNoScan;
  if (mode_ == kModeClosed) {
    const int rc = ensure_reading();
    if (rc != 0) return rc;
  }
  if (mode == FS_INFO_SELECTION_ONLY) {
    int state = 0;
    const int rc = get_selection(keynum, &state);
    if (rc == 0)
      out->flags = (out->flags & ~NodeFlags::kSelectionMask) |
                   (static_cast<uint32_t>(state) & NodeFlags::kSelectionMask);
    return rc;
  }

  nodeinfo_clear(out);
  if (!node_info_stmt_ && prepare(kSelectNode, &node_info_stmt_, true) != SQLITE_OK) {
    log_sqlite("CbrDB::node_info", 1);
    return status::kDatabase;
  }
  sqlite3_stmt* stmt = node_info_stmt_;
  if (sqlite3_bind_int64(stmt, 1, keynum) != SQLITE_OK) {
    log_sqlite("CbrDB::node_info", 2);
    sqlite3_reset(stmt);
    return status::kDatabase;
  }
  int result = status::kOk;
  const int step = sqlite3_step(stmt);
  if (step == SQLITE_ROW) {
    const Keyref ref = Keyref::fromValue(keynum | (fs_ ? fs_keyref_base(fs_) : 0));
    out->key = ref.key;
    out->subkey = ref.subkey;
    out->id = keynum;
    out->parent_id = sqlite3_column_int64(stmt, 1);
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    nodeinfo_set_name(out, name ? name : "");
    int state = 0;
    if (get_selection(keynum, &state) != 0) {
      log_error("%s: Can't get selection for keynum %lld", "CbrDB::node_info",
                static_cast<long long>(keynum));
      state = 0;
    }
    out->flags = static_cast<uint32_t>(state) & NodeFlags::kSelectionMask;
    out->mtime = out->ctime = sqlite3_column_int64(stmt, 6);
    if (sqlite3_column_int(stmt, 2) == 1) {
      out->child_count = sqlite3_column_int(stmt, 3);
      out->flags |= NodeFlags::kFolder;
      const int stored =
          sqlite3_column_type(stmt, 7) == SQLITE_NULL ? 0 : sqlite3_column_int(stmt, 7);
      if (stored == kCbrFlagComplete) out->flags |= NodeFlags::kCbrStored1;
      if (stored == kCbrFlagDamaged) out->flags |= NodeFlags::kCbrStored2;
    } else {
      out->hfs_type = static_cast<uint32_t>(sqlite3_column_int64(stmt, 8));
      out->hfs_creator = static_cast<uint32_t>(sqlite3_column_int64(stmt, 9));
      out->data_size = sqlite3_column_int64(stmt, 5);
      out->data_extents[0] =
          MediaExtent::plain(static_cast<uint64_t>(sqlite3_column_int64(stmt, 4)),
                             static_cast<uint64_t>(out->data_size));
      out->num_data_extents = 1;
    }
  } else if (step == SQLITE_DONE) {
    log_error("%s: keynum %lld not found", "CbrDB::node_info", static_cast<long long>(keynum));
    result = status::kNoScan;
  } else {
    log_sqlite("CbrDB::node_info", 3);
    result = step == SQLITE_INTERRUPT ? status::kCancelled : status::kDatabase;
  }
  if (sqlite3_reset(stmt) != SQLITE_OK && result == status::kOk)
    log_sqlite("CbrDB::node_info", 4);
  return result;
}

int CbrDB::delete_keynums(const std::vector<int64_t>& ids) {
  // Nothing to delete: leave the catalog, and folders that were empty before, alone.
  if (ids.empty()) return status::kOk;
  int rc = ensure_writing();
  if (rc != 0) return rc;

  for (size_t first = 0; first < ids.size(); first += kDeleteBatch) {
    const size_t n = std::min(kDeleteBatch, ids.size() - first);
    std::string sql = "DELETE FROM nodes WHERE id IN (";
    for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
    sql += ");";
    sqlite3_stmt* stmt = nullptr;
    if (prepare(sql.c_str(), &stmt, false) != SQLITE_OK) {
      log_sqlite("CbrDB::delete_keynums", 1);
      return status::kDatabase;
    }
    bool ok = true;
    for (size_t i = 0; ok && i < n; ++i)
      ok = sqlite3_bind_int64(stmt, static_cast<int>(i + 1), ids[first + i]) == SQLITE_OK;
    const int step = ok ? sqlite3_step(stmt) : SQLITE_ERROR;
    if (step != SQLITE_DONE) {
      log_sqlite("CbrDB::delete_keynums", 2);
      finalize_statement(&stmt);
      return step == SQLITE_INTERRUPT ? status::kCancelled : status::kDatabase;
    }
    finalize_statement(&stmt);
  }

  // Folders that became empty go level by level: each pass may empty their parents. A pass
  // counts only what its own DELETE removed, so a failed DELETE ends the loop; and the
  // counts must be fresh, or a folder that gained files since it was written would go.
  bool deletedAny = false;
  for (;;) {
    rc = update_num_children();
    if (rc != 0) return rc;
    const int64_t before = sqlite3_total_changes64(db_);
    delete_empty_folders();
    if (!db_ || sqlite3_total_changes64(db_) == before) break;
    deletedAny = true;
  }
  if (deletedAny && regenerate_cache() != 0)
    log_error("%s: the caches could not be rebuilt", "CbrDB::delete_keynums");
  return status::kOk;
}
