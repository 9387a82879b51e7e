// The hex windows as the advanced window opens them over the real engine: the FAT32 fixture
// is quick-scanned, a found file is shown through View File Hex (its own bytes, not the
// drive's) and the medium through View Drive Hex (the boot sector at byte 0), and the found
// file's preview pane is the hex view. Screenshots go to the build folder.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <filesystem>

#include "qt/expert/expert_window.h"
#include "qt/hexview/hex_view.h"
#include "qt/hexview/hex_window.h"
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
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace expert_testing;

// Registered while static objects are built, so its set-up runs before the first test of the
// program. GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

// Polls the parent's descendants until a visible hex window that is not in before turns up. Gives
// null when the wait runs out, so callers assert the result; if several windows match, the last
// one found wins.
HexWindow* openedHexWindow(QWidget* parent, const QList<HexWindow*>& before) {
  HexWindow* found = nullptr;
  shell_testing::waitUntil([&] {
    for (HexWindow* w : parent->findChildren<HexWindow*>())
      if (!before.contains(w) && w->isVisible()) found = w;
    return found != nullptr;
  });
  return found;
}

// The view may not hold the range yet, so the request is repeated until cachedBytes succeeds. The
// wait's result is not checked here: after a timeout the caller's comparison is what fails.
QByteArray shownBytes(HexWindow* w, qint64 offset, int count) {
  QByteArray bytes;
  shell_testing::waitUntil([&] { return w->hexView()->cachedBytes(offset, count, &bytes); });
  return bytes;
}

TEST(HexWindowsRoad, AFoundFileAndTheDriveOfTheFat32Fixture) {
  // Declared outside the inner block so that the folder outlives the application and the engine
  // working in it.
  testing_support::TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  // The whole image in memory is the reference for both windows: the drive's bytes are compared
  // from offset 0, the file's from where they lie in the image.
  const std::string bytes = testing_support::readFile(image);

  shell_testing::settingsIn((dir / "config").string());
  shell_testing::XDisplay display;
  display.useForQt();
  installHexWindows();
  {
    TestApplication started;
    AppController& app = started.app;
    std::string error;
    std::shared_ptr<TL::Engine> engine = attachEngine(app, dir.path(), &error);
    ASSERT_TRUE(engine) << error;
    ExpertWindow* window = openExpertWindow(app, engine);
    // Any modal dialog is answered with Ok at once, so none can hold up the test waiting for a
    // person.
    setModalHook([](QDialog&) { return int(QMessageBox::Ok); });

    app.addFileToScan(QString::fromStdString(image.string()));
    QTreeView* media = window->mediaView();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
    media->selectionModel()->select(media->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    // The drive: its first bytes are the boot sector's jump and OEM name.
    QToolButton* driveHex = window->button(QStringLiteral("View Drive Hex"));
    ASSERT_TRUE(driveHex->isEnabled());
    driveHex->click();
    HexWindow* drive = openedHexWindow(window, {});
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->hexView()->dataSize(), qint64(bytes.size()));
    // 11 bytes are the 3 of the jump instruction and the 8 of the OEM name.
    EXPECT_EQ(shownBytes(drive, 0, 11), QByteArray::fromStdString(bytes.substr(0, 11)));
    drive->grab().save(QStringLiteral("hex_window_drive.png"));
    // Closed before the file's window is opened: the later search also passes an empty list, and
    // only a window no longer visible is passed over.
    drive->close();

    window->button(QStringLiteral("Quick Scan"))->click();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return app.progressDialog() == nullptr; }, 120000));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000));
    QTest::qWait(50);

    QTreeView* filesView = window->filesView();
    QAbstractItemModel* files = filesView->model();
    const QModelIndex top = files->index(0, 0);
    // Rows are loaded on demand, so each level is fetched before its child is asked for: first the
    // top row, then the volume below it.
    if (files->canFetchMore(top)) files->fetchMore(top);
    const QModelIndex volume = files->index(0, 0, top);
    if (files->canFetchMore(volume)) files->fetchMore(volume);
    const QModelIndex readme = childNamed(files, volume, QStringLiteral("README.TXT"));
    ASSERT_TRUE(readme.isValid());
    filesView->selectionModel()->select(readme, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    window->updatePreviewsNow();

    // The preview pane shows the file's first bytes; the hex window the whole file (1481 bytes).
    QByteArray preview;
    ASSERT_TRUE(shell_testing::waitUntil([&] { return window->hexView()->cachedBytes(0, 16, &preview); }));
    // Finds the file's place in the image by its first 16 bytes. Comparing 1481 bytes from there
    // relies on this being the first match and on the file lying in one unbroken run.
    const size_t at = bytes.find(preview.toStdString());
    ASSERT_NE(at, std::string::npos);
    QToolButton* fileHex = window->button(QStringLiteral("View File Hex"));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return fileHex->isEnabled(); }));
    fileHex->click();
    HexWindow* file = openedHexWindow(window, {});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->hexView()->dataSize(), 1481);
    EXPECT_EQ(shownBytes(file, 0, 1481), QByteArray::fromStdString(bytes.substr(at, 1481)));
    EXPECT_TRUE(file->windowTitle().contains(QStringLiteral("README.TXT")));
    file->grab().save(QStringLiteral("hex_window_found_file.png"));
    file->close();
    // The hook and the analytics client are set for the whole process, so they are cleared before
    // the application goes.
    setModalHook(nullptr);
    setAppAnalyticsClient(nullptr);
  }
  // Hashed after the block has ended, so a write made while the engine and application shut down
  // would show too.
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
