#include "common/platform/linux/logind_inhibitor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusUnixFileDescriptor>
#include <QtDBus/QDBusVirtualObject>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// A stand-in for logind on a private bus: answers Inhibit with the write end of a pipe whose
// read end it keeps, so the test sees when every copy of the lock's descriptor is closed.
class FakeLogind : public QDBusVirtualObject {
public:
  struct Call {
    std::string interface, member;
    std::vector<std::string> arguments;
  };
  std::vector<Call> calls;
  std::vector<int> lockReadEnds;
  bool refuse = false;

  ~FakeLogind() override {
    for (const int fd : lockReadEnds) ::close(fd);
  }

  QString introspect(const QString&) const override { return QString(); }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    Call call{message.interface().toStdString(), message.member().toStdString(), {}};
    for (const QVariant& argument : message.arguments())
      call.arguments.push_back(argument.toString().toStdString());
    calls.push_back(call);
    if (refuse) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                               QStringLiteral("refused")));
      return true;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    lockReadEnds.push_back(ends[0]);
    connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
    ::close(ends[1]);  // the reply carries its own copy
    return true;
  }
};

// True once every write end of the pipe is closed (waits up to about five seconds for
// copies still on their way through the bus).
bool lockReleased(int readEnd) {
  for (int i = 0; i < 100; ++i) {
    pollfd p{readEnd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1 && (p.revents & POLLHUP)) return true;
  }
  return false;
}

class LogindInhibitor : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!testing_support::haveProgram("dbus-daemon")) return;
    std::string out;
    if (testing_support::runCommand(
            "dbus-daemon --session --fork --print-address=1 --print-pid=1", &out) != 0)
      return;
    std::istringstream lines(out);
    std::string address, pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    if (address.empty() || pid.empty()) return;
    daemonPid_ = std::stoi(pid);
    // The system bus of this process is the private one from here on.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    static int argc = 1;
    static char name[] = "logind_inhibitor_test";
    static char* argv[] = {name, nullptr};
    app_ = new QCoreApplication(argc, argv);
    address_ = new QString(QString::fromStdString(address));
  }

  static void TearDownTestSuite() {
    if (daemonPid_ > 0) ::kill(daemonPid_, SIGTERM);
  }

  void SetUp() override {
    if (!app_) GTEST_SKIP() << "no dbus-daemon to stand in for the system bus";
  }

  // Runs work on another thread while this one answers the bus.
  static void whileServing(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
  }

  static inline QCoreApplication* app_ = nullptr;
  static inline QString* address_ = nullptr;
  static inline int daemonPid_ = -1;
};

TEST_F(LogindInhibitor, HoldsTheLockItsDescriptorStandsFor) {
  NV::PowerImpLinux imp;
  // Nobody answers for logind yet: nothing is held.
  whileServing([&] { imp.keepAwake(); });
  EXPECT_FALSE(imp.holding());

  FakeLogind logind;
  QDBusConnection service = QDBusConnection::connectToBus(*address_, QStringLiteral("fake-logind"));
  ASSERT_TRUE(service.isConnected());
  ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.login1")));
  ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &logind));

  whileServing([&] { imp.keepAwake(); });
  ASSERT_TRUE(imp.holding());
  ASSERT_EQ(logind.calls.size(), 1u);
  EXPECT_EQ(logind.calls[0].interface, "org.freedesktop.login1.Manager");
  EXPECT_EQ(logind.calls[0].member, "Inhibit");
  EXPECT_EQ(logind.calls[0].arguments,
            (std::vector<std::string>{"sleep:idle", "Tessaril", NV::PowerImpLinux::kWhy, "block"}));
  ASSERT_EQ(logind.lockReadEnds.size(), 1u);
  pollfd p{logind.lockReadEnds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // the lock is held

  // A second keep-awake while holding asks nothing more.
  whileServing([&] { imp.keepAwake(); });
  EXPECT_EQ(logind.calls.size(), 1u);

  imp.allowSleep();
  EXPECT_FALSE(imp.holding());
  EXPECT_TRUE(lockReleased(logind.lockReadEnds[0]));

  // Through the counted holder: one lock for two holds, dropped with the last.
  {
    NV::Power power(std::make_unique<NV::PowerImpLinux>());
    whileServing([&] {
      power.acquire();
      power.acquire();
    });
    ASSERT_EQ(logind.calls.size(), 2u);
    power.release();
    pollfd held{logind.lockReadEnds[1], POLLIN, 0};
    EXPECT_EQ(::poll(&held, 1, 0), 0);
    power.release();
    EXPECT_TRUE(lockReleased(logind.lockReadEnds[1]));
  }

  // logind refusing the lock is not an error, and nothing is held.
  logind.refuse = true;
  whileServing([&] { imp.keepAwake(); });
  EXPECT_EQ(logind.calls.size(), 3u);
  EXPECT_FALSE(imp.holding());

  service.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
  service.unregisterService(QStringLiteral("org.freedesktop.login1"));
  QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
}

TEST_F(LogindInhibitor, DestroyingThePartDropsTheLock) {
  FakeLogind logind;
  QDBusConnection service = QDBusConnection::connectToBus(*address_, QStringLiteral("fake-logind-2"));
  ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.login1")));
  ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &logind));
  {
    NV::Power power(std::make_unique<NV::PowerImpLinux>());
    whileServing([&] { power.acquire(); });
    ASSERT_EQ(logind.lockReadEnds.size(), 1u);
  }
  EXPECT_TRUE(lockReleased(logind.lockReadEnds[0]));
  service.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
  service.unregisterService(QStringLiteral("org.freedesktop.login1"));
  QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind-2"));
}

}  // namespace
