#include "backend/filesystems/ntfs/frtree/ntfs_boot_sector.h"

#include <cstring>

bool parseNtfsBootSector(ByteView view, NtfsBootSummary& summary) {
  if (view.size() < 512) return false;
  const uint8_t* s = view.data();
  if (view.peekLE16(510) != 0xAA55) return false;
  if (std::memcmp(s + 3, "NTFS    ", 8) != 0) return false;
  const uint16_t bytesPerSector = view.peekLE16(11);
  if (bytesPerSector != 512 && bytesPerSector != 4096) return false;
  if (s[16] != 0 || view.peekLE16(22) != 0) return false;
  const uint64_t total = view.peekLE64(40);
  if (total == 0) return false;
  const uint32_t perRecord = view.peekLE32(64);
  if (perRecord > 255) return false;
  const uint8_t spc = s[13];
  if (spc == 0) return false;
  uint8_t sectorsPerRecord = 0;
  if (perRecord <= 127) {
    sectorsPerRecord = static_cast<uint8_t>(spc * perRecord);
  } else {
    // A negative power of two: the record holds 2^(256 - value) bytes.
    const uint64_t bytes = uint64_t{1} << ((256 - perRecord) % 32);
    sectorsPerRecord = static_cast<uint8_t>(bytes / bytesPerSector);
  }
  if (sectorsPerRecord == 0) return false;
  summary.bytesPerSector = bytesPerSector;
  summary.totalSectors = total;
  summary.sectorsPerCluster = spc;
  summary.mftLcn = view.peekLE64(48);
  summary.mftMirrLcn = view.peekLE64(56);
  summary.sectorsPerFileRecord = sectorsPerRecord;
  return true;
}
