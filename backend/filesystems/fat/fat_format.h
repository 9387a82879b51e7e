#pragma once
// The on-disk structures of FAT12, FAT16 and FAT32 and the one reader of each: the boot
// sector's BIOS parameter block, a 32-byte directory entry (short and long-name entries),
// and FAT entries of the three widths. The volume parser (fat_volume) and the tree
// rebuilder's FAT side (fat_drive, fat_map, fat_entries) both read FAT through these, so
// an offset or a bit rule lives in one place.
//
// The bytes come from the medium. The readers only read fields; what a field must hold
// to be believed is each caller's rule. The boot-sector and FAT-entry readers check the
// extent they read; the directory-entry view is made over 32 bytes that a view checked,
// or that the caller guarantees (a sector recogniser holds whole sectors), and then
// peeks. The directory-entry and FAT-entry readers are inline: the sector scan runs the
// directory recogniser on every sector of a disk, and the FAT is read once per cluster.
#include <cstdint>

#include "common/byte_view.h"

// FAT types. The values are also the codes of the tree rebuilder and the FAT scanner's
// subtype (1 FAT12, 2 FAT16, 3 FAT32).
enum FatType : int { FAT_TYPE_12 = 1, FAT_TYPE_16 = 2, FAT_TYPE_32 = 3 };

// ---- Boot sector ----

// Byte offsets of the boot-sector fields (the BIOS parameter block and its FAT12/16 and
// FAT32 extensions), for readers and for the writers of proposed boot sectors.
namespace fat_boot {
constexpr uint32_t kJump = 0x00;
constexpr uint32_t kOemName = 0x03;
constexpr uint32_t kBytesPerSector = 0x0B;
constexpr uint32_t kSectorsPerCluster = 0x0D;
constexpr uint32_t kReservedSectors = 0x0E;
constexpr uint32_t kFatCount = 0x10;
constexpr uint32_t kRootEntries = 0x11;
constexpr uint32_t kTotalSectors16 = 0x13;
constexpr uint32_t kMedia = 0x15;
constexpr uint32_t kSectorsPerFat16 = 0x16;
constexpr uint32_t kSectorsPerTrack = 0x18;
constexpr uint32_t kHeads = 0x1A;
constexpr uint32_t kHiddenSectors = 0x1C;
constexpr uint32_t kTotalSectors32 = 0x20;
// FAT12 and FAT16
constexpr uint32_t kDriveNumber16 = 0x24;
constexpr uint32_t kExtendedSignature16 = 0x26;
constexpr uint32_t kSerial16 = 0x27;
constexpr uint32_t kLabel16 = 0x2B;
constexpr uint32_t kFsType16 = 0x36;
// FAT32
constexpr uint32_t kSectorsPerFat32 = 0x24;
constexpr uint32_t kExtendedFlags32 = 0x28;
constexpr uint32_t kVersion32 = 0x2A;
constexpr uint32_t kRootCluster32 = 0x2C;
constexpr uint32_t kInfoSector32 = 0x30;
constexpr uint32_t kBackupSector32 = 0x32;
constexpr uint32_t kDriveNumber32 = 0x40;
constexpr uint32_t kExtendedSignature32 = 0x42;
constexpr uint32_t kSerial32 = 0x43;
constexpr uint32_t kLabel32 = 0x47;
constexpr uint32_t kFsType32 = 0x52;

constexpr uint32_t kSignature = 0x1FE;  // 0xAA55
constexpr uint32_t kLabelLength = 11;
constexpr uint32_t kSize = 512;
}  // namespace fat_boot

// The fields of a boot sector as stored; nothing is checked.
struct FatBootSector {
  uint8_t jump[3] = {};
  uint16_t bytesPerSector = 0;
  uint8_t sectorsPerCluster = 0;
  uint16_t reservedSectors = 0;
  uint8_t fatCount = 0;
  uint16_t rootEntries = 0;
  uint16_t totalSectors16 = 0;
  uint8_t media = 0;
  uint16_t sectorsPerFat16 = 0;
  uint32_t totalSectors32 = 0;
  uint32_t sectorsPerFat32 = 0;  // FAT32 extension
  uint32_t rootCluster = 0;      // FAT32 extension
  uint16_t signature = 0;

  // The 16-bit field when it is set, else the 32-bit one.
  uint32_t totalSectors() const { return totalSectors16 != 0 ? totalSectors16 : totalSectors32; }
  uint32_t sectorsPerFat() const { return sectorsPerFat16 != 0 ? sectorsPerFat16 : sectorsPerFat32; }
  // An x86 jump: EB xx 90 or E9 xx xx, as every PC boot sector starts.
  bool hasJump() const { return (jump[0] == 0xEB && jump[2] == 0x90) || jump[0] == 0xE9; }
};

// Reads the fields from the first 512 bytes of the view; false when it holds fewer.
bool readFatBootSector(ByteView sector, FatBootSector& out);

// ---- Directory entries ----

constexpr uint32_t kFatDirEntrySize = 32;

constexpr uint8_t kFatAttrReadOnly = 0x01;
constexpr uint8_t kFatAttrHidden = 0x02;
constexpr uint8_t kFatAttrSystem = 0x04;
constexpr uint8_t kFatAttrVolumeLabel = 0x08;
constexpr uint8_t kFatAttrDirectory = 0x10;
constexpr uint8_t kFatAttrArchive = 0x20;
constexpr uint8_t kFatAttrLongName = 0x0F;  // read-only, hidden, system and label at once

// First name bytes with a meaning of their own.
constexpr uint8_t kFatEntryEnd = 0x00;       // this and every later entry are unused
constexpr uint8_t kFatEntryDeleted = 0xE5;
constexpr uint8_t kFatEntryKanjiE5 = 0x05;   // stands for a name starting with byte 0xE5

// Case flags of byte 12: the base name or the extension is shown in lower case.
constexpr uint8_t kFatCaseLowerBase = 0x08;
constexpr uint8_t kFatCaseLowerExtension = 0x10;

// A long-name entry holds 13 UTF-16 units at these offsets; 20 entries hold the longest name.
constexpr int kFatLongNameUnits = 13;
constexpr int kFatLongNameUnitOffsets[kFatLongNameUnits] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr uint8_t kFatLongNameLast = 0x40;      // in the ordinal: the first entry on disk
constexpr uint8_t kFatLongNameOrdinalMask = 0x3F;

// One 32-byte directory entry, read in place through peeks of a 32-byte view.
class FatDirEntryBytes {
public:
  // The 32 bytes at offset of view; std::out_of_range when they are not all inside it.
  FatDirEntryBytes(ByteView view, uint32_t offset) : v_(checked(view, offset)) {}
  // 32 bytes the caller holds at entry.
  explicit FatDirEntryBytes(const uint8_t* entry) : v_(entry, kFatDirEntrySize) {}

  const uint8_t* bytes() const { return v_.data(); }
  uint8_t firstByte() const { return v_.peekU8(0x00); }
  // The 8.3 name: 8 bytes of base, 3 of extension, padded with spaces.
  const uint8_t* name() const { return v_.data(); }
  uint8_t nameByte(uint32_t i) const { return v_.peekU8(i); }
  uint8_t attributes() const { return v_.peekU8(0x0B); }
  uint8_t caseFlags() const { return v_.peekU8(0x0C); }
  uint8_t createdFine() const { return v_.peekU8(0x0D); }  // units of 10 ms: 0 to 199
  uint16_t createdTime() const { return v_.peekLE16(0x0E); }
  uint16_t createdDate() const { return v_.peekLE16(0x10); }
  uint16_t accessedDate() const { return v_.peekLE16(0x12); }
  uint16_t clusterHigh() const { return v_.peekLE16(0x14); }
  uint16_t modifiedTime() const { return v_.peekLE16(0x16); }
  uint16_t modifiedDate() const { return v_.peekLE16(0x18); }
  uint16_t clusterLow() const { return v_.peekLE16(0x1A); }
  uint32_t size() const { return v_.peekLE32(0x1C); }
  uint32_t firstCluster() const { return (uint32_t{clusterHigh()} << 16) | clusterLow(); }

  bool isLongName() const { return attributes() == kFatAttrLongName; }
  // Long-name entries: the ordinal (sequence number and the last-entry flag), the checksum
  // of the short name they belong to, and their 13 units. Their cluster field (clusterLow)
  // and type byte (caseFlags) are 0.
  uint8_t longNameOrdinal() const { return v_.peekU8(0x00); }
  uint8_t longNameChecksum() const { return v_.peekU8(0x0D); }
  uint16_t longNameUnit(int i) const {
    return v_.peekLE16(static_cast<uint32_t>(kFatLongNameUnitOffsets[i]));
  }

private:
  static ByteView checked(ByteView view, uint32_t offset) {
    view.checkRange(offset, kFatDirEntrySize);
    return ByteView(view.data() + offset, kFatDirEntrySize);
  }

  ByteView v_;
};

// The checksum of an 8.3 name (its 11 bytes) that the long-name entries of a file carry.
inline uint8_t fatShortNameChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// ---- FAT entries ----

// Where entry n of a FAT of fatType lies: its first byte in the FAT and how many bytes it
// takes (two on FAT12, where two entries share three bytes). False for a type that is none
// of the three, and for an n past the 32-bit cluster numbers.
inline bool fatEntryPlace(int fatType, uint64_t n, uint64_t& offset, uint32_t& length) {
  if (n > UINT32_MAX) return false;
  switch (fatType) {
    case FAT_TYPE_12: offset = n * 3 / 2; length = 2; return true;
    case FAT_TYPE_16: offset = n * 2; length = 2; return true;
    case FAT_TYPE_32: offset = n * 4; length = 4; return true;
    default: return false;
  }
}

// The stored value of entry n of a FAT of fatType (1 FAT12, 2 FAT16, 3 FAT32), read from
// bytes that hold the FAT from its byte base on: 12 bits, 16 bits, or all 32 bits of a
// FAT32 entry (the top four are reserved: fatEntryValue clears them). False when the
// entry's bytes are not all inside the view or the type is none of the three.
inline bool readFatEntry(int fatType, ByteView bytes, uint64_t base, uint64_t n, uint32_t& value) {
  uint64_t at = 0;
  uint32_t length = 0;
  if (!fatEntryPlace(fatType, n, at, length) || at < base || !bytes.has(at - base, length)) return false;
  const uint32_t i = static_cast<uint32_t>(at - base);
  if (fatType == FAT_TYPE_12) {
    // An even entry takes the low 12 bits of its two bytes, an odd one the high 12.
    const uint32_t b0 = bytes.peekU8(i), b1 = bytes.peekU8(i + 1);
    value = (n & 1) ? (b1 << 4) | (b0 >> 4) : ((b1 & 0x0F) << 8) | b0;
  } else {
    value = fatType == FAT_TYPE_16 ? bytes.peekLE16(i) : bytes.peekLE32(i);
  }
  return true;
}

// A stored entry with FAT32's reserved top four bits cleared.
inline uint32_t fatEntryValue(int fatType, uint32_t stored) {
  return fatType == FAT_TYPE_32 ? stored & 0x0FFFFFFF : stored;
}

// Entries 0 and 1 of a FAT: entry 0 carries the media byte in its low byte (the rest set),
// entry 1 an end-of-chain value (on FAT16 and FAT32 its top two bits are the volume's
// clean-shutdown and no-error flags). The test of a FAT copy's start.
bool fatReservedEntriesOk(int fatType, uint8_t media, uint32_t entry0, uint32_t entry1);
