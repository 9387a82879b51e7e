#include "backend/codecs/decmpfs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "backend/codecs/lzvn.h"
#include "common/byte_order.h"

namespace {

// First byte of a stored chunk: the rest of the chunk is the data.
constexpr uint8_t kZlibStored = 0xFF;
constexpr uint8_t kLzvnStored = 0x06;
// First byte of a valid zlib stream (deflate, 32 KiB window).
constexpr uint8_t kZlibStream = 0x78;
// Marker byte before the file's bytes in a type-9 attribute.
constexpr uint8_t kRawMarker = 0xCC;

bool zlibFirstByte(uint8_t b) { return b == kZlibStream || b == kZlibStored; }

size_t room(uint8_t* const* cursor, const uint8_t* end) {
  return *cursor < end ? static_cast<size_t>(end - *cursor) : 0;
}

// Copies a stored chunk's data (after its first byte): true when all of it fitted.
bool copyStored(const uint8_t* chunk, uint32_t size, uint8_t** cursor, uint8_t* end) {
  const size_t n = std::min<size_t>(size - 1, room(cursor, end));
  if (n != 0) std::memcpy(*cursor, chunk + 1, n);
  *cursor += n;
  return n == size - 1;
}

// The zlib resource fork: D (big-endian) at 0, then at D the resource length (big-endian),
// the block count n and n entries {offset from D + 4, length} (little-endian). The blocks
// must follow the table without gaps: resource length = 4 + 8n + the sum of the lengths.
struct ZlibFork {
  uint64_t dataOffset = 0;  // D
  uint32_t resourceLength = 0;
  uint32_t blocks = 0;
};

bool sumMatches(const ZlibFork& fork, uint64_t sum) {
  return sum <= 0xFFFFFFFFu && fork.resourceLength == 4 + 8 * static_cast<uint64_t>(fork.blocks) + sum;
}

} // namespace

// ---- Plausibility tests ----

bool decmpfs_zlib_xattr_check(const uint8_t* data, uint64_t total, uint32_t available) {
  if (total == 0) return false;
  if (available == 0) return true;
  return zlibFirstByte(data[0]);
}

bool decmpfs_lzvn_xattr_check(const uint8_t* data, uint64_t total, uint32_t available) {
  if (total == 0) return false;
  if (available == 0) return true;
  return lzvn_opcode_valid(data[0]);
}

bool decmpfs_raw_xattr_check(const uint8_t* data, uint64_t total, uint32_t available) {
  if (total == 0) return false;
  if (available == 0) return true;
  return data[0] == kRawMarker;
}

bool decmpfs_zlib_rsrc_check(const uint8_t* data, uint64_t total, uint32_t available) {
  if (total < 4) return false;
  if (available < 4) return true;
  ZlibFork fork;
  fork.dataOffset = read_be32(data);
  const uint64_t tableStart = fork.dataOffset + 8;
  if (tableStart > 0xFFFFFFFFu || tableStart > total) return false;
  if (tableStart > available) return true;
  fork.resourceLength = read_be32(data + fork.dataOffset);
  fork.blocks = read_le32(data + fork.dataOffset + 4);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < fork.blocks; ++i) {
    const uint64_t entryEnd = fork.dataOffset + 16 + 8 * i;
    if (entryEnd > total) return false;
    if (entryEnd > available) return true;
    const uint64_t blockStart = fork.dataOffset + 4 + read_le32(data + entryEnd - 8);
    const uint32_t length = read_le32(data + entryEnd - 4);
    if (blockStart + length > total) return false;
    if (blockStart < available) {
      if (length == 0 || !zlibFirstByte(data[blockStart])) return false;
    }
    sum += length;
  }
  return sumMatches(fork, sum);
}

bool decmpfs_lzvn_rsrc_check(const uint8_t* data, uint64_t total, uint32_t available) {
  if (total <= 7) return false;
  if (available < 8) return true;
  // A table of chunk offsets; the first is the table's own size.
  const uint32_t tableSize = read_le32(data);
  if (tableSize < 8 || tableSize % 4 != 0 || tableSize > total) return false;
  uint64_t previous = tableSize;
  for (uint64_t entry = 4; entry < tableSize; entry += 4) {
    if (entry + 4 > available) return true;
    const uint32_t offset = read_le32(data + entry);
    if (offset < previous || offset > total) return false;
    if (previous < available) {
      if (offset == previous || !lzvn_opcode_valid(data[previous])) return false;
    }
    previous = offset;
  }
  return previous == total;
}

bool decmpfs_check(uint32_t type, const uint8_t* data, uint64_t total, uint32_t available) {
  switch (type) {
    case DECMPFS_TYPE_ZLIB_XATTR: return decmpfs_zlib_xattr_check(data, total, available);
    case DECMPFS_TYPE_ZLIB_RSRC: return decmpfs_zlib_rsrc_check(data, total, available);
    case DECMPFS_TYPE_LZVN_XATTR: return decmpfs_lzvn_xattr_check(data, total, available);
    case DECMPFS_TYPE_LZVN_RSRC: return decmpfs_lzvn_rsrc_check(data, total, available);
    case DECMPFS_TYPE_RAW_XATTR: return decmpfs_raw_xattr_check(data, total, available);
    default: return true;
  }
}

// ---- Decoders ----

bool decmpfs_zlib_chunk_decode(const uint8_t* chunk, uint32_t size, uint8_t** cursor,
                               uint8_t* end) {
  if (size == 0) return false;
  if (chunk[0] == kZlibStored) return copyStored(chunk, size, cursor, end);

  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (inflateInit(&stream) != Z_OK) return false;
  const size_t space = std::min<size_t>(room(cursor, end), 0xFFFFFFFFu);
  stream.next_in = const_cast<Bytef*>(chunk);
  stream.avail_in = size;
  stream.next_out = *cursor;
  stream.avail_out = static_cast<uInt>(space);
  const int rc = inflate(&stream, Z_SYNC_FLUSH);
  *cursor += space - stream.avail_out;
  const bool consumed = stream.avail_in == 0;
  const bool ended = inflateEnd(&stream) == Z_OK;
  return (rc == Z_OK || rc == Z_STREAM_END) && ended && consumed;
}

void decmpfs_lzvn_decode(const uint8_t** source, const uint8_t* sourceEnd, uint8_t** cursor,
                         uint8_t* end) {
  LzvnStream stream;
  stream.src = *source;
  stream.srcEnd = sourceEnd;
  stream.dst = *cursor;
  stream.dstBegin = *cursor;
  stream.dstEnd = *cursor < end ? end : *cursor;
  lzvn_decode(&stream);
  *source = stream.src;
  *cursor = stream.dst;
}

bool decmpfs_lzvn_chunk_decode(const uint8_t* chunk, uint32_t size, uint8_t** cursor,
                               uint8_t* end) {
  if (size == 0) return false;
  if (chunk[0] == kLzvnStored) return copyStored(chunk, size, cursor, end);
  const uint8_t* source = chunk;
  decmpfs_lzvn_decode(&source, chunk + size, cursor, end);
  return true;
}

bool decmpfs_zlib_xattr_decode(const uint8_t* input, uint32_t length, uint8_t** cursor,
                               uint8_t* end) {
  if (length < kDecmpfsHeaderSize) return false;
  return decmpfs_zlib_chunk_decode(input + kDecmpfsHeaderSize, length - kDecmpfsHeaderSize,
                                   cursor, end);
}

bool decmpfs_lzvn_xattr_decode(const uint8_t* input, uint32_t length, uint8_t** cursor,
                               uint8_t* end) {
  if (length < kDecmpfsHeaderSize) return false;
  return decmpfs_lzvn_chunk_decode(input + kDecmpfsHeaderSize, length - kDecmpfsHeaderSize,
                                   cursor, end);
}

bool decmpfs_raw_xattr_decode(const uint8_t* input, uint32_t length, uint8_t** cursor,
                              uint8_t* end) {
  // The marker is byte 16, so an attribute of only the header has none to test.
  if (length <= kDecmpfsHeaderSize || input[kDecmpfsHeaderSize] != kRawMarker) return false;
  return copyStored(input + kDecmpfsHeaderSize, length - kDecmpfsHeaderSize, cursor, end);
}

// ---- Decoding a resource fork in pieces ----

namespace {

// Hands decoded bytes to the sink up to the file's size, a piece at a time.
struct Output {
  const DecmpfsSink& sink;
  uint64_t limit;
  uint64_t produced = 0;
  bool refused = false;

  // True when all n bytes went; false when the size ran out first or the sink refused.
  bool put(const uint8_t* data, uint64_t n) {
    while (n > 0) {
      if (produced >= limit) return false;
      const auto k = static_cast<uint32_t>(std::min<uint64_t>({n, limit - produced, kDecmpfsPiece}));
      if (!sink(data, k)) {
        refused = true;
        return false;
      }
      produced += k;
      data += k;
      n -= k;
    }
    return true;
  }
};

bool readAll(const DecmpfsReader& read, uint64_t offset, uint8_t* buffer, uint32_t n) {
  return n == 0 || read(offset, buffer, n) == n;
}

// A table of fixed-size entries at [start, end) of the fork, read a window at a time.
class Table {
 public:
  Table(const DecmpfsReader& read, uint64_t end) : read_(read), end_(end) {}
  // The n (at most 8) bytes at offset: false past the fork's end or where it cannot be read.
  bool get(uint64_t offset, uint8_t* out, uint32_t n) {
    if (offset > end_ || n > end_ - offset) return false;
    if (offset < at_ || offset + n > at_ + held_) {
      at_ = offset;
      held_ = static_cast<uint32_t>(std::min<uint64_t>(kDecmpfsPiece, end_ - offset));
      window_.resize(kDecmpfsPiece);
      if (!readAll(read_, at_, window_.data(), held_)) {
        held_ = 0;
        return false;
      }
    }
    std::memcpy(out, window_.data() + (offset - at_), n);
    return true;
  }

 private:
  const DecmpfsReader& read_;
  uint64_t end_;
  uint64_t at_ = 0;
  uint32_t held_ = 0;
  std::vector<uint8_t> window_;
};

// One zlib chunk at [offset, offset + size) of the fork, inflated a piece at a time: true as
// for decmpfs_zlib_chunk_decode.
bool zlibChunk(const DecmpfsReader& read, uint64_t offset, uint64_t size, Output& out, std::vector<uint8_t>& in,
               std::vector<uint8_t>& buffer) {
  if (size == 0) return false;
  uint8_t first = 0;
  if (!readAll(read, offset, &first, 1)) return false;
  if (first == kZlibStored) {
    for (uint64_t at = 1; at < size;) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(size - at, in.size()));
      if (!readAll(read, offset + at, in.data(), n) || !out.put(in.data(), n)) return false;
      at += n;
    }
    return true;
  }
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (inflateInit(&stream) != Z_OK) return false;
  uint64_t fed = 0;
  bool ok = true;
  int rc = Z_OK;
  for (;;) {
    if (stream.avail_in == 0 && fed < size) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(size - fed, in.size()));
      if (!readAll(read, offset + fed, in.data(), n)) {
        ok = false;
        break;
      }
      stream.next_in = in.data();
      stream.avail_in = n;
      fed += n;
    }
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&stream, Z_SYNC_FLUSH);
    const size_t made = buffer.size() - stream.avail_out;
    if (made != 0 && !out.put(buffer.data(), made)) {
      ok = false;
      break;
    }
    if (rc == Z_STREAM_END) break;
    // No progress without more input: the chunk is used up (a stream cut short decodes as far
    // as it goes, as one call over the whole chunk would).
    if (rc == Z_BUF_ERROR && stream.avail_in == 0 && fed >= size) {
      rc = Z_OK;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  const bool consumed = stream.avail_in == 0 && fed >= size;
  const bool ended = inflateEnd(&stream) == Z_OK;
  return ok && (rc == Z_OK || rc == Z_STREAM_END) && ended && consumed;
}

// One LZVN chunk at [offset, offset + size), decoded whole into a window of its own.
bool lzvnChunk(const DecmpfsReader& read, uint64_t offset, uint64_t size, Output& out, std::vector<uint8_t>& in,
               std::vector<uint8_t>& window) {
  if (size == 0 || size > kDecmpfsLzvnChunkMax) return false;
  in.resize(std::max<size_t>(in.size(), static_cast<size_t>(size)));
  if (!readAll(read, offset, in.data(), static_cast<uint32_t>(size))) return false;
  if (in[0] == kLzvnStored) return out.put(in.data() + 1, size - 1);
  const uint64_t room = std::min<uint64_t>(out.limit - out.produced, kDecmpfsLzvnChunkMax);
  window.resize(std::max<size_t>(window.size(), static_cast<size_t>(room)));
  const uint8_t* source = in.data();
  uint8_t* cursor = window.data();
  decmpfs_lzvn_decode(&source, in.data() + size, &cursor, window.data() + room);
  const auto made = static_cast<uint64_t>(cursor - window.data());
  // A chunk that fills the whole window may decode to more than a chunk holds.
  if (made == kDecmpfsLzvnChunkMax && out.limit - out.produced > made) return false;
  return out.put(window.data(), made);
}

bool zlibFork(const DecmpfsReader& read, uint64_t length, Output& out) {
  if (length < 4) return false;
  uint8_t head[8];
  if (!readAll(read, 0, head, 4)) return false;
  const uint64_t dataOffset = read_be32(head);
  if (dataOffset + 8 > length || !readAll(read, dataOffset, head, 8)) return false;
  ZlibFork fork;
  fork.dataOffset = dataOffset;
  fork.resourceLength = read_be32(head);
  fork.blocks = read_le32(head + 4);
  Table table(read, length);
  std::vector<uint8_t> in(kDecmpfsPiece), buffer(kDecmpfsPiece);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < fork.blocks; ++i) {
    const uint64_t entryEnd = fork.dataOffset + 16 + 8 * i;
    uint8_t entry[8];
    if (entryEnd > length || !table.get(entryEnd - 8, entry, 8)) return false;
    const uint64_t blockStart = fork.dataOffset + 4 + read_le32(entry);
    const uint32_t blockLength = read_le32(entry + 4);
    if (blockStart + blockLength > length) return false;
    if (!zlibChunk(read, blockStart, blockLength, out, in, buffer)) return false;
    sum += blockLength;
  }
  return sumMatches(fork, sum);
}

bool lzvnFork(const DecmpfsReader& read, uint64_t length, Output& out) {
  if (length <= 7 || length > 0xFFFFFFFFu) return false;
  Table table(read, length);
  uint8_t word[4];
  if (!table.get(0, word, 4)) return false;
  const uint32_t tableSize = read_le32(word);
  if (tableSize < 8 || tableSize % 4 != 0 || tableSize > length) return false;
  std::vector<uint8_t> in, window;
  uint64_t previous = tableSize;
  for (uint64_t entry = 4; entry < tableSize; entry += 4) {
    if (!table.get(entry, word, 4)) return false;
    const uint32_t offset = read_le32(word);
    if (offset < previous || offset > length) return false;
    if (!lzvnChunk(read, previous, offset - previous, out, in, window)) return false;
    previous = offset;
  }
  return previous == length;
}

}  // namespace

DecmpfsStreamResult decmpfs_rsrc_stream(uint32_t type, uint64_t length, uint64_t size, const DecmpfsReader& read,
                                        const DecmpfsSink& sink) {
  Output out{sink, size};
  bool whole = false;
  if (type == DECMPFS_TYPE_ZLIB_RSRC) whole = zlibFork(read, length, out);
  else if (type == DECMPFS_TYPE_LZVN_RSRC) whole = lzvnFork(read, length, out);
  return {out.produced, whole && !out.refused, out.refused};
}

namespace {

// The whole-fork decoders: the fork in memory, the output from the cursor to end.
bool decodeInMemory(uint32_t type, const uint8_t* input, uint32_t length, uint8_t** cursor, uint8_t* end) {
  const DecmpfsReader read = [input, length](uint64_t offset, uint8_t* buffer, uint32_t n) -> uint32_t {
    if (offset >= length) return 0;
    const auto k = static_cast<uint32_t>(std::min<uint64_t>(n, length - offset));
    std::memcpy(buffer, input + offset, k);
    return k;
  };
  const DecmpfsSink sink = [cursor](const uint8_t* data, uint32_t n) {
    std::memcpy(*cursor, data, n);
    *cursor += n;
    return true;
  };
  return decmpfs_rsrc_stream(type, length, room(cursor, end), read, sink).whole;
}

}  // namespace

bool decmpfs_zlib_rsrc_decode(const uint8_t* input, uint32_t length, uint8_t** cursor, uint8_t* end) {
  return decodeInMemory(DECMPFS_TYPE_ZLIB_RSRC, input, length, cursor, end);
}

bool decmpfs_lzvn_rsrc_decode(const uint8_t* input, uint32_t length, uint8_t** cursor, uint8_t* end) {
  return decodeInMemory(DECMPFS_TYPE_LZVN_RSRC, input, length, cursor, end);
}
