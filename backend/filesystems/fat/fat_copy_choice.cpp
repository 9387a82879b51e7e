/*
 * Scores a stretch of FAT entries by counting plausible and impossible values, then picks a copy
 * of the FAT from such scores. scoreFatEntries fills the counts that mirrorIsSounder compares, and
 * chooseFatCopy falls back on that comparison only when neither copy is usable as it is.
 */
#include "backend/filesystems/fat/fat_copy_choice.h"

#include "backend/filesystems/fat/fat_format.h"

FatSoundness scoreFatEntries(int fatType, ByteView bytes, uint64_t base, uint64_t lo, uint64_t hi,
                             uint64_t bound) {
  FatSoundness s;
  const uint32_t reserved = fatType == FAT_TYPE_12 ? 0xFF0 : fatType == FAT_TYPE_16 ? 0xFFF0 : 0xFFFFFF0;
  const uint32_t eof1 = fatType == FAT_TYPE_12 ? 0xFF8 : fatType == FAT_TYPE_16 ? 0xFFF8 : 0xFFFFFF8;
  const uint32_t eof2 = fatType == FAT_TYPE_12 ? 0xFFF : fatType == FAT_TYPE_16 ? 0xFFFF : 0xFFFFFFF;
  for (uint64_t n = lo; n < hi; ++n) {
    uint32_t raw = 0;
    if (!readFatEntry(fatType, bytes, base, n, raw)) break;
    // The bound applies to the stored value: FAT32's reserved top bits set make a cluster
    // no volume has.
    const uint32_t v = fatEntryValue(fatType, raw);
    if (v < reserved) {
      if (raw >= bound) {
        ++s.bad;
        ++s.outside;
      } else if (v == n + 1) {
        ++s.good;
      }
    } else if (v != eof1 && v != eof2) {
      // Just the two end marks pass. On FAT16 these are 0xFFF8 and 0xFFFF, so 0xFFF7 or 0xFFFA
      // counts as bad but not as outside.
      ++s.bad;
    }
  }
  return s;
}

bool mirrorIsSounder(const FatSoundness& fat, const FatSoundness& mirror) {
  return mirror.bad < fat.bad || (mirror.bad == fat.bad && mirror.good > fat.good);
}

int chooseFatCopy(const FatCopyState& first, const FatCopyState* mirror) {
  if (first.usable()) return 0;
  if (mirror && mirror->usable()) return 1;
  if (first.reservedOk)
    return mirror && mirror->reservedOk && mirrorIsSounder(first.soundness, mirror->soundness) ? 1 : 0;
  return -1;
}
