#include "backend/scan_store/catalog/sql_builder.h"

#include <string>

using norvale::u8string;

namespace {

// Every text below is ASCII from this file or an identifier/condition of the calling code.
u8string decimal(int64_t value) { return u8string(std::to_string(value)); }
u8string unsignedDecimal(uint64_t value) { return u8string(std::to_string(value)); }

} // namespace

SqlCreateTable& SqlCreateTable::setTable(const u8string& table, bool ifNotExists) {
    table_ = table;
    ifNotExists_ = ifNotExists;
    columns_.clear();
    return *this;
}

SqlCreateTable& SqlCreateTable::addIntegerColumn(const u8string& name, int32_t defaultValue,
                                                 bool primaryKey) {
    SqlColumn column;
    column.name = name;
    column.kind = SqlColumn::kInteger;
    column.primaryKey = primaryKey;
    column.integerDefault = defaultValue;
    columns_.push_back(column);
    return *this;
}

SqlCreateTable& SqlCreateTable::addTextColumn(const u8string& name, const u8string& defaultText) {
    SqlColumn column;
    column.name = name;
    column.kind = SqlColumn::kText;
    column.textDefault = defaultText;
    columns_.push_back(column);
    return *this;
}

u8string SqlCreateTable::str() const {
    u8string text("CREATE TABLE ");
    if (ifNotExists_) text.append(u8string("IF NOT EXISTS "));
    text.append(table_);
    text.append(u8string(" ("));
    bool first = true;
    for (const SqlColumn& column : columns_) {
        if (!first) text.append(u8string(", "));
        first = false;
        text.append(column.name);
        if (column.kind == SqlColumn::kInteger) {
            text.append(u8string(" INTEGER"));
            if (column.primaryKey) text.append(u8string(" PRIMARY KEY"));
            if (column.integerDefault != 0) {
                text.append(u8string(" DEFAULT "));
                text.append(decimal(column.integerDefault));
            }
        } else if (column.kind == SqlColumn::kText) {
            text.append(u8string(" TEXT"));
            if (!column.textDefault.empty()) {
                text.append(u8string(" DEFAULT "));
                text.append(column.textDefault);
            }
        }
    }
    text.append(u8string(");"));
    return text;
}

SqlInsert& SqlInsert::setTable(const u8string& table) {
    table_ = table;
    columns_.clear();
    return *this;
}

SqlInsert& SqlInsert::addColumn(const u8string& name) {
    SqlColumn column;
    column.name = name;
    columns_.push_back(column);
    return *this;
}

u8string SqlInsert::str() const {
    u8string text("INSERT INTO ");
    text.append(table_);
    text.append(u8string(" ("));
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i != 0) text.append(u8string(", "));
        text.append(columns_[i].name);
    }
    text.append(u8string(") VALUES ("));
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i != 0) text.append(u8string(", "));
        const SqlColumn& column = columns_[i];
        if (column.kind == SqlColumn::kInteger) {
            text.append(decimal(column.integerDefault));
        } else if (column.kind == SqlColumn::kText) {
            text.append(u8string("\""));
            text.append(column.textDefault);
            text.append(u8string("\""));
        } else {
            text.append(u8string("?"));
        }
    }
    text.append(u8string(");"));
    return text;
}

SqlSelect& SqlSelect::from(const u8string& table) {
    table_ = table;
    return *this;
}

SqlSelect& SqlSelect::addColumn(const u8string& name) {
    columns_.push_back(name);
    return *this;
}

SqlSelect& SqlSelect::where(const u8string& condition) {
    where_ = condition;
    return *this;
}

SqlSelect& SqlSelect::orderBy(const u8string& column, int32_t direction) {
    orderBy_ = column;
    direction_ = direction;
    return *this;
}

SqlSelect& SqlSelect::limit(uint32_t count) {
    limit_ = count;
    return *this;
}

u8string SqlSelect::str() const {
    u8string text("SELECT ");
    if (columns_.empty()) {
        text.append(u8string("* "));
    } else {
        for (size_t i = 0; i < columns_.size(); ++i) {
            if (i != 0) text.append(u8string(", "));
            text.append(columns_[i]);
        }
        text.append(u8string(" "));
    }
    text.append(u8string("FROM "));
    text.append(table_);
    if (!where_.empty()) {
        text.append(u8string(" WHERE "));
        text.append(where_);
    }
    if (!orderBy_.empty()) {
        text.append(u8string(" ORDER BY "));
        text.append(orderBy_);
        if (direction_ == kAscending) text.append(u8string(" ASC"));
        else if (direction_ == kDescending) text.append(u8string(" DESC"));
    }
    if (limit_ != 0) {
        text.append(u8string(" LIMIT "));
        text.append(unsignedDecimal(limit_));
    }
    text.append(u8string(";"));
    return text;
}
