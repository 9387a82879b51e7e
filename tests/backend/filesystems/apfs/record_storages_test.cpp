#include "backend/filesystems/apfs/record_storages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/log_capture.h"

namespace {

using Extent = apfs::FileExtentStorage::FileExtent;

Extent extent(uint64_t at, uint64_t length, uint64_t block) {
  Extent e;
  e.logicalAddr = at;
  e.length = length;
  e.physBlock = block;
  return e;
}

std::vector<uint64_t> blocks(const std::vector<Extent>& chain) {
  std::vector<uint64_t> out;
  for (const Extent& e : chain) out.push_back(e.physBlock);
  return out;
}

TEST(ApfsRecordStorages, ExtentChainsPickTheNewestVersionAtEachOffset) {
  // The same versions alone (compared in place) and among many later ones that never pass
  // (through the map of a file with many versions).
  for (const uint64_t later : {uint64_t{0}, uint64_t{apfs::kFewExtentRecords}}) {
    SCOPED_TRACE(later);
    apfs::FileExtentStorage s;
    s.add(7, 100, 10, extent(0, 4096, 1));
    s.add(7, 101, 12, extent(0, 8192, 2));      // newer and longer
    s.add(7, 102, 12, extent(0, 8192, 3));      // same xid: the first added wins
    s.add(7, 100, 10, extent(4096, 4096, 4));
    s.add(7, 101, 12, extent(8192, 4096, 5));
    s.add(7, 103, 10, extent(12288, 4096, 6));  // after a gap in the xid-10 chain
    s.add(8, 100, 10, extent(0, 4096, 99));      // another file
    for (uint64_t i = 0; i < later; ++i) s.add(7, 200, 50, extent(4096 * (i % 4), 4096, 1000 + i));

    EXPECT_EQ(blocks(s.extentsUpTo(7, 11)), (std::vector<uint64_t>{1, 4}));
    EXPECT_EQ(blocks(s.extentsUpTo(7, 12)), (std::vector<uint64_t>{2, 5, 6}));
    const auto chain = s.extentsUpTo(7, 12);
    EXPECT_EQ(chain[0].nodeOid, 101u);
    EXPECT_EQ(chain[0].nodeXid, 12u);

    // Only leaves of the tree count: the newer extent of node 101 is not in it.
    const apfs::LeafSet leaves = {{100, 10}, {103, 10}};
    EXPECT_EQ(blocks(s.extentsIn(7, leaves)), (std::vector<uint64_t>{1, 4}));
    EXPECT_TRUE(s.extentsUpTo(9, ~0ull).empty());
    EXPECT_TRUE(s.extentsIn(9, leaves).empty());
  }
}

TEST(ApfsRecordStorages, ExtentChainsAreBounded) {
  apfs::FileExtentStorage s;
  for (uint64_t i = 0; i < 70000; ++i) s.add(1, 5, 5, extent(i * 4096, 4096, i));
  testing_support::LoggerCapture log;
  EXPECT_EQ(s.extentsUpTo(1, 5).size(), 65536u);
  EXPECT_EQ(s.extentsIn(1, {{5, 5}}).size(), 65536u);
  EXPECT_EQ(log.lines(7), (std::vector<std::string>{"apfs/FileExtentStorage(106): size: 65536",
                                                    "apfs/FileExtentStorage(62): size: 65536"}));

  // A zero-length extent would point back at itself: the chain ends there instead of
  // listing it 65536 times; an extent reaching past 2^64 does not wrap to offset 0.
  apfs::FileExtentStorage odd;
  odd.add(2, 5, 5, extent(0, 4096, 1));
  odd.add(2, 5, 5, extent(4096, 0, 2));
  EXPECT_EQ(blocks(odd.extentsUpTo(2, 5)), (std::vector<uint64_t>{1}));
  odd.add(3, 5, 5, extent(0, ~0ull, 1));
  odd.add(3, 5, 5, extent(~0ull, 1, 2));
  EXPECT_EQ(blocks(odd.extentsUpTo(3, 5)), (std::vector<uint64_t>{1, 2}));
}

TEST(ApfsRecordStorages, InodesKeepOneRecordPerTransaction) {
  apfs::InodeStorage s;
  apfs::InodeStorage::Inode a, b, c;
  a.name = "first";
  b.name = "same transaction";
  c.name = "later";
  s.add(16, 200, 5, a);
  s.add(16, 201, 5, b);
  s.add(16, 202, 6, c);
  ASSERT_EQ(s.find(16).size(), 2u);
  EXPECT_EQ(s.find(16)[0].name, "first");
  EXPECT_EQ(s.find(16)[1].nodeOid, 202u);
  EXPECT_TRUE(s.find(17).empty());
  const auto loaded = s.inodesIn(16, {{202, 6}});
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, "later");
  size_t ids = 0;
  s.forEach([&](uint64_t id, const std::vector<apfs::InodeStorage::Inode>& list) {
    ++ids;
    EXPECT_EQ(id, 16u);
    EXPECT_EQ(list.size(), 2u);
  });
  EXPECT_EQ(ids, 1u);
}

TEST(ApfsRecordStorages, AttributesAndDirectoryRecords) {
  apfs::XAttrStorage s;
  apfs::XAttrStorage::XAttr d5, d9, other;
  d5.name = d9.name = "com.apple.decmpfs";
  d5.size = 5;
  d9.size = 9;
  other.name = "com.apple.ResourceFork";
  s.add(20, 300, 5, 4000, d5);
  s.add(20, 301, 9, 4001, d9);
  s.add(20, 302, 7, 4002, other);
  auto upTo = s.xattrsUpTo(20, 8);
  std::sort(upTo.begin(), upTo.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  ASSERT_EQ(upTo.size(), 2u);
  EXPECT_EQ(upTo[0].name, "com.apple.ResourceFork");
  EXPECT_EQ(upTo[1].size, 5u);
  EXPECT_EQ(upTo[1].blockAddress, 4000u);
  EXPECT_EQ(s.xattrsIn(20, {{301, 9}}).at(0).size, 9u);
  EXPECT_TRUE(s.xattrsUpTo(21, ~0ull).empty());

  apfs::DirRecStorage dirs;
  apfs::DirRecStorage::DirRec r;
  r.name = "a.txt";
  dirs.add(2, 400, 3, r);
  dirs.add(2, 401, 4, r);
  ASSERT_EQ(dirs.find(2).size(), 2u);
  EXPECT_EQ(dirs.find(2)[1].nodeXid, 4u);
  EXPECT_TRUE(dirs.find(3).empty());
}

TEST(ApfsRecordStorages, FoundFileSignatures) {
  const std::string sig = apfs::FileDataStorage::signature("a.txt", 5, {MediaExtent::plain(4096, 5)});
  EXPECT_EQ(sig, "a.txt|5|4096|5");
  apfs::FileDataStorage s;
  EXPECT_EQ(s.find(sig), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_TRUE(s.insert(sig, 11));
  EXPECT_FALSE(s.insert(sig, 12));
  EXPECT_EQ(s.find(sig), 11u);
  // Many signatures, also prefixes of one another and the empty one, through the table's
  // growth: each keeps its first value, and one never added stays absent.
  EXPECT_TRUE(s.insert("", 7));
  for (uint64_t i = 0; i < 5000; ++i) {
    const std::string more = apfs::FileDataStorage::signature("f", i, {});
    EXPECT_TRUE(s.insert(more, i));
    EXPECT_TRUE(s.insert(more + "|1", i + 1));
    EXPECT_FALSE(s.insert(more, 0));
  }
  for (uint64_t i = 0; i < 5000; ++i) {
    const std::string more = apfs::FileDataStorage::signature("f", i, {});
    ASSERT_EQ(s.find(more), i);
    ASSERT_EQ(s.find(more + "|1"), i + 1);
  }
  EXPECT_EQ(s.find(""), 7u);
  EXPECT_EQ(s.find(sig), 11u);
  EXPECT_EQ(s.find("f|5000"), apfs::FileDataStorage::kAbsent);
  EXPECT_EQ(s.find("a.txt|5|4096"), apfs::FileDataStorage::kAbsent);
}

} // namespace
