#pragma once
// What a sector of a damaged disk is: a partition sector (MBR or EBR), a FAT or NTFS boot
// sector, an MFT file record, or a sector the reader could not read and filled with the
// marker text. (The FAT-only recognisers, of a FAT's first sector and of directory sectors,
// live with FAT's other rules in the fat folder.) The sector scan runs these on every sector
// of a disk, so they read the caller's bytes in place and allocate nothing (the MFT
// recogniser copies only a candidate that passed its header checks). Damaged or truncated
// data is no match, never an exception.
//
// Sector pointers must hold at least 512 bytes; the MFT recogniser is told how many bytes
// follow.
#include <cstdint>
#include <vector>

#include "backend/filesystems/ntfs/frtree/ntfs_boot_sector.h"

// What recogniseBootSector learnt. kind 1 FAT, 2 NTFS.
struct BootSectorSummary {
  uint32_t kind = 0;
  // FAT
  uint32_t totalSectors = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t reservedSectors = 0;
  uint32_t rootEntries = 0;
  uint32_t rootCluster = 0;
  uint32_t dataStart = 0;      // sectors after the boot sector where cluster 2 begins
  uint32_t rootDirStart = 0;   // sectors after the boot sector where the root directory begins
  // NTFS
  NtfsBootSummary ntfs;
};
constexpr uint32_t kBootKindFat = 1;
constexpr uint32_t kBootKindNtfs = 2;

// What recogniseMftRecord learnt about a record.
struct MftRecordSighting {
  uint32_t kind = 0;      // 0 ordinary, 1 $MFT, 2 $MFTMirr, 3 $Bitmap
  int64_t firstLcn = -1;  // first cluster of the unnamed $DATA, -1 when not found
  int64_t dataSize = -1;  // real size of the unnamed $DATA, -1 when not found
};

bool isPartitionSector(const uint8_t* sector);
bool isValidPartitionEntry(const uint8_t* entry);
// Partition types 0x05 and 0x0F: an extended partition, whose first sector is the next
// partition sector of the chain.
bool isExtendedPartitionType(uint8_t type);
bool recogniseBootSector(const uint8_t* sector, BootSectorSummary& summary);
bool bootSummariesEqual(const BootSectorSummary& a, const BootSectorSummary& b);
// bytes: the record's first sector; available: the bytes readable from there on.
bool recogniseMftRecord(const uint8_t* bytes, uint64_t available, MftRecordSighting& sighting,
                        uint32_t& recordSize);

// "(unreadable)" repeated, the last copy cut to the remaining length.
constexpr char kUnreadableText[] = "(unreadable)";
constexpr uint32_t kUnreadableTextLength = 12;
bool isUnreadableFiller(const uint8_t* bytes, uint64_t length);
void fillUnreadable(uint8_t* bytes, uint64_t length);

struct SectorRange {
  uint64_t start = 0;
  uint64_t count = 0;
  bool operator==(const SectorRange&) const = default;
};

// Gathers ranges added in ascending order, joining overlapping and touching ones, with one
// pending range (pending start = pending end: none).
class SectorRanges {
public:
  void add(uint64_t start, uint64_t count);
  void flush();
  std::vector<SectorRange> ranges;
  uint64_t pendingStart = 0;
  uint64_t pendingEnd = 0;
};

// Two sorted vectors merged, overlapping and touching ranges joined.
std::vector<SectorRange> mergeSectorRanges(const std::vector<SectorRange>& a,
                                           const std::vector<SectorRange>& b);

// The unreadable sectors of a device: a sorted, merged list and a collector of new ones.
class UnreadableList {
public:
  void addUnreadableSector(uint64_t lba) { collector_.add(lba, 1); }
  // Flushes the collector into the sorted list.
  void consolidate();
  void clearCollected() { collector_.ranges.clear(); }
  bool overlapsUnreadable(uint64_t lba, uint64_t count) const;
  void swap(std::vector<SectorRange>& other) { sorted_.swap(other); }
  const std::vector<SectorRange>& sorted() const { return sorted_; }
  std::vector<SectorRange>& sorted() { return sorted_; }
  SectorRanges& collector() { return collector_; }

private:
  std::vector<SectorRange> sorted_;
  SectorRanges collector_;
};
