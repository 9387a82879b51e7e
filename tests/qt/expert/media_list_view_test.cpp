// The media list as a person meets it on a 1024 x 700 window, on a real X display, with the
// light and the dark palette: every column header reads whole, and two disk images of one
// volume (copies of the FAT32 fixture) are told apart by the files they are, in their names
// and the Path column. And File > Refresh Drives List after a file system was made on a listed
// partition: the list shows it. And the chosen source stays chosen while other drives come
// and go; a Deep Scan ended early says so at its end.
#include <gtest/gtest.h>

#include <QAction>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTreeView>
#include <filesystem>

#include "qt/expert/expert_window.h"
#include "qt/models/media_tree_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "qt/shell/progress_display.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/expert/expert_test_support.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using namespace expert_testing;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

class ExpertMediaList : public testing::TestWithParam<bool> {};

TEST_P(ExpertMediaList, AtTheSmallestWindowHeadersReadWholeAndImagesOfOneVolumeShowTheirFiles) {
  const bool dark = GetParam();
  TempDir dir;
  const fs::path first = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "first.img");
  REQUIRE_FIXTURE(!first.empty(), "images/fat32.img.gz");
  fs::create_directories(dir / "copy");
  const fs::path second = dir / "copy" / "second.img";
  fs::copy_file(first, second);

  shell_testing::settingsIn((dir / "config").string());
  QSettings(QStringLiteral("Norvale Engineering, Inc."), QStringLiteral("Tessaril"))
      .setValue(QStringLiteral("AppsUseLightTheme"), dark ? 0 : 1);
  shell_testing::XDisplay display;
  display.useForQt();
  {
    TestApplication started;
    AppController& app = started.app;
    std::string error;
    std::shared_ptr<TL::Engine> engine = attachEngine(app, dir.path(), &error);
    ASSERT_TRUE(engine) << error;
    ExpertWindow* window = openExpertWindow(app, engine);
    window->resize(1024, 700);
    app.addFileToScan(QString::fromStdString(first.string()));
    app.addFileToScan(QString::fromStdString(second.string()));
    QTreeView* media = window->mediaView();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 2; }, 60000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::qWait(50);
    window->grab().save(QStringLiteral("expert_window_media_list_1024x700_%1.png").arg(dark ? "dark" : "light"));

    // Every header's text fits its section.
    QHeaderView* header = media->header();
    const QFontMetrics metrics(header->font());
    for (int section = 0; section < header->count(); ++section) {
      const QString text = media->model()->headerData(section, Qt::Horizontal).toString();
      EXPECT_GE(header->sectionSize(section), header->sectionSizeHint(section)) << text.toStdString();
      EXPECT_GT(header->sectionSize(section), metrics.horizontalAdvance(text)) << text.toStdString();
    }

    // The two images of one volume: each named by its own file, as its scans name it, and
    // with that file in the Path column.
    auto* model = static_cast<MediaTreeModel*>(media->model());
    const int path = model->columnOfKind(MediaTreeModel::kPath);
    ASSERT_GE(path, 0);
    QStringList paths, names;
    for (int row = 0; row < 2; ++row) {
      paths << model->index(row, path).data().toString();
      names << model->index(row, 0).data().toString();
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("first.img"), QStringLiteral("second.img")}));
    paths.sort();
    EXPECT_EQ(paths, (QStringList{QString::fromStdString(second.string()), QString::fromStdString(first.string())}));
    setAppAnalyticsClient(nullptr);
  }
}

TEST(ExpertMediaListRefresh, RefreshShowsAFileSystemMadeOnAListedPartition) {
  if (!testing_support::haveProgram("sfdisk") || !testing_support::haveProgram("mkfs.vfat"))
    GTEST_SKIP() << "sfdisk and mkfs.vfat are needed";
  TempDir dir;
  // A disk image with one partition and nothing in it yet.
  const fs::path image = dir / "drive.img";
  testing_support::writeFile(image, std::string());
  fs::resize_file(image, 64 << 20);
  ASSERT_EQ(testing_support::runCommand("echo 'label: dos\nstart=2048, type=6' | sfdisk -q '" + image.string() +
                                        "' >/dev/null 2>&1"),
            0);
  shell_testing::settingsIn((dir / "config").string());
  shell_testing::XDisplay display;
  display.useForQt();
  {
    TestApplication started;
    AppController& app = started.app;
    std::string error;
    std::shared_ptr<TL::Engine> engine = attachEngine(app, dir.path(), &error);
    ASSERT_TRUE(engine) << error;
    ExpertWindow* window = openExpertWindow(app, engine);
    window->resize(1024, 700);
    app.addFileToScan(QString::fromStdString(image.string()));
    QTreeView* media = window->mediaView();
    auto* model = static_cast<MediaTreeModel*>(media->model());
    const int content = model->columnOfKind(MediaTreeModel::kContent);
    ASSERT_GE(content, 0);
    const auto partition = [&](int column) {
      const QModelIndex drive = model->index(0, 0);
      return model->rowCount(drive) == 1 ? model->index(0, column, drive).data().toString() : QString();
    };
    ASSERT_TRUE(shell_testing::waitUntil([&] { return !partition(0).isEmpty(); }, 60000));
    EXPECT_EQ(partition(0), QStringLiteral("Partition 1"));

    ASSERT_EQ(testing_support::runCommand("mkfs.vfat --offset=2048 -F 16 -n FRESHDATA '" + image.string() +
                                          "' 64512 >/dev/null 2>&1"),
              0);
    QAction* refresh = window->findChild<QAction*>(QStringLiteral("refreshDrivesAction"));
    ASSERT_NE(refresh, nullptr);
    ASSERT_TRUE(shell_testing::waitUntil([&] { return refresh->isEnabled(); }, 60000));
    refresh->trigger();
    EXPECT_TRUE(shell_testing::waitUntil([&] { return partition(0) == QStringLiteral("FRESHDATA"); }, 60000))
        << partition(0).toStdString();
    EXPECT_EQ(partition(content), QStringLiteral("FAT16"));
    media->expandAll();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::qWait(50);
    window->grab().save(QStringLiteral("expert_window_media_list_after_refresh.png"));
    setAppAnalyticsClient(nullptr);
  }
}

std::shared_ptr<TL::Disk> driveNamed(const char* name, int id, const char* node) {
  auto disk = std::make_shared<TL::Disk>();
  disk->setName(name);
  disk->setMediaId(id);
  disk->setSize(uint64_t{8} << 30);
  disk->setNodePath(node);
  return disk;
}

// The source a person chose in the list stays chosen, with the scans it offers, while other
// drives come and go (one listed above it, then gone again); only its own going drops it.
TEST(ExpertMediaListChoice, TheChosenSourceStaysChosenWhileOtherDrivesComeAndGo) {
  TempDir dir;
  shell_testing::settingsIn((dir / "config").string());
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  {
    TestApplication started;
    AppController& app = started.app;
    auto engine = std::make_shared<shell_testing::FakeEngine>();
    engine->disks = {driveNamed("Stick", 5, "/dev/sdc"), driveNamed("Zip Drive", 6, "/dev/sdd")};
    auto* callbacks = new QEngineCallbacks;
    app.attachEngine(engine, callbacks, new MediaList(engine, callbacks));
    ExpertWindow* window = openExpertWindow(app, engine);
    emit callbacks->engineMediaListDidReload();
    QTreeView* media = window->mediaView();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const auto rowOf = [&](const QString& name) {
      for (int row = 0; row < media->model()->rowCount(); ++row)
        if (media->model()->index(row, 0).data().toString().startsWith(name)) return row;
      return -1;
    };
    const auto chosen = [&] {
      const QModelIndexList rows = media->selectionModel()->selectedRows();
      return rows.size() == 1 ? rows.first().data().toString() : QString();
    };
    const auto scansOn = [&] {
      return window->button(QStringLiteral("Quick Scan"))->isEnabled() &&
             window->button(QStringLiteral("Deep Scan"))->isEnabled();
    };
    const int zip = rowOf(QStringLiteral("Zip Drive"));
    ASSERT_GE(zip, 0);
    QTest::mouseClick(media->viewport(), Qt::LeftButton, {}, media->visualRect(media->model()->index(zip, 0)).center());
    ASSERT_TRUE(chosen().startsWith(QStringLiteral("Zip Drive")));
    ASSERT_TRUE(scansOn());

    // A drive appears, listed above the chosen one, and goes again.
    engine->disks.insert(engine->disks.begin(), driveNamed("Archive", 7, "/dev/sde"));
    emit callbacks->engineMediaListDidReload();
    ASSERT_EQ(rowOf(QStringLiteral("Archive")), 0);
    EXPECT_TRUE(chosen().startsWith(QStringLiteral("Zip Drive"))) << chosen().toStdString();
    EXPECT_TRUE(scansOn());
    QTest::qWait(50);
    window->grab().save(QStringLiteral("expert_window_choice_after_drive_appeared.png"));
    engine->disks.erase(engine->disks.begin());
    emit callbacks->engineMediaListDidReload();
    EXPECT_TRUE(chosen().startsWith(QStringLiteral("Zip Drive"))) << chosen().toStdString();
    EXPECT_TRUE(scansOn());
    QTest::qWait(50);
    window->grab().save(QStringLiteral("expert_window_choice_after_drive_went.png"));

    // Another drive at the chosen one's node is no longer the one chosen: nothing is.
    engine->disks = {driveNamed("Stick", 5, "/dev/sdc"), driveNamed("Camera Card", 8, "/dev/sdd")};
    emit callbacks->engineMediaListDidReload();
    EXPECT_TRUE(chosen().isEmpty()) << chosen().toStdString();
    EXPECT_FALSE(scansOn());
    setAppAnalyticsClient(nullptr);
  }
}

// A Deep Scan the person ended early with End Early, which could not read part of its source,
// ends with a box that says it was ended early, not that it completed.
TEST(ExpertScanEndedEarly, TheBoxSaysTheScanWasEndedEarly) {
  TempDir dir;
  shell_testing::settingsIn((dir / "config").string());
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  {
    TestApplication started;
    AppController& app = started.app;
    struct ScanningEngine : shell_testing::FakeEngine {
      bool CheckTempLocation(const norvale::u8string&, int, const TL::Disk*, std::string*) override { return true; }
    };
    auto engine = std::make_shared<ScanningEngine>();
    engine->disks = {driveNamed("Stick", 5, "/dev/sdc")};
    engine->canEndEarly = true;
    auto* callbacks = new QEngineCallbacks;
    app.attachEngine(engine, callbacks, new MediaList(engine, callbacks));
    ExpertWindow* window = openExpertWindow(app, engine);
    emit callbacks->engineMediaListDidReload();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QTreeView* media = window->mediaView();
    QTest::mouseClick(media->viewport(), Qt::LeftButton, {}, media->visualRect(media->model()->index(0, 0)).center());
    QStringList boxes;
    setModalHook([&](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        boxes << box->text();
        box->show();
        QTest::qWait(50);
        box->grab().save(QStringLiteral("expert_deep_scan_ended_early.png"));
      }
      return int(QMessageBox::Ok);
    });
    window->startScan(3);
    ProgressDialog* progress = app.progressDialog();
    ASSERT_NE(progress, nullptr);
    auto* endEarly = progress->findChild<QPushButton*>(QStringLiteral("endEarlyButton"));
    ASSERT_NE(endEarly, nullptr);
    ASSERT_TRUE(shell_testing::waitUntil([&] { return progress->isVisible() && endEarly->isEnabled(); }, 10000));
    QTest::mouseClick(endEarly, Qt::LeftButton);
    EXPECT_EQ(engine->endEarlies.load(), 1);
    ScanLosses losses;
    losses.lines = {"bytes 512 to 1023 of the source could not be read"};
    losses.total = 1;
    window->engineMediaScanDidFinish(0, losses);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith(
        QStringLiteral("The Deep Scan was ended early, and 1 part(s) of the source could not be read.")))
        << boxes[0].toStdString();
    EXPECT_FALSE(boxes[0].contains(QStringLiteral("completed"))) << boxes[0].toStdString();
    setModalHook(nullptr);
    setAppAnalyticsClient(nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Palettes, ExpertMediaList, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
