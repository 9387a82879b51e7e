#pragma once
// The catalog of a scanner that builds its own tree (FAT, exFAT, MFS): table nodes with the
// base columns, the scanner's own integer columns and the eight inline extent pairs, rows
// written through two kept insert statements (one for the rows with more than two extents)
// and read back into NodeInfo records through one kept query (and a second for the rows with
// more than two inline extents). The subclasses
// only name their columns and how their flags map.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/media/extent_reader.h"
#include "backend/scan_store/catalog/catdb.h"

namespace tl {

// The values of one row; the columns a catalog does not have are ignored.
struct NodeRow {
  std::string name;
  int64_t fs_id = 0;
  int64_t fs_pid = 0;
  // The parent's row when the writer knows it (written before this one), else 0: the
  // catalog then finds it from fs_pid when it is finished.
  int64_t pid = 0;
  bool is_dir = false;
  int64_t data_size = 0;
  int64_t rsrc_size = 0;
  int64_t date_created = 0;   // 0 or less: stored as NULL
  int64_t date_modified = 0;
  bool hidden = false;
  bool deleted = false;
  bool compressed = false;  // NTFS: data stored compressed, or with sparse runs
  bool sparse = false;
  uint32_t type = 0;
  uint32_t creator = 0;
  // Medium offsets, or the extent kinds of the extent reader: the inline pairs keep an
  // extent's raw first 64 bits (kind included) and its length field.
  std::vector<MediaExtent> data_extents;
  std::vector<MediaExtent> rsrc_extents;
};

class ScannerCatDB : public CatDB {
public:
  // name: the operation name of its messages ("FatDB"); columns: the extra integer columns
  // in table order (before the inline extent pairs).
  ScannerCatDB(FsContext* fs, const char* name, std::vector<std::string> columns);
  ~ScannerCatDB() override;

  int node_info(int64_t keynum, NodeInfo* out, int which) override;
  // Within a listing, the rows of each run of close keynums are read with one query.
  void expect_nodes(const int64_t* keynums, int count) override;
  // Final: a new scratch catalog takes its tables from schema_sql instead.
  int create_schema(int mode) final;
  bool schema_sql(std::string* out) final;
  std::vector<ColumnSpec> extra_columns() final;

  // Inserts the row (opening the catalog for writing when needed): 0, -40 after a log line.
  int write_node(const NodeRow& row);
  // The synthetic root folder that every volume folder hangs below, written once per catalog,
  // then a volume's folder below it; both stamped with the scan's start. 0, or what the
  // write returned after a log line.
  int write_volume_folder(const std::string& name, int64_t root_fs_id, int64_t root_keynum,
                          int64_t folder_fs_id, int64_t time);
  // The id of the last row written.
  int64_t last_row_id() const { return last_row_; }

protected:
  bool has(const char* column) const;

private:
  // What each extra column holds, worked out once from its name.
  enum class Column { kDateCreated, kDateModified, kHidden, kDeleted, kFlags, kNumDataExts,
                      kNumRsrcExts, kRsrcSize, kHfsType, kHfsCreator, kOther };

  // One row of table nodes as node_info reads it: its name, and its integer columns in the
  // query's order after the name (pid, is_dir, num_children, data_size, the extra columns,
  // the inline pairs).
  struct Row {
    int64_t id = 0;
    std::string name;
    std::vector<int64_t> values;
  };
  // Reads the rows with ids in [first, last] into rows_: 0, -40 after a log line (rows_ then
  // holds the rows read before the failure).
  int readRows_(int64_t first, int64_t last);
  const Row* rowOf_(int64_t keynum) const;

  std::string name_;
  std::vector<std::string> columns_;
  std::vector<Column> kinds_;
  // The insert of a row with all eight inline pairs, and that of a row with few extents,
  // which names only the first kShortPairs pairs (the table gives the others NULL): SQLite
  // moves and checks every value a statement names, and most rows have two extents or fewer.
  static constexpr int kShortPairs = 2;
  sqlite3_stmt* insert_[2] = {nullptr, nullptr};  // all pairs, the first kShortPairs
  // What each integer parameter of an insert holds (a binding outlives the step and the
  // reset): a row binds only the values that differ from the last row's, which saves most
  // of a row's binds, as consecutive rows mostly share their flags, counts and empty pairs.
  struct Bound {
    bool known = false;  // false: unknown, bind whatever comes
    bool null = false;
    int64_t value = 0;
  };
  std::vector<Bound> bound_[2];
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* more_select_ = nullptr;  // a row's inline pairs after the second
  std::vector<Row> rows_;  // slots; the first rowCount_ hold the last read, ascending ids
  size_t rowCount_ = 0;
  const int64_t* expected_ = nullptr;
  int expectedCount_ = 0;
  int expectedAt_ = 0;
  int64_t last_row_ = 0;
};

}  // namespace tl
