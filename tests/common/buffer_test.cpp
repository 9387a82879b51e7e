#include "common/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes used(const NV::Buffer& b) { return b.size() ? Bytes(b.data(), b.data() + b.size()) : Bytes(); }
Bytes storage(const NV::Buffer& b) {
  return b.storageSize() ? Bytes(b.data(), b.data() + b.storageSize()) : Bytes();
}
NV::Buffer make(const Bytes& bytes) { return NV::Buffer(bytes.data(), bytes.size()); }

TEST(Buffer, Construction) {
  NV::Buffer empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.storageSize(), 0u);

  EXPECT_EQ(NV::Buffer(nullptr, 5).size(), 0u);
  uint8_t one = 1;
  EXPECT_EQ(NV::Buffer(&one, 0).size(), 0u);
  EXPECT_EQ(used(NV::Buffer(size_t{3})), (Bytes{0, 0, 0}));
  EXPECT_EQ(used(make({1, 2, 3})), (Bytes{1, 2, 3}));
}

TEST(Buffer, CopyTakesOnlyUsedBytes) {
  NV::Buffer a = make({1, 2, 3, 4, 5, 6});
  a.resize(2);
  NV::Buffer b(a);
  EXPECT_EQ(used(b), (Bytes{1, 2}));
  EXPECT_EQ(b.storageSize(), 2u);

  NV::Buffer c = make({9});
  c = a;
  EXPECT_EQ(used(c), (Bytes{1, 2}));
  EXPECT_EQ(c.storageSize(), 2u);
}

TEST(Buffer, MovedFromIsEmptyAndUsable) {
  NV::Buffer a = make({1, 2, 3});
  NV::Buffer b(std::move(a));
  EXPECT_EQ(used(b), (Bytes{1, 2, 3}));
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.storageSize(), 0u);
  uint8_t x = 7;
  a.append(&x, 1);
  EXPECT_EQ(used(a), (Bytes{7}));

  NV::Buffer c = make({4, 4, 4, 4});
  c = std::move(b);
  EXPECT_EQ(used(c), (Bytes{1, 2, 3}));
  EXPECT_EQ(b.size(), 0u);

  NV::Buffer& alias = c;
  c = std::move(alias);
  EXPECT_EQ(used(c), (Bytes{1, 2, 3}));
}

TEST(Buffer, AppendGrowsUsedSize) {
  NV::Buffer b;
  uint8_t data[] = {1, 2, 3};
  b.append(data, 3);
  b.append(data, 2);
  EXPECT_EQ(used(b), (Bytes{1, 2, 3, 1, 2}));

  b.append(nullptr, 3);
  b.append(data, 0);
  EXPECT_EQ(used(b), (Bytes{1, 2, 3, 1, 2}));
}

TEST(Buffer, AppendReusesSpareStorage) {
  NV::Buffer b = make({1, 2, 3, 4, 5});
  b.resize(2);
  uint8_t nine = 9;
  b.append(&nine, 1);
  EXPECT_EQ(used(b), (Bytes{1, 2, 9}));
  EXPECT_EQ(storage(b), (Bytes{1, 2, 9, 4, 5}));
}

TEST(Buffer, AppendOfItsOwnBytes) {
  // Growth moves the storage; the bytes must be taken before that.
  NV::Buffer b = make({1, 2, 3});
  for (int i = 0; i < 6; ++i) b.append(b.data(), b.size());
  ASSERT_EQ(b.size(), 3u * 64);
  for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b.data()[i], i % 3 + 1);
}

TEST(Buffer, Read) {
  NV::Buffer b = make({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  struct Case {
    size_t offset, n;
    bool nullDst;
    size_t result;
  } cases[] = {
      {8, 5, false, 2}, {10, 5, false, 0}, {11, 1, false, 0},  {0, 5, true, 0},
      {0, 100, false, 10}, {3, 0, false, 0}, {3, std::numeric_limits<size_t>::max(), false, 7},
  };
  for (const auto& c : cases) {
    Bytes out(16, 0xEE);
    EXPECT_EQ(b.read(c.offset, c.n, c.nullDst ? nullptr : out.data()), c.result) << c.offset << "+" << c.n;
    for (size_t i = 0; i < c.result; ++i) EXPECT_EQ(out[i], c.offset + i);
    EXPECT_EQ(out[c.result], 0xEE);
  }
}

TEST(Buffer, Replace) {
  const Bytes start = {0, 1, 2, 3, 4, 5, 6};
  struct Case {
    size_t offset, oldLength;
    Bytes source;
    bool nullSource;
    bool ok;
    Bytes expected;
  } cases[] = {
      {3, 2, {9, 9, 9, 9}, false, true, {0, 1, 2, 9, 9, 9, 9, 5, 6}},
      {3, 2, {9}, false, true, {0, 1, 2, 9, 5, 6}},
      {3, 2, {9, 8}, false, true, {0, 1, 2, 9, 8, 5, 6}},
      {7, 0, {9, 8}, false, true, {0, 1, 2, 3, 4, 5, 6, 9, 8}},
      {0, 7, {9}, false, true, {9}},
      {0, 0, {9}, false, true, {9, 0, 1, 2, 3, 4, 5, 6}},
      {6, 2, {9}, false, false, start},
      {8, 0, {9}, false, false, start},
      {3, 2, {}, false, false, start},
      {3, 2, {9}, true, false, start},
      {1, std::numeric_limits<size_t>::max(), {9}, false, false, start},
  };
  for (const auto& c : cases) {
    NV::Buffer b = make(start);
    const void* src = c.nullSource ? nullptr : (c.source.empty() ? static_cast<const void*>(&c) : c.source.data());
    EXPECT_EQ(b.replace(c.offset, c.oldLength, src, c.source.size()), c.ok) << c.offset << "/" << c.oldLength;
    EXPECT_EQ(used(b), c.expected) << c.offset << "/" << c.oldLength;
  }
}

TEST(Buffer, ShrinkingReplaceShortensStorageAndKeepsSpareBytes) {
  NV::Buffer b = make({0, 1, 2, 3, 4, 5, 6, 7});
  b.resize(6);  // storage still holds 6 and 7 after the used part
  uint8_t nine = 9;
  ASSERT_TRUE(b.replace(1, 3, &nine, 1));
  EXPECT_EQ(used(b), (Bytes{0, 9, 4, 5}));
  EXPECT_EQ(storage(b), (Bytes{0, 9, 4, 5, 6, 7}));
}

TEST(Buffer, ReplaceWithItsOwnBytes) {
  NV::Buffer b = make({1, 2, 3, 4});
  ASSERT_TRUE(b.replace(1, 1, b.data(), 4));
  EXPECT_EQ(used(b), (Bytes{1, 1, 2, 3, 4, 3, 4}));
  ASSERT_TRUE(b.replace(0, 4, b.data() + 3, 2));
  EXPECT_EQ(used(b), (Bytes{3, 4, 4, 3, 4}));
}

TEST(Buffer, ReserveAndResize) {
  NV::Buffer b = make({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  b.resize(4);
  EXPECT_EQ(used(b), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(b.storageSize(), 10u);
  b.resize(6);  // bytes of a shrunk used size come back
  EXPECT_EQ(used(b), (Bytes{1, 2, 3, 4, 5, 6}));

  b.reserve(12);
  EXPECT_EQ(b.size(), 6u);
  EXPECT_EQ(b.storageSize(), 12u);
  EXPECT_EQ(storage(b), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}));
  b.reserve(3);
  EXPECT_EQ(b.storageSize(), 12u);

  b.resize(14);  // growth beyond the storage is zero
  EXPECT_EQ(used(b), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0}));
}

TEST(Buffer, UsedSizeBeyond32BitsIsRefusedUnchanged) {
  NV::Buffer b = make({1, 2});
  const size_t tooBig = size_t{std::numeric_limits<uint32_t>::max()} + 1;
  EXPECT_THROW(b.resize(tooBig), std::bad_alloc);
  EXPECT_THROW(NV::Buffer{tooBig}, std::bad_alloc);
  EXPECT_EQ(used(b), (Bytes{1, 2}));
  EXPECT_EQ(b.storageSize(), 2u);
}

} // namespace
