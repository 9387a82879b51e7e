// The desktop's light or dark preference, read from a desktop portal of the test's own on a
// private session bus, directly and (as root) as the desktop user; and the look the
// application takes from it unless the person's own setting says otherwise.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusVariant>
#include <QPalette>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <atomic>
#include <filesystem>
#include <unistd.h>

#include "common/build_info.h"
#include "qt/reporting/desktop_appearance.h"
#include "qt/shell/app_services.h"
#include "qt/shell/app_style.h"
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

class DesktopAppearanceTest : public ::testing::Test {
protected:
  void SetUp() override {
    shell_testing::app();
    if (!haveTool("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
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
  EXPECT_FALSE(desktopPrefersDark(SessionBusTarget{}).has_value());  // nobody to ask
}

TEST_F(DesktopAppearanceTest, FollowsThePortalsSchemeDirectlyAndAsTheDesktopUser) {
  // A folder the desktop user can reach: under /tmp, not the build tree.
  char folder[] = "/tmp/appearance-bus-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  {
    PrivateBus bus(folder);
    ASSERT_TRUE(bus.running());
    // No portal on the bus: no preference.
    EXPECT_FALSE(desktopPrefersDark({bus.address(), QString(), ::geteuid()}, 1000).has_value());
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
      EXPECT_EQ(desktopPrefersDark({bus.address(), QString(), ::geteuid()}, 2000), expected);
      if (asUser) EXPECT_EQ(desktopPrefersDark({bus.address(), QStringLiteral("nobody"), 65534}, 2000), expected);
    }
    EXPECT_GE(portal.reads, 3);

    // The application's look: the desktop's preference, unless the person's setting decides.
    TempDir config;
    shell_testing::settingsIn(config.str());
    serviceFactories().desktopPrefersDark = [&] { return desktopPrefersDark({bus.address(), QString(), ::geteuid()}); };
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
      setupApplicationStyle();
      EXPECT_EQ(darkNow(), c.dark);
    }
    serviceFactories().desktopPrefersDark = nullptr;
    applyApplicationStyle(false);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
