/*
 * Pins the bit layout of the scan store's node keys and the byte layout of its fixed-size node
 * record, then the behaviour of the TL::Node wrapper over such a record. One sample record runs
 * through much of it: packed and read back at literal offsets, unpacked and compared field by
 * field, and loaded into a node whose accessors are checked. The expected offsets and bit patterns
 * are written out as numbers, so a layout change that alters pack and unpack alike still fails
 * here, which a round trip alone would miss.
 */
#include "backend/scan_store/node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/byte_order.h"

namespace {


// The subkey holds the slot in its top byte, the file system type in the next four bits, a 12-bit
// index and then a low byte. Slot 2, type 5, index 3 gives 02 5 003 FF, that is 0x025003FF. The
// low byte is 0xFF for the scan and root references and bits 32 to 39 of the keynum for nodes:
// 0x123456789A splits into key 0x3456789A and low byte 0x12.
TEST(Keyref, LayoutOfReservedAndNodeReferences) {
  struct Case {
    const char* what;
    Keyref ref;
    uint32_t key;
    uint32_t subkey;
  };
  const Case cases[] = {
      {"root of all scans", keyref_all_scans(), 0xFFFFFFFEu, 0xFFFFFFFFu},
      {"scan in slot 7", keyref_for_scan(7), 0xFFFFFFFDu, 0x070000FFu},
      {"fs root slot 2 NTFS index 3", keyref_for_fs_root(2, 5, 3), 0xFFFFFFFCu, 0x025003FFu},
      {"fs root slot 15 exFAT index 255", keyref_for_fs_root(15, 8, 255), 0xFFFFFFFCu, 0x0F80FFFFu},
      {"40-bit keynum", keyref_for_node(15, 8, 255, 0x123456789ALL), 0x3456789Au, 0x0F80FF12u},
      {"keynum 1 in HFS.1 of slot 1", keyref_for_node(1, 3, 1, 1), 1u, 0x01300100u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(static_cast<uint32_t>(c.ref.key), c.key);
    EXPECT_EQ(static_cast<uint32_t>(c.ref.subkey), c.subkey);
    const uint64_t v = static_cast<uint64_t>(c.ref.value());
    // The subkey is the high half. A key such as 0xFFFFFFFE is negative as an int32_t, so joining
    // the halves without going through unsigned would spread its sign over the subkey.
    EXPECT_EQ(v, (static_cast<uint64_t>(c.subkey) << 32) | c.key);
    EXPECT_EQ(Keyref::fromValue(c.ref.value()), c.ref);
  }
}

// Slot 9, type 7, index 0x2A and keynum 0xAB00000001 make subkey 0x09702AAB and key 1, and each
// getter must return its own part. In the overflow check at the end, slot and type are cut to four
// bits and the index to twelve, leaving 0x0FFFFF00.
TEST(Keyref, FieldsOfASubkey) {
  const Keyref r = keyref_for_node(9, 7, 0x2A, 0xAB00000001LL);
  EXPECT_EQ(keyref_slot(r.subkey), 9);
  EXPECT_EQ(keyref_fs_type(r.subkey), 7);
  EXPECT_EQ(keyref_fs_index(r.subkey), 0x2A);
  EXPECT_EQ(keyref_keynum_byte(r.subkey), 0xABu);
  EXPECT_EQ(keyref_keynum(r.key, r.subkey), 0xAB00000001LL);
  // Context bits that run over their field do not spill into the neighbours.
  EXPECT_EQ(static_cast<uint32_t>(keyref_context_bits(0x1F, 0x1F, 0x1FFF)), 0x0FFFFF00u);
}

// The keys -2, -3 and -4 are 0xFFFFFFFE, 0xFFFFFFFD and 0xFFFFFFFC, but the key alone decides
// nothing: the subkey must fit as well. Key -3 is a scan with slot 3 and low byte 0xFF, merely
// pseudo and local with slot 0, and none of these with low byte 0x12. The local rows are those
// whose slot, type and index bits are all zero.
TEST(Keyref, Predicates) {
  struct Case {
    int32_t key;
    uint32_t subkey;
    bool allScans, scan, fsRoot, pseudo, local;
  };
  const Case cases[] = {
      {-2, 0xFFFFFFFFu, true, false, false, true, false},
      {-3, 0x030000FFu, false, true, false, true, false},
      {-3, 0x000000FFu, false, false, false, true, true},   // slot 0 names no scan
      {-3, 0x03000012u, false, false, false, false, false},  // not a pseudo byte
      {-4, 0x025003FFu, false, false, true, true, false},
      {-5, 0x000000FFu, false, false, false, true, true},    // scanner pseudo folder, local
      {42, 0x00000001u, false, false, false, false, true},
      {42, 0x01300101u, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " " << std::hex << c.subkey);
    // The table keeps subkeys unsigned because a value such as 0xFFFFFFFF would be a narrowing
    // error in a braced int32_t; the predicates see it as -1.
    const int32_t s = static_cast<int32_t>(c.subkey);
    EXPECT_EQ(keyref_is_all_scans(c.key, s), c.allScans);
    EXPECT_EQ(keyref_is_scan(c.key, s), c.scan);
    EXPECT_EQ(keyref_is_fs_root(c.key, s), c.fsRoot);
    EXPECT_EQ(keyref_is_pseudo(c.key, s), c.pseudo);
    EXPECT_EQ(keyref_is_local(s), c.local);
  }
}

// A record with a distinct value in every field, so that a swapped or shifted field shows.
NodeInfo sampleRecord() {
  NodeInfo ni;
  // The top bit is set, so the key is negative; a sign that leaks into a neighbouring field or
  // into the joined 64-bit keyref shows up.
  ni.key = static_cast<int32_t>(0x81828384u);
  ni.subkey = 0x01300105;
  ni.id = 0x1112131415161718LL;
  ni.parent_id = -2;
  ni.media_id = 77;
  ni.flags = NodeFlags::kDeleted | NodeFlags::kHidden | kSelectionPartial;
  ni.child_count = -1;
  ni.mtime = 1700000000;
  ni.ctime = 0x7FFFFFFFFFFFFFF0LL;
  ni.hfs_type = 0x54455854;
  ni.hfs_creator = 0x74747874;
  ni.inode_ref = 0x0102030405060708LL;
  ni.data_size = 123456789012LL;
  // The packed record has four bytes for this size, so a negative value tests that unpacking
  // restores the sign.
  ni.rsrc_size = -7;
  nodeinfo_set_name(&ni, "r\xC3\xA9sum\xC3\xA9.txt");
  // The count exceeds the eight inline entries on purpose of the layout: it is stored as given,
  // and dataExtents() has to limit it.
  ni.num_data_extents = 11;
  ni.num_rsrc_extents = 2;
  for (int i = 0; i < kNodeInlineExtents; ++i) {
    ni.data_extents[i] = MediaExtent::plain(0x1000u * (i + 1), 512u * (i + 1));
    // Both words are set raw, with high bits on, so that packing has to carry all their bits and
    // not just those of a plain offset.
    ni.rsrc_extents[i].w0 = 0xA0000000u + i;
    ni.rsrc_extents[i].w1 = 0x50000000u + i;  // a kind-tagged value
    ni.rsrc_extents[i].length = 0xFFFFFFFF00000000ULL + i;
  }
  return ni;
}

// Compares field by field, so padding inside the struct plays no part, and goes on after a
// mismatch so that one run shows all the fields that differ. The name is compared over its full
// width, which includes the bytes behind the terminator.
void expectSameRecord(const NodeInfo& a, const NodeInfo& b) {
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.subkey, b.subkey);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.parent_id, b.parent_id);
  EXPECT_EQ(a.media_id, b.media_id);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.child_count, b.child_count);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.ctime, b.ctime);
  EXPECT_EQ(a.hfs_type, b.hfs_type);
  EXPECT_EQ(a.hfs_creator, b.hfs_creator);
  EXPECT_EQ(a.inode_ref, b.inode_ref);
  EXPECT_EQ(a.data_size, b.data_size);
  EXPECT_EQ(a.rsrc_size, b.rsrc_size);
  EXPECT_EQ(0, std::memcmp(a.name, b.name, kNodeNameSize));
  EXPECT_EQ(a.num_data_extents, b.num_data_extents);
  EXPECT_EQ(a.num_rsrc_extents, b.num_rsrc_extents);
  for (int i = 0; i < kNodeInlineExtents; ++i) {
    EXPECT_EQ(a.data_extents[i].w0, b.data_extents[i].w0);
    EXPECT_EQ(a.data_extents[i].w1, b.data_extents[i].w1);
    EXPECT_EQ(a.data_extents[i].length, b.data_extents[i].length);
    EXPECT_EQ(a.rsrc_extents[i].w0, b.rsrc_extents[i].w0);
    EXPECT_EQ(a.rsrc_extents[i].w1, b.rsrc_extents[i].w1);
    EXPECT_EQ(a.rsrc_extents[i].length, b.rsrc_extents[i].length);
  }
}

TEST(NodeInfoRecord, PackPlacesEveryFieldLittleEndian) {
  const NodeInfo ni = sampleRecord();
  uint8_t b[kNodeInfoSize];
  // The filler shows bytes that packing leaves untouched: name padding that was skipped would read
  // 0xEE instead of 0.
  std::memset(b, 0xEE, sizeof b);
  nodeinfo_pack(ni, b);

  EXPECT_EQ(read_le32(b + 0), 0x81828384u);
  EXPECT_EQ(b[0], 0x84);  // low byte first
  EXPECT_EQ(read_le32(b + 4), 0x01300105u);
  EXPECT_EQ(read_le64(b + 8), 0x1112131415161718ULL);
  EXPECT_EQ(read_le64(b + 16), 0xFFFFFFFFFFFFFFFEULL);
  EXPECT_EQ(read_le32(b + 24), 77u);
  EXPECT_EQ(read_le32(b + 28), 0x1402u);
  EXPECT_EQ(read_le32(b + 32), 0xFFFFFFFFu);
  EXPECT_EQ(read_le64(b + 36), 1700000000ULL);
  EXPECT_EQ(read_le64(b + 44), 0x7FFFFFFFFFFFFFF0ULL);
  EXPECT_EQ(read_le32(b + 52), 0x54455854u);
  EXPECT_EQ(read_le32(b + 56), 0x74747874u);
  EXPECT_EQ(read_le64(b + 60), 0x0102030405060708ULL);
  EXPECT_EQ(read_le64(b + 68), 123456789012ULL);
  // The field ends where the name begins, at 80, so it is four bytes wide and -7 appears as
  // 0xFFFFFFF9.
  EXPECT_EQ(read_le32(b + 76), 0xFFFFFFF9u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 80)), "r\xC3\xA9sum\xC3\xA9.txt");
  // The sample name takes 12 bytes, its two accented letters being two bytes each, so the padding
  // starts at index 12.
  for (int i = 12; i < kNodeNameSize; ++i) ASSERT_EQ(b[80 + i], 0) << "name padding at " << i;
  EXPECT_EQ(read_le32(b + 336), 11u);
  EXPECT_EQ(read_le32(b + 340), 2u);
  EXPECT_EQ(read_le32(b + 344), 0x1000u);        // first data extent, offset low word
  EXPECT_EQ(read_le64(b + 344 + 8), 512u);       // and its length
  // Extents are 16 bytes each, so entry 7 starts at 344 + 112 = 456 and holds 0x1000 * 8. Eight of
  // them end at 472, where the resource extents begin.
  EXPECT_EQ(read_le32(b + 344 + 7 * 16), 0x8000u);
  EXPECT_EQ(read_le32(b + 472), 0xA0000000u);    // first resource extent
  EXPECT_EQ(read_le32(b + 472 + 4), 0x50000000u);
  EXPECT_EQ(read_le64(b + 472 + 7 * 16 + 8), 0xFFFFFFFF00000007ULL);
}

TEST(NodeInfoRecord, RoundTripKeepsEveryField) {
  const NodeInfo ni = sampleRecord();
  uint8_t b[kNodeInfoSize];
  nodeinfo_pack(ni, b);
  NodeInfo back;
  ASSERT_EQ(nodeinfo_unpack(b, sizeof b, &back), 0);
  expectSameRecord(ni, back);

  // A cleared record round-trips to all zero bytes.
  NodeInfo empty;
  // The buffer still holds the packed sample, so zeros throughout also prove that packing writes
  // the whole record.
  nodeinfo_pack(empty, b);
  for (uint8_t byte : b) ASSERT_EQ(byte, 0);
}

TEST(NodeInfoRecord, HostileBytesStayBounded) {
  uint8_t b[kNodeInfoSize];
  std::memset(b, 'x', sizeof b);  // a name field without any NUL
  // Starting from a filled record makes the clearing visible when the unpack fails.
  NodeInfo ni = sampleRecord();
  EXPECT_EQ(nodeinfo_unpack(b, sizeof b - 1, &ni), -16);
  EXPECT_EQ(ni.key, 0) << "a short record leaves a cleared one";
  ASSERT_EQ(nodeinfo_unpack(b, sizeof b, &ni), 0);
  // The name field is 256 bytes, and unpacking gives up the last one for a terminator.
  EXPECT_EQ(std::strlen(ni.name), 255u);
  EXPECT_EQ(nodeinfo_unpack(nullptr, sizeof b, &ni), -12);
}

// At most 255 bytes are stored, and a UTF-8 character that would cross that limit is dropped
// whole. With 253 letters and a three-byte euro sign the text is 256 bytes long, so 253 remain;
// 254 letters, a "z" and the euro sign keep exactly 255.
TEST(NodeInfoRecord, NameIsCutWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    size_t stored;
  };
  const std::string a254(254, 'a');
  const Case cases[] = {
      {"plain", 5},
      {std::string(255, 'b'), 255},
      {std::string(300, 'c'), 255},
      {a254 + "\xC3\xA9", 254},           // the two-byte character would end at byte 256
      {a254 + "z\xE2\x82\xAC", 255},      // cut right before the euro sign
      {std::string(253, 'd') + "\xE2\x82\xAC", 253},
  };
  for (const Case& c : cases) {
    NodeInfo ni;
    nodeinfo_set_name(&ni, c.text.c_str());
    EXPECT_EQ(std::strlen(ni.name), c.stored) << c.text.size();
    EXPECT_EQ(std::string(ni.name), c.text.substr(0, c.stored));
  }
  NodeInfo ni;
  nodeinfo_set_name(&ni, "old");
  // A null name clears the field; "old" is set first so that leaving it alone would be noticed.
  nodeinfo_set_name(&ni, nullptr);
  EXPECT_STREQ(ni.name, "");
}

// The code is read from its highest byte down and ends at the first zero byte, so 0x41004243
// yields "A" and drops the rest. The umlaut row splits its literal because "B", "C" and "D" are
// hex digits and would be taken into the escape before them.
TEST(FourCharCode, Text) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0x54455854, "TEXT"},
      {0x41004243, "A"},             // stops at the first zero byte
      {0x00414243, ""},
      {0x3F3F3F3F, "????"},
      {0x8A424344, "\xC3\xA4" "BCD"},  // Mac OS Roman 0x8A is a-umlaut
      {0x20202020, "    "},
  };
  for (const Case& c : cases) EXPECT_EQ(TL::fourCharCodeText(c.code), c.text) << std::hex << c.code;
}

TEST(Node, AccessorsFollowTheRecord) {
  NodeInfo ni = sampleRecord();
  auto node = std::make_shared<TL::Node>(&ni);
  EXPECT_EQ(static_cast<uint64_t>(node->keyref()), 0x0130010581828384ULL);
  EXPECT_EQ(node->id(), ni.id);
  EXPECT_EQ(node->inodeRef(), ni.inode_ref);
  EXPECT_EQ(node->name(), "r\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_EQ(node->dataSize(), 123456789012LL);
  EXPECT_EQ(node->rsrcSize(), -7);  // sign-extended
  EXPECT_EQ(node->childCount(), -1);
  EXPECT_EQ(node->modifyDate(), 1700000000);
  EXPECT_EQ(node->hfsTypeString(), "TEXT");
  EXPECT_EQ(node->hfsCreatorString(), "ttxt");
  EXPECT_EQ(node->numDataExtents(), 11);
  // The record counts 11 data extents but carries eight, so eight come back.
  EXPECT_EQ(node->dataExtents().size(), 8u);
  EXPECT_EQ(node->rsrcExtents().size(), 8u) << "every resource entry, whatever the count";
  EXPECT_EQ(node->rsrcExtents()[7].w0, 0xA0000007u);
  EXPECT_EQ(node->selectionState(), kSelectionPartial);
  EXPECT_TRUE(node->isDeleted());
  EXPECT_TRUE(node->isHidden());
  EXPECT_FALSE(node->isFolder());

  ni.flags |= NodeFlags::kFolder;
  // Once the folder flag is set both size accessors answer -1, although the record keeps its
  // sizes: the copy taken below still matches them.
  node->assign(&ni);
  EXPECT_EQ(node->dataSize(), -1);
  EXPECT_EQ(node->rsrcSize(), -1);
  node->assign(nullptr);  // ignored
  EXPECT_TRUE(node->isFolder());

  NodeInfo copy;
  node->copyInfo(&copy);
  expectSameRecord(copy, ni);
  // A null target must be tolerated; the check is simply that the call returns.
  node->copyInfo(nullptr);
}

// Counts from 0 to 8 are taken as they are, while a larger or negative count yields all eight
// inline entries.
TEST(Node, DataExtentCount) {
  struct Case {
    int32_t count;
    size_t returned;
  };
  const Case cases[] = {{0, 0}, {3, 3}, {8, 8}, {11, 8}, {-1, 8}};
  for (const Case& c : cases) {
    NodeInfo ni;
    ni.num_data_extents = c.count;
    // Entry i starts at offset i, so the values checked below also prove the order.
    for (int i = 0; i < kNodeInlineExtents; ++i) ni.data_extents[i] = MediaExtent::plain(i, 1);
    const std::vector<MediaExtent> got = TL::Node(&ni).dataExtents();
    ASSERT_EQ(got.size(), c.returned) << c.count;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].value(), i);
  }
}

// Each flag is tried alone and then as the one bit missing from an otherwise full word, so a
// predicate that tests a wrong or additional bit fails one of the two.
TEST(Node, FlagBits) {
  struct Case {
    uint32_t flag;
    bool (TL::Node::*test)() const;
  };
  const Case cases[] = {
      {NodeFlags::kFolder, &TL::Node::isFolder},       {NodeFlags::kAlias, &TL::Node::isAlias},
      {NodeFlags::kHardLink, &TL::Node::isHardLink},   {NodeFlags::kSymlink, &TL::Node::isSymlink},
      {NodeFlags::kHidden, &TL::Node::isHidden},       {NodeFlags::kCompressed, &TL::Node::isCompressed},
      {NodeFlags::kDeleted, &TL::Node::isDeleted},     {NodeFlags::kConverted, &TL::Node::isConverted},
      {NodeFlags::kSparse, &TL::Node::isSparse},
  };
  for (const Case& c : cases) {
    NodeInfo ni;
    ni.flags = c.flag;
    const TL::Node only(&ni);
    // The same record is reused, so the first node must hold its own copy for its check below to
    // pass.
    ni.flags = ~c.flag;
    const TL::Node allBut(&ni);
    EXPECT_TRUE((only.*c.test)()) << std::hex << c.flag;
    EXPECT_FALSE((allBut.*c.test)()) << std::hex << c.flag;
  }
}

// A node copies the record without going through unpack, so it has to bound the name itself: 256
// letters without a NUL read as 255. A node made from null behaves like one over a cleared record.
TEST(Node, UnterminatedNameIsBounded) {
  NodeInfo ni;
  std::memset(ni.name, 'q', sizeof ni.name);
  const TL::Node node(&ni);
  EXPECT_EQ(node.name().size(), 255u);
  const TL::Node empty(nullptr);
  EXPECT_EQ(empty.name(), "");
  EXPECT_EQ(empty.keyref(), 0);
}

}  // namespace
