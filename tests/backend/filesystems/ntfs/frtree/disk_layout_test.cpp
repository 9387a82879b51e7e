// The disk layout over hand-made collections: partition-table chains, slots, conflicts, the
// partition sectors it synthesises, and the small text helpers of its report.
#include "backend/filesystems/ntfs/frtree/disk_layout.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "backend/filesystems/ntfs/frtree/volume_params.h"
#include "common/byte_order.h"
#include "tests/support/readers.h"

namespace {

using testing_support::ZeroReader;

// Builds an entry as if a partition table had listed it: tableLba and index name the table and
// slot it came from. Equal minimum and maximum leave the layout no choice about the size.
FSInfo ntfsVolume(uint64_t start, uint64_t sectors, uint64_t tableLba, uint32_t index) {
  FSInfo e;
  e.startLba = start;
  e.hasPartitionEntry = true;
  e.partitionEntryType = 0x07;
  e.partitionSectors = static_cast<uint32_t>(sectors);
  e.partitionTableLba = tableLba;
  e.entryIndex = index;
  e.minimumSectors = e.maximumSectors = sectors;
  e.usable = true;
  return e;
}

TEST(DiskLayoutTest, LogicalVolumesGetAChainOfExtendedBootRecords) {
  dt::Driver driver(std::make_shared<ZeroReader>(100000), 512);
  FSCollection c;
  // Each volume starts 63 sectors after its own boot record, at 1,000 and 5,000, and uses slot 0
  // there.
  c.emplace(1063, ntfsVolume(1063, 3000, 1000, 0));
  c.emplace(5063, ntfsVolume(5063, 4000, 5000, 0));
  DiskLayout layout;
  // 99,999 is the last LBA of the 100,000-sector disk, not its sector count. The final flag is the
  // lenient switch tested further down.
  layout.build({&c, 99999, true, false});
  const auto& e = layout.entries();
  ASSERT_EQ(e.size(), 5u);  // MBR, EBR1, volume 1, EBR2, volume 2
  EXPECT_TRUE(e[0].isPartitionTable && e[1].isPartitionTable && e[3].isPartitionTable);
  EXPECT_EQ(e[0].slots[0].type, 0x0F);
  EXPECT_EQ(e[0].slots[0].start, 1000u);
  EXPECT_EQ(e[0].slots[0].count, 99000u);  // to the last LBA
  EXPECT_EQ(e[1].slots[0].type, 0x07);
  EXPECT_EQ(e[1].slots[0].start, 1063u);
  EXPECT_EQ(e[1].slots[1].type, 0x05);
  // Volume 2 ends before 5,063 + 4,000 = 9,063, so the link covers 4,063 sectors, counted from its
  // boot record at 5,000.
  EXPECT_EQ(e[1].slots[1].count, 9063u - 5000u);  // to the end of volume 2
  EXPECT_EQ(e[3].extendedBase, 1000u);
  EXPECT_EQ(e[4].parentTableLba, 5000u);

  // EBR1's sector: the volume relative to EBR1, the link relative to the extended base.
  std::vector<uint8_t> sector(512, 0);
  // The slots hold absolute LBAs, while the sector stores relative ones: 1,063 − 1,000 = 63 for
  // the volume and 5,000 − 1,000 = 4,000 for the link.
  synthesizePartitionSector(e[1], sector.data(), driver);
  EXPECT_EQ(read_le32(sector.data() + 446 + 8), 63u);
  EXPECT_EQ(read_le32(sector.data() + 462 + 8), 4000u);
  EXPECT_EQ(sector[510], 0x55);

  std::vector<SectorChange> changes;
  std::ostringstream report;
  layout.print(driver, changes, report, true);
  ASSERT_FALSE(changes.empty());  // a blank disk needs every table written
  EXPECT_EQ(changes[0].title, "Partition Table (LBA:0)");
  EXPECT_EQ(*newBytesAt(0, changes), changes[0].newBytes);
  EXPECT_EQ(oldBytesAt(12345, changes), nullptr);
}

TEST(DiskLayoutTest, OverlappingVolumesConflictUnlessLenient) {
  FSCollection c;
  // This volume runs from 2,048 to 12,047, so the next one, starting at 5,000, lies partly inside
  // it.
  c.emplace(2048, ntfsVolume(2048, 10000, 0, 0));
  c.emplace(5000, ntfsVolume(5000, 10000, 0, 1));
  DiskLayout layout;
  EXPECT_THROW(layout.build({&c, 99999, true, false}), std::logic_error);
  EXPECT_NO_THROW(layout.build({&c, 99999, true, true}));
}

TEST(DiskLayoutTest, ReportHelpersAndParameterTexts) {
  // A type without a name is shown as its hex value.
  EXPECT_EQ(partitionTypeName(0x1B), "(1Bh)");
  EXPECT_EQ(partitionTypeName(0x61), "SpdStr");
  dt::Driver driver(std::make_shared<ZeroReader>(10), 512);
  std::ostringstream pos;
  positionText(pos, 2048, driver, true);
  // With 63 sectors per track, 2,048 = 32 × 63 + 32. That is head 32 and sector 33, because
  // sectors count from 1.
  EXPECT_EQ(pos.str(), "(0;32;33;LBA=2048)");
  EXPECT_EQ(digitMask(pos.str()), "(X;XX;XX;LBA=XXXX)");
  const uint8_t bytes[] = {0x0A, 0xFF};
  EXPECT_EQ(hexBytes(bytes, 2), "0x0A, 0xFF");

  FAT_FS_PARAMS fat;
  fat.startingLba = 2048;
  fat.totalSectors = 1000000;
  fat.dataClusterLba = 4080;
  fat.sectorsPerCluster = 8;
  // The data area ends where the volume does: (2,048 + 1,000,000 − 4,080) / 8 = 124,746 whole
  // clusters.
  EXPECT_EQ(fat.clusterCount(), 124746u);
  fat.sectorsPerCluster = 0;
  // A cluster size of 0 is reported by an exception before it can be divided by.
  EXPECT_THROW(fat.clusterCount(), std::logic_error);
  std::ostringstream text;
  text << NTFS_FS_PARAMS{63, 100, 8, 4, 50, 2};
  EXPECT_EQ(text.str(),
            "Starting LBA: 63\nTotal Sectors: 100\nSectors Per Cluster: 8\nMFT LCN: 4\nMFTMirr LCN: 50\n"
            "Sectors Per File Record: 2");
}

} // namespace
