/*
 * Shows desktop notifications, either over a D-Bus connection of this process or through a gdbus
 * child run as another user. desktopSessionBus decides which: it sets userName only when the
 * process is root on behalf of a caller, and notify chooses the route by whether that name is
 * empty. Each notification passes the rate limiter before the target is checked.
 * gdbusCallAsUserCommand and prepareAsUserProcess also serve the colour-scheme question, so a
 * change to them affects both.
 */
#include "qt/reporting/desktop_notifier.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QThread>
#include <QVariantMap>
#include <atomic>
#include <pwd.h>
#include <unistd.h>

#include "common/log.h"
#include "qt/shell/child_programs.h"

namespace {

// Used both as the bus name and as the interface name.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// A GVariant string literal: single quotes, with backslash and quote escaped.
QString gvariantString(const QString& text) {
  // gdbus parses its arguments as GVariant text, where a bare quote would end the string early:
  // it's becomes 'it\'s'.
  QString out = QStringLiteral("'");
  for (const QChar c : text) {
    if (c == QLatin1Char('\\') || c == QLatin1Char('\'')) out += QLatin1Char('\\');
    out += c;
  }
  return out + QLatin1Char('\'');
}

QString applicationName() {
  const QString name = QCoreApplication::applicationName();
  return name.isEmpty() ? QStringLiteral("Tessaril") : name;
}

}  // namespace

SessionBusTarget desktopSessionBus(uid_t effectiveUid, const QProcessEnvironment& environment,
                                   const QString& runtimeBase) {
  SessionBusTarget target;
  if (effectiveUid == 0) {
    // PKEXEC_UID is looked at before SUDO_UID. An empty variable is passed over, but one that is
    // set and unusable ends the search with an empty target, not with the next variable or root's
    // own bus.
    for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
      const QString value = environment.value(QString::fromLatin1(variable));
      if (value.isEmpty()) continue;
      bool ok = false;
      // Printing the number back catches other spellings: "007" parses as 7 but prints as "7", so
      // it is refused.
      const uint uid = value.toUInt(&ok);
      // Only a plain decimal number names a caller.
      if (!ok || uid == 0 || QString::number(uid) != value) return {};
      // getpwuid returns a pointer to static storage that a later lookup may overwrite, so the
      // name is copied out at once. A uid without an account gives an empty target.
      const passwd* user = ::getpwuid(static_cast<uid_t>(uid));
      if (!user || !user->pw_name) return {};
      target.uid = static_cast<uid_t>(uid);
      target.userName = QString::fromLocal8Bit(user->pw_name);
      // Built from the uid because root's environment need not name the caller's bus. With the
      // base "/run/user" and uid 1000 it is "unix:path=/run/user/1000/bus".
      target.address = QStringLiteral("unix:path=") + runtimeBase + QLatin1Char('/') + QString::number(uid) +
                       QStringLiteral("/bus");
      return target;
    }
  }
  // Reached by an ordinary user, and by root when neither variable is set. userName stays empty,
  // which selects the direct route.
  target.uid = effectiveUid;
  target.address = environment.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  return target;
}

QStringList gdbusCallAsUserCommand(const SessionBusTarget& target, const QString& service, const QString& path,
                                   const QString& interfaceMethod, std::optional<int> timeoutSeconds) {
  // The first four items are the runuser prefix. askDesktopPrefersDark cuts them off with mid(4),
  // so their number must not change without it.
  QStringList argv{QStringLiteral("runuser"),
                   QStringLiteral("-u"),
                   target.userName,
                   QStringLiteral("--"),
                   QStringLiteral("gdbus"),
                   QStringLiteral("call"),
                   QStringLiteral("--address"),
                   target.address,
                   QStringLiteral("--dest"),
                   service,
                   QStringLiteral("--object-path"),
                   path};
  if (timeoutSeconds) argv << QStringLiteral("--timeout") << QString::number(*timeoutSeconds);
  // The method goes last because callers append its arguments to the returned list.
  return argv << QStringLiteral("--method") << interfaceMethod;
}

// argv must not be empty. The child's environment holds only PATH, so the bus address has to
// travel in argv. Standard output is left alone: the notification discards it, the colour-scheme
// question reads it.
void prepareAsUserProcess(QProcess* process, const QStringList& argv) {
  process->setProgram(argv.first());
  process->setArguments(argv.mid(1));
  QProcessEnvironment environment;
  environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
  process->setProcessEnvironment(environment);
  process->setStandardErrorFile(QProcess::nullDevice());
}

QStringList notifyAsUserCommand(const SessionBusTarget& target, const QString& appName, const QString& title,
                                const QString& text) {
  // The values and their order must stay in step with sendDirect_. The @ prefixes spell out types,
  // since an empty array in GVariant text has none of its own.
  return gdbusCallAsUserCommand(target, kService, kPath, kService + QStringLiteral(".Notify"))
         << gvariantString(appName) << QStringLiteral("@u 0") << QStringLiteral("''") << gvariantString(title)
         << gvariantString(text) << QStringLiteral("@as []") << QStringLiteral("@a{sv} {}") << QStringLiteral("@i -1");
}

RateLimiter::RateLimiter(int maxEvents, std::chrono::milliseconds window, Clock clock)
    : maxEvents_(maxEvents), window_(window), clock_(std::move(clock)) {
  // The steady clock is the default, so setting the system time does not stretch or shorten a
  // window.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// A sliding window for each key, oldest time in front. With 3 events in 30 s, calls at 0, 10 and
// 20 s pass, one at 25 s is refused, and one at 30 s passes because the first has just expired.
// Refused calls are not recorded, so they don't prolong the wait.
bool RateLimiter::allow(const QString& key) {
  const auto now = clock_();
  auto& times = recent_[key];
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
  if (static_cast<int>(times.size()) >= maxEvents_) return false;
  times.push_back(now);
  return true;
}

DesktopNotifier::DesktopNotifier(SessionBusTarget target, RateLimiter::Clock clock)
    : target_(std::move(target)), limiter_(3, std::chrono::seconds(30), std::move(clock)) {
  // Numbers the instances, so each has a connection name of its own and the destructor closes no
  // other instance's connection.
  static std::atomic<int> counter{0};
  connectionName_ = QStringLiteral("desktop-notifier-%1").arg(++counter);
}

DesktopNotifier::~DesktopNotifier() { QDBusConnection::disconnectFromBus(connectionName_); }

bool DesktopNotifier::notify(const QString& title, const QString& text) {
  // The title alone is the key, so different texts under one title share the allowance. An attempt
  // without a desktop session uses it up too.
  if (!limiter_.allow(title)) {
    NV::log::log<3>("Notification held back (too many): %s: %s", title.toUtf8().constData(),
                    text.toUtf8().constData());
    return false;
  }
  if (!target_.valid()) {
    NV::log::log<3>("Notification (no desktop session): %s: %s", title.toUtf8().constData(),
                    text.toUtf8().constData());
    return false;
  }
  return target_.userName.isEmpty() ? sendDirect_(title, text) : sendAsUser_(title, text);
}

bool DesktopNotifier::sendDirect_(const QString& title, const QString& text) {
  // Qt keeps connections by name, so later notifications use the one already open.
  QDBusConnection bus = QDBusConnection::connectToBus(target_.address, connectionName_);
  if (!bus.isConnected()) {
    NV::log::log<3>("Notifications unavailable: %s", bus.lastError().message().toUtf8().constData());
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
  // The casts fix the D-Bus types: Notify expects an unsigned id and a signed timeout. A true
  // result below means that the message was queued, not that it was shown.
  call << applicationName() << uint(0) << QString() << title << text << QStringList() << QVariantMap() << int(-1);
  // The reply (the notification's id) is of no use: the call does not wait for it.
  return bus.send(call);
}

bool DesktopNotifier::sendAsUser_(const QString& title, const QString& text) {
  const QStringList argv = notifyAsUserCommand(target_, applicationName(), title, text);
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    NV::log::log<3>("Notification (no application): %s: %s", title.toUtf8().constData(), text.toUtf8().constData());
    return false;
  }
  // The helper is a child of this process, held to end with the application (it gets a
  // moment to deliver): a gdbus call that hangs on a stuck bus must not outlive it.
  const auto start = [argv]() -> bool {
    auto* process = new QProcess;
    prepareAsUserProcess(process, argv);
    process->setStandardOutputFile(QProcess::nullDevice());
    QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), process,
                     &QObject::deleteLater);
    process->start();
    // Blocks for up to five seconds. A process that never started emits no finished signal, so
    // deleteLater would not run and it is deleted by hand.
    if (!process->waitForStarted(5000)) {
      NV::log::log<3>("Notifications unavailable: can't start %s", argv.first().toUtf8().constData());
      delete process;
      return false;
    }
    holdChildProgram(process, std::chrono::seconds(1));
    return true;
  };
  // On the application's thread the caller gets the real result. From another thread, true only
  // means that the start was queued; a failure then shows up in the log alone.
  if (QThread::currentThread() == app->thread()) return start();
  // A process object lives on a thread with an event loop: the application's.
  QMetaObject::invokeMethod(app, [start] { start(); }, Qt::QueuedConnection);
  return true;
}

// The target is worked out on the first call and kept, so later changes to the environment have no
// effect.
DesktopNotifier& DesktopNotifier::instance() {
  // Never destroyed: a notification may come late in shutdown, after Qt's bus manager is gone.
  static auto* notifier = new DesktopNotifier(desktopSessionBus(::geteuid(), QProcessEnvironment::systemEnvironment()));
  return *notifier;
}
