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
#include <cstdint>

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

// Runs the LZVN decoder over [*source, sourceEnd) into [*cursor, end), with matches allowed
// back to the cursor's starting place; advances both pointers.
void decmpfs_lzvn_decode(const uint8_t** source, const uint8_t* sourceEnd, uint8_t** cursor,
                         uint8_t* end);
