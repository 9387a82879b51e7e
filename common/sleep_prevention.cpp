#include "common/sleep_prevention.h"

#include <utility>

#include "common/platform/linux/logind_inhibitor.h"

namespace NV {

std::unique_ptr<PowerImp> makePlatformPowerImp() { return std::make_unique<PowerImpLinux>(); }

Power::Power() : imp_(makePlatformPowerImp()) {}

Power::Power(std::unique_ptr<PowerImp> imp) : imp_(std::move(imp)) {}

Power::~Power() = default;

void Power::acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (++count_ == 1 && imp_) imp_->keepAwake();
}

void Power::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ <= 0) return;
  if (--count_ == 0 && imp_) imp_->allowSleep();
}

int Power::holds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace NV
