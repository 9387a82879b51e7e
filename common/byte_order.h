#pragma once
// Fixed-width integers read from and written into bytes in a stated byte order, at any
// alignment. Every on-disk or on-wire field of the project goes through these: on-disk
// structures name their byte order (HFS and the Apple formats are big-endian, NTFS, FAT and
// our own archives little-endian), never the host's.
//
// The fixed widths are one unaligned load (memcpy) and a byte swap where the order differs
// from the host's, so they cost nothing in read loops; the n-byte forms are shifts. The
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
template <class T>
inline T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline T swapped(T v) {
  if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
  else if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(v));
  else return static_cast<T>(__builtin_bswap64(v));
}
// One load, swapped when the host's order is not the wanted one.
template <class T>
inline T load_le(const void* p) {
  if constexpr (std::endian::native == std::endian::little) return load<T>(p);
  else return swapped(load<T>(p));
}
template <class T>
inline T load_be(const void* p) {
  if constexpr (std::endian::native == std::endian::big) return load<T>(p);
  else return swapped(load<T>(p));
}
template <class T>
inline void store_le(void* p, T v) {
  if constexpr (std::endian::native != std::endian::little) v = swapped(v);
  std::memcpy(p, &v, sizeof v);
}
template <class T>
inline void store_be(void* p, T v) {
  if constexpr (std::endian::native != std::endian::big) v = swapped(v);
  std::memcpy(p, &v, sizeof v);
}
}  // namespace byte_order_detail

inline uint16_t read_le16(const void* p) { return byte_order_detail::load_le<uint16_t>(p); }
inline uint32_t read_le32(const void* p) { return byte_order_detail::load_le<uint32_t>(p); }
inline uint64_t read_le64(const void* p) { return byte_order_detail::load_le<uint64_t>(p); }

inline uint16_t read_be16(const void* p) { return byte_order_detail::load_be<uint16_t>(p); }
inline uint32_t read_be24(const void* p) {
  return static_cast<uint32_t>(read_be(p, 3));
}
inline uint32_t read_be32(const void* p) { return byte_order_detail::load_be<uint32_t>(p); }
inline uint64_t read_be64(const void* p) { return byte_order_detail::load_be<uint64_t>(p); }

// Big-endian when big is non-zero, little-endian otherwise.
inline uint32_t read_u32(const void* p, int big) { return big ? read_be32(p) : read_le32(p); }

inline void write_le16(void* p, uint16_t v) { byte_order_detail::store_le(p, v); }
inline void write_le32(void* p, uint32_t v) { byte_order_detail::store_le(p, v); }
inline void write_le64(void* p, uint64_t v) { byte_order_detail::store_le(p, v); }

inline void write_be16(void* p, uint16_t v) { byte_order_detail::store_be(p, v); }
inline void write_be32(void* p, uint32_t v) { byte_order_detail::store_be(p, v); }
inline void write_be64(void* p, uint64_t v) { byte_order_detail::store_be(p, v); }
