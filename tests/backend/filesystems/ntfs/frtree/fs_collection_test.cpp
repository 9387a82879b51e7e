// The search passes of the file-system collection over hand-made evidence: which entries
// come out, where they start and how large they may be.
#include "backend/filesystems/ntfs/frtree/fs_collection.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>
#include "tests/support/readers.h"

namespace {

using testing_support::ZeroReader;

// Evidence goes straight into store, and collect() builds a new collection from whatever it holds
// at that moment, so a test can change the evidence and collect again.
struct World {
  explicit World(uint64_t sectors) : driver(std::make_shared<ZeroReader>(sectors), 512) {}
  FSCollection collect() {
    FSCollection c;
    CreateFSCollectionParameters p(store, driver, 0);
    createFSCollection(c, p);
    return c;
  }
  FoundSectors store;
  dt::Driver driver;
};

// Sizes are in sectors and clusters have 8 of them, so total / 16 puts the MFT mirror at the
// middle cluster of the volume.
BootSectorSummary ntfsBoot(uint64_t total) {
  BootSectorSummary b;
  b.kind = kBootKindNtfs;
  b.ntfs = {512, total, 8, 4, total / 16, 2};
  return b;
}

// FAT32 has no fixed root directory area, so both starts fall right after the two FAT copies: 32
// reserved sectors and 600 per FAT give 1,232.
BootSectorSummary fat32Boot(uint32_t reserved, uint32_t spf, uint32_t total) {
  BootSectorSummary b;
  b.kind = kBootKindFat;
  b.totalSectors = total;
  b.sectorsPerCluster = 8;
  b.sectorsPerFat = spf;
  b.reservedSectors = reserved;
  b.rootCluster = 2;
  b.dataStart = b.rootDirStart = reserved + 2 * spf;
  return b;
}

std::vector<uint64_t> starts(const FSCollection& c) {
  std::vector<uint64_t> s;
  for (const auto& [start, e] : c) s.push_back(start);
  return s;
}

TEST(FsCollectionTest, BootSectorsJoinCompatiblePartitionEntriesOnly) {
  for (uint8_t type : {uint8_t{0x07}, uint8_t{0x0B}}) {
    World w(4000000);
    PartitionTableRecord table;
    table.entries[0] = {type, 2048, 1000000};
    w.store.partitionTables[0] = table;
    w.store.bootSectors[2048] = ntfsBoot(999999);
    const FSCollection c = w.collect();
    // An NTFS boot sector joins an entry of type 0x07. With 0x0B the two contradict each other and
    // stay separate entries with the same start, which the collection allows.
    EXPECT_EQ(starts(c), (type == 0x07 ? std::vector<uint64_t>{2048} : std::vector<uint64_t>{2048, 2048}));
    EXPECT_TRUE(c.begin()->second.hasPartitionEntry);
    EXPECT_EQ(c.begin()->second.hasBootSector, type == 0x07);
  }
}

TEST(FsCollectionTest, EveryBootSectorMayAlsoBeABackup) {
  World w(20000000);
  // Each sector is tried both as a main and as a backup boot sector. The backup readings give
  // 6,000,000 − 4,000,000 = 2,000,000 and 10,000,000 − 4,000,000 = 6,000,000; the latter joins the
  // main reading there, so four readings leave three starts.
  w.store.bootSectors[6000000] = ntfsBoot(4000000);
  w.store.bootSectors[10000000] = ntfsBoot(4000000);
  const FSCollection c = w.collect();
  EXPECT_EQ(starts(c), (std::vector<uint64_t>{2000000, 6000000, 10000000}));
  const FSInfo& at6m = c.find(6000000)->second;
  EXPECT_TRUE(at6m.hasBootSector);
  EXPECT_TRUE(at6m.hasBackup);  // its summary equals the sector at 10,000,000
  EXPECT_EQ(at6m.backupLba, 10000000u);
  // The stated 4,000,000 sectors plus the backup sector that follows them.
  EXPECT_EQ(at6m.minimumSectors, 4000001u);

  // A FAT32 boot sector six sectors into a volume is its backup.
  World fat(100000);
  fat.store.bootSectors[6] = fat32Boot(32, 600, 80000);
  EXPECT_EQ(starts(fat.collect()), (std::vector<uint64_t>{0, 6}));
  World five(100000);
  // Six sectors before LBA 5 would lie ahead of the disk, so only the main reading remains.
  five.store.bootSectors[5] = fat32Boot(32, 600, 80000);
  EXPECT_EQ(starts(five.collect()), (std::vector<uint64_t>{5}));
}

TEST(FsCollectionTest, Fat32BootSummaryLocatesBothFatCopies) {
  World w(4000000);
  w.store.bootSectors[2048] = fat32Boot(32, 8000, 1000000);
  // The first copy is expected at 2,048 + 32 = 2,080 and the second 8,000 sectors later, at
  // 10,080.
  w.store.fatStarts[2080] = 3;
  w.store.fatStarts[10080] = 3;
  const FSCollection c = w.collect();
  const FSInfo& e = c.find(2048)->second;
  EXPECT_TRUE(e.hasFat);
  EXPECT_EQ(e.fatLba, 2080u);
  EXPECT_EQ(e.sectorsPerFat, 8000u);
  EXPECT_TRUE(e.firstFatSeen && e.secondFatSeen);
  EXPECT_EQ(e.minimumSectors, 1000000u);
}

TEST(FsCollectionTest, SubdirectoryRunsGiveADataAreaAndItsFatCopies) {
  World w(100000);
  // The dot argument is the cluster the directory's "." entry names, which is its own. Two such
  // runs give the cluster size, and one more step gives the start of the data area.
  auto dotRun = [&](uint64_t lba, uint32_t dot, uint32_t highest) {
    w.store.fatDirectoryRuns[lba] = FatDirectoryRun{1, true, false, dot, 0, highest};
  };
  // From the first two runs, (30,064 − 30,000) / (18 − 10) = 8 sectors per cluster. Clusters count
  // from 2, so the data area starts at 30,000 − 8 × 8 = 29,936, and the first three runs agree on
  // it.
  dotRun(30000, 10, 100);
  dotRun(30064, 18, 100000);
  dotRun(30128, 26, 100);
  dotRun(31000, 40, 100);  // (31000 − 30128) / 14 is no power of two
  // Lies 32 sectors after the volume start expected below, 4,000.
  w.store.fatStarts[4032] = 3;
  FSCollection c = w.collect();
  ASSERT_EQ(c.count(4000), 1u);  // the data area moved to the volume start its FAT gives
  const FSInfo& e = c.find(4000)->second;
  EXPECT_TRUE(e.hasDataArea);
  EXPECT_EQ(e.dataAreaLba, 29936u);
  EXPECT_EQ(e.dataSectorsPerCluster, 8u);
  EXPECT_EQ(e.votes, 3u);
  EXPECT_TRUE(e.hasFat);
  EXPECT_EQ(e.fatLba, 4032u);
  EXPECT_EQ(e.sectorsPerFat, 12952u);  // (29935 − 4032 + 1) / 2: the first copy of two
}

TEST(FsCollectionTest, MftSightingsAndTheirMirrorCopiesGiveAVolume) {
  World w(30000000);
  // The records fit a volume at LBA 64 with 8 sectors per cluster: 64 + 131,072 × 8 = 1,048,640
  // for the MFT and 64 + 2,621,440 × 8 = 20,971,584 for its mirror. With 2 sectors per record,
  // $Bitmap, record 6, is 12 sectors after the first.
  w.store.mftRecords[1048640] = {1, 131072, 1 << 20};
  w.store.mftRecords[1048642] = {2, 2621440, 4096};
  w.store.mftRecords[1048652] = {3, 131100, 327680};
  w.store.mftRecords[20971584] = {1, 131072, 1 << 20};
  w.store.mftRecords[20971586] = {2, 2621440, 4096};
  const FSCollection c = w.collect();
  ASSERT_EQ(starts(c), (std::vector<uint64_t>{64}));
  const FSInfo& e = c.begin()->second;
  EXPECT_EQ(e.mftSectorsPerCluster, 8u);
  EXPECT_EQ(e.sectorsPerFileRecord, 2u);
  EXPECT_EQ(e.mftMirrorLba, 20971584u);
  EXPECT_EQ(e.volumeBitmapBytes, 327680u);
  EXPECT_EQ(e.partitionType(), 0x07);

  // A $Bitmap record whose data size could not be read bounds nothing: no volume from it.
  w.store.mftRecords[1048652].dataSize = -1;
  EXPECT_TRUE(w.collect().empty());
}

TEST(FsCollectionTest, PlausibilityNeedsEnoughEvidence) {
  World w(1000000);
  FSInfo only;
  only.startLba = 2048;
  only.hasPartitionEntry = true;
  only.partitionEntryType = 0x0B;
  FSInfo withCopies = only;
  // A partition entry alone is not enough; two sighted FAT copies with a root directory make this
  // one plausible.
  withCopies.hasFat = withCopies.firstFatSeen = withCopies.secondFatSeen = true;
  withCopies.fatType = 3;
  withCopies.hasRootDirectory = true;
  FSInfo unseen = withCopies;
  // Takes the sightings and the root directory away again. Nine votes for a data area don't make
  // up for them.
  unseen.firstFatSeen = unseen.secondFatSeen = false;
  unseen.hasRootDirectory = false;
  unseen.hasDataArea = true;
  unseen.votes = 9;
  // Everything is sighted here, but there is no partition entry, and the FAT12 entry is rejected.
  FSInfo fat12;
  fat12.hasFat = fat12.firstFatSeen = fat12.secondFatSeen = fat12.hasRootDirectory = true;
  fat12.fatType = 1;
  const std::vector<std::pair<FSInfo, bool>> cases = {{only, false}, {withCopies, true}, {unseen, false}, {fat12, false}};
  for (const auto& [entry, plausible] : cases) {
    FSCollection in, out;
    in.emplace(entry.startLba, entry);
    filterPlausibleFileSystems(out, in, w.driver);
    EXPECT_EQ(out.size(), plausible ? 1u : 0u);
  }
  FSCollection none;
  EXPECT_EQ(fsCollectionAt(none, 0), nullptr);
}

} // namespace
