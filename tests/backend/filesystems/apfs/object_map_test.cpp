/*
 * Checks that an object map resolves an object id and a transaction to the newest mapping that is
 * not above that transaction. Lookup rules are tested on a single leaf built by leafMap; the
 * fixture builds deeper trees by hand to test the checks made on loading and on the way down. A
 * refused node is logged and the lookup ends in an empty mapping.
 */
#include "backend/filesystems/apfs/object_map.h"

#include <gtest/gtest.h>

#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/log_capture.h"

namespace {

using apfs_test::Kv;
using apfs_test::omapKey;
using apfs_test::omapVal;
using apfs_test::treeNode;

constexpr uint32_t kSize = 4096;
constexpr uint64_t kBlocks = 32;

// One entry of the leaf; flag 1 marks the object as deleted at that transaction.
struct Version {
  uint64_t oid, xid;
  uint32_t flags;
};

// An object map at block 2 (xid 20) whose tree is the single root leaf at block 3.
apfs::OMapPtr leafMap(const std::vector<Version>& versions) {
  apfs_test::MemoryContainer c(kSize, kBlocks);
  std::vector<Kv> entries;
  // The address encodes the transaction, so the result shows which version was picked: transaction
  // 5 gives 105. These addresses lie outside the 32 blocks, which does no harm because the tests
  // only compare them.
  for (const Version& v : versions) entries.push_back({omapKey(v.oid, v.xid), omapVal(v.flags, kSize, 100 + v.xid)});
  c.put(2, apfs_test::omapObject(kSize, 2, 20, 3));
  c.put(3, treeNode(kSize, 3, 20, 0x40000002, 11, true, entries));
  auto drive = std::make_shared<apfs::Drive>();
  auto reader = c.reader();
  EXPECT_TRUE(drive->init(reader, 0, kSize, kBlocks));
  auto map = std::make_shared<apfs::OMap>(std::make_shared<apfs::DriveParser>(drive));
  EXPECT_TRUE(map->load(2, 20));
  return map;
}

TEST(ApfsOMap, NewestVersionNotAboveTheWantedTransaction) {
  struct Case {
    const char* what;
    std::vector<Version> versions;
    uint64_t oid, xid;
    uint64_t wantXid;  // 0: empty mapping
  };
  // Looking up 7 at 6 among versions 3, 5 and 9 gives 5. If 5 is deleted, the search steps back to
  // 3; if the entry before it belongs to object 6, the result is empty, not the neighbour's
  // mapping.
  const Case cases[] = {
      {"between versions", {{7, 3, 0}, {7, 5, 0}, {7, 9, 0}}, 7, 6, 5},
      {"exact version", {{7, 3, 0}, {7, 5, 0}, {7, 9, 0}}, 7, 9, 9},
      {"before the first", {{7, 3, 0}, {7, 5, 0}, {7, 9, 0}}, 7, 2, 0},
      {"deleted newest falls back", {{7, 3, 0}, {7, 5, 1}}, 7, 6, 3},
      {"deleted, older belongs to another object", {{6, 4, 0}, {7, 5, 1}}, 7, 6, 0},
      {"unknown object", {{6, 4, 0}, {8, 1, 0}}, 7, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const apfs::OMapEntry m = leafMap(c.versions)->lookup(c.oid, c.xid);
    if (c.wantXid == 0) {
      EXPECT_TRUE(apfs::OMap::isEmpty(m));
      continue;
    }
    ASSERT_FALSE(apfs::OMap::isEmpty(m));
    EXPECT_EQ(m.oid, c.oid);
    EXPECT_EQ(m.xid, c.wantXid);
    EXPECT_EQ(m.paddr, 100 + c.wantXid);
  }
}

class ApfsOMapTree : public ::testing::Test {
protected:
  // The outcome of load is stored, not asserted, because one test expects it to fail. Each call
  // uses a new parser, so blocks rewritten between calls are not served from an old cache. The
  // previous map is released, and references to it with it.
  apfs::OMap& map(uint64_t maxXid = 20) {
    auto drive = std::make_shared<apfs::Drive>();
    EXPECT_TRUE(drive->init(c_.reader(), 0, kSize, kBlocks));
    map_ = std::make_shared<apfs::OMap>(std::make_shared<apfs::DriveParser>(drive));
    loaded_ = map_->load(2, maxXid);
    return *map_;
  }
  apfs_test::MemoryContainer c_{kSize, kBlocks};
  apfs::OMapPtr map_;
  bool loaded_ = false;
  testing_support::LoggerCapture log_;
};

TEST_F(ApfsOMapTree, ChildrenMustBeNoNewerThanTheirParent) {
  // Root index (xid 20) over leaves at blocks 4 (xid 18) and 5 (xid 21, too new).
  c_.put(2, apfs_test::omapObject(kSize, 2, 20, 3));
  // The keys 1 and 50 split the ids: a lookup of 10 goes down to block 4, one of 60 to block 5.
  c_.put(3, treeNode(kSize, 3, 20, 0x40000002, 11, false,
                     {{omapKey(1, 0), apfs_test::le64(4)}, {omapKey(50, 0), apfs_test::le64(5)}}));
  c_.put(4, treeNode(kSize, 4, 18, 0x40000003, 11, true, {{omapKey(10, 7), omapVal(0, kSize, 30)}}));
  c_.put(5, treeNode(kSize, 5, 21, 0x40000003, 11, true, {{omapKey(60, 7), omapVal(0, kSize, 31)}}));
  apfs::OMap& m = map();
  ASSERT_TRUE(loaded_);
  EXPECT_EQ(m.lookup(10, 8).paddr, 30u);
  EXPECT_TRUE(apfs::OMap::isEmpty(m.lookup(60, 8)));
  EXPECT_EQ(log_.lines(7), (std::vector<std::string>{"apfs/OMap(48): oid/xid: 5/21, omapOid/omapXid: 5/20"}));

  // An older container superblock never uses a newer object map.
  log_.clear();
  // The map object has transaction 20, above the limit of 19, so load refuses it. From here on m
  // must not be used.
  apfs::OMap& old = map(19);
  EXPECT_FALSE(loaded_);
  // A failed load leaves the map usable but empty: the tree id stays 0 and lookups find nothing.
  EXPECT_EQ(old.treeOid(), 0u);
  EXPECT_EQ(log_.lines(7), (std::vector<std::string>{"apfs/OMap(24): oid/xid: 2/19, omapOid/omapXid: 2/20"}));
  EXPECT_TRUE(apfs::OMap::isEmpty(old.lookup(10, 8)));
}

TEST_F(ApfsOMapTree, CyclicTreeEndsAtTheDepthLimit) {
  // The root's child is an index node whose only entry points back to itself.
  c_.put(2, apfs_test::omapObject(kSize, 2, 20, 3));
  c_.put(3, treeNode(kSize, 3, 20, 0x40000002, 11, false, {{omapKey(1, 0), apfs_test::le64(4)}}));
  // This node passes the other checks: it is not flagged as a root, and its transaction 20 is no
  // newer than its parent's. Only the depth limit of 256 ends the descent.
  c_.put(4, treeNode(kSize, 4, 20, 0x40000003, 11, false, {{omapKey(1, 0), apfs_test::le64(4)}}));
  apfs::OMap& m = map();
  EXPECT_TRUE(apfs::OMap::isEmpty(m.lookup(10, 8)));
  EXPECT_EQ(log_.lines(7), (std::vector<std::string>{"apfs/OMap(86): depth: 256"}));

  // A root pointing to itself is refused at once: a child is never a root.
  log_.clear();
  // Replaces the root in place; the map() call below builds a new parser and so reads this
  // version.
  c_.put(3, treeNode(kSize, 3, 20, 0x40000002, 11, false, {{omapKey(1, 0), apfs_test::le64(3)}}));
  EXPECT_TRUE(apfs::OMap::isEmpty(map().lookup(10, 8)));
  EXPECT_EQ(log_.lines(7), (std::vector<std::string>{"apfs/OMap(52): omapOid/omapXid: 3/20, isRoot: 1"}));
}

} // namespace
