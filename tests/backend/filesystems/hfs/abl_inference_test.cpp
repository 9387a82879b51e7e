#include "backend/filesystems/hfs/abl_inference.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backend/filesystems/hfs/abl_correlation.h"
#include "backend/filesystems/hfs/abl_table.h"
#include "common/byte_order.h"
#include "common/error_list.h"
#include "common/progress.h"
#include "tests/backend/filesystems/hfs/hfs_catalog_builder.h"
#include "tests/support/fixtures.h"

namespace {

struct Fork {
  uint32_t start;  // first allocation block
  uint64_t size;
};

// The data forks of the files of an HFS+ volume image, read from its catalog's leaf nodes
// (the catalog's first extent only; enough for the fixture).
std::vector<Fork> catalogForks(const std::string& image) {
  std::vector<Fork> out;
  const auto* d = reinterpret_cast<const uint8_t*>(image.data());
  if (image.size() < 2048) return out;
  const uint8_t* vh = d + 1024;
  const uint32_t blockSize = read_be32(vh + 40);
  const uint64_t start = uint64_t{read_be32(vh + 288)} * blockSize;
  const uint64_t length = uint64_t{read_be32(vh + 292)} * blockSize;
  if (start + length > image.size() || length < 512) return out;
  const uint8_t* cat = d + start;
  const uint32_t nodeSize = read_be16(cat + 32);
  if (nodeSize < 512 || nodeSize > length) return out;
  for (uint64_t n = 0; n + 1 <= length / nodeSize; ++n) {
    const uint8_t* node = cat + n * nodeSize;
    if (node[8] != 0xFF) continue;
    const int records = read_be16(node + 10);
    for (int j = 0; j < records; ++j) {
      const uint32_t at = read_be16(node + nodeSize - 2 - 2 * j);
      if (at + 2 > nodeSize) break;
      uint32_t data = at + 2 + read_be16(node + at);
      data += data & 1;
      if (data + 112 > nodeSize || read_be16(node + data) != 2) continue;  // file records only
      const uint64_t size = read_be64(node + data + 88);
      const uint32_t first = read_be32(node + data + 104);
      if (size > 0) out.push_back({first, size});
    }
  }
  return out;
}

class AblInferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    progress_reset();
    clear_errors();
    abl_registry_reset();
    abl_correlate_init();
  }
  void TearDown() override { abl_registry_reset(); }

  // "dc1" as the catalog's matching-name list writes it and "df1" as the deep scan's
  // extraction does, for files found on a disk where the volume starts at volumeOffset.
  void writeWorkFiles(const std::vector<Fork>& forks, int64_t volumeOffset, int32_t blockSize) {
    std::string dc1, df1;
    int64_t index = 0;
    for (const Fork& f : forks) {
      uint8_t r[32] = {};
      write_le64(r, static_cast<uint64_t>(index));
      write_le64(r + 16, f.start);
      write_le64(r + 24, f.size);
      dc1.append(reinterpret_cast<const char*>(r), 32);
      // The deep scan recognises most files but not all.
      if (index % 9 == 4) {
        ++index;
        continue;
      }
      const int64_t found = volumeOffset + int64_t{f.start} * blockSize;
      uint8_t s[32] = {};
      write_le64(s, static_cast<uint64_t>(index));
      write_le64(s + 16, static_cast<uint64_t>(found / blockSize));
      write_le64(s + 24, f.size);
      df1.append(reinterpret_cast<const char*>(s), 32);
      ++index;
    }
    // A file the catalog does not know, and a catalog file without extents.
    uint8_t stray[32] = {};
    write_le64(stray + 16, 3);
    write_le64(stray + 24, 77777);
    df1.append(reinterpret_cast<const char*>(stray), 32);
    uint8_t none[32] = {};
    write_le64(none + 16, static_cast<uint64_t>(-1));
    write_le64(none + 24, 5);
    dc1.append(reinterpret_cast<const char*>(none), 32);
    testing_support::writeFile(cat.dir / "dc1", dc1);
    testing_support::writeFile(cat.dir / "df1", df1);
  }

  hfs_test::Catalog cat;
  testing_support::TempDir dir;
};

// The fixture's HFS+ volume placed at 1 MiB (and at 1 MiB + 1,536) on a disk without a
// partition map: the catalog's file starts against where the files lie on the disk give
// the volume's offset, by both correlations.
TEST_F(AblInferenceTest, CorrelationFindsTheVolumeOffset) {
  const auto path = testing_support::gunzipFixture("images/hfsplus.img.gz", dir.path(), "hfsplus");
  REQUIRE_FIXTURE(!path.empty(), "images/hfsplus.img.gz");
  const std::vector<Fork> forks = catalogForks(testing_support::readFile(path));
  ASSERT_GT(forks.size(), 100u);
  struct Case {
    int64_t offset;
    int32_t alignment;
    int withLengths;
    const char* source;
  };
  const Case cases[] = {
      {1 << 20, 0, 0, "Starts correlation"},
      {1 << 20, 0, 1, "Starts/lengths correlation"},
      {(1 << 20) + 1536, 1536, 0, "Starts correlation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " at " << c.offset);
    abl_table_clear(cat.ctx->abl_table);
    writeWorkFiles(forks, c.offset, 4096);
    ASSERT_EQ(abl_correlate_set(cat.ctx, 0, 4096, c.alignment, c.withLengths, "dc1", "df1"), 0);
    const std::vector<AblEntry> entries = abl_copy_sorted(cat.ctx->abl_table, 0);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].offset, c.offset);
    EXPECT_EQ(entries[0].block_size, 4096);
    EXPECT_EQ(abl_offset_sources(entries[0]), c.source);
  }
  EXPECT_EQ(testing_support::errorListText(), "[]");
}

// Equal sizes in both lists give their position differences; the second most common
// difference becomes a secondary clue when its lead over the next is at least 60 %.
TEST_F(AblInferenceTest, SecondaryCorrelationNeedsSixtyPercent) {
  struct Case {
    int secondCount;  // pairs at the second difference; one pair at a third
    bool secondary;
  };
  const Case cases[] = {{4, true}, {3, false}};  // (4 - 1) / (4 + 1) = 0.6; 2 / 4 = 0.5
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondCount);
    abl_table_clear(cat.ctx->abl_table);
    // Sizes unique and descending, the same in both lists; a last size closes both.
    std::string dc1, df1;
    uint64_t size = 100000;
    const auto add = [&](int64_t catalogBlock, int64_t foundBlock) {
      uint8_t a[32] = {}, b[32] = {};
      write_le64(a + 16, static_cast<uint64_t>(catalogBlock));
      write_le64(a + 24, size);
      write_le64(b + 16, static_cast<uint64_t>(foundBlock));
      write_le64(b + 24, size);
      dc1.append(reinterpret_cast<const char*>(a), 32);
      df1.append(reinterpret_cast<const char*>(b), 32);
      size -= 10;
    };
    for (int i = 0; i < 12; ++i) add(100 + i, 356 + i);  // volume at 256 blocks
    for (int i = 0; i < c.secondCount; ++i) add(500 + i, 600 + i);
    add(900, 950);
    add(0, 7);
    testing_support::writeFile(cat.dir / "dc1", dc1);
    testing_support::writeFile(cat.dir / "df1", df1);
    ASSERT_EQ(abl_correlate_set(cat.ctx, 0, 4096, 0, 1, "dc1", "df1"), 0);
    const std::vector<AblEntry> entries = abl_copy_sorted(cat.ctx->abl_table, 0);
    ASSERT_EQ(entries.size(), c.secondary ? 2u : 1u);
    std::map<int64_t, std::string> sources;
    for (const AblEntry& e : entries) sources[e.offset] = abl_offset_sources(e);
    EXPECT_EQ(sources[256 * 4096], "Starts/lengths correlation");
    if (c.secondary) EXPECT_EQ(sources[100 * 4096], "Starts/lengths correlation secondary");
  }
}

TEST_F(AblInferenceTest, BlockSizeHistograms) {
  struct Case {
    std::vector<int32_t> counters;
    int32_t primary;
    int32_t secondary;  // stored as the secondary block size (0: none)
    int clues;
  };
  const Case cases[] = {
      {{0, 0, 5, 5, 0, 0}, 2048, 4096, 2},
      {{0, 0, 0, 0, 0, 0}, 512, 0, 1},
      {{1, 0, 0, 40, 0, 0}, 4096, 0, 2},  // 1 x 20 < 40: a clue, not the secondary size
  };
  for (const Case& c : cases) {
    abl_table_clear(cat.ctx->abl_table);
    cat.ctx->hfsp_secondary_block_size = 0;
    std::copy(c.counters.begin(), c.counters.end(), cat.ctx->hfsp_bs_histogram);
    hfsp_analyze_bs_histogram(cat.ctx);
    EXPECT_EQ(cat.ctx->hfsp_primary_block_size, c.primary);
    EXPECT_EQ(cat.ctx->hfsp_secondary_block_size, c.secondary);
    EXPECT_EQ(cat.ctx->abl_table->count, c.clues);
  }
  abl_table_clear(cat.ctx->abl_table);
  cat.ctx->n_hfs_bs_histogram = 2;
  cat.ctx->hfs_bs_histogram[0][0] = 1536;
  cat.ctx->hfs_bs_histogram[0][1] = 9;
  cat.ctx->hfs_bs_histogram[1][0] = 3072;
  cat.ctx->hfs_bs_histogram[1][1] = 2;
  hfs_analyze_bs_histogram(cat.ctx);
  EXPECT_EQ(cat.ctx->hfs_primary_block_size, 1536);
  const std::vector<AblEntry> entries = abl_copy_sorted(cat.ctx->abl_table, 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].block_size, 1536);
  EXPECT_EQ(entries[0].score, (11u << 16) | 9u);
}

TEST_F(AblInferenceTest, StartBinsGiveBlockSizeAndAlignment) {
  struct Case {
    std::vector<std::pair<int, int>> bins;  // {bin, count}
    int result;
    int32_t blockSize;
    int32_t alignment;
  };
  const Case cases[] = {
      {{{0, 1}, {8, 1}, {16, 1}}, -1, 0, 0},  // three starts decide nothing
      {{{0, 5}, {8, 5}, {16, 5}, {24, 5}, {32, 5}, {40, 5}, {48, 5}, {56, 5}}, 0, 4096, 0},
      {{{3, 6}, {11, 6}, {19, 6}, {27, 6}, {35, 6}, {43, 6}, {51, 6}, {59, 6}}, 0, 4096, 1536},
      {{{0, 9}, {1, 9}, {2, 9}, {5, 9}}, 0, 512, 0},
  };
  for (const Case& c : cases) {
    int32_t bins[64] = {};
    for (const auto& [bin, count] : c.bins) bins[bin] = count;
    abl_table_clear(cat.ctx->abl_table);
    EXPECT_EQ(hfsp_analyze_starts(cat.ctx, bins), c.result);
    if (c.result != 0) {
      EXPECT_EQ(cat.ctx->abl_table->count, 0);
      continue;
    }
    EXPECT_EQ(cat.ctx->starts_block_size, c.blockSize);
    EXPECT_EQ(cat.ctx->starts_alignment, c.alignment);
  }
}

}  // namespace
