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

// How one chunk of a fork came out.
enum class Chunk {
  kDecoded,     // its bytes went on
  kDamaged,     // it does not decode as a chunk (what decoded before the damage went on)
  kUnreadable,  // its bytes could not be read: nothing of it went on
  kOversized,   // it decodes past its share: nothing of it went on, its place is known
  kStopped,     // the size ran out or the sink refused
};

// Hands decoded bytes to the sink up to the file's size, a piece at a time.
struct Output {
  const DecmpfsSink& sink;
  uint64_t limit;
  std::vector<DecmpfsRange>& unreadable;
  uint64_t produced = 0;
  bool refused = false;
  uint64_t listed = 0;  // the chunks the fork's table lists

  // True when all n bytes went (data null: n zeros); false when the size ran out first or the
  // sink refused.
  bool put(const uint8_t* data, uint64_t n) {
    while (n > 0) {
      if (produced >= limit) return false;
      const auto k = static_cast<uint32_t>(std::min<uint64_t>({n, limit - produced, kDecmpfsPiece}));
      if (!sink(data, k)) {
        refused = true;
        return false;
      }
      produced += k;
      if (data) data += k;
      n -= k;
    }
    return true;
  }

  // Stands in for a chunk that could not be read: its share of the file (a chunk's worth, or
  // what is left of the size) as zeros, noted as unreadable. False when no share is left or
  // the sink refused.
  bool skip() {
    const uint64_t at = produced;
    const uint64_t share = std::min<uint64_t>(kDecmpfsChunk, limit - std::min(limit, produced));
    if (share == 0 || !put(nullptr, share)) return false;
    if (!unreadable.empty() && unreadable.back().end == at) unreadable.back().end = at + share;
    else unreadable.push_back({at, at + share});
    return true;
  }
};

bool readAll(const DecmpfsReader& read, uint64_t offset, uint8_t* buffer, uint32_t n) {
  return n == 0 || read(offset, buffer, n) == n;
}

// A table of fixed-size entries of the fork that ends at end, read a window at a time. A
// window whose read fails part way keeps the bytes before the failure; an entry past them is
// read again on its own, so that an unreadable sector costs only the entries it holds.
class Table {
 public:
  Table(const DecmpfsReader& read, uint64_t end) : read_(read), end_(end) {}
  // 1 with the n (at most 8) bytes at offset; 0 past the table's end; -1 where they cannot be
  // read.
  int get(uint64_t offset, uint8_t* out, uint32_t n) {
    if (offset > end_ || n > end_ - offset) return 0;
    if (offset < at_ || offset + n > at_ + held_) {
      at_ = offset;
      const auto want = static_cast<uint32_t>(std::min<uint64_t>(kDecmpfsPiece, end_ - offset));
      window_.resize(kDecmpfsPiece);
      held_ = std::min(read_(at_, window_.data(), want), want);
      if (held_ < n) return -1;
    }
    std::memcpy(out, window_.data() + (offset - at_), n);
    return 1;
  }

 private:
  const DecmpfsReader& read_;
  uint64_t end_;
  uint64_t at_ = 0;
  uint32_t held_ = 0;
  std::vector<uint8_t> window_;
};

// One zlib chunk at [offset, offset + size) of the fork, inflated into buffer (a chunk's share
// and one byte more, which tells a chunk that decodes past its share) before any of it goes on.
Chunk zlibChunk(const DecmpfsReader& read, uint64_t offset, uint64_t size, Output& out, std::vector<uint8_t>& in,
                std::vector<uint8_t>& buffer) {
  if (size == 0) return Chunk::kDamaged;
  uint8_t first = 0;
  if (!readAll(read, offset, &first, 1)) return Chunk::kUnreadable;
  if (first == kZlibStored) {
    if (size - 1 > kDecmpfsChunk) return Chunk::kOversized;
    const auto n = static_cast<uint32_t>(size - 1);
    if (!readAll(read, offset + 1, buffer.data(), n)) return Chunk::kUnreadable;
    return out.put(buffer.data(), n) ? Chunk::kDecoded : Chunk::kStopped;
  }
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (inflateInit(&stream) != Z_OK) return Chunk::kDamaged;
  stream.next_out = buffer.data();
  stream.avail_out = static_cast<uInt>(buffer.size());
  uint64_t fed = 0;
  bool readable = true;
  int rc = Z_OK;
  for (;;) {
    if (stream.avail_in == 0 && fed < size) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(size - fed, in.size()));
      if (!readAll(read, offset + fed, in.data(), n)) {
        readable = false;
        break;
      }
      stream.next_in = in.data();
      stream.avail_in = n;
      fed += n;
    }
    rc = inflate(&stream, Z_SYNC_FLUSH);
    if (rc == Z_STREAM_END) break;
    // A chunk's share and one byte more: it decodes past its share.
    if (stream.avail_out == 0) break;
    // No progress without more input: the chunk is used up (a stream cut short decodes as far
    // as it goes, as one call over the whole chunk would).
    if (rc == Z_BUF_ERROR && stream.avail_in == 0 && fed >= size) {
      rc = Z_OK;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  const size_t made = buffer.size() - stream.avail_out;
  const bool consumed = stream.avail_in == 0 && fed >= size;
  const bool ended = inflateEnd(&stream) == Z_OK;
  if (!readable) return Chunk::kUnreadable;
  // Its bytes would push every later chunk's out of place: none of them goes on.
  if (made > kDecmpfsChunk) return Chunk::kOversized;
  if (made != 0 && !out.put(buffer.data(), made)) return Chunk::kStopped;
  return (rc == Z_OK || rc == Z_STREAM_END) && ended && consumed ? Chunk::kDecoded : Chunk::kDamaged;
}

// One LZVN chunk at [offset, offset + size), decoded whole into a window of a chunk's share and
// one byte more.
Chunk lzvnChunk(const DecmpfsReader& read, uint64_t offset, uint64_t size, Output& out, std::vector<uint8_t>& in,
                std::vector<uint8_t>& window) {
  if (size == 0 || size > kDecmpfsLzvnChunkMax) return Chunk::kDamaged;
  in.resize(std::max<size_t>(in.size(), static_cast<size_t>(size)));
  if (!readAll(read, offset, in.data(), static_cast<uint32_t>(size))) return Chunk::kUnreadable;
  if (in[0] == kLzvnStored) {
    if (size - 1 > kDecmpfsChunk) return Chunk::kOversized;
    return out.put(in.data() + 1, size - 1) ? Chunk::kDecoded : Chunk::kStopped;
  }
  window.resize(kDecmpfsChunk + 1);
  const uint8_t* source = in.data();
  uint8_t* cursor = window.data();
  decmpfs_lzvn_decode(&source, in.data() + size, &cursor, window.data() + window.size());
  const auto made = static_cast<uint64_t>(cursor - window.data());
  if (made > kDecmpfsChunk) return Chunk::kOversized;
  return out.put(window.data(), made) ? Chunk::kDecoded : Chunk::kStopped;
}

// Whether the walk goes on after a chunk: a chunk that could not be read, or one that decodes
// past its share (its place in the fork is known, so the chunks after it still are), gives its
// share as zeros (and leaves the fork not whole), any other failure ends the walk.
bool carryOn(Chunk result, Output& out, bool* complete) {
  if (result == Chunk::kDecoded) return true;
  if (result != Chunk::kUnreadable && result != Chunk::kOversized) return false;
  *complete = false;
  return out.skip();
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
  out.listed = fork.blocks;
  Table table(read, std::min<uint64_t>(length, dataOffset + 8 + 8 * static_cast<uint64_t>(fork.blocks)));
  std::vector<uint8_t> in(kDecmpfsPiece), buffer(kDecmpfsChunk + 1);
  uint64_t sum = 0;
  bool complete = true;
  for (uint64_t i = 0; i < fork.blocks; ++i) {
    const uint64_t entryEnd = fork.dataOffset + 16 + 8 * i;
    uint8_t entry[8];
    if (entryEnd > length) return false;
    const int got = table.get(entryEnd - 8, entry, 8);
    if (got == 0) return false;
    if (got < 0) {
      // Where the chunk lies went with its entry: its share is zeros.
      if (!carryOn(Chunk::kUnreadable, out, &complete)) return false;
      continue;
    }
    const uint64_t blockStart = fork.dataOffset + 4 + read_le32(entry);
    const uint32_t blockLength = read_le32(entry + 4);
    if (blockStart + blockLength > length) return false;
    if (!carryOn(zlibChunk(read, blockStart, blockLength, out, in, buffer), out, &complete)) return false;
    sum += blockLength;
  }
  return complete && sumMatches(fork, sum);
}

bool lzvnFork(const DecmpfsReader& read, uint64_t length, Output& out) {
  if (length <= 7 || length > 0xFFFFFFFFu) return false;
  uint8_t word[4];
  if (!readAll(read, 0, word, 4)) return false;
  const uint32_t tableSize = read_le32(word);
  if (tableSize < 8 || tableSize % 4 != 0 || tableSize > length) return false;
  out.listed = tableSize / 4 - 1;
  Table table(read, tableSize);
  std::vector<uint8_t> in, window;
  uint64_t previous = tableSize;
  bool known = true;  // where the next chunk begins
  bool complete = true;
  for (uint64_t entry = 4; entry < tableSize; entry += 4) {
    if (table.get(entry, word, 4) != 1) {
      // The chunk that ends here ends where no entry says, and the next begins there.
      known = false;
      if (!carryOn(Chunk::kUnreadable, out, &complete)) return false;
      continue;
    }
    const uint32_t offset = read_le32(word);
    if (offset > length || (known && offset < previous)) return false;
    const Chunk result = known ? lzvnChunk(read, previous, offset - previous, out, in, window) : Chunk::kUnreadable;
    if (!carryOn(result, out, &complete)) return false;
    previous = offset;
    known = true;
  }
  return complete && previous == length;
}

}  // namespace

DecmpfsStreamResult decmpfs_rsrc_stream(uint32_t type, uint64_t length, uint64_t size, const DecmpfsReader& read,
                                        const DecmpfsSink& sink) {
  DecmpfsStreamResult result;
  Output out{sink, size, result.unreadable};
  bool whole = false;
  if (type == DECMPFS_TYPE_ZLIB_RSRC) whole = zlibFork(read, length, out);
  else if (type == DECMPFS_TYPE_LZVN_RSRC) whole = lzvnFork(read, length, out);
  result.produced = out.produced;
  result.chunks = out.listed;
  result.whole = whole && !out.refused;
  result.refused = out.refused;
  return result;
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
    if (data) std::memcpy(*cursor, data, n);
    else std::memset(*cursor, 0, n);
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
