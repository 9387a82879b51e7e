// An image file scanned in the advanced window is renamed while its results are looked at,
// with no refresh of the drives list: Recover and Preview go off at once, each saying that the
// image is not connected, as for a drive pulled out, and the media list shows the image's row
// disconnected with the size and block size it had, also once the engine has listed the media
// again. Renamed back, it is connected again without a refresh. The file is unchanged.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <filesystem>
#include <fstream>

#include "qt/expert/expert_window.h"
#include "qt/models/media_tree_model.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/window_ports.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/expert/expert_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using namespace expert_testing;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// The media list's row as the person reads it: name, size and block size.
struct Row {
  QString name, size, blockSize;
  bool enabled = false;
};

Row mediaRow(QTreeView* view) {
  auto* model = static_cast<MediaTreeModel*>(view->model());
  const QModelIndex name = model->index(0, model->columnOfKind(MediaTreeModel::kName));
  return {name.data().toString(), model->index(0, model->columnOfKind(MediaTreeModel::kSize)).data().toString(),
          model->index(0, model->columnOfKind(MediaTreeModel::kBlockSize)).data().toString(),
          bool(name.flags() & Qt::ItemIsEnabled)};
}

TEST(SourceGone, RecoverAndPreviewGoOffWithTheReasonWhenTheScannedImageIsRenamed) {
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/fat16.img.gz", dir.path(), "fat16.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat16.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  shell_testing::settingsIn((dir / "config").string());
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  TestApplication started;
  AppController& app = started.app;
  std::string error;
  std::shared_ptr<TL::Engine> engine = attachEngine(app, dir / "engine", &error);
  ASSERT_TRUE(engine) << error;
  ExpertWindow* window = openExpertWindow(app, engine);
  QStringList boxes;
  setModalHook([&](QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
    return int(QMessageBox::Ok);
  });
  const auto idle = [&] { return shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000); };

  // The image scanned, every file marked and one of them selected.
  app.addFileToScan(QString::fromStdString(image.string()));
  QTreeView* media = window->mediaView();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
  media->selectionModel()->select(media->model()->index(0, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  const Row listed = mediaRow(media);
  EXPECT_EQ(listed.name, QStringLiteral("fat16.img"));
  EXPECT_EQ(listed.blockSize, QStringLiteral("512"));
  QToolButton* quick = window->button(QStringLiteral("Quick Scan"));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return quick->isEnabled(); }, 60000));
  quick->click();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return app.progressDialog() == nullptr; }, 120000));
  ASSERT_TRUE(idle());
  QTreeView* filesView = window->filesView();
  QAbstractItemModel* files = filesView->model();
  ASSERT_TRUE(shell_testing::waitUntil([&] { return files->rowCount() == 1 && filesView->isEnabled(); }, 60000));
  const QModelIndex top = files->index(0, 0);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return files->setData(top, Qt::Checked, Qt::CheckStateRole); }, 60000));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return window->markedCount() > 0; }, 60000));
  if (files->canFetchMore(top)) files->fetchMore(top);
  const QModelIndex volume = files->index(0, 0, top);
  const QModelIndex file = childNamed(files, volume, QStringLiteral("README.TXT"));
  ASSERT_TRUE(file.isValid());
  filesView->selectionModel()->select(file, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  ASSERT_TRUE(idle());
  QToolButton* recover = window->button(QStringLiteral("Recover"));
  QToolButton* preview = window->button(QStringLiteral("Preview"));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return recover->isEnabled(); }, 60000));
  EXPECT_TRUE(recover->toolTip().isEmpty());
  // No previewer is built beside the tests: Preview says only that.
  EXPECT_EQ(preview->toolTip(), windowUnavailableText());

  // Renamed under the window; nobody refreshes the list.
  const fs::path renamed = dir / "fat16 renamed.img";
  fs::rename(image, renamed);
  const QString recoverWhy = QStringLiteral("\"fat16.img\" is not connected. Connect it again (an image file: put it back where it was) to recover files from this scan.");
  const QString previewWhy = QStringLiteral("\"fat16.img\" is not connected. Connect it again (an image file: put it back where it was) to preview files from this scan.");
  ASSERT_TRUE(shell_testing::waitUntil([&] { return !recover->isEnabled(); }, 10000));
  EXPECT_EQ(recover->toolTip(), recoverWhy);
  EXPECT_FALSE(preview->isEnabled());
  EXPECT_EQ(preview->toolTip(), previewWhy);
  // The row stays, disconnected, with what it last measured.
  const Row gone = mediaRow(media);
  EXPECT_EQ(gone.name, QStringLiteral("fat16.img (disconnected)"));
  EXPECT_EQ(gone.size, listed.size);
  EXPECT_EQ(gone.blockSize, listed.blockSize);
  EXPECT_FALSE(gone.enabled);
  EXPECT_FALSE(window->button(QStringLiteral("Quick Scan"))->isEnabled());

  // The engine has listed the media again since (the window asked for it): the scan's
  // medium is missing, and the row still tells the same.
  ASSERT_TRUE(idle());
  QTest::qWait(100);
  ASSERT_TRUE(idle());
  EXPECT_EQ(window->scansView()->model()->rowCount(), 1);
  window->scansView()->selectionModel()->select(window->scansView()->model()->index(0, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  EXPECT_FALSE(recover->isEnabled());
  EXPECT_EQ(recover->toolTip(), recoverWhy);
  EXPECT_EQ(preview->toolTip(), previewWhy);
  ASSERT_EQ(media->model()->rowCount(), 1);
  const Row relisted = mediaRow(media);
  EXPECT_EQ(relisted.name, gone.name);
  EXPECT_EQ(relisted.size, listed.size);
  EXPECT_EQ(relisted.blockSize, listed.blockSize);
  window->grab().save(QStringLiteral("expert_source_gone.png"));

  // Renamed back, still with no refresh: the image is connected again, as a drive plugged in
  // again is, and its scan's files can be recovered and previewed once more.
  fs::rename(renamed, image);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return mediaRow(media).name == QStringLiteral("fat16.img"); }, 60000))
      << mediaRow(media).name.toStdString();
  ASSERT_TRUE(idle());
  const Row back = mediaRow(media);
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(back.size, listed.size);
  window->scansView()->selectionModel()->select(window->scansView()->model()->index(0, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return recover->isEnabled(); }, 60000));
  EXPECT_TRUE(recover->toolTip().isEmpty()) << recover->toolTip().toStdString();
  window->grab().save(QStringLiteral("expert_source_back.png"));
  EXPECT_TRUE(boxes.isEmpty()) << boxes.join('|').toStdString();
  setModalHook(nullptr);
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}


// A FAT16 image of kib KiB at path holding one file, NAME.TXT.
void makeFatImage(const fs::path& path, int kib, const std::string& name, const fs::path& scratch) {
  const fs::path text = scratch / (name + ".txt");
  testing_support::writeFile(text, "the file " + name);
  fs::remove(path);
  ASSERT_EQ(testing_support::runCommand("export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 16 -n IMAGE '" + path.string() +
                                        "' " + std::to_string(kib) + " >/dev/null && mcopy -i '" + path.string() +
                                        "' '" + text.string() + "' ::/" + name + ".TXT"),
            0);
}

// An image file that changes on disk while it is listed, grown where it is (as an image still
// being written does) or replaced by another image renamed over it, is read again when the
// drives list is refreshed: its row shows the new size, and a quick scan finds the file of
// what it holds now, not the first image's. A replacement of the same size and modification
// time is told by its other inode. Neither scan changes the file.
TEST(SourceGone, AnImageFileThatChangedIsReadAgainOnRefresh) {
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
    GTEST_SKIP() << "mkfs.fat and mtools are needed";
  struct Case {
    const char* name;
    bool inPlace;  // written over the first image's bytes, else renamed over it
    int kib;       // the new image's size
    const char* screenshot;
  };
  for (const Case& c : {Case{"grown in place", true, 24576, "expert_image_grown.png"},
                        Case{"replaced by a larger image", false, 24576, "expert_image_replaced.png"},
                        Case{"replaced by an image of the same size and time", false, 16384,
                             "expert_image_replaced_same_size.png"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path image = dir / "changing.img";
    ASSERT_NO_FATAL_FAILURE(makeFatImage(image, 16384, "OLD", dir.path()));
    const fs::path next = dir / "next.img";
    ASSERT_NO_FATAL_FAILURE(makeFatImage(next, c.kib, "NEW", dir.path()));
    fs::last_write_time(next, fs::last_write_time(image));
    shell_testing::settingsIn((dir / "config").string());
    shell_testing::XDisplay display;
    ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
    TestApplication started;
    AppController& app = started.app;
    std::string error;
    std::shared_ptr<TL::Engine> engine = attachEngine(app, dir / "engine", &error);
    ASSERT_TRUE(engine) << error;
    ExpertWindow* window = openExpertWindow(app, engine);
    QStringList boxes;
    setModalHook([&](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
      return int(QMessageBox::Ok);
    });
    const auto idle = [&] { return shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000); };
    QTreeView* media = window->mediaView();
    // A quick scan of the listed image, whose results show the file named wanted (and not the
    // other image's) at the top of its volume.
    const auto quickScan = [&](const QString& wanted, const QString& other) {
      media->selectionModel()->select(media->model()->index(0, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      QToolButton* quick = window->button(QStringLiteral("Quick Scan"));
      ASSERT_TRUE(shell_testing::waitUntil([&] { return quick->isEnabled(); }, 60000));
      quick->click();
      ASSERT_TRUE(shell_testing::waitUntil([&] { return app.progressDialog() == nullptr; }, 120000));
      ASSERT_TRUE(idle());
      ASSERT_TRUE(boxes.isEmpty()) << boxes.join('|').toStdString();
      QAbstractItemModel* files = window->filesView()->model();
      const auto volume = [&] {
        if (files->rowCount() != 1) return QModelIndex();
        const QModelIndex top = files->index(0, 0);
        if (files->canFetchMore(top)) files->fetchMore(top);
        return files->index(0, 0, top);
      };
      const auto listed = [&](const QString& name) {
        const QModelIndex parent = volume();
        if (!parent.isValid()) return false;
        if (files->canFetchMore(parent)) files->fetchMore(parent);
        for (int r = 0; r < files->rowCount(parent); ++r)
          if (files->index(r, 0, parent).data().toString() == name) return true;
        return false;
      };
      ASSERT_TRUE(shell_testing::waitUntil([&] { return listed(wanted); }, 60000)) << wanted.toStdString();
      EXPECT_FALSE(listed(other)) << other.toStdString();
    };

    app.addFileToScan(QString::fromStdString(image.string()));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
    ASSERT_TRUE(idle());
    const Row before = mediaRow(media);
    const std::string first = testing_support::sha256OfFile(image);
    ASSERT_NO_FATAL_FAILURE(quickScan(QStringLiteral("OLD.TXT"), QStringLiteral("NEW.TXT")));
    EXPECT_EQ(testing_support::sha256OfFile(image), first);

    if (c.inPlace) {
      std::ofstream(image, std::ios::binary | std::ios::in | std::ios::out) << testing_support::readFile(next);
    } else {
      fs::rename(next, image);
    }
    // Only a reload that started after the change read the changed file; one the machine's
    // own device changes started before it may still end first, listing what was there. A
    // start is counted only when it is told after these connections are made, that is after
    // the change, and the end after such a start, on the window's thread after the window's
    // own handling of the same end, which shows the new row. A quick scan asked for before
    // that end would run first.
    int reloadsStarted = 0;
    int reloads = 0;
    const QMetaObject::Connection starting = QObject::connect(
        app.callbacks(), &QEngineCallbacks::engineMediaListWillReload, window, [&reloadsStarted] { ++reloadsStarted; });
    const QMetaObject::Connection counting =
        QObject::connect(app.callbacks(), &QEngineCallbacks::engineMediaListDidReload, window,
                         [&reloadsStarted, &reloads] { reloads += reloadsStarted > 0; });
    const std::string second = testing_support::sha256OfFile(image);
    app.refreshDrivesMenuAction();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return reloads > 0; }, 60000));
    QObject::disconnect(starting);
    QObject::disconnect(counting);
    ASSERT_TRUE(idle());
    const Row after = mediaRow(media);
    EXPECT_EQ(after.size == before.size, c.kib == 16384) << after.size.toStdString();
    EXPECT_EQ(after.name, QStringLiteral("changing.img"));
    EXPECT_TRUE(after.enabled);
    ASSERT_NO_FATAL_FAILURE(quickScan(QStringLiteral("NEW.TXT"), QStringLiteral("OLD.TXT")));
    EXPECT_EQ(testing_support::sha256OfFile(image), second);
    window->filesView()->expandAll();  // the screenshot shows the file found
    window->grab().save(QString::fromLatin1(c.screenshot));
    setModalHook(nullptr);
  }
}

}  // namespace
