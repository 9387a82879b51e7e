/*
 * Checks how a TL::Disk and a TL::Scan turn raw codes and records into the values and texts that
 * callers read, and which home folder TL::invoking_user_home picks. Most cases build an object in
 * memory, feed it through its setters or a filled ScanInfo, and compare the getters with a table
 * of expected rows. Two tests depend on the machine: the system disk test asks for the device
 * behind "/", and the home test changes environment variables and needs an account number 0 that
 * lives in /root.
 */
#include "backend/sources/engine_disk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "backend/media/volumes.h"
#include "common/log_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::logOf;
using testing_support::ScopedEnv;
using TL::Disk;
using TL::Scan;

// -1 stands for "not set" in the media id and the volume offset, where 0 could be a real value,
// while sizes, codes and counts start at 0. An entry counts as read-only until told otherwise.
TEST(EngineDisk, NewEntryDefaults) {
  const Disk disk;
  EXPECT_EQ(disk.mediaId(), -1);
  EXPECT_TRUE(disk.isReadOnly());
  EXPECT_EQ(disk.volume().offset(), -1);
  EXPECT_EQ(disk.volumePath().bytes(), "");
  EXPECT_EQ(disk.blockSize(), 0u);
  EXPECT_EQ(disk.partitionScheme(), 0u);
  EXPECT_EQ(disk.childCount(), 0u);
  EXPECT_FALSE(disk.hasFilePath());
  EXPECT_FALSE(disk.isSystemDisk());
  EXPECT_EQ(disk.raidSet(), nullptr);
}

TEST(EngineDisk, BusTexts) {
  // The codes run from 0 to 20 with a gap at 17. The gap and the first code past the end are
  // covered by the next test, because they give no text.
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {{0, "Unknown"},  {1, "USB"},      {2, "FireWire"},     {3, "SATA"},
               {4, "ATA"},      {5, "SCSI"},     {6, "ATAPI"},        {7, "SAS"},
               {8, "SD"},       {9, "Virtual"},  {10, "Thunderbolt"}, {11, "eSATA"},
               {12, "File"},    {13, "Disk Image"}, {14, "RAID 0"},   {15, "JBOD"},
               {16, "PCI"},     {18, "NVMe"},    {19, "PCIe"},        {20, "RAID"}};
  for (const auto& c : cases) {
    Disk disk;
    disk.setBus(c.code);
    EXPECT_EQ(disk.busString(), c.text) << c.code;
  }
}

TEST(EngineDisk, CodesWithoutTextAreEmptyAndLogged) {
  std::string bus17, bus21, fs;
  // The getters must run inside the lambda for their warnings to land in the returned log. The
  // texts are carried out by reference and compared afterwards.
  const std::string log = logOf([&] {
    Disk disk;
    disk.setBus(17);
    bus17 = disk.busString();
    disk.setBus(21);
    bus21 = disk.busString();
    disk.setFsCode(0x44);
    fs = disk.fsTypeString();
  });
  EXPECT_EQ(bus17, "");
  EXPECT_EQ(bus21, "");
  EXPECT_EQ(fs, "");
  EXPECT_NE(log.find("[W] TL::Disk::busString: Unknown bus: 17\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[W] TL::Disk::busString: Unknown bus: 21\n"), std::string::npos) << log;
  // The code set as 0x44 is logged in decimal: 4 * 16 + 4 = 68.
  EXPECT_NE(log.find("[W] TL::Disk::fsTypeString: Unknown fs type 68\n"), std::string::npos)
      << log;
}

// The file system's text, and whether a Deleted Files Scan can find anything there: only
// HFS and HFS+ have one; an unknown file system (a whole drive) is left to the scan.
TEST(EngineDisk, FileSystemTexts) {
  const struct {
    uint32_t code;
    const char* text;
    bool deletedScanFindsNothing;
    // Separate from the column before it: NTFS, APFS and exFAT have true in both, since their
    // deleted files come with the quick scan, while the FAT types and MFS have true only in the
    // first and so get deleted files from neither scan.
    bool quickScanListsDeleted;
  } cases[] = {{0x30, "HFS", false, false},  {0x31, "HFS", false, false},  {0x32, "HFS+", false, false},
               {0x40, "FAT", true, false},   {0x41, "FAT12", true, false}, {0x42, "FAT16", true, false},
               {0x43, "FAT32", true, false}, {0x51, "NTFS", true, true},   {0x60, "MFS", true, false},
               {0x71, "APFS", true, true},   {0x81, "exFAT", true, true},  {0, "", false, false}};
  for (const auto& c : cases) {
    Disk disk;
    disk.setFsCode(c.code);
    EXPECT_EQ(disk.fsTypeString(), c.text) << c.code;
    EXPECT_EQ(disk.deletedScanFindsNothing(), c.deletedScanFindsNothing) << c.code;
    EXPECT_EQ(disk.quickScanListsDeleted(), c.quickScanListsDeleted) << c.code;
  }
}

TEST(EngineDisk, ContentType) {
  // With a child the scheme decides: 1 to 3 name the table even if a file system is set (2 with
  // 0x43 is "GPT", not "FAT32"), 4 hands over to the file system's text, and 0 or 9 give
  // "Unknown". Without a child the scheme is ignored, so 2 with file system 0 gives an empty text.
  const struct {
    bool withChild;
    uint32_t scheme;
    uint32_t fsCode;
    const char* text;
  } cases[] = {
      {true, 1, 0, "APM"},      {true, 2, 0x43, "GPT"},     {true, 3, 0, "MBR"},
      {true, 4, 0x81, "exFAT"}, {true, 0, 0x43, "Unknown"}, {true, 9, 0, "Unknown"},
      // A stick formatted without a partition table: the file system is the content.
      {false, 4, 0x43, "FAT32"}, {false, 2, 0, ""},
  };
  for (const auto& c : cases) {
    Disk disk;
    disk.setPartitionScheme(c.scheme);
    disk.setFsCode(c.fsCode);
    // A default entry is enough as the child, since the rows depend on there being one and not on
    // what it holds.
    if (c.withChild) disk.addChild(std::make_shared<Disk>());
    EXPECT_EQ(disk.contentType(), c.text) << c.withChild << " " << c.scheme << " " << c.fsCode;
  }
}

// The volumes a scan of an entry reads: the entry itself without children, else the
// partitions at the bottom of its tree in order (an extended partition's logical ones in its
// place, the container left out).
TEST(EngineDisk, VolumesAreTheEntryOrItsBottomPartitionsInOrder) {
  const auto entry = [](uint32_t fsCode) {
    auto d = std::make_shared<TL::Disk>();
    d->setFsCode(fsCode);
    return d;
  };
  auto drive = entry(0);
  auto extended = entry(0);
  // The container itself has code 0, so it would show up as a 0 between 0x43 and 0x51 if the walk
  // listed it.
  for (const uint32_t code : {0x51u, 0x81u}) extended->addChild(entry(code));
  drive->addChild(entry(0x43));
  drive->addChild(extended);
  drive->addChild(entry(0x32));
  std::vector<uint32_t> codes;
  // The list holds plain pointers into the tree, so the drive has to stay alive while they are
  // used.
  for (const TL::Disk* volume : drive->volumes()) codes.push_back(volume->fsCode());
  EXPECT_EQ(codes, (std::vector<uint32_t>{0x43, 0x51, 0x81, 0x32}));
  auto lone = entry(0x43);
  // Stops the test if the list is empty, because the next line indexes it unchecked.
  ASSERT_EQ(lone->volumes().size(), 1u);
  EXPECT_EQ(lone->volumes()[0], lone.get());
}

TEST(EngineDisk, ShortName) {
  // A file path wins over the name, and only what follows its last slash is shown, spaces
  // included. A path without a slash is shown whole, and an empty one falls back to the name.
  const struct {
    const char* filePath;
    const char* name;
    const char* expected;
  } cases[] = {
      {"/home/user/images/backup disk.dmg", "ignored", "backup disk.dmg"},
      {"relative.img", "ignored", "relative.img"},
      {"", "SanDisk Ultra", "SanDisk Ultra"},
  };
  for (const auto& c : cases) {
    Disk disk;
    disk.setName(c.name);
    disk.setFilePath(norvale::u8string(std::string(c.filePath)));
    EXPECT_EQ(disk.shortName(), c.expected) << c.filePath;
  }
}

TEST(EngineDisk, ChildrenAreSharedByCopiesAndIndexChecked) {
  auto parent = std::make_shared<Disk>();
  auto child = std::make_shared<Disk>();
  child->setName("Partition 1");
  parent->addChild(child);
  EXPECT_EQ(parent->childCount(), 1u);
  EXPECT_EQ(parent->child(0), child);
  // Index 1 is the first invalid one with a single child. The message is compared as well as the
  // type, hence the try block instead of EXPECT_THROW; the failure after the call catches a normal
  // return.
  try {
    parent->child(1);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }

  // Copying is shallow: both entries point to the same child object, yet each has its own list, so
  // a child added to the parent later does not appear in the copy.
  const Disk copy(*parent);
  EXPECT_EQ(copy.child(0), child);
  parent->addChild(std::make_shared<Disk>());
  EXPECT_EQ(copy.childCount(), 1u);  // the list itself is copied
}

TEST(EngineDisk, UpdateVolumeCopiesTheWholeRecord) {
  NV::Volume volume;
  volume.setPath("/media/user/STICK");
  volume.setDisplayName("STICK");
  volume.setOffset(1048576);
  volume.setSize(4096);
  volume.setIcons(NV::makeIconPair("media-flash"));
  Disk disk;
  // One call replaces the volume's fields together. The display name then comes back through
  // volumeName and the path through volumePath.
  disk.updateVolume(volume);
  EXPECT_EQ(disk.volumeName().bytes(), "STICK");
  EXPECT_EQ(disk.volumePath().bytes(), "/media/user/STICK");
  EXPECT_EQ(disk.volume().offset(), 1048576);
  EXPECT_EQ(disk.volume().icons().first, volume.icons().first);
}

TEST(EngineDisk, SystemDiskIsTheRootDiskAndItsPartitions) {
  const NV::Volume root = NV::volumeForPath("/");
  // An empty device path would make the checks below contradict each other: the drive would have
  // to be the system disk with an empty raw path here and not be it with the same path in the
  // loop.
  if (root.devicePath().empty()) GTEST_SKIP() << "\"/\" is not on a listed block device here";
  const std::string rootDisk = root.devicePath();

  Disk drive;
  drive.setRawPath(rootDisk);
  EXPECT_TRUE(drive.isSystemDisk()) << rootDisk;
  EXPECT_EQ(drive.rawPath(), rootDisk);

  // A partition's raw path is its drive's path.
  Disk partition;
  // A start other than 0 makes this a partition and must not change the answer, which rests on the
  // raw path alone.
  partition.setStart(1048576);
  partition.setRawPath(rootDisk);
  EXPECT_TRUE(partition.isSystemDisk());

  // The whole path has to match: with "/dev/sda" as the root disk, "/dev/sda1" shares the
  // beginning and still fails. The same entry was the system disk a moment ago, so setRawPath must
  // also take an earlier yes back.
  for (const std::string& other : {std::string("/dev/tessaril-none"), rootDisk + "1",
                                  std::string(""), std::string("/")}) {
    drive.setRawPath(other);
    EXPECT_FALSE(drive.isSystemDisk()) << other;
  }
}

TEST(EngineDisk, InvokingUserHome) {
  {
    ScopedEnv sudo("SUDO_UID", "0");
    ScopedEnv pkexec("PKEXEC_UID", nullptr);
    // HOME points elsewhere on purpose, so "/root" can only have come from looking up user number
    // 0.
    ScopedEnv home("HOME", "/nowhere");
    EXPECT_EQ(TL::invoking_user_home(), "/root");
  }
  {
    ScopedEnv sudo("SUDO_UID", nullptr);
    ScopedEnv pkexec("PKEXEC_UID", "0");
    ScopedEnv home("HOME", "/nowhere");
    EXPECT_EQ(TL::invoking_user_home(), "/root");
  }
  // Anything that is not a user number falls back to $HOME.
  for (const char* bad : {"", "abc", "-1", "12x", "99999999999999999999"}) {
    ScopedEnv sudo("SUDO_UID", bad);
    ScopedEnv pkexec("PKEXEC_UID", nullptr);
    ScopedEnv home("HOME", "/home/fallback");
    EXPECT_EQ(TL::invoking_user_home(), "/home/fallback") << bad;
  }
}

// Builds a record in which only the media match and scan type vary. The subkey is 3 * 2^24 + 255 =
// 50331903, or 0x030000FF, too large for a 16-bit or 24-bit field to carry unnoticed.
ScanInfo makeInfo(int32_t mediaMatch, int32_t scanType) {
  ScanInfo info;
  info.slot = 3;
  info.key = -3;
  info.subkey = 3 * 16777216 + 255;
  std::strcpy(info.name, "Scan 7");
  std::strcpy(info.media_name, "Samsung SSD");
  info.media_match = mediaMatch;
  info.scan_type = scanType;
  info.scan_state = 2;
  return info;
}

TEST(EngineScan, MediaStateAndTypeTexts) {
  // One number goes into both fields, so a row checks two unrelated tables: 2 is "No Media" as a
  // state and "Deleted Files Scan" as a type. 7 and -1 lie outside both and must give "Unknown".
  const struct {
    int32_t value;
    const char* state;
    const char* type;
  } cases[] = {{0, "Bad", "Unknown"},           {1, "Ready", "Quick Scan"},
               {2, "No Media", "Deleted Files Scan"}, {3, "Ambiguous Media", "Deep Scan"},
               {4, "Incompatible", "Clone"},    {7, "Unknown", "Unknown"},
               {-1, "Unknown", "Unknown"}};
  for (const auto& c : cases) {
    const Scan scan(makeInfo(c.value, c.value));
    EXPECT_EQ(scan.mediaStateString(), c.state) << c.value;
    EXPECT_EQ(scan.scanTypeString(), c.type) << c.value;
    EXPECT_EQ(scan.isMediaReady(), c.value == 1) << c.value;
  }
}

TEST(EngineScan, CopiesTheRecordAndItsNames) {
  ScanInfo info = makeInfo(2, 3);
  const Scan scan(info);
  std::strcpy(info.name, "changed");  // the entry holds its own copy
  EXPECT_EQ(scan.scanName(), "Scan 7");
  EXPECT_EQ(scan.mediaNameText(), "Samsung SSD");
  EXPECT_EQ(scan.keyref(), (Keyref{-3, 3 * 16777216 + 255}));
  EXPECT_EQ(scan.scanState(), 2);
  EXPECT_EQ(scan.scanType(), 3);
  EXPECT_EQ(scan.info().slot, 3);

  // Names that fill their fields without a terminator stop at the field's end.
  ScanInfo full = makeInfo(1, 1);
  // No zero byte is left in the field, so a copy that looked for one would run on into the memory
  // behind it. The expected length is the full field size.
  std::memset(full.name, 'n', sizeof full.name);
  std::memset(full.media_name, 'm', sizeof full.media_name);
  const Scan unterminated(full);
  EXPECT_EQ(unterminated.scanName(), std::string(sizeof full.name, 'n'));
  EXPECT_EQ(unterminated.mediaNameText(), std::string(sizeof full.media_name, 'm'));
}

} // namespace
