#pragma once
// Which copy of the FAT to believe. A volume keeps two copies that should be equal; when one
// is damaged (zeroed, overwritten, cut short by bad sectors) the other still holds the
// chains. The tree rebuilder compares the FAT with its mirror sector by sector and reads
// each sector from the copy whose entries look sounder (fat_map's analyzeFats): a stretch
// of entries is judged by scoreFatEntries and the mirror preferred by mirrorIsSounder.
#include <cstdint>

#include "common/byte_view.h"

// Entries of a stretch of one FAT copy that chain to the next cluster (good: what a file
// written in one piece leaves) and that no volume of this size can hold (bad: a cluster at
// or past the bound, or a reserved value that is not an end of chain).
struct FatSoundness {
  uint64_t good = 0;
  uint64_t bad = 0;
};

// Scores entries lo to hi - 1 of a FAT of fatType (1 to 3) held in bytes from its byte base
// on; the count ends at the first entry outside the view. bound: the volume's highest
// cluster number + 1.
FatSoundness scoreFatEntries(int fatType, ByteView bytes, uint64_t base, uint64_t lo, uint64_t hi,
                             uint64_t bound);

// The mirror is preferred when its entries are fewer bad ones, or as many bad and more good.
bool mirrorIsSounder(const FatSoundness& fat, const FatSoundness& mirror);
