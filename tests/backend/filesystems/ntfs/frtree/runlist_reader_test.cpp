// The drive base, the runlist reader, the attribute data reader's bounds and the bit set over
// a small in-memory volume whose every sector holds its own LBA, so a read shows where each
// sector came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/ntfs_drive.h"
#include "backend/filesystems/ntfs/frtree/runlist_reader.h"

namespace {

constexpr uint64_t kSector = 512;

// Sector i starts with i as a 64-bit value; counts the reads it serves.
class MemoryReader : public dt::Reader {
public:
  explicit MemoryReader(uint64_t sectors) : bytes_(sectors * kSector, 0) {
    for (uint64_t i = 0; i < sectors; ++i) std::memcpy(&bytes_[i * kSector], &i, 8);
    setLength(bytes_.size());
  }
  std::vector<uint8_t> bytes_;
  int reads = 0;

protected:
  bool readAt(uint64_t position, void* destination, uint32_t count) override {
    ++reads;
    std::memcpy(destination, &bytes_[position], count);
    return true;
  }
};

class Cancelling : public InterfaceCallback {
public:
  void checkInterrupted() override { throw InterruptedException(); }
};

struct Volume {
  explicit Volume(uint64_t spc, uint64_t sectors = 8192) {
    reader = std::make_shared<MemoryReader>(sectors);
    NTFS_FS_PARAMS p;
    p.totalSectors = sectors;
    p.sectorsPerCluster = spc;
    p.mftLcn = 4;
    p.sectorsPerFileRecord = 2;
    drive = std::make_unique<NTFSDrive>(std::make_shared<dt::Driver>(reader, kSector), p, &unreadable);
  }
  uint64_t lbaAt(const std::vector<uint8_t>& b, uint64_t sector) const {
    uint64_t v;
    std::memcpy(&v, &b[sector * kSector], 8);
    return v;
  }
  std::shared_ptr<MemoryReader> reader;
  UnreadableList unreadable;
  std::unique_ptr<NTFSDrive> drive;
};

TEST(DriveTest, UnreadableRangesAndCancellationBeforeAnyRead) {
  Volume v(8);
  v.unreadable.sorted().push_back({103, 1});
  EXPECT_TRUE(v.drive->isUnreadable(100, 4));
  EXPECT_FALSE(v.drive->isUnreadable(104, 10));
  EXPECT_FALSE(v.drive->isUnreadable(90, 13));

  Cancelling cancel;
  v.drive->setInterfaceCallback(&cancel);
  std::vector<uint8_t> b(kSector);
  EXPECT_THROW(v.drive->readSectors(0, 1, b.data()), InterruptedException);
  EXPECT_THROW(v.drive->readClusters(0, b.data(), 1), InterruptedException);
  EXPECT_EQ(v.reader->reads, 0);
}

TEST(DriveTest, ClustersOutsideTheVolumeAreRefused) {
  Volume v(8, 800);  // 100 clusters
  std::vector<uint8_t> b(16 * kSector);
  EXPECT_EQ(v.drive->clusterToLba(99), 792u);
  EXPECT_EQ(v.drive->clusterToLba(100), UINT64_MAX);
  EXPECT_FALSE(v.drive->readClusters(100, b.data(), 0));
  EXPECT_FALSE(v.drive->readClusters(99, b.data(), 16));  // runs past the last cluster
  EXPECT_TRUE(v.drive->readClusters(99, b.data(), 0));
  EXPECT_EQ(v.lbaAt(b, 0), 792u);
}

TEST(RunlistReaderTest, PlainAndSparseRunsRewindAndEnd) {
  Volume v(8);
  RunlistReader r(v.drive.get(), v.drive->geometry());
  r.setRuns({{100, 10, 10}, {0, 6, 0}});
  std::vector<uint8_t> b(128 * kSector, 0xEE);
  ASSERT_TRUE(r.read(0, 128, b.data()));
  for (uint64_t s = 0; s < 80; ++s) ASSERT_EQ(v.lbaAt(b, s), 800 + s) << s;
  for (uint64_t s = 80 * kSector; s < b.size(); ++s) ASSERT_EQ(b[s], 0) << s;

  // A later position, then an earlier one: the reader starts over from the first run.
  ASSERT_TRUE(r.read(79, 1, b.data()));
  EXPECT_EQ(v.lbaAt(b, 0), 879u);
  ASSERT_TRUE(r.read(3, 2, b.data()));
  EXPECT_EQ(v.lbaAt(b, 0), 803u);
  EXPECT_EQ(v.lbaAt(b, 1), 804u);

  EXPECT_FALSE(r.read(128, 1, b.data()));   // one sector past the runs
  EXPECT_FALSE(r.read(127, 2, b.data()));   // straddles the end
  r.setRuns({{2000, 10, 10}});               // past the volume's 1,024 clusters
  EXPECT_FALSE(r.read(0, 1, b.data()));
}

TEST(RunlistReaderTest, CompressedUnitIsDecodedOnceAndServedFromTheCache) {
  Volume v(1);  // a unit is 16 sectors
  // Clusters 200-202 and 300-301 hold one unit: a stored chunk of 1,000 bytes, then the end.
  std::vector<uint8_t> unit(5 * kSector, 0);
  unit[0] = 0xE7, unit[1] = 0x33;  // stored chunk, 1,000 bytes
  for (int i = 0; i < 1000; ++i) unit[2 + i] = static_cast<uint8_t>('a' + i % 26);
  std::memcpy(&v.reader->bytes_[200 * kSector], unit.data(), 3 * kSector);
  std::memcpy(&v.reader->bytes_[300 * kSector], unit.data() + 3 * kSector, 2 * kSector);

  RunlistReader r(v.drive.get(), v.drive->geometry());
  r.setRuns({{200, 0, 3}, {300, 16, 2}});
  std::vector<uint8_t> b(2 * kSector);
  ASSERT_TRUE(r.read(0, 1, b.data()));
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "abcd");
  const int reads = v.reader->reads;
  EXPECT_EQ(reads, 2);  // the two stored pieces
  ASSERT_TRUE(r.read(1, 1, b.data()));
  EXPECT_EQ(v.reader->reads, reads);
  EXPECT_EQ(b[1000 - 512 - 1], 'a' + 999 % 26);
  EXPECT_EQ(b[1000 - 512], 0);  // padding up to the sector's end
  // The unit decoded to two sectors only: more cannot be served.
  EXPECT_FALSE(r.read(1, 2, b.data()));
}

// Keeps what the data reader streams; more than any case here may deliver means the read
// would not have ended, and ends it.
class Collected : public ntfs::BaseDataReader {
public:
  using BaseDataReader::BaseDataReader;
  struct Overrun {};
  std::vector<uint8_t> bytes;

protected:
  void consume(const uint8_t* data, uint64_t count) override {
    if (bytes.size() + count > (uint64_t{1} << 24)) throw Overrun{};
    bytes.insert(bytes.end(), data, data + count);
  }
};

TEST(DataReaderTest, DataEndsAtTheListedSizeAndAtWhatTheVolumeHolds) {
  // Volume of 8,192 sectors (4 MiB, 1,024 clusters of 8 sectors) and one of 16 sectors (16
  // clusters of 1), in which a compressed unit (16 clusters) is stored in one cluster.
  constexpr uint64_t kCluster = 8 * kSector, kVolume = 8192 * kSector;
  std::vector<::Run> compressed(17, ::Run{1, 16, 1});
  const struct {
    const char* what;
    uint64_t spc, sectors;
    std::vector<::Run> runs;
    uint64_t size, limit;
    uint64_t delivered;
    bool whole;
  } cases[] = {
      {"two clusters, then a sparse run claiming 2^59 bytes", 8, 8192,
       {{10, 2, 2}, {0, uint64_t{1} << 47, 0}}, uint64_t{1} << 59, UINT64_MAX, kVolume, false},
      {"listed size below the data", 8, 8192, {{10, 4, 4}}, 4 * kCluster, 1000, 1000, false},
      {"listed size below a huge sparse claim", 8, 8192,
       {{10, 2, 2}, {0, uint64_t{1} << 47, 0}}, uint64_t{1} << 59, 3 * kCluster, 3 * kCluster, false},
      {"within both bounds", 8, 8192, {{10, 2, 2}, {0, 6, 0}}, 8 * kCluster - 5, 8 * kCluster,
       8 * kCluster - 5, true},
      {"a whole volume's worth", 8, 8192, {{0, 1024, 1024}}, kVolume, UINT64_MAX, kVolume, true},
      // Compressed data may hold more than the volume, up to 16 times (its units here do not
      // decode: only the amount is looked at).
      {"compressed units past 16 volumes", 1, 16, compressed, 17 * 16 * kSector, UINT64_MAX,
       16 * 16 * kSector, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v(c.spc, c.sectors);
    NtfsFileReader file(v.drive.get());
    DataInfo d;
    d.size = c.size;
    d.runs = c.runs;
    Collected reader(&file);
    bool whole = true;
    EXPECT_NO_THROW(whole = reader.readData(d, c.limit));
    EXPECT_EQ(reader.bytes.size(), c.delivered);
    EXPECT_EQ(whole, c.whole);
    if (c.spc != 8) continue;
    // What is real comes through in place: the plain clusters' sectors, zeros elsewhere.
    const uint64_t sectors = reader.bytes.size() / kSector;
    uint64_t vcn = 0;
    for (const ::Run& r : c.runs) {
      for (uint64_t s = vcn * 8; s < std::min(sectors, (vcn + r.clusters) * 8); ++s)
        ASSERT_EQ(v.lbaAt(reader.bytes, s), r.stored ? r.firstCluster * 8 + s - vcn * 8 : 0) << s;
      vcn += r.clusters;
    }
  }
}

TEST(BitmapTest, SetCountFollowsChangesAndBoundsThrow) {
  Bitmap b(13);
  EXPECT_FALSE(b.set(5, true));
  EXPECT_TRUE(b.set(5, true));
  EXPECT_EQ(b.setCount(), 1u);
  b.set(12, true);
  Bitmap copy(b);
  EXPECT_TRUE(b.set(5, false));
  EXPECT_EQ(b.setCount(), 1u);
  EXPECT_EQ(copy.setCount(), 2u);
  EXPECT_TRUE(copy.get(5));
  EXPECT_THROW(b.get(13), std::logic_error);
  EXPECT_THROW(b.set(13, true), std::logic_error);
}

} // namespace
