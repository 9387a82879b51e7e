#include "backend/sources/slow_read_monitor.h"

#include <limits>
#include <string>

#include "backend/file_modules/module_settings.h"
#include "common/file_layer.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/notifications.h"

namespace {

constexpr int32_t kDefaultPauseMode = DriveFailureSettings::kPauseFirst;
constexpr int32_t kDefaultDetection = 1;
constexpr int32_t kDefaultDurationMs = 3000;
constexpr int32_t kDefaultSuppressCount = 3;
// Reads of the first bytes of a device are often slow for reasons of its own (spin-up,
// the first access after attach); they count only when really slow.
constexpr uint32_t kOffsetZeroMinimumMs = 5000;

// The monitor whose onRead the file layer calls, so that only that monitor takes it away.
std::atomic<SlowReadMonitor*> gInstalled{nullptr};

// A count or duration from the settings file: what does not fit 0..INT32_MAX is damage,
// and the default stands in for it.
int32_t nonNegative32(int64_t value, int32_t fallback) {
  if (value < 0 || value > std::numeric_limits<int32_t>::max()) return fallback;
  return static_cast<int32_t>(value);
}

} // namespace

DriveFailureSettings& DriveFailureSettings::instance() {
  static DriveFailureSettings* settings = [] {
    auto* loaded = new DriveFailureSettings;
    loaded->load();
    return loaded;
  }();
  return *settings;
}

void DriveFailureSettings::load() {
  // localize_path hands out one shared buffer: copy it under the tree's lock, which also
  // keeps the node alive across the four reads.
  std::lock_guard<std::recursive_mutex> guard(fm_settings_mutex());
  const std::string path = localize_path("Drive Failure Detection");
  fm_node* node = fm_node_get(path.c_str(), FM_KIND_STRUCTURE);
  if (!node) {
    pauseMode.store(kDefaultPauseMode);
    slowDetectionEnabled.store(kDefaultDetection);
    slowDurationMs.store(kDefaultDurationMs);
    suppressCount.store(kDefaultSuppressCount);
    return;
  }
  const int64_t pause = fm_prop_get_int(node, FM_DESC_DRIVE_FAILURE_PAUSE, kDefaultPauseMode,
                                        FM_GET_INHERIT | FM_GET_MARK);
  pauseMode.store(pause == kPauseNever || pause == kPauseAll ? static_cast<int32_t>(pause)
                                                             : kPauseFirst);
  const int64_t detection =
      fm_prop_get_int(node, FM_DESC_SLOW_DETECTION_ENABLED, kDefaultDetection, FM_GET_MARK);
  slowDetectionEnabled.store(detection == 1 ? 1 : 0);
  slowDurationMs.store(nonNegative32(
      fm_prop_get_int(node, FM_DESC_SLOW_DURATION_MS, kDefaultDurationMs, FM_GET_MARK),
      kDefaultDurationMs));
  suppressCount.store(nonNegative32(
      fm_prop_get_int(node, FM_DESC_SLOW_READ_SUPPRESS_COUNT, kDefaultSuppressCount, FM_GET_MARK),
      kDefaultSuppressCount));
}

SlowReadMonitor::SlowReadMonitor() = default;

SlowReadMonitor::~SlowReadMonitor() {
  if (!started_) return;
  notify_remove_observer("PrefsChanged", &SlowReadMonitor::onPrefsChanged, this);
  SlowReadMonitor* self = this;
  // Replacing the callback waits for a report in progress, so none reaches this monitor
  // after this line.
  if (gInstalled.compare_exchange_strong(self, nullptr)) file_set_slow_read_callback(nullptr);
}

void SlowReadMonitor::start(Callback callback) {
  callback_ = std::move(callback);
  started_ = true;
  notify_add_observer("PrefsChanged", &SlowReadMonitor::onPrefsChanged, this);
  DriveFailureSettings& settings = DriveFailureSettings::instance();
  settings.load();
  file_set_slow_read_threshold(settings.slowDurationMs.load());
  gInstalled.store(this);
  file_set_slow_read_callback([this](const char* path, int64_t position, int32_t ms) {
    onRead(path, position, static_cast<uint32_t>(ms));
  });
}

void SlowReadMonitor::onPrefsChanged(const char*, void*, void*) { reloadSettings(); }

void SlowReadMonitor::reloadSettings() {
  DriveFailureSettings& settings = DriveFailureSettings::instance();
  settings.load();
  file_set_slow_read_threshold(settings.slowDurationMs.load());
}

void SlowReadMonitor::onRead(const char* path, int64_t offset, uint32_t durationMS) {
  const std::string device = path ? path : "";
  if (durationMS == kFailedRead) {
    log_warning("failed read for %s offset=%lld", log_name(device).c_str(), static_cast<long long>(offset));
    notify(device, offset, durationMS);
    return;
  }
  log_warning("slow read for %s offset=%lld duration=%u", log_name(device).c_str(),
              static_cast<long long>(offset), durationMS);
  if (offset == 0 && durationMS < kOffsetZeroMinimumMs) return;
  const DriveFailureSettings& settings = DriveFailureSettings::instance();
  if (settings.slowDetectionEnabled.load() == 0) return;
  const int32_t suppress = settings.suppressCount.load();
  if (suppress != 0) {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t& count = counts_[device];
    if (count < std::numeric_limits<uint32_t>::max()) ++count;
    if (count <= static_cast<uint32_t>(suppress)) return;
  }
  notify(device, offset, durationMS);
}

void SlowReadMonitor::notify(const std::string& path, int64_t offset, uint32_t durationMS) {
  if (callback_) callback_(path, offset, durationMS);
}

uint32_t SlowReadMonitor::count(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}
