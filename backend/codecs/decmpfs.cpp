#include "backend/codecs/decmpfs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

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

bool decmpfs_zlib_rsrc_decode(const uint8_t* input, uint32_t length, uint8_t** cursor,
                              uint8_t* end) {
  if (length < 4) return false;
  ZlibFork fork;
  fork.dataOffset = read_be32(input);
  if (fork.dataOffset + 8 > length) return false;
  fork.resourceLength = read_be32(input + fork.dataOffset);
  fork.blocks = read_le32(input + fork.dataOffset + 4);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < fork.blocks; ++i) {
    const uint64_t entryEnd = fork.dataOffset + 16 + 8 * i;
    if (entryEnd > length) return false;
    const uint64_t blockStart = fork.dataOffset + 4 + read_le32(input + entryEnd - 8);
    const uint32_t blockLength = read_le32(input + entryEnd - 4);
    if (blockStart + blockLength > length) return false;
    if (!decmpfs_zlib_chunk_decode(input + blockStart, blockLength, cursor, end)) return false;
    sum += blockLength;
  }
  return sumMatches(fork, sum);
}

bool decmpfs_lzvn_rsrc_decode(const uint8_t* input, uint32_t length, uint8_t** cursor,
                              uint8_t* end) {
  if (length <= 7) return false;
  const uint32_t tableSize = read_le32(input);
  if (tableSize < 8 || tableSize % 4 != 0 || tableSize > length) return false;
  uint32_t previous = tableSize;
  for (uint32_t entry = 4; entry < tableSize; entry += 4) {
    const uint32_t offset = read_le32(input + entry);
    if (offset < previous || offset > length) return false;
    if (!decmpfs_lzvn_chunk_decode(input + previous, offset - previous, cursor, end)) return false;
    previous = offset;
  }
  return previous == length;
}
