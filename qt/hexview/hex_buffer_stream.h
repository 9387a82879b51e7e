#pragma once
// A read-only stream that owns its bytes, for a hex view over data already in memory (the
// advanced window's preview): the view's reader thread may read it after the caller has
// moved on, so the bytes cannot belong to the caller.
#include <memory>

#include "common/buffer.h"
#include "common/byte_stream.h"

namespace hexview_detail {
struct OwnedBuffer {
  NV::Buffer buffer;
};
} // namespace hexview_detail

class HexBufferStream : private hexview_detail::OwnedBuffer, public NV::ByteStreamBuffer {
public:
  explicit HexBufferStream(NV::Buffer bytes)
      : OwnedBuffer{std::move(bytes)}, NV::ByteStreamBuffer(&buffer, kModeRead) {}
};
