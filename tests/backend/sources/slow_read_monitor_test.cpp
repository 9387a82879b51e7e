/*
 * Checks which slow and failed reads a SlowReadMonitor passes on to its callback, and which it
 * only counts or logs. Most tests call onRead directly with made-up devices and times; the last
 * one delays real reads, so that reports travel from the file layer through the monitor to the
 * callback. What the monitor does depends on DriveFailureSettings, filled from stored preferences
 * and updated when one changes. Preferences, settings tree, read callback, threshold and injected
 * delay are shared by the whole process, so the fixture resets them around each test.
 */
#include "backend/sources/slow_read_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/file_modules/module_settings.h"
#include "common/file_layer.h"
#include "common/log_file.h"
#include "common/settings_store.h"
#include "tests/support/test_support.h"

namespace {

constexpr const char* kNode = "Drive Failure Detection";

// The defaulted comparison lets whole vectors of reports be compared, so order, path, offset and
// time must all match.
struct Report {
  std::string path;
  int64_t offset;
  uint32_t ms;
  bool operator==(const Report&) const = default;
};

class SlowReadMonitorTest : public ::testing::Test {
protected:
  // Old values are dropped before the folder changes, so nothing read for an earlier test survives
  // into the new, empty folder.
  void SetUp() override {
    fm_tree_clear();
    prefs_discard();
    prefs_set_folder(norvale::u8string(dir.str()));
  }
  // Runs before the fixture's members are destroyed, so the log is closed while its temporary
  // folder still exists. The hooks in the file layer are cleared even when a test stopped early.
  void TearDown() override {
    log_close();
    file_set_slow_read_callback(nullptr);
    file_set_slow_read_threshold(-1);
    xpread_inject_delays(0, 0);
    fm_tree_clear();
    prefs_discard();
  }

  // Starts the monitor with a callback that records what it forwards.
  void start(SlowReadMonitor& monitor) {
    // The callback holds a pointer to the fixture, which is fine because the monitors are locals
    // of the test bodies and go first.
    monitor.start([this](const std::string& path, int64_t offset, uint32_t ms) {
      forwarded.push_back({path, offset, ms});
    });
  }
  // Changes a setting as the preferences do (stored, then "PrefsChanged").
  static void set(const char* key, int64_t value) {
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(fm_prop_set_int(kNode, key, value, 0), 0) << key;
  }

  testing_support::TempDir dir;
  std::vector<Report> forwarded;
};

TEST_F(SlowReadMonitorTest, DefaultsWhenNothingIsStored) {
  SlowReadMonitor monitor;
  start(monitor);
  // The settings object is shared, so start has to load the defaults over whatever an earlier test
  // left in it.
  const DriveFailureSettings& settings = DriveFailureSettings::instance();
  EXPECT_EQ(settings.pauseMode.load(), 1);
  EXPECT_EQ(settings.slowDetectionEnabled.load(), 1);
  EXPECT_EQ(settings.slowDurationMs.load(), 3000);
  EXPECT_EQ(settings.suppressCount.load(), 3);
  // The node and its four properties now exist for the preferences view.
  fm_node* node = fm_node_find(kNode);
  ASSERT_NE(node, nullptr);
  for (const fm_prop_desc* desc : {FM_DESC_DRIVE_FAILURE_PAUSE, FM_DESC_SLOW_DETECTION_ENABLED,
                                   FM_DESC_SLOW_DURATION_MS, FM_DESC_SLOW_READ_SUPPRESS_COUNT})
    EXPECT_NE(fm_node_prop(node, desc), nullptr) << desc->key;
}

TEST_F(SlowReadMonitorTest, StoredValuesAreNormalised) {
  // Values out of range become the default, not the nearest limit: a pause mode of 5 gives 1, not
  // 2, and a duration of -5 gives 3000. Zero is a valid suppress count and is kept.
  const struct {
    const char* key;
    int64_t stored;
    int32_t expected;
  } cases[] = {
      {"drive_failure_pause", 0, 0},   {"drive_failure_pause", 2, 2},
      {"drive_failure_pause", 5, 1},   {"drive_failure_pause", -1, 1},
      {"slow_detection_enabled", 1, 1}, {"slow_detection_enabled", 0, 0},
      {"slow_duration_ms", 250, 250},  {"slow_duration_ms", -5, 3000},
      {"slow_read_suppress_count", 0, 0}, {"slow_read_suppress_count", -2, 3},
  };
  DriveFailureSettings& settings = DriveFailureSettings::instance();
  for (const auto& c : cases) {
    // Both stores are emptied so that a row sees its own key only. The value must be stored before
    // load, which reads it.
    fm_tree_clear();
    prefs_discard();
    prefs_set_int64(kNode, c.key, c.stored);
    settings.load();
    // A std::string makes the comparisons below test the characters and not the pointers.
    const std::string key = c.key;
    const int32_t value = key == "drive_failure_pause"      ? settings.pauseMode.load()
                          : key == "slow_detection_enabled" ? settings.slowDetectionEnabled.load()
                          : key == "slow_duration_ms"       ? settings.slowDurationMs.load()
                                                            : settings.suppressCount.load();
    EXPECT_EQ(value, c.expected) << c.key << "=" << c.stored;
  }
}

TEST_F(SlowReadMonitorTest, FirstSlowReadsOfADeviceAreOnlyLogged) {
  log_open((dir / "ScanEngineLog.txt").c_str());
  SlowReadMonitor monitor;
  start(monitor);
  // With the default count of 3, a device's fourth counted read is the first to be forwarded: 3000
  // ms at 4096 brings /dev/sdb to 3 and is held back, 3200 ms at 8192 brings it to 4 and passes.
  // Reads that are not counted are still logged.
  const struct {
    const char* path;
    int64_t offset;
    uint32_t ms;
    bool forwarded;
    uint32_t countAfter;
  } reports[] = {
      {"/dev/sdb", 0, 4000, false, 0},   // the first bytes, not slow enough to count
      {"/dev/sdb", 0, 6000, false, 1},   // really slow at offset 0 counts like any other
      {"/dev/sdb", 512, 4000, false, 2},
      {"/dev/sdc", 512, 3500, false, 1}, // another device counts on its own
      {"/dev/sdb", 4096, 3000, false, 3},
      {"/dev/sdb", 8192, 3200, true, 4},
      {"/dev/sdb", 9000, 3100, true, 5},
      {"/dev/sdb", 512, SlowReadMonitor::kFailedRead, true, 5},  // never counted
      {"/dev/sdd", 0, SlowReadMonitor::kFailedRead, true, 0},
  };
  std::vector<Report> expected;
  for (const auto& r : reports) {
    monitor.onRead(r.path, r.offset, r.ms);
    if (r.forwarded) expected.push_back({r.path, r.offset, r.ms});
    // Compared after every report, so a failure names the read that went wrong.
    EXPECT_EQ(forwarded, expected) << r.path << " @" << r.offset;
    EXPECT_EQ(monitor.count(r.path), r.countAfter) << r.path << " @" << r.offset;
  }
  // Closed first so that the file is complete when it is read back.
  log_close();
  const std::string log = testing_support::readFile(dir / "ScanEngineLog.txt");
  for (const char* line : {"[W] slow read for /dev/sdb offset=0 duration=4000\n",
                           "[W] slow read for /dev/sdc offset=512 duration=3500\n",
                           "[W] failed read for /dev/sdd offset=0\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  // A failed read is no slow read of 4294967295 ms.
  EXPECT_EQ(log.find("duration=4294967295"), std::string::npos) << log;
}

TEST_F(SlowReadMonitorTest, SuppressCountZeroForwardsEverySlowRead) {
  SlowReadMonitor monitor;
  start(monitor);
  set("slow_read_suppress_count", 0);
  // 5000 ms is the limit at offset 0, and it is inclusive: 4999 is dropped and 5000 passes.
  // Elsewhere the normal 3000 ms is enough.
  monitor.onRead("/dev/sdb", 0, 4999);  // still dropped at offset 0
  monitor.onRead("/dev/sdb", 0, 5000);
  monitor.onRead("/dev/sdb", 512, 3000);
  EXPECT_EQ(forwarded, (std::vector<Report>{{"/dev/sdb", 0, 5000}, {"/dev/sdb", 512, 3000}}));
  EXPECT_EQ(monitor.count("/dev/sdb"), 0u);

  // A changed count applies to the next report.
  set("slow_read_suppress_count", 1);
  // The count is still 0, as nothing was counted while suppression was off. This read raises it to
  // 1 and is held back, the next raises it to 2 and passes, so the total goes from 2 to 3 and not
  // to 4.
  monitor.onRead("/dev/sdb", 512, 3000);
  monitor.onRead("/dev/sdb", 512, 3000);
  EXPECT_EQ(forwarded.size(), 3u);
}

TEST_F(SlowReadMonitorTest, FailedReadsPassEvenWithDetectionOff) {
  SlowReadMonitor monitor;
  start(monitor);
  set("slow_detection_enabled", 0);
  set("slow_read_suppress_count", 0);
  // Suppression is off as well, so only the detection switch can be what holds back this
  // minute-long read.
  monitor.onRead("/dev/sdb", 512, 60000);
  EXPECT_TRUE(forwarded.empty());
  monitor.onRead("/dev/sdb", 512, SlowReadMonitor::kFailedRead);
  EXPECT_EQ(forwarded, (std::vector<Report>{{"/dev/sdb", 512, SlowReadMonitor::kFailedRead}}));
}

TEST_F(SlowReadMonitorTest, NoCallbackIsNoFault) {
  SlowReadMonitor monitor;
  monitor.start(nullptr);
  monitor.onRead("/dev/sdb", 512, SlowReadMonitor::kFailedRead);
  monitor.onRead(nullptr, 512, 9000);
  // The fourth read exceeds the default count of 3 and so gets as far as forwarding, where there
  // is no callback to call. Counting works without one.
  for (int i = 0; i < 4; ++i) monitor.onRead("/dev/sdb", 512, 9000);
  EXPECT_EQ(monitor.count("/dev/sdb"), 4u);
}

// Reads 512 bytes at offset 4096 of a file, the raw read delayed by delayMs.
void delayedRead(const std::string& path, int delayMs) {
  FileRecord* file = file_open(path.c_str(), "rb", FILE_KIND_FD);
  ASSERT_NE(file, nullptr);
  char buffer[512];
  xpread_inject_delays(1, delayMs);
  // Not an ASSERT, because leaving here would skip the lines that switch the delay off and free
  // the file.
  EXPECT_EQ(file_pread(file, buffer, sizeof buffer, 4096), 512);
  xpread_inject_delays(0, 0);
  file_free(&file);
}

TEST_F(SlowReadMonitorTest, ThresholdFollowsTheSettingsAndReadsReachTheMonitor) {
  const std::string path = (dir / "device.bin").string();
  testing_support::writeFile(path, std::string(8192, 'x'));
  {
    SlowReadMonitor monitor;
    start(monitor);
    set("slow_read_suppress_count", 0);
    set("slow_duration_ms", 40);
    // An 80 ms delay against a 40 ms limit leaves room for timer inaccuracy. The reported time is
    // measured, so it is only checked against a lower bound.
    delayedRead(path, 80);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].path, path);
    EXPECT_EQ(forwarded[0].offset, 4096);
    EXPECT_GE(forwarded[0].ms, 40u);

    // Far above the injected delay: the file layer no longer reports the read.
    set("slow_duration_ms", 600000);
    delayedRead(path, 80);
    EXPECT_EQ(forwarded.size(), 1u);
    set("slow_duration_ms", 40);
  }
  // A destroyed monitor is no longer called (the read would reach freed memory).
  delayedRead(path, 80);
  // The limit was put back to 40 ms before the monitor went out of scope, so an unchanged count
  // shows that its destruction ended the reports, not the ten-minute limit.
  EXPECT_EQ(forwarded.size(), 1u);
}

} // namespace
