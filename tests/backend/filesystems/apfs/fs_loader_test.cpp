/*
 * Checks how a volume's file-system tree is loaded through its object map. Tests put nodes into
 * blocks, and loader() adds a map from object ids and transactions to those blocks. loadFsTree
 * resolves the root and each child through that map and collects the leaves it reaches; the record
 * queries then return only what came from those leaves, although the parser behind them may hold
 * more. A faulty node is logged and costs its own subtree.
 */
#include "backend/filesystems/apfs/fs_loader.h"

#include <gtest/gtest.h>

#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/log_capture.h"

namespace {

using apfs_test::Bytes;
using apfs_test::Kv;
using apfs_test::le64;
using apfs_test::omapKey;
using apfs_test::omapVal;
using apfs_test::treeNode;

constexpr uint32_t kSize = 4096;
constexpr uint64_t kBlocks = 48;
// Bits of a mapping's flags. The no-header bit has to be set when loadFsTree is told that the
// volume's nodes have no header.
constexpr uint32_t kNoHeader = 0x8, kEncrypted = 0x4;

// The private id at byte 8 lets a test tell two versions of the same inode apart.
Kv inodeRecord(uint64_t id, uint64_t privateId) {
  Bytes value(92, 0);
  testing_support::putLe64(value, 0, 2);
  testing_support::putLe64(value, 8, privateId);
  testing_support::putLe16(value, 80, 0x8000);
  return {apfs_test::fsKey(3, id), value};
}

// The key's name part is a 4-byte length that counts the closing zero byte, then the name: "b"
// gives length 2 and the bytes 'b', 0.
Kv dirRecord(uint64_t parent, const std::string& name, uint64_t fileId) {
  Bytes key(4, 0);
  testing_support::putLe32(key, 0, static_cast<uint32_t>(name.size() + 1));
  key.insert(key.end(), name.begin(), name.end());
  key.push_back(0);
  Bytes value(18, 0);
  testing_support::putLe64(value, 0, fileId);
  testing_support::putLe16(value, 16, 8);
  return {apfs_test::fsKey(9, parent, key), value};
}

struct Mapping {
  uint64_t oid, xid;
  uint32_t flags;
  uint64_t block;
};

class ApfsFSLoader : public ::testing::Test {
protected:
  // The volume's object map at block 2 (xid 20, tree at block 3) with these mappings.
  apfs::FSLoader& loader(const std::vector<Mapping>& mappings) {
    std::vector<Kv> entries;
    // Entries keep the caller's order; the tests list them by object id, then by transaction.
    for (const Mapping& m : mappings) entries.push_back({omapKey(m.oid, m.xid), omapVal(m.flags, kSize, m.block)});
    c_.put(2, apfs_test::omapObject(kSize, 2, 20, 3));
    c_.put(3, treeNode(kSize, 3, 20, 0x40000002, 11, true, entries));
    auto drive = std::make_shared<apfs::Drive>();
    EXPECT_TRUE(drive->init(c_.reader(), 0, kSize, kBlocks));
    parser_ = std::make_shared<apfs::DriveParser>(drive);
    auto omap = std::make_shared<apfs::OMap>(parser_);
    EXPECT_TRUE(omap->load(2, 20));
    loader_ = std::make_unique<apfs::FSLoader>(parser_, omap);
    return *loader_;
  }
  apfs_test::MemoryContainer c_{kSize, kBlocks};
  apfs::DriveParserPtr parser_;
  std::unique_ptr<apfs::FSLoader> loader_;
  testing_support::LoggerCapture log_;
};

TEST_F(ApfsFSLoader, SelectsTheRecordsOfTheLeavesReached) {
  // Root 1026 over 1027, 1028 (not in the map) and 1029. Block 13 holds an older version
  // of leaf 1027 with another version of inode 77.
  c_.put(10, treeNode(kSize, 1026, 10, 0x00000002, 14, false,
                      {{apfs_test::fsKey(3, 1), le64(1027)}, {apfs_test::fsKey(3, 60), le64(1028)},
                       {apfs_test::fsKey(3, 90), le64(1029)}}));
  c_.put(11, treeNode(kSize, 1027, 10, 0x00000003, 14, true, {inodeRecord(77, 501)}));
  c_.put(12, treeNode(kSize, 1029, 10, 0x00000003, 14, true, {dirRecord(2, "b", 78), inodeRecord(78, 600)}));
  c_.put(13, treeNode(kSize, 1027, 8, 0x00000003, 14, true, {inodeRecord(77, 500), dirRecord(2, "old", 79)}));
  apfs::FSLoader& l = loader({{1026, 10, 0, 10}, {1027, 8, 0, 13}, {1027, 10, 0, 11}, {1029, 10, 0, 12}});
  // Puts the records of the old leaf, 1027 at transaction 8, into the parser first, so the loader
  // has something to filter out.
  parser_->parse(13);
  // For transaction 15 the map offers versions 8 and 10 of leaf 1027; the newer one, at block 11,
  // must win.
  l.loadFsTree(1026, 15, false);
  EXPECT_EQ(log_.lines(7), (std::vector<std::string>{"apfs/FSLoader(28): oid/xid: 1028/15"}));
  // The missing child 1028 is skipped, and its sibling 1029 is still loaded.
  EXPECT_EQ(l.fsLeaves(), (apfs::LeafSet{{1027, 10}, {1029, 10}}));
  ASSERT_EQ(l.inodes(77).size(), 1u);
  EXPECT_EQ(l.inodes(77)[0].privateId, 501u);
  ASSERT_EQ(l.dirRecs(2).size(), 1u);
  EXPECT_EQ(l.dirRecs(2)[0].name, "b");
  EXPECT_EQ(l.inodes(78).size(), 1u);
  EXPECT_TRUE(l.inodes(79).empty());
  // "b" comes from block 12 and "old" from block 13, which the loader did not reach.
  EXPECT_EQ(parser_->dirRecs().find(2).size(), 2u);  // the parser keeps both versions
}

TEST_F(ApfsFSLoader, FaultyNodesCostOnlyTheirSubtree) {
  c_.put(10, treeNode(kSize, 1026, 10, 0x00000002, 14, false, {{apfs_test::fsKey(3, 1), le64(1027)}}));
  c_.put(11, treeNode(kSize, 1027, 10, 0x00000003, 14, false, {{apfs_test::fsKey(3, 1), le64(1027)}}));
  struct Case {
    const char* what;
    std::vector<Mapping> mappings;
    bool noHeader;
    std::vector<std::string> lines;
  };
  // Each case breaks one rule. In the third, the map says transaction 11 while the node at block
  // 10 holds 10. In the last two, a block that was already visited is refused, which is what stops
  // a cycle.
  const Case cases[] = {
      {"encrypted root", {{1026, 10, kEncrypted, 10}}, false, {"apfs/FSLoader(38): encrypted"}},
      {"sealed volume, mapping without the no-header flag",
       {{1026, 10, 0, 10}},
       true,
       {"apfs/FSLoader(33): noheader: 1, ovNoHeader: 0"}},
      {"mapping to another version of the node", {{1026, 11, 0, 10}}, false, {"apfs/FSLoader(46): oid/xid: 1026/15"}},
      {"child that is a root", {{1026, 10, 0, 10}, {1027, 10, 0, 10}}, false,
       {"apfs/FSLoader(71): oid/xid: 1027/15, revisited block: 10"}},
      {"index node that is its own child", {{1026, 10, 0, 10}, {1027, 10, 0, 11}}, false,
       {"apfs/FSLoader(71): oid/xid: 1027/15, revisited block: 11"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The capture lives as long as the fixture, so without this the lines of earlier cases would
    // fail the exact comparison below.
    log_.clear();
    apfs::FSLoader& l = loader(c.mappings);
    l.loadFsTree(1026, 15, c.noHeader);
    EXPECT_EQ(log_.lines(7), c.lines);
    EXPECT_TRUE(l.fsLeaves().empty());
    EXPECT_TRUE(l.inodes(77).empty());
  }
}

TEST_F(ApfsFSLoader, SealedVolumeTreesWithoutHeaders) {
  // Root 1024 at block 20 lists its children as offsets from its own oid; leaf 1025 at
  // block 21. The file-extent tree's root leaf is at block 22.
  c_.put(20, treeNode(kSize, 0, 0, 0x00000002, 14, false, {{apfs_test::fsKey(3, 1), le64(1)}}, true));
  c_.put(21, treeNode(kSize, 0, 0, 0x00000003, 14, true, {inodeRecord(77, 501)}, true));
  Bytes fextValue(16, 0);
  testing_support::putLe64(fextValue, 0, 8192);
  testing_support::putLe64(fextValue, 8, 40);
  // This node does have a header. Its key is the private id 501 with file offset 0; the value is
  // the length, then the physical block.
  c_.put(22, treeNode(kSize, 22, 9, 0x40000002, 31, true, {{apfs_test::omapKey(501, 0), fextValue}}));
  apfs::FSLoader& l = loader({{1024, 10, kNoHeader, 20}, {1025, 10, kNoHeader, 21}});
  // 22 is a block address, not an id to resolve: the map has no entry for it.
  l.loadFextTree(22, 15);
  l.loadFsTree(1024, 15, true);
  EXPECT_TRUE(log_.lines(7).empty());
  // The nodes store neither id nor transaction, so the 10 can only come from the mapping.
  EXPECT_EQ(l.fsLeaves(), (apfs::LeafSet{{1025, 10}}));
  ASSERT_EQ(l.inodes(77).size(), 1u);
  const auto extents = l.fextExtents(501);
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0].length, 8192u);
  EXPECT_EQ(extents[0].physBlock, 40u);
  // Extents from the file-extent tree are kept apart from those of the file-system tree.
  EXPECT_TRUE(l.fsExtents(501).empty());

  // A file-extent root that holds something else is the default node: one leaf (0, 0).
  apfs::FSLoader& other = loader({});
  other.loadFextTree(23, 15);
  EXPECT_EQ(other.fextLeaves(), (apfs::LeafSet{{0, 0}}));
  EXPECT_TRUE(other.fextExtents(501).empty());
}

} // namespace
