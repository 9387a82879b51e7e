/*
 * Searches a byte range of a stream for a pattern, window by window. Each window is read, folded
 * to lower case when case is ignored, and handed to findIn, whose hit is turned back into a stream
 * offset. The loop ends at the first hit, a cancel request or a failed read.
 */
#include "qt/hexview/hex_find.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_stream.h"
#include "common/log.h"

namespace {

constexpr uint64_t kChunk = uint64_t(1) << 20;

// Adding 32 turns 'A' (65) into 'a' (97). Pattern and data both pass through here, so they compare
// equal whatever their case.
void foldAscii(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = uint8_t(p[i] + 32);
}

// The first (or last) occurrence of the pattern in the bytes, or -1.
int64_t findIn(const uint8_t* data, size_t size, const std::string& pattern, bool last) {
  if (size < pattern.size()) return -1;
  if (!last) {
    const void* hit = memmem(data, size, pattern.data(), pattern.size());
    return hit ? static_cast<const uint8_t*>(hit) - data : -1;
  }
  const uint8_t* p = std::find_end(data, data + size, pattern.begin(), pattern.end(),
                                   [](uint8_t a, char b) { return a == uint8_t(b); });
  return p == data + size ? -1 : p - data;
}

} // namespace

HexFindOutcome hexFind(NV::ByteStream& stream, const HexFindRequest& request,
                       std::atomic<bool>* cancel, std::atomic<double>* progress,
                       uint64_t* foundOffset) {
  std::string pattern = request.pattern;
  const uint64_t n = pattern.size();
  // The second test keeps length - n below from wrapping; the last one catches a range whose end
  // passes 64 bits.
  if (n == 0 || request.length < n || request.offset + request.length < request.offset)
    return HexFindOutcome::NotFound;
  if (!request.matchCase) foldAscii(reinterpret_cast<uint8_t*>(pattern.data()), n);
  const uint64_t begin = request.offset, end = request.offset + request.length;
  std::vector<uint8_t> buffer(kChunk + n);
  // Each window is one chunk plus the pattern's length less one, so that an occurrence
  // across a chunk boundary is seen whole in the window where it starts.
  uint64_t windows = (request.length - n) / kChunk + 1;
  // With a 4-byte pattern, 1048579 bytes need 1048575 / 1048576 + 1 = 1 window; one byte more
  // needs 2.
  for (uint64_t w = 0; w < windows; ++w) {
    if (cancel && cancel->load()) return HexFindOutcome::Cancelled;
    // Backwards takes the windows from the end, so the first hit has the highest start.
    const uint64_t index = request.backwards ? windows - 1 - w : w;
    const uint64_t start = begin + index * kChunk;
    const uint64_t size = std::min<uint64_t>(kChunk + n - 1, end - start);
    if (stream.readAt(start, buffer.data(), uint32_t(size)) != int32_t(size)) {
      NV::log::log<1>("HexWindow: Can't seek to %llu and read %llu bytes",
                      (unsigned long long)start, (unsigned long long)size);
      return HexFindOutcome::ReadFailed;
    }
    if (!request.matchCase) foldAscii(buffer.data(), size_t(size));
    const int64_t hit = findIn(buffer.data(), size_t(size), pattern, request.backwards);
    if (hit >= 0) {
      *foundOffset = start + uint64_t(hit);
      return HexFindOutcome::Found;
    }
    if (progress) progress->store(double(w + 1) / double(windows));
  }
  return HexFindOutcome::NotFound;
}
