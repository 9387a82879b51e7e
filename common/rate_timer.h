#pragma once
// Progress and housekeeping helpers of the engine: the rate estimator that turns
// (done, total) readings into seconds remaining, the short duration text that the
// progress display shows for them, and the periodic timer thread that the engine
// uses to fold bursts of drive arrivals and removals into one media reload.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Running mean of per-reading transfer rates. Units are the caller's (blocks for the
// scans, the drive test and the erase). Belongs to one operation on one thread.
struct rate_estimator {
  double last_time;     // clock reading (s) of the last reading taken into account; 0 = none yet
  uint64_t last_done;   // the done value of that reading
  uint64_t rate_sum;    // sum of the per-reading rates, each truncated to whole units per second
  uint64_t samples;     // number of rates summed
  double remaining;     // the last estimate in seconds
};

// Zeroes every field.
void rate_estimator_reset(rate_estimator* estimator);

// Takes one reading at the monotonic clock's time and returns the estimated seconds
// remaining (the stored estimate for a first reading or a reading within the same
// clock tick). A clock that cannot be read gives 0: every reading is then a first one.
double rate_estimator_update(rate_estimator* estimator, uint64_t done, uint64_t total);

// The same with the clock reading given by the caller, in seconds.
double rate_estimator_update_at(rate_estimator* estimator, uint64_t done, uint64_t total,
                                double now);

// A short, rounded, translated text for a number of seconds, from "A few seconds" to
// "%u days, %u hours" filled in. Negative and not-a-number values read as 0.
std::string format_duration(double seconds);

// Runs a callback on its own thread after an interval, once or repeatedly.
//
// The thread is created by the first start() and lives until destruction; stop() and
// start() only change the state. start() always begins a fresh period, also when one
// is running: a burst of start() calls leads to one call of a one-shot callback, one
// interval after the last start(). A start() made while the callback runs (from the
// callback itself or from another thread) arms one more period.
//
// The callback runs on the timer thread with no lock held and must do its own
// locking. start() and stop() may be called from any thread, the callback included;
// the destructor must not be (it joins the timer thread).
class PeriodicTimer {
public:
  PeriodicTimer();
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Interval in milliseconds (0 or less: no wait), the callback (an empty one makes an
  // expiry do nothing), and whether periods repeat. Meant to be called before the
  // first start().
  void configure(int32_t milliseconds, std::function<void()> callback, bool repeat);

  // Enables the timer and begins a new period; creates the thread on first use.
  // Throws std::system_error when the thread cannot be created.
  void start();

  // Disables the timer; a running period ends without a call.
  void stop();

private:
  enum : int32_t { kDisabled = 0, kEnabled = 1, kQuitting = 2 };

  void run();

  int32_t interval_ = 0;
  std::function<void()> callback_;
  bool repeat_ = true;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int32_t> state_{kDisabled};
  std::mutex lock_;
  std::condition_variable wake_;
  bool started_ = false;
  // Counts start() calls, so that the thread can tell a new start from a spurious or
  // stop-and-start wake-up and begin its period again. Guarded by lock_.
  uint64_t starts_ = 0;
};
