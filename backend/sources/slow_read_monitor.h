#pragma once
// Slow and failed reads of the drives, passed on to the engine.
//
// A failing drive often answers reads slowly long before it returns errors. The file layer
// times every raw read and reports each one that took at least its threshold, and each
// failed descriptor read, to one process-wide callback. The monitor owns that callback: it
// logs every report, drops the ones the "Drive Failure Detection" settings say to ignore,
// swallows the first few slow reads of each device and forwards the rest (and every failed
// read) to the engine, which warns the user about the drive.
//
// Reports arrive on whichever thread read; only the per-device counts are shared, under
// the monitor's mutex, and the engine's callback runs outside it on the reading thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

// The "Drive Failure Detection" settings, one process-wide record. Loaded on first use and
// reloaded on every "PrefsChanged" once a monitor has started; read without a lock (each
// field is one 32-bit word, replaced one after the other by a reload).
struct DriveFailureSettings {
  // Pause modes.
  static constexpr int32_t kPauseNever = 0;
  static constexpr int32_t kPauseFirst = 1;
  static constexpr int32_t kPauseAll = 2;

  std::atomic<int32_t> pauseMode{kPauseFirst};
  std::atomic<int32_t> slowDetectionEnabled{1};  // 0 or 1
  std::atomic<int32_t> slowDurationMs{3000};     // the file layer's slow-read threshold
  std::atomic<int32_t> suppressCount{3};         // slow reads per device swallowed; 0 forwards all

  // The process-wide record, loaded the first time (thread-safe).
  static DriveFailureSettings& instance();
  // Reads the four values from the settings node "Drive Failure Detection" (localized),
  // creating the node and its properties with their defaults; the defaults when no node can
  // be had. A pause mode other than 0 or 2 reads as 1; detection is on only for exactly 1;
  // a duration or count outside 0..INT32_MAX is taken as its default.
  void load();
};

class SlowReadMonitor {
public:
  // Path of the device, offset of the read, its duration (0xFFFFFFFF for a failed read).
  using Callback = std::function<void(const std::string& path, int64_t offset, uint32_t durationMS)>;

  static constexpr uint32_t kFailedRead = 0xFFFFFFFFu;

  SlowReadMonitor();
  // Removes the file layer's callback and the "PrefsChanged" observer when this monitor
  // installed them, so that neither reaches a destroyed monitor.
  ~SlowReadMonitor();
  SlowReadMonitor(const SlowReadMonitor&) = delete;
  SlowReadMonitor& operator=(const SlowReadMonitor&) = delete;

  // Stores the callback, loads the settings, sets the file layer's threshold, observes
  // "PrefsChanged" (reload and new threshold) and installs onRead as the file layer's
  // slow-read callback.
  void start(Callback callback);
  // What a "PrefsChanged" does here (reload and new threshold), for a change of the settings
  // that is not posted yet: the engine posts a change made while a command works when the
  // command ends, and these settings are made to change under a running command.
  static void reloadSettings();
  // One report: logged always ("failed read for PATH offset=N", "slow read for PATH
  // offset=N duration=MS"); a failed read is forwarded at once; a read at offset 0
  // faster than 5000 ms, or any slow read while detection is off, is dropped; the first
  // suppress-count slow reads of each path are counted and dropped; the rest forwarded.
  void onRead(const char* path, int64_t offset, uint32_t durationMS);
  // Calls the stored callback, when there is one.
  void notify(const std::string& path, int64_t offset, uint32_t durationMS);

  // Slow reads counted for the path so far (0 when none).
  uint32_t count(const std::string& path) const;

private:
  static void onPrefsChanged(const char* name, void* argument, void* context);

  Callback callback_;
  std::unordered_map<std::string, uint32_t> counts_;
  mutable std::mutex lock_;
  bool started_ = false;
};
