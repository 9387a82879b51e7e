#include "common/rate_timer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "tests/support/translator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- rate estimator ----

struct Reading {
  uint64_t done;
  double clock;
  double expected;
};

struct RateCase {
  const char* name;
  uint64_t total;
  std::vector<Reading> readings;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RateEstimatorTest : public testing::TestWithParam<RateCase> {};

TEST_P(RateEstimatorTest, ReturnsExpectedRemainingSeconds) {
  const RateCase& c = GetParam();
  rate_estimator est;
  rate_estimator_reset(&est);
  for (size_t i = 0; i < c.readings.size(); ++i) {
    const Reading& r = c.readings[i];
    EXPECT_NEAR(rate_estimator_update_at(&est, r.done, c.total, r.clock), r.expected, 0.005)
        << "reading " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readings, RateEstimatorTest,
    testing::Values(
        // rates 100 and 200: (1000 - 100) / 100, then (1000 - 300) / 150
        RateCase{"Mean", 1000, {{0, 10, 0}, {100, 11, 9}, {300, 12, 4.6667}}},
        // the second reading of clock 11 changes nothing: the next rate is still
        // measured from done 100
        RateCase{"SameClock", 1000, {{0, 10, 0}, {100, 11, 9}, {200, 11, 9}, {300, 12, 4.6667}}},
        // an earlier clock reading changes nothing either
        RateCase{"ClockBack", 1000, {{0, 10, 0}, {100, 11, 9}, {500, 9, 9}, {300, 12, 4.6667}}},
        // 75 units per second, truncated from 75.x
        RateCase{"TruncatedRate", 1000, {{0, 10, 0}, {151, 12, 849.0 / 75}}},
        // an average rate below one unit per second gives no estimate
        RateCase{"ZeroAverage", 1000, {{0, 10, 0}, {0, 11, 0}, {1, 13, 0}}},
        RateCase{"Finished", 1000, {{0, 10, 0}, {1000, 12, 0}}},
        // a clock that can't be read (0): every reading is a first one, until one with
        // a clock reading comes, which is the first one again
        RateCase{"NoClock", 1000, {{0, 0, 0}, {100, 0, 0}, {300, 0, 0}, {400, 10, 0}, {500, 11, 5}}},
        // a reading from a clock that went back to 0 changes nothing
        RateCase{"ClockLost", 1000, {{0, 10, 0}, {100, 11, 9}, {200, 0, 9}, {300, 12, 4.6667}}}),
    [](const testing::TestParamInfo<RateCase>& info) { return info.param.name; });

TEST(RateEstimator, ResetForgetsEverything) {
  rate_estimator est;
  rate_estimator_reset(&est);
  rate_estimator_update_at(&est, 0, 1000, 10);
  ASSERT_DOUBLE_EQ(rate_estimator_update_at(&est, 100, 1000, 11), 9);
  rate_estimator_reset(&est);
  EXPECT_EQ(est.last_time, 0);
  EXPECT_EQ(est.last_done, 0u);
  EXPECT_EQ(est.rate_sum, 0u);
  EXPECT_EQ(est.samples, 0u);
  EXPECT_EQ(est.remaining, 0);
  // the next reading is a first one again
  EXPECT_EQ(rate_estimator_update_at(&est, 500, 1000, 20), 0);
  EXPECT_NEAR(rate_estimator_update_at(&est, 600, 1000, 21), 4, 1e-9);
}

TEST(RateEstimator, SameClockReadingCountsNoSample) {
  rate_estimator est;
  rate_estimator_reset(&est);
  rate_estimator_update_at(&est, 0, 1000, 10);
  rate_estimator_update_at(&est, 100, 1000, 11);
  rate_estimator_update_at(&est, 200, 1000, 11);
  EXPECT_EQ(est.samples, 1u);
  EXPECT_EQ(est.last_done, 100u);
}

TEST(RateEstimator, HugeRatesSaturateInsteadOfWrapping) {
  // done going backwards wraps the difference to nearly 2^64; over a millisecond that
  // is a rate far beyond 64 bits, which is held at the largest count.
  rate_estimator est;
  rate_estimator_reset(&est);
  rate_estimator_update_at(&est, 100, 1000, 10);
  const double remaining = rate_estimator_update_at(&est, 50, 1000, 10.001);
  EXPECT_EQ(est.rate_sum, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(std::isfinite(remaining));
  rate_estimator_update_at(&est, 60, 1000, 10.002);
  EXPECT_EQ(est.rate_sum, std::numeric_limits<uint64_t>::max());
}

TEST(RateEstimator, ReadsTheMonotonicClock) {
  rate_estimator est;
  rate_estimator_reset(&est);
  EXPECT_EQ(rate_estimator_update(&est, 5, 10), 0);
  EXPECT_GT(est.last_time, 0);
  EXPECT_EQ(est.last_done, 5u);
}

// ---- duration text ----

struct DurationCase {
  double seconds;
  const char* text;
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.seconds << " s"; }

class FormatDurationTest : public testing::TestWithParam<DurationCase> {};

TEST_P(FormatDurationTest, Text) {
  EXPECT_EQ(format_duration(GetParam().seconds), GetParam().text) << GetParam().seconds;
}

constexpr double kMin = 60, kHour = 3600, kDay = 86400;

INSTANTIATE_TEST_SUITE_P(
    Durations, FormatDurationTest,
    testing::Values(DurationCase{0, "A few seconds"}, DurationCase{29, "A few seconds"},
                    DurationCase{29.99, "A few seconds"}, DurationCase{30, "About a minute"},
                    DurationCase{60, "About a minute"}, DurationCase{89, "About a minute"},
                    DurationCase{90, "About 2 minutes"}, DurationCase{120, "2 minutes"},
                    DurationCase{150, "About 3 minutes"},
                    DurationCase{14 * kMin + 29, "14 minutes"},
                    DurationCase{14 * kMin + 30, "About 15 minutes"},
                    DurationCase{15 * kMin + 30, "15 minutes"},
                    DurationCase{59 * kMin + 59, "59 minutes"}, DurationCase{kHour, "1 hour"},
                    DurationCase{kHour + kMin + 29, "1 hour"},
                    DurationCase{kHour + kMin + 30, "1 hour, 2 minutes"},
                    DurationCase{2 * kHour + 89, "2 hours"},
                    DurationCase{2 * kHour + 90, "2 hours, 2 minutes"},
                    DurationCase{23 * kHour + 59 * kMin, "23 hours, 59 minutes"},
                    DurationCase{kDay, "1 day"}, DurationCase{kDay + 40 * kMin, "1 day"},
                    DurationCase{kDay + kHour + 29 * kMin, "1 day"},
                    DurationCase{kDay + kHour + 30 * kMin, "1 day, 2 hours"},
                    DurationCase{2 * kDay + kHour, "2 days"},
                    DurationCase{2 * kDay + kHour + 30 * kMin, "2 days, 2 hours"},
                    DurationCase{40 * kDay + 5 * kHour, "40 days, 5 hours"},
                    // nothing to show for a negative or undefined estimate
                    DurationCase{-5, "A few seconds"}, DurationCase{NAN, "A few seconds"},
                    DurationCase{-INFINITY, "A few seconds"}));

TEST(FormatDuration, DayCountBeyond32BitsIsHeldNotWrapped) {
  // 2^32 days would wrap to 0 days and read as a few hours.
  EXPECT_EQ(format_duration(4294967296.0 * kDay).rfind("4294967295 days", 0), 0u);
  EXPECT_EQ(format_duration(INFINITY).rfind("4294967295 days", 0), 0u);
  EXPECT_EQ(format_duration(1e300).rfind("4294967295 days", 0), 0u);
}

TEST(FormatDuration, UsesTranslationsThatTakeTheSameArguments) {
  testing_support::testApplication();
  testing_support::TableTranslator translator({
      {"%u minutes", QStringLiteral("%u Minuten")},
      {"About a minute", QStringLiteral("Etwa eine Minute")},
      {"%u days, %u hours", QStringLiteral("%u Tage, %u Stunden")},
      // a faulty translation that would read an unsigned as a text pointer
      {"%u hours", QStringLiteral("%s Stunden")},
      {"1 hour, %u minutes", QStringLiteral("1 Stunde, %u %u Minuten")},
  });
  ASSERT_TRUE(QCoreApplication::installTranslator(&translator));

  EXPECT_EQ(format_duration(20 * kMin), "20 Minuten");
  EXPECT_EQ(format_duration(45), "Etwa eine Minute");
  EXPECT_EQ(format_duration(3 * kDay + 4 * kHour), "3 Tage, 4 Stunden");
  // translations with other conversions than the English text are not used
  EXPECT_EQ(format_duration(2 * kHour), "2 hours");
  EXPECT_EQ(format_duration(kHour + 10 * kMin), "1 hour, 10 minutes");

  QCoreApplication::removeTranslator(&translator);
  EXPECT_EQ(format_duration(20 * kMin), "20 minutes");
}

// ---- periodic timer ----

// Records the callback's calls; waits are bounded so that a fault fails instead of
// hanging.
struct Calls {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Clock::time_point> times;
  std::vector<std::thread::id> threads;

  void record() {
    std::lock_guard<std::mutex> guard(lock);
    times.push_back(Clock::now());
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return times.size();
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, [&] { return times.size() >= n; });
  }
  // The count once calls have stopped coming (a call may be under way when stop()
  // returns).
  size_t settledCount() {
    size_t last = count();
    for (;;) {
      std::this_thread::sleep_for(100ms);
      const size_t now = count();
      if (now == last) return now;
      last = now;
    }
  }
};

TEST(PeriodicTimer, OneShotCallsOnceOnItsOwnThreadThenStaysDisabled) {
  Calls calls;
  PeriodicTimer timer;
  timer.configure(30, [&] { calls.record(); }, false);
  const auto started = Clock::now();
  timer.start();
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_GE(calls.times[0] - started, 30ms);
  EXPECT_NE(calls.threads[0], std::this_thread::get_id());
  EXPECT_EQ(calls.settledCount(), 1u);

  // fires again only after the next start
  timer.start();
  ASSERT_TRUE(calls.waitFor(2));
  EXPECT_EQ(calls.settledCount(), 2u);
}

TEST(PeriodicTimer, StopEndsThePeriodWithoutACall) {
  Calls calls;
  PeriodicTimer timer;
  timer.configure(300, [&] { calls.record(); }, false);
  timer.start();
  timer.stop();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls.count(), 0u);
  timer.start();
  EXPECT_TRUE(calls.waitFor(1));
}

TEST(PeriodicTimer, RepeatingCallsOncePerIntervalUntilStopped) {
  Calls calls;
  PeriodicTimer timer;
  timer.configure(20, [&] { calls.record(); }, true);
  timer.start();
  ASSERT_TRUE(calls.waitFor(4));
  timer.stop();
  const size_t settled = calls.settledCount();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.count(), settled);
  std::lock_guard<std::mutex> guard(calls.lock);
  for (size_t i = 1; i < calls.times.size(); ++i)
    EXPECT_GE(calls.times[i] - calls.times[i - 1], 20ms) << "call " << i;
}

TEST(PeriodicTimer, ZeroIntervalCallsBackToBackUntilStopped) {
  std::atomic<int> count{0};
  PeriodicTimer timer;
  timer.configure(0, [&] { ++count; }, true);
  timer.start();
  const auto limit = Clock::now() + 10s;
  while (count < 1000 && Clock::now() < limit) std::this_thread::yield();
  ASSERT_GE(count.load(), 1000);
  timer.stop();
  const int atStop = count;
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(count.load(), atStop + 1);
}

TEST(PeriodicTimer, DestroyingAWaitingTimerEndsItWithoutACall) {
  Calls calls;
  {
    PeriodicTimer timer;
    timer.configure(3600 * 1000, [&] { calls.record(); }, true);
    timer.start();
    std::this_thread::sleep_for(20ms);  // let the thread begin its wait
  }  // would block for an hour if the wait were not cut short
  EXPECT_EQ(calls.count(), 0u);
}

TEST(PeriodicTimer, DestroyingAStoppedOrUnstartedTimer) {
  Calls calls;
  { PeriodicTimer never; }
  {
    PeriodicTimer timer;
    timer.configure(10, [&] { calls.record(); }, true);
    timer.start();
    timer.stop();
  }
  EXPECT_LE(calls.count(), 1u);
}

// Each arrival of a burst restarts the interval: the callback comes one interval after
// the latest start, not after the first one.
void checkBurstGivesOneLateCall(bool stopFirst) {
  constexpr auto kInterval = 200ms;
  Calls calls;
  PeriodicTimer timer;
  timer.configure(200, [&] { calls.record(); }, false);
  std::vector<Clock::time_point> starts;
  for (int i = 0; i < 12; ++i) {  // about 600 ms of arrivals, 50 ms apart
    starts.push_back(Clock::now());
    if (stopFirst) timer.stop();
    timer.start();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(calls.waitFor(1));
  calls.settledCount();
  std::lock_guard<std::mutex> guard(calls.lock);
  for (const auto& call : calls.times) {
    Clock::time_point latestStart{};
    for (const auto& s : starts)
      if (s <= call) latestStart = s;
    EXPECT_GE(call - latestStart, kInterval);
  }
  EXPECT_GT(calls.times.back(), starts.back());
}

TEST(PeriodicTimer, StartRestartsTheInterval) { checkBurstGivesOneLateCall(false); }
TEST(PeriodicTimer, StopAndStartRestartsTheInterval) { checkBurstGivesOneLateCall(true); }

TEST(PeriodicTimer, StartFromTheCallbackArmsAnotherPeriod) {
  Calls calls;
  PeriodicTimer timer;
  timer.configure(10, [&] {
    calls.record();
    if (calls.count() < 3) timer.start();
  }, false);
  timer.start();
  ASSERT_TRUE(calls.waitFor(3));
  EXPECT_EQ(calls.settledCount(), 3u);
}

TEST(PeriodicTimer, StartDuringTheCallbackIsNotLost) {
  // An arrival reported while the one-shot callback runs must lead to one more call.
  Calls calls;
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  std::atomic<bool> entered{false};
  PeriodicTimer timer;
  timer.configure(10, [&] {
    entered = true;
    std::lock_guard<std::mutex> wait(gate);
    calls.record();
  }, false);
  timer.start();
  const auto limit = Clock::now() + 10s;
  while (!entered && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  timer.start();  // from this thread, while the callback is blocked
  hold.unlock();
  ASSERT_TRUE(calls.waitFor(2));
  EXPECT_EQ(calls.settledCount(), 2u);
}

TEST(PeriodicTimer, StopFromTheCallbackEndsARepeatingTimer) {
  Calls calls;
  PeriodicTimer timer;
  timer.configure(10, [&] {
    calls.record();
    if (calls.count() == 2) timer.stop();
  }, true);
  timer.start();
  ASSERT_TRUE(calls.waitFor(2));
  EXPECT_EQ(calls.settledCount(), 2u);
}

TEST(PeriodicTimer, WithoutACallbackAnExpiryDoesNothing) {
  Calls calls;
  PeriodicTimer timer;
  timer.configure(5, nullptr, false);
  timer.start();
  std::this_thread::sleep_for(50ms);
  timer.configure(5, [&] { calls.record(); }, false);
  timer.start();
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_EQ(calls.settledCount(), 1u);
}

} // namespace
