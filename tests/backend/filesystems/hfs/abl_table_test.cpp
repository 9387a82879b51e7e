#include "backend/filesystems/hfs/abl_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/scan_store/archive.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

uint32_t score(int max, int points) { return static_cast<uint32_t>(max) << 16 | static_cast<uint32_t>(points); }

class AblTableTest : public ::testing::Test {
protected:
  void SetUp() override { abl_registry_reset(); }
  void TearDown() override { abl_registry_reset(); }
  AblTable table;
};

TEST_F(AblTableTest, EqualCluesMergeAndSpecificOnesReplace) {
  abl_add_k2_bs_offset(&table, "Quickscan", score(100, 100), 4096, 8192);
  abl_add_k2_bs_offset(&table, "Deletedscan", score(100, 100), 4096, 8192);
  ASSERT_EQ(table.count, 1);
  EXPECT_EQ(table.entries[0].offset_sources, abl_source_bit("Quickscan") | abl_source_bit("Deletedscan"));
  EXPECT_EQ(abl_offset_sources(table.entries[0]), "Quickscan, Deletedscan");

  // A block size alone, then the same block size with an offset: replaced in place.
  AblTable t2;
  abl_add_k2_bs(&t2, "HFSP BS histogram primary", score(10, 5), 512);
  abl_add_k2_bs_offset(&t2, "One HFSP VH pair", score(10, 8), 512, 1024);
  ASSERT_EQ(t2.count, 1);
  EXPECT_EQ(t2.entries[0].flags, kAblHasBlockSize | kAblHasOffset);
  EXPECT_EQ(t2.entries[0].offset, 1024);
  EXPECT_EQ(abl_bs_sources(t2.entries[0]), "HFSP BS histogram primary, One HFSP VH pair");

  // Alignment must agree with the entry's offset modulo the block size.
  AblTable t3;
  abl_add_k2_bs_offset(&t3, "Quickscan", score(100, 100), 4096, 4096 * 7 + 2560);
  abl_add_k2_bs_alignment(&t3, "hfsp_analyze_starts", score(10, 9), 4096, 512);
  EXPECT_EQ(t3.count, 2);
  abl_add_k2_bs_alignment(&t3, "hfsp_analyze_starts", score(10, 9), 4096, 2560);
  EXPECT_EQ(t3.count, 2);
  bool merged = false;
  for (int i = 0; i < t3.count; ++i)
    if (t3.entries[i].flags == (kAblHasBlockSize | kAblHasOffset))
      merged = t3.entries[i].alignment_sources == abl_source_bit("hfsp_analyze_starts");
  EXPECT_TRUE(merged);
}

TEST_F(AblTableTest, ScoresAndOrders) {
  // An unscored clue never takes a scored entry's score and sorts after it.
  abl_add_k1_bs(&table, "Starts gap analysis", score(0, 50), 2048);
  abl_add_k1_bs(&table, "hfs_analyze_bs_histogram primary", score(10, 2), 1536);
  abl_add_k1_bs(&table, "hfs_analyze_bs_histogram secondary", score(10, 7), 2048);
  ASSERT_EQ(table.count, 2);
  EXPECT_EQ(table.entries[0].block_size, 1536);
  EXPECT_EQ(table.entries[0].score, score(10, 2));
  EXPECT_EQ(table.entries[1].score, score(0, 50));
  // A better ratio of the same flags raises an entry's score.
  abl_add_k1_bs(&table, "Quickscan", score(10, 9), 1536);
  EXPECT_EQ(table.entries[0].score, score(10, 9));

  // Listing order: powers of two, then non-negative offsets, then the score order.
  AblTable t;
  abl_add_k2_bs_offset(&t, "a", score(10, 10), 4096, -512);
  abl_add_k2_bs_offset(&t, "b", score(10, 1), 4096, 0);
  abl_add_k2_bs_offset(&t, "c", score(10, 10), 1536, 0);
  abl_add_k1_bs(&t, "d", score(10, 5), 8192);
  const std::vector<AblEntry> listed = abl_copy_sorted(&t, 0);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].block_size, 8192);
  EXPECT_EQ(listed[1].offset, 0);
  EXPECT_EQ(listed[1].block_size, 4096);
  EXPECT_EQ(listed[2].offset, -512);
  EXPECT_EQ(listed[3].block_size, 1536);
  EXPECT_EQ(abl_copy_kind2(&t).size(), 3u);
  int32_t bs = 0;
  int64_t off = 1;
  EXPECT_EQ(abl_get(&t, 1, &bs, &off), 0);
  EXPECT_EQ(bs, 4096);
  EXPECT_EQ(off, 0);
  EXPECT_EQ(abl_get(&t, 4, &bs, &off), -1);
  EXPECT_EQ(abl_get(&t, -1, &bs, &off), -1);
}

// Writes the table into an archive, then reads it back in a process whose registry lists
// the same names in reverse order.
AblTable* roundTrip(const TempDir& dir, const AblTable* in) {
  const std::string path = (dir / "context").string();
  Archive* w = archive_new(path.c_str(), ARCHIVE_WRITE, 1);
  EXPECT_NE(w, nullptr);
  archive_start_block(w, "hfs", 1);
  EXPECT_EQ(abl_archive(w, "abl_table", in), 0);
  EXPECT_EQ(abl_archive(w, "abl_table2", nullptr), 0);  // the names go once per archive
  archive_end_block(w, "hfs");
  archive_free(&w);

  std::vector<std::string> names = abl_source_names();
  abl_registry_reset();
  for (auto it = names.rbegin(); it != names.rend(); ++it) abl_source_bit(it->c_str());

  Archive* r = archive_new(path.c_str(), ARCHIVE_READ, 0);
  EXPECT_NE(r, nullptr);
  archive_start_block(r, "hfs", 1);
  AblTable* out = nullptr;
  EXPECT_EQ(abl_unarchive(r, "abl_table", &out), 0);
  AblTable* none = reinterpret_cast<AblTable*>(1);
  EXPECT_EQ(abl_unarchive(r, "abl_table2", &none), 0);
  EXPECT_EQ(none, nullptr);
  archive_end_block(r, "hfs");
  archive_free(&r);
  return out;
}

TEST_F(AblTableTest, FullTableAndFullRegistryRoundTripIntoAnotherOrder) {
  TempDir dir;
  std::vector<std::string> sources;
  for (int i = 0; i < kAblMaxSources; ++i) sources.push_back("source " + std::to_string(i));
  for (int i = 0; i < kAblMaxEntries; ++i)
    abl_add_k2_bs_offset(&table, sources[static_cast<size_t>(i % 64)].c_str(), score(200, i), 512 * (i + 1),
                         int64_t{i} * 4096 - 100);
  ASSERT_EQ(table.count, kAblMaxEntries);
  abl_add_k2_bs(&table, "dropped", score(1, 1), 999);  // the table is full
  EXPECT_EQ(table.count, kAblMaxEntries);
  // The registry is full too now: a new name has no bit but still merges by value.
  EXPECT_EQ(abl_source_bit("yet another"), 0u);

  std::vector<std::string> before;
  for (int i = 0; i < table.count; ++i) before.push_back(abl_bs_sources(table.entries[i]));

  AblTable* back = roundTrip(dir, &table);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->count, kAblMaxEntries);
  for (int i = 0; i < back->count; ++i) {
    EXPECT_EQ(back->entries[i].block_size, table.entries[i].block_size);
    EXPECT_EQ(back->entries[i].offset, table.entries[i].offset);
    EXPECT_EQ(back->entries[i].score, table.entries[i].score);
    EXPECT_EQ(abl_bs_sources(back->entries[i]), before[static_cast<size_t>(i)]);
  }
  // Index 40 of the writer's registry is a different bit here, and the entry follows it.
  EXPECT_EQ(abl_source_bit("source 40"), uint64_t{1} << 23);
  abl_table_free(back);
}

TEST_F(AblTableTest, OlderFormIsConvertedAndOtherSizesRefused) {
  std::vector<uint8_t> old(kAblOldTableSize, 0);
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) old[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 2, 4);                 // kind
  put(4, score(100, 100), 4);   // score
  put(16, 1, 8);                // offset sources
  put(32, 4096, 4);             // block size
  put(36, 0x12345678900, 8);    // offset, unpadded
  put(44, 512, 4);              // alignment
  put(48, 3, 2);                // flags
  put(6656, 1, 4);              // count
  AblTable t;
  ASSERT_EQ(abl_table_unpack(old.data(), old.size(), &t), 0);
  ASSERT_EQ(t.count, 1);
  EXPECT_EQ(t.entries[0].offset, 0x12345678900);
  EXPECT_EQ(t.entries[0].alignment, 512);
  EXPECT_EQ(t.entries[0].flags, 3);

  uint8_t packed[kAblTableSize];
  abl_table_pack(&t, packed);
  AblTable again;
  ASSERT_EQ(abl_table_unpack(packed, sizeof packed, &again), 0);
  EXPECT_EQ(again.entries[0].offset, 0x12345678900);
  EXPECT_EQ(abl_table_unpack(packed, sizeof packed - 1, &again), -16);
  packed[7168] = 129;
  EXPECT_EQ(abl_table_unpack(packed, sizeof packed, &again), -16);
}

}  // namespace
