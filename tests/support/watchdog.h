#pragma once
// A deadline for a block of test code that might never end. A thread cannot be stopped from
// outside, so when the block is still running at the deadline the watchdog names it on
// standard error and ends the whole test program with a failure: the test fails within its
// own bound instead of holding the suite until ctest's timeout.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace testing_support {

class Watchdog {
public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : what_(std::move(what)), thread_([this, limit] { watch(limit * timeScale()); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

private:
  void watch(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, limit, [this] { return done_; })) return;
    std::fprintf(stderr, "FAILED: still running after %lld s: %s\n",
                 static_cast<long long>(limit.count()), what_.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }

  std::string what_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the members it reads exist
};

} // namespace testing_support
