#include "backend/filesystems/fat/fat_format.h"

bool readFatBootSector(ByteView sector, FatBootSector& out) {
  if (!sector.has(0, fat_boot::kSize)) return false;
  FatBootSector b;
  for (uint32_t i = 0; i < 3; ++i) b.jump[i] = sector.peekU8(fat_boot::kJump + i);
  b.bytesPerSector = sector.peekLE16(fat_boot::kBytesPerSector);
  b.sectorsPerCluster = sector.peekU8(fat_boot::kSectorsPerCluster);
  b.reservedSectors = sector.peekLE16(fat_boot::kReservedSectors);
  b.fatCount = sector.peekU8(fat_boot::kFatCount);
  b.rootEntries = sector.peekLE16(fat_boot::kRootEntries);
  b.totalSectors16 = sector.peekLE16(fat_boot::kTotalSectors16);
  b.media = sector.peekU8(fat_boot::kMedia);
  b.sectorsPerFat16 = sector.peekLE16(fat_boot::kSectorsPerFat16);
  b.totalSectors32 = sector.peekLE32(fat_boot::kTotalSectors32);
  b.sectorsPerFat32 = sector.peekLE32(fat_boot::kSectorsPerFat32);
  b.rootCluster = sector.peekLE32(fat_boot::kRootCluster32);
  b.signature = sector.peekLE16(fat_boot::kSignature);
  out = b;
  return true;
}

bool fatReservedEntriesOk(int fatType, uint8_t media, uint32_t e0, uint32_t e1) {
  switch (fatType) {
    case FAT_TYPE_12:
      return e0 == (0xF00u | media) && e1 >= 0xFF8 && e1 <= 0xFFF;
    case FAT_TYPE_16:
      return e0 == (0xFF00u | media) && (e1 | 0xC000u) >= 0xFFF8 && (e1 | 0xC000u) <= 0xFFFF;
    case FAT_TYPE_32:
      return (e0 & 0x0FFFFFFFu) == (0x0FFFFF00u | media) && (e1 | 0x0C000000u) >= 0x0FFFFFF8u;
    default:
      return false;
  }
}
