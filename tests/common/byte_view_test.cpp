#include "common/byte_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One guarded read of each width, at an offset, over either kind of view.
template <class View>
std::vector<std::pair<uint32_t, std::function<void(const View&, uint32_t)>>> guardedReads() {
  return {{1, [](const View& v, uint32_t o) { v.getU8(o); }},
          {2, [](const View& v, uint32_t o) { v.getLE16(o); }},
          {4, [](const View& v, uint32_t o) { v.getLE32(o); }},
          {8, [](const View& v, uint32_t o) { v.getLE64(o); }}};
}

template <class View>
void checkEdges(View view) {
  for (const auto& [width, read] : guardedReads<View>()) {
    SCOPED_TRACE(width);
    EXPECT_NO_THROW(read(view, view.size() - width));      // the last full value
    EXPECT_THROW(read(view, view.size() - width + 1), std::out_of_range);
    EXPECT_THROW(read(view, 0xFFFFFFFFu), std::out_of_range);  // no wrap-around
    EXPECT_THROW(read(view, 0xFFFFFFFEu), std::out_of_range);  // offset + width wraps to 0..6
  }
}

TEST(ByteViewTest, GuardedReadsStopAtTheLastWholeValue) {
  std::vector<uint8_t> bytes(24);
  checkEdges(MutableByteView(bytes.data(), 24));
  checkEdges(ByteView(bytes.data(), 24));
}

TEST(ByteViewTest, EmptyViewRefusesEveryGuardedAccessButTheEmptySlice) {
  uint8_t byte = 0;
  const MutableByteView empty(&byte, 0);
  for (const auto& [width, read] : guardedReads<MutableByteView>()) EXPECT_THROW(read(empty, 0), std::out_of_range);
  EXPECT_THROW(empty.setU8(0, 1), std::out_of_range);
  EXPECT_THROW(empty.checkRange(0, 1), std::out_of_range);
  EXPECT_THROW(slice(empty, 0), std::out_of_range);
  const MutableByteView none = slice(empty, 0, 0);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_NO_THROW(empty.checkRange(0, 0));
  EXPECT_EQ(byte, 0);
}

TEST(ByteViewTest, EachAccessorReadsItsNamedByteOrder) {
  std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const ByteView view(bytes.data(), 8);
  EXPECT_EQ(view.getU8(7), 0x08u);
  EXPECT_EQ(view.getLE16(1), 0x0302u);
  EXPECT_EQ(view.getLE32(2), 0x06050403u);
  EXPECT_EQ(view.getLE64(0), 0x0807060504030201ull);
  EXPECT_EQ(view.peekLE32(4), 0x08070605u);
  EXPECT_EQ(view.getBE16(1), 0x0203u);
  EXPECT_EQ(view.getBE24(5), 0x060708u);
  EXPECT_EQ(view.getBE32(2), 0x03040506u);
  EXPECT_EQ(view.getBE64(0), 0x0102030405060708ull);
  EXPECT_EQ(view.peekBE16(6), 0x0708u);
  EXPECT_THROW(view.getBE32(5), std::out_of_range);
}

TEST(ByteViewTest, HasAnswersWithoutThrowingAndNeverWraps) {
  std::vector<uint8_t> bytes(16);
  const ByteView view(bytes.data(), 16);
  EXPECT_TRUE(view.has(0, 16));
  EXPECT_TRUE(view.has(16, 0));
  EXPECT_FALSE(view.has(17, 0));
  EXPECT_FALSE(view.has(8, 9));
  EXPECT_FALSE(view.has(1, UINT64_MAX));  // 1 + UINT64_MAX wraps to 0
  EXPECT_FALSE(view.has(UINT64_MAX, 2));
}

TEST(ByteViewTest, WritesStoreLowBitsAndNothingOutside) {
  std::vector<uint8_t> bytes(6, 0xEE);
  const MutableByteView view(bytes.data() + 1, 4);
  view.setLE16(0, 0xBEEF);
  view.setU8(3, 0x1234 & 0xFF);
  EXPECT_THROW(view.setLE16(3, 0xAAAA), std::out_of_range);
  const uint8_t source[3] = {7, 8, 9};
  EXPECT_THROW(view.copyFrom(2, source, 3), std::out_of_range);
  view.copyFrom(1, source, 2);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xEE, 0xEF, 7, 8, 0x34, 0xEE}));
}

TEST(ByteViewTest, SlicesKeepTheirBytesInsideTheView) {
  std::vector<uint8_t> bytes = {10, 11, 12, 13, 14, 15};
  const ByteView view(bytes.data(), 6);
  struct Case {
    uint32_t offset;
    uint32_t length;
    bool ok;
  };
  const Case cases[] = {{0, 6, true},  {2, 4, true},           {6, 0, true}, {5, 2, false},
                        {7, 0, false}, {1, 0xFFFFFFFFu, false}, {0xFFFFFFFFu, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    if (c.ok) {
      const ByteView part = slice(view, c.offset, c.length);
      EXPECT_EQ(part.size(), c.length);
      EXPECT_EQ(part.data(), bytes.data() + c.offset);
    } else {
      EXPECT_THROW(slice(view, c.offset, c.length), std::out_of_range);
    }
  }
  EXPECT_EQ(slice(view, 5).size(), 1u);
  EXPECT_EQ(slice(view, 5).getU8(0), 15);
  EXPECT_THROW(slice(view, 6), std::out_of_range);
  // A writable view reads as a read-only one over the same bytes.
  std::vector<uint8_t> writable = {1, 2};
  const ByteView read = MutableByteView(writable.data(), 2);
  EXPECT_EQ(read.getLE16(0), 0x0201);
}

} // namespace
