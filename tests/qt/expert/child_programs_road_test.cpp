// The child programs as a person meets them from the advanced window: a small FAT image holding
// the carve fixture's JPEG and one of its text files is quick-scanned over the real engine,
// each file is selected and previewed (the engine recovers it, the previewer beside the
// application shows it in a window of its own; while the image is gone Preview is off and
// says why), and Help opens the help pages in the web
// viewer. This program is built beside the application, so the child programs are where the
// application looks for them. A previewer and the web viewer left open end with the
// application. Screenshots of the whole display go to the build folder.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "qt/expert/expert_window.h"
#include "qt/models/small_widgets.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/expert/expert_test_support.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/cerr_capture.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace expert_testing;

const auto* const kFreeListedMedia = testing::AddGlobalTestEnvironment(new engine_testing::FreeListedMedia);

using testing_support::CerrCapture;

// The process ids of this program's children running the named program.
std::vector<pid_t> childrenRunning(const std::string& program) {
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      std::error_code error;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      if (!error && exe.filename() == program) found.push_back(pid);
    }
  }
  return found;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Ends them; the application's process object sees each end (and traces it) before it
// deletes itself.
void endChildren(const std::string& program, CerrCapture& traced) {
  const std::string finished = program + " onFinished";
  const size_t before = count(traced.text(), finished);
  const std::vector<pid_t> running = childrenRunning(program);
  for (pid_t pid : running) ::kill(pid, SIGTERM);
  EXPECT_TRUE(shell_testing::waitUntil(
      [&] { return count(traced.text(), finished) >= before + running.size(); }, 60000));
  QTest::qWait(100);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The titles of the top-level windows on the display.
std::string windowTitles(const std::string& display) {
  std::string out;
  testing_support::runCommand("xwininfo -display " + display + " -root -tree", &out);
  return out;
}

void screenshot(const std::string& display, const std::string& name) {
  testing_support::runCommand("import -display " + display + " -window root '" + name + ".png'");
}

QJsonObject carvedEntry(const QJsonObject& key, const QString& type, int index) {
  for (const QJsonValue v : key.value(QLatin1String("carved")).toArray())
    if (v.toObject().value(QLatin1String("type")).toString() == type && index-- == 0) return v.toObject();
  return {};
}

// A carved file's bytes put together from its fragments (or its one run) in the image.
std::string carvedBytes(const std::string& image, const QJsonObject& entry) {
  std::string bytes;
  const QJsonArray fragments = entry.value(QLatin1String("fragments")).toArray();
  if (fragments.isEmpty()) {
    return image.substr(size_t(entry.value(QLatin1String("offset")).toDouble()),
                        size_t(entry.value(QLatin1String("length")).toDouble()));
  }
  for (const QJsonValue f : fragments)
    bytes += image.substr(size_t(f.toArray().at(0).toDouble()), size_t(f.toArray().at(1).toDouble()));
  return bytes;
}

TEST(ChildProgramsRoad, PreviewAJpegAndATextFileAndOpenHelp) {
  testing_support::TempDir dir;
  const fs::path carve = testing_support::gunzipFixture("images/carve.img.gz", dir.path(), "carve.img");
  QFile keyFile(QString::fromStdString((testing_support::fixturesDir() / "images/carve.json").string()));
  REQUIRE_FIXTURE(!carve.empty() && keyFile.open(QIODevice::ReadOnly), "images/carve.img.gz");
  const QJsonObject key = QJsonDocument::fromJson(keyFile.readAll()).object();
  const std::string carveBytes = testing_support::readFile(carve);
  const QJsonObject jpegEntry = carvedEntry(key, QStringLiteral("jpeg"), 0);
  const QJsonObject textEntry = carvedEntry(key, QStringLiteral("txt"), 0);
  const std::string jpeg = carvedBytes(carveBytes, jpegEntry), text = carvedBytes(carveBytes, textEntry);
  ASSERT_EQ(testing_support::sha256(jpeg), jpegEntry.value(QLatin1String("sha256")).toString().toStdString());
  ASSERT_EQ(testing_support::sha256(text), textEntry.value(QLatin1String("sha256")).toString().toStdString());

  // A 4 MiB FAT volume with the two files.
  testing_support::writeFile(dir / "PHOTO.JPG", jpeg);
  testing_support::writeFile(dir / "NOTES.TXT", text);
  const fs::path image = dir / "files.img";
  ASSERT_EQ(testing_support::runCommand("mkfs.fat -C '" + image.string() + "' 4096 >/dev/null && mcopy -i '" +
                                        image.string() + "' '" + (dir / "PHOTO.JPG").string() + "' '" +
                                        (dir / "NOTES.TXT").string() + "' ::"),
            0);
  const std::string before = testing_support::sha256OfFile(image);

  shell_testing::settingsIn((dir / "config").string());
  shell_testing::XDisplay display;
  ASSERT_TRUE(display.useForQt());
  CerrCapture traced;
  {
    TestApplication started;
    AppController& app = started.app;
    std::string error;
    std::shared_ptr<TL::Engine> engine = attachEngine(app, dir.path(), &error);
    ASSERT_TRUE(engine) << error;
    // The end of a preview's recovery reaches the controller as the application's start
    // connects it.
    QObject::connect(app.callbacks(), &QEngineCallbacks::engineRecoverNodeDidFinish, &app,
                     &AppController::engineRecoverNodeDidFinish);
    ExpertWindow* window = openExpertWindow(app, engine);
    std::string boxes;  // the texts of the message boxes answered, for the failure messages
    setModalHook([&boxes](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes += box->text().toStdString() + "\n";
      return int(QMessageBox::Ok);
    });

    app.addFileToScan(QString::fromStdString(image.string()));
    QTreeView* media = window->mediaView();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return media->model()->rowCount() == 1; }, 60000));
    media->selectionModel()->select(media->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    window->button(QStringLiteral("Quick Scan"))->click();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return app.progressDialog() == nullptr; }, 120000));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000));
    QTest::qWait(50);

    QTreeView* filesView = window->filesView();
    QAbstractItemModel* files = filesView->model();
    const QModelIndex top = files->index(0, 0);
    if (files->canFetchMore(top)) files->fetchMore(top);
    const QModelIndex volume = files->index(0, 0, top);

    struct Case { QString name; const char* kind; const char* screenshot; };
    const Case cases[] = {{QStringLiteral("PHOTO.JPG"), "image", "preview_from_expert_jpeg"},
                          {QStringLiteral("NOTES.TXT"), "text", "preview_from_expert_text"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name.toStdString());
      const QModelIndex row = childNamed(files, volume, c.name);
      ASSERT_TRUE(row.isValid());
      filesView->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      QToolButton* preview = window->button(QStringLiteral("Preview"));
      ASSERT_TRUE(shell_testing::waitUntil([&] { return preview->isEnabled(); }));
      preview->click();
      // The previewer says what it shows, and its window carries the file's name.
      const std::string shown = "preview stdout: preview: showing " + c.name.toStdString() + " (" + c.kind + ")";
      EXPECT_TRUE(shell_testing::waitUntil([&] { return traced.text().find(shown) != std::string::npos; }, 60000))
          << boxes;
      EXPECT_TRUE(shell_testing::waitUntil(
          [&] { return windowTitles(display.display()).find("\"" + c.name.toStdString() + "\"") != std::string::npos; },
          30000));
      QTest::qWait(300);
      screenshot(display.display(), c.screenshot);
      EXPECT_EQ(childrenRunning("preview").size(), 1u);
      endChildren("preview", traced);
    }

    // The image goes away (its folder unmounted, say): Preview reads the file from it as
    // Recover does, so both are off and say why; back, Preview is on again.
    QToolButton* preview = window->button(QStringLiteral("Preview"));
    const fs::path away = dir / "away.img";
    fs::rename(image, away);
    engine->beginReloadMedia();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return !preview->isEnabled(); }, 60000));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000));
    EXPECT_EQ(preview->toolTip(),
              QStringLiteral("\"files.img\" is not connected. Connect it again (an image file: put it back where it was) to preview files from this scan."));
    EXPECT_FALSE(window->button(QStringLiteral("Recover"))->isEnabled());
    EXPECT_EQ(window->button(QStringLiteral("Recover"))->toolTip(),
              QStringLiteral("\"files.img\" is not connected. Connect it again (an image file: put it back where it was) to recover files from this scan."));
    window->grab().save(QStringLiteral("expert_preview_disconnected.png"));
    fs::rename(away, image);
    app.addFileToScan(QString::fromStdString(image.string()));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return preview->toolTip().isEmpty(); }, 60000)) << preview->toolTip().toStdString();
    ASSERT_TRUE(shell_testing::waitUntil([&] { return engine->state() == TL::kEngineIdle; }, 60000));

    // Help: the web viewer shows the help start page, titled as the page is.
    app.showHelp();
    EXPECT_TRUE(shell_testing::waitUntil(
        [&] { return windowTitles(display.display()).find("\"Tessaril Help\"") != std::string::npos; }, 30000))
        << boxes;
    QTest::qWait(300);
    screenshot(display.display(), "help_window");

    // A previewer and the web viewer still open when the application ends end with it.
    filesView->selectionModel()->select(childNamed(files, volume, QStringLiteral("NOTES.TXT")),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    window->button(QStringLiteral("Preview"))->click();
    EXPECT_TRUE(shell_testing::waitUntil([&] { return childrenRunning("preview").size() == 1; }, 60000)) << boxes;
    EXPECT_EQ(childrenRunning("webview").size(), 1u);
    setModalHook(nullptr);
    setAppAnalyticsClient(nullptr);
  }
  EXPECT_EQ(childrenRunning("preview"), std::vector<pid_t>{});
  EXPECT_EQ(childrenRunning("webview"), std::vector<pid_t>{});
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
}

}  // namespace
