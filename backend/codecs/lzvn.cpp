#include "backend/codecs/lzvn.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Operation classes, by opcode bit pattern (L literal count bits, M match length bits,
// D distance bits; operand bytes follow the opcode):
//   small distance     LLMMMDDD DDDDDDDD             L, M + 3, D (11 bits)
//   medium distance    101LLMMM DDDDDDMM DDDDDDDD    L, M + 3 (5 bits), D (14 bits)
//   large distance     LLMMM111 DDDDDDDD DDDDDDDD    L, M + 3, D (16 bits, little-endian)
//   previous distance  LLMMM110                      L, M + 3, the previous distance
//   small match        1111MMMM                      M, the previous distance
//   large match        11110000 MMMMMMMM             M + 16, the previous distance
//   small literal      1110LLLL                      L
//   large literal      11100000 LLLLLLLL             L + 16
//   end of stream      00000110 (then seven zeros)
//   no operation       00001110, 00010110
// Everything else (the previous-distance patterns without literals beyond those above,
// 0x70-0x7F and 0xD0-0xDF) is undefined.
enum class Op { kSmallDistance, kMediumDistance, kLargeDistance, kPreviousDistance, kSmallMatch,
                kLargeMatch, kSmallLiteral, kLargeLiteral, kEnd, kNop, kUndefined };

Op classify(uint8_t op) {
  if (op >= 0xF0) return op == 0xF0 ? Op::kLargeMatch : Op::kSmallMatch;
  if (op >= 0xE0) return op == 0xE0 ? Op::kLargeLiteral : Op::kSmallLiteral;
  if (op >= 0xD0) return Op::kUndefined;
  if (op >= 0xA0 && op <= 0xBF) return Op::kMediumDistance;
  if (op >= 0x70 && op <= 0x7F) return Op::kUndefined;
  switch (op & 7) {
    case 6:
      if (op >= 0x40) return Op::kPreviousDistance;
      if (op == 0x06) return Op::kEnd;
      if (op == 0x0E || op == 0x16) return Op::kNop;
      return Op::kUndefined;
    case 7:
      return Op::kLargeDistance;
    default:
      return Op::kSmallDistance;
  }
}

// Bytes of the end-of-stream operation.
constexpr size_t kEndLength = 8;

} // namespace

bool lzvn_opcode_valid(uint8_t opcode) { return classify(opcode) != Op::kUndefined; }

LzvnStatus lzvn_decode(LzvnStream* s) {
  for (;;) {
    const size_t available = static_cast<size_t>(s->srcEnd - s->src);
    if (available == 0) return LZVN_SOURCE_ENDED;
    const uint8_t* in = s->src;
    const uint8_t op = in[0];

    size_t opLength = 1;     // opcode and operand bytes
    size_t literals = 0;
    size_t match = 0;
    uint32_t distance = s->distance;
    switch (classify(op)) {
      case Op::kSmallDistance:
        opLength = 2;
        if (available < opLength) return LZVN_SOURCE_ENDED;
        literals = op >> 6;
        match = ((op >> 3) & 7) + 3;
        distance = (static_cast<uint32_t>(op & 7) << 8) | in[1];
        break;
      case Op::kMediumDistance:
        opLength = 3;
        if (available < opLength) return LZVN_SOURCE_ENDED;
        literals = (op >> 3) & 3;
        match = ((static_cast<size_t>(op & 7) << 2) | (in[1] & 3)) + 3;
        distance = (static_cast<uint32_t>(in[2]) << 6) | (in[1] >> 2);
        break;
      case Op::kLargeDistance:
        opLength = 3;
        if (available < opLength) return LZVN_SOURCE_ENDED;
        literals = op >> 6;
        match = ((op >> 3) & 7) + 3;
        distance = static_cast<uint32_t>(in[1]) | (static_cast<uint32_t>(in[2]) << 8);
        break;
      case Op::kPreviousDistance:
        literals = op >> 6;
        match = ((op >> 3) & 7) + 3;
        break;
      case Op::kSmallMatch:
        match = op & 0x0F;
        break;
      case Op::kLargeMatch:
        opLength = 2;
        if (available < opLength) return LZVN_SOURCE_ENDED;
        match = static_cast<size_t>(in[1]) + 16;
        break;
      case Op::kSmallLiteral:
        literals = op & 0x0F;
        break;
      case Op::kLargeLiteral:
        opLength = 2;
        if (available < opLength) return LZVN_SOURCE_ENDED;
        literals = static_cast<size_t>(in[1]) + 16;
        break;
      case Op::kEnd:
        s->src += std::min(available, kEndLength);
        return LZVN_END;
      case Op::kNop:
        s->src += 1;
        continue;
      case Op::kUndefined:
        return LZVN_INVALID;
    }
    // The whole operation must be in the source before any of it is carried out.
    if (available - opLength < literals) return LZVN_SOURCE_ENDED;
    s->src += opLength;

    if (literals != 0) {
      const size_t room = static_cast<size_t>(s->dstEnd - s->dst);
      const size_t n = std::min(literals, room);
      if (n != 0) std::memcpy(s->dst, s->src, n);
      s->dst += n;
      s->src += n;
      if (n < literals) return LZVN_OUTPUT_FULL;
    }
    if (match != 0) {
      // A match reads earlier output of this stream only.
      if (distance == 0 || distance > static_cast<size_t>(s->dst - s->dstBegin)) return LZVN_INVALID;
      s->distance = distance;
      const size_t room = static_cast<size_t>(s->dstEnd - s->dst);
      const size_t n = std::min(match, room);
      // Byte by byte: a match may overlap its own output and repeat a pattern.
      const uint8_t* from = s->dst - distance;
      for (size_t i = 0; i < n; ++i) s->dst[i] = from[i];
      s->dst += n;
      if (n < match) return LZVN_OUTPUT_FULL;
    }
  }
}
