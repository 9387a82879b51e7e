#include "backend/filesystems/apfs/btree_parser.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/log_capture.h"

namespace {

using apfs_test::Bytes;
using testing_support::putLe16;
using testing_support::putLe32;

constexpr uint32_t kSize = 4096;
constexpr uint32_t kPhysRoot = 0x40000002, kPhysNode = 0x40000003;

// A node with its header fields; a root also gets tree information (physical, 16/16 entries).
Bytes node(uint32_t type, uint16_t flags, uint32_t keys, uint16_t tableOff, uint16_t tableLen) {
  Bytes b = apfs_test::block(kSize, 5, 1, type, 11);
  putLe16(b, 32, flags);
  putLe32(b, 36, keys);
  putLe16(b, 40, tableOff);
  putLe16(b, 42, tableLen);
  if (flags & 1) {
    putLe32(b, kSize - 40, 0x10);
    putLe32(b, kSize - 36, kSize);
    putLe32(b, kSize - 32, 16);
    putLe32(b, kSize - 28, 16);
  }
  return b;
}

TEST(ApfsBTreeParser, FixedSizeRootLeaf) {
  // Object-map root and leaf: two entries, the second without a value.
  Bytes b = node(kPhysRoot, 0x7, 2, 0, 64);
  putLe16(b, 56, 0);
  putLe16(b, 58, 16);
  putLe16(b, 60, 16);
  putLe16(b, 62, 0xFFFF);
  apfs::BTreeParser parser;
  apfs::BTreeNode result;
  ASSERT_TRUE(parser.parse(b.data(), kSize, kPhysRoot, false, result));
  EXPECT_TRUE(result.isLeaf);
  EXPECT_EQ(parser.keySize, 16u);
  EXPECT_EQ(parser.valueSize, 16u);
  ASSERT_EQ(result.entries.size(), 2u);
  const uint32_t tocEnd = 56 + 64, dataEnd = kSize - 40;
  EXPECT_EQ(result.entries[0].keyOffset, tocEnd);
  EXPECT_EQ(result.entries[0].keyLength, 16u);
  EXPECT_EQ(result.entries[0].valueOffset, dataEnd - 16);
  EXPECT_EQ(result.entries[0].valueLength, 16u);
  EXPECT_EQ(result.entries[1].keyOffset, tocEnd + 16);
  EXPECT_EQ(result.entries[1].valueOffset, dataEnd);
  EXPECT_EQ(result.entries[1].valueLength, 0u);
}

TEST(ApfsBTreeParser, IndexEntriesOfFixedNodesHoldAChildOid) {
  // A non-root index node below a root: the sizes carry over from the parser.
  Bytes b = node(kPhysNode, 0x4, 1, 8, 4);
  putLe16(b, 64, 0);
  putLe16(b, 66, 8);
  apfs::BTreeParser parser;
  parser.keySize = 16;
  parser.valueSize = 16;
  apfs::BTreeNode result;
  ASSERT_TRUE(parser.parse(b.data(), kSize, kPhysNode, false, result));
  EXPECT_FALSE(result.isLeaf);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].keyOffset, 56u + 12);
  EXPECT_EQ(result.entries[0].valueOffset, kSize - 8);
  EXPECT_EQ(result.entries[0].valueLength, 8u);
}

TEST(ApfsBTreeParser, VariableSizeLeafWithoutHeader) {
  // A virtual leaf stored without object header, as file-system trees may be.
  Bytes b = node(0x00000003, 0x12, 2, 0, 16);
  const uint16_t toc[] = {0, 10, 30, 20, /**/ 10, 6, 36, 6};
  for (int i = 0; i < 8; ++i) putLe16(b, 56 + 2 * i, toc[i]);
  apfs::BTreeParser parser;
  apfs::BTreeNode result;
  ASSERT_TRUE(parser.parse(b.data(), kSize, 0x00000003, true, result));
  ASSERT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(result.entries[0].keyOffset, 72u);
  EXPECT_EQ(result.entries[0].keyLength, 10u);
  EXPECT_EQ(result.entries[0].valueOffset, kSize - 30);
  EXPECT_EQ(result.entries[0].valueLength, 20u);
  EXPECT_EQ(result.entries[1].keyOffset, 82u);
  EXPECT_EQ(result.entries[1].valueOffset, kSize - 36);
}

TEST(ApfsBTreeParser, InconsistentNodesAreRefused) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    uint32_t objectType;
    const char* line;
    bool noHeader = false;
    uint32_t presetKey = 0, presetValue = 0;
  } cases[] = {
      {"not a node", [] { return node(kPhysRoot, 0x7, 0, 0, 0); }, 0x40000005,
       "apfs/BTreeParser(39): objectType: SPACEMAN"},
      {"fourth storage kind", [] { return node(kPhysRoot, 0x7, 0, 0, 0); }, 0xC0000002,
       "apfs/BTreeParser(47): objectStorageType: 3221225472"},
      {"root flag on a node", [] { return node(kPhysNode, 0x7, 0, 0, 0); }, kPhysNode,
       "apfs/BTreeParser(70): btnFlagsRoot: 1, objectType: BTREE_NODE"},
      {"root without flag", [] { return node(kPhysRoot, 0x6, 0, 0, 0); }, kPhysRoot,
       "apfs/BTreeParser(70): btnFlagsRoot: 0, objectType: BTREE"},
      {"header flag", [] { return node(kPhysRoot, 0x7, 0, 0, 0); }, kPhysRoot,
       "apfs/BTreeParser(74): btnFlagsNoHeader: 0, noHeader: 1", true},
      {"both tree kinds", [] { Bytes b = node(kPhysRoot, 0x7, 0, 0, 0); putLe32(b, kSize - 40, 0x18); return b; },
       kPhysRoot, "apfs/BTreeParser(108): btFlags: EPHYMERAL && PHYSICAL"},
      {"physical tree lacking 0x10", [] { Bytes b = node(kPhysRoot, 0x7, 0, 0, 0); putLe32(b, kSize - 40, 0); return b; },
       kPhysRoot, "apfs/BTreeParser(122): btFlags: VIRTUAL, objectStorageType: PHYSICAL"},
      {"tree no-header flag", [] { Bytes b = node(kPhysRoot, 0x7, 0, 0, 0); putLe32(b, kSize - 40, 0x110); return b; },
       kPhysRoot, "apfs/BTreeParser(127): btFlagsNoHeader: 1, btnFlagsNoHeader: 0"},
      {"node size", [] { Bytes b = node(kPhysRoot, 0x7, 0, 0, 0); putLe32(b, kSize - 36, 8192); return b; },
       kPhysRoot, "apfs/BTreeParser(132): btNodeSize: 8192, blockSize: 4096"},
      {"table past the values", [] { return node(kPhysNode, 0x6, 0, 4000, 41); }, kPhysNode,
       "apfs/BTreeParser(154): btnTableSpaceOff: 4000, btnTableSpaceLen: 41, keysValuesAreaEnd: 4096"},
      {"fixed sizes unknown", [] { return node(kPhysNode, 0x6, 0, 0, 0); }, kPhysNode,
       "apfs/BTreeParser(163): btKeySize: 0, btValueSize: 0"},
      {"fixed key count", [] { return node(kPhysNode, 0x6, 3, 0, 8); }, kPhysNode,
       "apfs/BTreeParser(167): btnKeyCount: 3, btnTableSpaceLen: 8", false, 16, 16},
      {"fixed key past the area", [] { Bytes b = node(kPhysNode, 0x6, 1, 0, 4); putLe16(b, 56, 4021); putLe16(b, 58, 16); return b; },
       kPhysNode, "apfs/BTreeParser(177): kOff: 4021, btKeySize: 16, dataAreaLen: 4036", false, 16, 16},
      {"huge key size from a root", [] { Bytes b = node(kPhysRoot, 0x7, 1, 0, 4); putLe32(b, kSize - 32, 0xFFFFFFF0); putLe16(b, 58, 16); return b; },
       kPhysRoot, "apfs/BTreeParser(177): kOff: 0, btKeySize: 4294967280, dataAreaLen: 3996"},
      {"fixed value below its length", [] { Bytes b = node(kPhysNode, 0x6, 1, 0, 4); putLe16(b, 58, 15); return b; },
       kPhysNode, "apfs/BTreeParser(187): vOff: 15, vLen: 16, dataAreaLen: 4036", false, 16, 16},
      {"variable key count", [] { return node(kPhysNode, 0x2, 2, 0, 15); }, kPhysNode,
       "apfs/BTreeParser(195): btnKeyCount: 2, btnTableSpaceLen: 15"},
      {"whole key count", [] { return node(kPhysNode, 0x2, 0x80000000, 0, 15); }, kPhysNode,
       "apfs/BTreeParser(195): btnKeyCount: 2147483648, btnTableSpaceLen: 15"},
      {"variable key past the area", [] { Bytes b = node(kPhysNode, 0x2, 1, 0, 8); putLe16(b, 56, 4000); putLe16(b, 58, 33); return b; },
       kPhysNode, "apfs/BTreeParser(207): kOff: 4000, kLen: 33, dataAreaLen: 4032"},
      {"variable empty value marker", [] { Bytes b = node(kPhysNode, 0x2, 1, 0, 8); putLe16(b, 60, 0xFFFF); return b; },
       kPhysNode, "apfs/BTreeParser(211): vOff: 65535, vLen: 0, dataAreaLen: 4032"},
      {"variable value too long", [] { Bytes b = node(kPhysNode, 0x2, 1, 0, 8); putLe16(b, 60, 10); putLe16(b, 62, 11); return b; },
       kPhysNode, "apfs/BTreeParser(211): vOff: 10, vLen: 11, dataAreaLen: 4032"},
      // The table reaches the end of the value area exactly: nothing fits after it.
      {"no data area", [] { Bytes b = node(kPhysNode, 0x2, 1, 0, kSize - 56); putLe16(b, 58, 1); return b; },
       kPhysNode, "apfs/BTreeParser(207): kOff: 0, kLen: 1, dataAreaLen: 0"},
  };
  for (const Case& c : cases) {
    const Bytes b = c.make();
    apfs::BTreeParser parser;
    parser.keySize = c.presetKey;
    parser.valueSize = c.presetValue;
    apfs::BTreeNode result;
    testing_support::LoggerCapture log;
    EXPECT_FALSE(parser.parse(b.data(), kSize, c.objectType, c.noHeader, result)) << c.name;
    EXPECT_EQ(log.lines(7), std::vector<std::string>{c.line}) << c.name;
  }
}

TEST(ApfsBTreeParser, ShortBuffersAreRefusedBeforeReading) {
  const Bytes b = node(kPhysRoot, 0x7, 0, 0, 0);
  apfs::BTreeParser parser;
  apfs::BTreeNode result;
  testing_support::LoggerCapture log;
  EXPECT_FALSE(parser.parse(b.data(), 95, kPhysRoot, false, result));
  EXPECT_FALSE(parser.parse(b.data(), 55, kPhysNode, false, result));
  EXPECT_EQ(log.lines(7), (std::vector<std::string>{"apfs/BTreeParser(30): size: 95",
                                                    "apfs/BTreeParser(30): size: 55"}));
}

} // namespace
