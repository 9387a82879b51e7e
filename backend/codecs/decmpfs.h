#pragma once
// Transparent compression of HFS+ and APFS files. Such a file's data fork is empty; the
// extended attribute "com.apple.decmpfs" holds a 16-byte header (compression type and
// uncompressed size, read by the callers) and either the compressed data itself (small
// files) or nothing more, in which case the data lives in the resource fork.
//
//   type 3  zlib data in the attribute after its header
//   type 4  zlib blocks in the resource fork
//   type 7  LZVN data in the attribute after its header
//   type 8  LZVN chunks in the resource fork
//   type 9  uncompressed data in the attribute: a marker byte 0xCC, then the file's bytes
// Any other type passes the plausibility tests and is not decoded.
//
// A chunk whose first byte is 0xFF (zlib) or 0x06 (LZVN) is stored: the bytes after that
// first byte are the data.
//
// Plausibility tests (used before a found compressed file is trusted) take the first bytes
// of the compressed object, its total size and how many of its bytes are in the buffer;
// for the attribute forms the caller passes the data after the header and both sizes
// minus 16. They answer true when too few bytes are there to judge.
//
// Decoders take the whole input, an output cursor and the output's end: they write from
// the cursor, never past the end, and advance the cursor by what they wrote. True when the
// whole input was used. Every size and offset inside the input is checked against it
// (the input comes from the medium and is hostile); a decoder allocates nothing but the
// inflate state.
//
// A resource fork can also be decoded in pieces (decmpfs_rsrc_stream): its table and its
// chunks are read through a reader as they are needed and the decoded bytes handed to a sink
// a piece at a time, so that memory follows a chunk, not the fork or the file (a sound file's
// fork runs to hundreds of MiB). The whole-fork decoders of types 4 and 8 run on it.
//
// The compressor cuts a file into chunks of 64 KiB (kDecmpfsChunk), the last one shorter: a
// chunk that decodes to more is damage, since its bytes would push every later chunk's out of
// place. Such a chunk, and a chunk (or its table entry) that cannot be read, costs only its
// own share of the file: that share is handed on as zeros and named among the unreadable,
// and the chunks after it are decoded as if it had been there.
#include <cstdint>
#include <functional>
#include <vector>

// Compression types of the decmpfs header.
enum DecmpfsType : uint32_t {
  DECMPFS_TYPE_ZLIB_XATTR = 3,
  DECMPFS_TYPE_ZLIB_RSRC = 4,
  DECMPFS_TYPE_SPARSE = 5,       // all zeros; nothing to decode
  DECMPFS_TYPE_LZVN_XATTR = 7,
  DECMPFS_TYPE_LZVN_RSRC = 8,
  DECMPFS_TYPE_RAW_XATTR = 9,
};

// Size of the attribute's header.
constexpr uint32_t kDecmpfsHeaderSize = 16;

// ---- Plausibility tests ----

bool decmpfs_zlib_xattr_check(const uint8_t* data, uint64_t total, uint32_t available);
bool decmpfs_zlib_rsrc_check(const uint8_t* data, uint64_t total, uint32_t available);
bool decmpfs_lzvn_xattr_check(const uint8_t* data, uint64_t total, uint32_t available);
bool decmpfs_lzvn_rsrc_check(const uint8_t* data, uint64_t total, uint32_t available);
bool decmpfs_raw_xattr_check(const uint8_t* data, uint64_t total, uint32_t available);
// The test of the given type (true for types without one).
bool decmpfs_check(uint32_t type, const uint8_t* data, uint64_t total, uint32_t available);

// ---- Decoders ----

// Whole attributes (header included) of types 3, 7 and 9, and whole resource forks of
// types 4 and 8.
bool decmpfs_zlib_xattr_decode(const uint8_t* input, uint32_t length, uint8_t** cursor,
                               uint8_t* end);
bool decmpfs_zlib_rsrc_decode(const uint8_t* input, uint32_t length, uint8_t** cursor,
                              uint8_t* end);
bool decmpfs_lzvn_xattr_decode(const uint8_t* input, uint32_t length, uint8_t** cursor,
                               uint8_t* end);
bool decmpfs_lzvn_rsrc_decode(const uint8_t* input, uint32_t length, uint8_t** cursor,
                              uint8_t* end);
bool decmpfs_raw_xattr_decode(const uint8_t* input, uint32_t length, uint8_t** cursor,
                              uint8_t* end);

// One chunk. zlib: a stored chunk is true when all its data fitted; a zlib stream is
// inflated in one call and is true when that call succeeded and consumed the whole chunk.
// LZVN: a stored chunk as for zlib; an LZVN stream is decoded as far as it goes and is true
// whatever the decoder reached (a stream that ends early still counts as decoded).
// An empty chunk is false.
bool decmpfs_zlib_chunk_decode(const uint8_t* chunk, uint32_t size, uint8_t** cursor,
                               uint8_t* end);
bool decmpfs_lzvn_chunk_decode(const uint8_t* chunk, uint32_t size, uint8_t** cursor,
                               uint8_t* end);

// ---- Decoding a resource fork in pieces ----

// Reads length bytes of the resource fork at offset into buffer: how many it read (fewer only
// past the fork's end or where its bytes cannot be read).
using DecmpfsReader = std::function<uint32_t(uint64_t offset, uint8_t* buffer, uint32_t length)>;
// Takes decoded bytes in order, at most kDecmpfsPiece at once (data null: length zeros, in
// place of a chunk that could not be read); false stops the decoding.
using DecmpfsSink = std::function<bool(const uint8_t* data, uint32_t length)>;
// The most bytes read or handed on at once.
constexpr uint32_t kDecmpfsPiece = 64u << 10;
// The most bytes one chunk of a resource fork decodes to.
constexpr uint32_t kDecmpfsChunk = 64u << 10;
// An LZVN chunk is read and decoded whole, its matches reaching back to its own start: one
// longer than this is damage.
constexpr uint32_t kDecmpfsLzvnChunkMax = 1u << 20;

// A range [first, end) of the decoded bytes.
struct DecmpfsRange {
  uint64_t first = 0;
  uint64_t end = 0;
};

// What a decoding in pieces came to: the bytes handed to the sink, whether the fork was well
// formed, read and used whole (as the whole-fork decoders answer), whether the sink refused,
// and the ranges of the bytes handed on as zeros in place of chunks that could not be read or
// decoded past their share (in order, adjacent ones joined), and how many chunks the fork's
// table lists (0 when its head could not be read): never more than that many chunks' worth of
// bytes is handed on.
struct DecmpfsStreamResult {
  uint64_t produced = 0;
  uint64_t chunks = 0;
  bool whole = false;
  bool refused = false;
  std::vector<DecmpfsRange> unreadable;
};

// Decodes the resource fork (type 4 or 8; any other is not whole) of length bytes, read
// through read, into at most size bytes handed to sink. A chunk that cannot be read, or that
// decodes past kDecmpfsChunk, is handed on as zeros over its share; the decoding stops at the
// first otherwise damaged chunk (what decoded before it has been handed on), when size bytes
// are out, or when sink refuses.
DecmpfsStreamResult decmpfs_rsrc_stream(uint32_t type, uint64_t length, uint64_t size, const DecmpfsReader& read,
                                        const DecmpfsSink& sink);

// Runs the LZVN decoder over [*source, sourceEnd) into [*cursor, end), with matches allowed
// back to the cursor's starting place; advances both pointers.
void decmpfs_lzvn_decode(const uint8_t** source, const uint8_t* sourceEnd, uint8_t** cursor,
                         uint8_t* end);
