#include "common/platform/linux/logind_inhibitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QList>
#include <QString>
#include <QVariant>

namespace NV {

namespace {

// A bus that does not answer must not hold up the command that asked: logind answers at
// once when it is there.
constexpr int kCallTimeoutMs = 5000;

}  // namespace

PowerImpLinux::~PowerImpLinux() { allowSleep(); }

void PowerImpLinux::keepAwake() {
  if (fd_ >= 0) return;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << QString::fromUtf8(kWhat) << QString::fromUtf8(kWho) << QString::fromUtf8(kWhy)
       << QString::fromUtf8(kMode);
  const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
  const QVariant first = reply.arguments().first();
  if (!first.canConvert<QDBusUnixFileDescriptor>()) return;
  const QDBusUnixFileDescriptor descriptor = first.value<QDBusUnixFileDescriptor>();
  if (!descriptor.isValid()) return;
  // The reply's descriptor is closed with the reply; the lock lives in a copy of our own.
  fd_ = ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
}

void PowerImpLinux::allowSleep() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace NV
