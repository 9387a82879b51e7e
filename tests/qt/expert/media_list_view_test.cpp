// The media list as a person meets it on a 1024 x 700 window, on a real X display, with the
// light and the dark palette: every column header reads whole, and two disk images of one
// volume (copies of the FAT32 fixture) are told apart by the files they are, in their names
// and the Path column. And File > Refresh Drives List after a file system was made on a listed
// partition: the list shows it.
#include <gtest/gtest.h>

#include <QAction>
#include <QFontMetrics>
#include <QHeaderView>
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

INSTANTIATE_TEST_SUITE_P(Palettes, ExpertMediaList, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
