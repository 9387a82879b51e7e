// Scans saved by an earlier run of the application, as a person meets them after a restart:
// the first run (a process of its own) scans a floppy disk image served slowly through the
// project's FUSE program and is ended while a second, deep scan runs; the next run finds the
// image again for its scan (the results page names it, and its files can be recovered), and
// the advanced window lists the interrupted scan without a duration it cannot know. Both
// windows are photographed into the build folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QLabel>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/engine/scan_driver.h"
#include "qt/expert/expert_window.h"
#include "qt/guided/results_page.h"
#include "qt/models/node_tree_model.h"
#include "qt/models/scan_tree_model.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/guided/guided_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace guided_testing;
using testing_support::FaultyFuse;
using testing_support::TempDir;

constexpr const char* kHomeVariable = "TESSARIL_FIRST_RUN_HOME";
constexpr const char* kSourceVariable = "TESSARIL_FIRST_RUN_SOURCE";

// The first run of the application, started by the test below in a process of its own: a
// quick scan of the image, then a deep scan during which the process ends as a power cut
// would end it, with nothing closed or saved.
TEST(GuidedSavedScansFirstRun, ScansTheImageAndEndsWhileADeepScanRuns) {
  const char* home = std::getenv(kHomeVariable);
  const char* source = std::getenv(kSourceVariable);
  if (!home || !source) GTEST_SKIP() << "the first run of GuidedSavedScans, started by it";
  engine_testing::EngineHandle run(false, home);
  ASSERT_TRUE(run.engine);
  ASSERT_TRUE(run.engine->AddDiskImage(norvale::u8string(source)));
  const std::shared_ptr<TL::Disk> disk = run.reloadAndFind(source);
  ASSERT_TRUE(disk);
  ASSERT_EQ(run.run([&] { run.engine->beginQuickScan(*disk); }, "ScanEnd"), 0);
  scan_request_pause();  // held at its first read, once it is saved as running
  run.engine->beginDeepScan(*disk);
  ASSERT_TRUE(shell_testing::waitUntil([] { return scan_pause_state() == kScanPausePaused; }, 300000));
  std::fflush(nullptr);
  ::_exit(0);
}

std::string thisProgram() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

TEST(GuidedSavedScans, AScanOfADiskImageFindsItAgainAfterARestartAndAnInterruptedScanShowsNoDuration) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/floppy-dc42.image.gz", dir.path(), "floppy.image");
  REQUIRE_FIXTURE(!image.empty(), "images/floppy-dc42.image.gz");
  const std::string before = testing_support::sha256OfFile(image);
  FaultyFuse fuse(dir, image, {"--slow", "0:65536:100"});
  ASSERT_TRUE(fuse.ready());
  const fs::path home = dir / "home";

  // The first run, before this process starts any thread of its own.
  std::string out;
  const int rc = testing_support::runCommand(std::string("env ") + kHomeVariable + "='" + home.string() + "' " +
                                                 kSourceVariable + "='" + fuse.file() + "' '" + thisProgram() +
                                                 "' --gtest_filter=GuidedSavedScansFirstRun.* 2>&1",
                                             &out);
  ASSERT_EQ(rc, 0) << out;

  // The next run, in the same folders.
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  shell_testing::settingsIn((dir / "config").string());
  setModalHook([](QDialog& dialog) {
    if (qobject_cast<QMessageBox*>(&dialog)) return int(QMessageBox::Ok);
    return int(QDialog::Rejected);
  });
  QuietAnalytics analytics;
  {
    static int argc = 1;
    static char name[] = "tessaril";
    static char* argv[] = {name, nullptr};
    AppController app(argc, argv);
    nameApplication(app);
    setAppAnalyticsClient(&analytics);
    std::string error;
    std::shared_ptr<TL::Engine> engine = attachEngine(app, home, &error);
    ASSERT_TRUE(engine) << error;
    ASSERT_EQ(engine->CopyScans().size(), 2u);
    installGuidedWindow();
    AssistedMainWindow* window = openGuidedWindow(app);
    ASSERT_TRUE(onPage(window, AssistedMainWindow::kWelcome, 120000));
    ASSERT_TRUE(idle(engine));

    // The scan's image is listed again and the scan is whole: its results name the image,
    // and marked files can be recovered.
    auto* welcome = static_cast<WelcomePage*>(window->page(AssistedMainWindow::kWelcome));
    ASSERT_TRUE(welcome->button(WelcomePage::kBrowse)->isEnabled());
    QTest::mouseClick(welcome->button(WelcomePage::kBrowse), Qt::LeftButton);
    ASSERT_TRUE(onPage(window, AssistedMainWindow::kResults, 1000));
    auto* results = static_cast<ScanResultsPage*>(window->page(AssistedMainWindow::kResults));
    ASSERT_NE(results->scan(), nullptr);
    EXPECT_EQ(results->scan()->scanType(), 1);
    EXPECT_EQ(results->scan()->mediaStateString(), "Ready");
    EXPECT_FALSE(window->titleLabel()->text().contains(QStringLiteral("disconnected")))
        << window->titleLabel()->text().toStdString();
    ASSERT_NE(results->mediaItem(), nullptr);
    EXPECT_EQ(results->mediaItem()->filePathText(), QString::fromStdString(fuse.file()));
    EXPECT_TRUE(results->treeView()->isEnabled());
    NodeTreeModel* files = results->model();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return files->rowCount() >= 1; }, 60000));
    ASSERT_NO_FATAL_FAILURE(markTopRow(window, engine, [](uint64_t marked) { return marked > 0; }));
    EXPECT_TRUE(window->nextButton()->isEnabled()) << "Recover...";
    results->treeView()->expandToDepth(1);
    shoot(window, "guided_saved_scan_after_restart.png");

    // The advanced window's list of scans: the finished scan with how long it ran, the
    // interrupted one without a duration.
    auto* expert = new ExpertWindow(&app, engine);
    app.adoptMainWindow(expert, true);
    expert->resize(1100, 700);
    expert->show();
    expert->start();
    QAbstractItemView* scans = expert->scansView();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return scans->model()->rowCount() == 2; }, 60000));
    ASSERT_TRUE(idle(engine));
    auto* delegate = qobject_cast<ScansItemDelegate*>(scans->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    int interrupted = 0;
    for (int r = 0; r < scans->model()->rowCount(); ++r) {
      const ScanTreeNode* node = ScanTreeModel::scanNodeOf(scans->model()->index(r, 0));
      ASSERT_NE(node, nullptr);
      const QString line = delegate->layout(node, scans->visualRect(scans->model()->index(r, 0)), scans->fontMetrics()).typeLine;
      if (node->scan()->isInterrupted()) {
        ++interrupted;
        EXPECT_EQ(line, QStringLiteral("Deep Scan"));
      } else {
        EXPECT_TRUE(line.startsWith(QStringLiteral("Quick Scan ("))) << line.toStdString();
      }
    }
    EXPECT_EQ(interrupted, 1);
    shoot(expert, "expert_interrupted_scan.png");
    engine.reset();
  }
  setModalHook(nullptr);
  setAppAnalyticsClient(nullptr);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
