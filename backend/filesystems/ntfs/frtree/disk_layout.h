#pragma once
// The disk as it should look: a chain of partition tables (the MBR and one extended boot
// record in front of every logical volume) and the found volumes, each with a size that
// fits between its neighbours; and, from that layout, what the critical sectors should
// hold: partition tables, FAT and NTFS boot sectors with their backups, and the NTFS
// $Volume record with its volume flags cleared. Every sector whose proposed content
// differs from the disk becomes a SectorChange. Nothing here writes to the source: the
// changes are a proposal for the user.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/driver.h"
#include "backend/filesystems/ntfs/frtree/fs_collection.h"

struct DLParameters {
  const FSCollection* collection = nullptr;
  uint64_t lastLba = 0;
  bool usesPartitionTables = true;
  bool lenient = false;  // no conflict or duplicate checks; every volume takes its maximum
};

struct SectorChange {
  uint64_t lba = 0;
  std::vector<uint8_t> newBytes;
  std::vector<uint8_t> oldBytes;
  std::string title;  // "Boot Sector FAT32 (LBA:2048)"
};

class DiskLayout {
public:
  // Fills the layout; std::logic_error on a conflict (unless lenient).
  void build(const DLParameters& params);
  // In LBA order: generates the sector changes of every entry into changes and writes the
  // report to out; partition-table changes only with printTables.
  void print(const dt::Driver& driver, std::vector<SectorChange>& changes, std::ostream& out,
             bool printTables);
  const std::vector<FSInfo>& entries() const { return entries_; }

private:
  bool insert(const FSInfo& entry, bool checkConflict);
  void chooseSizes();
  void assignSlots();
  bool addSlot(FSInfo& table, uint8_t type, uint64_t start, uint64_t count, uint32_t index);
  void volumeChanges(FSInfo& entry, const dt::Driver& driver, std::vector<SectorChange>& changes);
  void tableChange(FSInfo& entry, const dt::Driver& driver, std::vector<SectorChange>& changes);
  void writeSection(std::ostream& out, FSInfo& entry, const dt::Driver& driver,
                    const std::vector<SectorChange>& changes, bool printTables);

  std::vector<FSInfo> entries_;
  DLParameters params_;
};

const std::vector<uint8_t>* newBytesAt(uint64_t lba, const std::vector<SectorChange>& changes);
const std::vector<uint8_t>* oldBytesAt(uint64_t lba, const std::vector<SectorChange>& changes);

// Boot-sector and partition-sector synthesis: rewrite a sector buffer (the driver's sector
// size, at least 512 bytes) in place from the entry's evidence (the NTFS boot sector's is
// synthesizeNtfs of ntfs_boot_sector.h).
void synthesizeFat1216(const FSInfo& entry, uint8_t* sector, const dt::Driver& driver, bool isFat12);
void synthesizeFat32(const FSInfo& entry, uint8_t* sector, const dt::Driver& driver);
void synthesizePartitionSector(const FSInfo& table, uint8_t* sector, const dt::Driver& driver);

// Report helpers shared by the describe functions of the rebuilder.
void positionText(std::ostream& out, uint64_t lba, const dt::Driver& driver, bool withChs);
bool readForReport(std::ostream& out, uint64_t lba, uint64_t count, uint8_t* buffer, const dt::Driver& driver);
std::string hexByte(uint8_t value);
std::string hexBytes(const uint8_t* bytes, size_t length);
std::string digitMask(const std::string& text);
void writeIndented(std::ostream& out, const std::string& text, const std::string& prefix);
std::string partitionTypeName(uint8_t type);
std::string fsName(int kind, int fatType, uint8_t partitionType);
// Section writers of the report.
void dumpPartitionTable(std::ostream& out, uint64_t lba, const uint8_t* sector, const uint8_t* old,
                        const dt::Driver& driver);
void dumpBootSector(std::ostream& out, uint64_t lba, const uint8_t* sector, const uint8_t* old, bool backup,
                    const dt::Driver& driver);
void dumpFatSector(std::ostream& out, uint64_t lba, int fatType, const dt::Driver& driver);
void dumpDirectory(std::ostream& out, uint64_t lba, const dt::Driver& driver);
