#include "backend/scan_store/catalog/sql_builder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

using norvale::u8string;

namespace {

struct TextCase {
    const char* label;
    std::function<u8string()> build;
    const char* expected;
};

class SqlTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(SqlTextTest, ComposesExactText) {
    EXPECT_EQ(GetParam().build().bytes(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Statements, SqlTextTest,
    ::testing::Values(
        TextCase{"select_bare", [] { return SqlSelect().from("t").str(); }, "SELECT * FROM t;"},
        TextCase{"select_full",
                 [] {
                     return SqlSelect().from("nodes").addColumn("name").addColumn("pid")
                         .where("id = ?").orderBy("num", SqlSelect::kAscending).limit(10).str();
                 },
                 "SELECT name, pid FROM nodes WHERE id = ? ORDER BY num ASC LIMIT 10;"},
        TextCase{"select_desc",
                 [] { return SqlSelect().from("t").orderBy("k", SqlSelect::kDescending).str(); },
                 "SELECT * FROM t ORDER BY k DESC;"},
        TextCase{"select_no_direction",
                 [] { return SqlSelect().from("t").orderBy("k", 0).str(); },
                 "SELECT * FROM t ORDER BY k;"},
        TextCase{"select_odd_direction",
                 [] { return SqlSelect().from("t").orderBy("k", 7).str(); },
                 "SELECT * FROM t ORDER BY k;"},
        TextCase{"select_limit_max",
                 [] { return SqlSelect().from("t").limit(4294967295u).str(); },
                 "SELECT * FROM t LIMIT 4294967295;"},
        TextCase{"select_direction_without_column",
                 [] { return SqlSelect().from("t").orderBy("", SqlSelect::kAscending).str(); },
                 "SELECT * FROM t;"},
        TextCase{"create_defaults",
                 [] {
                     return SqlCreateTable().setTable("extents", false)
                         .addIntegerColumn("id", 0, true).addIntegerColumn("a", 0, false)
                         .addIntegerColumn("b", -5, false).addIntegerColumn("c", 7, false)
                         .addTextColumn("d", "").addTextColumn("e", "''").str();
                 },
                 "CREATE TABLE extents (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER DEFAULT -5, "
                 "c INTEGER DEFAULT 7, d TEXT, e TEXT DEFAULT '');"},
        TextCase{"create_if_not_exists",
                 [] { return SqlCreateTable().setTable("t", true).addIntegerColumn("k", 3, true).str(); },
                 "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY DEFAULT 3);"},
        TextCase{"create_no_columns",
                 [] { return SqlCreateTable().setTable("t", false).str(); }, "CREATE TABLE t ();"},
        TextCase{"create_reused",
                 [] {
                     SqlCreateTable create;
                     create.setTable("first", false).addIntegerColumn("x", 0, false);
                     return create.setTable("second", false).addTextColumn("y", "").str();
                 },
                 "CREATE TABLE second (y TEXT);"},
        TextCase{"insert",
                 [] { return SqlInsert().setTable("t").addColumn("a").addColumn("b").str(); },
                 "INSERT INTO t (a, b) VALUES (?, ?);"},
        TextCase{"insert_reused",
                 [] {
                     SqlInsert insert;
                     insert.setTable("t").addColumn("a").addColumn("b");
                     return insert.setTable("u").addColumn("c").str();
                 },
                 "INSERT INTO u (c) VALUES (?);"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.label); });

TEST(SqlInsert, ColumnsAreAlwaysParameters) {
    SqlInsert insert;
    insert.setTable("t").addColumn("a").addColumn("b");
    ASSERT_EQ(insert.columns().size(), 2u);
    for (const SqlColumn& column : insert.columns()) {
        EXPECT_EQ(column.kind, SqlColumn::kParameter);
        EXPECT_TRUE(column.textDefault.empty());
    }
}

// The composed texts run as they are, and hostile values pass only through bound parameters:
// the statement text never changes with the values.
TEST(SqlBuilder, StatementsRunWithBoundValues) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    auto exec = [&](const u8string& sql) {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    };
    SqlCreateTable create;
    create.setTable("nodes", true).addIntegerColumn("id", 0, true).addIntegerColumn("pid", -1, false)
        .addTextColumn("name", "'?'");
    ASSERT_EQ(exec(create.str()), SQLITE_OK);
    ASSERT_EQ(exec(create.str()), SQLITE_OK);  // IF NOT EXISTS

    const std::string hostile = "x'); DROP TABLE nodes; --\"";
    const u8string insertText = SqlInsert().setTable("nodes").addColumn("id").addColumn("name").str();
    for (int64_t id : {1, 2}) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, insertText.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        sqlite3_bind_int64(stmt, 1, id);
        sqlite3_bind_text(stmt, 2, hostile.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }

    const u8string selectText = SqlSelect().from("nodes").addColumn("id").addColumn("pid")
        .where("name = ?").orderBy("id", SqlSelect::kDescending).limit(1).str();
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, selectText.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, hostile.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(stmt, 0), 2);
    EXPECT_EQ(sqlite3_column_int64(stmt, 1), -1);  // the column's default
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);    // LIMIT 1
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

} // namespace
