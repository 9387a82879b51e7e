#include "backend/media/volumes.h"

#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/media/platform/linux/disks_linux.h"
#include "backend/media/platform/linux/volumes_linux.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

using NV::Volume;
using namespace NV::platform;
using testing_support::LoopDevice;
using testing_support::runCommand;
using testing_support::TempDir;
namespace fs = std::filesystem;

std::string fakeSysfs() {
  return (testing_support::sourceDir() / "tests/backend/media/data/sysfs").string();
}

TEST(PlatformVolumes, MountFieldsDecodeTheirOctalEscapes) {
  const struct {
    const char* field;
    const char* decoded;
  } cases[] = {
      {"/media/u/MY\\040STICK", "/media/u/MY STICK"},
      {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"/\\303\\251t\\303\\251", "/\xc3\xa9t\xc3\xa9"},
      {"/x\\04", "/x\\04"},      // cut short
      {"/x\\400", "/x\\400"},    // beyond a byte
      {"/x\\08a", "/x\\08a"},    // not octal
      {"/x\\", "/x\\"},
      {"\\040\\040", "  "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeMountField(c.field), c.decoded) << c.field;
}

TEST(PlatformVolumes, MountTableLinesAreParsedOrSkipped) {
  const std::string table =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
      // optional fields before the separator; escaped mount point
      "40 28 8:17 / /media/u/MY\\040STICK rw,nosuid shared:5 master:2 - vfat /dev/sdb1 "
      "rw,fmask=0022\n"
      // a bind mount of a folder; no super options
      "41 28 8:17 /sub /srv/bind ro - vfat /dev/sdb1\n"
      "bad line\n"
      "42 28 8:1 / /x rw\n"                          // no separator
      "43 28 8:1 / /y rw -\n"                         // separator without type
      "44 28 8:x / /z rw - ext4 /dev/sda1 rw\n"      // bad device number
      "45 28 99999999999:1 / /w rw - ext4 /dev/sda1 rw\n"
      "46 28 8:1 / relative rw - ext4 /dev/sda1 rw\n"
      "\n";
  const std::vector<MountEntry> mounts = parseMountInfo(table);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].major, 254u);
  EXPECT_EQ(mounts[0].minor, 0u);
  EXPECT_EQ(mounts[0].mountPoint, "/");
  EXPECT_EQ(mounts[0].fsType, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/vda");
  EXPECT_EQ(mounts[0].superOptions, "rw,discard");
  EXPECT_EQ(mounts[1].mountPoint, "/media/u/MY STICK");
  EXPECT_EQ(mounts[1].options, "rw,nosuid");
  EXPECT_EQ(mounts[1].fsType, "vfat");
  EXPECT_EQ(mounts[1].minor, 17u);
  EXPECT_EQ(mounts[2].root, "/sub");
  EXPECT_EQ(mounts[2].options, "ro");
  EXPECT_EQ(mounts[2].superOptions, "");
}

TEST(PlatformVolumes, FileSystemNamesAndCodes) {
  const struct {
    const char* type;
    const char* probed;
    const char* version;
    const char* name;
    int32_t code;
  } cases[] = {
      {"vfat", "vfat", "FAT32", "FAT32", Volume::kFsFat32},
      {"vfat", "vfat", "FAT16", "FAT", Volume::kFsFat},
      {"vfat", "", "", "FAT", Volume::kFsFat},
      {"msdos", "vfat", "FAT12", "FAT", Volume::kFsFat},
      {"ntfs3", "ntfs", "", "NTFS", Volume::kFsNtfs},
      {"ntfs", "", "", "NTFS", Volume::kFsNtfs},
      {"fuseblk", "ntfs", "", "NTFS", Volume::kFsNtfs},  // ntfs-3g
      {"fuseblk", "exfat", "", "exFAT", Volume::kFsExFat},
      {"exfat", "exfat", "1.0", "exFAT", Volume::kFsExFat},
      {"iso9660", "iso9660", "Joliet Extension", "CDFS", Volume::kFsCdfs},
      {"hfsplus", "hfsplus", "", "HFS", Volume::kFsHfs},
      {"udf", "udf", "", "udf", Volume::kFsOther},
      {"ext4", "ext4", "1.0", "ext4", Volume::kFsOther},
      {"fuseblk", "", "", "", Volume::kFsOther},
  };
  for (const auto& c : cases) {
    const std::string name = fileSystemName(c.type, c.probed, c.version);
    EXPECT_EQ(name, c.name) << c.type;
    EXPECT_EQ(NV::fileSystemCode(name), c.code) << c.type;
  }
  // The names are compared exactly.
  for (const char* name : {"ntfs", "Fat32", "EXFAT", "FAT "})
    EXPECT_EQ(NV::fileSystemCode(name), Volume::kFsOther) << name;
}

TEST(PlatformVolumes, VolumesArePlacedOnTheirDisks) {
  const std::string table =
      "20 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "21 20 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
      "22 20 8:17 / /media/u/MY\\040STICK rw,nosuid - exfat /dev/sdb1 ro\n"
      "23 20 0:40 / /tmp rw - tmpfs tmpfs rw\n"
      "24 20 8:1 / /mnt rw - vfat /dev/sda1 rw\n"
      "25 20 9:0 / /mnt rw - ext4 /dev/md0 rw\n"       // hides the mount before it
      "26 20 8:99 / /gone rw - ext4 /dev/sdq1 rw\n"    // no such device
      "27 20 8:17 / /bad\\377name rw - exfat /dev/sdb1 rw\n"  // not UTF-8
      "28 20 9:0 / /ro rw - ext4 /dev/md0 ro\n";
  const VolumeSources sources{fakeSysfs(), "", false};
  const std::vector<Volume> volumes = volumesFromMounts(parseMountInfo(table), sources);

  const struct {
    const char* path;
    const char* device;
    int64_t offset;
    uint64_t size;
    bool readOnly;
    int32_t code;
    const char* icon;
  } expected[] = {
      {"/", "/dev/sda", 1050624ll * 512, 1952474511ull * 512, false, Volume::kFsOther,
       "drive-harddisk"},
      {"/boot/efi", "/dev/sda", 2048 * 512, 1048576ull * 512, false, Volume::kFsFat,
       "drive-harddisk"},
      {"/media/u/MY STICK", "/dev/sdb", 2048 * 512, 31264768ull * 512, true, Volume::kFsExFat,
       "drive-removable-media"},
      {"/mnt", "/dev/md0", 0, 4000000ull * 512, false, Volume::kFsOther, "drive-multidisk"},
      {"/ro", "/dev/md0", 0, 4000000ull * 512, true, Volume::kFsOther, "drive-multidisk"},
  };
  ASSERT_EQ(volumes.size(), std::size(expected));
  for (size_t i = 0; i < volumes.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(volumes[i].path(), expected[i].path);
    EXPECT_EQ(volumes[i].devicePath(), expected[i].device);
    EXPECT_EQ(volumes[i].offset(), expected[i].offset);
    EXPECT_EQ(volumes[i].size(), expected[i].size);
    EXPECT_EQ(volumes[i].isReadOnly(), expected[i].readOnly);
    EXPECT_EQ(volumes[i].fileSystem(), expected[i].code);
    EXPECT_EQ(volumes[i].displayName(), "");
    ASSERT_TRUE(volumes[i].icons().first);
    EXPECT_EQ(volumes[i].icons().first->name, expected[i].icon);
  }
}

// The drive holding "/" is named by "/", not by a bind mount of one of its folders listed
// before it (as a container's or a sandbox's mounts are); a file system mounted whole in
// several places goes by its shortest mount point; one mounted only as folders goes by the
// shortest of those.
TEST(PlatformVolumes, EachFileSystemIsNamedByTheMountOfItsWholeRootFirst) {
  const std::string table =
      "30 1 8:2 /home/u/work /srv/work rw - ext4 /dev/sda2 rw\n"   // a folder of "/", first
      "31 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "32 31 8:2 / /mnt/again rw - ext4 /dev/sda2 rw\n"
      "33 31 8:2 /etc/hosts /h rw - ext4 /dev/sda2 rw\n"           // shorter, but a folder
      "34 31 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
      "35 31 8:1 / /efi rw - vfat /dev/sda1 rw\n"                  // the shorter whole mount
      "36 31 8:17 /photos/2024 /media/u/pictures rw - exfat /dev/sdb1 rw\n"
      "37 31 8:17 /music /m rw - exfat /dev/sdb1 rw\n"             // folders only: the shortest
      "38 31 0:40 / /tmp rw - tmpfs tmpfs rw\n"                    // no block device
      "39 31 9:0 / /x rw - ext4 /dev/md0 rw\n"
      "40 31 8:1 / /x rw - vfat /dev/sda1 rw\n";                   // hides md0, and is shortest
  const std::vector<MountEntry> named = namingMounts(parseMountInfo(table));
  std::vector<std::string> points;
  for (const MountEntry& mount : named) points.push_back(mount.mountPoint);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/m", "/x"}));

  // The records the media list names its drives by: one a file system.
  const VolumeSources sources{fakeSysfs(), "", false};
  const std::vector<Volume> volumes = volumesFromMounts(named, sources);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].path(), "/");
  EXPECT_EQ(volumes[0].devicePath(), "/dev/sda");
  EXPECT_EQ(volumes[0].offset(), 1050624ll * 512);
  EXPECT_EQ(volumes[1].path(), "/m");
  EXPECT_EQ(volumes[1].devicePath(), "/dev/sdb");
  EXPECT_EQ(volumes[2].path(), "/x");
  EXPECT_EQ(volumes[2].offset(), 2048 * 512);

  // Without the bind mounts, or with the whole mount first, the choice is the same.
  const std::string plain = "31 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                            "30 1 8:2 /home/u/work /srv/work rw - ext4 /dev/sda2 rw\n";
  ASSERT_EQ(namingMounts(parseMountInfo(plain)).size(), 1u);
  EXPECT_EQ(namingMounts(parseMountInfo(plain))[0].mountPoint, "/");
  EXPECT_TRUE(namingMounts({}).empty());
  // Every mount stays listed for what needs them all (what a clone unmounts).
  EXPECT_EQ(volumesFromMounts(parseMountInfo(table), sources).size(), 9u);
}

TEST(PlatformVolumes, TheMountPointOfAPath) {
  const std::vector<MountEntry> mounts = parseMountInfo(
      "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "2 1 8:1 / /srv rw - ext4 /dev/sda1 rw\n"
      "3 1 8:17 / /media/u/MY\\040STICK rw - vfat /dev/sdb1 rw\n"
      "4 2 0:40 / /srv/cache rw - tmpfs tmpfs rw\n");
  const struct {
    const char* path;
    const char* point;
  } cases[] = {
      {"/", "/"},
      {"/srv", "/srv"},
      {"/srv/data/x", "/srv"},
      {"/srvx", "/"},  // a prefix of a name is not a parent folder
      {"/srv/cache/a", "/srv/cache"},
      {"/media/u/MY STICK/photos", "/media/u/MY STICK"},
  };
  for (const auto& c : cases) EXPECT_EQ(mountPointOf(mounts, c.path), c.point) << c.path;
  EXPECT_EQ(mountPointOf({}, "/srv"), "");
}

TEST(PlatformVolumes, FreeSpaceNeverGoesNegative) {
  Volume volume;
  volume.setSize(1000);
  volume.setUsed(400);
  EXPECT_EQ(volume.freeSpace(), 600u);
  volume.setUsed(1001);
  EXPECT_EQ(volume.freeSpace(), 0u);
}

TEST(PlatformVolumes, ThisMachinesRootVolume) {
  uint32_t major = 0, minor = 0;
  std::string rootDevice;
  for (const MountEntry& m : readMountTable())
    if (m.mountPoint == "/" && mountDevice(m, &major, &minor)) rootDevice = m.source;
  BlockDeviceInfo info;
  if (rootDevice.empty() || !blockDeviceInfo("/sys", major, minor, &info))
    GTEST_SKIP() << "the root file system is not on a block device here";

  const Volume root = NV::volumeForPath("/");
  ASSERT_EQ(root.path(), "/");
  EXPECT_EQ(root.devicePath(), "/dev/" + info.diskName);
  EXPECT_EQ(root.offset(), static_cast<int64_t>(info.start));
  EXPECT_EQ(root.size(), info.size);
  EXPECT_GT(root.freeSpace(), 0u);
  EXPECT_LE(root.freeSpace(), root.size());

  bool listed = false;
  for (const Volume& v : NV::listVolumes()) listed = listed || v.path() == "/";
  EXPECT_TRUE(listed);
  // The root's file system names its partition by "/", whatever else of it is mounted.
  int naming = 0;
  for (const Volume& v : NV::listNamingVolumes())
    if (v.devicePath() == root.devicePath() && v.offset() == root.offset()) {
      ++naming;
      EXPECT_EQ(v.path(), "/");
    }
  EXPECT_EQ(naming, 1);

  // Not on a block device, or nothing to look for: an empty record.
  for (const char* path : {"/proc/self", "/dev/shm", ""})
    EXPECT_EQ(NV::volumeForPath(path).path(), "") << path;
}

TEST(PlatformVolumes, AFormattedLoopPartitionIsAVolume) {
  const std::string reason = testing_support::loopUnavailable({"sfdisk", "mkfs.vfat", "mount"});
  if (!reason.empty()) GTEST_SKIP() << reason;

  TempDir dir;
  LoopDevice loop;
  ASSERT_TRUE(loop.attach(dir, 64ull << 20, true));
  // One FAT32 partition from 2 MiB to the end.
  ASSERT_EQ(runCommand("echo 'label: dos\nstart=4096, type=c' | sfdisk -q '" + loop.path() +
                       "' >/dev/null 2>&1"),
            0);
  ASSERT_TRUE(loop.waitForPartition(1));
  ASSERT_EQ(runCommand("mkfs.vfat -F 32 -n RESCUE '" + loop.partition(1) + "' >/dev/null 2>&1"),
            0);
  const std::string point = (dir / "mount point").string();
  ASSERT_TRUE(loop.mount(loop.partition(1), point, "vfat"));
  testing_support::writeFile(point + "/data.bin", std::string(1 << 20, 'x'));

  const uint64_t partitionSize = (64ull << 20) - 4096 * 512;
  const Volume* found = nullptr;
  const std::vector<Volume> volumes = NV::listVolumes();
  for (const Volume& v : volumes)
    if (v.path() == point) found = &v;
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->devicePath(), loop.path());
  EXPECT_EQ(found->offset(), 4096 * 512);
  EXPECT_EQ(found->size(), partitionSize);
  EXPECT_EQ(found->fileSystem(), Volume::kFsFat32);
  EXPECT_EQ(found->displayName(), "RESCUE");
  EXPECT_FALSE(found->isReadOnly());
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(point.c_str(), &figures), 0);
  if (figures.f_blocks != 0) {
    EXPECT_GT(found->freeSpace(), 0u);
    EXPECT_LT(found->freeSpace(), partitionSize - (1 << 20));  // the file takes its room
  } else {
    EXPECT_EQ(found->freeSpace(), partitionSize);  // the driver gives no figures
  }

  const Volume holder = NV::volumeForPath(point + "/data.bin");
  EXPECT_EQ(holder.path(), point);
  EXPECT_EQ(holder.devicePath(), loop.path());

  // With the mount out of the table, the folder is still judged by its own file system: a
  // FAT kernel mount keeps its 4 GB limit (a FUSE mount cannot tell its type).
  const Volume unlisted = storageVolumeForPathIn(point, {}, VolumeSources{});
  EXPECT_EQ(unlisted.path(), point);
  EXPECT_FALSE(unlisted.isReadOnly());
  EXPECT_EQ(unlisted.devicePath(), "");
  constexpr long kFuseMagic = 0x65735546;
  struct statfs kind {};
  ASSERT_EQ(::statfs(point.c_str(), &kind), 0);
  EXPECT_EQ(unlisted.fileSystem(),
            static_cast<long>(kind.f_type) == kFuseMagic ? Volume::kFsOther : Volume::kFsFat);
}

// A folder whose file system the mount table does not list (a chroot whose root is no mount
// point, a tmpfs) has no volume, yet can hold files: its record then comes from statvfs.
// The process's table is kept between reads: a mount and an unmount made since must show.
TEST(PlatformVolumes, TheOwnMountTableFollowsMountsAndUnmounts) {
  TempDir dir;
  const std::string point = fs::canonical(dir.path()).string() + "/mounted";
  fs::create_directory(point);
  const auto listed = [&point] {
    for (const MountEntry& m : readMountTable())
      if (m.mountPoint == point) return true;
    return false;
  };
  ASSERT_FALSE(listed());
  ASSERT_FALSE(readMountTable().empty());
  if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  const bool afterMount = listed();
  const bool stillListed = listed();  // read again with no change in between
  ::umount2(point.c_str(), MNT_DETACH);
  EXPECT_TRUE(afterMount);
  EXPECT_TRUE(stillListed);
  EXPECT_FALSE(listed());
}

TEST(PlatformVolumes, AFolderOnNoListedVolumeIsJudgedByItsFileSystem) {
  TempDir dir;
  const std::string folder = fs::canonical(dir.path()).string();
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(folder.c_str(), &figures), 0);
  const uint64_t size = static_cast<uint64_t>(figures.f_blocks) * figures.f_frsize;

  // No table at all, and a table whose only mount is on no block device.
  const std::vector<std::vector<MountEntry>> tables = {
      {},
      parseMountInfo("20 1 0:19 / / rw,relatime - tmpfs tmpfs rw,size=1024k\n"),
  };
  for (const std::vector<MountEntry>& table : tables) {
    SCOPED_TRACE(table.size());
    EXPECT_EQ(volumeForPathIn(folder, table, VolumeSources{}).path(), "");
    const Volume volume = storageVolumeForPathIn(folder + "/", table, VolumeSources{});
    EXPECT_EQ(volume.path(), folder);
    EXPECT_FALSE(volume.isReadOnly());
    EXPECT_EQ(volume.devicePath(), "");
    EXPECT_EQ(volume.offset(), -1);
    EXPECT_EQ(volume.size(), size);
    EXPECT_GT(volume.freeSpace(), 0u);
    EXPECT_LE(volume.freeSpace(), size);
  }
  // A listed volume is still the table's record.
  const std::vector<MountEntry> listed = readMountTable();
  const Volume fromTable = volumeForPathIn(folder, listed, VolumeSources{});
  if (!fromTable.path().empty())
    EXPECT_EQ(storageVolumeForPathIn(folder, listed, VolumeSources{}).path(), fromTable.path());

  // Nothing to examine: an empty record.
  for (const std::string& path : {std::string(), folder + "/missing/deeper"})
    EXPECT_EQ(storageVolumeForPathIn(path, {}, VolumeSources{}).path(), "") << path;

  // A file system mounted read-only stays refused (needs the right to mount).
  const std::string point = folder + "/read-only";
  fs::create_directory(point);
  if (::mount("tmpfs", point.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  const Volume readOnly = storageVolumeForPathIn(point, {}, VolumeSources{});
  ::umount2(point.c_str(), MNT_DETACH);
  EXPECT_EQ(readOnly.path(), point);
  EXPECT_TRUE(readOnly.isReadOnly());
}

} // namespace
