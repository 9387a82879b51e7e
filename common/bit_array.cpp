#include "common/bit_array.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

inline uint8_t maskOf(uint64_t index) { return static_cast<uint8_t>(0x80u >> (index % 8)); }

} // namespace

BitArray::BitArray(const void* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0)
    return;
  bytes_ = new uint8_t[length];
  std::memcpy(bytes_, bytes, length);
  byteCount_ = length;
  bitCount_ = uint64_t{length} * 8;
}

BitArray::BitArray(uint64_t bitCount) {
  // The byte count must cover every valid bit: get and set index the block by bit / 8.
  // Counting bytes from only the low 32 bits of a larger count would leave most of the
  // bits outside the block, so such a count is refused instead.
  const uint64_t byteCount = bitCount / 8 + (bitCount % 8 != 0 ? 1 : 0);
  if (byteCount > UINT32_MAX)
    throw std::length_error("BitArray too large");
  if (byteCount == 0)
    return;
  bytes_ = new uint8_t[byteCount]();
  byteCount_ = static_cast<uint32_t>(byteCount);
  bitCount_ = bitCount;
}

BitArray::BitArray(const BitArray& other) : BitArray() { *this = other; }

BitArray::BitArray(BitArray&& other) noexcept
    : bitCount_(std::exchange(other.bitCount_, 0)),
      byteCount_(std::exchange(other.byteCount_, 0)),
      bytes_(std::exchange(other.bytes_, nullptr)) {}

BitArray& BitArray::operator=(const BitArray& other) {
  if (this == &other)
    return *this;
  if (other.byteCount_ == 0) {
    clear();
    return *this;
  }
  auto* copy = new uint8_t[other.byteCount_];
  std::memcpy(copy, other.bytes_, other.byteCount_);
  delete[] bytes_;
  bytes_ = copy;
  byteCount_ = other.byteCount_;
  bitCount_ = other.bitCount_;
  return *this;
}

BitArray& BitArray::operator=(BitArray&& other) noexcept {
  if (this != &other) {
    clear();
    bitCount_ = std::exchange(other.bitCount_, 0);
    byteCount_ = std::exchange(other.byteCount_, 0);
    bytes_ = std::exchange(other.bytes_, nullptr);
  }
  return *this;
}

BitArray::~BitArray() { delete[] bytes_; }

bool BitArray::get(uint64_t index, uint8_t* bit) const {
  if (index >= bitCount_)
    return false;
  const uint8_t value = (bytes_[index / 8] & maskOf(index)) != 0 ? 1 : 0;
  if (bit != nullptr)
    *bit = value;
  return true;
}

void BitArray::set(uint64_t index, const uint8_t* value) {
  if (value == nullptr || index >= bitCount_)
    return;
  if (*value == 1)
    bytes_[index / 8] |= maskOf(index);
  else if (*value == 0)
    bytes_[index / 8] &= static_cast<uint8_t>(~maskOf(index));
}

const uint8_t* BitArray::bytes(uint32_t* byteCount) const {
  if (byteCount != nullptr)
    *byteCount = byteCount_;
  return bytes_;
}

void BitArray::clear() {
  delete[] bytes_;
  bytes_ = nullptr;
  byteCount_ = 0;
  bitCount_ = 0;
}
