/*
 * Feeds hand-built blocks to the APFS container and volume superblock parsers, to the checkpoint
 * lookup that uses the container's fields, and to the functions describing both as JSON. Two
 * builders give blocks that parse; a test checks the fields read from them, or overwrites some
 * bytes first and parses again. A refusal is checked by the false result and by the exact log
 * line, number in parentheses included, so changing a parser's messages means changing the tables
 * here. The log capture has to exist before the parse whose lines it is to hold.
 */
#include "backend/filesystems/apfs/superblocks.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/log_capture.h"

namespace {

using apfs_test::Bytes;
using testing_support::putLe32;
using testing_support::putLe64;

// Builds a container superblock that parseNxsb accepts. Offsets count from the start of the block,
// and the cases below overwrite single fields of a fresh copy.
Bytes nxsbBlock() {
  Bytes b = apfs_test::block(4096, 1, 14, 0x80000001, 0);
  std::memcpy(b.data() + 32, "NXSB", 4);
  putLe32(b, 36, 4096);
  putLe64(b, 40, 131072);
  putLe32(b, 104, 0x80000040);  // top bit kept
  putLe32(b, 108, 5904);
  putLe64(b, 112, 1);
  putLe64(b, 120, 65);
  putLe64(b, 160, 98304);
  // The list at 184 has 8-byte entries, so entry 5 is at 224 and entry 99 at 976. 100 is also the
  // highest count accepted, as 101 is refused below.
  putLe32(b, 180, 100);
  putLe64(b, 184, 1026);
  putLe64(b, 184 + 8 * 5, 1030);   // after a gap
  putLe64(b, 184 + 8 * 99, 1099);  // the last entry counted
  return b;
}

TEST(ApfsSuperblocks, ContainerSuperblockFields) {
  const Bytes b = nxsbBlock();
  apfs::Nxsb nxsb;
  ASSERT_TRUE(apfs::parseNxsb(b.data(), b.size(), nxsb));
  EXPECT_EQ(nxsb.oid, 1u);
  EXPECT_EQ(nxsb.xid, 14u);
  EXPECT_EQ(nxsb.blockSize, 4096u);
  EXPECT_EQ(nxsb.blockCount, 131072u);
  // The parser passes the top bit on instead of masking it, because checkpointPlace has to see it:
  // a count of 0x80000008 places nothing.
  EXPECT_EQ(nxsb.xpDescBlocks, 0x80000040u);
  EXPECT_EQ(nxsb.xpDataBlocks, 5904u);
  EXPECT_EQ(nxsb.xpDescBase, 1u);
  EXPECT_EQ(nxsb.xpDataBase, 65u);
  EXPECT_EQ(nxsb.omapOid, 98304u);
  // Zero entries are skipped, not taken as the list's end: of 100 counted entries three remain, in
  // their stored order.
  EXPECT_EQ(nxsb.fileSystems, (std::vector<uint64_t>{1026, 1030, 1099}));
}

TEST(ApfsSuperblocks, ContainerSuperblockRefusals) {
  // Block size 8192 passes with a 4096-byte buffer, so the field need not match the buffer. 6144,
  // which is no power of two, is refused, and so are 0 and 131072. The type cases rewrite the word
  // at 24, whose high bits select the storage type.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* line;  // empty: accepted
    // The size told to the parser; the block itself stays 4096 bytes. That is why the short buffer
    // case needs no damage.
    size_t size = 4096;
  } cases[] = {
      {"short buffer", [](Bytes&) {}, "apfs/NxsbParser(21): bufferSize: 4095", 4095},
      {"physical", [](Bytes& b) { putLe32(b, 24, 0x40000001); },
       "apfs/NxsbParser(37): objType: OBJECT_TYPE: NX_SUPERBLOCK, OBJECT_STORAGE_TYPE: PHYSICAL, "
       "objSubtype: OBJECT_TYPE: 0, OBJECT_STORAGE_TYPE: VIRTUAL"},
      {"virtual", [](Bytes& b) { putLe32(b, 24, 0x00000001); }, "apfs/NxsbParser(37): objType: OBJECT_TYPE: NX_SUPERBLOCK, OBJECT_STORAGE_TYPE: VIRTUAL, objSubtype: OBJECT_TYPE: 0, OBJECT_STORAGE_TYPE: VIRTUAL"},
      {"omap node", [](Bytes& b) { putLe32(b, 24, 0x40000003); putLe32(b, 28, 11); },
       "apfs/NxsbParser(37): objType: OBJECT_TYPE: BTREE_NODE, OBJECT_STORAGE_TYPE: PHYSICAL, "
       "objSubtype: OBJECT_TYPE: OMAP, OBJECT_STORAGE_TYPE: VIRTUAL"},
      {"magic", [](Bytes& b) { b[35] = 'C'; }, "apfs/NxsbParser(43): invalid magic"},
      {"block 8192", [](Bytes& b) { putLe32(b, 36, 8192); }, ""},
      {"block 6144", [](Bytes& b) { putLe32(b, 36, 6144); }, "apfs/NxsbParser(48): blockSize: 6144"},
      {"block 131072", [](Bytes& b) { putLe32(b, 36, 131072); }, "apfs/NxsbParser(48): blockSize: 131072"},
      {"block 0", [](Bytes& b) { putLe32(b, 36, 0); }, "apfs/NxsbParser(48): blockSize: 0"},
      {"101 volumes", [](Bytes& b) { putLe32(b, 180, 101); }, "apfs/NxsbParser(87): maxFileSystems: 101"},
      {"no volumes", [](Bytes& b) { putLe32(b, 180, 0); }, ""},
  };
  for (const Case& c : cases) {
    Bytes b = nxsbBlock();
    c.damage(b);
    apfs::Nxsb nxsb;
    testing_support::LoggerCapture log;
    const bool ok = apfs::parseNxsb(b.data(), c.size, nxsb);
    // The expected line decides the expected result too: an empty one means the block is accepted
    // and nothing is logged.
    EXPECT_EQ(ok, std::string(c.line).empty()) << c.name;
    EXPECT_EQ(log.lines(7), std::string(c.line).empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.line})
        << c.name;
    // Found by the case's name, so the two must change together. The block still holds 1026, 1030
    // and 1099 here, which shows that the count of 0 is obeyed.
    if (std::string(c.name) == "no volumes") {
      EXPECT_TRUE(nxsb.fileSystems.empty());
    }
  }
}

// A checkpoint's place in the descriptor area comes from the superblock's own fields, the
// ring wrapping around; fields that do not fit the area (or overflow) place nothing.
TEST(ApfsSuperblocks, CheckpointPlace) {
  struct Case {
    const char* name;
    // The placed cases follow base + (index + length - 1) % blocks for the superblock, and one
    // ring position less for the last map. With base 1, 64 blocks, index 62 and length 4 that is 1
    // + 65 % 64 = 2, and 1 + 64 % 64 = 1. In the last case the two blocks themselves would fit
    // below 2^64, but the whole ring of 8 does not, so it is refused.
    uint64_t base;
    uint32_t blocks, index, length;
    bool placed;
    uint64_t superblock, lastMap;
  } cases[] = {
      {"first checkpoint", 1, 8, 0, 2, true, 2, 1},
      {"mkapfs fixture's newest", 1, 64, 26, 2, true, 28, 27},
      {"map at the ring's end, superblock at its start", 1, 64, 63, 2, true, 1, 64},
      {"three maps over the end", 1, 64, 62, 4, true, 2, 1},
      {"superblock alone", 1, 8, 0, 1, false, 0, 0},
      {"longer than the ring", 1, 8, 0, 9, false, 0, 0},
      {"index past the ring", 1, 8, 8, 2, false, 0, 0},
      {"not contiguous", 1, 0x80000008, 0, 2, false, 0, 0},
      {"ring past the last block number", ~uint64_t{0} - 3, 8, 0, 2, false, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes b = nxsbBlock();
    putLe64(b, 112, c.base);
    putLe32(b, 104, c.blocks);
    putLe32(b, 136, c.index);
    putLe32(b, 140, c.length);
    apfs::Nxsb nxsb;
    // Parsing succeeds even with fields that place nothing; the range checks belong to
    // checkpointPlace.
    ASSERT_TRUE(apfs::parseNxsb(b.data(), b.size(), nxsb)) << c.name;
    apfs::CheckpointPlace place;
    EXPECT_EQ(apfs::checkpointPlace(nxsb, place), c.placed) << c.name;
    // The zeros in the refused cases are fillers: what place holds after a refusal is not checked.
    if (!c.placed) continue;
    EXPECT_EQ(place.superblock, c.superblock) << c.name;
    EXPECT_EQ(place.lastMap, c.lastMap) << c.name;
  }
}

// Builds a volume superblock that parseApsb accepts. It sets neither the seal flag at 56 nor the
// file-extent tree at 1032, since one without the other is refused.
Bytes apsbBlock() {
  Bytes b = apfs_test::block(4096, 1026, 14, 13, 0);
  std::memcpy(b.data() + 32, "APSB", 4);
  putLe64(b, 128, 98307);
  putLe64(b, 136, 1027);
  putLe64(b, 152, 20007);
  putLe64(b, 216, 2);
  putLe64(b, 256, 1797081340615141090ull);
  std::memcpy(b.data() + 704, "Macintosh SSD", 13);
  return b;
}

TEST(ApfsSuperblocks, VolumeSuperblock) {
  Bytes b = apsbBlock();
  apfs::Apsb apsb;
  ASSERT_TRUE(apfs::parseApsb(b.data(), b.size(), apsb));
  EXPECT_EQ(apsb.oid, 1026u);
  EXPECT_EQ(apsb.type, 13u);
  EXPECT_EQ(apsb.volumeName, "Macintosh SSD");
  EXPECT_EQ(apsb.fsOmapOid, 98307u);
  EXPECT_EQ(apsb.fsTreeOid, 1027u);
  EXPECT_EQ(apsb.snapshotTreeOid, 20007u);
  EXPECT_EQ(apsb.snapshotCount, 2u);
  EXPECT_EQ(apsb.time, 1797081340615141090ull);
  EXPECT_FALSE(apsb.sealedVolume);

  // A name filling all 256 bytes is taken whole; the next field is not read into it.
  std::memset(b.data() + 704, 'n', 256);
  // Byte 960 is 704 + 256, the first one after the name. With no zero left inside the name, only
  // the field's length can stop the read before the X.
  b[960] = 'X';
  ASSERT_TRUE(apfs::parseApsb(b.data(), b.size(), apsb));
  EXPECT_EQ(apsb.volumeName, std::string(256, 'n'));

  // Sealed with a file-extent tree.
  putLe64(b, 56, 0x20);
  // Flag and tree are both set before the next parse, as the flag alone would be refused.
  putLe64(b, 1032, 777);
  ASSERT_TRUE(apfs::parseApsb(b.data(), b.size(), apsb));
  EXPECT_TRUE(apsb.sealedVolume);
  EXPECT_EQ(apsb.fextTreeOid, 777u);
}

// The seal flag and the tree number must agree in both directions. The short buffer of 1039 bytes
// ends one byte before the end of the 8-byte tree number at 1032.
TEST(ApfsSuperblocks, VolumeSuperblockRefusals) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* line;
    size_t size = 4096;
  } cases[] = {
      {"magic", [](Bytes& b) { b[32] = 'X'; }, "apfs/ApsbParser(30): invalid magic"},
      {"sealed without tree", [](Bytes& b) { putLe64(b, 56, 0x20); }, "apfs/ApsbParser(83): fextTreeOid: 0"},
      {"tree without seal", [](Bytes& b) { putLe64(b, 1032, 5); }, "apfs/ApsbParser(83): fextTreeOid: 5"},
      {"short buffer", [](Bytes&) {}, "apfs/ApsbParser(22): bufferSize: 1039", 1039},
  };
  for (const Case& c : cases) {
    Bytes b = apsbBlock();
    c.damage(b);
    apfs::Apsb apsb;
    testing_support::LoggerCapture log;
    EXPECT_FALSE(apfs::parseApsb(b.data(), c.size, apsb)) << c.name;
    EXPECT_EQ(log.lines(7), std::vector<std::string>{c.line}) << c.name;
    // Matters most for the tree without seal: the block holds 5 there, yet a refused parse must
    // not leave it in the record.
    EXPECT_EQ(apsb.fextTreeOid, 0u) << c.name;
  }
}

} // namespace

namespace {

TEST(ApfsSuperblocks, JsonDescriptions) {
  apfs::Nxsb nxsb;
  const Bytes n = nxsbBlock();
  ASSERT_TRUE(apfs::parseNxsb(n.data(), n.size(), nxsb));
  // The text is compared whole, with its keys in alphabetical order, so a renamed or added field
  // has to be changed here too. 2147483712 is 0x80000040, the top bit still kept.
  EXPECT_EQ(apfs::describeNxsb(nxsb),
            R"({"blockCount":131072,"blockSize":4096,"fileSystems":[{"oid":1026},{"oid":1030},{"oid":1099}],)"
            R"("oid":1,"omapOid":98304,"xid":14,"xpDataBase":65,"xpDataBlocks":5904,"xpDescBase":1,)"
            R"("xpDescBlocks":2147483712})");

  apfs::Apsb apsb;
  Bytes a = apsbBlock();
  ASSERT_TRUE(apfs::parseApsb(a.data(), a.size(), apsb));
  // The single type word 13 is described as two entries, type FS and storageType VIRTUAL.
  EXPECT_EQ(apfs::describeApsb(apsb),
            R"({"fextTreeOid":0,"fsOmapOid":98307,"fsTreeOid":1027,"oid":1026,"sealedVolume":false,)"
            R"("shapshotCount":2,"shapshotTreeOid":20007,"storageType":"VIRTUAL",)"
            R"("time":1797081340615141090,"type":"FS","volumeName":"Macintosh SSD","xid":14})");
  // A name that is not UTF-8 is described, not thrown on.
  apsb.volumeName = "\xFF\xFE";
  // Looks for the key only, leaving open how the invalid bytes are written.
  EXPECT_NE(apfs::describeApsb(apsb).find("volumeName"), std::string::npos);
}

} // namespace
