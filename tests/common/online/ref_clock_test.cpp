#include "common/online/ref_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

using testing_support::LocalHttpServer;
using testing_support::TempDir;

namespace {

constexpr int64_t kSecond = 10'000'000;      // 100 ns units
constexpr int64_t kMs = 1'000'000;           // ns
constexpr int64_t kBase = 1'700'000'000'000;  // ms, 2023-11-14

// Clocks the test moves by hand.
struct FakeClocks {
  std::atomic<int64_t> steady{1'000'000 * kMs};
  std::atomic<int64_t> system{kBase * 10'000};
  FakeClocks() {
    RefClock::reset();
    RefClock::setClocks([this] { return steady.load(); }, [this] { return system.load(); });
  }
  ~FakeClocks() {
    RefClock::setClocks({}, {});
    RefClock::reset();
    RefClock::configure("");
  }
};

NV::net::http::response reply(int status, const std::string& body) {
  NV::net::http::response r;
  r.status_ = status;
  r.body.assign(body.begin(), body.end());
  return r;
}

std::string timeBody(int64_t ms) { return "{\"time_ms\": " + std::to_string(ms) + "}"; }

// Takes one reading that arrives rttMs after the request began.
void reading(FakeClocks& clocks, const std::string& body, int64_t rttMs) {
  ASSERT_TRUE(RefClock::beginRequest());
  clocks.steady += rttMs * kMs;
  RefClock::handleReply(reply(200, body), {});
}

}  // namespace

TEST(RefClock, ParsesTheServiceTime) {
  const std::pair<std::string, int64_t> cases[] = {
      {"{\"time_ms\": 1523646530000}", 0},  // not after the oldest time accepted
      {"{\"time_ms\": 1523646530001}", 1523646530001},
      {"{\"time_ms\": 1700000000123.9}", 1700000000123},
      {"{\"time_ms\": 18446744073709551615}", 0},
      {"{\"time_ms\": -5}", 0},
      {"{\"time_ms\": 1e300}", 0},
      {"{\"time_ms\": \"1700000000000\"}", 0},
      {"{\"other\": 1700000000000}", 0},
      {"[1700000000000]", 0},
      {"not json", 0},
      {"", 0},
  };
  for (const auto& [body, ms] : cases) EXPECT_EQ(RefClock::parseTimeMs(body), ms) << body;
}

TEST(RefClock, ReadingsAreCorrectedForLatencyOrDiscarded) {
  FakeClocks clocks;
  RefClock::configure("http://127.0.0.1:1/api/time/api.php");

  reading(clocks, timeBody(kBase + 30'000), 1001);
  EXPECT_FALSE(RefClock::isValid());

  // 1000 ms round trip: corrected by 500 ms, then cut to whole seconds.
  clocks.steady += 10'000 * kMs;
  reading(clocks, timeBody(kBase + 30'700), 1000);
  ASSERT_TRUE(RefClock::isValid());
  EXPECT_EQ(RefClock::delta(), 30 * kSecond);

  // A failed request clears the reading; a bad status or empty body counts as failed.
  clocks.steady += 10'000 * kMs;
  ASSERT_TRUE(RefClock::beginRequest());
  RefClock::handleReply(reply(500, timeBody(kBase)), {});
  EXPECT_FALSE(RefClock::isValid());
  ASSERT_TRUE(RefClock::beginRequest());
  RefClock::handleReply(reply(200, ""), {});
  EXPECT_FALSE(RefClock::isValid());
}

TEST(RefClock, CorrectsOnlyAClockAtLeastFiveSecondsBehind) {
  // reference - local at the request: below 5 s the local time stands.
  const std::pair<int64_t, int64_t> cases[] = {
      {49'999'999, 0}, {50'000'000, 50'000'000}, {-100 * kSecond, 0}, {3600 * kSecond, 3600 * kSecond}};
  for (const auto& [diff, correction] : cases) {
    FakeClocks clocks;
    RefClock::configure("http://127.0.0.1:1/api/time/api.php");
    const int64_t reference = (kBase / 1000 + 100) * kSecond;
    clocks.system = reference - diff;
    reading(clocks, timeBody(reference / 10'000), 0);
    ASSERT_TRUE(RefClock::isValid());
    clocks.system += 7 * kSecond;
    EXPECT_EQ(RefClock::now(), clocks.system + correction) << diff;
  }
}

TEST(RefClock, RequestsAreThrottledAndOnlyWithAnAddress) {
  FakeClocks clocks;
  RefClock::configure("");
  EXPECT_FALSE(RefClock::beginRequest());  // nowhere to ask: nothing is sent

  RefClock::configure("http://127.0.0.1:1/api/time/api.php");
  ASSERT_TRUE(RefClock::beginRequest());
  EXPECT_FALSE(RefClock::beginRequest());  // one in flight
  clocks.steady += 100 * kMs;
  RefClock::handleReply(reply(200, timeBody(kBase + 60'500)), {});
  EXPECT_FALSE(RefClock::beginRequest());  // a good reading less than 5 s old
  clocks.steady += 5'000 * kMs;
  EXPECT_TRUE(RefClock::beginRequest());
  // While the new request runs, the previous reading still answers now().
  EXPECT_FALSE(RefClock::isValid());
  EXPECT_EQ(RefClock::now(), clocks.system + 60 * kSecond);
}

TEST(RefClock, FetchesFromTheServiceAndRefreshesAfterTheClockWentBack) {
  TempDir dir;
  LocalHttpServer server(dir.path(), {.tls = true});
  const auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  server.reply("/api/time/api.php", 200, timeBody(wallMs + 3'600'000));
  RefClock::reset();
  RefClock::configure(server.url("/api/time/api.php"), server.caFile().string());

  RefClock::refreshAsync();
  for (int i = 0; i < 1000 && !RefClock::isValid(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(RefClock::isValid());
  EXPECT_NEAR(static_cast<double>(RefClock::delta()), 3600.0 * kSecond, 5.0 * kSecond);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(server.requests()[0])["method"], "GET");

  // The local clock goes back 3 s: the reading is no longer usable, the local time is
  // given and a new request starts (the throttle has passed on the monotonic clock).
  std::atomic<int64_t> steadyShift{6'000 * kMs};
  RefClock::setClocks(
      [&] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               steadyShift.load();
      },
      [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                       .count() /
                   100 -
               3 * kSecond;
      });
  const int64_t shown = RefClock::now();
  const int64_t local = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() /
                        100;
  EXPECT_LT(shown, local);
  for (int i = 0; i < 1000 && server.requests().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.requests().size(), 2u);
  NV::net::http::shutdown();
  RefClock::setClocks({}, {});
  RefClock::configure("");
}
