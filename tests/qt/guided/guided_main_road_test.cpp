// The guided window's main road over the real engine, as a new user walks it: the first start
// in standard mode with the agreement, the drive check, the welcome page, the FAT32 fixture
// added and chosen, a quick scan with its progress page, three files marked, a search and
// Back from its results, a recovery into a folder (files equal to the answer key, the image
// unchanged); then a deep scan of the carving fixture that replaces the earlier guided scan
// after a question, its found files recovered and compared with the answer key. Every page is
// photographed into the build folder.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "qt/dialogs/destination_folder.h"
#include "qt/dialogs/search_results_widget.h"
#include "qt/guided/results_page.h"
#include "qt/models/node_tree_model.h"
#include "qt/shell/window_ports.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/expert/expert_test_support.h"
#include "tests/qt/guided/guided_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace guided_testing;
using expert_testing::childNamed;
using testing_support::TempDir;

struct Road {
  fs::path fat32;
  fs::path carve;
  fs::path out;
  fs::path deepOut;
  QJsonObject carveKey;
  QStringList boxes;
  QStringList dialogs;
  // The guided window as it stood under the recovery's message.
  QString statusUnderRecoveryEnd, nextUnderRecoveryEnd;
  bool nextEnabledUnderRecoveryEnd = true;
  bool barFullUnderRecoveryEnd = false;
};

void walk(AppController& app, Road& road) {
  auto* window = qobject_cast<AssistedMainWindow*>(app.mainWindow());
  ASSERT_NE(window, nullptr) << "standard mode opens the guided window";
  const std::shared_ptr<TL::Engine> engine = app.engine();
  window->resize(760, 600);

  // The drive check gives way to the welcome page once the drives are listed.
  ASSERT_TRUE(onPage(window, AssistedMainWindow::kWelcome, 60000));
  EXPECT_EQ(window->pageStack(), (std::vector<int>{0, 1}));
  EXPECT_FALSE(window->actionBar()->isVisible());
  auto* welcome = static_cast<WelcomePage*>(window->page(AssistedMainWindow::kWelcome));
  EXPECT_FALSE(welcome->button(WelcomePage::kBrowse)->isEnabled());
  EXPECT_EQ(welcome->button(WelcomePage::kBrowse)->description(), QStringLiteral("No completed scans found"));
  EXPECT_TRUE(welcome->button(WelcomePage::kEmberline)->isHidden());
  shoot(window, "guided_welcome.png");

  // The image, as the menu's "add file to scan" adds it; then "Start Recovering Files".
  app.addFileToScan(QString::fromStdString(road.fat32.string()));
  ASSERT_TRUE(idle(engine));
  QTest::mouseClick(welcome->button(WelcomePage::kScan), Qt::LeftButton);
  ASSERT_TRUE(onPage(window, AssistedMainWindow::kMedia, 1000));
  auto* media = static_cast<MediaPage*>(window->page(AssistedMainWindow::kMedia));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() >= 1; }, 60000));
  EXPECT_FALSE(window->nextButton()->isEnabled());
  EXPECT_EQ(window->titleLabel()->text(), QStringLiteral("Scan Source"));
  ASSERT_TRUE(clickRow(media->treeView(), QStringLiteral("fat32")));
  ASSERT_NE(media->selectedNode(), nullptr);
  EXPECT_TRUE(window->nextButton()->isEnabled());
  shoot(window, "guided_media.png");

  // Next: the scan page with the chosen medium in the top bar and no tile chosen.
  QTest::mouseClick(window->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(onPage(window, AssistedMainWindow::kScan, 1000));
  auto* scan = static_cast<ScanPage*>(window->page(AssistedMainWindow::kScan));
  EXPECT_EQ(window->nextButton()->text(), QStringLiteral("Start"));
  EXPECT_FALSE(window->nextButton()->isEnabled());
  EXPECT_EQ(scan->selector()->tileIds(), (std::vector<int>{1, 3}));
  clickTile(scan->selector(), 1);
  EXPECT_EQ(scan->selectedScanType(), 1);
  EXPECT_TRUE(window->nextButton()->isEnabled());
  EXPECT_TRUE(scan->descriptionLabel()->text().contains(QStringLiteral("What is Quick Scan?")));
  shoot(window, "guided_scan.png");

  // Start: the progress page with Cancel, End Early shown but off for a quick scan, no Back.
  QTest::mouseClick(window->nextButton(), Qt::LeftButton);
  ASSERT_FALSE(window->pageStack().empty());
  EXPECT_EQ(window->pageStack().back(), int(AssistedMainWindow::kProgress));
  EXPECT_EQ(window->nextButton()->text(), QStringLiteral("Cancel"));
  EXPECT_FALSE(window->backButton()->isVisible());
  EXPECT_TRUE(window->auxButton()->isVisible());
  EXPECT_FALSE(window->auxButton()->isEnabled());
  EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("Quick Scan in progress, please wait..."));
  shoot(window, "guided_progress.png");

  // The results page: the scan's found files, nothing marked yet.
  ASSERT_TRUE(onPage(window, AssistedMainWindow::kResults));
  ASSERT_TRUE(idle(engine));
  EXPECT_EQ(window->pageStack(), (std::vector<int>{0, 1, 2, 3, 4, 6}));
  EXPECT_FALSE(window->auxButton()->isVisible());
  auto* results = static_cast<ScanResultsPage*>(window->page(AssistedMainWindow::kResults));
  ASSERT_NE(results->scan(), nullptr);
  EXPECT_TRUE(guided_scans::isGuided(*results->scan()));
  EXPECT_EQ(window->nextButton()->text(), QStringLiteral("Recover..."));
  EXPECT_TRUE(window->searchButton()->isVisible());
  ASSERT_TRUE(shell_testing::waitUntil(
      [&] { return window->actionLabel()->text() == QStringLiteral("No files marked for recovery"); }, 60000));
  EXPECT_FALSE(window->nextButton()->isEnabled());

  QAbstractItemModel* files = results->model();
  ASSERT_EQ(files->rowCount(), 1);
  const QModelIndex top = files->index(0, 0);
  if (files->canFetchMore(top)) files->fetchMore(top);
  ASSERT_EQ(files->rowCount(top), 1);
  const QModelIndex volume = files->index(0, 0, top);
  const QModelIndex archive = childNamed(files, volume, QStringLiteral("Archive"));
  ASSERT_TRUE(archive.isValid());
  const std::map<std::string, QModelIndex> marked = {
      {"README.TXT", childNamed(files, volume, QStringLiteral("README.TXT"))},
      {"zenith-fragmented.bin", childNamed(files, archive, QStringLiteral("zenith-fragmented.bin"))},
      {"Ærøskøbing kort.txt", childNamed(files, archive, QString::fromUtf8("Ærøskøbing kort.txt"))},
  };
  for (const auto& [name, index] : marked) {
    ASSERT_TRUE(index.isValid()) << name;
    ASSERT_TRUE(shell_testing::waitUntil([&, at = index] { return files->setData(at, Qt::Checked, Qt::CheckStateRole); },
                                         60000))
        << name;
  }
  ASSERT_TRUE(shell_testing::waitUntil([&] { return results->markedFileCount() == 3; }, 60000));
  ASSERT_TRUE(idle(engine));
  EXPECT_EQ(window->actionLabel()->text(), QStringLiteral("3 file(s) - 6.5 KB"));
  EXPECT_TRUE(window->nextButton()->isEnabled());
  results->treeView()->expandAll();
  // No date is cut: the column is as wide as the widest date with the view's margins.
  {
    QTreeView* tree = results->treeView();
    const int dateWidth = tree->header()->sectionSize(1);
    int dates = 0;
    std::function<void(const QModelIndex&)> check = [&](const QModelIndex& parent) {
      for (int r = 0; r < files->rowCount(parent); ++r) {
        const QModelIndex row = files->index(r, 0, parent);
        const QString date = row.siblingAtColumn(1).data().toString();
        EXPECT_LE(tree->fontMetrics().horizontalAdvance(date) + 6, dateWidth) << date.toStdString();
        ++dates;
        check(row);
      }
    };
    check(QModelIndex());
    EXPECT_GT(dates, 10);
  }
  // Preview and Search show their pictures.
  for (QToolButton* button : {window->previewButton(), window->searchButton()}) {
    EXPECT_TRUE(button->isVisible()) << button->text().toStdString();
    EXPECT_FALSE(button->icon().pixmap(32, 32).isNull()) << button->text().toStdString();
  }
  shoot(window, "guided_results.png");

  // A search: its results replace the tree; Back closes them and stays on the page.
  windowPorts().searchOptions = [](QWidget*) { return std::make_unique<TxtSearchOptions>(); };
  QTest::mouseClick(window->searchButton(), Qt::LeftButton);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return results->searchResults() != nullptr; }, 60000));
  ASSERT_TRUE(idle(engine));
  EXPECT_EQ(window->pageStack().back(), int(AssistedMainWindow::kResults));
  EXPECT_EQ(results->stack()->currentIndex(), 1);
  EXPECT_GE(results->searchResults()->model()->rowCount(), 2);
  shoot(window, "guided_search_results.png");
  QTest::mouseClick(window->backButton(), Qt::LeftButton);
  EXPECT_EQ(results->stack()->currentIndex(), 0);
  EXPECT_EQ(results->searchResults(), nullptr);
  EXPECT_EQ(window->pageStack().back(), int(AssistedMainWindow::kResults));
  EXPECT_EQ(window->actionLabel()->text(), QStringLiteral("3 file(s) - 6.5 KB"));

  // Recover... with the folder chooser cancelled: nothing starts, the results stay.
  DestinationFolder::setChooser([](const QString&, const QString&) { return QString(); });
  road.boxes.clear();
  QTest::mouseClick(window->nextButton(), Qt::LeftButton);
  EXPECT_EQ(window->pageStack().back(), int(AssistedMainWindow::kResults));
  EXPECT_EQ(window->currentPage(), window->page(AssistedMainWindow::kResults));
  EXPECT_EQ(engine->state(), TL::kEngineIdle);
  EXPECT_TRUE(road.boxes.isEmpty());
  EXPECT_TRUE(window->nextButton()->isEnabled());

  // Recover...: the folder chooser, the progress page, the completion message, back on the results.
  DestinationFolder::setChooser([&](const QString&, const QString&) { return QString::fromStdString(road.out.string()); });
  road.boxes.clear();
  QTest::mouseClick(window->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !road.boxes.isEmpty(); }, 120000));
  EXPECT_EQ(road.boxes, QStringList{QStringLiteral("Recovery Complete\n\nTessaril has recovered 3 file(s).")});
  // Under the message the page says the recovery ended: no "in progress", a full bar, and no
  // Cancel to press.
  EXPECT_EQ(road.statusUnderRecoveryEnd, QStringLiteral("Recovery Complete"));
  EXPECT_EQ(road.nextUnderRecoveryEnd, QStringLiteral("Done"));
  EXPECT_FALSE(road.nextEnabledUnderRecoveryEnd);
  EXPECT_TRUE(road.barFullUnderRecoveryEnd);
  ASSERT_TRUE(onPage(window, AssistedMainWindow::kResults, 1000));
  // The search's Back already dropped the progress ids on the stack.
  EXPECT_EQ(window->pageStack(), (std::vector<int>{0, 1, 2, 3, 6, 4, 6}));
  ASSERT_TRUE(idle(engine));
  const std::map<std::string, std::string> key = {
      {"README.TXT", "c5a586a0ec0c25cd29e05259263327b239ce799fa8f19c840a7f413158335ebd"},
      {"zenith-fragmented.bin", "5e6d508145d6dfe6251cec1cdb3c95c6d6e478b23e8bf06860c14cc485a030d5"},
      {"Ærøskøbing kort.txt", "11f82a628009042beff82435cc33efaaf5f4c4babe61bfb1bdde92bfa967f8a8"}};
  std::map<std::string, std::string> recovered;
  for (const auto& entry : fs::recursive_directory_iterator(road.out))
    if (entry.is_regular_file()) recovered[entry.path().filename().string()] = testing_support::sha256OfFile(entry.path());
  EXPECT_EQ(recovered.size(), 3u);
  for (const auto& [file, sha256] : key) EXPECT_EQ(recovered[file], sha256) << file;

  // Back from the results: the progress ids go first, then the scan page and the media page.
  QTest::mouseClick(window->backButton(), Qt::LeftButton);
  EXPECT_EQ(window->pageStack(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(window->currentPage(), window->page(AssistedMainWindow::kScan));
  EXPECT_FALSE(window->nextButton()->isEnabled()) << "every visit starts with no tile chosen";
  QTest::mouseClick(window->backButton(), Qt::LeftButton);
  EXPECT_EQ(window->pageStack(), (std::vector<int>{0, 1, 2}));
  EXPECT_NE(media->selectedNode(), nullptr) << "the chosen medium stays chosen";

  // A deep scan of the carving fixture: the earlier guided scan is replaced after a question.
  app.addFileToScan(QString::fromStdString(road.carve.string()));
  ASSERT_TRUE(idle(engine));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() >= 2; }, 60000));
  ASSERT_TRUE(clickRow(media->treeView(), QStringLiteral("carve")));
  QTest::mouseClick(window->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(onPage(window, AssistedMainWindow::kScan, 1000));
  clickTile(scan->selector(), 3);
  road.boxes.clear();
  QTest::mouseClick(window->nextButton(), Qt::LeftButton);
  EXPECT_EQ(road.boxes, QStringList{QStringLiteral("Replace the results of your previous scan?")});
  ASSERT_TRUE(onPage(window, AssistedMainWindow::kResults));
  ASSERT_TRUE(idle(engine));
  EXPECT_EQ(engine->CopyScans().size(), 1u) << "the earlier guided scan was replaced";
  ASSERT_NE(results->scan(), nullptr);
  EXPECT_EQ(results->scan()->scanType(), 3);
  EXPECT_GE(results->model()->rowCount(), 1);
  results->treeView()->expandAll();
  shoot(window, "guided_deep_results.png");

  // The tree is the deep scan's own (it took the earlier scan's slot, not its tree): every
  // file found marked and recovered, and the carved files equal to the answer key's.
  QAbstractItemModel* deep = results->model();
  const QModelIndex found = deep->index(0, 0);
  ASSERT_TRUE(found.isValid());
  for (int r = 0; r < deep->rowCount(found); ++r)
    EXPECT_NE(deep->index(r, 0, found).data().toString(), QStringLiteral("FAT32VOL"));
  ASSERT_NO_FATAL_FAILURE(markTopRow(window, engine, [](uint64_t marked) { return marked > 0; }));
  const qulonglong deepMarked = results->markedFileCount();
  DestinationFolder::setChooser([&](const QString&, const QString&) { return QString::fromStdString(road.deepOut.string()); });
  road.boxes.clear();
  QTest::mouseClick(window->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !road.boxes.isEmpty(); }, 120000));
  EXPECT_EQ(road.boxes, QStringList{QStringLiteral("Recovery Complete\n\nTessaril has recovered %1 file(s).").arg(deepMarked)});
  ASSERT_TRUE(onPage(window, AssistedMainWindow::kResults, 1000));
  ASSERT_TRUE(idle(engine));
  std::set<std::string> carved;
  for (const QJsonValue& file : road.carveKey.value(QStringLiteral("carved")).toArray())
    carved.insert(file.toObject().value(QStringLiteral("sha256")).toString().toStdString());
  size_t deepRecovered = 0, exact = 0;
  for (const auto& entry : fs::recursive_directory_iterator(road.deepOut))
    if (entry.is_regular_file()) {
      ++deepRecovered;
      exact += carved.count(testing_support::sha256OfFile(entry.path()));
    }
  EXPECT_EQ(deepRecovered, deepMarked);
  std::printf("deep scan of the carving fixture: %zu recovered, %zu of the key's %zu files byte-exact\n", deepRecovered,
              exact, carved.size());
  EXPECT_GE(exact, 35u);
}

TEST(GuidedWindowMainRoad, FirstStartQuickScanSearchRecoverThenDeepScan) {
  TempDir dir;
  Road road;
  road.fat32 = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  REQUIRE_FIXTURE(!road.fat32.empty(), "images/fat32.img.gz");
  road.carve = testing_support::gunzipFixture("images/carve.img.gz", dir.path(), "carve.img");
  REQUIRE_FIXTURE(!road.carve.empty(), "images/carve.img.gz");
  road.out = dir / "out";
  fs::create_directories(road.out);
  road.deepOut = dir / "deep out";
  fs::create_directories(road.deepOut);
  {
    QFile key(QString::fromStdString((testing_support::fixturesDir() / "images" / "carve.json").string()));
    REQUIRE_FIXTURE(key.open(QIODevice::ReadOnly), "images/carve.json");
    road.carveKey = QJsonDocument::fromJson(key.readAll()).object();
  }
  const std::string fat32Before = testing_support::sha256OfFile(road.fat32);
  const std::string carveBefore = testing_support::sha256OfFile(road.carve);

  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  testing_support::ScopedEnv env{{"XDG_DATA_HOME", (dir / "data").string().c_str()}};
  shell_testing::settingsIn((dir / "config").string());
  const fs::path license = dir / "data" / "Norvale Engineering, Inc." / "Tessaril" / "6.0.9" / "locale" / "en" / "license";
  fs::create_directories(license);
  testing_support::writeFile(license / "eula.txt", "Terms");

  setModalHook([&](QDialog& dialog) {
    road.dialogs << QString::fromLatin1(dialog.metaObject()->className());
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      road.boxes << box->text();
      auto* window = box->parentWidget() ? qobject_cast<AssistedMainWindow*>(box->parentWidget()->window()) : nullptr;
      if (window && box->text().startsWith(QStringLiteral("Recovery "))) {
        road.statusUnderRecoveryEnd = window->statusLabel()->text();
        road.nextUnderRecoveryEnd = window->nextButton()->text();
        road.nextEnabledUnderRecoveryEnd = window->nextButton()->isEnabled();
        if (auto* progress = static_cast<ProgressPage*>(window->page(AssistedMainWindow::kProgress)))
          road.barFullUnderRecoveryEnd = progress->summaryProgressBar()->maximum() > 0 &&
                                         progress->summaryProgressBar()->value() == progress->summaryProgressBar()->maximum();
        box->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
        QTest::qWait(50);
        window->grab().save(QStringLiteral("guided_recovery_ended.png"));
      }
      return int(box->standardButtons() & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok);
    }
    // The end-user agreement, met on the first start.
    dialog.show();
    dialog.grab().save(QStringLiteral("guided_agreement.png"));
    dialog.hide();
    return int(QDialog::Accepted);
  });
  auto& hooks = AppController::hooks();
  hooks = AppController::Hooks();
  installGuidedWindow();
  hooks.isAnotherInstanceRunning = [] { return false; };
  hooks.adjustEngineParams = [](TL::EngineParams& params) { params.devices = false; };
  hooks.windowOpened = [&](AppController& app) {
    auto* window = qobject_cast<AssistedMainWindow*>(app.mainWindow());
    if (window) shoot(window, "guided_startup.png");
    walk(app, road);
    QTimer::singleShot(0, &app, [&app] {
      if (auto* quit = app.mainWindow() ? app.mainWindow()->findChild<QAction*>(QStringLiteral("quitAction")) : nullptr)
        quit->trigger();
      else
        app.quit();
    });
  };
  int result = -1;
  {
    int argc = 1;
    char name[] = "tessaril";
    char* argv[] = {name, nullptr};
    AppController controller(argc, argv);
    nameApplication(controller);
    result = controller.run();
  }
  setModalHook(nullptr);
  DestinationFolder::setChooser(nullptr);
  windowPorts().searchOptions = nullptr;
  hooks = AppController::Hooks();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(road.dialogs.contains(QStringLiteral("NVLicenseDialog"))) << road.dialogs.join(',').toStdString();
  EXPECT_EQ(testing_support::sha256OfFile(road.fat32), fat32Before);
  EXPECT_EQ(testing_support::sha256OfFile(road.carve), carveBefore);
}

}  // namespace
