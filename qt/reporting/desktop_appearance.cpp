#include "qt/reporting/desktop_appearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>

#include "common/log.h"

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

std::optional<bool> fromScheme(uint scheme) {
  if (scheme == 1) return true;
  if (scheme == 2) return false;
  return std::nullopt;
}

std::optional<bool> askDirect(const SessionBusTarget& target, int timeoutMs) {
  static std::atomic<int> counter{0};
  const QString name = QStringLiteral("desktop-appearance-%1").arg(++counter);
  std::optional<bool> answer;
  {
    QDBusConnection bus = QDBusConnection::connectToBus(target.address, name);
    if (bus.isConnected()) {
      QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, kSettings, QStringLiteral("Read"));
      call << kNamespace << kKey;
      const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
      if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        // The value comes wrapped in a variant, and the portal wraps it once more.
        QVariant value = reply.arguments().front();
        for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth)
          value = value.value<QDBusVariant>().variant();
        bool ok = false;
        const uint scheme = value.toUInt(&ok);
        if (ok) answer = fromScheme(scheme);
      }
    }
  }
  QDBusConnection::disconnectFromBus(name);
  return answer;
}

std::optional<bool> askAsUser(const SessionBusTarget& target, int timeoutMs) {
  const QStringList argv = colorSchemeAsUserCommand(target, std::max(1, timeoutMs / 1000));
  QProcess process;
  prepareAsUserProcess(&process, argv);
  process.start();
  if (!process.waitForFinished(timeoutMs + 500)) {
    process.kill();
    process.waitForFinished(1000);
    return std::nullopt;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
  // A few bytes are the whole answer; more is not one.
  return colorSchemeFromGdbusOutput(QString::fromUtf8(process.readAllStandardOutput().left(256)));
}

}  // namespace

QStringList colorSchemeAsUserCommand(const SessionBusTarget& target, int timeoutSeconds) {
  return gdbusCallAsUserCommand(target, kPortal, kPortalPath, kSettings + QStringLiteral(".Read"), timeoutSeconds)
         << kNamespace << kKey;
}

std::optional<bool> colorSchemeFromGdbusOutput(const QString& output) {
  static const QRegularExpression scheme(QStringLiteral("^\\(<<uint32 (\\d{1,3})>>,\\)\\s*$"));
  const QRegularExpressionMatch match = scheme.match(output);
  if (!match.hasMatch()) return std::nullopt;
  return fromScheme(match.captured(1).toUInt());
}

std::optional<bool> desktopPrefersDark(const SessionBusTarget& target, int timeoutMs) {
  if (!target.valid()) return std::nullopt;
  const std::optional<bool> answer =
      target.userName.isEmpty() ? askDirect(target, timeoutMs) : askAsUser(target, timeoutMs);
  NV::log::log<3>("Desktop colour scheme: %s", !answer ? "no preference" : *answer ? "dark" : "light");
  return answer;
}
