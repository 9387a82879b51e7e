#include "backend/filesystems/hfs/record_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/engine_errors.h"
#include "common/error_list.h"
#include "common/file_layer.h"
#include "common/progress.h"
#include "common/storage.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

struct Folder {
  TempDir dir;
  storage* s = storage_new(nullptr, dir.str().c_str());
  ~Folder() { storage_free(&s); }
  fs::path operator/(const std::string& name) const { return dir / name; }
  bool noSortFiles() const {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("sort.", 0) == 0) return false;
    return true;
  }
};

int compareU64(void*, const void* a, const void* b) {
  uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  return x < y ? -1 : x > y ? 1 : 0;
}

int compareWhole(void* context, const void* a, const void* b) {
  return std::memcmp(a, b, reinterpret_cast<size_t>(context));
}

// A file of 8-byte records holding the given values.
RecordFile* u64File(Folder& f, const char* name, const std::vector<uint64_t>& values) {
  RecordFile* r = recfile_new(f.s, name, kRecfileDeleteExisting);
  recfile_set_record_size(r, 8);
  recfile_set_compare(r, compareU64, nullptr);
  EXPECT_EQ(recfile_open_write(r), 0);
  for (uint64_t v : values) recfile_append(r, &v);
  EXPECT_EQ(recfile_close(r), 0);
  return r;
}

std::vector<uint64_t> readAll(RecordFile* r) {
  std::vector<uint64_t> out(static_cast<size_t>(r->record_count));
  EXPECT_EQ(recfile_open_read(r), 0);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(recfile_read(r, static_cast<int64_t>(i), &out[i]), 0);
  recfile_close(r);
  return out;
}

TEST(RecordFile, NamesAndPathsAreBounded) {
  Folder f;
  RecordFile* ok = recfile_new(f.s, std::string(31, 'a').c_str(), 0);
  ASSERT_NE(ok, nullptr);
  recfile_free(&ok);
  EXPECT_EQ(ok, nullptr);
  EXPECT_EQ(recfile_new(f.s, std::string(32, 'a').c_str(), 0), nullptr);
  EXPECT_EQ(recfile_new(f.s, "", 0), nullptr);
  // A folder whose path leaves no room for the name is refused, never cut.
  storage* deep = storage_new(nullptr, (f.dir.str() + "/" + std::string(4080, 'd')).c_str());
  EXPECT_EQ(recfile_new(deep, "keys_converted", 0), nullptr);
  storage_free(&deep);
}

TEST(RecordFile, AppendsAreWrittenInThresholdBatches) {
  Folder f;
  RecordFile* r = recfile_new(f.s, "thread", 0);
  recfile_set_record_size(r, 16);
  ASSERT_EQ(recfile_open_write(r), 0);
  uint8_t rec[16] = {};
  const int perBatch = kRecordFileThreshold / 16;
  for (int i = 0; i < perBatch; ++i) {
    rec[0] = static_cast<uint8_t>(i);
    ASSERT_NE(recfile_append(r, rec), nullptr);
  }
  EXPECT_EQ(fs::file_size(f / "thread"), 0u);
  recfile_append(r, rec);
  EXPECT_EQ(fs::file_size(f / "thread"), static_cast<uintmax_t>(kRecordFileThreshold));
  EXPECT_EQ(recfile_close(r), 0);
  EXPECT_EQ(fs::file_size(f / "thread"), static_cast<uintmax_t>(kRecordFileThreshold + 16));
  // A new handle on the file counts bytes until it knows the record size.
  RecordFile* again = recfile_new(f.s, "thread", 0);
  EXPECT_EQ(again->record_count, kRecordFileThreshold + 16);
  recfile_set_record_size(again, 16);
  EXPECT_EQ(again->record_count, perBatch + 1);
  recfile_free(&again);
  recfile_free(&r);
}

TEST(RecordFile, BinarySearches) {
  Folder f;
  RecordFile* r = u64File(f, "list", {10, 20, 20, 30});
  ASSERT_EQ(recfile_open_read(r), 0);
  struct Case {
    uint64_t key;
    int64_t equal, floor;
  } cases[] = {{5, -1, -1}, {10, 0, 0}, {20, 1, 2}, {25, -1, 2}, {30, 3, 3}, {99, -1, 3}};
  for (const auto& c : cases) {
    uint64_t scratch = 0;
    EXPECT_EQ(recfile_find_equal(r, &c.key, nullptr), c.equal) << c.key;
    EXPECT_EQ(recfile_find_floor(r, &c.key, &scratch), c.floor) << c.key;
    if (c.floor >= 0) {
      EXPECT_LE(scratch, c.key);
    }
  }
  recfile_free(&r);
}

// A file of count records of size bytes, record i filled with the byte i + 1.
std::string writeRecords(Folder& f, const char* name, int count, int size) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes.append(static_cast<size_t>(size), static_cast<char>(i + 1));
  testing_support::writeFile(f / name, bytes);
  return (f / name).string();
}

TEST(BlockCache, ReadsExtendsAndFlushesToTheRecordCount) {
  Folder f;
  const std::string path = writeRecords(f, "keys", 45, 88);
  BlockCache* c = blockcache_new(path.c_str(), 88);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(blockcache_get(c, 0, 0, 0), nullptr);  // closed
  ASSERT_EQ(blockcache_open(c), 0);
  EXPECT_EQ(c->record_count, 45);
  uint8_t* r40 = blockcache_get(c, 40, 0, 0);
  ASSERT_NE(r40, nullptr);
  EXPECT_EQ(r40[0], 41);
  EXPECT_EQ(blockcache_record_index(c, r40), 40);

  EXPECT_EQ(blockcache_get(c, 45, 0, 0), nullptr);
  uint8_t* r45 = blockcache_get(c, 45, 0, 1);
  ASSERT_NE(r45, nullptr);
  EXPECT_EQ(r45[0], 0);
  EXPECT_EQ(c->record_count, 46);
  // A record in a block beyond the file reads as zeros too.
  uint8_t* r100 = blockcache_get(c, 100, 0, 1);
  ASSERT_NE(r100, nullptr);
  EXPECT_EQ(r100[87], 0);
  EXPECT_EQ(c->record_count, 101);

  r40 = blockcache_get(c, 40, 0, 0);
  r40[1] = 0x77;
  blockcache_mark_dirty(c, r40);
  // Whole blocks are written back; the file is cut to the record count.
  ASSERT_EQ(blockcache_flush_close(c), 0);
  EXPECT_EQ(fs::file_size(path), 101u * 88u);
  const std::string bytes = testing_support::readFile(path);
  EXPECT_EQ(static_cast<uint8_t>(bytes[40 * 88 + 1]), 0x77);
  EXPECT_EQ(static_cast<uint8_t>(bytes[44 * 88]), 45);

  clear_errors();
  uint8_t outside = 0;
  EXPECT_EQ(blockcache_record_index(c, &outside), -1);
  blockcache_mark_dirty(c, &outside);
  EXPECT_NE(testing_support::errorListText().find("654"), std::string::npos);
  EXPECT_NE(testing_support::errorListText().find("655"), std::string::npos);
  blockcache_free(&c);
  EXPECT_EQ(c, nullptr);
}

TEST(BlockCache, PinnedBlocksSurviveEvictionInTheirSet) {
  Folder f;
  // Blocks 0, 256, 512, 768, 1024 all fall in set 0.
  const int blocks = 1025;
  const std::string path = writeRecords(f, "keys", 0, 8);
  {
    std::string bytes(static_cast<size_t>(blocks) * 32 * 8, '\0');
    for (int b = 0; b < blocks; ++b) bytes[static_cast<size_t>(b) * 32 * 8] = static_cast<char>(b & 0xFF);
    testing_support::writeFile(path, bytes);
  }
  BlockCache* c = blockcache_new(path.c_str(), 8);
  ASSERT_EQ(blockcache_open(c), 0);
  uint8_t* p1 = blockcache_get(c, 0, 1, 0);
  uint8_t* p2 = blockcache_get(c, 256 * 32, 2, 0);
  uint8_t* p3 = blockcache_get(c, 512 * 32, 3, 0);
  ASSERT_TRUE(p1 && p2 && p3);
  // Misses in the same set only ever evict the unpinned way.
  for (int round = 0; round < 3; ++round) {
    for (int b : {768, 1024}) {
      const uint8_t* q = blockcache_get(c, int64_t{b} * 32, 0, 0);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(q[0], b & 0xFF);
    }
  }
  EXPECT_EQ(p1[0], 0);
  EXPECT_EQ(p2[0], 0);
  EXPECT_EQ(p3[0], 512 & 0xFF);
  EXPECT_EQ(blockcache_record_index(c, p2), 256 * 32);
  const int64_t missesBefore = c->misses;
  EXPECT_EQ(blockcache_get(c, 1, 1, 0), p1 + 8);  // still cached
  EXPECT_EQ(c->misses, missesBefore);

  // Re-pinning slot 1 elsewhere releases block 0: it can be evicted again.
  ASSERT_NE(blockcache_get(c, 1024 * 32, 1, 0), nullptr);
  ASSERT_NE(blockcache_get(c, 768 * 32, 0, 0), nullptr);
  EXPECT_NE(blockcache_record_index(c, p1), 0);

  // With every way of a set pinned, a miss there fails.
  for (int p = 0; p < kBlockCacheWays; ++p) c->order[0][p] |= 0x20;
  clear_errors();
  EXPECT_EQ(blockcache_get(c, 256 * 32 + 5 * 256 * 32, 0, 1), nullptr);
  EXPECT_NE(testing_support::errorListText().find("37"), std::string::npos);
  blockcache_free(&c);
}

TEST(BlockCache, RepeatedLookupsFollowEvictionsAndPins) {
  Folder f;
  // Six blocks of one set against its four ways, asked for through every slot, each lookup
  // often repeated within its block: a repeat must never hand out a way taken by another
  // block since, and a slot's pinned block must stay where it was handed out.
  const int64_t perBlock = kBlockCacheRecordsPerBlock;
  const int64_t stride = int64_t{kBlockCacheSets} * perBlock;
  const int64_t records = 5 * stride + perBlock;
  const std::string path = writeRecords(f, "keys", 0, 8);
  {
    std::string bytes(static_cast<size_t>(records) * 8, '\0');
    for (int64_t r = 0; r < records; ++r) std::memcpy(&bytes[static_cast<size_t>(r) * 8], &r, 8);
    testing_support::writeFile(path, bytes);
  }
  auto value = [](const uint8_t* p) {
    int64_t v = -1;
    std::memcpy(&v, p, 8);
    return v;
  };
  BlockCache* c = blockcache_new(path.c_str(), 8);
  ASSERT_EQ(blockcache_open(c), 0);
  const uint8_t* pinned[4] = {};
  int64_t pinnedFirst[4] = {};
  uint32_t seed = 12345;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int64_t first = static_cast<int64_t>((seed >> 16) % 6) * stride;
    const int slot = static_cast<int>((seed >> 8) % 4);
    for (int64_t r : {first + (seed >> 3) % perBlock, first + (seed >> 9) % perBlock}) {
      const uint8_t* p = blockcache_get(c, r, slot, 0);
      ASSERT_NE(p, nullptr) << i;
      ASSERT_EQ(value(p), r) << i;
      if (slot > 0) {
        pinned[slot] = p - (r - first) * 8;
        pinnedFirst[slot] = first;
      }
      for (int s = 1; s < 4; ++s)
        if (pinned[s]) ASSERT_EQ(value(pinned[s]), pinnedFirst[s]) << i << " slot " << s;
    }
  }
  // A closed cache hands out nothing, not even the block it handed out last.
  const int64_t last = 5 * stride + 1;
  ASSERT_NE(blockcache_get(c, last, 0, 0), nullptr);
  ASSERT_EQ(blockcache_flush_close(c), 0);
  EXPECT_EQ(blockcache_get(c, last, 0, 0), nullptr);
  blockcache_free(&c);
}

TEST(BlockCache, PassesInRecordOrderSeeTheFileAsWritten) {
  Folder f;
  // More blocks than the cache holds, and a last block cut short.
  const int64_t records = int64_t{1300} * 32 + 5;
  const std::string path = writeRecords(f, "keys", 0, 8);
  {
    std::string bytes(static_cast<size_t>(records) * 8, '\0');
    for (int64_t r = 0; r < records; ++r) std::memcpy(&bytes[static_cast<size_t>(r) * 8], &r, 8);
    testing_support::writeFile(path, bytes);
  }
  auto value = [](const uint8_t* p) {
    int64_t v = -1;
    std::memcpy(&v, p, 8);
    return v;
  };
  BlockCache* c = blockcache_new(path.c_str(), 8);
  ASSERT_EQ(blockcache_open(c), 0);
  for (int pass = 0; pass < 2; ++pass)
    for (int64_t r = 0; r < records; ++r) {
      const uint8_t* p = blockcache_get(c, r, 0, 0);
      ASSERT_NE(p, nullptr) << r;
      ASSERT_EQ(value(p), r);
    }
  EXPECT_EQ(blockcache_get(c, records, 0, 0), nullptr);

  // A block read in order, changed, written back on eviction and read again reads as
  // changed.
  for (int64_t r = 0; r < 5 * 32; ++r) ASSERT_NE(blockcache_get(c, r, 0, 0), nullptr);
  uint8_t* p = blockcache_get(c, 5 * 32, 0, 0);
  ASSERT_NE(p, nullptr);
  const int64_t changed = 777777;
  std::memcpy(p, &changed, 8);
  blockcache_mark_dirty(c, p);
  for (int64_t b : {5 + 256, 5 + 512, 5 + 768, 5 + 1024}) ASSERT_NE(blockcache_get(c, b * 32, 0, 0), nullptr);
  for (int64_t r = 4 * 32; r < 7 * 32; ++r) {
    const uint8_t* q = blockcache_get(c, r, 0, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(value(q), r == 5 * 32 ? changed : r) << r;
  }
  ASSERT_EQ(blockcache_flush_close(c), 0);

  // Opened with fewer records than the file holds: nothing past them is served.
  ASSERT_EQ(blockcache_open_count(c, 40 * 32 + 3), 0);
  for (int64_t r = 0; r < 40 * 32 + 3; ++r) {
    const uint8_t* q = blockcache_get(c, r, 0, 0);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(value(q), r == 5 * 32 ? changed : r);
  }
  EXPECT_EQ(blockcache_get(c, 40 * 32 + 3, 0, 0), nullptr);
  blockcache_free(&c);
}

TEST(RecordSort, SmallCases) {
  Folder f;
  // One record: untouched.
  RecordFile* one = u64File(f, "one", {7});
  EXPECT_EQ(recfile_sort(one, 0), 0);
  EXPECT_EQ(readAll(one), std::vector<uint64_t>{7});
  recfile_free(&one);

  // Identical records with duplicate dropping: one record.
  RecordFile* same = u64File(f, "same", std::vector<uint64_t>(1000, 5));
  EXPECT_EQ(recfile_sort(same, kRecfileSortUnique), 0);
  EXPECT_EQ(same->record_count, 1);
  EXPECT_EQ(readAll(same), std::vector<uint64_t>{5});
  recfile_free(&same);

  // Capacity 4 cannot merge two inputs; capacity 5 can.
  std::vector<uint64_t> values;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200; ++i) values.push_back(rng() % 50);
  RecordFile* r = u64File(f, "tiny", values);
  for (int capacity : {4, 5}) {
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity) * 8);
    RecordSortJob job;
    job.buffer = buffer.data();
    job.capacity = capacity;
    job.key_count = static_cast<int64_t>(values.size());
    job.record_length = 8;
    job.compare = compareU64;
    job.folder = f.s;
    job.flags = kSortKeepInput;
    clear_errors();
    const int64_t written = recfile_sort_job(&job, "tiny", "tiny.sorted");
    if (capacity == 4) {
      EXPECT_EQ(written, -1);
      EXPECT_NE(testing_support::errorListText().find("622"), std::string::npos);
    } else {
      EXPECT_EQ(written, 200);
      RecordFile* out = u64File(f, "unused", {});
      recfile_free(&out);
      RecordFile* sorted = recfile_new(f.s, "tiny.sorted", 0);
      recfile_set_record_size(sorted, 8);
      std::vector<uint64_t> expect = values;
      std::sort(expect.begin(), expect.end());
      EXPECT_EQ(readAll(sorted), expect);
      recfile_free(&sorted);
    }
    EXPECT_TRUE(f.noSortFiles());
  }
  recfile_free(&r);
}

TEST(RecordSort, MatchesStdSortAcrossBuffersAndFanIns) {
  Folder f;
  std::mt19937_64 rng(11);
  // work: the output is closed as a work file (not synced); it must still hold every record.
  struct Case {
    int records, capacity, fanIn;
    bool unique, presorted, work;
  } cases[] = {{5000, 37, 0, false, false, false}, {5000, 37, 2, true, false, true},
               {5000, 1000, 3, true, false, false}, {3000, 64, 0, false, true, false},
               {1, 16, 0, false, false, false},     {0, 16, 0, false, false, false},
               {3000, 3000, 0, true, false, false}, {3000, 4000, 0, false, false, false},
               {3001, 4000, 0, false, false, true}};  // the last three: one run
  for (const auto& c : cases) {
    std::vector<uint64_t> values;
    for (int i = 0; i < c.records; ++i) values.push_back(rng() % 700);
    if (c.presorted) std::sort(values.begin(), values.end());
    RecordFile* r = u64File(f, "data", values);
    std::vector<uint8_t> buffer(static_cast<size_t>(c.capacity) * 8);
    RecordSortJob job;
    job.buffer = buffer.data();
    job.capacity = c.capacity;
    job.key_count = c.records;
    job.record_length = 8;
    job.compare = compareU64;
    job.folder = f.s;
    job.fan_in = c.fanIn;
    job.flags = kSortKeepInput | (c.unique ? kSortDropDuplicates : 0) | (c.work ? kSortWorkOutput : 0);
    // The output callback sees each pass's records as they are written.
    struct Seen {
      int passes = 0;
      std::vector<uint64_t> last;
    } seen;
    job.output = [](void* ctx, const void* rec) {
      auto* s = static_cast<Seen*>(ctx);
      if (!rec) {
        ++s->passes;
        s->last.clear();
        return;
      }
      uint64_t v;
      std::memcpy(&v, rec, 8);
      s->last.push_back(v);
    };
    job.output_context = &seen;
    std::vector<uint64_t> expect = values;
    std::sort(expect.begin(), expect.end());
    if (c.unique) expect.erase(std::unique(expect.begin(), expect.end()), expect.end());
    const int64_t written = recfile_sort_job(&job, "data", "data");
    ASSERT_EQ(written, static_cast<int64_t>(expect.size())) << c.records << "/" << c.capacity;
    if (c.records > 0) {
      EXPECT_GE(seen.passes, 1);  // even a single run takes one merge pass
    }
    r->record_count = written;
    EXPECT_EQ(seen.last, expect);
    EXPECT_EQ(readAll(r), expect);
    EXPECT_TRUE(f.noSortFiles());
    recfile_free(&r);
  }
}

// A rank decides comparisons by its words, high first, and leaves ties to the comparison:
// exact, coarse (most records tie on it) or none, the records come out as a stable sort
// orders them, and
// records that compare equal keep their input order within a run.
TEST(RecordSort, RankAgreesWithTheComparisonAndKeepsEqualRecordsInInputOrder) {
  Folder f;
  using Rank = void (*)(const uint8_t*, uint64_t[2]);
  // Records: {value compared, input position not compared}.
  static uint64_t (*const valueOf)(const uint8_t*) = [](const uint8_t* r) {
    uint64_t v;
    std::memcpy(&v, r, 8);
    return v;
  };
  const struct Case {
    const char* name;
    Rank rank;
    int capacity;
  } cases[] = {
      {"none", nullptr, 4000},
      // The high word decides: the low one alone would order the records backwards.
      {"exact", [](const uint8_t* r, uint64_t out[2]) { out[0] = valueOf(r), out[1] = ~valueOf(r); }, 4000},
      {"coarse", [](const uint8_t* r, uint64_t out[2]) { out[0] = valueOf(r) / 100, out[1] = 0; }, 4000},
      {"coarse, several runs", [](const uint8_t* r, uint64_t out[2]) { out[0] = 0, out[1] = valueOf(r) / 7; }, 300},
  };
  std::mt19937_64 rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::array<uint64_t, 2>> records;
    for (uint64_t i = 0; i < 3000; ++i) {
      // Values from the whole range, with many repeats.
      const uint64_t v = (rng() % 400) * 0x0123456789ABull;
      records.push_back({v, i});
    }
    RecordFile* r = recfile_new(f.s, "ranked", kRecfileDeleteExisting);
    recfile_set_record_size(r, 16);
    ASSERT_EQ(recfile_open_write(r), 0);
    for (const auto& rec : records) recfile_append(r, rec.data());
    ASSERT_EQ(recfile_close(r), 0);
    std::vector<uint8_t> buffer(static_cast<size_t>(c.capacity) * 16);
    RecordSortJob job;
    job.buffer = buffer.data();
    job.capacity = c.capacity;
    job.key_count = static_cast<int64_t>(records.size());
    job.record_length = 16;
    job.compare = compareU64;
    job.rank = c.rank;
    job.folder = f.s;
    ASSERT_EQ(recfile_sort_job(&job, "ranked", "ranked"), static_cast<int64_t>(records.size()));
    std::vector<std::array<uint64_t, 2>> expect = records;
    std::stable_sort(expect.begin(), expect.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    ASSERT_EQ(recfile_open_read(r), 0);
    const bool oneRun = c.capacity >= static_cast<int>(records.size());
    for (size_t i = 0; i < expect.size(); ++i) {
      std::array<uint8_t, 16> got{};
      ASSERT_EQ(recfile_read(r, static_cast<int64_t>(i), got.data()), 0);
      ASSERT_EQ(valueOf(got.data()), expect[i][0]) << i;
      if (oneRun) {
        uint64_t position;
        std::memcpy(&position, got.data() + 8, 8);
        ASSERT_EQ(position, expect[i][1]) << i;
      }
    }
    recfile_close(r);
    recfile_free(&r);
    EXPECT_TRUE(f.noSortFiles());
  }
}

// A work file closes without a sync, but data still in the stream's buffer must reach the
// file or fail the close: a full device takes the buffered bytes and fails only at the flush.
TEST(WorkFile, FreeReportsAFailedFlushOfBufferedData) {
  FileRecord* full = file_open("/dev/full", "wb", FILE_KIND_STREAM);
  if (!full) GTEST_SKIP() << "no /dev/full";
  const uint8_t bytes[100] = {};
  ASSERT_EQ(file_write_full(full, bytes, sizeof bytes), 0);
  EXPECT_EQ(workfile_free(&full), -3);
  EXPECT_EQ(full, nullptr);

  Folder f;
  FileRecord* ok = file_open((f / "work").c_str(), "wb", FILE_KIND_STREAM);
  ASSERT_NE(ok, nullptr);
  ASSERT_EQ(file_write_full(ok, bytes, sizeof bytes), 0);
  EXPECT_EQ(workfile_free(&ok), 0);
  EXPECT_EQ(fs::file_size(f / "work"), sizeof bytes);
  EXPECT_EQ(workfile_free(&ok), 0);  // null: nothing to do
}

TEST(RecordSort, CancelLeavesTheInputAndNoSortFiles) {
  Folder f;
  std::vector<uint64_t> values;
  for (int i = 0; i < 4000; ++i) values.push_back(static_cast<uint64_t>(4000 - i));
  RecordFile* r = u64File(f, "data", values);
  const std::string before = testing_support::readFile(f / "data");
  progress_request_cancel();
  clear_errors();
  EXPECT_LT(recfile_sort(r, 0), 0);
  progress_reset();
  EXPECT_NE(testing_support::errorListText().find("80"), std::string::npos);
  EXPECT_EQ(testing_support::readFile(f / "data"), before);
  EXPECT_EQ(r->record_count, 4000);
  EXPECT_TRUE(f.noSortFiles());
  recfile_free(&r);
}

// A million random 88-byte records, many of them repeated, sorted with duplicate dropping
// in the large buffer, against std::sort and std::unique of the same records. The file is
// larger than that buffer, so the sort writes runs and merges them, and duplicates meet
// across runs.
TEST(RecordSort, LargeFileOfSeveralRunsWithDuplicates) {
  Folder f;
  constexpr int kRecords = 1'000'000;
  constexpr size_t kLen = 88;
  static_assert(kRecords * kLen > kLargeSortBufferBytes, "one buffer must not hold the file");
  std::vector<uint8_t> data(kRecords * kLen);
  std::mt19937_64 rng(2026);
  for (int i = 0; i < kRecords; ++i) {
    // About two records in five repeat an earlier one: the whole record follows from
    // a value drawn from a range smaller than the count.
    const uint64_t v = rng() % 800'000;
    std::mt19937_64 fill(v);
    uint8_t* p = data.data() + static_cast<size_t>(i) * kLen;
    for (size_t k = 0; k < kLen; k += 8) {
      const uint64_t w = fill();
      std::memcpy(p + k, &w, 8);
    }
  }
  {
    FILE* out = std::fopen((f / "keys").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), out), data.size());
    std::fclose(out);
  }
  RecordFile* r = recfile_new(f.s, "keys", kRecfileLargeSort | kRecfileSortUnique);
  recfile_set_record_size(r, static_cast<int32_t>(kLen));
  recfile_set_compare(r, compareWhole, reinterpret_cast<void*>(kLen));
  ASSERT_EQ(r->record_count, kRecords);
  ASSERT_EQ(recfile_sort(r, 0), 0);

  std::vector<const uint8_t*> order(kRecords);
  for (int i = 0; i < kRecords; ++i) order[static_cast<size_t>(i)] = data.data() + static_cast<size_t>(i) * kLen;
  std::sort(order.begin(), order.end(),
            [](const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, kLen) < 0; });
  order.erase(std::unique(order.begin(), order.end(),
                          [](const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, kLen) == 0; }),
              order.end());
  ASSERT_EQ(r->record_count, static_cast<int64_t>(order.size()));
  ASSERT_LT(order.size(), static_cast<size_t>(kRecords));
  FILE* in = std::fopen((f / "keys").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::vector<uint8_t> rec(kLen);
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_EQ(std::fread(rec.data(), 1, kLen, in), kLen);
    ASSERT_EQ(std::memcmp(rec.data(), order[i], kLen), 0) << i;
  }
  EXPECT_EQ(std::fread(rec.data(), 1, 1, in), 0u);
  std::fclose(in);
  EXPECT_TRUE(f.noSortFiles());
  recfile_free(&r);
}

}  // namespace
