#include "backend/filesystems/hfs/alloc_bitmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file_layer.h"
#include "common/progress.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

class AllocBitmapTest : public ::testing::Test {
 protected:
  void SetUp() override { progress_reset(); }
  void TearDown() override {
    file_free(&file_);
    progress_reset();
  }

  FileRecord* open(const std::vector<uint8_t>& bits) {
    file_free(&file_);
    const std::string path = (dir_ / "alloc").string();
    testing_support::writeFile(path, std::string(bits.begin(), bits.end()));
    file_ = file_open(path.c_str(), "rb", FILE_KIND_STREAM);
    return file_;
  }

  // Every offset the iterator yields, at most limit of them.
  static std::vector<int64_t> all(AllocIterator* it, size_t limit = 1000) {
    std::vector<int64_t> out;
    for (int64_t o; out.size() < limit && (o = alloc_iter_next(it)) >= 0;) out.push_back(o);
    return out;
  }

  TempDir dir_;
  FileRecord* file_ = nullptr;
};

TEST_F(AllocBitmapTest, YieldsTheUnitsOfClearBitsInOrder) {
  struct Case {
    std::vector<uint8_t> bits;
    int32_t blockSize;
    int64_t base;
    int64_t end;
    std::vector<int64_t> units;  // unit numbers yielded
  };
  const Case cases[] = {
      // The first block used: its free successor comes first, never unit 0.
      {{0x80}, 512, 0, 0, {1, 2, 3, 4, 5, 6, 7}},
      // One clear bit of a 4,096-byte block: eight consecutive sectors, after the base.
      {{0xFF, 0xBF, 0xFF}, 4096, 100, 0, {100 + 72, 173, 174, 175, 176, 177, 178, 179}},
      // Only used blocks: nothing.
      {{0xFF, 0xFF, 0xFF}, 512, 0, 0, {}},
      // Clear bits past the allocation area's end are padding, not free space.
      {{0x00, 0x00}, 512, 10, 13, {10, 11, 12}},
      {{0xFF, 0x0F}, 1024, 0, 0, {16, 17, 18, 19, 20, 21, 22, 23}},
      {{}, 512, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.blockSize << " base " << c.base);
    ASSERT_NE(open(c.bits), nullptr);
    AllocIterator it;
    ASSERT_EQ(alloc_iter_init(&it, file_, c.blockSize, 512, c.base, c.end), 0);
    std::vector<int64_t> expected;
    for (int64_t u : c.units) expected.push_back(u * 512);
    EXPECT_EQ(all(&it), expected);
    EXPECT_EQ(alloc_iter_next(&it), -1);
  }
  AllocIterator it;
  EXPECT_EQ(alloc_iter_init(&it, file_, 1000, 512, 0, 0), -1);
  EXPECT_EQ(alloc_iter_init(&it, file_, 512, 0, 0, 0), -1);
}

TEST_F(AllocBitmapTest, CountingLeavesTheIteratorWhereItWas) {
  // Blocks of two units: free blocks 1, 2, 8, 9 and 15.
  ASSERT_NE(open({0x9F, 0x3E}), nullptr);
  AllocIterator it;
  ASSERT_EQ(alloc_iter_init(&it, file_, 1024, 512, 0, 0), 0);
  EXPECT_EQ(alloc_iter_next(&it), 2 * 512);
  for (int round = 0; round < 2; ++round) {
    int64_t count = 0, count2 = 0;
    ASSERT_EQ(alloc_iter_count_free(&it, 1000, 5, &count, &count2), 0);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(count2, 3);  // units 2, 3 and 4
  }
  int64_t count = 0, count2 = 0;
  // A unit exactly at the limit is not counted.
  ASSERT_EQ(alloc_iter_count_free(&it, 18, 100, &count, &count2), 0);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(alloc_iter_count_free(&it, 18, 100, &count, nullptr), -1);
  EXPECT_EQ(all(&it), (std::vector<int64_t>{3 * 512, 4 * 512, 5 * 512, 16 * 512, 17 * 512,
                                            18 * 512, 19 * 512, 30 * 512, 31 * 512}));

  progress_request_cancel();
  EXPECT_EQ(alloc_iter_count_free(&it, 1000, 5, &count, &count2), -5);
}

}  // namespace
