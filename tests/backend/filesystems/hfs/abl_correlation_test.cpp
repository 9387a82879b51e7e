#include "backend/filesystems/hfs/abl_correlation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "common/progress.h"
#include "tests/backend/filesystems/hfs/hfs_catalog_builder.h"
#include "tests/support/log_capture.h"

namespace {

// Writes 32-byte records: the position at 0 and 16, the size at 24.
void writeRecords(const hfs_test::Catalog& cat, const char* name,
                  const std::vector<std::pair<int64_t, uint64_t>>& items) {
  std::string bytes;
  for (const auto& [position, size] : items) {
    uint8_t r[kAblCorrRecordSize] = {};
    write_le64(r, static_cast<uint64_t>(position));
    write_le64(r + 16, static_cast<uint64_t>(position));
    write_le64(r + 24, size);
    bytes.append(reinterpret_cast<const char*>(r), sizeof r);
  }
  testing_support::writeFile(cat.dir / name, bytes);
}

std::vector<std::pair<int64_t, uint64_t>> starts(const std::vector<int64_t>& positions) {
  std::vector<std::pair<int64_t, uint64_t>> out;
  for (int64_t p : positions) out.emplace_back(p, 0);
  return out;
}

// Irregular positions, as files of varied sizes leave them.
std::vector<int64_t> irregular(int n, int64_t base) {
  std::vector<int64_t> out;
  int64_t p = base;
  uint32_t x = 7;
  for (int i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    p += 1 + (x >> 16) % 37;
    out.push_back(p);
  }
  return out;
}

class AblCorrelationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    progress_reset();
    abl_correlate_init();
  }
  hfs_test::Catalog cat;
};

TEST_F(AblCorrelationTest, StartsCorrelationFindsTheShift) {
  const std::vector<int64_t> catalog = irregular(300, 1000);
  struct Case {
    const char* what;
    int64_t shift;     // first - second
    bool gaps;         // the deep scan found runs of 20 files with runs of 20 missing
  };
  const Case cases[] = {{"identical", 0, false}, {"first larger by 37", 37, false},
                        {"first smaller", -256, false}, {"half of the files found", 4000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int64_t> found;
    for (size_t i = 0; i < catalog.size(); ++i)
      if (!c.gaps || (i / 20) % 2 == 0) found.push_back(catalog[i] - c.shift);
    writeRecords(cat, "dc1", starts(catalog));
    writeRecords(cat, "df1", starts(found));
    std::vector<AblCorrResult> results;
    ASSERT_EQ(abl_correlate(cat.ctx, "dc1", "df1", &results, 0), 0);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results[0].shift, c.shift);
    EXPECT_EQ(results[0].best_shift, c.shift);
    EXPECT_EQ(results[0].best_count, static_cast<int32_t>(found.size()));
    EXPECT_GT(results[0].score * 2, results[0].total - 1);
  }
}

TEST_F(AblCorrelationTest, StartsCorrelationWithoutGapsFails) {
  writeRecords(cat, "dc1", starts({500}));
  writeRecords(cat, "df1", starts({100, 200, 300}));
  std::vector<AblCorrResult> results;
  const std::string log = testing_support::logOf(
      [&] { EXPECT_EQ(abl_correlate(cat.ctx, "dc1", "df1", &results, 0), -1); });
  EXPECT_NE(log.find("No results from correlate3"), std::string::npos) << log;
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(abl_correlate(cat.ctx, "dc1", "missing", &results, 0), -1);
}

// Evenly spaced files give equal gaps everywhere: the longest possible lists still finish
// (every diagonal of the gap comparison is walked once).
TEST_F(AblCorrelationTest, EqualGapsAtTheListLimits) {
  std::vector<int64_t> first, second;
  for (int i = 0; i < kAblCorrMaxFirst + 50; ++i) first.push_back(8 * i);
  for (int i = 0; i < kAblCorrMaxSecond + 50; ++i) second.push_back(8 * i + 3);
  writeRecords(cat, "dc1", starts(first));
  writeRecords(cat, "df1", starts(second));
  std::vector<AblCorrResult> results;
  ASSERT_EQ(abl_correlate(cat.ctx, "dc1", "df1", &results, 0), 0);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].best_count, kAblCorrMaxSecond);
  EXPECT_EQ((results[0].shift + 3) % 8, 0);
}

TEST_F(AblCorrelationTest, GapAlignmentKeepsLongestRunsWithoutTails) {
  const std::vector<uint8_t> first = {1, 2, 3, 4, 9, 9, 1, 2, 7};
  const std::vector<uint8_t> second = {5, 1, 2, 3, 4, 8};
  std::vector<AblCorrRun> runs;
  ASSERT_EQ(correlate3(first, second, &runs, 64), 0);
  // {1,2,3,4} at (0, 1); its tails (1, 2), ... are dropped and {1,2} at (6, 1) is shorter.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 0);
  EXPECT_EQ(runs[0].second, 1);
  EXPECT_EQ(runs[0].length, 4);
  ASSERT_EQ(correlate3({1}, second, &runs, 64), 0);
  EXPECT_TRUE(runs.empty());
}

// The gap alignment taken cell by cell: every run measured from its start, then kept
// when longer than the shortest kept and not the tail of a kept run.
std::vector<AblCorrRun> alignCellByCell(const std::vector<uint8_t>& first,
                                        const std::vector<uint8_t>& second, int maxRuns) {
  std::vector<AblCorrRun> runs;
  const int32_t n = static_cast<int32_t>(first.size()), m = static_cast<int32_t>(second.size());
  for (int32_t i = 0; i + 1 < n; ++i) {
    for (int32_t c = 0; c + 1 < m; ++c) {
      int32_t j = 0;
      while (i + j < n - 1 && c + j < m - 1 && first[size_t(i + j)] == second[size_t(c + j)]) ++j;
      if (j <= (runs.empty() ? 0 : runs.back().length)) continue;
      if (std::any_of(runs.begin(), runs.end(), [&](const AblCorrRun& r) {
            return r.first + r.length == i + j && r.second + r.length == c + j;
          }))
        continue;
      runs.insert(std::find_if(runs.begin(), runs.end(), [&](const AblCorrRun& r) { return r.length < j; }),
                  AblCorrRun{i, c, j});
      if (static_cast<int>(runs.size()) > maxRuns) runs.pop_back();
    }
  }
  return runs;
}

// Lists of few values (long, crossing runs), of many values, of one value, and lists so
// long that runs fall out of a short list of kept runs: the same runs in the same order.
TEST_F(AblCorrelationTest, GapAlignmentKeepsTheRunsOfACellByCellComparison) {
  struct Case {
    int n, m, values, maxRuns;
  };
  const Case cases[] = {{300, 200, 2, 64}, {300, 200, 3, 5}, {500, 400, 256, 64},
                        {120, 90, 1, 64},  {400, 300, 4, 1}, {64, 700, 2, 16}};
  uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> first, second;
    for (int i = 0; i < k.n; ++i) first.push_back(static_cast<uint8_t>(next() % k.values));
    for (int i = 0; i < k.m; ++i) second.push_back(static_cast<uint8_t>(next() % k.values));
    // A stretch of the first list repeated in the second, as a true shift leaves one.
    const int copied = std::min(k.m / 4, k.n - k.n / 3);
    std::copy(first.begin() + k.n / 3, first.begin() + k.n / 3 + copied, second.begin() + k.m / 2);
    std::vector<AblCorrRun> runs;
    ASSERT_EQ(correlate3(first, second, &runs, k.maxRuns), 0);
    const std::vector<AblCorrRun> expected = alignCellByCell(first, second, k.maxRuns);
    ASSERT_EQ(runs.size(), expected.size()) << k.n << "x" << k.m << " of " << k.values;
    for (size_t r = 0; r < runs.size(); ++r) {
      EXPECT_EQ(runs[r].first, expected[r].first) << r;
      EXPECT_EQ(runs[r].second, expected[r].second) << r;
      EXPECT_EQ(runs[r].length, expected[r].length) << r;
    }
  }
}

TEST_F(AblCorrelationTest, CoincidenceCountKeepsTheTwoBestShifts) {
  const std::vector<int64_t> first = {10, 20, 30, 40, 41};
  const std::vector<int64_t> second = {5, 15, 25, 36};
  std::vector<AblCorrCount> best;
  ASSERT_EQ(abl_count_coincidences(first, second, &best, 2, -100, 100), 0);
  ASSERT_EQ(best.size(), 2u);
  EXPECT_EQ(best[0].shift, 5);
  EXPECT_EQ(best[0].count, 4);  // 36 + 5 = 41
  EXPECT_EQ(best[1].count, 3);
  EXPECT_EQ(abl_count_coincidences(first, second, &best, 2, 0, int64_t{1} << 40), -1);
}

// Over lists with repeated positions, positions that only meet as 32-bit values and windows
// reaching past either list, the counts are those of pairing equal values shift by shift,
// each position of either list used once per shift; the best two shifts are kept, earlier
// shifts first among equal counts.
TEST_F(AblCorrelationTest, CoincidenceCountsAreThoseOfPairingEachPositionOnce) {
  struct Case {
    std::vector<int64_t> first, second;
    int64_t lowest, end;
  };
  std::vector<int64_t> noisyFirst, noisySecond;
  uint32_t seed = 7;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 400; ++i) noisyFirst.push_back(int64_t(next() % 3000));
  for (int i = 0; i < 150; ++i) noisySecond.push_back(int64_t(next() % 3000) - 40);
  const std::vector<Case> cases = {
      {{10, 20, 20, 20, 30}, {5, 15, 15, 25}, -100, 100},
      {{7, 7, 7}, {7, 7}, -3, 4},
      {{(int64_t{1} << 32) + 5, -3}, {5, 2}, -10, 10},
      {{1, 2, 3}, {100}, -500, -200},
      {{}, {1, 2}, -5, 5},
      {noisyFirst, noisySecond, -100, 100},
      {noisyFirst, noisySecond, 2900, 3100},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    std::map<int64_t, int> inFirst, inSecond;
    for (int64_t x : c.first) ++inFirst[static_cast<int32_t>(x)];
    for (int64_t x : c.second) ++inSecond[static_cast<int32_t>(x)];
    std::vector<AblCorrCount> want;
    for (int64_t shift = c.lowest; shift < c.end; ++shift) {
      int32_t count = 0;
      for (const auto& [value, times] : inSecond) {
        const auto it = inFirst.find(value + shift);
        if (it != inFirst.end()) count += std::min(times, it->second);
      }
      if (count > 0) want.push_back({shift, count});
    }
    std::stable_sort(want.begin(), want.end(),
                     [](const AblCorrCount& a, const AblCorrCount& b) { return a.count > b.count; });
    if (want.size() > 2) want.resize(2);
    std::vector<AblCorrCount> best;
    ASSERT_EQ(abl_count_coincidences(c.first, c.second, &best, 2, c.lowest, c.end), 0) << n;
    ASSERT_EQ(best.size(), want.size()) << n;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(best[i].shift, want[i].shift) << n << "/" << i;
      EXPECT_EQ(best[i].count, want[i].count) << n << "/" << i;
    }
  }
}

TEST_F(AblCorrelationTest, StartsAndLengthsPairEqualSizes) {
  // Sorted by size, largest first; the catalog's positions are the found ones plus 77.
  const std::vector<std::pair<int64_t, uint64_t>> found = {
      {100, 9000}, {300, 7000}, {50, 5000}, {900, 3000}, {700, 1000}};
  std::vector<std::pair<int64_t, uint64_t>> catalog;
  for (const auto& [p, s] : found) catalog.emplace_back(p + 77, s);
  catalog.insert(catalog.begin() + 2, {5, 6000});   // a file the deep scan did not find
  catalog.insert(catalog.begin() + 4, {12, 5000});  // a repeated size is skipped
  writeRecords(cat, "dc1", catalog);
  writeRecords(cat, "df1", found);
  std::vector<AblCorrResult> results;
  std::string log = testing_support::logOf(
      [&] { ASSERT_EQ(abl_correlate(cat.ctx, "dc1", "df1", &results, 1), 0); });
  EXPECT_NE(log.find("Found 4 coincident sizes"), std::string::npos) << log;
  ASSERT_GE(results.size(), 1u);
  EXPECT_EQ(results[0].shift, 77);
  EXPECT_EQ(results[0].score, 4 - 1);
  EXPECT_EQ(results[0].total, 4 + 1);

  // Only one size in common: one coincidence is not enough.
  writeRecords(cat, "dc1", {{10, 500}, {20, 400}, {25, 100}});
  writeRecords(cat, "df1", {{30, 600}, {40, 400}, {50, 300}, {60, 200}});
  log = testing_support::logOf(
      [&] { EXPECT_EQ(abl_correlate(cat.ctx, "dc1", "df1", &results, 1), -1); });
  EXPECT_NE(log.find("Found 1 coincident sizes"), std::string::npos) << log;
}

}  // namespace
