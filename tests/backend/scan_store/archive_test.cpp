/*
 * Exercises the archive writer and reader against each other, against a hand-made reference file
 * and against byte strings assembled here to be damaged on purpose. A file is an 8-byte header, a
 * run of named items, a table of 48-byte block records and a 24-byte trailer that locates the
 * table. Most tests write through an archive held in an inner scope, so that leaving the scope
 * completes the file, then reopen it and look items up block by block. With a table, lookups are
 * confined to the current block and its level; without one they only move forward through the
 * items. Return codes are part of what is checked: -1 for not found or not convertible, -3 for a
 * failed write, -12 for a null archive and -15 for misuse.
 */
#include "backend/scan_store/archive.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/storage.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// data/archive_layout.bin was laid out by hand (a short script packing each field) from the
// format, not written by this code. It holds block "scx" (version 4) with "compat_version"
// = 4, "name" = "Scan one" and a nested block "media" (version 1: "start_pos" =
// 0x0102030405060708, "csum" = DE AD BE EF, "flag" = -1), then "tail" = -2; block "fp"
// with "fp_exist" = 0; block "sixteen_chars_xy" (stored as 15 characters, version 2) with
// "empty" = a null text; and "outside" = 7 after every block.
std::string goldenPath() {
  // Without the variable the path is relative to the current folder, so the tests must then be
  // started from the root of the source tree.
  const char* source = std::getenv("TESSARIL_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/backend/scan_store/data/archive_layout.bin";
}
// The sum is 8 header bytes plus nine items of 25, 24, 24, 19, 12, 19, 16, 17 and 18 bytes.
// Starting or ending a block adds nothing between the items; blocks exist only as records in the
// table that follows.
constexpr size_t kGoldenTableOffset = 182;  // the items end here

// The calls must keep the names, values and order of the reference file, since the result is
// compared byte for byte. The helper returns void because the ASSERT macros need that; a failing
// one leaves only this helper, not the test that called it.
void writeGoldenContent(Archive* a) {
  ASSERT_EQ(archive_start_block(a, "scx", 4), 0);
  ASSERT_EQ(archive_long(a, "compat_version", 4), 0);
  ASSERT_EQ(archive_string(a, "name", "Scan one"), 0);
  ASSERT_EQ(archive_start_block(a, "media", 1), 0);
  ASSERT_EQ(archive_quad(a, "start_pos", 0x0102030405060708LL), 0);
  const uint8_t csum[] = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(archive_bytes(a, "csum", csum, 4), 0);
  ASSERT_EQ(archive_char(a, "flag", -1), 0);
  ASSERT_EQ(archive_end_block(a, "media"), 0);
  ASSERT_EQ(archive_quad(a, "tail", -2), 0);
  ASSERT_EQ(archive_end_block(a, "scx"), 0);
  ASSERT_EQ(archive_start_block(a, "fp", 1), 0);
  ASSERT_EQ(archive_char(a, "fp_exist", 0), 0);
  ASSERT_EQ(archive_end_block(a, "fp"), 0);
  ASSERT_EQ(archive_start_block(a, "sixteen_chars_xy", 2), 0);
  // A null text is stored as the empty text: length 1 and a single NUL, 17 bytes for the whole
  // item.
  ASSERT_EQ(archive_string(a, "empty", nullptr), 0);
  ASSERT_EQ(archive_end_block(a, "sixteen_chars_xy"), 0);
  ASSERT_EQ(archive_long(a, "outside", 7), 0);
}

// Frees the archive when the scope ends.
struct Held {
  Archive* a = nullptr;
  explicit Held(Archive* archive) : a(archive) {}
  // For a writer, freeing also writes the block table and trailer, so a test that reopens the file
  // must let this destructor run first. It runs for a null archive too, when opening was refused.
  ~Held() { archive_free(&a); }
  // Two copies would free the same archive twice.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Archive* operator->() const { return a; }
  operator Archive*() const { return a; }
};

// Raw archive bytes built field by field, for files the writer never makes.
struct Raw {
  std::string bytes;
  explicit Raw(bool header = true) {
    // The length 8 is given explicitly because the header holds a zero byte, where a plain C
    // string would end. Fragments meant to be appended to existing bytes pass false and start
    // empty.
    if (header) bytes = std::string("arch\x01\x00\x33\x11", 8);
  }
  Raw& u8(uint8_t v) {
    bytes.push_back(static_cast<char>(v));
    return *this;
  }
  // Appends the low byte first: le(182, 4) gives B6 00 00 00. Negative numbers arrive converted to
  // unsigned, so a count of -1 becomes four FF bytes.
  Raw& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Raw& text(const std::string& s) {
    bytes += s;
    return *this;
  }
  // The stored length counts the closing NUL: "x0" becomes 'n', the length 3, the two characters
  // and a zero byte.
  Raw& name(const std::string& n) { return u8('n').le(n.size() + 1, 4).text(n).u8(0); }
  // An item whose value bytes are given as they are stored.
  Raw& item(const std::string& n, char type, const std::string& value) {
    return name(n).u8(static_cast<uint8_t>(type)).text(value);
  }
  // The length prefix counts exactly the bytes given and no NUL is added, so a text that should
  // end in one must bring it, as "text\0" with length 5 does. That also allows a text stored
  // without its NUL.
  Raw& payload(const std::string& n, char type, const std::string& data) {
    return name(n).u8(static_cast<uint8_t>(type)).le(data.size(), 4).text(data);
  }
  // Appends one table record of 48 bytes. The range is half-open and counts items, not bytes:
  // first 1 and end 2 cover the second item only. Nothing is checked, so a test can pass a
  // negative start or an end past the last item.
  Raw& block(const std::string& n, int16_t level, int32_t first, int32_t end) {
    std::string padded = n;
    // Padding to the full 16 bytes keeps the record at its fixed size whatever the name's length.
    padded.resize(16, '\0');
    return text("blk0").le(0, 4).le(1, 4).le(static_cast<uint16_t>(level), 2).le(0, 2)
        .text(padded).le(static_cast<uint32_t>(first), 4).le(static_cast<uint32_t>(end), 4).le(0, 8);
  }
  // Appends the 24 bytes that end a finished file, with the same magic at both ends. Count and
  // offset are written as given, even when they contradict the bytes before them.
  Raw& trailer(int32_t count, int64_t offset) {
    return le(kArchiveTrailerMagic, 4).le(static_cast<uint32_t>(count), 4)
        .le(static_cast<uint64_t>(offset), 8).le(0, 4).le(kArchiveTrailerMagic, 4);
  }
};

// The four stored bytes of a number as a string, for use as an item's value or as a hand-made
// length prefix: le32(9) is 09 00 00 00.
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

class ArchiveTest : public ::testing::Test {
protected:
  TempDir dir_;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Each call overwrites the file of that name, so a test that still holds one archive gives the
  // second a name of its own. Returns null when the reader refuses the bytes; otherwise the caller
  // must free the archive.
  Archive* openBytes(const std::string& bytes, const std::string& name = "a.arch") {
    writeFile(path(name), bytes);
    return archive_new(path(name).c_str(), ARCHIVE_READ, 0);
  }

  // Runs body with the process log open and returns what it logged.
  template <typename Body>
  std::string logged(Body body) {
    const std::string logPath = path("log.txt");
    log_open(logPath.c_str());
    // An ASSERT that fails inside a lambda passed as the body returns from the lambda only, so the
    // log is still closed and read.
    body();
    log_close();
    return readFile(logPath);
  }

  // The line of the check that refused, from "<function>: error on line <n>"; -1 when the
  // log has no such line.
  static int failureLine(const std::string& log, const std::string& function) {
    const std::string mark = function + ": error on line ";
    const size_t at = log.find(mark);
    // The number follows the mark directly and atoi stops at the first character that is not a
    // digit.
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + mark.size());
  }
  // Opens bytes that must be refused and returns the source line of the check that did it. Tests
  // compare these lines with each other rather than with fixed numbers, so edits that move the
  // reader's code do not break them.
  int refusalLine(const std::string& bytes) {
    // failureLine takes the first match, so the log of an earlier refusal must be gone before this
    // one is written.
    std::filesystem::remove(path("log.txt"));
    return failureLine(logged([&] { EXPECT_EQ(openBytes(bytes), nullptr); }), "openReader");
  }
};

TEST_F(ArchiveTest, WriterProducesTheCommittedLayout) {
  const std::string golden = readFile(goldenPath());
  ASSERT_FALSE(golden.empty()) << goldenPath();
  // Written item by item, or held in memory and written whole: the same bytes.
  for (const int mode : {ARCHIVE_WRITE, ARCHIVE_WRITE_WHOLE}) {
    SCOPED_TRACE(mode);
    const std::string file = path("w" + std::to_string(mode) + ".arch");
    Archive* a = archive_new(file.c_str(), mode, 0);
    ASSERT_NE(a, nullptr);
    writeGoldenContent(a);
    // Finishing completes the file, reports whether that worked and clears the caller's pointer.
    EXPECT_EQ(archive_finish(&a), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(readFile(file), golden);
  }
}

TEST_F(ArchiveTest, WholeWriterReportsAFileThatCouldNotBeWritten) {
  // Under a file-size limit the one write of the whole archive fails: its finish says so,
  // where the items themselves, only held, all succeeded.
  const std::string file = path("whole.arch");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Going over the file-size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // the write fails with an error instead, and that error is what is being tested.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited{};
    getrlimit(RLIMIT_FSIZE, &limited);
    // Only the soft limit is lowered, and only in the child, so the test process itself keeps
    // writing without a limit.
    limited.rlim_cur = 100;
    if (setrlimit(RLIMIT_FSIZE, &limited) != 0) _exit(11);
    Archive* w = archive_new(file.c_str(), ARCHIVE_WRITE_WHOLE, 0);
    if (!w) _exit(10);
    const std::string text(400, 't');
    if (archive_string(w, "big", text.c_str()) != 0) _exit(12);
    // The finish must report -3 and still clear the pointer. The child leaves through _exit so
    // that it does not run the test program's exit handlers or flush output buffers copied from
    // the parent; each code other than 0 tells which step failed.
    _exit(archive_finish(&w) == -3 && !w ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Walks the reference file as a client would, and also asks in the wrong block: with a table, an
// item is found only while the block that directly holds it is current, neither from its parent
// nor from a block nested in it.
TEST_F(ArchiveTest, ReaderAnswersTheCommittedLayout) {
  Held a(archive_new(goldenPath().c_str(), ARCHIVE_READ, 0));
  ASSERT_NE(a.a, nullptr);
  EXPECT_EQ(a->fp, nullptr);  // the file is closed after loading
  int32_t l = 0;
  int64_t q = 0;
  int8_t c = 0;

  ASSERT_EQ(archive_start_block(a, "scx", 4), 0);
  EXPECT_EQ(current_block(a)->version, 4);
  EXPECT_EQ(unarchive_long(a, "compat_version", &l), 0);
  EXPECT_EQ(l, 4);
  EXPECT_EQ(unarchive_quad(a, "start_pos", &q), -1);  // belongs to the nested block
  ASSERT_EQ(unarchive_string(a, "name"), 0);
  EXPECT_STREQ(archive_scratch_text(a), "Scan one");
  EXPECT_EQ(archive_scratch_count(a), 9);  // with its NUL

  ASSERT_EQ(archive_start_block(a, "media", 1), 0);
  EXPECT_EQ(unarchive_char(a, "flag", &c), 0);  // any order inside a block
  EXPECT_EQ(c, -1);
  EXPECT_EQ(unarchive_quad(a, "start_pos", &q), 0);
  EXPECT_EQ(q, 0x0102030405060708LL);
  ASSERT_EQ(unarchive_bytes_buffer(a, "csum"), 0);
  ASSERT_EQ(archive_scratch_count(a), 4);
  EXPECT_EQ(std::memcmp(archive_scratch_data(a), "\xDE\xAD\xBE\xEF", 4), 0);
  EXPECT_EQ(unarchive_quad(a, "tail", &q), -1);  // belongs to the enclosing block
  EXPECT_EQ(archive_end_block(a, "media"), 0);
  // Ending the nested block makes "scx" current again, and the failed request for "tail" a moment
  // ago did not use the item up.
  EXPECT_EQ(unarchive_quad(a, "tail", &q), 0);
  EXPECT_EQ(q, -2);
  EXPECT_EQ(archive_end_block(a, "scx"), 0);

  ASSERT_EQ(archive_start_block(a, "fp", 1), 0);
  EXPECT_EQ(unarchive_char(a, "fp_exist", &c), 0);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(unarchive_long(a, "outside", &l), -1);  // outside every block: never found
  EXPECT_EQ(archive_end_block(a, "fp"), 0);

  // The 16-character name was stored with 15; asking with either finds it.
  ASSERT_EQ(archive_start_block(a, "sixteen_chars_xy", 2), 0);
  EXPECT_STREQ(current_block(a)->name, "sixteen_chars_x");
  ASSERT_EQ(unarchive_string(a, "empty"), 0);  // written from a null text
  EXPECT_STREQ(archive_scratch_text(a), "");
  EXPECT_EQ(archive_scratch_count(a), 1);
  EXPECT_EQ(archive_end_block(a, "sixteen_chars_xy"), 0);
  EXPECT_EQ(a->depth, 0);
}

// Both items are called "X", and A's range of items also covers B's, so the name and the range
// alone would match twice. The nesting level tells them apart: A answers with 1, B with 2.
TEST_F(ArchiveTest, RepeatedNameInNestedBlockIsFoundOnceAtEachLevel) {
  {
    Held w(archive_new(path("n.arch").c_str(), ARCHIVE_WRITE, 0));
    ASSERT_EQ(archive_start_block(w, "A", 1), 0);
    ASSERT_EQ(archive_long(w, "X", 1), 0);
    ASSERT_EQ(archive_start_block(w, "B", 1), 0);
    ASSERT_EQ(archive_long(w, "X", 2), 0);
    ASSERT_EQ(archive_end_block(w, "B"), 0);
    ASSERT_EQ(archive_end_block(w, "A"), 0);
  }
  Held r(archive_new(path("n.arch").c_str(), ARCHIVE_READ, 0));
  ASSERT_NE(r.a, nullptr);
  int32_t v = 0;
  ASSERT_EQ(archive_start_block(r, "A", 1), 0);
  EXPECT_EQ(unarchive_long(r, "X", &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(unarchive_long(r, "X", &v), -1);  // read once; B's X is not A's
  ASSERT_EQ(archive_start_block(r, "B", 1), 0);
  EXPECT_EQ(unarchive_long(r, "X", &v), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(archive_end_block(r, "B"), 0);
  EXPECT_EQ(archive_end_block(r, "A"), 0);
}

// Lists are stored as repeated blocks of one name, so each start must move on to the next record
// and each lookup to the next item of that name. The block version carries the loop counter to
// show which record was reached.
TEST_F(ArchiveTest, BlocksAndItemsOfOneNameComeBackInFileOrder) {
  {
    Held w(archive_new(path("o.arch").c_str(), ARCHIVE_WRITE, 0));
    for (int i = 1; i <= 3; ++i) {
      ASSERT_EQ(archive_start_block(w, "entry", i), 0);
      ASSERT_EQ(archive_long(w, "v", i * 10), 0);
      ASSERT_EQ(archive_long(w, "v", i * 10 + 1), 0);
      ASSERT_EQ(archive_end_block(w, "entry"), 0);
    }
  }
  Held r(archive_new(path("o.arch").c_str(), ARCHIVE_READ, 0));
  ASSERT_NE(r.a, nullptr);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(archive_start_block(r, "entry", 0), 0);  // the version is not compared
    EXPECT_EQ(current_block(r)->version, i);
    int32_t v = 0;
    EXPECT_EQ(unarchive_long(r, "v", &v), 0);
    EXPECT_EQ(v, i * 10);
    EXPECT_EQ(unarchive_long(r, "v", &v), 0);
    EXPECT_EQ(v, i * 10 + 1);
    EXPECT_EQ(archive_end_block(r, "entry"), 0);
  }
  // All three records are used up. The failed start still counts as an open block and needs its
  // own end, which returns -15 and brings the depth back to 0.
  EXPECT_EQ(archive_start_block(r, "entry", 0), -1);
  EXPECT_EQ(archive_end_block(r, "entry"), -15);  // no record behind that start
  EXPECT_EQ(r->depth, 0);
}

// A start that finds no record still opens a level, with no current block, so that starts and ends
// stay paired. Until that level is ended every lookup fails, which keeps a client from reading the
// parent's items as if they belonged to the missing block.
TEST_F(ArchiveTest, MissingBlockLeavesTheEnclosingBlockCurrent) {
  Held r(archive_new(goldenPath().c_str(), ARCHIVE_READ, 0));
  ASSERT_NE(r.a, nullptr);
  ASSERT_EQ(archive_start_block(r, "scx", 4), 0);
  EXPECT_EQ(archive_start_block(r, "nope", 1), -1);
  EXPECT_EQ(current_block(r), nullptr);
  int32_t v = 0;
  EXPECT_EQ(unarchive_long(r, "compat_version", &v), -1);
  EXPECT_NE(archive_end_block(r, "nope"), 0);
  EXPECT_EQ(unarchive_long(r, "compat_version", &v), 0);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(archive_end_block(r, "scx"), 0);
}

// Keeps only the header and the items, the state of a file whose writer never finished. The reader
// then works with a cursor: an item found moves it past that item, and whatever lies behind it is
// out of reach.
TEST_F(ArchiveTest, WithoutTrailerItemsAreFoundByForwardSearch) {
  const std::string golden = readFile(goldenPath());
  ASSERT_GT(golden.size(), kGoldenTableOffset);
  Held r(openBytes(golden.substr(0, kGoldenTableOffset)));
  ASSERT_NE(r.a, nullptr);
  EXPECT_FALSE(r->has_table);
  int32_t l = 0;
  int64_t q = 0;
  ASSERT_EQ(unarchive_peek_name(r), 0);
  EXPECT_STREQ(archive_scratch_text(r), "compat_version");
  // Blocks are only counted; lookups go forward through the whole file.
  ASSERT_EQ(archive_start_block(r, "anything", 1), 0);
  EXPECT_EQ(unarchive_quad(r, "start_pos", &q), 0);
  EXPECT_EQ(q, 0x0102030405060708LL);
  ASSERT_EQ(unarchive_peek_name(r), 0);
  EXPECT_STREQ(archive_scratch_text(r), "csum");
  EXPECT_EQ(unarchive_long(r, "compat_version", &l), -1);  // behind the cursor
  // A name that is not found leaves the cursor where it was, so an item further on can still be
  // read after the failed search.
  EXPECT_EQ(unarchive_long(r, "outside", &l), 0);
  EXPECT_EQ(l, 7);
  EXPECT_EQ(unarchive_peek_name(r), -1);  // nothing after the last item
  EXPECT_EQ(archive_end_block(r, "anything"), 0);
  EXPECT_EQ(archive_end_block(r, "anything"), -15);  // depth 0
}

TEST_F(ArchiveTest, ItemCutOffByTheEndOfAnUnfinishedFileEndsLoading) {
  // An interrupted writer leaves its last item cut anywhere; the items before it load.
  const std::string golden = readFile(goldenPath());
  ASSERT_GT(golden.size(), kGoldenTableOffset);
  const size_t outsideStart = 164;  // the item "outside" spans 164..182
  // The cuts fall after the name tag, inside the name's length, inside the name and one byte
  // before the end of the value, so each part of an item is once the one that is missing.
  for (size_t cut : {outsideStart + 1, outsideStart + 3, outsideStart + 9, kGoldenTableOffset - 1}) {
    SCOPED_TRACE(cut);
    Held r(openBytes(golden.substr(0, cut)));
    ASSERT_NE(r.a, nullptr);
    // The reference file has nine items; the cut one is dropped as a whole and not counted.
    EXPECT_EQ(r->item_count, 8);
    int32_t l = 0;
    EXPECT_EQ(unarchive_long(r, "compat_version", &l), 0);
    EXPECT_EQ(unarchive_long(r, "outside", &l), -1);
  }
}

TEST_F(ArchiveTest, DamagedTrailerOrTableIsNotTrusted) {
  const std::string golden = readFile(goldenPath());
  ASSERT_GT(golden.size(), kGoldenTableOffset);
  // Takes off the four 48-byte records and the 24-byte trailer, which leaves exactly the 182 bytes
  // of header and items.
  const std::string items = golden.substr(0, golden.size() - 4 * 48 - 24);
  const std::string table = golden.substr(items.size(), 4 * 48);
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Apart from the first case both magics are right and only the numbers are wrong. Five records
  // would need 240 bytes where 192 lie. INT32_MAX records of 48 bytes wrap to -48 in 32-bit
  // arithmetic, which a simple upper bound would let through, so the size has to be computed in a
  // wider type.
  const std::vector<Case> cases = {
      {"first magic", items + table + Raw(false).le(0xACB1ACB0, 4).le(4, 4).le(182, 8).le(0, 4)
                                          .le(kArchiveTrailerMagic, 4).bytes},
      {"negative count", items + table + Raw(false).trailer(-1, 182).bytes},
      {"count too large", items + table + Raw(false).trailer(5, 182).bytes},
      {"offset beyond the end", items + table + Raw(false).trailer(0, 1 << 30).bytes},
      {"negative offset", items + table + Raw(false).trailer(4, -48).bytes},
      {"huge count", items + table + Raw(false).trailer(INT32_MAX, 182).bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a usable table the block records are read as items, which they are not.
    Held r(openBytes(c.bytes));
    EXPECT_EQ(r.a, nullptr);
  }
  // The same table with a good trailer is used.
  Held good(openBytes(items + table + Raw(false).trailer(4, 182).bytes));
  ASSERT_NE(good.a, nullptr);
  EXPECT_TRUE(good->has_table);
}

TEST_F(ArchiveTest, HostileBlockRangesAreClampedAndTheLevelPassStops) {
  // Items x0..x2; blocks in table order: "a" level 1 over [-5, 3), "b" level 3 over [1, 2),
  // "c" level 2 over [0, 100) (ends beyond the items: the level pass stops there), "d"
  // level 5 over [2, 3) (never reached by the pass).
  Raw raw;
  raw.item("x0", 'l', le32(0)).item("x1", 'l', le32(1)).item("x2", 'l', le32(2));
  // The table begins where the items end, so its offset must be taken before the first record is
  // appended.
  const int64_t tableOffset = static_cast<int64_t>(raw.bytes.size());
  raw.block("a", 1, -5, 3).block("b", 3, 1, 2).block("c", 2, 0, 100).block("d", 5, 2, 3)
      .trailer(4, tableOffset);
  Held r(openBytes(raw.bytes));
  ASSERT_NE(r.a, nullptr);
  ASSERT_TRUE(r->has_table);
  int32_t v = -1;
  // The start of -5 is clamped to 0, which gives "a" all three items. The level pass then raises
  // x1 to level 3 because of "b", so "a" keeps x0 and x2.
  ASSERT_EQ(archive_start_block(r, "a", 1), 0);
  EXPECT_EQ(unarchive_long(r, "x0", &v), 0);
  EXPECT_EQ(unarchive_long(r, "x1", &v), -1);  // level 3, inside "b"
  EXPECT_EQ(unarchive_long(r, "x2", &v), 0);
  EXPECT_EQ(v, 2);
  ASSERT_EQ(archive_start_block(r, "b", 1), 0);
  EXPECT_EQ(unarchive_long(r, "x1", &v), 0);
  EXPECT_EQ(archive_end_block(r, "b"), 0);
  EXPECT_EQ(archive_end_block(r, "a"), 0);
  // The pass stopped at "c" without changing a level, so x2 is still at level 1 while these blocks
  // are at 2 and 5. Had the pass gone on to "d", x2 would be found there and no longer in "a".
  for (const char* name : {"c", "d"}) {
    ASSERT_EQ(archive_start_block(r, name, 1), 0);
    EXPECT_EQ(unarchive_long(r, "x2", &v), -1) << name;
    EXPECT_EQ(archive_end_block(r, name), 0);
  }
}

TEST_F(ArchiveTest, OversizedLengthMakesTheArchiveUnreadable) {
  const uint32_t tooLong = kArchiveMaxLength + 1;  // 8,388,609
  struct Case {
    const char* what;
    std::string bytes;
  };
  // These files end long before the length they claim, yet they are not treated as cut short: an
  // item that merely runs past the end stops loading and the file still opens, while a length over
  // the limit refuses the whole file. The last case has more bytes after the bad length.
  const std::vector<Case> cases = {
      {"name", Raw().u8('n').le(tooLong, 4).text("x").bytes},
      {"text", Raw().item("s", 's', le32(tooLong) + "abc").bytes},
      {"bytes", Raw().item("b", 'b', le32(tooLong) + "abc").bytes},
      {"bytes, then a good item", Raw().item("b", 'b', le32(tooLong)).item("l", 'l', le32(1)).bytes},
  };
  // Refused by the item check, the one that refuses an unknown item type.
  const int itemCheck = refusalLine(Raw().item("x", 'x', "1234").bytes);
  ASSERT_GT(itemCheck, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusalLine(c.bytes), itemCheck);
  }
}

// Checks both sides of the limit: 8,388,608 bytes are written and read back, one byte more is
// refused with -15.
TEST_F(ArchiveTest, PayloadOfExactlyEightMebibytesRoundTrips) {
  const std::string big(kArchiveMaxLength, 'z');
  const std::string tooBig(kArchiveMaxLength + 1, 'z');
  {
    Held w(archive_new(path("big.arch").c_str(), ARCHIVE_WRITE, 0));
    ASSERT_EQ(archive_start_block(w, "b", 1), 0);
    // The writer refuses what every reader would refuse; the archive stays readable.
    EXPECT_EQ(archive_bytes(w, "too_big", tooBig.data(), static_cast<int32_t>(tooBig.size())), -15);
    EXPECT_EQ(archive_string(w, "too_big_text", tooBig.c_str()), -15);
    // Accepted right after two refusals, so a refused item must leave nothing behind in the file.
    EXPECT_EQ(archive_bytes(w, "big", big.data(), static_cast<int32_t>(big.size())), 0);
    ASSERT_EQ(archive_end_block(w, "b"), 0);
  }
  Held r(archive_new(path("big.arch").c_str(), ARCHIVE_READ, 0));
  ASSERT_NE(r.a, nullptr);
  ASSERT_EQ(archive_start_block(r, "b", 1), 0);
  const uint8_t* data = nullptr;
  int32_t length = 0;
  ASSERT_EQ(unarchive_bytes(r, "big", &data, &length), 0);
  ASSERT_EQ(length, static_cast<int32_t>(kArchiveMaxLength));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)), big);
  // The refused item was never stored, so asking for it is an ordinary miss.
  EXPECT_EQ(unarchive_bytes(r, "too_big", &data, &length), -1);
  EXPECT_EQ(archive_end_block(r, "b"), 0);
}

TEST_F(ArchiveTest, BlockNamesKeepFifteenCharacters) {
  struct Case {
    std::string written;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"exactly15chars_", "exactly15chars_"},
      {"sixteen_chars_xy", "sixteen_chars_x"},
      {"a_much_longer_block_name", "a_much_longer_b"},
      {"", ""},
  };
  // The name is cut to 15 characters so that the 16-byte field keeps a closing NUL. The writer's
  // end is called with the full name and the reader's end with the cut one; both must match the
  // open block.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string file = path("names.arch");
    {
      Held w(archive_new(file.c_str(), ARCHIVE_WRITE, 0));
      ASSERT_EQ(archive_start_block(w, c.written.c_str(), 1), 0);
      ASSERT_EQ(archive_end_block(w, c.written.c_str()), 0);
    }
    const std::string bytes = readFile(file);
    // A block without items still has its record: header, one record and trailer make 80 bytes.
    ASSERT_EQ(bytes.size(), 8u + 48u + 24u);
    std::string field = c.stored;
    field.resize(16, '\0');
    // The name field begins 16 bytes into the record, and the record here directly follows the
    // 8-byte header.
    EXPECT_EQ(bytes.substr(8 + 16, 16), field);
    Held r(archive_new(file.c_str(), ARCHIVE_READ, 0));
    ASSERT_NE(r.a, nullptr);
    EXPECT_EQ(archive_start_block(r, c.written.c_str(), 1), 0);
    EXPECT_EQ(std::string(current_block(r)->name), c.stored);
    EXPECT_EQ(archive_end_block(r, c.stored.c_str()), 0);
  }
  // A null name is the empty name.
  Held w(archive_new(path("null.arch").c_str(), ARCHIVE_WRITE, 0));
  ASSERT_EQ(archive_start_block(w, nullptr, 1), 0);
  EXPECT_STREQ(current_block(w)->name, "");
  EXPECT_EQ(archive_end_block(w, ""), 0);
}

// A getter accepts an integer of any stored width if the value fits the target as either a signed
// or an unsigned number. For a char that is -128 to 255, so 255 comes back as -1 while 256 and
// -129 are refused; for a long it is -2^31 to 2^32-1. Floating-point numbers, texts and byte
// payloads are refused, even the text "7".
TEST_F(ArchiveTest, IntegerGettersTakeNarrowerTypesAndWiderValuesThatFit) {
  // One single-item archive per case; rc -1 = refused.
  struct Case {
    const char* what;
    char type;
    std::string stored;
    int charRc;
    int8_t charValue;
    int longRc;
    int32_t longValue;
    int quadRc;
    int64_t quadValue;
  };
  // Gives the low width bytes of v, lowest first, so negative values are passed in two's
  // complement: 0xFF80 with width 2 is stored as 80 FF and means -128.
  auto bytes = [](uint64_t v, int width) {
    std::string s;
    for (int i = 0; i < width; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  const std::vector<Case> cases = {
      {"c -1", 'c', bytes(0xFF, 1), 0, -1, 0, -1, 0, -1},
      {"h -128", 'h', bytes(0xFF80, 2), 0, -128, 0, -128, 0, -128},
      {"h 255", 'h', bytes(255, 2), 0, -1, 0, 255, 0, 255},
      {"h 256", 'h', bytes(256, 2), -1, 0, 0, 256, 0, 256},
      {"h -129", 'h', bytes(0xFF7F, 2), -1, 0, 0, -129, 0, -129},
      {"l -1", 'l', bytes(0xFFFFFFFF, 4), 0, -1, 0, -1, 0, -1},
      {"l 65536", 'l', bytes(65536, 4), -1, 0, 0, 65536, 0, 65536},
      {"q 2^32-1", 'q', bytes(0xFFFFFFFFull, 8), -1, 0, 0, -1, 0, 0xFFFFFFFFll},
      {"q 2^32", 'q', bytes(0x100000000ull, 8), -1, 0, -1, 0, 0, 0x100000000ll},
      {"q -2^31", 'q', bytes(static_cast<uint64_t>(-2147483648ll), 8), -1, 0, 0, INT32_MIN, 0,
       -2147483648ll},
      {"q -2^31-1", 'q', bytes(static_cast<uint64_t>(-2147483649ll), 8), -1, 0, -1, 0, 0,
       -2147483649ll},
      {"q 200", 'q', bytes(200, 8), 0, static_cast<int8_t>(200), 0, 200, 0, 200},
      {"f", 'f', bytes(0x3F800000, 4), -1, 0, -1, 0, -1, 0},
      {"d", 'd', bytes(0x3FF0000000000000ull, 8), -1, 0, -1, 0, -1, 0},
      {"s", 's', le32(2) + std::string("7\0", 2), -1, 0, -1, 0, -1, 0},
      {"b", 'b', le32(1) + "7", -1, 0, -1, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file has no table, so a lookup moves past the item it finds. Each getter below therefore
    // opens the file anew.
    const std::string file = Raw().item("v", c.type, c.stored).bytes;
    {
      Held r(openBytes(file));
      ASSERT_NE(r.a, nullptr);
      int8_t v = 0;
      EXPECT_EQ(unarchive_char(r, "v", &v), c.charRc);
      // A refused case has no value to compare; the numbers in its row are only placeholders.
      if (c.charRc == 0) {
        EXPECT_EQ(v, c.charValue);
      }
    }
    {
      Held r(openBytes(file));
      int32_t v = 0;
      EXPECT_EQ(unarchive_long(r, "v", &v), c.longRc);
      if (c.longRc == 0) {
        EXPECT_EQ(v, c.longValue);
      }
    }
    {
      Held r(openBytes(file));
      int64_t v = 0;
      EXPECT_EQ(unarchive_quad(r, "v", &v), c.quadRc);
      if (c.quadRc == 0) {
        EXPECT_EQ(v, c.quadValue);
      }
    }
  }
}

TEST_F(ArchiveTest, PayloadGettersAndTheirTypes) {
  const std::string file = Raw()
                               .payload("s", 's', std::string("text\0", 5))
                               .payload("b", 'b', "\x01\x02\x03")
                               .item("l", 'l', le32(9))
                               .payload("s2", 's', std::string("no nul"))
                               .bytes;
  Held r(openBytes(file));
  ASSERT_NE(r.a, nullptr);
  // Without a table every lookup moves the cursor forward: ask in file order.
  const uint8_t* data = nullptr;
  int32_t length = -1;
  // The item is found and then refused for its type, and unlike a name that is missing this does
  // move the cursor past it. That is why the byte getters are tested on "b" with a second reader.
  EXPECT_EQ(unarchive_string(r, "b"), -1);  // not a text (and now passed)
  // For an item that is not a payload this getter succeeds with no data and length 0, so a caller
  // must look at the length as well as the return code. The buffer variant at the end of this test
  // answers -1 for the same item.
  ASSERT_EQ(unarchive_bytes(r, "l", &data, &length), 0);  // the type is not checked
  EXPECT_EQ(length, 0);
  EXPECT_EQ(data, nullptr);
  ASSERT_EQ(unarchive_string(r, "s2"), 0);  // a stored text without NUL still ends
  // The count is the stored length of 6; the NUL that ends the text in the scratch buffer is not
  // part of it.
  EXPECT_EQ(archive_scratch_count(r), 6);
  EXPECT_STREQ(archive_scratch_text(r), "no nul");

  Held r2(openBytes(file, "b.arch"));
  ASSERT_EQ(unarchive_bytes_buffer(r2, "s"), 0);  // a text is a payload too
  EXPECT_EQ(archive_scratch_count(r2), 5);
  ASSERT_EQ(unarchive_bytes_buffer(r2, "b"), 0);
  EXPECT_EQ(archive_scratch_count(r2), 3);
  EXPECT_EQ(std::memcmp(archive_scratch_data(r2), "\x01\x02\x03", 3), 0);
  EXPECT_EQ(unarchive_bytes_buffer(r2, "l"), -1);
}

TEST_F(ArchiveTest, BytesCopyZeroFillsOrCutsAndLogsTheCounts) {
  const std::string file = Raw().payload("p", 'b', "\x11\x22\x33\x44").bytes;
  uint8_t large[6];
  // Filling with 0xAA first shows that the zeros found later were written by the call and were not
  // there before.
  std::memset(large, 0xAA, sizeof large);
  // One byte longer than the count passed below, so that a write past the count would show in the
  // last byte.
  uint8_t small[3] = {0xAA, 0xAA, 0xAA};
  const std::string log = logged([&] {
    Held r(openBytes(file));
    ASSERT_NE(r.a, nullptr);
    EXPECT_EQ(unarchive_bytes_copy(r, "p", large, 6), 0);
    Held r2(openBytes(file, "b.arch"));
    EXPECT_EQ(unarchive_bytes_copy(r2, "p", small, 2), 0);
  });
  const uint8_t largeWant[6] = {0x11, 0x22, 0x33, 0x44, 0, 0};
  EXPECT_EQ(std::memcmp(large, largeWant, 6), 0);
  const uint8_t smallWant[3] = {0x11, 0x22, 0xAA};
  EXPECT_EQ(std::memcmp(small, smallWant, 3), 0);
  // In the log, count is the size the caller asked for and n the size stored. A difference is
  // logged and not returned as an error, so both calls answer 0.
  EXPECT_NE(log.find("[I] unarchive_bytes_copy: count=6 n=4"), std::string::npos);
  EXPECT_NE(log.find("[I] unarchive_bytes_copy: count=2 n=4"), std::string::npos);
}

TEST_F(ArchiveTest, DamagedFilesAreRefusedWithTheirLine) {
  // Each refusal names the check that made it: cases of one check log one line, and each
  // check its own.
  enum Check { kShort, kMagic, kHeaderBytes, kItems };
  struct Case {
    const char* what;
    std::string bytes;
    Check check;
  };
  const std::string header("arch\x01\x00\x33\x11", 8);
  const std::vector<Case> cases = {
      {"empty file", "", kShort},
      {"short header", header.substr(0, 7), kShort},
      {"magic", "arcH" + header.substr(4), kMagic},
      {"version 2", std::string("arch\x02\x00\x33\x11", 8), kMagic},
      {"byte 6", std::string("arch\x01\x00\x34\x11", 8), kHeaderBytes},
      {"byte 7", std::string("arch\x01\x00\x33\x12", 8), kHeaderBytes},
      {"missing name tag", header + "m", kItems},
      {"unknown type", Raw().item("x", 'x', "1234").bytes, kItems},
      {"item straddles the table", [] {
         // The table (one record) starts two bytes before the item ends.
         Raw raw;
         raw.item("a", 'l', le32(1));
         // The item covers bytes 8 to 20, so the table is said to begin at 18.
         const int64_t offset = static_cast<int64_t>(raw.bytes.size()) - 2;
         // With 46 more bytes the table ends at 66, which is 18 plus one record of 48. Count and
         // offset thus agree with the file, and only the item running into the table is wrong.
         raw.text(std::string(46, '\0')).trailer(1, offset);
         return raw.bytes;
       }(), kItems},
  };
  std::map<Check, int> lineOf;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int line = refusalLine(c.bytes);
    ASSERT_GT(line, 0) << readFile(path("log.txt"));
    // The first case of a check sets its line and later cases must report the same one.
    if (!lineOf.count(c.check)) lineOf[c.check] = line;
    EXPECT_EQ(line, lineOf[c.check]);
  }
  std::set<int> distinct;
  for (const auto& [check, line] : lineOf) distinct.insert(line);
  // Fewer distinct lines than checks would mean that two checks report from the same place and a
  // log could not tell them apart.
  EXPECT_EQ(distinct.size(), lineOf.size());
  std::filesystem::remove(path("log.txt"));
  // Files that cannot be opened at all have messages of their own: the missing file must not share
  // a line with any of the content checks, and the writer logs under its own function name.
  const std::string log = logged([&] {
    EXPECT_EQ(archive_new(path("missing.arch").c_str(), ARCHIVE_READ, 0), nullptr);
    EXPECT_EQ(archive_new(path("no/such/folder.arch").c_str(), ARCHIVE_WRITE, 0), nullptr);
  });
  const int openRead = failureLine(log, "openReader");
  EXPECT_GT(openRead, 0) << log;
  EXPECT_EQ(distinct.count(openRead), 0u);
  EXPECT_GT(failureLine(log, "openWriter"), 0) << log;
  // A file of just a header is an empty archive.
  Held empty(openBytes(header));
  ASSERT_NE(empty.a, nullptr);
  EXPECT_EQ(empty->item_count, 0);
}

// A call for the other direction is refused with -15, before the name matters, and a null archive
// with -12. Freeing a null pointer, or the address of one, does nothing.
TEST_F(ArchiveTest, WrongModeAndMisuseAreRefused) {
  Held w(archive_new(path("w.arch").c_str(), ARCHIVE_WRITE, 0));
  ASSERT_NE(w.a, nullptr);
  int32_t l = 0;
  int64_t q = 0;
  int8_t c = 0;
  uint8_t buffer[4];
  EXPECT_EQ(unarchive_long(w, "x", &l), -15);
  EXPECT_EQ(unarchive_quad(w, "x", &q), -15);
  EXPECT_EQ(unarchive_char(w, "x", &c), -15);
  EXPECT_EQ(unarchive_string(w, "x"), -15);
  EXPECT_EQ(unarchive_bytes_buffer(w, "x"), -15);
  EXPECT_EQ(unarchive_bytes_copy(w, "x", buffer, 4), -15);
  EXPECT_EQ(unarchive_peek_name(w), -15);
  // A null source with a positive count and a negative count are both refused, so no item is
  // written from them.
  EXPECT_EQ(archive_bytes(w, "x", nullptr, 4), -15);
  EXPECT_EQ(archive_bytes(w, "x", buffer, -1), -15);
  EXPECT_EQ(archive_end_block(w, "x"), -15);  // nothing open
  ASSERT_EQ(archive_start_block(w, "one", 1), 0);
  // The block is closed in spite of the wrong name, which is why the correct end on the next line
  // finds nothing open.
  EXPECT_EQ(archive_end_block(w, "two"), -15);  // another name: closed all the same
  EXPECT_EQ(archive_end_block(w, "one"), -15);
  EXPECT_EQ(w->depth, 0);

  Held r(archive_new(goldenPath().c_str(), ARCHIVE_READ, 0));
  ASSERT_NE(r.a, nullptr);
  EXPECT_EQ(archive_long(r, "x", 1), -15);
  EXPECT_EQ(archive_quad(r, "x", 1), -15);
  EXPECT_EQ(archive_char(r, "x", 1), -15);
  EXPECT_EQ(archive_string(r, "x", "t"), -15);
  EXPECT_EQ(archive_bytes(r, "x", "t", 1), -15);

  EXPECT_EQ(archive_long(nullptr, "x", 1), -12);
  EXPECT_EQ(archive_start_block(nullptr, "x", 1), -12);
  EXPECT_EQ(archive_end_block(nullptr, "x"), -12);
  EXPECT_EQ(unarchive_long(nullptr, "x", &l), -12);
  Archive* none = nullptr;
  archive_free(&none);
  archive_free(nullptr);
}

// Levels count from 1, so the deepest block allowed has level kArchiveMaxDepth. One start more is
// refused but still has to be ended, as with a missing block, or the ends that follow would each
// close the wrong level.
TEST_F(ArchiveTest, NestingDepthIsBounded) {
  Held w(archive_new(path("deep.arch").c_str(), ARCHIVE_WRITE, 0));
  for (int i = 0; i < kArchiveMaxDepth; ++i) ASSERT_EQ(archive_start_block(w, "d", 1), 0);
  EXPECT_EQ(current_block(w)->level, kArchiveMaxDepth);
  EXPECT_EQ(archive_start_block(w, "d", 1), -15);
  EXPECT_EQ(current_block(w), nullptr);
  EXPECT_EQ(archive_end_block(w, "d"), -15);  // closes the refused start, not its parent
  EXPECT_EQ(current_block(w)->level, kArchiveMaxDepth);
  for (int i = 0; i < kArchiveMaxDepth; ++i) ASSERT_EQ(archive_end_block(w, "d"), 0);
  EXPECT_EQ(w->depth, 0);
}

// No end is called here: freeing the writer closes the block and stores its record, so the reader
// finds both the block and the item in it.
TEST_F(ArchiveTest, BlockLeftOpenIsClosedAtTheEnd) {
  {
    Held w(archive_new(path("open.arch").c_str(), ARCHIVE_WRITE, 0));
    ASSERT_EQ(archive_start_block(w, "open", 1), 0);
    ASSERT_EQ(archive_long(w, "v", 5), 0);
  }
  Held r(archive_new(path("open.arch").c_str(), ARCHIVE_READ, 0));
  ASSERT_NE(r.a, nullptr);
  ASSERT_EQ(archive_start_block(r, "open", 1), 0);
  int32_t v = 0;
  EXPECT_EQ(unarchive_long(r, "v", &v), 0);
  EXPECT_EQ(v, 5);
}

struct CallbackLog {
  std::vector<std::pair<Archive*, int>> calls;
};
// The callback is a plain function that cannot capture anything, and its argument already carries
// the caller's number, so the place to record calls has to be a global.
CallbackLog* gCallbacks = nullptr;
void recordCall(Archive* archive, void* argument) {
  // Copies the number at the time of the call, so the log keeps no pointer to the caller's
  // variable.
  gCallbacks->calls.emplace_back(archive, *static_cast<int*>(argument));
}

TEST_F(ArchiveTest, ContextMapAndFreeCallbacks) {
  CallbackLog log;
  gCallbacks = &log;
  int first = 1;
  int second = 2;
  // Context entries are told apart by the address of the key; what the key variables hold does not
  // matter, and both hold 0.
  int keyA = 0;
  int keyB = 0;
  int objectA = 0;
  int objectB = 0;
  Archive* a = archive_new(path("c.arch").c_str(), ARCHIVE_WRITE, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(archive_get_context(a, &keyA), nullptr);
  EXPECT_EQ(archive_set_context(a, &keyA, &objectA), 0);
  EXPECT_EQ(archive_set_context(a, &keyB, &objectB), 0);
  EXPECT_EQ(archive_get_context(a, &keyA), &objectA);
  EXPECT_EQ(archive_set_context(a, &keyA, &objectB), 0);  // replaces
  EXPECT_EQ(archive_get_context(a, &keyA), &objectB);
  EXPECT_EQ(archive_add_free_callback(a, recordCall, &first), 0);
  EXPECT_EQ(archive_add_free_callback(a, recordCall, &second), 0);
  // archive_free clears the pointer it is given, so the address is kept here for the comparison.
  // It must not be dereferenced after the free.
  Archive* const seen = a;
  archive_free(&a);
  EXPECT_EQ(a, nullptr);
  ASSERT_EQ(log.calls.size(), 2u);
  // Callbacks run in the order they were added, each with the archive being freed and its own
  // argument.
  EXPECT_EQ(log.calls[0], std::make_pair(seen, 1));
  EXPECT_EQ(log.calls[1], std::make_pair(seen, 2));
  // The log is a local of this test and ends with it, so the global must not go on pointing at it.
  gCallbacks = nullptr;
}

TEST_F(ArchiveTest, FileHandlesAreSavedRelativeToTheBaseAndReopened) {
  std::filesystem::create_directories(dir_ / "base" / "sub");
  const std::string base = path("base");
  const std::string inside = base + "/sub/data.bin";
  const std::string outside = path("other.bin");
  writeFile(inside, "0123456789");
  writeFile(outside, "abcdef");
  {
    // Opening with "wb" empties the file, so its ten bytes are written again before the position
    // is moved to 7, the value that must survive saving and reopening.
    FileRecord* in = file_open(inside.c_str(), "wb", FILE_KIND_FD);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(file_write_full(in, "0123456789", 10), 0);
    ASSERT_EQ(file_seek(in, 7), 0);
    FileRecord* out = file_open(outside.c_str(), "rb", FILE_KIND_STREAM);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(file_seek(out, 2), 0);
    Held w(archive_new(path("fp.arch").c_str(), ARCHIVE_WRITE, 0));
    EXPECT_EQ(archive_fp(w, in, base.c_str()), 0);
    // A file outside the base folder is never saved: reloading would refuse its name.
    EXPECT_EQ(archive_fp(w, out, base.c_str()), -15);
    // A null handle is saved too, as a block that says there is no file, so that the reader's
    // calls stay in step with the writer's.
    EXPECT_EQ(archive_fp(w, nullptr, base.c_str()), 0);
    file_free(&in);
    file_free(&out);
  }
  {
    Held r(archive_new(path("fp.arch").c_str(), ARCHIVE_READ, 0));
    ASSERT_NE(r.a, nullptr);
    // A first reader looks only at the stored name, which must be relative to the base folder. The
    // handles are then restored by a fresh reader, because each block is handed out once.
    const char* stored[] = {"sub/data.bin"};
    for (const char* name : stored) {
      ASSERT_EQ(archive_start_block(r, "fp", 1), 0);
      ASSERT_EQ(unarchive_string(r, "name"), 0);
      EXPECT_STREQ(archive_scratch_text(r), name);
      archive_end_block(r, "fp");
    }
  }
  Held r(archive_new(path("fp.arch").c_str(), ARCHIVE_READ, 0));
  FileRecord* in = nullptr;
  // Starts as an arbitrary address that is not null, so the null found afterwards can only have
  // come from the call. It is never used as a file.
  FileRecord* none = reinterpret_cast<FileRecord*>(&in);
  ASSERT_EQ(unarchive_fp(r, &in, base.c_str()), 0);
  ASSERT_EQ(unarchive_fp(r, &none, base.c_str()), 0);
  EXPECT_EQ(none, nullptr);
  ASSERT_NE(in, nullptr);
  EXPECT_STREQ(file_path(in), inside.c_str());
  EXPECT_STREQ(in->mode, "Wb");  // reopened for writing without truncating
  EXPECT_EQ(in->kind, FILE_KIND_FD);
  EXPECT_EQ(file_tell(in), 7);
  file_free(&in);
  // The file still has its ten bytes, so reopening it for writing did not truncate it.
  EXPECT_EQ(readFile(inside), "0123456789");
}

TEST_F(ArchiveTest, DamagedFileHandleBlockOpensNothing) {
  struct Case {
    const char* what;
    int32_t kind;
    int64_t pos;
    std::string name;
  };
  // An archive may come from an imported scan: a stored name that is absolute or climbs out of
  // the folder is refused even when the file it names exists.
  const std::string absolute = path("target.bin");
  // Apart from the empty one these names are chosen so that a refusal cannot be put down to a
  // missing file where avoidable: the absolute name and the first climbing one lead to the target
  // that exists. "sub/../../target.bin" starts harmlessly and leaves the folder only at its second
  // step up, so checking the first component alone is not enough.
  for (const Case& c : {Case{"kind 0", 0, 0, "target.bin"}, Case{"kind 9", 9, 0, "target.bin"},
                        Case{"negative position", 1, -4, "target.bin"},
                        Case{"absolute name", 1, 0, absolute},
                        Case{"climbing name", 1, 0, "../" + dir_.path().filename().string() + "/target.bin"},
                        Case{"climbing inside", 1, 0, "sub/../../target.bin"},
                        Case{"empty name", 1, 0, ""}}) {
    SCOPED_TRACE(c.what);
    writeFile(path("target.bin"), "abc");
    {
      Held w(archive_new(path("fp.arch").c_str(), ARCHIVE_WRITE, 0));
      // The block is written item by item because archive_fp would not save such values.
      ASSERT_EQ(archive_start_block(w, "fp", 1), 0);
      ASSERT_EQ(archive_char(w, "fp_exist", 1), 0);
      ASSERT_EQ(archive_string(w, "mode", "rb"), 0);
      ASSERT_EQ(archive_long(w, "io_type", c.kind), 0);
      ASSERT_EQ(archive_quad(w, "pos", c.pos), 0);
      ASSERT_EQ(archive_string(w, "name", c.name.c_str()), 0);
      ASSERT_EQ(archive_end_block(w, "fp"), 0);
    }
    Held r(archive_new(path("fp.arch").c_str(), ARCHIVE_READ, 0));
    FileRecord* fp = nullptr;
    EXPECT_NE(unarchive_fp(r, &fp, dir_.str().c_str()), 0);
    EXPECT_EQ(fp, nullptr);
    // The block must be ended on the failing paths as well, or the caller's next lookup would
    // happen inside it.
    EXPECT_EQ(r->depth, 0);
  }
}

TEST_F(ArchiveTest, FailedItemWriteLeavesNoPartialItem) {
  // A child process writes under a file-size limit: an item that no longer fits fails
  // half-written; after the limit is lifted the next item and the block table follow the
  // last whole item, and the file ends after the trailer.
  const std::string file = path("limited.arch");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    Archive* w = archive_new(file.c_str(), ARCHIVE_WRITE, 0);
    if (!w || archive_start_block(w, "b", 1) != 0) _exit(10);
    rlimit limited = old;
    // The old limits are kept and only the soft one is lowered, so the child can raise it again
    // later without privileges.
    limited.rlim_cur = 300;
    if (setrlimit(RLIMIT_FSIZE, &limited) != 0) _exit(11);
    if (archive_long(w, "first", 1) != 0) _exit(12);  // 16 bytes: ends at 24
    // Would end past 300: the write stops there, leaving part of the item on disk.
    const std::string text(400, 't');
    // The item needs 418 bytes and would run from 24 to 442, so the limit of 300 cuts it in the
    // middle.
    if (archive_string(w, "second", text.c_str()) != -3) _exit(13);
    if (setrlimit(RLIMIT_FSIZE, &old) != 0) _exit(14);
    // Must begin at byte 24, directly after "first", over whatever the failed write left there.
    if (archive_long(w, "third", 3) != 0) _exit(15);
    if (archive_end_block(w, "b") != 0) _exit(16);
    archive_free(&w);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Header, two items of 16 bytes, one record and the trailer make 112 bytes. That is less than
  // the 300 the failed write could reach, so its remains must have been cut off and not just
  // partly overwritten.
  EXPECT_EQ(readFile(file).size(), 8u + 16u + 16u + 48u + 24u);
  Held r(archive_new(file.c_str(), ARCHIVE_READ, 0));
  ASSERT_NE(r.a, nullptr);
  EXPECT_TRUE(r->has_table);
  // The failed item is not counted either. The block's range is kept in item numbers, so counting
  // it would shift what the block covers.
  EXPECT_EQ(r->item_count, 2);
  ASSERT_EQ(archive_start_block(r, "b", 1), 0);
  int32_t v = 0;
  EXPECT_EQ(unarchive_long(r, "first", &v), 0);
  EXPECT_EQ(unarchive_string(r, "second"), -1);
  EXPECT_EQ(unarchive_long(r, "third", &v), 0);
  EXPECT_EQ(v, 3);
}

// This way of opening takes a storage folder and a name and no version; the header must still
// carry version 1, the one the reader accepts.
TEST_F(ArchiveTest, ArchiveInStorageFolderUsesVersionOne) {
  storage* s = storage_new(nullptr, dir_.str().c_str());
  ASSERT_NE(s, nullptr);
  Archive* w = archive_new_in(s, "context", ARCHIVE_WRITE);
  ASSERT_NE(w, nullptr);
  archive_free(&w);
  const std::string bytes = readFile(path("context"));
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("arch\x01\x00\x33\x11", 8));
  Archive* r = archive_new_in(s, "context", ARCHIVE_READ);
  EXPECT_NE(r, nullptr);
  archive_free(&r);
  storage_free(&s);
}

// The version argument goes into the fifth byte of the header as it is given, even if no reader
// here accepts it; 0 stands for version 1, as the other tests show.
TEST_F(ArchiveTest, WriterVersionByteIsWrittenAndOnlyOneIsRead) {
  Archive* w = archive_new(path("v7.arch").c_str(), ARCHIVE_WRITE, 7);
  ASSERT_NE(w, nullptr);
  archive_free(&w);
  EXPECT_EQ(readFile(path("v7.arch"))[4], '\x07');
  EXPECT_EQ(archive_new(path("v7.arch").c_str(), ARCHIVE_READ, 0), nullptr);
}

TEST_F(ArchiveTest, CompatibilityVersionIsKeptForTheClient) {
  Held r(archive_new(goldenPath().c_str(), ARCHIVE_READ, 0));
  ASSERT_NE(r.a, nullptr);
  // The file does hold an item called "compat_version" with the value 4, but opening does not pick
  // it up. The field starts at 0 and changes only when the client sets it.
  EXPECT_EQ(archive_get_compat_version(r), 0);
  archive_set_compat_version(r, 4);
  EXPECT_EQ(archive_get_compat_version(r), 4);
}

} // namespace
