// The chunked copy of a clone: the four visiting orders over a medium whose reads fail or
// stall in given ranges, the fill byte, the list of unreadable ranges, edge lengths, the
// file layer's injected failures, and the source going away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/engine/clone.h"
#include "backend/media/media.h"
#include "common/file_layer.h"
#include "common/progress.h"
#include "common/status.h"
#include "common/virtual_file.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/test_support.h"

namespace {

const auto* const kFreeMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

using Range = std::pair<int64_t, int64_t>;
constexpr int64_t kChunk = kCloneChunkSize;

// A source image served through a virtual file whose reads fail in bad ranges (a read
// touching one fails whole, as a drive's would) and stall in slow ones; every read's
// offset and length is recorded.
class FaultyImage {
public:
  struct State {
    std::vector<Range> bad;
    std::vector<Range> slow;
    int slowMs = 0;
    std::vector<Range> reads;  // (offset, length)
    std::vector<bool> direct;  // per read: the descriptor was around the cache (O_DIRECT)
    std::function<void(int64_t)> onRead;
  };

  FaultyImage(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) : path_(path.string()) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    state() = State{};
    static const VirtualFileOps ops = [] {
      VirtualFileOps o;
      o.read = &FaultyImage::read;
      return o;
    }();
    vfile_register(path_.c_str(), std::make_shared<VirtualFile>(&ops));
    media_ = media_new_with_path(path_.c_str());
    state().reads.clear();
    state().direct.clear();
  }
  ~FaultyImage() {
    media_free(&media_);
    vfile_unregister(path_.c_str());
  }
  static State& state() {
    static State s;
    return s;
  }
  Media* media() const { return media_; }

private:
  static bool touches(const std::vector<Range>& ranges, int64_t at, int64_t length) {
    for (const auto& [start, end] : ranges)
      if (at < end && at + length > start) return true;
    return false;
  }
  static int read(FileRecord* record, void* buffer, int32_t length) {
    State& s = state();
    const int64_t at = record->position;
    s.reads.emplace_back(at, length);
    s.direct.push_back((::fcntl(record->fd, F_GETFL) & O_DIRECT) != 0);
    if (s.onRead) s.onRead(at);
    if (touches(s.slow, at, length)) std::this_thread::sleep_for(std::chrono::milliseconds(s.slowMs));
    if (touches(s.bad, at, length)) {
      errno = EIO;
      return -1;
    }
    const ssize_t n = ::pread(record->fd, buffer, static_cast<size_t>(length), at);
    if (n > 0) record->position += n;
    return static_cast<int>(n);
  }

  std::string path_;
  Media* media_ = nullptr;
};

// A clone's destination file served through a virtual file whose writes fail (EIO) where
// `refuse` says, given the write's offset and length; the others land. Served while the
// object lives.
class RefusingCopy {
public:
  RefusingCopy(const std::filesystem::path& path, std::function<bool(int64_t, int64_t)> refuse) : path_(path.string()) {
    refuse_ = std::move(refuse);
    static const VirtualFileOps ops = [] {
      VirtualFileOps o;
      o.write = [](FileRecord* record, const void* data, int32_t length) -> int {
        if (refuse_(record->position, length)) {
          errno = EIO;
          return -1;
        }
        return static_cast<int>(::pwrite(record->fd, data, static_cast<size_t>(length), record->position));
      };
      return o;
    }();
    vfile_register(path_.c_str(), std::make_shared<VirtualFile>(&ops));
  }
  ~RefusingCopy() {
    vfile_unregister(path_.c_str());
    refuse_ = nullptr;  // it may hold the test's locals
  }
  const char* path() const { return path_.c_str(); }

private:
  static inline std::function<bool(int64_t, int64_t)> refuse_;
  std::string path_;
};

std::vector<uint8_t> patterned(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

std::vector<uint8_t> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

CloneOptions options(int32_t strategy, int8_t fill = 0, bool create = true) {
  CloneOptions o;
  o.strategy = strategy;
  o.fillByte = fill;
  o.createDestinationFile = create;
  return o;
}

class CloneTest : public ::testing::Test {
protected:
  void SetUp() override {
    progress_reset();
    progress_set_state(kCloneStateWord);
  }
  void TearDown() override {
    progress_set_state(0);
    progress_reset();
    clone_set_slow_read_micros(kCloneSlowReadMicros);
    FaultyImage::state().onRead = nullptr;
  }
  testing_support::TempDir dir_;
};

// Every strategy over a medium with failing and slow ranges: every readable sector ends up
// in the copy, every unreadable one holds the fill byte and is listed, and the source is
// unchanged.
TEST_F(CloneTest, EveryStrategyCopiesEveryReadableSectorAndListsTheRest) {
  const int64_t size = 40 * kChunk + 3 * 512;  // not a whole number of chunks
  const std::vector<uint8_t> source = patterned(static_cast<size_t>(size));
  // Sector-aligned failing ranges: inside one chunk, across a chunk boundary, the very end.
  const std::vector<Range> bad = {{3 * kChunk + 1024, 3 * kChunk + 4096},
                                  {9 * kChunk - 512, 9 * kChunk + 2048},
                                  {size - 512, size}};
  for (int32_t strategy : {kCloneStraight, kCloneReverse, kCloneBisect, kCloneSegment}) {
    SCOPED_TRACE(clone_strategy_name(strategy));
    FaultyImage image(dir_ / "source.img", source);
    FaultyImage::state().bad = bad;
    FaultyImage::state().slow = {{20 * kChunk, 20 * kChunk + 512}};
    FaultyImage::state().slowMs = 30;
    clone_set_slow_read_micros(20000);
    const auto copy = dir_ / "copy.img";
    CloneReport report;
    ASSERT_EQ(clone_media(image.media(), 0, size, copy.c_str(), 0, size, options(strategy, 0x5A), &report), 0);

    const std::vector<uint8_t> out = readAll(copy);
    ASSERT_EQ(out.size(), source.size());
    for (int64_t i = 0; i < size; ++i) {
      bool unreadable = false;
      for (const auto& [start, end] : bad) unreadable = unreadable || (i >= start && i < end);
      ASSERT_EQ(out[i], unreadable ? 0x5A : source[i]) << "byte " << i;
    }
    EXPECT_EQ(report.unreadable, bad);
    int64_t badBytes = 0;
    for (const auto& [start, end] : bad) badBytes += end - start;
    EXPECT_EQ(report.badBytes, badBytes);
    EXPECT_EQ(report.goodBytes + report.badBytes, size);
    EXPECT_GE(report.readErrors, 3);
    EXPECT_EQ(report.writeErrors, 0);
    if (strategy == kCloneBisect || strategy == kCloneSegment) EXPECT_GE(report.slowReads, 1);
    EXPECT_EQ(readAll(dir_ / "source.img"), source);
  }
}

// The order in which chunks are visited, from the reads the source sees (no failures).
TEST_F(CloneTest, StrategiesVisitChunksInTheirOwnOrder) {
  struct Case {
    int32_t strategy;
    int64_t size;
    std::vector<Range> firstReads;
  };
  const int64_t tenAndSector = 10 * kChunk + 512;
  const int64_t hundredAnd5 = 100 * kChunk + 5;
  const Case cases[] = {
      {kCloneStraight, tenAndSector, {{0, kChunk}, {kChunk, kChunk}}},
      // Reverse: the 512-byte remainder first, then the ten whole chunks downward.
      {kCloneReverse, tenAndSector, {{10 * kChunk, 512}, {9 * kChunk, kChunk}, {8 * kChunk, kChunk}}},
      {kCloneBisect, tenAndSector, {{0, kChunk}, {kChunk, kChunk}}},
      // Segment: 101 chunks in 64 segments of one chunk, the last holding 37 chunks and 5 bytes;
      // each untouched segment is entered once in turn.
      {kCloneSegment, hundredAnd5, {{0, kChunk}, {kChunk, kChunk}, {2 * kChunk, kChunk}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(clone_strategy_name(c.strategy));
    FaultyImage image(dir_ / "source.img", patterned(static_cast<size_t>(c.size)));
    CloneReport report;
    ASSERT_EQ(clone_media(image.media(), 0, c.size, (dir_ / "copy.img").c_str(), 0, c.size,
                          options(c.strategy), &report), 0);
    const auto& reads = FaultyImage::state().reads;
    ASSERT_GE(reads.size(), c.firstReads.size());
    for (size_t i = 0; i < c.firstReads.size(); ++i) EXPECT_EQ(reads[i], c.firstReads[i]) << i;
    // Each byte exactly once.
    int64_t total = 0;
    for (const auto& r : reads) total += r.second;
    EXPECT_EQ(total, c.size);
    EXPECT_EQ(readAll(dir_ / "copy.img"), readAll(dir_ / "source.img"));
  }
  // Segment's 64th item starts after 63 one-chunk segments and runs to the end.
  FaultyImage image(dir_ / "source.img", patterned(static_cast<size_t>(hundredAnd5)));
  ASSERT_EQ(clone_media(image.media(), 0, hundredAnd5, (dir_ / "copy.img").c_str(), 0, hundredAnd5,
                        options(kCloneSegment)), 0);
  EXPECT_EQ(FaultyImage::state().reads[63], Range(63 * kChunk, kChunk));
  EXPECT_EQ(FaultyImage::state().reads.back(), Range(100 * kChunk, 5));
}

// While the source reads well, the straight order asks for runs of chunks at once; a run
// that fails keeps nothing and its chunks are read one by one, the failing one rescued.
TEST_F(CloneTest, StraightReadsRunsOfChunksOnlyWhileTheSourceReadsWell) {
  const int64_t size = 48 * kChunk;
  const std::vector<uint8_t> source = patterned(static_cast<size_t>(size));
  FaultyImage image(dir_ / "source.img", source);
  const Range bad{27 * kChunk + 512, 27 * kChunk + 1024};
  FaultyImage::state().bad = {bad};
  CloneReport report;
  ASSERT_EQ(clone_media(image.media(), 0, size, (dir_ / "copy.img").c_str(), 0, size,
                        options(kCloneStraight, 0x77), &report), 0);
  std::vector<Range> expected;
  for (int64_t k = 0; k < 16; ++k) expected.emplace_back(k * kChunk, kChunk);
  expected.emplace_back(16 * kChunk, 8 * kChunk);  // a run after sixteen good chunks
  expected.emplace_back(24 * kChunk, 8 * kChunk);  // fails on the bad sector
  for (int64_t k = 24; k < 48; ++k) expected.emplace_back(k * kChunk, kChunk);  // quiet again too late
  const auto& reads = FaultyImage::state().reads;
  ASSERT_GT(reads.size(), expected.size());
  EXPECT_EQ(std::vector<Range>(reads.begin(), reads.begin() + static_cast<long>(expected.size())), expected);
  // Afterwards only the failed chunk is read again, by parts.
  for (size_t i = expected.size(); i < reads.size(); ++i) {
    EXPECT_GE(reads[i].first, 27 * kChunk);
    EXPECT_LE(reads[i].first + reads[i].second, 28 * kChunk);
  }
  EXPECT_EQ(report.unreadable, std::vector<Range>{bad});
  EXPECT_EQ(report.readErrors, 1);
  EXPECT_EQ(report.goodBytes, size - 512);
  std::vector<uint8_t> want = source;
  std::fill(want.begin() + bad.first, want.begin() + bad.second, 0x77);
  EXPECT_EQ(readAll(dir_ / "copy.img"), want);
  EXPECT_EQ(readAll(dir_ / "source.img"), source);
}

// Runs grow while the source reads well (1 MiB, then as long as the allowance and the
// alignment of their offset permit, up to 8 MiB) and go around the kernel's cache only where
// both offsets are aligned for it; single chunks always go through the cache. The copy is
// exact either way.
TEST_F(CloneTest, StraightRunsGrowAndGoAroundTheCacheOnlyWhenAligned) {
  constexpr int64_t kMiB = 1 << 20;
  const int64_t size = 16 * kMiB;
  // Where the folder's file system has no direct I/O, runs fall back to the cache.
  bool directTaken = false;
  {
    const int fd = ::open((dir_ / "probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    directTaken = ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_DIRECT) == 0;
    ::close(fd);
  }
  struct Case {
    int64_t sourceStart, destinationStart;
    bool direct;
  };
  const Case cases[] = {{0, 0, true}, {4096, 8192, true}, {512, 0, false}, {0, 512, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sourceStart) + " -> " + std::to_string(c.destinationStart));
    const std::vector<uint8_t> source = patterned(static_cast<size_t>(c.sourceStart + size));
    FaultyImage image(dir_ / "source.img", source);
    const auto copy = dir_ / "copy.img";
    std::filesystem::remove(copy);
    ASSERT_EQ(clone_media(image.media(), c.sourceStart, c.sourceStart + size, copy.c_str(),
                          c.destinationStart, c.destinationStart + size, options(kCloneStraight)),
              0);
    const auto& reads = FaultyImage::state().reads;
    const auto& direct = FaultyImage::state().direct;
    std::vector<Range> runs;
    for (size_t i = 0; i < reads.size(); ++i) {
      const bool run = reads[i].second > kChunk;
      if (run) runs.emplace_back(reads[i].first - c.sourceStart, reads[i].second);
      EXPECT_EQ(direct[i], run && c.direct && directTaken) << i;
    }
    EXPECT_EQ(runs, (std::vector<Range>{{2 * kMiB, kMiB}, {3 * kMiB, kMiB}, {4 * kMiB, 4 * kMiB},
                                        {8 * kMiB, 8 * kMiB}}));
    const std::vector<uint8_t> out = readAll(copy);
    ASSERT_EQ(out.size(), static_cast<size_t>(c.destinationStart + size));
    EXPECT_TRUE(std::equal(out.begin() + c.destinationStart, out.end(),
                           source.begin() + c.sourceStart));
  }
}

// Runs are written while the next is read: a failed write counts wherever it happens, in a
// single chunk, in a run in the middle or in the last run, and the rest of the copy lands;
// the clone fails, naming what the destination did not take.
TEST_F(CloneTest, StraightCountsEveryFailedWriteOfChunksAndRuns) {
  const int64_t size = 48 * kChunk;
  const std::vector<uint8_t> source = patterned(static_cast<size_t>(size));
  FaultyImage image(dir_ / "source.img", source);
  // The destination's writes fail where they touch one of these bytes.
  const std::vector<int64_t> failAt = {3 * kChunk, 20 * kChunk, 41 * kChunk};
  RefusingCopy copy(dir_ / "copy.img", [failAt](int64_t position, int64_t length) {
    return std::any_of(failAt.begin(), failAt.end(), [&](int64_t at) { return position <= at && at < position + length; });
  });
  CloneReport report;
  const int rc = clone_media(image.media(), 0, size, copy.path(), 0, size, options(kCloneStraight), &report);
  EXPECT_EQ(rc, status::kShortWrite);
  EXPECT_EQ(report.writeErrors, 3);
  EXPECT_EQ(report.readErrors, 0);
  EXPECT_EQ(report.goodBytes, size);
  // Chunk 3, the run of chunks 16..23 and the last run (32..47, grown to 2 MiB) were
  // refused; the rest is the source's.
  EXPECT_EQ(report.unwritten, (std::vector<Range>{{3 * kChunk, 4 * kChunk}, {16 * kChunk, 24 * kChunk},
                                                 {32 * kChunk, 48 * kChunk}}));
  EXPECT_EQ(report.unwrittenBytes, 25 * kChunk);
  std::vector<uint8_t> bytes = readAll(dir_ / "copy.img");
  bytes.resize(static_cast<size_t>(size));
  for (const Range& landed : {Range{0, 3 * kChunk}, Range{4 * kChunk, 16 * kChunk},
                              Range{24 * kChunk, 32 * kChunk}}) {
    SCOPED_TRACE(landed.first);
    EXPECT_TRUE(std::equal(bytes.begin() + landed.first, bytes.begin() + landed.second,
                           source.begin() + landed.first));
  }
}

// A destination that refuses a chunk once: the sector pass writes again what it rescues of
// that chunk, which then counts as written; what it cannot read stays unwritten (its fill
// never landed), and a chunk the pass does not revisit stays unwritten whole.
TEST_F(CloneTest, WhatTheSectorPassWritesAgainIsWritten) {
  const int64_t size = 8 * kChunk;
  const std::vector<uint8_t> source = patterned(static_cast<size_t>(size));
  FaultyImage image(dir_ / "source.img", source);
  // Sector 3 of chunk 2 cannot be read, so the pass revisits chunk 2; chunk 5 reads well.
  FaultyImage::state().bad = {{2 * kChunk + 1536, 2 * kChunk + 2048}};
  // The destination refuses the first write that touches each of these bytes.
  std::vector<int64_t> refuseOnce = {2 * kChunk, 5 * kChunk};
  RefusingCopy copy(dir_ / "copy.img", [&refuseOnce](int64_t position, int64_t length) {
    const auto it = std::find_if(refuseOnce.begin(), refuseOnce.end(),
                                 [&](int64_t at) { return position <= at && at < position + length; });
    if (it == refuseOnce.end()) return false;
    refuseOnce.erase(it);
    return true;
  });
  CloneReport report;
  const int rc = clone_media(image.media(), 0, size, copy.path(), 0, size, options(kCloneReverse), &report);
  EXPECT_EQ(rc, status::kShortWrite);
  EXPECT_EQ(report.writeErrors, 2);
  EXPECT_EQ(report.unreadable, (std::vector<Range>{{2 * kChunk + 1536, 2 * kChunk + 2048}}));
  EXPECT_EQ(report.unwritten, (std::vector<Range>{{2 * kChunk + 1536, 2 * kChunk + 2048}, {5 * kChunk, 6 * kChunk}}));
  EXPECT_EQ(report.unwrittenBytes, 512 + kChunk);
  std::vector<uint8_t> bytes = readAll(dir_ / "copy.img");
  bytes.resize(static_cast<size_t>(size));
  EXPECT_TRUE(std::equal(bytes.begin() + 2 * kChunk, bytes.begin() + 2 * kChunk + 1536, source.begin() + 2 * kChunk));
  EXPECT_TRUE(std::equal(bytes.begin() + 2 * kChunk + 2048, bytes.begin() + 3 * kChunk,
                         source.begin() + 2 * kChunk + 2048));
}

// After trouble, bisect jumps halfway across what is left; segment comes back to troubled
// areas only after every untouched segment.
TEST_F(CloneTest, TroubleSendsBisectAcrossAndSegmentOnward) {
  const int64_t size = 8 * kChunk;
  FaultyImage image(dir_ / "source.img", patterned(static_cast<size_t>(size)));
  FaultyImage::state().bad = {{0, 512}};
  ASSERT_EQ(clone_media(image.media(), 0, size, (dir_ / "copy.img").c_str(), 0, size,
                        options(kCloneBisect)), 0);
  // Chunk 0 fails; the rest (7 chunks) splits into 3 near and 4 far: the far part is next.
  ASSERT_GE(FaultyImage::state().reads.size(), 2u);
  EXPECT_EQ(FaultyImage::state().reads[1], Range(4 * kChunk, kChunk));

  FaultyImage segmented(dir_ / "source.img", patterned(static_cast<size_t>(size)));
  FaultyImage::state().bad = {{0, 512}};
  ASSERT_EQ(clone_media(segmented.media(), 0, size, (dir_ / "copy.img").c_str(), 0, size,
                        options(kCloneSegment)), 0);
  // Eight one-chunk segments: chunk 0 fails, and chunks 1..7 follow in order.
  const auto& reads = FaultyImage::state().reads;
  ASSERT_GE(reads.size(), 8u);
  for (int64_t k = 1; k < 8; ++k) EXPECT_EQ(reads[static_cast<size_t>(k)].first, k * kChunk);
}

// A smaller destination takes exactly its own length from the start of the source, in every
// order; empty ranges and unknown strategies.
TEST_F(CloneTest, LengthsAndStrategiesAtTheEdges) {
  const int64_t size = 6 * kChunk;
  const std::vector<uint8_t> source = patterned(static_cast<size_t>(size));
  const int64_t smaller = 2 * kChunk + 1024;
  for (int32_t strategy : {kCloneStraight, kCloneReverse, kCloneBisect, kCloneSegment}) {
    SCOPED_TRACE(clone_strategy_name(strategy));
    FaultyImage image(dir_ / "source.img", source);
    const auto copy = dir_ / "small.img";
    std::vector<uint8_t> before(static_cast<size_t>(smaller + 4096), 0xEE);
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(before.data()),
                                                static_cast<std::streamsize>(before.size()));
    // Written in place, as a drive would be: nothing beyond the range changes.
    ASSERT_EQ(clone_media(image.media(), 0, size, copy.c_str(), 0, smaller, options(strategy, 0, false)), 0);
    const std::vector<uint8_t> out = readAll(copy);
    ASSERT_EQ(out.size(), before.size());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + smaller, source.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + smaller, out.end(), [](uint8_t b) { return b == 0xEE; }));
  }
  struct Edge {
    int32_t strategy;
    int64_t length;
    int status;
  };
  const Edge edges[] = {{kCloneStraight, 0, 0},   {kCloneReverse, 0, 0},
                        {kCloneBisect, 0, -1},    {kCloneSegment, 0, -1},
                        {7, kChunk, -1},          {-1, kChunk, -1}};
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.strategy);
    FaultyImage image(dir_ / "source.img", source);
    const auto copy = dir_ / "edge.img";
    std::filesystem::remove(copy);
    EXPECT_EQ(clone_media(image.media(), 0, e.length, copy.c_str(), 0, e.length, options(e.strategy)), e.status);
    // An unknown strategy opens nothing.
    if (e.strategy > kCloneSegment || e.strategy < 0) EXPECT_FALSE(std::filesystem::exists(copy));
  }
}

// The file layer's injected failure and delay: a chunk whose read fails is read again sector
// by sector and rescued whole; a slow chunk read is counted and its data kept.
TEST_F(CloneTest, InjectedReadFailuresAreRescuedAndSlowReadsCounted) {
  const int64_t size = 4 * kChunk;
  const std::vector<uint8_t> source = patterned(static_cast<size_t>(size));
  const auto path = dir_ / "plain.img";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(source.data()), size);
  Media* media = media_new_with_path(path.c_str());
  ASSERT_NE(media, nullptr);
  CloneReport report;
  xpread_inject_errors(1);
  ASSERT_EQ(clone_media(media, 0, size, (dir_ / "a.img").c_str(), 0, size, options(kCloneStraight), &report), 0);
  EXPECT_EQ(report.readErrors, 1);
  EXPECT_EQ(report.rescuedSectors, kChunk / 512);
  EXPECT_TRUE(report.unreadable.empty());
  EXPECT_EQ(readAll(dir_ / "a.img"), source);

  clone_set_slow_read_micros(40000);
  xpread_inject_delays(1, 60);
  ASSERT_EQ(clone_media(media, 0, size, (dir_ / "b.img").c_str(), 0, size, options(kCloneBisect), &report), 0);
  xpread_inject_delays(0, 0);
  EXPECT_GE(report.slowReads, 1);
  EXPECT_EQ(report.readErrors, 0);
  EXPECT_EQ(readAll(dir_ / "b.img"), source);
  media_free(&media);
}

// The source going away mid-clone ends the clone with -30; a plain cancel with -5; neither
// names the source device afterwards as detached.
TEST_F(CloneTest, ARemovedSourceEndsWithItsOwnStatus) {
  const int64_t size = 16 * kChunk;
  for (int32_t strategy : {kCloneStraight, kCloneSegment}) {
    for (bool removed : {true, false}) {
      SCOPED_TRACE(std::string(clone_strategy_name(strategy)) + (removed ? " removed" : " cancelled"));
      FaultyImage image(dir_ / "source.img", patterned(static_cast<size_t>(size)));
      const std::string device = (dir_ / "source.img").string();
      FaultyImage::state().onRead = [&](int64_t at) {
        if (at < 4 * kChunk) return;
        if (removed)
          clone_media_detached(device.c_str());
        else
          progress_request_cancel();
      };
      CloneReport report;
      const int rc = clone_media(image.media(), 0, size, (dir_ / "copy.img").c_str(), 0, size,
                                 options(strategy), &report);
      EXPECT_EQ(rc, removed ? status::kDisconnected : status::kCancelled);
      EXPECT_LT(report.bytesDone, size);
      EXPECT_EQ(clone_source_device(), device);
      FaultyImage::state().onRead = nullptr;
      progress_reset();
    }
  }
  // Another device, or no clone running, is none of the clone's business.
  EXPECT_FALSE(clone_media_detached("/dev/elsewhere"));
  progress_set_state(0);
  EXPECT_FALSE(clone_media_detached(clone_source_device().c_str()));
}

// The clone never writes over its own source, whatever it is told.
TEST_F(CloneTest, TheSourceIsNeverTheDestination) {
  const std::vector<uint8_t> source = patterned(static_cast<size_t>(2 * kChunk));
  FaultyImage image(dir_ / "source.img", source);
  for (bool create : {true, false})
    EXPECT_EQ(clone_media(image.media(), 0, 2 * kChunk, (dir_ / "source.img").c_str(), 0, 2 * kChunk,
                          options(kCloneStraight, 0, create)), status::kFailed);
  EXPECT_EQ(readAll(dir_ / "source.img"), source);
  EXPECT_EQ(std::string(clone_strategy_name(kCloneBisect)), "bisect");
  EXPECT_EQ(std::string(clone_strategy_name(4)), "unknown");
}

// The clone-to-file command through the engine: a copy of an added file; an unknown
// strategy, a missing source and destinations that would hit the source, each ending with
// its status and the callbacks as the front end expects them, and a refused destination with
// the engine's reason for the refusal as the command's reason.
TEST(CloneCommandTest, CloneToFileEndsWithItsStatusAndNeverHitsTheSource) {
  engine_testing::EngineHandle handle;
  ASSERT_TRUE(handle.engine);
  const std::vector<uint8_t> source = patterned(static_cast<size_t>(5 * kChunk + 512));
  const auto path = handle.dir / "source.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(source.data()),
                                              static_cast<std::streamsize>(source.size()));
  const auto disk = handle.addFile(path);
  ASSERT_TRUE(disk);
  TL::Disk missing = *disk;
  missing.setMediaId(999999);

  struct Case {
    const TL::Disk* disk;
    std::string destination;
    int32_t strategy;
    int status;
    bool started;        // CloneStart sent
    std::string reason;  // LastFailureReason at the end
  };
  const std::string copy = (handle.dir / "copy.img").string();
  const Case cases[] = {
      {disk.get(), copy, kCloneSegment, 0, true, ""},
      {disk.get(), (handle.dir / "other.img").string(), 9, status::kFailed, true, ""},
      {&missing, copy, kCloneStraight, status::kNoMedia, false, ""},
      {disk.get(), path.string(), kCloneStraight, status::kFailed, true,
       "The clone's destination \"" + path.string() + "\" was refused: the source or a file it is read from."},
      {disk.get(), "/dev/null", kCloneStraight, status::kFailed, true,
       "The clone's destination \"/dev/null\" was refused: not a regular file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination + " " + std::to_string(c.strategy));
    handle.callbacks.clear();
    CloneOptions o;
    o.strategy = c.strategy;
    EXPECT_EQ(handle.run([&] { handle.engine->beginCloneToFile(*c.disk, norvale::u8string(c.destination.c_str()), o); },
                         "CloneEnd"), c.status);
    const auto names = handle.callbacks.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "CloneStart"), c.started ? 1 : 0);
    EXPECT_EQ(handle.engine->LastFailureReason(), c.reason);
    EXPECT_EQ(readAll(path), source);
  }
  EXPECT_EQ(readAll(copy), source);
  EXPECT_FALSE(std::filesystem::exists(handle.dir / "other.img"));
  // A file added to scan is never a destination.
  const CloneQualificationMap map = handle.engine->CloneQual();
  ASSERT_EQ(map.count(disk->mediaId()), 1u);
  EXPECT_FALSE(map.at(disk->mediaId()).allowed);
}

// A file system too small for the copy: the clone fails (-27), and its end names the bytes
// the destination did not take, which are exactly what the copy lacks.
TEST(CloneCommandTest, AFileSystemTooSmallForTheCopyFailsTheClone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  engine_testing::EngineHandle handle;
  ASSERT_TRUE(handle.engine);
  const std::vector<uint8_t> source = patterned(static_cast<size_t>(24 * kChunk));
  const auto path = handle.dir / "source.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(source.data()),
                                              static_cast<std::streamsize>(source.size()));
  const auto disk = handle.addFile(path);
  ASSERT_TRUE(disk);
  const auto small = handle.dir / "small";
  std::filesystem::create_directories(small);
  ASSERT_EQ(testing_support::runCommand("mount -t tmpfs -o size=1m tmpfs '" + small.string() + "'"), 0);
  struct Unmount {
    std::filesystem::path folder;
    ~Unmount() { testing_support::runCommand("umount '" + folder.string() + "'"); }
  } unmount{small};

  for (int32_t strategy : {kCloneStraight, kCloneSegment}) {
    SCOPED_TRACE(clone_strategy_name(strategy));
    const auto copy = small / "copy.img";
    CloneOptions o;
    o.strategy = strategy;
    EXPECT_EQ(handle.run([&] { handle.engine->beginCloneToFile(*disk, norvale::u8string(copy.c_str()), o); },
                         "CloneEnd"), status::kShortWrite);
    const std::vector<uint8_t> landed = readAll(copy);
    ASSERT_LT(landed.size(), source.size());
    EXPECT_TRUE(std::equal(landed.begin(), landed.end(), source.begin()));
    EXPECT_EQ(handle.callbacks.cloneUnwritten, static_cast<int64_t>(source.size() - landed.size()));
    std::filesystem::remove(copy);
  }
  EXPECT_EQ(readAll(path), source);
}

}  // namespace
