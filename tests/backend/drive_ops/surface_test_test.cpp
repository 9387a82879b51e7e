/*
 * Checks the read test of a drive: how big its chunks are, how it narrows a failed chunk down to
 * single blocks, when it retries, stops or gives up, and what it counts. FakeDrive stands in for
 * the drive under testDriveReads, failing chosen blocks with chosen errno values and recording its
 * reads so that their exact order can be compared. Progress and Injector sit behind the progress
 * callback: one records positions and can end the test, the other arms read errors in the file
 * layer. The loop device tests run testDrive on a RawDisk instead.
 */
#include "backend/drive_ops/surface_test.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/drive_ops/raw_disk.h"
#include "common/file_layer.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LoopDevice;
using testing_support::makeImage;
using testing_support::TempDir;
using Read = std::pair<int64_t, uint32_t>;  // offset, count

TEST(SurfaceTest, ChunkBlocks) {
  struct Case {
    uint32_t blockSize;
    uint64_t maxTransfer;
    uint64_t blocks;
  };
  // A usable limit is capped at 1 MiB and divided by the block size: 1310720 becomes 1048576 / 512
  // = 2048 blocks. A limit smaller than one block counts as unknown and gives 128 KiB, as in
  // 131072 / 4096 = 32, but no fewer than two blocks. Block size 0 has no chunk at all.
  const Case cases[] = {
      {512, 131072, 256},       {512, 2097152, 2048},   {512, 1048576, 2048},
      {512, 1048577, 2048},     {512, 1310720, 2048},   {512, 100, 256},
      {512, 0, 256},            {4096, 0, 32},          {4096, 1048576, 256},
      {131072, 0, 2},           {262144, 100, 2},       {512, 1536, 3},
      {2097152, 4194304, 1},  // blocks above 1 MiB still move the test forward
      {0, 131072, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TL::testDriveChunkBlocks(c.blockSize, c.maxTransfer), c.blocks)
        << c.blockSize << "/" << c.maxTransfer;
}

// A drive of `blocks` blocks whose reads fail as told, recording every read.
struct FakeDrive {
  uint32_t blockSize = 512;
  uint64_t blocks = 1000;
  uint64_t maxTransfer = 131072;
  std::set<uint64_t> bad;                     // always fail with EIO
  std::map<uint64_t, std::vector<int>> fail;  // the next reads covering a block fail with these
  // At -1 the drive is readable to its end.
  int64_t endsAt = -1;                        // bytes readable, when shorter than the drive
  std::vector<Read> reads;
  // Runs inside each read, after it is recorded and before its outcome is decided, so a test can
  // act while a read is under way.
  std::function<void()> onRead;

  // Answers as pread does: the count, a smaller count at the end of the data, or -1 with errno
  // set. The buffer is left alone, since only offsets, sizes and results matter here.
  int read(void*, uint32_t count, int64_t offset) {
    reads.push_back({offset, count});
    if (onRead) onRead();
    // The blocks covered are [first, end). This divides by blockSize, so a drive with block size 0
    // depends on the test giving up before its first read.
    const uint64_t first = static_cast<uint64_t>(offset) / blockSize;
    const uint64_t end = (static_cast<uint64_t>(offset) + count) / blockSize;
    for (uint64_t b = first; b < end; ++b) {
      if (bad.count(b)) {
        errno = EIO;
        return -1;
      }
      auto it = fail.find(b);
      if (it != fail.end() && !it->second.empty()) {
        errno = it->second.front();
        // One read uses up one queued error, that of the first failing block it covers; errors
        // queued for later blocks wait for the next read. A list {EIO, EIO} on block 500 thus
        // fails its chunk and then its first single read.
        it->second.erase(it->second.begin());
        return -1;
      }
    }
    // With endsAt at 700 * 512 = 358400, a read of 131072 at 262144 returns 358400 - 262144 =
    // 96256.
    if (endsAt >= 0 && offset + count > endsAt)
      return static_cast<int>(std::max<int64_t>(0, endsAt - offset));
    return static_cast<int>(count);
  }

  int test(const TL::TestDriveOptions& options, TL::TestDriveResult& result) {
    return TL::testDriveReads(
        blockSize, blocks, maxTransfer,
        [this](void* buffer, uint32_t count, int64_t offset) {
          return read(buffer, count, offset);
        },
        options, result);
  }
};

// Reads of single blocks [first, last).
void singles(std::vector<Read>& reads, uint64_t first, uint64_t last) {
  // The offsets assume FakeDrive's default block size of 512.
  for (uint64_t b = first; b < last; ++b) reads.push_back({b * 512, 512});
}

struct Progress {
  std::vector<uint64_t> positions;
  uint64_t stopAt = UINT64_MAX;
  // Static so that it fits the plain callback pointer; the object comes back through context. It
  // expects a total of 1000 blocks, so it suits only drives of that size.
  static bool call(uint64_t position, uint64_t total, void* context) {
    auto* self = static_cast<Progress*>(context);
    EXPECT_EQ(total, 1000u);
    self->positions.push_back(position);
    // The position is recorded before the answer, so the one that stops the test is in the list
    // too.
    return position < self->stopAt;
  }
  // The default limit is the largest int32_t, more bad blocks than these drives have. The options
  // point at this object, which must outlive the test run.
  TL::TestDriveOptions options(int32_t maximumBad = 2147483647) {
    TL::TestDriveOptions o;
    o.maximumBadBlocks = maximumBad;
    o.progress = &Progress::call;
    o.context = this;
    return o;
  }
};

TEST(SurfaceTest, BadBlockIsReadAloneAndFullChunksResumeAfterItsChunk) {
  FakeDrive drive;
  drive.bad = {500};
  Progress progress;
  TL::TestDriveResult result;
  // Starting from nonzero counts shows that the test adds 1000 to the 5 blocks already there and
  // leaves the spared count as it was.
  result.sparedBlocks = 7;
  result.blocksTested = 5;
  EXPECT_EQ(drive.test(progress.options(), result), 0);
  EXPECT_EQ(result.badBlocks, 1u);
  EXPECT_EQ(result.blocksTested, 1005u);  // added to what was there
  EXPECT_EQ(result.sparedBlocks, 7u);
  EXPECT_EQ(result.message, "");

  // Chunks are 131072 / 512 = 256 blocks. The second covers 256 to 511 and fails on block 500, so
  // its blocks are then read one by one.
  std::vector<Read> expected = {{0, 131072}, {131072, 131072}};
  singles(expected, 256, 500);
  expected.push_back({500 * 512, 512});  // fails, and fails again after the pause
  expected.push_back({500 * 512, 512});
  singles(expected, 501, 512);
  expected.push_back({512 * 512, 131072});
  expected.push_back({768 * 512, 232 * 512});  // the last chunk shrinks to the drive's end
  EXPECT_EQ(drive.reads, expected);

  // A good read reports the position after it: block 499 gives 500. The bad block reports its own
  // position, so 500 appears twice and 501 is missing; block 501 then gives 502.
  std::vector<uint64_t> positions = {0, 256};
  for (uint64_t p = 257; p <= 500; ++p) positions.push_back(p);
  positions.push_back(500);  // the bad block
  for (uint64_t p = 502; p <= 512; ++p) positions.push_back(p);
  positions.push_back(768);
  positions.push_back(1000);
  EXPECT_EQ(progress.positions, positions);
}

TEST(SurfaceTest, BlockThatReadsOnTheSecondTryIsNotCounted) {
  FakeDrive drive;
  drive.fail[500] = {EIO, EIO};  // its chunk and its first single read fail
  TL::TestDriveResult result;
  EXPECT_EQ(drive.test({}, result), 0);
  EXPECT_EQ(result.badBlocks, 0u);
  EXPECT_EQ(result.blocksTested, 1000u);
  // The failed single read and its repeat. The chunk that also covered block 500 has another
  // offset and size, so it is not counted.
  EXPECT_EQ(std::count(drive.reads.begin(), drive.reads.end(), Read{500 * 512, 512}), 2);
}

TEST(SurfaceTest, StopsWhereAsked) {
  struct Case {
    const char* name;
    std::set<uint64_t> bad;
    int32_t maximumBad;
    uint64_t stopAt;  // the progress callback answers false from this position on
    uint64_t badBlocks;
    uint64_t tested;
  };
  // A bad block counts as tested: when block 100 reaches the limit of 1, blocks 0 to 100 make 101.
  // The callback gets 0, 256 and 512, so stopping at 512 leaves two whole chunks counted. A limit
  // of 0 is reached before any block is tested.
  const Case cases[] = {
      {"callback", {}, 2147483647, 512, 0, 512},
      {"callback at the start", {}, 2147483647, 0, 0, 0},
      {"first bad block", {100, 600}, 1, UINT64_MAX, 1, 101},
      {"no bad block allowed", {}, 0, UINT64_MAX, 0, 0},
      {"two bad blocks", {100, 600, 700}, 2, UINT64_MAX, 2, 601},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDrive drive;
    drive.bad = c.bad;
    Progress progress;
    progress.stopAt = c.stopAt;
    TL::TestDriveResult result;
    // Stopping on request or at the limit is a normal end: the result is 0 and there is no
    // message.
    EXPECT_EQ(drive.test(progress.options(c.maximumBad), result), 0);
    EXPECT_EQ(result.badBlocks, c.badBlocks);
    EXPECT_EQ(result.blocksTested, c.tested);
    EXPECT_EQ(result.message, "");
  }
}

TEST(SurfaceTest, OtherErrorsAreRetriedWithSmallerChunksThenFail) {
  struct Case {
    uint64_t maxTransfer;
    std::vector<uint32_t> sizes;  // the four attempts
    std::string message;
  };
  // Half of 1536 is 768, which is cut to one block of 512. A chunk of two blocks is not made
  // smaller, so 1024 is tried four times as it is. The message names the size of the last attempt.
  const Case cases[] = {
      {131072, {131072, 65536, 32768, 16384}, "Failed to read 16384 bytes at 0."},
      // Halving keeps whole blocks.
      {1536, {1536, 512, 512, 512}, "Failed to read 512 bytes at 0."},
      {1024, {1024, 1024, 1024, 1024}, "Failed to read 1024 bytes at 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxTransfer);
    FakeDrive drive;
    drive.maxTransfer = c.maxTransfer;
    // More errors than there are attempts, so the recorded reads show that the test itself gives
    // up after four.
    drive.fail[0] = std::vector<int>(10, EACCES);
    TL::TestDriveResult result;
    errno = 0;
    EXPECT_EQ(drive.test({}, result), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.blocksTested, 0u);
    std::vector<Read> expected;
    for (const uint32_t size : c.sizes) expected.push_back({0, size});
    EXPECT_EQ(drive.reads, expected);
  }
}

TEST(SurfaceTest, ChunkReturnsToNormalAfterARetriedErrorClears) {
  FakeDrive drive;
  drive.fail[300] = {EINTR};  // interrupted once, without a stop request: retried
  TL::TestDriveResult result;
  EXPECT_EQ(drive.test({}, result), 0);
  EXPECT_EQ(result.badBlocks, 0u);
  EXPECT_EQ(result.blocksTested, 1000u);
  // The retry at 131072 covers only 65536 bytes, blocks 256 to 383. The next chunk starts at block
  // 384 (196608) at full size again, and the last one holds the remaining 1000 - 896 = 104 blocks,
  // 53248 bytes.
  const std::vector<Read> expected = {{0, 131072},      {131072, 131072}, {131072, 65536},
                                      {196608, 131072}, {327680, 131072}, {458752, 53248}};
  EXPECT_EQ(drive.reads, expected);
}

TEST(SurfaceTest, InterruptedReadEndsATestThatWasAskedToStop) {
  FakeDrive drive;
  drive.fail[300] = {EINTR, EINTR};
  drive.onRead = [&drive] {
    // The second read is interrupted before any stop request and is retried. The request arrives
    // during the third, so its EINTR ends the test with 0 and only the first chunk counted.
    if (drive.reads.size() == 3) TL::stopTestDrive();
  };
  TL::TestDriveResult result;
  EXPECT_EQ(drive.test({}, result), 0);
  EXPECT_EQ(result.blocksTested, 256u);
  EXPECT_EQ(drive.reads.size(), 3u);
}

// A test that an error stops still counts the blocks it went over before it.
TEST(SurfaceTest, ShortAndFailedReadsGiveMessages) {
  struct Case {
    const char* name;
    int64_t endsAt;
    std::map<uint64_t, std::vector<int>> fail;
    std::string message;
    int error;
    uint64_t tested;
    uint64_t blocks = 1000;
    uint64_t maxTransfer = 131072;
  };
  // Block 196608, at byte 100663296. This is a multiple of 1 MiB, so with chunks of that size the
  // failing block is the first of its chunk.
  const uint64_t at96MiB = (96u << 20) / 512;
  // In the second case the chunk, the single read and its repeat use up the three errors; the last
  // is not EIO, so the test fails with blocks 0 to 299 counted. In the third, four attempts halve
  // 1048576 down to 131072, the size in the message.
  const Case cases[] = {
      {"short chunk", 700 * 512, {},
       "96256 bytes read at 262144 does not match requested size of 131072.", EINVAL, 512},
      {"verify fails otherwise", -1, {{300, {EIO, EIO, EACCES}}},
       "Unknown error attempting to verify the area at 153600. -1 bytes does not match "
       "requested size of 512.",
       EACCES, 300},
      {"read error after 96 MiB", -1, {{at96MiB, std::vector<int>(4, ENXIO)}},
       "Failed to read 131072 bytes at 100663296.", ENXIO, at96MiB, 2 * at96MiB, 1048576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDrive drive;
    drive.blocks = c.blocks;
    drive.maxTransfer = c.maxTransfer;
    drive.endsAt = c.endsAt;
    drive.fail = c.fail;
    TL::TestDriveResult result;
    errno = 0;
    EXPECT_EQ(drive.test({}, result), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.blocksTested, c.tested);
  }
}

TEST(SurfaceTest, UnusableGeometryFailsBeforeReading) {
  struct Case {
    uint32_t blockSize;
    std::string message;
    int error;
  };
  // One drive has no block size, the other blocks of 2 GiB. Both must fail before the read
  // function is called even once.
  for (const auto& c : {Case{0, "Failed to open the drive.", EINVAL},
                        Case{1u << 31, "Memory allocation failure.", ENOMEM}}) {
    FakeDrive drive;
    drive.blockSize = c.blockSize;
    drive.maxTransfer = 0;
    TL::TestDriveResult result;
    errno = 0;
    EXPECT_EQ(drive.test({}, result), -1);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(errno, c.error);
    EXPECT_TRUE(drive.reads.empty());
  }
}

TEST(SurfaceTest, SomethingThatIsNotADriveFailsToOpen) {
  TempDir dir;
  testing_support::writeFile(dir / "plain", std::string(4096, 'x'));
  // The disk is handed over unopened, because testDrive opens it itself. A plain file is refused
  // there, and the caller sees the reason in errno as well as in the message.
  NV::RawDisk disk((dir / "plain").string());
  TL::TestDriveResult result;
  errno = 0;
  EXPECT_EQ(TL::testDrive(disk, {}, result), -1);
  EXPECT_EQ(result.message, "Failed to open the drive.");
  EXPECT_EQ(errno, EINVAL);
}

// Injects read errors through the file layer when the test reaches chosen positions, each
// position once.
struct Injector {
  std::map<uint64_t, int> at;  // position -> number of failing reads
  std::set<uint64_t> done;
  static bool call(uint64_t position, uint64_t total, void* context) {
    auto* self = static_cast<Injector*>(context);
    auto it = self->at.find(position);
    // A position can be reported twice: after block 499 and again for the bad block 500, both as
    // 500. Without done, the second report would arm two more errors and make block 501 bad as
    // well.
    if (it != self->at.end() && self->done.insert(position).second)
      xpread_inject_errors(it->second);
    return true;
  }
};

class SurfaceTestLoop : public testing_support::LoopDeviceTest {};

TEST_F(SurfaceTestLoop, CountsInjectedBadBlocksOnADrive) {
  const auto image = dir_ / "image";
  ASSERT_TRUE(makeImage(image, 1000 * 512, 0x5A));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());

  // The whole drive fits one chunk: the first read fails, so the test goes block by block;
  // block 500 fails twice (bad), block 700 once (not counted).
  Injector injector;
  // Position 0 is reported before the first read, so its error hits the chunk. Position 500 comes
  // up once block 499 is read, so its two errors hit block 500 and its repeat; the single error at
  // 700 is gone by the second try.
  injector.at = {{0, 1}, {500, 2}, {700, 1}};
  TL::TestDriveOptions options;
  options.progress = &Injector::call;
  options.context = &injector;
  NV::RawDisk disk(loop.path());
  TL::TestDriveResult result;
  EXPECT_EQ(TL::testDrive(disk, options, result), 0);
  // Clears errors that were armed but not used up, so that they can't fail reads in a later test.
  xpread_inject_errors(0);
  EXPECT_EQ(result.badBlocks, 1u);
  EXPECT_EQ(result.blocksTested, 1000u);
  EXPECT_EQ(result.message, "");
  EXPECT_GE(disk.descriptor(), 0);  // left open for its owner
  EXPECT_EQ(disk.blockCount(), 1000u);
}

TEST_F(SurfaceTestLoop, CleanDriveHasNoBadBlocks) {
  const auto image = dir_ / "image";
  ASSERT_TRUE(makeImage(image, 8 << 20, 0x5A));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());
  NV::RawDisk disk(loop.path());
  TL::TestDriveResult result;
  EXPECT_EQ(TL::testDrive(disk, {}, result), 0);
  EXPECT_EQ(result.badBlocks, 0u);
  // 8 MiB / 512 = 16384 blocks, whatever chunk size the host's transfer limit leads to.
  EXPECT_EQ(result.blocksTested, (8u << 20) / 512);
}

}  // namespace
