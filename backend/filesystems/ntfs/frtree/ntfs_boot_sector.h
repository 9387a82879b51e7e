#pragma once
// The one rule that decides whether a sector is an NTFS boot sector and what it says. The
// sector scan, the volume parameters and the parameter lookup of a found volume all run it.
// The sector comes from the medium: every field is read through a bounds-checked view.
#include <cstdint>

#include "common/byte_view.h"

struct NtfsBootSummary {
  uint16_t bytesPerSector = 0;
  uint64_t totalSectors = 0;
  uint8_t sectorsPerCluster = 0;
  uint64_t mftLcn = 0;
  uint64_t mftMirrLcn = 0;
  uint8_t sectorsPerFileRecord = 0;
};

// True when the view holds an NTFS boot sector (signature, "NTFS    " OEM name, 512 or
// 4096 bytes per sector, no FATs, a non-zero size, a sane file-record size); the summary is
// filled then, and unspecified otherwise. Never throws.
bool parseNtfsBootSector(ByteView view, NtfsBootSummary& summary);
