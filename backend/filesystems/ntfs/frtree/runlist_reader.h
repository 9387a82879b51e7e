#pragma once
// Reading a non-resident NTFS attribute (file data, the MFT, an index allocation) through
// its runs: plain runs come from the drive, sparse runs read as zeros, lost runs (their record
// could not be read) fail without a read, and a compression
// unit (16 clusters of the attribute) is read whole, LZNT1-decoded once and then served
// from a one-unit cache. The reader keeps its place between calls, so sequential reads
// never search the runs from the start again.
//
// Runs come from damaged volumes: every position is computed without wrapping, a search
// is bounded, and a read that the runs cannot satisfy returns false.
//
// Bitmap is the small bit set of the rebuilder (used MFT records, FAT sectors and the like).
#include <cstdint>
#include <memory>
#include <vector>

#include "backend/filesystems/ntfs/frtree/drive.h"
#include "backend/filesystems/ntfs/frtree/ntfs_parse.h"

// Where a volume's clusters lie on its drive.
struct ClusterGeometry {
  uint64_t startingLba = 0;
  uint64_t sectorsPerCluster = 1;
  uint64_t clusterCount = 0;

  // The first sector of cluster lcn; all ones when the cluster lies outside the volume.
  uint64_t toLba(uint64_t lcn) const;
  // True when sectors sectors from cluster lcn on lie inside the volume.
  bool holds(uint64_t lcn, uint64_t sectors) const;
};

class RunlistReader {
public:
  // The drive is not owned and must outlive the reader; the geometry places the runs'
  // clusters on it.
  RunlistReader(Drive* drive, const ClusterGeometry& geometry);

  // Copies the runs and forgets the position and the cached unit.
  void setRuns(const std::vector<Run>& runs);
  const std::vector<Run>& runs() const { return runs_; }

  // count sectors of the attribute, from sector first on (counted within the attribute),
  // into buffer (count × sector size bytes). False when the runs end early, a plain run
  // cannot be read or a unit decompresses to less than asked; the buffer then holds what
  // was filled before. May throw InterruptedException through the drive.
  bool read(uint64_t first, uint64_t count, uint8_t* buffer);
  // After read returned false: whether the drive failed it (rather than the runs ending
  // early or a unit that would not decode).
  bool driveFailed() const { return driveFailed_; }

private:
  void rewind();
  // Decodes the unit whose first attribute sector is unitFirst, stored in runs [s, t].
  void decompressUnit(uint64_t unitFirst, uint32_t s, uint32_t t);
  // Copies from the cache when first lies in the cached unit; false when the cache holds
  // fewer decoded sectors than asked. served receives the sectors copied (0 when first is
  // outside the cached unit).
  bool serveFromCache(uint64_t first, uint64_t count, uint8_t* buffer, uint64_t& served);

  Drive* drive_;
  ClusterGeometry geometry_;
  uint64_t sectorSize_;
  uint64_t sectorsPerCluster_;
  uint64_t clusterBytes_;
  std::vector<Run> runs_;
  uint64_t currentVcn_ = 0;
  uint32_t currentIndex_ = 0;
  uint32_t unitStartIndex_ = UINT32_MAX;
  uint64_t unitSectors_;
  uint64_t unitBytes_;
  std::unique_ptr<uint8_t[]> unitCache_;
  std::unique_ptr<uint8_t[]> work_;
  uint64_t cachedUnitStart_ = UINT64_MAX;
  uint64_t cachedUnitSectors_ = 0;
  bool driveFailed_ = false;
};

class Bitmap {
public:
  explicit Bitmap(uint64_t bitCount);
  Bitmap(const Bitmap& other);
  Bitmap& operator=(const Bitmap& other);

  // Both throw std::logic_error when i is not below the bit count.
  bool get(uint64_t i) const;
  // Returns the previous value; the set count follows.
  bool set(uint64_t i, bool value);

  uint64_t bitCount() const { return bitCount_; }
  uint64_t setCount() const { return setCount_; }

private:
  std::unique_ptr<uint8_t[]> bits_;
  uint64_t bitCount_;
  uint64_t setCount_ = 0;
};
