#pragma once
// Bounds-checked views of raw bytes. The tree rebuilder reads every on-disk structure
// (boot sectors, MFT records, runlists, compressed data) through these views, and all of
// those bytes come from a possibly damaged medium: every guarded access compares
// offset + width with the view's size (in 64 bits, so an offset near the top of the 32-bit
// range cannot wrap around) and throws std::out_of_range instead of touching memory
// outside the view. Parsers of untrusted data catch that exception and treat the
// structure as invalid.
//
// A view is two fields, a pointer and a 32-bit size; copying a view copies them. The bytes
// belong to whoever made the view and must outlive it. Multi-byte values are
// little-endian.
//
// The accessors run per byte in the LZNT1 decoder, so each is a compare and a load; the
// throw sits out of line. The peek variants skip the check for loops whose bounds were
// tested once up front.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/byte_order.h"

namespace frtree_detail {
// Throws std::out_of_range naming the check that failed (its text is diagnostic only;
// callers depend on the exception type alone).
[[noreturn]] void throwOutOfRange(const char* where);

inline bool fits(uint32_t size, uint32_t offset, uint64_t width) {
  return static_cast<uint64_t>(offset) + width <= size;
}
} // namespace frtree_detail

// Shared body of the two views; Where names the element check in exception texts.
template <class Byte>
class ByteView {
public:
  ByteView() = default;
  ByteView(Byte* data, uint32_t size) : data_(data), size_(size) {}

  Byte* data() const { return data_; }
  uint32_t size() const { return size_; }

  // Throws unless [offset, offset + length) lies inside the view.
  void checkRange(uint32_t offset, uint64_t length) const {
    if (!frtree_detail::fits(size_, offset, length)) frtree_detail::throwOutOfRange(where());
  }

  uint8_t getU8(uint32_t offset) const {
    checkRange(offset, 1);
    return data_[offset];
  }
  uint16_t getU16(uint32_t offset) const {
    checkRange(offset, 2);
    return read_le16(data_ + offset);
  }
  uint32_t getU32(uint32_t offset) const {
    checkRange(offset, 4);
    return read_le32(data_ + offset);
  }
  uint64_t getU64(uint32_t offset) const {
    checkRange(offset, 8);
    return read_le64(data_ + offset);
  }

  // Unguarded reads: only where the caller has tested the size before.
  uint8_t peekU8(uint32_t offset) const { return data_[offset]; }
  uint16_t peekU16(uint32_t offset) const { return read_le16(data_ + offset); }
  uint32_t peekU32(uint32_t offset) const { return read_le32(data_ + offset); }
  uint64_t peekU64(uint32_t offset) const { return read_le64(data_ + offset); }

protected:
  static constexpr bool kWritable = !std::is_const_v<Byte>;
  static const char* where() { return kWritable ? "frtree/Array:48" : "frtree/Array:393"; }

  Byte* data_ = nullptr;
  uint32_t size_ = 0;
};

// A view of writable bytes.
class Array : public ByteView<uint8_t> {
public:
  Array() = default;
  Array(uint8_t* data, uint32_t size) : ByteView(data, size) {}

  void setU8(uint32_t offset, uint8_t value) const {
    checkRange(offset, 1);
    data_[offset] = value;
  }
  void setU16(uint32_t offset, uint16_t value) const {
    checkRange(offset, 2);
    data_[offset] = static_cast<uint8_t>(value);
    data_[offset + 1] = static_cast<uint8_t>(value >> 8);
  }
  // Copies length raw bytes to data + offset; nothing is written when they do not fit.
  void copyFrom(uint32_t offset, const void* source, uint32_t length) const {
    checkRange(offset, length);
    if (length != 0) std::memcpy(data_ + offset, source, length);
  }
};

// A view of bytes that are only read. Every Array is also readable as one.
class ConstArray : public ByteView<const uint8_t> {
public:
  ConstArray() = default;
  ConstArray(const uint8_t* data, uint32_t size) : ByteView(data, size) {}
  ConstArray(const Array& array) : ByteView(array.data(), array.size()) {}  // NOLINT: widening
};

// The view from offset to the end; the offset must lie strictly inside the view, so a view
// of size 0 cannot be sliced this way.
Array slice(const Array& view, uint32_t offset);
ConstArray slice(const ConstArray& view, uint32_t offset);
// length bytes from offset; offset + length may equal the size (slice(view, 0, 0) of an
// empty view is an empty view).
Array slice(const Array& view, uint32_t offset, uint32_t length);
ConstArray slice(const ConstArray& view, uint32_t offset, uint32_t length);
