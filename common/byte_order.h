#pragma once
// Fixed-width integers read from and written into bytes in a stated byte order, at any
// alignment. Every on-disk or on-wire field of the project goes through these: on-disk
// structures name their byte order (HFS and the Apple formats are big-endian, NTFS, FAT and
// our own archives little-endian), never the host's.
//
// Each fixed-width field is one load or store (and a byte swap where the order differs from
// the host's), so they cost nothing in read loops: the reads copy the word whole, since not
// every compiler merges a loop of byte loads into one (GCC 12 does for the stores only). The
// caller guarantees the bytes are there; bounds checks belong to the code that knows the
// buffer's size.
#include <bit>
#include <cstdint>
#include <cstring>

// The first n bytes (1 to 8) as one unsigned value.
inline uint64_t read_le(const void* p, int n) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}
inline uint64_t read_be(const void* p, int n) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}
// The low n bytes (1 to 8) of v.
inline void write_le(void* p, uint64_t v, int n) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void write_be(void* p, uint64_t v, int n) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

namespace byte_order_detail {
inline uint16_t swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap(uint64_t v) { return __builtin_bswap64(v); }
// The word at p, its bytes in the given order.
template <class Word, std::endian order>
inline Word load(const void* p) {
  Word v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (order != std::endian::native) v = swap(v);
  return v;
}
} // namespace byte_order_detail

inline uint16_t read_le16(const void* p) { return byte_order_detail::load<uint16_t, std::endian::little>(p); }
inline uint32_t read_le32(const void* p) { return byte_order_detail::load<uint32_t, std::endian::little>(p); }
inline uint64_t read_le64(const void* p) { return byte_order_detail::load<uint64_t, std::endian::little>(p); }

inline uint16_t read_be16(const void* p) { return byte_order_detail::load<uint16_t, std::endian::big>(p); }
inline uint32_t read_be24(const void* p) {
  return static_cast<uint32_t>(read_be(p, 3));
}
inline uint32_t read_be32(const void* p) { return byte_order_detail::load<uint32_t, std::endian::big>(p); }
inline uint64_t read_be64(const void* p) { return byte_order_detail::load<uint64_t, std::endian::big>(p); }

// Big-endian when big is non-zero, little-endian otherwise.
inline uint32_t read_u32(const void* p, int big) { return big ? read_be32(p) : read_le32(p); }

inline void write_le16(void* p, uint16_t v) { write_le(p, v, 2); }
inline void write_le32(void* p, uint32_t v) { write_le(p, v, 4); }
inline void write_le64(void* p, uint64_t v) { write_le(p, v, 8); }

inline void write_be16(void* p, uint16_t v) { write_be(p, v, 2); }
inline void write_be32(void* p, uint32_t v) { write_be(p, v, 4); }
inline void write_be64(void* p, uint64_t v) { write_be(p, v, 8); }
