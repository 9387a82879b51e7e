#pragma once
// Points of the two HFS volume-start structures, an HFS+ volume header and an HFS master
// directory block: the Apple partition-map reader probes a partition's block size by them,
// and the HFS scores (backend/filesystems/hfs) build their volume tests on them.
//
// A packed score holds the test's maximum points in the high 16 bits and the points scored
// (signed 16-bit) in the low 16 bits; a candidate matches when its points are above 0. Both
// structures are one 512-byte sector with big-endian fields.
#include <cstdint>

constexpr int kHfspVhMax = 56;        // hfsp_vh_points
constexpr int kHfsMdbMax = 41;        // hfss_mdb_points, hfss_mdb_score

inline int32_t packed_score(int maximum, int points) {
  return static_cast<int32_t>((static_cast<uint32_t>(maximum) << 16) |
                              static_cast<uint16_t>(static_cast<int16_t>(points)));
}
inline int16_t packed_score_points(int32_t score) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(score) & 0xFFFFu));
}
inline int packed_score_max(int32_t score) {
  return static_cast<int>(static_cast<uint32_t>(score) >> 16);
}

// Score of an HFS+ volume header (512 bytes): signature, version, attributes and
// last-mounted version; maximum 56.
int32_t hfsp_vh_points(const uint8_t* header);
// Score of an HFS master directory block (512 bytes): 0 (maximum 0) unless it starts with
// "BD"; otherwise maximum 41.
int32_t hfss_mdb_points(const uint8_t* mdb);
