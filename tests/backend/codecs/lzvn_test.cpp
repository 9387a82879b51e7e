/*
 * Feeds hand-assembled LZVN streams to the decoder and checks the returned status, the bytes
 * written and how far the source pointer moved. Helpers build the input: literal operations carry
 * raw bytes, match operations are spelled out as opcodes, and run() decodes the result into a
 * fresh buffer of a chosen size. A valid stream must be consumed whole, while a damaged one must
 * keep the output made so far and leave the source pointer at a defined place. The last test fills
 * the stream struct itself, because it needs foreign bytes in front of the output.
 */
#include "backend/codecs/lzvn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The end-of-stream operation is opcode 0x06 with seven zero bytes. The decoder moves past all
// eight, so consumed can be compared with the full stream size.
const Bytes kEnd = {0x06, 0, 0, 0, 0, 0, 0, 0};

// The left side is taken by value, so a chain such as Bytes{0xE3} + text("abc") + kEnd grows a
// temporary and leaves kEnd unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// count bytes 'A', 'B', ... 'Z', 'A', ...: every distance points at a different letter.
std::string letters(size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

// Bytes that differ from letters() at every place.
std::string text2(size_t count) {
  // Lowercase against the uppercase of letters(), so a match copied from the wrong half of a mixed
  // buffer shows up at once.
  std::string s;
  for (size_t i = 0; i < count; ++i) s += static_cast<char>('a' + (i * 7) % 23);
  return s;
}

// Literal operations carrying data of any length.
Bytes literalOps(const std::string& data) {
  Bytes out;
  for (size_t at = 0; at < data.size();) {
    // One operation carries at most 271 bytes: 255 in the length byte plus 16. So 300 bytes become
    // 271 (0xE0 0xFF) and 29 (0xE0 0x0D).
    const size_t n = std::min<size_t>(271, data.size() - at);
    if (n >= 16) {
      out.push_back(0xE0);
      out.push_back(static_cast<uint8_t>(n - 16));
    } else {
      // Lengths 1 to 15 fit in the opcode's low four bits. The loop condition keeps n above 0,
      // which matters because a bare 0xE0 announces the long form.
      out.push_back(static_cast<uint8_t>(0xE0 | n));
    }
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
    at += n;
  }
  return out;
}

struct Result {
  LzvnStatus status;
  std::string out;
  // Offset of src from the stream's start when the decoder returned, also after an error.
  size_t consumed;
};

Result run(const Bytes& stream, size_t room = 4096) {
  std::vector<uint8_t> out(room);
  LzvnStream s;
  s.src = stream.data();
  s.srcEnd = stream.data() + stream.size();
  s.dst = s.dstBegin = out.data();
  s.dstEnd = out.data() + room;
  const LzvnStatus status = lzvn_decode(&s);
  return {status, std::string(out.data(), s.dst), static_cast<size_t>(s.src - stream.data())};
}

// One case per operation class; each stream ends with the end-of-stream operation.
TEST(LzvnTest, EveryOperationClassDecodes) {
  const std::string l300 = letters(300);
  struct Case {
    const char* name;
    Bytes stream;
    std::string out;
  };
  const Case cases[] = {
      {"small literal", Bytes{0xE3} + text("abc") + kEnd, "abc"},
      {"large literal", Bytes{0xE0, 0x04} + text(letters(20)) + kEnd, letters(20)},
      {"large literal, longest", Bytes{0xE0, 0xFF} + text(letters(271)) + kEnd, letters(271)},
      // LL=2, MMM=1 (match 4), distance 2: "ab" then "abab".
      {"small distance", Bytes{0x88, 0x02} + text("ab") + kEnd, "ababab"},
      // LL=0, M = 3 + (1 << 2 | 1) = 8, distance 70 = (1 << 6) | 6.
      {"medium distance", Bytes{0xE0, 70 - 16} + text(letters(70)) + Bytes{0xA1, (6 << 2) | 1, 0x01} + kEnd,
       letters(70) + letters(8)},
      // LL=1, M = 3 + 2 = 5, distance 1: a run.
      {"medium distance with literal", Bytes{0xA8, (1 << 2) | 2, 0x00} + text("z") + kEnd, "zzzzzz"},
      // LL=0, MMM=2 (match 5), distance 300 (little-endian 0x012C).
      {"large distance", literalOps(l300) + Bytes{0x17, 0x2C, 0x01} + kEnd,
       l300 + l300.substr(0, 5)},
      // After "ababab" (distance 2): LL=1, match 3 at the previous distance.
      {"previous distance", Bytes{0x88, 0x02} + text("ab") + Bytes{0x46} + text("c") + kEnd, "abababcbcb"},
      {"small match", Bytes{0x88, 0x02} + text("ab") + Bytes{0xF4} + kEnd, "ababababab"},
      {"large match", Bytes{0x88, 0x02} + text("ab") + Bytes{0xF0, 0x04} + kEnd, "ababab" + std::string("abababababababababab")},
      {"no operations", Bytes{0x0E, 0xE1} + text("x") + Bytes{0x16, 0x0E} + kEnd, "x"},
      {"empty stream", kEnd, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(c.stream);
    EXPECT_EQ(r.status, LZVN_END);
    EXPECT_EQ(r.consumed, c.stream.size());
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(LzvnTest, DistancesUseAllTheirBits) {
  // These 1,800 bytes exceed the largest distance tested, 0x6BF = 1,727. A lost high bit is
  // visible: 0x5FF copies from position 265, among the uppercase letters, but 0x1FF would copy
  // from 1,289, among the lowercase ones.
  const std::string before = letters(1000) + text2(800);
  struct Case {
    Bytes op;
    size_t distance;
    size_t match;
  };
  const Case cases[] = {
      {{0x05, 0xFF}, 0x5FF, 3},              // small: DDD=101, the largest small distance
      {{0x39, 0x05}, 0x105, 10},             // small: MMM=7 (match 10), DDD=1
      {{0xA7, 0xFF, 0x1A}, 0x6BF, 34},       // medium: MMM=7, mm=3: M = 3 + 31, distance (0x1A << 6) | 0x3F
      {{0x3F, 0xA4, 0x06}, 0x6A4, 10},       // large: MMM=7, distance 0x06A4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    const Result r = run(literalOps(before) + c.op + kEnd);
    EXPECT_EQ(r.status, LZVN_END);
    // A plain substr gives the expected match because each match here is shorter than its distance
    // and so never reads its own output.
    EXPECT_EQ(r.out, before + before.substr(before.size() - c.distance, c.match));
  }
}

TEST(LzvnTest, HostileStreamsStopCleanly) {
  struct Case {
    const char* name;
    Bytes stream;
    size_t room;
    LzvnStatus status;
    std::string out;
    size_t consumed;
  };
  // An operation whose bytes are cut off leaves src at its opcode: "medium distance cut short"
  // stays at 2. A bad distance is refused after the operation's bytes and literals are taken, so
  // 0x88 0x05 "ab" consumes 4 and keeps "ab". When the room runs out, src stands after the
  // literals that fit: 1 + 3 = 4 for room 3. An end marker cut short still ends the stream.
  const Case cases[] = {
      {"distance before the start", Bytes{0x88, 0x05} + text("ab"), 64, LZVN_INVALID, "ab", 4},
      {"large distance before the start", Bytes{0xE2} + text("ab") + Bytes{0x07, 0x03, 0x00}, 64, LZVN_INVALID, "ab", 6},
      {"previous distance without one", Bytes{0x46} + text("a"), 64, LZVN_INVALID, "a", 2},
      {"small match without distance", Bytes{0xF3}, 64, LZVN_INVALID, "", 1},
      {"large match without distance", Bytes{0xF0, 0x00}, 64, LZVN_INVALID, "", 2},
      {"literals cut short", Bytes{0xE5} + text("ab"), 64, LZVN_SOURCE_ENDED, "", 0},
      {"large literal cut short", Bytes{0xE0}, 64, LZVN_SOURCE_ENDED, "", 0},
      {"medium distance cut short", Bytes{0xE1} + text("a") + Bytes{0xA0, 0x04}, 64, LZVN_SOURCE_ENDED, "a", 2},
      {"no end of stream", Bytes{0xE3} + text("abc"), 64, LZVN_SOURCE_ENDED, "abc", 4},
      {"short end of stream", Bytes{0xE1} + text("a") + Bytes{0x06, 0x00}, 64, LZVN_END, "a", 4},
      {"literals beyond the room", Bytes{0xE5} + text("abcde") + kEnd, 3, LZVN_OUTPUT_FULL, "abc", 4},
      {"match beyond the room", Bytes{0x88, 0x02} + text("ab") + kEnd, 5, LZVN_OUTPUT_FULL, "ababa", 4},
      {"no room at all", Bytes{0xE1} + text("a"), 0, LZVN_OUTPUT_FULL, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(c.stream, c.room);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.consumed, c.consumed);
  }
}

TEST(LzvnTest, UndefinedOpcodesAreRefused) {
  // Of the eight opcodes with top bits 00 and low bits 110, 0x06 ends the stream and 0x0E and 0x16
  // do nothing; these five remain.
  const Bytes undefined = {0x1E, 0x26, 0x2E, 0x36, 0x3E};
  for (int op = 0; op < 256; ++op) {
    const bool expectUndefined = (op >= 0x70 && op <= 0x7F) || (op >= 0xD0 && op <= 0xDF) ||
                                 std::find(undefined.begin(), undefined.end(), op) != undefined.end();
    EXPECT_EQ(lzvn_opcode_valid(static_cast<uint8_t>(op)), !expectUndefined) << op;
    if (expectUndefined) {
      // The bytes after the opcode rule out a shortage of input as the reason for stopping.
      const Result r = run(Bytes{static_cast<uint8_t>(op), 0, 0, 0} + kEnd);
      EXPECT_EQ(r.status, LZVN_INVALID) << op;
      EXPECT_EQ(r.consumed, 0u) << op;
    }
  }
}

// Matches may reach back to the start of this stream's output, not before it, even when
// the destination buffer holds bytes there.
TEST(LzvnTest, MatchesStayInsideTheStreamsOutput) {
  std::vector<uint8_t> out(16, 'P');
  // Decodes to "a", then "bc", then three bytes from two back: "bcb".
  const Bytes stream = Bytes{0xE1} + text("a") + Bytes{0x80, 0x02} + text("bc");  // distance 2 after 1+2
  LzvnStream s;
  s.src = stream.data();
  s.srcEnd = stream.data() + stream.size();
  s.dstBegin = out.data() + 4;
  s.dst = s.dstBegin;
  s.dstEnd = out.data() + out.size();
  EXPECT_EQ(lzvn_decode(&s), LZVN_SOURCE_ENDED);
  EXPECT_EQ(std::string(out.begin() + 4, out.begin() + 10), "abcbcb");

  s.src = stream.data();
  s.dst = s.dstBegin = out.data() + 4;
  // Distance 3 after one byte would read out[2], a 'P' from before dstBegin. The struct is reused
  // with dstEnd unchanged, and this operation names its own distance, so none left from the first
  // decode is needed.
  const Bytes far = Bytes{0xE1} + text("a") + Bytes{0x00, 0x03};  // distance 3 after 1
  s.src = far.data();
  s.srcEnd = far.data() + far.size();
  EXPECT_EQ(lzvn_decode(&s), LZVN_INVALID);
  EXPECT_EQ(out[0], 'P');
}

} // namespace
