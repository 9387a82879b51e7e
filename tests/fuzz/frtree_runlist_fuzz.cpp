// Arbitrary bytes as NTFS runlists: each input is split at its first byte into two
// runlists (two extents of one attribute) parsed into one builder. The builder must never
// read past a runlist, and when it succeeds the runs must cover exactly what it counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "backend/filesystems/ntfs/frtree/ntfs_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t split = 1 + data[0] % size;
  const uint8_t* first = data + 1;
  const size_t firstLength = split - 1;
  const uint8_t* second = data + split;
  const size_t secondLength = size - split;

  RunlistBuilder builder;
  if (!builder.parse(first, firstLength)) return 0;
  if (secondLength != 0 && !builder.parse(second, secondLength)) return 0;
  const uint64_t covered = builder.clustersCovered();
  if (!builder.flush()) return 0;
  uint64_t sum = 0;
  for (const Run& r : builder.runs()) {
    sum += r.clusters;
    if (r.stored > r.clusters && r.clusters != 0) abort();
  }
  if (sum != covered) abort();

  ntfs::RunlistElement element;
  if (ntfs::decodeRunlistElement(data, size, element) && element.size > size) abort();
  return 0;
}
