// The APFS tables in a catalog database: scan tables filled and looped, nodes with their
// inline and overflow extents, rows read back (also from a reopened file and from rows a
// hostile catalog could hold), the transaction the rows are written in, the folders' child
// counts kept while writing, and every SQLite failure turned into one diagnostic and the
// "database error" exception.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/filesystems/apfs/scan_database.h"
#include "backend/scan_store/catalog/catdb.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using apfs::DB;

// A catalog-like connection on a file: hardened, WAL, as the scan catalog opens its own.
sqlite3* openFile(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), SQLITE_OK);
  catdb_harden(db);
  sqlite3_busy_timeout(db, 1000);
  if (flags & SQLITE_OPEN_READWRITE) sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  return db;
}

int64_t queryInt(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  int64_t v = -1;
  if (s && sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return v;
}

// A plain extent with a distinct start word and length per index.
MediaExtent extent(uint64_t i) { return MediaExtent::plain(0x100000 * (i + 1), 4096 * (i + 1)); }

// An extent whose start word carries `kind` in its top four bits.
MediaExtent kindExtent(uint32_t kind) {
  MediaExtent e;
  e.w0 = 0x1000;
  e.w1 = kind << 28;
  e.length = 512;
  return e;
}

std::vector<uint64_t> addresses(DB& db, void (DB::*loop)(const std::function<bool(uint64_t)>&)) {
  std::vector<uint64_t> out;
  (db.*loop)([&](uint64_t a) {
    out.push_back(a);
    return true;
  });
  return out;
}

class ScanDatabase : public ::testing::Test {
protected:
  void SetUp() override { conn_ = openFile(path()); }
  void TearDown() override { sqlite3_close(conn_); }
  std::string path() const { return (dir_ / "cat.db").string(); }

  testing_support::TempDir dir_;
  sqlite3* conn_ = nullptr;
};

TEST_F(ScanDatabase, ScanTablesKeepOffsetsInOrderAndLoopsStopWhenAsked) {
  DB db(conn_);
  db.initScan();
  // Whole 64-bit offsets survive the signed column.
  const std::vector<uint64_t> nx = {0, 8192, 0xFFFFFFFFFFFFF000ull, 8192};
  for (uint64_t a : nx) db.insertNxsb(a);
  db.insertApsb(368640);
  EXPECT_EQ(addresses(db, &DB::loopNxsb), nx);
  EXPECT_EQ(addresses(db, &DB::loopApsb), std::vector<uint64_t>{368640});

  int calls = 0;
  db.loopBtree([&](uint64_t) { return ++calls, true; });
  EXPECT_EQ(calls, 0);  // empty table
  db.loopNxsb([&](uint64_t) { return ++calls, false; });
  EXPECT_EQ(calls, 1);  // the first false ends the loop

  // A loop inside a loop over the same table keeps the outer one's place.
  std::vector<uint64_t> pairs;
  db.loopApsb([&](uint64_t outer) {
    db.loopApsb([&](uint64_t inner) { return pairs.push_back(outer + inner), true; });
    return true;
  });
  EXPECT_EQ(pairs, std::vector<uint64_t>{2 * 368640});

  EXPECT_THROW(db.loopNxsb({}), std::bad_function_call);

  // A second scan starts from empty tables and keeps the inserts prepared the first time.
  int statements = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn_, nullptr); s; s = sqlite3_next_stmt(conn_, s)) ++statements;
  db.initScan();
  int after = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn_, nullptr); s; s = sqlite3_next_stmt(conn_, s)) ++after;
  EXPECT_EQ(after, statements);
  EXPECT_TRUE(addresses(db, &DB::loopNxsb).empty());
  EXPECT_TRUE(addresses(db, &DB::loopApsb).empty());
  db.insertBtree(4096);
  EXPECT_EQ(addresses(db, &DB::loopBtree), std::vector<uint64_t>{4096});
}

TEST_F(ScanDatabase, NodesKeepEightExtentsInlineAndTheRestInOverflowRows) {
  struct Case {
    size_t extents;
    int64_t overflowRows;
  };
  // Fewer after more: a row never keeps extents of the row written before it.
  const Case cases[] = {{0, 0}, {1, 0}, {8, 0}, {9, 1}, {16, 1}, {17, 2}, {2, 0}, {1, 0}, {0, 0}};
  DB db(conn_);
  db.initAnalyze();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extents);
    DB::Node node;
    node.pid = 7;
    node.name = "n" + std::to_string(c.extents);
    for (size_t i = 0; i < c.extents; ++i) node.extents.push_back(extent(i));
    const uint64_t id = db.insertNode(node);
    const std::string row = " FROM nodes WHERE id = " + std::to_string(id);
    EXPECT_EQ(queryInt(conn_, "SELECT num_data_exts" + row), static_cast<int64_t>(c.extents));
    for (size_t i = 0; i < DB::kInlineExtents; ++i) {
      const std::string col = "ext" + std::to_string(i);
      const int64_t nulls = queryInt(conn_, "SELECT (" + col + "_start IS NULL) + (" + col + "_len IS NULL)" + row);
      if (i < c.extents) {
        EXPECT_EQ(nulls, 0) << col;
        EXPECT_EQ(queryInt(conn_, "SELECT " + col + "_start" + row),
                  static_cast<int64_t>(apfs::extentStartWord(extent(i))));
        EXPECT_EQ(queryInt(conn_, "SELECT " + col + "_len" + row), static_cast<int64_t>(extent(i).length));
      } else {
        EXPECT_EQ(nulls, 2) << col;
      }
    }
    const std::string ext = " FROM extents WHERE id = " + std::to_string(id);
    EXPECT_EQ(queryInt(conn_, "SELECT count(*)" + ext), c.overflowRows);
    for (int64_t n = 0; n < c.overflowRows; ++n) {
      const std::string ofRow = ext + " AND num = " + std::to_string(n);
      EXPECT_EQ(queryInt(conn_, "SELECT which" + ofRow), 0);
      for (size_t k = 0; k < 8; ++k) {
        const size_t i = 8 + 8 * static_cast<size_t>(n) + k;
        const std::string col = std::to_string(k);
        if (i < c.extents) {
          EXPECT_EQ(queryInt(conn_, "SELECT start_" + col + ofRow),
                    static_cast<int64_t>(apfs::extentStartWord(extent(i))));
          EXPECT_EQ(queryInt(conn_, "SELECT len_" + col + ofRow), static_cast<int64_t>(extent(i).length));
        } else {
          EXPECT_EQ(queryInt(conn_, "SELECT (start_" + col + " IS NULL) + (len_" + col + " IS NULL)" + ofRow), 2);
        }
      }
    }
  }
}

// Every row of a table, every column as text, in id order.
std::vector<std::string> dump(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT * FROM " + table + " ORDER BY id, rowid;").c_str(), -1, &s, nullptr),
            SQLITE_OK);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      const unsigned char* text = sqlite3_column_text(s, c);
      row += (text ? reinterpret_cast<const char*>(text) : "NULL") + std::string("|");
    }
    out.push_back(row);
  }
  sqlite3_finalize(s);
  return out;
}

// Rows handed to the background writer end up as the same rows, under the same ids, as
// rows written at once; a call that reads waits for the rows handed before it.
TEST_F(ScanDatabase, BackgroundWritesGiveTheSameRowsAndIds) {
  DB db(conn_);
  const auto writeAll = [&db](bool background) {
    db.initAnalyze();
    if (background) db.beginBackgroundWrites();
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < 1500; ++i) {
      DB::Node node;
      node.pid = ids.empty() ? 0 : ids[i / 7];
      node.name = "n" + std::to_string(i);
      node.time = static_cast<int64_t>(i) * 1000;
      node.is_dir = i % 7 == 0;
      node.data_size = i * 3;
      for (size_t e = 0; e < (i % 19); ++e) node.extents.push_back(extent(e + i));
      ids.push_back(db.insertNode(node));
      if (background && i == 700) {
        // Read back at once: the call waits for the writer.
        EXPECT_EQ(db.getNode(ids.back()).name, "n700");
      }
    }
    db.updateNodeTime(ids[3], 42);
    if (background) db.endBackgroundWrites();
    return ids;
  };
  const std::vector<uint64_t> direct = writeAll(false);
  const std::vector<std::string> nodes = dump(conn_, "nodes");
  const std::vector<std::string> extents = dump(conn_, "extents");
  const std::vector<uint64_t> handed = writeAll(true);
  EXPECT_EQ(handed, direct);
  EXPECT_EQ(dump(conn_, "nodes"), nodes);
  EXPECT_EQ(dump(conn_, "extents"), extents);
  ASSERT_NE(db.cacheRows(), nullptr);
  EXPECT_EQ(db.cacheRows()->size(), 1500u);
  EXPECT_TRUE(db.writeChildCounts());

  // Ids go on from the greatest in the table, as SQLite's own would; loops wait for the rows
  // their callbacks hand over before stepping on.
  db.initScan();
  db.insertApsb(1);
  db.insertApsb(2);
  db.beginBackgroundWrites();
  DB::Node more;
  more.name = "more";
  std::vector<uint64_t> inLoop;
  db.loopApsb([&](uint64_t) {
    for (int i = 0; i < 300; ++i) inLoop.push_back(db.insertNode(more));
    return true;
  });
  db.endBackgroundWrites();
  ASSERT_EQ(inLoop.size(), 600u);
  EXPECT_EQ(inLoop.front(), direct.back() + 1);
  EXPECT_EQ(inLoop.back(), direct.back() + 600);
  EXPECT_EQ(queryInt(conn_, "SELECT count(*) FROM nodes WHERE name = 'more'"), 600);
}

// A write that fails in the background stops the rest and is thrown where the scan next
// waits for the writer, and at the end; the counts and cache rows are not trusted after it.
TEST_F(ScanDatabase, BackgroundWriteFailuresAreThrownLater) {
  testing_support::LoggerCapture log;
  DB db(conn_);
  db.initAnalyze();
  ASSERT_EQ(sqlite3_exec(conn_, "DROP TABLE extents;", nullptr, nullptr, nullptr), SQLITE_OK);
  db.beginBackgroundWrites();
  DB::Node node;
  node.name = "n";
  for (size_t e = 0; e < DB::kInlineExtents + 1; ++e) node.extents.push_back(extent(e));
  const uint64_t first = db.insertNode(node);
  EXPECT_THROW(db.getNode(first), std::runtime_error);
  EXPECT_THROW(db.insertNode(node), std::runtime_error);
  EXPECT_THROW(db.endBackgroundWrites(), std::runtime_error);
  EXPECT_EQ(db.cacheRows(), nullptr);
  EXPECT_FALSE(db.writeChildCounts());
  // The writer is gone: rows are written at once again.
  db.createAnalyzeTables();
  db.initAnalyze();
  node.extents.resize(1);
  EXPECT_EQ(db.insertNode(node), 1u);
}

TEST_F(ScanDatabase, StoredFlagsMarkCompressedAndSparseData) {
  struct Case {
    uint32_t given;
    std::vector<uint32_t> kinds;
    int64_t stored;
  };
  const Case cases[] = {
      {8, {7}, 9},
      {0, {6, 0}, 1},
      {8, {5}, 10},
      {0, {5, 7}, 3},
      {4, {0, 1, 4}, 4},
      // A caller's own bit is not counted twice: or-ed, not added.
      {1, {6}, 1},
      {2, {5}, 2},
      // Kinds are the four top bits exactly: 0xE (15 with bit 63) is neither.
      {0, {0xE}, 0},
  };
  DB db(conn_);
  db.initAnalyze();
  for (const Case& c : cases) {
    DB::Node node;
    node.flags = c.given;
    for (uint32_t k : c.kinds) node.extents.push_back(kindExtent(k));
    const uint64_t id = db.insertNode(node);
    EXPECT_EQ(queryInt(conn_, "SELECT flags FROM nodes WHERE id = " + std::to_string(id)), c.stored)
        << c.given << " " << c.kinds.size();
  }
}

TEST_F(ScanDatabase, RowsReadBackFromAReopenedFile) {
  uint64_t fileId = 0;
  uint64_t rootId = 0;
  DB::Node file;
  file.name = "Résumé 📄.txt";
  file.time = 1700000000123456789;
  file.data_size = 0x8000000000000001ull;  // above the signed range
  file.flags = DB::kFlagMultipleLinks;
  for (uint64_t i = 0; i < 12; ++i) file.extents.push_back(extent(i));
  file.extents[3] = MediaExtent::plain(0x0FFFFFFFFFFFFFFFull, 1);
  {
    DB db(conn_);
    db.initScan();
    db.insertNxsb(0);
    db.initAnalyze();
    DB::Node root;
    root.name = "root";
    root.is_dir = true;
    rootId = db.insertNode(root);
    file.pid = rootId;
    fileId = db.insertNode(file);
    db.updateNodeTime(rootId, -5);
  }
  sqlite3_close(conn_);
  conn_ = openFile(path(), SQLITE_OPEN_READONLY);

  DB db(conn_);
  const DB::Node got = db.getNode(fileId);
  EXPECT_EQ(got.pid, rootId);
  EXPECT_EQ(got.name, file.name);
  EXPECT_EQ(got.time, file.time);
  EXPECT_EQ(got.data_size, file.data_size);
  EXPECT_EQ(got.flags, file.flags);
  EXPECT_FALSE(got.is_dir);
  EXPECT_EQ(got.num_children, 0u);
  EXPECT_EQ(got.num_data_exts, 12u);
  ASSERT_EQ(got.extents.size(), 8u);  // overflow rows are not read here
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(apfs::extentStartWord(got.extents[i]), apfs::extentStartWord(file.extents[i])) << i;
    EXPECT_EQ(got.extents[i].length, file.extents[i].length) << i;
  }
  const DB::Node root = db.getNode(rootId);
  EXPECT_TRUE(root.is_dir);
  EXPECT_EQ(root.name, "root");
  EXPECT_EQ(root.time, -5);
  EXPECT_TRUE(root.extents.empty());
  EXPECT_EQ(addresses(db, &DB::loopNxsb), std::vector<uint64_t>{0});
}

TEST_F(ScanDatabase, RowsOfAHostileCatalogGiveNoMoreExtentsThanTheyHold) {
  DB db(conn_);
  db.initAnalyze();
  ASSERT_EQ(sqlite3_exec(conn_,
                         "INSERT INTO nodes(id, pid, name, num_data_exts, ext0_start, ext0_len) "
                         "VALUES (5, 1, NULL, 1000, 4096, 512);"
                         "INSERT INTO nodes(id, pid, name, num_data_exts, ext0_start, ext0_len) "
                         "VALUES (6, 1, x'00ff41', -3, 4096, 512);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const DB::Node many = db.getNode(5);
  EXPECT_EQ(many.num_data_exts, 1000u);
  EXPECT_EQ(many.extents.size(), 1u);  // the NULL pair after the first ends them
  EXPECT_TRUE(many.name.empty());
  const DB::Node negative = db.getNode(6);
  EXPECT_EQ(negative.num_data_exts, 0u);
  EXPECT_TRUE(negative.extents.empty());
  EXPECT_EQ(negative.name, std::string("\0\xff" "A", 3));
}

TEST_F(ScanDatabase, RowsJoinTheOwnersTransactionOrRunInTheirOwn) {
  // No transaction of the owner: the DB runs its own, so another connection sees nothing
  // until it commits, and destroying the DB commits.
  {
    DB db(conn_);
    db.initScan();
    for (uint64_t i = 0; i < 100; ++i) db.insertBtree(i * 4096);
    EXPECT_EQ(sqlite3_get_autocommit(conn_), 0);
    sqlite3* other = openFile(path());
    EXPECT_EQ(queryInt(other, "SELECT count(*) FROM btrees"), 0);
    db.commit();
    EXPECT_NE(sqlite3_get_autocommit(conn_), 0);
    EXPECT_EQ(queryInt(other, "SELECT count(*) FROM btrees"), 100);
    db.insertBtree(1);
    sqlite3_close(other);
  }
  EXPECT_NE(sqlite3_get_autocommit(conn_), 0);
  EXPECT_EQ(queryInt(conn_, "SELECT count(*) FROM btrees"), 101);

  // Many rows are committed in batches, never one by one, and never under a running loop.
  {
    DB db(conn_);
    db.initScan();
    db.insertNxsb(0);
    db.insertNxsb(1);
    sqlite3* other = openFile(path());
    std::vector<uint64_t> seen;
    db.loopNxsb([&](uint64_t a) {
      seen.push_back(a);
      if (a == 0)
        for (uint64_t i = 0; i < 20000; ++i) db.insertBtree(i);
      return true;
    });
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(queryInt(other, "SELECT count(*) FROM btrees"), 0);
    for (uint64_t i = 0; i < 20000; ++i) db.insertBtree(i);
    const int64_t committed = queryInt(other, "SELECT count(*) FROM btrees");
    EXPECT_GT(committed, 20000);
    EXPECT_LT(committed, 40000);
    sqlite3_close(other);
  }
  EXPECT_EQ(queryInt(conn_, "SELECT count(*) FROM btrees"), 40000);

  // The owner's transaction: the rows join it and stay the owner's to end.
  ASSERT_EQ(sqlite3_exec(conn_, "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    DB db(conn_);
    db.initScan();
    db.insertApsb(4096);
    db.commit();
  }
  EXPECT_EQ(sqlite3_get_autocommit(conn_), 0);
  ASSERT_EQ(sqlite3_exec(conn_, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(queryInt(conn_, "SELECT count(*) FROM btrees"), 40000);
  EXPECT_EQ(queryInt(conn_, "SELECT count(*) FROM apsbs"), 0);
}

TEST_F(ScanDatabase, ChildCountsAreWrittenOnlyWhileTheyAreTheWholeTable) {
  DB db(conn_);
  const auto node = [&db](uint64_t pid, bool dir, uint32_t children = 0, size_t extents = 0) {
    DB::Node n;
    n.pid = pid;
    n.name = "n";
    n.is_dir = dir;
    n.num_children = children;
    for (size_t i = 0; i < extents; ++i) n.extents.push_back(extent(i));
    return db.insertNode(n);
  };
  const auto children = [this](uint64_t id) {
    return queryInt(conn_, "SELECT num_children FROM nodes WHERE id = " + std::to_string(id));
  };

  db.initAnalyze();
  const uint64_t root = node(0, true), a = node(root, true), b = node(root, true);
  const uint64_t file = node(a, false);
  node(a, false);
  node(file, false);  // a file is never given a count
  ASSERT_TRUE(db.writeChildCounts());
  EXPECT_EQ(children(root), 2);
  EXPECT_EQ(children(a), 2);
  EXPECT_EQ(children(b), 0);
  EXPECT_EQ(children(file), 0);
  // The rows as the catalog's caches take them, on the same terms as the counts.
  const auto cacheIds = [&db] {
    std::vector<int64_t> out;
    if (const auto* rows = db.cacheRows())
      for (const CatCacheRow& r : *rows) out.push_back(r.is_dir ? -r.id : r.id);
    return out;
  };
  EXPECT_EQ(cacheIds(), (std::vector<int64_t>{-int64_t(root), -int64_t(a), -int64_t(b), int64_t(file),
                                              int64_t(file) + 1, int64_t(file) + 2}));
  EXPECT_EQ(db.cacheRows()->at(1).pid, int64_t(root));

  // A folder written with a count of its own: the table is left for a full recount.
  db.initAnalyze();
  const uint64_t counted = node(0, true, 5);
  EXPECT_FALSE(db.writeChildCounts());
  EXPECT_EQ(children(counted), 5);
  EXPECT_EQ(db.cacheRows(), nullptr);

  // A failed write may have rolled rows back: no counts either, until the next analysis.
  db.initAnalyze();
  const uint64_t top = node(0, true);
  ASSERT_EQ(sqlite3_exec(conn_, "DROP TABLE extents;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_THROW(node(top, false, 0, DB::kInlineExtents + 1), std::runtime_error);
  EXPECT_FALSE(db.writeChildCounts());
  EXPECT_EQ(db.cacheRows(), nullptr);
  db.initAnalyze();
  node(node(0, true), false);
  EXPECT_TRUE(db.writeChildCounts());
}

TEST_F(ScanDatabase, FailuresAreReportedOnceAndThrowDatabaseError) {
  testing_support::LoggerCapture log;
  const auto expectFailure = [&](const std::function<void()>& body, const std::string& line) {
    log.clear();
    try {
      body();
      ADD_FAILURE() << "no exception for " << line;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "database error");
    }
    const auto lines = log.lines(7);
    ASSERT_EQ(lines.size(), 1u) << line;
    EXPECT_EQ(lines[0].rfind(line, 0), 0u) << lines[0];
  };

  DB db(conn_);
  expectFailure([&] { db.loopNxsb([](uint64_t) { return true; }); },
                "apfs/DB(874): loopNxsb: sqlite3_prepare_v2: no such table: nxsbs");
  db.initAnalyze();
  expectFailure([&] { db.getNode(42); }, "apfs/DB(909): getNode: step expected row");

  db.initScan();
  ASSERT_EQ(sqlite3_exec(conn_, "DROP TABLE apsbs;", nullptr, nullptr, nullptr), SQLITE_OK);
  expectFailure([&] { db.insertApsb(1); }, "apfs/DB(901): insertApsb: sqlite3_step: no such table: apsbs");
  // The tables are made again by the next scan.
  db.initScan();
  db.insertApsb(1);
  EXPECT_EQ(addresses(db, &DB::loopApsb), std::vector<uint64_t>{1});
  db.commit();

  sqlite3* readOnly = openFile(path(), SQLITE_OPEN_READONLY);
  {
    DB ro(readOnly);
    expectFailure([&] { ro.initScan(); }, "apfs/DB(20): initScan: sqlite3_exec: attempt to write a readonly database");
    expectFailure([&] { ro.initAnalyze(); }, "apfs/DB(20): initAnalyze: sqlite3_exec: attempt to write a readonly database");
  }
  sqlite3_close(readOnly);
}

} // namespace
