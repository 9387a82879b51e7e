/*
 * Tests how scan progress is shown: the fraction bar, the elapsed time, the stall spinner, the
 * paused state and the progress dialog's buttons. Most tests drive a ProgressManager by hand,
 * setting the fake engine's progress, moving the two fake clocks and calling update() where a
 * running program would wait for the next poll. The clocks go in before polling starts, so every
 * time difference comes from the test. The last test instead runs a real engine over a sparse
 * image and compares the widgets with each other at each progress signal.
 */
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <cstdlib>

#include "backend/engine/scan_driver.h"
#include "qt/shell/media_list.h"
#include "qt/shell/progress_display.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

using shell_testing::FakeEngine;

// The dialogs open on an X display of their own when the machine has Xvfb.
class OnAnXDisplay : public testing::Environment {
public:
  // Runs before the first test, and so before the tests' first call of shell_testing::app(),
  // because Qt picks its display when the application object is made.
  void SetUp() override { display_.useForQt(); }

private:
  shell_testing::XDisplay display_;
};
// Registered during static initialization, ahead of RUN_ALL_TESTS. GoogleTest owns and deletes
// both environments, sets them up in the order they are added and tears them down in reverse, so
// the display is set up first and torn down last.
const auto* const kDisplay = testing::AddGlobalTestEnvironment(new OnAnXDisplay);
const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// Two separate times in seconds, so that a test can move one and hold the other: the elapsed time
// follows monotonic, while the stall spinner follows wall.
struct Clocks {
  double monotonic = 1000.0;
  int64_t wall = 1'700'000'000;
};

class ProgressTest : public ::testing::Test {
protected:
  void SetUp() override { shell_testing::app(); }
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  Clocks clocks;
  // The lambdas read the fields at every call, so a test advances time just by changing clocks.
  // They hold the fixture's pointer, which is fine for managers that are locals of a test body, as
  // those are gone before the fixture.
  void useClocks(ProgressManager& manager) {
    manager.setClocks([this] { return clocks.monotonic; }, [this] { return clocks.wall; });
  }
};

TEST_F(ProgressTest, BarsFollowTheFractionAndANegativeOneIsBusy) {
  QProgressBar bar;
  bar.resize(200, 20);
  // A range of 0 to 0 is how Qt is told to draw a busy bar, with no position.
  setProgressBarFraction(&bar, -1.0);
  EXPECT_EQ(bar.minimum(), 0);
  EXPECT_EQ(bar.maximum(), 0);
  // The range follows the width: 200 pixels give 400 steps, and a quarter of them is 100. It also
  // has to replace the busy range left by the call before.
  setProgressBarFraction(&bar, 0.25);
  EXPECT_EQ(bar.maximum(), 400);  // half-pixel steps
  EXPECT_EQ(bar.value(), 100);
  setProgressBarFraction(&bar, 1.0);
  EXPECT_EQ(bar.value(), 400);
}

TEST_F(ProgressTest, ASummaryStandingStillForMoreThanTenSecondsShowsOneSpinner) {
  QWidget host;
  auto* layout = new QHBoxLayout(&host);
  auto* status = new QLabel(QStringLiteral("Scanning"));
  layout->addWidget(status);
  QProgressBar summary;
  summary.resize(100, 10);
  ProgressManager manager(engine);
  useClocks(manager);
  manager.setSummaryWidgets(&summary, status, layout, nullptr, nullptr);

  engine->setProgress(0.5, "Reading");
  manager.start();
  EXPECT_EQ(status->text(), QStringLiteral("Reading"));
  // The bar is 100 pixels wide, so its range is 200 and 0.5 stands at 100.
  EXPECT_EQ(summary.value(), 100);
  clocks.wall += 10;  // exactly ten seconds: not yet
  manager.update();
  EXPECT_EQ(manager.spinner(), nullptr);
  // Now 11 seconds without a change, past the limit of ten. Only the wall clock has moved, so the
  // spinner cannot depend on the monotonic one.
  clocks.wall += 1;
  manager.update();
  QWidget* spinner = manager.spinner();
  ASSERT_NE(spinner, nullptr);
  // Index 0 is the status label; the spinner goes right behind it.
  EXPECT_EQ(layout->indexOf(spinner), 1);
  clocks.wall += 5;
  manager.update();
  EXPECT_EQ(manager.spinner(), spinner);  // still the one spinner
  EXPECT_EQ(layout->count(), 2);

  // Any movement ends the stall, even one step of a hundredth: the spinner leaves the layout again
  // and the bar goes to 0.51 of 200, which is 102.
  engine->setProgress(0.51);
  manager.update();
  EXPECT_EQ(manager.spinner(), nullptr);
  EXPECT_EQ(layout->count(), 1);
  EXPECT_EQ(summary.value(), 102);

  clocks.wall -= 100;  // a clock that went back shows nothing
  manager.update();
  EXPECT_EQ(manager.spinner(), nullptr);
  manager.stop();
  EXPECT_FALSE(manager.isRunning());
}

TEST_F(ProgressTest, ElapsedTimeIsRoundedToWholeSeconds) {
  ProgressManager manager(engine);
  useClocks(manager);
  manager.start();
  const double start = clocks.monotonic;
  // Rounding is to the nearest second, so 59.4 stays 0:59 and 59.6 becomes 1:00. Hours appear only
  // once there are some: 3661 is 1:01:01. The text is worked out from the clock at each call,
  // without an update() in between.
  const std::pair<double, const char*> cases[] = {
      {0, "0:00"}, {59.4, "0:59"}, {59.6, "1:00"}, {61, "1:01"}, {3599.4, "59:59"}, {3661, "1:01:01"},
      {36000, "10:00:00"}};
  for (const auto& [seconds, text] : cases) {
    clocks.monotonic = start + seconds;
    EXPECT_EQ(manager.elapsedText().toStdString(), text) << seconds;
  }
}

// A deep scan held paused: the status says so, and after which read when the pause came with
// a reason, above where the scan stands; Resume Scan stands beside it and lets the scan go on;
// the elapsed time stands still and no stall spinner shows, however long the pause.
TEST_F(ProgressTest, APausedScanSaysWhyOffersResumeAndItsElapsedTimeStandsStill) {
  QWidget host;
  auto* layout = new QHBoxLayout(&host);
  auto* status = new QLabel;
  layout->addWidget(status);
  QProgressBar summary;
  summary.resize(100, 10);
  int state = kScanPauseScanning, resumes = 0;
  // The control is shared with the manager, so it is copied first and its functions are replaced
  // by ones that work on this test's state and resumes.
  ScanPause& pause = ScanPause::control();
  const ScanPause engineOwn = pause;
  pause = {[&] { return state; }, [&] { state = kScanPausePaused; }, [&] { ++resumes; state = kScanPauseScanning; },
           QString()};
  ProgressManager manager(engine);
  useClocks(manager);
  manager.setSummaryWidgets(&summary, status, layout, nullptr, nullptr);
  engine->setProgress(0.25, "Scanned block 41,088 of 163,840 (phase 1 of 3).");
  manager.start();
  clocks.monotonic += 30;
  manager.update();
  EXPECT_EQ(manager.elapsedText(), QStringLiteral("0:30"));
  EXPECT_EQ(manager.resumeButton(), nullptr);

  pause.reason = QStringLiteral("a read error near offset 21,037,056 of disk.img");
  pause.request();
  manager.update();
  EXPECT_EQ(status->text(), QStringLiteral("Scan paused after a read error near offset 21,037,056 of disk.img.\n"
                                           "Scanned block 41,088 of 163,840 (phase 1 of 3)."));
  QPushButton* resume = manager.resumeButton();
  ASSERT_NE(resume, nullptr);
  EXPECT_EQ(resume->text(), QStringLiteral("Resume Scan"));
  EXPECT_EQ(layout->indexOf(resume), 1);
  // Three minutes pass on both clocks. Counted as running time they would give 3:30, and the wall
  // clock alone is far past the ten seconds that bring the spinner.
  for (int i = 0; i < 3; ++i) {
    clocks.monotonic += 60;
    clocks.wall += 60;
    manager.update();
  }
  EXPECT_EQ(manager.elapsedText(), QStringLiteral("0:30"));
  EXPECT_EQ(manager.spinner(), nullptr);
  host.grab().save(QStringLiteral("progress_paused_summary.png"));

  resume->click();
  EXPECT_EQ(resumes, 1);
  // The replaced resume function leaves the reason alone, so it is the button's handler that
  // clears it; otherwise the next pause would show an old reason.
  EXPECT_TRUE(pause.reason.isEmpty());
  // This update comes before the clock moves, so that the 5 seconds after it count as running: 30
  // + 5 gives 0:35, with the 180 paused seconds left out.
  manager.update();  // the next poll, 100 ms later at most, sees the scan going on
  EXPECT_EQ(manager.resumeButton(), nullptr);
  clocks.monotonic += 5;
  manager.update();
  EXPECT_EQ(status->text(), QStringLiteral("Scanned block 41,088 of 163,840 (phase 1 of 3)."));
  EXPECT_EQ(manager.elapsedText(), QStringLiteral("0:35"));
  EXPECT_EQ(layout->count(), 1);

  // A pause a person asked for gives no reason.
  pause.request();
  manager.update();
  EXPECT_TRUE(status->text().startsWith(QStringLiteral("Scan paused.\n")));
  // The state is still paused here, so it is stop() itself that takes the button away.
  manager.stop();
  EXPECT_EQ(manager.resumeButton(), nullptr);
  // The replaced functions refer to locals of this test, so the shared control gets its former
  // ones back before those locals go.
  pause = engineOwn;
}

TEST_F(ProgressTest, EscapeAndCancelRequestACancelAndTheDialogStaysUntilTheEnd) {
  QWidget parent;
  parent.resize(1200, 600);
  ProgressDialog dialog(&parent, engine);
  // Half of the parent's 1200.
  EXPECT_EQ(dialog.width(), 600);
  useClocks(dialog.manager());
  dialog.setTitle(QStringLiteral("Quick Scan"));
  engine->setProgress(-1.0, "Preparing");
  engine->canEndEarly = true;
  parent.show();
  dialog.open();
  ASSERT_TRUE(dialog.isVisible());
  auto* summary = dialog.findChild<QProgressBar*>(QStringLiteral("summaryProgressBar"));
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->maximum(), 0);  // busy
  EXPECT_TRUE(dialog.findChild<QPushButton*>(QStringLiteral("endEarlyButton"))->isEnabled());
  clocks.monotonic += 65;
  dialog.manager().update();
  EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("elapsedTimeLabel"))->text(),
            QStringLiteral("Elapsed time: 1:05"));

  // Escape would normally reject and hide a QDialog. Here it only asks the engine to cancel, and
  // the dialog waits for stopAndClose().
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_EQ(engine->cancels.load(), 1);
  EXPECT_TRUE(dialog.isVisible());
  QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
  // A second request is passed on too; the first does not block it.
  EXPECT_EQ(engine->cancels.load(), 2);
  QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("endEarlyButton")), Qt::LeftButton);
  EXPECT_EQ(engine->endEarlies.load(), 1);

  // A new event starts out accepted, so finding it not accepted shows that the dialog refused it.
  // Sending it directly keeps the event at hand for that check.
  QCloseEvent close;  // the title bar's close while polling
  QApplication::sendEvent(&dialog, &close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_TRUE(dialog.isVisible());

  const char* build = std::getenv("TESSARIL_BUILD_DIR");
  dialog.grab().save(QString::fromUtf8(build ? build : ".") + QStringLiteral("/progress_dialog.png"));

  dialog.stopAndClose();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(dialog.manager().isRunning());
  // Closing also resets the widgets, so a later opening would not begin with the last scan's bar
  // and text.
  EXPECT_EQ(summary->value(), 0);
  EXPECT_TRUE(dialog.findChild<QLabel*>(QStringLiteral("statusLabel"))->text().isEmpty());
}

// A deep scan of a 1 GiB sparse image (a small FAT volume at its start, the rest never
// written) runs in three phases. At every update the upper bar shows what the text above it
// counts ("Scanned block 573,440 of 2,097,152 (phase 1 of 3)" under a bar 27 % long; under a
// text that counts only its phase, the scan's progress within that phase's share), and the
// image's size in the lower text reads as the media list gives it.
TEST(ProgressOverTheEngine, TheSummaryBarAgreesWithItsTextAtEveryUpdateOfADeepScan) {
  shell_testing::app();
  engine_testing::EngineHandle h;
  ASSERT_TRUE(h.engine);
  const std::filesystem::path image = h.dir / "sparse.img";
  const std::string make = "truncate -s 1G '" + image.string() + "' && mkfs.fat -F 32 -n SPARSE '" + image.string() +
                           "' >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // Compared with the hash taken after the scan, to show that scanning left the image's bytes
  // unchanged.
  const std::string before = testing_support::sha256OfFile(image);
  std::shared_ptr<TL::Disk> disk = h.addFile(image);
  ASSERT_TRUE(disk);
  const QString size = MediaItem({disk}).sizeText();
  // Decimal units: 1 GiB is 1,073,741,824 bytes, which rounds to 1.1 GB.
  EXPECT_EQ(size, QStringLiteral("1.1 GB"));

  ProgressDialog dialog(nullptr, h.engine);
  dialog.setTitle(QStringLiteral("Deep Scan"));
  auto* bar = dialog.findChild<QProgressBar*>(QStringLiteral("summaryProgressBar"));
  auto* status = dialog.findChild<QLabel*>(QStringLiteral("statusLabel"));
  auto* detail = dialog.findChild<QLabel*>(QStringLiteral("detailStatusLabel"));
  // The lookbehind keeps "phase 1 of 3" from being read as a count. "Scanned block 41,088 of
  // 163,840 (phase 1 of 3)." yields 41,088 and 163,840, while a text with only "(phase 2 of 3)"
  // yields nothing and is left to phaseOnly.
  const QRegularExpression counted(QStringLiteral("(?<!phase )([0-9][0-9,]*) of ([0-9][0-9,]*)"));
  const QRegularExpression phaseOnly(QStringLiteral("\\(phase ([0-9]+) of ([0-9]+)\\)"));
  const QRegularExpression scanned(QStringLiteral("^Scanned .+ of (.+)\\.$"));
  int compared = 0;
  QStringList disagreements;
  QStringList phases;
  QStringList otherSizes;
  // Queued: the slot reads the widgets after the poll has set them all.
  QObject::connect(
      &dialog.manager(), &ProgressManager::progressUpdate, &dialog,
      [&] {
        const QString text = status->text();
        const QRegularExpressionMatch count = counted.match(text);
        if (bar->maximum() > 0 && count.hasMatch()) {
          const double done = count.captured(1).remove(',').toDouble();
          const double total = count.captured(2).remove(',').toDouble();
          const double drawn = double(bar->value()) / bar->maximum();
          if (total > 0) {
            // One hundredth of slack covers the bar's whole steps. For 573,440 of 2,097,152 the
            // share is 0.273, so the bar may stand between about 0.263 and 0.283.
            if (std::abs(drawn - done / total) > 0.01)
              disagreements << QStringLiteral("%1 under a bar at %2 %").arg(text).arg(drawn * 100, 0, 'f', 1);
            if (++compared == 8) dialog.grab().save(QStringLiteral("progress_deep_scan_sparse_image.png"));
          }
          const int at = text.indexOf(QStringLiteral("(phase"));
          if (at >= 0 && !phases.contains(text.mid(at))) phases << text.mid(at);
        } else if (const QRegularExpressionMatch phase = phaseOnly.match(text); bar->maximum() > 0 && phase.hasMatch()) {
          const double n = phase.captured(1).toDouble();
          const double m = phase.captured(2).toDouble();
          const double drawn = double(bar->value()) / bar->maximum();
          // Each phase owns an equal share of the bar: phase 2 of 3 may lie from 1/3 to 2/3,
          // widened by the same hundredth at both ends.
          if (m > 0 && (drawn < (n - 1) / m - 0.01 || drawn > n / m + 0.01))
            disagreements << QStringLiteral("%1 under a bar at %2 %").arg(text).arg(drawn * 100, 0, 'f', 1);
        }
        const QRegularExpressionMatch total = scanned.match(detail->text());
        if (total.hasMatch() && total.captured(1) != size) otherSizes << detail->text();
      },
      Qt::QueuedConnection);

  // Taken before the scan begins, so that an end counted earlier is not mistaken for the end of
  // this scan.
  const size_t ends = h.countEnds();
  dialog.open();
  h.engine->beginDeepScan(disk->childCount() > 0 ? *disk->child(0) : *disk);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return h.countEnds() > ends; }, 280000));
  dialog.stopAndClose();

  // Without this the empty lists below would prove nothing, since they are also empty when no text
  // ever matched.
  EXPECT_GE(compared, 3);
  EXPECT_FALSE(phases.isEmpty());  // the texts named their phase
  EXPECT_TRUE(disagreements.isEmpty()) << disagreements.join('\n').toStdString();
  EXPECT_TRUE(otherSizes.isEmpty()) << otherSizes.join('\n').toStdString();
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
