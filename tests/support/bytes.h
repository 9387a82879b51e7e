#pragma once
// Little- and big-endian fields written in place into a byte buffer (a std::string or a
// std::vector<uint8_t>) that is already long enough, or appended to its end, for tests that
// build on-disk layouts. Tests read fields back with common/byte_order.h.
#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"

namespace testing_support {

template <typename Bytes>
void putLe(Bytes& b, size_t at, uint64_t v, int width) {
  write_le(&b[at], v, width);
}

template <typename Bytes>
void putBe(Bytes& b, size_t at, uint64_t v, int width) {
  write_be(&b[at], v, width);
}

template <typename Bytes> void putLe16(Bytes& b, size_t at, uint16_t v) { putLe(b, at, v, 2); }
template <typename Bytes> void putLe32(Bytes& b, size_t at, uint32_t v) { putLe(b, at, v, 4); }
template <typename Bytes> void putLe64(Bytes& b, size_t at, uint64_t v) { putLe(b, at, v, 8); }
template <typename Bytes> void putBe16(Bytes& b, size_t at, uint16_t v) { putBe(b, at, v, 2); }
template <typename Bytes> void putBe32(Bytes& b, size_t at, uint32_t v) { putBe(b, at, v, 4); }
template <typename Bytes> void putBe64(Bytes& b, size_t at, uint64_t v) { putBe(b, at, v, 8); }

// Appends the low width bytes of v to the end of the buffer.
template <typename Bytes>
void appendLe(Bytes& b, uint64_t v, int width) {
  const size_t at = b.size();
  b.resize(at + width);
  putLe(b, at, v, width);
}
template <typename Bytes>
void appendBe(Bytes& b, uint64_t v, int width) {
  const size_t at = b.size();
  b.resize(at + width);
  putBe(b, at, v, width);
}

} // namespace testing_support
