#pragma once
// Candidate FAT and NTFS volumes of a disk, gathered from the evidence of the sector scan:
// partition entries, boot sectors and their backups, the two FAT copies, root directories,
// data areas inferred from subdirectory sectors, and MFT records. Evidence is matched by
// exact LBA arithmetic; evidence that matches nothing becomes a candidate of its own, so
// volumes are found also when the partition table or a boot sector is gone. The front end
// filters the collection, builds the disk layout from it and offers its usable entries.
#include <cstdint>
#include <map>
#include <ostream>

#include "backend/filesystems/ntfs/frtree/driver.h"
#include "backend/filesystems/ntfs/frtree/interface_callback.h"
#include "backend/filesystems/ntfs/frtree/ntfs_boot_sector.h"
#include "backend/filesystems/ntfs/frtree/sector_recognisers.h"
#include "backend/filesystems/ntfs/frtree/sector_scanner.h"
#include "backend/filesystems/ntfs/frtree/volume_params.h"

// One slot of a partition table in the disk layout.
struct PartitionSlot {
  uint8_t type = 0;  // 0: free
  uint32_t start = 0;
  uint32_t count = 0;
};

// What the layout report says of a sector: 0 nothing, 1 changed, 2 unchanged.
struct ReportState {
  int state = 0;
  uint64_t lba = 0;
};

struct FSInfo {
  uint64_t startLba = 0;

  bool hasPartitionEntry = false;
  uint8_t partitionEntryType = 0;
  uint32_t partitionSectors = 0;
  uint64_t partitionTableLba = 0;
  uint32_t entryIndex = 0;

  bool hasBootSector = false;
  BootSectorSummary boot;  // read at the start LBA

  bool hasBackup = false;
  BootSectorSummary backup;
  uint64_t backupLba = 0;

  bool hasFat = false;
  uint32_t fatType = 0;
  uint64_t fatLba = 0;  // first copy
  uint32_t sectorsPerFat = 0;
  bool firstFatSeen = false;
  bool secondFatSeen = false;

  bool hasRootDirectory = false;
  uint64_t rootDirectoryLba = 0;
  uint32_t rootDirectoryHighestCluster = 0;

  bool hasDataArea = false;
  uint32_t dataSectorsPerCluster = 0;
  uint64_t dataAreaLba = 0;  // where cluster 2 begins
  uint32_t highestCluster = 0;
  uint32_t highestDirectoryCluster = 0;
  uint32_t votes = 0;

  bool hasMft = false;
  uint64_t mftLba = 0;
  uint64_t mftMirrorLba = 0;
  uint32_t mftSectorsPerCluster = 0;
  uint32_t sectorsPerFileRecord = 0;
  uint64_t volumeBitmapBytes = 0;

  uint64_t minimumSectors = 0;
  uint64_t maximumSectors = 0;

  bool usable = false;

  // Kept by the disk layout.
  bool inLayout = false;
  bool isPartitionTable = false;
  PartitionSlot slots[4];
  uint64_t totalSectors = 0;
  uint64_t parentTableLba = 0;
  uint64_t extendedBase = 0;
  ReportState tableState, bootState, backupState;

  bool hasFatBoot() const { return hasBootSector && boot.kind == kBootKindFat; }
  bool hasFatBackup() const { return hasBackup && backup.kind == kBootKindFat; }
  bool hasNtfsBoot() const { return hasBootSector && boot.kind == kBootKindNtfs; }
  bool hasNtfsBackup() const { return hasBackup && backup.kind == kBootKindNtfs; }

  // The partition type the entry's evidence stands for.
  uint8_t partitionType() const;
  // The NTFS parameters of the entry: from its boot sector, else its backup, else a boot
  // sector synthesised from its evidence. False when the entry is not NTFS or the
  // parameters are not valid.
  bool ntfsParams(NTFS_FS_PARAMS& out, const dt::Driver& driver) const;
  // What an NTFS boot sector for the entry is synthesised from: its place and MFT evidence,
  // and the driver's repair geometry.
  NtfsBootEvidence ntfsBootEvidence(const dt::Driver& driver) const;
};

// Start LBA -> entry; equal starts keep their insertion order.
using FSCollection = std::multimap<uint64_t, FSInfo>;

// Kind of a partition type: 1 FAT, 2 NTFS, 0 none; fatType 1, 2, 3 or 0.
int fsKindOfPartitionType(uint8_t type, int* fatType = nullptr);

class CreateFSCollectionParameters : public UsesInterfaceCallback {
public:
  // store and driver must outlive the parameters. slack: how many sectors past the
  // device's end a volume may reach.
  CreateFSCollectionParameters(const FoundSectors& store, const dt::Driver& driver, uint64_t slack)
      : store(store), driver(driver), slack(slack) {}
  const FoundSectors& store;
  const dt::Driver& driver;
  uint64_t slack;
};

// Clears the collection and fills it from the found sectors. InterruptedException from
// the callback leaves it partly filled.
void createFSCollection(FSCollection& collection, CreateFSCollectionParameters& params);

// Finishing of one entry: its minimum and maximum sectors.
void finishFSInfo(FSInfo& entry, const dt::Driver& driver);

void filterPlausibleFileSystems(FSCollection& out, const FSCollection& in, const dt::Driver& driver);
void filterConsistentFileSystems(FSCollection& out, const FSCollection& in, int mode,
                                 const dt::Driver& driver);
// Marks the entries whose partition type has kind FAT or NTFS usable.
void markUsableFileSystems(FSCollection& collection);

// The n-th usable entry that is not a partition table, or null.
const FSInfo* fsCollectionAt(const FSCollection& collection, size_t n);

// "NTFS Volume", then the MFT evidence lines; digits written as "X" with digitMask.
void writeMftEvidence(std::ostream& out, const FSInfo& entry, bool digitMask);
