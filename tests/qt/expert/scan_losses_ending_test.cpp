// A quick scan of a FAT volume one of whose folder sectors cannot be read, served through the
// project's FUSE program, ends in both windows with a message that says the scan completed but
// could not read part of its source, counts what it could not read and, under Show Details,
// lists it in the engine's own words (the folder named); the results stay. The guided window's
// progress page under the message says the scan is incomplete. Each box is photographed with
// its details open, into the build folder; the image is unchanged.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <filesystem>
#include <memory>
#include <string>

#include "qt/expert/expert_window.h"
#include "qt/guided/assisted_main_window.h"
#include "qt/guided/guided_pages.h"
#include "qt/models/scan_tree_model.h"
#include "tests/qt/expert/expert_test_support.h"
#include "tests/qt/guided/guided_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FaultyFuse;
using testing_support::TempDir;

// What a box over the window said and showed.
struct Box {
  QString text, details;
};

class ScanLossesEnding : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
      GTEST_SKIP() << "mkfs.fat and mtools are needed";
    // A 32 MiB FAT16 volume "FAULTY" of 4 KiB clusters: README.TXT at the top, DOCS with
    // INNER.TXT. The cluster of DOCS's entries cannot be read.
    image_ = dir_ / "fat.img";
    testing_support::writeFile(dir_ / "readme.txt", "read me");
    testing_support::writeFile(dir_ / "inner.txt", "inner");
    const std::string i = " -i '" + image_.string() + "' ";
    ASSERT_EQ(testing_support::runCommand("export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 16 -s 8 -n FAULTY '" +
                                          image_.string() + "' 32768 >/dev/null && mcopy" + i + "'" +
                                          (dir_ / "readme.txt").string() + "' ::/README.TXT && mmd" + i +
                                          "::/DOCS && mcopy" + i + "'" + (dir_ / "inner.txt").string() +
                                          "' ::/DOCS/INNER.TXT"),
              0);
    const std::string bytes = testing_support::readFile(image_);
    const size_t inner = bytes.find("INNER   TXT");
    ASSERT_NE(inner, std::string::npos);
    size_t docs = inner / 512 * 512;
    while (docs > 0 && bytes.compare(docs, 11, ".          ") != 0) docs -= 512;
    ASSERT_GT(docs, 0u);
    before_ = testing_support::sha256OfFile(image_);
    fuse_ = std::make_unique<FaultyFuse>(dir_, image_,
                                         std::vector<std::string>{"--bad", std::to_string(docs) + ":" +
                                                                               std::to_string(docs + 4096)});
    ASSERT_TRUE(fuse_->ready());
  }
  void TearDown() override {
    fuse_.reset();
    if (!before_.empty()) EXPECT_EQ(testing_support::sha256OfFile(image_), before_);
  }

  // Hooks every modal dialog: a box is recorded, shown with its details open and photographed
  // into shot; any other dialog is refused.
  static void recordBoxes(std::vector<Box>* boxes, const char* shot, const std::function<void()>& under = {}) {
    setModalHook([boxes, shot, under](QDialog& dialog) {
      auto* box = qobject_cast<QMessageBox*>(&dialog);
      if (!box) return int(QDialog::Rejected);
      boxes->push_back({box->text(), box->detailedText()});
      if (under) under();
      box->show();
      for (QAbstractButton* button : box->buttons())
        if (box->buttonRole(button) == QMessageBox::ActionRole) button->click();  // "Show Details..."
      QTest::qWait(50);
      box->grab().save(QString::fromLatin1(shot));
      return int(QMessageBox::Ok);
    });
  }

  // The losses the bridge carried with the scan's end, read on the engine's thread.
  static void hearLosses(AppController& app, QObject* scope, ScanLosses* heard) {
    QObject::connect(app.callbacks(), &QEngineCallbacks::engineMediaScanDidFinish, scope,
                     [heard](int, const ScanLosses& losses) { *heard = losses; });
  }

  // What both windows' boxes say of the losses.
  static void expectTheLossesTold(const std::vector<Box>& boxes, const ScanLosses& heard) {
    ASSERT_EQ(boxes.size(), 1u);
    ASSERT_EQ(heard.total, 1);
    ASSERT_EQ(heard.lines.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(
        QStringLiteral("The Quick Scan completed, but 1 part(s) of the source could not be read.\n\n")))
        << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.endsWith(QStringLiteral("Show Details lists them."))) << boxes[0].text.toStdString();
    // The engine's line, as it names the folder it could not read.
    EXPECT_EQ(boxes[0].details, QString::fromStdString(heard.lines[0]));
    EXPECT_TRUE(boxes[0].details.contains(QStringLiteral("DOCS"))) << boxes[0].details.toStdString();
  }

  TempDir dir_;
  fs::path image_;
  std::string before_;
  std::unique_ptr<FaultyFuse> fuse_;
};

TEST_F(ScanLossesEnding, TheAdvancedWindowSaysWhatItsQuickScanCouldNotRead) {
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  shell_testing::settingsIn((dir_ / "config").string());
  expert_testing::TestApplication started;
  AppController& app = started.app;
  std::string error;
  std::shared_ptr<TL::Engine> engine = expert_testing::attachEngine(app, dir_ / "engine", &error);
  ASSERT_TRUE(engine) << error;
  ExpertWindow* window = expert_testing::openExpertWindow(app, engine);
  std::vector<Box> boxes;
  // The scan list as it stands while the box is open: the scan already marked with its losses.
  QString stateUnderTheBox;
  recordBoxes(&boxes, "expert_scan_losses.png", [&] {
    auto* delegate = qobject_cast<ScansItemDelegate*>(window->scansView()->itemDelegate());
    const ScanTreeNode* node = ScanTreeModel::scanNodeOf(window->scansView()->model()->index(0, 0));
    if (delegate && node)
      stateUnderTheBox = delegate->layout(node, QRect(0, 0, 2000, 60), window->scansView()->fontMetrics()).stateLine;
  });
  QObject scope;
  ScanLosses heard;
  hearLosses(app, &scope, &heard);

  app.addFileToScan(QString::fromStdString(fuse_->file()));
  QTreeView* media = window->mediaView();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
  media->selectionModel()->select(media->model()->index(0, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  QToolButton* quick = window->button(QStringLiteral("Quick Scan"));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return quick->isEnabled(); }, 60000));
  quick->click();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !boxes.empty(); }, 120000));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000));
  expectTheLossesTold(boxes, heard);
  EXPECT_EQ(stateUnderTheBox,
            QStringLiteral("Ready, completed with losses: 1 part(s) of the source could not be read"));

  // The scan stays with what it could read, and the scan list marks it as completed with losses.
  ASSERT_EQ(window->scansView()->model()->rowCount(), 1);
  auto* delegate = qobject_cast<ScansItemDelegate*>(window->scansView()->itemDelegate());
  ASSERT_TRUE(delegate);
  const ScanTreeNode* node = ScanTreeModel::scanNodeOf(window->scansView()->model()->index(0, 0));
  ASSERT_TRUE(node);
  const ScansItemDelegate::Layout row = delegate->layout(node, QRect(0, 0, 2000, 60), window->scansView()->fontMetrics());
  EXPECT_TRUE(row.lossy);
  EXPECT_EQ(row.stateLine,
            QStringLiteral("Ready, completed with losses: 1 part(s) of the source could not be read"));
  EXPECT_NE(ScansItemDelegate::stateColor(row), QColor(Qt::green));
  QTest::qWait(30);
  window->grab().save(QStringLiteral("expert_scan_list_losses.png"));
  QAbstractItemModel* files = window->filesView()->model();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return files->rowCount() == 1; }, 60000));
  const QModelIndex top = files->index(0, 0);
  if (files->canFetchMore(top)) files->fetchMore(top);
  ASSERT_EQ(files->rowCount(top), 1);
  EXPECT_TRUE(expert_testing::childNamed(files, files->index(0, 0, top), QStringLiteral("README.TXT")).isValid());
  setModalHook(nullptr);
}

TEST_F(ScanLossesEnding, TheGuidedWindowSaysWhatItsQuickScanCouldNotRead) {
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  guided_testing::QuietAnalytics analytics;
  std::shared_ptr<TL::Engine> engine;
  std::string error;
  AppController* app = guided_testing::newApplication(dir_ / "guided", &analytics, &engine, &error);
  ASSERT_TRUE(engine) << error;
  installGuidedWindow();
  AssistedMainWindow* window = guided_testing::openGuidedWindow(*app);
  std::vector<Box> boxes;
  guided_testing::UnderTheMessage under;
  recordBoxes(&boxes, "guided_scan_losses.png", [&] {
    under = guided_testing::underTheMessage(window);
    guided_testing::shoot(window, "guided_scan_losses_page.png");
  });
  auto scope = std::make_unique<QObject>();
  ScanLosses heard;
  hearLosses(*app, scope.get(), &heard);
  [&] {
    ASSERT_TRUE(guided_testing::onPage(window, AssistedMainWindow::kWelcome, 60000));
    app->addFileToScan(QString::fromStdString(fuse_->file()));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return !app->mediaList()->items().empty(); }, 60000));
    ASSERT_TRUE(guided_testing::idle(engine));
    ASSERT_NO_FATAL_FAILURE(guided_testing::toScanPageWith(window, QStringLiteral("disk.img")));
    guided_testing::clickTile(static_cast<ScanPage*>(window->page(AssistedMainWindow::kScan))->selector(), 1);
    QTest::mouseClick(window->nextButton(), Qt::LeftButton);
    ASSERT_TRUE(guided_testing::onPage(window, AssistedMainWindow::kResults));
    ASSERT_TRUE(guided_testing::idle(engine));
    expectTheLossesTold(boxes, heard);
    // Under the message: the scan went through its source, and lacks what it could not read.
    guided_testing::expectEnded(under, QStringLiteral("Quick Scan Incomplete"), true);
  }();
  scope.reset();
  guided_testing::deleteApplication(app, engine);
}

}  // namespace
