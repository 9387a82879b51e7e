// The application's start on a real X display: the window is mapped, its media list holds the
// fixture image added to the engine's file list, and its own Quit ends the run cleanly.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QMainWindow>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <filesystem>
#include <unistd.h>

#include "backend/media/media.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/media_list.h"
#include "qt/shell/plain_main_window.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(AppStart, OpensOnAnXDisplayListsTheImageAndQuitsCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the application starts as root only";
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  TempDir dir;
  const fs::path image = testing_support::gunzipFixture("images/fat16.img.gz", dir.path(), "fat16.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat16.img.gz");
  // The hash is taken before the run and compared after it, so a start that writes even one byte
  // to the listed image fails the test.
  const std::string before = testing_support::sha256OfFile(image);
  shell_testing::XDisplay x;
  ASSERT_TRUE(x.ready()) << "Xvfb did not start";
  // Without Qt's GLX integration, as XDisplay::useForQt: the GL driver it loads leaves
  // memory the leak checker reports.
  testing_support::ScopedEnv env{{"DISPLAY", x.display().c_str()},
                                 {"QT_QPA_PLATFORM", "xcb"},
                                 {"QT_XCB_GL_INTEGRATION", "none"},
                                 {"XDG_DATA_HOME", (dir / "data").string().c_str()}};
  shell_testing::settingsIn((dir / "config").string());
  fs::create_directories(dir / "data" / "Norvale Engineering, Inc." / "Tessaril" / "6.0.9" / "locale" / "en" / "license");
  testing_support::writeFile(dir / "data" / "Norvale Engineering, Inc." / "Tessaril" / "6.0.9" / "locale" / "en" /
                                 "license" / "eula.txt",
                             "Terms");
  // Nobody sits at the virtual display to click, so a dialog that goes through this hook is
  // answered with Accepted instead of blocking the run.
  setModalHook([](QDialog&) { return int(QDialog::Accepted); });
  auto& hooks = AppController::hooks();
  // The hooks are shared by the whole process. Assigning a fresh object drops whatever an earlier
  // test left there, so it has to come before the assignments that follow.
  hooks = AppController::Hooks();
  hooks.isAnotherInstanceRunning = [] { return false; };  // other test programs may run beside
  // With devices off the machine's own drives stay out of the list. The image is then its only
  // entry, which is why the poll below may take the first row and the first item for it.
  hooks.adjustEngineParams = [](TL::EngineParams& params) { params.devices = false; };

  bool mapped = false;
  bool listed = false;
  QString rowName;
  QString itemName;
  std::string viewable;
  hooks.windowOpened = [&](AppController& app) {
    // The file is added before the reload is requested, so that this reload already finds it.
    ASSERT_TRUE(app.engine()->AddFileToScan(norvale::u8string(image.string().c_str())));
    app.engine()->beginReloadMedia();
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
      auto* window = qobject_cast<PlainMainWindow*>(app.mainWindow());
      if (!window) return;
      listed = app.mediaList()->findItem([&](const auto& item) {
                 return item->filePathText() == QString::fromStdString(image.string());
               }) != nullptr;
      mapped = window->windowHandle() && window->windowHandle()->isExposed();
      // The window stays open while the engine works, so it is closed once the engine is idle.
      const bool idle = app.engine()->state() == TL::kEngineIdle;
      // The tick count lives in a dynamic property, which reads as 0 until it is first set. At 100
      // ms a tick, 300 ticks give about 30 seconds; after that the code falls through and quits
      // anyway, so a missing item or an unmapped window shows up as a failed expectation below and
      // not as a hang.
      if (!(listed && mapped && idle) && poll->property("ticks").toInt() < 300) {
        poll->setProperty("ticks", poll->property("ticks").toInt() + 1);
        return;
      }
      poll->stop();
      // Both reads are guarded, as the time limit can be reached with nothing listed. The names
      // then stay empty and the checks after the run report it.
      if (window->mediaView()->topLevelItemCount() > 0) rowName = window->mediaView()->topLevelItem(0)->text(0);
      if (!app.mediaList()->items().empty()) itemName = app.mediaList()->items().front()->driveDisplayName();
      // The X server's own word on the window: mapped and viewable.
      testing_support::runCommand("xwininfo -display " + x.display() + " -id " +
                                      std::to_string(window->winId()) + " 2>&1",
                                  &viewable);
      // Qt's view and the X server's must agree. The command's output is kept in viewable so that
      // a failure can print it.
      mapped = mapped && viewable.find("IsViewable") != std::string::npos;
      window->screen()->grabWindow(window->winId()).save(QStringLiteral("app_start.png"));
      window->findChild<QAction*>(QStringLiteral("quitAction"))->trigger();
    });
    poll->start(100);
  };
  EXPECT_EQ(shell_testing::runApplicationToItsEnd(), 0);
  EXPECT_TRUE(mapped) << viewable;
  EXPECT_TRUE(listed);
  // Checked on its own because two empty names would also pass the comparison that follows.
  EXPECT_FALSE(rowName.isEmpty());
  EXPECT_EQ(rowName, itemName);

  std::string log;
  // The search is recursive, so the test does not depend on the folder the log is put in. If no
  // log exists the text stays empty and each of the three checks fails.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "data"))
    if (entry.path().filename() == "ScanEngineLog.txt") log = testing_support::readFile(entry.path());
  EXPECT_NE(log.find("Event loop ended (0)"), std::string::npos) << log;
  EXPECT_NE(log.find("Shutdown CMD Started"), std::string::npos) << log;
  EXPECT_NE(log.find("Shutdown CMD Succeeded"), std::string::npos) << log;
  EXPECT_EQ(testing_support::sha256OfFile(image), before);

  std::vector<Media*> media;
  {
    MediaRecordList& list = media_list();
    std::lock_guard<std::mutex> guard(list.mutex);
    media = list.media;
  }
  // The loop walks a copy of the list, so the mutex is not held while the media are freed.
  for (Media* m : media) media_free(&m);
}

}  // namespace
