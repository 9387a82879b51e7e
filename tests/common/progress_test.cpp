#include "common/progress.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log_file.h"
#include "tests/support/test_support.h"

namespace {

// The progress state is one per process: every test starts and ends with it idle.
void clearProgress() {
  while (progress_get_pos(nullptr, nullptr) == 0) progress_pop();
  progress_reset();
  progress_set_cancel_allowed(0);
  progress_set_end_early_allowed(0);
  progress_set_state(0);
}

class Progress : public ::testing::Test {
protected:
  void SetUp() override { clearProgress(); }
  void TearDown() override { clearProgress(); }
};

progress_frame current() {
  progress_frame f;
  EXPECT_TRUE(progress_copy_frame(&f));
  return f;
}

// The stack depth, found by popping every frame and pushing copies back (all fields but
// the ticks, which only the SQLite hook sets).
int depth() {
  std::vector<progress_frame> saved;
  progress_frame f;
  while (progress_copy_frame(&f)) {
    saved.push_back(f);
    progress_pop();
  }
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    progress_push(it->pos, it->total);
    progress_set_message(it->message.c_str());
    progress_set_count(it->count);
    progress_set_type(it->type);
    progress_set_blocks(it->blocks);
    progress_set_blocks_total(it->blocks_total);
    progress_set_remaining(it->remaining);
    for (int i = 0; i < 4; ++i) progress_set_value(i, it->values[i]);
  }
  return static_cast<int>(saved.size());
}

void expectFrame(const progress_frame& a, const progress_frame& b) {
  EXPECT_EQ(a.message, b.message);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.blocks, b.blocks);
  EXPECT_EQ(a.blocks_total, b.blocks_total);
  EXPECT_EQ(a.pos, b.pos);
  EXPECT_EQ(a.total, b.total);
  EXPECT_EQ(a.remaining, b.remaining);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a.values[i], b.values[i]) << "value " << i;
  EXPECT_EQ(a.ticks, b.ticks);
}

TEST_F(Progress, PoppingReturnsToTheFrameBelowUnchanged) {
  progress_push(1, 10);
  progress_push(2, 20);
  progress_set_message("second $p");
  progress_set_count(7);
  progress_set_value(3, 33);
  const progress_frame second = current();
  progress_push(3, 30);
  progress_set_message("third");
  progress_set_pos(99);

  progress_pop();
  expectFrame(current(), second);
  int64_t pos = -7, total = -7;
  EXPECT_EQ(progress_get_pos(&pos, &total), 0);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(total, 20);

  progress_pop();
  progress_pop();
  EXPECT_EQ(progress_get_pos(&pos, &total), -1);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(total, -1);
  progress_pop();  // on an empty stack: nothing
  progress_frame none;
  EXPECT_FALSE(progress_copy_frame(&none));
}

TEST_F(Progress, GetPosAcceptsNullPointers) {
  EXPECT_EQ(progress_get_pos(nullptr, nullptr), -1);
  progress_push(5, 6);
  int64_t total = 0;
  EXPECT_EQ(progress_get_pos(nullptr, &total), 0);
  EXPECT_EQ(total, 6);
}

TEST_F(Progress, SettersChangeOnlyTheirField) {
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<void(progress_frame&)> expect;
  };
  const Case cases[] = {
      {"message", [] { progress_set_message("a $p b"); },
       [](progress_frame& f) { f.message = "a $p b"; }},
      {"null message", [] { progress_set_message(nullptr); }, [](progress_frame&) {}},
      {"count", [] { progress_set_count(-3); }, [](progress_frame& f) { f.count = -3; }},
      {"type", [] { progress_set_type(0x6A706720); },
       [](progress_frame& f) { f.type = 0x6A706720; }},
      {"blocks", [] { progress_set_blocks(12); }, [](progress_frame& f) { f.blocks = 12; }},
      {"blocks total", [] { progress_set_blocks_total(13); },
       [](progress_frame& f) { f.blocks_total = 13; }},
      {"pos", [] { progress_set_pos(-4); }, [](progress_frame& f) { f.pos = -4; }},
      {"pos and total", [] { progress_set_pos_total(7, 8); },
       [](progress_frame& f) {
         f.pos = 7;
         f.total = 8;
       }},
      {"inc", [] { progress_inc(); }, [](progress_frame& f) { f.pos = 11; }},
      {"add", [] { progress_add(-15); }, [](progress_frame& f) { f.pos = -5; }},
      {"add wraps instead of overflowing", [] { progress_add(INT64_MAX); },
       [](progress_frame& f) { f.pos = INT64_MIN + 9; }},
      {"remaining", [] { progress_set_remaining(2.5); },
       [](progress_frame& f) { f.remaining = 2.5; }},
      {"value 0", [] { progress_set_value(0, 40); }, [](progress_frame& f) { f.values[0] = 40; }},
      {"value 3", [] { progress_set_value(3, 43); }, [](progress_frame& f) { f.values[3] = 43; }},
      {"add value", [] {
         progress_set_value(2, 5);
         progress_add_value(2, 6);
       },
       [](progress_frame& f) { f.values[2] = 11; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearProgress();
    progress_push(10, 100);
    c.set();
    progress_frame expected;
    expected.pos = 10;
    expected.total = 100;
    c.expect(expected);
    expectFrame(current(), expected);

    // Without a frame the same call does nothing (and does not fail).
    progress_pop();
    c.set();
    EXPECT_EQ(progress_get_pos(nullptr, nullptr), -1);
  }
}

TEST_F(Progress, ValueIndexOutsideZeroToThreeThrowsAndChangesNothing) {
  progress_push(0, 1);
  progress_set_value(1, 9);
  const progress_frame before = current();
  for (int index : {-1, 4, 100, INT_MIN}) {
    SCOPED_TRACE(index);
    try {
      progress_set_value(index, 1);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "bad v index");
    }
    EXPECT_THROW(progress_add_value(index, 1), std::out_of_range);
    expectFrame(current(), before);  // also shows that the lock was released
  }
  progress_pop();
  EXPECT_THROW(progress_set_value(4, 1), std::out_of_range);
}

TEST_F(Progress, GuardPopsExactlyOnceOnEveryExit) {
  progress_push(1, 1);
  {
    progress_push(2, 2);
    ProgressGuard guard;
    guard.pop();
    EXPECT_EQ(depth(), 1);
    guard.pop();
    EXPECT_EQ(depth(), 1);
  }
  EXPECT_EQ(depth(), 1);

  try {
    progress_push(3, 3);
    ProgressGuard guard;
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(depth(), 1);
  EXPECT_EQ(current().pos, 1);
}

TEST_F(Progress, ResetClearsRequestsFrameAndSummaryButKeepsFlagsStateAndDepth) {
  for (bool withFrames : {true, false}) {
    SCOPED_TRACE(withFrames);
    clearProgress();
    if (withFrames) {
      progress_push(1, 2);
      progress_push(3, 4);
      progress_set_message("msg");
      progress_set_count(1);
      progress_set_type(2);
      progress_set_blocks(3);
      progress_set_blocks_total(4);
      progress_set_remaining(5.0);
      for (int i = 0; i < 4; ++i) progress_set_value(i, i + 1);
    }
    progress_set_summary("summary");
    progress_set_passes(3);
    progress_next_pass();
    progress_set_stages(4);
    progress_next_stage();
    progress_set_bytes(0, 10);
    progress_set_bytes(1, 20);
    progress_store_summary_fraction(0.7);
    progress_set_cancel_allowed(1);
    progress_set_end_early_allowed(1);
    progress_request_cancel();
    progress_request_end_early();
    progress_set_state(8);

    progress_reset();

    EXPECT_FALSE(progress_cancel_requested());
    EXPECT_FALSE(progress_end_early_requested());
    EXPECT_EQ(progress_get_stage_count(), 0u);
    EXPECT_EQ(progress_get_stage_index(), 0u);
    EXPECT_EQ(progress_get_passes(), 0);
    EXPECT_EQ(progress_get_pass_index(), 0);
    EXPECT_EQ(progress_get_bytes(0), 0);
    EXPECT_EQ(progress_get_bytes(1), 0);
    EXPECT_EQ(progress_last_summary_fraction(), 0.0);
    EXPECT_EQ(progress_summary_template(), "");
    EXPECT_TRUE(progress_cancel_allowed());
    EXPECT_TRUE(progress_end_early_allowed());
    EXPECT_EQ(progress_get_state(), 8);
    if (withFrames) {
      EXPECT_EQ(depth(), 2);
      expectFrame(current(), progress_frame{});
      progress_pop();
      EXPECT_EQ(current().pos, 1);  // only the current frame is cleared
    } else {
      EXPECT_EQ(depth(), 0);
    }
  }
}

TEST_F(Progress, EndEarlyRequestIsGatedByItsFlag) {
  EXPECT_FALSE(progress_request_end_early());
  EXPECT_FALSE(progress_end_early_requested());

  EXPECT_FALSE(progress_set_end_early_allowed(1));
  EXPECT_TRUE(progress_end_early_allowed());
  EXPECT_FALSE(progress_request_end_early());
  EXPECT_TRUE(progress_request_end_early());
  EXPECT_TRUE(progress_end_early_requested());

  EXPECT_TRUE(progress_take_end_early());
  EXPECT_FALSE(progress_take_end_early());
  EXPECT_FALSE(progress_end_early_requested());

  // Withdrawing the permission keeps a pending request; only take or reset clear it.
  progress_request_end_early();
  EXPECT_TRUE(progress_set_end_early_allowed(0));
  EXPECT_FALSE(progress_request_end_early());
  EXPECT_TRUE(progress_end_early_requested());
}

TEST_F(Progress, CancelRequestIsNotGatedAndStaysUntilReset) {
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    clearProgress();
    progress_set_cancel_allowed(allowed);
    EXPECT_FALSE(progress_request_cancel());
    EXPECT_TRUE(progress_request_cancel());
    EXPECT_TRUE(progress_cancel_requested());
    progress_take_end_early();
    EXPECT_TRUE(progress_cancel_requested());
    progress_reset();
    EXPECT_FALSE(progress_cancel_requested());
  }
}

TEST_F(Progress, OnlyTheArgumentOneAllows) {
  struct Case {
    int argument;
    bool allows;
  };
  const Case cases[] = {{1, true}, {0, false}, {2, false}, {-1, false}, {257, false}};
  using Setter = bool (*)(int);
  using Query = bool (*)();
  const std::pair<Setter, Query> flags[] = {
      {progress_set_cancel_allowed, progress_cancel_allowed},
      {progress_set_end_early_allowed, progress_end_early_allowed}};
  for (const auto& [set, query] : flags) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.argument);
      set(1);
      EXPECT_TRUE(set(c.argument));  // the previous flag
      EXPECT_EQ(query(), c.allows);
      EXPECT_EQ(set(0), c.allows);
    }
  }
}

TEST_F(Progress, PassesStagesAndByteCounters) {
  progress_set_passes(5);
  progress_next_pass();
  progress_next_pass();
  progress_set_stages(4);
  progress_next_stage();
  progress_store_summary_fraction(0.6);
  EXPECT_EQ(progress_get_pass_index(), 2);
  EXPECT_EQ(progress_get_stage_index(), 1u);

  progress_set_passes(2);
  EXPECT_EQ(progress_get_passes(), 2);
  EXPECT_EQ(progress_get_pass_index(), 0);
  EXPECT_EQ(progress_get_stage_count(), 0u);
  EXPECT_EQ(progress_get_stage_index(), 0u);
  EXPECT_EQ(progress_last_summary_fraction(), 0.6);

  progress_set_stages(3);
  progress_next_stage();
  progress_set_stages(6);
  EXPECT_EQ(progress_get_stage_index(), 0u);

  progress_set_bytes(0, 100);
  progress_set_bytes(1, 200);
  progress_add_bytes(0, 5);
  progress_add_bytes(1, -20);
  for (int bad : {2, -1}) {
    progress_set_bytes(bad, 7);
    progress_add_bytes(bad, 7);
  }
  EXPECT_EQ(progress_get_bytes(0), 105);
  EXPECT_EQ(progress_get_bytes(1), 180);
  EXPECT_EQ(progress_get_bytes(2), 0);

  progress_set_summary("Recovered $U0 of $U1");
  progress_clear_summary();
  EXPECT_EQ(progress_get_passes(), 0);
  EXPECT_EQ(progress_get_bytes(0), 0);
  EXPECT_EQ(progress_get_bytes(1), 0);
  EXPECT_EQ(progress_last_summary_fraction(), 0.0);
  EXPECT_EQ(progress_summary_template(), "");
}

TEST_F(Progress, EngineStateWord) {
  EXPECT_FALSE(progress_busy());
  EXPECT_EQ(progress_set_state(1), 0);
  EXPECT_TRUE(progress_busy());
  EXPECT_EQ(progress_set_state(14), 1);
  EXPECT_EQ(progress_get_state(), 14);
  EXPECT_EQ(progress_set_state(0), 14);
  EXPECT_FALSE(progress_busy());
}

// ---- Threads ----

// Runs body on n threads released together.
void onThreads(int n, const std::function<void(int)>& body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
}

TEST_F(Progress, ConcurrentRequestsTellExactlyOneCallerItWasFirst) {
  constexpr int kThreads = 8;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<bool()> request;
    bool firstAnswer;  // what exactly one caller gets; the others get the opposite
  };
  const Case cases[] = {
      {"cancel", [] {}, progress_request_cancel, false},
      {"end early", [] { progress_set_end_early_allowed(1); }, progress_request_end_early, false},
      {"take end early",
       [] {
         progress_set_end_early_allowed(1);
         progress_request_end_early();
       },
       progress_take_end_early, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      clearProgress();
      c.prepare();
      std::atomic<int> first{0};
      onThreads(kThreads, [&](int) {
        if (c.request() == c.firstAnswer) first.fetch_add(1);
      });
      ASSERT_EQ(first.load(), 1);
    }
  }
}

TEST_F(Progress, ALoopSeesACancelRequestedOnAnotherThread) {
  progress_push(0, -1);
  std::atomic<bool> running{false};
  std::thread worker([&] {
    while (!progress_cancel_requested()) {
      progress_inc();
      running.store(true);
    }
  });
  while (!running.load()) std::this_thread::yield();
  progress_request_cancel();
  worker.join();
  EXPECT_GT(current().pos, 0);
}

TEST_F(Progress, ConcurrentNestedStepsKeepTheStackAndCountersWhole) {
  constexpr int kThreads = 6;
  constexpr int kSteps = 5000;
  progress_push(0, 0);
  onThreads(kThreads, [](int t) {
    for (int i = 0; i < kSteps; ++i) {
      progress_add(2);
      progress_add_value(t % 4, 1);
      progress_add_bytes(t % 2, 3);
      progress_next_pass();
      progress_next_stage();
      if (i % 100 == 0) {
        progress_push(i, i);  // a nested step on the shared stack
        progress_pop();
      }
    }
  });
  // Nested steps may interleave with other threads' adds, so only the totals of all
  // frames and counters are exact.
  const progress_frame f = current();
  int64_t valueSum = 0;
  for (int64_t v : f.values) valueSum += v;
  EXPECT_EQ(depth(), 1);
  EXPECT_LE(f.pos, 2 * kThreads * kSteps);
  EXPECT_LE(valueSum, kThreads * kSteps);
  EXPECT_EQ(progress_get_bytes(0) + progress_get_bytes(1), 3 * kThreads * kSteps);
  EXPECT_EQ(progress_get_pass_index(), kThreads * kSteps);
  EXPECT_EQ(progress_get_stage_index(), static_cast<uint32_t>(kThreads * kSteps));
}

TEST_F(Progress, ConcurrentAddsOnOneFrameAreAllCounted) {
  constexpr int kThreads = 6;
  constexpr int kSteps = 5000;
  progress_push(0, 0);
  onThreads(kThreads, [](int t) {
    for (int i = 0; i < kSteps; ++i) {
      progress_add(2);
      progress_inc();
      progress_add_value(t % 4, 1);
    }
  });
  const progress_frame f = current();
  EXPECT_EQ(f.pos, 3 * kThreads * kSteps);
  EXPECT_EQ(f.values[0] + f.values[1] + f.values[2] + f.values[3], kThreads * kSteps);
}

// ---- SQLite hook ----

class ProgressDb : public Progress {
protected:
  void SetUp() override {
    Progress::SetUp();
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(db_);
    Progress::TearDown();
  }
  // Steps a statement that counts the rows of a recursive CTE up to limit.
  int countRows(int64_t limit, int64_t* rows = nullptr) {
    const std::string sql =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(limit) + ") SELECT count(*) FROM c;";
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && rows) *rows = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return rc;
  }
  sqlite3* db_ = nullptr;
};

TEST_F(ProgressDb, CancelFromAnotherThreadInterruptsARunningStatement) {
  progress_push(0, -1);
  progress_set_count(5);
  progress_attach_db(db_);
  // The canceller waits until the hook has fired, so the statement is known to be running.
  // The statement would run for a minute or more uninterrupted; should the hook fail, it
  // ends by itself and the test fails rather than hangs.
  std::atomic<bool> finished{false};
  std::thread canceller([&] {
    progress_frame f;
    while (!finished.load() && progress_copy_frame(&f) && f.ticks == 0)
      std::this_thread::yield();
    progress_request_cancel();
  });
  const int rc = countRows(200000000);
  finished.store(true);
  canceller.join();
  EXPECT_EQ(rc, SQLITE_INTERRUPT);
  EXPECT_GT(current().ticks, 0);
  EXPECT_EQ(current().count, 5);
  progress_detach_db(db_);
}

TEST_F(ProgressDb, AttachRestartsTheTickCount) {
  progress_push(0, -1);
  progress_attach_db(db_);
  ASSERT_EQ(countRows(3000000), SQLITE_ROW);
  EXPECT_GT(current().ticks, 0);
  progress_attach_db(db_);
  EXPECT_EQ(current().ticks, 0);
  progress_detach_db(db_);
}

TEST_F(ProgressDb, NoHookWithoutAFrameOrAfterDetach) {
  // Two million rows run far beyond one hook interval; a set cancel request would stop
  // them if a hook were installed.
  struct Case {
    const char* name;
    std::function<void(sqlite3*)> setUp;
  };
  const Case cases[] = {
      {"empty stack", [](sqlite3* db) { progress_attach_db(db); }},
      {"detached",
       [](sqlite3* db) {
         progress_push(0, 1);
         progress_attach_db(db);
         progress_detach_db(db);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearProgress();
    c.setUp(db_);
    progress_request_cancel();
    int64_t rows = 0;
    EXPECT_EQ(countRows(2000000, &rows), SQLITE_ROW);
    EXPECT_EQ(rows, 2000000);
  }
  progress_attach_db(nullptr);
  progress_detach_db(nullptr);
}

TEST_F(Progress, TickCountsAndReportsTheCancelRequest) {
  EXPECT_EQ(progress_db_tick(nullptr), 0);  // no frame: only the request is read
  progress_push(0, 1);
  EXPECT_EQ(progress_db_tick(nullptr), 0);
  progress_request_cancel();
  EXPECT_EQ(progress_db_tick(nullptr), 1);
  EXPECT_EQ(current().ticks, 2);
}

// ---- Named counters ----

const std::string kLongName(60, 'n');

TEST(DisplayVar, LongNameIsCutTo47BytesAndLoggedOnce) {
  testing_support::TempDir dir;
  const std::string path = (dir / "ScanEngineLog.txt").string();
  log_open(path.c_str());
  uint32_t* cell = nullptr;
  ASSERT_EQ(find_add_display_var(kLongName.c_str(), 6, "HFS", "%u", &cell), 0);
  log_close();
  ASSERT_NE(cell, nullptr);

  const std::string text = testing_support::readFile(path);
  const std::string line = "find_add_display_var: name \"" + kLongName + "\" truncated to \"" +
                           kLongName.substr(0, 47) + "\".";
  const size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("truncated", at + line.size()), std::string::npos) << text;

  uint32_t* again = nullptr;
  EXPECT_EQ(find_add_display_var(kLongName.c_str(), 6, "HFS", "%u", &again), 0);
  EXPECT_EQ(again, cell);
  uint32_t* prefix = nullptr;
  EXPECT_EQ(find_add_display_var(kLongName.substr(0, 47).c_str(), 6, "GFM", "%lu", &prefix), 0);
  EXPECT_EQ(prefix, cell);
  uint32_t* shorter = nullptr;
  EXPECT_EQ(find_add_display_var(kLongName.substr(0, 46).c_str(), 6, "HFS", "%u", &shorter), 0);
  EXPECT_NE(shorter, cell);
}

TEST(DisplayVar, SameNameSameCellAndCellsKeepTheirCounts) {
  uint32_t* jpeg = nullptr;
  uint32_t* hfs = nullptr;
  ASSERT_EQ(find_add_display_var("JPEG starts", 6, "CBR", "%lu", &jpeg), 0);
  ASSERT_EQ(find_add_display_var("hfs+ files", 6, "HFS", "%u", &hfs), 0);
  ASSERT_NE(jpeg, hfs);
  *jpeg += 3;
  ++*hfs;
  // Many more counters do not move the earlier cells.
  for (int i = 0; i < 100; ++i) {
    uint32_t* other = nullptr;
    ASSERT_EQ(find_add_display_var(("counter " + std::to_string(i)).c_str(), 6, "GFM", "%lu",
                                   &other), 0);
  }
  uint32_t* again = nullptr;
  ASSERT_EQ(find_add_display_var("JPEG starts", 1, "other", "%x", &again), 0);
  EXPECT_EQ(again, jpeg);
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(*hfs, 1u);
}

TEST(DisplayVar, TheUnnamedCounterIsOneEntryThatTheNextNameTakesOver) {
  uint32_t* unnamed = nullptr;
  uint32_t* again = nullptr;
  ASSERT_EQ(find_add_display_var("", 6, "G", "%u", &unnamed), 0);
  ASSERT_EQ(find_add_display_var("", 6, "G", "%u", &again), 0);
  EXPECT_EQ(again, unnamed);
  uint32_t* named = nullptr;
  ASSERT_EQ(find_add_display_var("takes the unnamed entry", 6, "G", "%u", &named), 0);
  EXPECT_EQ(named, unnamed);
  // The entry is the name's from then on: an unnamed counter asked for now is a new one.
  uint32_t* fresh = nullptr;
  ASSERT_EQ(find_add_display_var("", 6, "G", "%u", &fresh), 0);
  EXPECT_NE(fresh, named);
  ASSERT_EQ(find_add_display_var("takes the unnamed entry", 6, "G", "%u", &again), 0);
  EXPECT_EQ(again, named);
}

// The tables only fill up, so the limits are tried in a fresh process each.
class DisplayVarLimits : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DisplayVarLimits, The513thNameIsRefused) {
  EXPECT_EXIT(
      {
        std::vector<uint32_t*> cells;
        for (int i = 0; i < 512; ++i) {
          uint32_t* cell = nullptr;
          if (find_add_display_var(("n" + std::to_string(i)).c_str(), 6, "G", "%u", &cell) != 0)
            _exit(1);
          cells.push_back(cell);
        }
        static uint32_t sentinel;
        uint32_t* cell = &sentinel;
        if (find_add_display_var("n512", 6, "G", "%u", &cell) != -1 || cell) _exit(2);
        // Known names are still found.
        if (find_add_display_var("n511", 6, "G", "%u", &cell) != 0 || cell != cells[511])
          _exit(3);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DisplayVarLimits, The17thGroupOrFormatIsRefused) {
  struct Case {
    const char* name;
    bool groups;  // vary the group (else the format)
  };
  for (const Case& c : {Case{"groups", true}, Case{"formats", false}}) {
    SCOPED_TRACE(c.name);
    const bool groups = c.groups;
    EXPECT_EXIT(
        {
          auto add = [&](int i, uint32_t** cell) {
            const std::string name = "x" + std::to_string(i);
            const std::string table = "t" + std::to_string(i);
            return find_add_display_var(name.c_str(), 6, groups ? table.c_str() : "G",
                                        groups ? "%u" : table.c_str(), cell);
          };
          uint32_t* cell = nullptr;
          for (int i = 0; i < 16; ++i)
            if (add(i, &cell) != 0) _exit(1);
          if (add(16, &cell) != -1 || cell) _exit(2);
          // A refused counter takes no entry: 512 - 16 further names still fit.
          for (int i = 0; i < 496; ++i) {
            if (find_add_display_var(("y" + std::to_string(i)).c_str(), 6, "t3", "t3", &cell) !=
                0)
              _exit(3);
          }
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(DisplayVarLimits, ALongGroupNameKeepsItsOneSlot) {
  EXPECT_EXIT(
      {
        const std::string group(40, 'g');
        const std::string format(20, 'f');
        for (int i = 0; i < 40; ++i) {
          uint32_t* cell = nullptr;
          if (find_add_display_var(("z" + std::to_string(i)).c_str(), 6, group.c_str(),
                                   format.c_str(), &cell) != 0)
            _exit(1);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
