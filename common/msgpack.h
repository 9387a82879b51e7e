#pragma once
// NV::MsgPack: records of self-describing typed items over an NV::ByteStream. This is the
// system's own format, not MessagePack: no MessagePack library reads or writes it.
//
// A record is its items one after another, with no header, count or end marker. Each item is
// a tag byte followed by its payload. The tag's low four bits hold the type code; for integers
// its high four bits hold the payload length minus 1, and the payload is the fewest big-endian
// bytes that hold the value (0x03 0x00 is UInt32 0; 0x13 0x01 0x2C is 300). Negative integers
// use the fewest n bytes of two's complement for which the value is at least
// -(2^(8n-1) - 1), so -127 is 0x07 0x81 and -128 is 0x17 0xFF 0x80. Float and Double payloads
// are IEEE 754, little-endian. String and Binary items carry their byte length as a complete
// UInt32 item, then the bytes.
//
// The engine packs long commands into these records (first item: an Int32 message number);
// the scan store keeps catalog caches in them. Writer and reader agree on the item types in
// order; the tags let the reader check each one. Every operation reports failure as false;
// nothing is logged or thrown. After a failure the record is not usable further: the stream
// stands wherever the failing item left it.
//
// One thread uses an NV::MsgPack and its stream at a time. Text and data returned by string
// and binary reads live in the object's scratch buffers until the next read of the same kind.
#include <cstdarg>
#include <cstdint>
#include <memory>

#include "common/buffer.h"

namespace NV {

class ByteStream;

class MsgPack {
public:
  // Type codes: the low four bits of tags, and the types of pack and unpack lists. In those
  // lists, 0 ends the list, and so does Binary (12) or anything above.
  enum Type : int {
    End = 0,
    Bool = 1,
    UInt16 = 2,
    UInt32 = 3,
    UInt64 = 4,
    Char = 5,
    Int16 = 6,
    Int32 = 7,
    Int64 = 8,
    Float = 9,
    Double = 10,
    String = 11,
    Binary = 12,
  };

  // The stream must be open for writing (to pack) or reading (to unpack).
  explicit MsgPack(std::shared_ptr<ByteStream> stream);

  // pack(type, value, type, value, ..., 0): writes one item per pair. The values as the
  // argument list promotes them: Bool, UInt16, Char and Int16 as int (low 8 or 16 bits taken);
  // UInt32 and Int32 as 32-bit integers; UInt64 and Int64 as 64-bit integers (int64_t or
  // uint64_t, never a plain int); Float and Double as double; String as const char* (null
  // writes an empty string). Each type is taken from the low 8 bits of its int. Stops at the
  // first failed item with false; true when every item was written (an empty list included).
  bool pack(int type, ...);
  bool packV(int type, va_list args);
  // unpack(type, destination, ..., 0): reads and checks one item per pair. Destinations:
  // uint8_t* for Bool (any byte may arrive, so not bool*), char* or uint8_t* for Char,
  // uint16_t*/int16_t*, uint32_t*/int32_t*, uint64_t*/int64_t*, float*, double*, and
  // const char** for String. A null destination reads and checks the item and stores nothing.
  // Stops at the first item that cannot be read or whose tag is not accepted, with false; the
  // stream is not rewound and filled destinations keep their values.
  bool unpack(int type, ...);
  bool unpackV(int type, va_list args);

  // Direct writers: true when the stream took every byte of the item.
  bool writeBool(uint8_t value);
  bool writeChar(uint8_t value);
  bool writeUInt16(uint16_t value);
  bool writeUInt32(uint32_t value);
  bool writeUInt64(uint64_t value);
  bool writeInt16(int16_t value);
  bool writeInt32(int32_t value);
  bool writeInt64(int64_t value);
  // count items, each as writeInt64 writes it, handed to the stream a few thousand bytes at a
  // time rather than one small write per value. False after the first write the stream
  // refused (earlier pieces stay written); true for a count of 0.
  bool writeInt64s(const int64_t* values, size_t count);
  bool writeFloat(float value);
  bool writeDouble(double value);
  // A null pointer writes an empty string.
  bool writeString(const char* text);
  // Refuses (writing nothing) a null pointer or a length of 0.
  bool writeBinary(const void* data, uint32_t length);

  // Direct readers. A signed reader accepts its own signed forms and the unsigned form of the
  // same width; an unsigned reader refuses every signed tag. A null destination checks only.
  bool readBool(uint8_t* value);
  bool readChar(char* value);
  bool readUInt16(uint16_t* value);
  bool readUInt32(uint32_t* value);
  bool readUInt64(uint64_t* value);
  bool readInt16(int16_t* value);
  bool readInt32(int32_t* value);
  bool readInt64(int64_t* value);
  bool readFloat(float* value);
  bool readDouble(double* value);
  // String and Binary items whose length passes the end of the stream are refused before any
  // memory is set aside for them.
  // *text points at a NUL-terminated copy valid until the next string read.
  bool readString(const char** text);
  // The data and its length, stored only when both destinations are given; valid until the
  // next binary read.
  bool readBinary(const uint8_t** data, uint32_t* length);

private:
  // One write of the tag ((n - 1) << 4 | type) and the n low-order bytes of value, big-endian.
  bool writeSized(int type, uint64_t value, unsigned n);
  // Reads n (1 to 8) payload bytes as a big-endian number.
  bool readBigEndian(unsigned n, uint64_t* value);
  bool readTag(uint8_t* tag);
  // Every byte of a payload, in as many stream calls as its size needs.
  bool writeAll(const void* data, uint64_t count);
  bool readAll(void* data, uint64_t count);
  // A length item followed by that many bytes into scratch (plus a NUL when terminate is set).
  bool readCounted(Buffer& scratch, bool terminate, uint32_t* length);

  std::shared_ptr<ByteStream> stream_;
  Buffer stringScratch_;
  Buffer binaryScratch_;
};

} // namespace NV
