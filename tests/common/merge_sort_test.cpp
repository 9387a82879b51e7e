#include "common/merge_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/c_helpers.h"
#include "common/error_list.h"
#include "common/log_file.h"
#include "common/progress.h"
#include "common/storage.h"
#include "tests/support/test_support.h"

using testing_support::errorListText;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

// Keys are little-endian uint64 values followed by padding up to the key length, so that
// odd key lengths are covered too.
std::string encode(const std::vector<uint64_t>& values, int keyLength = 8) {
  std::string bytes;
  for (uint64_t v : values) {
    std::string key(static_cast<size_t>(keyLength), '\0');
    for (int i = 0; i < 8 && i < keyLength; ++i) key[i] = static_cast<char>(v >> (8 * i));
    bytes += key;
  }
  return bytes;
}

std::vector<uint64_t> decode(const std::string& bytes, int keyLength = 8) {
  std::vector<uint64_t> values;
  for (size_t at = 0; at + keyLength <= bytes.size(); at += keyLength) {
    uint64_t v = 0;
    for (int i = 0; i < 8 && i < keyLength; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    values.push_back(v);
  }
  return values;
}

uint64_t keyOf(const void* key, int keyLength) {
  uint64_t v = 0;
  for (int i = 0; i < 8 && i < keyLength; ++i)
    v |= static_cast<uint64_t>(static_cast<const uint8_t*>(key)[i]) << (8 * i);
  return v;
}

int compareKeys(void* context, const void* a, const void* b) {
  const int length = *static_cast<const int*>(context);
  const uint64_t x = keyOf(a, length), y = keyOf(b, length);
  return x < y ? -1 : x > y ? 1 : 0;
}

int64_t keyValue8(const void* key) { return static_cast<int64_t>(keyOf(key, 8)); }

// Watches a sort through its key callback: counts passes, and can act at the start of a
// chosen pass.
struct Watcher {
  int passes = 0;
  int64_t keysSeen = 0;
  void (*atPassStart)(Watcher* w) = nullptr;
  int actAtPass = 0;
  fs::path folder;
  std::vector<uintmax_t> workSizesAtPass1;
  std::string message;
};

void watch(void* context, const void* key) {
  Watcher* w = static_cast<Watcher*>(context);
  if (key) {
    ++w->keysSeen;
    return;
  }
  ++w->passes;
  if (w->passes == 1) {
    for (const char* name : {"0", "1"})
      w->workSizesAtPass1.push_back(fs::exists(w->folder / name) ? fs::file_size(w->folder / name) : 0);
    progress_frame frame;
    if (progress_copy_frame(&frame)) w->message = frame.message;
  }
  if (w->atPassStart && w->passes == w->actAtPass) w->atPassStart(w);
}

class MergeSort : public ::testing::Test {
protected:
  void SetUp() override {
    clear_errors();
    progress_reset();
    folder = storage_new(nullptr, dir.str().c_str());
    ASSERT_NE(folder, nullptr);
    watcher.folder = dir.path();
  }
  void TearDown() override {
    storage_free(&folder);
    progress_reset();
    clear_errors();
  }

  // A job over the storage with a buffer of chunk keys.
  merge_sort_job makeJob(int32_t chunk, int64_t total, int keyLength = 8) {
    keyLengthContext = keyLength;
    buffer.assign(static_cast<size_t>(std::max(chunk, 4)) * keyLength, 0);
    merge_sort_job job;
    job.buffer = buffer.data();
    job.chunk_keys = chunk;
    job.total_keys = total;
    job.key_length = keyLength;
    job.compare = compareKeys;
    job.compare_context = &keyLengthContext;
    job.key_callback = watch;
    job.key_callback_context = &watcher;
    job.folder = folder;
    job.title = "keys";
    return job;
  }

  bool noWorkFiles() const {
    for (const char* name : {"0", "1", "2", "3"})
      if (fs::exists(dir / name)) return false;
    return true;
  }

  TempDir dir;
  storage* folder = nullptr;
  std::vector<uint8_t> buffer;
  int keyLengthContext = 8;
  Watcher watcher;
};

TEST_F(MergeSort, AMillionRandomKeysWithTheirIndex) {
  constexpr int64_t kKeys = 1000000;
  std::mt19937_64 random(12345);
  std::vector<uint64_t> values(kKeys);
  for (auto& v : values) v = random() % 5000000;  // with duplicates
  writeFile(dir / "keys.in", encode(values));

  merge_sort_job job = makeJob(10000, kKeys);
  std::vector<merge_sort_index_entry> index(400);
  job.index = index.data();
  job.index_capacity = static_cast<int32_t>(index.size());
  job.index_interval = 4096;
  job.key_value = keyValue8;
  ASSERT_EQ(merge_sort_keys(&job, "keys.in", "keys.out"), kKeys);

  std::sort(values.begin(), values.end());
  const std::vector<uint64_t> sorted = decode(readFile(dir / "keys.out"));
  EXPECT_TRUE(sorted == values);
  EXPECT_FALSE(fs::exists(dir / "keys.in"));
  EXPECT_TRUE(noWorkFiles());
  EXPECT_EQ(errorListText(), "[]");
  EXPECT_EQ(watcher.keysSeen, kKeys * watcher.passes);

  // One entry per 4096 keys at the ordinal of the 4096th, then the last key and the count.
  ASSERT_EQ(job.index_count, kKeys / 4096 + 1);
  for (int i = 0; i + 1 < job.index_count; ++i) {
    const int64_t ordinal = 4096LL * (i + 1) - 1;
    EXPECT_EQ(index[i].ordinal, ordinal);
    EXPECT_EQ(index[i].value, static_cast<int64_t>(values[ordinal]));
  }
  EXPECT_EQ(index[job.index_count - 1].ordinal, kKeys);
  EXPECT_EQ(index[job.index_count - 1].value, static_cast<int64_t>(values.back()));
}

TEST_F(MergeSort, SmallInputs) {
  struct Case {
    const char* name;
    std::vector<uint64_t> keys;
    int32_t chunk;
    int keyLength;
    int passes;
    std::vector<uintmax_t> runFiles;  // sizes of work files 0 and 1 after run creation, in keys
  };
  const Case cases[] = {
      // Runs of 4 and 2 keys go to file 0, 4 keys to file 1; the two runs in file 0 are in
      // order here, so they form one run and one pass is enough...
      {"ten, runs in order", {3, 2, 1, 0, 13, 12, 11, 10, 5, 4}, 4, 8, 1, {6, 4}},
      // ...and here they are not, so a second pass follows.
      {"ten, runs out of order", {9, 8, 7, 6, 13, 12, 11, 10, 1, 0}, 4, 8, 2, {6, 4}},
      {"one chunk", {5, 1, 4, 2, 3}, 8, 8, 1, {5, 0}},
      {"one key", {42}, 4, 8, 1, {1, 0}},
      {"equal keys stay in one run", std::vector<uint64_t>(12, 7), 4, 8, 1, {8, 4}},
      {"already sorted", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 4, 8, 1, {8, 5}},
      {"reversed", {13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 4, 8, 2, {8, 5}},
      {"odd key length", {300, 5, 70000, 5, 1, 65536, 2}, 4, 3, 1, {4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    watcher = Watcher();
    watcher.folder = dir.path();
    writeFile(dir / "in", encode(c.keys, c.keyLength));
    merge_sort_job job = makeJob(c.chunk, static_cast<int64_t>(c.keys.size()), c.keyLength);
    ASSERT_EQ(merge_sort_keys(&job, "in", "out"), static_cast<int64_t>(c.keys.size()));
    std::vector<uint64_t> expected = c.keys;
    if (c.keyLength < 8)
      for (auto& v : expected) v &= (1ULL << (8 * c.keyLength)) - 1;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(decode(readFile(dir / "out"), c.keyLength), expected);
    EXPECT_EQ(watcher.passes, c.passes);
    ASSERT_EQ(watcher.workSizesAtPass1.size(), 2u);
    EXPECT_EQ(watcher.workSizesAtPass1[0], c.runFiles[0] * c.keyLength);
    EXPECT_EQ(watcher.workSizesAtPass1[1], c.runFiles[1] * c.keyLength);
    EXPECT_TRUE(noWorkFiles());
    EXPECT_EQ(errorListText(), "[]");
  }
}

TEST_F(MergeSort, IndexEntries) {
  struct Case {
    int64_t keys;
    int32_t interval;
    int32_t capacity;
    std::vector<merge_sort_index_entry> expected;  // values are the keys themselves
  };
  const Case cases[] = {
      {250, 100, 10, {{99, 99}, {199, 199}, {249, 250}}},
      {200, 100, 10, {{99, 99}, {199, 199}}},  // nothing counted after the last entry
      {250, 100, 1, {{99, 99}}},               // no room left for the rest
      {250, 100, 2, {{99, 99}, {199, 199}}},
      {5, 100, 4, {{4, 5}}},
      {250, 0, 4, {}},                          // no interval: no index
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keys) + "/" + std::to_string(c.interval) + "/" +
                 std::to_string(c.capacity));
    std::vector<uint64_t> keys(static_cast<size_t>(c.keys));
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = keys.size() - 1 - i;
    writeFile(dir / "in", encode(keys));
    merge_sort_job job = makeJob(16, c.keys);
    std::vector<merge_sort_index_entry> index(static_cast<size_t>(c.capacity) + 1, {-1, -1});
    job.index = index.data();
    job.index_capacity = c.capacity;
    job.index_interval = c.interval;
    job.key_value = keyValue8;
    ASSERT_EQ(merge_sort_keys(&job, "in", "out"), c.keys);
    ASSERT_EQ(job.index_count, static_cast<int32_t>(c.expected.size()));
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(index[i].value, c.expected[i].value) << i;
      EXPECT_EQ(index[i].ordinal, c.expected[i].ordinal) << i;
    }
    EXPECT_EQ(index[static_cast<size_t>(c.capacity)].ordinal, -1) << "written past capacity";
  }
}

TEST_F(MergeSort, InputAndOutputNames) {
  const std::vector<uint64_t> keys = {4, 3, 9, 1, 7, 2};
  const std::string input = encode(keys);
  const std::vector<uint64_t> sorted = {1, 2, 3, 4, 7, 9};

  writeFile(dir / "in", input);
  merge_sort_job job = makeJob(4, 6);
  job.flags = kMergeSortKeepInput;
  ASSERT_EQ(merge_sort_keys(&job, "in", "out"), 6);
  EXPECT_EQ(readFile(dir / "in"), input);

  writeFile(dir / "out", "an older output");
  job = makeJob(4, 6);
  ASSERT_EQ(merge_sort_keys(&job, "in", "out"), 6);
  EXPECT_FALSE(fs::exists(dir / "in"));
  EXPECT_EQ(decode(readFile(dir / "out")), sorted);

  // Sorting a file onto itself.
  job = makeJob(4, 6);
  ASSERT_EQ(merge_sort_keys(&job, "out", "out"), 6);
  EXPECT_EQ(decode(readFile(dir / "out")), sorted);
}

TEST_F(MergeSort, NoKeysWritesNothing) {
  writeFile(dir / "in", "");
  merge_sort_job job = makeJob(4, 0);
  EXPECT_EQ(merge_sort_keys(&job, "in", "out"), 0);
  EXPECT_TRUE(fs::exists(dir / "in"));
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_TRUE(noWorkFiles());
}

TEST_F(MergeSort, TheProgressFrameNamesTheTitleAndPass) {
  writeFile(dir / "in", encode({3, 1, 2}));
  merge_sort_job job = makeJob(4, 3);
  job.title = "cost $5";
  ASSERT_EQ(merge_sort_keys(&job, "in", "out"), 3);
  EXPECT_EQ(watcher.message, "cost $$5, pass 1");
  int64_t pos = 0, total = 0;
  progress_get_pos(&pos, &total);
  EXPECT_EQ(total, -1) << "a frame was left on the stack";
}

TEST_F(MergeSort, FailuresLeaveTheInputAndNoWorkFiles) {
  struct Case {
    const char* name;
    int64_t totalKeys;      // keys the job claims
    bool cancelBefore;      // cancel requested before the sort starts
    int cancelAtPass;       // cancel requested when this merge pass starts (0 = never)
    std::string inputName;
    std::string error;
  };
  const Case cases[] = {
      {"input missing", 64, false, 0, "absent", "75"},
      {"input shorter than its count", 80, false, 0, "in", "78"},
      {"cancelled while making runs", 64, true, 0, "in", "80"},
      {"cancelled in the first merge pass", 64, false, 1, "in", "85"},
      {"cancelled in a later merge pass", 64, false, 3, "in", "85"},
  };
  std::vector<uint64_t> keys(64);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = (i * 37) % 64;
  const std::string input = encode(keys);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    progress_reset();
    writeFile(dir / "in", input);
    watcher = Watcher();
    watcher.folder = dir.path();
    watcher.actAtPass = c.cancelAtPass;
    watcher.atPassStart = [](Watcher*) { progress_request_cancel(); };
    if (c.cancelBefore) progress_request_cancel();
    merge_sort_job job = makeJob(4, c.totalKeys);
    EXPECT_EQ(merge_sort_keys(&job, c.inputName.c_str(), "out"), -1);
    EXPECT_NE(errorListText().find(c.error), std::string::npos) << errorListText();
    if (c.cancelAtPass > 0) {
      EXPECT_EQ(watcher.passes, c.cancelAtPass);
    }
    EXPECT_EQ(readFile(dir / "in"), input);
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_TRUE(noWorkFiles());
    int64_t pos = 0, total = 0;
    progress_get_pos(&pos, &total);
    EXPECT_EQ(total, -1) << "a frame was left on the stack";
  }
  progress_reset();
}

TEST_F(MergeSort, ShortReadWhileMakingRunsIsLogged) {
  writeFile(dir / "in", encode({1, 2, 3}));
  const std::string log = (dir / "ScanEngineLog.txt").string();
  log_open(log.c_str());
  merge_sort_job job = makeJob(4, 10);
  EXPECT_EQ(merge_sort_keys(&job, "in", "out"), -1);
  log_close();
  const std::string text = readFile(log);
  const size_t line = text.find("[E] merge sort error: errno=");
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_NE(text.find(", n=4, keys 3 10\n", line), std::string::npos) << text;
}

TEST_F(MergeSort, ATruncatedWorkFileFailsTheSort) {
  std::vector<uint64_t> keys(40);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = (i * 7) % 40;
  const std::string input = encode(keys);
  writeFile(dir / "in", input);
  watcher.actAtPass = 1;
  watcher.atPassStart = [](Watcher* w) { fs::resize_file(w->folder / "1", 8 * 3 + 5); };
  merge_sort_job job = makeJob(4, 40);
  EXPECT_EQ(merge_sort_keys(&job, "in", "out"), -1);
  EXPECT_NE(errorListText().find("36"), std::string::npos) << errorListText();
  EXPECT_EQ(readFile(dir / "in"), input);
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_TRUE(noWorkFiles());
}

TEST_F(MergeSort, AFailedFinalRenameKeepsTheSortedKeys) {
  const std::vector<uint64_t> keys = {9, 3, 7, 1, 8, 2, 6, 4, 5, 0};
  const std::string input = encode(keys);
  writeFile(dir / "in", input);
  // A folder that is not empty cannot be replaced by the result.
  fs::create_directories(dir / "out" / "busy");
  const std::string log = (dir / "ScanEngineLog.txt").string();
  log_open(log.c_str());
  merge_sort_job job = makeJob(4, 10);
  EXPECT_EQ(merge_sort_keys(&job, "in", "out"), -1);
  log_close();

  EXPECT_EQ(readFile(dir / "in"), input);
  ASSERT_TRUE(job.result_work_file == 0 || job.result_work_file == 2) << job.result_work_file;
  const std::string kept = std::to_string(job.result_work_file);
  EXPECT_EQ(decode(readFile(dir / kept)), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (const char* name : {"0", "1", "2", "3"}) {
    if (kept == name) continue;
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir / "out" / "busy"));
  EXPECT_NE(readFile(log).find("merge sort: can't rename work file " + kept + " to out"),
            std::string::npos)
      << readFile(log);

  // The caller can finish the job itself once the way is clear.
  fs::remove_all(dir / "out");
  EXPECT_EQ(storage_rename_number(folder, job.result_work_file, "out"), 0);
  EXPECT_EQ(decode(readFile(dir / "out")).size(), 10u);
}

TEST_F(MergeSort, InvalidJobsTouchNothing) {
  const std::string input = encode({3, 2, 1, 0, 7, 6});
  struct Case {
    const char* name;
    void (*spoil)(merge_sort_job& job);
    const char* inputName;
    const char* outputName;
  };
  const Case cases[] = {
      {"chunk below 4", [](merge_sort_job& j) { j.chunk_keys = 3; }, "in", "out"},
      {"no key length", [](merge_sort_job& j) { j.key_length = 0; }, "in", "out"},
      {"no buffer", [](merge_sort_job& j) { j.buffer = nullptr; }, "in", "out"},
      {"no compare", [](merge_sort_job& j) { j.compare = nullptr; }, "in", "out"},
      {"no storage", [](merge_sort_job& j) { j.folder = nullptr; }, "in", "out"},
      {"chunk beyond 2 GiB", [](merge_sort_job& j) { j.chunk_keys = 1 << 29; }, "in", "out"},
      {"input is a work file", [](merge_sort_job&) {}, "1", "out"},
      {"output is a work file", [](merge_sort_job&) {}, "in", "2"},
      {"no output name", [](merge_sort_job&) {}, "in", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "in", input);
    writeFile(dir / "1", input);
    merge_sort_job job = makeJob(4, 6);
    c.spoil(job);
    EXPECT_EQ(merge_sort_keys(&job, c.inputName, c.outputName), -1);
    EXPECT_EQ(readFile(dir / "in"), input);
    EXPECT_EQ(readFile(dir / "1"), input);
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "2"));
  }
  EXPECT_EQ(merge_sort_keys(nullptr, "in", "out"), -1);
}

// ---- merge_files ----

struct MergeOutput {
  std::vector<uint32_t> values;
  std::vector<int> sources;
  int calls = 0;
  int failAtCall = 0;
};

// Takes the smallest current record among the files and marks that file consumed.
int takeSmallest(merge_files_job* job) {
  MergeOutput* out = reinterpret_cast<MergeOutput*>(job->entries[0].user);
  ++out->calls;
  if (out->failAtCall && out->calls == out->failAtCall) return -7;
  int best = -1;
  uint32_t bestValue = 0;
  for (int i = 0; i < job->count; ++i) {
    if (!job->entries[i].record) continue;
    const uint32_t v = read_le32(job->entries[i].record);
    if (best < 0 || v < bestValue) {
      best = i;
      bestValue = v;
    }
  }
  if (best < 0) return 0;
  out->values.push_back(bestValue);
  out->sources.push_back(best);
  return 1 << best;
}

std::string records32(const std::vector<uint32_t>& values) {
  std::string bytes;
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  return bytes;
}

TEST_F(MergeSort, MergeFilesThroughTheCallback) {
  writeFile(dir / "a", records32({1, 4, 9}));
  writeFile(dir / "b", records32({2, 3, 10, 11}) + "xy");  // a partial record ends the file
  writeFile(dir / "c", "");
  MergeOutput out;
  merge_files_job job;
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    job.entries[i].name = names[i];
    job.entries[i].record_size = 4;
  }
  job.entries[0].user = reinterpret_cast<intptr_t>(&out);
  job.count = 3;
  job.callback = takeSmallest;
  job.folder = folder;
  EXPECT_EQ(merge_files(&job), 0);
  EXPECT_EQ(out.values, (std::vector<uint32_t>{1, 2, 3, 4, 9, 10, 11}));
  EXPECT_EQ(out.sources, (std::vector<int>{0, 1, 1, 0, 0, 1, 1}));
  EXPECT_EQ(out.calls, 8);  // the last call sees every file exhausted
  for (int i = 0; i < 3; ++i) EXPECT_EQ(job.entries[i].record, nullptr);

  out = MergeOutput();
  out.failAtCall = 3;
  EXPECT_EQ(merge_files(&job), -7);
  EXPECT_EQ(out.values.size(), 2u);
}

// Claims every file on each call, ready or not; stops after a few calls.
int claimAll(merge_files_job* job) {
  int* calls = reinterpret_cast<int*>(job->entries[0].user);
  ++*calls;
  EXPECT_EQ(job->entries[1].record, nullptr) << "an exhausted file came back";
  return *calls < 4 ? 0xFF : 0;
}

TEST_F(MergeSort, MergeFilesIgnoresClaimsOnExhaustedFiles) {
  writeFile(dir / "a", records32({1, 2, 3, 4, 5}));
  writeFile(dir / "b", "");
  int calls = 0;
  merge_files_job job;
  job.entries[0] = {"a", 4, reinterpret_cast<intptr_t>(&calls), nullptr};
  job.entries[1] = {"b", 4, 0, nullptr};
  job.count = 2;
  job.callback = claimAll;
  job.folder = folder;
  EXPECT_EQ(merge_files(&job), 0);
  EXPECT_EQ(calls, 4);
}

TEST_F(MergeSort, MergeFilesRefusesBadJobs) {
  writeFile(dir / "a", records32({1}));
  struct Case {
    const char* name;
    void (*spoil)(merge_files_job& job);
  };
  const Case cases[] = {
      {"no callback", [](merge_files_job& j) { j.callback = nullptr; }},
      {"no files", [](merge_files_job& j) { j.count = 0; }},
      {"nine files", [](merge_files_job& j) { j.count = 9; }},
      {"no storage", [](merge_files_job& j) { j.folder = nullptr; }},
      {"missing file", [](merge_files_job& j) { j.entries[1].name = "absent"; }},
      {"no name", [](merge_files_job& j) { j.entries[1].name = nullptr; }},
      {"empty records", [](merge_files_job& j) { j.entries[1].record_size = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeOutput out;
    merge_files_job job;
    job.entries[0] = {"a", 4, reinterpret_cast<intptr_t>(&out), nullptr};
    job.entries[1] = {"a", 4, 0, nullptr};
    job.count = 2;
    job.callback = takeSmallest;
    job.folder = folder;
    c.spoil(job);
    EXPECT_EQ(merge_files(&job), -1);
    EXPECT_EQ(out.calls, 0);
  }
  EXPECT_EQ(merge_files(nullptr), -1);
}

} // namespace
