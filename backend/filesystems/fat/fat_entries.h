#pragma once
// The FAT rules of the tree rebuilder: the kinds of FAT entry values, which FAT type a FAT
// size implies, default cluster sizes, the plausibility of a 32-byte directory entry, short
// and long names as text, and the two FAT recognisers of the sector scan: the first sector
// of a FAT and a sector that belongs to a directory. Fields are read through fat_format.
//
// FAT type codes: 1 FAT12, 2 FAT16, 3 FAT32 (4 where a recogniser cannot tell FAT16 from
// FAT32). Directory bytes come from damaged media; the per-sector recognisers run on every
// sector of a disk, so they work on the caller's 512 bytes without allocating.
#include <cstdint>
#include <string>

#include "backend/filesystems/fat/fat_format.h"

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

// Directory entries: pointers to 32 bytes.
// First byte 0xE5 (deleted) or 0 (free).
bool isFreeOrDeleted(const uint8_t* entry);
// The plausibility rule of a single entry (attributes, times, dates, name bytes).
bool isPlausibleEntry(const uint8_t* entry);
// A non-zero first byte and a plausible entry.
bool isValidEntry(const uint8_t* entry);
// The 8.3 name; the first character of a free or deleted entry becomes replacement. Bytes go
// into the text unchanged.
std::string shortNameText(const uint8_t* entry, char replacement);
// Appends the characters of one long-name entry (up to its first 0) as UTF-8.
void appendLongNamePart(const uint8_t* entry, std::string& text);

// The first sector of a FAT (512 bytes): entry 0 with a media byte, entry 1 an end of
// chain, and no cluster named twice in the sector. fatType: 1 FAT12, 2 FAT16, 3 FAT32,
// 4 FAT16 or FAT32.
bool recogniseFatStart(const uint8_t* sector, uint32_t& fatType);
// A 512-byte sector of a directory: a subdirectory's first sector ("." and ".." first, the
// "." cluster above 1) or any sector of plausible entries up to the end of the directory.
// Outputs are valid only when true is returned.
// The bytes recogniseFatDirectorySector judges first (0, 1 and 11): false for a sector it
// refuses at its first entry, a zero sector or one whose first entry has impossible
// attributes, which is most sectors of a disk.
inline bool fatDirectorySectorMayBe(const uint8_t* sector) {
  if (sector[0] == '.') return true;
  if (sector[0] == 0) return sector[1] != 0;
  return sector[0] == 0xE5 || sector[11] < 64;
}
bool recogniseFatDirectorySector(const uint8_t* sector, bool& startsWithDots, bool& continues,
                                 uint32_t& dotCluster, uint32_t& dotDotCluster,
                                 uint32_t& maxCluster);
