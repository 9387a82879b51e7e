#include "common/progress_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

void clearProgress() {
  while (progress_get_pos(nullptr, nullptr) == 0) progress_pop();
  progress_reset();
}

class ProgressInfo : public ::testing::Test {
protected:
  void SetUp() override {
    // The English grouping, whatever locale the test runs under.
    setenv("LC_ALL", "C", 1);
    clearProgress();
  }
  void TearDown() override { clearProgress(); }
};

constexpr int32_t fourCC(const char (&code)[5]) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24 |
                              static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(code[3])));
}

TEST(ProgressInfoRecord, StartsWithoutFractionsOrTexts) {
  const TL::ProgressInfo info;
  EXPECT_EQ(info.summaryFraction, -1.0);
  EXPECT_EQ(info.detailFraction, -1.0);
  EXPECT_EQ(info.summaryText, "");
  EXPECT_EQ(info.detailText, "");
}

TEST_F(ProgressInfo, SnapshotLinesAndFractions) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    double summaryFraction;
    const char* summaryText;
    double detailFraction;
    const char* detailText;
    double phaseFraction;  // what the summary text counts: the current phase, or the command's bytes
  };
  const Case cases[] = {
      {"nothing", [] {}, -1, "", -1, "", -1},
      {"one frame, no passes",
       [] {
         progress_push(50, 200);
         progress_set_message("Item $p of $P");
       },
       0.25, "Item 50 of 200", 0.25, "Item 50 of 200", -1},
      {"total 0", [] { progress_push(5, 0); }, -1, "", -1, "", -1},
      {"total -1", [] { progress_push(5, -1); }, -1, "", -1, "", -1},
      {"passes without stages use the detail fraction",
       [] {
         progress_set_passes(3);
         progress_next_pass();
         progress_set_summary("Item $p (phase $e of $E)");
         progress_push(50, 100);
       },
       0.5, "Item 50 (phase 2 of 3)", 0.5, "", 0.5},
      {"stages replace the detail fraction",
       [] {
         progress_set_passes(3);
         progress_next_pass();
         progress_set_stages(4);
         progress_next_stage();
         progress_next_stage();
         progress_set_summary("$p");
         progress_push(90, 100);
       },
       0.5, "90", 0.9, "", 0.9},
      {"one pass ignores the stages",
       [] {
         progress_set_passes(1);
         progress_set_stages(4);
         progress_next_stage();
         progress_next_stage();
         progress_push(25, 100);
       },
       0.25, "", 0.25, "", -1},
      {"passes without a frame expand against zeros",
       [] {
         progress_set_passes(3);
         progress_set_summary("Scanned block $b of $B (phase $e of $E).");
       },
       0.0, "Scanned block 0 of 0 (phase 1 of 3).", -1, "", 0.0},
      {"a finished pass without a frame",
       [] {
         progress_set_passes(2);
         progress_next_pass();
         progress_set_summary("$b");
       },
       0.5, "0", -1, "", 0.0},
      {"a negative detail fraction counts as 0",
       [] {
         progress_set_passes(4);
         progress_next_pass();
         progress_set_summary("$z");
         progress_push(-5, 10);
       },
       0.25, "0 bytes", -0.5, "", 0.0},
      {"more passes done than announced",
       [] {
         progress_set_passes(2);
         for (int i = 0; i < 3; ++i) progress_next_pass();
         progress_set_summary("$c");
       },
       1.5, "0", -1, "", 0.0},
      // The steps under such a text push frames that each run from empty to full.
      {"a phase whose text counts nothing has only the command's fraction",
       [] {
         progress_set_passes(3);
         progress_set_summary("Looking for volumes (phase $e of $E).");
         progress_push(90, 100);
       },
       0.3, "Looking for volumes (phase 1 of 3).", 0.9, "", -1},
      {"summary and detail templates",
       [] {
         progress_set_passes(2);
         progress_set_summary("Recovered $U0 of $U1, file $p");
         progress_set_bytes(0, 1536);
         progress_set_bytes(1, 1048576);
         progress_push(1, 4);
         progress_set_message("$z of $Z ($U0)");
       },
       0.125, "Recovered 1.5 KB of 1 MB, file 1", 0.25, "1 byte of 4 bytes ($U0)", 1536.0 / 1048576},
      // A recovery: one pass per file, a frame per file. Its bar agrees with the bytes its
      // text counts, not with the file being copied.
      {"a summary counting the command's bytes follows them",
       [] {
         progress_set_passes(23);
         for (int i = 0; i < 3; ++i) progress_next_pass();
         progress_set_summary("Recovered $U0 of $U1");
         progress_set_bytes(1, 1000);
         progress_set_bytes(0, 300);
         progress_push(90, 100);
       },
       (3 + 0.9) / 23, "Recovered 300 bytes of 1 KB", 0.9, "", 0.3},
      {"byte counters not shown: the phase's frame",
       [] {
         progress_set_passes(3);
         progress_set_summary("$$U0, item $p (phase $e of $E)");
         progress_set_bytes(1, 1000);
         progress_set_bytes(0, 300);
         progress_push(90, 100);
       },
       0.3, "$U0, item 90 (phase 1 of 3)", 0.9, "", 0.9},
      {"no bytes to count: the command's fraction",
       [] {
         progress_set_passes(4);
         progress_set_summary("Recovered $U0 of $U1");
         progress_push(1, 2);
       },
       0.125, "Recovered 0 bytes of 0 bytes", 0.5, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearProgress();
    c.setUp();
    TL::ProgressInfo info;
    progress_get_info(&info);
    EXPECT_DOUBLE_EQ(info.summaryFraction, c.summaryFraction);
    EXPECT_EQ(info.summaryText, c.summaryText);
    EXPECT_DOUBLE_EQ(info.detailFraction, c.detailFraction);
    EXPECT_EQ(info.detailText, c.detailText);
    EXPECT_DOUBLE_EQ(info.phaseFraction, c.phaseFraction);
    const TL::ProgressInfo again = progress_get_info();
    EXPECT_EQ(again.summaryText, info.summaryText);
    EXPECT_DOUBLE_EQ(again.summaryFraction, info.summaryFraction);
  }
}

TEST_F(ProgressInfo, SummaryNeverGoesBackUntilReset) {
  progress_set_passes(5);
  for (int i = 0; i < 3; ++i) progress_next_pass();
  progress_push(0, 100);
  EXPECT_DOUBLE_EQ(progress_get_info().summaryFraction, 0.6);

  progress_set_passes(5);  // the passes start again: 0.0 computed
  EXPECT_DOUBLE_EQ(progress_get_info().summaryFraction, 0.6);
  progress_set_passes(5);
  progress_next_pass();
  progress_set_pos(50);  // 0.3 computed
  EXPECT_DOUBLE_EQ(progress_get_info().summaryFraction, 0.6);
  progress_next_pass();
  progress_next_pass();
  progress_set_pos(100);  // 0.8 computed
  EXPECT_DOUBLE_EQ(progress_get_info().summaryFraction, 0.8);

  // Without passes the summary follows the detail line and the floor is not touched.
  progress_set_passes(0);
  progress_set_pos(10);
  EXPECT_DOUBLE_EQ(progress_get_info().summaryFraction, 0.1);
  EXPECT_DOUBLE_EQ(progress_last_summary_fraction(), 0.8);

  progress_reset();
  progress_set_passes(5);
  EXPECT_DOUBLE_EQ(progress_get_info().summaryFraction, 0.0);
}

TEST_F(ProgressInfo, PlaceholderExpansion) {
  progress_frame f;
  f.count = -3;
  f.type = fourCC("jpg ");
  f.blocks = 1234567;
  f.blocks_total = 9876543210;
  f.pos = 1536;
  f.total = 3 * 1024 * 1024;
  f.remaining = 5400;
  f.values[0] = 10;
  f.values[1] = -20;
  f.values[2] = 2048;
  f.values[3] = 1000000;
  f.ticks = -1;
  const int64_t bytes[2] = {512, 5LL << 30};
  progress_set_passes(3);

  struct Case {
    const char* templ;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"Größe $p", "Größe 1,536"},
      {"$c", "-3"},
      {"[$t]", "[jpg]"},
      {"$b of $B", "1,234,567 of 9,876,543,210"},
      {"$p of $P", "1,536 of 3,145,728"},
      {"$z of $Z", "1.5 KB of 3.1 MB"},
      {"$e of $E", "1 of 3"},
      {"$R", "1 hour, 30 minutes"},
      {"$v0 $v1 $v2 $v3", "10 -20 2,048 1,000,000"},
      {"$V0 $V1 $V2 $V3", "10 bytes 0 bytes 2 KB 1 MB"},
      {"$U0 of $U1", "512 bytes of 5.4 GB"},
      {"$w", "4,294,967,295"},
      {"100$$", "100$"},
      {"$$p", "$p"},
      {"ends with $", "ends with $"},
      {"$", "$"},
      {"$x $ $-", "$x $ $-"},
      {"$v4 $V9 $U2 $Ux", "$v4 $V9 $U2 $Ux"},
      {"$v", "$v"},
      {"$v$p", "$v1,536"},
      {"$U$U1", "$U5.4 GB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_expand(c.templ, f, bytes), c.text) << c.templ;
  }
  EXPECT_EQ(progress_expand(nullptr, f, bytes), "");
  // Without byte counters (the detail line) they stay as written.
  EXPECT_EQ(progress_expand("$U0 $U1 $p", f, nullptr), "$U0 $U1 1,536");
}

TEST_F(ProgressInfo, SizesAndCodesAtTheirEdges) {
  struct Case {
    const char* name;
    std::function<void(progress_frame&)> set;
    const char* templ;
    const char* text;
  };
  const Case cases[] = {
      {"negative size shows 0", [](progress_frame& f) { f.pos = -5; }, "$z", "0 bytes"},
      {"one byte", [](progress_frame& f) { f.total = 1; }, "$Z", "1 byte"},
      {"whole units lose the decimal", [](progress_frame& f) { f.values[0] = 1 << 20; }, "$V0",
       "1 MB"},
      {"type with trailing blanks and controls",
       [](progress_frame& f) { f.type = fourCC("a\t\r\n"); }, "[$t]", "[a]"},
      {"type with an inner blank", [](progress_frame& f) { f.type = fourCC("a b "); }, "[$t]",
       "[a b]"},
      {"unset type", [](progress_frame&) {}, "[$t]", "[]"},
      {"type with a NUL in the middle", [](progress_frame& f) { f.type = 0x41004200; }, "[$t]",
       "[A]"},
      {"high-bit type bytes", [](progress_frame& f) { f.type = fourCC("\xff" "abc"); }, "$t",
       "\xff" "abc"},
      {"pass number before any pass", [](progress_frame&) {}, "$e", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress_frame f;
    c.set(f);
    EXPECT_EQ(progress_expand(c.templ, f, nullptr), c.text);
  }
}

TEST_F(ProgressInfo, EscapedTextExpandsToItself) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"a$b", "a$$b"},
      {"$", "$$"},
      {"$$", "$$$$"},
      {"Photos $p$P $U0 end$", "Photos $$p$$P $$U0 end$$"},
      {"Disque « $v0 »", "Disque « $$v0 »"},
  };
  const progress_frame f;
  const int64_t bytes[2] = {1, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string escaped = progress_escape(c.text);
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_EQ(progress_expand(escaped.c_str(), f, bytes), c.text);
  }
  EXPECT_EQ(progress_escape(nullptr), "");
}

TEST_F(ProgressInfo, NameInsertedIntoATemplate) {
  progress_push(3, 10);
  const std::string message = "Copying " + progress_escape("cost$p.txt") + " - $p of $P";
  progress_set_message(message.c_str());
  EXPECT_EQ(progress_get_info().detailText, "Copying cost$p.txt - 3 of 10");
}

// The poller sees a summary that never steps back while the engine thread restarts its
// passes, pushes and pops frames and changes every template.
TEST_F(ProgressInfo, PollingWhileTheEngineWrites) {
  std::atomic<bool> done{false};
  // The summary is on before the poller starts: going from no summary to a summary is a
  // change of what the bar shows, not a step back.
  progress_set_passes(4);
  progress_set_summary("$U0 of $U1");
  std::thread engine([&] {
    for (int round = 0; round < 2000; ++round) {
      progress_set_passes(4);
      progress_set_summary(round % 2 ? "phase $e of $E" : "$U0 of $U1");
      for (int pass = 0; pass < 4; ++pass) {
        progress_set_stages(3);
        for (int stage = 0; stage < 3; ++stage) {
          progress_push(0, 50);
          progress_set_message("block $p of $P, $z");
          for (int i = 0; i <= 50; i += 10) {
            progress_set_pos(i);
            progress_add_bytes(0, 100);
          }
          progress_pop();
          progress_next_stage();
        }
        progress_next_pass();
      }
    }
    done.store(true);
  });
  double last = -1.0;
  int snapshots = 0;
  while (!done.load() || snapshots == 0) {
    const TL::ProgressInfo info = progress_get_info();
    if (info.summaryFraction < last) {
      ADD_FAILURE() << info.summaryFraction << " after " << last;
      break;
    }
    last = info.summaryFraction;
    ++snapshots;
  }
  engine.join();
  // The last pass's stage counters still count after its next-pass call.
  EXPECT_DOUBLE_EQ(progress_get_info().summaryFraction, 1.25);
}

} // namespace
