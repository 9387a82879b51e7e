/*
 * Checks the functions that score raw bytes as HFS or HFS+ volume headers, B-tree nodes and
 * records, and Apple partition map entries. A score packs the points reached with the maximum
 * reachable, and many cases start from a block that earns full marks, spoil one field and compare
 * the result. Scorers that learn something, such as a node size, a volume name or a partition
 * start, write it into an HfsScoreState, which is why tables of cases build a new state per case.
 * Tests on unpacked disk images follow the volume header to the catalog's header node and on to
 * its first leaf, and the last test feeds in random bytes.
 */
#include "backend/filesystems/hfs/hfs_scores.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/byte_stream.h"
#include "tests/support/bytes.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::fixturesDir;
using testing_support::haveProgram;
using testing_support::putBe16;
using testing_support::putBe32;
using testing_support::runCommand;
using testing_support::TempDir;

using Bytes = std::vector<uint8_t>;


// The points half of a packed score, which can be negative. packed_score takes the maximum first,
// so packed_score(41, 9) means 9 points out of 41.
int points(int32_t score) { return packed_score_points(score); }
int maximum(int32_t score) { return packed_score_max(score); }

// A medium of the given size (only its size is looked at by the scores).
struct Medium : NV::ByteStream {
  explicit Medium(int64_t size) : size(size) {}
  uint64_t _length() override { return static_cast<uint64_t>(size); }
  // Seeking, reading and writing fail, so a score that depended on the medium's contents would get
  // nothing from it.
  bool _seek(uint64_t) override { return false; }
  int32_t _read(void*, uint32_t) override { return -1; }
  int32_t _write(const void*, uint32_t, uint64_t*) override { return -1; }
  // Must not be negative, since _length() would turn it into a huge unsigned value.
  int64_t size;
};

// "HX", version 5, clean attributes, last mounted by "fsck": every point of the test.
Bytes goodHfspHeader() {
  // The zero fill supplies part of the full score: h[2] stays 0 as the high byte of the big-endian
  // version, and the attribute bytes from offset 4 stay clear.
  Bytes h(512, 0);
  h[0] = 'H';
  h[1] = 'X';
  h[3] = 5;
  std::memcpy(h.data() + 8, "fsck", 4);
  return h;
}

// The drop from 56 shows what a field is worth: version 6 costs 22 (34 left) and signature "HF"
// costs 30 (26 left). An unknown last-mounted version costs 60, so it alone takes an otherwise
// perfect header below zero, to -4. The two attribute bytes are charged separately, 7 and 8, which
// gives 41 when both are wrong.
TEST(HfsScores, VolumeHeaderPoints) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    int points;
  } cases[] = {
      {"HX, version 5, fsck", [](Bytes&) {}, 56},
      {"version 6", [](Bytes& h) { h[3] = 6; }, 34},
      {"H+, version 4, 10.0",
       [](Bytes& h) { h[1] = '+', h[3] = 4, std::memcpy(h.data() + 8, "10.0", 4); }, 56},
      {"signature HF", [](Bytes& h) { h[1] = 'F'; }, 26},
      {"version byte 2 not 0", [](Bytes& h) { h[2] = 1; }, 34},
      {"attribute bit 24", [](Bytes& h) { h[4] = 0x01; }, 49},
      {"attribute bit 31 alone is allowed", [](Bytes& h) { h[4] = 0x80; }, 56},
      {"attribute bits 16-23", [](Bytes& h) { h[5] = 0x10; }, 48},
      {"both attribute bytes", [](Bytes& h) { h[4] = 0x40, h[5] = 1; }, 41},
      {"unknown last-mounted version", [](Bytes& h) { std::memcpy(h.data() + 8, "H+Lx", 4); }, -4},
      {"all zeros", [](Bytes& h) { std::fill(h.begin(), h.end(), 0); }, -56},
  };
  // Each tag replaces "fsck" in an otherwise perfect header, so an unrecognised one would show up
  // as fewer than 56 points.
  for (const char* version : {"8.10", "10.0", "HFSJ", "fsck", "FSK!", "cerd"}) {
    Bytes h = goodHfspHeader();
    std::memcpy(h.data() + 8, version, 4);
    EXPECT_EQ(points(hfsp_vh_points(h.data())), 56) << version;
  }
  for (const Case& c : cases) {
    Bytes h = goodHfspHeader();
    c.change(h);
    const int32_t score = hfsp_vh_points(h.data());
    // The maximum stays 56 however badly the header does, because failed tests still count towards
    // what could have been reached.
    EXPECT_EQ(maximum(score), 56) << c.what;
    EXPECT_EQ(points(score), c.points) << c.what;
  }
}

// A misplaced bitmap costs 32 of the 41 points (9 left) and a bad block size costs 18 (23 left);
// together they give -9. A block size of 1536 passes, since it has to be a multiple of 512 but not
// a power of two. Without the exact signature "BD" the whole packed score is 0, maximum included.
TEST(HfsScores, MasterDirectoryBlockPoints) {
  struct Case {
    const char* what;
    const char* signature;
    uint16_t bitmapStart;
    uint32_t blockSize;
    int32_t score;
  } cases[] = {
      {"all tests pass", "BD", 3, 512, packed_score(41, 41)},
      {"bitmap elsewhere", "BD", 4, 1536, packed_score(41, 9)},
      {"block size not a multiple of 512", "BD", 3, 1000, packed_score(41, 23)},
      {"block size 0", "BD", 0, 0, packed_score(41, -9)},
      {"not BD: no match and no maximum", "H+", 3, 512, 0},
      {"lower-case signature", "bd", 3, 512, 0},
  };
  for (const Case& c : cases) {
    Bytes m(512, 0);
    std::memcpy(m.data(), c.signature, 2);
    putBe16(m, 14, c.bitmapStart);
    putBe32(m, 20, c.blockSize);
    EXPECT_EQ(hfss_mdb_points(m.data()), c.score) << c.what;
  }
}

// Size points fall as the volume gets smaller than its medium. The expected values match the whole
// quotient medium / volume with its power of two rounded up: 1 gives 0, 2 gives -1, 3 and 4 give
// -2, 64 gives -6, and 67108864 / 1000 = 67108 gives -17. A size that cannot be right gives -128.
// In probe mode a size that fits gives 128 instead of a graded value, while an impossible one
// still gives -128.
TEST(HfsScores, SizePoints) {
  const int64_t m = 64 << 20;
  Medium medium(m);
  struct Case {
    const char* what;
    int64_t volume;
    int64_t position;
    // With 1 here, a header 1024 bytes before the end of the medium may belong to a volume that
    // ends there; with 0 the same position and size are refused.
    int primary;
    int ncc;
    int result;
  } cases[] = {
      {"fills the medium", m, 1024, 1, 0, 0},
      {"more than half", m / 2 + 1, 1024, 1, 0, 0},
      {"exactly half", m / 2, 1024, 1, 0, -1},
      {"a quarter", m / 4, 1024, 1, 0, -2},
      {"a third", m / 3, 1024, 1, 0, -2},
      {"a sixty-fourth", m / 64, 1024, 1, 0, -6},
      {"below 1000 bytes", 999, 1024, 1, 0, -128},
      {"1000 bytes", 1000, 1024, 1, 0, -17},
      {"larger than the medium", m + 1, 1024, 1, 0, -128},
      {"negative", -4096, 1024, 1, 0, -128},
      {"alternate HFS+ header at the end", m, m - 1024, 1, 0, 0},
      {"HFS block at the end cannot be the start", m, m - 1024, 0, 0, -128},
      {"runs off both ways", m * 3 / 4, m / 2, 0, 0, -128},
      {"probe: any fitting size", m / 64, 1024, 1, 1, 128},
      {"probe: a bad size stays bad", 999, 1024, 1, 1, -128},
      {"probe: off the medium stays bad", m * 3 / 4, m / 2, 0, 1, -128},
  };
  for (const Case& c : cases) {
    HfsScoreState state;
    state.medium = &medium;
    state.doing_ncc = c.ncc;
    EXPECT_EQ(hfs_size_points(&state, c.volume, c.position, c.primary), c.result) << c.what;
  }
  // With no medium, or one of length 0, there is nothing to compare with, so the result is a
  // neutral 0 and not the -128 of an impossible size.
  HfsScoreState none;
  EXPECT_EQ(hfs_size_points(&none, 1 << 20, 1024, 1), 0);
  Medium empty(0);
  none.medium = &empty;
  EXPECT_EQ(hfs_size_points(&none, 1 << 20, 1024, 1), 0);
}

// The block size adds up to 29 points to the header's 56, hence the maximum of 85. A size of 4096
// earns the full 29, 8192 to 32768 earn 20, 512 to 2048 earn 1, and anything else in the table
// loses 29.
TEST(HfsScores, VolumeHeaderScoreAddsBlockSizeAndChecksTheSize) {
  struct Case {
    uint32_t blockSize;
    int bonus;
  } cases[] = {{512, 1},    {1024, 1},    {2048, 1},    {4096, 29}, {8192, 20},
               {16384, 20}, {32768, 20}, {65536, -29}, {0, -29},   {3000, -29}};
  const int64_t volume = 1 << 24;
  Medium medium(volume);
  for (const Case& c : cases) {
    Bytes h = goodHfspHeader();
    putBe32(h, 40, c.blockSize);
    // The block count makes the volume fill the medium, so the size test passes and the block size
    // alone decides the points. For 3000 the division leaves a remainder, but 5592 * 3000 =
    // 16776000 bytes is still more than half of the medium. The check for 0 avoids dividing by
    // zero.
    putBe32(h, 44, c.blockSize ? static_cast<uint32_t>(volume / c.blockSize) : 0);
    HfsScoreState state;
    state.medium = &medium;
    const int32_t score = hfsp_vh_score(&state, h.data(), 1024, 0);
    EXPECT_EQ(maximum(score), 85) << c.blockSize;
    // A block size of 0 gives a volume of 0 bytes, which no medium holds.
    EXPECT_EQ(points(score), c.blockSize == 0 ? 0 : 56 + c.bonus) << c.blockSize;
  }

  // The size test against the threshold: a volume of a quarter of the medium scores -2.
  Bytes h = goodHfspHeader();
  putBe32(h, 40, 4096);
  // 16777216 / 4 / 4096 = 1024 blocks, which makes a volume of 4 MiB on a medium of 16 MiB.
  putBe32(h, 44, static_cast<uint32_t>(volume / 4 / 4096));
  HfsScoreState state;
  state.medium = &medium;
  EXPECT_EQ(points(hfsp_vh_score(&state, h.data(), 1024, 0)), 0);
  // The threshold is inclusive: -2 size points meet a threshold of -2, so the full 85 stay, while
  // the threshold of 0 above clears them.
  EXPECT_EQ(points(hfsp_vh_score(&state, h.data(), 1024, -2)), 85);
  // A header that does not score is not size-tested: its negative points stay.
  Bytes bad(512, 0);
  // -56 for the header and -29 for a block size of 0. Were the size test applied here, the result
  // would be cleared to 0, as for the zero block size in the table above.
  EXPECT_EQ(points(hfsp_vh_score(&state, bad.data(), 1024, 0)), -56 - 29);
}

TEST(HfsScores, MasterDirectoryBlockScoreRecordsAnEmbeddedVolume) {
  // The allocation blocks of an HFS volume start after its boot blocks, MDB and bitmap, so
  // they never fill the medium from the MDB's position on.
  const int64_t volume = 20000 * 4096LL;
  // The extra 64 KiB leaves room for the volume behind the MDB at 1024, while the volume still
  // covers more than half of the medium and so meets the threshold of 0.
  Medium medium(volume + 65536);
  Bytes m(512, 0);
  m[0] = 'B';
  m[1] = 'D';
  putBe16(m, 14, 3);
  putBe16(m, 18, 20000);
  putBe32(m, 20, 4096);
  putBe16(m, 28, 16);  // first allocation sector
  m[124] = 'H';
  m[125] = '+';
  putBe16(m, 126, 7);  // embedded volume's first block

  HfsScoreState state;
  state.medium = &medium;
  EXPECT_EQ(hfss_mdb_score(&state, m.data(), 1024, 0), packed_score(41, 41));
  EXPECT_EQ(state.hfsp_embedded, 1);
  // The embedded volume's first block counts from the first allocation sector, not from the start
  // of the medium: 7 * 4096 + 16 * 512 = 28672 + 8192 = 36864.
  EXPECT_EQ(state.hfsp_embedded_offset, 7 * 4096 + 16 * 512);

  // Breaking the embedded signature leaves the score alone but must clear the flag set by the call
  // before.
  m[124] = 0;
  EXPECT_EQ(hfss_mdb_score(&state, m.data(), 1024, 0), packed_score(41, 41));
  EXPECT_EQ(state.hfsp_embedded, 0);

  // Too small for the threshold: the points are cleared, the maximum kept.
  putBe16(m, 18, 5000);
  // The signature is restored and the flag reset by hand, so the final 0 shows that an MDB which
  // fails the size test records no embedded volume. 5000 blocks of 4096 bytes are about a quarter
  // of the medium.
  m[124] = 'H';
  state.hfsp_embedded = 0;
  EXPECT_EQ(hfss_mdb_score(&state, m.data(), 1024, 0), packed_score(41, 0));
  EXPECT_EQ(state.hfsp_embedded, 0);
  // Not an MDB at all: 0, nothing recorded.
  Bytes zero(512, 0);
  EXPECT_EQ(hfss_mdb_score(&state, zero.data(), 1024, 0), 0);
}

// A header node of nodeSize bytes whose offsets fit that size.
Bytes headerNode(int32_t nodeSize, int32_t bufferSize) {
  // The buffer may be larger than the node; bufferSize must be at least nodeSize, as the offset
  // table is written at the node's end.
  Bytes n(bufferSize, 0);
  n[8] = 1;  // header node
  putBe16(n, 10, 3);
  // Record offsets are stored backwards from the end of the node: the three records start at 14,
  // 120 and 248, and the fourth entry marks the free space. For 4096 bytes that entry is 4088,
  // exactly where the table of four two-byte offsets begins.
  putBe16(n, nodeSize - 2, 14);
  putBe16(n, nodeSize - 4, 120);
  putBe16(n, nodeSize - 6, 248);
  putBe16(n, nodeSize - 8, static_cast<uint16_t>(nodeSize - 8));
  return n;
}

// A scorer that is not told the node size finds it by trying sizes until the offset table at a
// node's end fits. When none fits, the maximum drops from 56 to 24 and the points drop to 8. The
// other cases show the price of a single field, such as 8 for each link that is set and 32 for a
// wrong record count.
TEST(HfsScores, HeaderNodePoints) {
  {
    HfsScoreState state;
    const Bytes n = headerNode(4096, 0x8000);
    EXPECT_EQ(hfs_header_node_points(&state, n.data(), 0x8000), packed_score(56, 56));
    EXPECT_EQ(state.nodesize, 4096);
    // Index 3 counts nodes of 4096 bytes, since 512 << 3 = 4096.
    EXPECT_EQ(state.nodesize_count[3], 1);
  }
  {
    // Offsets that fit two sizes: full points, but the node size stays unknown.
    HfsScoreState state;
    Bytes n = headerNode(4096, 0x8000);
    const Bytes other = headerNode(8192, 0x8000);
    // Copies the last 8 bytes of a valid 8192-byte node into place, so the offset tables of both
    // 4096 and 8192 fit in one buffer.
    std::memcpy(n.data() + 8192 - 8, other.data() + 8192 - 8, 8);
    EXPECT_EQ(hfs_header_node_points(&state, n.data(), 0x8000), packed_score(56, 56));
    EXPECT_EQ(state.nodesize, 0);
    for (int count : state.nodesize_count) EXPECT_EQ(count, 0);
  }
  {
    // A size is only tried while it is smaller than the window.
    HfsScoreState state;
    const Bytes n = headerNode(4096, 4096);
    EXPECT_EQ(hfs_header_node_points(&state, n.data(), 4096), packed_score(24, 8));
  }
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    int32_t score;
  } cases[] = {
      {"a link set", [](Bytes& n) { n[3] = 1; }, packed_score(56, 48)},
      {"both links set", [](Bytes& n) { n[0] = n[7] = 1; }, packed_score(56, 40)},
      {"leaf kind", [](Bytes& n) { n[8] = 0xFF; }, packed_score(56, 40)},
      {"height 1", [](Bytes& n) { n[9] = 1; }, packed_score(56, 48)},
      {"4 records", [](Bytes& n) { putBe16(n, 10, 4); }, packed_score(56, 24)},
      {"reserved word", [](Bytes& n) { n[13] = 1; }, packed_score(56, 40)},
      {"no size fits", [](Bytes& n) { putBe16(n, 4096 - 6, 249); }, packed_score(24, 8)},
      {"everything wrong", [](Bytes& n) { std::fill(n.begin(), n.end(), 0xFF); },
       packed_score(24, -64 - 8 - 8 - 16 - 16 - 16)},
  };
  for (const Case& c : cases) {
    HfsScoreState state;
    Bytes n = headerNode(4096, 0x8000);
    c.change(n);
    EXPECT_EQ(hfs_header_node_points(&state, n.data(), 0x8000), c.score) << c.what;
  }
  HfsScoreState state;
  // One byte less than the 14-byte node descriptor, so there is nothing to score and even the
  // maximum is 0.
  const Bytes tooShort(13, 0);
  EXPECT_EQ(hfs_header_node_points(&state, tooShort.data(), 13), 0);
}

// A leaf node of 512 bytes holding the given records, each written at the next free offset.
Bytes leafNode(const std::vector<Bytes>& records) {
  Bytes n(512, 0);
  n[8] = 0xFF;
  n[9] = 1;
  putBe16(n, 10, static_cast<uint16_t>(records.size()));
  int32_t offset = 14;
  for (size_t j = 0; j < records.size(); ++j) {
    putBe16(n, 512 - 2 * (j + 1), static_cast<uint16_t>(offset));
    std::memcpy(n.data() + offset, records[j].data(), records[j].size());
    offset += static_cast<int32_t>(records[j].size());
  }
  // One entry more than there are records gives the start of the free space, which is also the end
  // of the last record. With no records it is the single entry and holds 14.
  putBe16(n, 512 - 2 * (records.size() + 1), static_cast<uint16_t>(offset));
  return n;
}

// An HFS+ catalog record: key (length, parent, UTF-16 name), then the record type and room
// for the record's body.
Bytes hfspCatalogRecord(uint32_t parent, const std::u16string& name, uint16_t type) {
  // The key length leaves out its own two bytes: 4 for the parent, 2 for the name length and 2 per
  // UTF-16 unit. "Vol" gives 12, so the record type lands at offset 14.
  const uint16_t keyLength = static_cast<uint16_t>(6 + 2 * name.size());
  Bytes r(2 + keyLength + 2 + 8, 0);
  putBe16(r, 0, keyLength);
  putBe32(r, 2, parent);
  putBe16(r, 6, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) putBe16(r, 8 + 2 * i, name[i]);
  putBe16(r, 2 + keyLength, type);
  return r;
}

Bytes hfspExtentsRecord() {
  // A 12-byte key, whose length field of 10 leaves out its own two bytes, followed by eight
  // extents of 8 bytes.
  Bytes r(12 + 64, 0);
  putBe16(r, 0, 10);
  r[2] = 0xFF;
  putBe32(r, 4, 25);
  return r;
}

// A walk classifies the records one after another and requires them to be of one kind. A completed
// walk has a maximum of 32, while one that breaks off stays at 16, so checking the maximum is
// enough to see whether it finished.
TEST(HfsScores, LeafNodeWalks) {
  {
    HfsScoreState state;
    const Bytes n = leafNode({hfspCatalogRecord(1, u"Vol", 1), hfspCatalogRecord(2, u"", 3),
                              hfspCatalogRecord(2, u"f", 2)});
    EXPECT_EQ(hfs_leaf_node_points(&state, n.data(), 512, 0), packed_score(32, 32));
    EXPECT_EQ(state.node_code, HFS_NODE_HFSP_CATALOG);
    EXPECT_EQ(state.n_hfsp_cat_records[0], 1);
    EXPECT_EQ(state.n_hfsp_cat_records[1], 1);
    EXPECT_EQ(state.n_hfsp_cat_records[2], 1);
    EXPECT_EQ(state.nodesize, 512);
    // The record with parent 1 is the root folder, so its name becomes the volume name. It is kept
    // as stored, with a big-endian length and then UTF-16 units.
    EXPECT_EQ(state.n_hfsp_root_folders, 1);
    EXPECT_EQ(state.hfsp_root_folder_score, packed_score(32, 32));
    const uint8_t name[] = {0, 3, 0, 'V', 0, 'o', 0, 'l'};
    EXPECT_EQ(std::memcmp(state.hfsp_vol_name, name, sizeof name), 0);
  }
  {
    // Folder records then an extents record: the walk fails at the first of the other
    // kind, which is not counted.
    HfsScoreState state;
    const Bytes n = leafNode({hfspCatalogRecord(5, u"a", 1), hfspExtentsRecord()});
    EXPECT_EQ(hfs_leaf_node_points(&state, n.data(), 512, 0), packed_score(16, 16 - 32));
    EXPECT_EQ(state.n_hfsp_cat_records[0], 1);
    EXPECT_EQ(state.n_hfsp_extents_ovf, 0);
    EXPECT_EQ(state.nodesize, 0);
  }
  {
    // An empty leaf completes its walk.
    HfsScoreState state;
    const Bytes n = leafNode({});
    EXPECT_EQ(hfs_leaf_node_points(&state, n.data(), 512, 0), packed_score(32, 16));
  }
  {
    // Probing takes HFS+ catalog leaves only and changes no statistics.
    HfsScoreState state;
    const Bytes catalog = leafNode({hfspCatalogRecord(1, u"Vol", 1)});
    EXPECT_EQ(hfs_leaf_node_points(&state, catalog.data(), 512, 1), packed_score(32, 32));
    EXPECT_EQ(state.n_hfsp_cat_records[0], 0);
    EXPECT_EQ(state.nodesize, 0);
    EXPECT_EQ(state.hfsp_root_folder_flag, 0);
    const Bytes extents = leafNode({hfspExtentsRecord()});
    EXPECT_EQ(maximum(hfs_leaf_node_points(&state, extents.data(), 512, 1)), 16);
    EXPECT_EQ(state.node_code, HFS_NODE_UNKNOWN);
  }
  {
    // Record offsets that go backwards or into the offset table end the walk.
    HfsScoreState state;
    Bytes n = leafNode({hfspCatalogRecord(5, u"a", 1), hfspCatalogRecord(5, u"b", 1)});
    // The entry at 508 is the second record's offset. 16 falls inside the first record, which runs
    // from 14 to 34, and the 510 tried next is where the offset table keeps its first entry.
    putBe16(n, 512 - 4, 16);
    EXPECT_EQ(maximum(hfs_leaf_node_points(&state, n.data(), 512, 0)), 16);
    putBe16(n, 512 - 4, 512 - 2);
    EXPECT_EQ(maximum(hfs_leaf_node_points(&state, n.data(), 512, 0)), 16);
  }
}

TEST(HfsScores, RecordClassification) {
  // Pads the given bytes with zeros to 64, so a case lists just the bytes that matter.
  auto record = [](std::initializer_list<uint8_t> head) {
    Bytes r(64, 0);
    std::copy(head.begin(), head.end(), r.begin());
    return r;
  };
  // HFS+ keys start with a two-byte length and HFS keys with a one-byte length, so the first bytes
  // already separate the two families. {7, 0} could begin an HFS extents key as well as a catalog
  // key with a one-letter name; the valid record type at offset 8 goes with the catalog answer. In
  // the padded case the length byte and 8 key bytes make 9, so the record type moves to offset 10.
  struct Case {
    const char* what;
    Bytes record;
    int32_t code;
  } cases[] = {
      {"HFS+ extents key", record({0, 10, 0x00, 0}), HFS_NODE_HFSP_EXTENTS},
      {"HFS+ extents key with a pad byte", record({0, 10, 0x00, 1}), HFS_NODE_UNKNOWN},
      {"HFS extents key", record({7, 0xFF}), HFS_NODE_HFS_EXTENTS},
      {"HFS extents key, other fork", record({7, 0x01}), HFS_NODE_UNKNOWN},
      {"HFS+ attributes key",
       record({0, 20, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 3}), HFS_NODE_HFSP_ATTRIBUTES},
      {"HFS+ attributes key without name",
       record({0, 20, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0}), HFS_NODE_UNKNOWN},
      {"HFS catalog file",
       record({7, 0, 0, 0, 0, 9, 1, 'a', 0x02, 0x00}), HFS_NODE_HFS_CATALOG},
      {"HFS catalog, odd key length pads to even",
       record({8, 0, 0, 0, 0, 9, 2, 'a', 'b', 0, 0x03, 0x00}), HFS_NODE_HFS_CATALOG},
      {"zeros", record({}), HFS_NODE_UNKNOWN},
  };
  for (const Case& c : cases) {
    HfsScoreState state;
    Bytes node(512, 0);
    // Offset 14 is where the first record of a node starts, right behind the descriptor.
    std::memcpy(node.data() + 14, c.record.data(), c.record.size());
    const int result = hfs_classify_record(&state, node.data(), 512, 14, 0);
    EXPECT_EQ(result, c.code != HFS_NODE_UNKNOWN ? 1 : 0) << c.what;
    EXPECT_EQ(state.node_code, c.code) << c.what;
  }
  // A kind other than the node's is refused and leaves the node's kind.
  HfsScoreState state;
  // Setting the kind beforehand stands for earlier records of the same node having been recognised
  // as HFS extents.
  state.node_code = HFS_NODE_HFS_EXTENTS;
  Bytes node(512, 0);
  const Bytes folder = hfspCatalogRecord(2, u"x", 1);
  std::memcpy(node.data() + 14, folder.data(), folder.size());
  EXPECT_EQ(hfs_classify_record(&state, node.data(), 512, 14, 0), 0);
  EXPECT_EQ(state.node_code, HFS_NODE_HFS_EXTENTS);
  // A key whose record type would lie past the node is not read.
  EXPECT_EQ(hfs_classify_record(&state, node.data(), 512, 512 - 6, 0), 0);
  // An offset equal to the node size leaves no room even for a key length.
  EXPECT_EQ(hfs_classify_record(&state, node.data(), 512, 512, 0), 0);
}

// A full entry earns 88 points. A set signature pad costs 16, a missing signature 32 and the two
// stray bytes 32 together, all of which still count as a match. A type that is not HFS drops the
// points to -56.
TEST(HfsScores, ApplePartitionEntryPoints) {
  struct Case {
    const char* what;
    const char* type;
    std::function<void(Bytes&)> change;
    int points;
  } cases[] = {
      {"Apple_HFS", "Apple_HFS", [](Bytes&) {}, 88},
      {"Hidden_HFS", "Hidden_HFS", [](Bytes&) {}, 88},
      {"Apple_HFSX counts as Apple_HFS", "Apple_HFSX", [](Bytes&) {}, 88},
      {"Apple_Free", "Apple_Free", [](Bytes&) {}, -56},
      {"signature pad", "Apple_HFS", [](Bytes& e) { e[3] = 1; }, 72},
      {"no signature", "Apple_HFS", [](Bytes& e) { e[0] = 0; }, 56},
      {"two boot words set", "Apple_HFS", [](Bytes& e) { e[137] = e[150] = 1; }, 56},
  };
  for (const Case& c : cases) {
    Bytes e(512, 0);
    e[0] = 'P';
    e[1] = 'M';
    putBe32(e, 8, 64);
    putBe32(e, 12, 32768);
    // strncpy also clears the rest of the 32-byte type field, so no old characters can follow the
    // name.
    std::strncpy(reinterpret_cast<char*>(e.data() + 48), c.type, 32);
    c.change(e);
    HfsScoreState state;
    const int32_t score = apm_entry_points(&state, e.data());
    EXPECT_EQ(maximum(score), 88) << c.what;
    EXPECT_EQ(points(score), c.points) << c.what;
    // A match stores start and size in bytes, converted from 512-byte sectors: 64 * 512 = 32768.
    // Without a match the state keeps its -1 and 0.
    EXPECT_EQ(state.hfs_part_start, c.points > 0 ? 64 * 512 : -1) << c.what;
    EXPECT_EQ(state.hfs_part_size, c.points > 0 ? 32768 * 512 : 0) << c.what;
  }
}

// The header record starts at offset 14 of the node, so the fields set here lie inside it. Reading
// them returns 0 on success and -1 when the node or its node size is not acceptable.
TEST(HfsScores, BTreeHeaderInformation) {
  Bytes n = headerNode(4096, 0x8000);
  putBe32(n, 20, 300);   // leaf records
  putBe32(n, 24, 7);     // first leaf
  putBe16(n, 32, 4096);  // node size
  putBe16(n, 34, 516);   // maximum key length
  putBe32(n, 36, 99);    // total nodes
  HfsScoreState state;
  BTI bti;
  bti.position = 1234;
  ASSERT_EQ(hfs_read_bti(&state, n.data(), 0x8000, &bti), 0);
  EXPECT_EQ(bti.node_size, 4096);
  EXPECT_EQ(bti.first_leaf, 7u);
  EXPECT_EQ(bti.total_nodes, 99u);
  EXPECT_EQ(bti.max_key_length, 516);
  // The position belongs to the caller and is left as it was.
  EXPECT_EQ(bti.position, 1234);

  putBe32(n, 20, 0);  // no leaf records: no first leaf
  ASSERT_EQ(hfs_read_bti(&state, n.data(), 0x8000, &bti), 0);
  EXPECT_EQ(bti.first_leaf, 0u);

  // The node's own offsets still fit 4096 here, so it is the node size field alone that causes the
  // refusal: these values are too small or not powers of two.
  for (uint16_t bad : {0, 256, 600, 65535}) {
    putBe16(n, 32, bad);
    EXPECT_EQ(hfs_read_bti(&state, n.data(), 0x8000, &bti), -1) << bad;
  }
  putBe16(n, 32, 4096);
  // The header record ends at 120, so a window of 119 bytes is one byte short of holding it.
  EXPECT_EQ(hfs_read_bti(&state, n.data(), 119, &bti), -1);
  n[8] = 0xFF;  // a leaf's kind, and offsets that fit no node size
  putBe16(n, 4096 - 2, 0);
  EXPECT_EQ(hfs_read_bti(&state, n.data(), 0x8000, &bti), -1);
}

// ---- Real volumes ----

Bytes unpack(const TempDir& dir, const std::string& fixture) {
  const fs::path target = dir / "volume.img";
  if (runCommand("gzip -dc '" + (fixturesDir() / fixture).string() + "' > '" + target.string() +
                 "'") != 0) {
    // An empty result makes the size assertion of the calling test fail at once, before anything
    // is sliced out of it.
    return {};
  }
  std::ifstream f(target, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A copy of len bytes at pos, in a buffer of exactly that size (so that any read past it
// is caught).
Bytes slice(const Bytes& image, size_t pos, size_t len) {
  return Bytes(image.begin() + static_cast<ptrdiff_t>(pos),
               image.begin() + static_cast<ptrdiff_t>(pos + len));
}

TEST(HfsScoresOnFixtures, HfsPlusVolume) {
  REQUIRE_FIXTURE(!fixturesDir().empty(), "");
  if (!haveProgram("gzip")) GTEST_SKIP() << "gzip is not installed";
  TempDir dir;
  const Bytes image = unpack(dir, "images/hfsplus.img.gz");
  ASSERT_EQ(image.size(), 25165824u);
  Medium medium(static_cast<int64_t>(image.size()));
  HfsScoreState state;
  state.medium = &medium;

  const Bytes header = slice(image, 1024, 512);
  // Written by Linux: "H+Lx" is not among the known last-mounted versions, which the
  // 4096-byte block size makes up for in the full score.
  EXPECT_EQ(hfsp_vh_points(header.data()), packed_score(56, -4));
  // The -4 header points and the 29 for the block size add up to 25, which is above zero, so the
  // header is also size-tested and passes.
  EXPECT_EQ(hfsp_vh_score(&state, header.data(), 1024, 0), packed_score(85, 25));
  EXPECT_EQ(hfss_mdb_points(header.data()), 0);

  // The catalog file's first extent leads to its header node.
  const uint32_t blockSize = read_be32(header.data() + 40);
  const uint64_t catalogBytes = (uint64_t{read_be32(header.data() + 272)} << 32) | read_be32(header.data() + 276);
  // HFS+ counts blocks from the start of the volume, and the image is the bare volume, so the
  // block number times the block size is already the position in the image. Offset 288 holds the
  // start block of the catalog's first extent, offset 272 its 64-bit length.
  const size_t catpos = size_t{read_be32(header.data() + 288)} * blockSize;
  const Bytes window = slice(image, catpos, 0x8000);
  BTI bti;
  ASSERT_EQ(hfs_read_bti(&state, window.data(), 0x8000, &bti), 0);
  EXPECT_EQ(state.nodesize, bti.node_size);
  // The nodes of the B-tree must fill the catalog file exactly, which checks two independently
  // stored figures against each other.
  EXPECT_EQ(uint64_t{bti.total_nodes} * static_cast<uint64_t>(bti.node_size), catalogBytes);

  // The first leaf holds the root folder, whose name is the volume's.
  const Bytes leaf = slice(image, catpos + size_t{bti.first_leaf} * bti.node_size, 0x8000);
  // The probe comes first and leaves the statistics alone, so the volume name checked below comes
  // from the second, ordinary walk.
  EXPECT_EQ(hfs_leaf_node_points(&state, leaf.data(), 0x8000, 1), packed_score(32, 32));
  EXPECT_EQ(hfs_leaf_node_points(&state, leaf.data(), 0x8000, 0), packed_score(32, 32));
  EXPECT_EQ(state.node_code, HFS_NODE_HFSP_CATALOG);
  const uint8_t name[] = {0, 6, 0, 'M', 0, 'a', 0, 'c', 0, ' ', 0, 'H', 0, 'D'};
  EXPECT_EQ(std::memcmp(state.hfsp_vol_name, name, sizeof name), 0);
  // The root folder was found in an HFS+ leaf, so the score kept for an HFS root folder stays
  // untouched.
  EXPECT_EQ(state.hfs_root_folder_score, 0);
}

TEST(HfsScoresOnFixtures, HfsVolume) {
  REQUIRE_FIXTURE(!fixturesDir().empty(), "");
  if (!haveProgram("gzip")) GTEST_SKIP() << "gzip is not installed";
  TempDir dir;
  const Bytes image = unpack(dir, "images/hfs.img.gz");
  ASSERT_EQ(image.size(), 8388608u);
  Medium medium(static_cast<int64_t>(image.size()));
  HfsScoreState state;
  state.medium = &medium;

  const Bytes mdb = slice(image, 1024, 512);
  EXPECT_EQ(hfss_mdb_points(mdb.data()), packed_score(41, 41));
  EXPECT_EQ(hfss_mdb_score(&state, mdb.data(), 1024, 0), packed_score(41, 41));
  EXPECT_EQ(state.hfsp_embedded, 0);
  // The reverse check: an HFS master directory block must not earn positive points as an HFS+
  // header.
  EXPECT_LE(points(hfsp_vh_points(mdb.data())), 0);

  // The catalog: first extent at byte 150, allocation blocks from sector drAlBlSt.
  const size_t catpos = size_t{read_be16(mdb.data() + 150)} * read_be32(mdb.data() + 20) +
                        size_t{read_be16(mdb.data() + 28)} * 512;
  const Bytes window = slice(image, catpos, 0x8000);
  BTI bti;
  ASSERT_EQ(hfs_read_bti(&state, window.data(), 0x8000, &bti), 0);
  EXPECT_EQ(bti.node_size, 512);
  EXPECT_EQ(uint64_t{bti.total_nodes} * 512, read_be32(mdb.data() + 146));

  const Bytes leaf = slice(image, catpos + size_t{bti.first_leaf} * 512, 512);
  EXPECT_EQ(hfs_leaf_node_points(&state, leaf.data(), 512, 0), packed_score(32, 32));
  EXPECT_EQ(state.node_code, HFS_NODE_HFS_CATALOG);
  // The name is stored with its length in the first byte, so the text starts one byte further on.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(state.hfs_vol_name) + 1,
                        state.hfs_vol_name[0]),
            "Classic HFS");
  // Probing wants HFS+ catalog leaves only.
  EXPECT_EQ(maximum(hfs_leaf_node_points(&state, leaf.data(), 512, 1)), 16);
}

TEST(HfsScoresOnFixtures, ApplePartitionMapEntries) {
  REQUIRE_FIXTURE(!fixturesDir().empty(), "");
  if (!haveProgram("gzip")) GTEST_SKIP() << "gzip is not installed";
  TempDir dir;
  const Bytes image = unpack(dir, "images/disk-apm.img.gz");
  // The highest entry read is sector 4, which ends at 5 * 512.
  ASSERT_GE(image.size(), 5u * 512);
  struct Case {
    size_t lba;
    int64_t start;  // -1: no match
    int64_t size;
  } cases[] = {{1, -1, 0}, {2, 64 * 512, 32768 * 512}, {3, 32832 * 512, 12288 * 512}, {4, -1, 0}};
  for (const Case& c : cases) {
    HfsScoreState state;
    const Bytes entry = slice(image, c.lba * 512, 512);
    EXPECT_EQ(points(apm_entry_points(&state, entry.data())) > 0, c.start >= 0) << c.lba;
    EXPECT_EQ(state.hfs_part_start, c.start) << c.lba;
    EXPECT_EQ(state.hfs_part_size, c.size) << c.lba;
  }
}

// Garbage of every length through every test: no read outside the buffer (the sanitizer
// watches), and a master directory block test that never matches without "BD".
TEST(HfsScores, GarbageIsScoredWithoutReadingPastTheBuffer) {
  // The fixed seed repeats the same bytes in each run, so a failure can be reproduced.
  std::mt19937 random(20240601);
  Medium medium(1 << 20);
  for (int round = 0; round < 400; ++round) {
    // The first 100 rounds use lengths 14 to 113, shorter than any node but long enough for the
    // descriptor bytes written below. Later rounds use 512 to 33279 bytes, on both sides of the
    // 0x8000 window.
    const size_t length = round < 100 ? 14 + round : 512 + random() % 0x8000;
    Bytes data(length);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    if (round % 4 == 0) {
      // Plausible node headers so that the walks go deep.
      data[8] = round % 8 == 0 ? 0xFF : 1;
      data[9] = 1;
      data[12] = data[13] = 0;
      // Puts a valid first record offset at the end of a 512-byte node, or at the end of the
      // buffer when that is shorter.
      putBe16(data, std::min<size_t>(length, 512) - 2, 14);
    }
    HfsScoreState state;
    state.medium = &medium;
    const int32_t length32 = static_cast<int32_t>(length);
    hfs_header_node_points(&state, data.data(), length32);
    // Odd rounds probe and even rounds gather statistics, so the plausible nodes, made in rounds
    // divisible by 4, get the ordinary walk.
    hfs_leaf_node_points(&state, data.data(), length32, round % 2);
    BTI bti;
    hfs_read_bti(&state, data.data(), length32, &bti);
    // A step of 7 visits odd as well as even offsets, including ones so close to the end that a
    // key cannot fit.
    for (int32_t offset = 0; offset < length32; offset += 7) {
      hfs_classify_record(&state, data.data(), length32, offset, 0);
    }
    // These functions take a pointer without a length, so the caller has to supply a full 512-byte
    // sector.
    if (length >= 512) {
      hfsp_vh_score(&state, data.data(), 1024, 0);
      hfss_mdb_score(&state, data.data(), 1024, 0);
      apm_entry_points(&state, data.data());
      if (data[0] != 'B' || data[1] != 'D') {
        EXPECT_EQ(hfss_mdb_points(data.data()), 0);
      }
    }
  }
}

} // namespace
