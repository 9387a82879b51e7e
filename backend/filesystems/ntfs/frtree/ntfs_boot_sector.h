#pragma once
// The NTFS boot sector: the one rule that decides whether a sector is one and what it says
// (the sector scan, the volume parameters and the parameter lookup of a found volume all
// run it; the sector comes from the medium, so every field is read through a bounds-checked
// view), and the synthesis of one from what was found of a volume, which both the parameter
// lookup of a volume whose boot sectors are gone and the disk layout's repair proposal use
// (the file-system collection gathers that evidence: FSInfo::ntfsBootEvidence).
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

// What an NTFS boot sector is made from: where the volume lies and what the sector scan
// found of its MFT, and the disk's geometry as a repair writes it.
struct NtfsBootEvidence {
  uint64_t startLba = 0;
  uint64_t totalSectors = 0;   // the volume's, its backup boot sector included
  uint64_t hiddenSectors = 0;  // the volume's start relative to its partition table
  bool usesPartitionTables = true;
  uint64_t sectorsPerTrack = 63;
  uint64_t heads = 255;
  bool hasMft = false;
  uint64_t mftLba = 0;
  uint64_t mftMirrorLba = 0;
  uint64_t mftSectorsPerCluster = 0;
  uint64_t sectorsPerFileRecord = 0;
};

// Rewrites the sector buffer (at least 512 bytes) in place into the NTFS boot sector the
// evidence describes; bytes the evidence says nothing of keep what the buffer held.
void synthesizeNtfs(const NtfsBootEvidence& evidence, uint8_t* sector);

// Leaves an x86 jump at the sector's start (EB xx 90 or E9 xx xx) as it is, else writes
// EB second 90 (a second byte of 0 keeps the one there): how every PC boot sector starts,
// NTFS and FAT alike.
void writeBootJump(uint8_t* sector, uint8_t second);
