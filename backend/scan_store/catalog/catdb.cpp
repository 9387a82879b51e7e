#include "backend/scan_store/catalog/catdb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "backend/media/media.h"
#include "backend/scan_store/catalog/catalog_selection.h"
#include "backend/scan_store/catalog/sql_builder.h"
#include "backend/scan_store/catalog/tribool_array.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/storage.h"

namespace {

// Path buffer of the catalog file, as the storage layer sizes it.
constexpr size_t kCatPathSize = 261;
// How long a statement waits for a lock another connection holds.
constexpr int kBusyTimeoutMs = 5000;
// Virtual-machine steps between two looks at the cancel request.
constexpr int kProgressSteps = 50;
// A catalog's connection is never used by two threads at once (see catdb.h; the engine lock
// sees to it), so it goes without SQLite's own per-call lock, which every column read of a
// listing would otherwise take and drop.
constexpr int kConnectionThreading = SQLITE_OPEN_NOMUTEX;
// The page cache of the connection that finishes a catalog (negative: KiB).
constexpr const char* kFinishCacheSize = "PRAGMA cache_size = -32768;";
// The page size of a new catalog. The file is written while it fills and read back whole by
// the listing, a system call and a kernel copy per page each way: larger pages take a
// fraction of the calls for the same bytes. Set before the first table is made.
constexpr const char* kNewCatalogPageSize = "PRAGMA page_size = 16384;";
// Rows without a parent up to which resolve_parents does without the fs_id index.
constexpr int64_t kFewOpenParents = 8;

constexpr const char* kUpdateNumChildren =
    "DROP TABLE IF EXISTS num_children; CREATE TEMPORARY TABLE num_children (pid INTEGER "
    "PRIMARY KEY, num INTEGER); INSERT INTO num_children SELECT pid AS pid, count(*) AS num "
    "FROM nodes WHERE pid IS NOT NULL GROUP BY pid; UPDATE nodes SET num_children = "
    "IFNULL((SELECT num FROM num_children WHERE pid == nodes.id), 0) WHERE is_dir == 1; DROP "
    "TABLE num_children";

// SQLite's memory statistics make every allocation and free inside it take one lock shared
// by all connections of the process; nothing here reads those statistics or sets a heap
// limit, so they are switched off. SQLite takes this only before it first initializes,
// hence at load time, before any catalog opens (a later call is refused and changes nothing).
[[maybe_unused]] const int kMemoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

int cancel_handler(void*) { return progress_cancel_requested() ? 4 : 0; }

// Identifiers of the code only ever reach SQL text; anything else is refused.
bool is_identifier(const char* text) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (p != text && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

int64_t extent_start(const MediaExtent& e) {
  return static_cast<int64_t>((static_cast<uint64_t>(e.w1) << 32) | e.w0);
}

MediaExtent extent_from(int64_t start, int64_t length) {
  MediaExtent e;
  e.w0 = static_cast<uint32_t>(static_cast<uint64_t>(start));
  e.w1 = static_cast<uint32_t>(static_cast<uint64_t>(start) >> 32);
  e.length = static_cast<uint64_t>(length);
  return e;
}

}  // namespace

CatDB::CatDB(FsContext* fs) : fs_(fs), selection_(std::make_unique<TriboolArray>()) {
  children_ = childrencache_new();
}

CatDB::~CatDB() {
  cache_current_ = false;
  close();
  drop_kept_();
  childrencache_free(children_);
  children_ = nullptr;
}

int CatDB::create_schema(int) { return status::kOk; }

std::vector<ColumnSpec> CatDB::extra_columns() { return {}; }

void CatDB::expect_nodes(const int64_t*, int) {}

namespace {
std::atomic<bool> gScratchCatalogs{false};

// The image of an empty database holding the tables the SQL makes, made once per process for
// each schema: copied to a new scratch catalog's path, it spares the connection making the
// tables (SQLite parses, writes and parses again each table's statement, some thousand
// allocations a catalog). Empty when the SQL fails: the schema is then made as usual.
std::string schema_image(const std::string& sql) {
  static std::mutex mutex;
  static std::map<std::string, std::string> images;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = images.find(sql); it != images.end()) return it->second;
  std::string image;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | kConnectionThreading,
                      nullptr) == SQLITE_OK) {
    catdb_harden(db);
    sqlite3_int64 size = 0;
    if (sqlite3_exec(db, kNewCatalogPageSize, nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
      if (unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0)) {
        image.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
        sqlite3_free(bytes);
      }
    }
  }
  sqlite3_close(db);
  images.emplace(sql, image);
  return image;
}

// Writes the image as a new file at path; false, with nothing left there, when it cannot.
bool write_new_file(const std::string& path, const std::string& bytes) {
  if (bytes.empty()) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = ::close(fd) == 0 && done == bytes.size();
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// The name a new catalog is filled under, beside its real one.
std::string fill_path_for(const std::string& path) { return path + ".new"; }

// Removes what a fill cut short may have left under the fill name (the file and SQLite's
// companions), so that the next fill starts from nothing rather than from cut rows.
void remove_fill_leftovers(const std::string& fillPath) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((fillPath + suffix).c_str());
}

// Waits until the file's or folder's contents are on the disk: false when they cannot be.
bool sync_to_disk(const std::string& path, bool folder) {
  const int flags = (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return false;
  // A folder's entries need its own metadata; a file's blocks and size need only its data.
  const int rc = folder ? ::fsync(fd) : ::fdatasync(fd);
  const int err = errno;
  // Some file systems cannot sync a folder; there is nothing more to wait for on them.
  const bool ok = rc == 0 || (folder && err == EINVAL);
  ::close(fd);
  errno = err;  // the sync's reason, for the caller's message
  return ok;
}

// Puts a filled catalog under its real name, durable before the name appears and the name
// durable before this returns: the file's blocks, then the rename, then the folder holding it.
bool publish_fill(const std::string& fillPath, const std::string& path) {
  if (!sync_to_disk(fillPath, false)) return false;
  if (std::rename(fillPath.c_str(), path.c_str()) != 0) return false;
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return sync_to_disk(folder, true);
}
}  // namespace

void catdb_set_scratch_catalogs(bool on) { gScratchCatalogs.store(on); }

void catdb_harden(sqlite3* db) {
  if (!db) return;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

bool catdb_file_is_sound(const char* path) {
  if (!path) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  catdb_harden(db);
  bool sound = false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* answer = sqlite3_column_text(stmt, 0);
    // One row "ok"; a damaged file answers with rows naming the damage.
    sound = answer && std::strcmp(reinterpret_cast<const char*>(answer), "ok") == 0 &&
            sqlite3_step(stmt) == SQLITE_DONE;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return sound;
}

std::string CatDB::get_path() const {
  char buffer[kCatPathSize] = {};
  if (!fs_ || get_file_path(fs_->storage, kCatDbFileName, buffer, sizeof buffer) != 0 ||
      buffer[0] == '\0') {
    log_error("%s: Couldn't get db path", "CatDB::get_path");
    return {};
  }
  return buffer;
}

void CatDB::log_sqlite(const char* operation, int site) const {
  log_error("%s[%d]: %s (%d)", operation, site, db_ ? sqlite3_errmsg(db_) : "no database",
            db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE);
}

bool CatDB::is_root(int64_t keynum) const {
  return keynum == kCatRootPseudoKeynum || (fs_ && keynum == fs_->root_id);
}

void CatDB::finalize_statement(sqlite3_stmt** slot) {
  if (!slot || !*slot) return;
  if (sqlite3_finalize(*slot) != SQLITE_OK) log_sqlite("CatDB::finalize_statement", 1);
  *slot = nullptr;
}

int CatDB::prepare(const char* sql, sqlite3_stmt** slot, bool keep) {
  if (!db_ || !sql || !slot) return SQLITE_MISUSE;
  const int rc = sqlite3_prepare_v2(db_, sql, -1, slot, nullptr);
  if (rc == SQLITE_OK && keep) statement_slots_.insert(slot);
  return rc;
}

// ---- Lifecycle ----

int CatDB::begin_transaction_() {
  if (!begin_stmt_ && prepare("BEGIN TRANSACTION;", &begin_stmt_, true) != SQLITE_OK) {
    log_sqlite("CatDB::begin_transaction_", 1);
    return status::kDatabase;
  }
  const int step = sqlite3_step(begin_stmt_);
  if (sqlite3_reset(begin_stmt_) != SQLITE_OK) {
    log_sqlite("CatDB::begin_transaction_", 2);
    return status::kDatabase;
  }
  in_transaction_ = true;
  if (step != SQLITE_DONE) {
    log_sqlite("CatDB::begin_transaction_", 3);
    return status::kDatabase;
  }
  return status::kOk;
}

bool CatDB::end_transaction_() {
  if (!in_transaction_) return true;
  in_transaction_ = false;
  // An interrupted write rolls the whole transaction back inside SQLite; then there is
  // nothing left to commit, and what was written is gone.
  if (sqlite3_get_autocommit(db_)) return false;
  if (!end_stmt_ && prepare("END TRANSACTION;", &end_stmt_, true) != SQLITE_OK) {
    log_sqlite("CatDB::end_transaction_", 1);
    return false;
  }
  bool committed = true;
  if (sqlite3_step(end_stmt_) != SQLITE_DONE) {
    log_sqlite("CatDB::end_transaction_", 2);
    committed = false;
  }
  if (sqlite3_reset(end_stmt_) != SQLITE_OK) log_sqlite("CatDB::end_transaction_", 3);
  return committed;
}

int CatDB::open_for_writing() {
  // Caches kept from the last write describe the table only until it is written again.
  if (cache_current_) {
    cache_current_ = false;
    free_caches_();
  }
  drop_kept_();
  const std::string path = get_path();
  if (path.empty()) return status::kWriteFailed;
  const bool fresh = !path_exists(path.c_str());
  const bool scratch = gScratchCatalogs.load();
  const bool filling = fresh && !scratch;
  filling_ = filling;
  const std::string openPath = filling ? fill_path_for(path) : path;
  if (filling) remove_fill_leftovers(openPath);
  // A new scratch catalog whose schema is plain SQL starts as a copy of that schema's image.
  bool schemaCopied = false;
  if (scratch && fresh) {
    std::string sql;
    if (schema_sql(&sql) && !sql.empty()) schemaCopied = write_new_file(path, schema_image(sql));
  }
  const int rc = sqlite3_open_v2(openPath.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | kConnectionThreading,
                                 nullptr);
  if (rc != SQLITE_OK) {
    log_sqlite("CatDB::open_for_writing", 1);
    sqlite3_close(db_);
    db_ = nullptr;
    if (filling) remove_fill_leftovers(openPath);
    filling_ = false;
    return status::kWriteFailed;
  }
  catdb_harden(db_);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // A catalog this connection creates is filled under another name (fill_path_for), with its
  // tables and rows in one transaction whose journal stays in memory and without a single
  // sync: each page reaches the file once, where the write-ahead log would take it twice
  // (once into the log, again when the log is copied into the file at close), and a
  // journal on disk with its syncs cost more than the rows. Closing switches the file to
  // the write-ahead log (a header change), syncs it once, renames it to its real name and
  // syncs the folder once (publish_fill), so a finished scan's catalog is durable before
  // its context names it. A program that dies mid-fill leaves at most a file under the fill
  // name, which nothing reads and the next fill removes; the real name never holds cut rows.
  // An existing catalog keeps the write-ahead log with synchronous NORMAL: a crash can lose
  // the last commit but never leaves the file damaged, and closing checkpoints the log into
  // the file with both synced.
  // Scratch catalogs: no journal file beside the catalog and no syncs at all.
  // Its rows are appended: pages of 16 KiB take a quarter of the splits, writes and reads
  // of the default 4 KiB. Only a matter of speed: a catalog keeps working with the default.
  if (filling) sqlite3_exec(db_, kNewCatalogPageSize, nullptr, nullptr, nullptr);
  const char* const settings = scratch || filling
                                   ? "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;"
                                   : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
  if (sqlite3_exec(db_, settings, nullptr, nullptr, nullptr) != SQLITE_OK)
    log_sqlite("CatDB::open_for_writing", 2);
  mode_ = kModeWriting;
  // The tables are made inside the transaction the rows go into: made on their own, each
  // statement took a transaction of its own, with the file locked, checked and committed
  // for each, which cost a small catalog more than all its rows.
  int result = begin_transaction_();
  if (result != 0) return result;
  result = schemaCopied ? status::kOk : create_schema(kModeWriting);
  if (result == 0) sqlite3_progress_handler(db_, kProgressSteps, cancel_handler, this);
  return result;
}

void CatDB::drop_kept_() {
  if (!kept_) return;
  if (sqlite3_close(kept_) != SQLITE_OK) log_error("%s: %s", "CatDB::drop_kept_", sqlite3_errmsg(kept_));
  kept_ = nullptr;
  kept_path_.clear();
}

int CatDB::open_for_reading() {
  const std::string path = get_path();
  if (path.empty() || !path_exists(path.c_str())) {
    drop_kept_();
    return status::kFailed;
  }
  if (kept_ && kept_path_ == path) {
    db_ = kept_;
    kept_ = nullptr;
    kept_path_.clear();
  } else {
    drop_kept_();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | kConnectionThreading, nullptr) !=
        SQLITE_OK) {
      log_sqlite("CatDB::open_for_reading", 1);
      sqlite3_close(db_);
      db_ = nullptr;
      return status::kCopyShortRead;
    }
  }
  catdb_harden(db_);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  mode_ = kModeReading;
  // Caches built from what was just written stand for the table as committed.
  const int result = cache_current_ ? status::kOk : regenerate_cache();
  cache_current_ = false;
  {
    std::lock_guard<std::recursive_mutex> lock(selection_mutex_);
    if (read_selection(static_cast<uint64_t>(key_count_)) != 0) {
      *selection_ = key_count_ > 0 ? TriboolArray(static_cast<uint64_t>(key_count_))
                                   : TriboolArray();
      if (fs_) {
        fs_->root_selection = 0;
        fs_->selected.files = fs_->selected.folders = fs_->selected.bytes = 0;
      }
    }
  }
  return result;
}

void CatDB::start_writer_locked_() {
  // Started by the first save a connection asks for, not by every open: most opens for
  // reading (a listing, a scan's closing count) never change the selection, and a thread
  // started and joined per open costs more than the open's own reads of a small catalog.
  if (writer_running_) return;
  writer_running_ = true;
  writer_ = std::thread([this] { write_selection(); });
}

void CatDB::stop_writer_() {
  if (!writer_running_) return;
  post_selection_write(kSelWriterStop);
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
  writer_running_ = false;
}

void CatDB::free_caches_() {
  childrencache_clear(children_);
  sizearray_free(&sizes_);
  {
    std::lock_guard<std::recursive_mutex> lock(selection_mutex_);
    *selection_ = TriboolArray();
  }
  is_dir_.clear();
}

int CatDB::close() {
  if (db_ && !end_transaction_()) cache_current_ = false;
  in_transaction_ = false;
  // A filled catalog is read and written afterwards as every other one, under the
  // write-ahead log (readers and a writer of other connections do not wait for each other).
  // Switched while the file is still under its fill name, the change needs no sync of its
  // own: the one sync before the rename covers it.
  if (db_ && filling_ && sqlite3_get_autocommit(db_) &&
      sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK)
    log_sqlite("CatDB::close", 2);
  const bool publish = db_ && filling_;
  filling_ = false;
  stop_noting_rows_();
  stop_writer_();
  if (!cache_current_) free_caches_();
  for (sqlite3_stmt** slot : statement_slots_) {
    if (*slot && sqlite3_finalize(*slot) != SQLITE_OK) log_sqlite("CatDB::finalize_statement", 2);
    *slot = nullptr;
  }
  statement_slots_.clear();
  int result = status::kOk;
  // A scratch catalog's writer, its rows committed, is kept for the reads that follow; it
  // refuses writes from then on, as a connection opened read-only would.
  if (db_ && mode_ == kModeWriting && gScratchCatalogs.load() && sqlite3_get_autocommit(db_) &&
      sqlite3_exec(db_, "PRAGMA query_only=1;", nullptr, nullptr, nullptr) == SQLITE_OK) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    drop_kept_();
    kept_path_ = get_path();
    kept_ = db_;
    db_ = nullptr;
  }
  if (db_) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      log_sqlite("CatDB::close", 1);
      result = rc;
    }
  }
  // Whatever the connection committed is whole in the file once it is closed (a failed
  // commit rolled back in memory leaves the file as it was before); a file whose connection
  // could not close is never given the catalog's name. A catalog that cannot be put in place
  // makes the close fail with -3.
  if (publish) {
    const std::string path = get_path();
    const std::string fillPath = path.empty() ? path : fill_path_for(path);
    // The reason named is the one that stopped it: a connection that did not close has no
    // system error of its own.
    const bool closed = result == status::kOk && !path.empty();
    if (!closed || !publish_fill(fillPath, path)) {
      log_error("%s: Can't put the filled catalog in place: %s", "CatDB::close",
                closed ? std::strerror(errno) : "its connection did not close");
      if (!fillPath.empty()) remove_fill_leftovers(fillPath);
      if (result == status::kOk) result = status::kWriteFailed;
    }
  }
  db_ = nullptr;
  read_batch_ = nullptr;  // a read batch ends with its connection
  mode_ = kModeClosed;
  return result;
}

int CatDB::ensure_writing() {
  if (mode_ == kModeWriting) return status::kOk;
  close();
  return open_for_writing();
}

int CatDB::ensure_reading() {
  if (mode_ == kModeReading) return status::kOk;
  close();
  return open_for_reading();
}

int CatDB::exec(const char* sql) {
  if (!db_ || !sql) return status::kDatabase;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return status::kOk;
  const int code = sqlite3_errcode(db_);
  log_sqlite("CatDB::exec", 1);
  if (code == SQLITE_INTERRUPT) return status::kCancelled;
  return status::kDatabase;
}

int CatDB::get_int64_for_sql(const char* sql, int64_t* out) {
  if (!sql || !out) return status::kNoScan;
  sqlite3_stmt* stmt = nullptr;
  if (prepare(sql, &stmt, false) != SQLITE_OK) {
    log_sqlite("CatDB::get_int64_for_sql", 1);
    return status::kDatabase;
  }
  int result = status::kOk;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    *out = sqlite3_column_int64(stmt, 0);
  } else {
    log_sqlite("CatDB::get_int64_for_sql", 2);
    result = status::kDatabase;
  }
  finalize_statement(&stmt);
  return result;
}

// ---- Schema ----

std::vector<ColumnSpec> CatDB::base_columns() {
  return {
      {"name", ColumnSpec::kText, 0, false},       {"id", ColumnSpec::kInteger, 0, true},
      {"pid", ColumnSpec::kInteger, 0, false},     {"fs_id", ColumnSpec::kInteger, 0, false},
      {"fs_pid", ColumnSpec::kInteger, 0, false},  {"is_dir", ColumnSpec::kInteger, 0, false},
      {"num_children", ColumnSpec::kInteger, -1, false},
      {"data_size", ColumnSpec::kInteger, 0, false},
  };
}

std::vector<std::string> CatDB::extent_columns() {
  std::vector<std::string> names = {"id", "num", "which"};
  for (int i = 0; i < 8; ++i) {
    names.push_back("start_" + std::to_string(i));
    names.push_back("len_" + std::to_string(i));
  }
  return names;
}

std::vector<ColumnSpec> CatDB::inline_extent_columns() {
  std::vector<ColumnSpec> columns;
  for (int i = 0; i < 8; ++i) {
    columns.push_back({"ext" + std::to_string(i) + "_start", ColumnSpec::kInteger, 0, false});
    columns.push_back({"ext" + std::to_string(i) + "_len", ColumnSpec::kInteger, 0, false});
  }
  return columns;
}

namespace {

// Makes the SQL of table nodes with these columns; false for a column name that is not an
// identifier of the code.
bool nodes_table_sql(const std::vector<ColumnSpec>& columns, std::string* out) {
  SqlCreateTable table;
  table.setTable("nodes", true);
  for (const ColumnSpec& column : columns) {
    if (!is_identifier(column.name.c_str())) {
      log_error("%s: bad column name", "CatDB::create_nodes_table");
      return false;
    }
    if (column.type == ColumnSpec::kText)
      table.addTextColumn(column.name.c_str(), "");
    else
      table.addIntegerColumn(column.name.c_str(), column.integer_default, column.primary_key);
  }
  *out = table.str().bytes();
  return true;
}

std::string extents_table_sql() {
  SqlCreateTable table;
  table.setTable("extents", true);
  for (const std::string& name : CatDB::extent_columns()) table.addIntegerColumn(name.c_str(), 0, false);
  return table.str().bytes();
}

}  // namespace

bool CatDB::schema_sql(std::string*) { return false; }

bool CatDB::tables_sql(std::string* out) {
  std::vector<ColumnSpec> columns = base_columns();
  for (ColumnSpec& column : extra_columns()) columns.push_back(std::move(column));
  if (!out || !nodes_table_sql(columns, out)) return false;
  *out += extents_table_sql();
  return true;
}

int CatDB::create_nodes_table() {
  const int rc = ensure_writing();
  if (rc != 0) return rc;
  std::vector<ColumnSpec> columns = base_columns();
  for (ColumnSpec& column : extra_columns()) columns.push_back(std::move(column));
  std::string sql;
  if (!nodes_table_sql(columns, &sql)) return status::kBadArgument;
  return exec(sql.c_str());
}

int CatDB::create_extents_table() {
  const int rc = ensure_writing();
  if (rc != 0) return rc;
  return exec(extents_table_sql().c_str());
}

int CatDB::create_index(const char* column) {
  if (!is_identifier(column)) return status::kBadArgument;
  const int rc = ensure_writing();
  if (rc != 0) return rc;
  const std::string sql = std::string("CREATE INDEX IF NOT EXISTS ") + column +
                          "_indx on nodes (" + column + ");";
  return exec(sql.c_str());
}

int CatDB::resolve_parents() {
  int rc = ensure_writing();
  if (rc != 0) return rc;
  int64_t open = 0;
  rc = get_int64_for_sql("SELECT COUNT(*) FROM nodes WHERE pid IS NULL;", &open);
  if (rc != 0) return rc;
  rc = exec("DROP INDEX IF EXISTS fs_id_indx;");
  if (rc != 0) return rc;
  // Many rows to resolve need the index; a few (the roots of a scanner that names the
  // parents' rows itself) are found sooner by a pass over the table each than by building it.
  if (open > kFewOpenParents) {
    // The index is built and the update then passes over the whole table: a page cache that
    // holds it reads each page from the file once. The connection and its cache end when
    // the catalog closes.
    exec(kFinishCacheSize);
    rc = create_index("fs_id");
    if (rc != 0) return rc;
  }
  return exec(
      "UPDATE nodes SET pid = (SELECT id FROM nodes AS parent WHERE parent.fs_id = "
      "nodes.fs_pid ORDER BY id LIMIT 1) WHERE pid IS NULL;");
}

int CatDB::update_num_children() {
  const int rc = ensure_writing();
  if (rc != 0) return rc;
  return exec(kUpdateNumChildren);
}

int CatDB::finish(bool reportProgress) {
  int rc = ensure_writing();
  if (rc == 0) {
    if (reportProgress) progress_attach_db(db_);
    rc = count_children_and_cache_();
    if (reportProgress) progress_detach_db(db_);
  }
  const int closed = close();
  return rc != 0 ? rc : closed;
}

// The noted rows: ids first.. in steps of one (a gap drops them), each row packed into a
// few bytes (the distance to its parent and its size as variable-length numbers), and the
// rows without a parent with the first later row whose fs_id is their fs_pid. Some five
// bytes a row instead of the 32 of a cache row: they are kept while the scanner's own tree
// is still in memory.
struct CatDB::NotedRows {
  struct Open {
    int64_t id;
    int64_t fs_pid;
    int64_t match;  // 0: none yet
  };
  bool spoiled = false;
  bool inserting = false;
  int64_t first = 0;
  int64_t next = 0;
  // In blocks of a few hundred bytes: no growth by doubling, no copy of what is held.
  std::deque<uint8_t> bytes;
  std::vector<bool> dir;
  std::vector<bool> parentless;
  std::vector<Open> open;
};

namespace {
void put_varint(std::deque<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

uint64_t get_varint(std::deque<uint8_t>::const_iterator* at, std::deque<uint8_t>::const_iterator end) {
  uint64_t v = 0;
  for (int shift = 0; *at != end && shift < 64; shift += 7) {
    const uint8_t b = *(*at)++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}
}  // namespace

void CatDB::begin_noting_rows_() {
  stop_noting_rows_();
  if (!db_ || mode_ != kModeWriting) return;
  int64_t any = 1;
  if (get_int64_for_sql("SELECT EXISTS (SELECT 1 FROM nodes);", &any) != 0 || any != 0) return;
  noted_ = std::make_unique<NotedRows>();
  sqlite3_update_hook(db_, noted_rows_hook_, this);
}

void CatDB::stop_noting_rows_() {
  if (!noted_) return;
  if (db_) sqlite3_update_hook(db_, nullptr, nullptr);
  noted_.reset();
}

void CatDB::noting_insert_(bool on) {
  if (noted_) noted_->inserting = on;
}

void CatDB::noted_rows_hook_(void* self, int op, const char*, const char* table, long long rowid) {
  static_cast<CatDB*>(self)->noted_change_(op, table, rowid);
}

void CatDB::noted_change_(int op, const char* table, int64_t rowid) {
  if (!noted_ || noted_->spoiled || !table || std::strcmp(table, "nodes") != 0) return;
  NotedRows& n = *noted_;
  // Only the insert being noted, at the next id, keeps the rows whole.
  if (op != SQLITE_INSERT || !n.inserting || (n.next != 0 && rowid != n.next) || rowid <= 0) n.spoiled = true;
}

void CatDB::note_row_(int64_t id, int64_t pid, bool dir, int64_t size, int64_t fs_id, int64_t fs_pid) {
  if (!noted_ || noted_->spoiled) return;
  NotedRows& n = *noted_;
  if (n.next == 0) n.first = n.next = id;
  if (id != n.next || id <= 0) {
    n.spoiled = true;
    return;
  }
  ++n.next;
  const bool hasParent = pid > 0;
  n.dir.push_back(dir);
  n.parentless.push_back(!hasParent);
  if (hasParent) {
    // Both positive: the difference fits, and zigzag keeps a near parent short either way.
    const int64_t d = id - pid;
    put_varint(n.bytes, (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63));
  }
  if (!dir) put_varint(n.bytes, static_cast<uint64_t>(size));
  if (!hasParent) {
    // More than finish resolves from one pass go through resolve_parents and its index.
    if (n.open.size() >= static_cast<size_t>(kFewOpenParents)) {
      n.spoiled = true;
      return;
    }
    n.open.push_back({id, fs_pid, 0});
  }
  for (NotedRows::Open& o : n.open)
    if (o.match == 0 && o.fs_pid == fs_id) o.match = id;
}

bool CatDB::take_noted_rows_(int64_t maxId, std::vector<CatCacheRow>* rows, std::vector<bool>* parentless,
                             std::vector<std::pair<size_t, int64_t>>* resolved) {
  std::unique_ptr<NotedRows> noted = std::move(noted_);
  if (db_) sqlite3_update_hook(db_, nullptr, nullptr);
  if (!noted || noted->spoiled || noted->next == 0 || maxId != noted->next - 1) return false;
  int64_t count = 0;
  if (get_int64_for_sql("SELECT COUNT(*) FROM nodes;", &count) != 0 || count != noted->next - noted->first)
    return false;
  const size_t n = static_cast<size_t>(count);
  if (noted->dir.size() != n || noted->parentless.size() != n) return false;
  rows->clear();
  rows->reserve(n);
  auto at = noted->bytes.cbegin();
  const auto end = noted->bytes.cend();
  for (size_t i = 0; i < n; ++i) {
    CatCacheRow row;
    row.id = noted->first + static_cast<int64_t>(i);
    row.is_dir = noted->dir[i];
    if (!noted->parentless[i]) {
      const uint64_t z = get_varint(&at, end);
      row.pid = row.id - static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
    }
    if (!row.is_dir) row.size = static_cast<int64_t>(get_varint(&at, end));
    rows->push_back(row);
  }
  if (at != end) return false;
  *parentless = std::move(noted->parentless);
  noted->bytes = {};
  noted->dir = {};
  // A parentless row's parent is the first row by id whose fs_id is its fs_pid: one written
  // before it is looked for in the table (none for a writer that starts with its roots), a
  // later one was seen as it was written.
  for (const NotedRows::Open& o : noted->open) {
    int64_t match = o.match;
    if (o.id > noted->first) {
      sqlite3_stmt* stmt = nullptr;
      if (prepare("SELECT id FROM nodes WHERE fs_id = ? AND id < ? ORDER BY id LIMIT 1;", &stmt, false) !=
          SQLITE_OK) {
        finalize_statement(&stmt);
        return false;
      }
      sqlite3_bind_int64(stmt, 1, o.fs_pid);
      sqlite3_bind_int64(stmt, 2, o.id);
      const int step = sqlite3_step(stmt);
      if (step == SQLITE_ROW) match = sqlite3_column_int64(stmt, 0);
      finalize_statement(&stmt);
      if (step != SQLITE_ROW && step != SQLITE_DONE) return false;
    }
    resolved->push_back({static_cast<size_t>(o.id - noted->first), match});
  }
  return true;
}

int CatDB::count_children_and_cache_() {
  // One pass over the table in id order gives every folder's child count (the rows that name
  // it as their parent) and the rows of the caches, which the next open for reading would
  // otherwise read back in a pass of its own. A few rows without a parent (a scanner that
  // names its parents' rows itself leaves only its roots) are resolved from the same pass,
  // as resolve_parents would; many go through resolve_parents and its index first.
  int64_t maxId = 0;
  if (get_int64_for_sql("SELECT MAX(id) FROM nodes;", &maxId) != 0) return status::kDatabase;
  struct Folder {
    int64_t id;
    int64_t stored;  // -1 for NULL
  };
  struct Open {
    size_t row;
    int64_t fs_pid;
  };
  std::vector<CatCacheRow> rows;
  std::vector<int64_t> fsIds;      // per row; only kept while parents may be resolved here
  std::vector<bool> fsIdKnown;     // NULL fs_ids match no parent
  std::vector<bool> parentless;    // per row: its pid is NULL
  std::vector<Folder> folders;
  std::vector<Open> open;
  std::vector<std::pair<size_t, int64_t>> resolved;  // noted parentless rows: row, parent id or 0
  const bool noted = take_noted_rows_(maxId, &rows, &parentless, &resolved);
  if (noted)
    for (const CatCacheRow& row : rows)
      if (row.is_dir) folders.push_back({row.id, 0});  // the count a written folder starts with
  bool resolvedBySql = false;
  while (!noted) {
    sqlite3_stmt* stmt = nullptr;
    if (prepare("SELECT id, pid, is_dir, data_size, num_children, fs_id, fs_pid FROM nodes ORDER BY id;", &stmt,
                false) != SQLITE_OK) {
      log_sqlite("CatDB::count_children_and_cache_", 1);
      finalize_statement(&stmt);
      return status::kDatabase;
    }
    rows.clear();
    fsIds.clear();
    fsIdKnown.clear();
    parentless.clear();
    folders.clear();
    open.clear();
    // A hint only: ids need not be dense.
    rows.reserve(static_cast<size_t>(std::clamp<int64_t>(maxId, 0, int64_t{1} << 24)));
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
      CatCacheRow row;
      row.id = sqlite3_column_int64(stmt, 0);
      const bool hasParent = sqlite3_column_type(stmt, 1) != SQLITE_NULL;
      row.pid = hasParent ? sqlite3_column_int64(stmt, 1) : 0;
      row.is_dir = sqlite3_column_int(stmt, 2) != 0;
      row.size = sqlite3_column_int64(stmt, 3);
      parentless.push_back(!hasParent);
      // The stored count's own test: is_dir == 1, not any true value.
      if (sqlite3_column_int64(stmt, 2) == 1)
        folders.push_back({row.id, sqlite3_column_type(stmt, 4) == SQLITE_NULL ? -1 : sqlite3_column_int64(stmt, 4)});
      if (!resolvedBySql) {
        fsIdKnown.push_back(sqlite3_column_type(stmt, 5) != SQLITE_NULL);
        fsIds.push_back(sqlite3_column_int64(stmt, 5));
        // A NULL fs_pid names no parent: the row stays without one.
        if (!hasParent && sqlite3_column_type(stmt, 6) != SQLITE_NULL)
          open.push_back({rows.size(), sqlite3_column_int64(stmt, 6)});
      }
      rows.push_back(row);
    }
    const int code = sqlite3_errcode(db_);
    finalize_statement(&stmt);
    if (step != SQLITE_DONE) {
      log_sqlite("CatDB::count_children_and_cache_", 2);
      return code == SQLITE_INTERRUPT ? status::kCancelled : status::kDatabase;
    }
    if (resolvedBySql || open.size() <= static_cast<size_t>(kFewOpenParents)) break;
    const int rc = resolve_parents();
    if (rc != 0) return rc;
    resolvedBySql = true;
  }

  sqlite3_stmt* update = nullptr;
  auto runUpdate = [&](const char* sql, int64_t value, int64_t id) {
    if (!update && prepare(sql, &update, false) != SQLITE_OK) {
      log_sqlite("CatDB::count_children_and_cache_", 3);
      finalize_statement(&update);
      return status::kDatabase;
    }
    sqlite3_bind_int64(update, 1, value);
    sqlite3_bind_int64(update, 2, id);
    const int step = sqlite3_step(update);
    const int code = sqlite3_errcode(db_);
    sqlite3_reset(update);
    if (step == SQLITE_DONE) return status::kOk;
    log_sqlite("CatDB::count_children_and_cache_", 4);
    return code == SQLITE_INTERRUPT ? status::kCancelled : status::kDatabase;
  };
  int result = status::kOk;
  if (!resolvedBySql) {
    // As resolve_parents: the parent is the first row, by id, whose fs_id is the row's fs_pid.
    int rc = exec("DROP INDEX IF EXISTS fs_id_indx;");
    if (rc != 0) return rc;
    for (const auto& [at, parent] : resolved) {
      if (parent == 0) continue;
      rows[at].pid = parent;
      parentless[at] = false;
      result = runUpdate("UPDATE nodes SET pid = ? WHERE id = ?;", parent, rows[at].id);
      if (result != status::kOk) break;
    }
    for (const Open& o : open) {
      for (size_t i = 0; i < rows.size(); ++i) {
        if (!fsIdKnown[i] || fsIds[i] != o.fs_pid) continue;
        rows[o.row].pid = rows[i].id;
        parentless[o.row] = false;
        result = runUpdate("UPDATE nodes SET pid = ? WHERE id = ?;", rows[i].id, rows[o.row].id);
        break;
      }
      if (result != status::kOk) break;
    }
    finalize_statement(&update);
    if (result != status::kOk) return result;
  }
  fsIds = {};
  fsIdKnown = {};

  std::unordered_map<int64_t, int64_t> children;
  int64_t lastPid = 0;
  int64_t* lastCount = nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    const CatCacheRow& row = rows[i];
    // A row without a parent reads as pid 0 in the caches but names no folder.
    if (parentless[i]) continue;
    // Siblings mostly follow each other: the last parent's count is at hand.
    if (!lastCount || row.pid != lastPid) {
      lastPid = row.pid;
      lastCount = &children[row.pid];
    }
    ++*lastCount;
  }
  for (const Folder& f : folders) {
    const auto it = children.find(f.id);
    const int64_t count = it == children.end() ? 0 : it->second;
    if (count == f.stored) continue;
    result = runUpdate("UPDATE nodes SET num_children = ? WHERE id = ?;", count, f.id);
    if (result != status::kOk) break;
  }
  finalize_statement(&update);
  // Caches that could not be saved are left to the next open for reading, as before.
  if (result == status::kOk) build_cache(rows);
  return result;
}

void CatDB::delete_empty_folders() {
  if (ensure_writing() != 0) return;
  exec("DELETE FROM nodes WHERE is_dir == 1 AND num_children == 0;");
}

// ---- Nodes and extents ----

int CatDB::add_extents(int64_t keynum, int which, const std::vector<MediaExtent>& extents) {
  int rc = ensure_writing();
  if (rc != 0) return rc;
  if (!extent_insert_stmt_) {
    SqlInsert insert;
    insert.setTable("extents");
    for (const std::string& name : extent_columns()) insert.addColumn(name.c_str());
    if (prepare(insert.str().c_str(), &extent_insert_stmt_, true) != SQLITE_OK) {
      log_sqlite("CatDB::add_extents", 1);
      return status::kDatabase;
    }
  }
  sqlite3_stmt* stmt = extent_insert_stmt_;
  const size_t n = extents.size();
  if (n == 0) return status::kOk;
  const size_t rows = n / 8 + (n % 8 ? 1 : 0);
  int result = status::kOk;
  for (size_t r = 0; r < rows; ++r) {
    bool ok = sqlite3_bind_int64(stmt, 1, keynum) == SQLITE_OK &&
              sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(r)) == SQLITE_OK &&
              sqlite3_bind_int(stmt, 3, which) == SQLITE_OK;
    for (size_t i = 0; ok && i < 8 && r * 8 + i < n; ++i) {
      const MediaExtent& e = extents[r * 8 + i];
      ok = sqlite3_bind_int64(stmt, static_cast<int>(4 + 2 * i), extent_start(e)) == SQLITE_OK &&
           sqlite3_bind_int64(stmt, static_cast<int>(5 + 2 * i),
                              static_cast<int64_t>(e.length)) == SQLITE_OK;
    }
    if (!ok) {
      log_sqlite("CatDB::add_extents", 2);
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      return status::kDatabase;
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      log_sqlite("CatDB::add_extents", 3);
      result = sqlite3_errcode(db_) == SQLITE_INTERRUPT ? status::kCancelled : status::kDatabase;
    }
    if (sqlite3_reset(stmt) != SQLITE_OK && result == status::kOk) {
      log_sqlite("CatDB::add_extents", 4);
      sqlite3_clear_bindings(stmt);
      return status::kDatabase;
    }
    if (sqlite3_clear_bindings(stmt) != SQLITE_OK) {
      log_sqlite("CatDB::add_extents", 5);
      return status::kDatabase;
    }
  }
  return result;
}

int CatDB::get_extents(int64_t keynum, int which, std::vector<MediaExtent>* out) {
  if (!out) return status::kNoScan;
  if (!db_) {
    const int rc = ensure_reading();
    if (rc != 0) return rc;
  }
  if (!extent_select_stmt_) {
    SqlSelect select;
    for (int i = 0; i < 8; ++i) {
      select.addColumn(("start_" + std::to_string(i)).c_str());
      select.addColumn(("len_" + std::to_string(i)).c_str());
    }
    select.from("extents").where("id = ? AND which = ?").orderBy("num", SqlSelect::kAscending);
    if (prepare(select.str().c_str(), &extent_select_stmt_, true) != SQLITE_OK) {
      log_sqlite("CatDB::get_extents", 1);
      return status::kDatabase;
    }
  }
  sqlite3_stmt* stmt = extent_select_stmt_;
  if (sqlite3_bind_int64(stmt, 1, keynum) != SQLITE_OK ||
      sqlite3_bind_int(stmt, 2, which) != SQLITE_OK) {
    log_sqlite("CatDB::get_extents", 2);
    sqlite3_reset(stmt);
    return status::kDatabase;
  }
  int result = status::kOk;
  int step;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0; i < 8; ++i) {
      if (sqlite3_column_type(stmt, 2 * i) == SQLITE_NULL) break;
      out->push_back(
          extent_from(sqlite3_column_int64(stmt, 2 * i), sqlite3_column_int64(stmt, 2 * i + 1)));
    }
  }
  if (step != SQLITE_DONE) {
    log_sqlite("CatDB::get_extents", 3);
    result = status::kDatabase;
  }
  if (sqlite3_reset(stmt) != SQLITE_OK && result == status::kOk) {
    log_sqlite("CatDB::get_extents", 4);
    result = status::kDatabase;
  }
  return result;
}

int CatDB::add_stream(int64_t keynum, int index, const std::string& name, int64_t size,
                      const std::vector<MediaExtent>& extents) {
  int rc = ensure_writing();
  if (rc != 0) return rc;
  rc = exec("CREATE TABLE IF NOT EXISTS streams (id INTEGER, which INTEGER, name TEXT, size INTEGER);");
  if (rc != 0) return rc;
  sqlite3_stmt* stmt = nullptr;
  if (prepare("INSERT INTO streams (id, which, name, size) VALUES (?, ?, ?, ?);", &stmt, false) != SQLITE_OK) {
    log_sqlite("CatDB::add_stream", 1);
    return status::kDatabase;
  }
  const int which = kCatFirstStreamFork + index;
  const bool ok = sqlite3_bind_int64(stmt, 1, keynum) == SQLITE_OK &&
                  sqlite3_bind_int(stmt, 2, which) == SQLITE_OK &&
                  sqlite3_bind_text(stmt, 3, name.data(), static_cast<int>(name.size()),
                                    SQLITE_TRANSIENT) == SQLITE_OK &&
                  sqlite3_bind_int64(stmt, 4, size) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_DONE;
  if (!ok) log_sqlite("CatDB::add_stream", 2);
  sqlite3_finalize(stmt);
  if (!ok) return status::kDatabase;
  return add_extents(keynum, which, extents);
}

int CatDB::get_streams(int64_t keynum, std::vector<CatStream>* out) {
  if (!out) return status::kNoScan;
  if (!db_) {
    const int rc = ensure_reading();
    if (rc != 0) return rc;
  }
  sqlite3_stmt* stmt = nullptr;
  // A catalog without streams has no table: nothing to report.
  if (prepare("SELECT which, name, size FROM streams WHERE id = ? ORDER BY which;", &stmt, false) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return status::kOk;
  }
  sqlite3_bind_int64(stmt, 1, keynum);
  int step;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    CatStream s;
    s.which = sqlite3_column_int(stmt, 0);
    const unsigned char* text = sqlite3_column_text(stmt, 1);
    s.name = text ? reinterpret_cast<const char*>(text) : "";
    s.size = sqlite3_column_int64(stmt, 2);
    out->push_back(s);
  }
  if (step != SQLITE_DONE) log_sqlite("CatDB::get_streams", 1);
  sqlite3_finalize(stmt);
  return step == SQLITE_DONE ? status::kOk : status::kDatabase;
}

int CatDB::get_num_children(int64_t keynum, int* out) {
  if (!out) return status::kNoScan;
  if (keynum == kCatRootPseudoKeynum && fs_) keynum = fs_->root_id;
  if (fs_ && keynum < fs_->root_id) return status::kNoScan;
  int rc = ensure_reading();
  if (rc != 0) return rc;
  if (!child_count_stmt_ &&
      prepare("SELECT num_children FROM nodes WHERE id = ? LIMIT 1;", &child_count_stmt_,
              true) != SQLITE_OK) {
    log_sqlite("CatDB::get_num_children", 1);
    return status::kDatabase;
  }
  sqlite3_stmt* stmt = child_count_stmt_;
  int result;
  if (sqlite3_bind_int64(stmt, 1, keynum) != SQLITE_OK) {
    log_sqlite("CatDB::get_num_children", 2);
    result = status::kDatabase;
  } else {
    const int step = sqlite3_step(stmt);
    if (step == SQLITE_ROW) {
      *out = sqlite3_column_int(stmt, 0);
      result = status::kOk;
    } else if (step == SQLITE_DONE) {
      log_error("%s: kn %llx not found", "CatDB::get_num_children",
                static_cast<unsigned long long>(keynum));
      result = status::kNoScan;
    } else {
      log_sqlite("CatDB::get_num_children", 3);
      result = status::kDatabase;
    }
  }
  if (sqlite3_reset(stmt) != SQLITE_OK) log_sqlite("CatDB::get_num_children", 4);
  return result;
}

int CatDB::children_keynums(int64_t keynum, int64_t** out) {
  if (out) *out = nullptr;
  if (fs_) fs_->child_state_counts[0] = fs_->child_state_counts[1] = fs_->child_state_counts[2] = 0;
  const int rc = ensure_reading();
  if (rc != 0) return rc;
  if (keynum == kCatRootPseudoKeynum && fs_) keynum = fs_->root_id;
  childrencache_list list;
  if (childrencache_get(children_, keynum, &list, true) != 0 || list.count <= 0) return 0;
  const int count = list.count;
  int64_t* copy = static_cast<int64_t*>(malloc(sizeof(int64_t) * static_cast<size_t>(count)));
  if (!copy) return status::kNoMemory;
  memcpy(copy, list.items, sizeof(int64_t) * static_cast<size_t>(count));
  if (fs_) {
    // One hold of the selection's lock for the whole list: taken per child, the lock cost
    // more than the lookups of a large folder.
    std::lock_guard<std::recursive_mutex> lock(selection_mutex_);
    for (int i = 0; i < count; ++i) {
      int state = 0;
      if (get_selection_locked_(copy[i], &state) == 0 && state >= 0 && state <= 2)
        fs_->child_state_counts[state] += 1;
    }
  }
  if (out)
    *out = copy;
  else
    free(copy);
  return count;
}

int CatDB::get_children(int64_t keynum, DynArray* out) {
  if (!out) return status::kNoScan;
  const int rc = ensure_reading();
  if (rc != 0) return rc;
  int64_t* children = nullptr;
  const int count = children_keynums(keynum, &children);
  if (count < 0) return count;
  out->elem_size = static_cast<int32_t>(sizeof(NodeInfo));
  // Room for every child at once: grown a quarter at a time, the records would be copied
  // again and again. Without the room, children are appended as far as memory goes.
  dynarray_reserve(out, (static_cast<int64_t>(out->count) + count) * static_cast<int64_t>(sizeof(NodeInfo)), 1);
  // One read transaction for all the children: on its own, every child's row would take
  // and drop the database's locks.
  sqlite3* reading = db_;
  const bool transaction = reading && sqlite3_get_autocommit(reading) &&
                           sqlite3_exec(reading, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
  // Inside it the catalog may read the children's rows together.
  if (transaction) expect_nodes(children, count);
  // Each record is made in its place at the end of the array (a zero-filled slot, as a
  // fresh record is): made aside and pushed, every record was cleared and copied once more.
  // A child whose record fails gives its slot back.
  for (int i = 0; i < count; ++i) {
    auto* info = static_cast<NodeInfo*>(dynarray_append(out, nullptr, 1));
    if (!info) break;
    const Keyref ref = Keyref::fromValue(children[i]);
    if (fs_node_info(fs_, ref.key, ref.subkey & 0xFF, info, FS_INFO_FULL) != 0) --out->count;
  }
  if (transaction) expect_nodes(nullptr, 0);
  // A child's lookup may have reopened the catalog; the transaction then went with the old
  // connection.
  if (transaction && db_ == reading && !sqlite3_get_autocommit(reading))
    sqlite3_exec(reading, "COMMIT;", nullptr, nullptr, nullptr);
  free(children);
  return status::kOk;
}

bool CatDB::begin_read_batch() {
  if (read_batch_ || mode_ != kModeReading || !db_ || !sqlite3_get_autocommit(db_)) return false;
  if (sqlite3_exec(db_, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  read_batch_ = db_;
  return true;
}

void CatDB::end_read_batch() {
  sqlite3* reading = read_batch_;
  read_batch_ = nullptr;
  if (reading && db_ == reading && mode_ == kModeReading && !sqlite3_get_autocommit(reading))
    sqlite3_exec(reading, "COMMIT;", nullptr, nullptr, nullptr);
}

int64_t CatDB::count_nodes() {
  if (!db_ && ensure_reading() != 0) return -1;
  int64_t n = 0;
  if (get_int64_for_sql("SELECT COUNT(*) FROM nodes;", &n) != 0) return -1;
  return n;
}

int64_t CatDB::next_id() {
  if (!db_ && ensure_reading() != 0) return -1;
  int64_t m = -1;
  if (get_int64_for_sql("SELECT MAX(id) FROM nodes", &m) != 0) m = -1;
  const int64_t n = static_cast<int64_t>(totals_.files + totals_.folders);
  return std::max(m, n) + 1;
}

int CatDB::read_data(int64_t keynum, int64_t offset, int length, int fork,
                     const CatDataCallback& callback) {
  if (!fs_ || !callback) return status::kFailed;
  const Keyref ref = Keyref::fromValue(keynum);
  DynArray* extents = fs_node_extents(fs_, ref.key, ref.subkey & 0xFF, fork);
  if (!extents || extents->count <= 0 ||
      extents->elem_size != static_cast<int32_t>(sizeof(MediaExtent))) {
    if (extents) dynarray_free(extents);
    return status::kFailed;
  }
  Media* media = fs_->media;
  const int retained = media_retain(media);
  if (retained != 0) {
    log_error("Failed to retain media: %d", retained);
    dynarray_free(extents);
    return retained;
  }
  MediaReadExtents reader;
  int result = reader.init(media, static_cast<const MediaExtent*>(extents->data), extents->count,
                           [&callback](const uint8_t* data, int32_t count) {
                             if (count > 0) callback(data, static_cast<unsigned>(count));
                           });
  if (result == 0) result = reader.read(offset, length);
  media_release(media);
  dynarray_free(extents);
  return result;
}
