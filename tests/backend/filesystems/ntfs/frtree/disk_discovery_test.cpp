// Volume discovery on a real disk image: a 256 MiB disk with an MBR, a FAT32 and an NTFS
// partition made by sfdisk, mkfs.fat, mtools and mkntfs. The sector scan, the file-system
// collection, the disk layout and its report run over it intact, with unreadable sectors,
// and with the MBR and the FAT32 boot sector zeroed; the source bytes never change.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/disk_layout.h"
#include "backend/filesystems/ntfs/frtree/fs_collection.h"
#include "backend/filesystems/ntfs/frtree/ntfs_parse.h"
#include "backend/codecs/ntfs_record.h"
#include "backend/filesystems/ntfs/frtree/sector_scan.h"
#include "backend/media/media.h"
#include "common/status.h"
#include "tests/support/fixtures.h"
#include "tests/support/owned_media.h"
#include "tests/support/readers.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FileReader;

namespace fs = std::filesystem;
using testing_support::runCommand;

// The sfdisk script in SetUpTestSuite repeats these numbers, so they change together. The FAT
// volume is 4,161 tracks of 63 sectors (4,161 × 63 = 262,143); its last sector is 264,190, which
// leaves one sector free before the NTFS start.
constexpr uint64_t kFatStart = 2048, kFatSectors = 262143;  // mkfs.fat keeps whole tracks
constexpr uint64_t kNtfsStart = 264192, kNtfsSectors = 258048;

// The offset counts bytes, not sectors. Opening for both in and out keeps the rest of the image;
// out alone would truncate the file first.
void zeroBytes(const fs::path& image, uint64_t offset, uint64_t count) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(std::string(count, '\0').data(), static_cast<std::streamsize>(count));
}

// Uses the same open mode as zeroBytes, so the image keeps its length as long as the range lies
// inside it.
void patchBytes(const fs::path& image, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The vector starts as zeros, so a range running past the end of the image still comes back at
// full length, with zeros for the part that was not read.
std::vector<uint8_t> readBytes(const fs::path& image, uint64_t offset, uint64_t count) {
  std::vector<uint8_t> b(count);
  std::ifstream f(image, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(count));
  return b;
}

// Scan, then collection, filters and usable marks as the NTFS front end runs them.
struct Discovery {
  std::shared_ptr<dt::Driver> driver;
  FoundSectors store;
  FSCollection usable;
  // Kept for the caller to check, because discover() returns a value and gtest's ASSERT macros
  // only work in functions returning void.
  int scanStatus = 0;
};

// The sectors in bad are LBAs the reader reports as unreadable; by default there are none. The
// scan has to run first, since findVolumes works from the sightings it leaves in the store.
std::unique_ptr<Discovery> discover(const fs::path& image, std::set<uint64_t> bad = {}) {
  auto d = std::make_unique<Discovery>();
  d->driver = std::make_shared<dt::Driver>(std::make_shared<FileReader>(image, std::move(bad)), 512);
  d->scanStatus = scanDriverSectors(*d->driver, d->store, 0, UINT64_MAX, nullptr);
  EXPECT_EQ(findVolumes(*d->driver, d->store, d->usable, nullptr), 0);
  return d;
}

// fsCollectionAt gives null past the last entry, and that ends the loop; an empty collection gives
// an empty list.
std::vector<uint64_t> usableStarts(const FSCollection& c) {
  std::vector<uint64_t> starts;
  for (size_t i = 0; const FSInfo* e = fsCollectionAt(c, i); ++i) starts.push_back(e->startLba);
  return starts;
}

// The layout report and its changes.
std::string layoutReport(Discovery& d, std::vector<SectorChange>& changes) {
  std::string report;
  EXPECT_EQ(proposeDiskLayout(*d.driver, d.usable, changes, report), 0);
  return report;
}

// Serial numbers and directory time stamps vary from run to run.
std::string stable(const std::string& report) {
  // Keeps the label and replaces the digits, so "Serial Number (NTFS): 123" becomes "Serial Number
  // (NTFS): #". A report compared with a stored text has to pass through here first.
  std::string s = std::regex_replace(report, std::regex(R"((Serial Number \((NTFS|FAT32)\)): \d+)"), "$1: #");
  return std::regex_replace(s, std::regex(R"(\d\d:\d\d:\d{4}  \d\d:\d\d:\d\d)"), "MM:DD:YYYY  hh:mm:ss");
}

// The image is built once for the suite and shared, so tests only read it; a test that damages
// sectors works on a copyImage() copy. When the image can't be built, missing_ holds the reason
// and each test skips.
class DiskDiscoveryTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Stops at the first absent tool, before the temporary directory exists, so dir_ stays null in
    // that case.
    for (const char* tool : {"sfdisk", "mkfs.fat", "mkntfs", "mmd", "mcopy"})
      if (!testing_support::haveProgram(tool)) {
        missing_ = std::string(tool) + " is not installed";
        return;
      }
    dir_ = new testing_support::TempDir();
    image_ = *dir_ / "disk.img";
    const std::string d = dir_->str();
    // Each volume is made in its own file and copied in at its partition's start; conv=notrunc
    // keeps the rest of the disk. The hidden-sector options (-h 2048, -p 264192) must equal those
    // starts, or the intact disk would no longer agree with its own layout. One sector per cluster
    // gives this small volume more than the 65,525 clusters FAT32 needs; eight would leave about
    // 32,000.
    const std::string script =
        "set -e; cd '" + d + "'; truncate -s 256M disk.img;"
        "printf 'label: dos\\nlabel-id: 0x5eed0019\\nstart=2048, size=262143, type=c, bootable\\n"
        "start=264192, size=258048, type=7\\n' | sfdisk -q disk.img;"
        "truncate -s 128M fat.img; mkfs.fat -F 32 -s 1 -g 255/63 -h 2048 -i 12345678 -n TFAT32 fat.img >/dev/null;"
        "mkdir -p src/Docs src/Photos; echo 'hello' > src/readme.txt; echo 'plan' > src/Docs/plan.txt;"
        "head -c 70000 /dev/zero | tr '\\0' 'p' > src/Photos/big.raw;"
        "touch -d '2026-06-15 13:45:20' src/readme.txt src/Docs/plan.txt src/Photos/big.raw;"
        "MTOOLS_SKIP_CHECK=1 mcopy -s -m -i fat.img src/readme.txt src/Docs src/Photos ::;"
        "dd if=fat.img of=disk.img bs=512 seek=2048 conv=notrunc status=none;"
        "truncate -s $((258048*512)) ntfs.img;"
        "mkntfs -F -Q -q -s 512 -c 4096 -p 264192 -H 255 -S 63 -L TNTFS ntfs.img >/dev/null 2>&1;"
        "dd if=ntfs.img of=disk.img bs=512 seek=264192 conv=notrunc status=none; rm fat.img ntfs.img";
    std::string out;
    // set -e makes the script stop with a non-zero status at a failing step, and the collected
    // output becomes the skip message.
    if (runCommand(script + " 2>&1", &out) != 0) missing_ = "building the disk image failed: " + out;
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, which covers a suite that stopped before creating the directory.
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test meets a null dir_ or an absent
    // image.
    if (!missing_.empty()) GTEST_SKIP() << missing_;
  }
  // A private copy of the image to damage.
  fs::path copyImage(const std::string& name) {
    // Overwriting lets a test reuse a name if a copy from an earlier run in the same directory is
    // still there.
    const fs::path copy = *dir_ / name;
    fs::copy_file(image_, copy, fs::copy_options::overwrite_existing);
    return copy;
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline fs::path image_;
  static inline std::string missing_;
};

TEST_F(DiskDiscoveryTest, SectorScanFindsEveryStructureAndMergesUnreadableSectors) {
  const std::string before = testing_support::sha256OfFile(image_);
  // Five neighbouring sectors and one single sector lie in the gap before the FAT partition;
  // 500,000 lies inside the NTFS volume, which ends at 522,239.
  const auto d = discover(image_, {100, 101, 102, 103, 104, 300, 500000});
  // Unreadable sectors are recorded rather than treated as a failure, so the status is still 0.
  ASSERT_EQ(d->scanStatus, 0);
  const FoundSectors& s = d->store;

  EXPECT_TRUE(s.partitionTables.count(0));
  const auto& mbr = s.partitionTables.at(0).entries;
  EXPECT_EQ(mbr[0].type, 0x0C);
  EXPECT_EQ(mbr[1].start, kNtfsStart);

  ASSERT_TRUE(s.bootSectors.count(kFatStart));
  ASSERT_TRUE(s.bootSectors.count(kFatStart + 6));  // the FAT32 backup boot sector
  const BootSectorSummary& fat = s.bootSectors.at(kFatStart);
  EXPECT_EQ(fat.kind, kBootKindFat);
  // The FAT copies follow the reserved sectors back to back, so the second starts one FAT length
  // after the first.
  const uint64_t firstFat = kFatStart + fat.reservedSectors;
  EXPECT_TRUE(s.fatStarts.count(firstFat));
  EXPECT_TRUE(s.fatStarts.count(firstFat + fat.sectorsPerFat));

  ASSERT_TRUE(s.bootSectors.count(kNtfsStart));
  const NtfsBootSummary& ntfs = s.bootSectors.at(kNtfsStart).ntfs;
  EXPECT_TRUE(s.bootSectors.count(kNtfsStart + ntfs.totalSectors));  // the NTFS backup
  // LCNs count clusters from the volume start, so they are scaled by the cluster size and shifted
  // by the partition start to give disk LBAs.
  const uint64_t mft = kNtfsStart + ntfs.mftLcn * ntfs.sectorsPerCluster;
  const uint64_t mirror = kNtfsStart + ntfs.mftMirrLcn * ntfs.sectorsPerCluster;
  const uint64_t r = ntfs.sectorsPerFileRecord;
  // Gives 0 for an LBA without a record, so a missing sighting fails the comparison instead of
  // throwing from at(). The kinds checked are 1 for $MFT (record 0), 2 for $MFTMirr (record 1) and
  // 3 for $Bitmap (record 6).
  auto kindAt = [&](uint64_t lba) { return s.mftRecords.count(lba) ? s.mftRecords.at(lba).kind : 0u; };
  EXPECT_EQ(kindAt(mft), 1u);
  EXPECT_EQ(kindAt(mft + r), 2u);
  EXPECT_EQ(kindAt(mft + 6 * r), 3u);
  EXPECT_EQ(kindAt(mirror), 1u);
  EXPECT_EQ(kindAt(mirror + r), 2u);
  // Record 0 describes the MFT itself, so the first cluster of its data must agree with the boot
  // sector; record 1 does the same for the mirror.
  EXPECT_EQ(s.mftRecords.at(mft).firstLcn, static_cast<int64_t>(ntfs.mftLcn));
  EXPECT_EQ(s.mftRecords.at(mft + r).firstLcn, static_cast<int64_t>(ntfs.mftMirrLcn));
  ASSERT_TRUE(s.mftRecordRuns.count(mft));
  // NTFS reserves the first 16 MFT records for its own files, so a formatted volume has at least
  // that many in a row.
  EXPECT_GE(s.mftRecordRuns.at(mft).recordCount, 16u);
  EXPECT_FALSE(s.fatDirectoryRuns.empty());

  // Ranges are {first sector, count}: 100 to 104 merge into one range of five, while 300 and
  // 500,000 stay single.
  EXPECT_EQ(s.unreadable.sorted(), (std::vector<SectorRange>{{100, 5}, {300, 1}, {500000, 1}}));
  EXPECT_EQ(testing_support::sha256OfFile(image_), before);

  // The same scan through the media's read-ahead reader finds the same sectors.
  testing_support::OwnedMedia media(media_new_with_path(image_.c_str()));
  ASSERT_NE(media.get(), nullptr);
  FoundSectors viaMedia;
  ASSERT_EQ(scanMediaSectors(media.get(), viaMedia, 0, UINT64_MAX, nullptr), 0);
  // Compares only the LBAs where something was found, not the details stored for them. Equal lists
  // also mean that the sectors withheld from the first scan held none of these structures.
  auto keys = [](const auto& map) {
    std::vector<uint64_t> k;
    for (const auto& [lba, v] : map) k.push_back(lba);
    return k;
  };
  EXPECT_EQ(keys(viaMedia.bootSectors), keys(s.bootSectors));
  EXPECT_EQ(keys(viaMedia.fatStarts), keys(s.fatStarts));
  EXPECT_EQ(keys(viaMedia.mftRecords), keys(s.mftRecords));
  EXPECT_EQ(keys(viaMedia.fatDirectoryRuns), keys(s.fatDirectoryRuns));
  // This scan reads the plain image without the simulated bad sectors, so nothing is left
  // unreadable.
  EXPECT_TRUE(viaMedia.unreadable.sorted().empty());
}

TEST_F(DiskDiscoveryTest, CollectionFindsBothVolumesWithTheirSizes) {
  const auto d = discover(image_);
  // An ASSERT, because the lookups by index below need exactly these two entries in this order.
  ASSERT_EQ(usableStarts(d->usable), (std::vector<uint64_t>{kFatStart, kNtfsStart}));
  const FSInfo* fat = fsCollectionAt(d->usable, 0);
  EXPECT_EQ(fat->partitionType(), 0x0C);
  EXPECT_TRUE(fat->hasFat && fat->firstFatSeen && fat->secondFatSeen);
  EXPECT_EQ(fat->fatType, 3u);
  EXPECT_TRUE(fat->hasRootDirectory);
  // Equal bounds mean the evidence fixes the size exactly, at the length the partition was given.
  EXPECT_EQ(fat->minimumSectors, kFatSectors);
  EXPECT_EQ(fat->maximumSectors, kFatSectors);
  const FSInfo* ntfs = fsCollectionAt(d->usable, 1);
  EXPECT_EQ(ntfs->partitionType(), 0x07);
  EXPECT_TRUE(ntfs->hasMft);
  EXPECT_EQ(ntfs->minimumSectors, kNtfsSectors);  // the stated size and its backup sector
  NTFS_FS_PARAMS params;
  ASSERT_TRUE(ntfs->ntfsParams(params, *d->driver));
  EXPECT_EQ(params.startingLba, kNtfsStart);
  // mkntfs was given 4,096-byte clusters on 512-byte sectors, hence 8; a file record of 1,024
  // bytes takes 2.
  EXPECT_EQ(params.sectorsPerCluster, 8u);
  EXPECT_EQ(params.sectorsPerFileRecord, 2u);
}

TEST_F(DiskDiscoveryTest, ZeroedMbrAndFatBootSectorStillGiveBothStarts) {
  const fs::path damaged = copyImage("zeroed.img");
  ASSERT_EQ(runCommand("dd if=/dev/zero of='" + damaged.string() + "' bs=512 count=1 conv=notrunc status=none && "
                       "dd if=/dev/zero of='" + damaged.string() + "' bs=512 seek=2048 count=1 conv=notrunc status=none"),
            0);
  const auto d = discover(damaged);
  // Both primary sources for the FAT volume are gone. Its start now comes from the backup boot
  // sector at 2,054, six sectors into the volume; NTFS still has its own boot sector.
  EXPECT_TRUE(d->store.partitionTables.empty());
  EXPECT_FALSE(d->store.bootSectors.count(kFatStart));
  ASSERT_EQ(usableStarts(d->usable), (std::vector<uint64_t>{kFatStart, kNtfsStart}));
  const FSInfo* fat = fsCollectionAt(d->usable, 0);
  EXPECT_TRUE(fat->hasBackup);
  EXPECT_EQ(fat->backupLba, kFatStart + 6);
  EXPECT_EQ(fat->maximumSectors, kFatSectors);

  // The layout proposes the lost table and the lost boot sector, from the backup.
  std::vector<SectorChange> changes;
  layoutReport(*d, changes);
  std::vector<std::string> titles;
  for (const auto& c : changes) titles.push_back(c.title);
  // The order matters: the checks below use changes[0] as the table and changes[1] as the boot
  // sector.
  EXPECT_EQ(titles, (std::vector<std::string>{"Partition Table (LBA:0)", "Boot Sector FAT32 (LBA:2048)"}));
  EXPECT_EQ(changes[1].newBytes, readBytes(damaged, (kFatStart + 6) * 512, 512));
  const auto& table = changes[0].newBytes;
  // The type byte is at offset 4 of a 16-byte entry, and the entries start at 446. The lost table
  // had 0x0C here; the rebuilt one gets 0x0B, which also stands for FAT32.
  EXPECT_EQ(table[446 + 4], 0x0B);
  EXPECT_EQ(table[462 + 4], 0x07);
  // The start LBA is little-endian at offset 8 of the entry. 264,192 is 0x040800, stored as 00 08
  // 04, so three bytes are enough for this value.
  EXPECT_EQ(table[462 + 8] | table[462 + 9] << 8 | table[462 + 10] << 16, static_cast<int>(kNtfsStart));
}

TEST_F(DiskDiscoveryTest, LayoutReportOfTheIntactDiskProposesNothing) {
  const std::string before = testing_support::sha256OfFile(image_);
  const auto d = discover(image_);
  std::vector<SectorChange> changes;
  const std::string report = stable(layoutReport(*d, changes));
  EXPECT_TRUE(changes.empty());
  // Without the variable the path is relative to the working directory, which then has to be the
  // source root.
  const char* source = std::getenv("TESSARIL_SOURCE_DIR");
  const fs::path golden = fs::path(source ? source : ".") / "tests/backend/filesystems/ntfs/frtree/data/disk_layout_report.txt";
  // With this variable set the stored report is rewritten before the comparison, so such a run
  // accepts the current text; read the difference before keeping it.
  if (std::getenv("TESSARIL_UPDATE_GOLDEN")) testing_support::writeFile(golden, report);
  EXPECT_EQ(report, testing_support::readFile(golden));
  EXPECT_EQ(testing_support::sha256OfFile(image_), before);
}

TEST_F(DiskDiscoveryTest, PatchedFat32FieldAndNtfsDirtyFlagGiveChanges) {
  const fs::path patched = copyImage("patched.img");
  patchBytes(patched, kFatStart * 512 + 28, {0, 0, 0, 0});  // hidden sectors
  // Mark the NTFS volume dirty: record 3 of the MFT, $VOLUME_INFORMATION flags.
  const auto d0 = discover(patched);
  const FSInfo* ntfs = fsCollectionAt(d0->usable, 1);
  ASSERT_NE(ntfs, nullptr);
  // The MFT's first records lie in a row, so record 3 starts 3 × 2 = 6 sectors after record 0.
  const uint64_t volumeLba = ntfs->mftLba + 3 * ntfs->sectorsPerFileRecord;
  std::vector<uint8_t> record = readBytes(patched, volumeLba * 512, 1024);
  const MutableByteView view(record.data(), 1024);
  // On disk the last two bytes of each 512-byte stride hold the sequence number. The true words
  // have to be put back before the attributes are read or changed.
  ASSERT_TRUE(ntfs::fixupRecord(view, true));
  ntfs::AttributeCursor c;
  // Offset 20 of a file record holds the position of its first attribute.
  c.offset = view.getLE16(20);
  bool marked = false;
  while (ntfs::nextAttribute(view, c) && c.type != ntfs::kAttrEnd) {
    if (c.type == ntfs::kAttrVolumeInformation) {
      // For a resident attribute, the word at offset 20 is where its value starts; the flags are
      // at offset 10 of that value, and bit 0 marks the volume dirty.
      view.setU8(c.offset + view.getLE16(c.offset + 20) + 10, 0x01);
      marked = true;
      break;
    }
    // Moves on to the next attribute; without this the loop would read the same one forever.
    c.offset += c.length;
  }
  ASSERT_TRUE(marked);
  // Puts the sequence numbers back at the stride ends, so the record is in its on-disk form again
  // before it is written.
  ASSERT_TRUE(ntfs::fixupRecord(view, false));
  patchBytes(patched, volumeLba * 512, record);
  const std::string before = testing_support::sha256OfFile(patched);

  const auto d = discover(patched);
  std::vector<SectorChange> changes;
  const std::string report = layoutReport(*d, changes);
  std::vector<std::string> titles;
  for (const auto& ch : changes) titles.push_back(ch.title);
  // The mirror repeats the first MFT records, record 3 among them. Only the main record was
  // patched, yet the layout lists a change for both places.
  const uint64_t mirrorLba = ntfs->mftMirrorLba + 3 * ntfs->sectorsPerFileRecord;
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "Boot Sector FAT32 (LBA:2048)",
                        "Volume Information (LBA:" + std::to_string(volumeLba) + ")",
                        "Volume Information Mirror (LBA:" + std::to_string(mirrorLba) + ")"}));
  // The main FAT32 sector takes the backup's bytes, which need no change.
  EXPECT_EQ(changes[0].newBytes, readBytes(patched, (kFatStart + 6) * 512, 512));
  EXPECT_NE(report.find("Hidden Sectors: 2048 (Changed from 0)"), std::string::npos);
  EXPECT_EQ(testing_support::sha256OfFile(patched), before);  // nothing was written
}

// A callback that cancels at once.
class Cancel : public InterfaceCallback {
public:
  // Throws at the first check, so the scan has to turn the exception into a status instead of
  // letting it reach the caller.
  void checkInterrupted() override { throw InterruptedException(); }
};

TEST_F(DiskDiscoveryTest, CancelAndUnreadableSourcesBecomeStatuses) {
  FoundSectors store;
  Cancel cancel;
  dt::Driver driver(std::make_shared<FileReader>(image_), 512);
  EXPECT_EQ(scanDriverSectors(driver, store, 0, UINT64_MAX, &cancel), status::kCancelled);
  // The same image with 4,096-byte sectors is refused as an argument, which is a different status
  // from a read failure.
  dt::Driver big(std::make_shared<FileReader>(image_), 4096);
  EXPECT_EQ(scanDriverSectors(big, store, 0, UINT64_MAX, nullptr), status::kBadArgument);
  EXPECT_EQ(rebuilderStatus("test", [] () -> int { throw std::logic_error("frtree/DL:85"); }), status::kFailed);
  testing_support::OwnedMedia missing(media_new_with_path((dir_->str() + "/no-such.img").c_str()));
  // Opening a path that doesn't exist may give null or an object; if there is an object, the scan
  // must report the failure.
  if (missing.get()) {
    EXPECT_EQ(scanMediaSectors(missing.get(), store, 0, UINT64_MAX, nullptr), status::kFolderFailed);
  }
}

// The disk-mbr fixture with its partition entries zeroed gives both partitions back.
TEST(LostPartitionTest, DiskMbrFixtureWithoutItsTable) {
  testing_support::TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/disk-mbr.img.gz", dir.path(), "disk.img");
  REQUIRE_FIXTURE(!image.empty(), "images/disk-mbr.img.gz");
  // Read before the entries are zeroed, since the expected starts come from the original table.
  const auto mbr = readBytes(image, 0, 512);
  std::vector<uint64_t> expected;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = mbr.data() + 446 + 16 * i;
    // Type 0 marks an unused entry. The top byte is widened before its shift, so a start of
    // 0x80000000 or more can't turn negative as an int.
    if (e[4] != 0) expected.push_back(e[8] | e[9] << 8 | e[10] << 16 | static_cast<uint64_t>(e[11]) << 24);
  }
  ASSERT_EQ(expected.size(), 2u);
  // Bytes 446 to 509 are the four entries; the signature at 510 stays, so this also shows that a
  // signed sector with no entries isn't recorded as a table.
  zeroBytes(image, 446, 64);
  const auto d = discover(image);
  EXPECT_TRUE(d->store.partitionTables.empty());
  EXPECT_EQ(usableStarts(d->usable), expected);
}

} // namespace

namespace {

// Volumes without a partition table: each fixture is found at LBA 0, spanning the image, and
// the layout runs over it without touching it. (Its proposals rewrite the geometry and, for
// FAT16, FAT32 and NTFS, hidden sectors of 63, as a volume without a table gets.)
TEST(UnpartitionedVolumeTest, FixturesAreFoundWhole) {
  struct Case {
    const char* fixture;
    uint8_t type;
  };
  // The types are the partition types expected for the volumes: FAT16, FAT32, NTFS and FAT12.
  for (const Case& c : {Case{"images/fat16.img.gz", 0x04}, Case{"images/fat32.img.gz", 0x0B},
                        Case{"images/ntfs.img.gz", 0x07}, Case{"images/fat12-floppy.img.gz", 0x01}}) {
    testing_support::TempDir dir;
    const fs::path image = testing_support::gunzipFixture(c.fixture, dir.path(), "volume.img");
    REQUIRE_FIXTURE(!image.empty(), c.fixture);
    const std::string before = testing_support::sha256OfFile(image);
    auto driver = std::make_shared<dt::Driver>(std::make_shared<FileReader>(image), 512);
    // The flags have to be set before the search, because they tell it how to treat the disk. The
    // FAT12 image is the only floppy in the list, so its type also selects the floppy flag.
    driver->setFlag(dt::kAttrUsesPartitionTables, false);
    if (c.type == 0x01) driver->setFlag(dt::kAttrIsFloppy, true);
    FoundSectors store;
    ASSERT_EQ(scanDriverSectors(*driver, store, 0, UINT64_MAX, nullptr), 0);
    FSCollection usable;
    ASSERT_EQ(findVolumes(*driver, store, usable, nullptr), 0);
    const FSInfo* e = fsCollectionAt(usable, 0);
    ASSERT_NE(e, nullptr) << c.fixture;
    EXPECT_EQ(e->startLba, 0u) << c.fixture;
    EXPECT_EQ(e->partitionType(), c.type) << c.fixture;
    // The largest possible size may fall one sector short of the image, but no more.
    EXPECT_GE(e->maximumSectors + 1, driver->sectorCount()) << c.fixture;
    std::vector<SectorChange> changes;
    std::string report;
    ASSERT_EQ(proposeDiskLayout(*driver, usable, changes, report), 0);
    EXPECT_NE(report.find("Hidden Sectors"), std::string::npos);
    EXPECT_EQ(testing_support::sha256OfFile(image), before);
  }
}

} // namespace
