// A file one of whose sectors the drive cannot give is previewed from the advanced window as
// its recovery keeps it: the copy at its full size, every other byte the drive's and the
// unreadable one filled with zeros, with no "Preview failed" box, and the previewer's window
// saying which bytes are missing. The source is a FAT volume made here, served through the
// project's FUSE program; the previewer beside the application is started as a person's click
// starts it, and its window is photographed into the build folder; the image is unchanged.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "qt/expert/expert_window.h"
#include "qt/models/small_widgets.h"
#include "qt/viewers/viewer_support.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/expert/expert_test_support.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/faulty_fuse.h"
#include "tests/support/cerr_capture.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FaultyFuse;
using testing_support::TempDir;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

constexpr size_t kFileSize = 6055 * 512;

using testing_support::CerrCapture;

// Ends the previewers this program started, and waits until the application has seen them end.
void endPreviews(CerrCapture& traced) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename() == "preview" && !error)
        ::kill(pid, SIGTERM);
    }
  }
  shell_testing::waitUntil([&] { return traced.text().find("preview onFinished") != std::string::npos; }, 60000);
  QTest::qWait(100);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
constexpr size_t kBadBlock = 1000;

TEST(DamagedPreview, AFileWithAnUnreadableSectorIsPreviewedAsKeptAndTheMissingBytesAreNamed) {
  if (const std::string why = testing_support::faultyFuseUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!testing_support::haveProgram("mkfs.fat") || !testing_support::haveProgram("mcopy"))
    GTEST_SKIP() << "mkfs.fat and mtools are needed";
  TempDir dir;
  // A 32 MiB FAT16 volume holding one file of 6,055 sectors, each numbered so that its place
  // in the image can be found; its sector 1,000 cannot be read.
  std::string content(kFileSize, '\0');
  for (size_t i = 0; i < kFileSize; ++i) content[i] = static_cast<char>('a' + (i / 512 + i) % 26);
  for (size_t block = 0; block * 512 < kFileSize; ++block) {
    const std::string tag = "glimpse#" + std::to_string(block) + "#";
    content.replace(block * 512, tag.size(), tag);
  }
  testing_support::writeFile(dir / "glimpse.dat", content);
  const fs::path image = dir / "fat.img";
  ASSERT_EQ(testing_support::runCommand("export MTOOLS_SKIP_CHECK=1; mkfs.fat -C -F 16 -s 8 -n GLIMPSE '" +
                                        image.string() + "' 32768 >/dev/null && mcopy -i '" + image.string() + "' '" +
                                        (dir / "glimpse.dat").string() + "' ::/GLIMPSE.DAT"),
            0);
  const std::string bytes = testing_support::readFile(image);
  const size_t bad = bytes.find("glimpse#" + std::to_string(kBadBlock) + "#");
  ASSERT_NE(bad, std::string::npos);
  const std::string before = testing_support::sha256OfFile(image);
  auto fuse = std::make_unique<FaultyFuse>(
      dir.path(), image, std::vector<std::string>{"--bad", std::to_string(bad) + ":" + std::to_string(bad + 512)});
  ASSERT_TRUE(fuse->ready());

  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt()) << "Xvfb did not start";
  shell_testing::settingsIn((dir / "config").string());
  CerrCapture traced;
  {
    expert_testing::TestApplication started;
    AppController& app = started.app;
    std::string error;
    std::shared_ptr<TL::Engine> engine = expert_testing::attachEngine(app, dir / "engine", &error);
    ASSERT_TRUE(engine) << error;
    // The end of a preview's recovery reaches the controller as the application's start
    // connects it; the test hears it too.
    QObject::connect(app.callbacks(), &QEngineCallbacks::engineRecoverNodeDidFinish, &app,
                     &AppController::engineRecoverNodeDidFinish);
    int previewStatus = 1;
    QString previewPath;
    QObject::connect(app.callbacks(), &QEngineCallbacks::engineRecoverNodeDidFinish, &app,
                     [&](int status, const NV::ustring& path, bool isPreview) {
                       if (!isPreview) return;
                       previewStatus = status;
                       previewPath = QString::fromStdString(path.bytes());
                     });
    ExpertWindow* window = expert_testing::openExpertWindow(app, engine);
    QStringList boxes;
    setModalHook([&boxes](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes << box->text();
      return int(QMessageBox::Ok);
    });

    app.addFileToScan(QString::fromStdString(fuse->file()));
    QTreeView* media = window->mediaView();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
    media->selectionModel()->select(media->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QToolButton* quick = window->button(QStringLiteral("Quick Scan"));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return quick->isEnabled(); }, 60000));
    quick->click();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle && !app.progressDialog(); },
                                         120000));
    // The scan met the bad sector too and says so when it ends; what matters here is the
    // preview's own answer.
    boxes.clear();
    QTreeView* filesView = window->filesView();
    QAbstractItemModel* files = filesView->model();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return files->rowCount() >= 1; }, 60000));
    const QModelIndex top = files->index(0, 0);
    if (files->canFetchMore(top)) files->fetchMore(top);
    const QModelIndex row = expert_testing::childNamed(files, files->index(0, 0, top), QStringLiteral("GLIMPSE.DAT"));
    ASSERT_TRUE(row.isValid());
    filesView->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QToolButton* preview = window->button(QStringLiteral("Preview"));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return preview->isEnabled(); }, 60000));
    preview->click();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return previewStatus != 1 && engine->state() == TL::kEngineIdle; },
                                         120000));
    EXPECT_EQ(previewStatus, 0);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(QStringLiteral("\n")).toStdString();
    // The previewer shows the copy and says which bytes it lacks.
    const size_t at = kBadBlock * 512;
    const std::string said = "preview stdout: preview: showing GLIMPSE.DAT (hex), missing bytes " +
                             std::to_string(at) + " to " + std::to_string(at + 511);
    EXPECT_TRUE(shell_testing::waitUntil([&] { return traced.text().find(said) != std::string::npos; }, 60000))
        << traced.text();
    QTest::qWait(300);
    testing_support::runCommand("import -display " + display.display() + " -window root 'preview_damaged_file_desktop.png'");
    endPreviews(traced);

    // The copy previewed is the one a recovery keeps, never under the file's plain name.
    const fs::path copy = previewPath.toStdString();
    EXPECT_EQ(copy.filename().string().find(" (incomplete).DAT"), copy.filename().string().size() - 17)
        << copy.filename();
    const std::string shown = testing_support::readFile(copy);
    ASSERT_EQ(shown.size(), kFileSize);
    EXPECT_EQ(shown.substr(0, at), content.substr(0, at));
    EXPECT_EQ(shown.substr(at, 512), std::string(512, '\0'));
    EXPECT_EQ(shown.substr(at + 512), content.substr(at + 512));
    const QString missing = QString::fromStdString(engine->PreviewMissingBytes());
    EXPECT_EQ(missing, QStringLiteral("bytes %1 to %2").arg(at).arg(at + 511));

    // The previewer's window, as it shows the copy: the file's bytes over the line that names
    // what is missing.
    viewers::PreviewKind kind;
    std::unique_ptr<QWidget> shownWindow(
        viewers::makePreviewWindow(previewPath, QStringLiteral("GLIMPSE.DAT"), missing, &kind));
    shownWindow->resize(800, 600);
    shownWindow->show();
    QTest::qWait(100);
    EXPECT_EQ(shownWindow->windowTitle(), QStringLiteral("GLIMPSE.DAT"));
    auto* line = shownWindow->findChild<QLabel*>(QStringLiteral("missingBytes"));
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->isVisible());
    EXPECT_TRUE(line->text().contains(missing)) << line->text().toStdString();
    shownWindow->grab().save(QStringLiteral("preview_damaged_file.png"));

    // A whole file's preview says nothing of missing bytes.
    std::unique_ptr<QWidget> whole(viewers::makePreviewWindow(previewPath, QStringLiteral("x"), QString(), &kind));
    EXPECT_EQ(whole->findChild<QLabel*>(QStringLiteral("missingBytes")), nullptr);
    setModalHook(nullptr);
  }
  fuse.reset();
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
