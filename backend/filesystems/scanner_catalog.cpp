#include "backend/filesystems/scanner_catalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "backend/file_modules/deep_scan.h"
#include "backend/scan_store/catalog/sql_builder.h"
#include "backend/scan_store/fs_context.h"
#include "common/log_file.h"
#include "common/status.h"

namespace tl {

namespace {
// The page cache of a connection that appends rows (negative: KiB).
constexpr const char* kWriterCacheSize = "PRAGMA cache_size = -512;";

std::vector<std::string> commonColumns() {
  return {"name", "fs_id", "fs_pid", "pid", "is_dir", "num_children", "data_size"};
}
}  // namespace

ScannerCatDB::ScannerCatDB(FsContext* fs, const char* name, std::vector<std::string> columns)
    : CatDB(fs), name_(name), columns_(std::move(columns)) {
  static const std::pair<const char*, Column> kKinds[] = {
      {"date_created", Column::kDateCreated}, {"date_modified", Column::kDateModified},
      {"hidden", Column::kHidden},            {"deleted", Column::kDeleted},
      {"flags", Column::kFlags},              {"num_data_exts", Column::kNumDataExts},
      {"num_rsrc_exts", Column::kNumRsrcExts}, {"rsrc_size", Column::kRsrcSize},
      {"hfs_type", Column::kHfsType},         {"hfs_creator", Column::kHfsCreator}};
  for (const std::string& c : columns_) {
    Column kind = Column::kOther;
    for (const auto& [text, k] : kKinds)
      if (c == text) kind = k;
    kinds_.push_back(kind);
  }
}

ScannerCatDB::~ScannerCatDB() { close(); }

bool ScannerCatDB::has(const char* column) const {
  return std::find(columns_.begin(), columns_.end(), column) != columns_.end();
}

std::vector<ColumnSpec> ScannerCatDB::extra_columns() {
  std::vector<ColumnSpec> out;
  for (const std::string& c : columns_) out.push_back({c, ColumnSpec::kInteger, 0, false});
  for (const ColumnSpec& c : inline_extent_columns()) out.push_back(c);
  return out;
}

// The tables follow from the column list alone (extra_columns is final), and a scan opens
// many catalogs with the same few lists: each list's SQL is made once per process instead of
// being put together again, column by column, on every new catalog.
bool ScannerCatDB::schema_sql(std::string* out) {
  if (!out) return false;
  static std::mutex mutex;
  static std::map<std::vector<std::string>, std::string> made;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = made.find(columns_); it != made.end()) {
    *out = it->second;
    return true;
  }
  if (!tables_sql(out)) return false;
  made.emplace(columns_, *out);
  return true;
}

int ScannerCatDB::create_schema(int mode) {
  if (mode != kModeWriting) return 0;
  const int rc = create_nodes_table();
  return rc != 0 ? rc : create_extents_table();
}

int ScannerCatDB::write_volume_folder(const std::string& name, int64_t root_fs_id,
                                      int64_t root_keynum, int64_t folder_fs_id, int64_t time) {
  NodeRow folder;
  folder.is_dir = true;
  folder.date_created = folder.date_modified = time;
  int rc = 0;
  if (count_nodes() <= 0) {
    folder.fs_id = root_fs_id;
    folder.fs_pid = root_keynum;
    rc = write_node(folder);
  }
  if (rc == 0) {
    folder.name = name;
    folder.fs_id = folder_fs_id;
    folder.fs_pid = root_fs_id;
    rc = write_node(folder);
  }
  if (rc != 0) log_error("%s: Can't create root folder entry: %d", (name_ + "::write_volume_folder").c_str(), rc);
  return rc;
}

int ScannerCatDB::write_node(const NodeRow& row) {
  // The operation name of the messages, made only for one.
  auto op = [this] { return name_ + "::write_node"; };
  int rc = ensure_writing();
  if (rc != 0) return rc;
  if (!insert_[0] || !insert_[1]) {
    const std::vector<ColumnSpec> pairColumns = inline_extent_columns();
    for (int s = 0; s < 2; ++s) {
      SqlInsert insert;
      insert.setTable("nodes");
      for (const std::string& c : commonColumns()) insert.addColumn(c.c_str());
      for (const std::string& c : columns_) insert.addColumn(c.c_str());
      for (size_t i = 0; i < pairColumns.size() && (s == 0 || i < 2 * kShortPairs); ++i)
        insert.addColumn(pairColumns[i].name.c_str());
      if (!insert_[s] && prepare(insert.str().c_str(), &insert_[s], true) != SQLITE_OK) {
        log_sqlite(op().c_str(), 1);
        return status::kDatabase;
      }
      bound_[s].assign(static_cast<size_t>(sqlite3_bind_parameter_count(insert_[s])) + 1, Bound{});
    }
    // Rows are appended in id order: only the path down to the last leaf is touched again,
    // so a small page cache does, and the memory stays free for the scanner's own tree.
    exec(kWriterCacheSize);
    // A catalog this connection fills from empty: finish builds its caches from the rows as
    // they were written.
    begin_noting_rows_();
  }
  const size_t pairs = std::min(static_cast<size_t>(kNodeInlineExtents), row.data_extents.size());
  const int shortRow = pairs <= static_cast<size_t>(kShortPairs) ? 1 : 0;
  sqlite3_stmt* const stmt = insert_[shortRow];
  std::vector<Bound>& held = bound_[shortRow];
  int index = 1;
  // The parameter keeps its value when the last row bound the same; a failed bind leaves
  // it unknown.
  auto bindInt = [&](int64_t v) {
    if (static_cast<size_t>(index) >= held.size()) return sqlite3_bind_int64(stmt, index++, v);
    Bound& b = held[static_cast<size_t>(index)];
    const int p = index++;
    if (b.known && !b.null && b.value == v) return SQLITE_OK;
    const int rc = sqlite3_bind_int64(stmt, p, v);
    b = {rc == SQLITE_OK, false, v};
    return rc;
  };
  auto bindNull = [&]() {
    if (static_cast<size_t>(index) >= held.size()) return sqlite3_bind_null(stmt, index++);
    Bound& b = held[static_cast<size_t>(index)];
    const int p = index++;
    if (b.known && b.null) return SQLITE_OK;
    const int rc = sqlite3_bind_null(stmt, p);
    b = {rc == SQLITE_OK, true, 0};
    return rc;
  };
  auto bindDate = [&](int64_t v) { return v > 0 ? bindInt(v) : bindNull(); };
  // The name is bound where it lies: it stays put until the step below has run, and the
  // binding is dropped before the row goes out of reach.
  int bound = sqlite3_bind_text(stmt, index++, row.name.c_str(),
                                static_cast<int>(row.name.size()), SQLITE_STATIC);
  bound |= bindInt(row.fs_id);
  bound |= bindInt(row.fs_pid);
  bound |= row.pid > 0 ? bindInt(row.pid) : bindNull();
  bound |= bindInt(row.is_dir ? 1 : 0);
  bound |= row.is_dir ? bindInt(0) : bindNull();
  bound |= row.is_dir ? bindNull() : bindInt(row.data_size);
  for (const Column kind : kinds_) {
    switch (kind) {
      case Column::kDateCreated: bound |= bindDate(row.date_created); break;
      case Column::kDateModified: bound |= bindDate(row.date_modified); break;
      case Column::kHidden: bound |= bindInt(row.hidden ? 1 : 0); break;
      case Column::kDeleted: bound |= bindInt(row.deleted ? 1 : 0); break;
      case Column::kFlags:
        bound |= bindInt((row.deleted ? NodeFlags::kDeleted : 0) | (row.hidden ? NodeFlags::kHidden : 0) |
                         (row.compressed ? NodeFlags::kCompressed : 0) | (row.sparse ? NodeFlags::kSparse : 0));
        break;
      case Column::kNumDataExts: bound |= bindInt(static_cast<int64_t>(row.data_extents.size())); break;
      case Column::kNumRsrcExts: bound |= bindInt(static_cast<int64_t>(row.rsrc_extents.size())); break;
      case Column::kRsrcSize: bound |= row.is_dir ? bindNull() : bindInt(row.rsrc_size); break;
      case Column::kHfsType: bound |= bindInt(row.type); break;
      case Column::kHfsCreator: bound |= bindInt(row.creator); break;
      case Column::kOther: bound |= bindNull(); break;
    }
  }
  // The inline pairs past the row's extents are NULL; most already are from the last row.
  for (size_t i = 0; i < static_cast<size_t>(shortRow ? kShortPairs : kNodeInlineExtents); ++i) {
    if (i >= pairs) {
      bound |= bindNull();
      bound |= bindNull();
      continue;
    }
    const MediaExtent& e = row.data_extents[i];
    bound |= bindInt(static_cast<int64_t>(static_cast<uint64_t>(e.w0) | (static_cast<uint64_t>(e.w1) << 32)));
    bound |= bindInt(static_cast<int64_t>(e.length));
  }
  if (bound != SQLITE_OK) {
    log_sqlite(op().c_str(), 2);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    held.assign(held.size(), Bound{});
    return status::kDatabase;
  }
  noting_insert_(true);
  const int step = sqlite3_step(stmt);
  noting_insert_(false);
  sqlite3_reset(stmt);
  // The name was bound where it lies: the binding goes before the row does.
  sqlite3_bind_null(stmt, 1);
  if (step != SQLITE_DONE) {
    log_sqlite(op().c_str(), 3);
    stop_noting_rows_();
    return step == SQLITE_INTERRUPT ? status::kCancelled : status::kDatabase;
  }
  last_row_ = sqlite3_last_insert_rowid(db_);
  note_row_(last_row_, row.pid, row.is_dir, row.data_size, row.fs_id, row.fs_pid);
  if (row.data_extents.size() > static_cast<size_t>(kNodeInlineExtents)) {
    rc = add_extents(last_row_, FS_FORK_DATA,
                     std::vector<MediaExtent>(row.data_extents.begin() + kNodeInlineExtents,
                                              row.data_extents.end()));
    if (rc != 0) return rc;
  }
  if (!row.rsrc_extents.empty()) {
    rc = add_extents(last_row_, FS_FORK_RSRC, row.rsrc_extents);
    if (rc != 0) return rc;
  }
  // A deep scan drops its own carved copy of a file that starts where this one does. Only
  // a plain first extent is a place on the medium; other kinds start nowhere there.
  if (!row.is_dir && !row.data_extents.empty() && row.data_extents[0].kind() == MediaExtentKind::PLAIN)
    cbr_crossref_add(fs() ? fs()->scan : nullptr, row.data_extents[0].value());
  return 0;
}

void ScannerCatDB::expect_nodes(const int64_t* keynums, int count) {
  expected_ = count > 0 ? keynums : nullptr;
  expectedCount_ = expected_ ? count : 0;
  expectedAt_ = 0;
  rowCount_ = 0;
}

int ScannerCatDB::readRows_(int64_t first, int64_t last) {
  // The slots of the last read are written over: their names and value arrays keep their
  // memory, so a listing allocates nothing per row once the first run is read.
  rowCount_ = 0;
  // A catalog that counts its rows' extents reads only the first two inline pairs with the
  // row: SQLite works out every column a query names for every row, and most rows have two
  // extents or fewer (NTFS gives a resident file two). The few rows with more get their
  // other pairs from a second query.
  constexpr int kRowPairs = 2;
  const auto countAt = std::find(kinds_.begin(), kinds_.end(), Column::kNumDataExts);
  const bool counted = countAt != kinds_.end();
  const int pairsAt = 5 + static_cast<int>(kinds_.size());  // column of ext0_start
  const size_t valueCount = static_cast<size_t>(pairsAt - 1 + 2 * kNodeInlineExtents);
  if (!select_) {
    SqlSelect query;
    query.from("nodes");
    for (const char* c : {"name", "pid", "is_dir", "num_children", "data_size"})
      query.addColumn(c);
    for (const std::string& c : columns_) query.addColumn(c.c_str());
    const std::vector<ColumnSpec> pairColumns = inline_extent_columns();
    for (size_t i = 0; i < pairColumns.size() && (!counted || i < 2 * kRowPairs); ++i)
      query.addColumn(pairColumns[i].name.c_str());
    query.addColumn("id");
    query.where("id >= ? AND id <= ?").orderBy("id", SqlSelect::kAscending);
    if (prepare(query.str().c_str(), &select_, true) != SQLITE_OK) {
      log_sqlite((name_ + "::node_info").c_str(), 1);
      return status::kDatabase;
    }
  }
  const int columns = sqlite3_column_count(select_);
  sqlite3_bind_int64(select_, 1, first);
  sqlite3_bind_int64(select_, 2, last);
  std::vector<std::pair<size_t, int>> more;  // slot, pairs: rows with more pairs than read
  int step;
  while ((step = sqlite3_step(select_)) == SQLITE_ROW) {
    if (rowCount_ == rows_.size()) rows_.emplace_back();
    const size_t slot = rowCount_++;
    Row& row = rows_[slot];
    row.id = sqlite3_column_int64(select_, columns - 1);
    const unsigned char* name = sqlite3_column_text(select_, 0);
    if (name)
      row.name.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(sqlite3_column_bytes(select_, 0)));
    else
      row.name.clear();
    // A folder's data_size and a file's num_children are never looked at by node_info: they
    // stay zero instead of costing a column call each.
    auto readBase = [&](int end) {
      int64_t* v = row.values.data();
      v[0] = sqlite3_column_int64(select_, 1);
      v[1] = sqlite3_column_int64(select_, 2);
      const bool dir = static_cast<int>(v[1]) != 0;  // as node_info converts it
      v[2] = dir ? sqlite3_column_int64(select_, 3) : 0;
      v[3] = dir ? 0 : sqlite3_column_int64(select_, 4);
      for (int c = 5; c < end; ++c) v[c - 1] = sqlite3_column_int64(select_, c);
    };
    if (counted) {
      row.values.resize(valueCount);
      readBase(pairsAt);
      // The count as node_info converts it; the pairs past it stay zero, as node_info never
      // looks at them.
      const int32_t count = static_cast<int32_t>(row.values[4 + static_cast<size_t>(countAt - kinds_.begin())]);
      const int pairs = std::clamp<int32_t>(count, 0, kNodeInlineExtents);
      std::fill(row.values.begin() + (pairsAt - 1), row.values.end(), 0);
      for (int c = pairsAt; c < pairsAt + 2 * std::min(pairs, kRowPairs); ++c)
        row.values[static_cast<size_t>(c - 1)] = sqlite3_column_int64(select_, c);
      if (pairs > kRowPairs) more.emplace_back(slot, pairs);
    } else {
      row.values.resize(static_cast<size_t>(columns - 2));
      readBase(columns - 1);
    }
  }
  sqlite3_reset(select_);
  if (step != SQLITE_DONE) {
    log_sqlite((name_ + "::node_info").c_str(), 2);
    return status::kDatabase;
  }
  if (more.empty()) return 0;
  if (!more_select_) {
    SqlSelect query;
    query.from("nodes");
    const std::vector<ColumnSpec> pairColumns = inline_extent_columns();
    for (size_t i = 2 * kRowPairs; i < pairColumns.size(); ++i) query.addColumn(pairColumns[i].name.c_str());
    query.where("id = ?");
    if (prepare(query.str().c_str(), &more_select_, true) != SQLITE_OK) {
      log_sqlite((name_ + "::node_info").c_str(), 3);
      return status::kDatabase;
    }
  }
  for (const auto& [slot, pairs] : more) {
    Row& row = rows_[slot];
    sqlite3_bind_int64(more_select_, 1, row.id);
    step = sqlite3_step(more_select_);
    if (step == SQLITE_ROW)
      for (int c = 0; c < 2 * (pairs - kRowPairs); ++c)
        row.values[static_cast<size_t>(pairsAt - 1 + 2 * kRowPairs + c)] = sqlite3_column_int64(more_select_, c);
    sqlite3_reset(more_select_);
    if (step != SQLITE_ROW) {
      log_sqlite((name_ + "::node_info").c_str(), 4);
      return status::kDatabase;
    }
  }
  return 0;
}

const ScannerCatDB::Row* ScannerCatDB::rowOf_(int64_t keynum) const {
  if (rowCount_ == 0) return nullptr;
  // A run's ids follow each other without holes as a rule: the row is where its distance
  // from the first puts it, and the search is left for a run with holes.
  const int64_t first = rows_[0].id;
  // Worked out unsigned: ids of a damaged catalog may lie far apart.
  const uint64_t distance = static_cast<uint64_t>(keynum) - static_cast<uint64_t>(first);
  if (keynum >= first && distance < rowCount_ && rows_[distance].id == keynum) return &rows_[distance];
  const auto end = rows_.begin() + static_cast<ptrdiff_t>(rowCount_);
  const auto it = std::lower_bound(rows_.begin(), end, keynum, [](const Row& r, int64_t k) { return r.id < k; });
  return it != end && it->id == keynum ? &*it : nullptr;
}

int ScannerCatDB::node_info(int64_t keynum, NodeInfo* out, int which) {
  auto op = [this] { return name_ + "::node_info"; };
  if (!out) return status::kNoScan;
  int rc = ensure_reading();
  if (rc != 0) return rc;
  int state = 0;
  const int selected = get_selection(keynum, &state);
  if (selected != 0)
    log_error("%s: Can't get selection for keynum %lld", op().c_str(), static_cast<long long>(keynum));
  if (which == FS_INFO_SELECTION_ONLY) {
    out->flags = (out->flags & ~NodeFlags::kSelectionMask) |
                 (static_cast<uint32_t>(state) & NodeFlags::kSelectionMask);
    return selected;
  }
  // Rows between two close children of an announced listing are few: a run of them is read
  // with one query instead of one query each. Runs are bounded in length.
  constexpr int64_t kRowGap = 4;
  constexpr int64_t kMaxRun = 512;
  const Row* row = nullptr;
  // The listing asks in its order; one it skipped moves the place on.
  for (int k = expectedAt_; expected_ && k < expectedCount_ && k < expectedAt_ + 4; ++k)
    if (expected_[k] == keynum) {
      expectedAt_ = k;
      break;
    }
  if (expected_ && expectedAt_ < expectedCount_ && expected_[expectedAt_] == keynum) {
    row = rowOf_(keynum);
    if (!row) {
      int last = expectedAt_;
      while (last + 1 < expectedCount_ && expected_[last + 1] > expected_[last] &&
             expected_[last + 1] - expected_[last] <= kRowGap && expected_[last + 1] - keynum < kMaxRun)
        ++last;
      // A failed run leaves the row to be read on its own below.
      if (readRows_(keynum, expected_[last]) == 0) row = rowOf_(keynum);
    }
    ++expectedAt_;
  }
  if (!row) {
    rc = readRows_(keynum, keynum);
    if (rc != 0) return rc;
    row = rowOf_(keynum);
    if (!row) {
      log_error("%s: keynum %lld not found", op().c_str(), static_cast<long long>(keynum));
      return status::kNoScan;
    }
  }
  const std::vector<int64_t>& v = row->values;  // pid, is_dir, num_children, data_size, ...
  nodeinfo_clear(out);
  const Keyref ref = Keyref::fromValue(fs_keyref_base(fs_) | keynum);
  out->key = ref.key;
  out->subkey = ref.subkey;
  out->id = keynum;
  out->parent_id = v[0];
  nodeinfo_set_name(out, row->name.c_str());
  // The int conversions are those of sqlite3_column_int.
  const bool dir = static_cast<int>(v[1]) != 0;
  uint32_t flags = static_cast<uint32_t>(state) & NodeFlags::kSelectionMask;
  if (dir) {
    flags |= NodeFlags::kFolder;
    out->child_count = static_cast<int>(v[2]);
  } else {
    out->data_size = v[3];
  }
  size_t col = 4;
  for (const Column kind : kinds_) {
    const int64_t value = v[col++];
    switch (kind) {
      case Column::kDateCreated: out->ctime = value; break;
      case Column::kDateModified: out->mtime = value; break;
      case Column::kHidden: if (value) flags |= NodeFlags::kHidden; break;
      case Column::kDeleted: if (value) flags |= NodeFlags::kDeleted; break;
      case Column::kFlags:
        flags |= static_cast<uint32_t>(value) & (NodeFlags::kHidden | NodeFlags::kDeleted |
                                                 NodeFlags::kCompressed | NodeFlags::kSparse);
        break;
      case Column::kNumDataExts: out->num_data_extents = static_cast<int32_t>(value); break;
      case Column::kNumRsrcExts: out->num_rsrc_extents = static_cast<int32_t>(value); break;
      case Column::kRsrcSize: if (!dir) out->rsrc_size = static_cast<int32_t>(value); break;
      case Column::kHfsType: out->hfs_type = static_cast<uint32_t>(value); break;
      case Column::kHfsCreator: out->hfs_creator = static_cast<uint32_t>(value); break;
      case Column::kOther: break;
    }
  }
  for (int i = 0; i < kNodeInlineExtents && i < out->num_data_extents; ++i) {
    const int64_t start = v[col + 2 * static_cast<size_t>(i)];
    const int64_t length = v[col + 2 * static_cast<size_t>(i) + 1];
    MediaExtent& e = out->data_extents[i];
    e.w0 = static_cast<uint32_t>(static_cast<uint64_t>(start));
    e.w1 = static_cast<uint32_t>(static_cast<uint64_t>(start) >> 32);
    e.length = static_cast<uint64_t>(length);
  }
  out->flags = flags;
  if (out->num_rsrc_extents > 0) {
    std::vector<MediaExtent> rsrc;
    if (get_extents(keynum, FS_FORK_RSRC, &rsrc) == 0)
      for (size_t i = 0; i < rsrc.size() && i < static_cast<size_t>(kNodeInlineExtents); ++i)
        out->rsrc_extents[i] = rsrc[i];
  }
  return 0;
}

}  // namespace tl
