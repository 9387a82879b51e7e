#include "backend/codecs/lznt1.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/backend/codecs/lznt1_test_support.h"
#include "tests/backend/media/media_read_test_support.h"

namespace {

using ntfs::Lznt1End;

struct Decoded {
  Lznt1End end;
  std::string out;       // the destination up to destinationPos
  uint32_t sourcePos;
};

Decoded decode(const std::vector<uint8_t>& source, uint32_t room, std::string prefix = {}) {
  std::vector<uint8_t> destination(room, 0xEE);
  std::copy(prefix.begin(), prefix.end(), destination.begin());
  uint32_t dpos = static_cast<uint32_t>(prefix.size());
  uint32_t spos = 0;
  const Lznt1End end = ntfs::decodeLznt1Unit(MutableByteView(destination.data(), room), dpos,
                                             ByteView(source.data(), static_cast<uint32_t>(source.size())), spos);
  return {end, std::string(destination.begin(), destination.begin() + dpos), spos};
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  return std::vector<uint8_t>(list.begin(), list.end());
}

TEST(Lznt1Test, TwoLiteralsThenAZeroHeader) {
  const auto unit = bytes({0x02, 0xB0, 0x00, 0x61, 0x62, 0x00, 0x00, 0x00});
  auto d = decode(unit, 4096);
  EXPECT_EQ(d.end, Lznt1End::kZeroHeader);
  EXPECT_EQ(d.out, "ab");
  EXPECT_EQ(d.sourcePos, 7u);

  // Without the closing header the source ends after the chunk: "ab", but not true.
  const std::vector<uint8_t> cut(unit.begin(), unit.end() - 3);
  d = decode(cut, 4096);
  EXPECT_EQ(d.end, Lznt1End::kSourceEnded);
  EXPECT_EQ(d.out, "ab");
  std::vector<uint8_t> destination(16);
  uint32_t dpos = 0, spos = 0;
  EXPECT_FALSE(ntfs::decompressLznt1(MutableByteView(destination.data(), 16), dpos, ByteView(cut.data(), 5), spos));
  EXPECT_EQ(dpos, 2u);
  EXPECT_EQ(spos, 5u);
}

// Back-references after 16 and after 20 bytes of a chunk: the displacement field widens
// from 4 to 5 bits as the output passes 16 bytes.
TEST(Lznt1Test, TokenSplitFollowsTheChunkPosition) {
  std::vector<uint8_t> unit = {0x17, 0xB0, 0x00};
  for (char c : std::string("01234567")) unit.push_back(static_cast<uint8_t>(c));
  unit.push_back(0x00);
  for (char c : std::string("89abcdef")) unit.push_back(static_cast<uint8_t>(c));
  const auto tail = bytes({0x05, 0x00, 0xF0, 'X', 0x02, 0x98, 0x00, 0x00, 0x00});
  unit.insert(unit.end(), tail.begin(), tail.end());
  const auto d = decode(unit, 4096);
  EXPECT_EQ(d.end, Lznt1End::kZeroHeader);
  EXPECT_EQ(d.out, "0123456789abcdef012X01234");
}

TEST(Lznt1Test, HostileUnitsFailCleanly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> unit;
    uint32_t room;
    std::string prefix;
    Lznt1End end;
    std::string out;
  };
  const Case cases[] = {
      // A reference at the very start of the destination has nothing to copy from.
      {"displacement before start", bytes({0x02, 0xB0, 0x01, 0x00, 0x00, 0, 0, 0}), 64, "", Lznt1End::kBadChunk, ""},
      {"displacement past literals", bytes({0x04, 0xB0, 0x06, 'a', 0x00, 0x10, 0, 0, 0}), 64, "",
       Lznt1End::kBadChunk, "a"},
      // Earlier output of the destination (before the chunk) may be referenced.
      {"reference before the chunk", bytes({0x02, 0xB0, 0x01, 0x00, 0x20, 0, 0, 0}), 64, "xyz",
       Lznt1End::kZeroHeader, "xyzxyz"},
      {"copy past the destination", bytes({0x04, 0xB0, 0x02, 'a', 0x05, 0x00, 0, 0, 0}), 6, "",
       Lznt1End::kBadChunk, "a"},
      {"chunk past the source", bytes({0x10, 0xB0, 0x00, 'a', 'b', 0, 0}), 64, "", Lznt1End::kBadChunk, ""},
      {"token cut by the chunk end", bytes({0x02, 0xB0, 0x02, 'a', 0x00, 0, 0, 0}), 64, "",
       Lznt1End::kBadChunk, "a"},
      {"chunk of only a flag byte with a token", bytes({0x00, 0xB0, 0x01, 0, 0, 0}), 64, "",
       Lznt1End::kBadChunk, ""},
      {"empty source", {}, 64, "", Lznt1End::kSourceEnded, ""},
      {"header in the last two bytes", bytes({0x00, 0x00}), 64, "", Lznt1End::kSourceEnded, ""},
      // A stored chunk longer than the room fills it; the next header is read where the
      // copy stopped (here: two zero bytes of the chunk).
      {"stored chunk beyond the room", bytes({0x03, 0x30, 'a', 'b', 0x00, 0x00, 0x00}), 2, "",
       Lznt1End::kZeroHeader, "ab"},
      {"stored chunk", bytes({0x02, 0x30, 'x', 'y', 'z', 0x00, 0x00, 0x00}), 8, "", Lznt1End::kZeroHeader,
       "xyz"},
      // An overlapping reference repeats its pattern.
      {"run", bytes({0x03, 0xB0, 0x02, 'q', 0x04, 0x00, 0, 0, 0}), 64, "", Lznt1End::kZeroHeader, "qqqqqqqq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decode(c.unit, c.room, c.prefix);
    EXPECT_EQ(d.end, c.end);
    EXPECT_EQ(d.out, c.out);
    EXPECT_LE(d.sourcePos, c.unit.size());
  }
}

TEST(Lznt1Test, CompressedUnitsDecodeToTheirData) {
  const std::string cases[] = {
      lznt1_test::wordy(65536, 1),
      std::string(65536, '\0'),
      media_read_test::prngBytes(10000, 7),  // incompressible: stored chunks
      lznt1_test::wordy(4097, 2),
      "z",
  };
  for (const std::string& data : cases) {
    SCOPED_TRACE(data.size());
    auto unit = lznt1_test::compress(data);
    unit.insert(unit.end(), {0, 0, 0});
    const auto d = decode(unit, 65536);
    EXPECT_EQ(d.end, Lznt1End::kZeroHeader);
    EXPECT_EQ(d.out, data);
  }
  EXPECT_LT(lznt1_test::compress(lznt1_test::wordy(65536, 1)).size(), 65536u / 2);
}

// Every cut of a real unit decodes a prefix of its data and never counts as closed.
TEST(Lznt1Test, TruncatedUnitsGiveAPrefixAndNeverSucceed) {
  const std::string data = lznt1_test::wordy(9000, 3);
  const auto unit = lznt1_test::compress(data);
  for (size_t cut = 0; cut < unit.size(); ++cut) {
    const std::vector<uint8_t> part(unit.begin(), unit.begin() + cut);
    const auto d = decode(part, 65536);
    ASSERT_NE(d.end, Lznt1End::kZeroHeader) << cut;
    ASSERT_EQ(d.out, data.substr(0, d.out.size())) << cut;
  }
  // The whole unit without its closing header: all of it, ended by the source.
  const auto d = decode(unit, 65536);
  EXPECT_EQ(d.end, Lznt1End::kSourceEnded);
  EXPECT_EQ(d.out, data);
}

} // namespace
