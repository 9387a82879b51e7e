#include "common/error_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_errors.h"
#include "common/log_file.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::errorListText;

class ErrorList : public ::testing::Test {
protected:
  void SetUp() override { clear_errors(); }
  void TearDown() override { clear_errors(); }
};

TEST_F(ErrorList, StoresRunsOfRepeatedCodes) {
  struct Case {
    std::vector<int> codes;
    const char* text;
    int entries;
  } cases[] = {
      {{}, "[]", 0},
      {{7}, "[7]", 1},
      {{7, 7, 7}, "[3*7]", 1},
      {{7, 8, 7}, "[7 8 7]", 3},
      {{5, 5, 7, 5}, "[2*5 7 5]", 3},
      {{3, 3, 13, 13, 13, 15}, "[2*3 3*13 15]", 3},
      {{-1, -1}, "[2*-1]", 1},
  };
  for (const auto& c : cases) {
    clear_errors();
    for (int code : c.codes) EXPECT_EQ(add_error(code), -1);
    EXPECT_EQ(errorListText(), c.text);
    EXPECT_EQ(n_errors(), c.entries);
    EXPECT_EQ(error_list_total(), static_cast<int64_t>(c.codes.size()));
  }
}

TEST_F(ErrorList, ClearEmptiesTheList) {
  add_error(3);
  add_error(4);
  clear_errors();
  EXPECT_EQ(errorListText(), "[]");
  EXPECT_EQ(n_errors(), 0);
}

TEST_F(ErrorList, FullListDropsNewCodesButLastRunStillCounts) {
  std::string expected = "[";
  for (int code = 1; code <= kErrorListCapacity; ++code) {
    add_error(code);
    expected += (code > 1 ? " " : "") + std::to_string(code);
  }
  EXPECT_EQ(n_errors(), 30);
  add_error(999);
  EXPECT_EQ(n_errors(), 30);
  EXPECT_EQ(errorListText(), expected + "]");

  add_error(30);
  add_error(30);
  EXPECT_EQ(n_errors(), 30);
  EXPECT_EQ(errorListText(), expected.substr(0, expected.size() - 2) + "3*30]");
  EXPECT_EQ(error_list_total(), 32) << "the dropped code is not counted";
}

// The losses are kept in their order up to the capacity, counted beyond it, and go with the
// codes at a clear; recording a code notes no loss.
TEST_F(ErrorList, LossesAreKeptInOrderUpToTheCapacityAndClearedWithTheCodes) {
  add_error(711);
  EXPECT_TRUE(error_list_losses().empty());
  EXPECT_EQ(error_list_loss_total(), 0);
  std::vector<std::string> noted;
  for (int i = 0; i < kLossListCapacity + 5; ++i) {
    noted.push_back("folder " + std::to_string(i) + " could not be read");
    error_list_note_loss(noted.back());
  }
  noted.resize(kLossListCapacity);
  EXPECT_EQ(error_list_losses(), noted);
  EXPECT_EQ(error_list_loss_total(), kLossListCapacity + 5);
  clear_errors();
  EXPECT_TRUE(error_list_losses().empty());
  EXPECT_EQ(error_list_loss_total(), 0);
  EXPECT_EQ(errorListText(), "[]");
}

TEST_F(ErrorList, ErrnoIsComposedIntoTheCode) {
  struct Case {
    int code;
    int err;
    const char* text;
  } cases[] = {
      {engine_error::kDescriptorRead, 2, "[2480]"},
      {engine_error::kStreamRead, 5, "[5482]"},
      {engine_error::kCacheFlushWrite, 0, "[534]"},
      {engine_error::kGzipWriteSystem, 28, "[28543]"},
  };
  for (const auto& c : cases) {
    clear_errors();
    errno = c.err;
    EXPECT_EQ(add_error_errno(c.code), -1);
    EXPECT_EQ(errno, c.err) << "errno must survive the recording";
    EXPECT_EQ(errorListText(), c.text);
    EXPECT_EQ(engine_error::withErrno(c.code, c.err), std::atoi(c.text + 1));
  }
}

TEST_F(ErrorList, ErrnoRecordingsOfTheSameFailureFormOneRun) {
  errno = 2;
  add_error_errno(engine_error::kDescriptorRead);
  add_error_errno(engine_error::kDescriptorRead);
  errno = 5;
  add_error_errno(engine_error::kDescriptorRead);
  EXPECT_EQ(errorListText(), "[2*2480 5480]");
}

// The last system error met, for the reason of a failure: an errno recording or a noted
// error moves it on; a recording without errno and a clear leave it.
TEST_F(ErrorList, TheLastSystemErrorIsKeptAcrossClears) {
  const SystemErrorMark start = error_list_last_system_error();
  errno = EIO;
  add_error_errno(engine_error::kStreamRead);
  SystemErrorMark mark = error_list_last_system_error();
  EXPECT_EQ(mark.error, EIO);
  EXPECT_EQ(mark.serial, start.serial + 1);
  add_error(engine_error::kOpenFailed);
  clear_errors();
  EXPECT_EQ(error_list_last_system_error().serial, mark.serial);
  error_list_note_system_error(ENOTCONN);
  mark = error_list_last_system_error();
  EXPECT_EQ(mark.error, ENOTCONN);
  EXPECT_EQ(mark.serial, start.serial + 2);
  EXPECT_EQ(errorListText(), "[]") << "a noted error is not recorded";
}

TEST_F(ErrorList, RecordsFromManyThreads) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) error_list_record(42);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errorListText(), "[" + std::to_string(kThreads * kEach) + "*42]");

  clear_errors();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) error_list_record(t * 100 + i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(n_errors(), kErrorListCapacity);
}

TEST_F(ErrorList, RecordingsAreLogged) {
  testing_support::TempDir dir;
  const std::string path = (dir / "ScanEngineLog.txt").string();
  log_open(path.c_str());
  add_error(engine_error::kOpenFailed);
  errno = 2;
  add_error_errno(engine_error::kDescriptorRead);
  log_close();
  const std::string text = testing_support::readFile(path);
  EXPECT_NE(text.find("[E] add_error: 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[E] add_error_errno: 480 2\n"), std::string::npos) << text;
}

// A scan's end settles its lines against the medium's unreadable stretches: each stretch is
// named once, by the lines of what it held, by the structures named ahead of any failure that
// it overlaps (one line a structure, whatever number of pieces and stretches), and by one
// line of the scan's own for the rest; the scan's own lines noted while it ran give way, and
// each new line records its code.
TEST_F(ErrorList, SettlingNamesEveryUnreadableStretchOnce) {
  const std::string own = "; " + error_list_generic_consequence(-1);
  const auto generic = [](int64_t at, int64_t count) {
    return "Deep scan: blocks of /dev/x could not be read: the read at byte " + std::to_string(at) + " failed; " +
           error_list_generic_consequence(count);
  };
  const auto index = [](int64_t at) {
    return "NTFS: the index of folder \"/V/a\" could not be read: the read at byte " + std::to_string(at) +
           " failed; its files are listed from their own file records, nothing lost";
  };
  const auto doubt = [](int64_t at, int64_t count) {
    return "Deep scan: blocks of /dev/x could not be read: the read at byte " + std::to_string(at) + " failed; " +
           error_list_doubt_consequence(count);
  };
  const NamedArea folder{0, 0, "NTFS", "the index of folder \"/V/a\"",
                         "its files are listed from their own file records, nothing lost", 719};
  const struct Case {
    const char* name;
    std::vector<LossLine> noted;
    std::vector<NamedArea> areas;
    std::vector<UnreadStretch> unread;
    std::vector<std::string> lines;
    const char* codes;  // the error list after settling
  } cases[] = {
      {"nothing unreadable", {{"a place-less loss", -1, -1, false}}, {}, {}, {"a place-less loss"}, "[]"},
      {"a stretch no line names", {}, {}, {{1024, 1536}}, {generic(1024, 512)}, "[717]"},
      {"the scan's own line of the stretch gives way to one for all of it",
       {{"Deep scan: blocks of /dev/x could not be read: the read at byte 2048 failed" + own, 2048, 2560, true}},
       {},
       {{1024, 4096}},
       {generic(1024, 3072)},
       "[717]"},
      {"a line that names the whole stretch",
       {{"FAT: sector 0 of the first FAT of \"/V\" could not be read: ...", 2048, 2560, false},
        {"Deep scan: blocks of /dev/x could not be read: the read at byte 2048 failed" + own, 2048, 2560, true}},
       {},
       {{2048, 2560}},
       {"FAT: sector 0 of the first FAT of \"/V\" could not be read: ..."},
       "[]"},
      {"a line that names part of it, the rest the scan's own",
       {{"X: a folder could not be read: ...", 4096, 4608, false}},
       {},
       {{4096, 8192}},
       {"X: a folder could not be read: ...", generic(4608, 3584)},
       "[717]"},
      {"a line noted twice", {{"X: one", 0, 512, false}, {"X: one", 0, 512, false}}, {}, {{0, 512}}, {"X: one"}, "[]"},
      {"a structure in two runs over two stretches, with bytes of neither between",
       {},
       {[&] { NamedArea a = folder; a.start = 8192, a.end = 12288; return a; }(),
        [&] { NamedArea a = folder; a.start = 20480, a.end = 24576; return a; }()},
       {{10240, 16384}, {20480, 21504}},
       {index(10240), generic(12288, 4096)},
       "[719 717]"},
      {"a structure no stretch reaches", {}, {[&] { NamedArea a = folder; a.start = 0, a.end = 512; return a; }()},
       {{1024, 1536}}, {generic(1024, 512)}, "[717]"},
      // A failed read's pieces left in doubt between sectors asked alone: a structure names
      // its part, the rest shares one line that says they were not asked again; a stretch
      // where a sector did fail keeps its own line.
      {"pieces in doubt around a structure, and a stretch that failed",
       {},
       {[&] { NamedArea a = folder; a.start = 4096, a.end = 8192; return a; }()},
       {{2048, 2560, true}, {3072, 5120, true}, {6144, 8704, true}, {16384, 16896}},
       {doubt(2048, 2048), index(4096), generic(16384, 512)},
       "[717 719 717]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    for (const LossLine& line : c.noted) error_list_note_loss_line(line);
    for (const NamedArea& area : c.areas) error_list_name_area(area);
    error_list_settle_losses(c.unread, "Deep scan", "/dev/x", engine_error::kDeepScanBlocksUnread);
    EXPECT_EQ(error_list_losses(), c.lines);
    EXPECT_EQ(error_list_loss_total(), static_cast<int64_t>(c.lines.size()));
    EXPECT_EQ(errorListText(), c.codes);
  }
}

} // namespace
