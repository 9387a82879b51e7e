#include "common/trace_hook.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

void callFromManyThreads() {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] { (void)traceGlobalLogger(); });
  for (auto& t : threads)
    t.join();
}

[[noreturn]] void exitSeven() {
  std::fputs("previous handler ran\n", stderr);
  _exit(7);
}

[[noreturn]] void exitNine() {
  std::fputs("later handler ran\n", stderr);
  _exit(9);
}

class Recorder : public TraceLogger {
public:
  explicit Recorder(int highest) : highest_(highest) {}
  bool admits(int level) const override { return level <= highest_; }
  void write(int component, int code, int level, const std::string& text) override {
    records.push_back(std::to_string(component) + "/" + std::to_string(code) + "/" +
                      std::to_string(level) + " " + text);
  }
  std::vector<std::string> records;

private:
  int highest_;
};

TEST(TraceHook, NoLoggerNoOutputNoThreadsAndTheHandlerIsInstalled) {
  // A first thread of its own, so that runtime helpers that start with the first thread
  // (a sanitizer's, for one) are already there before counting.
  std::thread([] {}).join();
  const std::size_t before = threadCount();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  callFromManyThreads();
  EXPECT_EQ(traceGlobalLogger(), nullptr);
  traceLog(traceGlobalLogger(), 105, 1, 0, "request failed: %d", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(threadCount(), before);
  EXPECT_EQ(std::get_terminate(), &traceTerminateHandler);
}

TEST(TraceHook, TraceLogFormatsOnlyAdmittedLevels) {
  auto recorder = std::make_shared<Recorder>(3);
  const std::shared_ptr<TraceLogger> logger = recorder;
  traceLog(logger, 104, 2, 3, "request %s: %d", "failed", -5);
  traceLog(logger, 104, 2, 4, "dropped %d", 1);
  traceLog(logger, 117, 0, 0, "%s", "");
  EXPECT_EQ(recorder->records,
            (std::vector<std::string>{"104/2/3 request failed: -5", "117/0/0 "}));
}

// Each case runs in a fresh child process, so "first trace call" really is the first.
class TraceTerminate : public testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TraceTerminate, AbortsWhenNoHandlerWasInstalledBefore) {
  EXPECT_EXIT(
      {
        (void)traceGlobalLogger();
        std::terminate();
      },
      testing::KilledBySignal(SIGABRT), "");
  // An exception that nothing catches takes the same way out.
  EXPECT_EXIT(
      {
        (void)traceGlobalLogger();
        std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
      },
      testing::KilledBySignal(SIGABRT), "");
}

TEST_F(TraceTerminate, CallsTheHandlerInstalledBeforeTheFirstTraceCall) {
  EXPECT_EXIT(
      {
        std::set_terminate(exitSeven);
        (void)traceGlobalLogger();
        if (std::get_terminate() != &traceTerminateHandler)
          _exit(1);
        std::terminate();
      },
      testing::ExitedWithCode(7), "previous handler ran");
}

TEST_F(TraceTerminate, AHandlerInstalledLaterReplacesIt) {
  EXPECT_EXIT(
      {
        (void)traceGlobalLogger();
        std::set_terminate(exitNine);
        (void)traceGlobalLogger();  // later calls install nothing again
        std::terminate();
      },
      testing::ExitedWithCode(9), "later handler ran");
}

TEST_F(TraceTerminate, NeverCallsItselfAsThePreviousHandler) {
  // Concurrent first calls, and a process that had already put this very handler in
  // place by hand: either way a terminate ends in an abort, not an endless loop.
  EXPECT_EXIT(
      {
        callFromManyThreads();
        std::terminate();
      },
      testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(
      {
        std::set_terminate(traceTerminateHandler);
        (void)traceGlobalLogger();
        std::terminate();
      },
      testing::KilledBySignal(SIGABRT), "");
}

} // namespace
