/*
 * Runs the parsers that turn the raw keys and values of APFS trees into records, and the one that
 * reads a tree's block number from an object map. Helpers lay out bytes a parser accepts; the
 * tests check the fields read, then shorten a size or change a field and expect a refusal. Output
 * records are reused from parse to parse, so an accepted parse has to overwrite what the one
 * before it left. Several refusals may share one log capture, and their lines are then compared in
 * the order of the calls.
 */
#include "backend/filesystems/apfs/tree_records.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/backend/filesystems/apfs/apfs_blocks.h"
#include "tests/support/log_capture.h"

namespace {

using apfs_test::Bytes;
using testing_support::putLe16;
using testing_support::putLe32;
using testing_support::putLe64;

std::vector<std::string> diagnostics(const testing_support::LoggerCapture& log) { return log.lines(7); }
std::vector<std::string> one(const std::string& line) { return {line}; }

// The caller supplies the terminating zero, because the stored length counts it. That length takes
// the low 10 bits of the word at 8 and the hash the bits above, so a name must stay below 1024
// bytes here or it would spill into the hash.
Bytes drecKey(const std::string& nameWithZero, uint32_t hash = 0xABCDE) {
  Bytes k(12 + nameWithZero.size());
  putLe64(k, 0, (uint64_t{9} << 60) | 2);
  putLe32(k, 8, (hash << 10) | static_cast<uint32_t>(nameWithZero.size()));
  std::memcpy(k.data() + 12, nameWithZero.data(), nameWithZero.size());
  return k;
}

TEST(ApfsTreeRecords, DirectoryRecords) {
  Bytes value(18);
  putLe64(value, 0, 1234);
  putLe16(value, 16, 0x8008);  // flag bits above the type are dropped
  apfs::DirRecStorage::DirRec rec;
  // The 9 counts bytes, not letters, as the accented one takes two; with the zero the stored
  // length is 10.
  Bytes key = drecKey(std::string("caf\xC3\xA9.txt", 9) + '\0');
  ASSERT_TRUE(apfs::parseDirRec(key.data(), key.size(), value.data(), value.size(), rec));
  EXPECT_EQ(rec.name, "caf\xC3\xA9.txt");
  EXPECT_EQ(rec.fileId, 1234u);
  EXPECT_EQ(rec.type, 8);
  // The stored length decides: an inner zero stays part of the name.
  key = drecKey(std::string("a\0b\0", 4));
  ASSERT_TRUE(apfs::parseDirRec(key.data(), key.size(), value.data(), value.size(), rec));
  EXPECT_EQ(rec.name, std::string("a\0b", 3));

  testing_support::LoggerCapture log;
  // A length of 1 is the terminator alone. An empty name is refused here, while parseXattr accepts
  // one.
  key = drecKey(std::string(1, '\0'));
  EXPECT_FALSE(apfs::parseDirRec(key.data(), key.size(), value.data(), value.size(), rec));
  EXPECT_EQ(diagnostics(log), one("apfs/DirRecParser(20): nameSize: 1"));
  log.clear();
  key = drecKey(std::string("ab\0", 3));
  // Each call misses a size by one byte: 11 is short of the 12 bytes before the name, 16 is more
  // than the 12 + 3 this name needs, and 17 is short of the 18-byte value. The key must therefore
  // fit its name exactly, not just hold it.
  EXPECT_FALSE(apfs::parseDirRec(key.data(), 11, value.data(), value.size(), rec));
  EXPECT_FALSE(apfs::parseDirRec(key.data(), 16, value.data(), value.size(), rec));
  EXPECT_FALSE(apfs::parseDirRec(key.data(), key.size(), value.data(), 17, rec));
  EXPECT_EQ(diagnostics(log), (std::vector<std::string>{"apfs/DirRecParser(15): keySize: 11",
                                                        "apfs/DirRecParser(24): keySize: 16, nameSize: 3",
                                                        "apfs/DirRecParser(28): valueSize: 17"}));
}

TEST(ApfsTreeRecords, FileExtents) {
  Bytes key(16), value(32);
  putLe64(key, 8, 65536);
  putLe64(value, 0, (uint64_t{0x81} << 56) | 12288);  // flags in the top byte
  putLe64(value, 8, 4711);
  apfs::FileExtentStorage::FileExtent extent;
  // The buffer has 32 bytes but only 24 are announced, so that the same bytes can serve for the
  // wrong size below.
  ASSERT_TRUE(apfs::parseFileExtent(key.data(), 16, value.data(), 24, extent));
  EXPECT_EQ(extent.logicalAddr, 65536u);
  EXPECT_EQ(extent.length, 12288u);
  EXPECT_EQ(extent.physBlock, 4711u);
  testing_support::LoggerCapture log;
  EXPECT_FALSE(apfs::parseFileExtent(key.data(), 15, value.data(), 24, extent));
  EXPECT_FALSE(apfs::parseFileExtent(key.data(), 16, value.data(), 32, extent));  // valid prefix, wrong size
  EXPECT_EQ(diagnostics(log), (std::vector<std::string>{"apfs/FileExtentParser(15): keySize: 15",
                                                        "apfs/FileExtentParser(19): valueSize: 32"}));
}

// An inode value with the given extended fields (type, size, data).
Bytes inodeValue(const std::vector<std::tuple<uint8_t, uint16_t, std::string>>& fields) {
  // The fixed part is 92 bytes. Without fields the value ends there, with no field count at all,
  // which parseInode accepts as well.
  Bytes v(92);
  putLe64(v, 0, 2);
  putLe64(v, 8, 77);
  putLe64(v, 24, 1700000000123456789ull);
  putLe32(v, 56, 0xFFFFFFFF);
  putLe32(v, 68, 0x20);
  putLe16(v, 80, 0x81A4);
  if (fields.empty()) return v;
  std::string data;
  Bytes headers;
  for (const auto& [type, size, bytes] : fields) {
    // A field header is four bytes: the type, a zero, and the size with its low byte first. The
    // size is written as given and leaves out the padding.
    headers.insert(headers.end(), {type, 0, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)});
    std::string padded = bytes;
    // Rounds up to a multiple of 8: 3 bytes become 8, while 40 stay 40.
    padded.resize((bytes.size() + 7) & ~size_t{7}, '\0');
    data += padded;
  }
  // The count goes to 92 and the data length to 94, then come all headers, then all data. The
  // length covers the padded data but not the headers: one field holding "abc" and its zero gives
  // a length of 8 in a value of 96 + 4 + 8 = 108 bytes.
  v.resize(96);
  putLe16(v, 92, static_cast<uint16_t>(fields.size()));
  putLe16(v, 94, static_cast<uint16_t>(data.size()));
  v.insert(v.end(), headers.begin(), headers.end());
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

// The first 8 bytes hold the size, low byte first, and the other 32 stay zero. 1048576 is
// 0x100000, so only the third byte is set, to 0x10.
std::string dstream(uint64_t size) {
  std::string s(40, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(size >> (8 * i));
  return s;
}

TEST(ApfsTreeRecords, Inodes) {
  apfs::InodeStorage::Inode inode;
  Bytes v = inodeValue({});
  ASSERT_TRUE(apfs::parseInode(v.data(), v.size(), inode));  // exactly 92 bytes, no fields
  EXPECT_EQ(inode.parentId, 2u);
  EXPECT_EQ(inode.privateId, 77u);
  EXPECT_EQ(inode.modTime, 1700000000123456789ull);
  // The 0xFFFFFFFF stored at 56 is read as a signed number.
  EXPECT_EQ(inode.nlink, -1);
  EXPECT_EQ(inode.bsdFlags, 0x20u);
  EXPECT_EQ(inode.mode, 0x81A4);
  EXPECT_TRUE(inode.name.empty());

  // An unknown field of odd size is stepped over with 8-byte alignment; a later name wins.
  v = inodeValue({{4, 6, std::string("first", 6)}, {2, 3, "xyz"}, {8, 40, dstream(1048576)},
                  {4, 8, std::string("\xF0\x9F\x90\x9Fnew") + '\0'}});
  ASSERT_TRUE(apfs::parseInode(v.data(), v.size(), inode));
  EXPECT_EQ(inode.name, "\xF0\x9F\x90\x9Fnew");
  EXPECT_EQ(inode.size, 1048576u);

  // 94 bytes are more than the fixed part but too few for the count and length that must follow
  // it. A name has to fill its field with exactly one zero: "abc" needs a size of 4, so 3 and 6
  // are both refused.
  struct Case {
    const char* name;
    Bytes value;
    const char* line;
  } cases[] = {
      {"short", Bytes(91), "apfs/InodeTreeParser(14): bufferSize: 91"},
      {"94 bytes", Bytes(94), "apfs/InodeTreeParser(27): bufferSize: 94"},
      {"name with trailing zeros", inodeValue({{4, 6, std::string("abc\0\0\0", 6)}}),
       "apfs/InodeTreeParser(72): nameSize: 3, xfieldSize: 6"},
      {"name without terminator", inodeValue({{4, 3, "abc"}}),
       "apfs/InodeTreeParser(72): nameSize: 3, xfieldSize: 3"},
      {"data stream of 48 bytes", inodeValue({{8, 48, dstream(5) + std::string(8, '\0')}}),
       "apfs/InodeTreeParser(84): xfieldSize: 48"},
      {"empty field", inodeValue({{2, 0, ""}}), "apfs/InodeTreeParser(50): xfieldSize: 0"},
  };
  for (Case& c : cases) {
    testing_support::LoggerCapture log;
    EXPECT_FALSE(apfs::parseInode(c.value.data(), c.value.size(), inode)) << c.name;
    EXPECT_EQ(diagnostics(log), one(c.line)) << c.name;
  }

  // Counts and lengths that reach past the value.
  testing_support::LoggerCapture log;
  v = inodeValue({{4, 4, std::string("abc", 4)}});
  // 200 headers would take 800 bytes, far more than the 108 of the whole value.
  putLe16(v, 92, 200);
  EXPECT_FALSE(apfs::parseInode(v.data(), v.size(), inode));
  v = inodeValue({{4, 4, std::string("abc", 4)}});
  // Offset 98 is the size in the first header, which starts at 96. The value is built anew above
  // so that the count of 200 is gone and only this field is wrong.
  putLe16(v, 98, 9);  // field larger than the used bytes
  EXPECT_FALSE(apfs::parseInode(v.data(), v.size(), inode));
  EXPECT_EQ(diagnostics(log),
            (std::vector<std::string>{"apfs/InodeTreeParser(38): xfieldsNum: 200, xfieldsLen: 8, bufferSize: 108",
                                      "apfs/InodeTreeParser(56): xfieldOffset: 0, xfieldSize: 9, xfieldsLen: 8"}));
}

// A node buffer holding an attribute key at 100 and its value at 200.
Bytes xattrNode(const std::string& nameWithZero, const Bytes& value) {
  // parseXattr takes the whole node with offsets into it, so key and value sit at places of their
  // own. The name's length is at 100 + 8 and its bytes start at 100 + 10.
  Bytes n(4096);
  putLe16(n, 108, static_cast<uint16_t>(nameWithZero.size()));
  std::memcpy(n.data() + 110, nameWithZero.data(), nameWithZero.size());
  if (!value.empty()) std::memcpy(n.data() + 200, value.data(), value.size());
  return n;
}

TEST(ApfsTreeRecords, ExtendedAttributes) {
  apfs::XAttrStorage::XAttr x;
  Bytes embedded(4 + 5);
  putLe16(embedded, 0, 0x2);
  putLe16(embedded, 2, 5);
  const std::string name = std::string("com.apple.decmpfs") + '\0';
  Bytes n = xattrNode(name, embedded);
  ASSERT_TRUE(apfs::parseXattr(n.data(), 4096, 100, 10 + name.size(), 200, 9, x));
  EXPECT_EQ(x.name, "com.apple.decmpfs");
  EXPECT_TRUE(x.embedded);
  EXPECT_EQ(x.size, 5u);
  // An offset within the node, not within the value: 200 plus the 4 bytes of flags and length.
  EXPECT_EQ(x.dataOffset, 204u);

  Bytes stream(52);
  putLe16(stream, 0, 0x1 | 0x4);  // other bits ignored
  putLe64(stream, 4, 9001);
  putLe64(stream, 12, 123456789);
  n = xattrNode(std::string(1, '\0'), stream);  // a name of length 1 is an empty name
  // x still holds the embedded attribute from above, so the empty name and the cleared flag show
  // that both are written anew.
  ASSERT_TRUE(apfs::parseXattr(n.data(), 4096, 100, 11, 200, 52, x));
  EXPECT_EQ(x.name, "");
  EXPECT_FALSE(x.embedded);
  EXPECT_EQ(x.streamOid, 9001u);
  EXPECT_EQ(x.size, 123456789u);

  // The node is the same in each case but for the flags: a name of length 1, so a right key size
  // of 11, and an embedded length of 5, so a right value size of 9. Exactly one of the flag bits 1
  // and 2 must be set. In the last case 200 + 3900 passes 4096; its size is also wrong for the
  // embedded length, so the expected line shows that the bounds are checked first.
  struct Case {
    const char* name;
    uint16_t flags;
    uint32_t keySize, valueSize;
    const char* line;
  } cases[] = {
      {"short key", 2, 9, 9, "apfs/XattrParser(16): keySize: 9"},
      {"key size", 2, 12, 9, "apfs/XattrParser(21): nameSize: 1, keySize: 12"},
      {"short value", 2, 11, 3, "apfs/XattrParser(27): valueSize: 3"},
      {"both kinds", 3, 11, 9, "apfs/XattrParser(34): flags: 3"},
      {"neither kind", 0, 11, 9, "apfs/XattrParser(34): flags: 0"},
      {"embedded length", 2, 11, 10, "apfs/XattrParser(41): size: 5, valueSize: 10"},
      {"stream value", 1, 11, 51, "apfs/XattrParser(48): valueSize: 51"},
      {"outside the node", 2, 11, 3900, "apfs/XattrParser(12): keyOffset: 100, keySize: 11, valueOffset: 200, valueSize: 3900, nodeSize: 4096"},
  };
  for (const Case& c : cases) {
    Bytes value(52);
    putLe16(value, 0, c.flags);
    putLe16(value, 2, 5);
    n = xattrNode(std::string(1, '\0'), value);
    testing_support::LoggerCapture log;
    EXPECT_FALSE(apfs::parseXattr(n.data(), 4096, 100, c.keySize, 200, c.valueSize, x)) << c.name;
    EXPECT_EQ(diagnostics(log), one(c.line)) << c.name;
  }
  // A key size of 10 agrees with a name length of 0, so the length itself is what gets refused.
  n = xattrNode("", {});
  testing_support::LoggerCapture log;
  EXPECT_FALSE(apfs::parseXattr(n.data(), 4096, 100, 10, 200, 4, x));
  EXPECT_EQ(diagnostics(log), one("apfs/XattrParser(21): nameSize: 0, keySize: 10"));
}

TEST(ApfsTreeRecords, SnapshotMetadata) {
  Bytes v(50 + 7);
  putLe64(v, 8, 20500);
  putLe64(v, 24, 1797081340000000000ull);
  // The 7 counts the terminating zero, which the copy below takes along from the literal.
  putLe16(v, 48, 7);
  std::memcpy(v.data() + 50, "weekly", 7);
  apfs::Snapshot s;
  ASSERT_TRUE(apfs::parseSnapMetadata(v.data(), v.size(), s));
  EXPECT_EQ(s.sblockOid, 20500u);
  EXPECT_EQ(s.changeTime, 1797081340000000000ull);
  EXPECT_EQ(s.name, "weekly");
  testing_support::LoggerCapture log;
  // 49 bytes cut into the 50-byte fixed part; 56 hold that part but are one short of the 50 + 7
  // the name needs. The length is set to 0 only afterwards, since the second call depends on the
  // 7.
  EXPECT_FALSE(apfs::parseSnapMetadata(v.data(), 49, s));
  EXPECT_FALSE(apfs::parseSnapMetadata(v.data(), 56, s));
  putLe16(v, 48, 0);
  EXPECT_FALSE(apfs::parseSnapMetadata(v.data(), v.size(), s));
  EXPECT_EQ(diagnostics(log), (std::vector<std::string>{"apfs/SnapMetadataParser(14): bufferSize: 49",
                                                        "apfs/SnapMetadataParser(36): snapshotNameLen: 7",
                                                        "apfs/SnapMetadataParser(32): snapshotNameLen: 0"}));
}

TEST(ApfsTreeRecords, ObjectMapNeedsAPhysicalTree) {
  Bytes b = apfs_test::block(4096, 98304, 14, 0x4000000B, 0);
  putLe32(b, 40, 0x40000002);
  putLe64(b, 48, 98305);
  uint64_t tree = 0;
  ASSERT_TRUE(apfs::parseOMap(b.data(), 4096, tree));
  EXPECT_EQ(tree, 98305u);
  testing_support::LoggerCapture log;
  // Without the 0x40000000 bit the tree counts as virtual, and its number would not be a block
  // address.
  putLe32(b, 40, 0x00000002);
  EXPECT_FALSE(apfs::parseOMap(b.data(), 4096, tree));
  // 55 is one byte short of the end of the tree number at 48. The type is still the refused one,
  // so the logged size shows that the size is checked first.
  EXPECT_FALSE(apfs::parseOMap(b.data(), 55, tree));
  EXPECT_EQ(diagnostics(log),
            (std::vector<std::string>{"apfs/OMapParser(16): treeType: OBJECT_TYPE: BTREE, OBJECT_STORAGE_TYPE: VIRTUAL",
                                      "apfs/OMapParser(12): size: 55"}));
}

} // namespace
