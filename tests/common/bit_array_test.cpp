#include "common/bit_array.h"

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> bytesOf(const BitArray& bits) {
  uint32_t count = 0;
  const uint8_t* p = bits.bytes(&count);
  return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + count);
}

const uint8_t kZero = 0, kOne = 1;

TEST(BitArray, NineBitsUseTwoBytesMostSignificantBitFirst) {
  BitArray bits(uint64_t{9});
  EXPECT_EQ(bits.bitCount(), 9u);
  EXPECT_EQ(bytesOf(bits), (std::vector<uint8_t>{0x00, 0x00}));
  bits.set(8, &kOne);
  EXPECT_EQ(bytesOf(bits), (std::vector<uint8_t>{0x00, 0x80}));
  bits.set(0, &kOne);
  EXPECT_EQ(bytesOf(bits), (std::vector<uint8_t>{0x80, 0x80}));
  bits.set(8, &kZero);
  EXPECT_EQ(bytesOf(bits), (std::vector<uint8_t>{0x80, 0x00}));
}

TEST(BitArray, ByteCountRoundsUp) {
  const struct {
    uint64_t bits;
    uint32_t bytes;
  } cases[] = {{0, 0}, {1, 1}, {7, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {4097, 513}};
  for (const auto& c : cases) {
    BitArray bits(c.bits);
    EXPECT_EQ(bits.byteCount(), c.bytes) << c.bits;
    EXPECT_EQ(bits.bitCount(), c.bytes == 0 ? 0 : c.bits) << c.bits;
  }
}

TEST(BitArray, OutOfRangeAccessChangesNothing) {
  BitArray bits(uint64_t{9});
  uint8_t out = 0xAA;
  EXPECT_FALSE(bits.get(9, &out));
  EXPECT_FALSE(bits.get(UINT64_MAX, &out));
  EXPECT_EQ(out, 0xAA);
  EXPECT_TRUE(bits.get(8, &out));
  EXPECT_EQ(out, 0);

  const uint8_t two = 2, ff = 0xFF;
  bits.set(3, &kOne);
  bits.set(3, &two);       // neither 0 nor 1: ignored, the bit stays set
  bits.set(4, &ff);
  bits.set(9, &kOne);      // past the end (the spare bits of the last byte stay 0)
  bits.set(UINT64_MAX, &kOne);
  bits.set(5, nullptr);
  EXPECT_EQ(bytesOf(bits), (std::vector<uint8_t>{0x10, 0x00}));

  BitArray empty;
  EXPECT_FALSE(empty.get(0, &out));
  empty.set(0, &kOne);
  EXPECT_EQ(bytesOf(empty), std::vector<uint8_t>());
}

// The bit order is part of the catalogs' cache files, so it is checked against a plain
// model over many random changes.
TEST(BitArray, MatchesNaiveModel) {
  const uint64_t count = 1001;
  BitArray bits(count);
  std::vector<bool> model(count, false);
  std::mt19937_64 rng(12345);
  for (int step = 0; step < 5000; ++step) {
    const uint64_t index = rng() % count;
    const uint8_t value = static_cast<uint8_t>(rng() % 2);
    bits.set(index, &value);
    model[index] = value == 1;
  }
  std::vector<uint8_t> expected((count + 7) / 8, 0);
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t bit = 9;
    ASSERT_TRUE(bits.get(i, &bit));
    ASSERT_EQ(bit, model[i] ? 1 : 0) << i;
    if (model[i])
      expected[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  EXPECT_EQ(bytesOf(bits), expected);
}

TEST(BitArray, FromBytesCopiesThem) {
  uint8_t source[] = {0x80, 0x01, 0xFF};
  BitArray bits(source, 3);
  source[0] = 0;
  EXPECT_EQ(bits.bitCount(), 24u);
  EXPECT_EQ(bytesOf(bits), (std::vector<uint8_t>{0x80, 0x01, 0xFF}));
  uint8_t bit = 0;
  ASSERT_TRUE(bits.get(0, &bit));
  EXPECT_EQ(bit, 1);
  ASSERT_TRUE(bits.get(15, &bit));
  EXPECT_EQ(bit, 1);
  ASSERT_TRUE(bits.get(14, &bit));
  EXPECT_EQ(bit, 0);

  for (const BitArray& empty : {BitArray(nullptr, 3), BitArray(source, 0)}) {
    EXPECT_EQ(empty.bitCount(), 0u);
    EXPECT_EQ(empty.byteCount(), 0u);
    EXPECT_EQ(empty.bytes(nullptr), nullptr);
  }
}

TEST(BitArray, CopiesAreIndependent) {
  const uint8_t source[] = {0x0F};
  BitArray a(source, 1);
  BitArray b(uint64_t{100});
  b = a;
  a.set(0, &kOne);
  EXPECT_EQ(bytesOf(a), std::vector<uint8_t>{0x8F});
  EXPECT_EQ(bytesOf(b), std::vector<uint8_t>{0x0F});
  EXPECT_EQ(b.bitCount(), 8u);

  BitArray c(b);
  b.set(7, &kZero);
  EXPECT_EQ(bytesOf(c), std::vector<uint8_t>{0x0F});

  const BitArray& self = c;
  c = self;
  EXPECT_EQ(bytesOf(c), std::vector<uint8_t>{0x0F});

  c = BitArray();
  EXPECT_EQ(c.bitCount(), 0u);
  EXPECT_EQ(c.bytes(nullptr), nullptr);
}

TEST(BitArray, ClearEmptiesTheArray) {
  BitArray bits(uint64_t{20});
  bits.clear();
  uint32_t count = 99;
  EXPECT_EQ(bits.bytes(&count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bits.bitCount(), 0u);
  uint8_t out = 7;
  EXPECT_FALSE(bits.get(0, &out));
}

// A bit count whose bytes do not fit the 32-bit byte count is refused rather than given a
// block that is too small for its bits.
TEST(BitArray, RefusesCountsBeyondTheByteCountField) {
  EXPECT_THROW(BitArray(uint64_t{1} << 35 | 1), std::length_error);
  EXPECT_THROW(BitArray(UINT64_MAX), std::length_error);
}

} // namespace
