/*
 * Corrects the system clock with the time a web service reports. now() answers at once from the
 * last good reading and starts a background request when that is missing or old. beginRequest
 * notes both clocks at the start, and handleReply turns the answer into a reference for that same
 * moment. All state sits in one object under a spin lock, which is released before a request is
 * sent. A successful beginRequest must be followed by handleReply, since only that or reset()
 * clears the in-flight flag.
 */
#include "common/online/ref_clock.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>

#include "common/task_queue.h"
#include "common/trace_hook.h"

namespace RefClock {

namespace {

constexpr int kTraceComponent = 104;
// A tick is 100 ns. System and reference times are in ticks, steady times in nanoseconds, so the
// two must not be mixed.
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kOldestValidMs = 1'523'646'530'000;  // 2018-04-13 19:08:50 UTC

#define CLOCK_TRACE(level, ...)                                                                      \
  do {                                                                                               \
    if (auto logger = traceGlobalLogger()) traceLog(logger, kTraceComponent, 0, level, __VA_ARGS__); \
  } while (0)

// One reading of the service.
struct RefClockState {
  int64_t steadyAtRequest = 0;  // ns
  int64_t systemAtRequest = 0;  // 100 ns since 1970
  int64_t reference = 0;        // 0: none
  bool valid() const { return reference > 0; }
};

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

struct State {
  NV::SpinLock lock;
  RefClockState current;
  RefClockState previous;
  bool requestInFlight = false;
  NV::net::http::request request;  // url empty: never ask
  std::function<int64_t()> steady = steadyNow;
  std::function<int64_t()> system = systemNow;
};

State& state() {
  static auto* s = new State;  // reached from request threads that may outlive main
  return *s;
}

}  // namespace

void configure(const std::string& url, const std::string& caFile) {
  State& s = state();
  std::lock_guard lock(s.lock);
  s.request = NV::net::http::request(url, 1);
  s.request.caFile = caFile;
  s.request.maxBody = 64 * 1024;
}

// An empty function restores the real clock. The clocks are called with the lock held, so a
// replacement must be quick.
void setClocks(std::function<int64_t()> steadyNs, std::function<int64_t()> systemTicks) {
  State& s = state();
  std::lock_guard lock(s.lock);
  s.steady = steadyNs ? std::move(steadyNs) : steadyNow;
  s.system = systemTicks ? std::move(systemTicks) : systemNow;
}

void reset() {
  State& s = state();
  std::lock_guard lock(s.lock);
  s.current = {};
  s.previous = {};
  s.requestInFlight = false;
}

// False while a request is running, even though now() may still correct with the previous reading.
bool isValid() {
  State& s = state();
  std::lock_guard lock(s.lock);
  return s.current.valid();
}

int64_t delta() {
  State& s = state();
  std::lock_guard lock(s.lock);
  return s.current.reference - s.current.systemAtRequest;
}

bool beginRequest() {
  State& s = state();
  std::lock_guard lock(s.lock);
  if (s.request.url.empty()) return false;
  if (s.requestInFlight) return false;
  // At least 5 seconds must lie between request starts, but only while a valid reading is held;
  // after a failure the next call may ask again at once.
  if (s.current.valid() && s.steady() < s.current.steadyAtRequest + 5'000'000'000) return false;
  CLOCK_TRACE(6, "request begin");
  // Only a good reading is kept as the fallback, so a run of failures does not overwrite it.
  if (s.current.valid()) s.previous = s.current;
  s.requestInFlight = true;
  s.current.reference = 0;
  s.current.steadyAtRequest = s.steady();
  s.current.systemAtRequest = s.system();
  return true;
}

void refreshAsync() {
  if (!beginRequest()) {
    CLOCK_TRACE(6, "request was made recently; aborting");
    return;
  }
  // The settings are copied so that the lock is free when the request starts: the handler takes
  // the same lock.
  NV::net::http::request req;
  {
    State& s = state();
    std::lock_guard lock(s.lock);
    req = s.request;
  }
  NV::net::http::get_async(req, [](const NV::net::completion_response& reply, const std::error_code& ec) {
    handleReply(reply, ec);
    if (ec) CLOCK_TRACE(1, "request failed: %d", ec.value());
  });
}

int64_t parseTimeMs(const std::string& body) {
  int64_t ms = 0;
  try {
    const auto json = nlohmann::json::parse(body);
    // A missing key throws and ends in the catch below like malformed JSON, giving 0.
    const auto& value = json.at("time_ms");
    if (value.is_number_integer()) {
      ms = value.get<int64_t>();
    } else if (value.is_number_unsigned()) {
      const uint64_t u = value.get<uint64_t>();
      ms = u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
    } else if (value.is_number_float()) {
      // NaN fails both comparisons and also becomes 0.
      const double d = value.get<double>();
      // Out-of-range values would be undefined to convert: they are no time anyway.
      ms = (d > 0 && d < 9.0e15) ? static_cast<int64_t>(d) : 0;
    } else {
      CLOCK_TRACE(2, "json error: %s", "time_ms is no number");
    }
  } catch (const std::exception& e) {
    CLOCK_TRACE(2, "json error: %s", e.what());
    ms = 0;
  }
  // Negative values are refused here too; 0 already means no usable time and needs no second
  // trace.
  if (ms != 0 && ms <= kOldestValidMs) {
    CLOCK_TRACE(2, "invalid ref time: %lld", static_cast<long long>(ms));
    ms = 0;
  }
  return ms;
}

void handleReply(const NV::net::response& reply, const std::error_code& ec) {
  State& s = state();
  // Taken before parsing, so that the parsing time does not count as network latency.
  const int64_t tEnd = [&] {
    std::lock_guard lock(s.lock);
    return s.steady();
  }();
  int64_t timeMs = 0;
  if (!ec && reply.ok() && !reply.body.empty()) {
    timeMs = parseTimeMs(reply.text());
  } else {
    CLOCK_TRACE(2, "invalid response: %d", (!ec && reply.ok()) ? 120 : reply.status());
  }

  std::unique_lock lock(s.lock);
  s.requestInFlight = false;
  if (timeMs == 0) {
    s.current = {};
  } else {
    // Nanoseconds to milliseconds. Exactly 1000 is still accepted; a negative value means the
    // steady clock ran backwards.
    const int64_t rtt = (tEnd - s.current.steadyAtRequest) / 1'000'000;
    if (rtt > 1000 || rtt < 0) {
      s.current = {};
      lock.unlock();
      CLOCK_TRACE(2, "discarding ref clock %lld due to excessive latency: %lld", static_cast<long long>(timeMs),
                  static_cast<long long>(rtt));
    } else {
      // Half the round trip is taken off to get the service's time at the request's start, then
      // cut to whole seconds: 1'700'000'000'900 ms with a round trip of 400 gives 1'700'000'000 s.
      const int64_t half = rtt / 2;
      s.current.reference = ((timeMs - half) / 1000) * kTicksPerSecond;
      const int64_t seconds = (s.current.reference - s.current.systemAtRequest) / kTicksPerSecond;
      lock.unlock();
      CLOCK_TRACE(5, "adjusted ref clock %lld by %lldms for latency", static_cast<long long>(timeMs),
                  static_cast<long long>(half));
      if (seconds != 0) CLOCK_TRACE(3, "ref delta is %lld", static_cast<long long>(seconds));
    }
  }
  if (lock.owns_lock()) lock.unlock();
  CLOCK_TRACE(6, "request end");
}

int64_t now() {
  State& s = state();
  RefClockState snapshot;
  int64_t local = 0, steady = 0;
  {
    std::lock_guard lock(s.lock);
    local = s.system();
    steady = s.steady();
    snapshot = s.current.valid() ? s.current : s.previous;
  }
  // A system clock set back by 2 seconds or more since the reading makes the stored difference
  // useless.
  const bool usable = snapshot.valid() && local > snapshot.systemAtRequest - 2 * kTicksPerSecond;
  if (!usable) {
    refreshAsync();
    return local;
  }
  const int64_t diff = snapshot.reference - snapshot.systemAtRequest;
  const int64_t age = steady - snapshot.steadyAtRequest;
  // Only a system clock at least 5 seconds behind is corrected: with a difference of 7 s a local
  // 160 s becomes 167 s, with 3 s or a negative one it stays 160 s. A corrected clock is checked
  // again after 1 hour, an uncorrected one after 6.
  if (diff >= 5 * kTicksPerSecond) {
    if (age >= 3'600'000'000'000) refreshAsync();
    return local + diff;
  }
  if (age >= 21'600'000'000'000) refreshAsync();
  return local;
}

}  // namespace RefClock
