#include "common/file_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/log_file.h"
#include "common/status.h"
#include "common/virtual_file.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

using testing_support::errorListText;
using testing_support::LogFileCapture;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

// Bytes that differ at every offset, so that data landing at the wrong place shows.
std::string pattern(size_t size, unsigned seed = 0) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xFF);
  return out;
}

// Frees the record at the end of a test whatever it holds.
struct Record {
  FileRecord* f = nullptr;
  explicit Record(FileRecord* record) : f(record) {}
  ~Record() {
    if (f) f->free_lock_owner = nullptr;
    file_free(&f);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
};

// Reads until the end of data (or a failure) in requests of chunk bytes.
std::string readAll(FileRecord* f, int chunk) {
  std::string out;
  std::vector<char> buffer(static_cast<size_t>(chunk));
  for (;;) {
    const int n = file_read_next(f, buffer.data(), chunk);
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

// Writes data in pieces of chunk bytes one after the other; the descriptor kind, whose
// writes leave the position alone, is moved on by hand.
void writeAll(FileRecord* f, const std::string& data, size_t chunk) {
  for (size_t at = 0; at < data.size(); at += chunk) {
    const int len = static_cast<int>(std::min(chunk, data.size() - at));
    ASSERT_EQ(file_write(f, data.data() + at, len), len);
    if (f->kind == FILE_KIND_FD) {
      ASSERT_EQ(file_skip(f, len), 0);
    }
  }
}

struct SlowReport {
  std::string path;
  int64_t position;
  int32_t ms;
};

class FileLayer : public ::testing::Test {
protected:
  void SetUp() override {
    clear_errors();
    file_clear_write_error();
  }
  void TearDown() override {
    xpread_inject_errors(0);
    xpread_inject_delays(0, 0);
    file_set_slow_read_callback(nullptr);
    file_set_slow_read_threshold(-1);
    clear_errors();
    file_clear_write_error();
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Installs a callback that collects every slow-read report.
  void collectSlowReads() {
    file_set_slow_read_callback([this](const char* p, int64_t position, int32_t ms) {
      std::lock_guard<std::mutex> lock(reportsMutex);
      reports.push_back({p, position, ms});
    });
  }

  TempDir dir;
  std::mutex reportsMutex;
  std::vector<SlowReport> reports;
};

const int kAllKinds[] = {FILE_KIND_FD, FILE_KIND_STREAM, FILE_KIND_CACHED, FILE_KIND_GZIP};

TEST(FileLayerModes, ModeTextGivesOpenFlags) {
  const struct {
    const char* mode;
    uint32_t flags;
  } cases[] = {
      {"r", O_RDONLY},
      {"rb", O_RDONLY},
      {"R", O_RDONLY | O_CREAT},
      {"wb", O_WRONLY | O_CREAT | O_TRUNC},
      {"Wb", O_WRONLY},
      {"ab", O_WRONLY | O_CREAT | O_APPEND},
      {"r+", O_RDWR},
      {"rb+", O_RDWR},
      {"R+b", O_RDWR | O_CREAT},
      {"w+b", O_RDWR | O_CREAT | O_TRUNC},
      {"W+", O_RDWR},
      {"a+", O_RDWR | O_CREAT | O_APPEND},
      {"rxb+", O_RDONLY},  // '+' counts only second, or third after 'b'
      {"x+", O_RDONLY},    // unknown first character: read-only, the rest ignored
      {"", O_RDONLY},
      {nullptr, O_RDONLY},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_bits(c.mode), c.flags) << (c.mode ? c.mode : "null");
}

TEST_F(FileLayer, OpenRefusesUnknownKindsAndNullPathsWithoutSideEffects) {
  const std::string missing = path("never");
  for (int kind : {0, 5, -1, 255}) {
    EXPECT_EQ(file_open(missing.c_str(), "R+b", kind), nullptr) << kind;
    FileRecord* given = file_new(nullptr);
    EXPECT_EQ(file_open_into(given, missing.c_str(), "R+b", kind, 0, -1), nullptr) << kind;
    EXPECT_EQ(given->kind, 0) << kind;
    EXPECT_EQ(given->path, nullptr) << kind;
    file_free(&given);
  }
  EXPECT_EQ(file_open(nullptr, "rb", FILE_KIND_FD), nullptr);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(FileLayer, OpeningAMissingFileFailsAndRecordsTheDescriptorOpen) {
  const struct {
    int kind;
    const char* errors;
  } cases[] = {
      {FILE_KIND_FD, "[3]"},
      {FILE_KIND_CACHED, "[3]"},
      {FILE_KIND_GZIP, "[3]"},
      {FILE_KIND_STREAM, "[]"},  // stdio open: logged, not recorded
  };
  for (const auto& c : cases) {
    clear_errors();
    EXPECT_EQ(file_open(path("missing").c_str(), "rb", c.kind), nullptr) << c.kind;
    EXPECT_EQ(errorListText(), c.errors) << c.kind;
  }
  // A record given by the caller stays with it, closed.
  FileRecord* given = file_new(nullptr);
  EXPECT_EQ(file_open_into(given, path("missing").c_str(), "rb", FILE_KIND_CACHED, 0, -1), nullptr);
  EXPECT_EQ(file_is_open(given), 0);
  EXPECT_STREQ(file_path(given), path("missing").c_str());
  file_free(&given);
}

TEST_F(FileLayer, EachKindWritesAndReadsBackByItsRules) {
  const std::string data = pattern(1000);
  const struct {
    int kind;
    int64_t sizeOnDisk;  // -1: compressed
    std::string readBack;
  } cases[] = {
      {FILE_KIND_FD, 1000, data},
      {FILE_KIND_STREAM, 1000, data},
      // Whole blocks: the file and the data read back end at the next 512-byte boundary.
      {FILE_KIND_CACHED, 1024, data + std::string(24, '\0')},
      {FILE_KIND_GZIP, -1, data},
  };
  // A scratch record (closed without a sync) writes out all it holds just the same.
  for (const bool scratch : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + (scratch ? " scratch" : ""));
    const std::string p = path("kind" + std::to_string(c.kind));
    FileRecord* f = file_open(p.c_str(), "wb", c.kind);
    ASSERT_NE(f, nullptr);
    if (scratch) file_skip_sync(f);
    writeAll(f, data, 300);
    EXPECT_EQ(file_free(&f), 0);
    EXPECT_EQ(f, nullptr);

    const std::string onDisk = readFile(p);
    if (c.sizeOnDisk >= 0) {
      EXPECT_EQ(static_cast<int64_t>(onDisk.size()), c.sizeOnDisk);
      EXPECT_EQ(onDisk.substr(0, 1000), data);
    } else {
      ASSERT_GE(onDisk.size(), 2u);
      EXPECT_EQ(onDisk.substr(0, 2), "\x1f\x8b");
    }

    Record r(file_open(p.c_str(), "rb", c.kind));
    ASSERT_NE(r.f, nullptr);
    EXPECT_EQ(readAll(r.f, 300), c.readBack);
    EXPECT_EQ(file_tell(r.f), static_cast<int64_t>(c.readBack.size()));
  }
}

TEST_F(FileLayer, DescriptorWritesLeaveThePositionAlone) {
  Record r(file_open(path("fd").c_str(), "w+b", FILE_KIND_FD));
  ASSERT_NE(r.f, nullptr);
  EXPECT_EQ(file_write(r.f, "abc", 3), 3);
  EXPECT_EQ(file_write(r.f, "XY", 2), 2);
  EXPECT_EQ(file_tell(r.f), 0);
  char buffer[8] = {};
  EXPECT_EQ(file_read_next(r.f, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "XYc");
}

TEST_F(FileLayer, StreamWritesAdvance) {
  Record r(file_open(path("s").c_str(), "w+b", FILE_KIND_STREAM));
  ASSERT_NE(r.f, nullptr);
  EXPECT_EQ(file_write(r.f, "abc", 3), 3);
  EXPECT_EQ(file_write(r.f, "XY", 2), 2);
  EXPECT_EQ(file_tell(r.f), 5);
  EXPECT_EQ(file_close(r.f), 0);
  EXPECT_EQ(readFile(path("s")), "abcXY");
}

// Work files are written a few dozen bytes at a time: the stream holds its whole buffer
// before writing, also after the record is opened again, rather than a block-sized piece.
TEST_F(FileLayer, StreamHoldsItsWholeBufferBeforeWriting) {
  const std::string file = path("buffered");
  const std::string data = pattern(kFileStreamBufferSize - 1000);
  FileRecord* f = file_open(file.c_str(), "wb", FILE_KIND_STREAM);
  ASSERT_NE(f, nullptr);
  for (const char* mode : {"wb", "ab"}) {
    SCOPED_TRACE(mode);
    if (mode[0] == 'a') ASSERT_EQ(file_open_into(f, file.c_str(), mode, FILE_KIND_STREAM, 0, -1), f);
    const uintmax_t before = fs::file_size(file);
    for (size_t at = 0; at < data.size(); at += 100)
      ASSERT_EQ(file_write_full(f, data.data() + at, static_cast<int32_t>(std::min<size_t>(100, data.size() - at))), 0);
    EXPECT_EQ(fs::file_size(file), before);
    EXPECT_EQ(file_close(f), 0);
  }
  EXPECT_EQ(file_free(&f), 0);
  EXPECT_EQ(readFile(file), data + data);
}

// The buffers of closed streams serve the streams opened after them. More streams than are
// kept at once, each filling most of its buffer, then shorter ones in the same buffers: every
// file holds exactly its own bytes, and a reader sees its file's bytes, not the last writer's.
TEST_F(FileLayer, StreamsInBuffersOfClosedStreamsKeepOnlyTheirOwnBytes) {
  constexpr int kStreams = 12;
  const size_t longSize = kFileStreamBufferSize - 1000;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<FileRecord*> open;
    for (int i = 0; i < kStreams; ++i) {
      FileRecord* f = file_open(path("s" + std::to_string(i)).c_str(), "wb", FILE_KIND_STREAM);
      ASSERT_NE(f, nullptr);
      const std::string data = round == 0 ? pattern(longSize, unsigned(i)) : std::to_string(i);
      ASSERT_EQ(file_write_full(f, data.data(), static_cast<int32_t>(data.size())), 0);
      open.push_back(f);
    }
    for (FileRecord*& f : open) EXPECT_EQ(file_free(&f), 0);
  }
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(readFile(path("s" + std::to_string(i))), std::to_string(i));
  writeFile(path("long"), pattern(longSize, 99));
  for (int i = 0; i < kStreams; ++i) {
    Record r(file_open(path(i % 2 ? "long" : "s" + std::to_string(i)).c_str(), "rb", FILE_KIND_STREAM));
    ASSERT_NE(r.f, nullptr);
    const std::string want = i % 2 ? pattern(longSize, 99) : std::to_string(i);
    std::string got(longSize + 10, '\0');
    EXPECT_EQ(file_read_next(r.f, got.data(), static_cast<int32_t>(got.size())), static_cast<int>(want.size()));
    got.resize(want.size());
    EXPECT_EQ(got, want);
  }
}

TEST_F(FileLayer, CachedReadsMatchAModelOfWholeBlocks) {
  // A file that ends inside a block, read with requests of every shape: small ones from the
  // cache, requests of several windows, and ones that start off block boundaries.
  const int64_t size = 5 * 131072 + 3 * 512 + 300;
  const std::string data = pattern(static_cast<size_t>(size), 7);
  writeFile(path("big"), data);
  for (int32_t blockSize : {512, 4096}) {
    SCOPED_TRACE(blockSize);
    const std::string model = data + std::string(static_cast<size_t>((blockSize - size % blockSize) % blockSize), '\0');
    Record r(file_open_into(nullptr, path("big").c_str(), "rb", FILE_KIND_CACHED, blockSize, -1));
    ASSERT_NE(r.f, nullptr);
    const struct {
      int64_t seek;  // -1: go on from where the last read stopped
      int32_t length;
    } steps[] = {
        {0, 100},   {-1, 412},    {-1, 1 << 20}, {-1, 7},     {700, 131072}, {-1, 3 * 131072},
        {131072, 262144}, {-1, 1}, {65536, 200000}, {size - 10, 5000}, {-1, 100},
        {size + 4096, 10}, {3, 4 * 131072 + 5},
        // Less than a window from a block start: the whole blocks straight to the caller,
        // the rest through the cache; up to and past the end of the file.
        {8192, 65536}, {-1, 65536 + 300}, {-1, 100}, {4096, 98304 + 17}, {size - 70000, 70000},
        {size - 3 * 512 - 300, 66000},
    };
    std::vector<char> buffer(1 << 20 | 1);
    for (const auto& s : steps) {
      if (s.seek >= 0) {
        ASSERT_EQ(file_seek(r.f, s.seek), 0);
      }
      const int64_t at = file_tell(r.f);
      const int n = file_read_next(r.f, buffer.data(), s.length);
      const int64_t expected =
          std::max<int64_t>(0, std::min<int64_t>(s.length, static_cast<int64_t>(model.size()) - at));
      ASSERT_EQ(n, expected) << "at " << at << " length " << s.length;
      EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)),
                model.substr(static_cast<size_t>(std::min<int64_t>(at, model.size())), static_cast<size_t>(n)))
          << "at " << at << " length " << s.length;
      EXPECT_EQ(file_tell(r.f), at + n);
      EXPECT_LE(r.f->cache_start, r.f->cache_end);
      EXPECT_LE(r.f->cache_end, r.f->cache_start + r.f->cache_size);
      EXPECT_EQ(r.f->cache_start % blockSize, 0);
    }
  }
  EXPECT_EQ(errorListText(), "[]");
}

TEST_F(FileLayer, AWindowLeftByAFreedRecordServesOnlyTheNextRecordsOwnBytes) {
  // Full windows go from record to record: the next one must see neither the bytes nor the
  // unwritten blocks of the one before, and that one's writes must have reached its file.
  const std::string a = pattern(3 * 131072, 1), b = pattern(3 * 131072, 2);
  writeFile(path("a"), a);
  writeFile(path("b"), b);
  const std::string written(4096, 'w');
  {
    Record r(file_open(path("a").c_str(), "r+b", FILE_KIND_CACHED));
    ASSERT_NE(r.f, nullptr);
    std::vector<char> buffer(8192);
    ASSERT_EQ(file_read_next(r.f, buffer.data(), 8192), 8192);
    ASSERT_EQ(file_write(r.f, written.data(), 4096), 4096);
  }
  std::string onDisk = a;
  onDisk.replace(8192, 4096, written);
  EXPECT_EQ(readFile(path("a")), onDisk);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Two records at once: one gets the window left over, the other a new one.
    Record rb(file_open(path("b").c_str(), "rb", FILE_KIND_CACHED));
    Record ra(file_open(path("a").c_str(), "rb", FILE_KIND_CACHED));
    ASSERT_NE(rb.f, nullptr);
    ASSERT_NE(ra.f, nullptr);
    EXPECT_EQ(rb.f->cache_size, 131072);
    EXPECT_EQ(readAll(rb.f, 1000), b);
    EXPECT_EQ(readAll(ra.f, 1000), onDisk);
    EXPECT_FALSE(rb.f->cache_dirty);
  }
  EXPECT_EQ(readFile(path("b")), b);
  EXPECT_EQ(errorListText(), "[]");
}

TEST_F(FileLayer, CachedEndLimitCutsTheRefill) {
  const std::string data = pattern(1 << 20);
  writeFile(path("limit"), data);
  const struct {
    int64_t seek;
    int32_t length;
    int64_t limit;
    int expected;
  } cases[] = {
      // At or before the window start.
      {1024, 4096, 0, 0}, {1024, 4096, 512, 0}, {1024, 4096, 1024, 0},
      {1024, 4096, 2048, 1024},              // the refill stops at the limit
      {1024, 4096, -1, 4096},                // no limit
      {0, 1 << 20, 300 * 1024, 300 * 1024},  // whole windows, then a cut one
      {0, 100000, 51200, 51200},             // less than a window, cut
      {512, 70000, 1024, 512},
      {131072, 1 << 20, 1 << 20, (1 << 20) - 131072},
  };
  for (const auto& c : cases) {
    Record r(file_open(path("limit").c_str(), "rb", FILE_KIND_CACHED));
    ASSERT_NE(r.f, nullptr);
    ASSERT_EQ(file_seek(r.f, c.seek), 0);
    std::vector<char> buffer(static_cast<size_t>(c.length));
    const int n = file_read(r.f, buffer.data(), c.length, c.limit);
    EXPECT_EQ(n, c.expected) << c.seek << " " << c.limit;
    if (n > 0) {
      EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)),
                data.substr(static_cast<size_t>(c.seek), static_cast<size_t>(n)));
    }
  }
}

TEST_F(FileLayer, ShortReadOnlyFileGetsACacheOfItsBlocksThatStillReadsWhatItGrows) {
  const struct {
    int64_t size;
    const char* mode;
    int32_t blocks;
  } cases[] = {
      {0, "rb", 32},         {100, "rb", 32},        {40 * 512 + 1, "rb", 41},
      {256 * 512, "rb", 256}, {300 * 512, "rb", 256}, {100, "r+b", 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.mode);
    writeFile(path("short"), pattern(static_cast<size_t>(c.size), 3));
    Record r(file_open(path("short").c_str(), c.mode, FILE_KIND_CACHED));
    ASSERT_NE(r.f, nullptr);
    EXPECT_EQ(r.f->cache_size, c.blocks * 512);
  }

  // A small cache, then the file grows past it while open: every byte still reads back,
  // in the small windows.
  writeFile(path("grows"), pattern(100, 5));
  Record r(file_open(path("grows").c_str(), "rb", FILE_KIND_CACHED));
  ASSERT_NE(r.f, nullptr);
  ASSERT_EQ(r.f->cache_size, 32 * 512);
  std::vector<char> buffer(400000);
  const std::string grown = pattern(300000 + 77, 9);
  writeFile(path("grows"), grown);
  const std::string model = grown + std::string(512 - grown.size() % 512, '\0');
  for (int64_t at : {int64_t{0}, int64_t{16384 - 3}, int64_t{70000}}) {
    ASSERT_EQ(file_seek(r.f, at), 0);
    const int n = file_read_next(r.f, buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_EQ(n, static_cast<int>(model.size() - static_cast<size_t>(at))) << at;
    EXPECT_TRUE(std::string(buffer.data(), static_cast<size_t>(n)) == model.substr(static_cast<size_t>(at)))
        << at;
  }

  // Opened again with the same geometry, the record keeps its cache; a size that needs
  // another cache gets one that fits.
  EXPECT_EQ(file_close(r.f), 0);
  writeFile(path("grows"), pattern(100, 5));
  const uint8_t* cache = r.f->cache;
  ASSERT_EQ(file_reopen(r.f, "rb", FILE_KIND_CACHED), 0);
  EXPECT_EQ(r.f->cache, cache);
  EXPECT_EQ(file_close(r.f), 0);
  writeFile(path("grows"), grown);
  ASSERT_EQ(file_reopen(r.f, "rb", FILE_KIND_CACHED), 0);
  EXPECT_EQ(r.f->cache_size, 256 * 512);
  ASSERT_EQ(file_seek(r.f, 131072 + 5), 0);
  ASSERT_EQ(file_read_next(r.f, buffer.data(), 1000), 1000);
  EXPECT_EQ(std::string(buffer.data(), 1000), grown.substr(131072 + 5, 1000));
  EXPECT_EQ(errorListText(), "[]");
}

TEST_F(FileLayer, CachedReadFailureOfSeveralWindowsIsRetriedWindowByWindow) {
  // A descriptor that fails every read (a folder) stands for a failing device.
  const int folder = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  Record r(file_open_into(nullptr, path("device").c_str(), "rb", FILE_KIND_CACHED, 0, folder));
  ASSERT_NE(r.f, nullptr);
  LogFileCapture log;
  std::vector<char> buffer(4 * 131072);
  EXPECT_EQ(file_read_next(r.f, buffer.data(), static_cast<int>(buffer.size())), -1);
  EXPECT_EQ(errorListText(), "[" + std::to_string(engine_error::withErrno(481, EISDIR)) + "]");
  EXPECT_EQ(file_errno(r.f), EISDIR);
  EXPECT_EQ(file_tell(r.f), 0);
  // The failure is the first window's, as with reads of one window each.
  EXPECT_NE(log.text().find("[E] Can't read 131072 @ 0\n"), std::string::npos);
}

TEST_F(FileLayer, CachedRefillFailureAfterAPartialCopyReturnsThePart) {
  writeFile(path("f"), pattern(4 * 131072));
  Record r(file_open(path("f").c_str(), "rb", FILE_KIND_CACHED));
  ASSERT_NE(r.f, nullptr);
  std::vector<char> buffer(1000);
  ASSERT_EQ(file_read_next(r.f, buffer.data(), 100), 100);  // window [0, 128 KiB)
  ASSERT_EQ(file_seek(r.f, 131072 - 50), 0);
  xpread_inject_errors(1);
  EXPECT_EQ(file_read_next(r.f, buffer.data(), 100), 50);
  EXPECT_EQ(errorListText(), "[]");
  EXPECT_EQ(file_errno(r.f), 0);
  EXPECT_EQ(file_tell(r.f), 131072);

  // The next failure has nothing to return: it is an error, and recorded.
  xpread_inject_errors(1);
  EXPECT_EQ(file_read_next(r.f, buffer.data(), 100), -1);
  EXPECT_EQ(errorListText(), "[" + std::to_string(engine_error::withErrno(481, EIO)) + "]");
  EXPECT_EQ(file_errno(r.f), EIO);
  // A request of whole windows fails the same way.
  clear_errors();
  Record fresh(file_open(path("f").c_str(), "rb", FILE_KIND_CACHED));
  ASSERT_NE(fresh.f, nullptr);
  xpread_inject_errors(1);
  std::vector<char> large(3 * 131072);
  EXPECT_EQ(file_read_next(fresh.f, large.data(), static_cast<int>(large.size())), -1);
  EXPECT_EQ(errorListText(), "[" + std::to_string(engine_error::withErrno(481, EIO)) + "]");
  EXPECT_EQ(file_read_next(fresh.f, large.data(), static_cast<int>(large.size())), 3 * 131072);
  // So does one of less than a window that goes straight to the caller; its bytes are not
  // the cache's either.
  clear_errors();
  Record part(file_open(path("f").c_str(), "rb", FILE_KIND_CACHED));
  ASSERT_NE(part.f, nullptr);
  xpread_inject_errors(1);
  EXPECT_EQ(file_read_next(part.f, large.data(), 65536), -1);
  EXPECT_EQ(errorListText(), "[" + std::to_string(engine_error::withErrno(481, EIO)) + "]");
  EXPECT_EQ(file_tell(part.f), 0);
  ASSERT_EQ(file_read_next(part.f, large.data(), 65536), 65536);
  ASSERT_EQ(file_read_next(part.f, large.data() + 65536, 100), 100);
  EXPECT_EQ(std::string(large.data(), 65636), pattern(4 * 131072).substr(0, 65636));
}

// A failing drive fails a whole read for one bad sector. Served with two bad blocks in its
// first window, a file still gives every block before them, and after them, to the cached
// kind; only a request that reaches a bad block comes up short at it, or fails when it starts
// there. The drive is asked for the bad spot by the first window that meets it, then once a
// sector, and never again: later records of the same file read around it.
TEST_F(FileLayer, CachedReadsServeTheBlocksAroundABadSpot) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = pattern(4 * 131072, 3);
  writeFile(path("image"), data);
  constexpr int64_t kBad = 65536 + 1024;  // blocks 130 and 131
  testing_support::FaultyFuse fuse(dir.path() / "served", path("image"),
                                   {"--bad", std::to_string(kBad) + ":" + std::to_string(kBad + 1024)});
  ASSERT_TRUE(fuse.ready());
  const struct {
    const char* name;
    int64_t at;
    int32_t length;
    int expected;  // the count, or -1
  } cases[] = {
      {"a few bytes at the window's start", 0, 100, 100},
      {"a few bytes just before the bad spot", kBad - 100, 100, 100},
      {"a request that runs into the bad spot", 65536, 2000, 1024},
      {"a request of whole windows", 0, 2 * 131072, static_cast<int>(kBad)},
      {"a request that starts on a bad block", kBad + 10, 100, -1},
      {"a few bytes after the bad spot", kBad + 1024, 100, 100},
      {"the next window", 131072 + 7, 5000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    const size_t readsBefore = fuse.readCount();
    Record r(file_open(fuse.file().c_str(), "rb", FILE_KIND_CACHED));
    ASSERT_NE(r.f, nullptr);
    ASSERT_EQ(file_seek(r.f, c.at), 0);
    std::vector<char> buffer(static_cast<size_t>(c.length));
    const int n = file_read_next(r.f, buffer.data(), c.length);
    EXPECT_EQ(n, c.expected);
    if (n > 0) {
      EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)), data.substr(static_cast<size_t>(c.at), static_cast<size_t>(n)));
      EXPECT_EQ(file_tell(r.f), c.at + n);
      EXPECT_EQ(errorListText(), "[]");
    } else {
      EXPECT_EQ(file_errno(r.f), EIO);
      EXPECT_EQ(errorListText(), "[" + std::to_string(engine_error::withErrno(engine_error::kCacheRefillRead, EIO)) + "]");
    }
    // Every read served lies before the bad spot, or wholly after it.
    const auto reads = fuse.reads();
    for (size_t k = readsBefore; k < reads.size(); ++k)
      EXPECT_TRUE(reads[k].first + reads[k].second <= kBad || reads[k].first >= kBad + 1024)
          << reads[k].first << " " << reads[k].second;
  }
  // The first window's read, then each of the two bad sectors alone.
  const auto failed = fuse.failedReads();
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[1], std::make_pair(static_cast<long long>(kBad), 512LL));
  EXPECT_EQ(failed[2], std::make_pair(static_cast<long long>(kBad + 512), 512LL));
  EXPECT_EQ(testing_support::readFile(path("image")), data);
}

// One unreadable sector fails a descriptor read, which still brings every other byte (the
// sector's are zeros) and tells where the damage begins; the sector is reported once, at its
// own position, and later reads of it, of the whole range again, or by the kernel's copy are
// answered without asking the drive, until the map is forgotten.
TEST_F(FileLayer, UnreadableSectorsAreFoundOnceAndReadAround) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = pattern(2 * 131072, 5);
  writeFile(path("image"), data);
  constexpr int64_t kBad = 70000 / 512 * 512;
  testing_support::FaultyFuse fuse(dir.path() / "served", path("image"),
                                   {"--bad", std::to_string(kBad) + ":" + std::to_string(kBad + 512)});
  ASSERT_TRUE(fuse.ready());
  collectSlowReads();
  file_set_slow_read_threshold(1000000);  // only failures reach the callback
  std::string expected = data.substr(0, 131072);
  expected.replace(static_cast<size_t>(kBad), 512, std::string(512, '\0'));

  const auto readWhole = [&](int kind) {
    Record r(file_open(fuse.file().c_str(), "rb", kind));
    std::string buffer(131072, 'x');
    EXPECT_EQ(file_pread(r.f, buffer.data(), 131072, 0), -1);
    EXPECT_EQ(file_errno(r.f), EIO);
    FileReadDamage damage;
    EXPECT_TRUE(file_read_damage(&damage));
    EXPECT_EQ(damage.position, 0);
    EXPECT_EQ(damage.length, 131072);
    EXPECT_EQ(damage.first_bad, kBad);
    EXPECT_EQ(damage.bad_bytes, 512);
    EXPECT_TRUE(buffer == expected) << "the good bytes are delivered around the zeroed sector";
  };
  readWhole(FILE_KIND_FD);
  ASSERT_EQ(fuse.failedReads().size(), 2u);  // the read, then the sector alone
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].position, kBad);
  EXPECT_EQ(reports[0].ms, -1);
  EXPECT_EQ(file_unreadable_bytes(), 512);

  readWhole(FILE_KIND_FD);
  {
    Record cached(file_open(fuse.file().c_str(), "rb", FILE_KIND_CACHED));
    char buffer[100];
    EXPECT_EQ(file_pread(cached.f, buffer, 100, kBad + 512), 100);
    EXPECT_EQ(std::string(buffer, 100), data.substr(static_cast<size_t>(kBad + 512), 100));
    EXPECT_EQ(file_pread(cached.f, buffer, 100, kBad + 7), -1);
    EXPECT_EQ(file_peek(cached.f, buffer, 100, kBad - 50), status::kBadArgument);
    const int out = ::open(path("copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    EXPECT_EQ(file_copy_out(cached.f, 0, 131072, out, 0), status::kBadArgument);
    ::close(out);
  }
  EXPECT_EQ(fuse.failedReads().size(), 2u) << "asked once";
  EXPECT_EQ(reports.size(), 1u) << "reported once";

  file_forget_unreadable();
  EXPECT_EQ(file_unreadable_bytes(), 0);
  readWhole(FILE_KIND_FD);
  EXPECT_EQ(fuse.failedReads().size(), 4u);
  EXPECT_EQ(testing_support::readFile(path("image")), data);
}

// A window of 128 KiB read for a small request fails on a drive with a wide bad area: the
// drive is asked again alone only for the sectors of the request, and the rest of the window
// waits in doubt. A later request there asks its own sectors alone, never the window again;
// a request past the area is read whole; nothing is asked twice. However many reads fail on
// the area, it is one entry on the error list of each kind of read (adjacent unreadable
// sectors are one run), until the list is emptied; the reports of found sectors name the run
// once.
TEST_F(FileLayer, AFailedWindowAsksAgainOnlyForTheSectorsItsRequestNeeds) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = pattern(4 * 131072, 9);
  writeFile(path("image"), data);
  constexpr int64_t kBad = 131072;  // the second window, whole
  testing_support::FaultyFuse fuse(dir.path() / "served", path("image"),
                                   {"--bad", std::to_string(kBad) + ":" + std::to_string(kBad + 131072)});
  ASSERT_TRUE(fuse.ready());
  collectSlowReads();
  file_set_slow_read_threshold(1000000);  // only failures reach the callback
  Record r(file_open(fuse.file().c_str(), "rb", FILE_KIND_CACHED));
  ASSERT_NE(r.f, nullptr);
  char buffer[4096];
  const auto failedAlone = [&] {
    std::vector<long long> out;
    for (const auto& [at, length] : fuse.failedReads())
      if (length == 512) out.push_back(at);
    return out;
  };

  // 100 bytes at 4 KiB into the area: the window fails, then the request's one sector alone.
  EXPECT_EQ(file_pread(r.f, buffer, 100, kBad + 4096), -1);
  EXPECT_EQ(fuse.failedReads().size(), 2u);
  EXPECT_EQ(failedAlone(), std::vector<long long>{kBad + 4096});
  EXPECT_EQ(file_unreadable_bytes(), 512);
  EXPECT_EQ(errorListText(), "[" + std::to_string(engine_error::withErrno(engine_error::kCacheRefillRead, EIO)) + "]");

  // 4 KiB from the area's start, which nothing is known of yet (one read, then its sectors
  // alone), then 4 KiB across the sector already known: their own sectors alone, each once.
  EXPECT_EQ(file_pread(r.f, buffer, 4096, kBad), -1);
  EXPECT_EQ(file_pread(r.f, buffer, 4096, kBad + 2048), -1);
  std::vector<long long> expected;
  for (int64_t at = kBad; at < kBad + 4096 + 2048; at += 512) expected.push_back(at);
  std::vector<long long> alone = failedAlone();
  std::sort(alone.begin(), alone.end());
  EXPECT_EQ(alone, expected);
  EXPECT_EQ(fuse.failedReads().size(), expected.size() + 2) << "the window and the first 4 KiB failed once each";
  // One run, one entry, one report, however many reads met it and found its sectors.
  EXPECT_EQ(errorListText(), "[" + std::to_string(engine_error::withErrno(engine_error::kCacheRefillRead, EIO)) + "]");
  {
    std::lock_guard<std::mutex> lock(reportsMutex);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].position, kBad + 4096);
  }

  // Past the area: one read, the file's bytes.
  const size_t before = fuse.failedReads().size();
  ASSERT_EQ(file_pread(r.f, buffer, 4096, kBad + 131072 + 512), 4096);
  EXPECT_EQ(std::string(buffer, 4096), data.substr(static_cast<size_t>(kBad + 131072 + 512), 4096));
  EXPECT_EQ(fuse.failedReads().size(), before);

  // A descriptor read of the known run is answered from the map, and is the run's entry for
  // that kind of read; emptied, the list takes the run again.
  {
    Record d(file_open(fuse.file().c_str(), "rb", FILE_KIND_FD));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(file_pread(d.f, buffer, 1024, kBad + 512 * k), -1);
  }
  EXPECT_EQ(errorListText(), "[" + std::to_string(engine_error::withErrno(engine_error::kCacheRefillRead, EIO)) + " " +
                                 std::to_string(engine_error::withErrno(engine_error::kDescriptorRead, EIO)) + "]");
  clear_errors();
  EXPECT_EQ(file_pread(r.f, buffer, 100, kBad), -1);
  EXPECT_EQ(errorListText(), "[" + std::to_string(engine_error::withErrno(engine_error::kCacheRefillRead, EIO)) + "]");
  EXPECT_EQ(fuse.failedReads().size(), before) << "nothing asked again";
  file_forget_unreadable();
  EXPECT_EQ(testing_support::readFile(path("image")), data);
}

// A read that only asks whether the drive takes requests that large needs none of the bytes:
// where it fails nothing more is asked, and the range waits in doubt for the reads that need
// its bytes, which ask only those, each sector alone.
TEST_F(FileLayer, AReadThatNeedsNothingAsksNothingMoreWhereItFails) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string data = pattern(2 * 131072, 11);
  writeFile(path("image"), data);
  testing_support::FaultyFuse fuse(dir.path() / "served", path("image"), {"--bad", "0:1024"});
  ASSERT_TRUE(fuse.ready());
  Record r(file_open(fuse.file().c_str(), "rb", FILE_KIND_FD));
  std::vector<char> buffer(131072);
  EXPECT_EQ(file_pread_need(r.f, buffer.data(), 131072, 0, 0), 0);
  EXPECT_EQ(fuse.failedReads().size(), 1u);
  EXPECT_EQ(file_unreadable_bytes(), 0);
  // The bytes after the bad sectors, read whole from the drive by sector in the doubt.
  EXPECT_EQ(file_pread(r.f, buffer.data(), 4096, 2048), 4096);
  EXPECT_EQ(std::string(buffer.data(), 4096), data.substr(2048, 4096));
  EXPECT_EQ(fuse.failedReads().size(), 1u);
  // A read that needs its first 512 bytes of 4 KiB: the sector alone, then the count stops.
  EXPECT_EQ(file_pread_need(r.f, buffer.data(), 4096, 512, 512), -1);
  EXPECT_EQ(fuse.failedReads().size(), 2u);
  EXPECT_EQ(file_unreadable_bytes(), 512);
  EXPECT_EQ(file_pread(r.f, buffer.data(), 4096, 0), -1);
  FileReadDamage damage;
  ASSERT_TRUE(file_read_damage(&damage));
  EXPECT_EQ(damage.first_bad, 0);
  EXPECT_EQ(damage.bad_bytes, 1024);
  EXPECT_EQ(std::string(buffer.data() + 1024, 3072), data.substr(1024, 3072));
  EXPECT_EQ(fuse.failedReads().size(), 3u) << "each bad sector asked alone once";
  file_forget_unreadable();
}

TEST_F(FileLayer, CachedWritesFillWholeBlocks) {
  const struct {
    const char* mode;
    std::string before;  // existing content
    int64_t at;
    std::string expected;
  } cases[] = {
      // A new file: 10 bytes at 100 give one zero block with them inside.
      {"wb", "", 100, std::string(100, '\0') + "0123456789" + std::string(402, '\0')},
      // An existing file written through a write-only mode keeps its other bytes.
      {"Wb", pattern(1024), 100, pattern(1024).replace(100, 10, "0123456789")},
      {"r+b", pattern(700), 600, pattern(700).replace(600, 10, "0123456789") + std::string(324, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string p = path("cw");
    std::filesystem::remove(p);
    if (!c.before.empty() || c.mode[0] != 'w') writeFile(p, c.before);
    FileRecord* f = file_open(p.c_str(), c.mode, FILE_KIND_CACHED);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(file_seek(f, c.at), 0);
    EXPECT_EQ(file_write(f, "0123456789", 10), 10);
    EXPECT_EQ(file_tell(f), c.at + 10);
    EXPECT_EQ(file_free(&f), 0);
    EXPECT_EQ(readFile(p), c.expected);
  }
}

TEST_F(FileLayer, InjectedReadErrorsLeaveCachedWritesAlone) {
  // The hook fakes failing sources; the block read of a partial write must not turn into
  // zeros written over the file.
  const std::string p = path("keep");
  writeFile(p, pattern(1024));
  FileRecord* f = file_open(p.c_str(), "r+b", FILE_KIND_CACHED);
  ASSERT_NE(f, nullptr);
  xpread_inject_errors(1);
  ASSERT_EQ(file_seek(f, 100), 0);
  EXPECT_EQ(file_write(f, "0123456789", 10), 10);
  EXPECT_EQ(file_free(&f), 0);
  EXPECT_EQ(readFile(p), pattern(1024).replace(100, 10, "0123456789"));
  // The injected error is still there for the next read.
  Record r(file_open(p.c_str(), "rb", FILE_KIND_FD));
  char buffer[4];
  EXPECT_EQ(file_read_next(r.f, buffer, 4), -1);
}

TEST_F(FileLayer, CachedWriteAcrossTheWindowEndIsWrittenThroughAtTheCrossing) {
  const std::string p = path("cross");
  Record r(file_open(p.c_str(), "w+b", FILE_KIND_CACHED));
  ASSERT_NE(r.f, nullptr);
  const std::string head = pattern(131072 - 5);
  ASSERT_EQ(file_write(r.f, head.data(), static_cast<int>(head.size())), 131072 - 5);
  EXPECT_EQ(fs::file_size(p), 0u);  // the window [0, 128 KiB) is still in the cache
  EXPECT_EQ(file_write(r.f, "ABCDEFGHIJ", 10), 10);
  // The first window went to the file at the crossing; the rest waits in the next one.
  EXPECT_EQ(fs::file_size(p), 131072u);
  EXPECT_EQ(r.f->cache_start, 131072);
  EXPECT_EQ(file_close(r.f), 0);
  EXPECT_EQ(readFile(p), head + "ABCDEFGHIJ" + std::string(512 - 5, '\0'));
}

TEST_F(FileLayer, CachedReadSeesPendingWrites) {
  writeFile(path("rw"), pattern(4096));
  Record r(file_open(path("rw").c_str(), "r+b", FILE_KIND_CACHED));
  ASSERT_NE(r.f, nullptr);
  ASSERT_EQ(file_seek(r.f, 1000), 0);
  ASSERT_EQ(file_write(r.f, "xyz", 3), 3);
  char buffer[8];
  ASSERT_EQ(file_pread(r.f, buffer, 5, 999), 5);
  std::string expected = pattern(4096).substr(999, 5);
  expected.replace(1, 3, "xyz");
  EXPECT_EQ(std::string(buffer, 5), expected);
}

TEST_F(FileLayer, FailedFlushDoesNotWriteAnotherWindowsBlocks) {
  const std::string p = path("flush");
  const std::string original = pattern(300 * 1024);
  writeFile(p, original);
  Record r(file_open(p.c_str(), "r+b", FILE_KIND_CACHED));
  ASSERT_NE(r.f, nullptr);
  const int readWrite = r.f->fd;
  const int spare = dup(readWrite);
  const int readOnly = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(spare, 0);
  ASSERT_GE(readOnly, 0);

  // Four dirty blocks at 256 KiB, then the descriptor stops accepting writes.
  ASSERT_EQ(file_seek(r.f, 256 * 1024), 0);
  const std::string lost(2048, 'X');
  ASSERT_EQ(file_write(r.f, lost.data(), 2048), 2048);
  ASSERT_EQ(dup2(readOnly, readWrite), readWrite);
  // Moving to another window tries the flush, which fails and is recorded.
  ASSERT_EQ(file_seek(r.f, 100), 0);
  ASSERT_EQ(file_write(r.f, "Y", 1), 1);
  EXPECT_EQ(errorListText(), "[13 " + std::to_string(engine_error::withErrno(534, EBADF)) + "]");
  EXPECT_EQ(file_errno(r.f), EBADF);
  // Writes work again; only the block really written in this window may reach the file.
  ASSERT_EQ(dup2(spare, readWrite), readWrite);
  EXPECT_EQ(file_close(r.f), status::kWriteFailed);  // the lost write is still reported
  std::string expected = original;
  expected[100] = 'Y';
  EXPECT_EQ(readFile(p), expected);
  ::close(spare);
  ::close(readOnly);
}

TEST_F(FileLayer, WriteFailuresAreReportedByTheWriteOrTheClose) {
  // /dev/full refuses every write with ENOSPC; buffering kinds learn it when they flush.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const struct {
    int kind;
    int writeResult;
    const char* errors;
  } cases[] = {
      {FILE_KIND_FD, status::kWriteFailed, "[13]"},
      {FILE_KIND_STREAM, 10, "[]"},
      {FILE_KIND_CACHED, 10, "[13 28534]"},
      {FILE_KIND_GZIP, 10, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    clear_errors();
    FileRecord* f = file_open("/dev/full", "Wb", c.kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_write(f, "0123456789", 10), c.writeResult);
    const int closed = file_free(&f);
    if (c.writeResult < 0) {
      EXPECT_EQ(closed, 0);  // nothing was written, nothing is lost at the close
      EXPECT_EQ(file_write_error(), 1);
    } else {
      EXPECT_EQ(closed, status::kWriteFailed);
    }
    EXPECT_EQ(errorListText(), c.errors);
    file_clear_write_error();
  }
}

TEST_F(FileLayer, FailedDescriptorWriteSetsTheProcessFlag) {
  writeFile(path("ro"), "abc");
  Record r(file_open(path("ro").c_str(), "rb", FILE_KIND_FD));
  ASSERT_NE(r.f, nullptr);
  EXPECT_EQ(file_write_error(), 0);
  EXPECT_EQ(file_write(r.f, "x", 1), status::kWriteFailed);
  EXPECT_EQ(file_write_error(), 1);
  EXPECT_EQ(file_errno(r.f), EBADF);
  EXPECT_EQ(errorListText(), "[13]");
  file_clear_write_error();
  EXPECT_EQ(file_write_error(), 0);
  EXPECT_EQ(readFile(path("ro")), "abc");
}

TEST_F(FileLayer, OpenModesRWAndAppend) {
  const struct {
    int kind;
    std::string afterW;       // "abcdef" after writing "XY" at 0 through mode "Wb"
    std::string afterAppend;  // "abcdef" after writing "gh" through mode "ab"
  } cases[] = {
      {FILE_KIND_FD, "XYcdef", "abcdefgh"},
      {FILE_KIND_STREAM, "XYcdef", "abcdefgh"},
      {FILE_KIND_CACHED, "XYcdef" + std::string(506, '\0'), "abcdefgh" + std::string(504, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string missing = path("created" + std::to_string(c.kind));
    Record created(file_open(missing.c_str(), "Rb", c.kind));
    ASSERT_NE(created.f, nullptr);
    EXPECT_TRUE(fs::exists(missing));
    EXPECT_EQ(fs::file_size(missing), 0u);

    const std::string p = path("modes");
    writeFile(p, "abcdef");
    FileRecord* f = file_open(p.c_str(), "Wb", c.kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_write(f, "XY", 2), 2);
    EXPECT_EQ(file_free(&f), 0);
    EXPECT_EQ(readFile(p), c.afterW);

    writeFile(p, "abcdef");
    f = file_open(p.c_str(), "ab", c.kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_tell(f), 6);
    EXPECT_EQ(file_write(f, "gh", 2), 2);
    EXPECT_EQ(file_free(&f), 0);
    EXPECT_EQ(readFile(p), c.afterAppend);
  }
}

TEST_F(FileLayer, ReopenRules) {
  LogFileCapture log;
  writeFile(path("re"), "abcdef");
  EXPECT_EQ(file_reopen(nullptr, "rb", FILE_KIND_FD), status::kNoScan);
  Record r(file_open(path("re").c_str(), "rb", FILE_KIND_CACHED));
  ASSERT_NE(r.f, nullptr);
  EXPECT_EQ(file_reopen(r.f, "rb", FILE_KIND_CACHED), status::kAlreadyOpen);
  EXPECT_EQ(file_close(r.f), 0);
  EXPECT_EQ(file_is_open(r.f), 0);
  EXPECT_EQ(file_reopen(r.f, "rb", FILE_KIND_FD), 0);
  EXPECT_EQ(r.f->kind, FILE_KIND_FD);
  char buffer[6];
  EXPECT_EQ(file_read_full(r.f, buffer, 6), 0);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  EXPECT_NE(log.text().find("[E] file_reopen: already open"), std::string::npos);

  // A record made without opening is opened by its first reopen.
  Record fresh(file_new(path("re").c_str()));
  EXPECT_EQ(file_reopen(fresh.f, "rb", FILE_KIND_CACHED), 0);
  EXPECT_EQ(file_length(fresh.f), 6);
  Record missing(file_new(path("none").c_str()));
  EXPECT_EQ(file_reopen(missing.f, "rb", FILE_KIND_FD), -1);
}

TEST_F(FileLayer, ReopenWithoutModeKeepsWhatWasWritten) {
  for (int kind : {FILE_KIND_FD, FILE_KIND_STREAM, FILE_KIND_CACHED}) {
    SCOPED_TRACE(kind);
    const std::string p = path("keep" + std::to_string(kind));
    Record r(file_open(p.c_str(), "w+b", kind));
    ASSERT_NE(r.f, nullptr);
    ASSERT_EQ(file_write_full(r.f, "payload", 7), 0);
    ASSERT_EQ(file_close(r.f), 0);
    ASSERT_EQ(file_reopen(r.f, nullptr, kind), 0);
    EXPECT_EQ(file_seek(r.f, 0), 0);
    char buffer[7];
    EXPECT_EQ(file_read_full(r.f, buffer, 7), 0);
    EXPECT_EQ(std::string(buffer, 7), "payload");
  }
}

TEST_F(FileLayer, OpeningAnOpenRecordAgainKeepsItsPosition) {
  writeFile(path("again"), pattern(4096));
  Record r(file_open(path("again").c_str(), "rb", FILE_KIND_CACHED));
  ASSERT_NE(r.f, nullptr);
  ASSERT_EQ(file_seek(r.f, 1000), 0);
  const char* storedPath = r.f->path;
  ASSERT_EQ(file_open_into(r.f, storedPath, "rb", FILE_KIND_CACHED, 0, -1), r.f);
  EXPECT_EQ(r.f->path, storedPath);
  EXPECT_EQ(file_tell(r.f), 1000);
  char buffer[4];
  ASSERT_EQ(file_read_next(r.f, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), pattern(4096).substr(1000, 4));
}

TEST_F(FileLayer, GivenDescriptorIsUsed) {
  writeFile(path("given"), "hello");
  const int fd = ::open(path("given").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Record r(file_open_into(nullptr, path("given").c_str(), "rb", FILE_KIND_FD, 0, fd));
  ASSERT_NE(r.f, nullptr);
  EXPECT_EQ(file_fileno(r.f), fd);
  char buffer[5];
  EXPECT_EQ(file_read_full(r.f, buffer, 5), 0);
}

TEST_F(FileLayer, FreeLockKeepsTheRecordForItsOwner) {
  LogFileCapture log;
  writeFile(path("locked"), "x");
  int owner = 0;
  int other = 0;
  FileRecord* f = file_open(path("locked").c_str(), "rb", FILE_KIND_CACHED);
  ASSERT_NE(f, nullptr);
  file_set_free_lock(f, &owner);
  file_set_free_lock(f, &other);  // refused: the first owner stays
  EXPECT_EQ(f->free_lock_owner, &owner);
  FileRecord* copy = f;
  EXPECT_EQ(file_free(&copy), -1);
  EXPECT_EQ(copy, f);
  EXPECT_EQ(file_is_open(f), 1);
  EXPECT_EQ(file_free_locked(&copy, &other), -1);
  EXPECT_EQ(copy, f);
  EXPECT_EQ(file_free_locked(&copy, &owner), 0);
  EXPECT_EQ(copy, nullptr);
  const std::string text = log.text();
  EXPECT_NE(text.find("[E] can't free file"), std::string::npos) << text;
  EXPECT_NE(text.find("[E] file already free locked"), std::string::npos) << text;
  EXPECT_NE(text.find("[E] file bad free lock"), std::string::npos) << text;

  FileRecord* unlocked = file_new(nullptr);
  EXPECT_EQ(file_free_locked(&unlocked, &owner), 0);
  EXPECT_EQ(unlocked, nullptr);
}

TEST_F(FileLayer, EveryTimedReadReachesTheCallbackAtTheInitialThreshold) {
  const struct {
    int kind;
    size_t reports;
  } cases[] = {
      {FILE_KIND_FD, 1}, {FILE_KIND_STREAM, 1}, {FILE_KIND_CACHED, 1}, {FILE_KIND_GZIP, 0},
  };
  const std::string plain = path("plain");
  writeFile(plain, pattern(2000));
  gzFile gz = gzopen_utf8(path("packed").c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  gzwrite(gz, pattern(2000).data(), 2000);
  gzclose(gz);
  collectSlowReads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string p = c.kind == FILE_KIND_GZIP ? path("packed") : plain;
    Record r(file_open(p.c_str(), "rb", c.kind));
    ASSERT_NE(r.f, nullptr);
    ASSERT_EQ(file_seek(r.f, 1000), 0);
    reports.clear();
    char buffer[10];
    ASSERT_EQ(file_read_next(r.f, buffer, 10), 10);
    ASSERT_EQ(reports.size(), c.reports);
    if (c.reports) {
      EXPECT_EQ(reports[0].path, p);
      EXPECT_EQ(reports[0].position, 1000);
      EXPECT_GE(reports[0].ms, 0);
    }
  }
  // A record without a path has nobody to report.
  reports.clear();
  FileRecord* anonymous = file_new(nullptr);
  const int fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
  anonymous->kind = FILE_KIND_FD;
  anonymous->fd = fd;
  char buffer[10];
  EXPECT_EQ(file_read_next(anonymous, buffer, 10), 10);
  EXPECT_TRUE(reports.empty());
  file_free(&anonymous);
}

TEST_F(FileLayer, InjectedDelayReachesTheCallbackWithItsDuration) {
  writeFile(path("slow"), pattern(4096));
  Record r(file_open(path("slow").c_str(), "rb", FILE_KIND_FD));
  ASSERT_NE(r.f, nullptr);
  collectSlowReads();
  file_set_slow_read_threshold(200);
  xpread_inject_delays(1, 250);
  ASSERT_EQ(file_seek(r.f, 512), 0);
  char buffer[16];
  EXPECT_EQ(file_read_next(r.f, buffer, 16), 16);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].path, path("slow"));
  EXPECT_EQ(reports[0].position, 512);
  EXPECT_GE(reports[0].ms, 250);
}

TEST_F(FileLayer, InjectedErrorsFailExactlyTheRequestedReads) {
  writeFile(path("bad"), "0123456789");
  Record r(file_open(path("bad").c_str(), "rb", FILE_KIND_FD));
  ASSERT_NE(r.f, nullptr);
  collectSlowReads();
  file_set_slow_read_threshold(1000000);  // only failures reach the callback
  xpread_inject_errors(2);
  char buffer[4];
  EXPECT_EQ(file_read_next(r.f, buffer, 4), -1);
  EXPECT_EQ(file_read_next(r.f, buffer, 4), -1);
  EXPECT_EQ(file_tell(r.f), 0);
  EXPECT_EQ(file_errno(r.f), EIO);
  const int code = engine_error::withErrno(engine_error::kDescriptorRead, EIO);
  EXPECT_EQ(errorListText(), "[2*" + std::to_string(code) + "]");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].ms, -1);
  EXPECT_EQ(reports[0].position, 0);
  EXPECT_EQ(file_read_next(r.f, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(reports.size(), 2u);
}

// A failed read is one report, as failed, even when every timed read is reported (it is no
// slow read besides); inside a FileFailedReadsUnreported scope, for a caller that reads the
// range again in pieces, it is not reported at all but still recorded as an error.
TEST_F(FileLayer, AFailedReadIsReportedOnceAndNotWhereItsCallerReportsItsPieces) {
  writeFile(path("bad"), "0123456789");
  Record r(file_open(path("bad").c_str(), "rb", FILE_KIND_FD));
  ASSERT_NE(r.f, nullptr);
  collectSlowReads();
  file_set_slow_read_threshold(0);  // every timed read
  char buffer[4];
  xpread_inject_errors(1);
  EXPECT_EQ(file_read_next(r.f, buffer, 4), -1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ms, -1);
  EXPECT_EQ(reports[0].position, 0);
  reports.clear();
  clear_errors();
  {
    FileFailedReadsUnreported pieces;
    xpread_inject_errors(1);
    EXPECT_EQ(file_read_next(r.f, buffer, 4), -1);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(errorListText(), "[" + std::to_string(engine_error::withErrno(engine_error::kDescriptorRead, EIO)) + "]");
    EXPECT_EQ(file_read_next(r.f, buffer, 4), 4);  // a good read is still timed and reported
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_GE(reports[0].ms, 0);
  }
  xpread_inject_errors(1);
  EXPECT_EQ(file_read_next(r.f, buffer, 4), -1);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].ms, -1);
  EXPECT_EQ(reports[1].position, 4);
}

// The kernel copy and the raw peek serve plain descriptors only, leave the record's position
// alone, stop at the end of the data and are reported like reads; anything that stands for a
// device read (a virtual file, an armed hook) or another kind is refused with -15, so that
// the caller reads through the record instead.
TEST_F(FileLayer, KernelCopyAndPeekServePlainDescriptorsOnly) {
  const std::string data = pattern(10000, 7);
  writeFile(path("src"), data);
  collectSlowReads();
  const struct {
    const char* name;
    int kind;
    bool served;
  } cases[] = {{"descriptor", FILE_KIND_FD, true},
               {"cached", FILE_KIND_CACHED, true},
               {"stream", FILE_KIND_STREAM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r(file_open(path("src").c_str(), "rb", c.kind));
    ASSERT_NE(r.f, nullptr);
    ASSERT_EQ(file_seek(r.f, 123), 0);
    const int out = ::open(path("dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    reports.clear();
    char head[8] = {};
    if (!c.served) {
      EXPECT_FALSE(file_can_copy_out(r.f));
      EXPECT_EQ(file_copy_out(r.f, 0, 100, out, 0), status::kBadArgument);
      EXPECT_EQ(file_peek(r.f, head, 8, 0), status::kBadArgument);
      ::close(out);
      continue;
    }
    EXPECT_TRUE(file_can_copy_out(r.f));
    EXPECT_EQ(file_copy_out(r.f, 1000, 3000, out, 500), 3000);
    // Past the end of the data the copy is short, then empty.
    EXPECT_EQ(file_copy_out(r.f, 9000, 5000, out, 3500), 1000);
    EXPECT_EQ(file_copy_out(r.f, 10000, 10, out, 4500), 0);
    EXPECT_EQ(file_peek(r.f, head, 8, 9996), 4);
    EXPECT_EQ(std::string(head, 4), data.substr(9996, 4));
    EXPECT_EQ(file_tell(r.f), 123);
    EXPECT_EQ(file_copy_out(r.f, -1, 10, out, 0), status::kBadArgument);
    EXPECT_EQ(file_copy_out(r.f, 0, 10, -1, 0), status::kBadArgument);
    ::close(out);
    const std::string copied = readFile(path("dst"));
    ASSERT_EQ(copied.size(), 4500u);
    EXPECT_EQ(copied.substr(0, 500), std::string(500, '\0'));
    EXPECT_EQ(copied.substr(500, 3000), data.substr(1000, 3000));
    EXPECT_EQ(copied.substr(3500), data.substr(9000));
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].position, 1000);
    EXPECT_EQ(reports[3].position, 9996);
    // An armed hook stands for device reads that a kernel copy would pass by.
    for (int hook = 0; hook < 2; ++hook) {
      if (hook == 0) xpread_inject_errors(1);
      else xpread_inject_delays(1, 0);
      EXPECT_FALSE(file_can_copy_out(r.f));
      EXPECT_EQ(file_peek(r.f, head, 8, 0), status::kBadArgument);
      EXPECT_EQ(file_read_next(r.f, head, 8), hook == 0 ? -1 : 8);
      EXPECT_TRUE(file_can_copy_out(r.f));
    }
  }
  clear_errors();
  // A record answered by a virtual file.
  static VirtualFileOps ops;
  ops.read = [](FileRecord*, void*, int32_t) { return -1; };
  ASSERT_EQ(vfile_register(path("src").c_str(), std::make_shared<VirtualFile>(&ops)), 0);
  {
    Record r(file_open(path("src").c_str(), "rb", FILE_KIND_FD));
    ASSERT_NE(r.f, nullptr);
    EXPECT_FALSE(file_can_copy_out(r.f));
  }
  vfile_unregister(path("src").c_str());
  EXPECT_EQ(readFile(path("src")), data);
}

TEST_F(FileLayer, ReadArgumentsAndBounds) {
  writeFile(path("b"), pattern(1000));
  for (int kind : {FILE_KIND_FD, FILE_KIND_STREAM, FILE_KIND_CACHED}) {
    SCOPED_TRACE(kind);
    Record r(file_open(path("b").c_str(), "rb", kind));
    ASSERT_NE(r.f, nullptr);
    char buffer[16];
    const struct {
      void* buffer;
      int32_t length;
      int64_t position;
      bool setDirectly;  // positions no seek accepts
      int expected;
    } cases[] = {
        {buffer, 0, 0, false, 0},
        {nullptr, 10, 0, false, -1},
        {buffer, -1, 0, false, -1},
        {buffer, INT32_MIN, 0, false, -1},
        {buffer, 10, 5000, false, 0},  // past the end
        {buffer, 10, -5, true, -1},
        {buffer, 16, INT64_MAX - 10, true, status::kOutOfRange},
    };
    for (const auto& c : cases) {
      if (c.setDirectly) {
        r.f->position = c.position;
      } else {
        ASSERT_EQ(file_seek(r.f, c.position), 0);
      }
      EXPECT_EQ(file_read_next(r.f, c.buffer, c.length), c.expected)
          << c.length << " @ " << c.position;
    }
  }
  EXPECT_EQ(file_read_next(nullptr, nullptr, 1), -1);
}

TEST_F(FileLayer, SeekArgumentsAndBounds) {
  writeFile(path("s"), pattern(100));
  Record r(file_open(path("s").c_str(), "rb", FILE_KIND_FD));
  ASSERT_NE(r.f, nullptr);
  EXPECT_EQ(file_seek(nullptr, 0), status::kNoScan);
  EXPECT_EQ(file_seek(r.f, -1), status::kNoScan);
  EXPECT_EQ(file_seek(r.f, INT64_MAX), 0);
  EXPECT_EQ(file_skip(r.f, 1), status::kOutOfRange);
  EXPECT_EQ(file_tell(r.f), INT64_MAX);
  EXPECT_EQ(file_seek(r.f, 10), 0);
  EXPECT_EQ(file_skip(r.f, -20), status::kNoScan);
  EXPECT_EQ(file_skip(r.f, 5), 0);
  EXPECT_EQ(file_tell(r.f), 15);
  char buffer[200];
  EXPECT_EQ(file_pread(r.f, buffer, 200, 90), 10);
  EXPECT_EQ(file_pread(r.f, buffer, 10, -3), status::kNoScan);
  EXPECT_EQ(file_read_full(r.f, buffer, 10), status::kShortRead);
}

TEST_F(FileLayer, WriteArguments) {
  Record r(file_open(path("w").c_str(), "w+b", FILE_KIND_CACHED));
  ASSERT_NE(r.f, nullptr);
  EXPECT_EQ(file_write(nullptr, "x", 1), status::kNoScan);
  EXPECT_EQ(file_write(r.f, nullptr, 1), -1);
  EXPECT_EQ(file_write(r.f, "x", -1), -1);
  EXPECT_EQ(file_write(r.f, "x", 0), 0);
  r.f->position = -512;
  EXPECT_EQ(file_write(r.f, "x", 1), status::kNoScan);
  r.f->position = INT64_MAX - 4;
  EXPECT_EQ(file_write(r.f, "x", 1), status::kOutOfRange);
  r.f->position = 0;
  EXPECT_EQ(file_write_full(r.f, "xy", 2), 0);
  EXPECT_EQ(file_close(r.f), 0);
  EXPECT_EQ(fs::file_size(path("w")), 512u);
}

TEST_F(FileLayer, OverwriteLeavesThePositionWhereItWas) {
  const struct {
    int kind;
    int expected;
  } cases[] = {
      {FILE_KIND_FD, 2}, {FILE_KIND_STREAM, 2}, {FILE_KIND_CACHED, -15}, {FILE_KIND_GZIP, -15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string p = path("ow");
    writeFile(p, "abcdef");
    Record r(file_open(p.c_str(), c.kind == FILE_KIND_GZIP ? "rb" : "r+b", c.kind));
    ASSERT_NE(r.f, nullptr);
    ASSERT_EQ(file_seek(r.f, 2), 0);
    EXPECT_EQ(file_overwrite(r.f, "XY", 2), c.expected);
    EXPECT_EQ(file_tell(r.f), 2);
    if (c.expected < 0) continue;
    char buffer[4];
    ASSERT_EQ(file_read_next(r.f, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "XYef");
    EXPECT_EQ(file_close(r.f), 0);
    EXPECT_EQ(readFile(p), "abXYef");
  }
  EXPECT_EQ(file_overwrite(nullptr, "x", 1), status::kNoScan);
}

TEST_F(FileLayer, LengthCountsDataStillHeldByTheRecord) {
  EXPECT_EQ(file_length(nullptr), status::kNoScan);
  Record anonymous(file_new(nullptr));
  EXPECT_EQ(file_length(anonymous.f), -1);
  Record empty(file_new(""));
  EXPECT_EQ(file_length(empty.f), -1);
  writeFile(path("len"), pattern(777));
  Record closed(file_new(path("len").c_str()));
  EXPECT_EQ(file_length(closed.f), 777);

  const struct {
    int kind;
    int64_t expected;  // after writing 10 bytes at 100 into a new file
  } cases[] = {{FILE_KIND_FD, 110}, {FILE_KIND_STREAM, 110}, {FILE_KIND_CACHED, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Record r(file_open(path("new" + std::to_string(c.kind)).c_str(), "w+b", c.kind));
    ASSERT_NE(r.f, nullptr);
    ASSERT_EQ(file_seek(r.f, 100), 0);
    ASSERT_EQ(file_write(r.f, "0123456789", 10), 10);
    EXPECT_EQ(file_length(r.f), c.expected);
  }
}

TEST_F(FileLayer, TruncateByKind) {
  EXPECT_EQ(file_truncate(nullptr, 0), status::kNoScan);
  writeFile(path("t"), pattern(4096));
  for (int kind : {FILE_KIND_FD, FILE_KIND_STREAM, FILE_KIND_CACHED}) {
    SCOPED_TRACE(kind);
    writeFile(path("t"), pattern(4096));
    Record r(file_open(path("t").c_str(), "r+b", kind));
    ASSERT_NE(r.f, nullptr);
    char buffer[8];
    ASSERT_EQ(file_read_next(r.f, buffer, 8), 8);  // the cached kind now holds [0, 4096)
    EXPECT_EQ(file_truncate(r.f, 100), 0);
    EXPECT_EQ(fs::file_size(path("t")), 100u);
    // Bytes past the new end (in whole blocks for the cached kind) are gone, also from the
    // cache.
    EXPECT_EQ(file_pread(r.f, buffer, 8, 600), 0);
    EXPECT_EQ(file_truncate(r.f, -1), EINVAL);
  }
  gzFile gz = gzopen_utf8(path("t.gz").c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  gzclose(gz);
  Record packed(file_open(path("t.gz").c_str(), "rb", FILE_KIND_GZIP));
  ASSERT_NE(packed.f, nullptr);
  EXPECT_EQ(file_truncate(packed.f, 0), status::kBadArgument);
}

TEST_F(FileLayer, QueriesOnNullAndUnopenedRecords) {
  char buffer[4];
  EXPECT_EQ(file_is_open(nullptr), 0);
  EXPECT_EQ(file_fileno(nullptr), status::kNoScan);
  EXPECT_EQ(file_tell(nullptr), status::kNoScan);
  EXPECT_EQ(file_path(nullptr), nullptr);
  EXPECT_EQ(file_errno(nullptr), 0);
  EXPECT_EQ(file_close(nullptr), status::kNoScan);
  FileRecord* none = nullptr;
  EXPECT_EQ(file_free(&none), 0);
  EXPECT_EQ(file_free(nullptr), 0);

  Record r(file_new(path("unopened").c_str()));
  ASSERT_NE(r.f, nullptr);
  EXPECT_EQ(r.f->kind, 0);
  EXPECT_EQ(r.f->fd, -1);
  EXPECT_STREQ(file_path(r.f), path("unopened").c_str());
  EXPECT_EQ(file_is_open(r.f), 0);
  EXPECT_EQ(file_fileno(r.f), status::kBadArgument);
  EXPECT_EQ(file_tell(r.f), status::kBadArgument);
  EXPECT_EQ(file_seek(r.f, 0), status::kBadArgument);
  EXPECT_EQ(file_read_next(r.f, buffer, 4), status::kBadArgument);
  EXPECT_EQ(file_write(r.f, "x", 1), status::kBadArgument);
  EXPECT_EQ(file_truncate(r.f, 0), status::kBadArgument);
  EXPECT_EQ(file_close(r.f), 0);
  EXPECT_FALSE(fs::exists(path("unopened")));
}

TEST_F(FileLayer, ClosedRecordsFailWithoutCrashing) {
  writeFile(path("c"), "abcdef");
  gzFile gz = gzopen_utf8(path("c.gz").c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  gzclose(gz);
  for (int kind : kAllKinds) {
    SCOPED_TRACE(kind);
    const bool packed = kind == FILE_KIND_GZIP;
    Record r(file_open(path(packed ? "c.gz" : "c").c_str(), packed ? "rb" : "r+b", kind));
    ASSERT_NE(r.f, nullptr);
    ASSERT_EQ(file_close(r.f), 0);
    char buffer[4];
    EXPECT_LT(file_read_next(r.f, buffer, 4), 0);
    EXPECT_LT(file_write(r.f, "x", 1), 0);
    EXPECT_EQ(file_seek(r.f, 3), 0);
  }
  EXPECT_EQ(readFile(path("c")), "abcdef");
}

TEST_F(FileLayer, GzipKindSeeksAndReportsZlibFailures) {
  const std::string data = pattern(5000);
  gzFile gz = gzopen_u8(norvale::u8string(path("g.gz")), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, data.data(), 5000), 5000);
  ASSERT_EQ(gzclose(gz), Z_OK);
  Record r(file_open(path("g.gz").c_str(), "rb", FILE_KIND_GZIP));
  ASSERT_NE(r.f, nullptr);
  EXPECT_EQ(file_length(r.f), static_cast<int64_t>(fs::file_size(path("g.gz"))));
  ASSERT_EQ(file_seek(r.f, 4000), 0);
  char buffer[10];
  ASSERT_EQ(file_read_next(r.f, buffer, 10), 10);
  EXPECT_EQ(std::string(buffer, 10), data.substr(4000, 10));

  // A damaged stream is an error, recorded, never a crash.
  std::string damaged = readFile(path("g.gz"));
  for (size_t i = 20; i < damaged.size() - 8; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
  writeFile(path("bad.gz"), damaged);
  Record bad(file_open(path("bad.gz").c_str(), "rb", FILE_KIND_GZIP));
  ASSERT_NE(bad.f, nullptr);
  std::vector<char> out(8000);
  int n = 0;
  for (int i = 0; i < 100 && (n = file_read_next(bad.f, out.data(), 8000)) > 0; ++i) {
  }
  EXPECT_LT(n, 0);
  EXPECT_EQ(errorListText(), "[542]");
}

TEST_F(FileLayer, GzopenHelpers) {
  EXPECT_EQ(gzopen_utf8(nullptr, "rb"), nullptr);
  EXPECT_EQ(gzopen_utf8(path("x.gz").c_str(), nullptr), nullptr);
  EXPECT_EQ(gzopen_utf8(path("x.gz").c_str(), "qb"), nullptr);
  EXPECT_EQ(gzopen_utf8(path("missing.gz").c_str(), "rb"), nullptr);
  EXPECT_EQ(gzopen_utf8("\xff\xfe", "rb"), nullptr);  // not UTF-8
  // Creating through a symbolic link is refused; the link's target is untouched.
  writeFile(path("target"), "keep");
  fs::create_symlink(path("target"), path("link"));
  EXPECT_EQ(gzopen_utf8(path("link").c_str(), "wb"), nullptr);
  EXPECT_EQ(readFile(path("target")), "keep");
}

TEST_F(FileLayer, FreeAndDeleteRemovesTheFile) {
  FileRecord* f = file_open(path("gone").c_str(), "wb", FILE_KIND_STREAM);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(file_write(f, "x", 1), 1);
  file_free_and_delete(&f);
  EXPECT_EQ(f, nullptr);
  EXPECT_FALSE(fs::exists(path("gone")));
}

}  // namespace
