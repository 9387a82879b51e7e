#include "backend/filesystems/hfs/hfs_postprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/scan_store/node.h"
#include "common/error_list.h"
#include "tests/backend/filesystems/hfs/hfs_catalog_builder.h"
#include "tests/support/test_support.h"

namespace {

using namespace hfs_test;

struct Child {
  int64_t keynum;
  NodeInfo info;
};

std::vector<Child> children(HfsFsContext* ctx, int64_t keynum) {
  std::vector<NodeInfo> infos;
  EXPECT_EQ(cat_children_info(ctx, keynum, &infos), 0);
  std::vector<Child> out;
  for (const NodeInfo& i : infos) out.push_back({keyref_keynum(i.key, i.subkey), i});
  return out;
}

std::vector<std::string> names(const std::vector<Child>& list) {
  std::vector<std::string> out;
  for (const Child& c : list) out.push_back(c.info.name);
  std::sort(out.begin(), out.end());
  return out;
}

const Child* byName(const std::vector<Child>& list, const std::string& name) {
  for (const Child& c : list)
    if (name == c.info.name) return &c;
  return nullptr;
}

// The synthetic catalog: folders, files, thread records, true duplicates, id clashes,
// orphans, hard-link inodes and a directory hard link.
std::vector<Item> catalogItems() {
  std::vector<Item> items = {
      folder(2, 1, "Macintosh HD"),
      folder(16, 2, "Users"),
      folder(17, 16, "Docs"),
      file(20, 17, "a.txt"),
      file(20, 17, "a.txt"),           // a true duplicate
      file(21, 17, "b.txt"),
      file(21, 17, "c.txt"),           // same id, another name: renumbered
      folder(22, 2, "Clash"),
      file(22, 2, "clash.bin"),        // a file sharing a folder's id: the file moves
      file(30, 99, "o1"), file(31, 99, "o2"), file(32, 99, "o3"),   // one missing parent
      file(40, 100, "lone1"), file(41, 101, "lone2"), file(42, 102, "lone3"),
      file(50, 60, "t.txt"),           // parent known only from a thread record
      file(51, 61, "u.txt"),           // parent's thread names a missing parent too
      file(70, 70, "self"),            // its own parent
      folder(18, 2, "HFS+ Private Data"),
      file(19, 18, "iNode123", 5000),
      file(23, 17, "hl", 0),
      file(24, 17, "hl2", 7),
      folder(25, 2, ".HFS+ Private Directory Data"),
      folder(26, 25, "dir_777"),
      file(27, 26, "inner.txt"),
      folder(28, 26, "sub"),
      file(29, 28, "deep.txt"),
      file(35, 16, "dlink", 0),
      file(0xFFFFFFF5LL, 2, "high"),   // never raises the biggest id
  };
  for (Item& i : items) {
    if (i.name == "iNode123") {
      i.flags |= kKeyInode;
      i.link = 123;
    }
    if (i.name == "hl") {
      i.flags |= kKeyHardLink;
      i.link = 123;
    }
    if (i.name == "hl2") {
      i.flags |= kKeyHardLink;
      i.link = 999;
    }
    if (i.name == "dir_777") {
      i.flags |= kKeyPrivateDir;
      i.link = 777;
    }
    if (i.name == "dlink") {
      i.flags |= kKeyAlias;
      i.link = 777;
    }
  }
  return items;
}

std::vector<Thread> catalogThreads() {
  return {{60, 2, "Rescued"}, {60, 3, "Rescued"}, {61, 62, "Lost"}, {16, 2, "Users"}};
}

class PostprocessTest : public ::testing::Test {
protected:
  void SetUp() override {
    cat.ctx->common.max_dir_entries = 2;
    cat.write(catalogItems(), catalogThreads());
    ASSERT_EQ(cat.ctx->n_main_keys_total, 29);
    ASSERT_EQ(hfs_postprocess(cat.ctx), 0);
  }
  Catalog cat;
};

TEST_F(PostprocessTest, BuildsTheExpectedTree) {
  HfsFsContext* ctx = cat.ctx;
  const auto top = children(ctx, kKeynumRoot);
  EXPECT_EQ(names(top), (std::vector<std::string>{"Macintosh HD", "Orphans Folder"}));
  ASSERT_NE(byName(top, "Macintosh HD"), nullptr);
  EXPECT_EQ(byName(top, "Macintosh HD")->keynum, ctx->kn_catalog);
  EXPECT_EQ(byName(top, "Orphans Folder")->keynum, ctx->kn_orphans);

  const auto volume = children(ctx, ctx->kn_catalog);
  EXPECT_EQ(names(volume), (std::vector<std::string>{".HFS+ Private Directory Data", "Clash", "HFS+ Private Data",
                                                     "Rescued", "Users", "clash.bin", "high"}));
  // The folder keeps the shared id; the file was given a new one.
  EXPECT_EQ(byName(volume, "Clash")->info.id, 22);
  EXPECT_GT(byName(volume, "clash.bin")->info.id, 70);
  EXPECT_LT(byName(volume, "clash.bin")->info.id, 0xFFFFFFF0LL);
  // The folder rebuilt from its thread record holds its item, and counts it.
  EXPECT_EQ(names(children(ctx, byName(volume, "Rescued")->keynum)), std::vector<std::string>{"t.txt"});
  EXPECT_EQ(byName(volume, "Rescued")->info.child_count, 1);

  const auto users = children(ctx, byName(volume, "Users")->keynum);
  EXPECT_EQ(names(users), (std::vector<std::string>{"Docs", "dlink"}));
  const auto docs = children(ctx, byName(users, "Docs")->keynum);
  // The true duplicate is gone; b.txt and c.txt both stay, under different ids.
  EXPECT_EQ(names(docs), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "hl", "hl2"}));
  EXPECT_NE(byName(docs, "b.txt")->info.id, byName(docs, "c.txt")->info.id);
  EXPECT_EQ(byName(users, "Docs")->info.child_count, 5);

  // The file hard link shows its inode; the one without an inode keeps its own data.
  const auto privateData = children(ctx, byName(volume, "HFS+ Private Data")->keynum);
  const Child* inode = byName(privateData, "iNode123");
  ASSERT_NE(inode, nullptr);
  const Child* hl = byName(docs, "hl");
  EXPECT_EQ(hl->info.inode_ref, inode->keynum);
  EXPECT_EQ(hl->info.data_size, 5000);
  EXPECT_EQ(hl->info.data_extents[0].value(), inode->info.data_extents[0].value());
  EXPECT_EQ(byName(docs, "hl2")->info.inode_ref, -1);
  EXPECT_EQ(byName(docs, "hl2")->info.data_size, 7);

  // The directory hard link lists its target's tree through virtual keys.
  const Child* dlink = byName(users, "dlink");
  ASSERT_NE(dlink, nullptr);
  EXPECT_TRUE(dlink->info.flags & NodeFlags::kFolder);
  EXPECT_FALSE(dlink->info.flags & NodeFlags::kAlias);
  const auto linked = children(ctx, dlink->keynum);
  EXPECT_EQ(names(linked), (std::vector<std::string>{"inner.txt", "sub"}));
  for (const Child& c : linked) {
    EXPECT_GE(c.keynum, ctx->start_converted_keynum);
    EXPECT_TRUE(c.info.flags & NodeFlags::kConverted);
  }
  const auto deep = children(ctx, byName(linked, "sub")->keynum);
  ASSERT_EQ(names(deep), std::vector<std::string>{"deep.txt"});
  EXPECT_EQ(deep[0].info.data_size, 100);
  EXPECT_EQ(ctx->num_converted_keynums, 3);
  EXPECT_EQ(ctx->n_keys_total, ctx->n_main_keys_total + 3);
  // Virtual keynums lie above every real keynum and every catalog id.
  EXPECT_GT(ctx->start_converted_keynum, ctx->n_main_keys_total - 1);
  EXPECT_GT(ctx->start_converted_keynum, ctx->common.biggest_id);
}

TEST_F(PostprocessTest, GroupsOrphansAndFillsSharedFolders) {
  HfsFsContext* ctx = cat.ctx;
  const auto orphanFolders = children(ctx, ctx->kn_orphans);
  std::vector<std::string> group;
  std::vector<size_t> shared;
  std::set<std::string> lone;
  for (const Child& f : orphanFolders) {
    EXPECT_EQ(std::string(f.info.name).rfind("Folder ", 0), 0u) << f.info.name;
    const auto inside = names(children(ctx, f.keynum));
    if (inside.size() == 3 && inside[0] == "o1") {
      group = inside;
    } else {
      shared.push_back(inside.size());
      lone.insert(inside.begin(), inside.end());
    }
  }
  EXPECT_EQ(group, (std::vector<std::string>{"o1", "o2", "o3"}));
  // Five lone orphans, at most two per shared folder.
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(shared, (std::vector<size_t>{1, 2, 2}));
  EXPECT_EQ(lone, (std::set<std::string>{"Lost", "lone1", "lone2", "lone3", "self"}));
  // The Lost folder made from a thread record keeps its item.
  for (const Child& f : orphanFolders)
    for (const Child& c : children(ctx, f.keynum))
      if (std::string(c.info.name) == "Lost") {
        EXPECT_EQ(names(children(ctx, c.keynum)), std::vector<std::string>{"u.txt"});
      }
  // The names are numbered in creation order with five digits.
  std::set<std::string> folderNames;
  for (const Child& f : orphanFolders) folderNames.insert(f.info.name);
  EXPECT_EQ(folderNames, (std::set<std::string>{"Folder 00001", "Folder 00002", "Folder 00003", "Folder 00004"}));
}

TEST_F(PostprocessTest, VirtualKeysAreStoredForTheSqliteCli) {
  if (!testing_support::haveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  const std::string db = (cat.dir / "keys_converted").string();
  std::string out;
  ASSERT_EQ(testing_support::runCommand("sqlite3 '" + db + "' 'SELECT count(*), count(DISTINCT keynum) FROM keys_converted;'", &out), 0);
  EXPECT_EQ(out, "3|3\n");
  // First level under the link's catalog id (35), the next under its virtual parent.
  ASSERT_EQ(testing_support::runCommand("sqlite3 '" + db + "' 'SELECT pid FROM keys_converted ORDER BY keynum;'", &out), 0);
  const int64_t first = cat.ctx->start_converted_keynum;
  std::set<std::string> pids;
  size_t at = 0;
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) pids.insert(out.substr(at, nl - at));
  EXPECT_TRUE(pids.count("35"));
  EXPECT_TRUE(pids.count(std::to_string(first)) || pids.count(std::to_string(first + 1)));
  ASSERT_EQ(testing_support::runCommand("sqlite3 '" + db + "' \"SELECT name FROM sqlite_master WHERE type='index';\"", &out), 0);
  EXPECT_EQ(out, "pid\n");
}

// Walks the whole tree and records every node's information and children.
std::map<int64_t, std::pair<std::vector<uint8_t>, std::vector<int64_t>>> snapshot(HfsFsContext* ctx) {
  std::map<int64_t, std::pair<std::vector<uint8_t>, std::vector<int64_t>>> out;
  std::set<int64_t> visited;
  std::function<void(int64_t, int)> walk = [&](int64_t keynum, int depth) {
    if (depth > 20 || !visited.insert(keynum).second) return;
    std::vector<int64_t> kids;
    for (const Child& c : children(ctx, keynum)) {
      kids.push_back(c.keynum);
      uint8_t packed[kNodeInfoSize];
      nodeinfo_pack(c.info, packed);
      NodeInfo direct;
      EXPECT_EQ(cat_node_info(ctx, c.keynum, &direct, FS_INFO_FULL), 0);
      uint8_t packedDirect[kNodeInfoSize];
      nodeinfo_pack(direct, packedDirect);
      EXPECT_EQ(0, std::memcmp(packed, packedDirect, kNodeInfoSize)) << c.info.name;
      out[c.keynum].first.assign(packed, packed + kNodeInfoSize);
    }
    out[keynum].second = kids;
    for (int64_t k : kids) walk(k, depth + 1);
  };
  walk(kKeynumRoot, 0);
  return out;
}

TEST_F(PostprocessTest, CachesAnswerAsTheFilesDo) {
  HfsFsContext* ctx = cat.ctx;
  ASSERT_TRUE(testing_support::readFile(cat.dir / "children_cache").size() > 4);
  const auto cached = snapshot(ctx);
  EXPECT_EQ(cached.size(), static_cast<size_t>(ctx->n_keys_total + 1));  // every key and the root
  cat_end_access(ctx);
  ctx->cat->disable_caches = true;
  const auto uncached = snapshot(ctx);
  EXPECT_EQ(cached.size(), uncached.size());
  for (const auto& [keynum, entry] : cached) {
    ASSERT_TRUE(uncached.count(keynum)) << keynum;
    EXPECT_EQ(entry.first, uncached.at(keynum).first) << keynum;
    EXPECT_EQ(entry.second, uncached.at(keynum).second) << keynum;
  }
}

TEST(Postprocess, EmptyFolderAndBiggestId) {
  Catalog none;
  EXPECT_EQ(hfs_postprocess(none.ctx), 0);  // no "keys": nothing runs
  EXPECT_FALSE(std::filesystem::exists(none.dir / "children_cache"));

  Catalog high;
  high.write({file(0xFFFFFFF0LL, 2, "x"), file(int64_t{1} << 33, 2, "y")});
  ASSERT_EQ(hfs_initial_pass(high.ctx), 0);
  EXPECT_EQ(high.ctx->common.biggest_id, 2);

  // A deleted-files scan skips the thread pass: its records stay as written.
  Catalog deleted;
  deleted.ctx->scan_type = SCAN_TYPE_DELETED;
  deleted.write({folder(2, 1, "Vol"), file(20, 2, "a")}, {{7, 2, "Z"}, {7, 2, "Z"}});
  ASSERT_EQ(hfs_postprocess(deleted.ctx), 0);
  EXPECT_EQ(deleted.ctx->n_threads, 0);
  // No directory links: no virtual keys, still an empty table.
  EXPECT_EQ(deleted.ctx->start_converted_keynum, -1);
  EXPECT_TRUE(std::filesystem::exists(deleted.dir / "keys_converted"));
}

}  // namespace
