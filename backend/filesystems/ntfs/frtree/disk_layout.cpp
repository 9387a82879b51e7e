/*
 * Works out where a disk's partition tables and volumes belong and proposes the sectors that would
 * describe them. DiskLayout::build copies the usable entries into a list sorted by start, settles
 * their sizes with the help of their neighbours and then gives them slots in a chain of tables;
 * sizes come before slots because the slots store them. print walks the finished list, synthesizes
 * table and boot sectors and compares them with those on disk. Differences are collected as
 * SectorChange items with old and new bytes, and the disk is not written here.
 */
#include "backend/filesystems/ntfs/frtree/disk_layout.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "backend/codecs/ntfs_record.h"
#include "backend/filesystems/fat/fat_entries.h"
#include "backend/filesystems/ntfs/frtree/ntfs_boot_sector.h"
#include "backend/filesystems/ntfs/frtree/ntfs_parse.h"
#include "common/byte_order.h"

namespace {

// Partition-type classes: a rewritten slot keeps the byte on disk when its class matches.
int typeClass(uint8_t t) {
  // An unlisted type gets a class of its own above 0x100, so it matches just itself.
  switch (t) {
  case 0x00: return 0;
  case 0x01: return 1;
  case 0x04: case 0x06: return 2;
  case 0x0B: case 0x0C: return 3;
  case 0x07: case 0x17: case 0x86: case 0x87: return 4;
  case 0x05: case 0x0F: return 5;
  default: return 0x100 + t;
  }
}

// Hidden sectors of a FAT boot sector.
uint32_t hiddenSectors(const FSInfo& e, const uint8_t* s, bool tables, uint32_t without) {
  // A field that already holds the absolute start is kept; otherwise the distance from the parent
  // table is used, 63 for a volume at 2111 under a table at 2048. The old value is read from the
  // sector, so a caller must not overwrite the field first.
  if (!tables) return without;
  if (read_le32(s + fat_boot::kHiddenSectors) == e.startLba && e.startLba < (uint64_t{1} << 32))
    return static_cast<uint32_t>(e.startLba);
  return static_cast<uint32_t>(e.startLba - e.parentTableLba);
}

// "FAT16   " passes, and so do eight spaces. "FAT 16  " fails because a digit follows a space, and
// zero bytes fail too.
bool lettersThenSpaces(const uint8_t* p, int length) {
  int i = 0;
  while (i < length && std::isalnum(p[i])) ++i;
  while (i < length && p[i] == ' ') ++i;
  return i == length;
}

void driveAndSignature(uint8_t* s, size_t drive, size_t type, const char* name) {
  // Drive numbers 0x80 to 0x83 and a well-formed type text stay as found, so a sector that departs
  // from the defaults in these bytes alone is not proposed for change.
  if (s[drive] < 0x80 || s[drive] > 0x83) s[drive] = 0x80;
  s[drive + 2] = 0x29;
  if (!lettersThenSpaces(s + type, 8)) std::memcpy(s + type, name, 8);
}

// Packs an LBA into the three CHS bytes: head, then the sector in six bits below cylinder bits 8
// and 9, then the low cylinder byte. With 255 heads and 63 sectors, LBA 4819500 is cylinder 300,
// head 0, sector 1, stored as 0x00, 0x41, 0x2C. A zero geometry gives cylinder 0, head 0, sector
// 1.
void chs(uint8_t* field, uint64_t lba, uint64_t heads, uint64_t spt) {
  uint64_t cylinder = 0, head = 0, sector = 1;
  if (heads != 0 && spt != 0) {
    cylinder = lba / (heads * spt);
    head = (lba / spt) % heads;
    sector = lba % spt + 1;
  }
  // Ten bits hold no cylinder above 1023. A field that holds the wrapped number, such as 76 for
  // cylinder 1100, keeps it; otherwise 1023 is stored. The old field has to be read before the
  // writes below.
  if (cylinder > 1023) {
    const uint64_t onDisk = field[2] | ((field[1] & 0xC0u) << 2);
    cylinder = onDisk == cylinder % 1024 ? onDisk : 1023;
  }
  field[0] = static_cast<uint8_t>(head);
  field[1] = static_cast<uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  field[2] = static_cast<uint8_t>(cylinder);
}

// b must be at least as long as a.
size_t countDifferences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

} // namespace

void synthesizeFat1216(const FSInfo& e, uint8_t* s, const dt::Driver& driver, bool isFat12) {
  using namespace fat_boot;
  const bool tables = driver.flag(dt::kAttrUsesPartitionTables, true);
  writeBootJump(s, 0);
  write_le16(s + kBytesPerSector, 512);
  uint64_t spc = e.hasDataArea ? e.dataSectorsPerCluster : defaultSectorsPerCluster(e.totalSectors, isFat12 ? 1 : 2);
  s[kSectorsPerCluster] = static_cast<uint8_t>(spc);
  const uint64_t reserved = e.hasFat ? e.fatLba - e.startLba : 1;
  write_le16(s + kReservedSectors, static_cast<uint16_t>(reserved));
  s[kFatCount] = 2;
  const uint64_t defaultRoot = isFat12 ? 224 : 512;
  uint64_t rootEntries = defaultRoot;
  if (e.hasDataArea) {
    // The root directory fills the gap between the second FAT and the data area, 16 entries of 32
    // bytes to a sector. With the FAT at 1, 9 sectors per FAT and data at 33, the gap is 14
    // sectors and the count 224.
    if (e.hasFat) rootEntries = 16 * (e.dataAreaLba - e.fatLba - 2 * uint64_t{e.sectorsPerFat});
    else if (e.hasRootDirectory) rootEntries = 16 * (e.dataAreaLba - e.rootDirectoryLba);
  }
  write_le16(s + kRootEntries, static_cast<uint16_t>(rootEntries));
  // A size below 65536 goes into the 16-bit field and leaves the 32-bit one zero; a larger size
  // does the reverse.
  write_le16(s + kTotalSectors16, static_cast<uint16_t>(e.totalSectors < 0x10000 ? e.totalSectors : 0));
  s[kMedia] = driver.flag(dt::kAttrIsFloppy, false) ? 0xF0 : 0xF8;
  uint64_t spf;
  if (e.hasFat) {
    spf = e.sectorsPerFat;
  } else if (e.hasRootDirectory) {
    spf = (e.rootDirectoryLba - reserved - e.startLba) / 2;
  } else {
    const uint64_t rootSectors = (uint16_t(rootEntries) * 32u + 511) / 512;
    // The sectors the FATs take are not subtracted, so the estimate errs on the large side. For
    // FAT12 with 2880 sectors, 1 reserved, 14 for the root and one sector per cluster this gives
    // 2867 entries, 4300 bytes and 9 sectors per FAT.
    const uint64_t clusters = spc == 0 ? 0 : (e.totalSectors - reserved - rootSectors) / spc + 2;
    spf = isFat12 ? (3 * clusters / 2 + 511) / 512 : (2 * clusters + 511) / 512;
  }
  write_le16(s + kSectorsPerFat16, static_cast<uint16_t>(spf));
  write_le16(s + kSectorsPerTrack, static_cast<uint16_t>(driver.number(dt::kAttrRepairSectors, 63)));
  write_le16(s + kHeads, static_cast<uint16_t>(driver.number(dt::kAttrRepairHeads, 255)));
  write_le32(s + kHiddenSectors, hiddenSectors(e, s, tables, isFat12 ? 0 : 63));
  write_le32(s + kTotalSectors32, static_cast<uint32_t>(e.totalSectors < 0x10000 ? 0 : e.totalSectors));
  // For FAT12 these bytes are not written, so what stands there does not by itself lead to a
  // proposal.
  if (!isFat12) driveAndSignature(s, kDriveNumber16, kFsType16, "FAT16   ");
  write_le16(s + kSignature, 0xAA55);
}

void synthesizeFat32(const FSInfo& e, uint8_t* s, const dt::Driver& driver) {
  using namespace fat_boot;
  const bool tables = driver.flag(dt::kAttrUsesPartitionTables, true);
  writeBootJump(s, 0);
  write_le16(s + kBytesPerSector, 512);
  const uint64_t spc = e.hasDataArea ? e.dataSectorsPerCluster : defaultSectorsPerCluster(e.totalSectors, 3);
  s[kSectorsPerCluster] = static_cast<uint8_t>(spc);
  const uint64_t reserved = e.hasFat ? e.fatLba - e.startLba : 32;
  write_le16(s + kReservedSectors, static_cast<uint16_t>(reserved));
  s[kFatCount] = 2;
  write_le16(s + kRootEntries, 0);
  write_le16(s + kTotalSectors16, static_cast<uint16_t>(e.totalSectors < 0x10000 ? e.totalSectors : 0));
  s[kMedia] = 0xF8;
  write_le16(s + kSectorsPerFat16, 0);
  write_le16(s + kSectorsPerTrack, static_cast<uint16_t>(driver.number(dt::kAttrRepairSectors, 63)));
  write_le16(s + kHeads, static_cast<uint16_t>(driver.number(dt::kAttrRepairHeads, 255)));
  write_le32(s + kHiddenSectors, hiddenSectors(e, s, tables, 63));
  write_le32(s + kTotalSectors32, static_cast<uint32_t>(e.totalSectors < 0x10000 ? 0 : e.totalSectors));
  // Measured positions go before the estimate. In that estimate 128 is the number of 4-byte
  // entries in a FAT sector, and adding 128 * spc, one less than the divisor, rounds up: 2097152
  // sectors with 32 reserved and 8 per cluster give 2046.
  uint64_t spf;
  if (e.hasDataArea && e.dataAreaLba > e.startLba + reserved) spf = (e.dataAreaLba - e.startLba - reserved) / 2;
  else if (e.hasFat) spf = e.sectorsPerFat;
  else if (e.hasRootDirectory) spf = (e.rootDirectoryLba - reserved - e.startLba) / 2;
  else spf = spc == 0 ? 0 : (e.totalSectors - reserved - spc + 128 * spc) / (128 * spc + 1);
  write_le32(s + kSectorsPerFat32, static_cast<uint32_t>(spf));
  const uint64_t dataStart = e.startLba + reserved + 2 * spf;
  // Cluster 2 is the first of the data area, so a root directory 16 sectors into it is cluster 4
  // at 8 sectors per cluster. Without a usable position the root is put at cluster 2.
  const uint64_t rootCluster =
      e.hasRootDirectory && e.rootDirectoryLba >= dataStart && spc != 0 ? (e.rootDirectoryLba - dataStart) / spc + 2 : 2;
  write_le32(s + kRootCluster32, static_cast<uint32_t>(rootCluster));
  write_le16(s + kExtendedFlags32, 0);
  write_le16(s + kVersion32, 0);
  write_le16(s + kInfoSector32, 1);
  // volumeChanges looks for the backup at the same distance when the entry has none of its own.
  write_le16(s + kBackupSector32, 6);
  driveAndSignature(s, kDriveNumber32, kFsType32, "FAT32   ");
  write_le16(s + kSignature, 0xAA55);
}

void synthesizePartitionSector(const FSInfo& t, uint8_t* s, const dt::Driver& driver) {
  const uint64_t heads = driver.number(dt::kAttrRepairHeads, 255);
  const uint64_t spt = driver.number(dt::kAttrRepairSectors, 63);
  const uint64_t lastLba = driver.sectorCount() == 0 ? 0 : driver.sectorCount() - 1;
  bool active = false;
  for (int i = 0; i < 4; ++i) {
    uint8_t* e = s + 446 + 16 * i;
    const PartitionSlot& slot = t.slots[i];
    // Only the first slot marked 0x80 keeps its mark, so the table cannot end up with two active
    // partitions.
    const bool keepActive = e[0] == 0x80 && !active;
    if (slot.type == 0) {
      std::memset(e, 0, 16);
      continue;
    }
    e[0] = keepActive ? 0x80 : 0;
    active = active || keepActive;
    const uint8_t onDiskType = e[4];
    // The old start and count are taken before the writes below replace them; the choice of base
    // and count depends on them.
    const uint32_t onDiskStart = read_le32(e + 8), onDiskCount = read_le32(e + 12);
    if (typeClass(onDiskType) != typeClass(slot.type)) e[4] = slot.type;
    uint64_t relative, count = slot.count;
    if (isExtendedPartitionType(slot.type)) {
      // A link counts from the first extended table, not from the table that holds it: with the
      // first at 2048, a table at 206848 is stored as 204800. A link on disk that is right when
      // counted from this table keeps that form.
      uint64_t base = t.extendedBase == 0 ? t.startLba : t.extendedBase;
      if (isExtendedPartitionType(onDiskType) && t.startLba + onDiskStart == slot.start) base = t.startLba;
      relative = slot.start - base;
      if (isExtendedPartitionType(onDiskType) && base + onDiskStart == slot.start) {
        const uint64_t end = uint64_t{slot.start} + onDiskCount;  // one past the last sector
        const uint64_t cylinder = heads * spt;
        // The count on disk is kept when it ends at the disk's end or less than one cylinder
        // before it. On 1000000 sectors with 255 heads and 63 sectors, an end at 996030 is 3970
        // short of the end, below 16065, and stays.
        if (end == lastLba + 1 || (end <= lastLba + 1 && lastLba + 1 - end < cylinder)) count = onDiskCount;
      }
    } else {
      relative = slot.start - t.startLba;
    }
    write_le32(e + 8, static_cast<uint32_t>(relative));
    write_le32(e + 12, static_cast<uint32_t>(count));
    chs(e + 1, slot.start, heads, spt);
    // The end address is that of the last sector inside the partition, hence the minus one.
    chs(e + 5, uint64_t{slot.start} + count - 1, heads, spt);
  }
  write_le16(s + 510, 0xAA55);
}

bool DiskLayout::insert(const FSInfo& entry, bool checkConflict) {
  if (checkConflict) {
    for (const FSInfo& o : entries_) {
      if (!o.usable && !o.isPartitionTable) continue;
      // Ranges are compared by their smallest possible sizes and without their end: an entry at
      // 100 with a minimum of 50 conflicts with a start at 149 but not at 150.
      if (entry.startLba < o.startLba + o.minimumSectors && o.startLba < entry.startLba + entry.minimumSectors)
        return false;
    }
  }
  FSInfo copy = entry;
  copy.inLayout = true;
  // An equal start goes behind those already there. This keeps the table at LBA 0, inserted first,
  // at the front, where assignSlots requires it.
  auto at = std::upper_bound(entries_.begin(), entries_.end(), copy.startLba,
                             [](uint64_t start, const FSInfo& e) { return start < e.startLba; });
  entries_.insert(at, copy);
  return true;
}

void DiskLayout::build(const DLParameters& params) {
  params_ = params;
  entries_.clear();
  FSInfo table;
  table.minimumSectors = table.maximumSectors = 1;
  table.isPartitionTable = true;
  if (params.usesPartitionTables) {
    table.startLba = 0;
    insert(table, false);
    for (const auto& [start, e] : *params.collection) {
      if (!e.usable || e.isPartitionTable || !e.hasPartitionEntry) continue;
      table.startLba = e.partitionTableLba;
      insert(table, true);  // a partition sector occurs once
    }
  }
  for (const auto& [start, e] : *params.collection) {
    if (!e.usable || e.isPartitionTable) continue;
    // In strict mode two volumes that overlap, or one that overlaps a table, are an error of the
    // caller's collection; lenient mode takes them as they come.
    if (!insert(e, !params.lenient)) throw std::logic_error("frtree/DL:85");
  }
  chooseSizes();
  if (params.usesPartitionTables) assignSlots();
}

void DiskLayout::chooseSizes() {
  for (size_t i = 0; i < entries_.size(); ++i) {
    FSInfo& e = entries_[i];
    if (params_.lenient) {
      e.totalSectors = e.maximumSectors;
      continue;
    }
    uint64_t available = e.maximumSectors;
    // Relies on the list being sorted: an entry may grow no further than the start of the next
    // one.
    if (i + 1 < entries_.size() && entries_[i + 1].startLba >= e.startLba)
      available = std::min(available, entries_[i + 1].startLba - e.startLba);
    auto fits = [&](uint64_t size) { return size >= e.minimumSectors && size <= available; };
    uint64_t bootSize = 0;
    if (e.hasBootSector) bootSize = e.boot.kind == kBootKindNtfs ? e.boot.ntfs.totalSectors : e.boot.totalSectors;
    // The partition entry's size is preferred, then the boot sector's, then all the room there is.
    // With 600 sectors available and a minimum of 100, an entry of 800 is passed over and a boot
    // sector's 500 is taken.
    if (e.hasPartitionEntry && fits(e.partitionSectors)) e.totalSectors = e.partitionSectors;
    else if (e.hasBootSector && fits(bootSize)) e.totalSectors = bootSize;
    else e.totalSectors = available;
  }
}

// Returns false when nothing was stored: for type 0, for a start the table already has in strict
// mode, or when the four slots are full.
bool DiskLayout::addSlot(FSInfo& table, uint8_t type, uint64_t start, uint64_t count, uint32_t index) {
  if (type == 0) return false;
  if (!params_.lenient)
    for (const PartitionSlot& s : table.slots)
      if (s.type != 0 && s.start == start) return false;
  int chosen = -1;
  // The wanted slot is used when it is free, otherwise the first free one.
  if (index < 4 && table.slots[index].type == 0) chosen = static_cast<int>(index);
  for (int i = 0; i < 4 && chosen < 0; ++i)
    if (table.slots[i].type == 0) chosen = i;
  if (chosen < 0) return false;
  table.slots[chosen] = {type, static_cast<uint32_t>(start), static_cast<uint32_t>(count)};
  return true;
}

// Walks the sorted list with the table met last as the current one. Volumes go into the current
// table, and a new table is linked from it before taking its place.
void DiskLayout::assignSlots() {
  if (entries_.empty()) throw std::logic_error("frtree/DL:181");
  if (!entries_[0].isPartitionTable || !entries_[0].inLayout) throw std::logic_error("frtree/DL:183");
  size_t current = 0;
  uint64_t extendedBase = 0;
  const uint64_t last = params_.lastLba;
  for (size_t i = 1; i < entries_.size(); ++i) {
    FSInfo& e = entries_[i];
    FSInfo& table = entries_[current];
    if (e.isPartitionTable) {
      const bool underMbr = table.startLba == 0 && current == 0;
      uint64_t end = last;
      // Under the MBR the extended partition reaches the last sector. Deeper links cover the table
      // and the entry behind it: a table at 206848 followed by a volume at 206911 with 100000
      // sectors gets a count of 100063.
      if (!underMbr && i + 1 < entries_.size() && entries_[i + 1].inLayout)
        end = entries_[i + 1].startLba + entries_[i + 1].totalSectors - 1;
      const uint64_t count = end >= e.startLba ? end - e.startLba + 1 : 0;
      if (addSlot(table, underMbr ? 0x0F : 0x05, e.startLba, count, 0)) {
        e.parentTableLba = table.startLba;
        // The first extended table still gets 0 here, which makes synthesizePartitionSector count
        // that table's link from its own start. The tables after it get the first one's start.
        e.extendedBase = extendedBase;
        if (underMbr) extendedBase = e.startLba;
      }
      current = i;
    } else {
      if (addSlot(table, e.partitionType(), e.startLba, e.totalSectors, e.hasPartitionEntry ? e.entryIndex : 0))
        e.parentTableLba = table.startLba;
    }
  }
}

// The pointer leads into changes, so adding to that list can make it invalid. Null means no change
// is listed for the sector.
const std::vector<uint8_t>* newBytesAt(uint64_t lba, const std::vector<SectorChange>& changes) {
  for (const SectorChange& c : changes)
    if (c.lba == lba) return &c.newBytes;
  return nullptr;
}

const std::vector<uint8_t>* oldBytesAt(uint64_t lba, const std::vector<SectorChange>& changes) {
  for (const SectorChange& c : changes)
    if (c.lba == lba) return &c.oldBytes;
  return nullptr;
}

namespace {

using Synth = std::function<void(uint8_t*)>;

// The proposal rule: the synthesis applied to a copy of what is on disk; when that changes
// anything, the synthesis of a zeroed sector is proposed.
std::vector<uint8_t> propose(const std::vector<uint8_t>& onDisk, const Synth& synth) {
  std::vector<uint8_t> copy = onDisk;
  synth(copy.data());
  // An unchanged sector keeps the bytes the synthesis does not write. In the second pass those
  // become zero, and helpers that keep acceptable bytes find zeros and use their defaults. The
  // synthesis may run twice, so it must not carry state from one call to the next.
  if (copy == onDisk) return copy;
  std::fill(copy.begin(), copy.end(), 0);
  synth(copy.data());
  return copy;
}

std::string lbaTitle(const std::string& what, uint64_t lba) { return what + " (LBA:" + std::to_string(lba) + ")"; }

} // namespace

void DiskLayout::tableChange(FSInfo& e, const dt::Driver& driver, std::vector<SectorChange>& changes) {
  if (!e.isPartitionTable) throw std::logic_error("frtree/DL:395");
  std::vector<uint8_t> onDisk(driver.sectorSize());
  if (!driver.read(e.startLba, 1, onDisk.data())) return;
  FSInfo table = e;
  // Slots are moved to the front in the copy, except on a drive whose description starts with
  // "ZIP", where they keep their places. The entry's own slots stay as assigned.
  if (driver.text(dt::kAttrDescription).rfind("ZIP", 0) != 0) {
    int to = 0;
    PartitionSlot packed[4];
    for (const PartitionSlot& s : e.slots)
      if (s.type != 0) packed[to++] = s;
    std::copy(packed, packed + 4, table.slots);
  }
  const auto proposal = propose(onDisk, [&](uint8_t* s) { synthesizePartitionSector(table, s, driver); });
  if (proposal != onDisk) changes.push_back({e.startLba, proposal, onDisk, lbaTitle("Partition Table", e.startLba)});
}

void DiskLayout::volumeChanges(FSInfo& e, const dt::Driver& driver, std::vector<SectorChange>& changes) {
  int fatType = 0;
  const int kind = fsKindOfPartitionType(e.partitionType(), &fatType);
  const uint64_t ss = driver.sectorSize();
  if (kind == 1 && (fatType == 1 || fatType == 2)) {
    std::vector<uint8_t> onDisk(ss);
    if (!driver.read(e.startLba, 1, onDisk.data())) return;
    const auto p = propose(onDisk, [&](uint8_t* s) { synthesizeFat1216(e, s, driver, fatType == 1); });
    if (p != onDisk) {
      changes.push_back({e.startLba, p, onDisk, lbaTitle(fatType == 1 ? "Boot Sector FAT12" : "Boot Sector FAT16", e.startLba)});
      // State 1 means that a change was proposed for this sector, 2 that it already agrees.
      e.bootState = {1, e.startLba};
    } else {
      e.bootState = {2, e.startLba};
    }
    return;
  }
  if (kind != 2 && !(kind == 1 && fatType == 3)) return;
  const bool ntfs = kind == 2;
  // The NTFS place is computed from totalSectors, so the sizes must have been chosen before.
  const uint64_t backupLba = e.hasBackup ? e.backupLba : (ntfs ? e.startLba + e.totalSectors - 1 : e.startLba + 6);
  std::vector<uint8_t> main(ss), backup(ss);
  // When either sector cannot be read, neither is proposed and the volume record is not looked at.
  if (!driver.read(e.startLba, 1, main.data()) || !driver.read(backupLba, 1, backup.data())) return;
  const Synth synth = [&](uint8_t* s) {
    if (ntfs) synthesizeNtfs(e.ntfsBootEvidence(driver), s);
    else synthesizeFat32(e, s, driver);
  };
  const auto pm = propose(main, synth), pb = propose(backup, synth);
  // Both places get the same bytes: the proposal that differs less from its own sector, with a tie
  // going to the main one. A backup that needs no change thus replaces a damaged main sector.
  const auto& chosen = countDifferences(pb, backup) < countDifferences(pm, main) ? pb : pm;
  const std::string name = ntfs ? "NTFS" : "FAT32";
  if (chosen != main) {
    changes.push_back({e.startLba, chosen, main, lbaTitle("Boot Sector " + name, e.startLba)});
    e.bootState = {1, e.startLba};
  } else {
    e.bootState = {2, e.startLba};
  }
  if (chosen != backup) {
    changes.push_back({backupLba, chosen, backup, lbaTitle("Boot Sector Backup " + name, backupLba)});
    e.backupState = {1, backupLba};
  } else {
    e.backupState = {2, backupLba};
  }
  if (!ntfs || !e.hasMft) return;

  // The $Volume record (record 3) with its volume flags cleared.
  const uint64_t s = e.sectorsPerFileRecord;
  // The record size is bounded to 1 MiB before it sizes the buffer.
  if (s == 0 || s * ss > (1u << 20)) return;
  const uint64_t at = e.mftLba + 3 * s;
  std::vector<uint8_t> record(s * ss);
  if (!driver.read(at, s, record.data())) return;
  std::vector<uint8_t> copy = record;
  try {
    const MutableByteView view(copy.data(), static_cast<uint32_t>(copy.size()));
    // The fixup is taken out of the copy so that the attributes can be read, and has to be put
    // back before the comparison with the record on disk.
    if (!ntfs::fixupRecord(view, true)) return;
    ntfs::AttributeCursor c;
    c.offset = view.getLE16(ntfs::record::kFirstAttributeOffset);
    bool changed = false;
    for (;;) {
      if (!ntfs::nextAttribute(view, c) || c.type == ntfs::kAttrEnd) break;
      if (c.type == ntfs::kAttrVolumeInformation && c.resident) {
        ntfs::ResidentValue v;
        if (ntfs::residentValue(view, c, v) && v.length > 10 && view.getU8(c.offset + v.offset + 10) != 0) {
          view.setU8(c.offset + v.offset + 10, 0);
          // If the fixup cannot be put back, changed stays false and nothing is proposed.
          changed = ntfs::fixupRecord(view, false);
        }
        break;
      }
      c.offset += c.length;
    }
    if (!changed) return;
  } catch (const std::out_of_range&) {
    // A damaged record that leads an access outside the view ends the work on it; the boot sector
    // changes added above stay in the list.
    return;
  }
  // A change holds one sector, so the record is cut up and sectors that stayed equal are left out.
  // With two sectors per record, record 3 starts six sectors after mftLba.
  for (uint64_t i = 0; i < s; ++i) {
    const auto from = static_cast<std::ptrdiff_t>(i * ss), to = static_cast<std::ptrdiff_t>((i + 1) * ss);
    std::vector<uint8_t> n(copy.begin() + from, copy.begin() + to), o(record.begin() + from, record.begin() + to);
    if (n == o) continue;
    changes.push_back({at + i, n, o, lbaTitle("Volume Information", at + i)});
    changes.push_back({e.mftMirrorLba + 3 * s + i, n, o, lbaTitle("Volume Information Mirror", e.mftMirrorLba + 3 * s + i)});
  }
}

void DiskLayout::print(const dt::Driver& driver, std::vector<SectorChange>& changes, std::ostream& out,
                       bool printTables) {
  for (FSInfo& e : entries_) {
    if (!e.inLayout) throw std::logic_error("frtree/DL:186");
    if (e.isPartitionTable) {
      if (printTables) tableChange(e, driver, changes);
      continue;
    }
    // This has to come before writeSection, which is handed the boot states and changes set here.
    volumeChanges(e, driver, changes);
    writeSection(out, e, driver, changes, printTables);
  }
}
