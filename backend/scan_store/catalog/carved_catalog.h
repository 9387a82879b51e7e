#pragma once
// CbrDB: the catalog of reconstructed files.
//
// A deep scan rebuilds files from recognised contents; each one is a single contiguous run
// of the media, filed into folders the deep scan makes up (by file type). The catalog keeps
// all of CatDB's machinery (modes, caches, selection, recovery) but has a table of its own:
// no file-system identifiers and no extents table, a file's data is its start offset and
// size.
//
// The deep scan writes folders and files (the catalog must already be open for writing;
// these calls do not switch modes), the cross-reference of carved files deletes files that
// a file system also found, and the front end reads nodes through node_info.
#include <cstdint>
#include <vector>

#include "backend/scan_store/catalog/catdb.h"

namespace tl {
class CbrCrossRefFS;
}

// Stored flags of a file.
constexpr int kCbrFlagComplete = 1;
constexpr int kCbrFlagDamaged = 2;

class CbrDB : public CatDB {
 public:
  explicit CbrDB(FsContext* fs);
  ~CbrDB() override;

  int node_info(int64_t keynum, NodeInfo* out, int mode) override;
  // Mode 2: creates table nodes and, in an empty table, the root folder.
  int create_schema(int mode) override;

  // 0 or -40.
  int write_folder(const char* name, int64_t id, int64_t pid);
  // flags: 1 when complete, else 2 when damaged, else NULL; HFS codes NULL when both are 0.
  int write_node(const char* name, int64_t id, int64_t pid, bool complete, bool damaged,
                 int64_t start, int64_t size, int64_t date, uint32_t hfs_type,
                 uint32_t hfs_creator);
  // Deletes the files and then every folder that became empty, level by level; the caches
  // are rebuilt when a folder went. 0, or the failing step's status.
  int delete_keynums(const std::vector<int64_t>& ids);

  // The cross-reference that other catalogs of the scan feed (not owned; null when none).
  void set_crossref(tl::CbrCrossRefFS* crossref) { crossref_ = crossref; }
  tl::CbrCrossRefFS* crossref() const { return crossref_; }

 private:
  sqlite3_stmt* write_node_stmt_ = nullptr;
  sqlite3_stmt* write_folder_stmt_ = nullptr;
  sqlite3_stmt* node_info_stmt_ = nullptr;
  tl::CbrCrossRefFS* crossref_ = nullptr;
};
