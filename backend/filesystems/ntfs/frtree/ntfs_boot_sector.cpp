/*
 * Reads the geometry and MFT location out of an NTFS boot sector, and builds such a sector from
 * what is known of a volume. The parser rejects on the first field that fails and fills the
 * summary only after the last check. The synthesis patches fields of the caller's buffer, so
 * whatever it does not write survives.
 */
#include "backend/filesystems/ntfs/frtree/ntfs_boot_sector.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"

bool parseNtfsBootSector(ByteView view, NtfsBootSummary& summary) {
  // The fields read below through the raw pointer bypass the view's own checks and rely on this
  // size test.
  if (view.size() < 512) return false;
  const uint8_t* s = view.data();
  if (view.peekLE16(510) != 0xAA55) return false;
  if (std::memcmp(s + 3, "NTFS    ", 8) != 0) return false;
  const uint16_t bytesPerSector = view.peekLE16(11);
  if (bytesPerSector != 512 && bytesPerSector != 4096) return false;
  if (s[16] != 0 || view.peekLE16(22) != 0) return false;
  const uint64_t total = view.peekLE64(40);
  if (total == 0) return false;
  // Read as four bytes, so a value above 255 means the upper three are not zero.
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
  // Rejects a zero field and a record smaller than a sector: 248 gives 256 bytes, hence 0 sectors
  // of 512.
  if (sectorsPerRecord == 0) return false;
  summary.bytesPerSector = bytesPerSector;
  summary.totalSectors = total;
  summary.sectorsPerCluster = spc;
  summary.mftLcn = view.peekLE64(48);
  summary.mftMirrLcn = view.peekLE64(56);
  summary.sectorsPerFileRecord = sectorsPerRecord;
  return true;
}

void writeBootJump(uint8_t* s, uint8_t second) {
  if ((s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9) return;
  s[0] = 0xEB;
  if (second) s[1] = second;
  s[2] = 0x90;
}

void synthesizeNtfs(const NtfsBootEvidence& e, uint8_t* s) {
  writeBootJump(s, 0x52);
  std::memcpy(s + 3, "NTFS    ", 8);
  write_le16(s + 11, 512);
  uint64_t spc = e.hasMft ? e.mftSectorsPerCluster : 0;
  // Without a known cluster size, the volume size picks one: 300000 sectors give 2 sectors per
  // cluster.
  if (spc == 0) {
    const uint64_t t = e.totalSectors;
    spc = t < 256000 ? 1 : t < 500000 ? 2 : t < 1000000 ? 4 : 8;
  }
  s[13] = static_cast<uint8_t>(spc);
  s[16] = 0;
  write_le16(s + 22, 0);
  s[21] = 0xF8;
  write_le16(s + 24, static_cast<uint16_t>(e.sectorsPerTrack));
  write_le16(s + 26, static_cast<uint16_t>(e.heads));
  write_le32(s + 28, static_cast<uint32_t>(e.usesPartitionTables ? e.hiddenSectors : 63));
  write_le32(s + 36, 0x00800080);
  // The evidence counts the backup boot sector, while this field leaves it out.
  write_le64(s + 40, e.totalSectors - 1);
  // Without an MFT, the buffer's old cluster numbers and record size stay.
  if (e.hasMft) {
    write_le64(s + 48, (e.mftLba - e.startLba) / spc);
    write_le64(s + 56, (e.mftMirrorLba - e.startLba) / spc);
    const uint64_t spfr = e.sectorsPerFileRecord;
    if (spfr != 0 && spfr % spc == 0) {
      write_le32(s + 64, static_cast<uint32_t>(spfr / spc));
    } else {
      // A record smaller than a cluster: minus the record size's power of two.
      const uint64_t bytes = std::max<uint64_t>(1, spfr * 512);
      int log2 = 0;
      while ((uint64_t{1} << (log2 + 1)) <= bytes) ++log2;
      // With 2 sectors per record and 8 per cluster, 1024 bytes give log2 = 10, stored as 246,
      // which the parser turns back into 2 sectors.
      write_le32(s + 64, static_cast<uint8_t>(-log2));
    }
  }
  write_le16(s + 68, static_cast<uint16_t>(spc > 8 ? 1 : 8 / spc));
  write_le16(s + 510, 0xAA55);
}
