#include "common/unreadable_sectors.h"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<int64_t, int64_t>> pairs(const std::vector<UnreadableRange>& ranges) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const UnreadableRange& r : ranges) out.emplace_back(r.start, r.end);
  return out;
}

// Ranges merge with what they touch or overlap, stay apart otherwise, and are asked cut to
// the question; files are kept apart.
TEST(UnreadableSectors, RangesMergeAndAreCutToTheQuestion) {
  unreadable_forget_all();
  EXPECT_FALSE(unreadable_any());
  const UnreadableKey a{1, 2};
  const UnreadableKey b{1, 3};
  unreadable_add(a, 4096, 4608);
  unreadable_add(a, 8192, 8704);
  unreadable_add(a, 4608, 5120);  // touches the first
  unreadable_add(a, 8000, 8300);  // overlaps the second
  unreadable_add(a, 100, 100);    // empty: ignored
  unreadable_add(b, 0, 512);
  EXPECT_TRUE(unreadable_any());
  EXPECT_TRUE(unreadable_file_has(a));
  EXPECT_FALSE(unreadable_file_has(UnreadableKey{9, 9}));
  const struct {
    int64_t start, end;
    std::vector<std::pair<int64_t, int64_t>> expected;
  } cases[] = {
      {0, 1 << 20, {{4096, 5120}, {8000, 8704}}},
      {4500, 8100, {{4500, 5120}, {8000, 8100}}},
      {5120, 8000, {}},
      {0, 4096, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(pairs(unreadable_in(a, c.start, c.end)), c.expected);
  }
  EXPECT_EQ(pairs(unreadable_in(b, 0, 4096)), (std::vector<std::pair<int64_t, int64_t>>{{0, 512}}));
  EXPECT_EQ(unreadable_total_bytes(), 1024 + 704 + 512);
  unreadable_forget_all();
  EXPECT_FALSE(unreadable_any());
  EXPECT_TRUE(unreadable_in(a, 0, 1 << 20).empty());
}

std::vector<std::tuple<int64_t, int64_t, bool>> triples(const std::vector<UnreadableEntry>& entries) {
  std::vector<std::tuple<int64_t, int64_t, bool>> out;
  for (const UnreadableEntry& e : entries) out.emplace_back(e.start, e.end, e.bad);
  return out;
}

// Ranges in doubt never cover known bad sectors: putting a range in doubt skips them, and
// finding a sector bad takes it out of doubt; sectors asked alone leave the doubt, and a
// file with nothing left is gone. Entries come in order, cut to the question.
TEST(UnreadableSectors, DoubtLiesOnlyWhereNothingIsKnown) {
  unreadable_forget_all();
  const UnreadableKey a{1, 2};
  unreadable_add(a, 4096, 4608);
  unreadable_doubt(a, 0, 8192);
  EXPECT_TRUE(unreadable_file_has(a));
  EXPECT_EQ(triples(unreadable_entries_in(a, 0, 1 << 20)),
            (std::vector<std::tuple<int64_t, int64_t, bool>>{{0, 4096, false}, {4096, 4608, true}, {4608, 8192, false}}));
  unreadable_add(a, 512, 1024);      // found bad
  unreadable_resolve(a, 1024, 4096);  // asked alone, good
  EXPECT_EQ(triples(unreadable_entries_in(a, 256, 5000)),
            (std::vector<std::tuple<int64_t, int64_t, bool>>{
                {256, 512, false}, {512, 1024, true}, {4096, 4608, true}, {4608, 5000, false}}));
  EXPECT_EQ(unreadable_total_bytes(), 1024) << "what is in doubt is not counted";
  unreadable_resolve(a, 0, 512);
  unreadable_resolve(a, 4608, 8192);
  EXPECT_EQ(triples(unreadable_entries_in(a, 0, 8192)),
            (std::vector<std::tuple<int64_t, int64_t, bool>>{{512, 1024, true}, {4096, 4608, true}}));
  const UnreadableKey b{1, 3};
  unreadable_doubt(b, 0, 512);
  unreadable_resolve(b, 0, 512);
  EXPECT_FALSE(unreadable_file_has(b));
  unreadable_forget_all();
}

// A run is told to the error list once an epoch and a code: parts of it, and sectors found
// next to it later, are the same run; another run, another code or a new epoch is told anew.
TEST(UnreadableSectors, ARunIsToldOnceAnEpochAndCode) {
  unreadable_forget_all();
  const UnreadableKey a{1, 2};
  unreadable_add(a, 4096, 8192);
  unreadable_add(a, 65536, 66048);
  EXPECT_TRUE(unreadable_note_run(a, 4096, 4608, 7, 481));
  EXPECT_FALSE(unreadable_note_run(a, 6144, 8192, 7, 481));
  unreadable_add(a, 8192, 9216);  // the run grows
  EXPECT_FALSE(unreadable_note_run(a, 8192, 9216, 7, 481));
  EXPECT_TRUE(unreadable_note_run(a, 65536, 66048, 7, 481));
  EXPECT_TRUE(unreadable_note_run(a, 4096, 4608, 7, 480));
  EXPECT_TRUE(unreadable_note_run(a, 8192, 9216, 8, 481));
  EXPECT_FALSE(unreadable_note_run(a, 4096, 4608, 8, 481));
  unreadable_forget_all();
}

// A range that starts before byte 0 changes nothing, whichever call is given it: none keeps
// part of it, so a run noted there is not told, and takes nothing from the run told after it.
TEST(UnreadableSectors, ARangeBeforeTheFileStartIsRefusedEverywhere) {
  unreadable_forget_all();
  const UnreadableKey a{1, 2};
  unreadable_add(a, -512, 512);
  unreadable_doubt(a, -1, 512);
  EXPECT_FALSE(unreadable_file_has(a));
  unreadable_doubt(a, 163, 845);
  EXPECT_FALSE(unreadable_note_run(a, -1, 0, 0, 1));
  EXPECT_FALSE(unreadable_note_run(a, -1, 246, 0, 1));
  EXPECT_TRUE(unreadable_note_run(a, 0, 246, 0, 1)) << "the refused runs were marked as told";
  unreadable_resolve(a, -1, 1024);
  EXPECT_EQ(triples(unreadable_entries_in(a, -1, 1024)),
            (std::vector<std::tuple<int64_t, int64_t, bool>>{{163, 845, false}}))
      << "a refused resolve took the doubt away";
  unreadable_forget_all();
}

// A regular file's entries last while it keeps the size and modification time they were
// found with: a key that shows it written since forgets them. A device's key carries none.
TEST(UnreadableSectors, AFileThatChangedIsForgotten) {
  unreadable_forget_all();
  UnreadableKey file{1, 2, 1 << 20, 1000};
  unreadable_add(file, 0, 512);
  EXPECT_TRUE(unreadable_file_has(file));
  UnreadableKey written = file;
  written.mtime = 2000;
  EXPECT_FALSE(unreadable_file_has(written));
  EXPECT_FALSE(unreadable_file_has(file));
  EXPECT_EQ(unreadable_total_bytes(), 0);
  unreadable_add(file, 0, 512);
  UnreadableKey grown = file;
  grown.size += 512;
  EXPECT_FALSE(unreadable_file_has(grown));
  unreadable_forget_all();
}

}  // namespace
