/*
 * Exercises a seekable byte stream through its base class, its buffer, range and file variants,
 * and its pattern search. The base class is driven through an in-memory backing object that logs
 * the seeks and reads reaching it, so the tests can tell what was deferred, aligned or skipped as
 * well as what data came back. Search results are checked against fixed cases and against a plain
 * reference search on random data. Expected data mostly comes from one generated byte pattern,
 * which lets a slice be recomputed from its offset.
 */
#include "common/byte_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/error.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using NV::ByteStream;

// Neighbouring bytes differ by 7 modulo 256, so data shifted by a few bytes does not compare
// equal: the values start 3, 10, 17. The sequence repeats after 256 bytes.
Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

Bytes used(const NV::Buffer& b) { return Bytes(b.data(), b.data() + b.size()); }

// Bytes [from, from + n) of counting(size).
Bytes countingSlice(size_t size, size_t from, size_t n) {
  const Bytes all = counting(size);
  return Bytes(all.begin() + from, all.begin() + from + n);
}

// A backing object over bytes in memory that records what the base class asks of it, can
// demand aligned reads and can fail chosen reads.
class RecordingStream : public ByteStream {
public:
  // One number serves as both alignment and block size. With 0 there is no alignment demand, and
  // counts reach _read as the caller gave them.
  RecordingStream(Bytes bytes, uint32_t alignment) : bytes_(std::move(bytes)), alignment_(alignment) {}

  // Holds refused positions too, because _seek logs before it checks the range.
  std::vector<uint64_t> seeks;
  // Holds the counts asked for, not the counts delivered, and includes reads that then fail.
  std::vector<uint32_t> reads;
  std::set<uint64_t> failingReadsAt;  // backing positions whose read returns -1

protected:
  uint64_t _length() override { return bytes_.size(); }
  uint32_t _alignment() override { return alignment_; }
  uint32_t _blockSize() override { return alignment_; }
  bool _seek(uint64_t position) override {
    seeks.push_back(position);
    // The end itself is accepted, so a read there returns 0 bytes instead of failing.
    if (position > bytes_.size()) return false;
    at_ = position;
    return true;
  }
  int32_t _read(void* destination, uint32_t count) override {
    reads.push_back(count);
    // at_ stays put on a failure, so the same position fails again if it is retried.
    if (failingReadsAt.count(at_)) return -1;
    // _seek keeps at_ within the data, so the subtraction cannot wrap below zero.
    const uint64_t n = std::min<uint64_t>(count, bytes_.size() - at_);
    std::memcpy(destination, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<int32_t>(n);
  }

  int32_t _write(const void*, uint32_t, uint64_t*) override { return -1; }

private:
  Bytes bytes_;
  uint32_t alignment_;
  uint64_t at_ = 0;
};

// ---- The base class ----

TEST(ByteStream, NewStreamIsClosedAndZero) {
  RecordingStream s(counting(10), 0);
  EXPECT_FALSE(s.isOpen());
  EXPECT_EQ(s.mode(), 0);
  EXPECT_EQ(s.position(), 0u);
  EXPECT_EQ(s.blockSize(), 512u);  // nothing cached yet
}

TEST(ByteStream, OpensOnceAndCaches) {
  RecordingStream s(counting(10), 4);
  ASSERT_TRUE(s.open(ByteStream::kModeRead));
  EXPECT_TRUE(s.isOpen());
  // The block size now comes from the backing object instead of the 512 reported before open.
  EXPECT_EQ(s.blockSize(), 4u);
  EXPECT_FALSE(s.open(ByteStream::kModeRead));
}

TEST(ByteStream, SeekBoundaries) {
  struct Case {
    int mode;
    uint64_t position;
    bool accepted;
  };
  // A position equal to the length is valid and one past it is not. Append mode refuses every
  // position tried here, including 0.
  const Case cases[] = {
      {ByteStream::kModeRead, 0, true},       {ByteStream::kModeRead, 100, true},
      {ByteStream::kModeRead, 101, false},    {ByteStream::kModeReadWrite, 100, true},
      {ByteStream::kModeAppend, 0, false},    {ByteStream::kModeAppend, 50, false},
      {ByteStream::kModeRead, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    NV::Buffer buffer(counting(100).data(), 100);
    // A buffer stream takes its mode in the constructor and is usable at once, with no open call.
    NV::ByteStreamBuffer s(&buffer, c.mode);
    EXPECT_EQ(s.seek(c.position), c.accepted) << c.mode << " " << c.position;
    // A refused seek leaves the position where it was, which is 0 on a new stream.
    EXPECT_EQ(s.position(), c.accepted ? c.position : 0u);
  }
}

TEST(ByteStream, SeekIsDeferredUntilTheNextRead) {
  RecordingStream s(counting(100), 0);
  ASSERT_TRUE(s.open(ByteStream::kModeRead));
  ASSERT_TRUE(s.seek(40));
  ASSERT_TRUE(s.seek(30));
  // Neither seek has reached the backing object. Only the last one will, so the 40 never shows up
  // in the log.
  EXPECT_TRUE(s.seeks.empty());
  uint8_t b[5];
  ASSERT_EQ(s.read(b, 5), 5);
  EXPECT_EQ(s.seeks, (std::vector<uint64_t>{30}));
  EXPECT_EQ(Bytes(b, b + 5), countingSlice(100, 30, 5));
  // The backing object is already in place: no second seek.
  ASSERT_EQ(s.read(b, 5), 5);
  EXPECT_EQ(s.seeks.size(), 1u);
  // 30 from the seek plus two reads of 5.
  EXPECT_EQ(s.position(), 40u);
}

TEST(ByteStream, AlignedReads) {
  const Bytes data = counting(3000);
  struct Case {
    uint64_t position;
    uint32_t count;
    std::vector<uint64_t> seeks;  // asked of the backing object
    std::vector<uint32_t> reads;
  };
  // An unaligned start is rounded down to its block and the wanted part is copied out. For 500+30,
  // block 0 supplies 12 bytes and block 512 the other 18; the second block follows directly, so
  // one seek is enough. For 7+1100 the three blocks supply 505, 512 and 83 bytes. An aligned start
  // with a whole number of blocks goes through as a single read.
  const Case cases[] = {
      {5, 10, {0}, {512}},                      // inside one block
      {0, 512, {}, {512}},                      // aligned: straight through, nothing pending
      {500, 30, {0}, {512, 512}},               // across a block boundary
      {512, 1, {512}, {512}},                   // aligned start, odd count
      {1024, 1024, {1024}, {1024}},             // aligned after a seek: pending seek, one read
      {7, 1100, {0}, {512, 512, 512}},          // three blocks
  };
  for (const Case& c : cases) {
    RecordingStream s(data, 512);
    ASSERT_TRUE(s.open(ByteStream::kModeRead));
    ASSERT_TRUE(s.seek(c.position));
    Bytes out(c.count);
    ASSERT_EQ(s.read(out.data(), c.count), static_cast<int32_t>(c.count)) << c.position;
    EXPECT_EQ(out, Bytes(data.begin() + c.position, data.begin() + c.position + c.count));
    EXPECT_EQ(s.position(), c.position + c.count);
    EXPECT_EQ(s.seeks, c.seeks) << c.position << "+" << c.count;
    EXPECT_EQ(s.reads, c.reads) << c.position << "+" << c.count;
  }
}

TEST(ByteStream, AlignedReadStopsAtTheEndOfTheBackingObject) {
  // Bytes past the end are never invented: the read returns what exists and leaves the rest of
  // the destination alone.
  RecordingStream s(counting(600), 512);
  ASSERT_TRUE(s.open(ByteStream::kModeRead));
  // The filler shows whether bytes behind the short result were written.
  Bytes out(30, 0xEE);
  ASSERT_TRUE(s.seek(590));
  // Position 590 lies 78 bytes into the block at 512, which holds only 88 bytes, so 10 are left to
  // copy.
  ASSERT_EQ(s.read(out.data(), 30), 10);
  Bytes expected = countingSlice(600, 590, 10);
  expected.resize(30, 0xEE);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(s.position(), 600u);
  EXPECT_EQ(s.read(out.data(), 30), 0);
}

TEST(ByteStream, AlignedReadFailures) {
  struct Case {
    uint64_t failingBlock;
    int32_t result;
    // After a failure the position is the start of the failed block, even when that lies before
    // the requested start: a read from 100 that fails at once leaves 0. A caller that wants to
    // retry has to seek again.
    uint64_t positionAfter;
  };
  // Reading 1000 bytes from 100 touches the blocks at 0, 512 and 1024.
  const Case cases[] = {
      {0, -1, 0},        // nothing copied
      {512, 412, 512},   // the first block's part arrived; the position is at the failed block
      {1024, 924, 1024},
  };
  for (const Case& c : cases) {
    RecordingStream s(counting(2000), 512);
    s.failingReadsAt = {c.failingBlock};
    ASSERT_TRUE(s.open(ByteStream::kModeRead));
    ASSERT_TRUE(s.seek(100));
    Bytes out(1000);
    EXPECT_EQ(s.read(out.data(), 1000), c.result) << c.failingBlock;
    EXPECT_EQ(s.position(), c.positionAfter);
  }
}

TEST(ByteStream, RefusedPendingSeekReadsZero) {
  // A stream whose cached length is larger than what the backing object accepts.
  class Shrinking : public RecordingStream {
  public:
    Shrinking() : RecordingStream(counting(10), 0) {}

  protected:
    // Twice the real size, so seek(15) passes the check against the cached length and is refused
    // only later, by _seek.
    uint64_t _length() override { return 20; }
  } s;
  ASSERT_TRUE(s.open(ByteStream::kModeRead));
  ASSERT_TRUE(s.seek(15));
  uint8_t b[2];
  // The refused seek surfaces here as 0 bytes, not -1, and the position stays at the requested 15.
  EXPECT_EQ(s.read(b, 2), 0);
  EXPECT_EQ(s.position(), 15u);
  EXPECT_EQ(s.readAt(21, b, 2), -1);  // beyond the cached length: refused, nothing read
  EXPECT_EQ(s.reads.size(), 0u);
}

TEST(ByteStream, FixedWidthValuesAreLittleEndian) {
  NV::Buffer buffer;
  auto w = std::make_shared<NV::ByteStreamBuffer>(&buffer, ByteStream::kModeAppend);
  ASSERT_TRUE(w->write32(0x04030201));
  ASSERT_TRUE(w->write64(0x0C0B0A0908070605ull));
  // The constants are chosen so that little-endian order stores the bytes as a plain count from 1
  // to 12.
  EXPECT_EQ(used(buffer), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  NV::ByteStreamBuffer r(&buffer, ByteStream::kModeRead);
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  ASSERT_TRUE(r.read32(&v32));
  ASSERT_TRUE(r.read64(&v64));
  EXPECT_EQ(v32, 0x04030201u);
  EXPECT_EQ(v64, 0x0C0B0A0908070605ull);

  ASSERT_TRUE(r.seek(9));  // 3 bytes left
  EXPECT_FALSE(r.read32(&v32));
  // 7 of the 12 bytes are left, one too few for a 64-bit value.
  ASSERT_TRUE(r.seek(5));
  EXPECT_FALSE(r.read64(&v64));
}

TEST(ByteStream, ModeRefusals) {
  NV::Buffer buffer(counting(8).data(), 8);
  uint8_t b[4] = {};
  {
    NV::ByteStreamBuffer s(&buffer, ByteStream::kModeRead);
    ASSERT_TRUE(s.seek(2));
    EXPECT_EQ(s.write(b, 4), -1);
    EXPECT_EQ(s.write32(1), false);
    EXPECT_EQ(s.position(), 2u);
  }
  for (int mode : {ByteStream::kModeWrite, ByteStream::kModeAppend}) {
    NV::ByteStreamBuffer s(&buffer, mode);
    EXPECT_EQ(s.read(b, 4), -1) << mode;
    // Even an empty write gives -1 in these modes, not 0.
    EXPECT_EQ(s.write(b, 0), -1) << mode;
    EXPECT_EQ(s.position(), 0u);
  }
  // Constructing a buffer stream in write mode does not empty the buffer, unlike a file stream,
  // which truncates on open.
  EXPECT_EQ(used(buffer), counting(8));
}

// A transfer the int32 result could not report is refused before anything is touched.
TEST(ByteStream, TransfersAboveInt32AreRefused) {
  NV::Buffer buffer(counting(8).data(), 8);
  // One byte is enough, because the count is refused before the memory is used. 0x80000000 is the
  // first count that does not fit a positive int32.
  uint8_t b[1] = {};
  NV::ByteStreamBuffer r(&buffer, ByteStream::kModeRead);
  EXPECT_EQ(r.read(b, 0x80000000u), -1);
  EXPECT_EQ(r.read(b, UINT32_MAX), -1);
  EXPECT_EQ(r.position(), 0u);
  NV::ByteStreamBuffer w(&buffer, ByteStream::kModeReadWrite);
  EXPECT_EQ(w.write(b, 0x80000000u), -1);
  EXPECT_EQ(used(buffer), counting(8));
}

TEST(ByteStream, ContainsRanges) {
  NV::Buffer buffer(counting(100).data(), 100);
  NV::ByteStreamBuffer s(&buffer, ByteStream::kModeRead);
  struct Case {
    uint64_t offset, length;
    bool inside;
  };
  // An empty range may sit at the end, 100, but not beyond it. In the two UINT64_MAX cases offset
  // plus length wraps round to 1, so a check that simply added them would take the range as
  // inside.
  const Case cases[] = {{0, 100, true},  {100, 0, true},          {99, 2, false},
                        {101, 0, false}, {UINT64_MAX, 2, false},  {2, UINT64_MAX, false}};
  for (const Case& c : cases)
    EXPECT_EQ(s.contains({c.offset, c.length}), c.inside) << c.offset << "+" << c.length;
}

// ---- Buffer streams ----

TEST(ByteStreamBuffer, ReadsUpToTheEnd) {
  NV::Buffer buffer(counting(100).data(), 100);
  NV::ByteStreamBuffer s(&buffer, ByteStream::kModeRead);
  uint8_t b[10];
  ASSERT_TRUE(s.seek(95));
  EXPECT_EQ(s.read(b, 10), 5);
  EXPECT_EQ(s.position(), 100u);
  ASSERT_TRUE(s.seek(100));
  // Reading at the end is not an error for a buffer stream: it returns 0.
  EXPECT_EQ(s.read(b, 10), 0);
  EXPECT_FALSE(s.seek(101));
}

TEST(ByteStreamBuffer, AppendWriterBuildsTheBuffer) {
  NV::Buffer buffer;
  NV::ByteStreamBuffer s(&buffer, ByteStream::kModeAppend);
  const Bytes a = counting(300);
  EXPECT_EQ(s.write(a.data(), 300), 300);
  EXPECT_EQ(s.write(a.data(), 5), 5);
  EXPECT_EQ(s.position(), 305u);
  // The length grows with each append, without reopening the stream.
  EXPECT_EQ(s.length(), 305u);
  Bytes expected = a;
  expected.insert(expected.end(), a.begin(), a.begin() + 5);
  EXPECT_EQ(used(buffer), expected);
}

TEST(ByteStreamBuffer, OverwriteKeepsTheTail) {
  NV::Buffer buffer(counting(10).data(), 10);
  NV::ByteStreamBuffer s(&buffer, ByteStream::kModeReadWrite);
  const uint8_t x[3] = {0xA0, 0xA1, 0xA2};
  ASSERT_TRUE(s.seek(2));
  ASSERT_EQ(s.write(x, 3), 3);
  Bytes expected = counting(10);
  std::copy(x, x + 3, expected.begin() + 2);
  EXPECT_EQ(used(buffer), expected);

  // Past the end the buffer grows, and the cached length follows so the end can be sought.
  ASSERT_TRUE(s.seek(9));
  // One byte replaces the last old byte at 9 and two are added, giving 12.
  ASSERT_EQ(s.write(x, 3), 3);
  EXPECT_EQ(buffer.size(), 12u);
  EXPECT_TRUE(s.seek(12));
  uint8_t back[3];
  EXPECT_EQ(s.readAt(9, back, 3), 3);
  EXPECT_EQ(Bytes(back, back + 3), Bytes(x, x + 3));
}

// ---- Range streams ----

TEST(ByteStreamRange, WindowEdges) {
  auto parent = std::make_shared<NV::Buffer>(counting(100).data(), 100);
  auto p = std::make_shared<NV::ByteStreamBuffer>(parent.get(), ByteStream::kModeRead);
  // The window covers parent bytes 40 to 49, and window position 0 is parent position 40.
  NV::ByteStreamRange r(p, {40, 10});
  EXPECT_EQ(r.mode(), ByteStream::kModeRead);
  EXPECT_EQ(r.length(), 10u);

  uint8_t b[20];
  ASSERT_TRUE(r.seek(10));     // the end is a valid position for the base class...
  EXPECT_EQ(r.read(b, 1), 0);  // ...but not for the window
  EXPECT_FALSE(r.seek(11));
  ASSERT_TRUE(r.seek(5));
  ASSERT_EQ(r.read(b, 20), 5);
  EXPECT_EQ(Bytes(b, b + 5), countingSlice(100, 45, 5));
  // The same end position gives 0 after a seek but -1 after reading up to it, so a caller has to
  // treat both as no more data.
  EXPECT_EQ(r.read(b, 1), -1);  // the whole window has been read

  ASSERT_EQ(r.readAt(0, b, 3), 3);
  EXPECT_EQ(Bytes(b, b + 3), countingSlice(100, 40, 3));
  // Window offset 40 plus the 3 bytes read. Whoever else uses the parent must seek before relying
  // on its position.
  EXPECT_EQ(p->position(), 43u);  // reads move the parent
}

TEST(ByteStreamRange, WindowsOutsideTheParentReadNothing) {
  auto parent = std::make_shared<NV::Buffer>(counting(100).data(), 100);
  auto p = std::make_shared<NV::ByteStreamBuffer>(parent.get(), ByteStream::kModeRead);
  const ByteStream::Range windows[] = {{200, 10}, {UINT64_MAX - 2, 10}, {95, 10}};
  for (const auto& w : windows) {
    NV::ByteStreamRange r(p, w);
    uint8_t b[10];
    // The window at 95 overlaps the parent in bytes 95 to 99, hence a short read of 5. The other
    // two start beyond the parent's 100 bytes and give -1.
    const int32_t got = r.readAt(0, b, 10);
    // Only the part that lies in the parent can arrive.
    EXPECT_EQ(got, w.offset == 95 ? 5 : -1) << w.offset;
    // Window position 9 is past the parent in each case (for the last window, only after the
    // offsets wrap around).
    EXPECT_LE(r.readAt(9, b, 1), 0) << w.offset;
  }
}

TEST(ByteStreamRange, WritingIsNotSupported) {
  NV::Buffer buffer(counting(10).data(), 10);
  auto p = std::make_shared<NV::ByteStreamBuffer>(&buffer, ByteStream::kModeReadWrite);
  NV::ByteStreamRange r(p, {2, 4});
  // The mode is the parent's, so a read-write mode here does not mean that the range accepts
  // writes.
  EXPECT_EQ(r.mode(), ByteStream::kModeReadWrite);
  uint8_t b[1] = {0};
  EXPECT_EQ(r.write(b, 1), -1);
  EXPECT_EQ(Bytes(buffer.data(), buffer.data() + buffer.size()), counting(10));  // untouched
  // A null parent is rejected at construction, before any read could reach it.
  EXPECT_THROW(NV::ByteStreamRange(nullptr, {0, 1}), std::invalid_argument);
}

// ---- File streams ----

class ByteStreamFileTest : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture object for each test, so each one gets its own TempDir.
  testing_support::TempDir dir;
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(ByteStreamFileTest, MissingFileLeavesASystemError) {
  NV::ByteStreamFile s(path("absent"));
  EXPECT_FALSE(s.open(ByteStream::kModeRead));
  // Asserted, not just expected, because the next lines dereference the error.
  ASSERT_TRUE(s.lastError());
  EXPECT_EQ(s.lastError()->domain(), "NV::SYSTEM");
  EXPECT_EQ(s.lastError()->code(), ENOENT);
  EXPECT_FALSE(s.isOpen());

  NV::ByteStreamFile bad(path("x"));
  EXPECT_FALSE(bad.open(7));
}

TEST_F(ByteStreamFileTest, ModesBehaveAsTheirAccessTexts) {
  testing_support::writeFile(dir / "f", "0123456789");
  struct Case {
    int mode;
    std::string write;
    std::string after;
  };
  const Case cases[] = {
      {ByteStream::kModeWrite, "ab", "ab"},            // truncates
      {ByteStream::kModeReadWrite, "ab", "ab23456789"},  // overwrites in place
      {ByteStream::kModeAppend, "ab", "0123456789ab"},   // adds at the end
  };
  for (const Case& c : cases) {
    // The previous case changed the file, so each mode starts again from the same ten digits.
    testing_support::writeFile(dir / "f", "0123456789");
    {
      // The inner scope destroys the stream before the file is read back below.
      NV::ByteStreamFile s(path("f"));
      ASSERT_TRUE(s.open(c.mode)) << c.mode;
      EXPECT_EQ(s.write(c.write.data(), 2), 2);
      // In append mode too the position counts from 0, although the bytes land at 10 and 11 of the
      // file.
      EXPECT_EQ(s.position(), 2u);
    }
    EXPECT_EQ(testing_support::readFile(dir / "f"), c.after) << c.mode;
  }
}

TEST_F(ByteStreamFileTest, ReadWriteAndLength) {
  testing_support::writeFile(dir / "f", "0123456789");
  auto s = std::make_shared<NV::ByteStreamFile>(path("f"));
  ASSERT_TRUE(s->open(ByteStream::kModeReadWrite));
  EXPECT_EQ(s->length(), 10u);
  char b[8] = {};
  // This leaves the position at 7, so the write below replaces the '7', the read after it gets
  // "89", and "END" goes to 10 to 12.
  ASSERT_EQ(s->readAt(3, b, 4), 4);
  EXPECT_EQ(std::string(b, 4), "3456");
  // A write straight after a read, then a read straight after the write.
  ASSERT_EQ(s->write("X", 1), 1);
  ASSERT_EQ(s->read(b, 2), 2);
  EXPECT_EQ(std::string(b, 2), "89");
  // Writing past the end raises the length the stream may seek to.
  ASSERT_EQ(s->write("END", 3), 3);
  EXPECT_EQ(s->length(), 13u);
  EXPECT_TRUE(s->seek(13));
  EXPECT_FALSE(s->seek(14));
  ASSERT_EQ(s->readAt(0, b, 8), 8);
  EXPECT_EQ(std::string(b, 8), "0123456X");
  EXPECT_TRUE(s->close());
  EXPECT_EQ(testing_support::readFile(dir / "f"), "0123456X89END");
  // A closed stream moves nothing.
  EXPECT_LE(s->readAt(0, b, 1), 0);
  EXPECT_EQ(s->write("Z", 1), -1);
  // Closing drops the cached length, which was 13.
  EXPECT_EQ(s->length(), 0u);
}

TEST_F(ByteStreamFileTest, AppendPositionCountsWrites) {
  testing_support::writeFile(dir / "f", "abc");
  NV::ByteStreamFile s(path("f"));
  ASSERT_TRUE(s.open(ByteStream::kModeAppend));
  EXPECT_EQ(s.position(), 0u);
  // Refused although the position already is 0: append mode takes no seeks at all here.
  EXPECT_FALSE(s.seek(0));
  ASSERT_EQ(s.write("de", 2), 2);
  EXPECT_EQ(s.position(), 2u);
  // The length includes the 3 bytes that were there before, while the position counts only the 2
  // written.
  EXPECT_EQ(s.length(), 5u);
}

// ---- Find ----

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The stream is given the buffer's address, so the caller must keep the buffer alive while the
// stream is in use.
std::shared_ptr<ByteStream> memoryStream(NV::Buffer& buffer) {
  return std::make_shared<NV::ByteStreamBuffer>(&buffer, ByteStream::kModeRead);
}

// The obvious search, to compare with.
bool naiveFind(const Bytes& data, const Bytes& pattern, uint64_t start, uint64_t end, bool fold,
               bool backward, uint64_t* at) {
  // Folds ASCII capitals only, by adding 32: 'A' (65) becomes 'a' (97). Other bytes pass
  // unchanged.
  auto f = [fold](uint8_t c) { return fold && c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; };
  // Besides rejecting an empty pattern, this keeps last from falling below start. The caller must
  // pass start <= end <= data.size().
  if (pattern.empty() || end - start < pattern.size()) return false;
  const uint64_t last = end - pattern.size();
  for (uint64_t k = 0; k <= last - start; ++k) {
    // Backward tries the same starting points from the highest down, so the first hit is the last
    // match. The reported position is the start of the match in both directions.
    const uint64_t i = backward ? last - k : start + k;
    bool hit = true;
    for (size_t j = 0; j < pattern.size() && hit; ++j) hit = f(data[i + j]) == f(pattern[j]);
    if (hit) {
      *at = i;
      return true;
    }
  }
  return false;
}

// at has meaning only when found is true.
struct FindResult {
  bool found;
  uint64_t at;
};

// Runs one search over a temporary buffer stream. The options hold plain pointers to the pattern
// and the range, which stay valid because the search finishes before this returns. A null range
// searches the whole stream.
FindResult find(const Bytes& data, const Bytes& pattern, bool backward = false,
                bool ignoreCase = false, const ByteStream::Range* range = nullptr) {
  NV::Buffer buffer(data.data(), data.size());
  ByteStream::FindOptions o;
  o.pattern = pattern.data();
  o.patternLength = static_cast<uint32_t>(pattern.size());
  o.backward = backward;
  o.ignoreCase = ignoreCase;
  o.range = range;
  // A start value that is no real position, so a search that reports success without setting it is
  // noticed.
  uint64_t at = UINT64_MAX;
  const bool found = ByteStream::Find(memoryStream(buffer), &o, &at);
  return {found, at};
}

TEST(ByteStreamFind, Cases) {
  Bytes straddle(1200, 'x');
  std::copy_n("NEEDLE", 6, straddle.begin() + 509);  // bytes 509..514 cross the block at 512
  Bytes lateStraddle(1200, 'x');
  // Searching from the end, the first 512 bytes cover 688 to 1199. The word occupies 685 to 690,
  // three bytes on each side of that edge.
  std::copy_n("NEEDLE", 6, lateStraddle.begin() + 1200 - 512 - 3);  // across a backward block

  struct Case {
    const char* name;
    Bytes data;
    Bytes pattern;
    bool backward;
    bool ignoreCase;
    bool found;
    uint64_t at;
  };
  const Case cases[] = {
      {"backward a b b", text("abb"), text("ab"), true, false, true, 0},
      {"forward a a b", text("aab"), text("ab"), false, false, true, 1},
      {"ignore case", text("xabcx"), text("ABC"), false, true, true, 1},
      {"ignore case backward", text("xaBcx"), text("AbC"), true, true, true, 1},
      {"case kept without the option", text("xabcx"), text("ABC"), false, false, false, 0},
      // '[' and '{' differ by 0x20 but are not letters: never folded.
      {"no folding outside A-Z", text("x{x"), text("["), false, true, false, 0},
      {"forward straddle", straddle, text("NEEDLE"), false, false, true, 509},
      {"backward straddle", straddle, text("NEEDLE"), true, false, true, 509},
      {"backward straddle of a backward block", lateStraddle, text("NEEDLE"), true, false, true,
       1200 - 512 - 3},
      {"first of several forward", text("abcabc"), text("bc"), false, false, true, 1},
      {"last of several backward", text("abcabc"), text("bc"), true, false, true, 4},
      {"pattern longer than data", text("ab"), text("abc"), false, false, false, 0},
      {"whole stream", text("abc"), text("abc"), true, false, true, 0},
      {"not there", text("aaaa"), text("b"), false, false, false, 0},
      {"empty pattern", text("abc"), Bytes{}, false, false, false, 0},
  };
  for (const Case& c : cases) {
    const FindResult r = find(c.data, c.pattern, c.backward, c.ignoreCase);
    EXPECT_EQ(r.found, c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(r.at, c.at) << c.name;
    }
  }
}

TEST(ByteStreamFind, RangesLimitTheSearch) {
  const Bytes data = text("ab..ab..ab");
  struct Case {
    ByteStream::Range range;
    bool backward;
    bool found;
    uint64_t at;
  };
  // The whole match must lie in the range: {0, 9} searched backward skips the one at 8, which ends
  // at 10, and gives 4. Results are stream positions, not offsets into the range, so {1, 9} gives
  // 4 as well. A range reaching past the stream's 10 bytes is refused rather than shortened, even
  // when it contains matches.
  const Case cases[] = {
      {{1, 9}, false, true, 4},    {{0, 9}, true, true, 4},   {{5, 4}, false, false, 0},
      {{3, 2}, false, false, 0},   // the match would end outside the range
      {{8, 2}, true, true, 8},     {{0, 11}, false, false, 0},  // beyond the stream
      {{9, 2}, true, false, 0},    // beyond the stream
  };
  for (const Case& c : cases) {
    const FindResult r = find(data, text("ab"), c.backward, false, &c.range);
    EXPECT_EQ(r.found, c.found) << c.range.offset << "+" << c.range.length;
    if (c.found) {
      EXPECT_EQ(r.at, c.at) << c.range.offset << "+" << c.range.length;
    }
  }
}

TEST(ByteStreamFind, BadArguments) {
  NV::Buffer buffer(counting(10).data(), 10);
  auto s = memoryStream(buffer);
  const uint8_t p = 3;
  ByteStream::FindOptions o;
  o.pattern = &p;
  o.patternLength = 1;
  uint64_t at = 0;
  // The byte 3 is the first one counting() produces, so this search succeeds. Each failure below
  // then comes from the one argument that was changed.
  EXPECT_TRUE(ByteStream::Find(s, &o, &at));
  EXPECT_FALSE(ByteStream::Find(nullptr, &o, &at));
  EXPECT_FALSE(ByteStream::Find(s, nullptr, &at));
  EXPECT_FALSE(ByteStream::Find(s, &o, nullptr));
  o.pattern = nullptr;
  EXPECT_FALSE(ByteStream::Find(s, &o, &at));
}

TEST(ByteStreamFind, AgreesWithANaiveSearch) {
  // The fixed seed makes every run use the same rounds, so a reported round number can be
  // reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 400; ++round) {
    // Up to 1599 bytes, enough for matches to cross several 512-byte blocks; 0 is possible too.
    const size_t n = rng() % 1600;
    Bytes data(n);
    // A small alphabet with both cases makes partial matches and case folding common.
    for (auto& b : data) b = "abAB"[rng() % 4];
    Bytes pattern(1 + rng() % 6);
    // About half the patterns are cut from the data so that matches are frequent. The size test
    // also keeps the modulus below from being zero.
    if (n > pattern.size() && rng() % 2) {
      const size_t from = rng() % (n - pattern.size());
      std::copy_n(data.begin() + from, pattern.size(), pattern.begin());
    } else {
      for (auto& b : pattern) b = "abAB"[rng() % 4];
    }
    const bool backward = rng() % 2;
    const bool fold = rng() % 2;
    ByteStream::Range range{0, n};
    const bool ranged = n > 0 && rng() % 2;
    if (ranged) {
      range.offset = rng() % n;
      // The + 1 lets a range reach the end of the data. A length of 0 can occur and must find
      // nothing.
      range.length = rng() % (n - range.offset + 1);
    }
    uint64_t expectedAt = 0;
    const bool expected = naiveFind(data, pattern, range.offset, range.offset + range.length,
                                    fold, backward, &expectedAt);
    // Without a range the search gets null, while the reference search gets the equivalent 0 to n.
    const FindResult r = find(data, pattern, backward, fold, ranged ? &range : nullptr);
    ASSERT_EQ(r.found, expected) << "round " << round;
    if (expected) {
      ASSERT_EQ(r.at, expectedAt) << "round " << round;
    }
  }
}

TEST(ByteStreamFind, ProgressAndStop) {
  Bytes data(2048, 'x');
  data[2000] = 'y';
  NV::Buffer buffer(data.data(), data.size());
  const uint8_t p = 'y';
  for (bool backward : {false, true}) {
    std::vector<double> fractions;
    ByteStream::FindOptions o;
    o.pattern = &p;
    o.patternLength = 1;
    o.backward = backward;
    // Called once before each block with the fraction done. Forward, the match in the fourth of
    // four blocks takes four calls; backward that block comes first, so there is one call, and it
    // reports 0.25, not 0. Quarters are exact in binary, so the doubles can be compared for
    // equality.
    o.progress = [&](double f, bool* stop) {
      EXPECT_FALSE(*stop);
      fractions.push_back(f);
    };
    uint64_t at = 0;
    ASSERT_TRUE(ByteStream::Find(memoryStream(buffer), &o, &at));
    EXPECT_EQ(at, 2000u);
    if (backward)
      EXPECT_EQ(fractions, (std::vector<double>{0.25}));
    else
      EXPECT_EQ(fractions, (std::vector<double>{0, 0.25, 0.5, 0.75}));
  }

  // Stopping on the second block: no further block is read.
  auto counted = std::make_shared<RecordingStream>(data, 0);
  ASSERT_TRUE(counted->open(ByteStream::kModeRead));
  int calls = 0;
  ByteStream::FindOptions o;
  o.pattern = &p;
  o.patternLength = 1;
  // Sets the flag to true on the second call only. The first block has been read by then, which
  // explains the single 512 in the log.
  o.progress = [&](double, bool* stop) { *stop = ++calls == 2; };
  uint64_t at = 0;
  // A stopped search returns false just as a failed match does, so a caller that needs the
  // difference must remember that it stopped.
  EXPECT_FALSE(ByteStream::Find(counted, &o, &at));
  EXPECT_EQ(counted->reads, (std::vector<uint32_t>{512}));
}

TEST(ByteStreamFind, FailedReadEndsTheSearch) {
  auto s = std::make_shared<RecordingStream>(Bytes(2048, 'x'), 0);
  s->failingReadsAt = {1024};
  ASSERT_TRUE(s->open(ByteStream::kModeRead));
  const uint8_t p = 'y';
  ByteStream::FindOptions o;
  o.pattern = &p;
  o.patternLength = 1;
  uint64_t at = 0;
  EXPECT_FALSE(ByteStream::Find(s, &o, &at));
  // Blocks 0 and 512 succeed and the one at 1024 fails. The failed read is logged too, and the
  // block at 1536 is never requested.
  EXPECT_EQ(s->reads.size(), 3u);
}

TEST(ByteStreamFind, WorksOverAlignedStreams) {
  Bytes data(3000, 0);
  std::copy_n("key", 3, data.begin() + 1533);
  // The alignment exceeds the 3000 bytes of data, so the whole stream lies in one aligned block,
  // and the search's smaller steps start in the middle of it.
  auto s = std::make_shared<RecordingStream>(data, 4096);
  ASSERT_TRUE(s->open(ByteStream::kModeRead));
  const Bytes pattern = text("key");
  // Both directions use the same stream, so the second search starts with whatever position the
  // first one left and must not depend on it.
  for (bool backward : {false, true}) {
    ByteStream::FindOptions o;
    o.pattern = pattern.data();
    o.patternLength = 3;
    o.backward = backward;
    uint64_t at = 0;
    EXPECT_TRUE(ByteStream::Find(s, &o, &at));
    EXPECT_EQ(at, 1533u);
  }
}

} // namespace
