// The mode switch on a real X display, across processes as a person meets it: the application
// starts in standard mode, View > Switch to Advanced Mode is chosen and answered, the
// application ends, and the restart program beside it starts it again, which comes up in
// advanced mode; there File > Exit ends it. Each start has a previewer and the web viewer open
// when it ends, and neither outlives it; nor does the question for the desktop's light or dark
// choice, put (as root, through runuser) to a session bus that never answers, which each start
// asks without waiting for it. This test program is the application: it runs from
// the application's own folder (where the restart program and the viewers are), and each
// start of it under the run variable is one start of the application, writing what it came up
// as into the run folder.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "qt/expert/expert_window.h"
#include "qt/guided/assisted_main_window.h"
#include "qt/reporting/desktop_appearance.h"
#include "qt/shell/app_services.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/child_programs.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

constexpr const char* kRunVariable = "TESSARIL_MODE_SWITCH_RUN";
// The socket of a session bus that takes connections and never answers.
constexpr const char* kSilentBusVariable = "TESSARIL_MODE_SWITCH_SILENT_BUS";

// The programs this process started that still run, by the name of their executable.
std::vector<std::string> runningChildren() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (long pid = 0; children >> pid;) {
      std::error_code error;
      names.push_back(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error).filename().string());
    }
  }
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One start of the application: the first one switches the mode, the one after it quits.
// Each opens a file in the previewer and a page in the web viewer first.
void runApplication(const fs::path& dir) {
  const bool first = !fs::exists(dir / "first");
  auto& hooks = AppController::hooks();
  hooks = AppController::Hooks();
  installExpertWindow();
  installGuidedWindow();
  // The switch's question is answered OK, any other dialog (the agreement) accepted.
  setModalHook([](QDialog& dialog) {
    return qobject_cast<QMessageBox*>(&dialog) ? int(QMessageBox::Ok) : int(QDialog::Accepted);
  });
  // The desktop is asked as the desktop user, on a bus that keeps the question waiting far
  // longer than the application runs.
  const char* silentBus = std::getenv(kSilentBusVariable);
  if (silentBus && *silentBus) {
    const SessionBusTarget target{QStringLiteral("unix:path=") + QString::fromLocal8Bit(silentBus),
                                  QStringLiteral("nobody"), 65534};
    serviceFactories().desktopPrefersDark = [target](std::function<void(std::optional<bool>)> answer) {
      askDesktopPrefersDark(target, std::move(answer), std::chrono::minutes(10));
    };
  }
  hooks.isAnotherInstanceRunning = [] { return false; };  // other test programs may run beside
  hooks.adjustEngineParams = [](TL::EngineParams& params) { params.devices = false; };
  hooks.windowOpened = [&](AppController& app) {
    QMainWindow* window = app.mainWindow();
    ASSERT_NE(window, nullptr);
    std::ofstream(dir / (first ? "first" : "second"))
        << (app.isExpertMode() ? "expert " : "standard ") << window->objectName().toStdString() << " "
        << ::getpid() << "\n";
    std::ofstream(dir / "notes.txt") << "a file the previewer shows\n";
    std::ofstream(dir / "page.htm") << "<html><head><title>Page</title></head><body>A page</body></html>\n";
    launchPreview(QString::fromStdString((dir / "notes.txt").string()), QStringLiteral("notes.txt"));
    launchWebView(QUrl::fromLocalFile(QString::fromStdString((dir / "page.htm").string())));
    // Once the window is on the screen and its menu entries are on (the engine's first listing
    // of the media has ended) and both viewers run, a picture of it, then the next step.
    const char* action = first ? "switchModeAction" : "quitAction";
    QAction* entry = window->findChild<QAction*>(QString::fromLatin1(action));
    ASSERT_NE(entry, nullptr) << action;
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [window, entry, poll, first, dir] {
      const std::vector<std::string> children = runningChildren();
      const bool asking = has(children, "runuser");
      const bool ready = window->windowHandle() && window->windowHandle()->isExposed() && entry->isEnabled() &&
                         has(children, "preview") && has(children, "webview") &&
                         (asking || !std::getenv(kSilentBusVariable));
      if (!ready && poll->property("ticks").toInt() < 600) {
        poll->setProperty("ticks", poll->property("ticks").toInt() + 1);
        return;
      }
      poll->stop();
      // The window is up while the desktop's answer is still awaited.
      if (asking) std::ofstream(dir / (first ? "asking-first" : "asking-second")) << "runuser\n";
      QTest::qWait(500);  // the viewers' windows come up
      window->screen()->grabWindow(window->winId())
          .save(QString::fromStdString((dir / (first ? "mode_switch_before.png" : "mode_switch_after.png")).string()));
      entry->trigger();
    });
    poll->start(100);
  };
  EXPECT_EQ(shell_testing::runApplicationToItsEnd(), 0);
}

std::string readRun(const fs::path& file, std::string* window = nullptr, pid_t* pid = nullptr) {
  std::ifstream in(file);
  std::string mode, name;
  long id = 0;
  in >> mode >> name >> id;
  if (window) *window = name;
  if (pid) *pid = static_cast<pid_t>(id);
  return mode;
}

// What each thread of a program this process started, and that still runs, is waiting in:
// its name, the kernel's wait channel and the call it is in, and its stack where gdb is at hand.
std::string whereChildrenWait(const std::string& program) {
  std::ostringstream out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (long pid = 0; children >> pid;) {
      std::error_code error;
      const fs::path process = fs::path("/proc") / std::to_string(pid);
      if (fs::read_symlink(process / "exe", error).filename() != program) continue;
      out << "process " << pid << " still runs:\n";
      for (const auto& thread : fs::directory_iterator(process / "task", error)) {
        std::string comm, wchan, syscall;
        std::getline(std::ifstream(thread.path() / "comm"), comm);
        std::getline(std::ifstream(thread.path() / "wchan"), wchan);
        std::getline(std::ifstream(thread.path() / "syscall"), syscall);
        out << "  " << thread.path().filename().string() << " " << comm << ": " << wchan << " (" << syscall << ")\n";
      }
      if (!QStandardPaths::findExecutable(QStringLiteral("gdb")).isEmpty()) {
        const std::string command = "gdb -batch -nx -p " + std::to_string(pid) +
                                    " -ex 'thread apply all bt 25' 2>/dev/null | grep -E '^(#|Thread)'";
        if (FILE* gdb = ::popen(command.c_str(), "r")) {
          char line[1024];
          while (std::fgets(line, sizeof line, gdb)) out << "  " << line;
          ::pclose(gdb);
        }
      }
    }
  }
  return out.str();
}

// Ends what is left of the started processes (the test is their reaper), the X server aside.
void endOrphans() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (long pid = 0; children >> pid;) {
      std::string comm;
      std::ifstream(fs::path("/proc") / std::to_string(pid) / "comm") >> comm;
      if (comm != "Xvfb") ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
}

TEST(ModeSwitch, TheApplicationStartsAgainInTheOtherMode) {
  if (const char* run = std::getenv(kRunVariable)) return runApplication(run);

  if (::geteuid() != 0) GTEST_SKIP() << "the application starts as root only";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ASSERT_TRUE(fs::exists(self.parent_path() / "restartprogram")) << "the restart program is built beside the application";
  shell_testing::XDisplay x;
  if (!x.ready()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  TempDir dir;
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "data");
  // A bus in a folder the desktop user can reach (not the build tree) that never says a word.
  std::string silentBus;
  char busFolder[] = "/tmp/mode-switch-bus-XXXXXX";
  int busSocket = -1;
  const bool askAsUser = !QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty() &&
                         !QStandardPaths::findExecutable(QStringLiteral("runuser"), {QStringLiteral("/usr/sbin"),
                                                                                    QStringLiteral("/sbin")})
                              .isEmpty();
  if (askAsUser && ::mkdtemp(busFolder)) {
    ::chmod(busFolder, 0755);
    const std::string path = std::string(busFolder) + "/bus";
    busSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (busSocket >= 0 && ::bind(busSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(busSocket, 8) == 0 && ::chmod(path.c_str(), 0777) == 0)
      silentBus = path;
  }

  // The restarted application is the restart program's child, which ends before it: as the
  // reaper of what its children leave, the test sees the new process end and its status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The test's environment with these in place of its own values (the first of a name counts).
  const std::vector<std::string> own = {
      "DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "XDG_DATA_HOME=" + (dir / "data").string(), "ASAN_OPTIONS=detect_leaks=0",
      "GTEST_FILTER=ModeSwitch.TheApplicationStartsAgainInTheOtherMode", std::string(kRunVariable) + "=" + dir.str(),
      std::string(kSilentBusVariable) + "=" + silentBus};
  std::vector<std::string> variables = own;
  for (char** e = environ; *e; ++e) {
    const std::string variable = *e;
    bool replaced = false;
    for (const std::string& set : own) replaced = replaced || variable.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0;
    if (!replaced) variables.push_back(variable);
  }
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string log = (dir / "runs.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = self.string();
  char* argv[] = {program.data(), nullptr};
  pid_t first = -1;
  const int spawned = ::posix_spawn(&first, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

  // Every process that ends is reaped, its status kept, until the restarted one has ended.
  std::map<pid_t, int> ended;
  pid_t second = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) ended[pid] = status;
    pid_t written = 0;
    if (second < 0 && fs::exists(dir / "second") && !readRun(dir / "second", nullptr, &written).empty() && written > 0)
      second = written;
    if (ended.count(first) && second > 0 && ended.count(second)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A start that never came up says where it stands before it is ended.
  const std::string stuck = second > 0 && ended.count(second) ? std::string() : whereChildrenWait(self.filename().string());
  // What the applications started and left running has come to the test, their reaper: only
  // the X server may be there.
  std::vector<std::string> left;
  for (const std::string& name : runningChildren())
    if (name != "Xvfb") left.push_back(name);
  endOrphans();
  for (int status = 0; ::waitpid(-1, &status, WNOHANG) > 0;) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (busSocket >= 0) ::close(busSocket);
  if (!silentBus.empty()) fs::remove_all(busFolder);
  const std::string output = testing_support::readFile(log);

  std::string window;
  ASSERT_TRUE(ended.count(first)) << output;
  EXPECT_TRUE(WIFEXITED(ended[first]) && WEXITSTATUS(ended[first]) == 0) << output;
  EXPECT_EQ(readRun(dir / "first", &window), "standard") << output;
  EXPECT_EQ(window, "AssistedMainWindow");
  ASSERT_GT(second, 0) << "the application did not start again:\n" << output << stuck;
  EXPECT_NE(second, first);
  EXPECT_EQ(readRun(dir / "second", &window), "expert") << output;
  EXPECT_EQ(window, "ExpertWindow");
  ASSERT_TRUE(ended.count(second)) << output << stuck;
  EXPECT_TRUE(WIFEXITED(ended[second]) && WEXITSTATUS(ended[second]) == 0) << output;
  EXPECT_EQ(left, std::vector<std::string>{}) << "left running after the application ended";
  if (!silentBus.empty())
    for (const char* start : {"asking-first", "asking-second"})
      EXPECT_TRUE(fs::exists(dir / start)) << start << ": the desktop's answer was not awaited beside the window";
  for (const char* picture : {"mode_switch_before.png", "mode_switch_after.png"})
    if (fs::exists(dir / picture)) fs::copy_file(dir / picture, picture, fs::copy_options::overwrite_existing);
}

}  // namespace
