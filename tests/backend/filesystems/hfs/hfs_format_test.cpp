// The HFS and HFS+ structure readers: on the fixtures' real catalogs, checked against the
// fixture helper's own reading of the same bytes, and on hostile nodes and keys built in the
// test, where every reader must refuse what does not fit its view instead of reading on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/filesystems/hfs/hfs_format.h"
#include "common/byte_order.h"
#include "tests/backend/filesystems/hfs/hfs_fixture_volume.h"
#include "tests/support/bytes.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::putBe16;
using testing_support::putBe32;

// The size is narrowed to 32 bits, which the small buffers built in these tests never come near.
ByteView viewOf(const std::vector<uint8_t>& bytes) {
  return ByteView(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The ASCII form of count big-endian UTF-16 units (others as "?"), as the fixture helper
// names records.
std::string asciiName(ByteView units, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // A unit takes two bytes, so unit i starts at byte 2 * i, and count is in units rather than
    // bytes.
    const uint16_t c = units.getBE16(2 * static_cast<uint32_t>(i));
    out.push_back(c < 128 ? static_cast<char>(c) : '?');
  }
  return out;
}

TEST(HfsFormat, HfsPlusCatalogOfTheFixtureReadsAsItsHelperReadsIt) {
  testing_support::TempDir dir;
  hfs_test::FixtureVolume volume(dir.path());
  if (!volume.ok()) GTEST_SKIP() << "hfsplus fixture missing";

  // Node 0 is the tree's header node. Both readers below take the view from the start of the node,
  // so the B-tree header reader skips the descriptor itself.
  const ByteView header(volume.node(0), volume.node_size);
  HfsNodeDescriptor d;
  ASSERT_TRUE(hfs_read_node_descriptor(header, &d));
  EXPECT_EQ(d.kind, kHfsNodeHeader);
  EXPECT_EQ(d.records, 3);
  HfsBTreeHeader h;
  ASSERT_TRUE(hfs_read_btree_header(header, &h));
  EXPECT_EQ(h.node_size, volume.node_size);
  ASSERT_GE(volume.leaves.size(), 2u) << "the fixture's catalog has several leaves";
  EXPECT_EQ(h.first_leaf, volume.leaves.front());
  EXPECT_EQ(h.last_leaf, volume.leaves.back());
  // The header node and the leaves are in use, so the free count has to stay below the total.
  EXPECT_GT(h.total_nodes, h.free_nodes);

  // The leaf chain by the descriptors' links, and each leaf's folder and file records by the
  // offset table and the catalog keys.
  std::vector<uint32_t> chain;
  // A forward link of 0 ends the chain, which is unambiguous because node 0 is the header. The cap
  // of 1000 ends the loop if damaged links form a cycle, and the comparison after the loop then
  // fails.
  for (uint32_t leaf = h.first_leaf; leaf != 0 && chain.size() < 1000;) {
    ASSERT_NE(volume.node(leaf), nullptr) << "leaf " << leaf;
    const ByteView node(volume.node(leaf), volume.node_size);
    ASSERT_TRUE(hfs_read_node_descriptor(node, &d));
    ASSERT_EQ(d.kind, kHfsNodeLeaf);
    EXPECT_EQ(d.height, 1);
    chain.push_back(leaf);
    std::vector<std::string> names;
    int32_t previous = 0;
    for (int i = 0; i < d.records; ++i) {
      // The last argument is the position of the free-space entry, number d.records, which is the
      // lowest entry of the offset table. A record start beyond it would lie in the table and
      // comes back as -1.
      const int32_t o = hfs_record_start(node, i, hfs_offset_entry_at(node.size(), d.records));
      // Starts must rise strictly from record to record. This also stops on the -1 of a refused
      // offset before it is used in the pointer arithmetic below.
      ASSERT_GT(o, previous) << "leaf " << leaf << " record " << i;
      previous = o;
      HfsCatalogKey key;
      ASSERT_TRUE(hfsp_read_catalog_key(ByteView(node.data() + o, node.size() - o), &key));
      // key_length leaves out its own two bytes, hence the extra 2. A five-unit name gives 6 + 10
      // = 16, so the data starts at o + 18.
      const uint32_t dataAt = o + 2 + key.key_length;
      const uint16_t type = node.getBE16(dataAt);
      // Types 1 and 2 are folders and files. Thread records, types 3 and 4, share the leaves but
      // have no name in their key, so they are left out of the comparison.
      if (type == 1 || type == 2) names.push_back(asciiName(key.name, key.name_length));
    }
    EXPECT_EQ(names, volume.recordNames(leaf)) << "leaf " << leaf;
    // The free-space entry follows the last record.
    EXPECT_GT(hfs_record_offset(node, d.records), previous);
    leaf = d.forward;
  }
  EXPECT_EQ(chain, volume.leaves);
}

TEST(HfsFormat, HfsCatalogOfTheFixtureIsFoundThroughTheMasterDirectoryBlock) {
  testing_support::TempDir dir;
  const auto path = testing_support::gunzipFixture("images/hfs.img.gz", dir.path(), "hfs.img");
  if (path.empty()) GTEST_SKIP() << "hfs fixture missing";
  const std::string bytes = testing_support::readFile(path);
  // The master directory block is read through raw pointers from byte 1024 on, so the image must
  // be known to reach past it first.
  ASSERT_GT(bytes.size(), 2048u);
  const auto* image = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* mdb = image + 1024;
  ASSERT_EQ(read_be16(mdb), 0x4244);  // "BD"
  const uint32_t blockSize = read_be32(mdb + 20);
  // This start is stored in 512-byte sectors whatever the allocation block size is, while extents
  // count allocation blocks from here.
  const int64_t blocksStart = int64_t{read_be16(mdb + 28)} * 512;

  // The catalog file's first extent (three 16-bit pairs at 150) holds its header node.
  std::vector<HfsExtent> extents;
  ASSERT_TRUE(hfs_read_extent_record(ByteView(mdb + 150, kHfsExtentRecordSize), false, &extents));
  ASSERT_EQ(extents.size(), 3u);
  ASSERT_GT(extents[0].count, 0u);
  EXPECT_EQ(extents[0].start, read_be16(mdb + 150));
  EXPECT_EQ(extents[0].count, read_be16(mdb + 152));
  // Widening before the multiplication keeps a large start times blockSize from wrapping at 32
  // bits. The check that follows must come before the view is made over these bytes.
  const int64_t at = blocksStart + int64_t{extents[0].start} * blockSize;
  ASSERT_LE(at + 512, static_cast<int64_t>(bytes.size()));
  const ByteView header(image + at, 512);
  HfsNodeDescriptor d;
  HfsBTreeHeader h;
  ASSERT_TRUE(hfs_read_node_descriptor(header, &d));
  ASSERT_TRUE(hfs_read_btree_header(header, &h));
  EXPECT_EQ(d.kind, kHfsNodeHeader);
  EXPECT_EQ(h.node_size, 512);
  ASSERT_NE(h.first_leaf, 0u);

  // The first leaf's first record is the root folder's: parent 1, the volume's name.
  const int64_t leafAt = at + int64_t{h.first_leaf} * 512;
  // first_leaf counts nodes from the start of the catalog file, so adding it to the header node's
  // position relies on the leaf lying in the catalog's first extent.
  ASSERT_LE(leafAt + 512, static_cast<int64_t>(bytes.size()));
  const ByteView leaf(image + leafAt, 512);
  ASSERT_TRUE(hfs_read_node_descriptor(leaf, &d));
  EXPECT_EQ(d.kind, kHfsNodeLeaf);
  const int32_t o = hfs_record_start(leaf, 0, hfs_offset_entry_at(512, d.records));
  ASSERT_EQ(o, kHfsNodeDescriptorSize);
  HfsCatalogKey key;
  ASSERT_TRUE(hfss_read_catalog_key(ByteView(leaf.data() + o, 512 - o), &key));
  EXPECT_EQ(key.parent, 1u);
  // The name is a length byte at 36 followed by its characters at 37 with no terminator, so the
  // string is built with an explicit length.
  const std::string volumeName(reinterpret_cast<const char*>(mdb + 37), mdb[36]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.name.data()), key.name_length), volumeName);
}

TEST(HfsFormat, RecordOffsetsAreRefusedOverTheDescriptorAndOutsideTheirBounds) {
  std::vector<uint8_t> node(64, 0);
  // The table grows down from the node's end, with entry i at 64 - 2 * (i + 1). The 25 entries
  // that 24 records need, free space included, fill all 50 bytes after the 14-byte descriptor.
  putBe16(node, 10, 24);      // far more records than 64 bytes hold
  putBe16(node, 62, 14);      // record 0
  putBe16(node, 60, 40);      // record 1
  putBe16(node, 58, 0xFFFF);  // record 2: beyond the node
  putBe16(node, 56, 10);      // record 3: inside the descriptor
  const ByteView view = viewOf(node);
  struct Case {
    int64_t i;
    int64_t last;
    // The stored value as it stands, even 0xFFFF or 10. It is -1 only where the entry itself has
    // no place between the descriptor and the node's end.
    int32_t offset;  // hfs_record_offset
    // The same value once it is also held to the range from the descriptor's end to last. Entry 24
    // reads as 0 from the zeroed bytes, which points into the descriptor, so its start is -1.
    int32_t start;   // hfs_record_start with last
  };
  const Case cases[] = {
      {0, 62, 14, 14},      {0, 13, 14, -1},  // before the descriptor's end
      {1, 58, 40, 40},      {1, 39, 40, -1},  // past the caller's bound
      {2, 60, 0xFFFF, -1},  {3, 60, 10, -1},
      {24, 60, 0, -1},      {25, 60, -1, -1},  // entry 24 lies at 14, entry 25 over the descriptor
      {-1, 60, -1, -1},     {40, 60, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    EXPECT_EQ(hfs_record_offset(view, c.i), c.offset);
    EXPECT_EQ(hfs_record_start(view, c.i, c.last), c.start);
  }
  EXPECT_EQ(hfs_offset_entry_at(64, 24), 14);
  EXPECT_EQ(hfs_record_offset(ByteView(), 0), -1);
}

TEST(HfsFormat, ReadersRefuseViewsTooShortForTheirStructure) {
  // The nonzero fill makes the keys claim lengths far beyond their views. They must still be
  // accepted, since only the fixed part decides whether a view is long enough.
  std::vector<uint8_t> bytes(256, 0xA5);
  struct Case {
    const char* what;
    // The smallest accepted size, with one byte less refused. An HFS+ catalog key needs 2 + 4 + 2
    // = 8 bytes before its name, an HFS one 1 + 1 + 4 + 1 = 7.
    uint32_t needed;
    // Each lambda hides its reader's own output type, and having no captures it converts to this
    // plain function pointer.
    bool (*read)(ByteView);
  };
  const Case cases[] = {
      {"node descriptor", 14, [](ByteView v) { HfsNodeDescriptor d; return hfs_read_node_descriptor(v, &d); }},
      {"header record", 120, [](ByteView v) { HfsBTreeHeader h; return hfs_read_btree_header(v, &h); }},
      {"HFS+ catalog key", 8, [](ByteView v) { HfsCatalogKey k; return hfsp_read_catalog_key(v, &k); }},
      {"HFS catalog key", 7, [](ByteView v) { HfsCatalogKey k; return hfss_read_catalog_key(v, &k); }},
      {"HFS+ extents key", 12, [](ByteView v) { HfsExtentKey k; return hfsp_read_extent_key(v, &k); }},
      {"HFS extents key", 8, [](ByteView v) { HfsExtentKey k; return hfss_read_extent_key(v, &k); }},
      {"HFS+ extent record", 64,
       [](ByteView v) { std::vector<HfsExtent> e; return hfs_read_extent_record(v, true, &e) && e.size() == 8; }},
      {"HFS extent record", 12,
       [](ByteView v) { std::vector<HfsExtent> e; return hfs_read_extent_record(v, false, &e) && e.size() == 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.read(ByteView(bytes.data(), c.needed)));
    EXPECT_FALSE(c.read(ByteView(bytes.data(), c.needed - 1)));
    EXPECT_FALSE(c.read(ByteView()));
  }
  std::vector<HfsExtent> none;
  // The vectors inside the lambdas are gone once they return, so the refusal is repeated with one
  // that can be inspected. 63 bytes still hold seven whole extents, none of which may be appended.
  EXPECT_FALSE(hfs_read_extent_record(ByteView(bytes.data(), 63), true, &none));
  EXPECT_TRUE(none.empty()) << "a refused record appends nothing";
}

TEST(HfsFormat, KeysAndExtentsReadTheirFieldsAndBoundTheNameByTheView) {
  // An HFS+ catalog key claiming a 200-unit name in a 12-byte view: the name view holds the
  // two units that are there.
  std::vector<uint8_t> key(12, 0);
  // 406 is 6 + 2 * 200, so the key length agrees with the claimed name and only the view is too
  // short.
  putBe16(key, 0, 406);
  putBe32(key, 2, 0x01020304);
  putBe16(key, 6, 200);
  putBe16(key, 8, 'a');
  putBe16(key, 10, 'b');
  HfsCatalogKey ck;
  ASSERT_TRUE(hfsp_read_catalog_key(viewOf(key), &ck));
  EXPECT_EQ(ck.key_length, 406);
  EXPECT_EQ(ck.parent, 0x01020304u);
  // name_length stays as stored while name holds just the 12 - 8 = 4 bytes present, so code that
  // walks a name has to be bounded by the view's size.
  EXPECT_EQ(ck.name_length, 200);
  EXPECT_EQ(ck.name.size(), 4u);
  EXPECT_EQ(asciiName(ck.name, 2), "ab");

  // Length 37 is 6 + 31 for a full 31-byte name. The fixed part takes seven of the nine bytes,
  // which leaves two for the name.
  std::vector<uint8_t> hfsKey = {37, 0, 0, 0, 0, 9, 31, 'x', 'y'};
  ASSERT_TRUE(hfss_read_catalog_key(viewOf(hfsKey), &ck));
  EXPECT_EQ(ck.key_length, 37);
  EXPECT_EQ(ck.parent, 9u);
  EXPECT_EQ(ck.name_length, 31);
  EXPECT_EQ(ck.name.size(), 2u);

  // Extents keys and records of both kinds.
  std::vector<uint8_t> plus(kHfspExtentLeafRecordSize, 0);
  putBe16(plus, 0, 10);
  plus[2] = kHfsForkResource;
  putBe32(plus, 4, 77);
  putBe32(plus, 8, 300);
  // A start above 0xFFFF shows that HFS+ extents are read as 32-bit pairs, since a 16-bit read
  // would lose it.
  putBe32(plus, 12, 0x10000);
  putBe32(plus, 16, 5);
  HfsExtentKey ek;
  ASSERT_TRUE(hfsp_read_extent_key(viewOf(plus), &ek));
  EXPECT_EQ(ek.key_length, kHfspExtentKeyLength);
  EXPECT_EQ(ek.fork_type, kHfsForkResource);
  EXPECT_EQ(ek.file_id, 77u);
  EXPECT_EQ(ek.start_block, 300u);
  HfsExtent e;
  const ByteView plusExtents(plus.data() + kHfspExtentKeySize, kHfspExtentRecordSize);
  ASSERT_TRUE(hfs_read_extent(plusExtents, 0, true, &e));
  EXPECT_EQ(e.start, 0x10000u);
  EXPECT_EQ(e.count, 5u);
  // The last of the eight slots is all zero and still reads successfully, so a true result does
  // not mean that the extent is in use.
  EXPECT_TRUE(hfs_read_extent(plusExtents, 7, true, &e));
  EXPECT_FALSE(hfs_read_extent(plusExtents, 8, true, &e));
  EXPECT_FALSE(hfs_read_extent(plusExtents, -1, true, &e));

  std::vector<uint8_t> classic(kHfsExtentLeafRecordSize, 0);
  classic[0] = 7;
  putBe32(classic, 2, 12);
  putBe16(classic, 6, 40);
  // The extents follow the 8-byte key as four-byte pairs at 8, 12 and 16, so this fills the third
  // one, index 2.
  putBe16(classic, 16, 900);
  putBe16(classic, 18, 3);
  ASSERT_TRUE(hfss_read_extent_key(viewOf(classic), &ek));
  EXPECT_EQ(ek.key_length, kHfsExtentKeyLength);
  // Byte 1 was left at zero, which is the data fork.
  EXPECT_EQ(ek.fork_type, kHfsForkData);
  EXPECT_EQ(ek.file_id, 12u);
  EXPECT_EQ(ek.start_block, 40u);
  const ByteView classicExtents(classic.data() + kHfsExtentKeySize, kHfsExtentRecordSize);
  ASSERT_TRUE(hfs_read_extent(classicExtents, 2, false, &e));
  EXPECT_EQ(e.start, 900u);
  EXPECT_EQ(e.count, 3u);
  EXPECT_FALSE(hfs_read_extent(classicExtents, 3, false, &e));
}

}  // namespace
