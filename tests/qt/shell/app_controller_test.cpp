#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QTreeWidget>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

#include "common/localized_string.h"
#include "qt/shell/about_dialogs.h"
#include "qt/shell/app_services.h"
#include "qt/shell/error_string.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/media_list.h"
#include "qt/shell/plain_main_window.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// True when a line of the log holds level (after its time) and text after it, at the line's
// end when whole is set: between the two there may stand a running command's context.
bool hasLine(const std::string& log, const std::string& level, const std::string& text, bool whole) {
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    const size_t mark = line.find(level);
    if (mark != std::string::npos) {
      const size_t at = line.find(text, mark + level.size());
      if (at != std::string::npos && (!whole || at + text.size() == line.size())) return true;
    }
    start = end + 1;
  }
  return false;
}

// One start of the application in this process, with its own data and settings folders.
class StartTest : public ::testing::Test {
protected:
  void SetUp() override {
    shell_testing::settingsIn((dir / "config").string());
    fs::create_directories(dir / "data");
    resetHooks();
  }
  void resetHooks() {
    auto& hooks = AppController::hooks();
    hooks = AppController::Hooks();
    hooks.isAdministrator = [] { return true; };
    hooks.isAnotherInstanceRunning = [] { return false; };
    hooks.adjustEngineParams = [](TL::EngineParams& params) { params.devices = false; };
  }
  void TearDown() override {
    setModalHook(nullptr);
    AppController::hooks() = AppController::Hooks();
  }

  fs::path appData() const { return dir / "data" / "Norvale Engineering, Inc." / "Tessaril"; }
  void installAgreement() {
    fs::create_directories(appData() / "6.0.9" / "locale" / "en" / "license");
    testing_support::writeFile(appData() / "6.0.9" / "locale" / "en" / "license" / "eula.txt", "Terms");
  }

  // Runs start-up to its end; every box or dialog is answered by answer, which also sees it.
  int start(std::function<int(QDialog&)> answer) {
    setModalHook([this, answer](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) boxes.push_back(box->text().toStdString());
      if (qobject_cast<NVLicenseDialog*>(&dialog)) ++agreementsAsked;
      return answer(dialog);
    });
    int argc = 1;
    char name[] = "tessaril";
    char* argv[] = {name, nullptr};
    AppController controller(argc, argv);
    return controller.run();
  }

  TempDir dir;
  testing_support::ScopedEnv env{{"XDG_DATA_HOME", (dir / "data").string().c_str()}};
  std::vector<std::string> boxes;
  int agreementsAsked = 0;
};

int accept(QDialog&) { return QDialog::Accepted; }

// Makes a controller without running it.
struct Controller {
  int argc = 1;
  char name[9] = "tessaril";
  char* argv[2] = {name, nullptr};
  AppController app{argc, argv};
};
int reject(QDialog&) { return QDialog::Rejected; }

TEST_F(StartTest, RefusedStartsExitWithOneAndLeaveNoEngineBehind) {
  installAgreement();
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::function<int(QDialog&)> answer;
    const char* box;  // null: no box
  } cases[] = {
      {"another instance", [] { AppController::hooks().isAnotherInstanceRunning = [] { return true; }; }, accept,
       "Only one copy of Tessaril can be open at once. Please make sure Tessaril is not running with "
       "other logged-in users."},
      {"agreement declined", [] {}, reject, nullptr},
      {"engine fails", [] {
         AppController::hooks().adjustEngineParams = [](TL::EngineParams& params) {
           params.devices = false;
           params.programName = "";
         };
       },
       accept, "Tessaril has failed to initialize. Please contact Norvale Engineering, Inc. for support."},
      {"agreement missing", [this] { fs::remove_all(appData() / "6.0.9"); }, accept,
       "The license file is missing. Please reinstall Tessaril."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes.clear();
    resetHooks();
    c.setup();
    EXPECT_EQ(start(c.answer), 1);
    if (c.box)
      EXPECT_EQ(boxes, std::vector<std::string>{c.box});
    else
      EXPECT_TRUE(boxes.empty());
    // The machine checks come before the engine: no workspace after the first refusal.
    if (&c == &cases[0]) EXPECT_FALSE(fs::exists(appData() / "Workspace"));
  }
  EXPECT_FALSE(fs::exists(dir / "config" / "Norvale Engineering, Inc." / "Tessaril.conf") &&
               testing_support::readFile(dir / "config" / "Norvale Engineering, Inc." / "Tessaril.conf")
                       .find("NVLicenseAccepted") != std::string::npos);
}

TEST_F(StartTest, WithoutRootTheStartIsRefused) {
  if (::geteuid() != 0) {
    AppController::hooks().isAdministrator = isUserAdministrator;
    EXPECT_EQ(start(accept), 1);
    EXPECT_EQ(boxes, std::vector<std::string>{"Tessaril must be launched as an administrator."});
    EXPECT_FALSE(fs::exists(appData() / "Workspace"));
    return;
  }
  // As root: the same start as the unprivileged user "nobody", in a fresh process (a fork of
  // this one could inherit a lock another thread holds and hang).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        AppController::hooks().isAdministrator = isUserAdministrator;
        const int result = start(accept);
        const bool told = boxes == std::vector<std::string>{"Tessaril must be launched as an administrator."};
        std::error_code unreadable;  // nobody may not even look into root's folder
        _exit(!told ? 4 : fs::exists(appData() / "Workspace", unreadable) ? 5 : result);
      },
      testing::ExitedWithCode(1), "")
      << "3: could not become nobody; 4: no refusal box; 5: a workspace was made";
}

TEST_F(StartTest, ASecondProcessOfTheSameProgramCounts) {
  const pid_t pid = ::fork();  // the same executable, sleeping
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    _exit(0);
  }
  EXPECT_TRUE(isAnotherInstanceRunning());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(StartTest, AnAcceptedStartOpensTheWindowLogsAndShutsDown) {
  installAgreement();
  bool windowSeen = false;
  AppController::hooks().windowOpened = [&](AppController& app) {
    QMainWindow* window = app.mainWindow();
    windowSeen = window && window->isVisible() && window->findChild<QTreeWidget*>(QStringLiteral("mediaView"));
    std::cerr << "abc\n";
    std::cerr << "\n";
    qWarning("warned %d", 1);
    auto* quit = window ? window->findChild<QAction*>(QStringLiteral("quitAction")) : nullptr;
    // The window stays open while the engine works: the first media reload ends first. A
    // device announced by the kernel meanwhile starts another reload and the window refuses
    // that close, so Exit is chosen again until the event loop ends.
    shell_testing::waitUntil([&app] { return app.engine()->state() == TL::kEngineIdle; });
    auto* exit = new QTimer(&app);
    QObject::connect(exit, &QTimer::timeout, [quit, &app] { quit ? quit->trigger() : app.quit(); });
    exit->start(50);
  };
  EXPECT_EQ(start(accept), 0);
  EXPECT_TRUE(windowSeen);
  EXPECT_EQ(agreementsAsked, 1);

  std::string log;
  for (const auto& entry : fs::recursive_directory_iterator(appData()))
    if (entry.path().filename() == "ScanEngineLog.txt") log = testing_support::readFile(entry.path());
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find("[I] appcontroller(789): *** "), std::string::npos);
  EXPECT_NE(log.find("qt_shell_app_controller_test ***"), std::string::npos) << log;
  EXPECT_NE(log.find("[I] Qt 5."), std::string::npos);
  // A command the engine runs at that moment (the first media reload) puts its context
  // before every line of the log, the window's too.
  EXPECT_TRUE(hasLine(log, "[I] ", "abc", true)) << log;
  EXPECT_TRUE(hasLine(log, "[W] ", "Qt Warning Message warned 1 (", false)) << log;
  EXPECT_NE(log.find("Event loop ended (0)"), std::string::npos);
  const size_t ended = log.find("Event loop ended");
  const size_t shutdown = log.find("Shutdown CMD Started");
  EXPECT_NE(shutdown, std::string::npos) << log;
  EXPECT_GT(shutdown, ended);

  // Accepted once, the agreement is not asked again.
  AppController::hooks().windowOpened = [](AppController& app) { QTimer::singleShot(0, &app, &QCoreApplication::quit); };
  EXPECT_EQ(start(accept), 0);
  EXPECT_EQ(agreementsAsked, 1);
}

TEST_F(StartTest, TranslationsFollowTheApplicationSettingsFile) {
  if (!testing_support::haveProgram("lrelease")) GTEST_SKIP() << "lrelease is not installed";
  const fs::path data = dir / "appdata";
  fs::create_directories(data / "application");
  fs::create_directories(data / "locale" / "fr" / "translations");
  testing_support::writeFile(data / "application" / "settings.json", "{\"lang\": \"fr\"}");
  testing_support::writeFile(dir / "fr.ts",
                             "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE TS><TS version=\"2.1\" "
                             "language=\"fr\"><context><name>ErrorString</name><message><source>General "
                             "error</source><translation>Erreur g\xc3\xa9n\xc3\xa9rale</translation></message>"
                             "</context></TS>");
  ASSERT_EQ(testing_support::runCommand("lrelease -silent '" + (dir / "fr.ts").string() + "' -qm '" +
                                        (data / "locale/fr/translations/fr.qm").string() + "'"),
            0);
  Controller c;
  AppDataConfig::setCurrent(std::make_shared<AppDataConfig>(QString::fromStdString(data.string()),
                                                            QString::fromStdString((dir / "beside").string())));
  c.app.loadTranslations();
  EXPECT_EQ(c.app.language(), QStringLiteral("fr"));
  EXPECT_EQ(currentLanguage(), QStringLiteral("fr"));
  EXPECT_NE(c.app.appTranslator(), nullptr);
  EXPECT_EQ(c.app.qtTranslator(), nullptr);  // no qtbase_fr beside the program: left unset
  EXPECT_EQ(ErrorString::message(-1), QString::fromUtf8("Erreur g\xc3\xa9n\xc3\xa9rale"));
  EXPECT_EQ(ErrorString::message(-7), QStringLiteral("No such file or device"));  // untranslated

  fs::remove(data / "locale/fr/translations/fr.qm");  // a missing file leaves English
  c.app.loadTranslations();
  EXPECT_EQ(c.app.appTranslator(), nullptr);
  EXPECT_EQ(ErrorString::message(-1), QStringLiteral("General error"));
  AppDataConfig::setCurrent(nullptr);
  setCurrentLanguage(QString());
}

TEST_F(StartTest, TheDarkThemeSettingBringsTheDarkPaletteAndStyleSheet) {
  {
    Controller light;
    EXPECT_TRUE(light.app.styleSheet().isEmpty());
    EXPECT_NE(QApplication::palette().color(QPalette::Window), QColor(53, 53, 53));
  }
  QSettings(QStringLiteral("Norvale Engineering, Inc."), QStringLiteral("Tessaril"))
      .setValue(QStringLiteral("AppsUseLightTheme"), 0);
  Controller dark;
  EXPECT_FALSE(dark.app.styleSheet().isEmpty());
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(53, 53, 53));
  EXPECT_EQ(QApplication::palette().color(QPalette::Disabled, QPalette::Text), QColor(127, 127, 127));
}

}  // namespace
