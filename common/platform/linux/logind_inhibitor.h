#pragma once
// Sleep prevention through systemd-logind: an inhibitor lock taken with the Inhibit call of
// org.freedesktop.login1.Manager on the system D-Bus. logind answers with a descriptor; the
// lock lasts while the descriptor is open, so letting the system sleep is closing it, and a
// process that ends (or crashes) never leaves the system held.
//
// Without a system bus, without logind, or when logind refuses, nothing is held and nothing
// is reported: sleep prevention is a comfort, never a reason to fail a command.
#include <string>

#include "common/sleep_prevention.h"

namespace NV {

class PowerImpLinux : public PowerImp {
public:
  // What is inhibited ("sleep:idle") and the texts logind shows for the lock.
  static constexpr const char* kWhat = "sleep:idle";
  static constexpr const char* kWho = "Tessaril";
  static constexpr const char* kWhy = "A drive operation is running";
  static constexpr const char* kMode = "block";

  PowerImpLinux() = default;
  // Closes the lock's descriptor when one is held.
  ~PowerImpLinux() override;

  // Takes the lock when none is held.
  void keepAwake() override;
  // Closes the lock's descriptor.
  void allowSleep() override;

  // True while an inhibitor descriptor is held.
  bool holding() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

}  // namespace NV
