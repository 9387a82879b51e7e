#include "common/msgpack.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "common/byte_stream.h"

namespace NV {

namespace {

// The stream's read and write take at most this many bytes per call; longer payloads go in
// pieces.
constexpr uint64_t kPiece = uint64_t{1} << 30;

// The fewest bytes that hold an unsigned value.
unsigned unsignedWidth(uint64_t value) {
  unsigned n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  return n;
}

// The fewest bytes n for a negative value, by the format's bound -(2^(8n-1) - 1), at most the
// type's own width (which holds every value of the type).
unsigned negativeWidth(int64_t value, unsigned widest) {
  for (unsigned n = 1; n < widest; ++n) {
    const int64_t smallest = -((int64_t{1} << (8 * n - 1)) - 1);
    if (value >= smallest) return n;
  }
  return widest;
}

// n payload bytes as a two's complement number of n bytes.
uint64_t signExtended(uint64_t value, unsigned n) {
  if (n < 8 && (value >> (8 * n - 1)) & 1) value |= ~uint64_t{0} << (8 * n);
  return value;
}

// n payload bytes under high bytes of all ones: the forms that always hold a negative value.
uint64_t underOnes(uint64_t value, unsigned n) {
  return n < 8 ? value | (~uint64_t{0} << (8 * n)) : value;
}

// A double outside float's range becomes an infinity, as IEEE narrowing gives, without the
// undefined conversion.
float narrowToFloat(double value) {
  if (value > FLT_MAX) return HUGE_VALF;
  if (value < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(value);
}

unsigned tagType(uint8_t tag) { return tag & 0x0F; }
unsigned tagWidth(uint8_t tag) { return (tag >> 4) + 1; }

} // namespace

MsgPack::MsgPack(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

// ---- Lists ----

bool MsgPack::pack(int type, ...) {
  va_list args;
  va_start(args, type);
  const bool ok = packV(type, args);
  va_end(args);
  return ok;
}

bool MsgPack::packV(int type, va_list args) {
  va_list list;
  va_copy(list, args);
  bool ok = true;
  for (int t = type & 0xFF; ok && t >= Bool && t <= String; t = va_arg(list, int) & 0xFF) {
    switch (t) {
      case Bool: ok = writeBool(static_cast<uint8_t>(va_arg(list, int))); break;
      case UInt16: ok = writeUInt16(static_cast<uint16_t>(va_arg(list, int))); break;
      case UInt32: ok = writeUInt32(va_arg(list, uint32_t)); break;
      case UInt64: ok = writeUInt64(va_arg(list, uint64_t)); break;
      case Char: ok = writeChar(static_cast<uint8_t>(va_arg(list, int))); break;
      case Int16: ok = writeInt16(static_cast<int16_t>(va_arg(list, int))); break;
      case Int32: ok = writeInt32(va_arg(list, int32_t)); break;
      case Int64: ok = writeInt64(va_arg(list, int64_t)); break;
      case Float: ok = writeFloat(narrowToFloat(va_arg(list, double))); break;
      case Double: ok = writeDouble(va_arg(list, double)); break;
      case String: ok = writeString(va_arg(list, const char*)); break;
    }
  }
  va_end(list);
  return ok;
}

bool MsgPack::unpack(int type, ...) {
  va_list args;
  va_start(args, type);
  const bool ok = unpackV(type, args);
  va_end(args);
  return ok;
}

bool MsgPack::unpackV(int type, va_list args) {
  va_list list;
  va_copy(list, args);
  bool ok = true;
  for (int t = type & 0xFF; ok && t >= Bool && t <= String; t = va_arg(list, int) & 0xFF) {
    switch (t) {
      case Bool: ok = readBool(static_cast<uint8_t*>(va_arg(list, void*))); break;
      case UInt16: ok = readUInt16(va_arg(list, uint16_t*)); break;
      case UInt32: ok = readUInt32(va_arg(list, uint32_t*)); break;
      case UInt64: ok = readUInt64(va_arg(list, uint64_t*)); break;
      case Char: ok = readChar(static_cast<char*>(va_arg(list, void*))); break;
      case Int16: ok = readInt16(va_arg(list, int16_t*)); break;
      case Int32: ok = readInt32(va_arg(list, int32_t*)); break;
      case Int64: ok = readInt64(va_arg(list, int64_t*)); break;
      case Float: ok = readFloat(va_arg(list, float*)); break;
      case Double: ok = readDouble(va_arg(list, double*)); break;
      case String: ok = readString(va_arg(list, const char**)); break;
    }
  }
  va_end(list);
  return ok;
}

// ---- Writers ----

bool MsgPack::writeAll(const void* data, uint64_t count) {
  if (!stream_) return false;
  auto* p = static_cast<const uint8_t*>(data);
  while (count > 0) {
    const uint32_t piece = static_cast<uint32_t>(count < kPiece ? count : kPiece);
    if (stream_->write(p, piece) != static_cast<int32_t>(piece)) return false;
    p += piece;
    count -= piece;
  }
  return true;
}

bool MsgPack::writeSized(int type, uint64_t value, unsigned n) {
  uint8_t item[9];
  item[0] = static_cast<uint8_t>(((n - 1) << 4) | (type & 0x0F));
  for (unsigned i = 0; i < n; ++i) item[1 + i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
  return writeAll(item, n + 1);
}

bool MsgPack::writeBool(uint8_t value) { return writeSized(Bool, value, 1); }

// A character with its top bit clear is written with the Bool tag; readers of Char accept both.
bool MsgPack::writeChar(uint8_t value) { return writeSized(value & 0x80 ? Char : Bool, value, 1); }

bool MsgPack::writeUInt16(uint16_t value) { return writeSized(UInt16, value, unsignedWidth(value)); }

bool MsgPack::writeUInt32(uint32_t value) { return writeSized(UInt32, value, unsignedWidth(value)); }

bool MsgPack::writeUInt64(uint64_t value) { return writeSized(UInt64, value, unsignedWidth(value)); }

bool MsgPack::writeInt16(int16_t value) {
  if (value >= 0) return writeUInt16(static_cast<uint16_t>(value));
  return writeSized(Int16, static_cast<uint64_t>(int64_t{value}), negativeWidth(value, 2));
}

bool MsgPack::writeInt32(int32_t value) {
  if (value >= 0) return writeUInt32(static_cast<uint32_t>(value));
  return writeSized(Int32, static_cast<uint64_t>(int64_t{value}), negativeWidth(value, 4));
}

bool MsgPack::writeInt64(int64_t value) {
  if (value >= 0) return writeUInt64(static_cast<uint64_t>(value));
  return writeSized(Int64, static_cast<uint64_t>(value), negativeWidth(value, 8));
}

bool MsgPack::writeInt64s(const int64_t* values, size_t count) {
  if (count == 0) return true;
  if (!values) return false;
  // Every value is encoded as writeSized would (tag, then the value's low n bytes, highest
  // first) into a local piece.
  uint8_t piece[4096];
  size_t used = 0;
  for (size_t k = 0; k < count; ++k) {
    if (used > sizeof piece - 9) {
      if (!writeAll(piece, used)) return false;
      used = 0;
    }
    const int64_t value = values[k];
    const int type = value >= 0 ? UInt64 : Int64;
    const unsigned n =
        value >= 0 ? unsignedWidth(static_cast<uint64_t>(value)) : negativeWidth(value, 8);
    const uint64_t bits = static_cast<uint64_t>(value);
    piece[used++] = static_cast<uint8_t>(((n - 1) << 4) | (type & 0x0F));
    for (unsigned i = 0; i < n; ++i) piece[used++] = static_cast<uint8_t>(bits >> (8 * (n - 1 - i)));
  }
  return writeAll(piece, used);
}

bool MsgPack::writeFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint8_t payload[4];
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<uint8_t>(bits >> (8 * i));
  const uint8_t tag = Float;
  return writeAll(&tag, 1) && writeAll(payload, sizeof payload);
}

bool MsgPack::writeDouble(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint8_t payload[8];
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(bits >> (8 * i));
  const uint8_t tag = Double;
  return writeAll(&tag, 1) && writeAll(payload, sizeof payload);
}

bool MsgPack::writeString(const char* text) {
  const size_t length = text ? std::strlen(text) : 0;
  if (length > UINT32_MAX) return false;  // the length item has 32 bits
  const uint8_t tag = String;
  if (!writeAll(&tag, 1) || !writeUInt32(static_cast<uint32_t>(length))) return false;
  return length == 0 || writeAll(text, length);
}

bool MsgPack::writeBinary(const void* data, uint32_t length) {
  if (!data || length == 0) return false;
  const uint8_t tag = Binary;
  return writeAll(&tag, 1) && writeUInt32(length) && writeAll(data, length);
}

// ---- Readers ----

bool MsgPack::readAll(void* data, uint64_t count) {
  if (!stream_) return false;
  auto* p = static_cast<uint8_t*>(data);
  while (count > 0) {
    const uint32_t piece = static_cast<uint32_t>(count < kPiece ? count : kPiece);
    if (stream_->read(p, piece) != static_cast<int32_t>(piece)) return false;
    p += piece;
    count -= piece;
  }
  return true;
}

bool MsgPack::readTag(uint8_t* tag) { return readAll(tag, 1); }

bool MsgPack::readBigEndian(unsigned n, uint64_t* value) {
  uint8_t payload[8];
  if (n < 1 || n > 8 || !readAll(payload, n)) return false;
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | payload[i];
  *value = v;
  return true;
}

bool MsgPack::readBool(uint8_t* value) {
  uint8_t item[2];
  if (!readAll(item, 2) || item[0] != Bool) return false;
  if (value) *value = item[1];
  return true;
}

bool MsgPack::readChar(char* value) {
  uint8_t item[2];
  if (!readAll(item, 2) || (item[0] != Char && item[0] != Bool)) return false;
  if (value) *value = static_cast<char>(item[1]);
  return true;
}

bool MsgPack::readUInt16(uint16_t* value) {
  uint8_t tag;
  uint64_t v;
  if (!readTag(&tag) || tagType(tag) != UInt16 || tagWidth(tag) > 2) return false;
  if (!readBigEndian(tagWidth(tag), &v)) return false;
  if (value) *value = static_cast<uint16_t>(v);
  return true;
}

bool MsgPack::readInt16(int16_t* value) {
  uint8_t tag;
  uint64_t v;
  if (!readTag(&tag)) return false;
  const unsigned n = tagWidth(tag);
  if ((tagType(tag) != Int16 && tagType(tag) != UInt16) || n > 2) return false;
  if (!readBigEndian(n, &v)) return false;
  if (tagType(tag) == Int16) v = signExtended(v, n);
  if (value) *value = static_cast<int16_t>(static_cast<uint16_t>(v));
  return true;
}

bool MsgPack::readUInt32(uint32_t* value) {
  uint8_t tag;
  uint64_t v;
  if (!readTag(&tag) || tagType(tag) != UInt32 || tagWidth(tag) > 4) return false;
  if (!readBigEndian(tagWidth(tag), &v)) return false;
  if (value) *value = static_cast<uint32_t>(v);
  return true;
}

bool MsgPack::readInt32(int32_t* value) {
  uint8_t tag;
  uint64_t v;
  if (!readTag(&tag)) return false;
  const unsigned n = tagWidth(tag);
  if ((tagType(tag) != Int32 && tagType(tag) != UInt32) || n > 4) return false;
  if (!readBigEndian(n, &v)) return false;
  if (tagType(tag) == Int32) v = n == 3 ? underOnes(v, n) : signExtended(v, n);
  if (value) *value = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

bool MsgPack::readUInt64(uint64_t* value) {
  uint8_t tag;
  uint64_t v;
  if (!readTag(&tag) || tagType(tag) != UInt64 || tagWidth(tag) > 8) return false;
  if (!readBigEndian(tagWidth(tag), &v)) return false;
  if (value) *value = v;
  return true;
}

bool MsgPack::readInt64(int64_t* value) {
  uint8_t tag;
  uint64_t v;
  if (!readTag(&tag)) return false;
  const unsigned n = tagWidth(tag);
  if ((tagType(tag) != Int64 && tagType(tag) != UInt64) || n > 8) return false;
  if (!readBigEndian(n, &v)) return false;
  if (tagType(tag) == Int64) {
    // The 1-, 2- and 4-byte forms are plain two's complement; the others hold only values
    // below the next narrower form's range, always negative.
    v = (n == 1 || n == 2 || n == 4) ? signExtended(v, n) : underOnes(v, n);
  }
  if (value) *value = static_cast<int64_t>(v);
  return true;
}

bool MsgPack::readFloat(float* value) {
  uint8_t tag;
  uint64_t bits = 0;
  uint8_t payload[4];
  if (!readTag(&tag) || tagType(tag) != Float || !readAll(payload, 4)) return false;
  for (int i = 3; i >= 0; --i) bits = bits << 8 | payload[i];
  if (value) {
    const uint32_t narrow = static_cast<uint32_t>(bits);
    std::memcpy(value, &narrow, sizeof narrow);
  }
  return true;
}

bool MsgPack::readDouble(double* value) {
  uint8_t tag;
  uint64_t bits = 0;
  uint8_t payload[8];
  if (!readTag(&tag) || tagType(tag) != Double || !readAll(payload, 8)) return false;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | payload[i];
  if (value) std::memcpy(value, &bits, sizeof bits);
  return true;
}

bool MsgPack::readCounted(Buffer& scratch, bool terminate, uint32_t* length) {
  uint32_t n;
  if (!readUInt32(&n)) return false;
  // The length comes from the record: one beyond what the stream still holds cannot be
  // satisfied, so it is refused before any memory is set aside for it.
  const uint64_t total = stream_->length();
  const uint64_t at = stream_->position();
  if (at > total || n > total - at) return false;
  const size_t size = static_cast<size_t>(n) + (terminate ? 1 : 0);
  try {
    scratch.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (size > 0) std::memset(scratch.data(), 0, size);
  if (n > 0 && !readAll(scratch.data(), n)) return false;
  *length = n;
  return true;
}

bool MsgPack::readString(const char** text) {
  uint8_t tag;
  uint32_t n;
  if (!readTag(&tag) || tagType(tag) != String || !readCounted(stringScratch_, true, &n))
    return false;
  if (text) *text = reinterpret_cast<const char*>(stringScratch_.data());
  return true;
}

bool MsgPack::readBinary(const uint8_t** data, uint32_t* length) {
  uint8_t tag;
  uint32_t n;
  if (!readTag(&tag) || tagType(tag) != Binary || !readCounted(binaryScratch_, false, &n))
    return false;
  if (data && length) {
    *data = binaryScratch_.data();
    *length = n;
  }
  return true;
}

} // namespace NV
