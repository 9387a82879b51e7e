// A database found inside a medium, opened in place through the SQLite file system over
// media: queries read it, nothing writes it, only the handle issued for an open opens, and
// its statements end within the connection's budget however much work they ask for.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "backend/scan_store/sqlite_media/sqlite_media.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::readFile;

class SqliteMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::haveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    const std::filesystem::path db = dir / "found.db";
    ASSERT_EQ(testing_support::runCommand(
                  "sqlite3 '" + db.string() +
                  "' \"CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('first'), ('second');\""),
              0);
    database = readFile(db);
    // The database lies 4 KiB into the medium, between other bytes.
    image = std::string(4096, '\x5A') + database + std::string(4096, '\x5A');
    testing_support::writeFile(dir / "medium.img", image);
    // Open and read ahead, as a deep scan holds its medium.
    media = media_new_with_path((dir / "medium.img").c_str());
    ASSERT_NE(media, nullptr);
    ASSERT_EQ(media_retain(media), 0);
    ASSERT_EQ(setup_reader(media, 0), 0);
  }
  void TearDown() override { closeMedia(); }
  void closeMedia() {
    if (!media) return;
    media_free_reader(media);
    media_release(media);
    media_free(&media);
  }

  testing_support::TempDir dir;
  std::string database, image;
  Media* media = nullptr;
};

TEST_F(SqliteMediaTest, QueriesReadTheWindowAndNothingWritesIt) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlt_media_open(media, 4096, int64_t(database.size()), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT a FROM t ORDER BY rowid", -1, &stmt, nullptr), SQLITE_OK);
  std::string rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) rows += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) + std::string(";");
  sqlite3_finalize(stmt);
  EXPECT_EQ(rows, "first;second;");
  EXPECT_EQ(sqlt_media_quick_check(db, 1000000), 1);
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES ('third')", nullptr, nullptr, nullptr), SQLITE_READONLY);
  EXPECT_NE(sqlite3_exec(db, "ATTACH 'x.db' AS other", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  closeMedia();
  EXPECT_EQ(readFile(dir / "medium.img"), image) << "the medium changed";
}

TEST_F(SqliteMediaTest, OnlyAnIssuedHandleWithAWindowInsideTheMediumOpens) {
  sqlite3* db = nullptr;
  // An empty window, and one reaching past the medium's end.
  EXPECT_EQ(sqlt_media_open(media, 4096, 0, &db), SQLITE_CANTOPEN);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(sqlt_media_open(media, int64_t(image.size()) - 100, 4096, &db), SQLITE_CANTOPEN);
  // A name that spells the medium's address, or any number never issued, opens nothing.
  ASSERT_EQ(sqlt_media_register(), SQLITE_OK);
  for (const std::string& number : {std::to_string(reinterpret_cast<intptr_t>(media)), std::string("1"),
                                    std::string("-7")}) {
    const std::string uri = "file:dummy.db?media=" + number + "&pos=4096&len=" + std::to_string(database.size());
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, kSqltMediaVfsName),
              SQLITE_CANTOPEN)
        << number;
    sqlite3_close(raw);
  }
  // A window cut short of the database's pages reads as damaged, never past the window.
  ASSERT_EQ(sqlt_media_open(media, 4096, int64_t(database.size()) / 2, &db), SQLITE_OK);
  EXPECT_NE(sqlt_media_quick_check(db, 1000000), 1);
  sqlite3_close(db);
}

// printf and format on a found database answer as SQLite's own; a %c conversion asking for
// more characters than the length limit gives NULL at once, where SQLite's own spends seconds
// in one step of the statement, beyond any budget check, before it gives NULL too. A schema's
// generated column that asks so ends its statement as soon.
TEST_F(SqliteMediaTest, PrintfAnswersAsSqlitesOwnAndEndlessRepeatsEndAtOnce) {
  sqlite3* found = nullptr;
  ASSERT_EQ(sqlt_media_open(media, 4096, int64_t(database.size()), &found), SQLITE_OK);
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
  sqlite3_limit(plain, SQLITE_LIMIT_LENGTH, sqlite3_limit(found, SQLITE_LIMIT_LENGTH, -1));
  // The value as text (or "NULL"), or the error code.
  const auto answer = [](sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return "prepare: " + std::string(sqlite3_errmsg(db));
    const int rc = sqlite3_step(stmt);
    std::string out = rc != SQLITE_ROW ? "error " + std::to_string(sqlite3_extended_errcode(db))
                      : sqlite3_column_type(stmt, 0) == SQLITE_NULL
                          ? "NULL"
                          : reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  };
  for (const std::string call :
       {"printf('%d-%s-%.3c|%5.2f|%q|%Q|%w|%,d|%!.20g', 7, 'a', 'xyz', 3.14159, 'it''s', NULL, 'q\"', 1234567, 0.1)",
        "printf('%*d|%-*.*s|%.*c|%.*c|%0*.*c', 6, 42, 8, 3, 'abcdef', 5, 'y', -4, 'z', 7, 3, 'w')",
        "format('%s %z %n%%%i %u %o %x %X %e %E %g %G %r %p', 'a', 'b', -1, -1, 8, 255, 255, 1e10, 1e10, 1e-5, 1e-5, 3, 16)",
        "printf('%lld %ld %.5lc|%y%s', 9, 9, 'v', 'never')", "length(printf('%.*c', 1000, 'x'))",
        "printf(NULL, 1)", "printf()", "printf(12, 3)", "printf('%s')"}) {
    EXPECT_EQ(answer(found, "SELECT " + call), answer(plain, "SELECT " + call)) << call;
  }
  // SQLite's own, under the sanitizer, would take minutes to say NULL.
  for (const std::string call : {"printf('%.*c', 1000001, 'x')", "format('%.2000000000c', 'x')",
                                 "printf('%s%.*c', 'a', -2000000000, 'x')", "printf('%*.*c', 3, 2000000000, 'x')",
                                 "printf('%d%.*lc', 1, 4294967296 + 1500000000, 'x')"}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(answer(found, "SELECT " + call), "NULL") << call;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500) * testing_support::timeScale()) << call;
  }
  sqlite3_close(plain);
  sqlite3_close(found);

  // The rows go in under a cheap expression, which the schema then trades for printf.
  const std::filesystem::path made = dir / "repeat.db";
  ASSERT_EQ(testing_support::runCommand(
                "sqlite3 '" + made.string() +
                "' \"CREATE TABLE schemaHistory(id INTEGER PRIMARY KEY, n INTEGER, version INTEGER GENERATED ALWAYS AS"
                " (length(n)) VIRTUAL); INSERT INTO schemaHistory(n) VALUES (3), (2000000000), (2000000001);"
                " PRAGMA writable_schema = ON;"
                " UPDATE sqlite_schema SET sql = replace(sql, 'length(n)', 'length(printf(''%.*c'', n, ''x''))');\""),
            0);
  const std::string repeat = readFile(made);
  testing_support::writeFile(dir / "repeat.img", repeat);
  Media* m = media_new_with_path((dir / "repeat.img").c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(media_retain(m), 0);
  ASSERT_EQ(setup_reader(m, 0), 0);
  ASSERT_EQ(sqlt_media_open(m, 0, int64_t(repeat.size()), &found), SQLITE_OK);
  EXPECT_EQ(answer(found, "SELECT version FROM schemaHistory WHERE id = 1"), "3");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(found, "SELECT count(*) FROM schemaHistory WHERE version IS NULL"), "2");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500) * testing_support::timeScale());
  sqlite3_close(found);
  media_free_reader(m);
  media_release(m);
  media_free(&m);
}

// A found database whose schema carries a view and a trigger, and that is big enough for its
// check to take many steps: nothing in its schema runs, nothing loads code, and the check
// stops when its budget is spent.
TEST_F(SqliteMediaTest, FoundSchemasDoNotRunAndTheCheckKeepsToItsBudget) {
  const std::filesystem::path made = dir / "schema.db";
  ASSERT_EQ(testing_support::runCommand(
                "sqlite3 '" + made.string() +
                "' \"CREATE TABLE t(a TEXT); CREATE TABLE seen(x); CREATE INDEX ta ON t(a);"
                " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                " INSERT INTO t SELECT 'row ' || i FROM n;"
                " CREATE VIEW v AS SELECT a FROM t;"
                " CREATE TRIGGER tr AFTER UPDATE ON t BEGIN INSERT INTO seen VALUES (1); END;\""),
            0);
  const std::string found = readFile(made);
  const std::string medium = std::string(8192, '\x33') + found;
  testing_support::writeFile(dir / "schema.img", medium);
  Media* m = media_new_with_path((dir / "schema.img").c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(media_retain(m), 0);
  ASSERT_EQ(setup_reader(m, 0), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlt_media_open(m, 8192, int64_t(found.size()), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 3000);
  sqlite3_finalize(stmt);
  for (const char* sql : {"SELECT a FROM v", "SELECT load_extension('libm.so.6')",
                          "UPDATE t SET a = 'changed'", "PRAGMA writable_schema = ON; DELETE FROM sqlite_schema",
                          "CREATE TEMP TABLE x AS SELECT load_extension('libm.so.6')"}) {
    char* error = nullptr;
    EXPECT_NE(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << sql;
    sqlite3_free(error);
  }
  // A spent budget gives no verdict; enough of one finds the database sound.
  EXPECT_EQ(sqlt_media_quick_check(db, 0), -1);
  EXPECT_EQ(sqlt_media_quick_check(db, 100000000), 1);
  sqlite3_close(db);
  media_free_reader(m);
  media_release(m);
  media_free(&m);
  EXPECT_EQ(readFile(dir / "schema.img"), medium) << "the medium changed";
}

// Statements that would run for minutes or without end: each stops with SQLITE_INTERRUPT
// within the connection's budget (its rows returned first, up to the row limit), and once the
// budget is spent every later statement on the connection stops too.
TEST_F(SqliteMediaTest, EveryStatementEndsWithinTheConnectionsBudget) {
  // Each row's version costs milliseconds: replaces over strings of up to 800,000 bytes. The
  // rows go in under a cheap expression, which the schema then trades for the slow one, so
  // that making the database does not pay for every version.
  const std::filesystem::path made = dir / "slow.db";
  ASSERT_EQ(testing_support::runCommand(
                "sqlite3 '" + made.string() +
                "' \"CREATE TABLE schemaHistory(id INTEGER PRIMARY KEY, n INTEGER, version INTEGER GENERATED ALWAYS AS"
                " (70 + min(0, n)) VIRTUAL);"
                " WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 5000)"
                " INSERT INTO schemaHistory(n) SELECT i FROM c; PRAGMA writable_schema = ON;"
                " UPDATE sqlite_schema SET sql = replace(sql, 'min(0, n)', 'min(0, length(replace(replace(replace("
                "printf(''%.*c'', 200000 + n, ''x''), ''x'', ''yy''), ''y'', ''zz''), ''z'', ''w'')))');\""),
            0);
  const std::string slow = readFile(made);
  const std::string medium = std::string(4096, '\x33') + slow;
  testing_support::writeFile(dir / "slow.img", medium);
  Media* m = media_new_with_path((dir / "slow.img").c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(media_retain(m), 0);
  ASSERT_EQ(setup_reader(m, 0), 0);

  struct Case {
    const char* label;
    const char* sql;
    int64_t rows;  // returned before the budget stops it
  };
  const Case cases[] = {
      {"endless rows", "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT i FROM c",
       kSqltMediaRows},
      {"endless work", "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c", 0},
      {"slow generated column", "SELECT version FROM schemaHistory ORDER BY version DESC LIMIT 1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlt_media_open(m, 4096, int64_t(slow.size()), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, c.sql, -1, &stmt, nullptr), SQLITE_OK);
    int64_t rows = 0;
    int rc;
    while ((rc = sqlt_media_step(stmt)) == SQLITE_ROW) ++rows;
    EXPECT_EQ(rc, SQLITE_INTERRUPT);
    EXPECT_EQ(rows, c.rows);
    sqlite3_finalize(stmt);
    // The connection has nothing more to give: the cheapest statement and the check stop.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 1", -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlt_media_step(stmt), SQLITE_INTERRUPT);
    sqlite3_finalize(stmt);
    EXPECT_EQ(sqlt_media_quick_check(db, 100000000), -1);
    sqlite3_close(db);
  }
  // On a connection of its own the check stops by the same budget.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlt_media_open(m, 4096, int64_t(slow.size()), &db), SQLITE_OK);
  EXPECT_EQ(sqlt_media_quick_check(db, 100000000), -1);
  sqlite3_close(db);

  // The embedding program may set a smaller budget, checked more often: the same statements
  // stop sooner, and figures above the defaults are cut to them.
  struct DefaultBudgetAfterwards {
    ~DefaultBudgetAfterwards() { sqlt_media_set_budget(nullptr); }
  } reset;
  const auto endlessRows = [&] {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlt_media_open(m, 4096, int64_t(slow.size()), &c), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c, cases[0].sql, -1, &stmt, nullptr), SQLITE_OK);
    int64_t rows = 0;
    while (sqlt_media_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    sqlite3_close(c);
    return rows;
  };
  const SqltMediaBudget small = {.steps = 1000000, .milliseconds = 20, .rows = 7, .step_period = 1};
  sqlt_media_set_budget(&small);
  EXPECT_EQ(endlessRows(), 7);
  ASSERT_EQ(sqlt_media_open(m, 4096, int64_t(slow.size()), &db), SQLITE_OK);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sqlt_media_quick_check(db, 100000000), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1) * testing_support::timeScale());
  sqlite3_close(db);
  const SqltMediaBudget large = {.steps = kSqltMediaSteps * 10, .milliseconds = kSqltMediaMilliseconds * 10,
                                 .rows = kSqltMediaRows * 10, .step_period = kSqltMediaStepPeriod * 10};
  sqlt_media_set_budget(&large);
  EXPECT_EQ(endlessRows(), kSqltMediaRows);
  media_free_reader(m);
  media_release(m);
  media_free(&m);
  EXPECT_EQ(readFile(dir / "slow.img"), medium) << "the medium changed";
}

}  // namespace
