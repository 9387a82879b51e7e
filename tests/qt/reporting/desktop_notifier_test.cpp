/*
 * Checks which session bus a notification is aimed at, how its texts are put on a helper's command
 * line, and what becomes of it on a real or a stuck bus. The first two tests compute only and need
 * no daemon. The delivery tests send through a private bus to a listener in the same process and
 * wait until its record has grown, so what they compare is what came over the bus. The last test
 * swaps that bus for a mute socket and looks for the helper in /proc.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "qt/reporting/desktop_notifier.h"
#include "qt/shell/child_programs.h"
#include "tests/qt/reporting/private_bus.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/test_support.h"

namespace {

using reporting_testing::Listener;
using reporting_testing::PrivateBus;
using testing_support::TempDir;

class DesktopNotifierTest : public ::testing::Test {
protected:
  // The application object has to exist before D-Bus and process work starts. A skip raised here
  // also keeps the test body from running.
  void SetUp() override {
    shell_testing::app();
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  }
};

TEST(DesktopSessionBus, FollowsTheElevatingCaller) {
  QProcessEnvironment env;
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/own/bus"));
  struct Case {
    uid_t euid;
    // Null leaves the variable out of the environment altogether.
    const char* pkexec;
    const char* sudo;
    const char* address;
    bool asUser;
  };
  // uid 65534 is "nobody" on Debian; its password entry names it.
  const Case cases[] = {
      {0, "65534", nullptr, "unix:path=/run/user/65534/bus", true},
      {0, nullptr, "65534", "unix:path=/run/user/65534/bus", true},
      {0, "65534", "1", "unix:path=/run/user/65534/bus", true},  // pkexec's caller first
      {0, nullptr, nullptr, "unix:path=/own/bus", false},        // root at its own desk
      {1000, "65534", nullptr, "unix:path=/own/bus", false},     // not elevated: own bus
      {0, "65534x", nullptr, "", false},                         // not a plain number
      {0, "0", nullptr, "", false},
      {0, "4000000000", nullptr, "", false},                     // no such user
  };
  // Each row fills its own copy of the environment, so one row's caller id can't leak into the
  // next.
  for (const Case& c : cases) {
    QProcessEnvironment e = env;
    if (c.pkexec) e.insert(QStringLiteral("PKEXEC_UID"), QString::fromLatin1(c.pkexec));
    if (c.sudo) e.insert(QStringLiteral("SUDO_UID"), QString::fromLatin1(c.sudo));
    const SessionBusTarget target = desktopSessionBus(c.euid, e);
    SCOPED_TRACE(std::string(c.pkexec ? c.pkexec : "-") + "/" + (c.sudo ? c.sudo : "-"));
    EXPECT_EQ(target.address.toStdString(), c.address);
    EXPECT_EQ(!target.userName.isEmpty(), c.asUser);
    // The uid is checked only where a user name is expected; the other rows leave it open.
    if (c.asUser) EXPECT_EQ(target.uid, 65534u);
  }
}

TEST(DesktopSessionBus, TextsNeverBecomeOptionsOrTypes) {
  SessionBusTarget target{QStringLiteral("unix:path=/run/user/1000/bus"), QStringLiteral("ann"), 1000};
  const QStringList argv =
      notifyAsUserCommand(target, QStringLiteral("Tessaril"), QStringLiteral("--help"), QStringLiteral("it's \\ @as"));
  ASSERT_GE(argv.size(), 8);
  EXPECT_EQ(argv.mid(0, 5), (QStringList{"runuser", "-u", "ann", "--", "gdbus"}));
  EXPECT_TRUE(argv.contains(QStringLiteral("'--help'")));
  EXPECT_TRUE(argv.contains(QStringLiteral("'it\\'s \\\\ @as'")));
}

TEST_F(DesktopNotifierTest, DeliversToTheSessionBusAndThrottlesBursts) {
  TempDir dir;
  PrivateBus bus(dir.str());
  ASSERT_TRUE(bus.running());
  Listener listener;
  ASSERT_TRUE(bus.serve(&listener));

  auto now = std::chrono::steady_clock::now();
  // The clock is captured by reference, so moving now later moves the notifier's time without any
  // real waiting.
  DesktopNotifier notifier({bus.address(), QString(), ::geteuid()}, [&now] { return now; });
  int handed = 0;
  // All six calls happen at the same instant under one title: sectors 0 to 2 are handed on, 3 to 5
  // are refused, and the true results add up to 3.
  for (int i = 0; i < 6; ++i) handed += notifier.notify(QStringLiteral("Read Failure"), QStringLiteral("sector %1").arg(i));
  EXPECT_EQ(handed, 3);
  EXPECT_TRUE(notifier.notify(QStringLiteral("Scan Completed"), QStringLiteral("disk")));  // another title
  ASSERT_TRUE(shell_testing::waitUntil([&] { return listener.received.size() >= 4; }));

  now += std::chrono::seconds(30);  // the window has passed
  EXPECT_TRUE(notifier.notify(QStringLiteral("Read Failure"), QStringLiteral("sector 9")));
  ASSERT_TRUE(shell_testing::waitUntil([&] { return listener.received.size() >= 5; }));

  // Comparing the whole list in order also shows that the refused sectors 3 to 5 were dropped, not
  // held back and sent once the window had passed.
  QStringList seen;
  for (const auto& r : listener.received) seen << r.summary + ": " + r.body;
  EXPECT_EQ(seen, (QStringList{"Read Failure: sector 0", "Read Failure: sector 1", "Read Failure: sector 2",
                               "Scan Completed: disk", "Read Failure: sector 9"}));
  // The listener asks the bus for this uid, so it is the connection's real user and not something
  // the message says about itself.
  EXPECT_EQ(listener.received.front().senderUid, ::geteuid());
}

TEST_F(DesktopNotifierTest, RootSpeaksAsTheDesktopUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The second search names the sbin folders because an ordinary PATH may lack them.
  for (const char* tool : {"runuser", "gdbus"})
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty() &&
        QStandardPaths::findExecutable(QString::fromLatin1(tool), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
            .isEmpty())
      GTEST_SKIP() << "no " << tool;
  // A folder the desktop user can reach: under /tmp, not the build tree.
  char folder[] = "/tmp/notifier-bus-XXXXXX";
  // mkdtemp writes the final name into the array itself, and creates the folder for its owner
  // only; PrivateBus then opens it to other users.
  ASSERT_NE(::mkdtemp(folder), nullptr);
  {
    // The inner block ends the bus daemon before the folder holding its socket is removed.
    PrivateBus bus(folder);
    ASSERT_TRUE(bus.running());
    Listener listener;
    ASSERT_TRUE(bus.serve(&listener));
    DesktopNotifier notifier({bus.address(), QStringLiteral("nobody"), 65534});
    ASSERT_TRUE(notifier.notify(QStringLiteral("Recovery Complete"), QStringLiteral("it's done")));
    ASSERT_TRUE(shell_testing::waitUntil([&] { return !listener.received.empty(); }));
    EXPECT_EQ(listener.received.front().summary, QStringLiteral("Recovery Complete"));
    EXPECT_EQ(listener.received.front().body, QStringLiteral("it's done"));
    EXPECT_EQ(listener.received.front().senderUid, 65534u);  // not root
  }
  std::filesystem::remove_all(folder);
}

// The command lines of the running processes that name the text.
std::vector<std::string> processesNaming(const std::string& text) {
  // Entries begin with the process id, as in "4211: gdbus ...", so that std::stoi can read it
  // back, stopping at the colon.
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = testing_support::readFile(entry.path() / "cmdline");
    // The kernel separates the arguments with NUL bytes; blanks make the line searchable and
    // printable as one text.
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(pid + ": " + line);
  }
  return found;
}

TEST_F(DesktopNotifierTest, AHelperStuckOnASilentBusEndsWithTheApplication) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const char* tool : {"runuser", "gdbus"})
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty() &&
        QStandardPaths::findExecutable(QString::fromLatin1(tool), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
            .isEmpty())
      GTEST_SKIP() << "no " << tool;
  // A bus socket that takes connections and never says a word: the helper waits on it.
  char folder[] = "/tmp/notifier-silent-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // The helper runs as nobody, who must be able to pass through the folder to reach the socket.
  ASSERT_EQ(::chmod(folder, 0755), 0);
  const std::string socketPath = std::string(folder) + "/bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Nothing ever calls accept: the kernel completes connections into the backlog by itself, so the
  // helper connects and then waits for a greeting.
  ASSERT_EQ(::listen(listener, 8), 0);
  // Connecting to a Unix socket takes write permission on it, which the umask may have withheld at
  // bind.
  ASSERT_EQ(::chmod(socketPath.c_str(), 0777), 0);
  {
    DesktopNotifier notifier({QStringLiteral("unix:path=") + QString::fromStdString(socketPath), QStringLiteral("nobody"),
                              65534});
    ASSERT_TRUE(notifier.notify(QStringLiteral("Scan Completed"), QStringLiteral("disk")));
    EXPECT_TRUE(shell_testing::waitUntil([&] { return !processesNaming(socketPath).empty(); }));
    QTest::qWait(1500);  // past the moment a helper that delivers would take
    EXPECT_FALSE(processesNaming(socketPath).empty()) << "the helper should still wait on the silent bus";
    endChildPrograms();  // what the application does as it ends
    // Checked with no wait in between, so endChildPrograms must return only after the helpers are
    // gone. Comparing with an empty list prints the command lines of those left.
    EXPECT_EQ(processesNaming(socketPath), std::vector<std::string>{});
  }
  ::close(listener);
  // Kills what a failed check above left running, so that it doesn't outlive the test.
  for (const std::string& left : processesNaming(socketPath)) ::kill(std::stoi(left), SIGKILL);
  std::filesystem::remove_all(folder);
}

}  // namespace
