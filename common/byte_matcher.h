#pragma once
// Streaming byte-pattern matchers of the C layer. Both are bit-parallel Shift-Or automata:
// a state word in which a 0 bit means "the pattern matches so far at this position",
// shifted by one position per input byte and or-ed with a per-byte table entry. They are
// fed one buffer at a time, in stream order, so a match may span buffer boundaries.
//
//   bmatch64  up to 64 short patterns at once, interleaved in one 64-bit state word; each
//             pattern may have positions that match any byte (the ZIP module looks for 16
//             four-byte signatures with one).
//   Bmatch8   one pattern of any length: its first 8 bytes run bit-parallel in an 8-bit
//             state and the rest (the tail) is compared directly where the prefix matched.
//             A tail comparison cut off by the end of a buffer is kept as a pending
//             candidate and finished in the next buffer.
//
// Use: create, configure (add patterns / set the pattern), then for each buffer call the
// search again and again until it returns 0; a positive result is the offset just past the
// byte that completed a match. A reset starts a new stream. A matcher belongs to one caller
// and one thread.
#include <cstdint>
#include <vector>

// Kind bytes of valid matchers; a search on a record of another kind returns -1.
constexpr uint8_t kBmatch64Kind = 8;
constexpr uint8_t kBmatch8Kind = 1;

// Largest number of patterns of a bmatch64.
constexpr int kBmatch64MaxPatterns = 64;

// Pattern j, byte i occupies bit j + i * N of the state and of the table entries (N the
// pattern count), so one shift by N advances every pattern by one byte.
struct bmatch64 {
  uint8_t kind = kBmatch64Kind;
  uint8_t pattern_lengths[kBmatch64MaxPatterns] = {};
  int16_t pattern_count = 0;    // N, 1 to 64, fixed at creation
  int16_t longest_pattern = 0;  // 64 / N
  int32_t patterns_added = 0;   // index of the next pattern to add
  uint64_t final_mask = 0;      // F: the bit of each added pattern's last byte
  uint64_t state = ~0ull;       // D: all ones when idle
  int32_t resume_index = 0;     // where the next search starts in the current buffer
  uint64_t position = 0;        // absolute count of bytes consumed
  uint64_t table[256];          // T: all ones at creation
};

// A matcher for patternCount patterns; null when the count is outside 1 to 64 or memory
// runs out.
bmatch64* bmatch64_new(int patternCount);
// Adds the next pattern. Where a mask byte is 0 any byte matches that position; a null
// mask means every byte must match exactly. 0, or -1 when all N patterns were added, the
// length is outside 1 to 64 / N, or an argument is null.
int bmatch64_add(bmatch64* matcher, const uint8_t* pattern, const uint8_t* mask, int length);
// State all ones, position 0, resume index 0 (only for a valid matcher).
void bmatch64_reset(bmatch64* matcher);
// Scans buffer[resume index, end). -1 for an invalid matcher (or a null buffer with data);
// the offset just past the byte that completed one or more patterns (always > 0); 0 when
// the buffer was consumed without a match.
int bmatch64_search(bmatch64* matcher, const uint8_t* buffer, int end);
// The patterns that completed at the last stop, in ascending bit order: their indexes and
// absolute start offsets (position - pattern length) go to the arrays (room for 64 each;
// either may be null). Returns how many; 0 for null.
int bmatch64_matches(const bmatch64* matcher, int* patternIndexes, int64_t* startOffsets);
// Frees *matcher and clears the pointer.
void bmatch64_free(bmatch64** matcher);

struct Bmatch8 {
  uint8_t kind = kBmatch8Kind;
  uint8_t prefix_length = 0;  // min(pattern length, 8)
  uint8_t final_bit = 0;      // F: 1 << (prefix length - 1)
  uint8_t state = 0xFF;       // D: 0xFF when idle
  int32_t resume_index = 0;   // where the next search starts in the current buffer
  uint64_t position = 0;      // bytes consumed by the prefix scan
  uint8_t table[256];         // T: all 0xFF until a pattern is set
  std::vector<uint8_t> tail;       // pattern bytes after the eighth
  std::vector<uint8_t> tail_mask;  // mask bytes after the eighth; empty without a mask
  int32_t tail_length = 0;         // pattern length - 8, or 0
  // Per pending candidate, the number of tail bytes it had matched when its buffer ended.
  std::vector<int32_t> pending;
};

// A matcher without a pattern, or null.
Bmatch8* bmatch8_new();
// Sets the pattern (a mask byte 0 matches any byte; in the tail, the mask byte selects the
// bits compared) and starts a new stream. 0; -1 for a null argument, a length below 1, or
// when memory runs out.
int bmatch8_set_pattern(Bmatch8* matcher, const uint8_t* pattern, const uint8_t* mask,
                        int length);
// Starts a new stream: state 0xFF, position 0, resume index 0, and no pending candidates
// (a candidate left from the old stream must not complete in the new one).
void bmatch8_reset(Bmatch8* matcher);
// Scans the buffer. -1 for an invalid matcher (or a null buffer with data); the offset
// just past the last byte of a completed match; 0 when the buffer was consumed without one.
int bmatch8_search(Bmatch8* matcher, const uint8_t* buffer, int count);
// Frees *matcher and clears the pointer.
void bmatch8_free(Bmatch8** matcher);
