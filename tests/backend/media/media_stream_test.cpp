#include "backend/media/media_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/error_list.h"
#include "common/log_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using TL::ByteStreamMedia;
using testing_support::errorListText;
using testing_support::logOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Bytes that differ from their neighbours, so an off-by-one shows.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

class MediaStream : public ::testing::Test {
protected:
  void SetUp() override { clear_errors(); }

  void TearDown() override {
    media_free(&media_);
    clear_errors();
  }

  // A private media over a new file of the given size, ranged [start, stop) of it.
  Media* makeMedia(size_t size, int64_t start = 0, int64_t stop = -1) {
    bytes_ = pattern(size);
    const std::string path = (dir_ / "media.bin").string();
    writeFile(path, bytes_);
    media_ = media_init(media_alloc(), path.c_str(), "m", MEDIA_KIND_FILE, MEDIA_FLAG_PRIVATE);
    if (media_) {
      media_->start_pos = start;
      media_->stop_pos = stop < 0 ? static_cast<int64_t>(size) : stop;
    }
    return media_;
  }

  TempDir dir_;
  Media* media_ = nullptr;
  std::string bytes_;
};

TEST_F(MediaStream, ReadsTheWholeMediaAndRefusesToRunPastIt) {
  ASSERT_NE(makeMedia(1000), nullptr);
  ByteStreamMedia stream(media_);
  ASSERT_TRUE(stream.isOpen());
  EXPECT_EQ(stream.length(), 1000u);

  std::string buffer(600, '\0');
  EXPECT_EQ(stream.read(buffer.data(), 500), 500);
  EXPECT_EQ(buffer.substr(0, 500), bytes_.substr(0, 500));

  int32_t result = 0;
  const std::string log = logOf([&] { result = stream.read(buffer.data(), 600); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(stream.position(), 500u);  // did not move
  EXPECT_NE(log.find("[E] TL::ByteStreamMedia::_read: Invalid length 600 for start=0, len=1000, "
                     "relative_pos=500"),
            std::string::npos)
      << log;

  // The rest is still there.
  EXPECT_EQ(stream.read(buffer.data(), 500), 500);
  EXPECT_EQ(buffer.substr(0, 500), bytes_.substr(500, 500));
}

TEST_F(MediaStream, SeekToTheEndIsAcceptedButNothingIsReadThere) {
  ASSERT_NE(makeMedia(1000), nullptr);
  ByteStreamMedia stream(media_);
  EXPECT_TRUE(stream.seek(1000));
  char byte = 0;
  int32_t result = 0;
  const std::string log = logOf([&] { result = stream.read(&byte, 1); });
  EXPECT_EQ(result, -1);
  EXPECT_NE(log.find("Invalid length 1 for start=0, len=1000, relative_pos=1000"),
            std::string::npos)
      << log;
  EXPECT_FALSE(stream.seek(1001));
}

TEST_F(MediaStream, ReadsAtTheBoundariesOfAWindow) {
  ASSERT_NE(makeMedia(2048), nullptr);
  ByteStreamMedia stream(media_, 512, 512);
  ASSERT_TRUE(stream.isOpen());
  EXPECT_EQ(stream.length(), 512u);

  struct Case {
    uint64_t position;
    uint32_t count;
    int32_t result;  // bytes read, or -1
  };
  const Case cases[] = {
      {0, 1, 1},        // first byte of the window
      {0, 512, 512},    // the whole window
      {511, 1, 1},      // last byte of the window
      {511, 2, -1},     // one past its end
      {256, 256, 256},  // up to the end exactly
      {256, 257, -1},
      {512, 1, -1},     // at the end
  };
  for (const Case& c : cases) {
    std::string buffer(c.count, '\0');
    ASSERT_TRUE(stream.seek(c.position));
    EXPECT_EQ(stream.read(buffer.data(), c.count), c.result) << c.position << "+" << c.count;
    if (c.result > 0) {
      EXPECT_EQ(buffer, bytes_.substr(512 + c.position, c.count)) << c.position << "+" << c.count;
    }
  }
}

TEST_F(MediaStream, ReadsRelativeToTheMediaStart) {
  // A partition-like media: bytes [100, 900) of its file.
  ASSERT_NE(makeMedia(1000, 100, 900), nullptr);
  std::shared_ptr<ByteStreamMedia> stream = ByteStreamMedia::make(media_);
  ASSERT_TRUE(stream->isOpen());
  EXPECT_EQ(stream->length(), 800u);
  std::string buffer(800, '\0');
  EXPECT_EQ(stream->read(buffer.data(), 800), 800);
  EXPECT_EQ(buffer, bytes_.substr(100, 800));

  ByteStreamMedia window(media_, 700, 100);
  std::string tail(100, '\0');
  EXPECT_EQ(window.read(tail.data(), 100), 100);
  EXPECT_EQ(tail, bytes_.substr(800, 100));
}

TEST_F(MediaStream, StreamsOverOneMediaInterleave) {
  ASSERT_NE(makeMedia(4096), nullptr);
  ByteStreamMedia a(media_);
  ByteStreamMedia b(media_, 2048, 2048);
  std::string x(100, '\0'), y(100, '\0');
  EXPECT_EQ(a.read(x.data(), 100), 100);
  EXPECT_EQ(b.read(y.data(), 100), 100);
  EXPECT_EQ(a.read(x.data(), 100), 100);  // continues where a stopped, not where b did
  EXPECT_EQ(x, bytes_.substr(100, 100));
  EXPECT_EQ(y, bytes_.substr(2048, 100));
  EXPECT_EQ(media_->retain_count, 2);
}

TEST_F(MediaStream, HoldsOneRetainUntilDestroyed) {
  ASSERT_NE(makeMedia(1024), nullptr);
  {
    ByteStreamMedia stream(media_);
    EXPECT_EQ(media_->retain_count, 1);
    char buffer[16];
    EXPECT_EQ(stream.read(buffer, 16), 16);
    EXPECT_EQ(media_->retain_count, 1);
  }
  EXPECT_EQ(media_->retain_count, 0);
  EXPECT_EQ(errorListText(), "[]");  // released exactly once
}

TEST_F(MediaStream, BlockSizeIsTheSectorSize) {
  ASSERT_NE(makeMedia(8192), nullptr);
  media_->sector_size = 4096;
  ByteStreamMedia stream(media_);
  EXPECT_EQ(stream.blockSize(), 4096u);
}

TEST_F(MediaStream, AMediaThatCannotBeOpenedLeavesTheStreamClosed) {
  // The file is gone: the retain fails.
  const std::string path = (dir_ / "missing.bin").string();
  media_ = media_init(media_alloc(), path.c_str(), "gone", MEDIA_KIND_FILE, MEDIA_FLAG_PRIVATE);
  ASSERT_NE(media_, nullptr);
  media_->stop_pos = 1000;
  ByteStreamMedia stream(media_);
  EXPECT_FALSE(stream.isOpen());
  EXPECT_EQ(media_->retain_count, 0);
}

TEST_F(MediaStream, AnEmptyMediaGivesItsRetainBackAtOnce) {
  ASSERT_NE(makeMedia(0), nullptr);
  {
    ByteStreamMedia stream(media_);
    EXPECT_FALSE(stream.isOpen());  // nothing can be positioned in an empty media
    EXPECT_EQ(media_->retain_count, 0);
  }
  EXPECT_EQ(media_->retain_count, 0);
  EXPECT_EQ(errorListText(), "[]");
}

TEST_F(MediaStream, NullMediaIsNotOpened) {
  ByteStreamMedia stream(nullptr, 0, 10);
  EXPECT_FALSE(stream.isOpen());
  char byte;
  EXPECT_EQ(stream.read(&byte, 1), -1);
}

} // namespace
