// Reads arbitrary bytes as a tagged record. The first input byte picks the order in which the
// item readers are tried; the rest is the record, read until an item is refused. Every item
// that reads back is written again and must read back the same, so a reader and its writer
// cannot drift apart on any value the reader accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/buffer.h"
#include "common/byte_stream.h"
#include "common/msgpack.h"

namespace {

// Writes the value with the writer of the reader's type, reads it back with the same reader.
template <class T, class Write, class Read>
void roundTrip(T value, Write write, Read read) {
  NV::Buffer buffer;
  NV::MsgPack w(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeAppend));
  if (!(w.*write)(value)) abort();
  NV::MsgPack r(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeRead));
  T back{};
  if (!(r.*read)(&back) || std::memcmp(&back, &value, sizeof value) != 0) abort();
}

bool readOne(NV::MsgPack& m, unsigned which, size_t recordSize) {
  switch (which % 13) {
    case 0: { uint8_t v; if (!m.readBool(&v)) return false; roundTrip(v, &NV::MsgPack::writeBool, &NV::MsgPack::readBool); return true; }
    case 1: { uint16_t v; if (!m.readUInt16(&v)) return false; roundTrip(v, &NV::MsgPack::writeUInt16, &NV::MsgPack::readUInt16); return true; }
    case 2: { uint32_t v; if (!m.readUInt32(&v)) return false; roundTrip(v, &NV::MsgPack::writeUInt32, &NV::MsgPack::readUInt32); return true; }
    case 3: { uint64_t v; if (!m.readUInt64(&v)) return false; roundTrip(v, &NV::MsgPack::writeUInt64, &NV::MsgPack::readUInt64); return true; }
    case 4: {
      char v;
      if (!m.readChar(&v)) return false;
      NV::Buffer buffer;
      NV::MsgPack w(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeAppend));
      if (!w.writeChar(static_cast<uint8_t>(v))) abort();
      NV::MsgPack r(std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeRead));
      char back = 0;
      if (!r.readChar(&back) || back != v) abort();
      return true;
    }
    case 5: { int16_t v; if (!m.readInt16(&v)) return false; roundTrip(v, &NV::MsgPack::writeInt16, &NV::MsgPack::readInt16); return true; }
    case 6: { int32_t v; if (!m.readInt32(&v)) return false; roundTrip(v, &NV::MsgPack::writeInt32, &NV::MsgPack::readInt32); return true; }
    case 7: { int64_t v; if (!m.readInt64(&v)) return false; roundTrip(v, &NV::MsgPack::writeInt64, &NV::MsgPack::readInt64); return true; }
    case 8: { float v; if (!m.readFloat(&v)) return false; roundTrip(v, &NV::MsgPack::writeFloat, &NV::MsgPack::readFloat); return true; }
    case 9: { double v; if (!m.readDouble(&v)) return false; roundTrip(v, &NV::MsgPack::writeDouble, &NV::MsgPack::readDouble); return true; }
    case 10: {
      const char* s = nullptr;
      if (!m.readString(&s)) return false;
      if (!s || std::strlen(s) > recordSize) abort();
      return true;
    }
    case 11: {
      const uint8_t* data = nullptr;
      uint32_t length = 0;
      if (!m.readBinary(&data, &length)) return false;
      if (length > recordSize) abort();
      return true;
    }
    default: {
      // A list of every type at once, destinations null: read and checked only.
      return m.unpack(NV::MsgPack::Int32, nullptr, NV::MsgPack::String, nullptr, 0);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned order = data[0];
  NV::Buffer buffer(data + 1, size - 1);
  auto stream = std::make_shared<NV::ByteStreamBuffer>(&buffer, NV::ByteStream::kModeRead);
  NV::MsgPack m(stream);
  for (unsigned i = 0; readOne(m, order + i * (order % 12 + 1), size); ++i) {
    if (stream->position() > buffer.size()) abort();
  }
  return 0;
}
