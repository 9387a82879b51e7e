// The desktop's light or dark preference, read from a desktop portal of the test's own on a
// private session bus, directly and (as root) as the desktop user; the look the application
// takes from it unless the person's own setting says otherwise; and a bus that never answers,
// which must neither hold the start nor keep a program running past the application.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusVariant>
#include <QPalette>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/build_info.h"
#include "qt/reporting/desktop_appearance.h"
#include "qt/shell/app_services.h"
#include "qt/shell/app_style.h"
#include "qt/shell/child_programs.h"
#include "tests/qt/reporting/private_bus.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/test_support.h"

namespace {

using reporting_testing::PrivateBus;
using testing_support::TempDir;

// The portal's settings: answers Read of the appearance's colour scheme with the scheme set.
// It answers from a thread of its own, as a portal in another process would, while the
// reader waits for its answer.
class FakePortal : public QDBusVirtualObject {
public:
  std::atomic<uint> scheme{0};
  std::atomic<int> reads{0};
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QLatin1String("Read") || message.arguments().size() != 2) return false;
    ++reads;
    if (message.arguments()[0].toString() != QLatin1String("org.freedesktop.appearance") ||
        message.arguments()[1].toString() != QLatin1String("color-scheme")) {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QString()));
      return true;
    }
    const QDBusVariant inner(QVariant::fromValue(scheme.load()));
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
    return true;
  }
};

bool haveTool(const char* tool) {
  return !QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty() ||
         !QStandardPaths::findExecutable(QString::fromLatin1(tool), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
              .isEmpty();
}

// Asks as the application does and waits for the answer (the outer none: no answer came).
std::optional<std::optional<bool>> askAndWait(const SessionBusTarget& target,
                                              std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  auto answer = std::make_shared<std::optional<std::optional<bool>>>();
  askDesktopPrefersDark(target, [answer](std::optional<bool> dark) { *answer = dark; }, limit);
  shell_testing::waitUntil([answer] { return answer->has_value(); });
  return *answer;
}

class DesktopAppearanceTest : public ::testing::Test {
protected:
  void SetUp() override {
    shell_testing::app();
    if (!haveTool("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    if (!haveTool("gdbus")) GTEST_SKIP() << "no gdbus";
  }
};

TEST(DesktopAppearance, ReadsOnlyTheSchemesAnswer) {
  EXPECT_EQ(colorSchemeFromGdbusOutput(QStringLiteral("(<<uint32 1>>,)\n")), std::optional<bool>(true));
  EXPECT_EQ(colorSchemeFromGdbusOutput(QStringLiteral("(<<uint32 2>>,)\n")), std::optional<bool>(false));
  for (const char* other : {"(<<uint32 0>>,)\n", "(<<uint32 7>>,)", "(<'dark'>,)", "", "(<<uint32 1>>,)\n(<<uint32 1>>,)"})
    EXPECT_FALSE(colorSchemeFromGdbusOutput(QString::fromLatin1(other)).has_value()) << other;
  const SessionBusTarget target{QStringLiteral("unix:path=/run/user/1000/bus"), QStringLiteral("ann"), 1000};
  const QStringList argv = colorSchemeAsUserCommand(target, 1);
  EXPECT_EQ(argv.mid(0, 5), (QStringList{"runuser", "-u", "ann", "--", "gdbus"}));
  EXPECT_EQ(argv.mid(argv.size() - 2), (QStringList{"org.freedesktop.appearance", "color-scheme"}));
  shell_testing::app();
  bool answered = false;
  askDesktopPrefersDark(SessionBusTarget{}, [&answered](std::optional<bool> dark) {
    EXPECT_FALSE(dark.has_value());
    answered = true;
  });
  EXPECT_TRUE(answered);  // nobody to ask: at once
}

TEST_F(DesktopAppearanceTest, FollowsThePortalsSchemeDirectlyAndAsTheDesktopUser) {
  // A folder the desktop user can reach: under /tmp, not the build tree.
  char folder[] = "/tmp/appearance-bus-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  {
    PrivateBus bus(folder);
    ASSERT_TRUE(bus.running());
    // No portal on the bus: no preference.
    EXPECT_EQ(askAndWait({bus.address(), QString(), ::geteuid()}), std::make_optional(std::optional<bool>()));
    FakePortal portal;
    QThread portalThread;
    portal.moveToThread(&portalThread);
    portalThread.start();
    struct Stop {
      QThread& thread;
      ~Stop() {
        thread.quit();
        thread.wait();
      }
    } stop{portalThread};
    ASSERT_TRUE(bus.serve(QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
                          &portal));
    const bool asUser = ::geteuid() == 0 && haveTool("runuser") && haveTool("gdbus");
    for (const uint scheme : {1u, 2u, 0u}) {
      SCOPED_TRACE(scheme);
      portal.scheme = scheme;
      const std::optional<bool> expected = scheme == 0 ? std::nullopt : std::optional<bool>(scheme == 1);
      EXPECT_EQ(askAndWait({bus.address(), QString(), ::geteuid()}), std::make_optional(expected));
      if (asUser) EXPECT_EQ(askAndWait({bus.address(), QStringLiteral("nobody"), 65534}), std::make_optional(expected));
    }
    EXPECT_GE(portal.reads, 3);

    // The application's look: the desktop's preference, unless the person's setting decides.
    TempDir config;
    shell_testing::settingsIn(config.str());
    // The look is light at once and turns dark when the answer says so.
    auto answers = std::make_shared<int>(0);
    serviceFactories().desktopPrefersDark = [&bus, answers](std::function<void(std::optional<bool>)> answer) {
      askDesktopPrefersDark({bus.address(), QString(), ::geteuid()}, [answers, answer](std::optional<bool> dark) {
        answer(dark);
        ++*answers;
      });
    };
    QSettings own(QString::fromUtf8(build_info_company()), QString::fromUtf8(build_info_product()));
    const auto darkNow = [] { return QApplication::palette().color(QPalette::Window).lightness() < 128; };
    const struct {
      uint scheme;
      QVariant setting;  // invalid: the person never chose
      bool dark;
    } cases[] = {{1, QVariant(), true}, {2, QVariant(), false}, {0, QVariant(), false}, {1, 1, false}, {2, 0, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.scheme << " " << c.setting.toString().toStdString());
      portal.scheme = c.scheme;
      if (c.setting.isValid())
        own.setValue(QStringLiteral("AppsUseLightTheme"), c.setting);
      else
        own.remove(QStringLiteral("AppsUseLightTheme"));
      own.sync();
      const int before = *answers;
      setupApplicationStyle();
      if (!c.setting.isValid()) {
        EXPECT_FALSE(darkNow());
        EXPECT_TRUE(shell_testing::waitUntil([&] { return *answers > before; }));
      }
      EXPECT_EQ(darkNow(), c.dark);
    }
    serviceFactories().desktopPrefersDark = nullptr;
    applyApplicationStyle(false);
  }
  std::filesystem::remove_all(folder);
}

// A socket that takes connections and never says a word, in a folder the desktop user can
// reach: a session bus stuck before its greeting.
class SilentBus {
public:
  SilentBus() {
    char folder[] = "/tmp/appearance-silent-XXXXXX";
    if (!::mkdtemp(folder)) return;
    folder_ = folder;
    ::chmod(folder, 0755);
    const std::string path = folder_ + "/bus";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 || ::chmod(path.c_str(), 0777) != 0)
      return;
    path_ = path;
  }
  ~SilentBus() {
    if (fd_ >= 0) ::close(fd_);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  bool listening() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  QString address() const { return QStringLiteral("unix:path=") + QString::fromStdString(path_); }

private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

struct Process {
  pid_t pid;
  pid_t parent;
};

// The living processes whose command line names the text (a zombie's is empty).
std::vector<Process> processesNaming(const std::string& text) {
  std::vector<Process> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = testing_support::readFile(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) == std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold blanks, the fields after it do not.
    const std::string stat = testing_support::readFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    long parent = 0;
    char state = '?';
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2 ||
        state == 'Z')
      continue;
    found.push_back({static_cast<pid_t>(std::stol(pid)), static_cast<pid_t>(parent)});
  }
  return found;
}

// Gone, or a zombie waiting for its reaper: either way no longer running.
bool ended(pid_t pid) {
  const std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.compare(close + 1, 2, " Z") == 0;
}

TEST_F(DesktopAppearanceTest, ASilentBusHoldsNoStartAndItsQuestionEndsWithTheApplication) {
  if (::geteuid() != 0 || !haveTool("runuser")) GTEST_SKIP() << "needs root and runuser";
  SilentBus bus;
  ASSERT_TRUE(bus.listening());
  const SessionBusTarget target{bus.address(), QStringLiteral("nobody"), 65534};
  TempDir config;
  shell_testing::settingsIn(config.str());
  QSettings(QString::fromUtf8(build_info_company()), QString::fromUtf8(build_info_product()))
      .remove(QStringLiteral("AppsUseLightTheme"));
  auto answers = std::make_shared<int>(0);
  serviceFactories().desktopPrefersDark = [&target, answers](std::function<void(std::optional<bool>)> answer) {
    askDesktopPrefersDark(target, [answers, answer](std::optional<bool> dark) {
      ++*answers;
      answer(dark);
    });
  };

  // The style is set up, light, while the question still runs: runuser is this process's
  // child, and its gdbus waits on the bus.
  setupApplicationStyle();
  EXPECT_FALSE(QApplication::palette().color(QPalette::Window).lightness() < 128);
  ASSERT_TRUE(shell_testing::waitUntil([&] { return processesNaming(bus.path()).size() >= 2; }));
  std::vector<Process> asking = processesNaming(bus.path());
  EXPECT_EQ(std::count_if(asking.begin(), asking.end(), [](const Process& p) { return p.parent == ::getpid(); }), 1);
  EXPECT_EQ(*answers, 0);

  // Every start and restyle asks again: the question on its way serves, none is added.
  setupApplicationStyle();
  QTest::qWait(300);
  EXPECT_EQ(processesNaming(bus.path()).size(), asking.size());

  // The application ends: runuser and its gdbus end with it.
  endChildPrograms();
  for (const Process& p : asking) EXPECT_TRUE(ended(p.pid)) << p.pid;
  EXPECT_TRUE(shell_testing::waitUntil([&] { return processesNaming(bus.path()).empty(); }, 3000));
  EXPECT_FALSE(QApplication::palette().color(QPalette::Window).lightness() < 128);
  serviceFactories().desktopPrefersDark = nullptr;

  // A question that runs over its time is given up, and its programs killed.
  EXPECT_EQ(askAndWait(target, std::chrono::milliseconds(400)), std::make_optional(std::optional<bool>()));
  EXPECT_TRUE(shell_testing::waitUntil([&] { return processesNaming(bus.path()).empty(); }, 3000));
  for (const Process& p : processesNaming(bus.path())) ::kill(p.pid, SIGKILL);
}

}  // namespace
