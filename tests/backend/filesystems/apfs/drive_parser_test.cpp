#include "backend/filesystems/apfs/drive_parser.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/log_capture.h"

namespace {

using apfs_test::Bytes;
using apfs_test::Kv;
using apfs_test::omapKey;
using apfs_test::omapVal;
using apfs_test::treeNode;

constexpr uint32_t kSize = 4096;
constexpr uint64_t kBlocks = 64;

bool logged(const testing_support::LoggerCapture& log, const std::string& line) {
  for (const std::string& l : log.lines(7))
    if (l == line) return true;
  return false;
}

class ApfsDriveParser : public ::testing::Test {
protected:
  ApfsDriveParser() : container_(kSize, kBlocks) {}
  // A parser over the container as built so far.
  apfs::DriveParser& parser() {
    reader_ = container_.reader();
    auto drive = std::make_shared<apfs::Drive>();
    EXPECT_TRUE(drive->init(reader_, 0, kSize, kBlocks));
    parser_ = std::make_shared<apfs::DriveParser>(drive);
    return *parser_;
  }
  apfs_test::MemoryContainer container_;
  std::shared_ptr<apfs_test::MemoryReader> reader_;
  apfs::DriveParserPtr parser_;
  testing_support::LoggerCapture log_;
};

TEST_F(ApfsDriveParser, BlocksAreReadOnceAndFailuresLeaveDefaults) {
  // A block that cannot be read is tried once; a volume superblock with a wrong checksum
  // is read once and leaves only the default record.
  Bytes apsb = apfs_test::block(kSize, 1026, 3, 0x0000000D, 0);
  testing_support::putLe32(apsb, 32, 0x42535041);  // "APSB"
  apfs_test::seal(apsb);
  apsb[100] ^= 1;  // wrong checksum
  container_.put(7, apsb);
  apfs::DriveParser& p = parser();
  p.parse(kBlocks + 3);  // outside the container
  p.parse(kBlocks + 3);
  EXPECT_TRUE(logged(log_, "apfs/DriveParser(271): readBlock failed: 67"));
  EXPECT_EQ(log_.lines(7).size(), 2u);  // the drive's line, then ours, once
  EXPECT_EQ(p.getApsb(kBlocks + 3).oid, 0u);

  const int before = reader_->reads;
  EXPECT_EQ(p.getApsb(7).oid, 0u);
  EXPECT_TRUE(logged(log_, "apfs/DriveParser(362): fletcher_64 failed: 7"));
  EXPECT_EQ(p.getApsb(7).oid, 0u);
  EXPECT_EQ(reader_->reads, before + 1);
}

TEST_F(ApfsDriveParser, ObjectMapNodeDropsFaultyEntriesOnly) {
  container_.put(3, apfs_test::omapObject(kSize, 3, 10, 4));
  container_.put(4, treeNode(kSize, 4, 10, 0x40000002, 11, true,
                             {{omapKey(1026, 5), omapVal(0, kSize, 20)},
                              {omapKey(1027, 5), omapVal(0, 512, 21)},    // ov_size not the block size
                              {omapKey(1028, 5), omapVal(0x20, kSize, 22)},  // unknown flag
                              {apfs_test::le64(1029), omapVal(0, kSize, 23)},  // short key
                              {omapKey(1030, 6), omapVal(1, kSize, 24)}}));
  apfs::DriveParser& p = parser();
  const apfs::OMapObject& map = p.getOMapObject(3);
  EXPECT_EQ(map.oid, 3u);
  EXPECT_EQ(map.treeOid, 4u);
  EXPECT_EQ(p.foundAddresses(), (std::set<uint64_t>{4}));
  const apfs::OMapNode& node = p.getOMapNode(4);
  EXPECT_TRUE(node.isRoot);
  EXPECT_TRUE(node.isLeaf);
  ASSERT_EQ(node.entries.size(), 2u);
  EXPECT_EQ(node.entries[0].oid, 1026u);
  EXPECT_EQ(node.entries[0].paddr, 20u);
  EXPECT_EQ(node.entries[1].oid, 1030u);
  EXPECT_EQ(node.entries[1].flags, 1u);
  EXPECT_TRUE(logged(log_, "apfs/DriveParser(340): address: 4, ovSize: 512"));
  EXPECT_TRUE(logged(log_, "apfs/DriveParser(334): address: 4, ovFlags: 32"));
  EXPECT_TRUE(logged(log_, "apfs/DriveParser(321): address: 4, keySize: 8"));
  EXPECT_EQ(p.foundAddresses(), (std::set<uint64_t>{4, 20, 24}));
}

TEST_F(ApfsDriveParser, FreeQueueEntriesAddBoundedRuns) {
  // Keys (xid, paddr); values: none, 1000, 0, 3.
  auto key = [](uint64_t paddr) { return apfs_test::omapKey(9, paddr); };
  Bytes fq = treeNode(kSize, 2, 9, 0x80000002, 9, true,
                      {{key(1000), {}}, {key(5000), apfs_test::le64(1000)}, {key(9000), apfs_test::le64(0)},
                       {key(20000), apfs_test::le64(3)}});
  container_.put(2, fq);
  apfs::DriveParser& p = parser();
  p.parse(2);
  const std::set<uint64_t>& found = p.foundAddresses();
  EXPECT_EQ(found.size(), 256u + 256u + 3u);
  EXPECT_TRUE(found.count(1000) && found.count(1255) && !found.count(1256));
  EXPECT_TRUE(found.count(5000) && found.count(5255) && !found.count(5256));
  EXPECT_FALSE(found.count(9000));
  EXPECT_TRUE(found.count(20002) && !found.count(20003));
}

TEST_F(ApfsDriveParser, FileSystemLeafRecordsAndIgnoredNodes) {
  // A leaf whose directory record has an empty name: the inode records still land.
  Bytes inode(92, 0);
  testing_support::putLe64(inode, 0, 2);    // parent
  testing_support::putLe64(inode, 8, 77);   // private id
  testing_support::putLe16(inode, 80, 0x8000);
  Bytes badName = apfs_test::fsKey(9, 2, Bytes{1, 0, 0, 0, 0});  // name length 1
  container_.put(9, treeNode(kSize, 1030, 12, 0x00000003, 14, true,
                             {{badName, Bytes(18, 0)}, {apfs_test::fsKey(3, 77), inode},
                              {apfs_test::fsKey(3, 78), inode}}));
  // The same kind of node stored physically is not a file-system tree node.
  container_.put(10, treeNode(kSize, 10, 12, 0x40000002, 14, true, {{apfs_test::fsKey(3, 79), inode}}));
  apfs::DriveParser& p = parser();
  const apfs::FsNode& node = p.getFsNode(9, false, false, 0, 0, 0);
  EXPECT_EQ(node.oid, 1030u);
  EXPECT_EQ(node.xid, 12u);
  EXPECT_FALSE(node.isRoot);
  EXPECT_TRUE(logged(log_, "apfs/DriveParser(595): dirRecParser failed: 9"));
  ASSERT_EQ(p.inodes().find(77).size(), 1u);
  EXPECT_EQ(p.inodes().find(77)[0].nodeOid, 1030u);
  EXPECT_EQ(p.inodes().find(78).size(), 1u);
  EXPECT_TRUE(p.dirRecs().find(2).empty());

  EXPECT_EQ(p.getFsNode(10, true, false, 0, 0, 0).oid, 0u);
  EXPECT_TRUE(p.inodes().find(79).empty());
}

TEST_F(ApfsDriveParser, NodesWithoutHeaderAreCheckedAndOffsetByTheirBase) {
  // A sealed volume's root index node: its children are stored relative to the root's oid.
  Bytes index = treeNode(kSize, 0, 0, 0x00000002, 14, false,
                         {{apfs_test::fsKey(3, 2), apfs_test::le64(1)}, {apfs_test::fsKey(3, 50), apfs_test::le64(2)}},
                         true);
  container_.put(11, index);
  index[5] = 1;  // something where the header would be
  container_.put(12, index);
  apfs::DriveParser& p = parser();
  const apfs::FsNode& node = p.getFsNode(11, true, true, 1024, 7, 1024);
  EXPECT_EQ(node.oid, 1024u);
  EXPECT_EQ(node.xid, 7u);
  EXPECT_FALSE(node.isLeaf);
  EXPECT_EQ(node.children, (std::vector<uint64_t>{1025, 1026}));
  EXPECT_EQ(p.getFsNode(12, true, true, 1024, 7, 1024).oid, 0u);
  EXPECT_TRUE(logged(log_, "apfs/DriveParser(191): noHeader failed: 12"));
}

TEST_F(ApfsDriveParser, CachesStayWithinTheirBudget) {
  // Two object maps; the budget holds one record (and the first default) only.
  container_.put(3, apfs_test::omapObject(kSize, 3, 10, 40));
  container_.put(4, apfs_test::omapObject(kSize, 4, 10, 41));
  reader_ = container_.reader();
  auto drive = std::make_shared<apfs::Drive>();
  ASSERT_TRUE(drive->init(reader_, 0, kSize, kBlocks));
  const uint64_t budget = 2 * (sizeof(apfs::OMapObject) + 32);
  apfs::DriveParser p(drive, budget);
  EXPECT_EQ(p.getOMapObject(3).treeOid, 40u);
  EXPECT_EQ(p.getOMapObject(9).oid, 0u);
  const apfs::OMapObject& over = p.getOMapObject(4);
  EXPECT_EQ(over.oid, 0u);  // parsed, not kept
  EXPECT_EQ(p.getOMapObject(3).treeOid, 40u);
  EXPECT_EQ(p.foundAddresses(), (std::set<uint64_t>{40, 41}));
  EXPECT_EQ(log_.lines(7), (std::vector<std::string>{"apfs/DriveParser(60): cache budget reached: " +
                                                      std::to_string(budget) + " bytes; further objects are not kept"}));
}

TEST_F(ApfsDriveParser, RecordStoragesStayWithinTheirBudget) {
  // A leaf of three inodes; the budget holds two of them.
  std::vector<apfs_test::Kv> records;
  for (uint64_t id : {20, 21, 22}) records.push_back({apfs_test::fsKey(3, id), Bytes(92, 0)});
  container_.put(5, treeNode(kSize, 1030, 9, 0x00000003, 14, true, records));
  reader_ = container_.reader();
  auto drive = std::make_shared<apfs::Drive>();
  ASSERT_TRUE(drive->init(reader_, 0, kSize, kBlocks));
  const uint64_t budget = 2 * (sizeof(apfs::InodeStorage::Inode) + 48);
  apfs::DriveParser p(drive, apfs::kParserCacheBudget, budget);
  p.parse(5);
  EXPECT_EQ(p.inodes().find(20).size(), 1u);
  EXPECT_EQ(p.inodes().find(21).size(), 1u);
  EXPECT_TRUE(p.inodes().find(22).empty());
  EXPECT_EQ(log_.lines(7), (std::vector<std::string>{"apfs/DriveParser(62): record budget reached: " +
                                                      std::to_string(budget) + " bytes; further records are not kept"}));
}

struct Recorder : apfs::AnalyzerCallback {
  apfs::DriveParser* parser = nullptr;
  std::string seen;  // per call: which of blocks 4 and 10 are visited
  size_t throwAfter = 0;
  void itemProcessed() override {
    seen += std::string(parser->isVisited(4) ? "4" : "-") + (parser->isVisited(10) ? "10" : "--") + " ";
    if (++calls == throwAfter) throw std::runtime_error("interrupted");
  }
  size_t calls = 0;
};

TEST_F(ApfsDriveParser, FoundAddressesAreDrainedPassByPass) {
  // Block 2 points to blocks 3 and 10; block 3 is an object map whose tree (block 4) is
  // found while that pass runs, so block 4 waits for the next pass although it sorts
  // before block 10.
  container_.put(2, treeNode(kSize, 2, 10, 0x40000003, 11, true,
                             {{omapKey(1026, 5), omapVal(0, kSize, 3)}, {omapKey(1027, 5), omapVal(0, kSize, 10)}}));
  container_.put(3, apfs_test::omapObject(kSize, 3, 10, 4));
  container_.put(4, treeNode(kSize, 4, 10, 0x40000002, 11, true, {{omapKey(1026, 5), omapVal(0, kSize, 3)}}));
  {
    apfs::DriveParser& p = parser();
    p.parse(2);
    Recorder recorder;
    recorder.parser = &p;
    p.scanFoundAddresses(&recorder);
    EXPECT_EQ(recorder.seen, "--- -10 410 410 ");  // 3, 10 | 4 | 3 again (free)
    EXPECT_EQ(p.getOMapNode(4).entries.size(), 1u);
    EXPECT_TRUE(p.foundAddresses().empty());
  }
  {
    // A callback that throws abandons the drain; what was parsed stays.
    apfs::DriveParser& p = parser();
    p.parse(2);
    Recorder recorder;
    recorder.parser = &p;
    recorder.throwAfter = 1;
    EXPECT_THROW(p.scanFoundAddresses(&recorder), std::runtime_error);
    EXPECT_EQ(p.getOMapObject(3).treeOid, 4u);
  }
}

} // namespace
