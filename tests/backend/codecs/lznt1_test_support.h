#pragma once
// A small LZNT1 compressor for tests: greedy matching within each 4,096-byte chunk (a
// window of a few hundred bytes is enough for test data), stored chunks where compression
// does not pay. Chunk headers carry the usual signature bits (0xB000 compressed, 0x3000
// stored).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace lznt1_test {

constexpr size_t kChunk = 4096;

// Length bits of a back-reference token after `produced` bytes of the chunk.
inline int lengthBits(size_t produced) {
  int bits = 12;
  for (size_t threshold = 16; produced > threshold;) {
    threshold *= 2;
    --bits;
    if (threshold > 2048) break;
  }
  return bits;
}


inline std::vector<uint8_t> storedChunk(const uint8_t* data, size_t n) {
  std::vector<uint8_t> out;
  testing_support::appendLe(out, static_cast<uint16_t>(0x3000 | (n - 1)), 2);
  out.insert(out.end(), data, data + n);
  return out;
}

// One chunk of 1 to 4,096 bytes, header included.
inline std::vector<uint8_t> compressChunk(const uint8_t* data, size_t n, size_t window = 512) {
  std::vector<uint8_t> body;
  size_t p = 0;
  while (p < n) {
    const size_t flagAt = body.size();
    body.push_back(0);
    uint8_t flags = 0;
    for (int bit = 0; bit < 8 && p < n; ++bit) {
      const int bits = lengthBits(p);
      const size_t maxDisplacement = std::min<size_t>({p, size_t{1} << (16 - bits), window});
      const size_t maxLength = (size_t{1} << bits) + 2;
      size_t bestLength = 0, bestDisplacement = 0;
      for (size_t d = 1; d <= maxDisplacement; ++d) {
        size_t len = 0;
        while (p + len < n && len < maxLength && data[p + len] == data[p + len - d]) ++len;
        if (len > bestLength) bestLength = len, bestDisplacement = d;
      }
      if (bestLength >= 3) {
        testing_support::appendLe(
            body, static_cast<uint16_t>(((bestDisplacement - 1) << bits) | (bestLength - 3)), 2);
        flags |= static_cast<uint8_t>(1u << bit);
        p += bestLength;
      } else {
        body.push_back(data[p++]);
      }
    }
    body[flagAt] = flags;
  }
  if (body.size() >= n) return storedChunk(data, n);
  std::vector<uint8_t> out;
  testing_support::appendLe(out, static_cast<uint16_t>(0xB000 | (body.size() - 1)), 2);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A whole unit's chunks, without the closing zero header.
inline std::vector<uint8_t> compress(const std::string& data, size_t window = 512) {
  std::vector<uint8_t> out;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t at = 0; at < data.size(); at += kChunk) {
    const auto chunk = compressChunk(p + at, std::min(kChunk, data.size() - at), window);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// Text that compresses well, different at every call with another seed.
inline std::string wordy(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"pine ", "valley ", "river ", "stone ", "ledger ", "falcon ",
                                       "quartz ", "meadow ", "lantern ", "copper\n"};
  std::string out;
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    out += kWords[x % 10];
  }
  out.resize(size);
  return out;
}

} // namespace lznt1_test
