/*
 * Runs the built restart program as a real child process and checks that it holds the application
 * back until a given process has ended, then starts it and exits with 0. A shell script that
 * touches a marker file takes the application's place, so the marker tells whether it has run yet.
 * Arguments the program refuses must give exit status 2.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::runCommand;

// The restart program is built beside the application, one folder over from the tests.
std::string restartProgram() {
  char self[4096] = {};
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? (fs::path(std::string(self, size_t(n))).parent_path().parent_path() / "qt" / "restartprogram").string()
               : std::string();
}

TEST(RestartProgram, StartsTheApplicationOnceTheOldProcessHasEnded) {
  const std::string program = restartProgram();
  if (!fs::exists(program)) GTEST_SKIP() << "restartprogram is not built";
  testing_support::TempDir dir;
  const fs::path marker = dir / "started";
  const fs::path app = dir / "app.sh";
  testing_support::writeFile(app, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(app, fs::perms::owner_all);

  // Being a direct child, the old process stays a zombie after SIGKILL until waitpid reaps it.
  const pid_t old = ::fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    ::pause();
    _exit(0);
  }
  const pid_t restarter = ::fork();
  ASSERT_GE(restarter, 0);
  if (restarter == 0) {
    ::execl(program.c_str(), program.c_str(), app.c_str(), std::to_string(old).c_str(), nullptr);
    // Reached only when execl fails; 127 then fails the status check.
    _exit(127);
  }
  ::usleep(300000);
  EXPECT_FALSE(fs::exists(marker));  // still waiting for the old process
  ::kill(old, SIGKILL);
  ::waitpid(old, nullptr, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(restarter, &status, 0), restarter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(marker));

  // Refused arguments start nothing.
  for (const std::string& args : {std::string("relative/app 1234"), app.string() + " 12x", app.string() + " 1",
                                  (dir / "missing").string() + " 1234", app.string()}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(runCommand("'" + program + "' " + args + " 2>/dev/null"), 2);
  }
}

}  // namespace
