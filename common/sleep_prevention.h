#pragma once
// Keeps the computer from going to sleep while long work runs.
//
// Holders acquire and release a Power in pairs: the first hold asks the system to stay
// awake, the release of the last one lets it sleep again. The engine owns one Power for its
// lifetime and every command of its worker holds it from its start to its end, so scans,
// recoveries, clones and tests are not interrupted by idle sleep; the quick calls between
// them (folder listings, properties) do not ask.
//
// The platform work sits behind PowerImp. On this platform it is an inhibitor lock of
// systemd-logind taken over the system D-Bus, held by its descriptor and dropped by closing
// it; without a system bus (or without logind) nothing happens.
#include <memory>
#include <mutex>

namespace NV {

class PowerImp {
public:
  virtual ~PowerImp() = default;
  // Asks the system to stay awake.
  virtual void keepAwake() = 0;
  // Lets the system sleep again.
  virtual void allowSleep() = 0;
};

class Power {
public:
  // Hold count 0 and the platform's part; nothing is asked of the system yet.
  Power();
  // The same with a given platform part (a null part makes every call a no-op).
  explicit Power(std::unique_ptr<PowerImp> imp);
  // Destroys the platform part without asking it to let the system sleep first: the
  // platform's own hold (the inhibitor descriptor) ends with the part.
  virtual ~Power();
  Power(const Power&) = delete;
  Power& operator=(const Power&) = delete;

  // Adds a hold; the first one keeps the system awake.
  void acquire();
  // Drops a hold; the last one lets the system sleep. A release without a hold does nothing.
  void release();
  // The number of holds.
  int holds() const;

private:
  // The platform call is made under the lock, so a keep-awake and a let-sleep never cross.
  mutable std::mutex mutex_;
  int count_ = 0;
  std::unique_ptr<PowerImp> imp_;
};

// The platform's part: the logind inhibitor on this platform.
std::unique_ptr<PowerImp> makePlatformPowerImp();

}  // namespace NV
