#include "backend/media/extent_reader.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "backend/codecs/decmpfs.h"
#include "backend/codecs/ntfs_record.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/error_list.h"
#include "tests/backend/codecs/decmpfs_test_support.h"
#include "tests/backend/codecs/lznt1_test_support.h"
#include "tests/backend/media/media_read_test_support.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using media_read_test::prngBytes;
using testing_support::errorListText;
using testing_support::LogFileCapture;
using testing_support::TempDir;
using Extents = std::vector<MediaExtent>;
using Bytes = std::vector<uint8_t>;

// A media record over a file, retained while the object lives, as a caller of the reader
// holds it.
class FileMedia {
public:
  explicit FileMedia(const std::string& bytes) : path_(dir_ / "media.img") {
    testing_support::writeFile(path_, bytes);
    open();
  }
  explicit FileMedia(std::filesystem::path path) : path_(std::move(path)) { open(); }
  ~FileMedia() {
    media_release(media_);
    media_free(&media_);
  }
  FileMedia(const FileMedia&) = delete;
  FileMedia& operator=(const FileMedia&) = delete;
  Media* get() const { return media_; }
  const std::filesystem::path& path() const { return path_; }

private:
  void open() {
    media_ = media_new_with_path(path_.c_str());
    EXPECT_NE(media_, nullptr);
    EXPECT_EQ(media_retain(media_), 0);
  }

  TempDir dir_;
  std::filesystem::path path_;
  Media* media_ = nullptr;
};

// The sink's view of a read: the bytes and the size of each piece.
struct Sink {
  std::string data;
  std::vector<int32_t> pieces;
  MediaExtentSink fn() {
    return [this](const uint8_t* p, int32_t n) {
      data.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      pieces.push_back(n);
    };
  }
};

// Reads [0, size) in steps; the status of the first failing read, or 0.
int readAll(Media* media, const Extents& extents, uint64_t size, int32_t step, std::string* out) {
  Sink sink;
  MediaReadExtents reader;
  int rc = reader.init(media, extents.data(), static_cast<int32_t>(extents.size()), sink.fn());
  for (uint64_t at = 0; rc == 0 && at < size; at += static_cast<uint64_t>(step)) {
    rc = reader.read(static_cast<int64_t>(at), static_cast<int32_t>(std::min<uint64_t>(step, size - at)));
  }
  *out = sink.data;
  return rc;
}

// Compares without printing kilobytes of binary: the sizes and the first difference.
::testing::AssertionResult same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at " << i;
}

void place(std::string& media, uint64_t at, const void* bytes, size_t n) {
  if (media.size() < at + n) media.resize(at + n);
  std::memcpy(media.data() + at, bytes, n);
}

TEST(MediaExtentTest, PacksSixteenLittleEndianBytes) {
  struct Case {
    MediaExtent extent;
    MediaExtentKind kind;
    uint64_t value;
    uint32_t w2;
  };
  const Case cases[] = {
      {MediaExtent::plain(0x0ABCDEF012345678ull, 0x1122334455667788ull), MediaExtentKind::PLAIN,
       0x0ABCDEF012345678ull, 0x55667788},
      {MediaExtent::ntfsResidentInit(0x0FFFFFFFFFFFFFFFull, 1024), MediaExtentKind::NTFS_RESIDENT_INIT,
       0x0FFFFFFFFFFFFFFFull, 1024},
      {MediaExtent::ntfsResidentData(0x98, 77), MediaExtentKind::NTFS_RESIDENT_DATA, 0x98, 77},
      {MediaExtent::ntfsCompressedInit(2048, 8), MediaExtentKind::NTFS_COMPRESSED_INIT, 2048, 8},
      {MediaExtent::ntfsCompressedData(0x123456789ull, 3, 16), MediaExtentKind::NTFS_COMPRESSED_DATA,
       0x123456789ull, 0x00100003},
      {MediaExtent::sparse(4096), MediaExtentKind::SPARSE, 0, 4096},
      {MediaExtent::apfsCompressedInit(4, 0x100000000ull), MediaExtentKind::APFS_COMPRESSED_INIT, 4, 0},
      {MediaExtent::apfsCompressedData(0x200, 0x30), MediaExtentKind::APFS_COMPRESSED_DATA, 0x200, 0x30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(media_extent_kind_name(c.kind));
    EXPECT_EQ(c.extent.kind(), c.kind);
    EXPECT_EQ(c.extent.value(), c.value);
    EXPECT_EQ(c.extent.w2(), c.w2);
    uint8_t bytes[kMediaExtentSize];
    media_extent_pack(c.extent, bytes);
    EXPECT_EQ(bytes[7] >> 4 & 7, static_cast<int>(c.kind));  // bits 28-30 of the second word
    const MediaExtent back = media_extent_unpack(bytes);
    EXPECT_EQ(back.w0, c.extent.w0);
    EXPECT_EQ(back.w1, c.extent.w1);
    EXPECT_EQ(back.length, c.extent.length);
  }
  const uint8_t stored[16] = {0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x60, 0x00, 0x02, 0, 0, 0, 0, 0, 0};
  const MediaExtent e = media_extent_unpack(stored);
  EXPECT_EQ(e.kind(), MediaExtentKind::APFS_COMPRESSED_INIT);
  EXPECT_EQ(e.value(), 0x112345678ull);
  EXPECT_EQ(e.length, 0x200u);
}

class ExtentReaderTest : public ::testing::Test {
protected:
  void SetUp() override { clear_errors(); }
  const std::string bytes_ = prngBytes(65536, 11);
};

TEST_F(ExtentReaderTest, PlainReadsGoForwardAndMayRestartInsideTheCurrentExtent) {
  FileMedia media(bytes_);
  const Extents extents = {MediaExtent::plain(1000, 100), MediaExtent::plain(5000, 100)};
  Sink sink;
  MediaReadExtents reader;
  ASSERT_EQ(reader.init(media.get(), extents.data(), 2, sink.fn()), 0);
  EXPECT_EQ(reader.read(0, 50), 0);
  EXPECT_EQ(reader.read(20, 60), 0);
  EXPECT_EQ(sink.data, bytes_.substr(1000, 50) + bytes_.substr(1020, 60));

  Sink later;
  MediaReadExtents second;
  ASSERT_EQ(second.init(media.get(), extents.data(), 2, later.fn()), 0);
  EXPECT_EQ(second.read(150, 50), 0);
  EXPECT_EQ(later.data, bytes_.substr(5050, 50));
  LogFileCapture log;
  EXPECT_EQ(second.read(0, 50), -1);
  EXPECT_NE(log.text().find("MediaReadExtents::Impl::read: read forward"), std::string::npos);
  EXPECT_EQ(later.pieces.size(), 1u);
}

TEST_F(ExtentReaderTest, OneSinkCallPerExtentTouched) {
  FileMedia media(bytes_);
  const Extents extents = {MediaExtent::plain(1000, 100), MediaExtent::plain(5000, 100)};
  Sink sink;
  MediaReadExtents reader;
  ASSERT_EQ(reader.init(media.get(), extents.data(), 2, sink.fn()), 0);
  EXPECT_EQ(reader.read(50, 100), 0);
  EXPECT_EQ(sink.pieces, (std::vector<int32_t>{50, 50}));
  EXPECT_EQ(sink.data, bytes_.substr(1050, 50) + bytes_.substr(5000, 50));
  // The list ends before the request does: what was there is delivered, and 0.
  EXPECT_EQ(reader.read(150, 500), 0);
  EXPECT_EQ(sink.pieces, (std::vector<int32_t>{50, 50, 50}));
  EXPECT_EQ(sink.data.substr(100), bytes_.substr(5050, 50));
}

TEST_F(ExtentReaderTest, PlainSparseAndEmptyExtentsInterleave) {
  FileMedia media(bytes_);
  const Extents extents = {MediaExtent::plain(300, 5000), MediaExtent::sparse(4096), MediaExtent::plain(0, 0),
                           MediaExtent::sparse(0), MediaExtent::plain(60000, 5536)};
  const std::string expected = bytes_.substr(300, 5000) + std::string(4096, '\0') + bytes_.substr(60000);
  for (const int32_t step : {1, 777, 4096, 65536}) {
    SCOPED_TRACE(step);
    std::string out;
    EXPECT_EQ(readAll(media.get(), extents, expected.size(), step, &out), 0);
    EXPECT_TRUE(same(out, expected));
  }
}

TEST_F(ExtentReaderTest, SparseExtentDeliversZeros) {
  FileMedia media(bytes_);
  const Extents extents = {MediaExtent::sparse(4096)};
  std::string out;
  EXPECT_EQ(readAll(media.get(), extents, 4096, 4096, &out), 0);
  EXPECT_TRUE(same(out, std::string(4096, '\0')));
}

TEST_F(ExtentReaderTest, PlainExtentBeyondTheMediaFails) {
  FileMedia media(bytes_);
  struct Case {
    MediaExtent extent;
    int64_t offset;
  };
  const Case cases[] = {
      {MediaExtent::plain(65000, 1000), 500},  // the piece asked for ends beyond
      {MediaExtent::plain(65000, 1000), 536},  // the piece asked for starts beyond
      {MediaExtent::plain(70000, 10), 0},      // starts beyond
      {MediaExtent::plain(0x0FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull), 0},  // sums overflow
  };
  for (const Case& c : cases) {
    clear_errors();
    Sink sink;
    MediaReadExtents reader;
    ASSERT_EQ(reader.init(media.get(), &c.extent, 1, sink.fn()), 0);
    EXPECT_EQ(reader.read(c.offset, 100), -18);
    EXPECT_EQ(errorListText(), "[653]");
    EXPECT_TRUE(sink.data.empty());
  }
  // The part inside the media still reads.
  const MediaExtent edge = MediaExtent::plain(65000, 1000);
  std::string out;
  EXPECT_EQ(readAll(media.get(), {edge}, 536, 536, &out), 0);
  EXPECT_TRUE(same(out, bytes_.substr(65000)));
}

TEST_F(ExtentReaderTest, InvalidInputIsRefused) {
  FileMedia media(bytes_);
  const MediaExtent extent = MediaExtent::plain(0, 10);
  Sink sink;
  LogFileCapture log;
  MediaReadExtents reader;
  EXPECT_EQ(reader.read(0, 10), -1);  // no list yet
  EXPECT_EQ(reader.init(nullptr, &extent, 1, sink.fn()), -1);
  EXPECT_EQ(reader.init(media.get(), &extent, 1, MediaExtentSink()), -1);
  EXPECT_EQ(reader.init(media.get(), &extent, -1, sink.fn()), -1);
  EXPECT_EQ(reader.init(media.get(), nullptr, 1, sink.fn()), -1);
  ASSERT_EQ(reader.init(media.get(), &extent, 1, sink.fn()), 0);
  EXPECT_EQ(reader.read(-1, 10), -1);
  EXPECT_EQ(reader.read(0, -10), -1);
  EXPECT_EQ(reader.read(0, 0), 0);
  EXPECT_TRUE(sink.data.empty());
  EXPECT_NE(log.text().find("MediaReadExtents::Impl::init: Invalid input"), std::string::npos);

  EXPECT_EQ(MediaReadExtents::Impl::init(nullptr, 0, 10, &extent, 1, sink.fn()), -1);
  EXPECT_EQ(MediaReadExtents::Impl::init(media.get(), 2, 5, &extent, 1, sink.fn()), 0);
  EXPECT_EQ(sink.data, bytes_.substr(2, 5));
}

TEST_F(ExtentReaderTest, ReadFailuresStopTheRead) {
  FileMedia media(bytes_);
  media_read_test::FlakyDevice device(media.path().string());
  device.state().bad = {{2048, 2560}};
  // The device is read through a fresh record on the same path.
  Media* flaky = media_new_with_path(media.path().c_str());
  ASSERT_EQ(media_retain(flaky), 0);
  const Extents extents = {MediaExtent::plain(0, 1024), MediaExtent::plain(2000, 1024)};
  Sink sink;
  MediaReadExtents reader;
  ASSERT_EQ(reader.init(flaky, extents.data(), 2, sink.fn()), 0);
  EXPECT_LT(reader.read(0, 2048), 0);
  EXPECT_EQ(errorListText(), "[598]");
  // Delivered before the failure: the first extent, and the second's bytes before its bad
  // sector (48 of them, up to byte 2048 of the media).
  EXPECT_EQ(sink.data, bytes_.substr(0, 1024) + bytes_.substr(2000, 48));

  clear_errors();
  const Extents record = {MediaExtent::ntfsResidentInit(4, 1024), MediaExtent::ntfsResidentData(0, 10)};
  ASSERT_EQ(reader.init(flaky, record.data(), 2, sink.fn()), 0);
  EXPECT_EQ(reader.read(0, 10), -34);
  EXPECT_EQ(errorListText(), "[598]");
  media_release(flaky);
  media_free(&flaky);
}

// A read of plain bytes that fails is read again a sector at a time up to its first bad
// sector: the bytes before it are delivered, then the failure; nothing at or past it is.
TEST_F(ExtentReaderTest, AFailedPlainReadDeliversTheBytesBeforeItsFirstBadSector) {
  const std::string bytes = prngBytes(512 * 1024, 12);
  FileMedia media(bytes);
  media_read_test::FlakyDevice device(media.path().string());
  Media* flaky = media_new_with_path(media.path().c_str());
  ASSERT_EQ(media_retain(flaky), 0);
  const struct {
    const char* name;
    Extents extents;
    int64_t bad;        // the media's first unreadable byte (4 KiB of them)
    std::string wanted;  // what the 64 KiB steps deliver before the failure
  } cases[] = {
      {"inside a step", {MediaExtent::plain(0, 512 * 1024)}, 229376, bytes.substr(0, 229376)},
      {"at a step's start", {MediaExtent::plain(0, 512 * 1024)}, 196608, bytes.substr(0, 196608)},
      {"in its first sector", {MediaExtent::plain(0, 512 * 1024)}, 0, ""},
      {"an extent off the sectors", {MediaExtent::plain(100, 400 * 1024)}, 229376, bytes.substr(100, 229276)},
      {"in a step's second extent",
       {MediaExtent::plain(0, 1000), MediaExtent::plain(300000, 200000)},
       300032,
       bytes.substr(0, 1000) + bytes.substr(300000, 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    device.state().bad = {{c.bad, c.bad + 4096}};
    std::string out;
    EXPECT_LT(readAll(flaky, c.extents, 512 * 1024, 65536, &out), 0);
    EXPECT_TRUE(same(out, c.wanted));
    EXPECT_EQ(errorListText(), "[598]");
  }
  media_release(flaky);
  media_free(&flaky);
}

// The ranges a copy could not read: adjoining and overlapping ones join, empty ones are not
// noted, and past the listed ones the rest are counted with their bytes.
TEST(UnreadableRangesTest, JoinsWhatAdjoinsAndCountsWhatItDoesNotList) {
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  using Listed = std::vector<std::pair<uint64_t, uint64_t>>;
  const struct {
    const char* name;
    Ranges added;
    Listed listed;
    uint64_t count;
    int64_t bytes;
    std::string text;
  } cases[] = {
      {"adjoining", {{10, 20}, {20, 30}}, {{10, 30}}, 1, 20, "bytes 10 to 29"},
      {"apart", {{10, 20}, {25, 30}}, {{10, 20}, {25, 30}}, 2, 15, "bytes 10 to 19, 25 to 29"},
      {"overlapping", {{10, 20}, {15, 30}, {12, 18}}, {{10, 30}}, 1, 20, "bytes 10 to 29"},
      {"empty, inverted and negative", {{5, 5}, {7, 3}, {-4, 2}}, {}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnreadableRanges ranges;
    for (const auto& [start, end] : c.added) ranges.add(start, end);
    EXPECT_EQ(ranges.listed, c.listed);
    EXPECT_EQ(ranges.count, c.count);
    EXPECT_EQ(ranges.bytes, c.bytes);
    EXPECT_EQ(ranges.empty(), c.count == 0);
    EXPECT_EQ(ranges.text(), c.text);
  }
  // A dying area: a range every other byte. The list stops growing; the count does not, and a
  // range that adjoins the last one, listed or not, joins it.
  UnreadableRanges many;
  const int64_t ranges = UnreadableRanges::kMaxListed + 6;
  for (int64_t i = 0; i < ranges; ++i) many.add(2 * i, 2 * i + 1);
  many.add(2 * ranges - 1, 2 * ranges + 4);
  EXPECT_EQ(many.listed.size(), UnreadableRanges::kMaxListed);
  EXPECT_EQ(many.count, static_cast<uint64_t>(ranges));
  EXPECT_EQ(many.bytes, ranges + 5);
  const std::string text = many.text();
  EXPECT_EQ(text.rfind("bytes 0 to 0, 2 to 2, ", 0), 0u) << text;
  EXPECT_NE(text.find(", 126 to 126 and 6 more ranges, 75 bytes in all"), std::string::npos) << text;
}

// A copy that asks for the file whole: a read that fails on a drive's bad sectors hands the
// sink every byte, the fill in the sectors the drive cannot give and their places in the
// file listed; the drive is asked for each bad sector once (the file layer remembers them),
// and a read that fails otherwise ends the copy as before.
TEST_F(ExtentReaderTest, AFillingCopyHandsOnEveryByteAndListsTheUnreadableOnes) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string bytes = prngBytes(1024 * 1024, 13);
  testing_support::writeFile(dir / "disk", bytes);
  // 4 KiB at 300 KiB and one sector at 700 KiB; the file's extents begin 100 bytes into a sector.
  constexpr int64_t kWide = 300 * 1024, kOne = 700 * 1024;
  testing_support::FaultyFuse fuse(dir, dir / "disk",
                                   {"--bad", std::to_string(kWide) + ":" + std::to_string(kWide + 4096), "--bad",
                                    std::to_string(kOne) + ":" + std::to_string(kOne + 512)});
  ASSERT_TRUE(fuse.ready());
  FileMedia media{std::filesystem::path(fuse.file())};
  const Extents extents = {MediaExtent::plain(100, 500 * 1024), MediaExtent::plain(600 * 1024, 400 * 1024)};
  const int64_t size = 900 * 1024;
  std::string expected = bytes.substr(100, 500 * 1024) + bytes.substr(600 * 1024, 400 * 1024);
  const int64_t wideAt = kWide - 100, oneAt = 500 * 1024 + (kOne - 600 * 1024);
  expected.replace(wideAt, 4096, std::string(4096, '\x5A'));
  expected.replace(oneAt, 512, std::string(512, '\x5A'));
  Sink sink;
  UnreadableRanges unreadable;
  MediaReadExtents reader;
  ASSERT_EQ(reader.init(media.get(), extents.data(), 2, sink.fn()), 0);
  reader.fill_unreadable(0x5A, &unreadable);
  for (int64_t at = 0; at < size; at += 65536)
    ASSERT_EQ(reader.read(at, static_cast<int32_t>(std::min<int64_t>(65536, size - at))), 0) << at;
  EXPECT_TRUE(same(sink.data, expected));
  EXPECT_EQ(unreadable.text(), "bytes " + std::to_string(wideAt) + " to " + std::to_string(wideAt + 4095) + ", " +
                                   std::to_string(oneAt) + " to " + std::to_string(oneAt + 511));
  EXPECT_EQ(unreadable.bytes, 4096 + 512);
  // No request the drive failed was asked twice.
  std::vector<std::pair<long long, long long>> failed = fuse.failedReads();
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(std::adjacent_find(failed.begin(), failed.end()), failed.end()) << testing::PrintToString(failed);
}

// A read that fails otherwise than on a drive's bad sectors (a device that refuses it, a drive
// gone) is not filled: the copy ends at the sector that failed, as a copy always did, with the
// bytes before it handed on and nothing listed as unreadable.
TEST_F(ExtentReaderTest, AFillingCopyStopsAtAFailureThatIsNoBadSector) {
  const std::string bytes = prngBytes(64 * 1024, 14);
  FileMedia media(bytes);
  // A read of a sound file first: the thread's last raw read failed on no bad sector.
  FileMedia sound(bytes_);
  uint8_t first[512];
  ASSERT_EQ(media_seek(sound.get(), 0), 0);
  ASSERT_EQ(media_read(sound.get(), first, 512), 512);
  media_read_test::FlakyDevice device(media.path().string());
  device.state().bad = {{8192, 8704}};
  Media* flaky = media_new_with_path(media.path().c_str());
  ASSERT_EQ(media_retain(flaky), 0);
  const Extents extents = {MediaExtent::plain(100, 60000)};
  Sink sink;
  UnreadableRanges unreadable;
  MediaReadExtents reader;
  ASSERT_EQ(reader.init(flaky, extents.data(), 1, sink.fn()), 0);
  reader.fill_unreadable(0, &unreadable);
  EXPECT_LT(reader.read(0, 60000), 0);
  EXPECT_TRUE(same(sink.data, bytes.substr(100, 8092)));
  EXPECT_TRUE(unreadable.empty());
  media_release(flaky);
  media_free(&flaky);
}

// ---- NTFS resident data ----

// A 1,024-byte file record at sector 20 whose resident stream (at 0x100, 700 bytes)
// crosses the first stride end: the reader must undo the update sequence.
struct ResidentRecord {
  std::string media;
  std::string stream;
  ResidentRecord() : media(prngBytes(32768, 5)), stream(prngBytes(700, 6)) {
    std::string record = prngBytes(1024, 7);
    record.replace(0, 4, "FILE");
    record[4] = 48, record[5] = 0, record[6] = 3, record[7] = 0;  // array at 48, 3 entries
    record.replace(0x100, 700, stream);
    const char sequence[2] = {0x07, 0x00};
    record.replace(48, 2, sequence, 2);
    record.replace(50, 2, record.substr(510, 2));
    record.replace(52, 2, record.substr(1022, 2));
    record.replace(510, 2, sequence, 2);
    record.replace(1022, 2, sequence, 2);
    place(media, 20 * 512, record.data(), record.size());
  }
};

TEST_F(ExtentReaderTest, ResidentStreamReadsFromTheFixedUpRecord) {
  const ResidentRecord r;
  FileMedia media(r.media);
  const Extents extents = {MediaExtent::plain(0, 100), MediaExtent::ntfsResidentInit(20, 1024),
                           MediaExtent::ntfsResidentData(0x100, 700), MediaExtent::plain(100, 100)};
  const std::string expected = r.media.substr(0, 100) + r.stream + r.media.substr(100, 100);
  for (const int32_t step : {1, 100, 300, 4096}) {
    SCOPED_TRACE(step);
    std::string out;
    EXPECT_EQ(readAll(media.get(), extents, expected.size(), step, &out), 0);
    EXPECT_TRUE(same(out, expected));
  }
  EXPECT_EQ(testing_support::readFile(media.path()), r.media);  // nothing written back
}

TEST_F(ExtentReaderTest, ResidentStreamNeedsItsRecord) {
  ResidentRecord r;
  std::string torn = r.media;
  torn[20 * 512 + 6] = 4;  // 4 entries: 1,536 bytes of strides in a 1,024-byte record
  struct Case {
    const char* name;
    const std::string* media;
    Extents extents;
  };
  const Case cases[] = {
      {"no record loaded", &r.media, {MediaExtent::ntfsResidentData(0x100, 700)}},
      {"stream beyond the record", &r.media,
       {MediaExtent::ntfsResidentInit(20, 1024), MediaExtent::ntfsResidentData(0x100, 1000)}},
      {"update sequence does not fit", &torn,
       {MediaExtent::ntfsResidentInit(20, 1024), MediaExtent::ntfsResidentData(0x100, 700)}},
      {"record beyond the media", &r.media,
       {MediaExtent::ntfsResidentInit(60, 1024), MediaExtent::ntfsResidentData(0x100, 700)}},
      {"record sector overflows", &r.media,
       {MediaExtent::ntfsResidentInit(0x0FFFFFFFFFFFFFFFull, 1024), MediaExtent::ntfsResidentData(0, 8)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    FileMedia media(*c.media);
    std::string out;
    EXPECT_EQ(readAll(media.get(), c.extents, 700, 700, &out), -34);
    EXPECT_EQ(errorListText(), "[598]");
    EXPECT_TRUE(out.empty());
  }
}

// ---- NTFS compressed units ----

// A volume at sector 8 with 1 KiB clusters (2 sectors): units of 16 KiB.
struct CompressedVolume {
  static constexpr uint64_t kBase = 8;
  static constexpr uint64_t kCluster = 1024;
  std::string media = prngBytes(200 * 1024, 21);
  std::string file;
  Extents extents = {MediaExtent::ntfsCompressedInit(kBase, 2)};

  uint64_t at(uint64_t lcn) const { return kBase * 512 + lcn * kCluster; }

  // A compressed unit of data (at most 16 KiB), its clusters at the LCNs of the runs given
  // as {LCN, clusters}; the last run takes what is left.
  void compressed(const std::string& data, const std::vector<std::pair<uint64_t, uint16_t>>& runs) {
    auto unit = lznt1_test::compress(data);
    unit.resize((unit.size() + 2 + kCluster - 1) / kCluster * kCluster, 0);  // closed by zeros
    lay(unit, runs);
    file += data + std::string(16 * kCluster - data.size(), '\0');
  }
  // Lays a unit's bytes (padded with zeros to whole clusters) over the runs.
  void lay(Bytes unit, std::vector<std::pair<uint64_t, uint16_t>> runs) {
    unit.resize((unit.size() + kCluster - 1) / kCluster * kCluster, 0);
    uint16_t used = 0;
    for (auto& run : runs) used += run.second;
    runs.back().second = static_cast<uint16_t>(unit.size() / kCluster - (used - runs.back().second));
    uint64_t offset = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      place(media, at(runs[i].first), unit.data() + offset, runs[i].second * kCluster);
      offset += runs[i].second * kCluster;
      extents.push_back(MediaExtent::ntfsCompressedData(runs[i].first, runs[i].second,
                                                        i + 1 == runs.size() ? 16 : 0));
    }
  }
  void plain(uint64_t lcn) {
    extents.push_back(MediaExtent::plain(at(lcn), 16 * kCluster));
    file += media.substr(at(lcn), 16 * kCluster);
  }
  void sparse() {
    extents.push_back(MediaExtent::sparse(16 * kCluster));
    file += std::string(16 * kCluster, '\0');
  }
};

TEST_F(ExtentReaderTest, CompressedUnitsReadBackInAnySteps) {
  CompressedVolume v;
  v.compressed(lznt1_test::wordy(16384, 1), {{10, 2}, {30, 0}});  // fragmented unit
  v.plain(50);                                                     // stored unit
  v.sparse();                                                      // all-sparse unit
  v.compressed(lznt1_test::wordy(5000, 2), {{70, 0}});             // the file's tail
  FileMedia media(v.media);
  const uint64_t size = 3 * 16384 + 5000;
  for (const int32_t step : {1000, 4096, 7777, 65536}) {
    SCOPED_TRACE(step);
    std::string out;
    EXPECT_EQ(readAll(media.get(), v.extents, size, step, &out), 0);
    EXPECT_TRUE(same(out, v.file.substr(0, size)));
  }
}

// A unit whose chunks fill its clusters to the last byte has no closing header: the
// source simply ends after the last chunk.
TEST_F(ExtentReaderTest, UnitFillingItsClustersExactly) {
  CompressedVolume v;
  const std::string text = lznt1_test::wordy(6000, 3);
  auto unit = lznt1_test::compress(text);
  const size_t padding = CompressedVolume::kCluster - (unit.size() + 2) % CompressedVolume::kCluster;
  const std::string stored = prngBytes(padding, 4);
  const auto chunk = lznt1_test::storedChunk(reinterpret_cast<const uint8_t*>(stored.data()), padding);
  unit.insert(unit.end(), chunk.begin(), chunk.end());
  ASSERT_EQ(unit.size() % CompressedVolume::kCluster, 0u);
  v.lay(unit, {{40, 0}});
  FileMedia media(v.media);
  std::string out;
  EXPECT_EQ(readAll(media.get(), v.extents, 16384, 4096, &out), 0);
  const std::string expected = text + stored;
  EXPECT_TRUE(same(out, expected + std::string(16384 - expected.size(), '\0')));
}

TEST_F(ExtentReaderTest, DamagedUnitsFail) {
  CompressedVolume good;
  good.compressed(lznt1_test::wordy(16384, 1), {{10, 0}});
  // A back-reference at the very start of the unit reaches before the output.
  CompressedVolume hostile;
  hostile.lay(Bytes{0x04, 0xB0, 0x01, 0x00, 0x00, 'x', 'y', 0, 0}, {{10, 1}});
  CompressedVolume cut;  // the unit's data stop in the middle of a chunk
  {
    auto unit = lznt1_test::compress(lznt1_test::wordy(16384, 1));
    unit.resize(CompressedVolume::kCluster);
    cut.lay(unit, {{10, 1}});
  }
  struct Case {
    const char* name;
    const std::string* media;
    Extents extents;
  };
  const Case cases[] = {
      {"back-reference before the unit", &hostile.media, hostile.extents},
      {"unit cut inside a chunk", &cut.media, cut.extents},
      {"no volume set up", &good.media, {good.extents[1]}},
      {"run beyond the media", &good.media,
       {good.extents[0], MediaExtent::ntfsCompressedData(1000, 4, 16)}},
      {"clusters too large to decode", &good.media,
       {MediaExtent::ntfsCompressedInit(0, 0xFFFFFFFFu), MediaExtent::ntfsCompressedData(0, 1, 16)}},
      // NTFS units are at most 16 clusters of at most 64 KiB; an empty run claiming more
      // would size (and zero) a buffer of up to 4 GiB on every read.
      {"clusters above 64 KiB", &good.media,
       {MediaExtent::ntfsCompressedInit(0, 256), MediaExtent::ntfsCompressedData(0, 0, 16)}},
      {"unit above 16 clusters", &good.media,
       {MediaExtent::ntfsCompressedInit(0, 2), MediaExtent::ntfsCompressedData(0, 0, 17)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    FileMedia media(*c.media);
    std::string out;
    EXPECT_EQ(readAll(media.get(), c.extents, 4096, 4096, &out), -34);
    EXPECT_EQ(errorListText(), "[598]");
  }
}

// ---- Transparently compressed Apple files ----

struct AppleFile {
  std::string media = prngBytes(65536, 31);
  Extents extents;
  // The head, then the compressed bytes split into runs at the given offsets.
  AppleFile(uint32_t type, uint64_t size, const Bytes& compressed, const std::vector<uint64_t>& offsets) {
    extents.push_back(MediaExtent::apfsCompressedInit(type, size));
    size_t done = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
      const size_t n = i + 1 == offsets.size() ? compressed.size() - done : compressed.size() / offsets.size();
      place(media, offsets[i], compressed.data() + done, n);
      extents.push_back(MediaExtent::apfsCompressedData(offsets[i], n));
      done += n;
    }
  }
};

TEST_F(ExtentReaderTest, AppleCompressedFilesDecodeAtTheLastExtent) {
  using namespace decmpfs_test;
  const std::string text = lznt1_test::wordy(20000, 9);
  const Bytes lzvnChunk = lzvnSample();
  const std::string lzvnText = lzvnSampleText();
  struct Case {
    const char* name;
    AppleFile file;
    std::string expected;
  };
  const Case cases[] = {
      {"zlib attribute", AppleFile(3, text.size(), xattr(3, text.size(), zlibStream(text)), {40000, 1000}), text},
      {"zlib fork", AppleFile(4, text.size() + 2, zlibFork({zlibStream(text), Bytes{0xFF, 'o', 'k'}}), {2000, 9000, 30000}),
       text + "ok"},
      {"lzvn attribute", AppleFile(7, lzvnText.size(), xattr(7, lzvnText.size(), lzvnChunk), {100, 50000}), lzvnText},
      {"lzvn fork", AppleFile(8, 2 * lzvnText.size(), lzvnFork({lzvnChunk, lzvnChunk}), {7000}), lzvnText + lzvnText},
      {"raw attribute", AppleFile(9, 5, xattr(9, 5, Bytes{0xCC, 'h', 'e', 'l', 'l', 'o'}), {12345}), "hello"},
      {"all zeros", AppleFile(5, 70000, {}, {}), std::string(70000, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileMedia media(c.file.media);
    // The first 100 bytes alone.
    Sink sink;
    MediaReadExtents reader;
    ASSERT_EQ(reader.init(media.get(), c.file.extents.data(), static_cast<int32_t>(c.file.extents.size()), sink.fn()), 0);
    ASSERT_EQ(reader.read(0, 100), 0);
    EXPECT_EQ(sink.data, c.expected.substr(0, 100));
    EXPECT_EQ(sink.pieces.size(), 1u);
    for (const int32_t step : {333, 65536}) {
      std::string out;
      EXPECT_EQ(readAll(media.get(), c.file.extents, c.expected.size(), step, &out), 0);
      EXPECT_TRUE(same(out, c.expected));
    }
  }
}

TEST_F(ExtentReaderTest, AppleCompressedFilesThatCannotBeServedFail) {
  using namespace decmpfs_test;
  const std::string text = lznt1_test::wordy(5000, 9);
  const AppleFile zlib(3, text.size(), xattr(3, text.size(), zlibStream(text)), {1000, 3000});
  struct Case {
    const char* name;
    AppleFile file;
    uint64_t readSize;
  };
  AppleFile headless = zlib;
  headless.extents.erase(headless.extents.begin());
  AppleFile missingRun = zlib;  // the second run lies beyond the media: only the first decodes
  missingRun.extents[2] = MediaExtent::apfsCompressedData(70000, missingRun.extents[2].length);
  AppleFile claimsMore = zlib;  // the head promises more than the data give
  claimsMore.extents[0] = MediaExtent::apfsCompressedInit(3, 2 * text.size());
  const Case cases[] = {
      {"unknown type", AppleFile(12, 100, Bytes(50, 1), {0}), 100},
      {"no head", headless, 100},
      {"run beyond the media", missingRun, text.size()},
      {"shorter than its head says", claimsMore, 2 * text.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    FileMedia media(c.file.media);
    std::string out;
    EXPECT_EQ(readAll(media.get(), c.file.extents, c.readSize, static_cast<int32_t>(c.readSize), &out), -34);
    EXPECT_EQ(errorListText(), "[598]");
  }
}

// A copy that keeps the file whole, of a compressed file whose resource fork lies in one run
// with a sector the drive cannot give inside its second chunk's compressed bytes: that chunk's
// share comes back as zeros and is listed, the chunks before and after it decode as they are.
TEST_F(ExtentReaderTest, AFillingCopyOfACompressedFileLosesOnlyTheChunkOfItsBadSector) {
  using namespace decmpfs_test;
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> parts = {lznt1_test::wordy(65536, 3), lznt1_test::wordy(65536, 4),
                                          lznt1_test::wordy(20000, 5)};
  const auto stored = [](uint8_t marker, const std::string& part) {
    Bytes chunk{marker};
    chunk.insert(chunk.end(), part.begin(), part.end());
    return chunk;
  };
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<Bytes> chunks;
  };
  const Case cases[] = {
      {"zlib", DECMPFS_TYPE_ZLIB_RSRC, {zlibStream(parts[0]), zlibStream(parts[1]), zlibStream(parts[2])}},
      {"lzvn stored", DECMPFS_TYPE_LZVN_RSRC, {stored(0x06, parts[0]), stored(0x06, parts[1]), stored(0x06, parts[2])}},
  };
  const std::string whole = parts[0] + parts[1] + parts[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes fork = c.type == DECMPFS_TYPE_ZLIB_RSRC ? zlibFork(c.chunks) : lzvnFork(c.chunks);
    // Where the second chunk's bytes lie in the fork: after the header and table.
    const uint64_t tableEnd = c.type == DECMPFS_TYPE_ZLIB_RSRC ? 0x100 + 4 + 4 + 8 * 3 : 4 * 4;
    const uint64_t second = tableEnd + c.chunks[0].size();
    ASSERT_GT(c.chunks[1].size(), 3u * 512);
    constexpr uint64_t kRun = 8192;  // the fork's one run on the medium
    const int64_t bad = static_cast<int64_t>((kRun + second + c.chunks[1].size() / 2) / 512 * 512);
    const AppleFile file(c.type, whole.size(), fork, {kRun});
    TempDir dir;
    testing_support::writeFile(dir / "disk", file.media + std::string(4096, '\0'));
    testing_support::FaultyFuse fuse(dir, dir / "disk", {"--bad", std::to_string(bad) + ":" + std::to_string(bad + 512)});
    ASSERT_TRUE(fuse.ready());
    FileMedia media{std::filesystem::path(fuse.file())};
    Sink sink;
    UnreadableRanges unreadable;
    MediaReadExtents reader;
    ASSERT_EQ(reader.init(media.get(), file.extents.data(), static_cast<int32_t>(file.extents.size()), sink.fn()), 0);
    reader.fill_unreadable(kUnreadableFillByte, &unreadable);
    for (uint64_t at = 0; at < whole.size(); at += 65536)
      ASSERT_EQ(reader.read(static_cast<int64_t>(at), static_cast<int32_t>(std::min<uint64_t>(65536, whole.size() - at))), 0)
          << at;
    std::string expected = whole;
    std::fill(expected.begin() + 65536, expected.begin() + 131072, static_cast<char>(kUnreadableFillByte));
    EXPECT_TRUE(same(sink.data, expected));
    EXPECT_EQ(unreadable.text(), "bytes 65536 to 131071");
    // Without a filling copy the read still fails, as it did.
    clear_errors();
    std::string out;
    EXPECT_EQ(readAll(media.get(), file.extents, whole.size(), 65536, &out), -34);
    clear_errors();
  }
}

// A copy that keeps the file whole, of an NTFS compression unit (four LZNT1 chunks) with one
// sector the drive cannot give: every chunk that can be read whole and placed decodes as it
// is; a chunk whose bytes the sector holds is the fill over its 4 KiB, and from a chunk header
// the sector holds on, the rest of the unit is, since nothing after it can be placed. A bad
// sector past the unit's closing header costs nothing.
TEST_F(ExtentReaderTest, AFillingCopyOfAnNtfsUnitKeepsEveryChunkItCanPlace) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string text = lznt1_test::wordy(16384, 6);
  Bytes unit = lznt1_test::compress(text);
  // Where each chunk starts in the unit, and the end of the last one.
  std::vector<uint64_t> chunks;
  uint64_t end = 0;
  for (; end + 2 <= unit.size(); end += 2 + ((unit[end] | (unit[end + 1] << 8)) & 0x0FFF) + 1) chunks.push_back(end);
  ASSERT_EQ(chunks.size(), 4u);
  // Closed by a zero header, with a whole cluster of padding after it.
  unit.resize((end + 2 + CompressedVolume::kCluster - 1) / CompressedVolume::kCluster * CompressedVolume::kCluster +
              CompressedVolume::kCluster);
  CompressedVolume v;
  v.lay(unit, {{10, 0}});
  const uint64_t base = v.at(10);
  ASSERT_EQ(base % 512, 0u);
  // A sector wholly inside chunk 1's compressed bytes, and one with chunk 1's tail and chunk
  // 2's header.
  const uint64_t inside = (chunks[1] + 2 + 511) / 512 * 512;
  ASSERT_LE(inside + 512, chunks[2]) << "chunk 1 holds a whole sector";
  ASSERT_LT(chunks[2] % 512, 511u) << "chunk 2's header lies in one sector";
  ASSERT_NE(chunks[2] % 512, 0u) << "chunk 1 ends inside that sector";
  const struct {
    const char* name;
    uint64_t sector;  // in the unit
    uint64_t first, last;  // the unit's bytes filled: [first, last)
  } cases[] = {
      {"inside a chunk", inside, 4096, 8192},
      {"a chunk's tail and the next header", chunks[2] / 512 * 512, 4096, 16384},
      {"the unit's first header", 0, 0, 16384},
      {"past the closing header", unit.size() - 512, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing_support::writeFile(dir / "disk", v.media);
    const int64_t bad = static_cast<int64_t>(base + c.sector);
    testing_support::FaultyFuse fuse(dir, dir / "disk", {"--bad", std::to_string(bad) + ":" + std::to_string(bad + 512)});
    ASSERT_TRUE(fuse.ready());
    FileMedia media{std::filesystem::path(fuse.file())};
    Sink sink;
    UnreadableRanges unreadable;
    MediaReadExtents reader;
    ASSERT_EQ(reader.init(media.get(), v.extents.data(), static_cast<int32_t>(v.extents.size()), sink.fn()), 0);
    reader.fill_unreadable(0x5A, &unreadable);
    for (int64_t at = 0; at < 16384; at += 5000)
      ASSERT_EQ(reader.read(at, static_cast<int32_t>(std::min<int64_t>(5000, 16384 - at))), 0) << at;
    std::string expected = text;
    std::fill(expected.begin() + c.first, expected.begin() + c.last, '\x5A');
    EXPECT_TRUE(same(sink.data, expected));
    EXPECT_EQ(unreadable.text(), c.last > c.first ? "bytes " + std::to_string(c.first) + " to " +
                                                        std::to_string(c.last - 1)
                                                  : "");
    std::vector<std::pair<long long, long long>> failed = fuse.failedReads();
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(std::adjacent_find(failed.begin(), failed.end()), failed.end()) << testing::PrintToString(failed);
    clear_errors();
  }
}

// ---- Real NTFS data: files of the ntfs fixture read back by their extents ----

class NtfsImage {
public:
  bool load(const std::filesystem::path& image) {
    bytes_ = testing_support::readFile(image);
    if (bytes_.size() < 512) return false;
    const uint8_t* b = data();
    sectorBytes_ = u16(b + 11);
    clusterBytes_ = uint64_t{sectorBytes_} * b[13];
    const int8_t perRecord = static_cast<int8_t>(b[64]);
    recordBytes_ = perRecord < 0 ? uint64_t{1} << -perRecord : perRecord * clusterBytes_;
    // Record 0 is $MFT; its data runs locate every other record.
    std::vector<uint8_t> mft;
    if (!record(u64(b + 48) * clusterBytes_, &mft)) return false;
    const Attr d = find(mft, 0x80);
    if (!d.found || d.resident) return false;
    mftRuns_ = runs(mft, d);
    return true;
  }

  struct File {
    uint64_t recordOffset = 0;
    std::vector<uint8_t> record;
  };

  // The base record whose file name is name.
  bool findFile(const std::string& name, File* file) {
    for (const auto& [lcn, count] : mftRuns_) {
      for (uint64_t off = 0; off < count * clusterBytes_; off += recordBytes_) {
        const uint64_t at = lcn * clusterBytes_ + off;
        std::vector<uint8_t> r;
        if (lcn < 0 || !record(at, &r) || !(u16(&r[22]) & 1)) continue;
        const Attr fn = find(r, 0x30);
        if (!fn.found) continue;
        const uint8_t* v = &r[fn.offset + u16(&r[fn.offset + 20])];
        std::string got;
        for (int i = 0; i < v[64]; ++i) got += static_cast<char>(v[66 + 2 * i]);
        if (got == name) {
          file->recordOffset = at;
          file->record = r;
          return true;
        }
      }
    }
    return false;
  }

  // The unnamed data stream of a file as the scanners describe it.
  Extents extents(const File& f, uint64_t* size) const {
    const Attr d = find(f.record, 0x80);
    Extents out;
    if (!d.found) return out;
    const uint8_t* a = &f.record[d.offset];
    if (d.resident) {
      *size = u32(a + 16);
      out.push_back(MediaExtent::ntfsResidentInit(f.recordOffset / 512, static_cast<uint32_t>(recordBytes_)));
      out.push_back(MediaExtent::ntfsResidentData(d.offset + u16(a + 20), static_cast<uint32_t>(*size)));
      return out;
    }
    *size = u64(a + 48);
    const auto list = runs(f.record, d);
    if (!(u16(a + 12) & 1)) {  // not compressed: plain and sparse runs
      for (const auto& [lcn, count] : list) {
        out.push_back(lcn < 0 ? MediaExtent::sparse(static_cast<uint32_t>(count * clusterBytes_))
                              : MediaExtent::plain(lcn * clusterBytes_, count * clusterBytes_));
      }
      return out;
    }
    // Compressed: per unit of 16 clusters, fully allocated units are stored, empty ones
    // sparse, the others compressed.
    out.push_back(MediaExtent::ntfsCompressedInit(0, static_cast<uint32_t>(clusterBytes_ / 512)));
    std::vector<std::pair<int64_t, uint64_t>> clusters;  // one per VCN, run-length later
    for (const auto& [lcn, count] : list) {
      for (uint64_t i = 0; i < count; ++i) clusters.push_back({lcn < 0 ? -1 : lcn + static_cast<int64_t>(i), 1});
    }
    for (size_t u = 0; u < clusters.size(); u += 16) {
      std::vector<std::pair<int64_t, uint64_t>> frags;
      for (size_t i = u; i < std::min(u + 16, clusters.size()); ++i) {
        if (clusters[i].first < 0) continue;
        if (!frags.empty() && frags.back().first + static_cast<int64_t>(frags.back().second) == clusters[i].first) {
          ++frags.back().second;
        } else {
          frags.push_back({clusters[i].first, 1});
        }
      }
      uint64_t allocated = 0;
      for (const auto& fr : frags) allocated += fr.second;
      if (allocated == 16) {
        for (const auto& fr : frags) out.push_back(MediaExtent::plain(fr.first * clusterBytes_, fr.second * clusterBytes_));
      } else if (allocated == 0) {
        out.push_back(MediaExtent::sparse(static_cast<uint32_t>(16 * clusterBytes_)));
      } else {
        for (size_t i = 0; i < frags.size(); ++i) {
          out.push_back(MediaExtent::ntfsCompressedData(frags[i].first, static_cast<uint16_t>(frags[i].second),
                                                        i + 1 == frags.size() ? 16 : 0));
        }
      }
    }
    return out;
  }

private:
  struct Attr {
    bool found = false;
    bool resident = false;
    size_t offset = 0;
  };

  static uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
  static uint32_t u32(const uint8_t* p) { return u16(p) | static_cast<uint32_t>(u16(p + 2)) << 16; }
  static uint64_t u64(const uint8_t* p) { return u32(p) | static_cast<uint64_t>(u32(p + 4)) << 32; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }

  bool record(uint64_t at, std::vector<uint8_t>* out) const {
    if (at + recordBytes_ > bytes_.size()) return false;
    out->assign(data() + at, data() + at + recordBytes_);
    return std::memcmp(out->data(), "FILE", 4) == 0 &&
           ntfs::fixupRecord(MutableByteView(out->data(), static_cast<uint32_t>(out->size())), true);
  }

  // The first unnamed attribute of a type.
  static Attr find(const std::vector<uint8_t>& r, uint32_t type) {
    for (size_t at = u16(&r[20]); at + 16 <= r.size();) {
      const uint32_t t = u32(&r[at]);
      const uint32_t length = u32(&r[at + 4]);
      if (t == 0xFFFFFFFF || length == 0) break;
      if (t == type && (type != 0x80 || r[at + 9] == 0)) return {true, r[at + 8] == 0, at};
      at += length;
    }
    return {};
  }

  // {LCN or -1 for sparse, clusters}.
  static std::vector<std::pair<int64_t, uint64_t>> runs(const std::vector<uint8_t>& r, const Attr& a) {
    std::vector<std::pair<int64_t, uint64_t>> out;
    int64_t lcn = 0;
    for (size_t p = a.offset + u16(&r[a.offset + 32]); p < r.size() && r[p] != 0;) {
      const int lengthBytes = r[p] & 15, offsetBytes = r[p] >> 4;
      uint64_t count = 0;
      for (int i = 0; i < lengthBytes; ++i) count |= uint64_t{r[p + 1 + i]} << (8 * i);
      int64_t delta = 0;
      for (int i = 0; i < offsetBytes; ++i) delta |= int64_t{r[p + 1 + lengthBytes + i]} << (8 * i);
      if (offsetBytes > 0 && (r[p + lengthBytes + offsetBytes] & 0x80)) delta -= int64_t{1} << (8 * offsetBytes);
      if (offsetBytes == 0) {
        out.push_back({-1, count});
      } else {
        lcn += delta;
        out.push_back({lcn, count});
      }
      p += 1 + lengthBytes + offsetBytes;
    }
    return out;
  }

  std::string bytes_;
  uint16_t sectorBytes_ = 512;
  uint64_t clusterBytes_ = 4096;
  uint64_t recordBytes_ = 1024;
  std::vector<std::pair<int64_t, uint64_t>> mftRuns_;
};

std::string sha256(const std::filesystem::path& path) {
  std::string out;
  if (testing_support::runCommand("sha256sum '" + path.string() + "'", &out) != 0) return {};
  return out.substr(0, 64);
}

TEST(ExtentReaderFixtureTest, NtfsFilesReadBackByTheirExtents) {
  const auto dir = testing_support::fixturesDir() / "images";
  REQUIRE_FIXTURE(!testing_support::fixturesDir().empty() && std::filesystem::exists(dir / "ntfs.img.gz"),
                  "images/ntfs.img.gz");
  QFile keyFile(QString::fromStdString((dir / "ntfs.json").string()));
  ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
  const QJsonObject key = QJsonDocument::fromJson(keyFile.readAll()).object();
  std::map<std::string, std::pair<uint64_t, std::string>> expected;  // name -> size, sha256
  for (const auto& v : key["volumes"].toArray()) {
    for (const auto& e : v.toObject()["entries"].toArray()) {
      const QJsonObject o = e.toObject();
      const std::string path = o["path"].toString().toStdString();
      expected[path.substr(path.rfind('/') + 1)] = {static_cast<uint64_t>(o["size"].toDouble()),
                                                    o["sha256"].toString().toStdString()};
    }
  }
  const std::string imageSha = key["files"].toArray()[0].toObject()["sha256"].toString().toStdString();

  TempDir tmp;
  const auto image = tmp / "ntfs.img";
  ASSERT_EQ(testing_support::runCommand("gzip -dc '" + (dir / "ntfs.img.gz").string() + "' > '" + image.string() + "'"), 0);
  NtfsImage ntfs;
  ASSERT_TRUE(ntfs.load(image));
  {
    FileMedia media(image);
    // Resident, compressed (LZNT1 units) and sparse data.
    for (const char* name : {"small-resident.txt", "pine-log.txt", "valley.bin", "fossil-sparse.vhdx.tmp"}) {
      SCOPED_TRACE(name);
      NtfsImage::File file;
      ASSERT_TRUE(ntfs.findFile(name, &file));
      uint64_t size = 0;
      const Extents extents = ntfs.extents(file, &size);
      ASSERT_FALSE(extents.empty());
      ASSERT_EQ(size, expected[name].first);
      std::string out;
      ASSERT_EQ(readAll(media.get(), extents, size, 65536, &out), 0);
      ASSERT_EQ(out.size(), size);
      testing_support::writeFile(tmp / "out", out);
      EXPECT_EQ(sha256(tmp / "out"), expected[name].second);
    }
  }
  EXPECT_EQ(sha256(image), imageSha);  // the image was only read
}

} // namespace
