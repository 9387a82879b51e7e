#include "common/unreadable_sectors.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

std::vector<std::pair<int64_t, int64_t>> pairs(const std::vector<UnreadableRange>& ranges) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const UnreadableRange& r : ranges) out.emplace_back(r.start, r.end);
  return out;
}

// Ranges merge with what they touch or overlap, stay apart otherwise, and are asked cut to
// the question; files are kept apart.
TEST(UnreadableSectors, RangesMergeAndAreCutToTheQuestion) {
  unreadable_forget_all();
  EXPECT_FALSE(unreadable_any());
  const UnreadableKey a{1, 2};
  const UnreadableKey b{1, 3};
  unreadable_add(a, 4096, 4608);
  unreadable_add(a, 8192, 8704);
  unreadable_add(a, 4608, 5120);  // touches the first
  unreadable_add(a, 8000, 8300);  // overlaps the second
  unreadable_add(a, 100, 100);    // empty: ignored
  unreadable_add(b, 0, 512);
  EXPECT_TRUE(unreadable_any());
  EXPECT_TRUE(unreadable_file_has(a));
  EXPECT_FALSE(unreadable_file_has(UnreadableKey{9, 9}));
  const struct {
    int64_t start, end;
    std::vector<std::pair<int64_t, int64_t>> expected;
  } cases[] = {
      {0, 1 << 20, {{4096, 5120}, {8000, 8704}}},
      {4500, 8100, {{4500, 5120}, {8000, 8100}}},
      {5120, 8000, {}},
      {0, 4096, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(pairs(unreadable_in(a, c.start, c.end)), c.expected);
  }
  EXPECT_EQ(pairs(unreadable_in(b, 0, 4096)), (std::vector<std::pair<int64_t, int64_t>>{{0, 512}}));
  EXPECT_EQ(unreadable_total_bytes(), 1024 + 704 + 512);
  unreadable_forget_all();
  EXPECT_FALSE(unreadable_any());
  EXPECT_TRUE(unreadable_in(a, 0, 1 << 20).empty());
}

}  // namespace
