#include "common/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Keeps every message it is given, formatted.
class CaptureLogger : public NV::log::logger {
public:
  explicit CaptureLogger(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~CaptureLogger() override {
    if (destroyed_) *destroyed_ = true;
  }
  void log(int level, const char* format, const PrintfArgList& arguments) override {
    std::ostringstream text;
    printfFormat(text, format, arguments);
    messages.emplace_back(level, text.str());
  }
  std::vector<std::pair<int, std::string>> messages;

private:
  bool* destroyed_;
};

// Raises or lowers the threshold for one test.
class ThresholdScope {
public:
  explicit ThresholdScope(int value) : saved_(NV::log::level.load()) { NV::log::level = value; }
  ~ThresholdScope() { NV::log::level = saved_; }

private:
  int saved_;
};

// Runs first in this program, while no logger is installed: the default logger writes to
// standard output.
TEST(Log, DefaultLoggerWritesLinesToStandardOutput) {
  ASSERT_FALSE(NV::log::has_logger()) << "a logger was installed before this test";
  testing::internal::CaptureStdout();
  NV::log::log<1>("%s: failed", "open");
  NV::log::log(3, "%d%%", 50);
  NV::log::log<6>("hidden %d", 6);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[1] open: failed\n[3] 50%\n");
}

TEST(Log, ThresholdGatesBothForms) {
  auto capture = std::make_shared<CaptureLogger>();
  NV::log::set_logger(capture);
  EXPECT_TRUE(NV::log::has_logger());
  ASSERT_EQ(NV::log::level.load(), 4);

  NV::log::log<0>("fixed %d", 0);
  NV::log::log<4>("fixed %d", 4);
  NV::log::log<5>("fixed %d", 5);
  NV::log::log<6>("fixed %d", 6);
  NV::log::log<7>("fixed %d", 7);
  for (int level = 0; level <= 7; ++level) NV::log::log(level, "dynamic %d", level);

  const std::vector<std::pair<int, std::string>> want = {
      {0, "fixed 0"},   {4, "fixed 4"},   {0, "dynamic 0"}, {1, "dynamic 1"},
      {2, "dynamic 2"}, {3, "dynamic 3"}, {4, "dynamic 4"}};
  EXPECT_EQ(capture->messages, want);
}

TEST(Log, RaisedThresholdPassesTraceLevels) {
  auto capture = std::make_shared<CaptureLogger>();
  NV::log::set_logger(capture);
  {
    ThresholdScope scope(7);
    NV::log::log<6>("debug");
    NV::log::log(7, "trace %s", std::string("x"));
    NV::log::log(8, "beyond");
  }
  NV::log::log<6>("debug again");
  const std::vector<std::pair<int, std::string>> want = {{6, "debug"}, {7, "trace x"}};
  EXPECT_EQ(capture->messages, want);
}

TEST(Log, NullLoggerIsRefusedAndTheCurrentOneStays) {
  auto capture = std::make_shared<CaptureLogger>();
  NV::log::set_logger(capture);
  try {
    NV::log::set_logger(nullptr);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "init null logger!");
  }
  NV::log::log<2>("still %s", "here");
  ASSERT_EQ(capture->messages.size(), 1u);
  EXPECT_EQ(capture->messages[0], std::make_pair(2, std::string("still here")));
}

TEST(Log, InstallingASecondLoggerReleasesTheFirst) {
  bool firstDestroyed = false;
  auto first = std::make_shared<CaptureLogger>(&firstDestroyed);
  std::weak_ptr<CaptureLogger> watch = first;
  NV::log::set_logger(std::move(first));
  NV::log::log<1>("to first");
  EXPECT_EQ(watch.lock()->messages.size(), 1u);

  auto second = std::make_shared<CaptureLogger>();
  NV::log::set_logger(second);
  EXPECT_TRUE(firstDestroyed);
  EXPECT_TRUE(watch.expired());
  NV::log::log<1>("to second");
  EXPECT_EQ(second->messages.size(), 1u);
}

TEST(Log, ArgumentsAreReferredToInPlace) {
  auto capture = std::make_shared<CaptureLogger>();
  NV::log::set_logger(capture);
  const std::string path = "/dev/sdb";
  const unsigned long long sector = 123456789012ULL;
  char fixedField[4] = {'A', 'B', 'C', 'D'};  // not terminated
  NV::log::log<1>("%s: Can't read sector %llu of %s [%s]", "Media::read", sector, path,
                  fixedField);
  ASSERT_EQ(capture->messages.size(), 1u);
  EXPECT_EQ(capture->messages[0].second,
            "Media::read: Can't read sector 123456789012 of /dev/sdb [ABCD]");
}

TEST(Log, ConsoleLoggerFormatsEachLineApart) {
  std::ostringstream out;
  out.setf(std::ios_base::hex, std::ios_base::basefield);
  out.width(12);
  NV::log::console_logger console(out);
  const int value = 255;
  const PrintfArg arg = makePrintfArg(value);
  console.log(2, "%d", PrintfArgList{&arg, 1});
  console.log(7, "%x|%5s", PrintfArgList{&arg, 1});
  EXPECT_EQ(out.str(), "[2] 255\n[7] ff|\n");
  EXPECT_EQ(out.flags() & std::ios_base::basefield, std::ios_base::hex);
}

// A stream buffer that several threads may write to; each piece is appended whole.
class LockedBuffer : public std::stringbuf {
protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return std::stringbuf::overflow(c);
  }

private:
  std::recursive_mutex mutex_;
};

TEST(Log, ConsoleLoggerKeepsConcurrentMessagesApart) {
  LockedBuffer buffer;
  std::ostream out(&buffer);
  NV::log::console_logger console(out);
  constexpr int kPerThread = 300;
  const char* formats[] = {"%x", "%d", "%05d", "%-4o|"};
  std::vector<std::thread> threads;
  for (const char* format : formats) {
    threads.emplace_back([&console, format] {
      const int value = 255;
      const PrintfArg arg = makePrintfArg(value);
      for (int i = 0; i < kPerThread; ++i) console.log(1, format, PrintfArgList{&arg, 1});
    });
  }
  for (std::thread& t : threads) t.join();

  std::istringstream lines(buffer.str());
  std::string line;
  int seen[4] = {};
  const std::string expected[] = {"[1] ff", "[1] 255", "[1] 00255", "[1] 377 |"};
  while (std::getline(lines, line)) {
    bool known = false;
    for (int k = 0; k < 4; ++k) {
      if (line == expected[k]) {
        ++seen[k];
        known = true;
      }
    }
    EXPECT_TRUE(known) << line;
  }
  for (int k = 0; k < 4; ++k) EXPECT_EQ(seen[k], kPerThread) << expected[k];
}

}  // namespace
