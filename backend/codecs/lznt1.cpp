#include "backend/codecs/lznt1.h"

#include <algorithm>
#include <stdexcept>

namespace ntfs {

namespace {

constexpr uint16_t kCompressedChunk = 0x8000;
constexpr uint16_t kChunkSizeMask = 0x0FFF;

uint32_t roomLeft(const MutableByteView& destination, uint32_t position) {
  return position < destination.size() ? destination.size() - position : 0;
}

// Decodes one compressed chunk into the destination. p receives the chunk bytes consumed,
// also on failure. True when the chunk or the destination was used up.
bool decodeChunk(const MutableByteView& destination, uint32_t& destinationPos, const ByteView& chunk,
                 uint32_t& p) {
  const uint32_t start = destinationPos;
  p = 0;
  for (;;) {
    if (p + 1 > chunk.size()) return false;
    const uint8_t flags = chunk.getU8(p);
    p += 1;
    for (int bit = 0; bit < 8; ++bit) {
      if (flags & (1u << bit)) {
        if (static_cast<uint64_t>(p) + 2 > chunk.size()) return false;
        const uint16_t token = chunk.getLE16(p);
        p += 2;
        // The further the chunk's output has grown, the more bits the displacement needs
        // and the fewer are left for the length (12 down to 4).
        const uint32_t produced = destinationPos - start;
        uint32_t lengthBits = 12;
        for (uint32_t threshold = 16; produced > threshold;) {
          threshold *= 2;
          --lengthBits;
          if (threshold > 2048) break;
        }
        const uint32_t displacement = (static_cast<uint32_t>(token) >> lengthBits) + 1;
        const uint32_t length = (token & (0x0FFFu >> (12 - lengthBits))) + 3;
        // Back-references may reach into earlier chunks of the unit, never before it.
        if (displacement > destinationPos) return false;
        if (length > roomLeft(destination, destinationPos)) return false;
        // Byte by byte: an overlapping reference repeats its pattern.
        for (uint32_t i = 0; i < length; ++i, ++destinationPos) {
          destination.setU8(destinationPos, destination.getU8(destinationPos - displacement));
        }
      } else {
        if (p >= chunk.size() || roomLeft(destination, destinationPos) == 0) return true;
        destination.setU8(destinationPos, chunk.getU8(p));
        p += 1;
        destinationPos += 1;
      }
      if (p >= chunk.size() || roomLeft(destination, destinationPos) == 0) return true;
    }
  }
}

} // namespace

Lznt1End decodeLznt1Unit(MutableByteView destination, uint32_t& destinationPos, ByteView source,
                         uint32_t& sourcePos) {
  try {
    // A header in the last two bytes is not read: a chunk needs at least one byte after it.
    while (static_cast<uint64_t>(sourcePos) + 2 < source.size()) {
      const uint16_t header = source.getLE16(sourcePos);
      sourcePos += 2;
      if (header == 0) return Lznt1End::kZeroHeader;
      const uint32_t length = (header & kChunkSizeMask) + 1u;
      if (static_cast<uint64_t>(sourcePos) + length > source.size()) return Lznt1End::kBadChunk;
      if (header & kCompressedChunk) {
        uint32_t consumed = 0;
        const bool ok = decodeChunk(destination, destinationPos, slice(source, sourcePos, length),
                                    consumed);
        sourcePos += consumed;
        if (!ok) return Lznt1End::kBadChunk;
      } else {
        // A stored chunk. When the destination fills first, the source advances only by
        // what was copied, so the next header is read from where the copy stopped.
        const uint32_t copied = std::min(length, roomLeft(destination, destinationPos));
        destination.copyFrom(destinationPos, source.data() + sourcePos, copied);
        destinationPos += copied;
        sourcePos += copied;
      }
    }
    return Lznt1End::kSourceEnded;
  } catch (const std::out_of_range&) {
    return Lznt1End::kBadChunk;
  }
}

bool decompressLznt1(MutableByteView destination, uint32_t& destinationPos, ByteView source,
                     uint32_t& sourcePos) {
  return decodeLznt1Unit(destination, destinationPos, source, sourcePos) == Lznt1End::kZeroHeader;
}

} // namespace ntfs
