#include "common/rate_timer.h"

#include <chrono>
#include <cstring>
#include <limits>

#include "common/localized_string.h"
#include "common/posix_shims.h"
#include "common/printf_format.h"

namespace {

// Whole units of a non-negative double, saturating: an out-of-range conversion to an
// unsigned integer is undefined, and wrapped differences can make rates that large.
uint64_t saturatingWhole(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

} // namespace

void rate_estimator_reset(rate_estimator* estimator) {
  *estimator = rate_estimator{0, 0, 0, 0, 0};
}

double rate_estimator_update(rate_estimator* estimator, uint64_t done, uint64_t total) {
  return rate_estimator_update_at(estimator, done, total, NVClockGet());
}

double rate_estimator_update_at(rate_estimator* estimator, uint64_t done, uint64_t total,
                                double now) {
  if (!(estimator->last_time > 0)) {
    estimator->last_time = now;
    estimator->last_done = done;
    return estimator->remaining;
  }
  const double elapsed = now - estimator->last_time;
  if (!(elapsed > 0)) return estimator->remaining;

  // Every reading weighs the same whatever time it covers: callers update once per
  // block or progress callback, so the mean follows the whole operation.
  estimator->samples += 1;
  const uint64_t rate = saturatingWhole(static_cast<double>(done - estimator->last_done) / elapsed);
  const uint64_t headroom = std::numeric_limits<uint64_t>::max() - estimator->rate_sum;
  estimator->rate_sum += rate < headroom ? rate : headroom;
  const uint64_t average = estimator->rate_sum / estimator->samples;
  estimator->last_time = now;
  estimator->last_done = done;
  estimator->remaining =
      average == 0 ? 0.0 : static_cast<double>(total - done) / static_cast<double>(average);
  return estimator->remaining;
}

namespace {

// The conversion characters of a printf format in order ("%u days, %u hours" -> "uu").
std::string conversions(const char* format) {
  std::string result;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && std::strchr("-+ #0123456789.*hlLjzt", *p)) ++p;
    if (!*p) break;
    result += *p;
  }
  return result;
}

// The translation of a duration template, or the English template when a translation
// would consume other arguments than the English one: the text is used as a printf
// format, and a mistaken "%s" there must not read an unsigned as a pointer.
NV::ustring durationTemplate(const char* english) {
  NV::ustring translated = NVLocalizedString(english);
  if (conversions(translated.c_str()) != conversions(english)) return NV::ustring(english);
  return translated;
}

std::string formatDuration1(const char* english, unsigned value) {
  return stringPrintf(durationTemplate(english).c_str(), value);
}

std::string formatDuration2(const char* english, unsigned first, unsigned second) {
  return stringPrintf(durationTemplate(english).c_str(), first, second);
}

std::string plainText(const char* english) {
  return durationTemplate(english).bytes();
}

} // namespace

std::string format_duration(double seconds) {
  const uint64_t s = saturatingWhole(seconds);
  // A day count beyond 32 bits is shown as the largest one rather than wrapped.
  const uint64_t allDays = s / 86400;
  const unsigned days = allDays > std::numeric_limits<unsigned>::max()
                            ? std::numeric_limits<unsigned>::max()
                            : static_cast<unsigned>(allDays);
  const unsigned r = static_cast<unsigned>(s % 86400);
  const unsigned hours = r / 3600;
  const unsigned minutes = (r % 3600) / 60;
  const unsigned secs = r % 60;

  if (days >= 1) {
    const unsigned h = hours + (minutes >= 30 ? 1 : 0);
    if (h >= 2) {
      return days >= 2 ? formatDuration2("%u days, %u hours", days, h)
                       : formatDuration1("1 day, %u hours", h);
    }
    return days >= 2 ? formatDuration1("%u days", days) : plainText("1 day");
  }
  if (hours >= 1) {
    const unsigned m = minutes + (secs >= 30 ? 1 : 0);
    if (m >= 2) {
      return hours >= 2 ? formatDuration2("%u hours, %u minutes", hours, m)
                        : formatDuration1("1 hour, %u minutes", m);
    }
    return hours >= 2 ? formatDuration1("%u hours", hours) : plainText("1 hour");
  }
  if (minutes >= 2) {
    if (secs >= 30 && minutes < 15) return formatDuration1("About %u minutes", minutes + 1);
    return formatDuration1("%u minutes", minutes);
  }
  if (minutes == 1) {
    return secs >= 30 ? formatDuration1("About %u minutes", 2) : plainText("About a minute");
  }
  return secs >= 30 ? plainText("About a minute") : plainText("A few seconds");
}

// ---- PeriodicTimer ----

PeriodicTimer::PeriodicTimer() = default;

PeriodicTimer::~PeriodicTimer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    state_ = kQuitting;
    wake_.notify_all();
  }
  if (started_ && thread_.joinable()) thread_.join();
}

void PeriodicTimer::configure(int32_t milliseconds, std::function<void()> callback,
                              bool repeat) {
  std::lock_guard<std::mutex> guard(lock_);
  interval_ = milliseconds;
  callback_ = std::move(callback);
  repeat_ = repeat;
}

void PeriodicTimer::start() {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = kEnabled;
  ++starts_;
  if (!started_) {
    running_ = true;
    try {
      thread_ = std::thread(&PeriodicTimer::run, this);
    } catch (...) {
      running_ = false;
      throw;
    }
    started_ = true;
  }
  wake_.notify_all();
}

void PeriodicTimer::stop() {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = kDisabled;
  wake_.notify_all();
}

void PeriodicTimer::run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (state_ == kQuitting) break;
    if (state_ == kDisabled) {
      wake_.wait(guard, [this] { return state_ != kDisabled; });
      continue;
    }

    // One period. A start() while waiting (seen as a changed start count) begins the
    // period again from that moment; a stop() or the destructor ends it.
    uint64_t period = starts_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_);
    while (interval_ > 0 && state_ == kEnabled) {
      if (starts_ != period) {
        period = starts_;
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_);
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      wake_.wait_until(guard, deadline);
    }
    if (state_ != kEnabled) continue;

    std::function<void()> callback = callback_;
    guard.unlock();
    if (callback) callback();
    callback = nullptr;  // whatever it holds is released without the lock
    guard.lock();

    // One-shot: disable unless a start() came in while the callback ran, which asks for
    // another period (the arrival it reports must not be lost).
    if (!repeat_ && state_ == kEnabled && starts_ == period) state_ = kDisabled;
  }
  running_ = false;
}
