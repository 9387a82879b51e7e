#pragma once
// The sector scan: every sector of a device passes once through the recognisers, and every
// hit is remembered in a FoundSectors store that the file-system search later turns into
// candidate volumes (also when partition tables and boot sectors are gone).
//
// SectorsCollector turns batches of sectors into per-sector calls that can see a few
// following sectors (the look-ahead), so a record spanning several sectors is tested
// without re-reading. ScScanner is the collector that runs the recognisers. A scan can be
// resumed: a scanner constructed at a start LBA discards what the store holds from there
// on. The store is complete once the scanner has finished (finish() or its destructor).
#include <cstdint>
#include <map>
#include <memory>

#include "backend/filesystems/ntfs/frtree/interface_callback.h"
#include "backend/filesystems/ntfs/frtree/sector_recognisers.h"

// One partition sector: four entries in table order. The start is absolute (the table's
// LBA added, kept to 32 bits), except for types 0 and 0x05, whose start stays as stored.
struct PartitionTableRecord {
  struct Entry {
    uint8_t type = 0;  // 0 when the entry is empty or invalid
    uint32_t start = 0;
    uint32_t count = 0;
  };
  Entry entries[4];
};

struct FatDirectoryRun {
  uint32_t sectorCount = 0;
  bool startsWithDots = false;  // the first sector of a subdirectory
  bool continues = false;       // the last entry of the last sector is in use
  uint32_t dotCluster = 0;      // the subdirectory's own first cluster
  uint32_t parentCluster = 0;   // 0 for a subdirectory of the root
  uint32_t highestCluster = 0;
};

struct MftRecordRun {
  uint16_t sectorsPerRecord = 0;
  uint32_t recordCount = 0;
};

struct FoundSectors {
  std::map<uint64_t, PartitionTableRecord> partitionTables;
  std::map<uint64_t, BootSectorSummary> bootSectors;
  std::map<uint64_t, uint32_t> fatStarts;  // FAT type code of recogniseFatStart
  std::map<uint64_t, FatDirectoryRun> fatDirectoryRuns;
  std::map<uint64_t, MftRecordSighting> mftRecords;  // $MFT, $MFTMirr and $Bitmap only
  std::map<uint64_t, MftRecordRun> mftRecordRuns;
  UnreadableList unreadable;
};

class SectorsCollector {
public:
  SectorsCollector(uint64_t window, uint64_t lookAhead, uint64_t sectorSize);
  virtual ~SectorsCollector();
  SectorsCollector(const SectorsCollector&) = delete;
  SectorsCollector& operator=(const SectorsCollector&) = delete;

  // Where the caller copies the next sectors: at most window() of them per addSectors.
  uint8_t* nextBuffer() { return buffer_.get() + pendingCount_ * sectorSize_; }
  // Hands the count sectors copied at nextBuffer() (LBA onward) to onSector. Sectors of
  // ascending LBAs; gaps flush what is pending first.
  void addSectors(uint64_t lba, uint64_t count);
  // The same for count sectors that the caller holds at data (valid until this returns):
  // they are handled where they lie, and only the look-ahead at either end of the batch is
  // copied. This keeps a whole-disk scan from copying every sector once more.
  void addSectorsInPlace(const uint8_t* data, uint64_t lba, uint64_t count);
  // Hands every pending sector to onSector.
  void flush();

  uint64_t window() const { return window_; }
  uint64_t sectorSize() const { return sectorSize_; }

protected:
  // available: the sectors in the buffer from this one on, this one included.
  virtual void onSector(const uint8_t* sector, uint64_t lba, uint64_t available) = 0;

private:
  uint64_t window_;
  uint64_t lookAhead_;
  uint64_t sectorSize_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::unique_ptr<uint8_t[]> join_;  // pending sectors and the look-ahead that follows them
  uint64_t pendingLba_ = 0;
  uint64_t pendingCount_ = 0;
};

// Progress codes of the scanner.
enum ScProgress : int64_t {
  kScPartitionTables = 2,
  kScBootSectors = 3,
  kScFatStarts = 4,
  kScFatDirectoryRuns = 5,
  kScSystemRecords = 6,
  kScMftRecordsSeen = 7,
};

class ScScanner : public SectorsCollector, public UsesInterfaceCallback {
public:
  // The store must outlive the scanner. Sectors must be 512 bytes or more.
  ScScanner(FoundSectors* store, uint64_t window, uint64_t sectorSize, uint64_t startLba,
            uint64_t lookAhead, InterfaceCallback* callback = nullptr);
  ~ScScanner() override;
  // Completes the scan: the pending sectors, the open runs, the unreadable list. Idempotent.
  void finish();

protected:
  void onSector(const uint8_t* sector, uint64_t lba, uint64_t available) override;

private:
  // The recognisers whose byte tests the sector passed; out of line, so that the sectors
  // that pass none return from onSector without the set-up this needs.
  [[gnu::noinline]] void recognise_(const uint8_t* sector, uint64_t lba, uint64_t available,
                                    bool signature, bool fatStart, bool directory);

  FoundSectors* store_;
  bool hasDirRun_ = false;
  uint64_t dirRunKey_ = 0;
  FatDirectoryRun dirRun_;
  bool hasMftRun_ = false;
  uint64_t mftRunKey_ = 0;
  MftRecordRun mftRun_;
  uint64_t mftRecordsSeen_ = 0;
  bool finished_ = false;
};
