#include "backend/filesystems/hfs/hfs_postprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/scan_store/node.h"
#include "common/dynarray.h"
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
  // A converted key is built once and then served from its cache; a keynum the table does
  // not hold is no key (not a copy of key 0).
  const uint8_t* once = cat_get_key_by_num(ctx, linked[0].keynum, 0);
  EXPECT_EQ(cat_get_key_by_num(ctx, linked[0].keynum, 0), once);
  EXPECT_EQ(cat_get_key_by_num(ctx, ctx->max_keynum + 1, 0), nullptr);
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

TEST_F(PostprocessTest, ArrayListingMatchesTheList) {
  // Every folder's items appended to an array: the list's records in its order, after what
  // the array already held, and cut at the array's maximum.
  HfsFsContext* ctx = cat.ctx;
  const auto packed = [](const NodeInfo& info) {
    std::vector<uint8_t> bytes(kNodeInfoSize);
    nodeinfo_pack(info, bytes.data());
    return bytes;
  };
  NodeInfo held;
  nodeinfo_clear(&held);
  nodeinfo_set_name(&held, "held");
  const auto snap = snapshot(ctx);
  int folders = 0;
  for (const auto& [keynum, entry] : snap) {
    if (keynum == kKeynumRoot) continue;
    const std::vector<Child> list = children(ctx, keynum);
    folders += list.empty() ? 0 : 1;
    for (int32_t room : {0, 1, 2}) {  // 0: no maximum; else room for the held record and room - 1 items
      SCOPED_TRACE(testing::Message() << "keynum " << keynum << " room " << room);
      DynArray* array = dynarray_new(0, 0);
      ASSERT_NE(array, nullptr);
      array->elem_size = sizeof(NodeInfo);
      ASSERT_NE(dynarray_push(array, &held), nullptr);
      array->max_count = room;
      EXPECT_EQ(cat_children_into(ctx, keynum, array), 0);
      const size_t expected = room == 0 ? list.size() : std::min<size_t>(list.size(), static_cast<size_t>(room - 1));
      ASSERT_EQ(array->count, static_cast<int32_t>(1 + expected));
      EXPECT_EQ(array->elem_size, static_cast<int32_t>(sizeof(NodeInfo)));
      const auto* records = static_cast<const NodeInfo*>(array->data);
      EXPECT_STREQ(records[0].name, "held");
      for (size_t i = 0; i < expected; ++i) EXPECT_EQ(packed(records[1 + i]), packed(list[i].info)) << i;
      dynarray_free(array);
    }
  }
  EXPECT_GE(folders, 5);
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

namespace {

TEST(WorkModes, SwitchingKeepsOrClosesFiles) {
  Catalog c;
  ASSERT_EQ(hfs_set_work_mode(c.ctx, kWorkCreate), 0);
  FileRecord* thread = c.ctx->thread_file;
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(hfs_set_work_mode(c.ctx, kWorkCreate), 0);
  EXPECT_EQ(c.ctx->thread_file, thread);  // the same mode closes nothing
  EXPECT_EQ(hfs_set_work_mode(c.ctx, kWorkCatalogAppend), 0);
  EXPECT_EQ(c.ctx->thread_file, nullptr);
  clear_errors();
  EXPECT_EQ(hfs_set_work_mode(c.ctx, 4), -1);
  EXPECT_NE(testing_support::errorListText().find("569"), std::string::npos);
  hfs_close_work_files(c.ctx);
}

TEST(WorkModes, KeynumPhaseCountsChildrenAndListsTargets) {
  Catalog c;
  Item partly = folder(10, 2, "partly");
  Item both = file(12, 10, "both");
  both.flags |= kKeyInode | kKeyPrivateDir;
  both.link = 5;
  Item dir = folder(13, 2, "dir_6");
  dir.flags |= kKeyPrivateDir;
  dir.link = 6;
  c.write({folder(2, 1, "Vol"), partly, file(11, 10, "kept"), both, dir});
  // The folder claims five children; two were found.
  ASSERT_EQ(cat_sort_by_parent_and_name(c.ctx), 0);
  ASSERT_EQ(cat_require_mode(c.ctx, kCatModeNodes), 0);
  for (int64_t kn = 0; kn < c.ctx->n_main_keys_total; ++kn) {
    uint8_t* k = cat_get_key_by_num(c.ctx, kn, 0);
    if (key_id(k) == 10) {
      key_set_valence(k, 5);
      cat_key_changed(c.ctx, k);
    }
  }
  ASSERT_EQ(hfs_process_keynums(c.ctx), 0);
  ASSERT_EQ(hfs_sort_link_targets(c.ctx), 0);
  hfs_close_work_files(c.ctx);
  for (const auto& k : c.keys()) {
    if (key_id(k.data()) == 10) {
      EXPECT_EQ(key_valence(k.data()), 2u);
    }
  }
  EXPECT_EQ(c.ctx->kn_catalog, 0);
  EXPECT_EQ(std::filesystem::file_size(c.dir / "hfsp_inodes"), kLinkTargetSize);
  EXPECT_EQ(std::filesystem::file_size(c.dir / "hfsp_pvt_dirs"), kLinkTargetSize);  // only dir_6
}

// Which of two keys sharing an id is given a new one.
TEST(Duplicates, RenumberingChoosesTheKeyToMove) {
  struct Case {
    const char* what;
    Item a, b;
    const char* moved;
  };
  Item src1 = file(20, 2, "first"), src2 = file(20, 2, "second");
  src1.source = src2.source = 7;
  src1.word28 = 9;
  src2.word28 = 3;
  Item old1 = file(20, 2, "older"), new1 = file(20, 2, "newer");
  old1.date = 100;
  new1.date = 50;
  new1.accessed = 900;  // the later of the two dates counts
  Item tie1 = file(20, 2, "tie1"), tie2 = file(20, 2, "tie2");
  Item synth = folder(20, 2, "synthetic");
  synth.flags |= kKeySynthetic;
  std::vector<Case> cases = {
      {"folder and file", folder(20, 2, "dir"), file(20, 2, "f"), "f"},
      {"same source group", src1, src2, "second"},
      {"older dates", old1, new1, "older"},
      {"equal dates: the later key", tie1, tie2, "tie2"},
      {"synthetic keeps its id", synth, file(20, 2, "plain"), "plain"},
  };
  for (const Case& k : cases) {
    Catalog c;
    c.write({folder(2, 1, "Vol"), k.a, k.b});
    ASSERT_EQ(hfs_initial_pass(c.ctx), 0);
    ASSERT_EQ(hfs_sort_keys_by_id(c.ctx), 0);
    ASSERT_EQ(hfs_purge_true_duplicates(c.ctx), 0);
    ASSERT_EQ(c.ctx->n_main_keys_total, 3) << k.what;
    ASSERT_EQ(hfs_renumber_duplicate_ids(c.ctx), 0);
    hfs_close_work_files(c.ctx);
    ASSERT_EQ(cat_require_mode(c.ctx, kCatModeSideFiles), 0);
    std::string moved;
    for (const auto& key : c.keys()) {
      if (key_id(key.data()) != 21) continue;
      char name[256];
      cat_get_name(c.ctx, key.data(), name, sizeof name);
      moved = name;
    }
    EXPECT_EQ(moved, k.moved) << k.what;
  }
  // Two synthetic items sharing an id cannot be told apart.
  Catalog both;
  Item s1 = synth, s2 = synth;
  s2.name = "other";
  both.write({folder(2, 1, "Vol"), s1, s2});
  ASSERT_EQ(hfs_initial_pass(both.ctx), 0);
  ASSERT_EQ(hfs_sort_keys_by_id(both.ctx), 0);
  EXPECT_EQ(hfs_renumber_duplicate_ids(both.ctx), -1);
}

// Whether the duplicate phases drop keys, renumber them or find nothing to do, and whatever
// the first pass cuts off the end of "keys", every item is found under its own folder
// afterwards: the lookups by id go through the index of the last sort by id. Enough files
// for several index groups, so that a shifted record number shows.
TEST(Duplicates, EveryItemStaysUnderItsFolder) {
  struct Case {
    const char* what;
    std::vector<Item> extra;
    size_t trailingBytes;
    size_t subItems;  // children of Sub after post-processing
  };
  const std::vector<Case> cases = {
      {"nothing to purge or renumber", {}, 0, 41},
      {"true duplicates", {file(100, 300, "f100"), file(139, 300, "f139")}, 0, 41},
      {"an id clash", {file(120, 300, "clash")}, 0, 42},
      {"a partial key at the end", {}, 30, 41},
  };
  for (const Case& k : cases) {
    std::vector<Item> items = {folder(2, 1, "Vol"), folder(300, 2, "Sub"), folder(301, 300, "Deep"),
                               file(400, 301, "z")};
    for (int64_t id = 100; id < 140; ++id) items.push_back(file(id, 300, "f" + std::to_string(id)));
    items.insert(items.end(), k.extra.begin(), k.extra.end());
    Catalog c;
    c.write(items);
    if (k.trailingBytes) {
      std::ofstream keys(c.dir / "keys", std::ios::binary | std::ios::app);
      keys << std::string(k.trailingBytes, '\x7f');
    }
    ASSERT_EQ(hfs_postprocess(c.ctx), 0) << k.what;
    const auto volume = children(c.ctx, c.ctx->kn_catalog);
    EXPECT_EQ(names(volume), std::vector<std::string>{"Sub"}) << k.what;
    ASSERT_NE(byName(volume, "Sub"), nullptr) << k.what;
    const auto sub = children(c.ctx, byName(volume, "Sub")->keynum);
    EXPECT_EQ(sub.size(), k.subItems) << k.what;
    ASSERT_NE(byName(sub, "Deep"), nullptr) << k.what;
    EXPECT_EQ(names(children(c.ctx, byName(sub, "Deep")->keynum)), std::vector<std::string>{"z"}) << k.what;
    EXPECT_EQ(c.ctx->n_orphans, 0) << k.what;
    EXPECT_EQ(std::filesystem::file_size(c.dir / "keys") % kCatKeySize, 0u) << k.what;
  }
}

TEST(HardLinks, DirectoryLinkEdgeCases) {
  // A link to an empty directory adds nothing; two links to one directory get two sets.
  Catalog c;
  Item empty = folder(5, 3, "dir_8"), full = folder(6, 3, "dir_9");
  empty.flags |= kKeyPrivateDir;
  empty.link = 8;
  full.flags |= kKeyPrivateDir;
  full.link = 9;
  Item l1 = file(10, 2, "toEmpty", 0), l2 = file(11, 2, "one", 0), l3 = file(12, 2, "two", 0);
  for (Item* l : {&l1, &l2, &l3}) l->flags |= kKeyAlias;
  l1.link = 8;
  l2.link = l3.link = 9;
  c.write({folder(2, 1, "Vol"), folder(3, 2, "private"), empty, full, file(7, 6, "x"), l1, l2, l3});
  ASSERT_EQ(hfs_postprocess(c.ctx), 0);
  EXPECT_EQ(c.ctx->num_converted_keynums, 2);
  std::vector<NodeInfo> kids;
  ASSERT_EQ(cat_children_info(c.ctx, c.ctx->kn_catalog, &kids), 0);
  std::map<std::string, int64_t> byName;
  for (const NodeInfo& i : kids) byName[i.name] = keyref_keynum(i.key, i.subkey);
  EXPECT_TRUE(children(c.ctx, byName["toEmpty"]).empty());
  const auto one = children(c.ctx, byName["one"]), two = children(c.ctx, byName["two"]);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_NE(one[0].keynum, two[0].keynum);
  EXPECT_STREQ(one[0].info.name, "x");
  EXPECT_STREQ(two[0].info.name, "x");
}

TEST(HardLinks, DeepNestingStopsAtTheLimit) {
  Catalog c;
  std::vector<Item> items = {folder(2, 1, "Vol")};
  for (int64_t depth = 1; depth <= 257; ++depth) items.push_back(folder(100 + depth, depth == 1 ? 2 : 99 + depth, "d"));
  c.write(items);
  ASSERT_EQ(cat_sort_by_parent_and_name(c.ctx), 0);
  EXPECT_EQ(hfs_convert_directory_hard_links(c.ctx), -10);
  EXPECT_TRUE(std::filesystem::exists(c.dir / "keys_converted"));  // the database is still closed and named
}

// Items with reserved ids do not raise the biggest id, so the first virtual keynum must
// still lie past the last real keynum: a virtual key there would hide a real one.
TEST(HardLinks, VirtualKeynumsNeverShadowRealKeys) {
  Catalog c;
  Item target = folder(4, 3, "dir_5");
  target.flags |= kKeyPrivateDir;
  target.link = 5;
  Item link = file(6, 2, "link", 0);
  link.flags |= kKeyAlias;
  link.link = 5;
  std::vector<Item> items = {folder(2, 1, "Vol"), folder(3, 2, "private"), target, file(7, 4, "x"), link};
  for (uint32_t i = 0; i < 12; ++i) items.push_back(file(0xFFFFFFF0LL + i, 2, "zz" + std::to_string(i + 10)));
  c.write(items);
  ASSERT_EQ(hfs_postprocess(c.ctx), 0);
  ASSERT_NE(c.ctx->start_converted_keynum, -1);
  EXPECT_GE(c.ctx->start_converted_keynum, c.ctx->n_main_keys_total);
  NodeInfo last;
  clear_errors();
  ASSERT_EQ(cat_node_info(c.ctx, c.ctx->n_main_keys_total - 1, &last, FS_INFO_FULL), 0) << testing_support::errorListText();
  EXPECT_STREQ(last.name, "x");  // the last real key by parent and name
  EXPECT_FALSE(last.flags & NodeFlags::kConverted);
}

}  // namespace
