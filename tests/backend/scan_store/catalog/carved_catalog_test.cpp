#include "backend/scan_store/catalog/carved_catalog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/scan_store/fs_context.h"
#include "common/dynarray.h"
#include "common/storage.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

constexpr int64_t kRoot = 1;

int cbrNodeInfo(FsContext* fs, int32_t key, int32_t keynum, NodeInfo* info, int detail) {
  return static_cast<CbrDB*>(fs->fs_object)->node_info(keyref_keynum(key, keynum), info, detail);
}

int cbrChildren(FsContext* fs, int32_t key, int32_t keynum, DynArray* out) {
  return static_cast<CbrDB*>(fs->fs_object)->get_children(keyref_keynum(key, keynum), out);
}

// A zero-filled reconstructed-files context over a folder, its catalog attached.
struct CbrFs {
  explicit CbrFs(const std::string& folder) {
    fs = static_cast<FsContext*>(calloc(1, sizeof(FsContext)));
    fs->storage = storage_new(nullptr, folder.c_str());
    fs->root_id = kRoot;
    fs->fs_type = FS_TYPE_CBR;
    fs->index = 1;
    fs->ops.node_info = cbrNodeInfo;
    fs->ops.children = cbrChildren;
    cat = std::make_unique<CbrDB>(fs);
    fs->fs_object = cat.get();
  }
  ~CbrFs() {
    cat.reset();
    storage_free(&fs->storage);
    free(fs);
  }
  FsContext* fs = nullptr;
  std::unique_ptr<CbrDB> cat;
};

// One column of one row, read through a connection of its own after the catalog closed.
struct Row {
  std::optional<int64_t> pid, is_dir, num_children, flags, hfs_type, hfs_creator;
  std::string name;
};

std::optional<int64_t> column(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt, i);
}

std::vector<int64_t> ids(const std::string& path) {
  sqlite3* db = nullptr;
  std::vector<int64_t> out;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM nodes ORDER BY id;", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::optional<Row> row(const std::string& path, int64_t id) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name,pid,is_dir,num_children,flags,hfs_type,hfs_creator FROM nodes "
                     "WHERE id = ?;",
                     -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, id);
  std::optional<Row> out;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    Row r;
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    r.name = name ? name : "";
    r.pid = column(stmt, 1);
    r.is_dir = column(stmt, 2);
    r.num_children = column(stmt, 3);
    r.flags = column(stmt, 4);
    r.hfs_type = column(stmt, 5);
    r.hfs_creator = column(stmt, 6);
    out = r;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

class CbrDBTest : public testing::Test {
 protected:
  std::string dbPath() const { return (dir_ / "cat.db").string(); }
  TempDir dir_;
  CbrFs cbr_{dir_.str()};
};

TEST_F(CbrDBTest, NewCatalogHoldsTheRootOnce) {
  ASSERT_EQ(cbr_.cat->ensure_writing(), 0);
  ASSERT_EQ(cbr_.cat->close(), 0);
  ASSERT_EQ(cbr_.cat->ensure_writing(), 0);
  ASSERT_EQ(cbr_.cat->close(), 0);
  EXPECT_EQ(ids(dbPath()), std::vector<int64_t>{kRoot});
  const auto root = row(dbPath(), kRoot);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "");
  EXPECT_EQ(root->pid, 0);
  EXPECT_EQ(root->is_dir, 1);
  EXPECT_EQ(root->num_children, 0);
}

TEST_F(CbrDBTest, StoredFlagsAndTypeCodes) {
  struct Case {
    bool complete, damaged;
    uint32_t type, creator;
    std::optional<int64_t> flags, storedType, storedCreator;
  };
  const uint32_t abcd = 0x41424344;
  const Case cases[] = {
      {true, true, 0, 0, 1, std::nullopt, std::nullopt},
      {false, true, 0, abcd, 2, 0, abcd},
      {false, false, 0xFFFFFFFF, 1, std::nullopt, 0xFFFFFFFFll, 1},
      {true, false, abcd, 0, 1, abcd, 0},
  };
  ASSERT_EQ(cbr_.cat->ensure_writing(), 0);
  int64_t id = 10;
  for (const Case& c : cases)
    ASSERT_EQ(cbr_.cat->write_node("f", id++, kRoot, c.complete, c.damaged, 0, 1, 0, c.type,
                                   c.creator),
              0);
  ASSERT_EQ(cbr_.cat->close(), 0);
  id = 10;
  for (const Case& c : cases) {
    const auto r = row(dbPath(), id++);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flags, c.flags) << id;
    EXPECT_EQ(r->hfs_type, c.storedType) << id;
    EXPECT_EQ(r->hfs_creator, c.storedCreator) << id;
    EXPECT_EQ(r->is_dir, 0);
    EXPECT_EQ(r->num_children, std::nullopt);
  }
}

TEST_F(CbrDBTest, NodeInformation) {
  ASSERT_EQ(cbr_.cat->ensure_writing(), 0);
  ASSERT_EQ(cbr_.cat->write_folder("JPEG", 2, kRoot), 0);
  ASSERT_EQ(cbr_.cat->write_node("0001.jpg", 3, 2, true, false, 1048576, 4096, 1700000000,
                                 0x4A504547, 0x3842494D),
            0);
  ASSERT_EQ(cbr_.cat->write_folder(std::string(300, 'n').c_str(), 4, kRoot), 0);
  ASSERT_EQ(cbr_.cat->close(), 0);

  NodeInfo file;
  ASSERT_EQ(cbr_.cat->node_info(3, &file, FS_INFO_FULL), 0);
  EXPECT_EQ((Keyref{file.key, file.subkey}.value()), 3 | fs_keyref_base(cbr_.fs));
  EXPECT_EQ(file.id, 3);
  EXPECT_EQ(file.parent_id, 2);
  EXPECT_STREQ(file.name, "0001.jpg");
  EXPECT_EQ(file.flags & NodeFlags::kFolder, 0u);
  EXPECT_EQ(file.mtime, 1700000000);
  EXPECT_EQ(file.ctime, 1700000000);
  EXPECT_EQ(file.data_size, 4096);
  EXPECT_EQ(file.hfs_type, 0x4A504547u);
  EXPECT_EQ(file.hfs_creator, 0x3842494Du);
  ASSERT_EQ(file.num_data_extents, 1);
  EXPECT_EQ(file.data_extents[0].value(), 1048576u);
  EXPECT_EQ(file.data_extents[0].length, 4096u);

  NodeInfo folder;
  ASSERT_EQ(cbr_.cat->node_info(2, &folder, FS_INFO_FULL), 0);
  EXPECT_NE(folder.flags & NodeFlags::kFolder, 0u);
  EXPECT_EQ(folder.num_data_extents, 0);
  EXPECT_GT(folder.mtime, 0);

  NodeInfo longName;
  ASSERT_EQ(cbr_.cat->node_info(4, &longName, FS_INFO_FULL), 0);
  EXPECT_EQ(std::string(longName.name), std::string(255, 'n'));

  NodeInfo missing;
  EXPECT_EQ(cbr_.cat->node_info(99, &missing, FS_INFO_FULL), -12);
}

class CbrDeleteTest : public CbrDBTest {
 protected:
  // root
  //   A/        B/ (a second file keeps it)
  //     A1/       b1 (20), b2 (21)
  //       a (10)
  //   c (30)
  void SetUp() override {
    CbrDB& cat = *cbr_.cat;
    ASSERT_EQ(cat.ensure_writing(), 0);
    ASSERT_EQ(cat.write_folder("A", 2, kRoot), 0);
    ASSERT_EQ(cat.write_folder("A1", 3, 2), 0);
    ASSERT_EQ(cat.write_node("a", 10, 3, true, false, 512, 10, 0, 0, 0), 0);
    ASSERT_EQ(cat.write_folder("B", 4, kRoot), 0);
    ASSERT_EQ(cat.write_node("b1", 20, 4, true, false, 1024, 10, 0, 0, 0), 0);
    ASSERT_EQ(cat.write_node("b2", 21, 4, true, false, 2048, 10, 0, 0, 0), 0);
    ASSERT_EQ(cat.write_node("c", 30, kRoot, true, false, 4096, 10, 0, 0, 0), 0);
    ASSERT_EQ(cat.update_num_children(), 0);
    ASSERT_EQ(cat.ensure_reading(), 0);
  }
};

TEST_F(CbrDeleteTest, EmptiedFoldersGoLevelByLevel) {
  struct Case {
    const char* what;
    std::vector<int64_t> deleted;
    std::vector<int64_t> left;
  };
  const Case cases[] = {
      {"nothing", {}, {kRoot, 2, 3, 4, 10, 20, 21, 30}},
      {"a folder keeps other files", {20}, {kRoot, 2, 3, 4, 10, 21, 30}},
      {"folder and its parent", {10}, {kRoot, 4, 20, 21, 30}},
      {"unknown ids", {777, -5}, {kRoot, 2, 3, 4, 10, 20, 21, 30}},
      {"many at once", {10, 20, 21}, {kRoot, 30}},
  };
  ASSERT_EQ(cbr_.cat->close(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    CbrFs cbr(dir.str());
    std::filesystem::copy_file(dbPath(), dir / "cat.db");
    ASSERT_EQ(cbr.cat->delete_keynums(c.deleted), 0);
    ASSERT_EQ(cbr.cat->close(), 0);
    EXPECT_EQ(ids((dir / "cat.db").string()), c.left);
  }
}

TEST_F(CbrDeleteTest, CachesFollowDeletedFolders) {
  CbrDB& cat = *cbr_.cat;
  ASSERT_EQ(cat.delete_keynums({10}), 0);
  // Folders went: the caches were rebuilt and no longer list A.
  DynArray* children = dynarray_new(0, 0);
  ASSERT_EQ(cat.get_children(kRoot, children), 0);
  std::vector<std::string> names;
  for (int32_t i = 0; i < children->count; ++i)
    names.push_back(static_cast<NodeInfo*>(children->data)[i].name);
  dynarray_free(children);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "c"}));
  EXPECT_EQ(cat.totals().files, 3u);
  EXPECT_EQ(cat.totals().folders, 2u);  // the root and B

  // A file whose folder keeps others: nothing is rebuilt, and the deleted file drops out of
  // the listing because its information is gone.
  ASSERT_EQ(cat.delete_keynums({20}), 0);
  children = dynarray_new(0, 0);
  ASSERT_EQ(cat.get_children(4, children), 0);
  ASSERT_EQ(children->count, 1);
  EXPECT_STREQ(static_cast<NodeInfo*>(children->data)[0].name, "b2");
  dynarray_free(children);
}

TEST_F(CbrDeleteTest, DeletingEveryFileLeavesAReadableCatalog) {
  CbrDB& cat = *cbr_.cat;
  ASSERT_EQ(cat.delete_keynums({10, 20, 21, 30}), 0);
  DynArray* children = dynarray_new(0, 0);
  EXPECT_EQ(cat.get_children(kRoot, children), 0);
  EXPECT_EQ(children->count, 0);
  dynarray_free(children);
  EXPECT_EQ(cat.totals().files, 0u);
}

TEST_F(CbrDeleteTest, ManyIdsInOneCall) {
  CbrDB& cat = *cbr_.cat;
  std::vector<int64_t> many;
  for (int64_t i = 1000; i < 3000; ++i) many.push_back(i);
  many.push_back(30);
  many.push_back(21);
  ASSERT_EQ(cat.delete_keynums(many), 0);
  ASSERT_EQ(cat.close(), 0);
  EXPECT_EQ(ids(dbPath()), (std::vector<int64_t>{kRoot, 2, 3, 4, 10, 20}));
}

}  // namespace
