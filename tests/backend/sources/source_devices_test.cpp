#include "backend/sources/source_devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backend/media/raid_set.h"
#include "backend/sources/engine_disk.h"
#include "backend/sources/platform/linux/source_devices_linux.h"
#include "tests/support/faulty_fuse.h"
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

// A file as a source names what it reads.
MediaFileIdentity fileOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return MediaFileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), path.string()};
}

// A mount-table line for a test: the file system of device mounted at folder.
NV::platform::MountEntry mountOf(dev_t device, const fs::path& folder, const std::string& type = "ext4",
                                 const std::string& source = "fake", const std::string& superOptions = "rw") {
  NV::platform::MountEntry entry;
  entry.major = ::major(device);
  entry.minor = ::minor(device);
  entry.root = "/";
  entry.mountPoint = folder.string();
  entry.fsType = type;
  entry.source = source;
  entry.superOptions = superOptions;
  return entry;
}

// What a source reads and where a folder's writes go, followed down through a fake sysfs
// tree: device-mapper and md devices through their members to the disks of their partitions,
// a loop device whose image is another loop device's node, two loop devices on one image.
// The walk needs no such devices in the kernel (this one has no device-mapper or md).
TEST(SourceDevices, WritesAreFollowedDownToWhatTheSourceReads) {
  TempDir dir;
  FakeSysfs sys(dir / "sys");
  const dev_t sda = ::makedev(120, 0), sda1 = ::makedev(120, 1), sda2 = ::makedev(120, 2);
  const dev_t sdb = ::makedev(120, 16), sdb1 = ::makedev(120, 17), sdc = ::makedev(120, 32);
  const dev_t md0 = ::makedev(121, 0), dm1 = ::makedev(121, 1);
  const dev_t loop0 = ::makedev(122, 0), loop1 = ::makedev(122, 16), loop2 = ::makedev(122, 32);
  sys.add("sda", sda);
  sys.add("sda/sda1", sda1, true);
  sys.add("sda/sda2", sda2, true);
  sys.add("sdb", sdb);
  sys.add("sdb/sdb1", sdb1, true);
  sys.add("sdc", sdc);
  sys.add("md0", md0);  // a mirror over a partition of each of two disks
  sys.addMember("md0", "sda/sda1");
  sys.addMember("md0", "sdb/sdb1");
  sys.add("dm-1", dm1);  // a logical volume on the other partition of the first disk
  sys.addMember("dm-1", "sda/sda2");
  // loop0 and loop2 read one image; loop1 reads loop0, by a node of loop0's numbers.
  writeFile(dir / "image", "");
  ASSERT_EQ(runCommand("mknod '" + (dir / "loop0-node").string() + "' b 122 0"), 0);
  sys.add("loop0", loop0);
  sys.addBackingFile("loop0", dir / "image");
  sys.add("loop1", loop1);
  sys.addBackingFile("loop1", dir / "loop0-node");
  sys.add("loop2", loop2);
  sys.addBackingFile("loop2", dir / "image");
  struct stat image {};
  ASSERT_EQ(::stat((dir / "image").c_str(), &image), 0);

  // One folder for the file system of each device, as a mount table lists them.
  std::vector<NV::platform::MountEntry> mounts;
  const auto on = [&](const char* name, dev_t device) {
    fs::create_directories(dir / name);
    mounts.push_back(mountOf(device, dir / name));
    return (dir / name).string();
  };
  const std::string onMirror = on("md0", md0), onVolume = on("dm-1", dm1), onOther = on("sdc", sdc);
  const std::string onStacked = on("loop1", loop1), onSecond = on("loop2", loop2);

  using Files = std::vector<std::pair<dev_t, ino_t>>;
  const auto readsOf = [&](dev_t device, std::set<dev_t>* disks, Files* files) {
    TL::platform::readsBeneath(sys.root(), device, disks, files);
  };
  {
    std::set<dev_t> disks;
    Files files;
    readsOf(md0, &disks, &files);
    EXPECT_EQ(disks, (std::set<dev_t>{md0, sda, sdb}));
    disks.clear();
    readsOf(loop1, &disks, &files);
    EXPECT_EQ(disks, (std::set<dev_t>{loop1, loop0}));
    EXPECT_EQ(files, (Files{{image.st_dev, image.st_ino}}));
  }

  struct Case {
    const char* what;
    dev_t source;  // a device read, or 0 for the image file alone
    std::string folder;
    bool reached;
  } cases[] = {
      {"a mirror's folder, the source a volume on its member's disk", dm1, onMirror, true},
      {"a volume's folder, the source a mirror over its disk", md0, onVolume, true},
      {"a mirror's member disk as the source", sdb, onMirror, true},
      {"another disk's folder, the source a mirror", md0, onOther, false},
      {"a loop device on the scanned loop device", loop0, onStacked, true},
      {"the loop device beneath the scanned stacked one", loop1, onSecond, true},
      {"a second loop device on the scanned one's image", loop2, onStacked, true},
      {"a loop device stacked on a loop device of the scanned image", 0, onStacked, true},
      {"a second loop device on the scanned image", 0, onSecond, true},
      {"another disk's folder, the source the image", 0, onOther, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::set<dev_t> disks;
    Files files;
    if (c.source != 0)
      readsOf(c.source, &disks, &files);
    else
      files.push_back({image.st_dev, image.st_ino});
    EXPECT_EQ(TL::platform::writesReach(sys.root(), mounts, c.folder, disks, files), c.reached);
  }
}

// The files an overlay mount serves and where its writes go, from its options as the mount
// table gives them (a folder name's blank and comma escaped by the kernel, a colon kept by a
// backslash, itself escaped by the kernel).
TEST(SourceDevices, AnOverlayServesItsUpperThenLowerFilesAndWritesItsUpperFolder) {
  TempDir dir;
  const fs::path upper = dir / "upper", first = dir / "l,1 x", second = dir / "l:2", merged = dir / "merged";
  for (const fs::path& folder : {upper, first, second, merged, dir / "bound"}) fs::create_directories(folder);
  writeFile(upper / "a", "");
  writeFile(first / "a", "");
  writeFile(first / "b", "");
  fs::create_directories(second / "sub");
  writeFile(second / "sub" / "c", "");
  const std::string escapedFirst = (dir / "l\\0541\\040x").string(), keptSecond = (dir / "l\\134:2").string();
  NV::platform::MountEntry overlay = mountOf(::makedev(0, 99), merged, "overlay", "overlay",
                                             "rw,lowerdir=" + escapedFirst + ":" + keptSecond + ",upperdir=" +
                                                 upper.string() + ",workdir=" + (dir / "work").string());
  // A bind mount of one of the overlay's folders.
  NV::platform::MountEntry bound = overlay;
  bound.mountPoint = (dir / "bound").string();
  bound.root = "/sub";
  NV::platform::MountEntry readOnly = mountOf(::makedev(0, 98), dir / "ro", "overlay", "overlay",
                                              "ro,lowerdir=" + first.string());
  const std::vector<NV::platform::MountEntry> mounts{overlay, bound, readOnly};

  using Paths = std::vector<std::string>;
  const struct {
    fs::path path;
    Paths served;
  } cases[] = {
      {merged / "a", {(upper / "a").string()}},
      {merged / "b", {(first / "b").string()}},
      {merged / "sub" / "c", {(second / "sub" / "c").string()}},
      {dir / "bound" / "c", {(second / "sub" / "c").string()}},
      {merged / "none", {}},
      {dir / "upper" / "a", {}},  // not in an overlay mount
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(TL::platform::overlayFilesOf(mounts, c.path.string()), c.served);
  }
  EXPECT_EQ(TL::platform::overlayUpperOf(mounts, (merged / "out").string()), (upper / "out").string());
  EXPECT_EQ(TL::platform::overlayUpperOf(mounts, (dir / "bound" / "out").string()), (upper / "sub" / "out").string());
  EXPECT_EQ(TL::platform::overlayUpperOf(mounts, (dir / "ro" / "out").string()), "");
  EXPECT_EQ(TL::platform::overlayUpperOf(mounts, (dir / "other").string()), "");
}

// The whole check on real layers: loop devices stacked on loop devices, two loop devices on
// one image, an overlay serving the scanned image from its lower folder, an overlay writing
// to an upper folder on the scanned drive; and no refusal where writing leaves the source
// alone (beside the scanned image, in the file system holding it).
TEST(SourceDevices, AFolderOnAnyLayerOverTheSourceIsOnIt) {
  const std::string why = testing_support::loopUnavailable({"mkfs.ext4"});
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const auto ext4 = [](const std::string& device) {
    return runCommand("mkfs.ext4 -q -F '" + device + "' >/dev/null 2>&1") == 0;
  };
  // Torn down in reverse: the overlays first, then each loop device (with what it mounted)
  // before the one it reads and the volume holding its image.
  TempDir holderDir;
  LoopDevice holder, first, stacked, second, lowerLoop;
  struct Unmount {
    std::vector<std::string> points;
    ~Unmount() {
      for (auto it = points.rbegin(); it != points.rend(); ++it) runCommand("umount '" + *it + "' 2>/dev/null");
    }
  } unmount;
  const auto overlay = [&](const fs::path& lower, const fs::path& upper, const fs::path& at) {
    for (const fs::path& folder : {lower, upper, upper.parent_path() / "work", at}) fs::create_directories(folder);
    const bool mounted = runCommand("mount -t overlay overlay -o 'lowerdir=" + lower.string() + ",upperdir=" +
                                    upper.string() + ",workdir=" + (upper.parent_path() / "work").string() + "' '" +
                                    at.string() + "'") == 0;
    if (mounted) unmount.points.push_back(at.string());
    return mounted;
  };

  // A volume holding images (its own image on a loop device), and on it the scanned image,
  // with a loop device on it, one stacked on that, and a second one.
  ASSERT_TRUE(holder.attach(holderDir, 64ull << 20, false));
  ASSERT_TRUE(ext4(holder.path()));
  ASSERT_TRUE(holder.mount(holder.path(), (dir / "holder").string(), "ext4"));
  const fs::path image = dir / "holder" / "scanned.img";
  ASSERT_TRUE(testing_support::makeImage(image, 8ull << 20));
  ASSERT_TRUE(ext4(image.string()));
  ASSERT_TRUE(first.attach(dir, image));
  ASSERT_TRUE(stacked.attachOn(first));
  ASSERT_TRUE(second.attach(dir, image));
  ASSERT_TRUE(stacked.mount(stacked.path(), (dir / "stacked").string(), "ext4"));

  // An overlay whose lower folder holds an image, mounted through a loop device on the lower
  // file; an overlay writing into a folder of the scanned image's volume.
  fs::create_directories(dir / "lower");
  ASSERT_TRUE(testing_support::makeImage(dir / "lower" / "x.img", 8ull << 20));
  ASSERT_TRUE(ext4((dir / "lower" / "x.img").string()));
  ASSERT_TRUE(overlay(dir / "lower", dir / "ov" / "upper", dir / "merged"));
  ASSERT_TRUE(lowerLoop.attach(dir, dir / "lower" / "x.img"));
  ASSERT_TRUE(lowerLoop.mount(lowerLoop.path(), (dir / "lowerfs").string(), "ext4"));
  ASSERT_TRUE(overlay(dir / "ovlower", dir / "stacked" / "upper", dir / "writes-there"));
  fs::create_directories(dir / "holder" / "beside");

  struct Case {
    const char* what;
    fs::path folder;
    SourceReads source;
    bool on;
  } cases[] = {
      {"a loop device stacked on a loop device of the scanned image", dir / "stacked" / "out", {{}, {fileOf(image)}}, true},
      {"the same, the scanned device the lower loop device", dir / "stacked" / "out", {{first.path()}, {}}, true},
      {"a second loop device on the scanned device's image", dir / "stacked" / "out", {{second.path()}, {}}, true},
      {"the scanned overlay file's lower file on a loop device", dir / "lowerfs" / "out",
       {{}, {fileOf(dir / "merged" / "x.img")}}, true},
      {"an overlay whose upper folder lies on the scanned stacked device", dir / "writes-there" / "out",
       {{stacked.path()}, {}}, true},
      {"beside the scanned image, in the volume holding it", dir / "holder" / "beside", {{first.path()}, {fileOf(image)}},
       false},
      {"the volume holding the scanned image, the image a device of it read", dir / "holder" / "beside",
       {{stacked.path()}, {}}, false},
      {"the overlay's own folder, the source another image", dir / "merged", {{}, {fileOf(image)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(folder_on_source_reads(c.folder.string(), c.source), c.on);
  }
}

// A scanned image served by a FUSE program (which names no file as the mount's source): what
// it reads from cannot be followed, but a file system mounted straight from the served file
// is found by the file's device and inode.
TEST(SourceDevices, AFileServedByAFuseProgramIsComparedByItsDeviceAndInode) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = testing_support::loopUnavailable({"mkntfs", "ntfs-3g"}); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path image = dir / "served.img", other = dir / "other.img";
  ASSERT_TRUE(testing_support::makeImage(image, 16ull << 20));
  ASSERT_TRUE(testing_support::makeImage(other, 1ull << 20));
  ASSERT_EQ(runCommand("mkntfs -q -F -f '" + image.string() + "' >/dev/null 2>&1"), 0);
  testing_support::FaultyFuse fuse(dir.path() / "serve", image, {});
  ASSERT_TRUE(fuse.ready());
  fs::create_directories(dir / "mounted");
  ASSERT_EQ(runCommand("ntfs-3g -o ro '" + fuse.file() + "' '" + (dir / "mounted").string() + "'"), 0);
  struct Unmount {
    fs::path folder;
    ~Unmount() { runCommand("umount '" + folder.string() + "'"); }
  } unmount{dir / "mounted"};
  EXPECT_TRUE(folder_on_source_reads((dir / "mounted" / "out").string(), {{}, {fileOf(fuse.file())}}));
  EXPECT_FALSE(folder_on_source_reads((dir / "mounted" / "out").string(), {{}, {fileOf(other)}}));
}

// A file system on a device-mapper or md device built over the scanned loop device is on the
// source. Kernels without device-mapper or md (as in some virtual machines) skip this, saying
// so; the walk through members is also tested on a fake sysfs tree above.
TEST(SourceDevices, AMappedOrMdDeviceOverTheSourceIsOnIt) {
  if (const std::string why = testing_support::loopUnavailable({"mkfs.ext4"}); !why.empty()) GTEST_SKIP() << why;
  const bool mapper = ::access("/dev/mapper/control", R_OK | W_OK) == 0 && testing_support::haveProgram("dmsetup");
  const bool md = ::access("/proc/mdstat", R_OK) == 0 && testing_support::haveProgram("mdadm");
  if (!mapper && !md)
    GTEST_SKIP() << "this kernel has neither device-mapper (/dev/mapper/control) nor md (/proc/mdstat), or dmsetup "
                    "and mdadm are missing; the walk through members is tested on a fake sysfs tree";
  const std::string name = "tessaril-test-" + std::to_string(::getpid());
  const struct {
    const char* what;
    bool available;
    std::string device;  // the device made over the loop device
    std::string remove;  // takes it down again
  } cases[] = {
      {"a device-mapper linear device", mapper, "/dev/mapper/" + name, "dmsetup remove " + name},
      {"an md device built over it", md, "/dev/md/" + name, "mdadm --stop /dev/md/" + name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.available) continue;
    TempDir dir;
    LoopDevice source;
    ASSERT_TRUE(source.attach(dir, 32ull << 20, false));
    const std::string make =
        c.device.rfind("/dev/mapper/", 0) == 0
            ? "echo \"0 $(blockdev --getsz " + source.path() + ") linear " + source.path() + " 0\" | dmsetup create " + name
            : "mdadm --build /dev/md/" + name + " --level=linear --force --raid-devices=1 " + source.path();
    ASSERT_EQ(runCommand(make + " >/dev/null 2>&1"), 0);
    struct Remove {
      std::string command, folder;
      ~Remove() {
        if (!folder.empty()) runCommand("umount '" + folder + "' 2>/dev/null");
        runCommand(command + " >/dev/null 2>&1");
      }
    } remove{c.remove, ""};
    ASSERT_TRUE(testing_support::waitForPath(c.device));
    ASSERT_EQ(runCommand("mkfs.ext4 -q -F " + c.device + " >/dev/null 2>&1"), 0);
    fs::create_directories(dir / "mounted");
    ASSERT_EQ(runCommand("mount '" + c.device + "' '" + (dir / "mounted").string() + "'"), 0);
    remove.folder = (dir / "mounted").string();
    EXPECT_TRUE(folder_on_source_reads((dir / "mounted").string(), {{source.path()}, {}}));
    EXPECT_TRUE(folder_on_source((dir / "mounted").string(), {source.path()}));
  }
}

}  // namespace
