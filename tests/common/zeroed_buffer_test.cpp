#include "common/zeroed_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace {

// Zeros from the start, writable to the last byte, and a move hands the bytes over whole.
TEST(ZeroedBuffer, ZerosEveryByteAndMovesWhole) {
  for (size_t length : {size_t{64}, size_t{4096}, size_t{2816} * 1024, size_t{8} * 262144 + 65536}) {
    SCOPED_TRACE(length);
    ZeroedBuffer buffer;
    ASSERT_TRUE(buffer.allocate(length));
    ASSERT_EQ(buffer.size(), length);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 64, 0u);
    const uint8_t* bytes = buffer.data();
    size_t nonZero = 0;
    for (size_t i = 0; i < length; ++i) nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    buffer.data()[0] = 1;
    buffer.data()[length - 1] = 2;

    ZeroedBuffer moved(std::move(buffer));
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.data(), nullptr);
    ASSERT_EQ(moved.size(), length);
    EXPECT_EQ(moved.data()[0], 1);
    EXPECT_EQ(moved.data()[length - 1], 2);
  }
  ZeroedBuffer none;
  EXPECT_FALSE(none.allocate(0));
  EXPECT_TRUE(none.empty());
}

// Giving the pages back keeps the buffer where it is, and what was written reads as zeros.
TEST(ZeroedBuffer, DiscardZerosInPlace) {
  ZeroedBuffer buffer;
  ASSERT_TRUE(buffer.allocate(3 * 4096 + 100));
  uint8_t* bytes = buffer.data();
  bytes[0] = 1;
  bytes[buffer.size() - 1] = 2;
  ASSERT_TRUE(buffer.discard());
  EXPECT_EQ(buffer.data(), bytes);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[buffer.size() - 1], 0);
  bytes[5] = 3;  // still writable
  EXPECT_EQ(bytes[5], 3);
}

// A kept buffer goes only to a user asking for its exact length, and the newest given up
// is the one kept.
TEST(SpareZeroedBuffer, HandsTheNewestKeptBufferToTheSameLength) {
  SpareZeroedBuffer spare;
  ZeroedBuffer first, second, taken;
  ASSERT_TRUE(first.allocate(8192));
  ASSERT_TRUE(second.allocate(4096));
  const uint8_t* secondBytes = second.data();
  spare.keep(&first);
  spare.keep(&second);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());
  EXPECT_FALSE(spare.take(&taken, 8192));  // replaced by the newer one
  EXPECT_TRUE(taken.empty());
  ASSERT_TRUE(spare.take(&taken, 4096));
  EXPECT_EQ(taken.data(), secondBytes);
  EXPECT_FALSE(spare.take(&taken, 4096));  // handed out once
  EXPECT_EQ(taken.data(), secondBytes);
}

// Running off either end faults at once instead of reaching a neighbour's memory.
TEST(ZeroedBufferDeathTest, RunningOffEitherEndFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ZeroedBuffer buffer;
  ASSERT_TRUE(buffer.allocate(8192));
  volatile uint8_t* bytes = buffer.data();
  EXPECT_DEATH(bytes[8192] = 1, "");
  EXPECT_DEATH(bytes[-1] = 1, "");
}

}  // namespace
