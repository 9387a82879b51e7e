#pragma once
// BitArray: a fixed-length array of bits over an owned byte block. The scan store's
// catalogs keep their node bitmaps in it and save its bytes in their cache files, so the
// bit order is part of those files: bit i lives in byte i / 8 under the mask
// 0x80 >> (i % 8), i.e. bit 0 is the most significant bit of byte 0.
#include <cstdint>

class BitArray {
public:
  BitArray() = default;
  // Copies `length` bytes; the bit count is 8 x length. A null pointer or a length of 0
  // gives an empty array.
  BitArray(const void* bytes, uint32_t length);
  // `bitCount` bits, all 0. Throws std::length_error when the bits would need more bytes
  // than the 32-bit byte count can describe.
  explicit BitArray(uint64_t bitCount);
  BitArray(const BitArray& other);
  BitArray(BitArray&& other) noexcept;
  BitArray& operator=(const BitArray& other);
  BitArray& operator=(BitArray&& other) noexcept;
  ~BitArray();

  // False when index is not below the bit count (and *bit is left alone); otherwise
  // stores 0 or 1 in *bit and returns true.
  bool get(uint64_t index, uint8_t* bit) const;
  // A value of 1 sets the bit, 0 clears it; any other value, a null value or an index out
  // of range changes nothing.
  void set(uint64_t index, const uint8_t* value);
  // The byte block (null when empty); *byteCount receives its size when not null.
  const uint8_t* bytes(uint32_t* byteCount) const;
  // Frees the block; all counts become 0.
  void clear();

  uint64_t bitCount() const { return bitCount_; }
  uint32_t byteCount() const { return byteCount_; }

private:
  uint64_t bitCount_ = 0;
  uint32_t byteCount_ = 0;
  uint8_t* bytes_ = nullptr;
};
