#include "backend/drive_ops/secure_overwrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/drive_ops/raw_disk.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LoopDevice;
using testing_support::makeImage;
using testing_support::readFile;
using testing_support::TempDir;

// One progress report as the callback saw it.
struct Report {
  std::string stage;
  int32_t pass;
  uint64_t done;
  int32_t error;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{" << r.stage << " pass " << r.pass << " done " << r.done << " error "
             << r.error << "}";
}

// The caller's side of a shred: settings whose context is this record.
struct Shred {
  ShredSettings settings{};
  std::vector<Report> reports;
  uint64_t cancelAfter = 0;    // set shred_cancel once this many blocks are done (0: never)
  int32_t patternResult = 0;
  size_t failingCall = 0;  // the pattern call (from 1) that returns ENOSPC (0: none)
  std::vector<int32_t> patternPasses;

  Shred() {
    settings.pattern = &Shred::pattern;
    settings.progress = &Shred::progress;
    settings.context = this;
    settings.pattern_period = 1;
    settings.passes = 1;
    settings.file_flag = 1;
  }

  // Byte i of a pass is (i + pass) % 251: shifted blocks show up as wrong bytes.
  static int32_t pattern(ShredSettings* s, int32_t pass, uint8_t* buffer, uint32_t length) {
    auto* self = static_cast<Shred*>(s->context);
    self->patternPasses.push_back(pass);
    for (uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>((i + pass) % 251);
    if (self->patternPasses.size() == self->failingCall) return ENOSPC;
    return self->patternResult;
  }

  static void progress(void* unused, ShredStatus* status) {
    EXPECT_EQ(unused, nullptr);
    auto* self = static_cast<Shred*>(status->settings->context);
    EXPECT_EQ(status->passes, self->settings.passes);
    self->reports.push_back(
        {status->stage, status->pass, status->blocks_done, status->error});
    if (self->cancelAfter != 0 && status->blocks_done == self->cancelAfter)
      shred_request_cancel();
  }

  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.stage);
    return out;
  }
};

// The reports of a clean pass over count blocks.
void expectPass(std::vector<Report>& expected, const char* stage, int32_t pass, uint64_t count) {
  for (uint64_t i = 1; i <= count; ++i) expected.push_back({stage, pass, i, 0});
  expected.push_back({"sync", pass, count, 0});
}

class ShredFile : public ::testing::Test {
protected:
  int open(int flags = O_RDWR | O_CREAT | O_TRUNC) {
    fd_ = ::open((dir_ / "target").c_str(), flags | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    return fd_;
  }
  std::string contents() const { return readFile(dir_ / "target"); }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  TempDir dir_;
  int fd_ = -1;
};

TEST_F(ShredFile, TwoPassesReportEveryBlockThenSync) {
  Shred shred;
  shred.settings.passes = 2;
  EXPECT_EQ(shred_device(open(), 512, 10, &shred.settings), 0);
  std::vector<Report> expected;
  expectPass(expected, "shredf", 1, 10);
  expectPass(expected, "shredf", 2, 10);
  EXPECT_EQ(shred.reports, expected);
  EXPECT_EQ(shred.patternPasses, (std::vector<int32_t>{1, 2}));
  // The second pass started over at offset 0.
  const std::string bytes = contents();
  ASSERT_EQ(bytes.size(), 5120u);
  for (size_t i = 0; i < bytes.size(); i += 512)
    EXPECT_EQ(static_cast<uint8_t>(bytes[i]), 2) << "block at " << i;
}

TEST_F(ShredFile, DeviceModeAnnouncesThePathFirst) {
  Shred shred;
  shred.settings.file_flag = 0;
  EXPECT_EQ(shred_device(open(), 512, 2, &shred.settings), 0);
  EXPECT_EQ(shred.stages(), (std::vector<std::string>{"spath", "shred", "shred", "sync"}));
  EXPECT_EQ(shred.reports.front().pass, 0);
}

TEST_F(ShredFile, NoBlocksStillSyncsEveryPass) {
  Shred shred;
  shred.settings.passes = 3;
  EXPECT_EQ(shred_device(open(), 512, 0, &shred.settings), 0);
  EXPECT_EQ(shred.stages(), (std::vector<std::string>{"sync", "sync", "sync"}));
  EXPECT_EQ(contents(), "");
}

TEST_F(ShredFile, TailGoesWithTheLastBlock) {
  Shred shred;
  shred.settings.tail = 200;
  EXPECT_EQ(shred_device(open(), 512, 10, &shred.settings), 0);
  const std::string bytes = contents();
  ASSERT_EQ(bytes.size(), 9u * 512 + 712);
  // The last write is 712 bytes of the pattern from the buffer's start.
  for (size_t i = 0; i < 712; ++i)
    ASSERT_EQ(static_cast<uint8_t>(bytes[9 * 512 + i]), (i + 1) % 251) << i;
}

TEST_F(ShredFile, PatternPeriodShiftsBlocksInsideTheBuffer) {
  // Block size 5, period 4, slack 3: block n starts at byte (5n) % 4 of the pattern.
  Shred shred;
  shred.settings.pattern_period = 4;
  shred.settings.slack = 3;
  EXPECT_EQ(shred_device(open(), 5, 6, &shred.settings), 0);
  std::string expected;
  uint64_t written = 0;
  for (int block = 0; block < 6; ++block) {
    const uint64_t shift = written % 4;
    for (uint64_t i = 0; i < 5; ++i) {
      // Bytes past the pattern (block size + tail) are the zeroed slack.
      const uint64_t at = shift + i;
      expected.push_back(at < 5 ? static_cast<char>((at + 1) % 251) : '\0');
    }
    written += 5;
  }
  EXPECT_EQ(contents(), expected);
}

TEST_F(ShredFile, SettingsThatWouldReadOutsideTheBufferAreRefused) {
  struct Case {
    int32_t period;
    uint32_t slack;
  };
  for (const Case c : {Case{0, 0}, Case{-3, 100}, Case{2, 0}, Case{9, 7}}) {
    SCOPED_TRACE(std::to_string(c.period) + "/" + std::to_string(c.slack));
    Shred shred;
    shred.settings.pattern_period = c.period;
    shred.settings.slack = c.slack;
    EXPECT_EQ(shred_device(open(), 512, 4, &shred.settings), EINVAL);
    EXPECT_TRUE(shred.reports.empty());
    EXPECT_EQ(contents(), "");
  }
  EXPECT_EQ(shred_device(open(), 512, 4, nullptr), EINVAL);
}

TEST_F(ShredFile, CancelStopsAfterTheCurrentBlockWithoutSync) {
  Shred shred;
  shred.settings.passes = 2;
  shred.cancelAfter = 3;
  EXPECT_EQ(shred_device(open(), 512, 10, &shred.settings), kShredCancelled);
  EXPECT_EQ(shred.stages(), (std::vector<std::string>{"shredf", "shredf", "shredf"}));
  EXPECT_EQ(contents().size(), 3u * 512);
  // The next shred starts with the flag cleared.
  Shred again;
  EXPECT_EQ(shred_device(fd_, 512, 1, &again.settings), 0);
}

TEST_F(ShredFile, FailuresEndTheShredWithTheirErrno) {
  struct Case {
    const char* name;
    int flags;
    uint32_t blockSize;
    int32_t patternResult;
    int expected;
  };
  const Case cases[] = {
      // A descriptor that can't be written.
      {"read-only", O_RDONLY | O_CREAT, 512, 0, EBADF},
      // Writes of nothing before the last block: the device ended early.
      {"ends early", O_RDWR | O_CREAT, 0, 0, EINVAL},
      {"pattern", O_RDWR | O_CREAT, 512, ENOSPC, ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shred shred;
    shred.settings.passes = 2;
    shred.patternResult = c.patternResult;
    const int fd = open(c.flags);
    EXPECT_EQ(shred_device(fd, c.blockSize, 4, &shred.settings), c.expected);
    ASSERT_FALSE(shred.reports.empty());
    EXPECT_EQ(shred.reports.back().error, c.expected);  // seen before the return
    EXPECT_EQ(shred.patternPasses.size(), 1u);           // no second pass
    for (const auto& r : shred.reports) EXPECT_NE(r.stage, "sync");
    ::close(fd);
    fd_ = -1;
  }
}

TEST_F(ShredFile, BlocksWrittenSideBySideLandAndReportAsOneAtATime) {
  // Passes, a tail and shifted blocks: the same bytes and the same reports, in order.
  const auto run = [&](int32_t inFlight, int32_t refill) {
    Shred shred;
    shred.settings.passes = 2;
    shred.settings.tail = 200;
    shred.settings.pattern_period = 4;
    shred.settings.slack = 3;
    shred.settings.refill_every_block = refill;
    shred.settings.writes_in_flight = inFlight;
    EXPECT_EQ(shred_device(open(), 512, 10, &shred.settings), 0);
    ::close(fd_);
    fd_ = -1;
    return std::make_pair(contents(), shred.reports);
  };
  for (const int32_t refill : {0, 1}) {
    const auto one = run(0, refill);
    ASSERT_EQ(one.first.size(), 9u * 512 + 712);
    for (const int32_t inFlight : {2, 3, 4}) {
      SCOPED_TRACE(std::to_string(inFlight) + " in flight, refill " + std::to_string(refill));
      const auto sideBySide = run(inFlight, refill);
      EXPECT_EQ(sideBySide.first, one.first);
      EXPECT_EQ(sideBySide.second, one.second);
    }
  }
}

TEST_F(ShredFile, SideBySideCancelStopsAfterTheBlocksBeingWritten) {
  for (const int32_t inFlight : {2, 4}) {
    SCOPED_TRACE(inFlight);
    Shred shred;
    shred.settings.passes = 2;
    shred.settings.writes_in_flight = inFlight;
    shred.cancelAfter = 3;
    EXPECT_EQ(shred_device(open(), 512, 10, &shred.settings), kShredCancelled);
    // Blocks 4.. that were already being written are written and reported; no more, and
    // no flush.
    const uint64_t written = 3 + inFlight - 1;
    std::vector<Report> expected;
    for (uint64_t i = 1; i <= written; ++i) expected.push_back({"shredf", 1, i, 0});
    EXPECT_EQ(shred.reports, expected);
    EXPECT_EQ(contents().size(), written * 512);
    ::close(fd_);
    fd_ = -1;
  }
}

TEST_F(ShredFile, SideBySideRefillFailureComesAfterTheBlocksBeforeIt) {
  // Call 1 fills the pass; calls 2.. refill blocks 0..: the fourth block's refill fails.
  Shred shred;
  shred.settings.refill_every_block = 1;
  shred.settings.writes_in_flight = 2;
  shred.failingCall = 5;
  EXPECT_EQ(shred_device(open(), 512, 10, &shred.settings), ENOSPC);
  const std::vector<Report> expected = {
      {"shredf", 1, 1, 0}, {"shredf", 1, 2, 0}, {"shredf", 1, 3, 0}, {"shredf", 1, 3, ENOSPC}};
  EXPECT_EQ(shred.reports, expected);
  EXPECT_EQ(contents().size(), 3u * 512);
}

TEST_F(ShredFile, BlocksRefusedAroundTheCacheAreWrittenThroughIt) {
  // Blocks of 1000 bytes are no whole sectors: a descriptor opened around the kernel's cache
  // is refused them (EINVAL). The shred switches it to cached writes and writes every block,
  // one at a time or side by side, with the same reports as always.
  for (const int32_t inFlight : {1, 2}) {
    SCOPED_TRACE(inFlight);
    errno = 0;
    const int fd = ::open((dir_ / "target").c_str(),
                          O_RDWR | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EINVAL) GTEST_SKIP() << "no direct I/O on this file system";
    ASSERT_GE(fd, 0);
    fd_ = fd;
    Shred shred;
    shred.settings.writes_in_flight = inFlight;
    EXPECT_EQ(shred_device(fd, 1000, 3, &shred.settings), 0);
    std::vector<Report> expected;
    expectPass(expected, "shredf", 1, 3);
    EXPECT_EQ(shred.reports, expected);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_DIRECT, 0);
    std::string block(1000, '\0');
    for (uint32_t i = 0; i < 1000; ++i) block[i] = static_cast<char>((i + 1) % 251);
    EXPECT_EQ(contents(), block + block + block);
    ::close(fd_);
    fd_ = -1;
  }
}

TEST(Shred, FailedFlushIsAFailure) {
  // /dev/null takes every write and can't be flushed.
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Shred shred;
  EXPECT_EQ(shred_device(fd, 512, 4, &shred.settings), EINVAL);
  ASSERT_EQ(shred.reports.size(), 5u);
  EXPECT_EQ(shred.reports.back(), (Report{"shredf", 1, 4, EINVAL}));
  ::close(fd);
}

TEST(Shred, Patterns) {
  std::vector<uint8_t> a(4096, 0xFF);
  std::vector<uint8_t> b(4096, 0xFF);
  EXPECT_EQ(shred_zero_pattern(nullptr, 1, a.data(), 4096), 0);
  EXPECT_EQ(a, std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(shred_random_pattern(nullptr, 1, a.data(), 4096), 0);
  EXPECT_EQ(shred_random_pattern(nullptr, 1, b.data(), 4096), 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(4096, 0));
}

class ShredLoop : public testing_support::LoopDeviceTest {};

TEST_F(ShredLoop, ZerosAWholeDrive) {
  constexpr uint64_t kSize = 32ull << 20;
  const auto image = dir_ / "image";
  ASSERT_TRUE(makeImage(image, kSize, 0xA5));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());

  NV::RawDisk disk(loop.path());
  ASSERT_TRUE(disk.openReadWrite()) << disk.error();
  ASSERT_EQ(disk.size(), kSize);
  const uint32_t blockSize = 65536;
  Shred shred;
  shred.settings.pattern = &shred_zero_pattern;
  shred.settings.file_flag = 0;
  shred.settings.tail = static_cast<uint32_t>(disk.size() % blockSize);
  const uint64_t blocks = disk.size() / blockSize;
  EXPECT_EQ(shred_device(disk.descriptor(), blockSize, blocks, &shred.settings), 0);

  std::vector<Report> expected = {{"spath", 0, 0, 0}};
  expectPass(expected, "shred", 1, blocks);
  EXPECT_EQ(shred.reports, expected);
  // The flush carried every byte into the image behind the drive.
  EXPECT_EQ(readFile(image), std::string(kSize, '\0'));
}

TEST_F(ShredLoop, PassesAroundTheCacheLandAndCachedOnesAreFlushed) {
  // A drive opened around the kernel's cache (O_DIRECT). Whole-sector blocks go around it;
  // a block of odd length is refused that way and goes through the cache, and then the pass
  // must end with a flush. The loop device behind the drive writes its image through the
  // image's cache, so the image read right after the shred holds only what reached the
  // drive: cached blocks that were not flushed would still be in the drive's own cache.
  struct Case {
    const char* name;
    uint32_t blockSize;
    uint64_t blocks;
    uint32_t tail;
    bool staysDirect;
  };
  const Case cases[] = {
      {"whole sectors", 65536, 64, 0, true},
      {"odd tail", 65536, 63, 100, false},
      {"odd blocks", 1000, 40, 0, false},
  };
  constexpr uint64_t kSize = (4u << 20) + 512;
  for (const Case& c : cases) {
    for (const int32_t inFlight : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", in flight " + std::to_string(inFlight));
      TempDir dir;
      const auto image = dir / "image";
      ASSERT_TRUE(makeImage(image, kSize, 0xA5));
      LoopDevice loop(dir, image);
      ASSERT_FALSE(loop.path().empty());
      NV::RawDisk disk(loop.path());
      ASSERT_TRUE(disk._open(O_RDWR | O_DIRECT)) << disk.error();
      Shred shred;
      shred.settings.file_flag = 0;
      shred.settings.tail = c.tail;
      shred.settings.writes_in_flight = inFlight;
      ASSERT_EQ(shred_device(disk.descriptor(), c.blockSize, c.blocks, &shred.settings), 0);
      std::vector<Report> expected = {{"spath", 0, 0, 0}};
      expectPass(expected, "shred", 1, c.blocks);
      EXPECT_EQ(shred.reports, expected);
      EXPECT_EQ((::fcntl(disk.descriptor(), F_GETFL) & O_DIRECT) != 0, c.staysDirect);

      std::string block(c.blockSize + c.tail, '\0');
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i + 1) % 251);
      std::string want;
      for (uint64_t i = 0; i + 1 < c.blocks; ++i) want.append(block, 0, c.blockSize);
      want += block;
      want.resize(kSize, '\xA5');
      const std::string got = readFile(image);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin(),
                static_cast<ptrdiff_t>(kSize))
          << "the first byte that differs";
    }
  }
}

TEST_F(ShredLoop, CancelLeavesTheRestOfTheDriveAlone) {
  const auto image = dir_ / "image";
  ASSERT_TRUE(makeImage(image, 4 << 20, 0xA5));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());
  NV::RawDisk disk(loop.path());
  ASSERT_TRUE(disk.openReadWrite());
  Shred shred;
  shred.settings.pattern = &shred_zero_pattern;
  shred.settings.file_flag = 0;
  shred.cancelAfter = 5;
  EXPECT_EQ(shred_device(disk.descriptor(), 65536, 64, &shred.settings), kShredCancelled);
  ASSERT_TRUE(disk.flush());
  const std::string bytes = readFile(image);
  EXPECT_EQ(bytes.substr(0, 5 * 65536), std::string(5 * 65536, '\0'));
  EXPECT_EQ(bytes.substr(5 * 65536), std::string((64 - 5) * 65536, '\xA5'));
}

TEST_F(ShredLoop, DriveSmallerThanTheBlockCountIsAnError) {
  const auto image = dir_ / "image";
  ASSERT_TRUE(makeImage(image, 1 << 20, 0xA5));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());
  NV::RawDisk disk(loop.path());
  ASSERT_TRUE(disk.openReadWrite());
  Shred shred;
  shred.settings.pattern = &shred_zero_pattern;
  const int result = shred_device(disk.descriptor(), 65536, 20, &shred.settings);
  EXPECT_EQ(result, ENOSPC);
  ASSERT_FALSE(shred.reports.empty());
  EXPECT_EQ(shred.reports.back().done, 16u);
  EXPECT_EQ(shred.reports.back().error, ENOSPC);
}

TEST_F(ShredLoop, SideBySideWritesPastTheDrivesEndAreAnError) {
  // Blocks 16 and 17 are written at once, both past the end: the first failure is the one
  // reported, after the 16 blocks before it.
  const auto image = dir_ / "image";
  ASSERT_TRUE(makeImage(image, 1 << 20, 0xA5));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());
  NV::RawDisk disk(loop.path());
  ASSERT_TRUE(disk.openReadWrite());
  Shred shred;
  shred.settings.pattern = &shred_zero_pattern;
  shred.settings.file_flag = 0;
  shred.settings.writes_in_flight = 2;
  EXPECT_EQ(shred_device(disk.descriptor(), 65536, 20, &shred.settings), ENOSPC);
  std::vector<Report> expected = {{"spath", 0, 0, 0}};
  for (uint64_t i = 1; i <= 16; ++i) expected.push_back({"shred", 1, i, 0});
  expected.push_back({"shred", 1, 16, ENOSPC});
  EXPECT_EQ(shred.reports, expected);
  ASSERT_TRUE(disk.flush());
  EXPECT_EQ(readFile(image), std::string(1 << 20, '\0'));
}

}  // namespace
