#pragma once
// An X server of the test's own (Xvfb on a display number it picks itself), so that a window
// test can run on a real X display as a person would meet the window. Start it before the
// process makes its QApplication, then point Qt at it with useForQt.
#include <QByteArray>
#include <csignal>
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
    // Xvfb writes the display number it took to the descriptor once it accepts clients.
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, "/usr/bin/Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (pid_ > 0 && !number.empty()) display_ = ":" + number;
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
    return true;
  }

private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace shell_testing
