/*
 * Pins down the byte format that MsgPack reads and writes, and how it behaves when data is short,
 * mistagged or refused by the stream. Helpers wrap in-memory streams: one returns the bytes a
 * writer produced, another sets up a reader over given bytes, and two more turn a run-time type
 * into the right pack or unpack call. The tests compare output with literal bytes, then read
 * literal or freshly written bytes back. Two stream subclasses observe or limit the raw transfers,
 * so the tests can see how much was asked for and what remains after a failure.
 */
#include "common/msgpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/byte_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;
using NV::ByteStream;
using NV::MsgPack;

// Copies the contents out, so the result stays valid after the buffer is gone. The helper below
// depends on this, because its buffer is a local.
Bytes used(const NV::Buffer& b) { return Bytes(b.data(), b.data() + b.size()); }

// The bytes one writer call leaves in an empty record.
Bytes written(const std::function<bool(MsgPack&)>& write) {
  // Declared before the MsgPack so that it is destroyed after it; the stream holds a pointer to
  // this buffer.
  NV::Buffer buffer;
  MsgPack m(std::make_shared<NV::ByteStreamBuffer>(&buffer, ByteStream::kModeAppend));
  // A failed write is reported but does not stop the helper, so the caller still compares whatever
  // bytes were left.
  EXPECT_TRUE(write(m));
  return used(buffer);
}

// A reader over the given bytes; the buffer lives as long as the reader.
struct Reader {
  // The initialisers run in member declaration order: the buffer first, then the stream that
  // points at it, then the MsgPack that uses the stream.
  explicit Reader(const Bytes& bytes)
      : buffer(bytes.data(), bytes.size()),
        stream(std::make_shared<NV::ByteStreamBuffer>(&buffer, ByteStream::kModeRead)),
        m(stream) {}
  // True once each byte has been consumed. Tests use it to show that an item took neither too few
  // bytes nor left a tail behind.
  bool atEnd() const { return stream->position() == buffer.size(); }
  // Keep these three members in this order. The stream is built from the address of buffer, and m
  // is built from stream, so moving buffer or stream down would hand an unconstructed member to
  // the next one.
  NV::Buffer buffer;
  std::shared_ptr<NV::ByteStreamBuffer> stream;
  MsgPack m;
};

// Reads one item as the given type into a 64-bit value (signed types sign-extended); false
// when the reader refuses it.
bool readAs(MsgPack& m, int type, int64_t* out) {
  // Each case reads into a variable of the exact width of the type, since unpack takes only a
  // pointer and a type code. The variable is looked at only after unpack succeeds, so it needs no
  // initial value.
  switch (type) {
    case MsgPack::Bool: { uint8_t v; if (!m.unpack(type, &v, 0)) return false; *out = v; return true; }
    // Goes through uint8_t so that the byte 0x80 comes back as 128 on platforms where char is
    // signed, instead of -128.
    case MsgPack::Char: { char v; if (!m.unpack(type, &v, 0)) return false; *out = static_cast<uint8_t>(v); return true; }
    case MsgPack::UInt16: { uint16_t v; if (!m.unpack(type, &v, 0)) return false; *out = v; return true; }
    case MsgPack::Int16: { int16_t v; if (!m.unpack(type, &v, 0)) return false; *out = v; return true; }
    case MsgPack::UInt32: { uint32_t v; if (!m.unpack(type, &v, 0)) return false; *out = v; return true; }
    case MsgPack::Int32: { int32_t v; if (!m.unpack(type, &v, 0)) return false; *out = v; return true; }
    // Values above the int64_t maximum come back negative: eight 0xFF bytes give -1, which is how
    // the tables spell that case.
    case MsgPack::UInt64: { uint64_t v; if (!m.unpack(type, &v, 0)) return false; *out = static_cast<int64_t>(v); return true; }
    case MsgPack::Int64: { int64_t v; if (!m.unpack(type, &v, 0)) return false; *out = v; return true; }
  }
  // Reached for types with no integer case above, such as Float or String; nothing is read from
  // the stream.
  return false;
}

// Packs one integer item of the type, passing the value as the argument list wants it.
bool packAs(MsgPack& m, int type, int64_t v) {
  // The cast must match the type code, because pack picks the argument's width from that code. The
  // trailing 0 ends the list.
  switch (type) {
    case MsgPack::UInt32: return m.pack(type, static_cast<uint32_t>(v), 0);
    case MsgPack::Int32: return m.pack(type, static_cast<int32_t>(v), 0);
    case MsgPack::UInt64: return m.pack(type, static_cast<uint64_t>(v), 0);
    case MsgPack::Int64: return m.pack(type, static_cast<int64_t>(v), 0);
    // Bool, Char, Int16 and UInt16 travel as int, the type that narrower integers are promoted to.
    // A Bool of 0x1FF therefore arrives whole, and the writer keeps only 0xFF.
    default: return m.pack(type, static_cast<int>(v), 0);
  }
}

// Checks the shortest encoding at each width edge. The low four bits of the tag give the kind and
// the high four the number of payload bytes less one; the payload is big-endian. So Int32 300 is
// 0x13 0x01 0x2C: kind 3, two bytes, 0x012C.
TEST(MsgPack, IntegerEncodings) {
  struct Case {
    int type;
    int64_t value;
    Bytes bytes;
  };
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  // Non-negative values of signed types take the unsigned tag, so Int32 0 starts with 0x03, not
  // 0x07. A negative value uses n bytes only down to -(2^(8n-1) - 1): -127 fits in one byte as
  // 0x81, while -128 moves to two as 0xFF 0x80. The type's full width has no wider form to move
  // to, so it also holds the minimum: Int16 -32768 is 0x80 0x00, while the same value as Int32
  // takes three bytes.
  const Case cases[] = {
      {MsgPack::Int32, -127, {0x07, 0x81}},
      {MsgPack::Int32, -128, {0x17, 0xFF, 0x80}},
      {MsgPack::Int32, 300, {0x13, 0x01, 0x2C}},
      {MsgPack::Int32, 0, {0x03, 0x00}},
      {MsgPack::Int32, -1, {0x07, 0xFF}},
      {MsgPack::Int32, -32767, {0x17, 0x80, 0x01}},
      {MsgPack::Int32, -32768, {0x27, 0xFF, 0x80, 0x00}},
      {MsgPack::Int32, -8388607, {0x27, 0x80, 0x00, 0x01}},
      {MsgPack::Int32, -8388608, {0x37, 0xFF, 0x80, 0x00, 0x00}},
      {MsgPack::Int32, INT32_MIN, {0x37, 0x80, 0x00, 0x00, 0x00}},
      {MsgPack::Int32, INT32_MAX, {0x33, 0x7F, 0xFF, 0xFF, 0xFF}},
      {MsgPack::UInt32, 0xFFFFFF, {0x23, 0xFF, 0xFF, 0xFF}},
      {MsgPack::UInt32, 0x1000000, {0x33, 0x01, 0x00, 0x00, 0x00}},
      {MsgPack::Int64, -2147483648LL, {0x48, 0xFF, 0x80, 0x00, 0x00, 0x00}},
      {MsgPack::Int64, -2147483647LL, {0x38, 0x80, 0x00, 0x00, 0x01}},
      {MsgPack::Int64, -549755813887LL, {0x48, 0x80, 0x00, 0x00, 0x00, 0x01}},
      {MsgPack::Int64, -549755813888LL, {0x58, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00}},
      {MsgPack::Int64, -36028797018963967LL, {0x68, 0x80, 0, 0, 0, 0, 0, 0x01}},
      {MsgPack::Int64, -36028797018963968LL, {0x78, 0xFF, 0x80, 0, 0, 0, 0, 0, 0}},
      {MsgPack::Int64, i64min, {0x78, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {MsgPack::Int64, 5, {0x04, 0x05}},
      {MsgPack::UInt64, 4294967296LL, {0x44, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {MsgPack::UInt64, 0xFFFFFFFFFFLL, {0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {MsgPack::UInt64, 0x10000000000LL, {0x54, 0x01, 0, 0, 0, 0, 0}},
      {MsgPack::UInt64, 0x0100000000000000LL, {0x74, 0x01, 0, 0, 0, 0, 0, 0, 0}},
      {MsgPack::UInt64, -1, {0x74, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {MsgPack::Int16, -128, {0x16, 0xFF, 0x80}},
      {MsgPack::Int16, -127, {0x06, 0x81}},
      {MsgPack::Int16, -32768, {0x16, 0x80, 0x00}},
      {MsgPack::Int16, 200, {0x02, 0xC8}},
      {MsgPack::Int16, 300, {0x12, 0x01, 0x2C}},
      {MsgPack::UInt16, 255, {0x02, 0xFF}},
      {MsgPack::UInt16, 256, {0x12, 0x01, 0x00}},
      {MsgPack::Char, 0x41, {0x01, 0x41}},
      {MsgPack::Char, 0x80, {0x05, 0x80}},
      {MsgPack::Bool, 1, {0x01, 0x01}},
      {MsgPack::Bool, 0x1FF, {0x01, 0xFF}},  // the low 8 bits
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.type) + ":" + std::to_string(c.value);
    EXPECT_EQ(written([&](MsgPack& m) { return packAs(m, c.type, c.value); }), c.bytes) << name;
    // Reads the bytes from the table, not the writer's output, so a mistake shared by writer and
    // reader cannot cancel itself out.
    Reader r(c.bytes);
    int64_t back = 0;
    ASSERT_TRUE(readAs(r.m, c.type, &back)) << name;
    // Bool is the one type here whose stored value can differ from the argument: 0x1FF is written
    // as 0xFF and reads back as 255.
    const int64_t expected = c.type == MsgPack::Bool ? (c.value & 0xFF) : c.value;
    EXPECT_EQ(back, expected) << name;
    EXPECT_TRUE(r.atEnd()) << name;
  }
}

// The typed methods must give the same bytes as pack does for the same type and value. For
// example, writeInt32(-128) yields 0x17 0xFF 0x80, the row the integer table has for Int32 -128.
TEST(MsgPack, DirectWritersMatchTheLists) {
  EXPECT_EQ(written([](MsgPack& m) { return m.writeInt32(-128); }), (Bytes{0x17, 0xFF, 0x80}));
  EXPECT_EQ(written([](MsgPack& m) { return m.writeInt64(-2147483648LL); }),
            (Bytes{0x48, 0xFF, 0x80, 0x00, 0x00, 0x00}));
  EXPECT_EQ(written([](MsgPack& m) { return m.writeUInt64(4294967296ULL); }),
            (Bytes{0x44, 0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(written([](MsgPack& m) { return m.writeChar(0x80); }), (Bytes{0x05, 0x80}));
  EXPECT_EQ(written([](MsgPack& m) { return m.writeUInt16(0xFFFF); }), (Bytes{0x12, 0xFF, 0xFF}));
  EXPECT_EQ(written([](MsgPack& m) { return m.writeInt16(-1); }), (Bytes{0x06, 0xFF}));
}

// Covers items that are not plain integers. Strings and binary are a tag, then a complete UInt32
// item holding the length, then the raw bytes. Float and double payloads are little-endian, unlike
// integers: 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
TEST(MsgPack, OtherEncodings) {
  struct Case {
    const char* name;
    std::function<bool(MsgPack&)> write;
    Bytes bytes;
  };
  const std::string text300(300, 'q');
  // The length 300 is 0x012C and needs two bytes, so its item is 0x13 0x01 0x2C. The characters
  // follow with no terminating zero.
  Bytes string300 = {0x0B, 0x13, 0x01, 0x2C};
  string300.insert(string300.end(), 300, 'q');
  // A null string is written exactly like an empty one, so a reader cannot tell them apart. The
  // double 1e300 does not fit a float and becomes infinity, 0x7F800000.
  const Case cases[] = {
      {"null string", [](MsgPack& m) { return m.pack(MsgPack::String, nullptr, 0); }, {0x0B, 0x03, 0x00}},
      {"null string directly", [](MsgPack& m) { return m.writeString(nullptr); }, {0x0B, 0x03, 0x00}},
      {"empty string", [](MsgPack& m) { return m.writeString(""); }, {0x0B, 0x03, 0x00}},
      {"short string", [](MsgPack& m) { return m.writeString("hi"); }, {0x0B, 0x03, 0x02, 'h', 'i'}},
      {"300-byte string", [&](MsgPack& m) { return m.writeString(text300.c_str()); }, string300},
      {"float 1.0", [](MsgPack& m) { return m.pack(MsgPack::Float, 1.0, 0); }, {0x09, 0x00, 0x00, 0x80, 0x3F}},
      {"float directly", [](MsgPack& m) { return m.writeFloat(-2.5f); }, {0x09, 0x00, 0x00, 0x20, 0xC0}},
      {"float out of range", [](MsgPack& m) { return m.pack(MsgPack::Float, 1e300, 0); },
       {0x09, 0x00, 0x00, 0x80, 0x7F}},
      {"double 1.0", [](MsgPack& m) { return m.pack(MsgPack::Double, 1.0, 0); },
       {0x0A, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"binary", [](MsgPack& m) { const uint8_t d[] = {1, 2}; return m.writeBinary(d, 2); },
       {0x0C, 0x03, 0x02, 0x01, 0x02}},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.write), c.bytes) << c.name;
}

// Fixes which tags each integer reader takes and what value it makes of them, including byte forms
// that the writers do not produce, such as a four-byte Int64 item holding 1.
TEST(MsgPack, ReadersAcceptOnlyTheirTags) {
  struct Case {
    Bytes bytes;
    int type;
    bool accepted;
    int64_t value;
  };
  // Three-byte signed payloads are filled with 0xFF above the top byte whatever their own top bit
  // is: 00 00 01 becomes 0xFF000001, which is -16777215. Payloads of four or eight bytes match a
  // native integer and keep their own sign, so 00 00 00 01 is 1. A width that exceeds the type's
  // is refused even when the value would fit.
  const Case cases[] = {
      // Signed items are refused by wider and by unsigned readers.
      {{0x07, 0x81}, MsgPack::Int64, false, 0},
      {{0x07, 0x81}, MsgPack::UInt32, false, 0},
      {{0x17, 0xFF, 0x80}, MsgPack::Int16, false, 0},
      {{0x06, 0x81}, MsgPack::Int32, false, 0},
      // Unsigned items are read by the signed reader of their width only.
      {{0x03, 0x05}, MsgPack::Int32, true, 5},
      {{0x03, 0x05}, MsgPack::Int64, false, 0},
      {{0x03, 0x05}, MsgPack::UInt64, false, 0},
      {{0x04, 0x05}, MsgPack::Int64, true, 5},
      {{0x02, 0xC8}, MsgPack::Int16, true, 200},
      {{0x02, 0xC8}, MsgPack::UInt32, false, 0},
      {{0x33, 0xFF, 0xFF, 0xFF, 0xFF}, MsgPack::Int32, true, -1},  // zero-extended, then 32 bits
      // The 3-byte (and 5- to 7-byte) signed forms always hold negative values.
      {{0x27, 0x00, 0x00, 0x01}, MsgPack::Int32, true, -16777215},
      {{0x28, 0x00, 0x00, 0x01}, MsgPack::Int64, true, -16777215},
      {{0x68, 0, 0, 0, 0, 0, 0, 1}, MsgPack::Int64, true, -72057594037927935LL},
      {{0x38, 0x00, 0x00, 0x00, 0x01}, MsgPack::Int64, true, 1},
      {{0x78, 0x00, 0, 0, 0, 0, 0, 0, 0x07}, MsgPack::Int64, true, 7},
      // Widths the type cannot have.
      {{0x43, 0, 0, 0, 0, 1}, MsgPack::UInt32, false, 0},
      {{0x47, 0, 0, 0, 0, 1}, MsgPack::Int32, false, 0},
      {{0x22, 0, 0, 1}, MsgPack::UInt16, false, 0},
      {{0x84, 0, 0, 0, 0, 0, 0, 0, 0, 1}, MsgPack::UInt64, false, 0},
      {{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 1}, MsgPack::Int64, false, 0},
      // Char and Bool share the tag 0x01; 0x05 is Char's alone; Bool's tag is exact.
      {{0x01, 0x41}, MsgPack::Char, true, 0x41},
      {{0x01, 0x41}, MsgPack::Bool, true, 0x41},
      {{0x05, 0x80}, MsgPack::Char, true, 0x80},
      {{0x05, 0x80}, MsgPack::Bool, false, 0},
      {{0x11, 0x01}, MsgPack::Bool, false, 0},
      {{0x03, 0x01}, MsgPack::Bool, false, 0},
  };
  for (const Case& c : cases) {
    Reader r(c.bytes);
    int64_t v = 0;
    const bool ok = readAs(r.m, c.type, &v);
    // The tag is converted to int because a uint8_t would be printed as a character.
    EXPECT_EQ(ok, c.accepted) << "tag " << int(c.bytes[0]) << " as " << c.type;
    // The value column means something only for accepted rows; refused rows carry a 0 that is not
    // compared.
    if (ok && c.accepted) {
      EXPECT_EQ(v, c.value) << "tag " << int(c.bytes[0]) << " as " << c.type;
    }
  }
}

// For these kinds the readers look at the low four bits of the tag alone, so 0x39 is still a float
// and 0xFB still a string. The length item inside a string is held to the stricter integer rules.
TEST(MsgPack, FloatingAndTextTagsCheckOnlyTheirType) {
  Reader f({0x39, 0x00, 0x00, 0x80, 0x3F});  // high four bits set
  float x = 0;
  EXPECT_TRUE(f.m.readFloat(&x));
  EXPECT_EQ(x, 1.0f);

  // A float item is not widened: readDouble refuses kind 9 because it wants kind 10.
  Reader d({0x09, 0x00, 0x00, 0x80, 0x3F});
  double y = 0;
  EXPECT_FALSE(d.m.readDouble(&y));

  Reader s({0xFB, 0x03, 0x01, 'z'});
  const char* t = nullptr;
  ASSERT_TRUE(s.m.readString(&t));
  EXPECT_STREQ(t, "z");

  Reader n({0x0B, 0x07, 0x01, 'z'});  // the length must be a UInt32 item
  EXPECT_FALSE(n.m.readString(&t));
}

// Sends one item of each kind through a single record, mixing list calls with direct calls, and
// checks that the reader ends exactly at the last byte.
TEST(MsgPack, MixedListRoundTrips) {
  NV::Buffer buffer;
  {
    MsgPack w(std::make_shared<NV::ByteStreamBuffer>(&buffer, ByteStream::kModeAppend));
    ASSERT_TRUE(w.pack(MsgPack::Int32, int32_t{42}, MsgPack::Bool, 1, MsgPack::UInt16, 0xBEEF,
                       MsgPack::UInt32, uint32_t{0xDEADBEEF}, MsgPack::UInt64,
                       uint64_t{0x123456789ABCDEF0}, MsgPack::Char, 'x', MsgPack::Int16, -300,
                       MsgPack::Int64, int64_t{-5000000000}, MsgPack::Float, 0.5,
                       MsgPack::Double, -1.25e-300, MsgPack::String, "h\xC3\xA9llo",
                       MsgPack::String, "", 0));
    // The explicit length lets the data contain a zero byte. Binary goes through its own call
    // because the Binary type code ends a pack list.
    ASSERT_TRUE(w.writeBinary("\0\1\2", 3));
    ASSERT_TRUE(w.writeInt32(-7));
  }
  Reader r(used(buffer));
  int32_t i32 = 0;
  uint8_t b = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  char c = 0;
  int16_t i16 = 0;
  int64_t i64 = 0;
  float f = 0;
  double d = 0;
  const char* s1 = nullptr;
  const char* s2 = nullptr;
  // Types must be listed in the order they were written, since the stream is read straight
  // through. The list stops before the second string so that the first can be copied out.
  ASSERT_TRUE(r.m.unpack(MsgPack::Int32, &i32, MsgPack::Bool, &b, MsgPack::UInt16, &u16,
                         MsgPack::UInt32, &u32, MsgPack::UInt64, &u64, MsgPack::Char, &c,
                         MsgPack::Int16, &i16, MsgPack::Int64, &i64, MsgPack::Float, &f,
                         MsgPack::Double, &d, MsgPack::String, &s1, 0));
  const std::string first = s1;  // the next string read reuses the scratch
  ASSERT_TRUE(r.m.unpack(MsgPack::String, &s2, 0));
  EXPECT_EQ(i32, 42);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(u16, 0xBEEF);
  EXPECT_EQ(u32, 0xDEADBEEFu);
  EXPECT_EQ(u64, 0x123456789ABCDEF0u);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(i16, -300);
  EXPECT_EQ(i64, -5000000000);
  EXPECT_EQ(f, 0.5f);
  EXPECT_EQ(d, -1.25e-300);
  EXPECT_EQ(first, "h\xC3\xA9llo");
  EXPECT_STREQ(s2, "");
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(r.m.readBinary(&data, &length));
  EXPECT_EQ(Bytes(data, data + length), (Bytes{0, 1, 2}));
  ASSERT_TRUE(r.m.readInt32(&i32));
  EXPECT_EQ(i32, -7);
  EXPECT_TRUE(r.atEnd());
}

// A type code whose low 8 bits are 0, or the Binary code, ends a list with success, and whatever
// follows is ignored. In the second check only the first Int32 is written, so the record is 0x03
// 0x01.
TEST(MsgPack, ListsEndAtZeroAndAtBinary) {
  EXPECT_TRUE(written([](MsgPack& m) { return m.pack(0); }).empty());
  EXPECT_EQ(written([](MsgPack& m) {
              return m.pack(MsgPack::Int32, int32_t{1}, MsgPack::Binary, MsgPack::Int32, int32_t{2}, 0);
            }),
            (Bytes{0x03, 0x01}));
  // The type is the low 8 bits of its int: 0x107 is Int32, 0x100 ends the list.
  EXPECT_EQ(written([](MsgPack& m) {
              return m.pack(0x107, int32_t{1}, 0x100, int32_t{2}, 0);
            }),
            (Bytes{0x03, 0x01}));

  Reader r({0x03, 0x01, 0x03, 0x02});
  // An empty list succeeds and leaves the position at 0, even though items are waiting.
  EXPECT_TRUE(r.m.unpack(0));
  EXPECT_EQ(r.stream->position(), 0u);
  int32_t a = 0;
  // Binary ends the list after one item, so the second item stays unread for the next call.
  EXPECT_TRUE(r.m.unpack(MsgPack::Int32, &a, MsgPack::Binary, 0));
  EXPECT_EQ(a, 1);
  // A null destination checks the item and stores nothing.
  EXPECT_TRUE(r.m.unpack(MsgPack::Int32, nullptr, 0));
  EXPECT_TRUE(r.atEnd());
}

// The second item has the signed tag 0x07, which a UInt32 read refuses. The first destination is
// already filled by then, while the later two keep their initial 99. Callers must not take a
// failed unpack to mean that nothing was stored.
TEST(MsgPack, UnpackStopsAtTheFirstBadItem) {
  Reader r({0x03, 0x01, 0x07, 0x81, 0x03, 0x02});
  uint32_t a = 0, b = 99, c = 99;
  EXPECT_FALSE(r.m.unpack(MsgPack::UInt32, &a, MsgPack::UInt32, &b, MsgPack::UInt32, &c, 0));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 99u);
  EXPECT_EQ(c, 99u);
  // Two bytes for the first item plus the refused tag make 3; the payload byte 0x81 is still
  // unread.
  EXPECT_EQ(r.stream->position(), 3u);  // the refused tag was consumed; nothing is rewound
}

// Every strict prefix of a record is refused by the reader of the whole record.
TEST(MsgPack, TruncatedRecordsFail) {
  NV::Buffer buffer;
  {
    MsgPack w(std::make_shared<NV::ByteStreamBuffer>(&buffer, ByteStream::kModeAppend));
    // Mixes multi-byte integers, single bytes, floating point, text and binary, so the cuts below
    // fall inside tags, length items and payloads alike.
    ASSERT_TRUE(w.pack(MsgPack::Int64, int64_t{-549755813888}, MsgPack::Bool, 1, MsgPack::Char,
                       0x90, MsgPack::Float, 3.0, MsgPack::Double, 4.0, MsgPack::String,
                       "some text", MsgPack::UInt64, uint64_t{1} << 60, 0));
    ASSERT_TRUE(w.writeBinary("xyz", 3));
  }
  const Bytes whole = used(buffer);
  // Scalars get null destinations because only success matters here. The binary item is read
  // separately, and && skips that step once the list has failed.
  auto readAll = [](MsgPack& m) {
    const char* s;
    const uint8_t* data;
    uint32_t length;
    return m.unpack(MsgPack::Int64, nullptr, MsgPack::Bool, nullptr, MsgPack::Char, nullptr,
                    MsgPack::Float, nullptr, MsgPack::Double, nullptr, MsgPack::String, &s,
                    MsgPack::UInt64, nullptr, 0) &&
           m.readBinary(&data, &length);
  };
  {
    // Confirms that the uncut record is accepted; otherwise the refusals below would prove
    // nothing.
    Reader r(whole);
    EXPECT_TRUE(readAll(r.m));
  }
  // Runs from the empty record up to one byte short of the whole, and prints the cut length when a
  // prefix is wrongly accepted.
  for (size_t n = 0; n < whole.size(); ++n) {
    Reader r(Bytes(whole.begin(), whole.begin() + n));
    EXPECT_FALSE(readAll(r.m)) << n;
  }
}

// A read-only memory stream that remembers the largest read asked of it.
class WatchedStream : public NV::ByteStreamBuffer {
public:
  explicit WatchedStream(NV::Buffer* buffer) : ByteStreamBuffer(buffer, kModeRead) {}
  uint32_t largestRead = 0;

protected:
  // Notes the requested count before passing it on, so a request counts even if the stream cannot
  // satisfy it.
  int32_t _read(void* destination, uint32_t count) override {
    largestRead = std::max(largestRead, count);
    return ByteStreamBuffer::_read(destination, count);
  }
};

// Each record claims more data than it holds. The largest claim, 0xFFFFFFFF, is also the one where
// adding 1 in 32 bits would wrap to 0.
TEST(MsgPack, HostileLengthsFail) {
  const Bytes cases[] = {
      {0x0B, 0x33, 0xFF, 0xFF, 0xFF, 0xFE, 'a', 'b'},  // 4 GiB claimed, 2 bytes present
      {0x0B, 0x33, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x0C, 0x33, 0x7F, 0xFF, 0xFF, 0xFF, 1},
      {0x0B, 0x03, 0x03, 'a', 'b'},  // one byte short
      {0x0C, 0x13, 0x01},            // the length item itself is cut
  };
  for (const Bytes& c : cases) {
    NV::Buffer buffer(c.data(), c.size());
    // The test keeps its own shared pointer so that it can inspect largestRead after MsgPack has
    // used the stream.
    auto stream = std::make_shared<WatchedStream>(&buffer);
    MsgPack m(stream);
    const char* s = nullptr;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // Tag 0x0B marks the string cases; the others are binary.
    const bool ok = c[0] == 0x0B ? m.readString(&s) : m.readBinary(&data, &length);
    EXPECT_FALSE(ok) << c.size();
    // A length beyond the record's end is refused before anything is set aside or read for it.
    EXPECT_LE(stream->largestRead, 4u) << c.size();
  }
}

TEST(MsgPack, BinaryItems) {
  // With no stream, both calls report failure instead of dereferencing the null pointer.
  MsgPack nothing(nullptr);
  EXPECT_FALSE(nothing.writeBinary("a", 1));
  EXPECT_FALSE(nothing.readBinary(nullptr, nullptr));

  NV::Buffer buffer;
  MsgPack w(std::make_shared<NV::ByteStreamBuffer>(&buffer, ByteStream::kModeAppend));
  // Null data and zero length are both refused before the tag is written, so the buffer stays
  // empty. This differs from strings, where null is written as an empty item.
  EXPECT_FALSE(w.writeBinary(nullptr, 3));
  EXPECT_FALSE(w.writeBinary("abc", 0));
  EXPECT_TRUE(buffer.empty());
  ASSERT_TRUE(w.writeBinary("abc", 3));
  ASSERT_TRUE(w.writeBinary("de", 2));

  Reader r(used(buffer));
  const uint8_t* data = nullptr;
  uint32_t length = 77;
  // The item is still consumed, which is why the next read returns "de" and not "abc".
  ASSERT_TRUE(r.m.readBinary(&data, nullptr));  // one destination missing: nothing stored
  EXPECT_EQ(data, nullptr);
  ASSERT_TRUE(r.m.readBinary(&data, &length));
  EXPECT_EQ(Bytes(data, data + length), (Bytes{'d', 'e'}));
  // A binary item is not a string, and the reverse.
  Reader s({0x0B, 0x03, 0x01, 'a'});
  EXPECT_FALSE(s.m.readBinary(&data, &length));
}

// A stream that takes at most `room` bytes in all.
class CappedStream : public NV::ByteStreamBuffer {
public:
  CappedStream(NV::Buffer* buffer, uint64_t room) : ByteStreamBuffer(buffer, kModeAppend), room_(room) {}

protected:
  // Accepts as much as still fits and passes only that part to the base stream. With room 4, a
  // 3-byte write leaves 1, and a following 2-byte write then stores one byte. Once the room is
  // used up it returns 0 without calling the base.
  int32_t _write(const void* source, uint32_t count, uint64_t* length) override {
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count, room_));
    room_ -= take;
    return take == 0 ? 0 : ByteStreamBuffer::_write(source, take, length);
  }

private:
  uint64_t room_;
};

// Tries each possible amount of room below the full 11 bytes. With room 5, the Int32 takes 3
// bytes, the string tag 1 and the length item gets only its first byte; pack then fails, so the
// last Int32 adds nothing and 13 01 2C 0B 03 remains.
TEST(MsgPack, WriteFailuresStopThePack) {
  struct Case {
    uint64_t room;
    Bytes left;
  };
  // Items: Int32 300 (one write of 3 bytes), String "abc" (a write each for the tag, the
  // length item and the bytes), Int32 1 (one write of 2 bytes). Bytes a stream took stay.
  const Bytes whole = {0x13, 0x01, 0x2C, 0x0B, 0x03, 0x03, 'a', 'b', 'c', 0x03, 0x01};
  for (uint64_t room = 0; room < whole.size(); ++room) {
    NV::Buffer buffer;
    MsgPack m(std::make_shared<CappedStream>(&buffer, room));
    EXPECT_FALSE(m.pack(MsgPack::Int32, int32_t{300}, MsgPack::String, "abc", MsgPack::Int32,
                        int32_t{1}, 0))
        << room;
    EXPECT_EQ(used(buffer), Bytes(whole.begin(), whole.begin() + room)) << room;
  }
  {
    // Room for exactly 11 bytes is enough, which shows that the failures above come from the
    // missing bytes alone.
    NV::Buffer buffer;
    MsgPack m(std::make_shared<CappedStream>(&buffer, whole.size()));
    EXPECT_TRUE(m.pack(MsgPack::Int32, int32_t{300}, MsgPack::String, "abc", MsgPack::Int32,
                       int32_t{1}, 0));
    EXPECT_EQ(used(buffer), whole);
  }

  // A stream open for reading refuses every write.
  NV::Buffer buffer;
  MsgPack r(std::make_shared<NV::ByteStreamBuffer>(&buffer, ByteStream::kModeRead));
  EXPECT_FALSE(r.writeInt32(1));
  EXPECT_FALSE(r.pack(MsgPack::Double, 1.0, 0));
  EXPECT_TRUE(buffer.empty());
}

// writeInt64s must leave the same bytes as calling writeInt64 for each value in order; batching
// may change only how the bytes reach the stream.
TEST(MsgPack, BatchedInt64sMatchOneByOne) {
  // Every width edge of both signs, repeated past the batch's piece (a few thousand bytes),
  // so that values land on either side of a piece's end.
  const int64_t edges[] = {0, 1, 255, 256, 65535, 65536, (int64_t{1} << 56) - 1, int64_t{1} << 56,
                           std::numeric_limits<int64_t>::max(), -1, -127, -128, -32767, -32768,
                           -(int64_t{1} << 55) + 1, -(int64_t{1} << 55), std::numeric_limits<int64_t>::min()};
  std::vector<int64_t> values;
  // One round holds 17 values and encodes to 82 bytes, so 400 rounds give 6800 values and 32800
  // bytes.
  for (int round = 0; round < 400; ++round) values.insert(values.end(), std::begin(edges), std::end(edges));
  const Bytes oneByOne = written([&](MsgPack& m) {
    return std::all_of(values.begin(), values.end(), [&](int64_t v) { return m.writeInt64(v); });
  });
  EXPECT_EQ(written([&](MsgPack& m) { return m.writeInt64s(values.data(), values.size()); }), oneByOne);
  // An empty batch succeeds and writes nothing, even with a null pointer.
  EXPECT_EQ(written([](MsgPack& m) { return m.writeInt64s(nullptr, 0); }), Bytes{});

  // A stream that stops taking bytes half-way fails the batch; what it took is the start of it.
  NV::Buffer buffer;
  MsgPack capped(std::make_shared<CappedStream>(&buffer, oneByOne.size() / 2));
  EXPECT_FALSE(capped.writeInt64s(values.data(), values.size()));
  // Less than half may have arrived, so the comparison uses the actual size. This check comes
  // first and is fatal because that size is then used as an offset into oneByOne.
  ASSERT_LE(buffer.size(), oneByOne.size() / 2);
  EXPECT_EQ(used(buffer), Bytes(oneByOne.begin(), oneByOne.begin() + static_cast<ptrdiff_t>(buffer.size())));
}

} // namespace
