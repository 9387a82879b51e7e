// The secure erase and the sector numbering over loop devices of the test's own: what lands
// on the drive, read back through the device, and the checks that come before any write.
#include "backend/drive_ops/overwrite_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "backend/drive_ops/raw_disk.h"
#include "backend/drive_ops/secure_overwrite.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LoopDevice;
using testing_support::LoopDeviceTest;
using testing_support::makeImage;
using testing_support::readFile;
using TL::OverwriteStatus;

// A drive record as the disk list gives one for the device.
NV::Disk diskAt(const std::string& path) {
  NV::Disk disk;
  disk.setDevicePath(path);
  disk.setReadOnly(false);
  return disk;
}

// The unit the tools write in on this device.
uint64_t unitOf(const std::string& path) {
  NV::RawDisk raw(path);
  if (!raw.openRead()) return 0;
  return raw.maxTransfer();
}

class OverwriteToolsTest : public LoopDeviceTest {};

// A pattern restarts at every unit; the size is no multiple of the unit, so the last write
// carries the tail and every byte of the device is written. 17 MiB are many units, written
// several to a request, with units left over for the last one.
TEST_F(OverwriteToolsTest, ErasesWithAPatternToTheLastByte) {
  const struct {
    std::string pattern;
    uint64_t size;
  } cases[] = {{std::string(1, '\0'), (1u << 20) + 3 * 512},
               {"AB", (1u << 20) + 3 * 512},
               {"XYZ", (1u << 20) + 3 * 512},
               {std::string(1, '\0'), (17u << 20) + 3 * 512},
               {"XYZ", (17u << 20) + 3 * 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " " + std::to_string(c.size));
    const auto image = dir_ / ("pattern" + std::to_string(c.pattern.size()) + "-" +
                               std::to_string(c.size) + ".img");
    ASSERT_TRUE(makeImage(image, c.size, 0x5a));
    LoopDevice loop(dir_, image);
    ASSERT_FALSE(loop.path().empty());
    const uint64_t unit = unitOf(loop.path());
    ASSERT_GT(unit, 0u);

    uint64_t lastDone = 0, lastTotal = 0;
    TL::EraseOptions options;
    options.pattern = c.pattern;
    options.progress = [&](uint64_t done, uint64_t total, uint32_t) {
      lastDone = done;
      lastTotal = total;
    };
    const TL::OverwriteResult result = TL::erase_drive(diskAt(loop.path()), options);
    ASSERT_EQ(result.status, OverwriteStatus::kComplete) << result.error;
    EXPECT_EQ(lastDone, lastTotal);
    EXPECT_EQ(lastTotal, std::max<uint64_t>(1, c.size / unit));

    const std::string bytes = readFile(loop.path());
    ASSERT_EQ(bytes.size(), c.size);
    size_t wrong = 0;
    for (size_t x = 0; x < bytes.size(); ++x) {
      const uint64_t units = bytes.size() / unit;
      const uint64_t start = unit * std::min<uint64_t>(x / unit, units - 1);
      if (bytes[x] != c.pattern[(x - start) % c.pattern.size()]) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// Random data is one fresh stream: no sector of the drive repeats another.
TEST_F(OverwriteToolsTest, ErasesWithARandomStreamThatNeverRepeats) {
  const auto image = dir_ / "random.img";
  ASSERT_TRUE(makeImage(image, 2u << 20, 0));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());
  TL::EraseOptions options;
  options.random = true;
  const TL::OverwriteResult result = TL::erase_drive(diskAt(loop.path()), options);
  ASSERT_EQ(result.status, OverwriteStatus::kComplete) << result.error;

  const std::string bytes = readFile(loop.path());
  ASSERT_EQ(bytes.size(), 2u << 20);
  std::set<std::string> sectors;
  for (size_t at = 0; at < bytes.size(); at += 512) sectors.insert(bytes.substr(at, 512));
  EXPECT_EQ(sectors.size(), bytes.size() / 512);
  // Roughly half the bits set: no runs of a fill byte.
  size_t ones = 0;
  for (const unsigned char b : bytes) ones += static_cast<size_t>(__builtin_popcount(b));
  EXPECT_NEAR(static_cast<double>(ones) / (bytes.size() * 8.0), 0.5, 0.01);
}

// Numbering writes through the kernel's cache; at its end the drive's cached pages are
// dropped, so that what is read next comes from the drive even through a descriptor that
// stayed open.
TEST_F(OverwriteToolsTest, NumbersEverySectorInTheDevicesSectorSize) {
  const struct {
    const char* options;
    uint64_t sector;
    uint64_t size;
  } cases[] = {{"", 512, (1u << 20) + 7 * 512}, {"-b 4096", 4096, (6u << 20) + 3 * 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sector);
    const auto image = dir_ / ("numbers" + std::to_string(c.sector) + ".img");
    ASSERT_TRUE(makeImage(image, c.size, 0xee));
    LoopDevice loop(dir_, image, c.options);
    ASSERT_FALSE(loop.path().empty());
    const int held = ::open(loop.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    double last = 0;
    TL::NumberingOptions options;
    options.progress = [&](double fraction) { last = fraction; };
    const TL::OverwriteResult result = TL::number_sectors(diskAt(loop.path()), options);
    ASSERT_EQ(result.status, OverwriteStatus::kComplete) << result.error;
    EXPECT_DOUBLE_EQ(last, 1.0);
    // Reads through a descriptor held open across the numbering reach the drive.
    const uint64_t marked = c.size / 2 / 4096 * 4096;
    EXPECT_TRUE(testing_support::readsReachTheImage(held, loop.image(), static_cast<off_t>(marked)));
    ::close(held);

    const std::string bytes = readFile(loop.path());
    ASSERT_EQ(bytes.size(), c.size);
    size_t wrong = 0;
    for (uint64_t s = 0; s < c.size / c.sector; ++s) {
      if (s * c.sector >= marked && s * c.sector < marked + 4096) continue;  // the marker's
      std::string expected = std::to_string(s);
      expected.resize(c.sector, '\0');
      if (bytes.compare(s * c.sector, c.sector, expected) != 0) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(bytes.substr(1234 * c.sector, 5), std::string("1234\0", 5));
  }
}

// A cancelled numbering stops before its first unit; nothing is written.
TEST_F(OverwriteToolsTest, CancelledNumberingWritesNothing) {
  const auto image = dir_ / "cancel.img";
  ASSERT_TRUE(makeImage(image, 1u << 20, 0x11));
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());
  std::atomic<bool> cancel{true};
  TL::NumberingOptions options;
  options.cancel = &cancel;
  EXPECT_EQ(TL::number_sectors(diskAt(loop.path()), options).status, OverwriteStatus::kCanceled);
  EXPECT_EQ(readFile(loop.path()), std::string(1u << 20, '\x11'));
}

// A mounted drive is unmounted before it is written; a drive that holds a protected folder
// (the workspace) is refused whole, by both tools, and keeps its bytes.
TEST_F(OverwriteToolsTest, UnmountsItsTargetAndRefusesTheWorkspaceDrive) {
  const std::string why = testing_support::loopUnavailable({"mkfs.vfat", "mount", "findmnt"});
  if (!why.empty()) GTEST_SKIP() << why;
  const auto image = dir_ / "fat.img";
  ASSERT_TRUE(makeImage(image, 8u << 20));
  ASSERT_EQ(testing_support::runCommand("mkfs.vfat '" + image.string() + "' >/dev/null 2>&1"), 0);
  LoopDevice loop(dir_, image);
  ASSERT_FALSE(loop.path().empty());
  const std::string folder = (dir_ / "mnt").string();
  if (!loop.mount(loop.path(), folder, "vfat")) GTEST_SKIP() << "vfat can't be mounted here";
  std::string source;
  testing_support::runCommand("findmnt -n -o MAJ:MIN --target '" + folder + "'", &source);
  if (source.rfind("0:", 0) == 0) GTEST_SKIP() << "the mount is not the kernel's";

  EXPECT_TRUE(TL::overwrite_is_protected(loop.path(), {folder}));
  const std::string before = readFile(image);
  TL::EraseOptions erase;
  erase.pattern = "A";
  erase.protectedFolders = {folder};
  EXPECT_EQ(TL::erase_drive(diskAt(loop.path()), erase).status, OverwriteStatus::kRefused);
  TL::NumberingOptions numbering;
  numbering.protectedFolders = {folder};
  EXPECT_EQ(TL::number_sectors(diskAt(loop.path()), numbering).status, OverwriteStatus::kRefused);
  EXPECT_EQ(readFile(image), before);

  // Read by a running scan: refused before anything is unmounted, asked with the device.
  erase.protectedFolders.clear();
  numbering.protectedFolders.clear();
  std::vector<std::string> asked;
  const TL::DriveInUse scanned = [&](const std::string& device) {
    asked.push_back(device);
    return true;
  };
  erase.inUse = scanned;
  numbering.inUse = scanned;
  EXPECT_EQ(TL::erase_drive(diskAt(loop.path()), erase).status, OverwriteStatus::kInUse);
  EXPECT_EQ(TL::number_sectors(diskAt(loop.path()), numbering).status, OverwriteStatus::kInUse);
  EXPECT_EQ(asked, (std::vector<std::string>{loop.path(), loop.path()}));
  std::string stillMounted;
  testing_support::runCommand("findmnt -n -o TARGET '" + folder + "'", &stillMounted);
  EXPECT_NE(stillMounted, "");
  EXPECT_EQ(readFile(image), before);

  // Not protected: the tool takes the volume down first, then writes.
  erase.inUse = [](const std::string&) { return false; };
  ASSERT_EQ(TL::erase_drive(diskAt(loop.path()), erase).status, OverwriteStatus::kComplete);
  std::string mounts;
  testing_support::runCommand("findmnt -n '" + folder + "'", &mounts);
  EXPECT_EQ(mounts, "");
  EXPECT_EQ(readFile(loop.path()), std::string(8u << 20, 'A'));
}

// A partition is a target of its own: numbered through its own device from its first sector,
// with every byte outside it as it was; only its own volume is taken down, a mounted
// neighbour stays mounted. A drive that holds a protected folder on one partition has every
// partition refused.
TEST_F(OverwriteToolsTest, NumbersOnePartitionAloneAndRefusesThePartitionsOfAProtectedDrive) {
  const std::string why = testing_support::loopUnavailable({"sfdisk", "mkfs.vfat", "mount", "findmnt"});
  if (!why.empty()) GTEST_SKIP() << why;
  const auto image = dir_ / "partitioned.img";
  ASSERT_TRUE(makeImage(image, 16u << 20, 0x77));
  // Two partitions of 6 MiB from 1 MiB on; the table is the only other change.
  ASSERT_EQ(testing_support::runCommand("printf 'label: dos\\nstart=2048, size=12288, type=c\\nstart=14336, size=12288, type=c\\n' | "
                                        "sfdisk -q '" + image.string() + "' >/dev/null 2>&1"),
            0);
  const std::string table = readFile(image);
  LoopDevice loop(dir_, image, "-P");
  ASSERT_FALSE(loop.path().empty());
  if (!loop.waitForPartition(1) || !loop.waitForPartition(2)) GTEST_SKIP() << "the kernel lists no partitions here";
  for (int n : {1, 2})
    ASSERT_EQ(testing_support::runCommand("mkfs.vfat '" + loop.partition(n) + "' >/dev/null 2>&1"), 0);
  const std::string first = (dir_ / "first").string(), second = (dir_ / "second").string();
  if (!loop.mount(loop.partition(1), first, "vfat") || !loop.mount(loop.partition(2), second, "vfat"))
    GTEST_SKIP() << "vfat can't be mounted here";
  std::string source;
  testing_support::runCommand("findmnt -n -o MAJ:MIN --target '" + first + "'", &source);
  if (source.rfind("0:", 0) == 0) GTEST_SKIP() << "the mount is not the kernel's";
  const auto mountedAt = [](const std::string& folder) {
    std::string out;
    testing_support::runCommand("findmnt -n -o TARGET '" + folder + "'", &out);
    return !out.empty();
  };
  testing_support::runCommand("sync");

  // The first partition holds a protected folder: neither partition is written.
  EXPECT_TRUE(TL::overwrite_is_protected(loop.partition(2), {first}));
  TL::NumberingOptions protectedRun;
  protectedRun.protectedFolders = {first};
  EXPECT_EQ(TL::number_sectors(diskAt(loop.partition(2)), protectedRun).status, OverwriteStatus::kRefused);
  EXPECT_TRUE(mountedAt(second));

  // Asked whether a scan reads it, with the partition's own device. Formatted and mounted
  // again for a few rounds: a file system driven by a process writes its last sectors a
  // moment after its unmount returns, which a numbering that went ahead at once loses to in
  // only some rounds.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_EQ(testing_support::runCommand("mkfs.vfat '" + loop.partition(2) + "' >/dev/null 2>&1"), 0);
      ASSERT_TRUE(loop.mount(loop.partition(2), second, "vfat"));
      testing_support::runCommand("sync");
    }
    std::vector<std::string> asked;
    TL::NumberingOptions options;
    options.inUse = [&](const std::string& device) {
      asked.push_back(device);
      return false;
    };
    const std::string before = readFile(loop.path());
    ASSERT_EQ(TL::number_sectors(diskAt(loop.partition(2)), options).status, OverwriteStatus::kComplete);
    EXPECT_EQ(asked, std::vector<std::string>{loop.partition(2)});
    EXPECT_FALSE(mountedAt(second));
    EXPECT_TRUE(mountedAt(first));

    const std::string after = readFile(loop.path());
    ASSERT_EQ(after.size(), 16u << 20);
    const uint64_t start = 14336ull * 512, length = 12288ull * 512;
    EXPECT_EQ(after.substr(0, start), before.substr(0, start)) << "bytes before the partition changed";
    EXPECT_EQ(after.substr(start + length), before.substr(start + length)) << "bytes after the partition changed";
    size_t wrong = 0;
    for (uint64_t s = 0; s < length / 512; ++s) {
      std::string expected = std::to_string(s);
      expected.resize(512, '\0');
      if (after.compare(start + s * 512, 512, expected) != 0) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(table.substr(446, 66), after.substr(446, 66)) << "the partition table changed";
  }
}

}  // namespace
