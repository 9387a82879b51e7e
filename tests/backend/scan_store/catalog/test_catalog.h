#pragma once
// A small scanner catalog for the catalog tests: table nodes with the eight inline extent
// pairs and an extent count, rows written through a kept insert statement, NodeInfo records
// filled from the rows, and a file-system context whose node operations reach it.
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/scan_store/catalog/catalog_selection.h"
#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/fs_context.h"
#include "common/dynarray.h"
#include "common/storage.h"

namespace catalog_test {

class TestCat : public CatDB {
 public:
  explicit TestCat(FsContext* fs, bool extraColumns = true) : CatDB(fs), extra_(extraColumns) {}
  ~TestCat() override { close(); }

  std::vector<ColumnSpec> extra_columns() override {
    if (!extra_) return {};
    std::vector<ColumnSpec> columns = inline_extent_columns();
    columns.push_back({"num_ext", ColumnSpec::kInteger, 0, false});
    return columns;
  }

  bool schema_sql(std::string* out) override { return tables_sql(out); }

  int create_schema(int mode) override {
    if (mode != kModeWriting) return 0;
    int rc = create_nodes_table();
    return rc != 0 ? rc : create_extents_table();
  }

  // One row; the first eight extents inline, the rest in table extents.
  int add_node(int64_t id, std::optional<int64_t> pid, const std::string& name, bool dir,
               int64_t size, const std::vector<MediaExtent>& extents = {}) {
    int rc = ensure_writing();
    if (rc != 0) return rc;
    if (!insert_ &&
        prepare("INSERT INTO nodes (id, pid, name, is_dir, data_size, num_ext, ext0_start, "
                "ext0_len, ext1_start, ext1_len, ext2_start, ext2_len, ext3_start, ext3_len, "
                "ext4_start, ext4_len, ext5_start, ext5_len, ext6_start, ext6_len, ext7_start, "
                "ext7_len) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?);",
                &insert_, true) != SQLITE_OK)
      return -40;
    sqlite3_bind_int64(insert_, 1, id);
    if (pid)
      sqlite3_bind_int64(insert_, 2, *pid);
    else
      sqlite3_bind_null(insert_, 2);
    sqlite3_bind_text(insert_, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert_, 4, dir ? 1 : 0);
    sqlite3_bind_int64(insert_, 5, size);
    sqlite3_bind_int(insert_, 6, static_cast<int>(extents.size()));
    // Each extent's two words with its kind, as the scan store keeps them.
    for (size_t i = 0; i < extents.size() && i < 8; ++i) {
      sqlite3_bind_int64(insert_, static_cast<int>(7 + 2 * i),
                         static_cast<int64_t>((uint64_t{extents[i].w1} << 32) | extents[i].w0));
      sqlite3_bind_int64(insert_, static_cast<int>(8 + 2 * i),
                         static_cast<int64_t>(extents[i].length));
    }
    const int step = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    if (step != SQLITE_DONE) return -40;
    if (extents.size() > 8)
      return add_extents(id, 0, std::vector<MediaExtent>(extents.begin() + 8, extents.end()));
    return 0;
  }

  int node_info(int64_t keynum, NodeInfo* out, int mode) override {
    int rc = ensure_reading();
    if (rc != 0) return rc;
    nodeinfo_clear(out);
    int state = 0;
    get_selection(keynum, &state);
    if (mode == FS_INFO_SELECTION_ONLY) {
      out->flags = static_cast<uint32_t>(state);
      return 0;
    }
    if (!select_ &&
        prepare("SELECT name, pid, is_dir, data_size, num_children, num_ext, ext0_start, "
                "ext0_len, ext1_start, ext1_len, ext2_start, ext2_len, ext3_start, ext3_len, "
                "ext4_start, ext4_len, ext5_start, ext5_len, ext6_start, ext6_len, ext7_start, "
                "ext7_len FROM nodes WHERE id = ?;",
                &select_, true) != SQLITE_OK)
      return -40;
    sqlite3_bind_int64(select_, 1, keynum);
    rc = -12;
    if (sqlite3_step(select_) == SQLITE_ROW) {
      const Keyref ref = keyref_for_node(0, 0, 0, keynum);
      out->key = ref.key;
      out->subkey = ref.subkey;
      out->id = keynum;
      nodeinfo_set_name(out, reinterpret_cast<const char*>(sqlite3_column_text(select_, 0)));
      out->parent_id = sqlite3_column_int64(select_, 1);
      out->flags = static_cast<uint32_t>(state) |
                   (sqlite3_column_int(select_, 2) ? NodeFlags::kFolder : 0u);
      out->data_size = sqlite3_column_int64(select_, 3);
      out->child_count = sqlite3_column_int(select_, 4);
      out->num_data_extents = sqlite3_column_int(select_, 5);
      for (int i = 0; i < 8 && i < out->num_data_extents; ++i) {
        const uint64_t words = static_cast<uint64_t>(sqlite3_column_int64(select_, 6 + 2 * i));
        MediaExtent& e = out->data_extents[i];
        e.w0 = static_cast<uint32_t>(words);
        e.w1 = static_cast<uint32_t>(words >> 32);
        e.length = static_cast<uint64_t>(sqlite3_column_int64(select_, 7 + 2 * i));
      }
      rc = 0;
    }
    sqlite3_reset(select_);
    return rc;
  }

 private:
  bool extra_;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

// Node operations of the test context: answered by the catalog in fs_object.
inline int testNodeInfo(FsContext* fs, int32_t key, int32_t keynum, NodeInfo* info, int detail) {
  return static_cast<TestCat*>(fs->fs_object)->node_info(keyref_keynum(key, keynum), info, detail);
}

inline DynArray* testExtents(FsContext* fs, int32_t key, int32_t keynum, int fork) {
  auto* cat = static_cast<TestCat*>(fs->fs_object);
  NodeInfo info;
  const int64_t kn = keyref_keynum(key, keynum);
  if (fork != 0 || cat->node_info(kn, &info, FS_INFO_FULL) != 0) return nullptr;
  std::vector<MediaExtent> all(info.data_extents,
                               info.data_extents + std::min(info.num_data_extents, 8));
  if (info.num_data_extents > 8 && cat->get_extents(kn, 0, &all) != 0) return nullptr;
  DynArray* out = dynarray_new(0, 0);
  out->elem_size = sizeof(MediaExtent);
  if (!all.empty()) dynarray_append(out, all.data(), static_cast<int32_t>(all.size()));
  return out;
}

// A zero-filled context over a storage folder, its catalog attached.
struct TestFs {
  explicit TestFs(const std::string& folder, int64_t rootId = 1, bool extraColumns = true) {
    fs = static_cast<FsContext*>(calloc(1, sizeof(FsContext)));
    fs->storage = storage_new(nullptr, folder.c_str());
    fs->root_id = rootId;
    fs->ops.node_info = testNodeInfo;
    fs->ops.extents = testExtents;
    cat = std::make_unique<TestCat>(fs, extraColumns);
    fs->fs_object = cat.get();
  }
  ~TestFs() {
    cat.reset();
    storage_free(&fs->storage);
    free(fs);
  }
  TestFs(const TestFs&) = delete;
  TestFs& operator=(const TestFs&) = delete;

  FsContext* fs = nullptr;
  std::unique_ptr<TestCat> cat;
};

// A selection path: the node, then its ancestors nearest first, then the end entry.
struct SelPath {
  explicit SelPath(const std::vector<int64_t>& nodes, bool terminated = true) {
    array = dynarray_new(0, 0);
    array->elem_size = sizeof(SelPathEntry);
    for (int64_t kn : nodes) {
      SelPathEntry e{static_cast<int32_t>(static_cast<uint32_t>(kn)),
                     static_cast<int32_t>((kn >> 32) & 0xff)};
      dynarray_push(array, &e);
    }
    if (terminated) {
      SelPathEntry end{kSelPathEndKey, kSelPathEndHigh};
      dynarray_push(array, &end);
    }
  }
  ~SelPath() { dynarray_free(array); }
  SelPath(const SelPath&) = delete;
  SelPath& operator=(const SelPath&) = delete;
  DynArray* array = nullptr;
};

}  // namespace catalog_test
