// Decodes arbitrary bytes as an LZVN stream and as every form of transparently compressed
// data (attributes and resource forks of zlib, LZVN and raw types), and runs the
// plausibility tests over them. The first input byte chooses the output room. Decoders
// must stay inside their buffers (guard bytes after the room must survive) and report
// cursors inside them. The resource forks are also decoded in pieces from a reader that
// fails a sector's worth of them (where the first byte says): the pieces stay within their
// bound and the room, and the ranges named unreadable lie in order inside what was handed on.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "backend/codecs/decmpfs.h"
#include "backend/codecs/lzvn.h"

namespace {

constexpr size_t kGuard = 64;

void checkGuard(const std::vector<uint8_t>& out, size_t room) {
  for (size_t i = room; i < out.size(); ++i) {
    if (out[i] != 0xA5) abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0xFFFFFFFFu) return 0;
  const size_t room = static_cast<size_t>(data[0]) * 257;  // 0 to 65,535 bytes
  const uint8_t* input = data + 1;
  const size_t length = size - 1;
  std::vector<uint8_t> out(room + kGuard, 0xA5);

  LzvnStream stream;
  stream.src = input;
  stream.srcEnd = input + length;
  stream.dst = stream.dstBegin = out.data();
  stream.dstEnd = out.data() + room;
  const LzvnStatus status = lzvn_decode(&stream);
  if (status > LZVN_INVALID || stream.src < input || stream.src > input + length ||
      stream.dst < out.data() || stream.dst > out.data() + room) {
    abort();
  }
  checkGuard(out, room);

  using Decoder = bool (*)(const uint8_t*, uint32_t, uint8_t**, uint8_t*);
  const Decoder decoders[] = {decmpfs_zlib_xattr_decode, decmpfs_zlib_rsrc_decode, decmpfs_lzvn_xattr_decode,
                              decmpfs_lzvn_rsrc_decode, decmpfs_raw_xattr_decode};
  for (const Decoder decode : decoders) {
    std::fill(out.begin(), out.end(), 0xA5);
    uint8_t* cursor = out.data();
    decode(input, static_cast<uint32_t>(length), &cursor, out.data() + room);
    if (cursor < out.data() || cursor > out.data() + room) abort();
    checkGuard(out, room);
  }

  const uint64_t badFrom = length * data[0] / 256, badTo = badFrom + 512;
  const DecmpfsReader read = [&](uint64_t offset, uint8_t* buffer, uint32_t n) -> uint32_t {
    if (offset >= length) return 0;
    uint64_t k = n < length - offset ? n : length - offset;
    if (offset < badTo && offset + k > badFrom) k = offset < badFrom ? badFrom - offset : 0;
    std::copy_n(input + offset, k, buffer);
    return static_cast<uint32_t>(k);
  };
  for (const uint32_t type : {4u, 8u}) {
    uint64_t handed = 0;
    const DecmpfsSink sink = [&](const uint8_t*, uint32_t n) {
      if (n == 0 || n > kDecmpfsPiece) abort();
      handed += n;
      return true;
    };
    const DecmpfsStreamResult r = decmpfs_rsrc_stream(type, length, room, read, sink);
    if (r.produced != handed || handed > room) abort();
    uint64_t previous = 0;
    for (const DecmpfsRange& u : r.unreadable) {
      if (u.first < previous || u.end <= u.first || u.end > handed) abort();
      previous = u.end;
    }
    if (!r.unreadable.empty() && r.whole) abort();
  }

  const uint32_t available = static_cast<uint32_t>(length < 1024 ? length : 1024);
  for (const uint32_t type : {3u, 4u, 7u, 8u, 9u}) {
    decmpfs_check(type, input, length, available);
    decmpfs_check(type, input, length + 1000, available);  // the object goes on beyond the buffer
  }
  return 0;
}
