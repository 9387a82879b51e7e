// The analysis steps on small made-up containers: the directory walk of a volume tree
// (entry checks, hard links, depth limit, folders that lead back to an ancestor), the
// choice of the newest checkpoint, and the placement of files found outside every tree.
#include "backend/filesystems/apfs/analyzer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "backend/filesystems/apfs/found_files.h"
#include "backend/filesystems/apfs/volume_trees.h"
#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/log_capture.h"

namespace {

using apfs_test::Bytes;
using apfs_test::Kv;
using apfs_test::omapKey;
using apfs_test::omapVal;
using apfs_test::treeNode;
using testing_support::putLe16;
using testing_support::putLe32;
using testing_support::putLe64;

constexpr uint32_t kSize = 65536;  // room for a few hundred records in one leaf
constexpr uint64_t kBlocks = 16;
constexpr uint64_t kTreeOid = 1026;
constexpr uint64_t kXid = 10;

Kv inode(uint64_t id, uint64_t parent, uint16_t mode, int32_t nlink = 1, uint64_t time = 0) {
  Bytes value(92, 0);
  putLe64(value, 0, parent);
  putLe64(value, 8, id);
  putLe64(value, 24, time);
  putLe32(value, 56, static_cast<uint32_t>(nlink));
  putLe16(value, 80, mode);
  return {apfs_test::fsKey(3, id), value};
}

Kv entry(uint64_t parent, const std::string& name, uint64_t fileId, uint16_t type) {
  Bytes key(4, 0);
  putLe32(key, 0, static_cast<uint32_t>(name.size() + 1));
  key.insert(key.end(), name.begin(), name.end());
  key.push_back(0);
  Bytes value(18, 0);
  putLe64(value, 0, fileId);
  putLe16(value, 16, type);
  return {apfs_test::fsKey(9, parent, key), value};
}

// One DB over a fresh in-memory SQLite database.
struct MemoryDb {
  MemoryDb() {
    sqlite3_open(":memory:", &handle);
    db = std::make_shared<apfs::DB>(handle);
    db->initAnalyze();
  }
  ~MemoryDb() {
    db.reset();
    sqlite3_close(handle);
  }
  // "parent path/name" of every row but the first, with the row's flags.
  std::map<std::string, uint32_t> paths() {
    db->commit();
    std::map<uint64_t, std::string> byId;
    std::map<std::string, uint32_t> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle, "SELECT id, pid, name, flags FROM nodes ORDER BY id", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const uint64_t id = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
      const uint64_t pid = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
      byId[id] = byId.count(pid) ? byId[pid] + "/" + name : name;
      out[byId[id]] = static_cast<uint32_t>(sqlite3_column_int64(s, 3));
    }
    sqlite3_finalize(s);
    return out;
  }
  int64_t time(const std::string& name) {
    db->commit();
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle, "SELECT time FROM nodes WHERE name = ?", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    const int64_t t = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return t;
  }
  sqlite3* handle = nullptr;
  apfs::DBPtr db;
};

struct CountingCallback : apfs::AnalyzerCallback {
  void itemProcessed() override { ++items; }
  int items = 0;
};

class ApfsVolumeWalk : public ::testing::Test {
protected:
  // A volume whose object map (block 2, tree at block 3) maps the tree root to block 4: one
  // leaf holding the records, or with `second` an index over two leaves (blocks 5 and 6).
  std::map<std::string, uint32_t> walk(const std::vector<Kv>& records, const std::vector<Kv>& second = {}) {
    c_.put(2, apfs_test::omapObject(kSize, 2, kXid, 3));
    if (second.empty()) {
      c_.put(3, treeNode(kSize, 3, kXid, 0x40000002, 11, true, {{omapKey(kTreeOid, kXid), omapVal(0, kSize, 4)}}));
      c_.put(4, treeNode(kSize, kTreeOid, kXid, 0x00000002, 14, true, records));
    } else {
      c_.put(3, treeNode(kSize, 3, kXid, 0x40000002, 11, true,
                         {{omapKey(kTreeOid, kXid), omapVal(0, kSize, 4)},
                          {omapKey(kTreeOid + 1, kXid), omapVal(0, kSize, 5)},
                          {omapKey(kTreeOid + 2, kXid - 1), omapVal(0, kSize, 6)}}));
      c_.put(4, treeNode(kSize, kTreeOid, kXid, 0x00000002, 14, false,
                         {{apfs_test::fsKey(3, 1), apfs_test::le64(kTreeOid + 1)},
                          {apfs_test::fsKey(3, 60), apfs_test::le64(kTreeOid + 2)}}));
      c_.put(5, treeNode(kSize, kTreeOid + 1, kXid, 0x00000003, 14, true, records));
      c_.put(6, treeNode(kSize, kTreeOid + 2, kXid - 1, 0x00000003, 14, true, second));
    }
    auto drive = std::make_shared<apfs::Drive>();
    EXPECT_TRUE(drive->init(c_.reader(), 0, kSize, kBlocks));
    auto parser = std::make_shared<apfs::DriveParser>(drive);
    auto omap = std::make_shared<apfs::OMap>(parser);
    EXPECT_TRUE(omap->load(2, kXid));
    apfs::FSLoader loader(parser, omap);
    loader.loadFsTree(kTreeOid, kXid, false);
    apfs::FileDataReader reader(*drive, [&](uint64_t oid, uint64_t) { return loader.xattrs(oid); },
                                [&](uint64_t oid, uint64_t) { return loader.fsExtents(oid); });
    std::unordered_set<uint64_t> entered;
    apfs::walkDirectory(*db_.db, 0, loader, signatures_, reader, 2, 0, &callback_, entered);
    return db_.paths();
  }
  apfs_test::MemoryContainer c_{kSize, kBlocks};
  MemoryDb db_;
  apfs::FileDataStorage signatures_;
  CountingCallback callback_;
  testing_support::LoggerCapture log_;
};

TEST_F(ApfsVolumeWalk, WritesFoldersFilesAndLinksAndChecksEachEntry) {
  const std::map<std::string, uint32_t> rows = walk({
      entry(2, "docs", 16, 4),      inode(16, 2, 0x41ED),
      entry(2, "twice", 17, 8),     inode(17, 2, 0x81A4),
      entry(2, "fifo", 18, 1),      inode(18, 2, 0x11A4),
      entry(2, "odd", 19, 4),       inode(19, 2, 0x81A4),  // typed folder, is a file
      entry(16, "link a", 20, 8),   entry(16, "link b", 20, 8), inode(20, 16, 0x81A4, 2),
  }, {inode(17, 2, 0x81A4, 1, 5)});  // a second record of inode 17 in the tree
  EXPECT_EQ(rows, (std::map<std::string, uint32_t>{{"docs", 0}, {"odd", 0}, {"docs/link a", 8},
                                                   {"docs/link b", 8}}));
  EXPECT_EQ(signatures_.find(apfs::FileDataStorage::signature("", 0, {})), 0u);  // one file, one signature
  const std::vector<std::string> lines = log_.lines(7);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "apfs/Analyzer(563): odd not directory"), lines.end());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("twice -> 17: inodes.size: 2") != std::string::npos;
  }));
  EXPECT_EQ(callback_.items, 4);  // neither the FIFO nor the skipped entry counts
}

TEST_F(ApfsVolumeWalk, StopsAtTheDepthLimitAndAtFoldersThatLeadBack) {
  std::vector<Kv> records;
  const uint64_t first = 100, levels = 300;
  for (uint64_t i = 0; i < levels; ++i) {
    const uint64_t parent = i == 0 ? 2 : first + i - 1;
    records.push_back(entry(parent, "d", first + i, 4));
    records.push_back(inode(first + i, parent, 0x41ED));
  }
  // Two entries of the deepest written folder's sibling chain lead back to the root: without
  // a guard every one of them would list the whole tree again.
  records.push_back(entry(2, "up", 50, 4));
  records.push_back(inode(50, 2, 0x41ED));
  records.push_back(entry(50, "back 1", 2, 4));
  records.push_back(entry(50, "back 2", 2, 4));
  records.push_back(inode(2, 1, 0x41ED));
  const std::map<std::string, uint32_t> rows = walk(records);
  size_t chain = 0;
  for (const auto& [path, flags] : rows)
    if (path.rfind("d", 0) == 0) chain = std::max(chain, (path.size() + 1) / 2);
  EXPECT_EQ(chain, 257u);
  EXPECT_TRUE(rows.count("up/back 1") && rows.count("up/back 2"));
  EXPECT_EQ(rows.size(), 257u + 3u);
  const std::vector<std::string> lines = log_.lines(7);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "apfs/Analyzer(611): depth: 256"), lines.end());
}

// Files met only by the object parser, placed into the found-files folder.
class ApfsFoundFiles : public ::testing::Test {
protected:
  ApfsFoundFiles() {
    drive_ = std::make_shared<apfs::Drive>();
    EXPECT_TRUE(drive_->init(c_.reader(), 0, 4096, 64));
    parser_ = std::make_shared<apfs::DriveParser>(drive_);
    signatures_ = std::make_shared<apfs::FileDataStorage>();
  }
  void file(uint64_t id, uint64_t parent, const std::string& name, uint64_t block, uint64_t xid = 5) {
    apfs::InodeStorage::Inode i;
    i.parentId = parent;
    i.privateId = id;
    i.mode = 0x81A4;
    i.name = name;
    i.size = 100;
    i.nlink = 1;
    parser_->inodes().add(id, 900, xid, i);
    apfs::FileExtentStorage::FileExtent e;
    e.length = 4096;
    e.physBlock = block;
    parser_->fileExtents().add(id, 900, xid, e);
  }
  void folder(uint64_t id, uint64_t parent, const std::string& name, uint64_t time, uint64_t xid = 5) {
    apfs::InodeStorage::Inode i;
    i.parentId = parent;
    i.mode = 0x41ED;
    i.name = name;
    i.modTime = time;
    parser_->inodes().add(id, 901, xid, i);
  }
  std::map<std::string, uint32_t> attach(const std::string& container = "System") {
    const apfs::AnalysisParts parts{db_.db, parser_, drive_, signatures_, &callback_};
    apfs::attachFoundFiles(parts, 0, container);
    return db_.paths();
  }
  apfs_test::MemoryContainer c_{4096, 64};
  apfs::DrivePtr drive_;
  apfs::DriveParserPtr parser_;
  std::shared_ptr<apfs::FileDataStorage> signatures_;
  MemoryDb db_;
  CountingCallback callback_;
};

TEST_F(ApfsFoundFiles, RebuildsFolderPathsAndNamesLostParents) {
  file(30, 2, "top.txt", 10);
  folder(40, 2, "Docs", 100);
  file(31, 40, "a.txt", 11);
  file(32, 40, "b.txt", 12);
  file(33, 1234, "lost.txt", 13);
  folder(41, 42, "Loop A", 0);
  folder(42, 41, "Loop B", 0);
  file(34, 41, "looped.txt", 14);
  file(35, 2, "empty.txt", 15);
  parser_->inodes().add(35, 900, 6, [] {
    apfs::InodeStorage::Inode i;
    i.parentId = 2, i.mode = 0x81A4, i.name = "zero.txt";
    return i;
  }());
  // A file the volume trees already wrote.
  file(36, 2, "known.txt", 16);
  signatures_->insert(apfs::FileDataStorage::signature("known.txt", 100, {MediaExtent::plain(16 * 4096, 4096)}), 0);

  const std::map<std::string, uint32_t> rows = attach();
  EXPECT_TRUE(rows.count("System - Found Files/top.txt"));
  EXPECT_TRUE(rows.count("System - Found Files/Docs/a.txt"));
  EXPECT_TRUE(rows.count("System - Found Files/Docs/b.txt"));
  EXPECT_TRUE(rows.count("System - Found Files/Found.1234/lost.txt"));
  EXPECT_FALSE(rows.count("System - Found Files/known.txt"));
  EXPECT_FALSE(rows.count("System - Found Files/zero.txt"));
  // The looping chain ends after its ancestor limit in a folder named after where it stopped.
  const auto looped = std::find_if(rows.begin(), rows.end(), [](const auto& r) {
    return r.first.find("looped.txt") != std::string::npos;
  });
  ASSERT_NE(looped, rows.end());
  EXPECT_EQ(looped->first.rfind("System - Found Files/Found.4", 0), 0u) << looped->first;
}

TEST_F(ApfsFoundFiles, WithoutVolumeNamesTheFolderIsFoundFiles) {
  file(30, 2, "top.txt", 10);
  EXPECT_TRUE(attach("").count("Found Files/top.txt"));
}

TEST_F(ApfsFoundFiles, OneFolderRowPerNameKeepsTheNewestTime) {
  // Three folders of one name in one place, met in no particular order.
  folder(40, 2, "Docs", 100);
  folder(41, 2, "Docs", 200);
  folder(43, 2, "Docs", 50);
  file(31, 40, "a.txt", 11);
  file(32, 41, "b.txt", 12);
  file(33, 43, "c.txt", 13);
  const std::map<std::string, uint32_t> rows = attach();
  EXPECT_TRUE(rows.count("System - Found Files/Docs/a.txt") && rows.count("System - Found Files/Docs/b.txt") &&
              rows.count("System - Found Files/Docs/c.txt"));
  EXPECT_EQ(db_.time("Docs"), 200);
  EXPECT_EQ(callback_.items, 6);  // the folders count as items too
}

// A container superblock of a 4 KiB, 32-block container: checkpoint descriptor area at
// blocks 1..`descBlocks`, no volumes, object map at `omap`.
Bytes nxsb(uint64_t xid, uint32_t descBlocks, uint64_t omap) {
  Bytes b = apfs_test::block(4096, 1, xid, 0x80000001, 0);
  std::memcpy(b.data() + 32, "NXSB", 4);
  putLe32(b, 36, 4096);
  putLe64(b, 40, 32);
  putLe32(b, 104, descBlocks);
  putLe64(b, 112, 1);
  putLe64(b, 160, omap);
  putLe32(b, 180, 100);
  apfs_test::seal(b);
  return b;
}

TEST(ApfsAnalyzer, TakesTheNewestCheckpointAndChecksRecordedOffsets) {
  // Block 0 at transaction 9; the descriptor area holds 10, 12 and 12: the first 12 wins.
  apfs_test::MemoryContainer c(4096, 32, 4096);  // the container starts one block in
  c.put(0, nxsb(9, 3, 20));
  c.put(1, nxsb(10, 3, 21));
  c.put(2, nxsb(12, 3, 22));
  c.put(3, nxsb(12, 3, 23));
  MemoryDb db;
  db.db->initScan();
  db.db->insertNxsb(0);     // nothing there: detection passes over it
  db.db->insertNxsb(4096);  // the container
  db.db->insertApsb(100);                // below the container
  db.db->insertApsb(4096 + 4096 * 5 + 7);  // not on a block
  db.db->insertBtree(4096 + 4096 * 40);  // past its last block
  testing_support::LoggerCapture log;
  CountingCallback callback;
  apfs::Analyzer analyzer(c.reader(), db.db, &callback);
  EXPECT_TRUE(analyzer.run());
  std::vector<std::string> chosen, offsets;
  for (const std::string& line : log.lines(7)) {
    if (line.rfind("apfs/Analyzer(992): ", 0) == 0) chosen.push_back(line.substr(line.find("address: ")));
    if (line.rfind("apfs/Analyzer(1088)", 0) == 0 || line.rfind("apfs/Analyzer(1093)", 0) == 0 ||
        line.rfind("apfs/Analyzer(1098)", 0) == 0)
      offsets.push_back(line);
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{"address: 1", "address: 2"}));
  EXPECT_EQ(offsets, (std::vector<std::string>{"apfs/Analyzer(1088): offset: 0, driveOffset: 4096",
                                               "apfs/Analyzer(1088): offset: 100, driveOffset: 4096",
                                               "apfs/Analyzer(1093): offset: 20487, driveBlockSize: 4096",
                                               "apfs/Analyzer(1098): offset: 163840, driveBlockCount: 32"}));
  // The object map of the chosen superblock (block 22) was the one asked for.
  const std::vector<std::string> lines = log.lines(7);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "apfs/OMap(24): oid/xid: 22/12, omapOid/omapXid: 0/0"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "apfs/Analyzer(1028): omap failed"), lines.end());
  // The root and an empty found-files folder.
  EXPECT_EQ(db.paths(), (std::map<std::string, uint32_t>{{"root", 0}, {"root/Found Files", 0}}));
}

TEST(ApfsAnalyzer, RunWithoutRecordedContainerWritesNothing) {
  MemoryDb db;
  db.db->initScan();
  db.db->insertNxsb(0);  // nothing there
  apfs_test::MemoryContainer c(4096, 8);
  testing_support::LoggerCapture log;
  apfs::Analyzer analyzer(c.reader(), db.db, nullptr);
  EXPECT_FALSE(analyzer.run());
  EXPECT_TRUE(db.paths().empty());
  EXPECT_TRUE(log.lines(7).empty());
}

}  // namespace
