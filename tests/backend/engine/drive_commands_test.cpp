// The Format and Test commands through the engine, on loop devices of the test's own.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "backend/drive_ops/overwrite_tools.h"
#include "backend/drive_ops/partitioning.h"
#include "backend/engine/drive_target.h"
#include "backend/scan_store/scan_context.h"
#include "common/file_layer.h"
#include "common/progress.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using engine_testing::EngineHandle;
using testing_support::LoopDevice;
using testing_support::makeImage;
using testing_support::readFile;
using testing_support::runCommand;

const auto* const kFreeListedMedia =
    testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

constexpr uint64_t kDriveSize = 64 << 20;
constexpr char kFill = static_cast<char>(0xA5);

// blkid's value of tag, probing the device itself (no cache).
std::string probe(const std::string& device, const char* tag) {
  std::string out;
  runCommand(std::string("blkid -p -o value -s ") + tag + " '" + device + "' 2>/dev/null", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// 512-byte sectors of the bytes that still hold nothing but the fill byte.
size_t filledSectors(const std::string& bytes) {
  size_t n = 0;
  const std::string sector(512, kFill);
  for (size_t at = 0; at + 512 <= bytes.size(); at += 512)
    n += bytes.compare(at, 512, sector) == 0;
  return n;
}

bool mounted(const std::string& folder) {
  return readFile("/proc/self/mounts").find(" " + folder + " ") != std::string::npos;
}

class DriveCommands : public testing::Test {
protected:
  void SetUp() override {
    const std::string why = testing_support::loopUnavailable(
        {"sfdisk", "partx", "blkid", "mkfs.vfat", "mkfs.exfat", "mkfs.ntfs"});
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    xpread_inject_errors(0);
    if (h_.engine) h_.tl()->surfaceTestObserver = nullptr;
  }

  // An image file of the test's own, named after the test. The media records of the
  // program's earlier tests stay listed, and a drive is known again by its name and size
  // (a drive plugged in again under another node): a loop device over an image named like an
  // earlier test's would be taken for that test's drive, whose device has gone.
  fs::path image(const std::string& name) const {
    return h_.dir / (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
                     "-" + name);
  }
  // A drive of the test's own, filled with kFill, listed as the engine's only drive.
  std::shared_ptr<TL::Disk> attach(LoopDevice& loop, const std::string& name,
                                   uint64_t size = kDriveSize, const std::string& options = "") {
    const fs::path image = this->image(name);
    if (!makeImage(image, size, static_cast<unsigned char>(kFill))) return nullptr;
    if (!loop.attach(h_.dir, image, options)) return nullptr;
    h_.callbacks.keepDevice = loop.path();
    return drive(loop.path());
  }
  // The drive's entry after a fresh reload (one that started after it was asked for, not one
  // the machine's own device changes started earlier).
  std::shared_ptr<TL::Disk> drive(const std::string& device) {
    h_.reloadAndFind(device);
    for (const auto& disk : h_.engine->CopyDisks())
      if (disk->rawPath() == device && disk->mediaId() > 0) return disk;
    return nullptr;
  }
  // Posts and waits for the end event of that name: its status.
  int run(const std::function<void()>& post, const std::string& endName) {
    const size_t before = h_.callbacks.countNamed(endName);
    post();
    EXPECT_TRUE(h_.callbacks.waitForNamed(endName, before + 1)) << endName;
    return h_.callbacks.lastStatus(endName);
  }
  bool idleWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit * testing_support::timeScale();
    while (h_.engine->state() != TL::kEngineIdle) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  int format(const TL::Disk& disk, bool mbr, int fileSystem, const std::string& label,
             bool erase) {
    return run([&] { h_.engine->beginFormat(disk, mbr, fileSystem, label, erase); },
               "FormatEnd");
  }
  int test(const TL::Disk& disk) {
    return run([&] { h_.engine->beginTest(disk); }, "TestEnd");
  }
  std::string log() { return readFile(h_.workspace() / "ScanEngineLog.txt"); }

  EngineHandle h_{true};
};

TEST_F(DriveCommands, FormatsEachFileSystemOnEachSchemeWithItsLabel) {
  LoopDevice loop;
  auto disk = attach(loop, "drive.img");
  ASSERT_TRUE(disk);
  const std::string device = loop.path();
  // Labels with shell metacharacters reach the tools as plain text: the label reads back
  // exactly, and nothing they would run in a shell ran.
  struct Case {
    bool mbr;
    int fileSystem;
    std::string label;
    const char* table;
    const char* type;
  };
  const Case cases[] = {
      {true, TL::kFormatFat32, "RESCUE", "dos", "vfat"},
      {false, TL::kFormatFat32, "$(touch X)", "gpt", "vfat"},
      {true, TL::kFormatExfat, "a;b`c`$(d)", "dos", "exfat"},
      {false, TL::kFormatExfat, "Backup", "gpt", "exfat"},
      {true, TL::kFormatNtfs, "Recovered files", "dos", "ntfs"},
      {false, TL::kFormatNtfs, "x; touch pwned && $(id) `id` 'q", "gpt", "ntfs"},
  };
  const fs::path cwd = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    disk = drive(device);
    ASSERT_TRUE(disk);
    h_.callbacks.clear();
    EXPECT_EQ(format(*disk, c.mbr, c.fileSystem, c.label, false), 0);
    EXPECT_EQ(h_.callbacks.formatMessage, "");
    std::vector<std::string> formatEvents;  // device events may bring reloads in between
    for (const std::string& name : h_.callbacks.names())
      if (name.rfind("Format", 0) == 0) formatEvents.push_back(name);
    EXPECT_EQ(formatEvents, (std::vector<std::string>{"FormatStart", "FormatEnd"}));
    EXPECT_EQ(probe(device, "PTTYPE"), c.table);
    const std::string partition = TL::partitionDevicePath(device, 1);
    EXPECT_EQ(probe(partition, "TYPE"), c.type);
    EXPECT_EQ(probe(partition, "LABEL"), c.label);
    // The new partition table's device events may start a reload after the format's end:
    // the engine must come back to idle, not necessarily at this very moment.
    EXPECT_TRUE(idleWithin(std::chrono::seconds(300)));
  }
  EXPECT_FALSE(fs::exists(cwd / "pwned"));
  EXPECT_FALSE(fs::exists(h_.dir / "pwned"));
  EXPECT_FALSE(fs::exists(cwd / "X"));
}

// The end of a format is reported with the drive read again: its entry shows the new
// partition and file system at once, without a reload of the person's, and a second format
// over the same partition renames the partition the list already knew.
TEST_F(DriveCommands, TheListShowsTheDriveAsTheFormatLeftIt) {
  LoopDevice loop;
  auto disk = attach(loop, "drive.img");
  ASSERT_TRUE(disk);
  const std::string device = loop.path();
  const struct {
    int fileSystem;
    const char* label;
    const char* type;
  } cases[] = {{TL::kFormatFat32, "FRESH", "FAT32"}, {TL::kFormatExfat, "AGAIN", "exFAT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    h_.callbacks.clear();
    const size_t reloads = h_.callbacks.countNamed("ReloadEnd");
    ASSERT_EQ(format(*disk, true, c.fileSystem, c.label, false), 0);
    std::shared_ptr<TL::Disk> listed;
    for (const auto& entry : h_.engine->CopyDisks())
      if (entry->rawPath() == device) listed = entry;
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->childCount(), 1u);
    EXPECT_EQ(listed->child(0)->name(), c.label);
    EXPECT_EQ(listed->child(0)->fsTypeString(), c.type);
    // The windows hear of the new list after the format's end, from the same thread: wait for
    // it rather than race it.
    EXPECT_TRUE(h_.callbacks.waitForNamed("ReloadEnd", reloads + 1));
    const std::vector<std::string> names = h_.callbacks.names();
    const auto end = std::find(names.begin(), names.end(), "FormatEnd");
    EXPECT_NE(std::find(end, names.end(), "ReloadEnd"), names.end());
    EXPECT_TRUE(idleWithin(std::chrono::seconds(300)));
    disk = listed;
  }
}

TEST_F(DriveCommands, LabelsTheFileSystemCantHoldAreRefusedBeforeAnythingRuns) {
  LoopDevice loop;
  const auto disk = attach(loop, "drive.img");
  ASSERT_TRUE(disk);
  const std::string before = readFile(loop.image());
  struct Case {
    int fileSystem;
    std::string label;
    const char* why;
  };
  const Case cases[] = {
      {TL::kFormatFat32, "A;B", "invalid character"},
      {TL::kFormatFat32, "TWELVE CHARS", "too long"},
      {TL::kFormatExfat, "a|rm -rf", "invalid character"},
      {TL::kFormatNtfs, "$(touch /tmp/made-by-label)", "invalid character"},
      {TL::kFormatNtfs, "line\nbreak", "invalid character"},
      {TL::kFormatNtfs, "bad \xC3\x28 text", "not valid text"},
      {3, "RESCUE", "not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // With the erase asked for: refused before it, too.
    EXPECT_EQ(format(*disk, true, c.fileSystem, c.label, true), -15);
    EXPECT_NE(h_.callbacks.formatMessage.find(c.why), std::string::npos)
        << h_.callbacks.formatMessage;
  }
  EXPECT_EQ(readFile(loop.image()), before);
  EXPECT_EQ(log().find("TL::partitionAndFormatMedia: running"), std::string::npos);
  EXPECT_FALSE(fs::exists("/tmp/made-by-label"));
}

TEST_F(DriveCommands, EraseFirstZeroesEveryByteOfTheDrive) {
  // Not a multiple of the erase block: the remainder goes with the last block.
  const uint64_t size = kDriveSize + 3 * 512;
  for (const bool erase : {true, false}) {
    SCOPED_TRACE(erase);
    LoopDevice loop;
    const auto disk = attach(loop, erase ? "erased.img" : "kept.img", size);
    ASSERT_TRUE(disk);
    EXPECT_EQ(format(*disk, true, TL::kFormatFat32, "ERASED", erase), 0);
    const std::string bytes = readFile(loop.image());
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(probe(TL::partitionDevicePath(loop.path(), 1), "LABEL"), "ERASED");
    if (erase) {
      EXPECT_EQ(filledSectors(bytes), 0u);
      EXPECT_EQ(bytes.find_first_not_of('\0', size - 4096), std::string::npos);
    } else {
      // A quick format leaves almost every sector as it was.
      EXPECT_GT(filledSectors(bytes), size / 512 * 9 / 10);
    }
  }
}

TEST_F(DriveCommands, CancelStopsEraseAndTestBeforeTheyWorkOnTheDrive) {
  LoopDevice loop;
  const auto disk = attach(loop, "drive.img");
  ASSERT_TRUE(disk);
  const std::string before = readFile(loop.image());
  // Asked for as the command starts, the request stands until the command ends, so it meets
  // the erase's and the test's first block.
  h_.callbacks.onEvent = [this](const std::string& name) {
    if (name == "FormatStart" || name == "TestStart") h_.engine->Cancel();
  };
  EXPECT_EQ(format(*disk, true, TL::kFormatFat32, "NEVER", true), -5);
  EXPECT_EQ(h_.callbacks.formatMessage, "");
  EXPECT_EQ(readFile(loop.image()), before);
  EXPECT_EQ(probe(loop.path(), "PTTYPE"), "");
  EXPECT_EQ(test(*disk), -5);
  EXPECT_EQ(h_.callbacks.testBadBlocks, 0u);
  h_.callbacks.onEvent = nullptr;
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return log().find("Format CMD Aborted") != std::string::npos; }));
}

// Injects read errors through the file layer when the surface test reaches chosen blocks.
struct Injector {
  std::map<uint64_t, int> at;  // block -> number of reads that fail from there
  std::set<uint64_t> done;
  void operator()(uint64_t block, uint64_t) {
    auto it = at.find(block);
    if (it != at.end() && done.insert(block).second) xpread_inject_errors(it->second);
  }
};

TEST_F(DriveCommands, SurfaceTestCountsTheBadBlocksOfInjectedRanges) {
  LoopDevice loop;
  const auto disk = attach(loop, "drive.img", 2000 * 512);
  ASSERT_TRUE(disk);
  const std::string before = readFile(loop.image());
  struct Case {
    std::map<uint64_t, int> inject;
    uint64_t bad;
    const char* log;
  };
  // The drive is one read chunk: a failure at block 0 sends the test block by block, where
  // each bad block fails twice (first read and the retry) and a block that fails once is
  // good on the retry.
  const Case cases[] = {
      {{}, 0, "Test succeeded with no bad blocks"},
      {{{0, 1}, {500, 6}, {700, 1}, {1500, 4}}, 5, "Test succeeded but blksBad=5, blksSpared=0"},
      {{{0, 1}, {1996, 8}}, 4, "Test succeeded but blksBad=4, blksSpared=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    Injector injector{c.inject, {}};
    h_.tl()->surfaceTestObserver = [&injector](uint64_t block, uint64_t total) {
      injector(block, total);
    };
    EXPECT_EQ(test(*disk), 0);
    h_.tl()->surfaceTestObserver = nullptr;
    xpread_inject_errors(0);
    EXPECT_EQ(h_.callbacks.testBadBlocks, c.bad);
    EXPECT_EQ(h_.callbacks.testMessage, "");
    // The log is written behind the command.
    EXPECT_TRUE(testing_support::waitUntil([&] { return log().find(c.log) != std::string::npos; }))
        << c.log;
  }
  EXPECT_EQ(readFile(loop.image()), before);
}

TEST_F(DriveCommands, TargetsThatMustNotBeUsedAreRefused) {
  // A plain file added as a source, and a read-only drive.
  const fs::path file = h_.dir / "plain.img";
  ASSERT_TRUE(makeImage(file, 4 << 20, static_cast<unsigned char>(kFill)));
  LoopDevice readOnly;
  auto roDisk = attach(readOnly, "ro.img", 8 << 20, "-r");
  ASSERT_TRUE(roDisk);
  h_.callbacks.keepDevice = readOnly.path();
  const auto fileDisk = h_.addFile(file);
  ASSERT_TRUE(fileDisk);
  roDisk = drive(readOnly.path());
  ASSERT_TRUE(roDisk);
  const std::string fileBefore = readFile(file);

  EXPECT_EQ(format(*fileDisk, true, TL::kFormatFat32, "NO", true), -15);
  EXPECT_EQ(h_.callbacks.formatMessage, "The target is not a whole drive.");
  EXPECT_EQ(test(*fileDisk), -15);
  EXPECT_EQ(h_.callbacks.testMessage, "The target is not a whole drive.");
  EXPECT_EQ(readFile(file), fileBefore);

  EXPECT_EQ(format(*roDisk, true, TL::kFormatFat32, "NO", true), -15);
  EXPECT_EQ(h_.callbacks.formatMessage, "The drive is read only.");
  EXPECT_EQ(test(*roDisk), 0);  // reading is fine

  TL::Disk unknown;
  EXPECT_EQ(format(unknown, true, TL::kFormatFat32, "NO", false), -7);
  EXPECT_EQ(test(unknown), -7);
}

TEST_F(DriveCommands, TheDriveOfARunningScanIsRefused) {
  LoopDevice loop;
  const auto disk = attach(loop, "drive.img");
  ASSERT_TRUE(disk);
  Media* media = media_with_id(disk->mediaId());
  ASSERT_TRUE(media);
  EXPECT_EQ(TL::driveTargetRefusal(media, h_.tl()->workspace(), TL::DriveUse::kWrite, true), "");
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, h_.tl()->workspace());
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->state, SCAN_STATE_RUNNING);
  for (const TL::DriveUse use : {TL::DriveUse::kRead, TL::DriveUse::kWrite})
    EXPECT_EQ(TL::driveTargetRefusal(media, h_.tl()->workspace(), use, false),
              "The drive is the source of a running scan.");
  // The overwriting tools outside the engine's commands ask by device path.
  EXPECT_TRUE(TL::driveReadByRunningScan(loop.path()));
  EXPECT_FALSE(TL::driveReadByRunningScan(""));
  const std::string before = readFile(loop.image());
  TL::EraseOptions erase;
  erase.pattern = "X";
  erase.inUse = TL::driveReadByRunningScan;
  NV::Disk target;
  target.setDevicePath(loop.path());
  EXPECT_EQ(TL::erase_drive(target, erase).status, TL::OverwriteStatus::kInUse);
  EXPECT_EQ(readFile(loop.image()), before);
  scan->state = SCAN_STATE_STOPPED;
  EXPECT_FALSE(TL::driveReadByRunningScan(loop.path()));
  EXPECT_EQ(TL::driveTargetRefusal(media, h_.tl()->workspace(), TL::DriveUse::kWrite, true), "");
  scx_delete(&scan);
}

// A partition is read through its drive: a scan of the drive makes each of its partitions
// the source of a running scan too, and the sector numbering refuses to write one.
TEST_F(DriveCommands, APartitionOfTheDriveOfARunningScanIsRefused) {
  if (!testing_support::haveProgram("sfdisk")) GTEST_SKIP() << "sfdisk is not installed";
  const fs::path image = this->image("parted.img");
  ASSERT_TRUE(makeImage(image, kDriveSize, static_cast<unsigned char>(kFill)));
  ASSERT_EQ(runCommand("printf 'label: dos\\nstart=2048, size=16384, type=83\\n' | sfdisk -q '" + image.string() +
                       "' >/dev/null 2>&1"),
            0);
  LoopDevice loop;
  ASSERT_TRUE(loop.attach(h_.dir, image, "-P"));
  if (!loop.waitForPartition(1)) GTEST_SKIP() << "the kernel lists no partitions here";
  h_.callbacks.keepDevice = loop.path();
  const auto disk = drive(loop.path());
  ASSERT_TRUE(disk);
  Media* media = media_with_id(disk->mediaId());
  ASSERT_TRUE(media);
  EXPECT_FALSE(TL::driveReadByRunningScan(loop.partition(1)));
  ScanContext* scan = scx_new(SCAN_TYPE_QUICK, media, h_.tl()->workspace());
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->state, SCAN_STATE_RUNNING);
  EXPECT_TRUE(TL::driveReadByRunningScan(loop.partition(1)));
  const std::string before = readFile(image);
  TL::NumberingOptions numbering;
  numbering.inUse = TL::driveReadByRunningScan;
  NV::Disk target;
  target.setDevicePath(loop.partition(1));
  EXPECT_EQ(TL::number_sectors(target, numbering).status, TL::OverwriteStatus::kInUse);
  EXPECT_EQ(readFile(image), before);
  scan->state = SCAN_STATE_STOPPED;
  EXPECT_FALSE(TL::driveReadByRunningScan(loop.partition(1)));
  scx_delete(&scan);
}

TEST_F(DriveCommands, MountedDrivesAreTakenOfflineUnlessBusyOrHoldingTheWorkspace) {
  const fs::path image = this->image("drive.img");
  ASSERT_TRUE(makeImage(image, kDriveSize));
  ASSERT_EQ(runCommand("mkfs.vfat -F 32 -n MOUNTED '" + image.string() + "' >/dev/null 2>&1"), 0);
  LoopDevice loop(h_.dir, image);
  ASSERT_FALSE(loop.path().empty());
  const std::string mountPoint = (h_.dir / "mnt").string();
  if (!loop.mount(loop.path(), mountPoint, "vfat")) GTEST_SKIP() << "can't mount FAT here";
  h_.callbacks.keepDevice = loop.path();
  const auto disk = drive(loop.path());
  ASSERT_TRUE(disk);

  // The workspace on it: neither command takes the drive away from under it.
  ASSERT_EQ(h_.engine->SetWorkspace(norvale::u8string(mountPoint.c_str())), 0);
  EXPECT_EQ(format(*disk, true, TL::kFormatExfat, "WS", true), -15);
  EXPECT_EQ(h_.callbacks.formatMessage, "The drive holds the workspace.");
  EXPECT_EQ(test(*disk), -15);
  EXPECT_EQ(h_.callbacks.testMessage, "The drive holds the workspace.");
  EXPECT_TRUE(mounted(mountPoint));
  ASSERT_EQ(h_.engine->SetWorkspace(norvale::u8string((h_.dir / "base").string().c_str())), 0);

  // A file open on the volume keeps it busy: it can't be unmounted, nothing is written.
  {
    const int busy = ::open((mountPoint + "/busy").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(busy, 0);
    runCommand("sync");
    const std::string bytes = readFile(loop.image());
    EXPECT_EQ(format(*disk, true, TL::kFormatExfat, "BUSY", true), -41);
    EXPECT_EQ(test(*disk), -41);
    EXPECT_TRUE(mounted(mountPoint));
    EXPECT_EQ(readFile(loop.image()), bytes);
    ::close(busy);
  }

  // Otherwise the drive is unmounted first and then formatted.
  EXPECT_EQ(format(*disk, false, TL::kFormatExfat, "AFTER", true), 0);
  EXPECT_FALSE(mounted(mountPoint));
  EXPECT_EQ(probe(TL::partitionDevicePath(loop.path(), 1), "LABEL"), "AFTER");
}

}  // namespace
