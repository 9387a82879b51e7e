#pragma once
// Texts of the SQLite statements of the catalog databases: the schema of a table, an insert
// with bound parameters and a query. The builder only composes text; preparing, binding and
// stepping the statement is the caller's business.
//
// Every piece of text that goes in is a fixed text or an identifier of the code (table and
// column names, a where condition with "?" parameters). Values from outside never go in: they
// reach SQLite only as bound parameters. Nothing is quoted or escaped.
#include <cstdint>
#include <vector>

#include "common/u8string.h"

// One column of a table or of an insert.
struct SqlColumn {
    static constexpr int32_t kParameter = 0;  // a "?" placeholder (insert columns)
    static constexpr int32_t kInteger = 1;
    static constexpr int32_t kText = 2;

    norvale::u8string name;         // written unchanged, never quoted
    int32_t kind = kParameter;
    bool primaryKey = false;        // read only for kInteger
    int32_t integerDefault = 0;     // kInteger: default (0: none); in an insert: the literal
    norvale::u8string textDefault;  // kText: default (empty: none); in an insert: the literal
};

class SqlCreateTable {
public:
    // Sets the name and the flag and removes every column: one object serves several tables.
    SqlCreateTable& setTable(const norvale::u8string& table, bool ifNotExists);
    SqlCreateTable& addIntegerColumn(const norvale::u8string& name, int32_t defaultValue,
                                     bool primaryKey);
    SqlCreateTable& addTextColumn(const norvale::u8string& name,
                                  const norvale::u8string& defaultText);
    // CREATE TABLE [IF NOT EXISTS ]t (a INTEGER PRIMARY KEY, b TEXT DEFAULT x);
    norvale::u8string str() const;

    const std::vector<SqlColumn>& columns() const { return columns_; }

private:
    norvale::u8string table_;
    bool ifNotExists_ = false;
    std::vector<SqlColumn> columns_;
};

class SqlInsert {
public:
    // Sets the name and removes every column.
    SqlInsert& setTable(const norvale::u8string& table);
    // A column whose value is a "?" parameter.
    SqlInsert& addColumn(const norvale::u8string& name);
    // INSERT INTO t (a, b) VALUES (?, ?);
    norvale::u8string str() const;

    const std::vector<SqlColumn>& columns() const { return columns_; }

private:
    norvale::u8string table_;
    std::vector<SqlColumn> columns_;
};

class SqlSelect {
public:
    static constexpr int32_t kAscending = 1;
    static constexpr int32_t kDescending = 2;

    SqlSelect() = default;
    SqlSelect& from(const norvale::u8string& table);
    SqlSelect& addColumn(const norvale::u8string& name);
    // A whole condition, usually with "?" parameters ("pid = ? AND num = ?").
    SqlSelect& where(const norvale::u8string& condition);
    // direction: kAscending, kDescending, anything else writes no direction word.
    SqlSelect& orderBy(const norvale::u8string& column, int32_t direction);
    // 0: no limit.
    SqlSelect& limit(uint32_t count);
    // SELECT a, b FROM t WHERE ... ORDER BY c ASC LIMIT n;  (SELECT * FROM t; when bare)
    norvale::u8string str() const;

private:
    norvale::u8string table_;
    std::vector<norvale::u8string> columns_;
    norvale::u8string where_;
    norvale::u8string orderBy_;
    int32_t direction_ = 0;
    uint32_t limit_ = 0;
};
