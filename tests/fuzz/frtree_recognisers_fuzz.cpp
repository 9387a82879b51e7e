// Arbitrary bytes as sectors of a disk: every sector recogniser on the first sector, the
// MFT record recogniser with the whole input as its look-ahead, FAT entries of every width,
// and the sector scanner over all of it. Nothing may read outside the input, and the
// scanner's unreadable ranges must come out sorted and merged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <stdexcept>
#include <vector>

#include "backend/filesystems/fat/fat_entries.h"
#include "backend/filesystems/ntfs/frtree/sector_recognisers.h"
#include "backend/filesystems/ntfs/frtree/sector_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // Whole sectors, the last one padded with zeros; the recognisers need 512 bytes.
  const size_t sectors = size == 0 ? 1 : (size + 511) / 512;
  std::vector<uint8_t> disk(sectors * 512, 0);
  if (size) std::memcpy(disk.data(), data, size);
  const uint8_t* s = disk.data();

  isPartitionSector(s);
  for (int i = 0; i < 4; ++i) isValidPartitionEntry(s + 446 + 16 * i);
  BootSectorSummary boot;
  if (recogniseBootSector(s, boot) && !bootSummariesEqual(boot, boot)) abort();
  uint32_t fatType = 0;
  if (recogniseFatStart(s, fatType) && (fatType < 1 || fatType > 4)) abort();
  bool dots = false, cont = false;
  uint32_t dot = 0, dotdot = 0, highest = 0;
  recogniseFatDirectorySector(s, dots, cont, dot, dotdot, highest);
  for (int i = 0; i < 16; ++i) {
    isValidEntry(s + 32 * i);
    shortNameText(s + 32 * i, '#');
    std::string name;
    appendLongNamePart(s + 32 * i, name);
  }
  MftRecordSighting sighting;
  uint32_t recordSize = 0;
  if (recogniseMftRecord(s, disk.size(), sighting, recordSize) && (recordSize > disk.size() || sighting.kind > 3))
    abort();
  isUnreadableFiller(s, 512);

  const ByteView view(data, static_cast<uint32_t>(size));
  for (int type = 1; type <= 3; ++type) {
    const uint32_t n = size ? data[0] : 0;
    const uint64_t base = size > 1 ? data[1] & 3 : 0;
    uint32_t v = 0;
    if (readFatEntry(type, view, base, n, v)) fatEntryText(type, fatEntryValue(type, v));
  }

  FoundSectors store;
  {
    ScScanner scanner(&store, 64, 512, 0, 3);
    for (size_t at = 0; at < sectors;) {
      const size_t n = std::min<size_t>(64, sectors - at);
      std::memcpy(scanner.nextBuffer(), disk.data() + at * 512, n * 512);
      scanner.addSectors(at, n);
      at += n;
    }
  }
  const auto& ranges = store.unreadable.sorted();
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].start <= ranges[i - 1].start + ranges[i - 1].count) abort();
  return 0;
}
