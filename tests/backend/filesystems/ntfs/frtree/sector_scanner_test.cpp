/*
 * Feeds numbered sectors to the collector and checks that each comes out once, in order, with
 * enough following sectors in view. The last sectors of a batch wait until more arrive, a gap in
 * the numbers appears or flush is called. The remaining tests run the scanner itself: what it cuts
 * from an earlier store when it resumes, and how it records partition starts.
 */
#include "backend/filesystems/ntfs/frtree/sector_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "tests/support/bytes.h"

namespace {

// Records (LBA, available) of every handled sector and checks that the bytes handed over
// are the sector's own (each sector holds its LBA).
class Recorder : public SectorsCollector {
public:
  Recorder() : SectorsCollector(256, 3, 512) {}
  void feed(uint64_t first, uint64_t count) {
    uint8_t* to = nextBuffer();
    for (uint64_t i = 0; i < count; ++i) stamp(to + 512 * i, first + i);
    addSectors(first, count);
  }
  // The same sectors handed over where they lie.
  void feedInPlace(uint64_t first, uint64_t count) {
    // These bytes are freed on return, so sectors still waiting for their look-ahead must not be
    // kept as pointers into them.
    std::vector<uint8_t> bytes(count * 512);
    for (uint64_t i = 0; i < count; ++i) stamp(bytes.data() + 512 * i, first + i);
    addSectorsInPlace(bytes.data(), first, count);
  }
  std::vector<std::pair<uint64_t, uint64_t>> seen;

protected:
  // available counts the sector itself: with 609-611 behind it, 608 gets 4.
  void onSector(const uint8_t* sector, uint64_t lba, uint64_t available) override {
    uint64_t stamped;
    std::memcpy(&stamped, sector, 8);
    EXPECT_EQ(stamped, lba);
    seen.emplace_back(lba, available);
  }

private:
  static void stamp(uint8_t* s, uint64_t lba) { std::memcpy(s, &lba, 8); }
};

TEST(SectorScannerTest, CollectorHandsEverySectorOnceWithItsLookAhead) {
  Recorder r;
  r.feed(100, 256);
  r.feed(356, 256);
  ASSERT_EQ(r.seen.size(), 509u);  // 100-608; 609-611 wait for more
  EXPECT_EQ(r.seen.back(), (std::pair<uint64_t, uint64_t>{608, 4}));
  r.flush();
  EXPECT_EQ(std::vector(r.seen.end() - 3, r.seen.end()),
            (std::vector<std::pair<uint64_t, uint64_t>>{{609, 3}, {610, 2}, {611, 1}}));

  Recorder gap;
  gap.feed(100, 256);
  gap.feed(400, 256);
  // 353-355 are flushed at the gap before 400 is handled.
  const auto at = std::find(gap.seen.begin(), gap.seen.end(), std::pair<uint64_t, uint64_t>{353, 3});
  ASSERT_NE(at, gap.seen.end());
  EXPECT_EQ(std::vector(at, at + 4),
            (std::vector<std::pair<uint64_t, uint64_t>>{{353, 3}, {354, 2}, {355, 1}, {400, 256}}));
}

TEST(SectorScannerTest, InPlaceBatchesHandleTheSameSectorsWithTheirLookAhead) {
  Recorder r;
  r.feedInPlace(100, 256);
  r.feedInPlace(356, 2);  // a short batch is kept whole
  r.feedInPlace(358, 254);
  r.feedInPlace(700, 10);  // a gap
  r.flush();
  std::vector<uint64_t> lbas;
  for (const auto& [lba, available] : r.seen) {
    lbas.push_back(lba);
    // Sectors 609-611 and 707-709 are left out because nothing follows them before the gap or the
    // flush; 706 still sees 706-709.
    if (lba < 609 || (lba >= 700 && lba < 707)) EXPECT_GE(available, 4u) << lba;
  }
  std::vector<uint64_t> expected;
  for (uint64_t l = 100; l < 612; ++l) expected.push_back(l);
  for (uint64_t l = 700; l < 710; ++l) expected.push_back(l);
  EXPECT_EQ(lbas, expected);
}

TEST(SectorScannerTest, ResumingCutsWhatLiesBeyondTheStart) {
  FoundSectors store;
  store.fatDirectoryRuns[990] = FatDirectoryRun{20, false, true, 0, 0, 5};
  // Three records of 2 sectors cover 995-1000. The third, at 999, crosses the start at 1000, so it
  // is dropped whole and 2 remain.
  store.mftRecordRuns[995] = MftRecordRun{2, 3};
  store.unreadable.sorted() = {{900, 200}, {1000, 5}};
  store.bootSectors[1000] = BootSectorSummary{};
  {
    ScScanner scanner(&store, 1, 512, 1000, 3);
  }
  EXPECT_EQ(store.fatDirectoryRuns.at(990).sectorCount, 10u);
  EXPECT_EQ(store.mftRecordRuns.at(995).recordCount, 2u);
  EXPECT_TRUE(store.bootSectors.empty());
  EXPECT_EQ(store.unreadable.sorted(), (std::vector<SectorRange>{{900, 100}}));

  FoundSectors odd;
  // The only record that begins before the start also crosses it, so no record is left and the run
  // itself goes.
  odd.mftRecordRuns[999] = MftRecordRun{2, 3};
  { ScScanner scanner(&odd, 1, 512, 1000, 3); }
  EXPECT_TRUE(odd.mftRecordRuns.empty());
}

TEST(SectorScannerTest, PartitionStartsAreMadeAbsoluteExceptForExtendedLinks) {
  std::vector<uint8_t> ebr(512, 0);
  using testing_support::putLe32;
  ebr[446 + 4] = 0x07;
  putLe32(ebr, 446 + 8, 2048);
  putLe32(ebr, 446 + 12, 1000);
  // Type 0x05 links to the next extended boot record. Its start counts from the extended
  // partition, not from this sector, so adding 10000 would be wrong; the type 0x07 entry becomes
  // 10000 + 2048 = 12048.
  ebr[462 + 4] = 0x05;
  putLe32(ebr, 462 + 8, 2048);
  putLe32(ebr, 462 + 12, 5000);
  testing_support::putLe16(ebr, 510, 0xAA55);
  FoundSectors store;
  {
    // No flush is called for the single sector, so the table is looked up only once the scanner
    // has been destroyed.
    ScScanner scanner(&store, 1, 512, 0, 3);
    std::memcpy(scanner.nextBuffer(), ebr.data(), 512);
    scanner.addSectors(10000, 1);
  }
  const auto& t = store.partitionTables.at(10000);
  EXPECT_EQ(t.entries[0].start, 12048u);
  EXPECT_EQ(t.entries[1].start, 2048u);
}

} // namespace
