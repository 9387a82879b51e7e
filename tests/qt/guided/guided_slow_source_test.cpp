// The guided window's road over sources that answer slowly, as a person meets it with a
// drive that takes 400 ms per read at its start and media-list reloads coming and going (the
// project's FUSE program serves the images; the test posts reloads as device events would):
// a deep scan starts before the reloads that wait, says what each phase does, and its files
// show on the results page once it ends, whatever reloads follow; the results page opens
// while a reload still reads a slow drive; a Cancel pressed while the scan still waits is
// not lost, and a cancelled scan ends without reading the drive again; End Early is offered
// only while the engine takes it, also after a search, and a deep scan replaces the earlier
// results only once it has results of its own; a recovery from a drive slow where its files
// lie shows only the bytes written, under a bar that fills once; Recover is off with the
// reason while the scan's image is gone, and the page follows the image when it is added
// again. Every step is photographed into the build folder.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/engine/scan_driver.h"
#include "backend/media/media_checksum.h"
#include "qt/dialogs/destination_folder.h"
#include "qt/dialogs/search_results_widget.h"
#include "qt/guided/results_page.h"
#include "qt/models/node_tree_model.h"
#include "qt/shell/progress_display.h"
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

// What the engine reported, in the order it reported it (recorded on the engine's threads),
// with the test's own marks between.
class EngineLog {
public:
  void add(const std::string& name, int status = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(name, status);
  }
  std::vector<std::pair<std::string, int>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // The events after the first one named `after`.
  std::vector<std::pair<std::string, int>> after(const std::string& name) {
    auto all = events();
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first == name; });
    return it == all.end() ? decltype(all){} : decltype(all)(it + 1, all.end());
  }
  // The status of the first event named `name` after the mark; 1 while there is none.
  int statusAfter(const std::string& mark, const std::string& name) {
    for (const auto& e : after(mark))
      if (e.first == name) return e.second;
    return 1;
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, int>> events_;
};

// One application, engine and guided window for the whole program, and two slow drives:
// a FAT32 volume whose first megabyte answers in 400 ms per read (the scans' drive), and a
// floppy disk image whose first 64 KiB do (a drive that comes and goes).
class SlowRoad : public testing::Test {
protected:
  static void SetUpTestSuite() {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) {
      unavailable_ = why;
      return;
    }
    dir_ = new TempDir;
    const fs::path fat32 = testing_support::gunzipFixture("images/fat32.img.gz", dir_->path(), "fat32.img");
    const fs::path floppy = testing_support::gunzipFixture("images/floppy-dc42.image.gz", dir_->path(), "floppy.image");
    if (fat32.empty() || floppy.empty()) {
      unavailable_ = "fixture images/fat32.img.gz or images/floppy-dc42.image.gz missing";
      return;
    }
    fat32Sum_ = testing_support::sha256OfFile(fat32);
    floppySum_ = testing_support::sha256OfFile(floppy);
    images_ = {fat32, floppy};
    scanned_ = new FaultyFuse(dir_->path() / "a", fat32, {"--slow", "0:1048576:400"});
    comesAndGoes_ = new FaultyFuse(dir_->path() / "c", floppy, {"--slow", "0:65536:400"});
    ASSERT_TRUE(scanned_->ready() && comesAndGoes_->ready());
    display_ = new shell_testing::XDisplay;
    ASSERT_TRUE(display_->useForQt()) << "Xvfb did not start";
    std::string error;
    app_ = newApplication(dir_->path(), &analytics_, &engine_, &error);
    ASSERT_TRUE(engine_) << error;
    // Recorded where the engine reports, so that the order is the engine's own.
    log_ = new EngineLog;
    QEngineCallbacks* callbacks = app_->callbacks();
    const auto record = [](const char* name) { return [name] { log_->add(name); }; };
    QObject::connect(callbacks, &QEngineCallbacks::engineMediaListWillReload, callbacks, record("ReloadWill"),
                     Qt::DirectConnection);
    QObject::connect(callbacks, &QEngineCallbacks::engineMediaListDidReload, callbacks, record("ReloadDid"),
                     Qt::DirectConnection);
    QObject::connect(callbacks, &QEngineCallbacks::engineMediaScanWillStart, callbacks, record("ScanWill"),
                     Qt::DirectConnection);
    QObject::connect(
        callbacks, &QEngineCallbacks::engineMediaScanDidFinish, callbacks,
        [](int status) { log_->add("ScanDid", status); }, Qt::DirectConnection);
    QObject::connect(callbacks, &QEngineCallbacks::engineTreeInfoWillLoad, callbacks, record("TreeInfoWill"),
                     Qt::DirectConnection);
    installGuidedWindow();
    window_ = openGuidedWindow(*app_);
    ASSERT_TRUE(onPage(window_, AssistedMainWindow::kWelcome, 60000));
    addImage(scanned_->file());
    addImage(comesAndGoes_->file());
  }
  static void TearDownTestSuite() {
    window_ = nullptr;  // the controller deletes its window
    deleteApplication(app_, engine_);  // shuts the engine down, which closes the drives' files
    delete display_;
    delete scanned_;
    delete comesAndGoes_;
    delete photos_;
    // The scans read the images only through the drives.
    if (!images_.empty()) {
      EXPECT_EQ(testing_support::sha256OfFile(images_[0]), fat32Sum_);
      EXPECT_EQ(testing_support::sha256OfFile(images_[1]), floppySum_);
    }
    delete log_;
    delete dir_;
  }
  void SetUp() override {
    if (!unavailable_.empty()) GTEST_SKIP() << unavailable_;
    ASSERT_TRUE(window_);
    boxes_.clear();
    setModalHook([this](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        boxes_ << box->text();
        return int(box->standardButtons() & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok);
      }
      return int(QDialog::Rejected);
    });
    ASSERT_TRUE(idle(engine_));
    ASSERT_TRUE(restartAtWelcome(window_));
    log_->clear();
  }
  void TearDown() override { scan_resume(); }

  // Adds a drive's file as the menu does and waits for the list to show it.
  static void addImage(const std::string& path) {
    const size_t before = app_->mediaList()->items().size();
    app_->addFileToScan(QString::fromStdString(path));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return app_->mediaList()->items().size() > before; }, 120000));
    ASSERT_TRUE(idle(engine_));
  }

  // From the welcome page to the scan page with the drive whose path holds `path` chosen and
  // the scan tile `type` picked.
  void toScanPage(const std::string& path, int type) {
    ASSERT_NO_FATAL_FAILURE(toScanPageWith(window_, QString::fromStdString(path)));
    clickTile(scanPage()->selector(), type);
    ASSERT_TRUE(window_->nextButton()->isEnabled());
  }

  // toScanPage with the quick scan's tile, then Start: done once the results page shows (the
  // slow drive may take minutes) and the engine is idle.
  void quickScanToResults(const std::string& path) {
    ASSERT_NO_FATAL_FAILURE(toScanPage(path, 1));
    QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
    ASSERT_TRUE(onPage(window_, AssistedMainWindow::kResults, 300000));
    ASSERT_TRUE(idle(engine_));
  }

  // A reload that reads a slow drive, running now: the drive that comes and goes is taken
  // away and served again (as a loop device is detached and attached), so the next reload
  // reads it anew.
  static void startASlowReload() {
    comesAndGoes_->stop();
    ASSERT_TRUE(comesAndGoes_->start());
    const size_t reads = comesAndGoes_->readCount();
    engine_->beginReloadMedia();
    ASSERT_TRUE(shell_testing::waitUntil(
        [&] { return engine_->state() == TL::kEngineReloading && comesAndGoes_->readCount() > reads; }, 60000));
  }

  static ScanPage* scanPage() { return static_cast<ScanPage*>(window_->page(AssistedMainWindow::kScan)); }
  static ProgressPage* progressPage() { return static_cast<ProgressPage*>(window_->page(AssistedMainWindow::kProgress)); }
  static ScanResultsPage* resultsPage() {
    return static_cast<ScanResultsPage*>(window_->page(AssistedMainWindow::kResults));
  }

  static std::string unavailable_;
  static TempDir* dir_;
  static std::vector<fs::path> images_;
  static std::string fat32Sum_;
  static std::string floppySum_;
  static FaultyFuse* scanned_;
  static FaultyFuse* comesAndGoes_;
  static FaultyFuse* photos_;  // made by the recovery's test
  static shell_testing::XDisplay* display_;
  static AppController* app_;
  static std::shared_ptr<TL::Engine> engine_;
  static AssistedMainWindow* window_;
  static QuietAnalytics analytics_;
  static EngineLog* log_;
  QStringList boxes_;
};

std::string SlowRoad::unavailable_;
TempDir* SlowRoad::dir_ = nullptr;
std::vector<fs::path> SlowRoad::images_;
std::string SlowRoad::fat32Sum_;
std::string SlowRoad::floppySum_;
FaultyFuse* SlowRoad::scanned_ = nullptr;
FaultyFuse* SlowRoad::comesAndGoes_ = nullptr;
FaultyFuse* SlowRoad::photos_ = nullptr;
shell_testing::XDisplay* SlowRoad::display_ = nullptr;
AppController* SlowRoad::app_ = nullptr;
std::shared_ptr<TL::Engine> SlowRoad::engine_;
AssistedMainWindow* SlowRoad::window_ = nullptr;
QuietAnalytics SlowRoad::analytics_;
EngineLog* SlowRoad::log_ = nullptr;

// The places the scans' drive is sampled for its checksum, past the first (which every scan
// reads anyway).
std::vector<long long> samplePlaces(long long size) {
  const long long step = (size - (kMediaChecksumSampleSize + 1)) / 7680 * 512;
  std::vector<long long> places;
  for (int k = 1; k < kMediaChecksumCount; ++k) places.push_back(k * step);
  return places;
}

TEST_F(SlowRoad, ADeepScanStartsBeforeWaitingReloadsSaysWhatEachPhaseDoesAndShowsItsFiles) {
  ASSERT_EQ(engine_->DeleteAllScans(), 0);  // nothing to replace: the scan is posted at once
  ASSERT_NO_FATAL_FAILURE(toScanPage("a/fuse/disk.img", 3));

  // A reload reads a slow drive, and device events ask for more: Start goes before them.
  ASSERT_NO_FATAL_FAILURE(startASlowReload());
  for (int i = 0; i < 3; ++i) engine_->beginReloadMedia();
  log_->add("Start");
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  ASSERT_EQ(window_->pageStack().back(), int(AssistedMainWindow::kProgress));

  // The summary line of every poll while the scan runs. (The connection goes with this
  // test's scope, like the counter it writes.)
  QStringList texts;
  auto scope = std::make_unique<QObject>();
  QObject::connect(&progressPage()->manager(), &ProgressManager::progressUpdate, scope.get(),
                   [&](const TL::ProgressInfo& info) {
                     if (engine_->state() == TL::kEngineScanning) texts << QString::fromStdString(info.summaryText);
                   });
  // Loop devices coming and going all along: a reload asked for every 150 ms.
  QTimer churn;
  QObject::connect(&churn, &QTimer::timeout, [] { engine_->beginReloadMedia(); });
  churn.start(150);

  // The first text the page shows is the first phase's.
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !progressPage()->summaryLabel()->text().isEmpty(); }, 120000));
  EXPECT_TRUE(progressPage()->summaryLabel()->text().startsWith(QStringLiteral("Looking for volumes")))
      << progressPage()->summaryLabel()->text().toStdString();
  shoot(window_, "guided_slow_first_phase.png");
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kResults, 300000))
      << "stack top " << window_->pageStack().back() << " boxes " << boxes_.join('|').toStdString();
  scope.reset();

  // Nothing but the slow reload already running came between Start and the scan.
  std::vector<std::string> started;
  for (const auto& e : log_->after("Start"))
    if (e.first.size() > 4 && e.first.compare(e.first.size() - 4, 4, "Will") == 0) started.push_back(e.first);
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front(), "ScanWill") << "a waiting reload went before the scan";
  EXPECT_EQ(log_->statusAfter("Start", "ScanDid"), 0);

  // Its files show while the reloads go on.
  NodeTreeModel* files = resultsPage()->model();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return files->rowCount() >= 1; }, 60000))
      << "the results page stayed empty";
  // A file of the volume, a few folders down at most (fetched as a view would).
  const auto holds = [&](auto&& self, const QModelIndex& at, int depth) -> bool {
    if (files->canFetchMore(at)) files->fetchMore(at);
    for (int r = 0; r < files->rowCount(at); ++r) {
      const QModelIndex child = files->index(r, 0, at);
      if (child.data().toString() == QStringLiteral("README.TXT")) return true;
      if (depth > 0 && self(self, child, depth - 1)) return true;
    }
    return false;
  };
  EXPECT_TRUE(shell_testing::waitUntil([&] { return holds(holds, QModelIndex(), 3); }, 60000));
  churn.stop();
  ASSERT_TRUE(idle(engine_));
  resultsPage()->treeView()->expandAll();
  shoot(window_, "guided_slow_results.png");

  // Every phase said what it did, from the first text on.
  ASSERT_FALSE(texts.isEmpty());
  int first = 0;
  while (first < texts.size() && texts[first].isEmpty()) ++first;
  ASSERT_LT(first, texts.size());
  for (int i = first; i < texts.size(); ++i) EXPECT_FALSE(texts[i].isEmpty()) << "poll " << i;
  for (const char* phase : {"Looking for volumes (phase 1 of 3).", "(phase 2 of 3).",
                            "Building the list of found files (phase 3 of 3)."})
    EXPECT_TRUE(texts.filter(QString::fromLatin1(phase)).size() > 0) << phase;
}

TEST_F(SlowRoad, TheResultsPageOpensWhileAReloadReadsASlowDrive) {
  // A scan to show (the quick scan of the slow volume).
  ASSERT_NO_FATAL_FAILURE(quickScanToResults("a/fuse/disk.img"));
  window_->back();
  window_->back();
  window_->back();
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kWelcome, 1000));

  // "View Previous Scan Results" while a reload reads a slow drive: the page is there before
  // the reload ends, and its files follow.
  ASSERT_NO_FATAL_FAILURE(startASlowReload());
  auto* welcome = static_cast<WelcomePage*>(window_->page(AssistedMainWindow::kWelcome));
  ASSERT_TRUE(welcome->button(WelcomePage::kBrowse)->isEnabled());
  QTest::mouseClick(welcome->button(WelcomePage::kBrowse), Qt::LeftButton);
  EXPECT_EQ(engine_->state(), TL::kEngineReloading) << "the window waited for the reload";
  EXPECT_EQ(window_->currentPage(), window_->page(AssistedMainWindow::kResults));
  ASSERT_NE(resultsPage()->scan(), nullptr);
  shoot(window_, "guided_slow_results_during_reload.png");
  ASSERT_TRUE(shell_testing::waitUntil([&] { return resultsPage()->model()->rowCount() >= 1; }, 60000));
  ASSERT_TRUE(idle(engine_));
}

TEST_F(SlowRoad, ACancelIsNotLostBehindAReloadAndACancelledScanDoesNotReadTheDriveAgain) {
  // Cancel pressed while the scan still waits behind a reload reading a slow drive. (With no
  // earlier scan to replace, whose deletion would wait for that reload, the scan is posted
  // at once.)
  ASSERT_EQ(engine_->DeleteAllScans(), 0);
  ASSERT_NO_FATAL_FAILURE(toScanPage("a/fuse/disk.img", 3));
  ASSERT_NO_FATAL_FAILURE(startASlowReload());
  log_->add("Start");
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  ASSERT_EQ(window_->pageStack().back(), int(AssistedMainWindow::kProgress));
  ASSERT_EQ(engine_->state(), TL::kEngineReloading);
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  EXPECT_FALSE(window_->nextButton()->isEnabled());
  shoot(window_, "guided_slow_cancel_waiting.png");
  ASSERT_TRUE(shell_testing::waitUntil([&] { return log_->statusAfter("Start", "ScanDid") != 1; }, 300000));
  EXPECT_EQ(log_->statusAfter("Start", "ScanDid"), -5) << "the cancel was lost";
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kScan, 60000)) << "one step back after a cancelled scan";
  ASSERT_TRUE(idle(engine_));

  // Cancel during the matching: the scan ends without sampling the drive again.
  clickTile(scanPage()->selector(), 3);
  log_->add("Again");
  scan_request_pause();
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(shell_testing::waitUntil(
      [&] { return engine_->state() == TL::kEngineScanning && scan_pause_state() == kScanPausePaused; }, 300000));
  const size_t before = scanned_->readCount();
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  shoot(window_, "guided_slow_cancel.png");
  scan_resume();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return log_->statusAfter("Again", "ScanDid") != 1; }, 300000));
  EXPECT_EQ(log_->statusAfter("Again", "ScanDid"), -5);
  const auto places = samplePlaces(static_cast<long long>(fs::file_size(images_[0])));
  const auto reads = scanned_->reads();
  for (size_t i = before; i < reads.size(); ++i)
    EXPECT_EQ(std::count(places.begin(), places.end(), reads[i].first), 0)
        << "the cancelled scan read the drive again at " << reads[i].first;
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kScan, 60000));
  ASSERT_TRUE(idle(engine_));
}

TEST_F(SlowRoad, EndEarlyIsOfferedOnlyWhileTheEngineTakesIt) {
  ASSERT_NO_FATAL_FAILURE(toScanPage("a/fuse/disk.img", 3));
  log_->add("Start");
  scan_request_pause();  // holds the matching at its first read
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  QPushButton* endEarly = window_->auxButton();
  EXPECT_TRUE(endEarly->isVisible());
  EXPECT_EQ(endEarly->text(), QStringLiteral("End Early"));

  // Before the matching (a few seconds of volume search on this drive) the engine refuses
  // it: after a few polls the button is off, and a press does nothing.
  ASSERT_TRUE(shell_testing::waitUntil([&] { return engine_->state() == TL::kEngineScanning; }, 120000));
  QTest::qWait(300);
  ASSERT_FALSE(engine_->CanEndEarly());
  EXPECT_FALSE(endEarly->isEnabled()) << "offered while the engine refuses it";
  shoot(window_, "guided_slow_end_early_off.png");
  QTest::mouseClick(endEarly, Qt::LeftButton);

  // In the matching it is offered and taken: the scan ends early with what it found.
  ASSERT_TRUE(shell_testing::waitUntil([&] { return endEarly->isEnabled(); }, 300000));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return scan_pause_state() == kScanPausePaused; }, 300000));
  EXPECT_TRUE(endEarly->isEnabled());
  shoot(window_, "guided_slow_end_early_on.png");
  QTest::mouseClick(endEarly, Qt::LeftButton);
  EXPECT_FALSE(endEarly->isEnabled());
  scan_resume();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return log_->statusAfter("Start", "ScanDid") != 1; }, 300000));
  EXPECT_EQ(log_->statusAfter("Start", "ScanDid"), 0);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return window_->pageStack().back() != int(AssistedMainWindow::kProgress); },
                                       60000));
  ASSERT_TRUE(idle(engine_));
}

// A deep scan after a search of the earlier results: the search allowed End Early for
// itself, and the scan offered it while it still looked for volumes, where a press ended it
// before its first block with nothing found; and the earlier results were gone as soon as it
// started. Now End Early is off until the block scan, a press there ends the scan with what
// it found, and the earlier results stay until the new scan has results of its own.
TEST_F(SlowRoad, ADeepScanAfterASearchOffersEndEarlyOnlyInItsBlockScanAndReplacesTheEarlierResultsOnceItHasItsOwn) {
  // The earlier results, a quick scan of the slow volume, and a search of them.
  ASSERT_NO_FATAL_FAILURE(quickScanToResults("a/fuse/disk.img"));
  const std::shared_ptr<TL::Scan> earlier = resultsPage()->scan();
  ASSERT_TRUE(earlier && guided_scans::isGuided(*earlier));
  const auto earlierListed = [&] {
    const auto scans = engine_->CopyScans();
    return std::any_of(scans.begin(), scans.end(), [&](const auto& scan) { return guided_scans::sameScan(*scan, *earlier); });
  };
  const auto searchOptions = windowPorts().searchOptions;
  windowPorts().searchOptions = [](QWidget*) { return std::make_unique<TxtSearchOptions>(); };
  QTest::mouseClick(window_->searchButton(), Qt::LeftButton);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return resultsPage()->searchResults() != nullptr; }, 120000));
  ASSERT_TRUE(idle(engine_));
  windowPorts().searchOptions = searchOptions;

  // Back closes the search's results, then goes to the scan page: a deep scan, after the
  // question, held at its first read once its block scan starts.
  QTest::mouseClick(window_->backButton(), Qt::LeftButton);
  EXPECT_EQ(resultsPage()->searchResults(), nullptr);
  QTest::mouseClick(window_->backButton(), Qt::LeftButton);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kScan, 1000));
  clickTile(scanPage()->selector(), 3);
  // Every poll of the page while the scan runs: its text, End Early, the earlier results.
  struct Poll {
    QString summary;
    bool endEarly;
    bool earlier;
  };
  std::vector<Poll> polls;
  auto scope = std::make_unique<QObject>();
  QObject::connect(
      &progressPage()->manager(), &ProgressManager::progressUpdate, scope.get(),
      [&] {
        if (engine_->state() == TL::kEngineScanning)
          polls.push_back({progressPage()->summaryLabel()->text(), window_->auxButton()->isEnabled(), earlierListed()});
      },
      Qt::QueuedConnection);  // the page has set its widgets by then
  log_->add("Start");
  boxes_.clear();
  scan_request_pause();
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  EXPECT_EQ(boxes_, QStringList{QStringLiteral("Replace the results of your previous scan?")});
  ASSERT_EQ(window_->pageStack().back(), int(AssistedMainWindow::kProgress));
  ASSERT_TRUE(shell_testing::waitUntil(
      [&] { return polls.size() >= 3 && polls.back().summary.startsWith(QStringLiteral("Looking for volumes")); }, 120000));
  EXPECT_FALSE(window_->auxButton()->isEnabled()) << "End Early offered while the scan looks for volumes";
  shoot(window_, "guided_slow_end_early_after_search.png");

  // In the block scan End Early is offered; pressed, the scan ends with what it found.
  ASSERT_TRUE(shell_testing::waitUntil(
      [&] { return scan_pause_state() == kScanPausePaused && window_->auxButton()->isEnabled(); }, 300000));
  QTest::mouseClick(window_->auxButton(), Qt::LeftButton);
  scan_resume();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return log_->statusAfter("Start", "ScanDid") != 1; }, 300000));
  EXPECT_EQ(log_->statusAfter("Start", "ScanDid"), 0);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kResults, 120000))
      << "stack top " << window_->pageStack().back() << " boxes " << boxes_.join('|').toStdString();
  ASSERT_TRUE(idle(engine_));
  scope.reset();

  ASSERT_FALSE(polls.empty());
  bool offered = false;
  for (const Poll& poll : polls) {
    if (poll.endEarly) {
      offered = true;
      EXPECT_TRUE(poll.summary.startsWith(QStringLiteral("Scanned block"))) << "End Early offered under \""
                                                                           << poll.summary.toStdString() << "\"";
    }
    EXPECT_TRUE(poll.earlier) << "the earlier results were gone under \"" << poll.summary.toStdString() << "\"";
  }
  EXPECT_TRUE(offered);
  // The new scan's results, and only them.
  ASSERT_NE(resultsPage()->scan(), nullptr);
  EXPECT_FALSE(guided_scans::sameScan(*resultsPage()->scan(), *earlier));
  EXPECT_EQ(resultsPage()->scan()->scanType(), 3);
  EXPECT_FALSE(earlierListed());
  ASSERT_TRUE(shell_testing::waitUntil([&] { return resultsPage()->model()->rowCount() >= 1; }, 60000));
  resultsPage()->treeView()->expandToDepth(1);
  shoot(window_, "guided_slow_ended_early_results.png");
}

// A recovery of photos from a drive that answers in 200 ms a read where they lie. Its text
// added a file's whole size before copying it ("Recovered 813.1 KB of 850.3 KB" while the
// file's own line said "0 bytes of 612.7 KB"), and the bar under it emptied and refilled for
// each file. At every poll now the text and the bar show no more than has been written, and
// the bar never steps back.
TEST_F(SlowRoad, ARecoveryFromASlowDriveShowsOnlyTheBytesWrittenUnderABarThatFillsOnce) {
  struct Photo {
    const char* name;
    size_t size;
  };
  const Photo photos[] = {{"beach.jpg", 154000},
                          {"dunes.jpg", 88000},
                          {"harbour.jpg", 421000},
                          {"lighthouse.jpg", 305000},
                          {"panorama.jpg", 612700}};
  const fs::path folder = dir_->path() / "photos";
  fs::create_directories(folder / "in");
  const fs::path image = folder / "photos.img";
  ASSERT_EQ(testing_support::runCommand("mkfs.fat -C -n PHOTOS '" + image.string() + "' 8192 >/dev/null"), 0);
  std::map<std::string, std::string> contents;
  std::string copy = "mcopy -i '" + image.string() + "'";
  uint32_t x = 2463534242u;
  uint64_t total = 0;
  for (const Photo& photo : photos) {
    std::string& bytes = contents[photo.name];
    bytes.resize(photo.size);
    for (char& c : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    testing_support::writeFile(folder / "in" / photo.name, bytes);
    copy += " '" + (folder / "in" / photo.name).string() + "'";
    total += photo.size;
  }
  ASSERT_EQ(testing_support::runCommand(copy + " ::/"), 0);
  // Where the photos lie the drive is slow.
  const std::string whole = testing_support::readFile(image);
  size_t first = SIZE_MAX, last = 0;
  for (const auto& [name, bytes] : contents) {
    const size_t at = whole.find(bytes.substr(0, 4096));
    ASSERT_NE(at, std::string::npos) << name;
    first = std::min(first, at);
    last = std::max(last, at + bytes.size());
  }
  const std::string before = testing_support::sha256OfFile(image);
  photos_ = new FaultyFuse(folder, image, {"--slow", std::to_string(first) + ":" + std::to_string(last) + ":200"});
  ASSERT_TRUE(photos_->ready());
  ASSERT_NO_FATAL_FAILURE(addImage(photos_->file()));

  // A quick scan, every photo marked.
  ASSERT_NO_FATAL_FAILURE(quickScanToResults("photos/fuse/disk.img"));
  NodeTreeModel* files = resultsPage()->model();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return files->rowCount() >= 1; }, 60000));
  ASSERT_TRUE(files->setData(files->index(0, 0), Qt::Checked, Qt::CheckStateRole));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return resultsPage()->markedFileCount() == std::size(photos); }, 60000));
  ASSERT_TRUE(idle(engine_));
  ASSERT_EQ(resultsPage()->markedBytes(), total);

  // Every poll of the page while the recovery runs: its text and bar, and what the folder
  // holds once they are shown.
  const fs::path out = folder / "out";
  fs::create_directories(out);
  const auto written = [&] {
    uint64_t bytes = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(out, error))
      if (entry.is_regular_file(error)) bytes += entry.file_size(error);
    return bytes;
  };
  struct Poll {
    QString summary;
    double bar;
    uint64_t written;
  };
  std::vector<Poll> polls;
  auto scope = std::make_unique<QObject>();
  QObject::connect(
      &progressPage()->manager(), &ProgressManager::progressUpdate, scope.get(),
      [&] {
        if (engine_->state() != TL::kEngineRecovering) return;
        const QProgressBar* bar = progressPage()->summaryProgressBar();
        const QString summary = progressPage()->summaryLabel()->text();
        const double drawn = bar->maximum() > 0 ? double(bar->value()) / bar->maximum() : -1;
        polls.push_back({summary, drawn, written()});
        if (polls.size() == 12) shoot(window_, "guided_slow_recovery.png");
      },
      Qt::QueuedConnection);  // the page has set its widgets by then, and the bytes are read after
  DestinationFolder::setChooser([&](const QString&, const QString&) { return QString::fromStdString(out.string()); });
  boxes_.clear();
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !boxes_.isEmpty(); }, 300000));
  DestinationFolder::setChooser(nullptr);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kResults, 60000));
  ASSERT_TRUE(idle(engine_));
  scope.reset();
  EXPECT_EQ(boxes_, QStringList{QStringLiteral("Recovery Complete\n\nTessaril has recovered 5 file(s).")});

  // "Recovered 813.1 KB of 850.3 KB": sizes in steps of 1000, with one decimal rounded.
  const QRegularExpression recovered(QStringLiteral("^Recovered ([0-9.]+) (bytes?|KB|MB) of ([0-9.]+) (bytes?|KB|MB)$"));
  const auto unit = [](const QString& name) { return name == QStringLiteral("MB") ? 1e6 : name == QStringLiteral("KB") ? 1e3 : 1.0; };
  ASSERT_GE(polls.size(), 10u) << "too few polls to follow the recovery";
  double lastBar = 0;
  for (const Poll& poll : polls) {
    const QRegularExpressionMatch m = recovered.match(poll.summary);
    if (!m.hasMatch()) {
      EXPECT_TRUE(poll.summary.isEmpty()) << poll.summary.toStdString();  // before the first file
      continue;
    }
    const double shown = m.captured(1).toDouble() * unit(m.captured(2));
    const double rounding = unit(m.captured(2)) > 1 ? 0.05 * unit(m.captured(2)) : 0;
    EXPECT_LE(shown - rounding, double(poll.written))
        << "\"" << poll.summary.toStdString() << "\" with " << poll.written << " bytes written";
    EXPECT_LE(poll.bar * double(total), double(poll.written) + double(total) / 500)
        << "a bar at " << poll.bar * 100 << " % with " << poll.written << " of " << total << " bytes written";
    EXPECT_GE(poll.bar, lastBar) << "the bar stepped back under \"" << poll.summary.toStdString() << "\"";
    lastBar = poll.bar;
  }
  std::map<std::string, std::string> got;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file()) got[entry.path().filename().string()] = testing_support::readFile(entry.path());
  EXPECT_EQ(got.size(), contents.size());
  for (const auto& [name, bytes] : contents) EXPECT_TRUE(got[name] == bytes) << name;
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

TEST_F(SlowRoad, RecoverNeedsTheScansImageAndTheResultsFollowItWhenItIsAddedAgain) {
  // A quick scan of the floppy image, one file marked.
  ASSERT_NO_FATAL_FAILURE(quickScanToResults("c/fuse/disk.img"));
  NodeTreeModel* files = resultsPage()->model();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return files->rowCount() >= 1; }, 60000));
  const QString title = window_->titleLabel()->text();
  EXPECT_FALSE(title.contains(QStringLiteral("disconnected")));
  ASSERT_NO_FATAL_FAILURE(markTopRow(window_, engine_, [](uint64_t marked) { return marked > 0; }));
  EXPECT_TRUE(window_->nextButton()->isEnabled());

  // The image goes (its drive unplugged) and a reload follows: no recovery, and why.
  comesAndGoes_->stop();
  engine_->beginReloadMedia();
  ASSERT_TRUE(shell_testing::waitUntil(
      [&] { return window_->titleLabel()->text().endsWith(QStringLiteral("(disconnected)")); }, 60000));
  ASSERT_TRUE(idle(engine_));
  EXPECT_FALSE(window_->nextButton()->isEnabled()) << "Recover on a missing medium";
  EXPECT_TRUE(window_->statusLabel()->text().contains(QStringLiteral("is not connected")))
      << window_->statusLabel()->text().toStdString();
  EXPECT_FALSE(resultsPage()->treeView()->isEnabled());
  EXPECT_TRUE(window_->actionLabel()->text().contains(QStringLiteral("file(s)"))) << "the totals stay";
  window_->next();
  EXPECT_EQ(window_->pageStack().back(), int(AssistedMainWindow::kResults)) << "nothing starts";
  shoot(window_, "guided_slow_disconnected.png");

  // Added again as the person adds it: the page follows it.
  ASSERT_TRUE(comesAndGoes_->start());
  app_->addFileToScan(QString::fromStdString(comesAndGoes_->file()));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return window_->titleLabel()->text() == title; }, 60000))
      << window_->titleLabel()->text().toStdString();
  ASSERT_TRUE(idle(engine_));
  EXPECT_TRUE(window_->nextButton()->isEnabled());
  EXPECT_TRUE(resultsPage()->treeView()->isEnabled());
  EXPECT_FALSE(window_->statusLabel()->text().contains(QStringLiteral("is not connected")));
  shoot(window_, "guided_slow_connected_again.png");
}

}  // namespace
