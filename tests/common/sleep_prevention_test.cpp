#include "common/sleep_prevention.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Records the platform calls as "W" (keep awake) and "S" (let sleep).
class FakeImp : public NV::PowerImp {
public:
  explicit FakeImp(std::string* calls) : calls_(calls) {}
  void keepAwake() override { calls_->push_back('W'); }
  void allowSleep() override { calls_->push_back('S'); }

private:
  std::string* calls_;
};

TEST(Power, OnlyTheFirstHoldAndTheLastReleaseReachThePlatform) {
  struct Case {
    const char* steps;  // 'a' acquire, 'r' release
    const char* calls;
    int holds;
  };
  const Case cases[] = {
      {"aar", "W", 1},
      {"aarr", "WS", 0},
      {"r", "", 0},
      {"rrar", "WS", 0},
      {"ara", "WSW", 1},
      {"aaarrrr", "WS", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    std::string calls;
    NV::Power power(std::make_unique<FakeImp>(&calls));
    for (const char* s = c.steps; *s; ++s) *s == 'a' ? power.acquire() : power.release();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(power.holds(), c.holds);
  }
}

TEST(Power, DestructionDoesNotLetTheSystemSleep) {
  std::string calls;
  {
    NV::Power power(std::make_unique<FakeImp>(&calls));
    power.acquire();
  }
  EXPECT_EQ(calls, "W");
}

TEST(Power, HoldsFromManyThreadsNeverCross) {
  std::string calls;
  NV::Power power(std::make_unique<FakeImp>(&calls));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&power] {
      for (int i = 0; i < 2000; ++i) {
        power.acquire();
        power.release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(power.holds(), 0);
  // Strictly alternating, starting with keep-awake and ending with let-sleep.
  ASSERT_FALSE(calls.empty());
  ASSERT_EQ(calls.size() % 2, 0u);
  for (size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i], i % 2 == 0 ? 'W' : 'S') << i;
}

TEST(Power, WithoutAPlatformPartNothingHappens) {
  NV::Power power(nullptr);
  power.acquire();
  power.release();
  power.release();
  EXPECT_EQ(power.holds(), 0);
}

TEST(Power, PlatformPartWithoutASystemBusIsSilent) {
  // No bus at this address: holds are counted, nothing is asked of anyone.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  NV::Power power;
  power.acquire();
  power.acquire();
  EXPECT_EQ(power.holds(), 2);
  power.release();
  power.release();
  EXPECT_EQ(power.holds(), 0);
}

}  // namespace
