/*
 * Checks how a disk manager turns plain files, disk images, RAID sets and block devices into a
 * list of entries, with media records behind them and partitions as children. A test usually
 * builds its own manager, adds sources or calls refresh, and then reads the result back through
 * disks(). Two things are shared by the whole process: the list of media records, emptied by a
 * global environment after the last test, and the file-system probe hook, which a scoped object
 * swaps and restores. Drive tests run first on a fake sysfs tree kept in a temporary folder, then
 * on real loop devices, and skip themselves where the tools or rights for that are lacking.
 */
#include "backend/sources/disks_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/media/media_read.h"
#include "backend/media/raid_set.h"
#include "backend/media/volumes.h"
#include "common/log_file.h"
#include "common/notifications.h"
#include "tests/support/probe_stub.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_device.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::probeFileSystem;
using testing_support::gunzipFixture;
using testing_support::logOf;
using testing_support::LoopDevice;
using testing_support::runCommand;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using TL::Disk;
using TL::DisksManager;
using DiskPtr = std::shared_ptr<Disk>;

// Unsigned 64-bit, so that products such as 64 * kMiB compare directly with entry sizes. One MiB
// is 2048 sectors of 512 bytes, which is why partitions made at sector 2048 are expected to start
// at 1 * kMiB.
constexpr uint64_t kMiB = 1048576;

// Installs the stand-in probe for one test and puts back what was there.
class ScopedProbe {
public:
  ScopedProbe() : old_(media_get_identify_fs_hook()) { media_set_identify_fs_hook(probeFileSystem); }
  ~ScopedProbe() { media_set_identify_fs_hook(old_); }

private:
  MediaIdentifyFsHook old_;
};

// The media records made by the manager stay listed, as in the engine; the process frees
// them at the end so that the leak check sees only real leaks.
class FreeListedMedia : public ::testing::Environment {
public:
  // Copies the pointers under the list's mutex and frees them after the guard's scope has closed.
  // The mutex is then not held during media_free, and the loop walks its own copy, not a list that
  // freeing may change.
  void TearDown() override {
    std::vector<Media*> listed;
    {
      MediaRecordList& list = media_list();
      std::lock_guard<std::mutex> guard(list.mutex);
      listed = list.media;  // newest first: children before their parents
    }
    for (Media* media : listed) media_free(&media);
  }
};
// The variable exists so that its initialiser registers the environment before main starts the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kFreeListedMedia = ::testing::AddGlobalTestEnvironment(new FreeListedMedia);

// Searches the top-level entries and returns the first match, or nullptr. Children are not
// searched, and they carry the same raw path as their disk, so a hit is the disk itself. Callers
// assert on the result before using it.
DiskPtr findByRawPath(const std::vector<DiskPtr>& disks, const std::string& path) {
  for (const DiskPtr& disk : disks)
    if (disk->rawPath() == path) return disk;
  return nullptr;
}

// The samples sit on the edges of the mapping: 16 keeps its code while 17 gives -1, and 20 keeps
// its code while 21 falls back to 0, as 200 does. The listed value is signed because of that -1.
TEST(DisksManager, BusCodesOfListedDrives) {
  const struct {
    uint32_t bus;
    int32_t listed;
  } cases[] = {{0, 0},   {1, 1},   {3, 3},   {9, 9},   {11, 11}, {16, 16},
               {17, -1}, {18, 18}, {19, 19}, {20, 20}, {21, 0},  {200, 0}};
  for (const auto& c : cases) EXPECT_EQ(TL::source_bus(c.bus), c.listed) << c.bus;
}

TEST(DisksManager, VolumeMatching) {
  DisksManager manager;
  const struct {
    // With -1 the offset is unknown, and size, device path and label must all agree. The first row
    // shows the opposite case: its size, device and label are all wrong, yet offset 1048576 equals
    // the entry's start and that alone is enough.
    int64_t volumeOffset;
    uint64_t volumeSize;
    const char* volumeDevice;
    const char* label;
    bool matches;
  } cases[] = {
      {1048576, 5, "/dev/other", "OTHER", true},      // a known offset at the start decides
      {-1, 1000000, "/dev/sdb", "DATA", true},        // same size
      {-1, 999600, "/dev/sdb", "DATA", true},         // 0.04 % smaller
      {-1, 999400, "/dev/sdb", "DATA", false},        // 0.06 % smaller
      {-1, 1000400, "/dev/sdb", "DATA", true},        // 0.04 % of the larger, volume larger
      {-1, 1000000, "/dev/sdc", "DATA", false},       // another disk
      {-1, 1000000, "/dev/sdb", "data", false},       // labels compare byte for byte
      {4096, 1000000, "/dev/sdb", "DATA", true},      // offset elsewhere, then the names
      {4096, 0, "/dev/sdb", "DATA", false},
  };
  // Every row is compared with this one entry, which is not added to the manager: matchVolumes
  // works on its arguments. Against the size of 1000000, a volume of 999600 is off by 400, or 0.04
  // %, and passes; 999400 is off by 600, or 0.06 %, and fails. The tolerance lies between the two.
  auto entry = std::make_shared<Disk>();
  entry->setRawPath("/dev/sdb");
  entry->setName("DATA");
  entry->setStart(1048576);
  entry->setSize(1000000);
  for (const auto& c : cases) {
    NV::Volume volume;
    volume.setOffset(c.volumeOffset);
    volume.setSize(c.volumeSize);
    volume.setDevicePath(c.volumeDevice);
    volume.setDisplayName(c.label);
    EXPECT_EQ(manager.matchVolumes(volume, entry), c.matches)
        << c.volumeOffset << " " << c.volumeSize << " " << c.volumeDevice << " " << c.label;
  }
}

TEST(DisksManager, PlainFilesAreListedWithTheirPartitions) {
  TempDir dir;
  const auto path = gunzipFixture("images/disk-mbr.img.gz", dir.path(), "disk-mbr.img");
  REQUIRE_FIXTURE(!path.empty(), "images/disk-mbr.img.gz");
  ScopedProbe probe;
  DisksManager manager;
  EXPECT_TRUE(manager.addFile(norvale::u8string(path.string())));
  // The media layer can't read a missing file; the entry is listed all the same.
  const std::string missing = (dir / "missing.bin").string();
  EXPECT_TRUE(manager.addFile(norvale::u8string(missing)));

  // Entries keep the order in which they were added: index 0 is the real image, index 1 the
  // missing file, which is listed with size 0 and no children.
  const std::vector<DiskPtr> disks = manager.disks();
  ASSERT_EQ(disks.size(), 2u);
  const DiskPtr& file = disks[0];
  EXPECT_EQ(file->busString(), "File");
  EXPECT_EQ(file->blockSize(), 512u);  // the sector size the medium reads the file in
  EXPECT_EQ(file->size(), std::filesystem::file_size(path));
  EXPECT_EQ(file->name(), "disk-mbr.img");
  EXPECT_EQ(file->shortName(), "disk-mbr.img");
  EXPECT_EQ(file->filePath().bytes(), path.string());
  EXPECT_EQ(file->rawPath(), path.string());
  EXPECT_GT(file->mediaId(), 0);
  EXPECT_FALSE(file->isSystemDisk());
  EXPECT_EQ(file->contentType(), "MBR");
  ASSERT_EQ(file->childCount(), 2u);
  // Byte positions within the file. The two partitions touch: 1048576 + 37748736 = 38797312, the
  // start of the second.
  const struct {
    uint64_t start;
    uint64_t size;
    const char* fs;
  } partitions[] = {{1048576, 37748736, "FAT32"}, {38797312, 25165824, "NTFS"}};
  for (size_t i = 0; i < 2; ++i) {
    const DiskPtr child = file->child(i);
    EXPECT_EQ(child->start(), partitions[i].start) << i;
    EXPECT_EQ(child->size(), partitions[i].size) << i;
    // stop() is the first byte after the partition, not its last byte; for the first one that is
    // 38797312.
    EXPECT_EQ(child->stop(), partitions[i].start + partitions[i].size) << i;
    EXPECT_EQ(child->fsTypeString(), partitions[i].fs) << i;
    EXPECT_EQ(child->bus(), file->bus()) << i;
    // A child has no path of its own: it is found by the path of the file that holds it together
    // with its start.
    EXPECT_EQ(child->rawPath(), path.string()) << i;
    EXPECT_EQ(child->blockSize(), 512u) << i;
    EXPECT_TRUE(child->isReadOnly()) << i;
    // Each partition has a media record of its own, which begins at the partition's offset.
    // Looking it up by id proves that the id on the child leads to the right record.
    EXPECT_EQ(media_get_start_pos(media_with_id(child->mediaId())),
              static_cast<int64_t>(partitions[i].start));
  }

  EXPECT_EQ(disks[1]->busString(), "File");
  EXPECT_EQ(disks[1]->size(), 0u);
  EXPECT_EQ(disks[1]->childCount(), 0u);
}

TEST(DisksManager, AFileSystemOnTheWholeMediaNamesTheEntry) {
  TempDir dir;
  const auto path = gunzipFixture("images/fat16.img.gz", dir.path(), "fat16.img");
  REQUIRE_FIXTURE(!path.empty(), "images/fat16.img.gz");
  ScopedProbe probe;
  DisksManager manager;
  ASSERT_TRUE(manager.addFile(norvale::u8string(path.string())));
  const DiskPtr entry = manager.disks().at(0);
  // Without a partition table there are no children, so the volume's label and file-system type
  // move up to the entry itself. In the partitioned image the same two fields held the file name
  // and "MBR".
  EXPECT_EQ(entry->childCount(), 0u);
  EXPECT_EQ(entry->name(), "FAT16VOL");
  EXPECT_EQ(entry->contentType(), "FAT16");
  EXPECT_EQ(entry->shortName(), "fat16.img");  // the front end shows the file's own name
}

TEST(DisksManager, DiskImagesAreReadThroughTheirReader) {
  TempDir dir;
  const auto path = gunzipFixture("images/vdisk-vhd-fixed.vhd.gz", dir.path(), "fixed.vhd");
  REQUIRE_FIXTURE(!path.empty(), "images/vdisk-vhd-fixed.vhd.gz");
  DisksManager manager;
  const std::string notAnImage = (dir / "notes.txt").string();
  testing_support::writeFile(notAnImage, std::string(4096, 'n'));
  // Unlike addFile, which lists even a missing file, addDiskImage refuses what no image reader
  // accepts: it returns false and leaves the list as it was.
  EXPECT_FALSE(manager.addDiskImage(norvale::u8string(notAnImage)));
  EXPECT_TRUE(manager.disks().empty());

  ASSERT_TRUE(manager.addDiskImage(norvale::u8string(path.string())));
  ASSERT_EQ(manager.disks().size(), 1u);
  const DiskPtr image = manager.disks()[0];
  EXPECT_EQ(image->busString(), "Disk Image");
  EXPECT_EQ(image->size(), 25165824u);  // the virtual disk, not the file
  EXPECT_EQ(image->blockSize(), 512u);
  EXPECT_EQ(image->shortName(), "fixed.vhd");
  EXPECT_GT(image->mediaId(), 0);
  EXPECT_EQ(image->contentType(), "MBR");
  ASSERT_EQ(image->childCount(), 1u);
  EXPECT_EQ(image->child(0)->start(), 1048576u);
  EXPECT_EQ(image->child(0)->size(), 12582912u);
}

TEST(DisksManager, RaidSetsAndARefreshThatDropsAddedEntries) {
  TempDir dir;
  // These media are handed to the sets but not to the manager, so they don't appear among its
  // entries. That is why the list holds three entries at the end, one for each set.
  std::vector<Media*> members;
  for (const char* name : {"m1.bin", "m2.bin"}) {
    const std::string path = (dir / name).string();
    testing_support::writeFile(path, std::string(1 << 20, 'r'));
    members.push_back(media_new_with_file(path.c_str()));
    ASSERT_NE(members.back(), nullptr);
  }
  const struct {
    const char* name;
    int32_t type;
    const char* bus;
  } sets[] = {{"Stripes", RAID_SET_STRIPED, "RAID 0"}, {"Chain", RAID_SET_CONCAT, "JBOD"}};
  DisksManager manager;
  for (const auto& s : sets) {
    std::shared_ptr<RaidSet> set = rs_create(s.name, 32768, s.type, members);
    ASSERT_NE(set, nullptr);
    // The set needs its medium before it is added, because the entry takes its id from
    // set->media_id. The odd set further down gets no medium, and its entry shows -1.
    ASSERT_NE(media_new_with_raid_set(set), nullptr);
    manager.addRaidSet(set);
    // New entries go to the end of the list, so back() is the set just added.
    const DiskPtr entry = manager.disks().back();
    EXPECT_EQ(entry->busString(), s.bus) << s.name;
    EXPECT_EQ(entry->size(), static_cast<uint64_t>(set->size)) << s.name;
    EXPECT_EQ(entry->blockSize(), 512u);
    EXPECT_EQ(entry->name(), s.name);
    EXPECT_EQ(entry->rawPath(), s.name);
    EXPECT_EQ(entry->raidSet(), set);
    EXPECT_EQ(entry->mediaId(), set->media_id);
    EXPECT_GT(entry->mediaId(), 0);
  }
  // Index 1 is the concatenated set: two members of 1 MiB each give 2 << 20 = 2097152 bytes.
  EXPECT_EQ(manager.disks()[1]->size(), 2u << 20);  // the members end to end

  // A set of another type is listed with bus 0 after an error line; null is ignored.
  auto odd = std::make_shared<RaidSet>();
  std::strcpy(odd->name, "Odd");
  odd->type = 7;
  manager.addRaidSet(nullptr);
  const std::string log = logOf([&] { manager.addRaidSet(odd); });
  EXPECT_NE(log.find("[E] Unknown RAID type 7\n"), std::string::npos) << log;
  ASSERT_EQ(manager.disks().size(), 3u);
  EXPECT_EQ(manager.disks()[2]->bus(), 0u);
  EXPECT_EQ(manager.disks()[2]->mediaId(), -1);

  // Refresh rebuilds the list from the machine's own drives. How many there are is unknown, so the
  // loop checks that no added kind is left instead of expecting an empty list; with no drives it
  // passes without a check.
  manager.refresh();
  for (const DiskPtr& disk : manager.disks()) {
    EXPECT_LT(disk->bus(), static_cast<uint32_t>(Disk::kBusFile)) << disk->rawPath();
    EXPECT_FALSE(disk->hasFilePath());
    // The odd set was listed with bus 0, which passes the bus check above, so this is the check
    // that would notice if it had stayed.
    EXPECT_EQ(disk->raidSet(), nullptr);
  }
}

// What one filter saw, and the answer it is to give. The counts add up over several refreshes, as
// nothing resets them.
struct FilterLog {
  int calls = 0;
  int withMedia = 0;
  bool drop = false;
};

// Returning true drops the entry from the list. The context must point to a FilterLog that
// outlives the filter's registration.
bool recordingFilter(const DiskPtr& disk, void* context) {
  auto* log = static_cast<FilterLog*>(context);
  ++log->calls;
  // An id above 0 means that a media record has been made for the entry, which tells the two
  // filter stages apart.
  if (disk->mediaId() > 0) ++log->withMedia;
  return log->drop;
}

// Runs three refreshes: one where the first filter drops everything, so the second isn't asked at
// all; one where the second drops everything, after the media records exist; and one without
// filters, which fills the list.
TEST(DisksManager, FiltersSeeEntriesBeforeAndAfterTheirMedia) {
  if (NV::listDisks().empty()) GTEST_SKIP() << "no disks on this machine";
  DisksManager manager;
  FilterLog pre, post;
  pre.drop = true;
  manager.setPreFilter(recordingFilter, &pre);
  manager.setPostFilter(recordingFilter, &post);
  manager.refresh();
  EXPECT_GT(pre.calls, 0);
  EXPECT_EQ(pre.withMedia, 0);  // asked before any media record is made
  EXPECT_EQ(post.calls, 0);
  EXPECT_TRUE(manager.disks().empty());

  pre.drop = false;
  post.drop = true;
  manager.refresh();
  EXPECT_GT(post.calls, 0);
  EXPECT_EQ(post.withMedia, post.calls);
  EXPECT_TRUE(manager.disks().empty());

  // The logs are declared after the manager and so are destroyed before it. Clearing both filters
  // means the manager keeps no pointer to them, and the next refresh lists the drives unfiltered.
  manager.setPreFilter(nullptr, nullptr);
  manager.setPostFilter(nullptr, nullptr);
  manager.refresh();
  EXPECT_FALSE(manager.disks().empty());
}

struct Posts {
  std::vector<std::string> removed;
  std::vector<std::string> changed;
};

// One callback serves both event names and sorts by the name it is given. The path is copied into
// a string at once, so nothing depends on how long the argument lives; a null argument is recorded
// as "(null)".
void recordPost(const char* name, void* argument, void* context) {
  auto* posts = static_cast<Posts*>(context);
  const std::string path = argument ? static_cast<const char*>(argument) : "(null)";
  if (std::strcmp(name, "kDeviceListDeviceRemovedEvent") == 0) posts->removed.push_back(path);
  if (std::strcmp(name, "kDeviceListDeviceChangedEvent") == 0) posts->changed.push_back(path);
}

// The real notification thread may deliver events of other devices meanwhile: count only
// the device made up here.
size_t countOf(const std::vector<std::string>& paths, const std::string& path) {
  // std::count returns a signed number; the cast lets the tests compare it with unsigned literals.
  return static_cast<size_t>(std::count(paths.begin(), paths.end(), path));
}

TEST(DisksManager, DeviceEventsBecomeNotificationsWhileTheManagerLives) {
  Posts posts;
  for (const char* name : {"kDeviceListDeviceRemovedEvent", "kDeviceListDeviceChangedEvent"})
    notify_add_observer(name, recordPost, &posts);
  NV::Disk gone;
  gone.setDevicePath("/dev/tessaril-test-gone");
  {
    DisksManager first;
    {
      DisksManager second;
      // Each living manager listens for itself and posts its own notification, so one removal
      // counts twice here. After the inner scope only the first manager is left and the count
      // rises by one, to 3; once both are gone it stays there.
      NV::notifyDiskDisconnected(gone);
      EXPECT_EQ(countOf(posts.removed, "/dev/tessaril-test-gone"), 2u);
      // Called on one manager directly instead of through the system-wide notification, so it
      // gives a single post although two managers exist.
      second.diskChanged(gone);
      EXPECT_EQ(countOf(posts.changed, "/dev/tessaril-test-gone"), 1u);
    }
    NV::notifyDiskDisconnected(gone);
    EXPECT_EQ(countOf(posts.removed, "/dev/tessaril-test-gone"), 3u);
  }
  NV::notifyDiskDisconnected(gone);  // no manager left to hear it
  EXPECT_EQ(countOf(posts.removed, "/dev/tessaril-test-gone"), 3u);
  // The observers hold the address of the local posts, so they have to be removed before the test
  // returns.
  for (const char* name : {"kDeviceListDeviceRemovedEvent", "kDeviceListDeviceChangedEvent"})
    notify_remove_observer(name, recordPost, &posts);
}

TEST(DisksManager, ObserverLogsArrivalsAndRemovals) {
  DisksManager manager;
  NV::Disk gone;
  gone.setDevicePath("/dev/sdq");
  gone.setVendor("Acme");
  gone.setProduct("Stick");
  const std::string log = logOf([&] {
    manager.diskConnected(NV::Disk());
    manager.diskDisconnected(gone);
  });
  EXPECT_NE(log.find("[I] Disk "), std::string::npos) << log;
  // The leading space matters: the removal line ends in "disconnected", which doesn't contain "
  // connected", so this can only match the arrival line.
  EXPECT_NE(log.find(" connected\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[I] Acme Stick disconnected\n"), std::string::npos) << log;
}

// ---- A drive of a fake system tree ----

// A fake sysfs tree with one 64 MiB disk "tdisk" (250:0) and its partition "tdisk1" (250:1)
// from sector 2048 on, the disk's node as an image file in a device folder, and a mount
// table, all in the folder: the places refresh reads, as a test names them.
class FakeDrive {
public:
  // The sector numbers have to agree in three places: these attributes, the table sfdisk writes
  // and the offset used by format(). The size 131072 * 512 is 64 MiB; the partition takes the rest
  // after sector 2048, 131072 - 2048 = 129024 sectors, or 63 MiB.
  explicit FakeDrive(const TempDir& dir) : root_(dir.path()) {
    namespace fs = std::filesystem;
    const fs::path disk = root_ / "sys/block/tdisk";
    fs::create_directories(disk / "queue");
    fs::create_directories(disk / "tdisk1");
    fs::create_directories(root_ / "sys/dev/block");
    fs::create_directories(root_ / "dev");
    const std::pair<const char*, const char*> attributes[] = {
        {"size", "131072"}, {"dev", "250:0"}, {"queue/logical_block_size", "512"}, {"removable", "0"},
        {"tdisk1/partition", "1"}, {"tdisk1/start", "2048"}, {"tdisk1/size", "129024"}, {"tdisk1/dev", "250:1"}};
    for (const auto& [name, value] : attributes) testing_support::writeFile((disk / name).string(), std::string(value) + "\n");
    // The link targets are relative to sys/dev/block, as in a real sysfs, so they resolve inside
    // the temporary folder and not in the machine's own tree.
    fs::create_directory_symlink("../../block/tdisk", root_ / "sys/dev/block/250:0");
    fs::create_directory_symlink("../../block/tdisk/tdisk1", root_ / "sys/dev/block/250:1");
    // sfdisk needs the image file to be there, so it runs only if making it succeeded. A
    // constructor can't return a result, so tests ask ok() before they use the drive.
    ok_ = testing_support::makeImage(node(), 64 * kMiB) &&
          runCommand("echo 'label: dos\nstart=2048, type=6' | sfdisk -q '" + node() + "' >/dev/null 2>&1") == 0;
    mount("");
  }
  bool ok() const { return ok_; }
  std::string node() const { return (root_ / "dev/tdisk").string(); }
  NV::DeviceFolders folders() const {
    return {(root_ / "sys").string(), (root_ / "dev").string(), (root_ / "mountinfo").string()};
  }
  // Makes a new file system on the partition ("-F 16 -n NAME", ...).
  bool format(const std::string& options) const {
    // Formats inside the image file, so no loop device or root rights are needed. The offset
    // counts sectors, while the size at the end counts blocks of 1024 bytes: 64512 of them are 63
    // MiB, exactly the partition.
    return runCommand("mkfs.vfat --offset=2048 " + options + " '" + node() + "' 64512 >/dev/null 2>&1") == 0;
  }
  // The mount table: the partition mounted at point, or nothing mounted.
  void mount(const std::string& point) const {
    // Rewrites the whole table, so each call replaces the one before. The 250:1 in the row is the
    // partition's device number from the fake sysfs and ties the mount to it.
    testing_support::writeFile((root_ / "mountinfo").string(),
                               point.empty() ? std::string()
                                             : "40 28 250:1 / " + point + " rw,relatime - vfat /dev/tdisk1 rw\n");
  }

private:
  std::filesystem::path root_;
  bool ok_ = false;
};

// Refresh reads the drive again each time: a new file system, a new label, a volume
// unmounted or mounted are listed as they are now, on the partition the list already had.
TEST(DisksManager, RefreshListsThePartitionsAndVolumesAsTheyAreNow) {
  if (!testing_support::haveProgram("sfdisk") || !testing_support::haveProgram("mkfs.vfat"))
    GTEST_SKIP() << "sfdisk and mkfs.vfat are needed";
  TempDir dir;
  FakeDrive drive(dir);
  ASSERT_TRUE(drive.ok());
  ScopedProbe probe;
  DisksManager manager;
  // Must come before the first refresh, which would otherwise read the machine's real device
  // folders.
  manager.setDeviceFolders(drive.folders());
  const struct {
    const char* format;  // empty: the file system stays as it is
    const char* mountPoint;
    const char* name;
    const char* type;
    // Kept apart from name on purpose: the name is read from the file system and survives
    // unmounting, as the second row shows, while the volume's name and path exist only as long as
    // it is mounted. The rows build on each other and can't be reordered.
    const char* volumeName;
  } steps[] = {
      {"-F 16 -n OLDNAME", "/media/u/OLDNAME", "OLDNAME", "FAT16", "OLDNAME"},
      {"", "", "OLDNAME", "FAT16", ""},                  // unmounted
      {"-F 32", "", "Partition 1", "FAT32", ""},        // a new file system without a name
      {"-F 16 -n NEWNAME", "/media/u/NEWNAME", "NEWNAME", "FAT16", "NEWNAME"},
  };
  // Zero means not yet known. The first round stores the id, and the later rounds must find the
  // same one, even after the partition has been formatted anew.
  int32_t partitionId = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << step.format << " " << step.mountPoint);
    if (*step.format) ASSERT_TRUE(drive.format(step.format));
    drive.mount(step.mountPoint);
    manager.refresh();
    const DiskPtr entry = findByRawPath(manager.disks(), drive.node());
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->childCount(), 1u);
    const DiskPtr partition = entry->child(0);
    EXPECT_EQ(partition->start(), 1 * kMiB);
    EXPECT_EQ(partition->name(), step.name);
    EXPECT_EQ(partition->fsTypeString(), step.type);
    EXPECT_EQ(partition->volumePath().bytes(), step.mountPoint);
    EXPECT_EQ(partition->volumeName().bytes(), step.volumeName);
    // The same partition: a scan of it stays its scan.
    if (partitionId == 0) partitionId = partition->mediaId();
    EXPECT_EQ(partition->mediaId(), partitionId);
  }
}

// ---- Real drives (loop devices) ----

std::string loopReason() {
  // An empty string means that loop devices can be used. Both tests below share this one list of
  // tools, including some that the first of them doesn't run.
  return testing_support::loopUnavailable({"sfdisk", "partx", "mkfs.vfat", "mkfs.exfat"});
}

TEST(DisksManagerDrives, SuperfloppyTakesItsVolumeAndHomeMarksASystemDisk) {
  const std::string reason = loopReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  TempDir dir;
  LoopDevice loop;
  ASSERT_TRUE(loop.attach(dir, 64 * kMiB, false));
  // -I allows a file system on the whole device, and --mbr=n keeps mkfs.vfat from writing a
  // partition table along with it; the entry is expected to have no children.
  ASSERT_EQ(runCommand("mkfs.vfat -I --mbr=n -F 32 -n FLOPPY '" + loop.path() + "' >/dev/null 2>&1"), 0);
  const std::string point = (dir / "floppy").string();
  if (!loop.mount(loop.path(), point, "vfat")) GTEST_SKIP() << "can't mount FAT here";

  DisksManager manager;
  manager.refresh();
  DiskPtr entry = findByRawPath(manager.disks(), loop.path());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->childCount(), 0u);
  EXPECT_EQ(entry->name(), "FLOPPY");
  EXPECT_EQ(entry->contentType(), "FAT32");
  EXPECT_EQ(entry->volumePath().bytes(), point);
  EXPECT_FALSE(entry->isSystemDisk());

  // The home folder of the invoking user lies on this disk now.
  ScopedEnv sudo("SUDO_UID", nullptr);
  // sudo and pkexec set these variables to the id of the invoking user. Both are overridden so
  // that HOME, pointed at the mounted floppy, decides where the home folder is, even when the
  // tests are run through one of them.
  ScopedEnv pkexec("PKEXEC_UID", nullptr);
  ScopedEnv home("HOME", point.c_str());
  EXPECT_EQ(TL::system_disk_paths().second, loop.path());
  // The flag is worked out during refresh, so the list has to be rebuilt and the entry looked up
  // again; the one found earlier was made before HOME changed.
  manager.refresh();
  entry = findByRawPath(manager.disks(), loop.path());
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->isSystemDisk());
}

TEST(DisksManagerDrives, PartitionedLoopDisksWithTheirVolumes) {
  const std::string reason = loopReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  TempDir mbrDir, gptDir;
  LoopDevice mbr, gpt;
  ASSERT_TRUE(mbr.attach(mbrDir, 64 * kMiB, true));
  ASSERT_TRUE(gpt.attach(gptDir, 64 * kMiB, true));
  // No size is given, so the partition runs to the end of the disk: 64 MiB less the first 1 MiB
  // leaves the 63 MiB expected below. The GPT disk names 65536 sectors, which are 32 MiB.
  ASSERT_EQ(runCommand("echo 'label: dos\nstart=2048, type=c' | sfdisk -q '" + mbr.path() +
                       "' >/dev/null 2>&1"),
            0);
  ASSERT_EQ(runCommand("echo 'label: gpt\nstart=2048, size=65536' | sfdisk -q '" + gpt.path() +
                       "' >/dev/null 2>&1"),
            0);
  // The partition's node appears some time after sfdisk has written the table, and mkfs would fail
  // without it.
  ASSERT_TRUE(mbr.waitForPartition(1));
  ASSERT_TRUE(gpt.waitForPartition(1));
  ASSERT_EQ(runCommand("mkfs.vfat -F 32 -n RESCUE '" + mbr.partition(1) + "' >/dev/null 2>&1"), 0);
  ASSERT_EQ(runCommand("mkfs.exfat -n EXDATA '" + gpt.partition(1) + "' >/dev/null 2>&1"), 0);
  const std::string point = (mbrDir / "rescue").string();
  if (!mbr.mount(mbr.partition(1), point, "vfat")) GTEST_SKIP() << "can't mount FAT here";

  DisksManager manager;
  manager.refresh();
  const std::vector<DiskPtr> disks = manager.disks();

  const DiskPtr mbrDisk = findByRawPath(disks, mbr.path());
  ASSERT_NE(mbrDisk, nullptr);
  EXPECT_EQ(mbrDisk->busString(), "Virtual");
  EXPECT_EQ(mbrDisk->size(), 64 * kMiB);
  EXPECT_EQ(mbrDisk->stop(), 64 * kMiB);
  EXPECT_EQ(mbrDisk->blockSize(), 512u);
  EXPECT_GT(mbrDisk->mediaId(), 0);
  EXPECT_FALSE(mbrDisk->isSystemDisk());
  EXPECT_EQ(mbrDisk->contentType(), "MBR");
  ASSERT_EQ(mbrDisk->childCount(), 1u);
  const DiskPtr rescue = mbrDisk->child(0);
  EXPECT_EQ(rescue->start(), 1 * kMiB);
  EXPECT_EQ(rescue->size(), 63 * kMiB);
  EXPECT_EQ(rescue->rawPath(), mbr.path());
  EXPECT_EQ(rescue->volumePath().bytes(), point);
  EXPECT_EQ(rescue->volumeName().bytes(), "RESCUE");
  // The volume's offset counts bytes from the start of the disk, so it equals the partition's
  // start; it is signed because -1 is used for an unknown offset.
  EXPECT_EQ(rescue->volume().offset(), static_cast<int64_t>(1 * kMiB));

  const DiskPtr gptDisk = findByRawPath(disks, gpt.path());
  ASSERT_NE(gptDisk, nullptr);
  EXPECT_EQ(gptDisk->contentType(), "GPT");
  ASSERT_EQ(gptDisk->childCount(), 1u);
  EXPECT_EQ(gptDisk->child(0)->start(), 1 * kMiB);
  EXPECT_EQ(gptDisk->child(0)->size(), 32 * kMiB);
  EXPECT_EQ(gptDisk->child(0)->volumePath().bytes(), "");  // not mounted

  // This machine's root disk is listed and flagged.
  const NV::Volume root = NV::volumeForPath("/");
  // The path is empty when the root file system isn't on a disk that can be named, as in some
  // containers; then there is nothing to look up. Otherwise it is the path of the whole disk, and
  // the system flag must reach its partitions too.
  if (!root.devicePath().empty()) {
    const DiskPtr system = findByRawPath(disks, root.devicePath());
    ASSERT_NE(system, nullptr) << root.devicePath();
    EXPECT_TRUE(system->isSystemDisk());
    for (const DiskPtr& child : system->children()) EXPECT_TRUE(child->isSystemDisk());
  }
}

} // namespace

