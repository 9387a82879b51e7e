#pragma once
// LZNT1, the compression of NTFS file data. A compression unit (16 clusters of the file)
// is stored as a sequence of chunks, each with a 16-bit header: bit 15 set for a
// compressed chunk, the low 12 bits the chunk's size minus 1; a zero header ends the unit.
// A compressed chunk is groups of a flag byte and eight tokens (literal bytes, or 16-bit
// back-references whose split between displacement and length widens as the chunk's
// output grows); a stored chunk is copied as is.
//
// Compressed bytes come from the medium and are hostile: a back-reference before the
// destination's start, a copy past its end or a chunk past the source's end fails the
// unit, and every access goes through the bounds-checked views of array.h.
#include <cstdint>

#include "common/byte_view.h"

namespace ntfs {

// How a unit's decoding ended.
enum class Lznt1End {
  kZeroHeader,   // a zero chunk header ended the unit
  kSourceEnded,  // the source ended after a whole chunk, with no zero header (fewer than
                 // three bytes were left: a header in the last two bytes is not read)
  kBadChunk,     // a chunk was cut short by the source's end, or its data were malformed
};

// Decodes one compression unit from source at sourcePos into destination at
// destinationPos and tells how it ended. Both positions advance by what was consumed and
// produced, also on failure. A stored chunk longer than the room left fills the
// destination, and the next header is read from where its copy stopped.
Lznt1End decodeLznt1Unit(MutableByteView destination, uint32_t& destinationPos, ByteView source,
                         uint32_t& sourcePos);

// The same decoding: true only when a zero chunk header ended the unit.
bool decompressLznt1(MutableByteView destination, uint32_t& destinationPos, ByteView source,
                     uint32_t& sourcePos);

} // namespace ntfs
