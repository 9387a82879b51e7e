/*
 * Scores a sector as an HFS+ volume header or an HFS master directory block by adding or taking
 * points field by field, then packs the sum with the maximum.
 */
#include "backend/media/hfs_headers.h"

#include "common/byte_order.h"

#include <cstring>

namespace {

// Last-mounted versions written by the systems and tools that mount HFS+ volumes.
constexpr const char* kLastMountedVersions[] = {"8.10", "10.0", "HFSJ", "fsck", "FSK!", "cerd"};

} // namespace

int32_t hfsp_vh_points(const uint8_t* h) {
  if (h == nullptr) return packed_score(kHfspVhMax, -kHfspVhMax);
  int points = 0;
  points += (h[0] == 'H' && (h[1] == '+' || h[1] == 'X')) ? 15 : -15;
  points += (h[2] == 0 && (h[3] == 4 || h[3] == 5)) ? 11 : -11;
  if ((h[4] & 0x7F) != 0) points -= 7;
  if (h[5] != 0) points -= 8;
  bool known = false;
  for (const char* version : kLastMountedVersions) {
    if (std::memcmp(h + 8, version, 4) == 0) known = true;
  }
  // Signature and version bring at most 15 + 11 = 26, so an unlisted last-mounted version ends at
  // -4 or lower, no match.
  points += known ? 30 : -30;
  return packed_score(kHfspVhMax, points);
}

int32_t hfss_mdb_points(const uint8_t* m) {
  if (m == nullptr || m[0] != 'B' || m[1] != 'D') return 0;
  int points = 0;
  if (read_be16(m + 14) == 3) points += 32;
  const uint32_t blockSize = read_be32(m + 20);
  // The block size decides only without the 3 above: 9 matches and -9 does not, while 32 - 9 = 23
  // still does.
  points += (blockSize >= 512 && blockSize % 512 == 0) ? 9 : -9;
  return packed_score(kHfsMdbMax, points);
}
