#include "backend/codecs/decmpfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/backend/codecs/decmpfs_test_support.h"

namespace {

using namespace decmpfs_test;
using Check = bool (*)(const uint8_t*, uint64_t, uint32_t);
using Decoder = bool (*)(const uint8_t*, uint32_t, uint8_t**, uint8_t*);

const std::string kText =
    "The ledger by the river keeps a tally of stones, and the tally keeps the ledger honest. ";

std::string repeatText(size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += kText;
  return s;
}

struct Decoded {
  bool ok;
  std::string out;
};

// Decodes into room bytes followed by guard bytes that must stay untouched.
Decoded decode(Decoder decoder, const Bytes& input, size_t room = 1 << 20) {
  std::vector<uint8_t> out(room + 16, 0xA5);
  uint8_t* cursor = out.data();
  const bool ok = decoder(input.data(), static_cast<uint32_t>(input.size()), &cursor, out.data() + room);
  for (size_t i = room; i < out.size(); ++i) EXPECT_EQ(out[i], 0xA5) << "written past the end";
  return {ok, std::string(out.data(), cursor)};
}

Bytes cut(Bytes b, size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

TEST(DecmpfsTest, AttributeChecksLookAtTheFirstByte) {
  struct Case {
    const char* name;
    Check check;
    Bytes data;
    uint64_t total;
    uint32_t available;
    bool expected;
  };
  const Case cases[] = {
      {"zlib empty", decmpfs_zlib_xattr_check, {0x78}, 0, 1, false},
      {"zlib nothing available", decmpfs_zlib_xattr_check, {0x00}, 10, 0, true},
      {"zlib stream", decmpfs_zlib_xattr_check, {0x78}, 10, 1, true},
      {"zlib stored", decmpfs_zlib_xattr_check, {0xFF}, 10, 1, true},
      {"zlib other", decmpfs_zlib_xattr_check, {0x79}, 10, 1, false},
      {"lzvn invalid opcode", decmpfs_lzvn_xattr_check, {0x72}, 10, 1, false},
      {"lzvn stored", decmpfs_lzvn_xattr_check, {0x06}, 10, 1, true},
      {"lzvn literal", decmpfs_lzvn_xattr_check, {0xE3}, 10, 1, true},
      {"lzvn empty", decmpfs_lzvn_xattr_check, {0xE3}, 0, 1, false},
      {"raw marker", decmpfs_raw_xattr_check, {0xCC}, 10, 1, true},
      {"raw other", decmpfs_raw_xattr_check, {0xCD}, 10, 1, false},
      {"raw nothing available", decmpfs_raw_xattr_check, {0xCD}, 10, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(c.data.data(), c.total, c.available), c.expected);
  }
  EXPECT_TRUE(decmpfs_check(12, nullptr, 0, 0));  // types without a test pass
  EXPECT_FALSE(decmpfs_check(DECMPFS_TYPE_RAW_XATTR, Bytes{0x00}.data(), 1, 1));
}

TEST(DecmpfsTest, ResourceForkChecksFollowTheTables) {
  const Bytes zfork = zlibFork({zlibStream(kText), Bytes{0xFF, 'x'}});
  const Bytes zlong = zlibFork({zlibStream(kText)}, +1);
  Bytes zempty = zlibFork({Bytes{}, zlibStream(kText)});
  Bytes zbad = zlibFork({Bytes{0x00, 0x01}});
  const Bytes vfork = lzvnFork({lzvnSample(), Bytes{0x06, 'x', 'y'}});
  Bytes vfirst6 = vfork;
  vfirst6[0] = 6;
  Bytes vshort = vfork;
  vshort[8] -= 1;  // the last offset one byte short of the fork's size
  Bytes vdescending = lzvnFork({lzvnSample(), Bytes{0x06, 'x'}, Bytes{0x06, 'y'}});
  vdescending[8] = 0x02;  // entry 2 before entry 1
  Bytes vopcode = lzvnFork({Bytes{0x72, 0x00}});
  Bytes vempty = lzvnFork({Bytes{}, Bytes{0x06, 'x'}});
  Bytes vodd = vfork;
  vodd[0] = 13;

  struct Case {
    const char* name;
    Check check;
    const Bytes* fork;
    uint64_t total;
    uint32_t available;
    bool expected;
  };
  const uint64_t z = zfork.size();
  const uint64_t v = vfork.size();
  const Case cases[] = {
      {"zlib fork", decmpfs_zlib_rsrc_check, &zfork, z, static_cast<uint32_t>(z), true},
      {"zlib fork, first 1024 bytes", decmpfs_zlib_rsrc_check, &zfork, z, 300, true},
      {"zlib fork too small", decmpfs_zlib_rsrc_check, &zfork, 3, 3, false},
      {"zlib fork, too little to judge", decmpfs_zlib_rsrc_check, &zfork, z, 3, true},
      {"zlib data offset past the fork", decmpfs_zlib_rsrc_check, &zfork, 0x100 + 7, 0x100 + 7, false},
      {"zlib data offset past the bytes given", decmpfs_zlib_rsrc_check, &zfork, z, 0x100, true},
      {"zlib table past the fork", decmpfs_zlib_rsrc_check, &zfork, 0x100 + 20, 0x100 + 20, false},
      {"zlib block past the fork", decmpfs_zlib_rsrc_check, &zfork, z - 1, static_cast<uint32_t>(z - 1), false},
      {"zlib length one too large", decmpfs_zlib_rsrc_check, &zlong, zlong.size(), static_cast<uint32_t>(zlong.size()), false},
      {"zlib empty block", decmpfs_zlib_rsrc_check, &zempty, zempty.size(), static_cast<uint32_t>(zempty.size()), false},
      {"zlib block not zlib", decmpfs_zlib_rsrc_check, &zbad, zbad.size(), static_cast<uint32_t>(zbad.size()), false},
      {"lzvn fork", decmpfs_lzvn_rsrc_check, &vfork, v, static_cast<uint32_t>(v), true},
      {"lzvn fork too small", decmpfs_lzvn_rsrc_check, &vfork, 7, 7, false},
      {"lzvn too little to judge", decmpfs_lzvn_rsrc_check, &vfork, v, 7, true},
      {"lzvn table cut by the bytes given", decmpfs_lzvn_rsrc_check, &vfork, v, 8, true},
      {"lzvn first offset 6", decmpfs_lzvn_rsrc_check, &vfirst6, v, static_cast<uint32_t>(v), false},
      {"lzvn first offset not a multiple of 4", decmpfs_lzvn_rsrc_check, &vodd, v, static_cast<uint32_t>(v), false},
      {"lzvn last offset short", decmpfs_lzvn_rsrc_check, &vshort, v, static_cast<uint32_t>(v), false},
      {"lzvn offsets descending", decmpfs_lzvn_rsrc_check, &vdescending, vdescending.size(), static_cast<uint32_t>(vdescending.size()), false},
      {"lzvn chunk not lzvn", decmpfs_lzvn_rsrc_check, &vopcode, vopcode.size(), static_cast<uint32_t>(vopcode.size()), false},
      {"lzvn empty chunk", decmpfs_lzvn_rsrc_check, &vempty, vempty.size(), static_cast<uint32_t>(vempty.size()), false},
      {"lzvn fork larger than its table says", decmpfs_lzvn_rsrc_check, &vfork, v + 1, static_cast<uint32_t>(v), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(c.fork->data(), c.total, c.available), c.expected);
  }
}

TEST(DecmpfsTest, DecodersRebuildTheData) {
  const std::string big = repeatText(2000);  // 176 KB: several resource blocks
  std::vector<Bytes> zblocks;
  std::vector<Bytes> vchunks;
  std::string lzvnExpected;
  for (size_t at = 0; at < big.size(); at += 65536) {
    zblocks.push_back(zlibStream(big.substr(at, 65536)));
  }
  zblocks.push_back(Bytes{0xFF, 'e', 'n', 'd'});
  vchunks.push_back(lzvnSample());
  vchunks.push_back(Bytes{0x06, 's', 't', 'o', 'r', 'e', 'd'});
  vchunks.push_back(lzvnSample());
  struct Case {
    const char* name;
    Decoder decoder;
    Bytes input;
    std::string out;
  };
  const Case cases[] = {
      {"zlib attribute", decmpfs_zlib_xattr_decode, xattr(3, big.size(), zlibStream(big)), big},
      {"zlib attribute, stored", decmpfs_zlib_xattr_decode, xattr(3, 3, Bytes{0xFF, 'a', 'b', 'c'}), "abc"},
      {"zlib fork", decmpfs_zlib_rsrc_decode, zlibFork(zblocks), big + "end"},
      {"lzvn attribute", decmpfs_lzvn_xattr_decode, xattr(7, 14, lzvnSample()), lzvnSampleText()},
      {"lzvn attribute, stored", decmpfs_lzvn_xattr_decode, xattr(7, 2, Bytes{0x06, 'h', 'i'}), "hi"},
      {"lzvn fork", decmpfs_lzvn_rsrc_decode, lzvnFork(vchunks),
       std::string(lzvnSampleText()) + "stored" + lzvnSampleText()},
      {"raw attribute", decmpfs_raw_xattr_decode, xattr(9, 5, Bytes{0xCC, 'p', 'l', 'a', 'i', 'n'}), "plain"},
      {"raw attribute, exactly 17 bytes", decmpfs_raw_xattr_decode, xattr(9, 0, Bytes{0xCC}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(c.decoder, c.input);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.out, c.out);
  }
}

TEST(DecmpfsTest, DamagedOrOversizedInputFailsWithinItsBuffers) {
  const Bytes zfork = zlibFork({zlibStream(kText), zlibStream(kText)});
  Bytes zoffset = zfork;  // block 1 starts far beyond the fork
  zoffset[0x100 + 16] = 0xFF, zoffset[0x100 + 17] = 0xFF, zoffset[0x100 + 18] = 0xFF;
  Bytes zcount = zfork;  // a block count of 2^32 - 1
  std::fill(zcount.begin() + 0x104, zcount.begin() + 0x108, 0xFF);
  Bytes zdata = zfork;
  zdata[0] = 0xFF;  // data offset 0xFF000100
  Bytes zgarbage = zlibStream(kText);
  zgarbage[1] ^= 0x01;  // the header check fails before any output
  Bytes ztrailing = zlibStream(kText);
  ztrailing.push_back(0x00);
  Bytes vfork = lzvnFork({lzvnSample(), lzvnSample()});
  Bytes vfirst6 = vfork;
  vfirst6[0] = 6;
  Bytes vbig = vfork;
  vbig[4] = 0xF0, vbig[5] = 0xFF;  // entry 1 beyond the fork

  struct Case {
    const char* name;
    Decoder decoder;
    Bytes input;
    size_t room;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"stored zlib chunk larger than the room", decmpfs_zlib_xattr_decode, xattr(3, 6, Bytes{0xFF, 'a', 'b', 'c', 'd'}), 2, false, "ab"},
      {"zlib stream larger than the room", decmpfs_zlib_xattr_decode, xattr(3, kText.size(), zlibStream(kText)), 10, false, kText.substr(0, 10)},
      {"zlib stream with a damaged header", decmpfs_zlib_xattr_decode, xattr(3, kText.size(), zgarbage), 1 << 16, false, ""},
      {"zlib stream with a byte after its end", decmpfs_zlib_xattr_decode, xattr(3, kText.size(), ztrailing), 1 << 16, false, kText},
      {"zlib attribute of only the header", decmpfs_zlib_xattr_decode, xattr(3, 0, {}), 64, false, ""},
      {"attribute shorter than the header", decmpfs_zlib_xattr_decode, Bytes{'f', 'p'}, 64, false, ""},
      {"zlib fork length one too large", decmpfs_zlib_rsrc_decode, zlibFork({zlibStream(kText)}, +1), 1 << 16, false, kText},
      {"zlib block beyond the fork", decmpfs_zlib_rsrc_decode, zoffset, 1 << 16, false, kText},
      {"zlib block count beyond the fork", decmpfs_zlib_rsrc_decode, zcount, 1 << 16, false, kText + kText},
      {"zlib data offset beyond the fork", decmpfs_zlib_rsrc_decode, zdata, 1 << 16, false, ""},
      {"zlib fork cut short", decmpfs_zlib_rsrc_decode, cut(zfork, 1), 1 << 16, false, kText},
      {"lzvn table first offset 6", decmpfs_lzvn_rsrc_decode, vfirst6, 64, false, ""},
      {"lzvn table last offset short", decmpfs_lzvn_rsrc_decode, cut(vfork, 1), 64, false, lzvnSampleText()},
      {"lzvn chunk beyond the fork", decmpfs_lzvn_rsrc_decode, vbig, 64, false, ""},
      {"lzvn fork too small", decmpfs_lzvn_rsrc_decode, Bytes{8, 0, 0, 0, 8, 0, 0}, 64, false, ""},
      // An LZVN stream that ends early still counts; the cursor shows how far it got.
      {"lzvn stream ending early", decmpfs_lzvn_xattr_decode, xattr(7, 14, cut(lzvnSample(), 9)), 64, true, "abababcbcb"},
      {"lzvn stream larger than the room", decmpfs_lzvn_xattr_decode, xattr(7, 14, lzvnSample()), 5, true, "ababa"},
      {"raw attribute without marker", decmpfs_raw_xattr_decode, xattr(9, 1, Bytes{0xCD, 'x'}), 64, false, ""},
      {"raw attribute of only the header", decmpfs_raw_xattr_decode, xattr(9, 0, {}), 64, false, ""},
      {"raw attribute larger than the room", decmpfs_raw_xattr_decode, xattr(9, 4, Bytes{0xCC, 'w', 'x', 'y', 'z'}), 3, false, "wxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(c.decoder, c.input, c.room);
    EXPECT_EQ(d.ok, c.ok);
    EXPECT_EQ(d.out, c.out);
  }
}

TEST(DecmpfsTest, EmptyChunksAreRefused) {
  uint8_t out[4];
  uint8_t* cursor = out;
  const uint8_t none = 0;
  EXPECT_FALSE(decmpfs_zlib_chunk_decode(&none, 0, &cursor, out + 4));
  EXPECT_FALSE(decmpfs_lzvn_chunk_decode(&none, 0, &cursor, out + 4));
  EXPECT_EQ(cursor, out);
}

} // namespace

namespace {

// A fork decoded in pieces gives what the whole-fork decoder gives, reading the fork in small
// pieces (never the whole of it) and handing on at most kDecmpfsPiece at once, however large
// the file; a fork whose chunks decode past the size, or one damaged part way, stops there
// with what decoded before it handed on; a sink that refuses stops it.
TEST(DecmpfsTest, ResourceForksDecodeInPieces) {
  // Chunks of 64 KiB as the compressor writes them: text deflated, incompressible bytes
  // stored, and zeros deflated to a few bytes.
  std::string text = repeatText(800).substr(0, 65536), noise(65536, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  Bytes stored{0xFF};
  stored.insert(stored.end(), noise.begin(), noise.end());
  const Bytes zlibText = zlibStream(text), zlibZeros = zlibStream(std::string(65536, '\0'));
  const std::string whole = text + noise + std::string(65536, '\0') + text;
  struct Case {
    const char* name;
    uint32_t type;
    Bytes fork;
    uint64_t size;
    bool whole;
    std::string out;
    uint64_t chunks;  // as its table lists them
  };
  Bytes lzvnStored{0x06};
  lzvnStored.insert(lzvnStored.end(), noise.begin(), noise.end());
  const Bytes damaged = zlibFork({zlibText, Bytes{0x78, 0x00, 0x01}, zlibText});
  const std::vector<Case> cases = {
      {"zlib chunks", DECMPFS_TYPE_ZLIB_RSRC, zlibFork({zlibText, stored, zlibZeros, zlibText}), whole.size(), true,
       whole, 4},
      {"zlib chunks past the size", DECMPFS_TYPE_ZLIB_RSRC, zlibFork({zlibText, stored}), 70000, false,
       (text + noise).substr(0, 70000), 2},
      {"a damaged zlib chunk", DECMPFS_TYPE_ZLIB_RSRC, damaged, 3 * 65536, false, text, 3},
      {"LZVN chunks", DECMPFS_TYPE_LZVN_RSRC, lzvnFork({lzvnSample(), lzvnStored, lzvnSample()}),
       2 * 14 + 65536, true, std::string(lzvnSampleText()) + noise + lzvnSampleText(), 3},
      {"an LZVN chunk over the largest", DECMPFS_TYPE_LZVN_RSRC,
       lzvnFork({lzvnSample(), Bytes(kDecmpfsLzvnChunkMax + 1, 0x06)}), 1 << 22, false, lzvnSampleText(), 2},
      {"another type", DECMPFS_TYPE_ZLIB_XATTR, zlibFork({zlibText}), 65536, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t largestRead = 0;
    const DecmpfsReader read = [&](uint64_t offset, uint8_t* buffer, uint32_t n) -> uint32_t {
      largestRead = std::max(largestRead, n);
      if (offset >= c.fork.size()) return 0;
      const auto k = static_cast<uint32_t>(std::min<uint64_t>(n, c.fork.size() - offset));
      std::copy_n(c.fork.data() + offset, k, buffer);
      return k;
    };
    std::string out;
    size_t largestPiece = 0;
    const DecmpfsSink sink = [&](const uint8_t* d, uint32_t n) {
      largestPiece = std::max<size_t>(largestPiece, n);
      out.append(reinterpret_cast<const char*>(d), n);
      return true;
    };
    const DecmpfsStreamResult r = decmpfs_rsrc_stream(c.type, c.fork.size(), c.size, read, sink);
    EXPECT_EQ(r.whole, c.whole);
    EXPECT_FALSE(r.refused);
    EXPECT_EQ(r.produced, out.size());
    EXPECT_EQ(r.chunks, c.chunks);
    EXPECT_TRUE(out == c.out) << out.size() << " bytes";
    EXPECT_LE(largestPiece, kDecmpfsPiece);
    if (c.fork.size() > 2 * kDecmpfsPiece) EXPECT_LE(largestRead, kDecmpfsPiece);
    // The whole-fork decoders agree.
    if (c.type == DECMPFS_TYPE_ZLIB_RSRC) {
      const Decoded d = decode(decmpfs_zlib_rsrc_decode, c.fork, static_cast<size_t>(c.size));
      EXPECT_EQ(d.ok, c.whole);
      EXPECT_TRUE(d.out == c.out);
    }
  }
  // A sink that refuses stops the decoding at once.
  const Bytes fork = zlibFork({zlibText, zlibText});
  int calls = 0;
  const DecmpfsStreamResult r = decmpfs_rsrc_stream(
      DECMPFS_TYPE_ZLIB_RSRC, fork.size(), 2 * 65536,
      [&](uint64_t offset, uint8_t* buffer, uint32_t n) -> uint32_t {
        const auto k = static_cast<uint32_t>(std::min<uint64_t>(n, fork.size() - offset));
        std::copy_n(fork.data() + offset, k, buffer);
        return k;
      },
      [&](const uint8_t*, uint32_t) { return ++calls < 1; });
  EXPECT_TRUE(r.refused);
  EXPECT_FALSE(r.whole);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.produced, 0u);
}

}  // namespace

namespace {

using namespace decmpfs_test;

// What a fork decoded in pieces gave: the bytes (zeros where the sink was handed none) and the
// result.
struct Streamed {
  std::string out;
  DecmpfsStreamResult result;
};

// Decodes the fork in pieces through a reader that fails every read reaching [badFrom, badTo)
// of it, handing back the bytes before the failure, as a drive's unreadable sector does.
Streamed stream(uint32_t type, const Bytes& fork, uint64_t size, uint64_t badFrom = 0, uint64_t badTo = 0) {
  Streamed s;
  const DecmpfsReader read = [&](uint64_t offset, uint8_t* buffer, uint32_t n) -> uint32_t {
    if (offset >= fork.size()) return 0;
    uint64_t k = std::min<uint64_t>(n, fork.size() - offset);
    if (offset < badTo && offset + k > badFrom) k = offset < badFrom ? badFrom - offset : 0;
    std::copy_n(fork.data() + offset, k, buffer);
    return static_cast<uint32_t>(k);
  };
  const DecmpfsSink sink = [&](const uint8_t* d, uint32_t n) {
    EXPECT_LE(n, kDecmpfsPiece);
    if (d) s.out.append(reinterpret_cast<const char*>(d), n);
    else s.out.append(n, '\0');
    return true;
  };
  s.result = decmpfs_rsrc_stream(type, fork.size(), size, read, sink);
  EXPECT_EQ(s.result.produced, s.out.size());
  return s;
}

// An LZVN chunk of "ab" repeated to n bytes (at least 6): two literals and a match, then
// matches at the same distance, of 271 bytes and then the rest.
Bytes lzvnRun(size_t n) {
  Bytes b = {0x88, 0x02, 'a', 'b'};
  size_t made = 6;
  for (; n - made > 271; made += 271) b.insert(b.end(), {0xF0, 0xFF});
  const size_t rest = n - made;
  if (rest >= 16) b.insert(b.end(), {0xF0, static_cast<uint8_t>(rest - 16)});
  else if (rest > 0) b.push_back(static_cast<uint8_t>(0xF0 | rest));
  b.insert(b.end(), {0x06, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

std::string abRun(size_t n) {
  std::string s;
  while (s.size() < n) s += "ab";
  return s.substr(0, n);
}

std::string chunkOfText() { return repeatText(800).substr(0, 65536); }

// The compressor cuts a file into chunks of 64 KiB: a chunk that decodes to more (a zlib stream
// of 100 KiB or 8 MiB, a stored chunk one byte over, an LZVN stream of 100 KiB) would push the
// bytes of every chunk after it out of place. It is damage that costs only its own share, as
// a chunk that cannot be read does: nothing of it goes on, its share is zeros named among the
// unreadable, the chunks after it decode as they are, the fork is not whole, and the
// whole-fork decoder says the same.
TEST(DecmpfsTest, AChunkThatDecodesPastItsShareCostsOnlyItsShare) {
  const std::string text = chunkOfText();
  const Bytes zlibText = zlibStream(text);
  Bytes storedOver{0xFF}, lzvnStoredOver{0x06};
  storedOver.resize(kDecmpfsChunk + 2, 'x');
  lzvnStoredOver.resize(kDecmpfsChunk + 2, 'y');
  const std::string share(65536, '\0');
  struct Case {
    const char* name;
    uint32_t type;
    Bytes fork;
    uint64_t size;
    std::string out;
    std::vector<std::pair<uint64_t, uint64_t>> zeros;
  };
  const Case cases[] = {
      {"zlib, first chunk of 100 KiB", DECMPFS_TYPE_ZLIB_RSRC,
       zlibFork({zlibStream(repeatText(1200).substr(0, 100 << 10)), zlibText, zlibText}), 3 * 65536,
       share + text + text, {{0, 65536}}},
      {"zlib, second chunk of 8 MiB", DECMPFS_TYPE_ZLIB_RSRC,
       zlibFork({zlibText, zlibStream(std::string(8 << 20, '\0')), zlibText}), 3 * 65536, text + share + text,
       {{65536, 131072}}},
      {"zlib, stored chunk a byte over", DECMPFS_TYPE_ZLIB_RSRC, zlibFork({zlibText, storedOver}), 2 * 65536,
       text + share, {{65536, 131072}}},
      {"LZVN, first chunk of 100 KiB", DECMPFS_TYPE_LZVN_RSRC, lzvnFork({lzvnRun(100 << 10), lzvnSample()}),
       65536 + 14, share + lzvnSampleText(), {{0, 65536}}},
      {"LZVN, stored chunk a byte over", DECMPFS_TYPE_LZVN_RSRC, lzvnFork({lzvnSample(), lzvnStoredOver}), 1 << 20,
       lzvnSampleText() + share, {{14, 14 + 65536}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Streamed s = stream(c.type, c.fork, c.size);
    EXPECT_FALSE(s.result.whole);
    EXPECT_TRUE(s.out == c.out) << s.out.size() << " bytes";
    std::vector<std::pair<uint64_t, uint64_t>> zeros;
    for (const DecmpfsRange& r : s.result.unreadable) zeros.emplace_back(r.first, r.end);
    EXPECT_EQ(zeros, c.zeros);
    if (c.type == DECMPFS_TYPE_ZLIB_RSRC) {
      const Decoded d = decode(decmpfs_zlib_rsrc_decode, c.fork, static_cast<size_t>(c.size));
      EXPECT_FALSE(d.ok);
      EXPECT_TRUE(d.out == c.out);
    }
  }
  // Chunks of exactly 64 KiB are sound.
  const Streamed zlibWhole = stream(DECMPFS_TYPE_ZLIB_RSRC, zlibFork({zlibText, zlibText}), 2 * 65536);
  EXPECT_TRUE(zlibWhole.result.whole);
  EXPECT_TRUE(zlibWhole.out == text + text);
  const Streamed lzvnWhole = stream(DECMPFS_TYPE_LZVN_RSRC, lzvnFork({lzvnRun(65536), lzvnRun(100)}), 65536 + 100);
  EXPECT_TRUE(lzvnWhole.result.whole);
  EXPECT_TRUE(lzvnWhole.out == abRun(65536) + abRun(100));
}

// A fork read from a failing drive: a chunk whose bytes cannot be read, or whose place in the
// table cannot, costs only its own share of the file (64 KiB, or what is left of the size),
// handed on as zeros and named as unreadable; every other chunk is decoded byte for byte and
// the fork is not whole.
TEST(DecmpfsTest, AnUnreadableChunkCostsOnlyItsShare) {
  const std::string text = chunkOfText(), tail = repeatText(20).substr(0, 1000);
  std::string noise(65536, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  Bytes stored{0xFF}, lzvnStored{0x06};
  stored.insert(stored.end(), noise.begin(), noise.end());
  lzvnStored.insert(lzvnStored.end(), noise.begin(), noise.end());
  const Bytes zlib = zlibFork({zlibStream(text), stored, zlibStream(text), zlibStream(tail)});
  const Bytes lzvn = lzvnFork({lzvnSample(), lzvnStored, lzvnSample()});
  // Where each chunk of the zlib fork lies: the table at 0x100, its entries from 0x108.
  const uint64_t zlibTable = 0x108, zlibData = 0x104 + 4 + 8 * 4;
  const uint64_t zlib1 = zlibData + zlibStream(text).size(), zlib3 = zlib1 + stored.size() + zlibStream(text).size();
  const uint64_t lzvn1 = 16 + lzvnSample().size();
  const std::string zeros(65536, '\0'), sample = lzvnSampleText();
  const uint64_t zlibSize = 3 * 65536 + tail.size(), lzvnSize = 2 * sample.size() + 65536;
  struct Case {
    const char* name;
    uint32_t type;
    const Bytes* fork;
    uint64_t size, badFrom, badTo;
    std::string out;
    std::vector<std::pair<uint64_t, uint64_t>> unreadable;
  };
  const Case cases[] = {
      {"zlib, a stored chunk", DECMPFS_TYPE_ZLIB_RSRC, &zlib, zlibSize, zlib1 + 4000, zlib1 + 4512,
       text + zeros + text + tail, {{65536, 131072}}},
      {"zlib, the last chunk", DECMPFS_TYPE_ZLIB_RSRC, &zlib, zlibSize, zlib3 + 2, zlib3 + 3,
       text + noise + text + std::string(tail.size(), '\0'), {{3 * 65536, zlibSize}}},
      {"zlib, the table entry of a chunk", DECMPFS_TYPE_ZLIB_RSRC, &zlib, zlibSize, zlibTable + 8 * 2 + 3,
       zlibTable + 8 * 2 + 4, text + noise + zeros + tail, {{2 * 65536, 3 * 65536}}},
      {"zlib, the first two chunks' entries and bytes", DECMPFS_TYPE_ZLIB_RSRC, &zlib, zlibSize, zlibTable,
       zlibTable + 16, zeros + zeros + text + tail, {{0, 2 * 65536}}},
      {"LZVN, a stored chunk", DECMPFS_TYPE_LZVN_RSRC, &lzvn, lzvnSize, lzvn1 + 100, lzvn1 + 101,
       sample + zeros + sample, {{sample.size(), sample.size() + 65536}}},
      {"LZVN, the offset between two chunks", DECMPFS_TYPE_LZVN_RSRC, &lzvn, lzvnSize, 8, 12,
       sample + zeros + std::string(sample.size(), '\0'), {{sample.size(), lzvnSize}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Streamed s = stream(c.type, *c.fork, c.size, c.badFrom, c.badTo);
    EXPECT_FALSE(s.result.whole);
    EXPECT_FALSE(s.result.refused);
    EXPECT_TRUE(s.out == c.out) << s.out.size() << " bytes";
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const DecmpfsRange& r : s.result.unreadable) ranges.push_back({r.first, r.end});
    EXPECT_EQ(ranges, c.unreadable);
  }
  // Read whole, both forks decode byte for byte.
  EXPECT_TRUE(stream(DECMPFS_TYPE_ZLIB_RSRC, zlib, zlibSize).out == text + noise + text + tail);
  EXPECT_TRUE(stream(DECMPFS_TYPE_LZVN_RSRC, lzvn, lzvnSize).out == sample + noise + sample);
}

}  // namespace
