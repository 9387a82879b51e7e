#include "backend/media/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/file_layer.h"
#include "tests/backend/media/media_read_test_support.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

using media_read_test::FlakyDevice;
using media_read_test::prngBytes;
using testing_support::LogFileCapture;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

struct Geometry {
  int32_t block_size;
  int32_t buffer_size;
  int32_t buffer_count;
  int32_t max_request;
};

// Small buffers, so that a few hundred KiB wrap the ring many times.
constexpr Geometry kSmall = {512, 8192, 3, 4096};

ReadAheadParams paramsFor(const std::string& path, const Geometry& g, int64_t startBlock,
                          int64_t stopBlock) {
  ReadAheadParams p;
  p.path = path;
  p.block_size = g.block_size;
  p.start_block = startBlock;
  p.stop_block = stopBlock;
  p.max_request = g.max_request;
  p.buffer_size = g.buffer_size;
  p.buffer_count = g.buffer_count;
  p.canceler = [] { return false; };
  return p;
}

class ReadAhead : public ::testing::Test {
protected:
  void TearDown() override {
    xpread_inject_errors(0);
    xpread_inject_delays(0, 0);
  }

  // A file of PRNG bytes in the temporary folder; its contents stay in `data`.
  std::string makeFile(size_t size, uint64_t seed = 1) {
    data = prngBytes(size, seed);
    const std::string path = (dir / "device.img").string();
    writeFile(path, data);
    return path;
  }

  std::string expected(int64_t at, int64_t length) const {
    return data.substr(static_cast<size_t>(at), static_cast<size_t>(length));
  }

  static std::string bytesAt(const uint8_t* p, int32_t length) {
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
  }

  TempDir dir;
  std::string data;
};

// ---- Creation ----

TEST_F(ReadAhead, RefusedParametersLogOneLine) {
  const std::string path = makeFile(65536);
  struct Case {
    const char* name;
    void (*change)(ReadAheadParams&);
    const char* message;
  };
  const Case cases[] = {
      {"buffer not a multiple of the block", [](ReadAheadParams& p) { p.buffer_size = 1000; },
       "rd_new: bufsize must be multiple of blocksize"},
      {"one buffer", [](ReadAheadParams& p) { p.buffer_count = 1; },
       "rd_new: There must be at least 2 buffers"},
      {"empty range", [](ReadAheadParams& p) { p.stop_block = p.start_block; },
       "rd_new: Invalid rd stop_block param."},
      {"no canceler", [](ReadAheadParams& p) { p.canceler = nullptr; },
       "rd_new: canceler cannot be null"},
      {"block size 0", [](ReadAheadParams& p) { p.block_size = 0; },
       "rd_new: Invalid block size 0"},
      {"negative start", [](ReadAheadParams& p) { p.start_block = -1; },
       "rd_new: Invalid rd start_block param."},
      {"request larger than a buffer", [](ReadAheadParams& p) { p.max_request = 8704; },
       "rd_new: Invalid maximum request 8704"},
      {"ring beyond 32-bit offsets",
       [](ReadAheadParams& p) {
         p.buffer_size = 1 << 30;
         p.buffer_count = 4;
       },
       "rd_new: Buffers too large"},
      {"stop block overflows bytes",
       [](ReadAheadParams& p) { p.stop_block = INT64_MAX / 256; },
       "rd_new: Invalid rd stop_block param."},
      {"end past the last block", [](ReadAheadParams& p) { p.stop_pos = 128 * 512 + 1; },
       "rd_new: Invalid rd stop_pos param."},
      {"end before the last block", [](ReadAheadParams& p) { p.stop_pos = 127 * 512; },
       "rd_new: Invalid rd stop_pos param."},
      {"missing device",
       [](ReadAheadParams& p) { p.path += ".missing"; },
       "could not be read with any block size."},
  };
  for (const Case& c : cases) {
    ReadAheadParams p = paramsFor(path, kSmall, 0, 128);
    c.change(p);
    LogFileCapture log;
    EXPECT_EQ(rd_new(p), nullptr) << c.name;
    EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name;
  }
}

TEST_F(ReadAhead, ProbeFindsTheLargestAcceptedReadSize) {
  const std::string path = makeFile(1 << 20);
  struct Case {
    int32_t max_ok;
    int32_t blocks_per_read;  // 0: refused
  };
  // Buffers of 256 KiB of 512-byte blocks, as the media layer makes them.
  const Case cases[] = {{INT32_MAX, 512}, {262144, 512}, {131072, 256}, {32768, 64},
                        {1024, 2},        {512, 1},      {511, 0}};
  for (const Case& c : cases) {
    FlakyDevice device(path);
    FlakyDevice::state().max_ok = c.max_ok;
    LogFileCapture log;
    ReadAheadReader* rd = rd_new(paramsFor(path, {512, 262144, 8, 65536}, 0, 2048));
    if (c.blocks_per_read == 0) {
      EXPECT_EQ(rd, nullptr);
      EXPECT_NE(log.text().find("rd_new: Device " + path +
                                " could not be read with any block size."),
                std::string::npos);
      continue;
    }
    ASSERT_NE(rd, nullptr) << c.max_ok;
    EXPECT_EQ(rd->blocks_per_read, c.blocks_per_read) << c.max_ok;
    // Reads stay within what the device accepts.
    int32_t length = 0;
    const uint8_t* p = rd_get(rd, 65536, &length);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bytesAt(p, length), expected(0, 65536));
    EXPECT_EQ(rd_has_error(rd), 0);
    rd_free(rd);
  }
}

TEST_F(ReadAhead, InjectedProbeFailuresHalveTheReadSize) {
  const std::string path = makeFile(1 << 20);
  xpread_inject_errors(3);  // 256, 128 and 64 KiB fail; 32 KiB is accepted
  ReadAheadReader* rd = rd_new(paramsFor(path, {512, 262144, 8, 65536}, 0, 2048));
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(rd->blocks_per_read, 64);
  rd_free(rd);
}

// ---- Hand-outs against a plain model of the file ----

struct ModelCase {
  const char* name;
  Geometry geometry;
  int thread;
  int stream;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class ReadAheadModel : public ReadAhead, public ::testing::WithParamInterface<ModelCase> {};

// Random hand-outs, pull-ups, seeks and random reads; every byte handed out is compared
// with the file. The model: `at` is the device position of the pending hand-out, `pending`
// its length; the next rd_get consumes it.
TEST_P(ReadAheadModel, HandOutsMatchTheFile) {
  const ModelCase& c = GetParam();
  const Geometry& g = c.geometry;
  // Whole blocks: the random-access record (cached kind) pads a partial last block.
  const std::string path = makeFile(585 * 512, 5);
  const int64_t startBlock = 3;
  const int64_t stopBlock = static_cast<int64_t>(data.size()) / g.block_size - 2;
  const int64_t end = stopBlock * g.block_size;
  ReadAheadParams p = paramsFor(path, g, startBlock, stopBlock);
  p.read_ahead_thread = c.thread;
  p.stream_access = c.stream;
  ReadAheadReader* rd = rd_new(p);
  ASSERT_NE(rd, nullptr);

  std::mt19937 rng(42);
  int64_t at = startBlock * g.block_size;
  int32_t pending = 0;
  const uint8_t* last = nullptr;
  int64_t handedOut = 0;
  for (int op = 0; op < 4000 && !HasFailure(); ++op) {
    if (c.thread && op == 2500) {
      // Synchronous from here on, at the byte after the pending hand-out.
      rd_disable_threads(rd);
      at += pending;
      pending = 0;
      last = nullptr;
    }
    const unsigned kind = rng() % 100;
    if (kind < 70) {
      // Mostly small and odd sizes, sometimes the largest.
      const int32_t n = kind < 10 ? g.max_request
                                  : 1 + static_cast<int32_t>(rng() % static_cast<unsigned>(g.max_request));
      at += pending;
      const int32_t want = static_cast<int32_t>(std::min<int64_t>(n, end - at));
      int32_t length = -1;
      last = rd_get(rd, n, &length);
      if (want <= 0) {
        EXPECT_EQ(last, nullptr) << "op " << op;
        EXPECT_EQ(length, 0);
        pending = 0;
        continue;
      }
      ASSERT_NE(last, nullptr) << "op " << op << " at " << at;
      ASSERT_EQ(length, want) << "op " << op << " at " << at;
      ASSERT_EQ(bytesAt(last, length), expected(at, length)) << "op " << op << " at " << at;
      pending = length;
      handedOut += length;
    } else if (kind < 80) {
      if (!last) continue;
      const int32_t n = 1 + static_cast<int32_t>(rng() % static_cast<unsigned>(g.max_request));
      int32_t want;
      if (n <= pending) want = n;
      else if (pending + n > g.max_request) want = 0;
      else want = static_cast<int32_t>(std::min<int64_t>(n, end - at));
      ASSERT_EQ(rd_pullup(rd, n), want) << "op " << op;
      pending = want;
      ASSERT_EQ(bytesAt(last, pending), expected(at, pending)) << "op " << op;
    } else if (kind < 92) {
      // Near the current position (often inside the buffers), right after the pending
      // hand-out, exactly at the end of the buffer under the cursor, anywhere, or past the
      // end of the range.
      int64_t target;
      const unsigned where = rng() % 10;
      const ReadAheadBuffer& under = rd->buffers[rd->cursor / g.buffer_size];
      if (where < 3) target = std::max<int64_t>(0, at + static_cast<int64_t>(rng() % 40000) - 15000);
      else if (where < 5) target = at + pending;
      else if (where < 7) target = under.full ? under.position + under.length : at;
      else if (where < 9) target = static_cast<int64_t>(rng() % static_cast<unsigned>(end + 1));
      else target = end + 1 + static_cast<int64_t>(rng() % 1000);
      const int rc = rd_seek(rd, target);
      if (target > end) {
        EXPECT_EQ(rc, -1);
        continue;  // nothing moved
      }
      ASSERT_EQ(rc, 0) << "op " << op;
      at = target;
      pending = 0;
      last = nullptr;
    } else {
      const int64_t target = static_cast<int64_t>(rng() % data.size());
      const int32_t n = 1 + static_cast<int32_t>(rng() % 20000);
      ASSERT_EQ(rd_random_seek(rd, target), 0);
      std::string buffer(static_cast<size_t>(n), '\0');
      const int got = rd_random_read(rd, buffer.data(), n);
      // The file goes on past the range's end; the random reads stop there all the same.
      if (target >= end) {
        ASSERT_EQ(got, -1) << "op " << op;
        continue;
      }
      ASSERT_EQ(got, std::min<int64_t>(n, end - target)) << "op " << op;
      EXPECT_EQ(buffer.substr(0, static_cast<size_t>(got)), expected(target, got));
    }
  }
  EXPECT_GT(handedOut, 2 * static_cast<int64_t>(data.size()));
  EXPECT_EQ(rd_has_error(rd), 0);
  rd_free(rd);
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, ReadAheadModel,
    ::testing::Values(ModelCase{"small", kSmall, 0, 0},
                      ModelCase{"small_thread", kSmall, 1, 0},
                      ModelCase{"small_stream", kSmall, 0, 1},
                      ModelCase{"request_equals_buffer", {512, 4096, 2, 4096}, 0, 0},
                      ModelCase{"request_equals_buffer_thread", {512, 4096, 2, 4096}, 1, 0},
                      ModelCase{"sector_4096", {4096, 16384, 4, 8192}, 0, 0},
                      ModelCase{"sector_4096_thread_stream", {4096, 16384, 4, 8192}, 1, 1},
                      // Half a ring of eight filled by one read: runs that the range's end cuts.
                      ModelCase{"runs_thread", {512, 8192, 8, 4096}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadAhead, RequestPastTheLastBufferContinuesInThePullUpCopy) {
  const std::string path = makeFile(100000);
  ReadAheadReader* rd = rd_new(paramsFor(path, kSmall, 0, 100000 / 512));
  ASSERT_NE(rd, nullptr);
  const int32_t ring = kSmall.buffer_size * kSmall.buffer_count;
  // Hand out everything up to 1000 bytes before the end of the last buffer.
  int32_t length = 0;
  for (int32_t done = 0; done < ring - 1000;) {
    ASSERT_NE(rd_get(rd, std::min(4096, ring - 1000 - done), &length), nullptr);
    done += length;
  }
  const uint8_t* p = rd_get(rd, 4096, &length);
  ASSERT_EQ(length, 4096);
  EXPECT_EQ(p, rd->memory.data() + ring - 1000);
  EXPECT_TRUE(rd->pullup_valid);
  EXPECT_EQ(bytesAt(p, 4096), expected(ring - 1000, 4096));
  // The next hand-out continues inside buffer 0, which now holds the data after the ring.
  p = rd_get(rd, 100, &length);
  EXPECT_EQ(p, rd->memory.data() + 3096);
  EXPECT_EQ(bytesAt(p, length), expected(ring + 3096, 100));
  rd_free(rd);
}

// ---- Seeking ----

TEST_F(ReadAhead, SeekInsideTheBuffersMovesOnlyTheCursor) {
  const std::string path = makeFile(100000);
  FlakyDevice device(path);
  ReadAheadReader* rd = rd_new(paramsFor(path, kSmall, 0, 100000 / 512));
  ASSERT_NE(rd, nullptr);
  int32_t length = 0;
  ASSERT_NE(rd_get(rd, 4096, &length), nullptr);
  ASSERT_NE(rd_get(rd, 4096, &length), nullptr);
  ASSERT_NE(rd_get(rd, 4096, &length), nullptr);  // starts buffer 1, releases buffer 0
  const int reads = FlakyDevice::state().reads;
  const int64_t block = rd->current_block;

  ASSERT_EQ(rd_seek(rd, 9000), 0);
  EXPECT_EQ(rd->cursor, 9000);
  EXPECT_EQ(rd->current_block, block);
  const uint8_t* p = rd_get(rd, 2000, &length);
  EXPECT_EQ(bytesAt(p, length), expected(9000, 2000));
  EXPECT_EQ(FlakyDevice::state().reads, reads);

  // Before the buffered data: everything is dropped and reading restarts at that block.
  ASSERT_EQ(rd_seek(rd, 1000), 0);
  EXPECT_EQ(rd->current_block, 1);
  EXPECT_EQ(rd->cursor, 1000 % 512);
  for (int i = 0; i < kSmall.buffer_count; ++i) EXPECT_FALSE(rd->buffers[i].full) << i;
  p = rd_get(rd, 3000, &length);
  EXPECT_EQ(bytesAt(p, length), expected(1000, 3000));
  EXPECT_GT(FlakyDevice::state().reads, reads);
  rd_free(rd);
}

TEST_F(ReadAhead, EndOfTheRange) {
  const std::string path = makeFile(10000);  // 19 whole blocks and a tail
  ReadAheadReader* rd = rd_new(paramsFor(path, kSmall, 0, 10000 / 512));
  ASSERT_NE(rd, nullptr);
  const int64_t end = (10000 / 512) * 512;
  EXPECT_EQ(rd_seek(rd, end + 1), -1);
  ASSERT_EQ(rd_seek(rd, end - 10), 0);
  int32_t length = 0;
  const uint8_t* p = rd_get(rd, 4096, &length);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bytesAt(p, length), expected(end - 10, 10));
  EXPECT_EQ(rd_get(rd, 1, &length), nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(rd_get(rd, 1, &length), nullptr);
  ASSERT_EQ(rd_seek(rd, end), 0);
  EXPECT_EQ(rd_get(rd, 1, &length), nullptr);
  EXPECT_EQ(rd_get(rd, kSmall.max_request + 1, &length), nullptr);
  EXPECT_EQ(rd_has_error(rd), 0);
  rd_free(rd);
}

// Random reads stop at the range's end as the hand-outs do, though the file goes on past
// it: whether the buffer under the cursor holds the start of the read or the random-access
// record serves all of it, and for a range that ends inside its last block.
TEST_F(ReadAhead, RandomReadsStopAtTheEndOfTheRange) {
  const std::string path = makeFile(10000);
  struct Case {
    const char* name;
    int64_t stop_block;
    int64_t stop_pos;  // 0: the end of stop_block
    bool buffered;     // the reader has handed out the range's last bytes first
    int64_t from_end;  // where the read starts, from the range's end
    int32_t n;
    int want;          // the count, or -1
  };
  const Case cases[] = {
      {"crossing the end", 18, 0, false, -10, 100, 10},
      {"crossing the end, buffered", 18, 0, true, -10, 100, 10},
      {"crossing a mid-block end", 18, 9000, false, -10, 100, 10},
      {"crossing a mid-block end, buffered", 18, 9000, true, -10, 100, 10},
      {"last byte", 18, 9000, false, -1, 1, 1},
      {"at the end", 18, 0, false, 0, 1, -1},
      {"at a mid-block end, buffered", 18, 9000, true, 0, 16, -1},
      {"past the end", 18, 9000, false, 5, 16, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAheadParams p = paramsFor(path, kSmall, 0, c.stop_block);
    p.stop_pos = c.stop_pos;
    ReadAheadReader* rd = rd_new(p);
    ASSERT_NE(rd, nullptr);
    const int64_t end = c.stop_pos != 0 ? c.stop_pos : c.stop_block * 512;
    if (c.buffered) {
      ASSERT_EQ(rd_seek(rd, end - 10), 0);
      int32_t length = 0;
      ASSERT_NE(rd_get(rd, 4096, &length), nullptr);
      ASSERT_EQ(length, 10);
    }
    const int64_t at = end + c.from_end;
    ASSERT_EQ(rd_random_seek(rd, at), 0);
    std::string buffer(static_cast<size_t>(c.n), '\0');
    const int got = rd_random_read(rd, buffer.data(), c.n);
    EXPECT_EQ(got, c.want);
    if (got > 0) EXPECT_EQ(buffer.substr(0, static_cast<size_t>(got)), expected(at, got));
    // Nothing more to read there.
    if (got > 0) EXPECT_EQ(rd_random_read(rd, buffer.data(), c.n), -1);
    EXPECT_EQ(rd_has_error(rd), 0);
    rd_free(rd);
  }
}

// The last fill of a range is short: past its end the buffer holds zeros, also where an
// earlier, whole fill of the same buffer left the data before it.
TEST_F(ReadAhead, AShortLastFillLeavesZerosPastTheEnd) {
  const int32_t ring = kSmall.buffer_size * kSmall.buffer_count;
  const int32_t tail = 5 * 512;
  const std::string path = makeFile(static_cast<size_t>(ring + tail));
  ReadAheadReader* rd = rd_new(paramsFor(path, kSmall, 0, (ring + tail) / 512));
  ASSERT_NE(rd, nullptr);
  std::string handed;
  int32_t length = 0;
  while (const uint8_t* p = rd_get(rd, 4096, &length)) handed += bytesAt(p, length);
  EXPECT_EQ(handed, data);
  const ReadAheadBuffer& first = rd->buffers[0];
  ASSERT_EQ(first.position, ring);
  ASSERT_EQ(first.length, tail);
  EXPECT_EQ(bytesAt(first.data, tail), expected(ring, tail));
  EXPECT_EQ(bytesAt(first.data + tail, kSmall.buffer_size - tail),
            std::string(static_cast<size_t>(kSmall.buffer_size - tail), '\0'));
  rd_free(rd);
}

// A reader's memory may come from one freed before it: every byte the earlier reader
// wrote (whole ring, pull-up copy) reads as zero again in the new one, past its own data.
TEST_F(ReadAhead, MemoryOfAFreedReaderComesBackAllZeros) {
  const int32_t ring = kSmall.buffer_size * kSmall.buffer_count;
  const size_t memory = static_cast<size_t>(ring + kSmall.max_request);
  const std::string big = makeFile(static_cast<size_t>(3 * ring), 5);
  ReadAheadReader* rd = rd_new(paramsFor(big, kSmall, 0, 3 * ring / 512));
  ASSERT_NE(rd, nullptr);
  int32_t length = 0;
  // Off the buffer boundaries, so that a hand-out runs past the last buffer; freed while
  // the pull-up copy still holds data (the end of the file would leave zeros there).
  ASSERT_NE(rd_get(rd, 1000, &length), nullptr);
  for (int64_t at = 1000; at < ring + kSmall.buffer_size; at += length) {
    const uint8_t* p = rd_get(rd, 4096, &length);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(bytesAt(p, length), expected(at, length));
  }
  ASSERT_TRUE(rd->pullup_valid);
  EXPECT_TRUE(rd->pullup_written);
  rd_free(rd);

  const std::string small = (dir / "small.img").string();
  writeFile(small, std::string(700, '\x5A'));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    rd = rd_new(paramsFor(small, kSmall, 0, 1));
    ASSERT_NE(rd, nullptr);
    ASSERT_EQ(rd->memory.size(), memory);
    const uint8_t* p = rd_get(rd, 512, &length);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bytesAt(p, length), std::string(512, '\x5A'));
    EXPECT_EQ(bytesAt(rd->memory.data() + 512, static_cast<int32_t>(memory) - 512),
              std::string(memory - 512, '\0'));
    rd_free(rd);
  }
}

// ---- Failing and slow devices ----

TEST_F(ReadAhead, InjectedReadErrorZeroFillsAndMarksItsChunk) {
  const std::string path = makeFile(100000);
  // Leftovers in the memory must not come back as disk data: read, then seek back.
  ReadAheadReader* rd = rd_new(paramsFor(path, kSmall, 0, 100000 / 512));
  ASSERT_NE(rd, nullptr);
  ASSERT_EQ(rd->blocks_per_read, 16);  // one read per buffer
  int32_t length = 0;
  ASSERT_NE(rd_get(rd, 4096, &length), nullptr);
  ASSERT_EQ(rd_seek(rd, 40960), 0);  // beyond the buffers: a fresh fill of buffer 0
  xpread_inject_errors(1);
  const uint8_t* p = rd_get(rd, 4096, &length);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bytesAt(p, length), std::string(4096, '\0'));
  EXPECT_EQ(rd_has_error(rd), EIO);
  EXPECT_EQ(rd_error_block(rd), 80);
  // The reader goes on past the bad chunk; the mark stays until it is cleared.
  for (int64_t at = 40960 + 4096; at < 40960 + 8192; at += 4096) {
    p = rd_get(rd, 4096, &length);
    EXPECT_EQ(bytesAt(p, length), std::string(4096, '\0'));
  }
  p = rd_get(rd, 4096, &length);
  EXPECT_EQ(bytesAt(p, length), expected(40960 + 8192, 4096));
  EXPECT_EQ(rd_has_error(rd), EIO);
  rd_clear_error(rd);
  EXPECT_EQ(rd_has_error(rd), 0);
  EXPECT_EQ(rd_error_block(rd), 0);
  rd_free(rd);
}

// A bad spot zeroes the piece of one device read that holds it and nothing more: the rest
// is read fine and the mark names that piece. A device that refuses long reads is read in
// short ones; one that takes them gets runs of several buffers in one read, and a run over
// a bad spot must not cost the good buffers around it.
TEST_F(ReadAhead, FailedChunkCostsOnlyItsOwnPieceAndKeepsItsMark) {
  struct Case {
    const char* name;
    int32_t max_ok;
    int64_t bad;     // the one bad byte
    int64_t zeroed;  // start of the piece that reads as zeros
    int64_t piece;
  };
  const Case cases[] = {
      // Four chunks per buffer; the bad byte in the third chunk of buffer 1.
      {"short reads", 2048, 8192 + 4096 + 100, 8192 + 4096, 2048},
      // Past the first ring, which the reader reads whole once to learn the device takes it.
      {"run reads", INT32_MAX, 32768 + 4096 + 100, 32768, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeFile(100000);
    FlakyDevice device(path);
    FlakyDevice::state().max_ok = c.max_ok;
    FlakyDevice::state().bad = {{c.bad, c.bad + 1}};
    ReadAheadReader* rd = rd_new(paramsFor(path, kSmall, 0, 100000 / 512));
    ASSERT_NE(rd, nullptr);
    ASSERT_EQ(rd->blocks_per_read * 512, c.piece);
    if (c.max_ok == INT32_MAX) ASSERT_GT(rd->run_buffers, 1);
    std::string got;
    int32_t length = 0;
    while (const uint8_t* p = rd_get(rd, 3000, &length)) got += bytesAt(p, length);
    ASSERT_EQ(got.size(), (100000 / 512) * 512u);
    std::string want = expected(0, static_cast<int64_t>(got.size()));
    std::fill(want.begin() + c.zeroed, want.begin() + c.zeroed + c.piece, '\0');
    EXPECT_TRUE(got == want);
    // Later chunks were read fine; the mark still names the bad one.
    EXPECT_EQ(rd_has_error(rd), EIO);
    EXPECT_EQ(rd_error_block(rd), c.zeroed / 512);
    rd_free(rd);
  }
}

// A failed read is reported once, by the read that found it: a run of buffers that fails is
// read again in the device's usual pieces, and only the pieces report their failures, each at
// its own place. A run whose pieces all read fine reports nothing (no byte was lost).
TEST_F(ReadAhead, AFailedRunIsReportedOnceByThePieceThatFails) {
  const Geometry g = {512, 8192, 8, 4096};
  const int64_t size = 40 * 8192;
  const std::string path = makeFile(static_cast<size_t>(size), 7);
  std::mutex mutex;
  std::vector<std::pair<int64_t, int32_t>> reports;
  file_set_slow_read_threshold(INT32_MAX);  // failures only
  file_set_slow_read_callback([&](const char*, int64_t at, int32_t ms) {
    std::lock_guard<std::mutex> lock(mutex);
    reports.emplace_back(at, ms);
  });
  for (const int injected : {1, 2}) {
    SCOPED_TRACE(injected);
    reports.clear();
    ReadAheadReader* rd = rd_new(paramsFor(path, g, 0, size / 512));
    ASSERT_NE(rd, nullptr);
    ASSERT_GT(rd->run_buffers, 1);  // runs of several buffers, read again in pieces
    std::string got;
    int32_t length = 0;
    while (got.size() < static_cast<size_t>(16 * 8192))
      if (const uint8_t* p = rd_get(rd, 4096, &length)) got += bytesAt(p, length);
    xpread_inject_errors(injected);  // the next run, and with 2 its first piece
    while (const uint8_t* p = rd_get(rd, 4096, &length)) got += bytesAt(p, length);
    ASSERT_EQ(got.size(), static_cast<size_t>(size));
    std::string want = data;
    if (injected == 1) {
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(rd_has_error(rd), 0);
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].second, -1);
      const int64_t at = reports[0].first;
      ASSERT_GE(at, 16 * 8192);
      ASSERT_LE(at + 8192, size);
      std::fill(want.begin() + at, want.begin() + at + 8192, '\0');
      EXPECT_EQ(rd_error_block(rd), at / 512);
    }
    EXPECT_TRUE(got == want);
    rd_free(rd);
  }
  file_set_slow_read_callback(nullptr);
  file_set_slow_read_threshold(-1);
}

TEST_F(ReadAhead, DeviceShorterThanTheRangeReadsZerosAndMarks) {
  const std::string path = makeFile(10000);
  ReadAheadReader* rd = rd_new(paramsFor(path, kSmall, 0, 40));  // 20480 bytes
  ASSERT_NE(rd, nullptr);
  std::string got;
  int32_t length = 0;
  while (const uint8_t* p = rd_get(rd, 4096, &length)) got += bytesAt(p, length);
  ASSERT_EQ(got.size(), 20480u);
  EXPECT_TRUE(got.substr(0, 10000) == data);
  EXPECT_TRUE(got.substr(10000) == std::string(10480, '\0'));
  EXPECT_NE(rd_has_error(rd), 0);
  EXPECT_EQ(rd_error_block(rd), 32);  // the last failed chunk: nothing at all there
  // Reaching the end after a failed chunk is the end, not a failure: the reader stays open.
  ASSERT_EQ(rd_seek(rd, 100), 0);
  const uint8_t* p = rd_get(rd, 50, &length);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bytesAt(p, length), expected(100, 50));
  rd_free(rd);
}

TEST_F(ReadAhead, SlowReadsMarkTheFirstSlowBlock) {
  const std::string path = makeFile(100000);
  ReadAheadReader* rd = rd_new(paramsFor(path, kSmall, 2, 100000 / 512));
  ASSERT_NE(rd, nullptr);
  rd->slow_pause_ms = 0;  // the pause is not what this test is about
  EXPECT_EQ(rd_has_slow(rd), 0);
  xpread_inject_delays(2, 1100);
  int32_t length = 0;
  // Two buffers, each one slow device read.
  for (int i = 0; i < 4; ++i) ASSERT_NE(rd_get(rd, 4096, &length), nullptr);
  EXPECT_EQ(rd_has_slow(rd), 1);
  EXPECT_EQ(rd_slow_block(rd), 2);
  EXPECT_EQ(rd_has_error(rd), 0);
  rd_clear_slow(rd);
  EXPECT_EQ(rd_has_slow(rd), 0);
  rd_free(rd);
}

TEST_F(ReadAhead, CancelStopsTheReaderForGood) {
  const std::string path = makeFile(100000);
  FlakyDevice device(path);
  FlakyDevice::state().max_ok = 2048;  // several chunks per buffer, so a fill can stop short
  std::atomic<bool> cancel{false};
  ReadAheadParams p = paramsFor(path, kSmall, 0, 100000 / 512);
  p.canceler = [&cancel] { return cancel.load(); };
  ReadAheadReader* rd = rd_new(p);
  ASSERT_NE(rd, nullptr);
  int32_t length = 0;
  ASSERT_NE(rd_get(rd, 4096, &length), nullptr);
  cancel = true;
  LogFileCapture log;
  EXPECT_EQ(rd_seek(rd, 50000), 0);
  EXPECT_EQ(rd_get(rd, 4096, &length), nullptr);
  EXPECT_NE(log.text().find("fill_buffer: short read(" + path), std::string::npos);
  EXPECT_EQ(rd->seq_file, nullptr);
  cancel = false;
  EXPECT_EQ(rd_seek(rd, 0), 0);
  EXPECT_EQ(rd_get(rd, 4096, &length), nullptr);
  char buffer[16];
  EXPECT_EQ(rd_random_read(rd, buffer, 16), -1);
  EXPECT_EQ(rd_random_seek(rd, 0), -1);
  rd_free(rd);
}

TEST_F(ReadAhead, ThreadModeSequentialReadAndDisable) {
  const std::string path = makeFile(500000, 9);
  ReadAheadParams p = paramsFor(path, kSmall, 0, 500000 / 512);
  p.read_ahead_thread = 1;
  ReadAheadReader* rd = rd_new(p);
  ASSERT_NE(rd, nullptr);
  std::string got;
  int32_t length = 0;
  while (got.size() < 200000) {
    const uint8_t* q = rd_get(rd, 3333, &length);
    ASSERT_NE(q, nullptr);
    got += bytesAt(q, length);
  }
  rd_disable_threads(rd);
  EXPECT_FALSE(rd->producer.joinable());
  while (const uint8_t* q = rd_get(rd, 4096, &length)) got += bytesAt(q, length);
  EXPECT_EQ(got.size(), (500000 / 512) * 512u);
  EXPECT_TRUE(got == expected(0, static_cast<int64_t>(got.size())));
  rd_free(rd);

  // Freeing a reader whose producer is still running (or idle at the end) ends it.
  rd = rd_new(p);
  ASSERT_NE(rd, nullptr);
  ASSERT_NE(rd_get(rd, 100, &length), nullptr);
  rd_free(rd);
}

// The producer of a full ring sleeps until half of it is free, then fills it again: fewer
// wake-ups, and never one missed (a missed one would leave the consumer waiting).
TEST_F(ReadAhead, ThreadModeProducerRefillsOnceHalfTheRingIsFree) {
  LogFileCapture log;
  const Geometry g = {512, 8192, 8, 4096};
  const std::string path = makeFile(40 * 8 * 8192, 33);
  ReadAheadParams p = paramsFor(path, g, 0, 40 * 8 * 8192 / 512);
  p.read_ahead_thread = 1;
  ReadAheadReader* rd = rd_new(p);
  ASSERT_NE(rd, nullptr);
  auto fullBuffers = [rd] {
    std::lock_guard<std::mutex> lock(rd->buffer_mutex);
    int count = 0;
    for (int32_t i = 0; i < rd->buffer_count; ++i) count += rd->buffers[i].full ? 1 : 0;
    return count;
  };
  auto waitForFull = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) * testing_support::timeScale();
    while (fullBuffers() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return fullBuffers();
  };
  std::string got;
  int32_t length = 0;
  // Reads on until the cursor is in the given buffer of the ring.
  auto readInto = [&](int64_t buffer) {
    while (int64_t(got.size()) < buffer * 8192 + 1) {
      const uint8_t* q = rd_get(rd, 4096, &length);
      ASSERT_NE(q, nullptr);
      got += bytesAt(q, length);
    }
  };
  readInto(0);
  EXPECT_EQ(waitForFull(8), 8);
  // Three buffers released: the producer sleeps on.
  readInto(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(fullBuffers(), 6);
  // Five released: past half the ring, so it fills them again, up to the buffer the
  // consumer still held when the producer came to it (released since, it waits for the
  // next half).
  readInto(5);
  EXPECT_GE(waitForFull(7), 7);
  // To the end, every byte the file's.
  while (const uint8_t* q = rd_get(rd, 4096, &length)) got += bytesAt(q, length);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(log.text().find("timed out"), std::string::npos);
  rd_free(rd);
}

// Reading front to back, one device read fills half the ring (producer thread) or the
// whole ring (without it) when the device takes reads that large, and one buffer when it
// does not; the bytes are the file's either way, also where the range ends inside a run and
// inside its last block.
TEST_F(ReadAhead, ReadingInOrderFillsManyBuffersPerDeviceRead) {
  const Geometry g = {512, 8192, 8, 4096};
  const int64_t size = 40 * 8 * 8192 + 3 * 8192 + 700;
  const int buffers = static_cast<int>((size + 8191) / 8192);
  const std::string path = makeFile(static_cast<size_t>(size), 41);
  struct Case {
    int thread;
    int32_t max_ok;
    int buffers_per_read;  // in the steady state
  };
  const Case cases[] = {{1, INT32_MAX, 4}, {1, 8192, 1}, {0, INT32_MAX, 8}, {0, 8192, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.thread << " " << c.max_ok);
    FlakyDevice device(path);
    FlakyDevice::state().max_ok = c.max_ok;
    ReadAheadParams p = paramsFor(path, g, 0, size / 512 + 1);
    p.stop_pos = size;
    p.read_ahead_thread = c.thread;
    ReadAheadReader* rd = rd_new(p);
    ASSERT_NE(rd, nullptr);
    std::string got;
    int32_t length = 0;
    while (const uint8_t* q = rd_get(rd, 4096, &length)) got += bytesAt(q, length);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(rd_has_error(rd), 0);
    // The probes and the first reads after the start (fewer buffers each) come on top.
    EXPECT_GE(FlakyDevice::state().reads, buffers / c.buffers_per_read);
    EXPECT_LE(FlakyDevice::state().reads, buffers / c.buffers_per_read + 8);
    rd_free(rd);
  }
}

// After a seek out of the buffered data the producer reads one buffer only; reading on in
// order it reads ahead again, and every byte is the file's, up to the end of the range.
TEST_F(ReadAhead, ThreadModeRepositionReadsOneBufferThenFollowsInOrder) {
  const std::string path = makeFile(300 * 512, 21);
  const int64_t startBlock = 3;
  const int64_t stopBlock = 300 - 2;
  const int64_t first = startBlock * 512;
  const int64_t end = stopBlock * 512;
  ReadAheadParams p = paramsFor(path, kSmall, startBlock, stopBlock);
  p.read_ahead_thread = 1;
  ReadAheadReader* rd = rd_new(p);
  ASSERT_NE(rd, nullptr);
  auto fullBuffers = [rd] {
    std::lock_guard<std::mutex> lock(rd->buffer_mutex);
    int count = 0;
    for (int32_t i = 0; i < rd->buffer_count; ++i) count += rd->buffers[i].full ? 1 : 0;
    return count;
  };
  int32_t length = 0;
  ASSERT_NE(rd_get(rd, 100, &length), nullptr);  // the scan's start: the whole ring ahead

  // Each target lies outside the buffered data: the last bytes of the range (in and at the
  // start of its last block) read to the end, its first byte, the middle, its very end.
  struct Step {
    int64_t target;
    bool toTheEnd;
  };
  const Step steps[] = {{end - 300, true},      {first, false}, {end - 512, true},
                        {end / 2 + 77, false},  {end, true},    {first + 40001, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target);
    ASSERT_EQ(rd_seek(rd, step.target), 0);
    const uint8_t* q = rd_get(rd, 10, &length);
    if (step.target == end) {
      EXPECT_EQ(q, nullptr);
      continue;
    }
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(fullBuffers(), 1);
    const int64_t want = step.toTheEnd ? end - step.target : 20000;
    std::string got = bytesAt(q, length);
    // Odd sizes, so that hand-outs cross buffer ends and the end of the ring.
    for (int32_t n = 1; static_cast<int64_t>(got.size()) < want; n = (n + 1531) % 4096 + 1) {
      q = rd_get(rd, n, &length);
      ASSERT_NE(q, nullptr) << got.size();
      got += bytesAt(q, length);
    }
    if (step.toTheEnd) {
      EXPECT_EQ(rd_get(rd, 1, &length), nullptr);
      EXPECT_EQ(static_cast<int64_t>(got.size()), want);
    }
    EXPECT_TRUE(got == expected(step.target, static_cast<int64_t>(got.size())));
  }
  EXPECT_EQ(rd_has_error(rd), 0);
  rd_free(rd);
}

// On a drive that fails single sectors, the reader loses only those sectors, whatever the
// size of its device reads: the bytes around them are the drive's, the mark names the block
// of the first bad sector, and a drive whose first sectors fail still gets a reader that
// reads in whole buffers. Each bad sector is asked of the drive by the read that met it and
// once alone, never again.
TEST_F(ReadAhead, UnreadableSectorsCostOnlyThemselves) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const Geometry g = {512, 65536, 4, 65536};
  const struct {
    const char* name;
    int64_t bad;  // one bad sector
    int threaded;
  } cases[] = {
      {"in the middle of a run", 3 * 65536 + 4096 + 1024, 0},
      {"the first sector", 0, 0},
      {"with the producer thread", 5 * 65536 + 512, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeFile(8 * 65536, 7);
    TempDir served;
    testing_support::FaultyFuse fuse(served, path, {"--bad", std::to_string(c.bad) + ":" + std::to_string(c.bad + 512)});
    ASSERT_TRUE(fuse.ready());
    ReadAheadParams p = paramsFor(fuse.file(), g, 0, 8 * 65536 / 512);
    p.read_ahead_thread = c.threaded;
    ReadAheadReader* rd = rd_new(p);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(rd->blocks_per_read * 512, 65536);
    std::string got;
    int32_t length = 0;
    int64_t errorBlock = -1;
    while (const uint8_t* at = rd_get(rd, 65536, &length)) {
      got += bytesAt(at, length);
      if (rd_has_error(rd) && errorBlock < 0) errorBlock = rd_error_block(rd);
    }
    rd_free(rd);
    std::string want = data;
    std::fill(want.begin() + c.bad, want.begin() + c.bad + 512, '\0');
    EXPECT_TRUE(got == want);
    EXPECT_EQ(errorBlock, c.bad / 512);
    size_t askedAlone = 0;
    for (const auto& [offset, size] : fuse.failedReads()) askedAlone += offset == c.bad && size == 512;
    EXPECT_EQ(askedAlone, 1u);
  }
}

// Finding the largest read a drive takes needs none of the bytes read: on a drive whose first
// 4 KiB fail the reader's creation asks nothing but its probe, and the reading that follows
// asks each bad sector alone once and no larger read over them again.
TEST_F(ReadAhead, TheProbeAsksNothingMoreOfABadSpot) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const Geometry g = {512, 65536, 4, 65536};
  const std::string path = makeFile(8 * 65536, 13);
  TempDir served;
  testing_support::FaultyFuse fuse(served, path, {"--bad", "0:4096"});
  ASSERT_TRUE(fuse.ready());
  ReadAheadReader* rd = rd_new(paramsFor(fuse.file(), g, 0, 8 * 65536 / 512));
  ASSERT_NE(rd, nullptr);
  EXPECT_EQ(rd->blocks_per_read * 512, 65536);
  EXPECT_EQ(fuse.failedReads().size(), 1u) << "the probe's first read, nothing after it";
  std::string got;
  int32_t length = 0;
  while (const uint8_t* at = rd_get(rd, 65536, &length)) got += bytesAt(at, length);
  rd_free(rd);
  std::string want = data;
  std::fill(want.begin(), want.begin() + 4096, '\0');
  EXPECT_TRUE(got == want);
  const auto failed = fuse.failedReads();
  ASSERT_EQ(failed.size(), 9u);
  for (size_t k = 1; k < failed.size(); ++k)
    EXPECT_EQ(failed[k], std::make_pair(static_cast<long long>((k - 1) * 512), 512LL));
}

}  // namespace
