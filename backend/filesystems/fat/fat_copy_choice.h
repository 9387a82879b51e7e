#pragma once
// Which copy of the FAT to believe. A volume keeps two copies that should be equal; when one
// is damaged (zeroed, overwritten, cut short by bad sectors) the other still holds the
// chains. The tree rebuilder compares the FAT with its mirror sector by sector and reads
// each sector from the copy whose entries look sounder (fat_map's analyzeFats); the volume
// parser reads one copy for the whole volume, the first while it is usable, else the
// mirror (chooseFatCopy). Both judge a stretch of entries by one rule (scoreFatEntries) and
// prefer the mirror by one rule (mirrorIsSounder).
#include <cstdint>

#include "common/byte_view.h"

// Entries of a stretch of one FAT copy that chain to the next cluster (good: what a file
// written in one piece leaves) and that a sound FAT of this volume would not hold (bad: a
// cluster at or past the bound, which is outside the volume, or a reserved value that is
// not an end of chain, the bad-cluster mark among them).
struct FatSoundness {
  uint64_t good = 0;
  uint64_t bad = 0;
  uint64_t outside = 0;  // of the bad ones, those naming a cluster outside the volume
};

// Scores entries lo to hi - 1 of a FAT of fatType (1 to 3) held in bytes from its byte base
// on; the count ends at the first entry outside the view. bound: the volume's highest
// cluster number + 1.
FatSoundness scoreFatEntries(int fatType, ByteView bytes, uint64_t base, uint64_t lo, uint64_t hi,
                             uint64_t bound);

// The mirror is preferred when its entries are fewer bad ones, or as many bad and more good.
bool mirrorIsSounder(const FatSoundness& fat, const FatSoundness& mirror);

// What the volume parser learnt of one copy from its start: whether entries 0 and 1 carry
// the media byte and an end of chain (fatReservedEntriesOk), and the soundness of the
// entries after them.
struct FatCopyState {
  bool reservedOk = false;
  FatSoundness soundness;
  // The copy can be read as it is: its start is right and no chain leaves the volume (a
  // cluster marked bad is a value a sound FAT holds).
  bool usable() const { return reservedOk && soundness.outside == 0; }
};

// The copy the volume parser reads: 0 while it is usable; else 1 when the mirror (null when
// the volume has one FAT) is usable; else, when the first copy's start is right, the sounder
// of the two (the mirror only when its start is right too, the first on a tie); else -1:
// neither copy can be trusted with the volume's chains and the volume is refused.
int chooseFatCopy(const FatCopyState& first, const FatCopyState* mirror);
