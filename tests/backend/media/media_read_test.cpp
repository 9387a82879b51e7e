/*
 * Checks the media reading functions on files whose bytes the tests know, both through the file
 * record a media opens with and through the reader that setup_reader attaches. A test typically
 * writes an image, opens a range of it with TestMedia, seeks, reads, and compares the result with
 * the kept bytes or with PlainFile. Positions given to the media functions count from the range's
 * start, so the expected byte lies at start plus position in the file. Two positions are followed
 * throughout: where the latest read began and where the next one begins. Progress state and the
 * read hooks belong to no media object, so the fixture resets them around tests.
 */
#include "backend/media/media_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/media/media_checksum.h"
#include "backend/media/media_reader.h"
#include "backend/media/read_ahead.h"
#include "common/error_list.h"
#include "common/progress.h"
#include "common/status.h"
#include "tests/backend/media/media_read_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

using media_read_test::fnv;
using media_read_test::prngBytes;
using testing_support::gunzipFixture;
using testing_support::LogFileCapture;
using testing_support::readFile;
using testing_support::sha256OfFile;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

// A private file media over [start, stop) of path, retained for reading; released and
// freed (with its reader) at the end of the scope.
class TestMedia {
public:
  // start and stop are byte offsets in the file; a negative stop keeps the end that
  // media_new_with_path chose. The range and sector size are set before any setup_reader call,
  // which works from them. If creation or the retain fails, the object still exists and ok()
  // reports it.
  TestMedia(const std::string& path, int64_t start = 0, int64_t stop = -1,
            uint32_t sectorSize = 512)
      : media_(media_new_with_path(path.c_str())) {
    if (!media_) return;
    media_->start_pos = media_->orig_start_pos = start;
    if (stop >= 0) media_->stop_pos = media_->orig_stop_pos = stop;
    media_->sector_size = sectorSize;
    retained_ = media_retain(media_) == 0;
  }
  // Undoes the set-up in reverse: first the reader, then the retain if it was taken, then the
  // media itself. Tests that never attach a reader pass through here too, so media_free_reader is
  // also called on a media without one.
  ~TestMedia() {
    if (!media_) return;
    media_free_reader(media_);
    if (retained_) media_release(media_);
    media_free(&media_);
  }
  // The destructor frees the media, so a copy would free it a second time.
  TestMedia(const TestMedia&) = delete;
  TestMedia& operator=(const TestMedia&) = delete;

  Media* get() const { return media_; }
  Media* operator->() const { return media_; }
  // To be asserted before get() or -> is used, since both return null when the media could not be
  // created.
  bool ok() const { return media_ && retained_; }

private:
  Media* media_ = nullptr;
  bool retained_ = false;
};

// Plain positioned reads of the file: the model every hand-out is compared with.
class PlainFile {
public:
  // Opens a descriptor of its own, so these reads neither use nor move the media's file record. If
  // the open fails, fd_ is -1 and read() returns an empty string, which then shows up as a
  // mismatch against any hand-out that has bytes.
  explicit PlainFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~PlainFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Returns what pread delivered: fewer bytes than asked when the range runs past the file's end,
  // and an empty string on error. pread takes the offset with each call, so calls do not depend on
  // each other.
  std::string read(int64_t at, int64_t length) const {
    std::string out(static_cast<size_t>(length), '\0');
    const ssize_t n = ::pread(fd_, out.data(), out.size(), at);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

private:
  int fd_;
};

// Copies the bytes out of the reader's memory so they can be compared or kept. length must not be
// negative, as the cast would turn it into a huge size.
std::string bytesAt(const uint8_t* p, int32_t length) {
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
}

class MediaRead : public ::testing::Test {
protected:
  void SetUp() override { progress_reset(); }
  // Runs even when a failed ASSERT leaves the test body early, so a hook that was still armed
  // cannot spoil the next test's reads.
  void TearDown() override {
    progress_reset();
    xpread_inject_errors(0);
    xpread_inject_delays(0, 0);
  }

  // Replaces both image.img and data, so the two stay in step. A second call in the same test
  // overwrites the first file.
  std::string makeFile(size_t size, uint64_t seed = 3) {
    data = prngBytes(size, seed);
    const std::string path = (dir / "image.img").string();
    writeFile(path, data);
    return path;
  }

  TempDir dir;
  // The bytes makeFile last wrote, which serve as the expected contents.
  std::string data;
};

// ---- Sequential reading through the reader ----

TEST_F(MediaRead, SequentialHandOutsOf64MiBMatchPlainReads) {
  const int64_t size = 64ll << 20;
  const std::string path = makeFile(static_cast<size_t>(size), 17);
  // Hashed before data is dropped, because the expected bytes are not held in memory during the
  // read. From here on only this hash and plain stand for the file.
  const uint64_t fileHash = fnv(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // clear() alone keeps the capacity; the shrink request lets the 64 MiB go.
  data.clear();
  data.shrink_to_fit();
  PlainFile plain(path);

  TestMedia media(path);
  ASSERT_TRUE(media.ok());
  ASSERT_EQ(setup_reader(media.get(), 0), 0);
  ASSERT_EQ(media_get_max_read_size(media.get()), kMediaMaxRequest);
  ASSERT_EQ(media_seek(media.get(), 0), 0);

  // Sector-sized, odd and largest requests, so hand-outs straddle every buffer boundary
  // and the end of the ring.
  const int32_t sizes[] = {512, 1, 65536, 4096, 3000, 65535, 17, 511, 32768, 12345};
  // fnv takes the hash so far as its third argument, so hashing the hand-outs in order equals
  // hashing the file in one call. That needs this to be the value fnv starts from when no third
  // argument is given, as for fileHash.
  uint64_t hash = 0xcbf29ce484222325ull;
  int64_t expectedPos = 0;
  for (size_t i = 0;; ++i) {
    const uint8_t* p = nullptr;
    int32_t count = 0;
    // One round of the ten sizes adds up to 184321 bytes, which is 360 sectors and one byte. Each
    // round therefore starts one byte further into a sector than the last, and the requests meet
    // the buffer boundaries at changing offsets.
    const int32_t n = sizes[i % std::size(sizes)];
    const int rc = media_get_bytes(media.get(), &p, n, &count);
    // The loop makes one call more than the data needs: at the end nothing is left and the call
    // must fail, not return 0 with a count of 0.
    if (expectedPos == size) {
      EXPECT_EQ(rc, status::kFailed);
      break;
    }
    ASSERT_EQ(rc, 0) << expectedPos;
    ASSERT_EQ(count, std::min<int64_t>(n, size - expectedPos));
    // The data position is where this hand-out began; the byte position, checked below, has
    // already moved on by count.
    ASSERT_EQ(media_get_data_pos(media.get()), expectedPos);
    // Every 97th hand-out is compared byte for byte with a plain read of the same range.
    if (i % 97 == 0) {
      // 97 and 10 share no factor, so the compared calls work through all ten sizes: calls 0, 97
      // and 194 use sizes[0], sizes[7] and sizes[4].
      ASSERT_TRUE(bytesAt(p, count) == plain.read(expectedPos, count)) << expectedPos;
    }
    hash = fnv(p, static_cast<size_t>(count), hash);
    expectedPos += count;
    ASSERT_EQ(media_get_byte_pos(media.get()), expectedPos);
  }
  EXPECT_EQ(expectedPos, size);
  // Covers the hand-outs that were not compared one by one.
  EXPECT_EQ(hash, fileHash);
  EXPECT_EQ(rd_has_error(media->rd), 0);
  EXPECT_EQ(rd_has_slow(media->rd), 0);
}

// Mixed calls of every reading function on a partition-like range that starts inside a
// sector, against plain reads.
TEST_F(MediaRead, MixedCallsOnAnUnalignedRangeMatchPlainReads) {
  const std::string path = makeFile(3 << 20, 23);
  PlainFile plain(path);
  // 100077 is 195 sectors and 237 bytes. stop comes to 2197529, which is 4292 sectors and 25
  // bytes, and the file goes on to 3145728, so reading too far would yield real bytes and not an
  // end of file.
  const int64_t start = 100000 + 77;
  const int64_t stop = start + (2 << 20) + 300;
  TestMedia media(path, start, stop);
  ASSERT_TRUE(media.ok());
  ASSERT_EQ(setup_reader(media.get(), 0), 0);
  // The reader ends at stop, inside a sector: not one byte of what follows is handed out.
  const int64_t end = stop - start;

  // A fixed seed makes every run perform the same operations, so the op number in a failure
  // message can be reached again.
  uint32_t x = 12345;
  auto next = [&x](uint32_t bound) {
    x = x * 1103515245 + 12345;
    // The lowest bits of such a generator repeat after few steps, so they are dropped. 24 bits
    // remain, enough for the largest bound used here, 2097452.
    return (x >> 8) % bound;
  };
  // The model's own copy of the sequential position. Each branch moves it as the call should, and
  // the check at the foot of the loop compares the two.
  int64_t pos = 0;
  ASSERT_EQ(media_seek(media.get(), 0), 0);
  for (int op = 0; op < 3000 && !HasFailure(); ++op) {
    const uint32_t kind = next(100);
    const int32_t n = 1 + static_cast<int32_t>(next(kMediaMaxRequest));
    const uint8_t* p = nullptr;
    if (kind < 30) {
      int32_t count = 0;
      const int rc = media_get_bytes(media.get(), &p, n, &count);
      if (pos >= end) {
        EXPECT_EQ(rc, status::kFailed);
        // Skips the position check below. pos stays at the end, and reads keep failing, until an
        // ordinary seek is drawn.
        continue;
      }
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(count, std::min<int64_t>(n, end - pos));
      ASSERT_TRUE(bytesAt(p, count) == plain.read(start + pos, count)) << op;
      pos += count;
    } else if (kind < 45) {
      const int rc = media_get_bytes_full(media.get(), &p, n);
      if (pos >= end) {
        EXPECT_EQ(rc, status::kFailed);
        continue;
      }
      const int32_t count = static_cast<int32_t>(std::min<int64_t>(n, end - pos));
      // A short full hand-out is reported but still given and consumed: with 100 bytes left and n
      // of 200, the status is kOutOfRange, p covers the 100 bytes and the position moves to the
      // end.
      ASSERT_EQ(rc, count == n ? 0 : status::kOutOfRange);
      ASSERT_TRUE(bytesAt(p, count) == plain.read(start + pos, count)) << op;
      pos += count;
    } else if (kind < 60) {
      // A request of 0 means the whole chunk; one call in three uses it.
      const int32_t want = next(3) == 0 ? 0 : n;
      const int rc = media_get_max_bytes(media.get(), &p, want);
      if (pos >= end) {
        EXPECT_EQ(rc, status::kFailed);
        continue;
      }
      ASSERT_EQ(rc, 0);
      // The length reported is that of the chunk made available, whatever want was. Only want
      // bytes are consumed when it is not 0, so the rest of the chunk comes again with the next
      // call.
      const int32_t chunk = media_get_last_read_len(media.get());
      ASSERT_EQ(chunk, std::min<int64_t>(kMediaMaxRequest, end - pos));
      if (want == 0) {
        ASSERT_TRUE(bytesAt(p, chunk) == plain.read(start + pos, chunk)) << op;
        pos += chunk;
      } else if (want <= end - pos) {
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(bytesAt(p, want) == plain.read(start + pos, want)) << op;
        pos += want;
      } else {
        // When want exceeds what is left, the call returns 0 with a null pointer and the position
        // stays, so pos is not changed here.
        EXPECT_EQ(p, nullptr);
      }
    } else if (kind < 75) {
      std::string buffer(static_cast<size_t>(n), '\0');
      const int rc = media_read(media.get(), buffer.data(), n);
      if (pos >= end) {
        EXPECT_EQ(rc, status::kFailed);
      } else if (n > end - pos) {
        // Through the reader a copying read is all or nothing: it is refused when any part lies
        // past the end, and pos stays where it was.
        EXPECT_EQ(rc, status::kCopyShortRead);
      } else {
        ASSERT_EQ(rc, n);
        ASSERT_TRUE(buffer == plain.read(start + pos, n)) << op;
        pos += n;
      }
    } else if (kind < 90) {
      // Near the position or anywhere, up to the last byte (a seek to the end is refused).
      int64_t target = next(10) < 7 ? pos - 20000 + next(40000)
                                    : static_cast<int64_t>(next(static_cast<uint32_t>(end)));
      // A near jump lands between 20000 before pos and 19999 after it, which can be below 0 or
      // past the last byte.
      target = std::clamp<int64_t>(target, 0, end - 1);
      ASSERT_EQ(media_seek(media.get(), target), 0);
      pos = target;
    } else {
      const int64_t target = next(static_cast<uint32_t>(end));
      // The random calls keep a place of their own. pos is left alone here, so the check below
      // also proves that they do not disturb the sequential position.
      ASSERT_EQ(media_random_seek(media.get(), target), 0);
      std::string buffer(static_cast<size_t>(n), '\0');
      const int got = media_random_read(media.get(), buffer.data(), n);
      const int32_t count = static_cast<int32_t>(std::min<int64_t>(n, end - target));
      ASSERT_EQ(got, count);
      // Cut at the range's end, as the sequential reads are.
      ASSERT_TRUE(buffer.substr(0, static_cast<size_t>(count)) == plain.read(start + target, count))
          << op;
    }
    ASSERT_EQ(media_get_byte_pos(media.get()), pos) << op;
  }
}

// ---- The real bytes of a disk image ----

TEST_F(MediaRead, PartitionOfARealDiskImage) {
  const fs::path fixture = testing_support::fixturesDir() / "images" / "disk-mbr.img.gz";
  REQUIRE_FIXTURE(fs::exists(fixture), "images/disk-mbr.img.gz");
  const std::string path = (dir / "disk-mbr.img").string();
  // The image must be unpacked to the same name that path holds, because the hash and the media
  // below open it through path.
  const std::string image =
      readFile(gunzipFixture("images/disk-mbr.img.gz", dir.path(), "disk-mbr.img"));
  ASSERT_EQ(image.size(), 65011712u);
  // An empty result means no hash could be had. The hash checks are then skipped, while the byte
  // comparison at the end of the test still runs.
  const std::string sha = sha256OfFile(path);
  if (!sha.empty()) {
    ASSERT_EQ(sha, "e1ed54df2330fbe11b1db49d8809126bd0224f5f2225be93e94f3d4143d2a8e0");
  }
  // The FAT32 partition: sectors 2048 to 2048 + 73728.
  const int64_t start = 2048 * 512, size = 73728 * 512;
  const std::string volume = image.substr(start, size);
  // The first occurrence in the volume, and so the answer a search from position 0 has to give.
  const size_t label = volume.find("MBRFAT32");
  ASSERT_NE(label, std::string::npos);
  const uint8_t pattern[] = {'M', 'B', 'R', 'F', 'A', 'T', '3', '2'};

  for (const bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "reader" : "file record");
    TestMedia media(path, start, start + size);
    ASSERT_TRUE(media.ok());
    if (withReader) {
      ASSERT_EQ(setup_reader(media.get(), 0), 0);
    }
    uint8_t boot[512];
    ASSERT_EQ(media_seek(media.get(), 0), 0);
    ASSERT_EQ(media_read(media.get(), boot, 512), 512);
    // A boot sector ends with the signature bytes 55 AA, so these two checks show that position 0
    // is the partition's start and not some other sector.
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);
    EXPECT_EQ(media_byte_search(media.get(), 0, size, pattern, 8), static_cast<int64_t>(label));
    // The NTFS partition's label lies beyond this media's end.
    const uint8_t ntfs[] = {'M', 'B', 'R', 'N', 'T', 'F', 'S'};
    EXPECT_EQ(media_byte_search(media.get(), 0, size, ntfs, 7), status::kNotFound);
    if (withReader) {
      // The whole volume in the largest chunks the reader has.
      ASSERT_EQ(media_seek(media.get(), 0), 0);
      uint64_t hash = 0xcbf29ce484222325ull;
      const uint8_t* p = nullptr;
      // The length is read before the next call replaces it. The volume is 37748736 bytes, 576
      // chunks of 65536. The loop stops at any failure, so an early one would show as a wrong
      // hash.
      while (media_get_max_bytes(media.get(), &p, 0) == 0)
        hash = fnv(p, static_cast<size_t>(media_get_last_read_len(media.get())), hash);
      EXPECT_EQ(hash, fnv(reinterpret_cast<const uint8_t*>(volume.data()), volume.size()));
    }
  }
  // Reading never writes.
  if (!sha.empty()) {
    EXPECT_EQ(sha256OfFile(path), sha);
  }
  EXPECT_TRUE(testing_support::readFile(path) == image);
}

// ---- Edge cases ----

TEST_F(MediaRead, SeekRange) {
  const std::string path = makeFile(8192);
  // 4096 bytes long, so positions 0 to 4095 are valid and 4096 is the first one refused.
  TestMedia media(path, 1024, 5120);
  ASSERT_TRUE(media.ok());
  // The log message checked below names the media by this field.
  media->name = "disk";
  for (const bool withReader : {false, true}) {
    if (withReader) {
      ASSERT_EQ(setup_reader(media.get(), 0), 0);
    }
    struct Case {
      int64_t pos;
      int rc;
    };
    const Case cases[] = {{0, 0}, {4095, 0}, {4096, status::kOutOfRange}, {-1, status::kOutOfRange},
                          {INT64_MAX, status::kOutOfRange}};
    ASSERT_EQ(media_seek(media.get(), 100), 0);
    for (const Case& c : cases) {
      LogFileCapture log;
      // The accepted cases come first, so the refused ones start from 4095; a refused seek that
      // reset the position to 0 would be noticed.
      const int64_t before = media_get_byte_pos(media.get());
      EXPECT_EQ(media_seek(media.get(), c.pos), c.rc) << c.pos;
      if (c.rc == 0) {
        EXPECT_EQ(media_get_byte_pos(media.get()), c.pos);
      } else {
        EXPECT_EQ(media_get_byte_pos(media.get()), before);
        EXPECT_NE(log.text().find("media_seek: disk pos " + std::to_string(c.pos) +
                                  " out of range (4096)"),
                  std::string::npos)
            << c.pos;
      }
    }
  }
  EXPECT_EQ(media_seek(nullptr, 0), status::kFailed);
}

TEST_F(MediaRead, HandOutArguments) {
  const std::string path = makeFile(8192);
  TestMedia media(path);
  ASSERT_TRUE(media.ok());
  // The first part runs without a reader. The hand-out functions then report kBadArgument, while
  // the random ones report kFailed.
  const uint8_t* p = nullptr;
  int32_t count = -1;
  {
    LogFileCapture log;
    EXPECT_EQ(media_get_bytes(media.get(), &p, 10, &count), status::kBadArgument);
    EXPECT_EQ(media_get_bytes_full(media.get(), &p, 10), status::kBadArgument);
    EXPECT_EQ(media_get_max_bytes(media.get(), &p, 0), status::kBadArgument);
    EXPECT_NE(log.text().find("media_get_bytes: null md->rd"), std::string::npos);
  }
  EXPECT_EQ(media_get_max_read_size(media.get()), 0);
  EXPECT_EQ(media_random_read(media.get(), &count, 1), status::kFailed);
  EXPECT_EQ(media_random_seek(media.get(), 0), status::kFailed);

  ASSERT_EQ(setup_reader(media.get(), 0), 0);
  ASSERT_EQ(media_seek(media.get(), 0), 0);
  {
    LogFileCapture log;
    // The limit is 65536 and one byte more is a bad argument. Sizes of 0 and below, tried next,
    // give kFailed instead.
    EXPECT_EQ(media_get_bytes(media.get(), &p, kMediaMaxRequest + 1, &count), status::kBadArgument);
    EXPECT_NE(log.text().find("media_get_bytes: read request too large: 65537"), std::string::npos);
  }
  EXPECT_EQ(media_get_bytes(media.get(), &p, 0, &count), status::kFailed);
  EXPECT_EQ(media_get_bytes(media.get(), &p, -5, &count), status::kFailed);
  // None of the refused requests has moved the position.
  EXPECT_EQ(media_get_byte_pos(media.get()), 0);
  // The count may be left out.
  EXPECT_EQ(media_get_bytes(media.get(), &p, 100, nullptr), 0);
  EXPECT_EQ(media_get_byte_pos(media.get()), 100);

  struct NullCase {
    const char* name;
    int64_t got;
    int64_t expected;
  };
  // The calls run while this table is built, before any result is checked. Positions answer -1,
  // lengths 0 and the reading calls kFailed.
  const NullCase nulls[] = {
      {"byte pos", media_get_byte_pos(nullptr), -1},
      {"data pos", media_get_data_pos(nullptr), -1},
      {"last read len", media_get_last_read_len(nullptr), 0},
      {"max read size", media_get_max_read_size(nullptr), 0},
      {"read", media_read(nullptr, &count, 1), status::kFailed},
      {"get bytes", media_get_bytes(nullptr, &p, 1, &count), status::kFailed},
      {"skip", media_skip(nullptr, 1), status::kFailed},
      {"copy", media_copy_bytes(nullptr, nullptr, 1), status::kFailed},
      {"random read", media_random_read(nullptr, &count, 1), status::kFailed},
      {"random seek", media_random_seek(nullptr, 0), status::kFailed},
      {"search", media_byte_search(nullptr, 0, 1, reinterpret_cast<const uint8_t*>("a"), 1),
       status::kFailed},
      {"setup", setup_reader(nullptr, 0), status::kFailed},
  };
  for (const NullCase& c : nulls) EXPECT_EQ(c.got, c.expected) << c.name;
  // For these three it is enough that they return when given null.
  media_free_reader(nullptr);
  media_stop_reader(nullptr);
  media_log_read_problems(nullptr);
}

TEST_F(MediaRead, ShortCopyingReadThroughTheReader) {
  const std::string path = makeFile(65536);
  TestMedia media(path);
  ASSERT_TRUE(media.ok());
  ASSERT_EQ(setup_reader(media.get(), 0), 0);
  const int64_t started = 65536 - 512;
  ASSERT_EQ(media_seek(media.get(), started), 0);
  // Filled with a known byte, so that the check below can tell that a refused read wrote nothing
  // into it.
  std::string buffer(4096, 'x');
  EXPECT_EQ(media_read(media.get(), buffer.data(), 4096), status::kCopyShortRead);
  EXPECT_EQ(buffer, std::string(4096, 'x'));
  // The caller is back where its read began and can read what is there.
  EXPECT_EQ(media_get_byte_pos(media.get()), started);
  // Takes exactly the 512 bytes that are left. The next read finds nothing at all, which is
  // kFailed and not kCopyShortRead.
  EXPECT_EQ(media_read(media.get(), buffer.data(), 512), 512);
  EXPECT_TRUE(buffer.substr(0, 512) == data.substr(static_cast<size_t>(started), 512));
  EXPECT_EQ(media_read(media.get(), buffer.data(), 1), status::kFailed);
}

// A copying read is not bound by the reader's largest hand-out: the tree rebuilder reads file
// records 108 KiB at a time through a MediaReader while a deep scan's reader is attached.
TEST_F(MediaRead, CopyingReadsLongerThanAHandOutThroughTheReader) {
  const int64_t size = 4 * kMediaMaxRequest + 1000;
  const std::string path = makeFile(static_cast<size_t>(size));
  TestMedia media(path);
  ASSERT_TRUE(media.ok());
  ASSERT_EQ(setup_reader(media.get(), 0), 0);
  ASSERT_EQ(media_get_max_read_size(media.get()), kMediaMaxRequest);
  // With a hand-out limit of 65536, the first length needs at least two hand-outs. The third case
  // runs from 66529 to exactly the end at 263144; the fourth asks for one byte past the end.
  const struct {
    int64_t at;
    int32_t length;
    int expected;  // the count, or the status of a read past the end
  } cases[] = {
      {0, 110592, 110592},
      {4097, 2 * kMediaMaxRequest, 2 * kMediaMaxRequest},
      {size - 3 * kMediaMaxRequest - 7, 3 * kMediaMaxRequest + 7, 3 * kMediaMaxRequest + 7},
      {size - 110592 + 1, 110592, status::kCopyShortRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + " " + std::to_string(c.length));
    std::string buffer(static_cast<size_t>(c.length), 'x');
    LogFileCapture log;
    ASSERT_EQ(media_seek(media.get(), c.at), 0);
    ASSERT_EQ(media_read(media.get(), buffer.data(), c.length), c.expected);
    if (c.expected == c.length) {
      EXPECT_TRUE(buffer == data.substr(static_cast<size_t>(c.at), static_cast<size_t>(c.length)));
      // The data position is the start of the whole read, not of the last piece it was put
      // together from.
      EXPECT_EQ(media_get_data_pos(media.get()), c.at);
      EXPECT_EQ(media_get_byte_pos(media.get()), c.at + c.length);
    } else {
      EXPECT_EQ(media_get_byte_pos(media.get()), c.at);  // back where the read began
    }
    // No piece of the long read may itself ask for more than the largest hand-out.
    EXPECT_EQ(log.text().find("too large"), std::string::npos);
  }
  // The scanners' reader over the same media reads such a range whole.
  MediaReader reader(media.get());
  std::string buffer(110592, 'x');
  ASSERT_TRUE(reader.read(1024, buffer.data(), static_cast<uint32_t>(buffer.size())));
  EXPECT_TRUE(buffer == data.substr(1024, buffer.size()));
}

TEST_F(MediaRead, MaxBytes) {
  // 200000 bytes are 390 sectors and 320 bytes, which gives the partial last sector used near the
  // end of this test.
  const std::string path = makeFile(200000);
  TestMedia media(path);
  ASSERT_TRUE(media.ok());
  ASSERT_EQ(setup_reader(media.get(), 0), 0);
  ASSERT_EQ(media_seek(media.get(), 1000), 0);
  const uint8_t* p = nullptr;
  ASSERT_EQ(media_get_max_bytes(media.get(), &p, 0), 0);
  EXPECT_EQ(media_get_last_read_len(media.get()), kMediaMaxRequest);
  EXPECT_EQ(media_get_byte_pos(media.get()), 1000 + kMediaMaxRequest);
  ASSERT_EQ(media_get_max_bytes(media.get(), &p, 10), 0);
  EXPECT_EQ(media_get_data_pos(media.get()), 1000 + kMediaMaxRequest);
  // The chunk is larger, but only the 10 bytes asked for are consumed.
  EXPECT_EQ(media_get_byte_pos(media.get()), 1000 + kMediaMaxRequest + 10);
  EXPECT_TRUE(bytesAt(p, 10) == data.substr(1000 + kMediaMaxRequest, 10));

  // Near the end (inside the partial last sector), more than what is left: no pointer, and
  // nothing is consumed.
  const int64_t end = 200000;
  ASSERT_EQ(media_seek(media.get(), end - 100), 0);
  // The status is 0 although no pointer is given, so a caller has to test the pointer as well.
  ASSERT_EQ(media_get_max_bytes(media.get(), &p, 300), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(media_get_last_read_len(media.get()), 100);
  EXPECT_EQ(media_get_byte_pos(media.get()), end - 100);
  int32_t count = 0;
  // The 100 bytes that the refused request left behind are still there to be handed out.
  ASSERT_EQ(media_get_bytes(media.get(), &p, 100, &count), 0);
  EXPECT_EQ(media_get_data_pos(media.get()), end - 100);
  EXPECT_TRUE(bytesAt(p, count) == data.substr(static_cast<size_t>(end - 100), 100));
}

TEST_F(MediaRead, FullHandOutAtTheEnd) {
  const std::string path = makeFile(4096);
  TestMedia media(path);
  ASSERT_TRUE(media.ok());
  ASSERT_EQ(setup_reader(media.get(), 0), 0);
  ASSERT_EQ(media_seek(media.get(), 4000), 0);
  const uint8_t* p = nullptr;
  // 96 bytes remain from 4000 to 4096. They are handed out and consumed although the status says
  // the request was not met in full.
  EXPECT_EQ(media_get_bytes_full(media.get(), &p, 200), status::kOutOfRange);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(bytesAt(p, 96) == data.substr(4000));
  EXPECT_EQ(media_get_data_pos(media.get()), 4000);
  EXPECT_EQ(media_get_byte_pos(media.get()), 4096);
  EXPECT_EQ(media_get_bytes_full(media.get(), &p, 1), status::kFailed);
}

// An image file of no whole number of sectors: the reader reads its partial last sector
// too and hands out exactly the bytes that exist, none past them.
TEST_F(MediaRead, ReaderCoversThePartialLastSector) {
  const std::string path = makeFile(1000);
  TestMedia media(path);
  ASSERT_TRUE(media.ok());
  ASSERT_EQ(setup_reader(media.get(), 0), 0);
  // 1000 bytes take up two blocks of 512, the second of them only partly filled.
  EXPECT_EQ(media->rd->stop_block, 2);
  ASSERT_EQ(media_seek(media.get(), 0), 0);
  const uint8_t* p = nullptr;
  int32_t count = 0;
  ASSERT_EQ(media_get_bytes(media.get(), &p, 100, &count), 0);
  // Asks for 1000 bytes from position 100 and gets the 900 that exist.
  ASSERT_EQ(media_get_bytes(media.get(), &p, 1000, &count), 0);
  EXPECT_EQ(media_get_data_pos(media.get()), 100);
  EXPECT_EQ(count, 900);
  EXPECT_TRUE(bytesAt(p, count) == data.substr(100));
  EXPECT_EQ(media_get_bytes(media.get(), &p, 1, &count), status::kFailed);
  EXPECT_EQ(rd_has_error(media->rd), 0) << "the missing part of the last sector is no read error";

  // A copying read of the tail gets its bytes; one that runs past the end is refused and
  // leaves the position where it began.
  struct Case {
    int64_t at;
    int32_t length;
    int result;
  };
  // The first two reads end exactly at byte 1000 and succeed; the third is one byte too long, and
  // the fourth starts in the first sector and runs far past the end.
  for (const Case& c : {Case{600, 400, 400}, Case{999, 1, 1}, Case{600, 401, status::kCopyShortRead},
                        Case{400, 4096, status::kCopyShortRead}}) {
    SCOPED_TRACE(c.at);
    ASSERT_EQ(media_seek(media.get(), c.at), 0);
    std::string buffer(static_cast<size_t>(c.length), '\0');
    EXPECT_EQ(media_read(media.get(), buffer.data(), c.length), c.result);
    if (c.result > 0) {
      EXPECT_EQ(buffer, data.substr(static_cast<size_t>(c.at), static_cast<size_t>(c.length)));
      EXPECT_EQ(media_get_byte_pos(media.get()), c.at + c.length);
    } else {
      EXPECT_EQ(media_get_byte_pos(media.get()), c.at);
    }
  }
}

TEST_F(MediaRead, DirectReadsStopAtTheMediaEnd) {
  const std::string path = makeFile(10000);
  // Whatever kind of record serves the media: only the cached kind stops at a limit itself.
  for (const int kind : {FILE_KIND_CACHED, FILE_KIND_FD, FILE_KIND_STREAM}) {
    SCOPED_TRACE(kind);
    TestMedia media(path, 1000, 3000);
    ASSERT_TRUE(media.ok());
    // Opens the file again in the media's own record, with the kind under test; the call returns
    // that same record.
    ASSERT_EQ(file_open_into(media->fp, path.c_str(), "rb", kind, 0, -1), media->fp);
    ASSERT_EQ(media_seek(media.get(), 1900), 0);
    std::string buffer(4096, '\0');
    // The range holds 2000 bytes, so 100 are left at 1900. Without a reader the read is cut short
    // and returns the count, where the reader's path would refuse it with kCopyShortRead.
    EXPECT_EQ(media_read(media.get(), buffer.data(), 4096), 100);
    EXPECT_TRUE(buffer.substr(0, 100) == data.substr(2900, 100));
    EXPECT_EQ(media_get_data_pos(media.get()), 1900);
    EXPECT_EQ(media_get_byte_pos(media.get()), 2000);
    // At the end this path returns 0, not kFailed as it does through the reader.
    EXPECT_EQ(media_read(media.get(), buffer.data(), 4096), 0);
    ASSERT_EQ(media_seek(media.get(), 0), 0);
    EXPECT_EQ(media_read(media.get(), buffer.data(), 10), 10);
    EXPECT_TRUE(buffer.substr(0, 10) == data.substr(1000, 10));
  }
}

// The sixteen samples that let a saved scan know its source again: CRC-32 of the bytes where
// they lie, whichever way the record is read (straight past the window where it can be, the
// windowed way for a stream record or while a test hook stands for the device), and counted
// only up to the first sample the media cannot hold in full.
TEST_F(MediaRead, ChecksumSamplesAreTheBytesWhereTheyLie) {
  struct Case {
    const char* what;
    size_t fileSize;
    int64_t start, stop;  // stop -1: the file's end
    int kind;
    bool hooked;
  };
  const Case cases[] = {
      {"whole file", 3 << 20, 0, -1, FILE_KIND_CACHED, false},
      {"partition at an odd start", (3 << 20) + 777, 4608, (2 << 20) + 1000, FILE_KIND_CACHED, false},
      {"stream record", (3 << 20) + 777, 4608, (2 << 20) + 1000, FILE_KIND_STREAM, false},
      {"while a read hook is armed", 3 << 20, 512, -1, FILE_KIND_CACHED, true},
      {"medium shorter than a sample", 3000, 0, -1, FILE_KIND_CACHED, false},
      {"medium longer than its file", 1 << 20, 0, 3 << 20, FILE_KIND_CACHED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = makeFile(c.fileSize, c.fileSize);
    TestMedia media(path, c.start, c.stop);
    ASSERT_TRUE(media.ok());
    ASSERT_EQ(file_open_into(media->fp, path.c_str(), "rb", c.kind, 0, -1), media->fp);
    const int64_t size = media_get_size(media.get());
    // 7680 is 15 times 512: sixteen samples have fifteen gaps, and dividing before multiplying by
    // 512 rounds the gap down to whole sectors. If the medium is longer than a sample, the last
    // one ends at least one byte before the medium does.
    const int64_t step = ((size - (kMediaChecksumSampleSize + 1)) / 7680) * 512;
    MediaChecksum expected{};
    for (int k = 0; k < kMediaChecksumCount; ++k) {
      const int64_t at = c.start + k * step;
      // A sample has to fit both the medium and the file. The second test matters when the medium
      // claims more than the file holds; for a medium shorter than a sample, the first one stops
      // at k = 0 and ncs stays 0.
      if (at + kMediaChecksumSampleSize > c.start + size ||
          at + kMediaChecksumSampleSize > static_cast<int64_t>(data.size()))
        break;
      expected.csum[k] = static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(data.data() + at), kMediaChecksumSampleSize));
      expected.ncs = k + 1;
    }
    // Arms the hook with a delay of 0, so the reads take the hooked way without becoming slower.
    // It is disarmed right after the checksum, before the next case runs.
    if (c.hooked) xpread_inject_delays(1 << 20, 0);
    MediaChecksum got{};
    media_compute_checksum(media.get(), &got);
    xpread_inject_delays(0, 0);
    EXPECT_EQ(got.ncs, expected.ncs);
    // Compares all entries, not just the first ncs: both structures start zeroed, so an entry past
    // the count must still be 0.
    for (int k = 0; k < kMediaChecksumCount; ++k) EXPECT_EQ(got.csum[k], expected.csum[k]) << k;
    // Read where it lies, no sample fills the record's window.
    if (c.kind == FILE_KIND_CACHED && !c.hooked && expected.ncs == kMediaChecksumCount)
      EXPECT_EQ(media->fp->cache_end, media->fp->cache_start);
  }
  EXPECT_TRUE(readFile(dir / "image.img") == data);
}

TEST_F(MediaRead, SkipAndCopyUseTheFileRecord) {
  const std::string path = makeFile(10000);
  TestMedia media(path, 1000, 9000);
  ASSERT_TRUE(media.ok());
  ASSERT_EQ(media_seek(media.get(), 0), 0);
  // The skip moves the file record only. The media's byte position stays 0, as the next check
  // shows, so the two no longer agree.
  EXPECT_EQ(media_skip(media.get(), 500), 0);
  EXPECT_EQ(media_get_byte_pos(media.get()), 0);
  const std::string out = (dir / "copy.bin").string();
  FileRecord* destination = file_open(out.c_str(), "wb", FILE_KIND_FD);
  ASSERT_NE(destination, nullptr);
  // Copies from where the record stands: 1000 for the range's start plus the 500 skipped, hence
  // 1500 in the expected bytes. The destination is freed before its file is read back.
  EXPECT_EQ(media_copy_bytes(media.get(), destination, 3000), 0);
  file_free(&destination);
  EXPECT_TRUE(testing_support::readFile(out) == data.substr(1500, 3000));
}

TEST_F(MediaRead, ByteSearch) {
  const std::string path = makeFile(100000);
  const std::string needle = "a pattern across chunks";  // longer than 8: has a tail
  const int64_t mediaStart = 512;
  // Straddling the first two 16384-byte chunks of a search from 3000.
  const int64_t across = 3000 + 16384 - 10;
  std::string bytes = data;
  // A search from 3000 has its first chunk end at 19384 and the needle starts at 19374, so 10 of
  // its 23 bytes lie in the first chunk and 13 in the second. The replacement has the same length,
  // so the file size stays 100000.
  bytes.replace(static_cast<size_t>(mediaStart + across), needle.size(), needle);
  writeFile(path, bytes);
  data = bytes;
  const auto* pattern = reinterpret_cast<const uint8_t*>(needle.data());
  const int32_t length = static_cast<int32_t>(needle.size());

  for (const bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "reader" : "file record");
    // The media is 99488 bytes long, so the start of 100000 tried further down lies outside it.
    TestMedia media(path, mediaStart, 100000);
    ASSERT_TRUE(media.ok());
    if (withReader) {
      ASSERT_EQ(setup_reader(media.get(), 0), 0);
    }
    struct Case {
      int64_t from, to, expected;
    };
    // In the fourth case the first chunk runs from 3374 to 19758 and the match ends at 19397, so
    // it is found although `to` is 3375. In the fifth the first chunk ends at 19384, inside the
    // match, and no second chunk is read.
    const Case cases[] = {
        {3000, 90000, across},
        {0, 90000, across},
        {across, across + 1, across},
        // The limit is tested before each chunk: a match that ends in the last chunk,
        // beyond `to`, is found; one that ends in the chunk after it is not.
        {across - 16000, across - 15999, across},
        {3000, 3001, status::kNotFound},
        {across + 1, 90000, status::kNotFound},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(media_byte_search(media.get(), c.from, c.to, pattern, length), c.expected)
          << c.from << ".." << c.to;
    }
    // A start outside the media fails at once.
    EXPECT_EQ(media_byte_search(media.get(), 100000, 100001, pattern, length), status::kFailed);
    {
      LogFileCapture log;
      EXPECT_EQ(media_byte_search(media.get(), 0, 10, pattern, 0), status::kFailed);
      EXPECT_NE(log.text().find("media_byte_search: Can't create Bmatch8"), std::string::npos);
    }
    // A cancel request ends the search after the first chunk.
    progress_request_cancel();
    // No match lies after this start, so a search that ignored the request would return kNotFound
    // instead.
    EXPECT_EQ(media_byte_search(media.get(), across + 1, 90000, pattern, length),
              status::kCancelled);
    // Cleared here, so that the second round of the loop does not start with the request still
    // set.
    progress_reset();
  }
}

TEST_F(MediaRead, SetupFailureReportsTheErrorList) {
  const std::string path = makeFile(4096);
  TestMedia media(path, 1024, 1024);  // an empty range gives no reader
  ASSERT_TRUE(media.ok());
  // The message ends with the error list. Emptying it first is what makes the expected text end in
  // "[]".
  clear_errors();
  LogFileCapture log;
  EXPECT_EQ(setup_reader(media.get(), 0), status::kFailed);
  EXPECT_EQ(media->rd, nullptr);
  EXPECT_NE(log.text().find("setup_reader: Failed to open reader for " + path + ": []"),
            std::string::npos);
}

TEST_F(MediaRead, ReadProblemsAreLoggedOnceAndCleared) {
  const std::string path = makeFile(1 << 20);
  // The range starts at byte 4096, which is block 8 of the file. The log messages count blocks
  // from the file's start, not from the range's.
  TestMedia media(path, 4096, 1 << 20);
  ASSERT_TRUE(media.ok());
  ASSERT_EQ(setup_reader(media.get(), 0), 0);
  media->rd->slow_pause_ms = 0;
  ASSERT_EQ(media_seek(media.get(), 0), 0);
  const uint8_t* p = nullptr;
  int32_t count = 0;
  // The first buffer (from block 8) is slow, the second fails.
  xpread_inject_delays(1, 1100);
  ASSERT_EQ(media_get_bytes(media.get(), &p, 65536, &count), 0);
  // Four hand-outs of 65536 bytes use up 262144 bytes, or 512 blocks. The next one starts at block
  // 8 + 512 = 520, the number the error message must carry.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(media_get_bytes(media.get(), &p, 65536, &count), 0);
  xpread_inject_delays(0, 0);
  // The read of several buffers fails, and so does the first buffer read again alone.
  xpread_inject_errors(2);
  // The hand-out still succeeds when the device read fails, and the bytes it covers are zeros. A
  // caller learns of the problem from the reader's record of it, not from this status.
  ASSERT_EQ(media_get_bytes(media.get(), &p, 65536, &count), 0);
  EXPECT_EQ(bytesAt(p, count), std::string(static_cast<size_t>(count), '\0'));
  {
    LogFileCapture log;
    media_log_read_problems(media.get());
    const std::string text = log.text();
    const size_t slow = text.find("Slow read of " + path + " near block 8");
    const size_t error = text.find("Error reading " + path + " near block 520");
    EXPECT_NE(slow, std::string::npos) << text;
    EXPECT_NE(error, std::string::npos) << text;
    EXPECT_LT(slow, error);
  }
  LogFileCapture log;
  // The first call has used up the recorded problems, so a second one has nothing to report.
  media_log_read_problems(media.get());
  EXPECT_EQ(log.text().find("near block"), std::string::npos);
}

TEST_F(MediaRead, ThreadModeThroughTheMedia) {
  const std::string path = makeFile(3 << 20, 31);
  TestMedia media(path);
  ASSERT_TRUE(media.ok());
  // The second argument is 1 here, where the other tests pass 0.
  ASSERT_EQ(setup_reader(media.get(), 1), 0);
  ASSERT_EQ(media_seek(media.get(), 0), 0);
  std::string got;
  const uint8_t* p = nullptr;
  int32_t count = 0;
  // Stops after 27 hand-outs of 40000 bytes, the first total above 1048576, with most of the file
  // still unread.
  while (got.size() < (1 << 20) && media_get_bytes(media.get(), &p, 40000, &count) == 0)
    got += bytesAt(p, count);
  // Stopping the reader does not detach it: the loop below carries on with the same media and no
  // new seek, and the final comparison fails if a byte is lost or repeated at this point.
  media_stop_reader(media.get());
  while (media_get_bytes(media.get(), &p, 40000, &count) == 0) got += bytesAt(p, count);
  EXPECT_TRUE(got == data);
}

}  // namespace
