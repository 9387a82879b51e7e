#pragma once
// An X server of the test's own (Xvfb on a display number it picks itself), so that a window
// test can run on a real X display as a person would meet the window. Start it before the
// process makes its QApplication, then point Qt at it with useForQt.
#include <QByteArray>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace shell_testing {

class XDisplay {
public:
  XDisplay() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Xvfb writes the display number it took to the descriptor once it accepts clients. It
    // never resets: by default it does so when its last client leaves, and a client that
    // connects during the reset (an application started again right after the one before it
    // ended) waits for a greeting that never comes.
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     "1280x800x24", "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // On its way to a free number the server reports each number another server holds ("server
    // already running"), which in a parallel run reads like a failure: its messages go to a file
    // of their own and reach the terminal only when it does not start.
    FILE* messages = std::tmpfile();
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (messages) ::posix_spawn_file_actions_adddup2(&actions, ::fileno(messages), STDERR_FILENO);
    if (::posix_spawn(&pid_, "/usr/bin/Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (pid_ > 0 && !number.empty()) {
      display_ = ":" + number;
    } else if (messages) {
      std::rewind(messages);
      char text[4096];
      for (size_t n; (n = std::fread(text, 1, sizeof text, messages)) > 0;) std::fwrite(text, 1, n, stderr);
    }
    if (messages) std::fclose(messages);
  }
  ~XDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool ready() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Makes the QApplication made after this call open on this display; false (and Qt left on
  // the platform the environment names) when the server did not start.
  bool useForQt() const {
    if (!ready()) return false;
    qputenv("DISPLAY", QByteArray::fromStdString(display_));
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The widgets draw without OpenGL; Qt's GLX integration would load the system's GL
    // driver, which leaves memory the leak checker reports once the driver is unloaded at exit.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    return true;
  }

private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace shell_testing
