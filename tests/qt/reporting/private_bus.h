#pragma once
// A session bus of the test's own (dbus-daemon with its socket in the test's folder, open to
// every user, so that a sender that dropped to another user reaches it) and a notification
// server on it that records what arrives and who sent it: the desktop the reporting tests
// talk to.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/qt/shell/shell_test_support.h"

namespace reporting_testing {

// A notification server of the test's own: records what arrives and who sent it.
class Listener : public QDBusVirtualObject {
public:
  struct Received {
    QString app, summary, body;
    uint senderUid = 0;
  };
  std::vector<Received> received;

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QLatin1String("Notify") || message.arguments().size() != 8) return false;
    const QVariantList args = message.arguments();
    const uint uid = connection.interface()->serviceUid(message.service()).value();
    received.push_back({args[0].toString(), args[3].toString(), args[4].toString(), uid});
    connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(received.size()))));
    return true;
  }
};

class PrivateBus {
public:
  explicit PrivateBus(const std::string& folder) {
    ::chmod(folder.c_str(), 0755);
    socket_ = QString::fromStdString(folder + "/bus");
    const QString config = QString::fromStdString(folder + "/bus.conf");
    QFile file(config);
    file.open(QIODevice::WriteOnly);
    file.write(QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                              "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                   .arg(socket_)
                   .toUtf8());
    file.close();
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + config});
    // The process counts as running only once its start is confirmed: the socket can be
    // there while the start is still unconfirmed, and running() then said no.
    daemon_.waitForStarted(10000);
    shell_testing::waitUntil([&] { return QFile::exists(socket_); }, 10000);
  }
  ~PrivateBus() {
    QDBusConnection::disconnectFromBus(QStringLiteral("listener"));
    daemon_.kill();
    daemon_.waitForFinished();
  }
  QString address() const { return QStringLiteral("unix:path=") + socket_; }
  bool running() const { return daemon_.state() == QProcess::Running && QFile::exists(socket_); }

  // Registers the listener as the notification service.
  bool serve(Listener* listener) {
    return serve(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                 listener);
  }

  // Registers object as the service at path, on the one connection the bus closes with it.
  bool serve(const QString& service, const QString& path, QDBusVirtualObject* object) {
    QDBusConnection bus = QDBusConnection::connectToBus(address(), QStringLiteral("listener"));
    return bus.isConnected() && bus.registerService(service) && bus.registerVirtualObject(path, object);
  }

private:
  QString socket_;
  QProcess daemon_;
};

}  // namespace reporting_testing
