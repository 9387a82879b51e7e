#include "common/platform/linux/logind_inhibitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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

// False when there is certainly no system bus to ask: no address given and nothing at the
// standard socket (a container, a minimal system). Connecting would then only start the bus
// client's thread to fail; the check is made at every lock asked for, so a bus started later
// is still found.
bool systemBusMayBeThere() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address && *address) return true;
  struct stat st {};
  return ::stat("/var/run/dbus/system_bus_socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

PowerImpLinux::~PowerImpLinux() { allowSleep(); }

void PowerImpLinux::keepAwake() {
  if (fd_ >= 0) return;
  if (!systemBusMayBeThere()) return;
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
