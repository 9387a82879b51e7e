#pragma once
// Shared rules of the FAT side of the rebuilder: reading FAT entries of the three widths
// and classifying them, which FAT type a FAT size implies, default cluster sizes, the
// plausibility of a 32-byte directory entry, short and long names as text, and the
// recogniser of a sector that belongs to a directory.
//
// FAT type codes: 1 FAT12, 2 FAT16, 3 FAT32 (4 where a recogniser cannot tell FAT16 from
// FAT32). Directory bytes come from damaged media; the per-sector recogniser runs on every
// sector of a disk, so it works on the caller's 512 bytes without allocating.
#include <cstdint>
#include <string>

#include "common/byte_view.h"

// Entry n of a FAT held in bytes. FAT12 works in nibbles from nibbleOffset (0 or 1), so a
// caller can read from a buffer that begins in the middle of an entry. Throws
// std::out_of_range when the entry lies outside the view; 0 for an unknown type.
uint32_t fatEntry(int fatType, uint32_t n, ByteView bytes, uint32_t nibbleOffset);

// Kinds of FAT entry values.
enum FatEntryKind : int {
  kFatEntryInvalid = 0,  // 1 and 2, or an unknown FAT type
  kFatEntryFree = 1,
  kFatEntryReserved = 2,
  kFatEntryBad = 3,
  kFatEntryNext = 4,  // the next cluster of a chain
  kFatEntryEof = 5,
};
int fatEntryKind(int fatType, uint32_t value);
// "FREE", "RSRV", "BAD", "EOF", or the value in decimal. The text lives in a buffer of the
// calling thread that the next call overwrites.
const char* fatEntryText(int fatType, uint32_t value);

// 1 to 12 sectors per FAT: FAT12; 16 to 256: FAT16; 512 to 2,097,152: FAT32; else 0.
int fatTypeOfFatSize(uint64_t sectorsPerFat);
// The cluster-size tables of the FAT specification; 0 when the size does not suit the type.
uint32_t defaultSectorsPerCluster(uint64_t totalSectors, int fatType);
bool isPowerOfTwoClusterSize(uint64_t sectorsPerCluster);
bool isExtendedPartitionType(uint8_t type);
int fatTypeCode(uint64_t n);

// Directory entries: views of 32 bytes.
constexpr uint32_t kDirEntrySize = 32;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;

// First byte 0xE5 (deleted) or 0 (free).
bool isFreeOrDeleted(const uint8_t* entry);
// The plausibility rule of a single entry (attributes, times, dates, name bytes).
bool isPlausibleEntry(const uint8_t* entry);
// A non-zero first byte and a plausible entry.
bool isValidEntry(const uint8_t* entry);
uint32_t entryCluster(const uint8_t* entry);
// The 8.3 name; the first character of a free or deleted entry becomes replacement. Bytes go
// into the text unchanged.
std::string shortNameText(const uint8_t* entry, char replacement);
// Appends the characters of one long-name entry (up to its first 0) as UTF-8.
void appendLongNamePart(const uint8_t* entry, std::string& text);
uint8_t longNameChecksum(const uint8_t* shortName);

// A 512-byte sector of a directory: a subdirectory's first sector ("." and ".." first, the
// "." cluster above 1) or any sector of plausible entries up to the end of the directory.
// Outputs are valid only when true is returned.
bool recogniseFatDirectorySector(const uint8_t* sector, bool& startsWithDots, bool& continues,
                                 uint32_t& dotCluster, uint32_t& dotDotCluster,
                                 uint32_t& maxCluster);
