#include "backend/media/disks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/media/platform/linux/disks_linux.h"
#include "backend/media/platform/linux/volumes_linux.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

using NV::Disk;
using namespace NV::platform;
using testing_support::LoopDevice;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TempDir;

// A copy of the sysfs folders of a machine with a SATA SSD, a USB stick, an NVMe drive, an
// SD card, a RAM disk, a RAID set, loop devices, optical drives, a virtio disk and a SCSI
// disk with damaged identity (tests/backend/media/data/sysfs).
std::string fakeSysfs() {
  return (testing_support::sourceDir() / "tests/backend/media/data/sysfs").string();
}

// The fake tree with its nodes left alone: everything comes from sysfs.
DiskSources fakeSources() { return DiskSources{fakeSysfs(), ""}; }

MountEntry mountOf(uint32_t major, uint32_t minor, const std::string& point,
                   const std::string& type = "ext4") {
  MountEntry entry;
  entry.major = major;
  entry.minor = minor;
  entry.root = "/";
  entry.mountPoint = point;
  entry.options = "rw";
  entry.fsType = type;
  entry.source = "/dev/fake";
  entry.superOptions = "rw";
  return entry;
}

struct Expected {
  const char* name;
  uint32_t bus;
  uint64_t size;
  uint32_t blockSize;
  const char* vendor;
  const char* product;
  const char* serial;
  const char* description;
  bool removable;
  bool readOnly;
  bool ejectable;
  bool mounted;
  const char* icon;
};

TEST(PlatformDisks, FakeSysfsGivesEveryBusWithCleanIdentity) {
  // sda1 and md0 mounted; nothing of sdb.
  const std::vector<MountEntry> mounts = {mountOf(8, 1, "/boot/efi", "vfat"),
                                          mountOf(9, 0, "/srv")};
  const std::vector<Expected> expected = {
      // A loop device goes by its image's file name.
      {"loop2", Disk::kBusVirtual, 2048ull * 512, 512, "", "", "", "a.img", false, false,
       false, false, "drive-harddisk"},
      {"loop12", Disk::kBusVirtual, 204800ull * 512, 512, "", "", "", "backup disk.img", false,
       false, false, false, "drive-harddisk"},
      {"md0", Disk::kBusRaid, 4000000ull * 512, 512, "", "", "", "md0", false, false, false, true,
       "drive-multidisk"},
      {"mmcblk0", Disk::kBusSd, 62333952ull * 512, 512, "", "SC32G", "0x1a2b3c4d", "SC32G", false,
       false, false, false, "media-flash"},
      {"nvme0n1", Disk::kBusNvme, 1953525168ull * 512, 4096, "", "Samsung SSD 970 EVO Plus 1TB",
       "S4EWNX0R123456K", "Samsung SSD 970 EVO Plus 1TB", false, false, false, false,
       "drive-harddisk"},
      {"ram0", Disk::kBusRamDrive, 64ull << 20, 512, "", "", "", "ram0", false, false, false,
       false, "drive-harddisk"},
      {"sda", Disk::kBusSata, 1953525168ull * 512, 512, "", "Samsung SSD 860 EVO 1TB",
       "S3Z9NB0K123456A", "Samsung SSD 860 EVO 1TB", false, false, false, true,
       "drive-harddisk"},
      {"sdb", Disk::kBusUsb, 31266816ull * 512, 512, "SanDisk", "Cruzer Blade",
       "4C530001230905117390", "SanDisk Cruzer Blade", true, false, false, false,
       "drive-removable-media"},
      // Garbage identity: NULs, a control byte, invalid UTF-8, a serial page longer than
      // its data.
      {"sdc", Disk::kBusScsi, 1000ull * 512, 512, "", "Bad Disk?", "", "Bad Disk?", false, false,
       false, false, "drive-harddisk"},
      {"sr1", Disk::kBusSata, 1400000ull * 512, 2048, "HL-DT-ST", "DVDRAM GH24NSD1", "",
       "HL-DT-ST DVDRAM GH24NSD1", true, false, true, false, "drive-optical"},
      {"vdb", Disk::kBusVirtual, 2097152ull * 512, 512, "", "", "vol-0001", "vdb", false, true,
       false, false, "drive-harddisk"},
  };

  // Left out: zram0, loop7 and sr0 (no medium), nvme1c1n1 (hidden path of a multipath
  // namespace), nbd0 (a size beyond 64 bits).
  const std::vector<Disk> disks = enumerateDisks(fakeSources(), mounts);
  std::vector<std::string> names;
  for (const Disk& disk : disks) names.push_back(disk.deviceName());
  std::vector<std::string> expectedNames;
  for (const Expected& e : expected) expectedNames.push_back(e.name);
  ASSERT_EQ(names, expectedNames);

  for (size_t i = 0; i < disks.size(); ++i) {
    const Disk& disk = disks[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(disk.devicePath(), std::string("/dev/") + e.name);
    EXPECT_EQ(disk.busType(), e.bus);
    EXPECT_EQ(disk.size(), e.size);
    EXPECT_EQ(disk.blockSize(), e.blockSize);
    EXPECT_EQ(disk.vendor(), e.vendor);
    EXPECT_EQ(disk.product(), e.product);
    EXPECT_EQ(disk.serialNumber(), e.serial);
    EXPECT_EQ(disk.description(), e.description);
    EXPECT_EQ(disk.isRemovable(), e.removable);
    EXPECT_EQ(disk.isReadOnly(), e.readOnly);
    EXPECT_EQ(disk.isEjectable(), e.ejectable);
    EXPECT_EQ(disk.isMounted(), e.mounted);
    const auto icons = disk.icons();
    ASSERT_TRUE(icons.first && icons.second);
    EXPECT_EQ(icons.first->name, e.icon);
    EXPECT_EQ(icons.second->name, e.icon);
    EXPECT_LT(icons.first->size, icons.second->size);
    EXPECT_TRUE(disk.mediaClass().empty());
  }

  // Partitions are listed as children, each a block device of its own with the drive's
  // sector size and its own mounted flag (sda1 holds /boot/efi; sda2 and sdb1 nothing).
  const std::map<std::string, std::vector<std::pair<std::string, uint64_t>>> partitions = {
      {"sda", {{"sda1", 1048576ull * 512}, {"sda2", 1952474511ull * 512}}}, {"sdb", {{"sdb1", 31264768ull * 512}}}};
  for (const Disk& disk : disks) {
    SCOPED_TRACE(disk.deviceName());
    const auto found = partitions.find(disk.deviceName());
    const auto& want = found == partitions.end() ? std::vector<std::pair<std::string, uint64_t>>{} : found->second;
    const std::vector<Disk> children = disk.children();
    ASSERT_EQ(children.size(), want.size());
    for (size_t i = 0; i < children.size(); ++i) {
      const Disk& child = children[i];
      EXPECT_EQ(child.deviceName(), want[i].first);
      EXPECT_EQ(child.devicePath(), "/dev/" + want[i].first);
      EXPECT_EQ(child.description(), want[i].first);
      EXPECT_EQ(child.size(), want[i].second);
      EXPECT_EQ(child.blockSize(), disk.blockSize());
      EXPECT_EQ(child.busType(), disk.busType());
      EXPECT_EQ(child.isReadOnly(), disk.isReadOnly());
      EXPECT_EQ(child.isMounted(), want[i].first == "sda1");
      EXPECT_TRUE(child.children().empty());
    }
  }
}

TEST(PlatformDisks, BusFromTheDevicePath) {
  const struct {
    const char* path;
    const char* name;
    uint32_t bus;
  } cases[] = {
      {"pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda", Disk::kBusSata},
      // A SATA disk in a USB enclosure is a USB disk.
      {"pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "sdb",
       Disk::kBusUsb},
      {"pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "nvme0n1", Disk::kBusNvme},
      {"virtual/nvme-subsystem/nvme-subsys0/nvme0n1", "nvme0n1", Disk::kBusNvme},
      {"pci0000:00/0000:00:1e.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", "mmcblk0", Disk::kBusSd},
      {"platform/fe320000.mmc/mmc1/mmc1:0001/block/mmcblk1", "mmcblk1", Disk::kBusSd},
      {"pci0000:00/0000:00:02.0/virtio1/block/vda", "vda", Disk::kBusVirtual},
      // SCSI behind virtio is virtual too.
      {"pci0000:00/0000:00:03.0/virtio2/host0/target0:0:0/0:0:0:0/block/sda", "sda",
       Disk::kBusVirtual},
      {"vbd-51712/block/xvda", "xvda", Disk::kBusVirtual},
      {"pci0000:00/0000:00:1c.0/0000:02:00.0/fw1/fw1.0/host5/target5:0:0/5:0:0:0/block/sdc",
       "sdc", Disk::kBusFireWire},
      {"pci0000:00/0000:00:01.0/0000:01:00.0/host0/port-0:0/end_device-0:0/target0:0:0/"
       "0:0:0:0/block/sdb",
       "sdb", Disk::kBusSas},
      {"pci0000:00/0000:00:10.0/host3/target3:0:0/3:0:0:0/block/sdc", "sdc", Disk::kBusScsi},
      {"virtual/block/loop0", "loop0", Disk::kBusVirtual},
      {"virtual/block/md127", "md127", Disk::kBusRaid},
      {"virtual/block/zram0", "zram0", Disk::kBusRamDrive},
      {"virtual/block/ram3", "ram3", Disk::kBusRamDrive},
      {"virtual/block/dm-0", "dm-0", Disk::kBusUnknown},
      {"virtual/block/nbd0", "nbd0", Disk::kBusUnknown},
      {"", "", Disk::kBusUnknown},
      // Names that only look like a bus: "usb" needs its number, "ata" too.
      {"pci0000:00/usb/atapi/block/sdx", "sdx", Disk::kBusUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(busFromSysfsPath(c.path, c.name), c.bus) << c.path;
}

TEST(PlatformDisks, DescriptionFallsBackFromIdentityToFriendlyNameToAddress) {
  const struct {
    const char* vendor;
    const char* product;
    const char* friendly;
    const char* description;
  } cases[] = {
      {"Kingston", "DataTraveler 3.0", "Kingston USB Device", "Kingston DataTraveler 3.0"},
      {"  Kingston  ", "", "", "Kingston"},
      {"", "Cruzer Blade", "", "Cruzer Blade"},
      {"", "", " sdb ", "sdb"},
  };
  for (const auto& c : cases) {
    Disk disk;
    disk.setVendor(c.vendor);
    disk.setProduct(c.product);
    disk.setFriendlyName(c.friendly);
    EXPECT_EQ(disk.description(), c.description);
  }

  // Nothing to go by: the record's own address, so two copies read differently.
  const Disk first;
  const Disk copy = first;
  const std::string text = first.description();
  ASSERT_EQ(text.rfind("Disk 0x", 0), 0u) << text;
  EXPECT_GT(text.size(), 7u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 7), std::string::npos) << text;
  EXPECT_NE(first.description(), copy.description());
}

TEST(PlatformDisks, CopiesShareTheirIcons) {
  Disk disk;
  disk.setIcons(NV::makeIconPair("media-flash"));
  const Disk copy = disk;
  EXPECT_EQ(copy.icons().first.get(), disk.icons().first.get());
  EXPECT_EQ(copy.icons().second.get(), disk.icons().second.get());
}

TEST(PlatformDisks, DeviceTextsAreCleaned) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"  SanDisk  \n", "SanDisk"},
      {std::string("ATA\0\0\0\0\0", 8), "ATA"},
      {"Bad\x01" "Disk\x7f", "Bad Disk"},
      {"Caf\xc3\xa9 disk", "Caf\xc3\xa9 disk"},  // valid UTF-8 stays
      {"Half \xe2\x82", "Half ?"},               // a cut-off sequence is replaced
      {"\t\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.bytes), c.text) << c.bytes;
}

TEST(PlatformDisks, SerialOfAVpdPageIsBoundsChecked) {
  const auto page = [](std::string head, const std::string& data) { return head + data; };
  const struct {
    std::string bytes;
    const char* serial;
  } cases[] = {
      {page(std::string("\0\x80\0\x08", 4), "  WD-1234"), "WD-123"},  // length cuts the data
      {page(std::string("\0\x80\0\x06", 4), "WD-123"), "WD-123"},
      {page(std::string("\0\x80\0\x07", 4), "WD-123"), ""},  // one byte past the end
      {page(std::string("\0\x83\0\x06", 4), "WD-123"), ""},  // another page
      {page(std::string("\0\x80\0\x00", 4), ""), ""},
      {std::string("\0\x80\0", 3), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(serialFromVpdPage80(c.bytes), c.serial);
}

TEST(PlatformDisks, DeviceNameOfAPath) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/dev/sdb", "sdb"},     {"/dev/nvme0n1", "nvme0n1"}, {"/dev/", ""},
      {"/dev/../etc", ""},     {"/dev/mapper/x", ""},       {"/tmp/disk.img", ""},
      {"\\\\.\\PhysicalDrive0", ""}, {"", ""},                   {"/dev/..", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceNameOfPath(c.path), c.name) << c.path;
}

TEST(PlatformDisks, BlockDeviceInfoPlacesPartitionsOnTheirDisk) {
  const struct {
    uint32_t major, minor;
    bool found;
    const char* disk;
    bool partition;
    uint64_t start, size;
  } cases[] = {
      {8, 1, true, "sda", true, 2048ull * 512, 1048576ull * 512},
      {8, 17, true, "sdb", true, 2048ull * 512, 31264768ull * 512},
      {9, 0, true, "md0", false, 0, 4000000ull * 512},
      {8, 99, false, "", false, 0, 0},
  };
  for (const auto& c : cases) {
    BlockDeviceInfo info;
    ASSERT_EQ(blockDeviceInfo(fakeSysfs(), c.major, c.minor, &info), c.found) << c.minor;
    if (!c.found) continue;
    EXPECT_EQ(info.diskName, c.disk);
    EXPECT_EQ(info.partition, c.partition);
    EXPECT_EQ(info.start, c.start);
    EXPECT_EQ(info.size, c.size);
  }
}

// Taking a disk offline, with the unmount call recorded instead of made.
struct UnmountRecorder {
  std::vector<std::string> calls;
  std::map<std::string, int> errors;  // mount point -> errno it answers with
  UnmountFunction function() {
    return [this](const std::string& point) {
      calls.push_back(point);
      const auto it = errors.find(point);
      return it == errors.end() ? 0 : it->second;
    };
  }
};

TEST(PlatformDisks, OfflineUnmountsEveryMountOfTheDiskFromTheTop) {
  const std::vector<MountEntry> mounts = {
      mountOf(8, 17, "/media/u/STICK", "vfat"),
      mountOf(8, 1, "/boot/efi", "vfat"),       // another disk
      mountOf(8, 17, "/mnt/again", "vfat"),     // the same partition twice
      mountOf(8, 16, "/mnt/whole", "vfat"),     // the whole disk
      mountOf(8, 17, "/mnt/again/sub", "vfat"), // nested inside a mount of it
  };
  const OfflinePlan plan = planOffline(fakeSysfs(), "sdb", mounts);
  ASSERT_TRUE(plan.found);
  EXPECT_FALSE(plan.holdsRoot);
  const std::vector<std::string> order = {"/mnt/again/sub", "/mnt/whole", "/mnt/again",
                                          "/media/u/STICK"};
  EXPECT_EQ(plan.mountPoints, order);

  UnmountRecorder recorder;
  EXPECT_TRUE(unmountAll(plan, recorder.function()));
  EXPECT_EQ(recorder.calls, order);

  // A partition's own record covers only its mounts.
  EXPECT_EQ(planOffline(fakeSysfs(), "sda1", mounts).mountPoints,
            std::vector<std::string>{"/boot/efi"});
  EXPECT_FALSE(planOffline(fakeSysfs(), "sdz", mounts).found);
  EXPECT_FALSE(planOffline(fakeSysfs(), "../block/sda", mounts).found);
}

TEST(PlatformDisks, OfflineStopsAtABusyMountAndNeverTouchesTheSystemDisk) {
  const std::vector<MountEntry> mounts = {mountOf(8, 2, "/"), mountOf(8, 1, "/boot/efi", "vfat"),
                                          mountOf(8, 17, "/media/a"), mountOf(8, 17, "/media/b")};
  // The root file system is on sda2: /boot/efi must stay where it is.
  const OfflinePlan system = planOffline(fakeSysfs(), "sda", mounts);
  EXPECT_TRUE(system.holdsRoot);
  UnmountRecorder untouched;
  EXPECT_FALSE(unmountAll(system, untouched.function()));
  EXPECT_TRUE(untouched.calls.empty());

  const OfflinePlan stick = planOffline(fakeSysfs(), "sdb", mounts);
  const struct {
    int error;
    bool result;
    size_t calls;  // a busy mount is tried again a few times, then nothing after it
  } cases[] = {
      {0, true, 2},
      {EINVAL, true, 2},  // no longer mounted
      {EPERM, false, 1},
      {EBUSY, false, 5},
  };
  for (const auto& c : cases) {
    UnmountRecorder recorder;
    recorder.errors["/media/b"] = c.error;
    EXPECT_EQ(unmountAll(stick, recorder.function()), c.result) << c.error;
    EXPECT_EQ(recorder.calls.size(), c.calls) << c.error;
  }
}

TEST(PlatformDisks, ThisMachineListsItsVirtualDisk) {
  const std::string sys = "/sys/block/vda";
  if (!std::filesystem::exists(sys)) GTEST_SKIP() << "this machine has no virtio disk vda";
  const uint64_t sectors = std::stoull(readFile(sys + "/size"));
  const uint32_t logical =
      static_cast<uint32_t>(std::stoul(readFile(sys + "/queue/logical_block_size")));

  const std::vector<Disk> disks = NV::listDisks();
  const Disk* vda = nullptr;
  for (const Disk& disk : disks) {
    EXPECT_GT(disk.size(), 0u) << disk.devicePath() << ": a disk without a medium is listed";
    if (disk.devicePath() == "/dev/vda") vda = &disk;
  }
  ASSERT_NE(vda, nullptr);
  EXPECT_EQ(vda->busType(), Disk::kBusVirtual);
  EXPECT_EQ(vda->size(), sectors * 512);
  EXPECT_EQ(vda->blockSize(), logical);
  EXPECT_EQ(vda->deviceName(), "vda");
}

TEST(PlatformDisks, AnAttachedLoopDeviceIsListedWithItsSize) {
  const std::string reason = testing_support::loopUnavailable();
  if (!reason.empty()) GTEST_SKIP() << reason;
  TempDir dir;
  LoopDevice loop;
  ASSERT_TRUE(loop.attach(dir, 64ull << 20, false));

  const std::vector<Disk> disks = NV::listDisks();
  const Disk* found = nullptr;
  for (const Disk& disk : disks)
    if (disk.devicePath() == loop.path()) found = &disk;
  ASSERT_NE(found, nullptr) << loop.path();
  EXPECT_EQ(found->size(), 64ull << 20);
  EXPECT_EQ(found->blockSize(), 512u);
  EXPECT_EQ(found->busType(), Disk::kBusVirtual);
  EXPECT_FALSE(found->isReadOnly());
  EXPECT_FALSE(found->isMounted());
  EXPECT_EQ(found->friendlyName(), std::filesystem::path(loop.image()).filename().string());

  // Detached, the device has no medium and drops out of the list. A parallel test may
  // attach the freed node to its own image at once, so the image is what must go.
  const std::string path = loop.path();
  const std::string image = loop.image();
  const std::string backing = "/sys/block/" + std::filesystem::path(path).filename().string() + "/loop/backing_file";
  ASSERT_TRUE(loop.detach()) << path << " still holds the image";
  for (const Disk& disk : NV::listDisks()) {
    std::string listed;
    if (disk.devicePath() == path && readAttribute(backing, &listed))
      EXPECT_NE(listed, image) << path;
  }
}

// An exclusive open of the node: what a mount or mkfs needs.
int exclusiveOpenError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

TEST(PlatformDisks, OfflineUnmountsAFormattedLoopDiskAndHoldsIt) {
  const std::string reason = testing_support::loopUnavailable({"sfdisk", "mkfs.vfat", "mount"});
  if (!reason.empty()) GTEST_SKIP() << reason;

  TempDir dir;
  LoopDevice loop;
  ASSERT_TRUE(loop.attach(dir, 64ull << 20, true));
  // A hold left by a failed check would keep the loop device from being freed.
  struct ReleaseAtEnd {
    std::string path;
    ~ReleaseAtEnd() { NV::releaseDisk(path); }
  } release{loop.path()};
  ASSERT_EQ(runCommand("echo 'label: dos\nstart=2048, type=c' | sfdisk -q '" + loop.path() +
                       "' >/dev/null 2>&1"),
            0);
  ASSERT_TRUE(loop.waitForPartition(1));
  ASSERT_EQ(runCommand("mkfs.vfat -F 32 '" + loop.partition(1) + "' >/dev/null 2>&1"), 0);
  const std::string first = (dir / "first").string(), second = (dir / "second").string();
  ASSERT_TRUE(loop.mount(loop.partition(1), first, "vfat"));
  ASSERT_TRUE(loop.mount(loop.partition(1), second, "vfat"));

  Disk disk;
  for (const Disk& d : NV::listDisks())
    if (d.devicePath() == loop.path()) disk = d;
  ASSERT_EQ(disk.devicePath(), loop.path());
  EXPECT_TRUE(disk.isMounted());

  const auto mountedAt = [](const std::string& point) {
    for (const MountEntry& m : readMountTable())
      if (m.mountPoint == point) return true;
    return false;
  };

  // A file held open keeps its mount busy: nothing is held, the disk stays as it was.
  {
    const int busy = ::open((second + "/.").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(busy, 0);
    EXPECT_FALSE(NV::takeDiskOffline(disk));
    ::close(busy);
    EXPECT_TRUE(mountedAt(second));
    EXPECT_FALSE(NV::releaseDisk(loop.path()));
  }

  EXPECT_TRUE(NV::takeDiskOffline(disk));
  EXPECT_FALSE(mountedAt(first));
  EXPECT_FALSE(mountedAt(second));
  // Held: nothing can claim the disk or its partition (mount, mkfs) until it is released.
  EXPECT_EQ(exclusiveOpenError(loop.path()), EBUSY);
  EXPECT_EQ(exclusiveOpenError(loop.partition(1)), EBUSY);
  EXPECT_TRUE(NV::takeDiskOffline(disk));  // already held: still fine
  EXPECT_TRUE(NV::releaseDisk(loop.path()));
  EXPECT_FALSE(NV::releaseDisk(loop.path()));
  EXPECT_EQ(exclusiveOpenError(loop.path()), 0);

  // A disk with nothing mounted goes offline at once.
  EXPECT_TRUE(NV::takeDiskOffline(disk));
  EXPECT_TRUE(NV::releaseDisk(loop.path()));
}

TEST(PlatformDisks, OfflineRefusesWhatIsNotADisk) {
  const char* paths[] = {"", "/dev/", "/dev/no-such-disk", "/tmp", "/dev/../dev/vda"};
  for (const char* path : paths) {
    Disk disk;
    disk.setDevicePath(path);
    EXPECT_FALSE(NV::takeDiskOffline(disk)) << path;
  }
}

} // namespace
