#pragma once
// LZVN, the byte-oriented LZ77 coding Apple uses for transparently compressed files
// (compression types 7 and 8) and inside LZFSE containers. A stream is a sequence of
// operations, each an opcode byte (with up to two operand bytes) that copies 0 to 3
// literal bytes from the stream (up to 271 for the literal-only operations) and then a
// match of earlier output at a distance. A distance can be small (11 bits), medium
// (14 bits), large (16 bits) or the previous one again. The stream ends with the opcode
// 0x06 followed by seven zero bytes.
//
// Input is hostile: every operand and literal is bounds-checked against the source's end,
// and a match that reaches before the destination's start (or has distance 0) stops the
// decoder as invalid. The decoder never writes past the destination's end: when the room
// runs out it fills what is left of the current operation and stops.
#include <cstdint>

// Where a decoding stopped.
enum LzvnStatus : int32_t {
  LZVN_END = 0,          // the end-of-stream operation was read
  LZVN_SOURCE_ENDED = 1, // the source ended (between operations, or inside one: that
                         // operation was not carried out)
  LZVN_OUTPUT_FULL = 2,  // the destination is full
  LZVN_INVALID = 3,      // an undefined opcode, or a match distance of 0 or before the
                         // destination's start
};

// The decoder's state. dstBegin is how far back matches may reach: the start of the
// output of this stream.
struct LzvnStream {
  const uint8_t* src = nullptr;     // next byte to read; advanced
  const uint8_t* srcEnd = nullptr;
  uint8_t* dst = nullptr;           // next byte to write; advanced
  uint8_t* dstBegin = nullptr;
  uint8_t* dstEnd = nullptr;
  uint32_t distance = 0;            // the previous match distance (0 at the start)
};

// Runs the decoder until the stream ends, the source ends, the destination is full or the
// data are invalid. src and dst are left after the last operation carried out (or inside
// it, when the destination filled).
LzvnStatus lzvn_decode(LzvnStream* stream);

// True for a byte that can start an LZVN operation: every byte but 0x1E, 0x26, 0x2E, 0x36,
// 0x3E, 0x70-0x7F and 0xD0-0xDF.
bool lzvn_opcode_valid(uint8_t opcode);
