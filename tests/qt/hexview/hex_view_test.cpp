// The hex view's parts that need no person at the screen: the search over a stream (overlaps,
// both directions, ASCII folding, matches across the reader's chunk boundary, a failing
// read), the search dialog's conversions between text and hexadecimal, the offset column's
// styles, the scroll model over a 16 TB stream, a reader that fails: unreadable bytes are
// shown as such and the view never blocks on them, and the character column's dots.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>

#include "common/buffer.h"
#include "common/byte_stream.h"
#include "qt/hexview/hex_dialogs.h"
#include "qt/hexview/hex_find.h"
#include "qt/hexview/hex_view.h"
#include "tests/qt/shell/shell_test_support.h"

namespace {

// A stream of `length` bytes, each the low byte of its offset; reads touching the bad range
// fail, and every read can be held until released.
class PatternStream : public NV::ByteStream {
public:
  explicit PatternStream(uint64_t length, uint64_t badFrom = UINT64_MAX, uint64_t badTo = 0)
      : length_(length), badFrom_(badFrom), badTo_(badTo) {}
  std::atomic<bool> hold{false};
  std::atomic<int> reads{0};

protected:
  uint64_t _length() override { return length_; }
  bool _seek(uint64_t p) override { at_ = p; return p <= length_; }
  int32_t _read(void* d, uint32_t n) override {
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++reads;
    const uint64_t count = std::min<uint64_t>(n, length_ - at_);
    if (at_ < badTo_ && at_ + count > badFrom_) return -1;
    for (uint64_t i = 0; i < count; ++i) static_cast<uint8_t*>(d)[i] = uint8_t(at_ + i);
    at_ += count;
    return int32_t(count);
  }
  int32_t _write(const void*, uint32_t, uint64_t*) override { return -1; }

private:
  uint64_t length_, badFrom_, badTo_;
  uint64_t at_ = 0;
};

struct Memory {
  explicit Memory(const std::string& bytes) : buffer(bytes.data(), bytes.size()) {}
  NV::Buffer buffer;
  std::shared_ptr<NV::ByteStream> stream() {
    return std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeRead);
  }
};

TEST(HexFind, DirectionsOverlapsFoldingAndChunkBoundaries) {
  // A pattern straddling the reader's 1 MiB chunks, and overlapping occurrences.
  std::string data(3 << 20, 'x');
  data.replace((1 << 20) - 3, 6, "needle");
  data.replace(10, 5, "ABABA");
  data.replace(data.size() - 4, 4, "aBcD");
  Memory m(data);
  auto stream = m.stream();
  struct Case { std::string pattern; uint64_t offset, length; bool matchCase, backwards; int64_t expected; };
  const uint64_t size = data.size();
  const Case cases[] = {
      {"ABA", 0, size, true, false, 10},
      {"ABA", 11, size - 11, true, false, 12},   // overlapping occurrence
      {"ABA", 0, 12, true, true, -1},            // the one at 10 does not end before 12
      {"ABA", 0, 13, true, true, 10},
      {"ABA", 0, size, true, true, 12},
      {"needle", 0, size, true, false, (1 << 20) - 3},
      {"needle", 0, size, true, true, (1 << 20) - 3},
      {"needle", (1 << 20) - 2, size, true, false, -1},
      {"abcd", 0, size, false, false, int64_t(size - 4)},
      {"abcd", 0, size, true, false, -1},
      {"abcd", 0, size, false, true, int64_t(size - 4)},
      {"D", size - 1, 1, true, false, int64_t(size - 1)},
      {"D", size, 0, true, false, -1},           // an empty range after the last byte
  };
  for (const Case& c : cases) {
    HexFindRequest r{c.pattern, c.offset, c.length, c.matchCase, c.backwards};
    uint64_t found = 0;
    const HexFindOutcome outcome = hexFind(*stream, r, nullptr, nullptr, &found);
    EXPECT_EQ(outcome == HexFindOutcome::Found ? int64_t(found) : -1, c.expected)
        << c.pattern << " from " << c.offset << (c.backwards ? " backwards" : "");
  }
  // A read that fails ends the search; a cancel before the first chunk stops it.
  PatternStream failing(4 << 20, 2 << 20, (2 << 20) + 1);
  failing.open(NV::ByteStream::kModeRead);
  uint64_t found = 0;
  EXPECT_EQ(hexFind(failing, {"zz", 0, 4 << 20, true, false}, nullptr, nullptr, &found),
            HexFindOutcome::ReadFailed);
  std::atomic<bool> cancel{true};
  EXPECT_EQ(hexFind(*stream, {"x", 0, size, true, false}, &cancel, nullptr, &found),
            HexFindOutcome::Cancelled);
}

TEST(HexSearchDialog, TextAndHexConvert) {
  shell_testing::app();
  EXPECT_EQ(HexSearch::bytesFromText(QStringLiteral("AB"), 2).toHex(), "41004200");
  EXPECT_EQ(HexSearch::bytesFromText(QStringLiteral("AB"), 3).toHex(), "00410042");
  EXPECT_EQ(HexSearch::bytesFromText(QStringLiteral("AB"), 0).toHex(), "4142");
  EXPECT_EQ(HexSearch::bytesFromText(QString::fromUtf8("\xC3\xBC"), 1).toHex(), "c3bc");
  EXPECT_EQ(HexSearch::bytesFromText(QString::fromUtf8("\xE2\x82\xAC"), 0).toHex(), "00");
  EXPECT_EQ(HexSearch::bytesFromHex(QStringLiteral("abc")).toHex(), "0abc");
  EXPECT_EQ(HexSearch::textFromBytes(QByteArray::fromHex("c3"), 1), QString());
  EXPECT_EQ(HexSearch::textFromBytes(QByteArray::fromHex("c3bc"), 1), QString::fromUtf8("\xC3\xBC"));
  EXPECT_EQ(HexSearch::textFromBytes(QByteArray::fromHex("41004200"), 2), QStringLiteral("AB"));
  EXPECT_EQ(HexSearch::textFromBytes(QByteArray::fromHex("410000"), 2), QStringLiteral("A"));
}

TEST(HexView, OffsetStylesAndTheScrollModelOfAHugeStream) {
  shell_testing::app();
  NVQHexView view;
  view.resize(600, 400);
  view.show();
  // 16 TB: more rows than a 31-bit scroll bar has steps.
  auto stream = std::make_shared<PatternStream>(uint64_t(16) << 40);
  ASSERT_TRUE(stream->open(NV::ByteStream::kModeRead));
  view.setByteStream(stream);
  EXPECT_TRUE(view.largeMode());
  const qint64 target = (qint64(9) << 40) + 12345;
  view.scrollToOffset(target);
  EXPECT_EQ(view.topOffset(), target / 16 * 16);
  // The wheel walks single rows even where the slider cannot.
  QWheelEvent down(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, -120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view.viewport(), &down);
  EXPECT_EQ(view.topOffset(), target / 16 * 16 + 48);
  view.scrollToOffset(qint64(16) << 40);
  EXPECT_EQ(view.topOffset(), (qint64(16) << 40) - 16 * view.visibleRows());

  struct Case { int style; qint64 offset; QString text; };
  const Case cases[] = {{0, 96, "96"}, {2, 4096, "1000"}, {3, 255 * 16, "0xFF0"},
                        {4, 1024, "2"}, {4, 1040, " "}};
  for (const Case& c : cases) {
    while (view.offsetStyle() != c.style) {
      QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(6, 5));  // the offset column
    }
    EXPECT_EQ(view.offsetText(c.offset), c.text) << c.style;
  }
}

TEST(HexView, SlowAndFailingReadsNeverBlockAndShowAsUnread) {
  shell_testing::app();
  NVQHexView view;
  view.resize(600, 400);
  view.show();
  // Bytes 512-1023 cannot be read; every read waits until released.
  auto stream = std::make_shared<PatternStream>(1 << 20, 512, 1024);
  ASSERT_TRUE(stream->open(NV::ByteStream::kModeRead));
  stream->hold = true;
  view.setByteStream(stream);
  QByteArray bytes;
  view.repaint();  // paints at once, with the reader still held
  EXPECT_FALSE(view.cachedBytes(0, 16, &bytes));
  stream->hold = false;
  EXPECT_TRUE(shell_testing::waitUntil([&] { return view.cachedBytes(0, 16, &bytes); }));
  EXPECT_EQ(uint8_t(bytes[15]), 15);
  // The bad piece alone is unreadable; the page's other pieces were read one by one.
  EXPECT_FALSE(view.cachedBytes(600, 4, &bytes));
  EXPECT_TRUE(view.cachedBytes(1024, 16, &bytes));
  view.grab().save(QStringLiteral("hex_view_unreadable.png"));
}

// The character column shows every byte that is no printable character alike: a control
// byte (below 0x20) as the same dot as a byte of 0x7F and up, and neither as the blank that a
// blank byte is.
TEST(HexView, ControlBytesAndHighBytesShowAlikeInTheCharacterColumn) {
  shell_testing::app();
  NVQHexView view;
  view.resize(600, 400);
  view.show();
  auto stream = std::make_shared<PatternStream>(512);  // byte i is i
  ASSERT_TRUE(stream->open(NV::ByteStream::kModeRead));
  view.setByteStream(stream);
  QByteArray bytes;
  ASSERT_TRUE(shell_testing::waitUntil([&] { return view.cachedBytes(0, 256, &bytes); }));
  const QImage shot = view.viewport()->grab().toImage();
  shot.save(QStringLiteral("hex_view_characters.png"));
  const auto cell = [&](int byte) { return shot.copy(view.byteRect(byte, true)); };
  const QImage dot = cell(0x80);
  const QImage blank = cell(0x20);
  ASSERT_NE(dot, blank);
  const struct {
    int byte;
    bool dotted;
  } cases[] = {{0x00, true}, {0x01, true}, {0x0A, true}, {0x1F, true}, {0x7F, true},
               {0xA0, true}, {0xFF, true}, {0x41, false}, {0x7E, false}};
  for (const auto& c : cases) EXPECT_EQ(cell(c.byte) == dot, c.dotted) << std::hex << c.byte;
}

} // namespace
