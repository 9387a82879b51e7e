#include "backend/sources/source_devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backend/media/raid_set.h"
#include "backend/sources/engine_disk.h"
#include "backend/sources/platform/linux/source_devices_linux.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LoopDevice;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::writeFile;

// A sysfs tree of block devices as the kernel lays it out: every device a folder under
// "devices" with its "dev" numbers (a partition inside its disk's folder, with a "partition"
// file), linked from "dev/block/MAJOR:MINOR"; stacked devices list their members under
// "slaves", loop devices their image under "loop/backing_file". Device numbers of the local
// and experimental range, which no real device here uses.
class FakeSysfs {
public:
  explicit FakeSysfs(const fs::path& root) : root_(root) {}

  // Adds a device at "devices/<path>".
  fs::path add(const std::string& path, dev_t device, bool partition = false) {
    const fs::path folder = root_ / "devices" / path;
    fs::create_directories(folder);
    writeFile(folder / "dev", std::to_string(::major(device)) + ":" + std::to_string(::minor(device)) + "\n");
    if (partition) writeFile(folder / "partition", "1\n");
    fs::create_directories(root_ / "dev" / "block");
    fs::create_symlink(fs::path("../../devices") / path, root_ / "dev" / "block" / numbers(device));
    return folder;
  }
  void addMember(const std::string& upper, const std::string& member) {
    fs::create_directories(root_ / "devices" / upper / "slaves");
    fs::create_directory_symlink(root_ / "devices" / member,
                                 root_ / "devices" / upper / "slaves" / fs::path(member).filename());
  }
  void addBackingFile(const std::string& loop, const fs::path& image) {
    fs::create_directories(root_ / "devices" / loop / "loop");
    writeFile(root_ / "devices" / loop / "loop" / "backing_file", image.string() + "\n");
  }
  std::string root() const { return root_.string(); }

private:
  static std::string numbers(dev_t device) {
    return std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
  }
  fs::path root_;
};

TEST(SourceDevices, StackedDevicesAreFollowedDownToTheirDisks) {
  TempDir dir;
  FakeSysfs sys(dir / "sys");
  const dev_t diskA = ::makedev(120, 0), partA1 = ::makedev(120, 1), diskB = ::makedev(120, 16);
  const dev_t mapper = ::makedev(121, 0), loop = ::makedev(122, 0), looping = ::makedev(121, 5);
  sys.add("diskA", diskA);
  sys.add("diskA/diskA1", partA1, true);
  sys.add("diskB", diskB);
  sys.add("dm-0", mapper);
  sys.addMember("dm-0", "diskA/diskA1");
  // The loop device's image file lies in this test's folder, whose device the fake tree
  // places as a second partition of disk A.
  writeFile(dir / "image", "");
  struct stat image {};
  ASSERT_EQ(::stat((dir / "image").c_str(), &image), 0);
  sys.add("diskA/diskA2", image.st_dev, true);
  sys.add("loop0", loop);
  sys.addBackingFile("loop0", dir / "image");
  // Two devices that name each other as members: the walk must still end.
  sys.add("dm-5", looping);
  sys.add("dm-6", ::makedev(121, 6));
  sys.addMember("dm-5", "dm-6");
  sys.addMember("dm-6", "dm-5");

  EXPECT_EQ(TL::platform::wholeDisk(sys.root(), partA1), diskA);
  EXPECT_EQ(TL::platform::wholeDisk(sys.root(), diskB), diskB);
  EXPECT_EQ(TL::platform::wholeDisk(sys.root(), ::makedev(123, 9)), ::makedev(123, 9));  // not in sysfs

  struct Case {
    const char* what;
    dev_t device;
    std::set<dev_t> disks;
    bool on;
  } cases[] = {
      {"the disk itself", diskA, {diskA}, true},
      {"a partition of the disk", partA1, {diskA}, true},
      {"a mapped device over a partition of the disk", mapper, {diskA}, true},
      {"a loop device whose image lies on the disk", loop, {diskA}, true},
      {"a mapped device over another disk", mapper, {diskB}, false},
      {"devices that name each other", looping, {diskB}, false},
      {"no source disk", diskA, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TL::platform::deviceOnDisks(sys.root(), c.device, c.disks), c.on);
  }

  // The image files beneath a device, which writing changes what it reads: a loop device's
  // own, one under a mapped device, one under a partition of a loop device (its disk's).
  writeFile(dir / "image2", "");
  struct stat image2 {};
  ASSERT_EQ(::stat((dir / "image2").c_str(), &image2), 0);
  const dev_t loop1 = ::makedev(122, 16), loop1p1 = ::makedev(122, 17), mapped = ::makedev(121, 1);
  sys.add("loop1", loop1);
  sys.add("loop1/loop1p1", loop1p1, true);
  sys.addBackingFile("loop1", dir / "image2");
  sys.add("dm-1", mapped);
  sys.addMember("dm-1", "loop0");
  using Files = std::vector<std::pair<dev_t, ino_t>>;
  const Files first{{image.st_dev, image.st_ino}}, second{{image2.st_dev, image2.st_ino}};
  const struct {
    const char* what;
    dev_t device;
    Files files;
  } beneath[] = {
      {"a loop device", loop, first},
      {"a mapped device over a loop device", mapped, first},
      {"a partition of a loop device", loop1p1, second},
      {"a disk", diskA, {}},
      {"devices that name each other", looping, {}},
  };
  for (const auto& c : beneath) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TL::platform::filesBeneath(sys.root(), c.device), c.files);
  }
}

TEST(SourceDevices, ARaidSetReadsEveryMemberDevice) {
  auto set = std::make_shared<RaidSet>();
  std::strcpy(set->members[0].device, "/dev/loop7");
  std::strcpy(set->members[1].device, "/dev/loop8");
  set->member_count = 2;
  TL::Disk disk;
  disk.setRawPath("RAID one");
  disk.setRaidSet(set);
  EXPECT_EQ(source_devices_of(&disk), (std::vector<std::string>{"RAID one", "/dev/loop7", "/dev/loop8"}));
  set->member_count = 1000;  // a damaged count reads at most the eight slots
  EXPECT_EQ(source_devices_of(&disk).size(), 9u);
  EXPECT_TRUE(source_devices_of(nullptr).empty());
}

TEST(SourceDevices, FoldersOnTheSourceItsPartitionsAndDevicesStackedOnIt) {
  const std::string why = testing_support::loopUnavailable({"mkfs.ext4", "sfdisk"});
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;

  // The source: an ext4 disk without partitions, mounted.
  TempDir wholeDir;
  LoopDevice whole;
  ASSERT_TRUE(whole.attach(wholeDir, 32ull << 20, false));
  ASSERT_EQ(runCommand("mkfs.ext4 -q -F " + whole.path() + " >/dev/null 2>&1"), 0);
  ASSERT_TRUE(whole.mount(whole.path(), (dir / "whole").string(), "ext4"));
  fs::create_directories(dir / "whole" / "out");
  fs::create_symlink(dir / "whole" / "out", dir / "link");

  // A partitioned disk with one ext4 partition, mounted.
  TempDir partedDir;
  LoopDevice parted;
  ASSERT_TRUE(parted.attach(partedDir, 32ull << 20, true));
  ASSERT_EQ(runCommand("echo 'start=2048, type=83' | sfdisk -q " + parted.path() + " >/dev/null 2>&1"), 0);
  ASSERT_TRUE(parted.waitForPartition(1));
  ASSERT_EQ(runCommand("mkfs.ext4 -q -F " + parted.partition(1) + " >/dev/null 2>&1"), 0);
  ASSERT_TRUE(parted.mount(parted.partition(1), (dir / "part").string(), "ext4"));

  // A disk image stored on the source and mounted through a loop device of its own.
  ASSERT_TRUE(testing_support::makeImage(dir / "whole" / "inner.img", 8ull << 20));
  LoopDevice stacked;
  ASSERT_TRUE(stacked.attach(dir, dir / "whole" / "inner.img"));
  ASSERT_EQ(runCommand("mkfs.ext4 -q -F " + stacked.path() + " >/dev/null 2>&1"), 0);
  ASSERT_TRUE(stacked.mount(stacked.path(), (dir / "stacked").string(), "ext4"));

  // A file system on no block device.
  fs::create_directories(dir / "tmpfs");
  ASSERT_EQ(runCommand("mount -t tmpfs -o size=1m tmpfs '" + (dir / "tmpfs").string() + "'"), 0);
  struct Unmount {
    fs::path folder;
    ~Unmount() { runCommand("umount '" + folder.string() + "'"); }
  } unmount{dir / "tmpfs"};

  struct Case {
    const char* what;
    fs::path folder;
    std::vector<std::string> source;
    bool on;
  } cases[] = {
      {"the source's own device", dir / "whole" / "out", {whole.path()}, true},
      {"the mount point itself", dir / "whole", {whole.path()}, true},
      {"a link into the source, resolved first", dir / "link", {whole.path()}, true},
      {"a partition of the source", dir / "part", {parted.path()}, true},
      {"the partition's node given as the source", dir / "part", {parted.partition(1)}, true},
      {"a RAID set with the source as its second member", dir / "part", {"/dev/null", parted.path()}, true},
      {"a disk image stored on the source", dir / "stacked", {whole.path()}, true},
      {"another disk than the source", dir / "part", {whole.path()}, false},
      {"a file system on no block device", dir / "tmpfs", {whole.path()}, false},
      {"a source that is a plain file", dir / "whole", {(dir / "whole" / "inner.img").string()}, false},
      {"a missing folder", dir / "whole" / "gone", {whole.path()}, false},
      {"no source", dir / "whole", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(folder_on_source(c.folder.string(), c.source), c.on);
  }
}

}  // namespace
