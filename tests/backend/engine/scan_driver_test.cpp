#include "backend/engine/scan_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backend/file_modules/file_module.h"
#include "backend/scan_store/scan_context.h"
#include "common/error_list.h"
#include "common/progress.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using engine_testing::EngineHandle;
using testing_support::TempDir;

const auto* const kFreeListedMedia =
    testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

template <class Predicate>
bool waitUntil(Predicate done, int milliseconds = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A file module in the engine's own registry that every block reaches (no start filter):
// it counts the blocks the deep scan's matcher offers it, checks their positions, paces the
// scan so that a pause or an end-early request lands in the middle of it, and counts the
// end-of-scan calls.
std::atomic<int64_t> g_blocks{0};
std::atomic<int> g_finished{0};
std::atomic<int> g_sleepMicroseconds{0};

int countBlock(FilModule*, const uint8_t*, int length, int64_t position) {
  EXPECT_EQ(length, 512);
  EXPECT_EQ(position, g_blocks.load() * 512);
  ++g_blocks;
  if (const int pause = g_sleepMicroseconds.load())
    std::this_thread::sleep_for(std::chrono::microseconds(pause));
  return 0;
}

int countFinished(FilModule*) {
  ++g_finished;
  return 0;
}

// Registers the counter after the engine's modules (once per process).
void registerBlockCounter() {
  constexpr uint32_t kCode = fm_code("tcnt");
  if (fil_module_find(kCode)) return;
  auto* module = new FilModule();
  module->always_on = 1;
  module->match = countBlock;
  module->scan_finished = countFinished;
  fil_module_register(module, kCode);
}

class DeepScanTest : public testing::Test {
protected:
  void SetUp() override {
    engine_testing::registerTestFs();
    registerBlockCounter();
    g_blocks = 0;
    g_finished = 0;
    g_sleepMicroseconds = 200;
    engine_testing::writeTestImage(dir / "big.img", {}, 16 << 20);
    disk = h.addFile(dir / "big.img");
    ASSERT_TRUE(disk);
  }
  void TearDown() override {
    scan_resume();
    g_sleepMicroseconds = 0;
  }

  TempDir dir;
  EngineHandle h;
  std::shared_ptr<TL::Disk> disk;
  std::atomic<int64_t>& blocks = g_blocks;
  std::atomic<int>& finished = g_finished;
};

TEST_F(DeepScanTest, PauseHoldsBetweenBlocksAndCancelActsAfterResume) {
  const size_t ends = h.countEnds();
  h.engine->beginDeepScan(*disk);
  ASSERT_TRUE(waitUntil([&] { return blocks.load() > 10; }));
  EXPECT_TRUE(h.engine->CanCancel());
  EXPECT_TRUE(h.engine->CanEndEarly());
  EXPECT_EQ(h.engine->state(), 1);
  scan_request_pause();
  ASSERT_TRUE(waitUntil([] { return scan_pause_state() == kScanPausePaused; }));
  const int64_t held = blocks.load();
  h.engine->Cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(blocks.load(), held);
  EXPECT_EQ(scan_pause_state(), kScanPausePaused);
  scan_resume();
  ASSERT_TRUE(h.callbacks.waitForEnds(ends + 1));
  EXPECT_EQ(h.callbacks.lastStatus("ScanEnd"), -5);
  EXPECT_EQ(blocks.load(), held);  // the cancel is seen before the next block
  EXPECT_EQ(finished.load(), 0);
  EXPECT_EQ(scan_pause_state(), kScanPauseIdle);
  EXPECT_TRUE(h.engine->CopyScans().empty());
}

TEST_F(DeepScanTest, EndingEarlyRunsThePostProcessing) {
  const size_t ends = h.countEnds();
  h.engine->beginDeepScan(*disk);
  ASSERT_TRUE(waitUntil([&] { return blocks.load() > 10; }));
  EXPECT_FALSE(h.engine->EndEarly());
  ASSERT_TRUE(h.callbacks.waitForEnds(ends + 1));
  // Nothing was found: the scan reports -1 and leaves no scan behind.
  EXPECT_EQ(h.callbacks.lastStatus("ScanEnd"), -1);
  EXPECT_EQ(finished.load(), 1);
  EXPECT_LT(blocks.load(), (16 << 20) / 512);
  EXPECT_TRUE(h.engine->CopyScans().empty());
}

TEST_F(DeepScanTest, AWholeDeepScanReadsEveryBlock) {
  g_sleepMicroseconds = 0;
  EXPECT_EQ(h.run([&] { h.engine->beginDeepScan(*disk); }, "ScanEnd"), -1);
  EXPECT_EQ(blocks.load(), (16 << 20) / 512);
  EXPECT_EQ(finished.load(), 1);
}

TEST(ScanDriver, UnknownMediaAndNoWorkspace) {
  EXPECT_EQ(start_scan(-1, SCAN_TYPE_QUICK, nullptr, nullptr), -7);
}

// Whoever reads the error list at a scan's end reads that scan's: one refused before it runs
// hands on none of the losses and errors of the scan before it.
TEST(ScanDriver, AScanRefusedBeforeItRunsHandsOnNothingOfTheScanBefore) {
  error_list_note_loss("FAT: folder \"/V/DOCS\" could not be read");
  add_error(1);
  ASSERT_EQ(error_list_loss_total(), 1);
  EXPECT_EQ(start_scan(-1, SCAN_TYPE_QUICK, nullptr, nullptr), -7);
  EXPECT_TRUE(error_list_losses().empty());
  EXPECT_EQ(error_list_loss_total(), 0);
  EXPECT_EQ(n_errors(), 0);
}

}  // namespace
