#pragma once
// Bounds-checked views of raw bytes: the one way to read a field from untrusted bytes.
//
// Everything a scanner parses (boot sectors, B-tree nodes, file records, runlists,
// compressed data, file headers found by a deep scan) comes from a possibly damaged or
// hostile medium. A view pairs the bytes with their size; every guarded access compares
// offset + width with that size (in 64 bits, so an offset near the top of the 32-bit range
// cannot wrap around) and throws std::out_of_range instead of touching memory outside the
// view. Class-based parsers catch that exception and treat the structure as invalid.
// C-style code that returns status codes asks has() once for a structure's extent and then
// reads its fields with the peek variants, which skip the check.
//
// Every multi-byte accessor names its byte order (LE or BE): on-disk structures name
// theirs (HFS and the Apple formats are big-endian, NTFS, FAT and our own archives
// little-endian), never the host's. The loads themselves are those of common/byte_order.h.
//
// A view is two fields, a pointer and a 32-bit size; copying a view copies them. The bytes
// belong to whoever made the view and must outlive it. The accessors run per byte in the
// LZNT1 decoder, so each is a compare and a load; the throw sits out of line.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/byte_order.h"

namespace byte_view_detail {
// Throws std::out_of_range naming the check that failed (its text is diagnostic only;
// callers depend on the exception type alone).
[[noreturn]] void throwOutOfRange(const char* where);

inline bool fits(uint32_t size, uint64_t offset, uint64_t width) {
  return offset <= size && width <= size - offset;
}
} // namespace byte_view_detail

// Shared body of the two views.
template <class Byte>
class ByteViewBase {
public:
  ByteViewBase() = default;
  ByteViewBase(Byte* data, uint32_t size) : data_(data), size_(size) {}

  Byte* data() const { return data_; }
  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // True when [offset, offset + length) lies inside the view.
  bool has(uint64_t offset, uint64_t length) const {
    return byte_view_detail::fits(size_, offset, length);
  }
  // Throws unless [offset, offset + length) lies inside the view.
  void checkRange(uint64_t offset, uint64_t length) const {
    if (!has(offset, length)) byte_view_detail::throwOutOfRange(where());
  }

  uint8_t getU8(uint32_t offset) const {
    checkRange(offset, 1);
    return data_[offset];
  }
  uint16_t getLE16(uint32_t offset) const {
    checkRange(offset, 2);
    return read_le16(data_ + offset);
  }
  uint32_t getLE32(uint32_t offset) const {
    checkRange(offset, 4);
    return read_le32(data_ + offset);
  }
  uint64_t getLE64(uint32_t offset) const {
    checkRange(offset, 8);
    return read_le64(data_ + offset);
  }
  uint16_t getBE16(uint32_t offset) const {
    checkRange(offset, 2);
    return read_be16(data_ + offset);
  }
  uint32_t getBE24(uint32_t offset) const {
    checkRange(offset, 3);
    return read_be24(data_ + offset);
  }
  uint32_t getBE32(uint32_t offset) const {
    checkRange(offset, 4);
    return read_be32(data_ + offset);
  }
  uint64_t getBE64(uint32_t offset) const {
    checkRange(offset, 8);
    return read_be64(data_ + offset);
  }

  // Unguarded reads: only where the caller has tested the extent with has() before.
  uint8_t peekU8(uint32_t offset) const { return data_[offset]; }
  uint16_t peekLE16(uint32_t offset) const { return read_le16(data_ + offset); }
  uint32_t peekLE32(uint32_t offset) const { return read_le32(data_ + offset); }
  uint64_t peekLE64(uint32_t offset) const { return read_le64(data_ + offset); }
  uint16_t peekBE16(uint32_t offset) const { return read_be16(data_ + offset); }
  uint32_t peekBE24(uint32_t offset) const { return read_be24(data_ + offset); }
  uint32_t peekBE32(uint32_t offset) const { return read_be32(data_ + offset); }
  uint64_t peekBE64(uint32_t offset) const { return read_be64(data_ + offset); }

protected:
  static constexpr bool kWritable = !std::is_const_v<Byte>;
  static const char* where() {
    return kWritable ? "MutableByteView: field outside the view" : "ByteView: field outside the view";
  }

  Byte* data_ = nullptr;
  uint32_t size_ = 0;
};

// A view of writable bytes.
class MutableByteView : public ByteViewBase<uint8_t> {
public:
  MutableByteView() = default;
  MutableByteView(uint8_t* data, uint32_t size) : ByteViewBase(data, size) {}

  void setU8(uint32_t offset, uint8_t value) const {
    checkRange(offset, 1);
    data_[offset] = value;
  }
  void setLE16(uint32_t offset, uint16_t value) const {
    checkRange(offset, 2);
    write_le16(data_ + offset, value);
  }
  // Copies length raw bytes to data + offset; nothing is written when they do not fit.
  void copyFrom(uint32_t offset, const void* source, uint32_t length) const {
    checkRange(offset, length);
    if (length != 0) std::memcpy(data_ + offset, source, length);
  }
};

// A view of bytes that are only read. Every MutableByteView is also readable as one.
class ByteView : public ByteViewBase<const uint8_t> {
public:
  ByteView() = default;
  ByteView(const uint8_t* data, uint32_t size) : ByteViewBase(data, size) {}
  ByteView(const MutableByteView& view) : ByteViewBase(view.data(), view.size()) {}  // NOLINT: widening
};

// The view from offset to the end; the offset must lie strictly inside the view, so a view
// of size 0 cannot be sliced this way.
MutableByteView slice(const MutableByteView& view, uint32_t offset);
ByteView slice(const ByteView& view, uint32_t offset);
// length bytes from offset; offset + length may equal the size (slice(view, 0, 0) of an
// empty view is an empty view).
MutableByteView slice(const MutableByteView& view, uint32_t offset, uint32_t length);
ByteView slice(const ByteView& view, uint32_t offset, uint32_t length);
