#include "backend/scan_store/catalog/catdb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "backend/media/media.h"
#include "common/dynarray.h"
#include "common/progress.h"
#include "tests/backend/scan_store/catalog/test_catalog.h"
#include "tests/support/test_support.h"

using catalog_test::TestFs;
using testing_support::TempDir;

namespace {

// Direct look at the catalog file, independent of the class under test.
std::vector<std::vector<std::string>> queryRows(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

std::vector<MediaExtent> plainExtents(const std::vector<std::pair<uint64_t, uint64_t>>& list) {
  std::vector<MediaExtent> out;
  for (const auto& [offset, length] : list) out.push_back(MediaExtent::plain(offset, length));
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> pairs(const std::vector<MediaExtent>& extents) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const MediaExtent& e : extents) out.emplace_back(e.value(), e.length);
  return out;
}

class CatDBTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string dbPath() const { return (dir / "cat.db").string(); }
};

TEST_F(CatDBTest, SchemaIsTheBaseTablesThroughTheBuilder) {
  TestFs t(dir.str(), 1, /*extraColumns=*/false);
  ASSERT_EQ(t.cat->open_for_writing(), 0);
  ASSERT_EQ(t.cat->create_index("pid"), 0);
  ASSERT_EQ(t.cat->close(), 0);
  if (!testing_support::haveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  std::string schema;
  ASSERT_EQ(testing_support::runCommand("sqlite3 '" + dbPath() + "' .schema", &schema), 0);
  // SQLite stores "CREATE TABLE IF NOT EXISTS" as "CREATE TABLE".
  EXPECT_EQ(schema,
            "CREATE TABLE nodes (name TEXT, id INTEGER PRIMARY KEY, pid INTEGER, fs_id INTEGER, "
            "fs_pid INTEGER, is_dir INTEGER, num_children INTEGER DEFAULT -1, data_size "
            "INTEGER);\n"
            "CREATE TABLE extents (id INTEGER, num INTEGER, which INTEGER, start_0 INTEGER, "
            "len_0 INTEGER, start_1 INTEGER, len_1 INTEGER, start_2 INTEGER, len_2 INTEGER, "
            "start_3 INTEGER, len_3 INTEGER, start_4 INTEGER, len_4 INTEGER, start_5 INTEGER, "
            "len_5 INTEGER, start_6 INTEGER, len_6 INTEGER, start_7 INTEGER, len_7 INTEGER);\n"
            "CREATE INDEX pid_indx on nodes (pid);\n");
}

TEST_F(CatDBTest, ExtraColumnsFollowDataSize) {
  TestFs t(dir.str());
  ASSERT_EQ(t.cat->open_for_writing(), 0);
  ASSERT_EQ(t.cat->close(), 0);
  const auto rows = queryRows(dbPath(), "SELECT name FROM pragma_table_info('nodes');");
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r[0]);
  std::vector<std::string> expected = {"name",   "id",     "pid",          "fs_id",
                                       "fs_pid", "is_dir", "num_children", "data_size"};
  for (int i = 0; i < 8; ++i) {
    expected.push_back("ext" + std::to_string(i) + "_start");
    expected.push_back("ext" + std::to_string(i) + "_len");
  }
  expected.push_back("num_ext");
  EXPECT_EQ(names, expected);
}

TEST_F(CatDBTest, UnsafeIndexColumnIsRefused) {
  TestFs t(dir.str());
  EXPECT_EQ(t.cat->create_index("pid); DROP TABLE nodes; --"), -15);
  EXPECT_EQ(t.cat->create_index(""), -15);
  EXPECT_EQ(t.cat->create_index(nullptr), -15);
}

TEST_F(CatDBTest, ScratchCatalogsKeepTheirRowsWithoutAWriteAheadLog) {
  struct Case {
    bool scratch;
    const char* journal;  // as the closed file reports it
  };
  // The second scratch catalog starts from the schema image the first one made.
  const Case cases[] = {{false, "wal"}, {true, "delete"}, {true, "delete"}};
  std::vector<std::vector<std::string>> keptSchema;
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(made);
    const std::string folder = (dir / ("catalog" + std::to_string(made++))).string();
    catdb_set_scratch_catalogs(c.scratch);
    {
      TestFs t(folder);
      ASSERT_EQ(t.cat->add_node(1, std::nullopt, "root", true, 0), 0);
      ASSERT_EQ(t.cat->add_node(2, 1, "a.bin", false, 10), 0);
      ASSERT_EQ(t.cat->close(), 0);
      // Read back through the catalog itself: the rows are there, and the reading
      // connection (for a scratch catalog, the writer kept open) changes nothing.
      ASSERT_EQ(t.cat->ensure_reading(), 0);
      int64_t rows = 0;
      EXPECT_EQ(t.cat->get_int64_for_sql("SELECT count(*) FROM nodes;", &rows), 0);
      EXPECT_EQ(rows, 2);
      EXPECT_NE(t.cat->exec("DELETE FROM nodes;"), 0);
      ASSERT_EQ(t.cat->close(), 0);
    }
    catdb_set_scratch_catalogs(false);
    const std::string db = folder + "/cat.db";
    EXPECT_EQ(queryRows(db, "PRAGMA journal_mode;"), (std::vector<std::vector<std::string>>{{c.journal}}));
    // Every new catalog, filled or copied from the image, has the large pages its fill and
    // the listing read with a fraction of the system calls; a size set once the first table
    // exists would be ignored without a word.
    EXPECT_EQ(queryRows(db, "PRAGMA page_size;"), (std::vector<std::vector<std::string>>{{"16384"}}));
    EXPECT_EQ(queryRows(db, "SELECT name FROM nodes ORDER BY id;"),
              (std::vector<std::vector<std::string>>{{"root"}, {"a.bin"}}));
    const auto schema = queryRows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY name;");
    if (!c.scratch) keptSchema = schema;
    EXPECT_EQ(schema, keptSchema);
    EXPECT_EQ(schema.size(), 2u);
    EXPECT_EQ(queryRows(db, "PRAGMA quick_check;"), (std::vector<std::vector<std::string>>{{"ok"}}));
  }
}

TEST_F(CatDBTest, FillCutShortByTheProgramsEndIsNeverReadAsWritten) {
  // A scan's process dies at some point of a new catalog's fill: whatever opens the catalog
  // next must find no catalog rather than the fill's rows, and a new fill must start from
  // nothing and end with only its own rows under the catalog's name.
  const std::string longName(200, 'n');
  // Dies mid-fill, after the page cache has spilled rows into the file.
  const auto dieMidFill = [&](const std::string& folder) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TestFs t(folder);
      bool ok = t.cat->add_node(1, std::nullopt, "root", true, 0) == 0;
      // Far more than SQLite's default page cache holds, so pages reach the file.
      for (int64_t id = 2; ok && id < 30000; ++id) ok = t.cat->add_node(id, 1, longName, false, id) == 0;
      ::_exit(ok ? 0 : 1);  // no close: the transaction stays open, as in a crash
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  };
  // Dies after the fill was whole but before its rename: a sound catalog under the fill name.
  const auto dieBeforeRename = [&](const std::string& folder) {
    const std::string whole = folder + "-whole";
    {
      TestFs t(whole);
      ASSERT_EQ(t.cat->add_node(1, std::nullopt, "root", true, 0), 0);
      for (int64_t id = 2; id < 100; ++id) ASSERT_EQ(t.cat->add_node(id, 1, longName, false, id), 0);
      ASSERT_EQ(t.cat->close(), 0);
    }
    ASSERT_EQ(std::rename((whole + "/cat.db").c_str(), (folder + "/cat.db.new").c_str()), 0);
  };
  // A log of some earlier connection left beside the fill name, with bytes that are no log.
  const auto strayLog = [&](const std::string& folder) {
    dieMidFill(folder);
    testing_support::writeFile(folder + "/cat.db.new-wal", std::string(4096, 'w'));
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> crash;
    off_t leftAtLeast;  // bytes the crash leaves under the fill name
  };
  const Case cases[] = {{"mid-fill", dieMidFill, 2 * 1024 * 1024},
                        {"before-rename", dieBeforeRename, 4096},
                        {"stray-log", strayLog, 2 * 1024 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = (dir / c.name).string();
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    c.crash(folder);
    if (HasFatalFailure()) return;
    struct stat info {};
    ASSERT_EQ(::stat((folder + "/cat.db.new").c_str(), &info), 0);
    ASSERT_GE(info.st_size, c.leftAtLeast) << "the crash left less than it should";
    EXPECT_NE(::stat((folder + "/cat.db").c_str(), &info), 0) << "a cut fill has the catalog's name";
    {
      TestFs t(folder);
      EXPECT_LE(t.cat->count_nodes(), 0);  // no catalog, never the fill's rows
    }
    {
      TestFs t(folder);
      ASSERT_EQ(t.cat->add_node(1, std::nullopt, "root", true, 0), 0);
      ASSERT_EQ(t.cat->close(), 0);
      EXPECT_EQ(t.cat->count_nodes(), 1);
    }
    for (const char* left : {"/cat.db.new", "/cat.db.new-wal", "/cat.db.new-journal", "/cat.db-journal"})
      EXPECT_NE(::stat((folder + left).c_str(), &info), 0) << left << " is left";
    EXPECT_EQ(queryRows(folder + "/cat.db", "PRAGMA quick_check;"),
              (std::vector<std::vector<std::string>>{{"ok"}}));
    EXPECT_EQ(queryRows(folder + "/cat.db", "PRAGMA journal_mode;"),
              (std::vector<std::vector<std::string>>{{"wal"}}));
  }
}

TEST_F(CatDBTest, OverflowExtentsRoundTripEightToARow) {
  struct Case {
    int count;
    int rows;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {17, 3}};
  TestFs t(dir.str());
  for (const Case& c : cases) {
    std::vector<MediaExtent> extents;
    for (int i = 0; i < c.count; ++i)
      extents.push_back(MediaExtent::plain(1000 * (c.count - i), 10 + i));
    ASSERT_EQ(t.cat->add_extents(100 + c.count, 0, extents), 0);
  }
  ASSERT_EQ(t.cat->add_extents(109, 1, plainExtents({{5, 6}})), 0);  // another fork
  ASSERT_EQ(t.cat->close(), 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const auto rows = queryRows(
        dbPath(), "SELECT num FROM extents WHERE id = " + std::to_string(100 + c.count) +
                      " AND which = 0 ORDER BY num;");
    ASSERT_EQ(static_cast<int>(rows.size()), c.rows);
    for (int r = 0; r < c.rows; ++r) EXPECT_EQ(rows[r][0], std::to_string(r));
    std::vector<MediaExtent> back;
    ASSERT_EQ(t.cat->get_extents(100 + c.count, 0, &back), 0);
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    for (int i = 0; i < c.count; ++i) expected.emplace_back(1000 * (c.count - i), 10 + i);
    EXPECT_EQ(pairs(back), expected);
  }
  // The short last row of nine extents holds one pair and seven NULL pairs.
  const auto last = queryRows(dbPath(),
                              "SELECT start_0, len_0, start_1, len_1, start_7, len_7 FROM "
                              "extents WHERE id = 109 AND which = 0 AND num = 1;");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], (std::vector<std::string>{"1000", "18", "NULL", "NULL", "NULL", "NULL"}));
  std::vector<MediaExtent> rsrc;
  ASSERT_EQ(t.cat->get_extents(109, 1, &rsrc), 0);
  EXPECT_EQ(pairs(rsrc), (std::vector<std::pair<uint64_t, uint64_t>>{{5, 6}}));
}

TEST_F(CatDBTest, NodesAndOverflowExtentsReadBackFromARawImage) {
  // A 64 KiB image whose bytes at chosen offsets spell out the files' contents.
  std::string image(65536, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7 + 3) & 0xff);
  const std::string imagePath = (dir / "image.raw").string();
  testing_support::writeFile(imagePath, image);
  const std::string storage = (dir / "fs").string();
  TestFs t(storage);
  Media* media = media_new_with_path(imagePath.c_str());
  ASSERT_NE(media, nullptr);
  t.fs->media = media;

  // Eleven extents, out of order on the medium, of different lengths.
  std::vector<MediaExtent> extents;
  std::string expected;
  const uint64_t offsets[] = {60000, 512, 30000, 4096, 100, 50000, 20000, 8192, 40000, 1, 12345};
  for (size_t i = 0; i < std::size(offsets); ++i) {
    const uint64_t length = 100 + 37 * i;
    extents.push_back(MediaExtent::plain(offsets[i], length));
    expected += image.substr(offsets[i], length);
  }
  ASSERT_EQ(t.cat->add_node(1, std::nullopt, "root", true, 0), 0);
  ASSERT_EQ(t.cat->add_node(2, 1, "scattered.bin", false, expected.size(), extents), 0);
  ASSERT_EQ(t.cat->add_node(3, 1, "empty.bin", false, 0), 0);

  NodeInfo info;
  ASSERT_EQ(t.cat->node_info(2, &info, FS_INFO_FULL), 0);
  EXPECT_STREQ(info.name, "scattered.bin");
  EXPECT_EQ(info.num_data_extents, 11);
  std::vector<MediaExtent> overflow;
  ASSERT_EQ(t.cat->get_extents(2, 0, &overflow), 0);
  EXPECT_EQ(pairs(overflow), pairs({extents.begin() + 8, extents.end()}));

  struct Case {
    int64_t offset;
    int length;
  };
  const Case cases[] = {{0, static_cast<int>(expected.size())}, {90, 300}, {850, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string got;
    ASSERT_EQ(t.cat->read_data(2, c.offset, c.length, 0,
                               [&got](const uint8_t* bytes, unsigned n) {
                                 got.append(reinterpret_cast<const char*>(bytes), n);
                               }),
              0);
    EXPECT_EQ(got, expected.substr(c.offset, c.length));
  }
  // A node without extents has nothing to read.
  EXPECT_EQ(t.cat->read_data(3, 0, 10, 0, [](const uint8_t*, unsigned) {}), -1);
  t.cat->close();
  media_free(&media);
}

TEST_F(CatDBTest, NextIdTakesTheLargerOfMaxIdAndRowCount) {
  TestFs t(dir.str());
  ASSERT_EQ(t.cat->open_for_writing(), 0);
  EXPECT_EQ(t.cat->next_id(), 1);
  for (int64_t id = 1; id <= 10; ++id) ASSERT_EQ(t.cat->add_node(id, 0, "n", false, 1), 0);
  EXPECT_EQ(t.cat->next_id(), 11);
  EXPECT_EQ(t.cat->count_nodes(), 10);
  // Totals from an earlier read that count more nodes than the ids reach win.
  ASSERT_EQ(t.cat->ensure_reading(), 0);
  ASSERT_EQ(t.cat->ensure_writing(), 0);
  ASSERT_EQ(t.cat->exec("DELETE FROM nodes WHERE id > 3;"), 0);
  EXPECT_EQ(t.cat->next_id(), 11);  // totals still say 10 files
}

TEST_F(CatDBTest, ChildCountsAfterUpdate) {
  TestFs t(dir.str(), 1);
  ASSERT_EQ(t.cat->add_node(1, std::nullopt, "root", true, 0), 0);
  ASSERT_EQ(t.cat->add_node(2, 1, "a", true, 0), 0);
  ASSERT_EQ(t.cat->add_node(3, 2, "f", false, 5), 0);
  ASSERT_EQ(t.cat->add_node(4, 1, "empty", true, 0), 0);
  ASSERT_EQ(t.cat->update_num_children(), 0);

  struct Case {
    int64_t keynum;
    int rc;
    int count;
  };
  const Case cases[] = {
      {1, 0, 2}, {2, 0, 1}, {4, 0, 0}, {kCatRootPseudoKeynum, 0, 2}, {3, 0, -1}, {99, -12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keynum);
    int n = 0;
    EXPECT_EQ(t.cat->get_num_children(c.keynum, &n), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(n, c.count);
    }
  }

  t.cat->delete_empty_folders();
  ASSERT_EQ(t.cat->ensure_reading(), 0);
  EXPECT_EQ(t.cat->count_nodes(), 3);
}

TEST_F(CatDBTest, BelowRootIdIsRefusedWithoutOpening) {
  TestFs t(dir.str(), 5);
  int n = 0;
  EXPECT_EQ(t.cat->get_num_children(4, &n), -12);
  EXPECT_EQ(t.cat->mode(), CatDB::kModeClosed);
}

TEST_F(CatDBTest, ResolveParentsFromFileSystemIds) {
  TestFs t(dir.str());
  ASSERT_EQ(t.cat->open_for_writing(), 0);
  ASSERT_EQ(t.cat->exec("INSERT INTO nodes (id, name, fs_id, fs_pid, is_dir, data_size) VALUES "
                        "(1, 'r', 500, NULL, 1, 0), (2, 'd', 700, 500, 1, 0), "
                        "(3, 'f', 900, 700, 0, 4);"),
            0);
  ASSERT_EQ(t.cat->resolve_parents(), 0);
  ASSERT_EQ(t.cat->close(), 0);
  EXPECT_EQ(queryRows(dbPath(), "SELECT id, IFNULL(pid, 'NULL') FROM nodes ORDER BY id;"),
            (std::vector<std::vector<std::string>>{{"1", "NULL"}, {"2", "1"}, {"3", "2"}}));
}

// A parent row the writer named stays; the others are found by fs_pid (the first row with
// that fs_id), whether few are left (no index is built) or many.
TEST_F(CatDBTest, ResolveParentsKeepsNamedParentsAndFindsTheRest) {
  for (const int open : {1, 20}) {
    SCOPED_TRACE(open);
    const std::filesystem::path folder = std::filesystem::path(dir.str()) / std::to_string(open);
    std::filesystem::create_directories(folder);
    TestFs t(folder.string());
    ASSERT_EQ(t.cat->open_for_writing(), 0);
    std::string sql =
        "INSERT INTO nodes (id, name, fs_id, fs_pid, pid, is_dir, data_size) VALUES "
        "(1, 'r', 500, NULL, NULL, 1, 0), (2, 'd', 700, 500, NULL, 1, 0), "
        "(3, 'e', 700, 500, 2, 1, 0)";
    for (int i = 0; i < open; ++i) sql += ", (" + std::to_string(4 + i) + ", 'f', 0, 700, NULL, 0, 1)";
    ASSERT_EQ(t.cat->exec((sql + ";").c_str()), 0);
    ASSERT_EQ(t.cat->resolve_parents(), 0);
    ASSERT_EQ(t.cat->close(), 0);
    std::vector<std::vector<std::string>> expected = {{"1", "NULL"}, {"2", "1"}, {"3", "2"}};
    for (int i = 0; i < open; ++i) expected.push_back({std::to_string(4 + i), "2"});
    EXPECT_EQ(queryRows((folder / "cat.db").string(), "SELECT id, IFNULL(pid, 'NULL') FROM nodes ORDER BY id;"),
              expected);
  }
}

// Finishing resolves parents and counts every folder's children (a stale or missing stored
// count is replaced, a file's stays NULL), whether few rows lack a parent or many, and leaves
// caches that are the same as a reader builds from the table.
TEST_F(CatDBTest, FinishCountsChildrenAndKeepsTheCachesOfTheTable) {
  for (const int extra : {0, 12}) {
    SCOPED_TRACE(extra);
    const std::filesystem::path folder = std::filesystem::path(dir.str()) / std::to_string(extra);
    std::filesystem::create_directories(folder);
    TestFs t(folder.string());
    ASSERT_EQ(t.cat->open_for_writing(), 0);
    // Row 2's count is stale and row 3's missing; row 6's parent is nowhere and row 7 names
    // none; id 9 is a gap; folder 8 carries a data size, which the byte total counts as a
    // table sum does; the extra files lack their parent's row too.
    std::string sql =
        "INSERT INTO nodes (id, name, fs_id, fs_pid, pid, is_dir, num_children, data_size) VALUES "
        "(1, 'r', 500, NULL, NULL, 1, 0, NULL), (2, 'd', 700, 500, NULL, 1, 7, NULL), "
        "(3, 'e', 800, 500, 1, 1, NULL, NULL), (4, 'f', 0, 700, NULL, 0, NULL, 10), "
        "(5, 'g', NULL, 700, 2, 0, NULL, 20), (6, 'h', 0, 999, NULL, 0, NULL, 5), "
        "(7, 'i', 0, NULL, NULL, 0, NULL, 0), (8, 'x', 0, 800, NULL, 1, 0, 3)";
    for (int i = 0; i < extra; ++i) sql += ", (" + std::to_string(10 + i) + ", 'n', 0, 700, NULL, 0, NULL, 1)";
    ASSERT_EQ(t.cat->exec((sql + ";").c_str()), 0);
    ASSERT_EQ(t.cat->finish(false), 0);
    std::vector<std::vector<std::string>> expected = {
        {"1", "NULL", "2"}, {"2", "1", std::to_string(2 + extra)}, {"3", "1", "1"}, {"4", "2", "NULL"},
        {"5", "2", "NULL"}, {"6", "NULL", "NULL"}, {"7", "NULL", "NULL"},  {"8", "3", "0"}};
    for (int i = 0; i < extra; ++i) expected.push_back({std::to_string(10 + i), "2", "NULL"});
    EXPECT_EQ(queryRows((folder / "cat.db").string(),
                        "SELECT id, IFNULL(pid, 'NULL'), IFNULL(num_children, 'NULL') FROM nodes ORDER BY id;"),
              expected);

    ASSERT_EQ(t.cat->ensure_reading(), 0);
    TestFs fresh(folder.string());  // builds its caches from the table
    ASSERT_EQ(fresh.cat->ensure_reading(), 0);
    EXPECT_EQ(t.cat->totals().folders, 4u);
    EXPECT_EQ(t.cat->totals().files, static_cast<uint64_t>(4 + extra));
    EXPECT_EQ(t.cat->totals().bytes, static_cast<uint64_t>(38 + extra));
    EXPECT_EQ(t.cat->totals().folders, fresh.cat->totals().folders);
    EXPECT_EQ(t.cat->totals().files, fresh.cat->totals().files);
    EXPECT_EQ(t.cat->totals().bytes, fresh.cat->totals().bytes);
    EXPECT_EQ(t.cat->key_count(), fresh.cat->key_count());
    for (int64_t id = 0; id <= 10 + extra; ++id) {
      SCOPED_TRACE(id);
      bool dirA = false, dirB = false;
      int64_t sizeA = -1, sizeB = -1;
      t.cat->get_node(id, &dirA, &sizeA);
      fresh.cat->get_node(id, &dirB, &sizeB);
      EXPECT_EQ(dirA, dirB);
      EXPECT_EQ(sizeA, sizeB);
      int64_t* a = nullptr;
      int64_t* b = nullptr;
      const int na = t.cat->children_keynums(id, &a);
      const int nb = fresh.cat->children_keynums(id, &b);
      EXPECT_EQ(std::vector<int64_t>(a, a + std::max(na, 0)), std::vector<int64_t>(b, b + std::max(nb, 0)));
      free(a);
      free(b);
    }
  }
}

TEST_F(CatDBTest, ChildrenListAndNodeRecords) {
  TestFs t(dir.str(), 1);
  ASSERT_EQ(t.cat->add_node(1, std::nullopt, "root", true, 0), 0);
  ASSERT_EQ(t.cat->add_node(2, 1, "b.txt", false, 100), 0);
  ASSERT_EQ(t.cat->add_node(3, 1, "c.txt", false, 50), 0);

  int64_t* kids = nullptr;
  ASSERT_EQ(t.cat->children_keynums(kCatRootPseudoKeynum, &kids), 2);
  EXPECT_EQ(kids[0], 2);
  EXPECT_EQ(kids[1], 3);
  free(kids);
  EXPECT_EQ(t.fs->child_state_counts[0], 2);
  EXPECT_EQ(t.cat->children_keynums(3, nullptr), 0);   // a file
  EXPECT_EQ(t.cat->children_keynums(77, nullptr), 0);  // not in the cache

  DynArray* out = dynarray_new(0, 0);
  ASSERT_EQ(t.cat->get_children(1, out), 0);
  ASSERT_EQ(out->count, 2);
  const auto* infos = static_cast<const NodeInfo*>(out->data);
  EXPECT_STREQ(infos[0].name, "b.txt");
  EXPECT_EQ(infos[0].data_size, 100);
  EXPECT_STREQ(infos[1].name, "c.txt");
  dynarray_free(out);
}

TEST_F(CatDBTest, ModeSwitchCommitsWrites) {
  TestFs t(dir.str());
  ASSERT_EQ(t.cat->add_node(1, std::nullopt, "root", true, 0), 0);
  EXPECT_EQ(t.cat->mode(), CatDB::kModeWriting);
  // Still inside the open transaction: another connection sees nothing yet.
  EXPECT_TRUE(queryRows(dbPath(), "SELECT id FROM nodes;").empty());
  ASSERT_EQ(t.cat->ensure_reading(), 0);
  EXPECT_EQ(t.cat->mode(), CatDB::kModeReading);
  EXPECT_EQ(queryRows(dbPath(), "SELECT id FROM nodes;").size(), 1u);
}

// Executes one statement on a connection of its own; true when it succeeded.
bool execElsewhere(const std::string& db, const char* sql) {
  sqlite3* handle = nullptr;
  const bool ok = sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                  sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(handle);
  return ok;
}

TEST_F(CatDBTest, ReadBatchIsOneSnapshotAndEndsOnlyItsOwnTransaction) {
  TestFs t(dir.str());
  ASSERT_EQ(t.cat->add_node(1, std::nullopt, "root", true, 0), 0);
  EXPECT_FALSE(t.cat->begin_read_batch()) << "a writing catalog has its own transaction";
  ASSERT_EQ(t.cat->ensure_reading(), 0);

  ASSERT_TRUE(t.cat->begin_read_batch());
  EXPECT_FALSE(t.cat->begin_read_batch()) << "one batch at a time";
  EXPECT_EQ(t.cat->count_nodes(), 1);
  ASSERT_TRUE(execElsewhere(dbPath(), "INSERT INTO nodes (name, id, pid, is_dir, data_size) VALUES ('x', 2, 1, 0, 5);"));
  EXPECT_EQ(t.cat->count_nodes(), 1) << "the batch reads one snapshot";
  t.cat->end_read_batch();
  EXPECT_EQ(t.cat->count_nodes(), 2);

  // The catalog reopened for writing while a batch was open: ending the batch leaves the
  // writer's transaction open, its row unseen by others until the writer commits.
  ASSERT_TRUE(t.cat->begin_read_batch());
  ASSERT_EQ(t.cat->add_node(3, 1, "y", false, 7), 0);
  t.cat->end_read_batch();
  EXPECT_EQ(queryRows(dbPath(), "SELECT id FROM nodes WHERE id = 3;").size(), 0u);
  ASSERT_EQ(t.cat->ensure_reading(), 0);
  EXPECT_EQ(queryRows(dbPath(), "SELECT id FROM nodes WHERE id = 3;").size(), 1u);
}

// A child whose row has gone gives no record and leaves no empty one behind: the records of
// its siblings before and after it are whole, in order.
TEST_F(CatDBTest, ChildWithoutItsRowIsLeftOutOfTheListing) {
  const char* names[] = {"b.txt", "c.txt", "d.txt"};
  for (int64_t gone = 2; gone <= 4; ++gone) {
    SCOPED_TRACE(gone);
    const std::string folder = (dir / ("gone" + std::to_string(gone))).string();
    TestFs t(folder);
    ASSERT_EQ(t.cat->add_node(1, std::nullopt, "root", true, 0), 0);
    for (int64_t id = 2; id <= 4; ++id) ASSERT_EQ(t.cat->add_node(id, 1, names[id - 2], false, 10 * id), 0);
    ASSERT_EQ(t.cat->ensure_reading(), 0);
    ASSERT_TRUE(execElsewhere(folder + "/cat.db",
                              ("DELETE FROM nodes WHERE id = " + std::to_string(gone) + ";").c_str()));
    DynArray* out = dynarray_new(0, 0);
    ASSERT_EQ(t.cat->get_children(1, out), 0);
    std::vector<std::pair<std::string, int64_t>> got;
    const auto* infos = static_cast<const NodeInfo*>(out->data);
    for (int32_t i = 0; i < out->count; ++i) got.emplace_back(infos[i].name, infos[i].data_size);
    dynarray_free(out);
    std::vector<std::pair<std::string, int64_t>> want;
    for (int64_t id = 2; id <= 4; ++id)
      if (id != gone) want.emplace_back(names[id - 2], 10 * id);
    EXPECT_EQ(got, want);
  }
}

TEST_F(CatDBTest, OpenAndCloseEdges) {
  TestFs t(dir.str());
  EXPECT_EQ(t.cat->close(), 0);  // never opened
  EXPECT_EQ(t.cat->mode(), CatDB::kModeClosed);
  EXPECT_EQ(t.cat->open_for_reading(), -1);  // no file yet
  EXPECT_EQ(t.cat->get_int64_for_sql(nullptr, nullptr), -12);
  ASSERT_EQ(t.cat->open_for_writing(), 0);
  int64_t v = 7;
  EXPECT_EQ(t.cat->get_int64_for_sql("SELECT no_such_column FROM nodes;", &v), -40);
  EXPECT_EQ(t.cat->exec("THIS IS NOT SQL;"), -40);
  EXPECT_EQ(t.cat->close(), 0);
  EXPECT_EQ(t.cat->mode(), CatDB::kModeClosed);
}

TEST_F(CatDBTest, DamagedCatalogFileIsRefused) {
  testing_support::writeFile(dir / "cat.db", std::string(4096, 'x'));
  TestFs t(dir.str());
  EXPECT_NE(t.cat->open_for_reading(), 0);
  EXPECT_EQ(t.cat->count_nodes(), -1);
}

TEST_F(CatDBTest, CancelDuringUpdateReturnsCancelled) {
  TestFs t(dir.str());
  ASSERT_EQ(t.cat->add_node(1, std::nullopt, "root", true, 0), 0);
  ASSERT_EQ(t.cat->exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i "
                        "< 20000) INSERT INTO nodes (id, pid, name, is_dir, data_size) SELECT i, "
                        "1, 'f', 0, 1 FROM n;"),
            0);
  progress_request_cancel();
  const int rc = t.cat->update_num_children();
  progress_reset();
  EXPECT_EQ(rc, -5);
  // The catalog stays usable after the cancel.
  EXPECT_EQ(t.cat->close(), 0);
  EXPECT_EQ(t.cat->open_for_writing(), 0);
  EXPECT_EQ(t.cat->update_num_children(), 0);
}

}  // namespace
