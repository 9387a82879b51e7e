#pragma once
// Builders of transparently compressed data for tests: decmpfs attributes, zlib and LZVN
// resource forks, and zlib streams.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace decmpfs_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes zlibStream(const std::string& data) {
  uLongf size = compressBound(data.size());
  Bytes out(size);
  compress2(out.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  out.resize(size);
  return out;
}

// The attribute: "fpmc", type, uncompressed size (little-endian), then the payload.
inline Bytes xattr(uint32_t type, uint64_t size, const Bytes& payload) {
  Bytes b = {'f', 'p', 'm', 'c'};
  testing_support::appendLe(b, type, 4);
  testing_support::appendLe(b, static_cast<uint32_t>(size), 4);
  testing_support::appendLe(b, static_cast<uint32_t>(size >> 32), 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A zlib resource fork with the resource data at 0x100; lengthDelta is added to the stored
// resource length.
inline Bytes zlibFork(const std::vector<Bytes>& blocks, int32_t lengthDelta = 0) {
  const uint32_t d = 0x100;
  Bytes b;
  testing_support::appendBe(b, d, 4);
  b.resize(d);
  uint32_t sum = 0;
  for (const Bytes& block : blocks) sum += static_cast<uint32_t>(block.size());
  const uint32_t n = static_cast<uint32_t>(blocks.size());
  testing_support::appendBe(b, 4 + 8 * n + sum + lengthDelta, 4);
  testing_support::appendLe(b, n, 4);
  uint32_t offset = 4 + 8 * n;  // from D + 4
  for (const Bytes& block : blocks) {
    testing_support::appendLe(b, offset, 4);
    testing_support::appendLe(b, static_cast<uint32_t>(block.size()), 4);
    offset += static_cast<uint32_t>(block.size());
  }
  for (const Bytes& block : blocks) b.insert(b.end(), block.begin(), block.end());
  return b;
}

// An LZVN resource fork: the offset table, then the chunks.
inline Bytes lzvnFork(const std::vector<Bytes>& chunks) {
  Bytes b;
  uint32_t offset = 4 * static_cast<uint32_t>(chunks.size() + 1);
  testing_support::appendLe(b, offset, 4);
  for (const Bytes& chunk : chunks) {
    offset += static_cast<uint32_t>(chunk.size());
    testing_support::appendLe(b, offset, 4);
  }
  for (const Bytes& chunk : chunks) b.insert(b.end(), chunk.begin(), chunk.end());
  return b;
}

// "ab" + "abab" + "cbcb" ... : small-distance and previous-distance operations, closed.
inline Bytes lzvnSample() {
  return {0x88, 0x02, 'a', 'b', 0x46, 'c', 0xF4, 0x06, 0, 0, 0, 0, 0, 0, 0};
}
inline const char* lzvnSampleText() { return "abababcbcbcbcb"; }

} // namespace decmpfs_test
