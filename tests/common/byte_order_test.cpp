/*
 * Checks the fixed-width integer readers and writers one byte past the start of a buffer. The
 * readers are compared with literal values first. The writers are then read back through those
 * readers, with filler bytes around the field to show a write that is too wide or misplaced.
 */
#include "common/byte_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

TEST(ByteOrder, ReadsAtUnalignedAddresses) {
  const uint8_t bytes[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};
  const uint8_t* p = bytes + 1;
  EXPECT_EQ(read_be16(p), 0x0102u);
  EXPECT_EQ(read_le16(p), 0x0201u);
  EXPECT_EQ(read_be24(p), 0x010203u);
  EXPECT_EQ(read_be32(p), 0x01020304u);
  EXPECT_EQ(read_le32(p), 0x04030201u);
  EXPECT_EQ(read_u32(p, 1), 0x01020304u);
  EXPECT_EQ(read_u32(p, 0), 0x04030201u);
  EXPECT_EQ(read_be64(p), 0x0102030405060708ull);
  EXPECT_EQ(read_le64(p), 0x0807060504030201ull);
  // bytes + 1 and bytes + 2 are neighbours, so one of the two 8-byte reads starts at an odd
  // address wherever the array lies.
  EXPECT_EQ(read_le64(bytes + 2), 0xFF08070605040302ull);
  EXPECT_EQ(read_be16(bytes + 8), 0x08FFu);
}

// Writers put the bytes where the readers of the same order find them, and touch nothing
// around the field.
TEST(ByteOrder, WritesWhatTheReadersRead) {
  uint8_t b[10];
  struct Case {
    int width;
    bool big;
    uint64_t value;
    uint8_t first;  // the byte at the field's start
  } cases[] = {
      {2, false, 0xA1B2, 0xB2}, {4, false, 0xA1B2C3D4, 0xD4}, {8, false, 0x0102030405060708ull, 0x08},
      {2, true, 0xA1B2, 0xA1},  {4, true, 0xA1B2C3D4, 0xA1},  {8, true, 0x0102030405060708ull, 0x01},
  };
  for (const Case& c : cases) {
    std::fill(std::begin(b), std::end(b), 0xEE);
    uint8_t* p = b + 1;
    uint64_t back = 0;
    // The sign carries the byte order: a big-endian 4-byte case becomes -4.
    switch (c.width * (c.big ? -1 : 1)) {
      case 2: write_le16(p, static_cast<uint16_t>(c.value)); back = read_le16(p); break;
      case 4: write_le32(p, static_cast<uint32_t>(c.value)); back = read_le32(p); break;
      case 8: write_le64(p, c.value); back = read_le64(p); break;
      case -2: write_be16(p, static_cast<uint16_t>(c.value)); back = read_be16(p); break;
      case -4: write_be32(p, static_cast<uint32_t>(c.value)); back = read_be32(p); break;
      case -8: write_be64(p, c.value); back = read_be64(p); break;
    }
    EXPECT_EQ(back, c.value) << c.width << (c.big ? " big" : " little");
    // A round trip alone would pass if writer and reader shared the same wrong order, so the first
    // stored byte is checked too.
    EXPECT_EQ(p[0], c.first) << c.width << (c.big ? " big" : " little");
    EXPECT_EQ(b[0], 0xEE);
    EXPECT_EQ(p[c.width], 0xEE);
  }
}

}  // namespace
