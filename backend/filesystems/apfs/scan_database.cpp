#include "backend/filesystems/apfs/scan_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/filesystems/apfs/object_utils.h"

namespace apfs {

namespace {

constexpr const char* kUnit = "apfs/DB";

constexpr const char* kCreateScanTables =
    "CREATE TABLE IF NOT EXISTS nxsbs (id INTEGER PRIMARY KEY, address INTEGER);"
    "CREATE TABLE IF NOT EXISTS apsbs (id INTEGER PRIMARY KEY, address INTEGER);"
    "CREATE TABLE IF NOT EXISTS btrees (id INTEGER PRIMARY KEY, address INTEGER);";
constexpr const char* kInitScan = "DELETE FROM nxsbs;DELETE FROM apsbs;DELETE FROM btrees;";

constexpr const char* kCreateNodesTable =
    "CREATE TABLE IF NOT EXISTS nodes (id INTEGER PRIMARY KEY, pid INTEGER KEY, name TEXT, "
    "time INTEGER, flags INTEGER, data_size INTEGER, is_dir INTEGER, num_children INTEGER, "
    "num_data_exts INTEGER, ext0_start INTEGER, ext0_len INTEGER, ext1_start INTEGER, "
    "ext1_len INTEGER, ext2_start INTEGER, ext2_len INTEGER, ext3_start INTEGER, ext3_len "
    "INTEGER, ext4_start INTEGER, ext4_len INTEGER, ext5_start INTEGER, ext5_len INTEGER, "
    "ext6_start INTEGER, ext6_len INTEGER, ext7_start INTEGER, ext7_len INTEGER);";
constexpr const char* kCreateExtentsTable =
    "CREATE TABLE IF NOT EXISTS extents (id INTEGER KEY, num INTEGER, which INTEGER, start_0 "
    "INTEGER, len_0 INTEGER, start_1 INTEGER, len_1 INTEGER, start_2 INTEGER, len_2 INTEGER, "
    "start_3 INTEGER, len_3 INTEGER, start_4 INTEGER, len_4 INTEGER, start_5 INTEGER, len_5 "
    "INTEGER, start_6 INTEGER, len_6 INTEGER, start_7 INTEGER, len_7 INTEGER);";
constexpr const char* kInitAnalyze = "DELETE FROM nodes;DELETE FROM extents;";

struct SlotSql {
  const char* label;
  const char* sql;
};

// In slot order.
constexpr SlotSql kSlotSql[] = {
    {"insertNxsb", "INSERT INTO nxsbs(address) VALUES (?);"},
    {"insertApsb", "INSERT INTO apsbs(address) VALUES (?);"},
    {"insertBtree", "INSERT INTO btrees(address) VALUES (?);"},
    {"loopNxsb", "SELECT address FROM nxsbs ORDER BY id;"},
    {"loopApsb", "SELECT address FROM apsbs ORDER BY id;"},
    {"loopBtree", "SELECT address FROM btrees ORDER BY id;"},
    {"insertNode",
     "INSERT INTO nodes(pid, name, time, flags, data_size, is_dir, num_children, "
     "num_data_exts, ext0_start, ext0_len, ext1_start, ext1_len, ext2_start, ext2_len, "
     "ext3_start, ext3_len, ext4_start, ext4_len, ext5_start, ext5_len, ext6_start, ext6_len, "
     "ext7_start, ext7_len) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
     "?, ?, ?, ?);"},
    {"updateNodeTime", "UPDATE nodes SET time = ? WHERE id = ?;"},
    {"getNode",
     "SELECT pid, name, time, flags, data_size, is_dir, num_children, num_data_exts, ext0_start, "
     "ext0_len, ext1_start, ext1_len, ext2_start, ext2_len, ext3_start, ext3_len, ext4_start, "
     "ext4_len, ext5_start, ext5_len, ext6_start, ext6_len, ext7_start, ext7_len FROM nodes "
     "WHERE id = ?;"},
    {"addExtents",
     "INSERT INTO extents(id, num, which, start_0, len_0, start_1, len_1, start_2, len_2, "
     "start_3, len_3, start_4, len_4, start_5, len_5, start_6, len_6, start_7, len_7) VALUES "
     "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);"},
    {"setChildCount", "UPDATE nodes SET num_children = ? WHERE id = ? AND is_dir == 1;"},
    // The same row for a node of one extent or none: the other extent columns, left out,
    // are NULL as insertNode binds them. SQLite copies each named parameter into the row,
    // so the short list spares most rows fourteen copies.
    {"insertNode",
     "INSERT INTO nodes(pid, name, time, flags, data_size, is_dir, num_children, "
     "num_data_exts, ext0_start, ext0_len) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);"},
    // The two above with the id given, for rows written in the background.
    {"insertNode",
     "INSERT INTO nodes(id, pid, name, time, flags, data_size, is_dir, num_children, "
     "num_data_exts, ext0_start, ext0_len, ext1_start, ext1_len, ext2_start, ext2_len, "
     "ext3_start, ext3_len, ext4_start, ext4_len, ext5_start, ext5_len, ext6_start, ext6_len, "
     "ext7_start, ext7_len) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
     "?, ?, ?, ?, ?);"},
    {"insertNode",
     "INSERT INTO nodes(id, pid, name, time, flags, data_size, is_dir, num_children, "
     "num_data_exts, ext0_start, ext0_len) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);"},
};

[[noreturn]] void fail(int number, const std::string& message) {
  diag(kUnit, number, message);
  throw std::runtime_error("database error");
}

std::string errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "no database"; }

// The extent kind as the stored flags see it: the top four bits of the start word.
uint32_t startKind(const MediaExtent& e) { return e.w1 >> 28; }

uint32_t clampToU32(int64_t value) {
  if (value < 0) return 0;
  if (value > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

} // namespace

// ---- Statement ----

DB::Statement::Statement(sqlite3* db, std::string label, const char* sql)
    : db_(db), label_(std::move(label)) {
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK || !stmt_) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    fail(874, label_ + ": sqlite3_prepare_v2: " + errmsg(db_));
  }
  bound_.resize(static_cast<size_t>(sqlite3_bind_parameter_count(stmt_)) + 1);
}

DB::Statement::~Statement() {
  if (stmt_ && sqlite3_finalize(stmt_) != SQLITE_OK)
    diag(kUnit, 884, label_ + ": sqlite3_finalize: " + errmsg(db_));
}

void DB::Statement::reset() {
  // The result repeats the last step's failure, which that step has reported already.
  sqlite3_reset(stmt_);
}

void DB::Statement::failure(int number, const std::string& message) {
  if (failed_) *failed_ = true;
  fail(number, message);
}

DB::Statement::Bound* DB::Statement::slot(int index) {
  // No slot for a parameter the statement does not have (SQLite refuses its bind).
  if (index < 0 || static_cast<size_t>(index) >= bound_.size()) return nullptr;
  return &bound_[static_cast<size_t>(index)];
}

void DB::Statement::bindInt64(int index, int64_t value) {
  Bound* b = slot(index);
  if (b && b->kind == Bound::Integer && b->value == value) return;
  if (b) b->kind = Bound::Unknown;
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
    failure(917, label_ + ": sqlite3_bind_int64: " + errmsg(db_));
  if (b) {
    b->kind = Bound::Integer;
    b->value = value;
  }
}

void DB::Statement::bindNull(int index) {
  Bound* b = slot(index);
  if (b && b->kind == Bound::Null) return;
  if (b) b->kind = Bound::Unknown;
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK)
    failure(933, label_ + ": sqlite3_bind_null: " + errmsg(db_));
  if (b) b->kind = Bound::Null;
}

void DB::Statement::bindText(int index, std::string_view text) {
  Bound* b = slot(index);
  // A copy: the statement never points into the caller's string after the call. Its own
  // copy lives in the parameter's slot until the next bind of that parameter replaces it.
  const char* data = text.data();
  if (b) {
    b->kind = Bound::Unknown;
    b->text.assign(text);
    data = b->text.data();
  }
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), b ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    failure(925, label_ + ": sqlite3_bind_text: " + errmsg(db_));
}

DB::Statement::Step DB::Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  failure(901, label_ + ": sqlite3_step: " + errmsg(db_));
}

void DB::Statement::stepExpect(Step expected) {
  if (step() != expected)
    failure(909, label_ + ": step expected " + (expected == Step::Done ? "done" : "row"));
}

// ---- DB ----

struct DB::Writer {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;  // the writer's: rows queued, or the end
  std::condition_variable room;  // the scan thread's: a batch taken or written
  std::deque<Batch> queue;
  std::vector<Batch> spare;  // written batches, emptied, for the scan's thread to fill again
  bool busy = false;  // a batch taken and not yet written
  bool stop = false;
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // the first failure; the rows after it are dropped
};

DB::DB(sqlite3* db) : db_(db) {}

DB::~DB() {
  try {
    endBackgroundWrites();
  } catch (const std::exception&) {
    // Reported where it happened; the rows written stay.
  }
  try {
    commit();
  } catch (const std::exception&) {
    // Reported by commit; the rows of the open transaction are SQLite's to roll back.
  }
  for (auto& slot : slots_) slot.reset();
}

void DB::writerLoop() {
  Writer& w = *writer_;
  for (;;) {
    Batch work;
    {
      std::unique_lock<std::mutex> lock(w.mutex);
      w.wake.wait(lock, [&w] { return w.stop || !w.queue.empty(); });
      if (w.queue.empty()) return;
      work = std::move(w.queue.front());
      w.queue.pop_front();
      w.busy = true;
    }
    w.room.notify_all();
    if (!w.failed.load()) {
      try {
        for (Batch::Row& row : work.rows) {
          row.view.name = std::string_view(work.names).substr(row.nameAt, row.nameLength);
          row.view.extents = work.extents.data() + row.extentAt;
          writeNode(row.view);
        }
      } catch (...) {
        writeFailed_ = true;
        std::lock_guard<std::mutex> lock(w.mutex);
        if (!w.failure) w.failure = std::current_exception();
        w.failed = true;
      }
    }
    work.clear();
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      w.busy = false;
      w.spare.push_back(std::move(work));
    }
    w.room.notify_all();
  }
}

void DB::submitBatch() {
  if (!writer_ || batch_.rows.empty()) return;
  Writer& w = *writer_;
  {
    std::unique_lock<std::mutex> lock(w.mutex);
    // Bounded: a scan faster than its writer waits rather than gathering every row.
    w.room.wait(lock, [&w] { return w.queue.size() < kMaxQueuedBatches; });
    w.queue.push_back(std::move(batch_));
    if (!w.spare.empty()) {
      batch_ = std::move(w.spare.back());
      w.spare.pop_back();
    } else {
      batch_ = Batch{};
    }
  }
  w.wake.notify_one();
  batch_.clear();
}

void DB::drain(bool quietly) {
  if (!writer_) return;
  submitBatch();
  Writer& w = *writer_;
  std::unique_lock<std::mutex> lock(w.mutex);
  w.room.wait(lock, [&w] { return w.queue.empty() && !w.busy; });
  if (w.failure && !quietly) std::rethrow_exception(w.failure);
}

void DB::beginBackgroundWrites() {
  if (writer_) return;
  if (!slots_[kInsertNode] || !slots_[kInsertNodeOneExtent])
    fail(874, "beginBackgroundWrites: sqlite3_prepare_v2: initAnalyze not called");
  // The ids SQLite would give: one past the greatest. Near the end of the range SQLite
  // picks ids of its own, and the rows are written here as before.
  sqlite3_stmt* greatest = nullptr;
  int64_t top = -1;
  if (sqlite3_prepare_v2(db_, "SELECT IFNULL(MAX(id), 0) FROM nodes;", -1, &greatest, nullptr) == SQLITE_OK &&
      sqlite3_step(greatest) == SQLITE_ROW)
    top = sqlite3_column_int64(greatest, 0);
  sqlite3_finalize(greatest);
  if (top < 0 || top >= std::numeric_limits<int64_t>::max() / 2) return;
  statement(kInsertNodeWithId);
  statement(kInsertNodeOneExtentWithId);
  statement(kAddExtents);
  nextId_ = static_cast<uint64_t>(top) + 1;
  batch_.clear();
  writer_ = std::make_unique<Writer>();
  try {
    writer_->thread = std::thread([this] { writerLoop(); });
  } catch (const std::system_error&) {
    // No thread to be had: the rows are written at once, as before.
    writer_.reset();
  }
}

void DB::endBackgroundWrites() {
  if (!writer_) return;
  drain(true);
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(writer_->mutex);
    writer_->stop = true;
    failure = writer_->failure;
  }
  writer_->wake.notify_all();
  writer_->thread.join();
  writer_.reset();
  if (failure) std::rethrow_exception(failure);
}

DB::Statement& DB::statement(Slot slot) {
  if (!slots_[slot]) {
    slots_[slot] = std::make_unique<Statement>(db_, kSlotSql[slot].label, kSlotSql[slot].sql);
    slots_[slot]->reportFailuresTo(&writeFailed_);
  }
  return *slots_[slot];
}

void DB::exec(const char* label, const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    writeFailed_ = true;
    fail(20, std::string(label) + ": sqlite3_exec: " + sqlite3_errstr(rc));
  }
}

void DB::beginWrite() {
  if (ownTransaction_ && !sqlite3_get_autocommit(db_)) return;
  ownTransaction_ = false;
  // The owner of the connection holds a transaction: the rows join it.
  if (!sqlite3_get_autocommit(db_)) return;
  exec("begin", "BEGIN;");
  ownTransaction_ = true;
  uncommittedRows_ = 0;
}

void DB::endWrite() {
  if (!ownTransaction_) return;
  // A commit while a loop's statement is stepping would cut the loop's reading short.
  if (++uncommittedRows_ >= kRowsPerCommit && activeLoops_ == 0) commitNow();
}

void DB::commit() {
  drain();
  commitNow();
}

void DB::commitNow() {
  if (!ownTransaction_) return;
  ownTransaction_ = false;
  uncommittedRows_ = 0;
  // A failed statement may have rolled the transaction back already.
  if (sqlite3_get_autocommit(db_)) return;
  exec("commit", "COMMIT;");
}

void DB::initScan() {
  drain();
  exec("createScanTables", kCreateScanTables);
  exec("initScan", kInitScan);
  statement(kInsertNxsb);
  statement(kInsertApsb);
  statement(kInsertBtree);
}

void DB::insertAddress(Slot slot, uint64_t address) {
  drain();
  if (!slots_[slot]) fail(874, std::string(kSlotSql[slot].label) + ": sqlite3_prepare_v2: initScan not called");
  Statement& s = *slots_[slot];
  beginWrite();
  s.reset();
  s.bindInt64(1, static_cast<int64_t>(address));
  s.stepExpect(Statement::Step::Done);
  endWrite();
}

void DB::insertNxsb(uint64_t address) { insertAddress(kInsertNxsb, address); }
void DB::insertApsb(uint64_t address) { insertAddress(kInsertApsb, address); }
void DB::insertBtree(uint64_t address) { insertAddress(kInsertBtree, address); }

void DB::loop(Slot slot, const std::function<bool(uint64_t)>& fn) {
  drain();
  // A loop started from inside a loop over the same table gets a statement of its own, so
  // that the outer one keeps its place.
  std::unique_ptr<Statement> nested;
  Statement* s = nullptr;
  if (slots_[slot] && sqlite3_stmt_busy(slots_[slot]->handle())) {
    nested = std::make_unique<Statement>(db_, kSlotSql[slot].label, kSlotSql[slot].sql);
    s = nested.get();
  } else {
    s = &statement(slot);
    s->reset();
  }
  struct Active {
    DB* db;
    Statement* statement;
    ~Active() {
      --db->activeLoops_;
      // Rows the last callback handed over are written before the statement is touched.
      db->drain(true);
      statement->reset();
    }
  } active{this, s};
  ++activeLoops_;
  // The callback may hand rows to the writer: each step waits until they are written.
  while ((drain(), s->step()) == Statement::Step::Row) {
    if (!fn(static_cast<uint64_t>(sqlite3_column_int64(s->handle(), 0)))) break;
  }
}

void DB::loopNxsb(const std::function<bool(uint64_t)>& fn) { loop(kLoopNxsb, fn); }
void DB::loopApsb(const std::function<bool(uint64_t)>& fn) { loop(kLoopApsb, fn); }
void DB::loopBtree(const std::function<bool(uint64_t)>& fn) { loop(kLoopBtree, fn); }

void DB::createAnalyzeTables() {
  drain();
  exec("createNodesTable", kCreateNodesTable);
  exec("createExtentsTable", kCreateExtentsTable);
}

void DB::initAnalyze() {
  createAnalyzeTables();
  countsComplete_ = false;
  childCounts_.clear();
  cacheRows_.clear();
  cacheRowsKept_ = false;
  exec("initAnalyze", kInitAnalyze);
  nextId_ = 1;
  cacheRowsKept_ = true;
  writeFailed_ = false;
  countsComplete_ = true;
  if (!slots_[kInsertNode]) {
    statement(kInsertNode);
    statement(kInsertNodeOneExtent);
    statement(kAddExtents);
  }
}

DB::RowView DB::viewOf(const Node& node) {
  RowView row;
  row.pid = node.pid;
  row.name = node.name;
  row.time = node.time;
  row.is_dir = node.is_dir;
  row.data_size = node.data_size;
  row.num_children = node.num_children;
  row.flags = node.flags;
  row.extents = node.extents.data();
  row.extentCount = node.extents.size();
  return row;
}

uint64_t DB::insertNode(const Node& node) {
  if (!slots_[kInsertNode] || !slots_[kInsertNodeOneExtent])
    fail(874, "insertNode: sqlite3_prepare_v2: initAnalyze not called");
  if (!writer_) {
    const uint64_t id = writeNode(viewOf(node));
    countRow(node, id);
    return id;
  }
  // After a failed background write every row fails, as a broken statement would.
  if (writer_->failed.load()) drain();
  const uint64_t id = nextId_++;
  countRow(node, id);
  Batch::Row row;
  row.view = viewOf(node);
  row.view.id = id;
  row.view.name = {};          // both set from the batch's buffers when written
  row.view.extents = nullptr;
  row.nameAt = batch_.names.size();
  row.nameLength = node.name.size();
  row.extentAt = batch_.extents.size();
  batch_.names += node.name;
  batch_.extents.insert(batch_.extents.end(), node.extents.begin(), node.extents.end());
  batch_.rows.push_back(row);
  if (batch_.rows.size() >= kBatchRows || batch_.extents.size() >= kBatchExtents) submitBatch();
  return id;
}

uint64_t DB::writeNode(const RowView& row) {
  const bool oneExtent = row.extentCount <= 1;
  const uint64_t givenId = row.id;
  const Slot slot = givenId == 0 ? (oneExtent ? kInsertNodeOneExtent : kInsertNode)
                                 : (oneExtent ? kInsertNodeOneExtentWithId : kInsertNodeWithId);
  Statement& s = *slots_[slot];
  // Parameters after the id shift by one when the statement names it.
  const int at = givenId == 0 ? 0 : 1;
  const MediaExtent* const extents = row.extents;
  const size_t count = row.extentCount;
  beginWrite();
  s.reset();
  if (givenId != 0) s.bindInt64(1, static_cast<int64_t>(givenId));
  s.bindInt64(at + 1, static_cast<int64_t>(row.pid));
  s.bindText(at + 2, row.name);
  s.bindInt64(at + 3, row.time);
  // Or-ed rather than added: a caller that already set a bit must not carry it into the next.
  uint32_t flags = row.flags;
  const auto hasKind = [extents, count](uint32_t a, uint32_t b) {
    return std::any_of(extents, extents + count,
                       [&](const MediaExtent& e) { return startKind(e) == a || startKind(e) == b; });
  };
  if (hasKind(6, 7)) flags |= kFlagCompressed;
  if (hasKind(5, 5)) flags |= kFlagHoles;
  s.bindInt64(at + 4, flags);
  s.bindInt64(at + 5, static_cast<int64_t>(row.data_size));
  s.bindInt64(at + 6, row.is_dir ? 1 : 0);
  s.bindInt64(at + 7, row.num_children);
  s.bindInt64(at + 8, static_cast<int64_t>(count));
  for (size_t i = 0; i < (oneExtent ? 1 : kInlineExtents); ++i) {
    const int column = at + 9 + 2 * static_cast<int>(i);
    if (i < count) {
      s.bindInt64(column, static_cast<int64_t>(extentStartWord(extents[i])));
      s.bindInt64(column + 1, static_cast<int64_t>(extents[i].length));
    } else {
      s.bindNull(column);
      s.bindNull(column + 1);
    }
  }
  s.stepExpect(Statement::Step::Done);
  const uint64_t id = givenId != 0 ? givenId : static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
  endWrite();
  if (count > kInlineExtents) addExtentsNow(id, extents, count, kInlineExtents, 0);
  return id;
}

void DB::countRow(const Node& node, uint64_t id) {
  if (countsComplete_) {
    // A folder written with a count of its own would keep it were it never given a row.
    if (node.is_dir && node.num_children != 0) countsComplete_ = false;
    ++childCounts_[node.pid];
  }
  if (cacheRowsKept_) {
    if (cacheRows_.size() < kMaxCacheRows) {
      cacheRows_.push_back(CatCacheRow{static_cast<int64_t>(id), static_cast<int64_t>(node.pid),
                                       static_cast<int64_t>(node.data_size), node.is_dir});
    } else {
      cacheRowsKept_ = false;
      std::vector<CatCacheRow>().swap(cacheRows_);
    }
  }
}

void DB::addExtents(uint64_t id, const std::vector<MediaExtent>& extents, size_t first, uint32_t which) {
  drain();
  addExtentsNow(id, extents.data(), extents.size(), first, which);
}

void DB::addExtentsNow(uint64_t id, const MediaExtent* extents, size_t count, size_t first, uint32_t which) {
  if (first >= count) return;
  if (!slots_[kAddExtents]) fail(874, "addExtents: sqlite3_prepare_v2: initAnalyze not called");
  Statement& s = *slots_[kAddExtents];
  size_t i = first;
  for (int64_t n = 0; i < count; ++n) {
    beginWrite();
    s.reset();
    s.bindInt64(1, static_cast<int64_t>(id));
    s.bindInt64(2, n);
    s.bindInt64(3, which);
    for (int k = 0; k < static_cast<int>(kInlineExtents); ++k) {
      if (i < count) {
        s.bindInt64(4 + 2 * k, static_cast<int64_t>(extentStartWord(extents[i])));
        s.bindInt64(5 + 2 * k, static_cast<int64_t>(extents[i].length));
        ++i;
      } else {
        s.bindNull(4 + 2 * k);
        s.bindNull(5 + 2 * k);
      }
    }
    s.stepExpect(Statement::Step::Done);
    endWrite();
  }
}

void DB::updateNodeTime(uint64_t id, int64_t time) {
  drain();
  Statement& s = statement(kUpdateNodeTime);
  beginWrite();
  s.reset();
  s.bindInt64(1, time);
  s.bindInt64(2, static_cast<int64_t>(id));
  s.stepExpect(Statement::Step::Done);
  endWrite();
}

const std::vector<CatCacheRow>* DB::cacheRows() {
  // A failed background write shows in writeFailed_ once the writer is done.
  drain(true);
  return cacheRowsKept_ && countsComplete_ && !writeFailed_ ? &cacheRows_ : nullptr;
}

bool DB::writeChildCounts() {
  drain(true);
  // A failing statement may have rolled back the transaction, and with it counted rows.
  if (!countsComplete_ || writeFailed_) return false;
  // Cleared first: a failure part way leaves the table for a full recount.
  countsComplete_ = false;
  Statement& s = statement(kSetChildCount);
  for (const auto& [parent, count] : childCounts_) {
    beginWrite();
    s.reset();
    s.bindInt64(1, count);
    s.bindInt64(2, static_cast<int64_t>(parent));
    s.stepExpect(Statement::Step::Done);
    endWrite();
  }
  countsComplete_ = true;
  return true;
}

DB::Node DB::getNode(uint64_t id) {
  drain();
  Statement& s = statement(kGetNode);
  s.reset();
  s.bindInt64(1, static_cast<int64_t>(id));
  s.stepExpect(Statement::Step::Row);
  sqlite3_stmt* h = s.handle();
  Node node;
  node.pid = static_cast<uint64_t>(sqlite3_column_int64(h, 0));
  // Text first, then its length in bytes: the text may have been made by that first call.
  const unsigned char* text = sqlite3_column_text(h, 1);
  const int textBytes = sqlite3_column_bytes(h, 1);
  if (text && textBytes > 0) node.name.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(textBytes));
  node.time = sqlite3_column_int64(h, 2);
  node.flags = static_cast<uint32_t>(sqlite3_column_int64(h, 3));
  node.data_size = static_cast<uint64_t>(sqlite3_column_int64(h, 4));
  node.is_dir = sqlite3_column_int64(h, 5) != 0;
  node.num_children = static_cast<uint32_t>(sqlite3_column_int64(h, 6));
  // The catalog may come from an imported scan file: a count out of range or a missing
  // pair ends the inline extents rather than inventing any.
  node.num_data_exts = clampToU32(sqlite3_column_int64(h, 7));
  const size_t inlineCount = std::min<size_t>(node.num_data_exts, kInlineExtents);
  for (size_t i = 0; i < inlineCount; ++i) {
    const int column = 8 + 2 * static_cast<int>(i);
    if (sqlite3_column_type(h, column) == SQLITE_NULL || sqlite3_column_type(h, column + 1) == SQLITE_NULL) break;
    const uint64_t start = static_cast<uint64_t>(sqlite3_column_int64(h, column));
    MediaExtent e;
    e.w0 = static_cast<uint32_t>(start);
    e.w1 = static_cast<uint32_t>(start >> 32);
    e.length = static_cast<uint64_t>(sqlite3_column_int64(h, column + 1));
    node.extents.push_back(e);
  }
  s.stepExpect(Statement::Step::Done);
  return node;
}

} // namespace apfs
