#include "common/posix_shims.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

// A destination pre-filled with '#' shows exactly which bytes a copy touched.
std::string filled(size_t n) { return std::string(n, '#'); }

TEST(PosixShims, StrCopyTruncCutsAndTerminates) {
  struct Case {
    const char* src;
    size_t size;
    const char* expected;
    size_t result;
  } cases[] = {
      {"abcdefg", 5, "abcd", 4},
      {"abc", 5, "abc", 3},
      {"abcd", 5, "abcd", 4},
      {"abc", 1, "", 0},
      {"", 5, "", 0},
  };
  for (const auto& c : cases) {
    std::string dst = filled(8);
    EXPECT_EQ(str_copy_trunc(dst.data(), c.src, c.size), c.result) << c.src << " " << c.size;
    EXPECT_STREQ(dst.c_str(), c.expected);
  }
  std::string dst = filled(4);
  EXPECT_EQ(str_copy_trunc(dst.data(), "abc", 0), 0u);
  EXPECT_EQ(dst, filled(4));
}

TEST(PosixShims, StrCopyBoundedLeavesDestinationAloneForDegenerateArguments) {
  std::string dst = filled(8);
  str_copy_bounded(dst.data(), 5, "abcdefg");
  EXPECT_EQ(dst.substr(0, 5), std::string("abcd\0", 5));
  EXPECT_EQ(dst.substr(5), "###");

  struct Case {
    bool nullDst;
    size_t size;
    const char* src;
  } untouched[] = {{false, 5, nullptr}, {true, 5, "abc"}, {false, 0, "abc"}, {false, 5, ""}};
  for (const auto& c : untouched) {
    std::string d = filled(8);
    str_copy_bounded(c.nullDst ? nullptr : d.data(), c.size, c.src);
    EXPECT_EQ(d, filled(8));
  }
}

TEST(PosixShims, StrCopyBoundedNStopsAtSizeCountOrNul) {
  struct Case {
    size_t size;
    const char* src;
    size_t n;
    const char* expected;  // null: destination untouched
  } cases[] = {
      {8, "abcdefg", 3, "abc"},  {4, "abcdefg", 10, "abc"}, {8, "ab", 10, "ab"},
      {1, "abc", 5, ""},         {8, "abc", 0, nullptr},    {0, "abc", 5, nullptr},
      {8, nullptr, 5, nullptr},
  };
  for (const auto& c : cases) {
    std::string dst = filled(8);
    char* end = str_copy_bounded_n(dst.data(), c.size, c.src, c.n);
    if (!c.expected) {
      EXPECT_EQ(end, dst.data());
      EXPECT_EQ(dst, filled(8));
    } else {
      EXPECT_STREQ(dst.c_str(), c.expected);
      EXPECT_EQ(end, dst.data() + std::strlen(c.expected));
      EXPECT_EQ(*end, '\0');
    }
  }
  EXPECT_EQ(str_copy_bounded_n(nullptr, 8, "abc", 3), nullptr);
}

std::vector<std::string> allTokens(std::string text, const char* delims) {
  std::vector<std::string> out;
  char* cursor = text.data();
  while (char* token = compat_strsep(&cursor, delims)) out.emplace_back(token);
  return out;
}

TEST(PosixShims, StrsepTokens) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    const char* delims;
    V tokens;
  } cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {"a,", ",", {"a"}},
      {",a", ",", {"", "a"}},
      {"a;b,c", ",;", {"a", "b", "c"}},
      {"abc", ",", {"abc"}},
      {"", ",", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(allTokens(c.text, c.delims), c.tokens) << c.text;

  char* nullCursor = nullptr;
  EXPECT_EQ(compat_strsep(&nullCursor, ","), nullptr);
  EXPECT_EQ(compat_strsep(nullptr, ","), nullptr);
}

TEST(PosixShims, StrsepMovesCursorPastDelimiterOrToEnd) {
  char text[] = "ab,cd";
  char* cursor = text;
  EXPECT_STREQ(compat_strsep(&cursor, ","), "ab");
  EXPECT_EQ(cursor, text + 3);
  EXPECT_STREQ(compat_strsep(&cursor, ","), "cd");
  EXPECT_EQ(cursor, text + 5);
  EXPECT_EQ(compat_strsep(&cursor, ","), nullptr);
}

TEST(PosixShims, UsleepSleepsAtLeastTheWholeMilliseconds) {
  // Only lower bounds: a sleep is never shorter than asked, so this cannot flake.
  struct Case {
    uint64_t usec;
    int minMs;
  } cases[] = {{0, 1}, {999, 1}, {2500, 2}};
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    compat_usleep(c.usec);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(c.minMs)) << c.usec;
  }
}

struct SortContext {
  int direction;
  int calls;
};

int compareInts(void* context, const void* a, const void* b) {
  auto* ctx = static_cast<SortContext*>(context);
  ++ctx->calls;
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return ctx->direction * ((x > y) - (x < y));
}

TEST(PosixShims, QsortPassesContextFirst) {
  std::vector<int> values = {5, 3, 9, 1, 7, 3};
  SortContext down{-1, 0};
  compat_qsort_r(values.data(), values.size(), sizeof(int), &down, compareInts);
  EXPECT_EQ(values, (std::vector<int>{9, 7, 5, 3, 3, 1}));
  EXPECT_GT(down.calls, 0);

  SortContext up{1, 0};
  compat_qsort_r(values.data(), values.size(), sizeof(int), &up, compareInts);
  EXPECT_EQ(values, (std::vector<int>{1, 3, 3, 5, 7, 9}));
}

TEST(PosixShims, StrerrorGivesPlatformTextCutToBuffer) {
  char buf[128];
  EXPECT_EQ(compat_strerror_r(ENOENT, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, std::strerror(ENOENT));

  char small[6];
  EXPECT_EQ(compat_strerror_r(ENOENT, small, sizeof small), 0);
  EXPECT_EQ(std::string(small), std::string(std::strerror(ENOENT)).substr(0, 5));

  EXPECT_EQ(compat_strerror_r(ENOENT, nullptr, 10), EINVAL);
  EXPECT_EQ(compat_strerror_r(ENOENT, buf, 0), EINVAL);
}

TEST(PosixShims, TimevalSplitsMicroseconds) {
  struct Case {
    int64_t usec;
    int32_t sec;
    int32_t frac;
  } cases[] = {{1500000, 1, 500000}, {0, 0, 0}, {999999, 0, 999999}, {1700000000123456, 1700000000, 123456}};
  for (const auto& c : cases) {
    compat_timeval tv = compat_timeval_from_usec(c.usec);
    EXPECT_EQ(tv.tv_sec, c.sec);
    EXPECT_EQ(tv.tv_usec, c.frac);
  }
}

TEST(PosixShims, GettimeofdayReadsTheWallClock) {
  time_t before = time(nullptr);
  compat_timeval tv{-1, -1};
  EXPECT_EQ(compat_gettimeofday(&tv, nullptr), 0);
  time_t after = time(nullptr);
  EXPECT_GE(tv.tv_sec, before);
  EXPECT_LE(tv.tv_sec, after);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
  EXPECT_EQ(compat_gettimeofday(nullptr, nullptr), 0);
}

TEST(PosixShims, LocaltimeInUtc) {
  // The tests run with TZ=UTC.
  int64_t t = 86400 + 3600 + 60 + 1;
  struct tm out {};
  EXPECT_EQ(compat_localtime_r(&t, &out), &out);
  EXPECT_EQ(out.tm_year, 70);
  EXPECT_EQ(out.tm_mon, 0);
  EXPECT_EQ(out.tm_mday, 2);
  EXPECT_EQ(out.tm_hour, 1);
  EXPECT_EQ(out.tm_min, 1);
  EXPECT_EQ(out.tm_sec, 1);
  EXPECT_EQ(compat_localtime_r(nullptr, &out), nullptr);
  EXPECT_EQ(compat_localtime_r(&t, nullptr), nullptr);
}

TEST(PosixShims, ClockIsMonotonicSeconds) {
  double a = NVClockGet();
  compat_usleep(2000);
  double b = NVClockGet();
  EXPECT_GT(a, 0.0);
  EXPECT_GE(b - a, 0.002);
}

TEST(PosixShims, FallbackLayoutDrawsLengthOver8PlusOneValues) {
  struct Case {
    size_t length;
    int draws;
  } cases[] = {{0, 1}, {1, 1}, {7, 1}, {8, 2}, {9, 2}, {16, 3}};
  for (const auto& c : cases) {
    uint64_t next = 0x0807060504030201ull;
    int calls = 0;
    auto draw = [&] {
      ++calls;
      uint64_t v = next;
      next += 0x1010101010101010ull;
      return v;
    };
    std::vector<unsigned char> out(c.length + 1, 0xEE);
    randomBytesFrom(draw, out.data(), c.length);
    EXPECT_EQ(calls, c.draws) << c.length;
    for (size_t i = 0; i < c.length; ++i) {
      // Value k is 0x..0201 + k * 0x10..10, laid out least significant byte first.
      unsigned expected = static_cast<unsigned>(i % 8 + 1 + 0x10 * (i / 8));
      EXPECT_EQ(out[i], expected) << c.length << " byte " << i;
    }
    EXPECT_EQ(out[c.length], 0xEE) << "wrote past the length";
  }
}

TEST(PosixShims, RandomBytesFillTheBuffer) {
  for (auto fill : {randomBytes, randomBytesFallback}) {
    std::vector<unsigned char> a(64, 0), b(64, 0);
    fill(a.data(), a.size());
    fill(b.data(), b.size());
    EXPECT_NE(a, std::vector<unsigned char>(64, 0));
    EXPECT_NE(a, b);
  }
  randomBytes(nullptr, 16);  // nothing to fill, no crash
}

TEST(PosixShims, BlockDeviceSizeRefusesRegularFiles) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "f", "data");
  int fd = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint64_t size = 77;
  errno = 0;
  EXPECT_EQ(compat_block_device_size(fd, &size), -1);
  EXPECT_EQ(errno, ENOTBLK);
  EXPECT_EQ(size, 77u);
  close(fd);
  EXPECT_EQ(compat_block_device_size(-1, &size), -1);
}

} // namespace
