// Cancel and End Early pressed while a failing drive is asked its sectors one at a time, as a
// person meets it in both windows: a FAT32 volume whose one file, a JPEG, holds 2,048 unreadable
// sectors, served through the project's FUSE program at 20 ms a failed read (a drive spending
// its retries). A deep scan ended early, a deep scan cancelled and a recovery cancelled each
// ask the drive at most the one sector on its way when the button was pressed, not the rest
// of the chunk being read, nor, after End Early, the rest of the bad sectors in the phases
// that follow; the deep scan ended early says so in its ending. The progress each press stops
// is photographed into the build folder; the image is unchanged.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/file_layer.h"
#include "qt/dialogs/destination_folder.h"
#include "qt/dialogs/recover_options.h"
#include "qt/expert/expert_window.h"
#include "qt/guided/assisted_main_window.h"
#include "qt/guided/guided_pages.h"
#include "qt/guided/results_page.h"
#include "qt/models/node_tree_model.h"
#include "qt/shell/progress_display.h"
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

class FailingReadsStop : public testing::Test {
protected:
  void SetUp() override {
    if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // A 64 MiB FAT32 volume holding one 8 MB JPEG (which a deep scan walks to its end) whose
    // third MiB cannot be read.
    image_ = dir_ / "fat.img";
    const auto [bad, badEnd] = testing_support::makeFat32WithJpeg(image_);
    if (bad < 0) GTEST_SKIP() << "mkfs.fat and mtools are needed";
    before_ = testing_support::sha256OfFile(image_);
    fuse_ = std::make_unique<FaultyFuse>(
        dir_, image_,
        std::vector<std::string>{"--bad", std::to_string(bad) + ":" + std::to_string(badEnd),
                                 "--failed-delay", "20"});
    ASSERT_TRUE(fuse_->ready());
    fs::create_directories(dir_ / "recovered");
    DestinationFolder::setChooser(
        [this](const QString&, const QString&) { return QString::fromStdString((dir_ / "recovered").string()); });
  }
  // The messages the windows showed (every box is answered through the modal hook).
  int answer(QMessageBox& box) {
    messages_ << box.text();
    return int(box.standardButtons() & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok);
  }
  // A deep scan ended early says so in its ending, not that it completed.
  void expectEndedEarlyEnding() {
    EXPECT_TRUE(shell_testing::waitUntil(
        [&] { return messages_.join(QLatin1Char('\n')).contains(QStringLiteral("Deep Scan was ended early")); }, 60000))
        << messages_.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(messages_.join(QLatin1Char('\n')).contains(QStringLiteral("completed")))
        << messages_.join(QLatin1Char('\n')).toStdString();
  }
  // What a cancelled recovery left: never the file under its plain name.
  void expectNoPlainCopy() {
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "recovered"))
      EXPECT_NE(entry.path().filename().string(), "PHOTO.JPG") << "a cancelled copy under the file's own name";
  }
  void TearDown() override {
    setModalHook(nullptr);
    DestinationFolder::setChooser(nullptr);
    fuse_.reset();
    file_forget_unreadable();
    if (!before_.empty()) EXPECT_EQ(testing_support::sha256OfFile(image_), before_);
  }

  // Waits until the drive is well into asking single sectors (ten more failed reads),
  // photographs what shows the command's progress into shot, presses, and waits until the
  // command has ended. The failed reads the drive served once the click had reached the
  // button: the one on its way at most. They are counted from there, not from before the
  // click: delivering it takes a millisecond or two, in which the read on its way when the
  // test last looked may end and the next one begin, still before the button heard of it.
  size_t failedAfterPress(const std::function<bool()>& canPress, const std::function<void()>& press,
                          const std::function<QWidget*()>& shown, const char* shot,
                          const std::shared_ptr<TL::Engine>& engine) {
    const size_t start = fuse_->failedReads().size();
    if (!shell_testing::waitUntil([&] { return fuse_->failedReads().size() >= start + 10 && canPress(); }, 60000)) {
      ADD_FAILURE() << "the drive was not asked its failing sectors: " << fuse_->failedReads().size() - start
                    << " failed reads";
      return 0;
    }
    if (QWidget* widget = shown()) widget->grab().save(QString::fromLatin1(shot));
    press();
    const size_t atPress = fuse_->failedReads().size();
    EXPECT_TRUE(guided_testing::idle(engine));
    const auto failed = fuse_->failedReads();
    const size_t after = failed.size() - atPress;
    for (size_t i = atPress; i < std::min(failed.size(), atPress + 5) && after > 1; ++i)
      ADD_FAILURE() << "asked after the press: " << failed[i].first << " +" << failed[i].second;
    // Every run starts over with a drive whose sectors this process has not yet met.
    file_forget_unreadable();
    return after;
  }

  TempDir dir_;
  fs::path image_;
  std::string before_;
  std::unique_ptr<FaultyFuse> fuse_;
  QStringList messages_;
};

// What is pressed, and when: during a deep scan's block scan, or during the recovery of the
// file after a quick scan.
enum class Press { kDeepScanEndEarly, kDeepScanCancel, kRecoveryCancel };

const char* nameOf(Press press) {
  switch (press) {
    case Press::kDeepScanEndEarly: return "deep_scan_end_early";
    case Press::kDeepScanCancel: return "deep_scan_cancel";
    case Press::kRecoveryCancel: return "recovery_cancel";
  }
  return "";
}

TEST_F(FailingReadsStop, TheAdvancedWindowsCancelAndEndEarlyAskTheDriveAtMostOneMoreSector) {
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  for (const Press what : {Press::kDeepScanEndEarly, Press::kDeepScanCancel, Press::kRecoveryCancel}) {
    SCOPED_TRACE(nameOf(what));
    const fs::path home = dir_ / (std::string("advanced_") + nameOf(what));
    shell_testing::settingsIn((home / "config").string());
    expert_testing::TestApplication started;
    AppController& app = started.app;
    std::string error;
    std::shared_ptr<TL::Engine> engine = expert_testing::attachEngine(app, home / "engine", &error);
    ASSERT_TRUE(engine) << error;
    ExpertWindow* window = expert_testing::openExpertWindow(app, engine);
    messages_.clear();
    setModalHook([this](QDialog& dialog) {
      if (auto* options = qobject_cast<RecoverOptions*>(&dialog)) {
        options->on_choosePushButton_clicked();
        return int(QDialog::Accepted);
      }
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) return answer(*box);
      return int(QDialog::Rejected);
    });
    app.addFileToScan(QString::fromStdString(fuse_->file()));
    QTreeView* media = window->mediaView();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
    media->selectionModel()->select(media->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_TRUE(guided_testing::idle(engine));
    const char* buttonName = what == Press::kDeepScanEndEarly ? "endEarlyButton" : "cancelButton";
    const auto button = [&]() -> QPushButton* {
      ProgressDialog* progress = app.progressDialog();
      return progress ? progress->findChild<QPushButton*>(QString::fromLatin1(buttonName)) : nullptr;
    };
    if (what == Press::kRecoveryCancel) {
      QToolButton* quick = window->button(QStringLiteral("Quick Scan"));
      ASSERT_TRUE(shell_testing::waitUntil([&] { return quick->isEnabled(); }, 60000));
      quick->click();
      ASSERT_TRUE(shell_testing::waitUntil(
          [&] { return engine->state() == TL::kEngineIdle && !app.progressDialog(); }, 120000));
      QAbstractItemModel* files = window->filesView()->model();
      ASSERT_TRUE(shell_testing::waitUntil([&] { return files->rowCount() >= 1; }, 60000));
      const QModelIndex top = files->index(0, 0);
      if (files->canFetchMore(top)) files->fetchMore(top);
      ASSERT_GE(files->rowCount(top), 1);
      const QModelIndex file = expert_testing::childNamed(files, files->index(0, 0, top), QStringLiteral("PHOTO.JPG"));
      ASSERT_TRUE(file.isValid());
      ASSERT_TRUE(
          shell_testing::waitUntil([&] { return files->setData(file, Qt::Checked, Qt::CheckStateRole); }, 60000));
      QToolButton* recover = window->button(QStringLiteral("Recover"));
      ASSERT_TRUE(shell_testing::waitUntil([&] { return recover->isEnabled(); }, 60000));
      recover->click();
    } else {
      QToolButton* deep = window->button(QStringLiteral("Deep Scan"));
      ASSERT_TRUE(shell_testing::waitUntil([&] { return deep->isEnabled(); }, 60000));
      deep->click();
    }
    const std::string shot = std::string("expert_failing_stop_") + nameOf(what) + ".png";
    EXPECT_LE(failedAfterPress([&] { return button() && button()->isEnabled(); },
                               [&] { QTest::mouseClick(button(), Qt::LeftButton); },
                               [&]() -> QWidget* { return app.progressDialog(); }, shot.c_str(), engine),
              1u);
    if (what == Press::kRecoveryCancel) expectNoPlainCopy();
    if (what == Press::kDeepScanEndEarly) expectEndedEarlyEnding();
    setModalHook(nullptr);
  }
}

TEST_F(FailingReadsStop, TheGuidedWindowsCancelAndEndEarlyAskTheDriveAtMostOneMoreSector) {
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  for (const Press what : {Press::kDeepScanEndEarly, Press::kDeepScanCancel, Press::kRecoveryCancel}) {
    SCOPED_TRACE(nameOf(what));
    guided_testing::QuietAnalytics analytics;
    std::shared_ptr<TL::Engine> engine;
    std::string error;
    AppController* app = guided_testing::newApplication(dir_ / (std::string("guided_") + nameOf(what)), &analytics,
                                                        &engine, &error);
    ASSERT_TRUE(engine) << error;
    installGuidedWindow();
    AssistedMainWindow* window = guided_testing::openGuidedWindow(*app);
    messages_.clear();
    setModalHook([this](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) return answer(*box);
      return int(QDialog::Rejected);
    });
    [&] {
      ASSERT_TRUE(guided_testing::onPage(window, AssistedMainWindow::kWelcome, 60000));
      app->addFileToScan(QString::fromStdString(fuse_->file()));
      ASSERT_TRUE(shell_testing::waitUntil([&] { return !app->mediaList()->items().empty(); }, 60000));
      ASSERT_TRUE(guided_testing::idle(engine));
      ASSERT_NO_FATAL_FAILURE(guided_testing::toScanPageWith(window, QStringLiteral("disk.img")));
      auto* scanPage = static_cast<ScanPage*>(window->page(AssistedMainWindow::kScan));
      if (what == Press::kRecoveryCancel) {
        guided_testing::clickTile(scanPage->selector(), 1);
        QTest::mouseClick(window->nextButton(), Qt::LeftButton);
        ASSERT_TRUE(guided_testing::onPage(window, AssistedMainWindow::kResults));
        ASSERT_TRUE(guided_testing::idle(engine));
        auto* results = static_cast<ScanResultsPage*>(window->page(AssistedMainWindow::kResults));
        QAbstractItemModel* files = results->model();
        const QModelIndex top = files->index(0, 0);
        ASSERT_TRUE(top.isValid());
        ASSERT_TRUE(
            shell_testing::waitUntil([&] { return files->setData(top, Qt::Checked, Qt::CheckStateRole); }, 60000));
        ASSERT_TRUE(shell_testing::waitUntil([&] { return results->markedFileCount() == 1; }, 60000));
        ASSERT_TRUE(guided_testing::idle(engine));
      } else {
        guided_testing::clickTile(scanPage->selector(), 3);
      }
      QTest::mouseClick(window->nextButton(), Qt::LeftButton);
      ASSERT_TRUE(guided_testing::onPage(window, AssistedMainWindow::kProgress, 60000));
      // End Early stands beside Next, which says Cancel while a command runs.
      QPushButton* button = what == Press::kDeepScanEndEarly ? window->auxButton() : window->nextButton();
      const std::string shot = std::string("guided_failing_stop_") + nameOf(what) + ".png";
      EXPECT_LE(failedAfterPress([&] { return button->isVisible() && button->isEnabled(); },
                                 [&] { QTest::mouseClick(button, Qt::LeftButton); },
                                 [&]() -> QWidget* { return window; }, shot.c_str(), engine),
                1u);
      if (what == Press::kRecoveryCancel) expectNoPlainCopy();
      if (what == Press::kDeepScanEndEarly) expectEndedEarlyEnding();
    }();
    guided_testing::deleteApplication(app, engine);
  }
}

}  // namespace
