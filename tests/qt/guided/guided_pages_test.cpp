// The guided window's pages and rules over the real engine on an X display of the test's own:
// Next and Back at every kind of step, Cancel and End Early during a scan, the guided scans
// replaced only with the person's consent while a scan made elsewhere stays, the progress page
// under the message that ends a scan or a clone, the clone page's image-file rule, the
// recovery-drive page that writes nothing, the no-drive help window, and Qt's model checker
// over the pages' models.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTreeView>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "backend/engine/scan_driver.h"
#include "qt/dialogs/clone_target.h"
#include "qt/dialogs/search_results_widget.h"
#include "qt/guided/clone_pages.h"
#include "qt/guided/results_page.h"
#include "qt/shell/window_ports.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/guided/guided_test_support.h"
#include "tests/qt/models/model_check.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace guided_testing;
using models_testing::ModelCheck;
using testing_support::TempDir;

// One application, engine and guided window for the whole program; each test starts from
// the welcome page.
class GuidedPages : public testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    display_ = new shell_testing::XDisplay;
    ASSERT_TRUE(display_->useForQt()) << "Xvfb did not start";
    std::string error;
    app_ = newApplication(dir_->path(), &analytics_, &engine_, &error);
    ASSERT_TRUE(engine_) << error;
    installGuidedWindow();
    window_ = openGuidedWindow(*app_);
    ASSERT_TRUE(onPage(window_, AssistedMainWindow::kWelcome, 60000));
  }
  static void TearDownTestSuite() {
    window_ = nullptr;  // the controller deletes its window
    deleteApplication(app_, engine_);  // shuts the engine down
    delete display_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(window_);
    boxes_.clear();
    under_.clear();
    shotUnderBox_ = nullptr;
    answer_ = QMessageBox::Yes;
    setModalHook([this](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        boxes_ << box->text();
        under_.push_back(underTheMessage(window_));
        if (shotUnderBox_) shoot(window_, shotUnderBox_);
        return int(box->standardButtons() & answer_ ? answer_ : QMessageBox::Ok);
      }
      return int(QDialog::Rejected);
    });
    ASSERT_TRUE(idle(engine_));
    ASSERT_TRUE(restartAtWelcome(window_));
  }

  // The fixture unpacked into the suite's folder and added as the menu adds it, once for the
  // program; empty when the fixture is missing.
  static fs::path fixture(const std::string& name) {
    static std::map<std::string, fs::path> added;
    if (auto found = added.find(name); found != added.end()) return found->second;
    const fs::path image = testing_support::gunzipFixture("images/" + name + ".gz", dir_->path(), name);
    if (image.empty()) return image;
    addImage(image);
    return added[name] = image;
  }

  // Adds an image as the menu does and waits for the list to show it.
  static void addImage(const fs::path& path) {
    const size_t before = app_->mediaList()->items().size();
    app_->addFileToScan(QString::fromStdString(path.string()));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return app_->mediaList()->items().size() > before; }, 60000));
    ASSERT_TRUE(idle(engine_));
  }

  // From the welcome page to the scan page with the medium holding `name` chosen.
  void toScanPage(const QString& name) { toScanPageWith(window_, name); }

  static MediaPage* media() { return static_cast<MediaPage*>(window_->page(AssistedMainWindow::kMedia)); }
  static ScanPage* scanPage() { return static_cast<ScanPage*>(window_->page(AssistedMainWindow::kScan)); }

  static TempDir* dir_;
  static shell_testing::XDisplay* display_;
  static AppController* app_;
  static std::shared_ptr<TL::Engine> engine_;
  static AssistedMainWindow* window_;
  static QuietAnalytics analytics_;
  QStringList boxes_;
  std::vector<UnderTheMessage> under_;  // the window under each box of boxes_
  const char* shotUnderBox_ = nullptr;  // where the window under a box is photographed
  QMessageBox::StandardButton answer_ = QMessageBox::Yes;
};

TempDir* GuidedPages::dir_ = nullptr;
shell_testing::XDisplay* GuidedPages::display_ = nullptr;
AppController* GuidedPages::app_ = nullptr;
std::shared_ptr<TL::Engine> GuidedPages::engine_;
AssistedMainWindow* GuidedPages::window_ = nullptr;
QuietAnalytics GuidedPages::analytics_;

TEST_F(GuidedPages, NextAndBackFollowThePageStack) {
  // Next on the welcome page does nothing and says nothing.
  analytics_.events.clear();
  window_->next();
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(analytics_.events.isEmpty());
  // The welcome page hides the action bar: a Back click there only beeps.
  EXPECT_FALSE(window_->backButton()->isVisible());
  window_->on_backButton_clicked();
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1}));

  // Back on [0, 1] shows the start-up page; a later media reload moves on to the welcome page
  // only from there.
  window_->back();
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0}));
  EXPECT_EQ(window_->currentPage(), window_->page(AssistedMainWindow::kStartup));
  EXPECT_EQ(window_->titleLabel()->text(), QStringLiteral("Checking Drives"));
  window_->engineMediaListDidReload();
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1}));
  window_->handleWelcomeAction(WelcomePage::kScan);
  window_->engineMediaListDidReload();
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1, 2})) << "a reload elsewhere changes no page";
  // No medium listed (this program adds none before): nothing to choose, and the help for a
  // drive that is not listed is one click away.
  EXPECT_EQ(media()->model()->rowCount(), 0);
  EXPECT_FALSE(window_->nextButton()->isEnabled());
  media()->treeView()->doubleClicked();
  EXPECT_EQ(window_->pageStack().back(), int(AssistedMainWindow::kMedia)) << "a double click on nothing does nothing";
  QTest::mouseClick(media()->noDriveButton(), Qt::LeftButton);
  NoDriveWidget* help = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* widget = qobject_cast<NoDriveWidget*>(top); widget && widget->isVisible()) help = widget;
  ASSERT_NE(help, nullptr);
  shoot(window_, "guided_media_empty.png");
  help->close();

  // Duplicate top entries go before Back decides; the progress ids never come back.
  window_->setPageStack({0, 1, 6, 6});
  window_->showResults();
  window_->back();
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1}));
  EXPECT_EQ(window_->currentPage(), window_->page(AssistedMainWindow::kWelcome));
  window_->setPageStack({0, 1, 7, 4});
  window_->back();
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1}));

  // A change of the saved scans while the results show walks back to the welcome page, or to
  // the start-up page when the stack holds no welcome page; elsewhere it changes nothing.
  window_->setPageStack({0, 1, 2, 3});
  window_->showResults();
  window_->engineScansDidChange();
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1}));
  window_->setPageStack({0});
  window_->showResults();
  window_->engineScansDidChange();
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0}));
  window_->engineMediaListDidReload();
  window_->engineScansDidChange();
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1}));
}

TEST_F(GuidedPages, EveryTaskPageGoesBackToTheWelcomePageAndARefusedNextSaysNothing) {
  REQUIRE_FIXTURE(!fixture("fat16.img").empty(), "images/fat16.img.gz");
  // The pages the welcome page opens (the recovery drive's as the window would open it, its
  // button being hidden here). Next on the clone page with nothing chosen and on the
  // recovery-drive page is refused by the page: no step, no event.
  struct Case {
    WelcomePage::Action action;
    int page;
    const char* event;
    bool nextRefused;
  };
  const Case cases[] = {
      {WelcomePage::kScan, AssistedMainWindow::kMedia, "welcome_scan", false},
      {WelcomePage::kClone, AssistedMainWindow::kClone, "welcome_clone", true},
      {WelcomePage::kEmberline, AssistedMainWindow::kEmberline, "welcome_emberline", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    analytics_.events.clear();
    boxes_.clear();
    window_->handleWelcomeAction(c.action);
    ASSERT_TRUE(onPage(window_, c.page, 1000));
    EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1, c.page}));
    EXPECT_TRUE(window_->backButton()->isVisible());
    if (c.nextRefused) {
      window_->next();
      EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1, c.page}));
      EXPECT_EQ(analytics_.events, QStringList{QString::fromLatin1(c.event)});
    }
    QTest::mouseClick(window_->backButton(), Qt::LeftButton);
    EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1}));
    EXPECT_EQ(window_->currentPage(), window_->page(AssistedMainWindow::kWelcome));
    EXPECT_FALSE(window_->actionBar()->isVisible()) << "the welcome page has no Back or Next";
    EXPECT_EQ(analytics_.events.back(), QStringLiteral("go_back"));
  }
  // The recovery-drive page said why it refused, and only that.
  EXPECT_EQ(boxes_, QStringList{EmberlinePage::notAvailableText()});

  // A double click on a medium chooses it and goes on as Next; Back then walks the stack down
  // with the medium still chosen.
  analytics_.events.clear();
  window_->handleWelcomeAction(WelcomePage::kScan);
  QAbstractItemView* view = media()->treeView();
  QModelIndex row;
  for (int r = 0; r < view->model()->rowCount() && !row.isValid(); ++r)
    if (view->model()->index(r, 0).data(Qt::ToolTipRole).toString().contains(QStringLiteral("fat16.img")))
      row = view->model()->index(r, 0);
  ASSERT_TRUE(row.isValid());
  const QPoint at = view->visualRect(row).center();
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
  ASSERT_NE(media()->selectedNode(), nullptr);
  const QString chosen = media()->selectedNode()->rawPath();
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kScan, 1000));
  EXPECT_EQ(analytics_.events, (QStringList{QStringLiteral("welcome_scan"), QStringLiteral("next_scan_source")}));
  EXPECT_EQ(window_->nextButton()->text(), QStringLiteral("Start"));
  QTest::mouseClick(window_->backButton(), Qt::LeftButton);
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1, 2}));
  ASSERT_NE(media()->selectedNode(), nullptr);
  EXPECT_EQ(media()->selectedNode()->rawPath(), chosen);
  EXPECT_TRUE(window_->nextButton()->isEnabled());
  QTest::mouseClick(window_->backButton(), Qt::LeftButton);
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1}));
}

TEST_F(GuidedPages, TheResultsAndASearchOfThemWalkBackToTheWelcomePageWhenTheScansChange) {
  const fs::path image = fixture("fat16.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat16.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  ASSERT_NO_FATAL_FAILURE(toScanPage(QStringLiteral("fat16.img")));
  // A double click on a tile (its first press chooses it) starts its scan, as Start would.
  auto* selector = scanPage()->selector();
  selector->repaint();
  QTest::mouseClick(selector, Qt::LeftButton, {}, selector->tileRect(1).center());
  QTest::mouseDClick(selector, Qt::LeftButton, {}, selector->tileRect(1).center());
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kResults))
      << "stack top " << window_->pageStack().back() << " boxes " << boxes_.join('|').toStdString();
  ASSERT_TRUE(idle(engine_));
  auto* results = static_cast<ScanResultsPage*>(window_->page(AssistedMainWindow::kResults));
  ASSERT_NE(results->scan(), nullptr);
  EXPECT_EQ(results->scan()->scanType(), 1);
  {
    ModelCheck check(results->model());
    const QModelIndex top = results->model()->index(0, 0);
    ASSERT_TRUE(top.isValid());
    results->treeView()->expandAll();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return results->model()->rowCount(top) >= 1; }, 60000));
    const QModelIndex volume = results->model()->index(0, 0, top);
    if (results->model()->canFetchMore(volume)) results->model()->fetchMore(volume);
    ASSERT_TRUE(shell_testing::waitUntil([&] { return results->model()->rowCount(volume) >= 3; }, 60000));
    results->treeView()->expandAll();
    QTest::qWait(50);
    EXPECT_TRUE(check.failures().empty()) << check.text();
  }

  const auto searchOptions = windowPorts().searchOptions;
  windowPorts().searchOptions = [](QWidget*) { return std::make_unique<TxtSearchOptions>(); };
  QTest::mouseClick(window_->searchButton(), Qt::LeftButton);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return results->searchResults() != nullptr; }, 60000));
  ASSERT_TRUE(idle(engine_));
  windowPorts().searchOptions = searchOptions;
  EXPECT_EQ(results->stack()->currentIndex(), 1);
  {
    ModelCheck check(results->searchResults()->model());
    EXPECT_GE(results->searchResults()->model()->rowCount(), 1);
    QTest::qWait(50);
    EXPECT_TRUE(check.failures().empty()) << check.text();
  }

  // The scan goes (as another window would delete it): the first Back closes the search
  // results, the next leaves the page, and the walk stops on the welcome page.
  ASSERT_EQ(engine_->DeleteScan(*results->scan()), 0);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kWelcome, 60000));
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1}));
  EXPECT_EQ(results->searchResults(), nullptr);
  EXPECT_EQ(results->stack()->currentIndex(), 0);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

TEST_F(GuidedPages, TheMediaChoiceSurvivesAReloadAndEnablesNext) {
  const fs::path image = fixture("fat16.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat16.img.gz");
  window_->handleWelcomeAction(WelcomePage::kScan);
  ModelCheck check(media()->model());
  // A medium an earlier test chose keeps its name, and so stays chosen: start from none.
  media()->treeView()->clearSelection();
  EXPECT_FALSE(window_->nextButton()->isEnabled());
  ASSERT_TRUE(clickRow(media()->treeView(), QStringLiteral("fat16.img")));
  MediaTreeNode* chosen = media()->selectedNode();
  ASSERT_NE(chosen, nullptr);
  const QString path = chosen->rawPath();
  EXPECT_TRUE(window_->nextButton()->isEnabled());
  engine_->beginReloadMedia();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return media()->selectedNode() && media()->selectedNode() != chosen; }, 60000));
  EXPECT_EQ(media()->selectedNode()->rawPath(), path);
  EXPECT_TRUE(window_->nextButton()->isEnabled());
  EXPECT_TRUE(media()->treeView()->isExpanded(media()->model()->indexForNode(media()->selectedNode())) ||
              media()->model()->rowCount(media()->model()->indexForNode(media()->selectedNode())) == 0);
  // A click on empty space clears the choice.
  media()->treeView()->clearSelection();
  EXPECT_FALSE(window_->nextButton()->isEnabled());
  EXPECT_TRUE(check.failures().empty()) << check.text();

  // The no-drive help: one window, centred over the guided window, with room for its whole
  // text.
  QTest::mouseClick(media()->noDriveButton(), Qt::LeftButton);
  NoDriveWidget* help = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* widget = qobject_cast<NoDriveWidget*>(top); widget && widget->isVisible()) help = widget;
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(media()->noDriveButton()->text(), QStringLiteral("I don't see my drive here"));
  EXPECT_LE((help->geometry().center() - window_->geometry().center()).manhattanLength(), 2);
  const QLabel* helpText = help->findChild<QLabel*>(QStringLiteral("helpLabel"));
  EXPECT_GE(helpText->height(), helpText->heightForWidth(helpText->width())) << "the help text is cut";
  help->resize(help->minimumSize());
  QTest::qWait(50);
  EXPECT_GE(helpText->height(), helpText->heightForWidth(helpText->width())) << "cut at the smallest size";
  shoot(help, "guided_no_drive.png");
  help->findChild<QPushButton*>(QStringLiteral("closeButton"))->click();
  EXPECT_FALSE(help->isVisible());
  QTest::mouseClick(media()->noDriveButton(), Qt::LeftButton);
  EXPECT_TRUE(help->isVisible()) << "the same window shows again";
  help->close();
}

// An image chosen on the media page, then changed (grown) and refreshed with Ctrl+R: the same
// image is listed again, so it stays chosen, Next stays on and leads to the scan page under
// its name; a click on empty space after the refresh turns Next off.
TEST_F(GuidedPages, AChosenImageChangedAndRefreshedStaysChosenAndNextFollowsTheChoice) {
  const fs::path image = dir_->path() / "refreshed.img";
  testing_support::writeFile(image, std::string(1 << 20, '\0'));
  ASSERT_NO_FATAL_FAILURE(addImage(image));
  window_->handleWelcomeAction(WelcomePage::kScan);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kMedia, 1000));
  media()->treeView()->clearSelection();
  ASSERT_TRUE(clickRow(media()->treeView(), QStringLiteral("refreshed.img")));
  ASSERT_NE(media()->selectedNode(), nullptr);
  ASSERT_TRUE(window_->nextButton()->isEnabled());

  fs::resize_file(image, 2 << 20);
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
  QTest::keyClick(window_, Qt::Key_R, Qt::ControlModifier);
  const auto listedSize = [&] {
    MediaTreeNode* node = media()->model()->findNode([&](const MediaTreeNode* n) {
      return n->hasFilePath() && n->filePath() == QString::fromStdString(image.string());
    });
    return node ? node->size() : 0;
  };
  ASSERT_TRUE(shell_testing::waitUntil([&] { return listedSize() == (2 << 20); }, 60000)) << listedSize();
  ASSERT_TRUE(idle(engine_));
  MediaTreeNode* chosen = media()->selectedNode();
  ASSERT_NE(chosen, nullptr) << "the changed image is no longer chosen";
  EXPECT_EQ(chosen->filePath(), QString::fromStdString(image.string()));
  EXPECT_EQ(chosen->size(), 2 << 20);
  EXPECT_TRUE(window_->nextButton()->isEnabled());
  shoot(window_, "guided_refresh_same_image.png");
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kScan, 1000));
  EXPECT_EQ(window_->titleLabel()->text(), QStringLiteral("refreshed.img"));

  // Back on the media page, nothing chosen: a refresh leaves Next off.
  QTest::mouseClick(window_->backButton(), Qt::LeftButton);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kMedia, 1000));
  media()->treeView()->clearSelection();
  fs::resize_file(image, 1 << 20);
  QTest::keyClick(window_, Qt::Key_R, Qt::ControlModifier);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return listedSize() == (1 << 20); }, 60000)) << listedSize();
  ASSERT_TRUE(idle(engine_));
  EXPECT_EQ(media()->selectedNode(), nullptr);
  EXPECT_FALSE(window_->nextButton()->isEnabled());
}

// Disk images are added from the media page itself; each is listed at the top level under its
// file's name with its path beside it, so that two images of one volume are two sources and
// not two partitions of the drive above them; the source keeps that name on the scan page,
// the progress page, the results page and the welcome page.
TEST_F(GuidedPages, AnImageAddedOnTheMediaPageIsListedByItsFileAndKeepsItsNameOnEveryPage) {
  // In the suite's folder: the engine keeps listing them after this test.
  fs::create_directories(dir_->path() / "first");
  fs::create_directories(dir_->path() / "second");
  const fs::path first = testing_support::gunzipFixture("images/fat32.img.gz", dir_->path() / "first", "fat32.img");
  REQUIRE_FIXTURE(!first.empty(), "images/fat32.img.gz");
  const fs::path second = testing_support::gunzipFixture("images/fat32.img.gz", dir_->path() / "second", "fat32.img");
  ASSERT_FALSE(second.empty());
  window_->handleWelcomeAction(WelcomePage::kScan);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kMedia, 1000));
  QPushButton* add = media()->addImageButton();
  ASSERT_TRUE(add->isVisible());
  EXPECT_EQ(add->text(), QStringLiteral("Add Disk Image..."));
  QStringList chosen;
  AppController::hooks().chooseFilesToScan = [&](QWidget*) { return chosen; };
  ModelCheck check(media()->model());
  for (const fs::path& image : {first, second}) {
    const QString path = QString::fromStdString(image.string());
    chosen = QStringList{path};
    QTest::mouseClick(add, Qt::LeftButton);
    // Listed, and chosen for the person, once the media list has it.
    ASSERT_TRUE(shell_testing::waitUntil(
        [&] { return media()->selectedNode() && media()->selectedNode()->filePath() == path; }, 60000))
        << image;
    ASSERT_TRUE(idle(engine_));
    EXPECT_TRUE(window_->nextButton()->isEnabled());
    EXPECT_TRUE(app_->recentFiles().contains(path));
  }
  AppController::hooks().chooseFilesToScan = nullptr;

  // Both at the top level, drawn where the drives are, each by its file's name and path.
  MediaTreeModel* model = media()->model();
  const int pathColumn = model->columnOfKind(MediaTreeModel::kPath);
  ASSERT_GE(pathColumn, 0);
  QTreeView* view = media()->treeView();
  const int topLeft = view->visualRect(model->index(0, 0)).left();
  QStringList paths;
  for (int r = 0; r < model->rowCount(); ++r) {
    const QModelIndex row = model->index(r, 0);
    const QString path = row.siblingAtColumn(pathColumn).data().toString();
    if (!path.endsWith(QStringLiteral("/fat32.img"))) continue;
    paths << path;
    EXPECT_EQ(row.data().toString(), QStringLiteral("fat32.img"));
    EXPECT_EQ(view->visualRect(row).left(), topLeft);
  }
  EXPECT_TRUE(paths.contains(QString::fromStdString(first.string())));
  EXPECT_TRUE(paths.contains(QString::fromStdString(second.string())));
  for (int r = 0; r < model->rowCount(); ++r)
    EXPECT_NE(model->index(r, 0).data().toString(), QStringLiteral("FAT32VOL")) << "an image is not named by its volume";
  EXPECT_TRUE(check.failures().empty()) << check.text();
  shoot(window_, "guided_media_images.png");

  // The help for a missing drive says how an image is added.
  QTest::mouseClick(media()->noDriveButton(), Qt::LeftButton);
  NoDriveWidget* help = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* widget = qobject_cast<NoDriveWidget*>(top); widget && widget->isVisible()) help = widget;
  ASSERT_NE(help, nullptr);
  EXPECT_TRUE(help->findChild<QLabel*>(QStringLiteral("helpLabel"))->text().contains(QStringLiteral("\"Add Disk Image...\"")));
  help->close();

  // The second image goes through a quick scan: the same name on every page, told apart from
  // the first image of that name by its folder.
  const QString apart = QStringLiteral("…/%1/fat32.img").arg(QString::fromStdString(second.parent_path().filename().string()));
  ASSERT_TRUE(clickRow(view, QString::fromStdString(second.string())));
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kScan, 1000));
  EXPECT_EQ(window_->titleLabel()->text(), apart);
  clickTile(scanPage()->selector(), 1);
  shoot(window_, "guided_scan_tile_chosen.png");
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  ASSERT_FALSE(window_->pageStack().empty());
  if (window_->pageStack().back() == AssistedMainWindow::kProgress)
    EXPECT_EQ(window_->titleLabel()->text(), apart);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kResults));
  ASSERT_TRUE(idle(engine_));
  EXPECT_EQ(window_->titleLabel()->text(), apart);
  window_->setPageStack({0});
  window_->showPage(AssistedMainWindow::kStartup);
  window_->engineMediaListDidReload();
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kWelcome, 1000));
  auto* welcome = static_cast<WelcomePage*>(window_->page(AssistedMainWindow::kWelcome));
  EXPECT_EQ(welcome->button(WelcomePage::kBrowse)->description(), QStringLiteral("Recover files from \"fat32.img\""));
}

// The chosen scan tile's label stands out from the tile's colour (a contrast of at least 4.5,
// as text must have to be read comfortably).
TEST_F(GuidedPages, TheChosenScanTilesLabelCanBeRead) {
  REQUIRE_FIXTURE(!fixture("fat16.img").empty(), "images/fat16.img.gz");
  toScanPage(QStringLiteral("fat16.img"));
  ScanSelector* selector = scanPage()->selector();
  clickTile(selector, 3);
  const QImage image = selector->grab().toImage();
  const QRect tile = selector->tileRect(3).intersected(image.rect());
  ASSERT_FALSE(tile.isEmpty());
  // The tile's colour is its most common one; its label's the one that stands out most from
  // it in the label's line, the picture's above it left out. The label's line ends the margin
  // above the tile's bottom.
  std::map<QRgb, int> counts;
  for (int y = tile.top(); y <= tile.bottom(); ++y)
    for (int x = tile.left(); x <= tile.right(); ++x) ++counts[image.pixel(x, y)];
  const QColor fill(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  QFont labelFont = QApplication::font();
  labelFont.setBold(true);
  labelFont.setPointSize(13);
  const int labelBottom = tile.bottom() - 8, labelTop = labelBottom - QFontMetrics(labelFont).height() + 1;
  double best = 1;
  for (int y = labelTop; y <= labelBottom; ++y)
    for (int x = tile.left(); x <= tile.right(); ++x) {
      const double a = luminance(QColor(image.pixel(x, y))), b = luminance(fill);
      best = std::max(best, (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05));
    }
  EXPECT_GE(best, 4.5) << "label on " << fill.name().toStdString();
  shoot(window_, "guided_scan_deep_chosen.png");
}

TEST_F(GuidedPages, CancelAndEndEarlyDuringAScanAndScansReplacedOnlyWithConsent) {
  // A source of noise for the deep scans: held at its first block (the scanner's pause) so
  // that Cancel and End Early always meet a running scan.
  const fs::path noise = dir_->path() / "noise.bin";
  {
    std::string block(1 << 20, '\0');
    uint32_t x = 2463534242u;
    for (char& c : block) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::ofstream out(noise, std::ios::binary);
    for (int i = 0; i < 16; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string noiseBefore = testing_support::sha256OfFile(noise);
  const fs::path floppy = fixture("fat12-floppy.img");
  REQUIRE_FIXTURE(!floppy.empty(), "images/fat12-floppy.img.gz");
  const std::string floppyBefore = testing_support::sha256OfFile(floppy);
  ASSERT_NO_FATAL_FAILURE(addImage(noise));
  for (const auto& scan : engine_->CopyScans()) engine_->DeleteScan(*scan);

  // A scan made elsewhere (as the advanced window makes one): never the guided road's to delete.
  std::shared_ptr<TL::Disk> floppyDisk;
  for (const auto& item : app_->mediaList()->items())
    if (item->filePathText().endsWith(QStringLiteral("fat12-floppy.img"))) floppyDisk = item->disk();
  ASSERT_TRUE(floppyDisk);
  // The counter lives on this test's stack: the connection goes with the test (its context
  // object), not with the window, which outlives it and would write into a later test's stack.
  int ends = 0;
  QObject scope;
  QObject::connect(app_->callbacks(), &QEngineCallbacks::engineMediaScanDidFinish, &scope, [&] { ++ends; });
  engine_->beginQuickScan(*floppyDisk);
  // Its end has reached the window (which did not start it) before the guided road goes on.
  ASSERT_TRUE(shell_testing::waitUntil([&] { return ends == 1; }, 60000));
  ASSERT_TRUE(idle(engine_));
  ASSERT_EQ(engine_->CopyScans().size(), 1u);
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1}));
  const auto advanced = engine_->CopyScans().front()->keyref();

  // A guided quick scan of the same floppy: nothing guided to replace, so no question.
  ASSERT_NO_FATAL_FAILURE(toScanPage(QStringLiteral("fat12-floppy.img")));
  ASSERT_NO_FATAL_FAILURE(scanToResults(window_, engine_));
  EXPECT_TRUE(boxes_.isEmpty()) << boxes_.join('|').toStdString();
  ASSERT_EQ(engine_->CopyScans().size(), 2u);
  int guided = 0;
  std::shared_ptr<TL::Scan> guidedScan;
  for (const auto& scan : engine_->CopyScans())
    if (guided_scans::isGuided(*scan)) {
      ++guided;
      guidedScan = scan;
    }
  EXPECT_EQ(guided, 1) << "the guided scan is the window's own, the other one is not";
  ASSERT_TRUE(guidedScan);
  // The guided scan, as the engine lists it now, and as the welcome page offers it.
  const auto listed = [&] {
    for (const auto& scan : engine_->CopyScans())
      if (guided_scans::sameScan(*scan, *guidedScan)) return true;
    return false;
  };
  const auto offered = [&] {
    auto* welcome = static_cast<WelcomePage*>(window_->page(AssistedMainWindow::kWelcome));
    welcome->updateBrowseButton();
    return welcome->button(WelcomePage::kBrowse)->isEnabled();
  };

  // A deep scan of the noise asks first; refused, nothing starts and both scans stay.
  window_->back();
  window_->back();
  ASSERT_EQ(window_->currentPage(), window_->page(AssistedMainWindow::kMedia));
  ASSERT_TRUE(clickRow(media()->treeView(), QStringLiteral("noise.bin")));
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  clickTile(scanPage()->selector(), 3);
  answer_ = QMessageBox::Cancel;
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  EXPECT_EQ(boxes_, QStringList{QStringLiteral("Replace the results of your previous scan?")});
  EXPECT_EQ(window_->currentPage(), window_->page(AssistedMainWindow::kScan));
  EXPECT_EQ(engine_->CopyScans().size(), 2u);

  const auto paused = [&] {
    return shell_testing::waitUntil(
        [&] { return engine_->state() == TL::kEngineScanning && scan_pause_state() == kScanPausePaused; }, 60000);
  };

  // Agreed: the deep scan starts at once, and the guided scan stays until the new one has
  // results. End Early is offered; Shift+Z shows the detail progress, Z alone does not.
  answer_ = QMessageBox::Yes;
  boxes_.clear();
  scan_request_pause();
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  EXPECT_FALSE(window_->isReplacingScans());
  ASSERT_EQ(window_->pageStack().back(), int(AssistedMainWindow::kProgress));
  EXPECT_FALSE(window_->backButton()->isVisible());
  ASSERT_TRUE(paused());
  EXPECT_TRUE(listed()) << "replaced before the new scan had results";
  EXPECT_TRUE(window_->auxButton()->isVisible());
  // The button follows what the engine allows, which the page learns at its next poll.
  EXPECT_TRUE(shell_testing::waitUntil([&] { return window_->auxButton()->isEnabled(); }, 60000));
  EXPECT_EQ(window_->auxButton()->text(), QStringLiteral("End Early"));
  auto* progress = static_cast<ProgressPage*>(window_->page(AssistedMainWindow::kProgress));
  for (const Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(Qt::NoModifier), Qt::ShiftModifier | Qt::ControlModifier}) {
    QTest::keyClick(window_, Qt::Key_Z, modifiers);
    EXPECT_TRUE(progress->detailProgressBar()->isHidden()) << modifiers;
  }
  QTest::keyClick(window_, Qt::Key_Z, Qt::ShiftModifier);
  EXPECT_FALSE(progress->detailProgressBar()->isHidden());
  QTest::qWait(250);  // a few polls of the progress
  shoot(window_, "guided_deep_progress.png");
  QTest::keyClick(window_, Qt::Key_Z, Qt::ShiftModifier);
  EXPECT_TRUE(progress->detailProgressBar()->isHidden());
  // End Early: the scan stops with what it found, here nothing, says so and goes back one
  // step, to the scan page it was started from.
  QTest::mouseClick(window_->auxButton(), Qt::LeftButton);
  EXPECT_FALSE(window_->auxButton()->isEnabled());
  scan_resume();
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kScan))
      << "stack top " << window_->pageStack().back() << " state " << engine_->state() << " boxes "
      << boxes_.join('|').toStdString();
  ASSERT_TRUE(idle(engine_));
  ASSERT_EQ(boxes_.size(), 2);
  EXPECT_EQ(boxes_[0], QStringLiteral("Replace the results of your previous scan?"));
  EXPECT_TRUE(boxes_[1].startsWith(QStringLiteral("The Deep Scan was unable to find any files."))) << boxes_[1];
  EXPECT_EQ(boxes_[1].count(QStringLiteral("unable to find any files")), 1) << "said once: " << boxes_[1];
  // Under that message the page said the scan ended, not that it still ran.
  ASSERT_FALSE(under_.empty());
  expectEnded(under_.back(), QStringLiteral("Deep Scan Failed"), false);
  EXPECT_EQ(under_.back().title, QStringLiteral("noise.bin"));
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_NE(media()->selectedNode(), nullptr) << "the medium stays chosen";
  // A scan that found nothing replaced nothing: the earlier results are still offered.
  EXPECT_TRUE(listed());
  EXPECT_TRUE(offered());

  // Cancel: one request (Next goes off), the scan ends cancelled, one step back to the scan
  // page the person started it from (with the medium still chosen), and the earlier results
  // stay.
  clickTile(scanPage()->selector(), 3);
  boxes_.clear();
  scan_request_pause();
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  EXPECT_EQ(boxes_, QStringList{QStringLiteral("Replace the results of your previous scan?")});
  ASSERT_TRUE(paused());
  EXPECT_EQ(window_->nextButton()->text(), QStringLiteral("Cancel"));
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  EXPECT_FALSE(window_->nextButton()->isEnabled());
  scan_resume();
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kScan));
  ASSERT_TRUE(idle(engine_));
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(window_->nextButton()->text(), QStringLiteral("Start"));
  EXPECT_TRUE(window_->backButton()->isVisible());
  EXPECT_EQ(window_->statusLabel()->text(), QStringLiteral("Select a scan type, then click Start to begin."));
  EXPECT_NE(media()->selectedNode(), nullptr);
  shoot(window_, "guided_scan_after_cancel.png");
  // Back from there reaches the media page, as from any scan page.
  QTest::mouseClick(window_->backButton(), Qt::LeftButton);
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1, 2}));

  // The scan made elsewhere and the guided one are left.
  const auto scans = engine_->CopyScans();
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_TRUE(std::any_of(scans.begin(), scans.end(), [&](const auto& scan) {
    return scan->keyref().key == advanced.key && scan->keyref().subkey == advanced.subkey;
  }));
  EXPECT_TRUE(listed());
  EXPECT_TRUE(offered());
  EXPECT_EQ(testing_support::sha256OfFile(floppy), floppyBefore);
  EXPECT_EQ(testing_support::sha256OfFile(noise), noiseBefore);
}
// A Deleted Files Scan of a whole drive (MBR) holding a FAT32 and an NTFS partition would
// find nothing (the scan searches HFS and HFS+ volumes): the guided window says so before it
// starts, naming both file systems and what finds their deleted files, and stays on the scan
// page without starting anything.
TEST_F(GuidedPages, ADeletedFilesScanOfADriveWithFatAndNtfsPartitionsIsExplainedBeforeItStarts) {
  for (const char* tool : {"sfdisk", "mkfs.fat", "mkntfs"})
    if (!testing_support::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  const fs::path image = dir_->path() / "mbr-fat-ntfs.img";
  const fs::path ntfs = dir_->path() / "ntfs-part.img";
  constexpr uint64_t kFatStart = 2048, kFatSectors = 69632, kNtfsStart = 71680, kNtfsSectors = 59392;
  for (const auto& [file, bytes] : {std::pair{image, (kNtfsStart + kNtfsSectors + 2048) * 512}, {ntfs, kNtfsSectors * 512}}) {
    testing_support::writeFile(file, "");
    fs::resize_file(file, bytes);
  }
  const std::string layout = "label: dos\nstart=" + std::to_string(kFatStart) + ", size=" + std::to_string(kFatSectors) +
                             ", type=c\nstart=" + std::to_string(kNtfsStart) + ", size=" + std::to_string(kNtfsSectors) +
                             ", type=7\n";
  ASSERT_EQ(testing_support::runCommand("printf '" + layout + "' | sfdisk -q --no-reread --no-tell-kernel '" +
                                        image.string() + "' >/dev/null 2>&1"),
            0);
  ASSERT_EQ(testing_support::runCommand("mkfs.fat -F 32 -n FATPART --offset " + std::to_string(kFatStart) + " '" +
                                        image.string() + "' " + std::to_string(kFatSectors / 2) + " >/dev/null 2>&1"),
            0);
  ASSERT_EQ(testing_support::runCommand("mkntfs -F -Q -q -L NTFSPART -p " + std::to_string(kNtfsStart) + " '" +
                                        ntfs.string() + "' >/dev/null 2>&1 && dd if='" + ntfs.string() + "' of='" +
                                        image.string() + "' bs=512 seek=" + std::to_string(kNtfsStart) +
                                        " conv=notrunc status=none"),
            0);
  const std::string before = testing_support::sha256OfFile(image);
  ASSERT_NO_FATAL_FAILURE(addImage(image));
  const size_t scansBefore = engine_->CopyScans().size();

  QSettings().setValue(QStringLiteral("ShowDeletedFileScan"), true);
  ASSERT_NO_FATAL_FAILURE(toScanPage(QStringLiteral("mbr-fat-ntfs.img")));
  scanPage()->selector()->populate();
  clickTile(scanPage()->selector(), 2);
  ASSERT_EQ(scanPage()->selectedScanType(), 2);
  QStringList told;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      told << box->text() << box->informativeText();
      box->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
      shoot(box, "guided_deleted_scan_whole_drive.png");
    }
    return int(QMessageBox::Ok);
  });
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  QSettings().setValue(QStringLiteral("ShowDeletedFileScan"), false);
  scanPage()->selector()->populate();
  EXPECT_EQ(told, (QStringList{
                      QStringLiteral("The Deleted Files Scan has nothing to add on this drive's FAT32 and NTFS volumes."),
                      QStringLiteral("The Deleted Files Scan searches the free space of HFS and HFS+ volumes. On FAT32 "
                                     "volumes the Deep Scan finds deleted files by their contents. On NTFS volumes the "
                                     "Quick Scan lists the deleted files whose records remain, and the Deep Scan finds "
                                     "files by their contents.")}));
  EXPECT_EQ(window_->currentPage(), window_->page(AssistedMainWindow::kScan)) << "nothing started";
  ASSERT_TRUE(idle(engine_));
  EXPECT_EQ(engine_->CopyScans().size(), scansBefore);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

TEST_F(GuidedPages, AScanMadeElsewhereInTheSlotOfADeletedGuidedScanIsNeitherShownNorReplaced) {
  const fs::path floppy = fixture("fat12-floppy.img");
  REQUIRE_FIXTURE(!floppy.empty(), "images/fat12-floppy.img.gz");
  const std::string before = testing_support::sha256OfFile(floppy);
  for (const auto& scan : engine_->CopyScans()) engine_->DeleteScan(*scan);
  std::shared_ptr<TL::Disk> disk;
  for (const auto& item : app_->mediaList()->items())
    if (item->filePathText().endsWith(QStringLiteral("fat12-floppy.img"))) disk = item->disk();
  ASSERT_TRUE(disk);

  // A guided scan, then deleted elsewhere: the results walk back to the welcome page.
  ASSERT_NO_FATAL_FAILURE(toScanPage(QStringLiteral("fat12-floppy.img")));
  ASSERT_NO_FATAL_FAILURE(scanToResults(window_, engine_));
  ASSERT_EQ(engine_->CopyScans().size(), 1u);
  const std::shared_ptr<TL::Scan> guided = engine_->CopyScans().front();
  ASSERT_TRUE(guided_scans::isGuided(*guided));
  ASSERT_EQ(engine_->DeleteScan(*guided), 0);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kWelcome, 60000));

  // A scan made elsewhere at once takes the freed slot, often within the same second: slot and
  // start second alone would take it for the guided one.
  int ends = 0;
  QObject scope;
  const auto connection =
      QObject::connect(app_->callbacks(), &QEngineCallbacks::engineMediaScanDidFinish, &scope, [&] { ++ends; });
  engine_->beginQuickScan(*disk);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return ends == 1; }, 60000));
  QObject::disconnect(connection);
  ASSERT_TRUE(idle(engine_));
  ASSERT_EQ(engine_->CopyScans().size(), 1u);
  const std::shared_ptr<TL::Scan> elsewhere = engine_->CopyScans().front();
  ASSERT_EQ(elsewhere->keyref().key, guided->keyref().key) << "the slot is reused";
  EXPECT_FALSE(guided_scans::isGuided(*elsewhere));
  EXPECT_FALSE(guided_scans::sameScan(*elsewhere, *guided));

  // A new guided scan, of another medium, asks nothing and deletes nothing; its results are
  // its own, and the welcome page offers them.
  REQUIRE_FIXTURE(!fixture("fat16.img").empty(), "images/fat16.img.gz");
  ASSERT_NO_FATAL_FAILURE(toScanPage(QStringLiteral("fat16.img")));
  ASSERT_NO_FATAL_FAILURE(scanToResults(window_, engine_));
  EXPECT_TRUE(boxes_.isEmpty()) << boxes_.join('|').toStdString();
  const auto scans = engine_->CopyScans();
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(std::count_if(scans.begin(), scans.end(), [&](const auto& s) { return guided_scans::sameScan(*s, *elsewhere); }), 1);
  auto* results = static_cast<ScanResultsPage*>(window_->page(AssistedMainWindow::kResults));
  ASSERT_NE(results->scan(), nullptr);
  EXPECT_FALSE(guided_scans::sameScan(*results->scan(), *elsewhere));
  EXPECT_TRUE(guided_scans::isGuided(*results->scan()));
  const std::shared_ptr<TL::Scan> mine = results->scan();
  ASSERT_NE(mine->mediaNameText(), elsewhere->mediaNameText());

  // One more scan made elsewhere, newer than the guided one: the list changing walks the
  // window back to the welcome page, which still offers the guided scan's results.
  ASSERT_TRUE(shell_testing::waitUntil([&] { return int64_t(std::time(nullptr)) > mine->info().stop_time; }, 5000));
  ends = 0;
  const auto again =
      QObject::connect(app_->callbacks(), &QEngineCallbacks::engineMediaScanDidFinish, &scope, [&] { ++ends; });
  engine_->beginQuickScan(*disk);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return ends == 1; }, 60000));
  QObject::disconnect(again);
  ASSERT_TRUE(idle(engine_));
  ASSERT_EQ(engine_->CopyScans().size(), 3u);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kWelcome, 60000));
  auto* welcome = static_cast<WelcomePage*>(window_->page(AssistedMainWindow::kWelcome));
  EXPECT_TRUE(welcome->button(WelcomePage::kBrowse)->isEnabled());
  EXPECT_EQ(welcome->button(WelcomePage::kBrowse)->description(),
            QStringLiteral("Recover files from \"%1\"").arg(QString::fromStdString(mine->mediaNameText())));
  QTest::mouseClick(welcome->button(WelcomePage::kBrowse), Qt::LeftButton);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kResults, 1000));
  ASSERT_NE(results->scan(), nullptr);
  EXPECT_TRUE(guided_scans::sameScan(*results->scan(), *mine));
  EXPECT_EQ(testing_support::sha256OfFile(floppy), before);
}

TEST_F(GuidedPages, TheClonePageDropsAnImageFileWhenADriveIsPickedAndCopiesNothing) {
  TempDir dir;
  const fs::path image = fixture("fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  REQUIRE_FIXTURE(!fixture("fat16.img").empty(), "images/fat16.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  const fs::path target = dir / "copy.img";
  int asked = 0;
  CloneTarget::setFileDialog([&](QWidget*, const QString&, const QString&, const QString&) {
    ++asked;
    return QString::fromStdString(target.string());
  });
  window_->handleWelcomeAction(WelcomePage::kClone);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kClone, 1000));
  auto* clone = static_cast<ClonePage*>(window_->page(AssistedMainWindow::kClone));
  ModelCheck check(clone->destinationModel());
  CloneMediaTreeModel* dest = clone->destinationModel();
  ASSERT_NE(dest->newImageFileNode(), nullptr);
  EXPECT_EQ(dest->index(dest->rowCount() - 1, 0).data().toString(), QStringLiteral("[New Disk Image File]"));
  EXPECT_EQ(window_->nextButton()->text(), QStringLiteral("Start Clone"));
  EXPECT_FALSE(window_->nextButton()->isEnabled());

  // The source's own row cannot be the destination.
  ASSERT_TRUE(clickRow(clone->sourceView(), QStringLiteral("fat32.img")));
  const QModelIndex own = dest->indexForNode(dest->findNode([&](const MediaTreeNode* n) {
    return n->filePath().endsWith(QStringLiteral("fat32.img"));
  }));
  ASSERT_TRUE(own.isValid());
  EXPECT_FALSE(own.flags() & Qt::ItemIsEnabled);
  EXPECT_EQ(own.data(Qt::ToolTipRole).toString(), QStringLiteral("The clone source and destination cannot be the same."));

  // The new-image-file row asks for the file and then names it.
  ASSERT_TRUE(clickRow(clone->destinationView(), QStringLiteral("[New Disk Image File]")));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(clone->imageFilePath(), QString::fromStdString(target.string()));
  EXPECT_EQ(dest->index(dest->rowCount() - 1, 0).data().toString(), QStringLiteral("copy.img"));
  EXPECT_TRUE(window_->nextButton()->isEnabled());
  shoot(window_, "guided_clone.png");

  // With a file as the target, going on asks no overwrite question.
  EXPECT_TRUE(clone->canGoNext());
  EXPECT_TRUE(boxes_.isEmpty());
  EXPECT_FALSE(fs::exists(target));

  // A drive row picked afterwards drops the file, so a clone never goes where the person no
  // longer looks. (The drive row is picked the way the view would, were it writable.)
  const QModelIndex other = dest->index(0, 0) == own ? dest->index(1, 0) : dest->index(0, 0);
  ASSERT_NE(TreeModel::nodeOf(other), dest->newImageFileNode());
  clone->destinationView()->selectionModel()->select(other, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  EXPECT_TRUE(clone->imageFilePath().isEmpty());
  EXPECT_EQ(dest->index(dest->rowCount() - 1, 0).data().toString(), QStringLiteral("[New Disk Image File]"));
  // Cancelling the file dialog leaves no destination.
  CloneTarget::setFileDialog([](QWidget*, const QString&, const QString&, const QString&) { return QString(); });
  ASSERT_TRUE(clickRow(clone->destinationView(), QStringLiteral("[New Disk Image File]")));
  EXPECT_EQ(clone->destinationNode(), nullptr);
  EXPECT_FALSE(window_->nextButton()->isEnabled());
  EXPECT_TRUE(check.failures().empty()) << check.text();
  CloneTarget::setFileDialog(nullptr);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

// A file chosen for one source (named after it) is no destination of the next: choosing
// another source drops it. A file that exists already is replaced only after a question
// naming it; No goes nowhere and leaves it as it was.
TEST_F(GuidedPages, TheClonePageDropsTheFileOfAnotherSourceAndAsksBeforeReplacingAFile) {
  TempDir dir;
  REQUIRE_FIXTURE(!fixture("fat32.img").empty(), "images/fat32.img.gz");
  REQUIRE_FIXTURE(!fixture("fat16.img").empty(), "images/fat16.img.gz");
  const fs::path target = dir / "kept.img";
  testing_support::writeFile(target, "an earlier clone");
  CloneTarget::setFileDialog([&](QWidget*, const QString&, const QString&, const QString&) {
    return QString::fromStdString(target.string());
  });
  window_->handleWelcomeAction(WelcomePage::kClone);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kClone, 1000));
  auto* clone = static_cast<ClonePage*>(window_->page(AssistedMainWindow::kClone));
  CloneMediaTreeModel* dest = clone->destinationModel();
  ASSERT_TRUE(clickRow(clone->sourceView(), QStringLiteral("fat32.img")));
  ASSERT_TRUE(clickRow(clone->destinationView(), QStringLiteral("[New Disk Image File]")));
  ASSERT_EQ(clone->imageFilePath(), QString::fromStdString(target.string()));

  // Another source: no destination, and the row names no file.
  ASSERT_TRUE(clickRow(clone->sourceView(), QStringLiteral("fat16.img")));
  EXPECT_TRUE(clone->imageFilePath().isEmpty());
  EXPECT_EQ(clone->destinationNode(), nullptr);
  EXPECT_EQ(dest->index(dest->rowCount() - 1, 0).data().toString(), QStringLiteral("[New Disk Image File]"));
  EXPECT_FALSE(window_->nextButton()->isEnabled());

  // The existing file chosen for it: asked about by name; No keeps it.
  ASSERT_TRUE(clickRow(clone->destinationView(), QStringLiteral("[New Disk Image File]")));
  answer_ = QMessageBox::No;
  EXPECT_FALSE(clone->canGoNext());
  EXPECT_EQ(boxes_, QStringList{QStringLiteral("The file \"%1\" already exists. The clone will replace everything "
                                               "in it.\n\nAre you sure you want to continue?")
                                    .arg(QString::fromStdString(target.string()))});
  shoot(window_, "guided_clone_replace_asked.png");
  answer_ = QMessageBox::Yes;
  EXPECT_TRUE(clone->canGoNext());
  EXPECT_EQ(testing_support::readFile(target), "an earlier clone");
  CloneTarget::setFileDialog(nullptr);
}

// Any device plugged in or out reloads the media list: the source and the new image file
// chosen stay chosen, the file with its name and without being asked for again, and Start
// Clone stays on.
TEST_F(GuidedPages, TheClonePageKeepsItsChoicesThroughAReload) {
  TempDir dir;
  REQUIRE_FIXTURE(!fixture("fat32.img").empty(), "images/fat32.img.gz");
  const fs::path target = dir / "kept through a reload.img";
  int asked = 0;
  CloneTarget::setFileDialog([&](QWidget*, const QString&, const QString&, const QString&) {
    ++asked;
    return QString::fromStdString(target.string());
  });
  window_->handleWelcomeAction(WelcomePage::kClone);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kClone, 1000));
  auto* clone = static_cast<ClonePage*>(window_->page(AssistedMainWindow::kClone));
  CloneMediaTreeModel* dest = clone->destinationModel();
  ASSERT_TRUE(clickRow(clone->sourceView(), QStringLiteral("fat32.img")));
  ASSERT_TRUE(clickRow(clone->destinationView(), QStringLiteral("[New Disk Image File]")));
  MediaTreeNode* source = clone->sourceNode();
  ASSERT_NE(source, nullptr);
  const QString sourcePath = source->rawPath();
  ASSERT_TRUE(window_->nextButton()->isEnabled());

  engine_->beginReloadMedia();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return clone->sourceNode() != source; }, 60000)) << "no reload";
  ASSERT_TRUE(idle(engine_));
  ASSERT_NE(clone->sourceNode(), nullptr);
  EXPECT_EQ(clone->sourceNode()->rawPath(), sourcePath);
  EXPECT_EQ(clone->destinationNode(), dest->newImageFileNode());
  EXPECT_EQ(clone->imageFilePath(), QString::fromStdString(target.string()));
  EXPECT_EQ(dest->index(dest->rowCount() - 1, 0).data().toString(), QStringLiteral("kept through a reload.img"));
  EXPECT_TRUE(clone->sourceView()->selectionModel()->isRowSelected(
      clone->sourceModel()->indexForNode(clone->sourceNode()).row(), QModelIndex()));
  EXPECT_TRUE(window_->nextButton()->isEnabled());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(boxes_.isEmpty()) << boxes_.join('|').toStdString();
  shoot(window_, "guided_clone_after_reload.png");

  // Another visit to the page starts afresh.
  QTest::mouseClick(window_->backButton(), Qt::LeftButton);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kWelcome, 1000));
  window_->handleWelcomeAction(WelcomePage::kClone);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kClone, 1000));
  EXPECT_EQ(clone->sourceNode(), nullptr);
  EXPECT_EQ(clone->destinationNode(), nullptr);
  EXPECT_TRUE(clone->imageFilePath().isEmpty());
  EXPECT_FALSE(window_->nextButton()->isEnabled());
  EXPECT_FALSE(fs::exists(target));
  CloneTarget::setFileDialog(nullptr);
}

TEST_F(GuidedPages, TheClonePageClonesTheFat32FixtureIntoANewImageFile) {
  TempDir dir;
  const fs::path image = fixture("fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  const fs::path target = dir / "fat32 copy.img";
  CloneTarget::setFileDialog([&](QWidget*, const QString&, const QString& proposed, const QString&) {
    EXPECT_TRUE(proposed.endsWith(QStringLiteral(" Clone.img"))) << proposed.toStdString();
    return QString::fromStdString(target.string());
  });
  // The media page chose another image before: the clone's pages name the drive cloned.
  REQUIRE_FIXTURE(!fixture("fat16.img").empty(), "images/fat16.img.gz");
  window_->handleWelcomeAction(WelcomePage::kScan);
  ASSERT_TRUE(clickRow(media()->treeView(), QStringLiteral("fat16.img")));
  QTest::mouseClick(window_->backButton(), Qt::LeftButton);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kWelcome, 1000));
  window_->handleWelcomeAction(WelcomePage::kClone);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kClone, 1000));
  auto* clone = static_cast<ClonePage*>(window_->page(AssistedMainWindow::kClone));
  ASSERT_TRUE(clickRow(clone->sourceView(), QString::fromStdString(image.string())));
  // Every listed image is a scan source, which the engine never lets a clone write.
  CloneMediaTreeModel* dest = clone->destinationModel();
  for (int r = 0; r + 1 < dest->rowCount(); ++r)
    EXPECT_FALSE(dest->index(r, 0).flags() & Qt::ItemIsEnabled) << dest->index(r, 0).data().toString().toStdString();
  ASSERT_TRUE(clickRow(clone->destinationView(), QStringLiteral("[New Disk Image File]")));
  ASSERT_TRUE(window_->nextButton()->isEnabled());
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      boxes_ << box->text();
      under_.push_back(underTheMessage(window_));  // the progress page, before Back
      shoot(window_, "guided_clone_ended.png");
    }
    return int(QMessageBox::Ok);
  });
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  EXPECT_EQ(window_->titleLabel()->text(), QStringLiteral("fat32.img"));
  EXPECT_EQ(window_->statusLabel()->text(), QStringLiteral("Clone in progress, please wait..."));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !boxes_.isEmpty(); }, 120000));
  EXPECT_EQ(boxes_, QStringList{QStringLiteral("Clone has completed successfully.")});
  ASSERT_EQ(under_.size(), 1u);
  EXPECT_EQ(under_[0].title, QStringLiteral("fat32.img"));
  expectEnded(under_[0], QStringLiteral("Clone Complete"), true);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return engine_->state() == TL::kEngineIdle; }, 60000));
  EXPECT_EQ(window_->currentPage(), window_->page(AssistedMainWindow::kWelcome)) << "Back from the clone's progress";
  EXPECT_EQ(testing_support::sha256OfFile(target), before);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
  CloneTarget::setFileDialog(nullptr);
}

// A clone into a folder that is not there (the person went on when told the volume is
// invalid) fails: the page under the box says so, with its bar standing and nothing to press,
// and Back leads to the welcome page as after any clone.
TEST_F(GuidedPages, ACloneThatFailsSaysSoUnderItsMessageAndReturnsToTheWelcomePage) {
  TempDir dir;
  const fs::path image = fixture("fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  const fs::path target = dir / "no such folder" / "fat32 copy.img";
  CloneTarget::setFileDialog([&](QWidget*, const QString&, const QString&, const QString&) {
    return QString::fromStdString(target.string());
  });
  window_->handleWelcomeAction(WelcomePage::kClone);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kClone, 1000));
  auto* clone = static_cast<ClonePage*>(window_->page(AssistedMainWindow::kClone));
  ASSERT_TRUE(clickRow(clone->sourceView(), QString::fromStdString(image.string())));
  ASSERT_TRUE(clickRow(clone->destinationView(), QStringLiteral("[New Disk Image File]")));
  EXPECT_EQ(boxes_, QStringList{QStringLiteral("Selected volume is invalid.\n\nAre you sure you want to continue?")});
  ASSERT_TRUE(window_->nextButton()->isEnabled());
  boxes_.clear();
  under_.clear();
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      boxes_ << box->text();
      under_.push_back(underTheMessage(window_));
      shoot(window_, "guided_clone_failed.png");
    }
    return int(QMessageBox::Ok);
  });
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !boxes_.isEmpty(); }, 120000));
  ASSERT_EQ(boxes_.size(), 1);
  EXPECT_TRUE(boxes_[0].startsWith(QStringLiteral("The clone failed: "))) << boxes_[0].toStdString();
  ASSERT_EQ(under_.size(), 1u);
  EXPECT_EQ(under_[0].title, QStringLiteral("fat32.img"));
  expectEnded(under_[0], QStringLiteral("Clone Failed"), false);
  ASSERT_TRUE(idle(engine_));
  EXPECT_EQ(window_->currentPage(), window_->page(AssistedMainWindow::kWelcome)) << "Back from the clone's progress";
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
  CloneTarget::setFileDialog(nullptr);
}

// A quick scan of a drive with no file system finds nothing and fails: under its message the
// page says so, End Early and Cancel are gone, and the scan page follows, the medium still
// chosen.
TEST_F(GuidedPages, AQuickScanThatFailsSaysSoUnderItsMessageAndReturnsToTheScanPage) {
  const fs::path blank = dir_->path() / "blank.bin";
  testing_support::writeFile(blank, std::string(1 << 20, '\0'));
  const std::string blankBefore = testing_support::sha256OfFile(blank);
  static bool added = false;
  if (!added) ASSERT_NO_FATAL_FAILURE(addImage(blank));
  added = true;
  for (const auto& scan : engine_->CopyScans()) engine_->DeleteScan(*scan);
  ASSERT_NO_FATAL_FAILURE(toScanPage(QStringLiteral("blank.bin")));
  clickTile(scanPage()->selector(), 1);
  shotUnderBox_ = "guided_scan_failed.png";
  QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kScan)) << boxes_.join('|').toStdString();
  ASSERT_TRUE(idle(engine_));
  ASSERT_EQ(boxes_.size(), 1);
  EXPECT_TRUE(boxes_[0].startsWith(QStringLiteral("The Quick Scan was unable to find any files."))) << boxes_[0];
  ASSERT_EQ(under_.size(), 1u);
  EXPECT_EQ(under_[0].title, QStringLiteral("blank.bin"));
  expectEnded(under_[0], QStringLiteral("Quick Scan Failed"), false);
  EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(window_->nextButton()->text(), QStringLiteral("Start"));
  EXPECT_NE(media()->selectedNode(), nullptr);
  for (const auto& scan : engine_->CopyScans()) engine_->DeleteScan(*scan);
  EXPECT_EQ(testing_support::sha256OfFile(blank), blankBefore);
}

// The scanned image goes away while its results show: Back never leads to a scan page
// without a source, whose Start would do nothing, but to the media page, which says the source
// is gone until it is back; and a Start pressed after the source went away on the scan page leads there too.
TEST_F(GuidedPages, BackOrStartAfterTheSourceWentAwayLeadsToChoosingASource) {
  fs::create_directories(dir_->path() / "going");
  const fs::path fat = testing_support::gunzipFixture("images/fat16.img.gz", dir_->path() / "going", "fat16.img");
  REQUIRE_FIXTURE(!fat.empty(), "images/fat16.img.gz");
  const fs::path image = dir_->path() / "going" / "going-away.img";
  fs::rename(fat, image);
  const fs::path moved = dir_->path() / "going" / "moved.bin";
  const std::string before = testing_support::sha256OfFile(image);
  ASSERT_NO_FATAL_FAILURE(addImage(image));
  const QString gone = QStringLiteral("The source chosen for the scan is no longer available. Connect it again or "
                                      "choose another source, then click Next.");
  [&] {
    ASSERT_NO_FATAL_FAILURE(toScanPage(QStringLiteral("going-away.img")));
    ASSERT_NO_FATAL_FAILURE(scanToResults(window_, engine_, 1, [&] { return boxes_.join('|').toStdString(); }));

    fs::rename(image, moved);
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media()->selectedNode() == nullptr; }, 60000));
    ASSERT_TRUE(idle(engine_));
    ASSERT_TRUE(onPage(window_, AssistedMainWindow::kResults, 1000));
    QTest::mouseClick(window_->backButton(), Qt::LeftButton);
    ASSERT_TRUE(onPage(window_, AssistedMainWindow::kMedia, 1000));
    EXPECT_EQ(window_->titleLabel()->text(), QStringLiteral("Scan Source"));
    EXPECT_EQ(window_->statusLabel()->text(), gone);
    EXPECT_FALSE(window_->nextButton()->isEnabled());
    shoot(window_, "guided_back_source_gone.png");

    // The file comes back, with no refresh: it is connected and chosen again, and Next leads
    // to the scan page with its name.
    fs::rename(moved, image);
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media()->selectedNode() != nullptr; }, 60000));
    ASSERT_TRUE(idle(engine_));
    EXPECT_TRUE(window_->nextButton()->isEnabled());
    // The word that it is gone goes with it.
    EXPECT_EQ(window_->statusLabel()->text(), MediaPage::statusText());
    shoot(window_, "guided_source_back.png");
    QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
    ASSERT_TRUE(onPage(window_, AssistedMainWindow::kScan, 1000));
    EXPECT_EQ(window_->titleLabel()->text(), QStringLiteral("going-away.img"));

    // It goes again while the scan page shows: Start leads back to the sources and says why.
    fs::rename(image, moved);
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media()->selectedNode() == nullptr; }, 60000));
    ASSERT_TRUE(idle(engine_));
    clickTile(scanPage()->selector(), 1);
    ASSERT_TRUE(window_->nextButton()->isEnabled());
    QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
    ASSERT_TRUE(onPage(window_, AssistedMainWindow::kMedia, 1000));
    EXPECT_EQ(window_->statusLabel()->text(), gone);
    EXPECT_EQ(window_->pageStack(), (std::vector<int>{0, 1, 2}));
    shoot(window_, "guided_start_source_gone.png");
  }();
  if (fs::exists(moved)) fs::rename(moved, image);
  app_->mediaList()->checkSources();
  ASSERT_TRUE(idle(engine_));
  for (const auto& scan : engine_->CopyScans()) engine_->DeleteScan(*scan);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

TEST_F(GuidedPages, TheCloneDestinationModelFollowsItsQualification) {
  REQUIRE_FIXTURE(!fixture("fat16.img").empty(), "images/fat16.img.gz");
  CloneMediaTreeModel model(app_->mediaList(), 0, true, 0);
  model.setColumns({{MediaTreeModel::kName, QStringLiteral("Name")}, {MediaTreeModel::kSize, QStringLiteral("Size")}});
  ModelCheck check(&model);
  model.reload();
  ASSERT_GE(model.rowCount(), 2) << "a medium and the new-image-file row";
  auto* first = static_cast<MediaTreeNode*>(TreeModel::nodeOf(model.index(0, 0)));
  ASSERT_TRUE(first->disk());
  EXPECT_TRUE(model.isNodeEnabled(first));
  for (const bool allowed : {false, true}) {
    model.setQualification({{first->disk()->mediaId(), {"The destination is read only.", allowed}}});
    EXPECT_EQ(model.isNodeEnabled(first), allowed);
    EXPECT_EQ(model.index(0, 0).data(Qt::ToolTipRole).toString(), QStringLiteral("The destination is read only."));
  }
  // The file row: always enabled, its text follows the path's file name.
  CloneFileMediaNode* file = model.newImageFileNode();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(model.isNodeEnabled(file));
  model.setImageFilePath(QStringLiteral("/some/folder/disk.img"));
  EXPECT_EQ(model.index(model.rowCount() - 1, 0).data().toString(), QStringLiteral("disk.img"));
  model.setImageFilePath(QString());
  EXPECT_EQ(model.index(model.rowCount() - 1, 0).data().toString(), QStringLiteral("[New Disk Image File]"));
  // A model without the row ignores a path.
  CloneMediaTreeModel plain(app_->mediaList(), 0, false, 0);
  plain.reload();
  plain.setImageFilePath(QStringLiteral("/x.img"));
  EXPECT_TRUE(plain.imageFilePath().isEmpty());
  EXPECT_TRUE(check.failures().empty()) << check.text();
}

TEST_F(GuidedPages, TheRecoveryDrivePageRefusesImagesAndWritesNothing) {
  REQUIRE_FIXTURE(!fixture("fat16.img").empty(), "images/fat16.img.gz");
  EXPECT_FALSE(isLargeEnoughForEmberline(62'999'999'999ULL));
  EXPECT_TRUE(isLargeEnoughForEmberline(63'000'000'000ULL));
  window_->showEmberline();
  ASSERT_TRUE(onPage(window_, AssistedMainWindow::kEmberline, 1000));
  auto* page = static_cast<EmberlinePage*>(window_->page(AssistedMainWindow::kEmberline));
  QAbstractItemModel* model = page->treeView()->model();
  ModelCheck check(model);
  ASSERT_GE(model->rowCount(), 1);
  for (int r = 0; r < model->rowCount(); ++r)
    EXPECT_FALSE(model->index(r, 0).flags() & Qt::ItemIsEnabled) << "an image is no recovery drive";
  EXPECT_FALSE(window_->nextButton()->isEnabled());
  EXPECT_EQ(window_->actionLabel()->text(), EmberlinePage::notAvailableText());
  shoot(window_, "guided_recovery_drive.png");
  // Even with a row chosen, Next says plainly that it cannot be done and stays.
  page->treeView()->selectionModel()->select(model->index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  EXPECT_TRUE(window_->nextButton()->isEnabled());
  window_->next();
  EXPECT_EQ(boxes_, QStringList{EmberlinePage::notAvailableText()});
  EXPECT_EQ(window_->currentPage(), static_cast<BasePage*>(page));
  EXPECT_TRUE(check.failures().empty()) << check.text();
}

}  // namespace
