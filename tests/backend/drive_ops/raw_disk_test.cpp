/*
 * Checks that a disk object maps names to paths, opens block devices only, reports their geometry
 * and moves bytes at given offsets. Tests that need no drive work with temporary files and
 * /dev/null, while the RawDiskLoop ones attach an image file to a loop device and open that.
 * Failures are judged by the return value together with error(), and errno is primed first where
 * it matters who sets it. In the loop tests the LoopDevice is declared before the disk, so the
 * disk is destroyed first, while the loop device object still exists.
 */
#include "backend/drive_ops/raw_disk.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_layer.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LoopDevice;
using testing_support::makeImage;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Only a leading "disk" is rewritten, to "/dev/r" plus the whole name, so disk2 gives /dev/rdisk2.
// A shorter name, a full path, an empty name or a "disk" further inside the name comes back
// unchanged.
TEST(RawDisk, NamesBeginningWithDiskBecomeRawNodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"disk2", "/dev/rdisk2"}, {"disk", "/dev/rdisk"},     {"dis", "dis"},
      {"/dev/sdb", "/dev/sdb"}, {"/dev/loop3", "/dev/loop3"}, {"mydisk0", "mydisk0"},
      {"", ""},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(NV::RawDisk(name).path(), path) << name;
}

TEST(RawDisk, ClosedObjectRefusesEveryOperationWithoutTouchingErrno) {
  NV::RawDisk disk("/dev/null");
  char buffer[16] = {};
  EXPECT_EQ(disk.blockSize(), 0u);
  EXPECT_EQ(disk.blockCount(), 0u);
  EXPECT_EQ(disk.maxTransfer(), 0u);
  EXPECT_EQ(disk.descriptor(), -1);

  // EXDEV is only a marker that these calls have no reason to produce: finding it afterwards shows
  // that the refusal went into error() and left errno alone.
  errno = EXDEV;
  EXPECT_EQ(disk.read(buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(disk.error(), EINVAL);
  EXPECT_EQ(errno, EXDEV);

  errno = EXDEV;
  EXPECT_EQ(disk.write(buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(disk.error(), EINVAL);
  EXPECT_EQ(errno, EXDEV);

  EXPECT_FALSE(disk.flush());
  EXPECT_EQ(disk.error(), EINVAL);
  EXPECT_EQ(disk.setDeviceOption(1, 1), -1);
  EXPECT_EQ(disk.error(), EINVAL);
}

TEST(RawDisk, OnlyBlockDevicesOpen) {
  TempDir dir;
  writeFile(dir / "plain", std::string(4096, 'x'));
  struct Case {
    std::string path;
    int error;
    bool descriptorStays;  // opened, then found not to be a drive
  };
  // The first three can be opened and are turned down for what they are, so a failed openRead()
  // still leaves a descriptor. The missing path fails in the open itself, with ENOENT and no
  // descriptor.
  const Case cases[] = {
      {(dir / "plain").string(), EINVAL, true},
      {dir.str(), EINVAL, true},
      {"/dev/null", EINVAL, true},
      {(dir / "missing").string(), ENOENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    NV::RawDisk disk(c.path);
    EXPECT_FALSE(disk.openRead());
    EXPECT_EQ(disk.error(), c.error);
    EXPECT_EQ(disk.descriptor() >= 0, c.descriptorStays);
    EXPECT_EQ(disk.blockSize(), 0u);
    EXPECT_EQ(disk.size(), 0u);
  }
}

TEST(RawDisk, MaxTransferComesFromTheQueueFolder) {
  struct Case {
    const char* hw;   // max_hw_sectors_kb, null when absent
    const char* max;  // max_sectors_kb, null when absent
    uint64_t expected;
  };
  // The files count in KiB: 1280 gives 1280 * 1024 = 1310720. max_hw_sectors_kb wins when it holds
  // a usable number; when it is absent or 0, max_sectors_kb is taken, and with neither usable the
  // result is 131072.
  const Case cases[] = {
      {"1280\n", "1280\n", 1310720},
      {"32767\n", "1280\n", 33553408},  // the device's own limit counts
      {nullptr, "512\n", 524288},
      {"0\n", "256\n", 262144},
      {"junk\n", nullptr, 131072},
      {"", "", 131072},
      {nullptr, nullptr, 131072},
      {"99999999999999999999999\n", nullptr, 131072},  // does not fit: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hw ? c.hw : "(none)") + "/" + (c.max ? c.max : "(none)"));
    TempDir dir;
    // A null leaves the file out altogether, which is a different case from the empty file that ""
    // creates.
    if (c.hw) writeFile(dir / "max_hw_sectors_kb", c.hw);
    if (c.max) writeFile(dir / "max_sectors_kb", c.max);
    EXPECT_EQ(NV::RawDisk::maxTransferFromQueue(dir.str()), c.expected);
  }
}

class RawDiskLoop : public testing_support::LoopDeviceTest {};

TEST_F(RawDiskLoop, ReadsTheGeometryOfADrive) {
  struct Case {
    const char* options;
    uint64_t bytes;
    uint32_t blockSize;
    uint64_t blockCount;
  };
  // The block count is bytes / block size: 1048576 + 4096 bytes give 2048 + 8 = 2056 blocks of
  // 512.
  const Case cases[] = {
      {"", 1048576, 512, 2048},
      {"", 1048576 + 4096, 512, 2056},
      // A 1 TB drive with 4 KiB sectors (a sparse image).
      {"-b 4096", 1000204886016ull, 4096, 244190646},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " " + c.options);
    // The size in the name gives each case an image of its own.
    const auto image = dir_ / ("image" + std::to_string(c.bytes));
    if (!makeImage(image, c.bytes)) {
      ADD_FAILURE() << "can't make the image";
      continue;
    }
    LoopDevice loop(dir_, image, c.options);
    ASSERT_FALSE(loop.path().empty()) << "losetup failed";
    NV::RawDisk disk(loop.path());
    ASSERT_TRUE(disk.openRead()) << disk.error();
    EXPECT_EQ(disk.error(), 0);
    EXPECT_EQ(disk.blockSize(), c.blockSize);
    EXPECT_EQ(disk.blockCount(), c.blockCount);
    EXPECT_EQ(disk.size(), static_cast<uint64_t>(c.blockSize) * c.blockCount);
    // The limit depends on the host's queue settings, so only its bounds are checked: room for at
    // least one block, and whole KiB.
    EXPECT_GE(disk.maxTransfer(), c.blockSize);
    EXPECT_EQ(disk.maxTransfer() % 1024, 0u);
  }
}

TEST_F(RawDiskLoop, WritesReadsAndFlushesAtOffsets) {
  const auto image = dir_ / "image";
  ASSERT_TRUE(makeImage(image, 1 << 20, 0xA5));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());

  NV::RawDisk disk(loop.path());
  ASSERT_TRUE(disk.openReadWrite()) << disk.error();
  std::vector<char> block(512);
  // Multiplying by the odd number 7 gives 256 different bytes before the sequence repeats, so a
  // block shifted by a few bytes would not match.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  EXPECT_EQ(disk.write(block.data(), 512, 3 * 512), 512);
  EXPECT_EQ(disk.error(), 0);
  ASSERT_TRUE(disk.flush()) << disk.error();

  std::vector<char> back(1024);
  // Starts one block early, at 1024: the first half must still hold the image's fill, untouched by
  // the write next to it, and the second half the written block.
  EXPECT_EQ(disk.read(back.data(), 1024, 3 * 512 - 512), 1024);
  EXPECT_EQ(std::string(back.data(), 512), std::string(512, '\xA5'));
  EXPECT_EQ(std::string(back.data() + 512, 512), std::string(block.data(), 512));

  // Past the end there is nothing to read.
  EXPECT_EQ(disk.read(back.data(), 512, 1 << 20), 0);
  // The flush put the bytes into the image behind the drive.
  const std::string bytes = readFile(image);
  EXPECT_EQ(bytes.substr(3 * 512, 512), std::string(block.data(), 512));

  // The unsupported option request, on an open drive.
  errno = 0;
  // Unlike on a closed object, errno is set here as well as error(). It was cleared just before,
  // so ENODEV has to come from this call.
  EXPECT_EQ(disk.setDeviceOption(1, 1), -1);
  EXPECT_EQ(disk.error(), ENODEV);
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(RawDiskLoop, ReadsSeeTheFileLayersInjectedErrors) {
  const auto image = dir_ / "image";
  ASSERT_TRUE(makeImage(image, 1 << 20));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());
  NV::RawDisk disk(loop.path());
  ASSERT_TRUE(disk.openRead());
  char buffer[512];
  // Makes one read in the file layer fail with EIO. The same read then succeeds, and error() must
  // go back to 0 instead of keeping the old code.
  xpread_inject_errors(1);
  EXPECT_EQ(disk.read(buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(disk.error(), EIO);
  EXPECT_EQ(disk.read(buffer, sizeof buffer, 0), 512);
  EXPECT_EQ(disk.error(), 0);
}

TEST_F(RawDiskLoop, OpeningAgainStartsOver) {
  const auto image = dir_ / "image";
  ASSERT_TRUE(makeImage(image, 1 << 20));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());
  NV::RawDisk disk(loop.path());
  ASSERT_TRUE(disk.openRead());
  // There is no close in between: the second open replaces the first. The count stays 1 MiB / 512
  // = 2048, and the write below works only if the descriptor is now the writable one.
  ASSERT_TRUE(disk.openReadWrite());
  EXPECT_EQ(disk.blockCount(), 2048u);
  char buffer[512] = {1};
  EXPECT_EQ(disk.write(buffer, sizeof buffer, 0), 512);
}

}  // namespace
