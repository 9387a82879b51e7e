// The APFS b-tree node reader on its own: the areas a header lays out, a table refused when
// it cannot hold its entries or the view is shorter than the node the areas were laid out
// for, and entries refused when their key or value lies outside the key-value area. The parser's diagnostics over the
// same reader are btree_parser_test's.
#include "backend/filesystems/apfs/btree_node.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/bytes.h"

namespace {

using testing_support::putLe16;
using testing_support::putLe32;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSize = 512;

Bytes node(uint16_t flags, uint32_t keys, uint16_t tableOffset, uint16_t tableLength) {
  Bytes b(kSize, 0);
  putLe16(b, 32, flags);
  putLe32(b, 36, keys);
  putLe16(b, 40, tableOffset);
  putLe16(b, 42, tableLength);
  return b;
}

ByteView viewOf(const Bytes& b) { return ByteView(b.data(), static_cast<uint32_t>(b.size())); }

TEST(ApfsBTreeNode, HeaderLaysOutTheAreasOrRefusesThem) {
  apfs::BTreeNodeHeader h;
  apfs::BTreeNodeAreas a;
  const Bytes root = node(apfs::kBtnRoot | apfs::kBtnLeaf | apfs::kBtnFixedKv, 3, 8, 16);
  EXPECT_FALSE(apfs::readBTreeNodeHeader(ByteView(root.data(), 43), &h));
  ASSERT_TRUE(apfs::readBTreeNodeHeader(ByteView(root.data(), 44), &h));
  EXPECT_TRUE(h.root() && h.leaf() && h.fixed());
  EXPECT_EQ(h.entrySize(), 4u);
  EXPECT_TRUE(h.tableHoldsKeys());
  ASSERT_TRUE(apfs::btreeNodeAreas(h, kSize, &a));
  EXPECT_EQ(a.tableStart, 64u);
  EXPECT_EQ(a.keyStart, 80u);
  EXPECT_EQ(a.valueEnd, kSize - 40);  // the tree information ends a root

  struct Case {
    const char* what;
    Bytes bytes;
    uint64_t nodeSize;
    bool areas;
    bool holds;
  } cases[] = {
      {"table up to the value end", node(0, 1, 0, kSize - 56), kSize, true, true},
      {"table past the value end", node(0, 1, 1, kSize - 56), kSize, false, true},
      {"root table over the tree information", node(apfs::kBtnRoot, 1, 0, kSize - 56 - 39), kSize, false, true},
      {"root smaller than its tree information", node(apfs::kBtnRoot, 0, 0, 0), 95, false, true},
      {"variable entries need 8 bytes each", node(0, 3, 0, 23), kSize, true, false},
      {"the whole key count", node(apfs::kBtnFixedKv, 0x80000000, 0, 16), kSize, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(apfs::readBTreeNodeHeader(viewOf(c.bytes), &h));
    EXPECT_EQ(apfs::btreeNodeAreas(h, c.nodeSize, &a), c.areas);
    EXPECT_EQ(h.tableHoldsKeys(), c.holds);
  }
}

TEST(ApfsBTreeNode, EntriesAreCheckedAgainstTheTableAndTheKeyValueArea) {
  // A variable-size leaf: table of two entries at 56, keys from 72, values back from 512.
  Bytes b = node(apfs::kBtnLeaf, 2, 0, 16);
  const uint16_t table[] = {0, 10, 30, 20, /**/ 10, 6, 36, 6};
  for (int i = 0; i < 8; ++i) putLe16(b, 56 + 2 * i, table[i]);
  apfs::BTreeNodeHeader h;
  apfs::BTreeNodeAreas a;
  ASSERT_TRUE(apfs::readBTreeNodeHeader(viewOf(b), &h));
  ASSERT_TRUE(apfs::btreeNodeAreas(h, kSize, &a));
  apfs::BTreeNodeEntries entries;
  ASSERT_TRUE(entries.open(viewOf(b), h, a));
  EXPECT_EQ(entries.count(), 2u);
  EXPECT_EQ(entries.keyValueLength(), kSize - 72);
  EXPECT_FALSE(apfs::BTreeNodeEntries().open(ByteView(b.data(), kSize - 1), h, a))
      << "a view shorter than the node the areas were laid out for";
  apfs::BTreeTocEntry toc;
  apfs::BTreeEntry e;
  ASSERT_EQ(entries.read(0, 0, 0, &toc, &e), apfs::BTreeEntryCheck::Ok);
  EXPECT_EQ(e.keyOffset, 72u);
  EXPECT_EQ(e.keyLength, 10u);
  EXPECT_EQ(e.valueOffset, kSize - 30);
  EXPECT_EQ(e.valueLength, 20u);
  EXPECT_EQ(apfs::entryKey(viewOf(b), e).data(), b.data() + 72);
  EXPECT_EQ(apfs::entryValue(viewOf(b), e).size(), 20u);

  struct Case {
    const char* what;
    uint16_t field;  // toc word of entry 1 to change (0..3), or 4: none
    uint16_t value;
    uint32_t index;
    apfs::BTreeEntryCheck check;
  } cases[] = {
      {"second entry", 4, 0, 1, apfs::BTreeEntryCheck::Ok},
      {"no third entry", 4, 0, 2, apfs::BTreeEntryCheck::NoSuchEntry},
      {"key ends past the area", 1, kSize - 72 - 10 + 1, 1, apfs::BTreeEntryCheck::KeyOutside},
      {"key ends at the area's end", 1, kSize - 72 - 10, 1, apfs::BTreeEntryCheck::Ok},
      {"value longer than its offset", 3, 37, 1, apfs::BTreeEntryCheck::ValueOutside},
      {"value before the key area", 2, kSize - 72 + 1, 1, apfs::BTreeEntryCheck::ValueOutside},
      {"no-value marker means nothing here", 2, 0xFFFF, 1, apfs::BTreeEntryCheck::ValueOutside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = b;
    if (c.field < 4) putLe16(bytes, 64 + 2 * c.field, c.value);
    apfs::BTreeNodeEntries changed;
    ASSERT_TRUE(changed.open(viewOf(bytes), h, a));
    EXPECT_EQ(changed.read(c.index, 0, 0, &toc, &e), c.check);
  }

  // Fixed-size entries take the tree's sizes; 0xFFFF marks an entry without value.
  Bytes f = node(apfs::kBtnLeaf | apfs::kBtnFixedKv, 2, 0, 8);
  putLe16(f, 56, 0);
  putLe16(f, 58, 16);
  putLe16(f, 60, 16);
  putLe16(f, 62, 0xFFFF);
  ASSERT_TRUE(apfs::readBTreeNodeHeader(viewOf(f), &h));
  ASSERT_TRUE(apfs::btreeNodeAreas(h, kSize, &a));
  ASSERT_TRUE(entries.open(viewOf(f), h, a));
  ASSERT_EQ(entries.read(0, 16, 16, &toc, &e), apfs::BTreeEntryCheck::Ok);
  EXPECT_EQ(e.keyOffset, 64u);
  EXPECT_EQ(e.valueOffset, kSize - 16);
  EXPECT_EQ(e.valueLength, 16u);
  ASSERT_EQ(entries.read(1, 16, 16, &toc, &e), apfs::BTreeEntryCheck::Ok);
  EXPECT_EQ(e.keyOffset, 80u);
  EXPECT_EQ(e.valueOffset, kSize);
  EXPECT_EQ(e.valueLength, 0u);
  EXPECT_EQ(entries.read(1, kSize, 16, &toc, &e), apfs::BTreeEntryCheck::KeyOutside);
  // A table too short for the announced count is refused before any entry is read.
  putLe32(f, 36, 3);
  ASSERT_TRUE(apfs::readBTreeNodeHeader(viewOf(f), &h));
  EXPECT_FALSE(entries.open(viewOf(f), h, a));
}

}  // namespace
