// The expert window's main road over the real engine: add the FAT32 fixture, quick-scan it
// through the window's button with the progress display, mark three files in the found-files
// view, recover them through the window's button and compare the recovered bytes with the
// fixture's answer key; the image itself must come through unchanged. The road runs on an X
// display of its own, with the application's routing of diagnostics into the log, and leaves
// nothing on the terminal.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <filesystem>
#include <iostream>
#include <map>

#include "qt/dialogs/recover_options.h"
#include "qt/expert/expert_window.h"
#include "qt/models/node_tree_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/app_style.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/expert/expert_test_support.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/terminal_capture.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using namespace expert_testing;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

TEST(ExpertWindowMainRoad, QuickScanMarkAndRecoverTheFat32Fixture) {
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  ASSERT_FALSE(before.empty());

  shell_testing::settingsIn((dir / "config").string());
  shell_testing::XDisplay display;
  display.useForQt();
  {
    TestApplication started;
    AppController& app = started.app;
    std::string error;
    std::shared_ptr<TL::Engine> engine = attachEngine(app, dir.path(), &error);
    ASSERT_TRUE(engine) << error;
    // As the application's start routes them: Qt's messages and standard error into the log.
    qInstallMessageHandler(qtMessageHandler);
    StdToLog errorsToLog(std::cerr);
    testing_support::TerminalCapture terminal((dir / "terminal.txt").string());
    ExpertWindow* window = openExpertWindow(app, engine);

    QStringList boxes;
    setModalHook([&](QDialog& dialog) {
      if (auto* options = qobject_cast<RecoverOptions*>(&dialog)) {
        options->on_buttonBox_accepted();
        return options->result();
      }
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
      return int(QMessageBox::Ok);
    });

    // The image, as the menu's "add file to scan" adds it.
    app.addFileToScan(QString::fromStdString(image.string()));
    QTreeView* media = window->mediaView();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
    media->selectionModel()->select(media->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    // Quick scan through the button; the progress display shows until the scan ends. The
    // window turns its buttons on when it hears that the engine's last command ended, a moment
    // after the engine is idle (a media reload may still run): the test waits as a person would.
    QToolButton* quick = window->button(QStringLiteral("Quick Scan"));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return quick->isEnabled(); }, 60000));
    quick->click();
    EXPECT_NE(app.progressDialog(), nullptr);
    ASSERT_TRUE(shell_testing::waitUntil([&] { return app.progressDialog() == nullptr; }, 120000));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000));
    QTest::qWait(50);

    QTreeView* scans = window->scansView();
    ASSERT_EQ(scans->model()->rowCount(), 1);
    ASSERT_EQ(scans->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(scans->selectionModel()->selectedRows()[0].row(), 0);

    // The found files: the medium, its volume below it, the volume's files below that.
    QTreeView* filesView = window->filesView();
    QAbstractItemModel* files = filesView->model();
    EXPECT_TRUE(shell_testing::waitUntil([&] { return filesView->isEnabled(); }, 60000));
    ASSERT_EQ(files->rowCount(), 1);
    const QModelIndex top = files->index(0, 0);
    if (files->canFetchMore(top)) files->fetchMore(top);
    ASSERT_EQ(files->rowCount(top), 1);
    const QModelIndex volume = files->index(0, 0, top);
    EXPECT_TRUE(volume.data().toString().contains(QStringLiteral("FAT32VOL"))) << volume.data().toString().toStdString();
    // The medium by its file's name, as the scan names it; no date of the volume's files is cut.
    EXPECT_EQ(window->mediaView()->model()->index(0, 0).data().toString(), QStringLiteral("fat32.img"));
    for (int r = 0; r < files->rowCount(volume); ++r) {
      const QString date = files->index(r, 1, volume).data().toString();
      EXPECT_LE(filesView->fontMetrics().horizontalAdvance(date) + 6, filesView->header()->sectionSize(1)) << date.toStdString();
    }
    window->grab().save(QStringLiteral("expert_window_main_road.png"));

    // Three files marked through the model's check state; the label follows the engine's totals.
    const QModelIndex archive = childNamed(files, volume, QStringLiteral("Archive"));
    ASSERT_TRUE(archive.isValid());
    const std::map<std::string, QModelIndex> marked = {
        {"/README.TXT", childNamed(files, volume, QStringLiteral("README.TXT"))},
        {"/Archive/zenith-fragmented.bin", childNamed(files, archive, QStringLiteral("zenith-fragmented.bin"))},
        {"/Archive/Ærøskøbing kort.txt", childNamed(files, archive, QString::fromUtf8("Ærøskøbing kort.txt"))},
    };
    for (const auto& [path, index] : marked) {
      ASSERT_TRUE(index.isValid()) << path;
      // The model refuses a mark while the engine is busy (the window's own follow-up
      // commands after the scan may still run): mark as soon as it is idle.
      ASSERT_TRUE(shell_testing::waitUntil([&, at = index] { return files->setData(at, Qt::Checked, Qt::CheckStateRole); },
                                           60000))
          << path;
    }
    ASSERT_TRUE(shell_testing::waitUntil([&] { return window->markedCount() == 3; }, 60000));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000));
    // 1481 + 3684 + 1333 bytes; the folders counted are the partly marked ones on the files' paths.
    EXPECT_EQ(window->markedLabel()->text(),
              QStringLiteral("6.5 KB: 3 file(s), 3 folder(s), 0 hardlink(s), 0 symlink(s)"));
    for (const auto& [path, index] : marked) EXPECT_EQ(index.data(Qt::CheckStateRole).toInt(), Qt::Checked) << path;
    EXPECT_EQ(archive.data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);

    // Recovery through the button into a folder of the test's own.
    const fs::path out = dir / "out";
    fs::create_directories(out);
    QSettings().setValue(QStringLiteral("RecoverDestination"), QString::fromStdString(out.string()));
    // The last load of the marked totals may end after the one that brought the count to three:
    // Recover comes on when the window hears of that end.
    QToolButton* recover = window->button(QStringLiteral("Recover"));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return recover->isEnabled(); }, 60000));
    boxes.clear();
    recover->click();
    EXPECT_NE(app.progressDialog(), nullptr);
    ASSERT_TRUE(shell_testing::waitUntil([&] { return !boxes.isEmpty(); }, 120000));
    EXPECT_EQ(app.progressDialog(), nullptr);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Recovery Complete\n\nTessaril has recovered 3 file(s).")});
    ASSERT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000));

    // The recovered files, found by name anywhere below the destination, hold the answer key's bytes.
    const std::map<std::string, std::string> key = {
        {"README.TXT", "c5a586a0ec0c25cd29e05259263327b239ce799fa8f19c840a7f413158335ebd"},
        {"zenith-fragmented.bin", "5e6d508145d6dfe6251cec1cdb3c95c6d6e478b23e8bf06860c14cc485a030d5"},
        {"Ærøskøbing kort.txt", "11f82a628009042beff82435cc33efaaf5f4c4babe61bfb1bdde92bfa967f8a8"}};
    std::map<std::string, std::string> recovered;
    for (const auto& entry : fs::recursive_directory_iterator(out))
      if (entry.is_regular_file())
        recovered[entry.path().filename().string()] = testing_support::sha256OfFile(entry.path());
    ASSERT_EQ(recovered.size(), 3u);
    for (const auto& [file, sha256] : key) EXPECT_EQ(recovered[file], sha256) << file;

    // Nothing reached the terminal on the way.
    EXPECT_EQ(terminal.text(), "");
    qInstallMessageHandler(nullptr);
    setModalHook(nullptr);
    setAppAnalyticsClient(nullptr);
  }
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
