#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session bus of the
// person at the desk.
//
// The program runs as root, started by pkexec (or sudo): root's own session bus is not the
// desktop's, and a session bus accepts only its owner's connections. The caller's uid
// (PKEXEC_UID, else SUDO_UID) names the person; their bus is the systemd user bus
// "/run/user/<uid>/bus". Root does not connect to it itself: the notification is handed to
// `gdbus call` started through runuser as that user, so the bus sees the person's own
// credentials and nothing runs with root's rights on the desktop side. Without an elevating
// caller the process is the desktop user already and talks to its own session bus directly.
//
// Notifications are throttled: a burst of read failures would otherwise flood the desktop.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>

class QProcess;

// Whose bus to talk to and how.
struct SessionBusTarget {
  QString address;       // a D-Bus address; empty: no desktop session is known
  QString userName;      // set when the notification must be sent as this user (through runuser)
  uid_t uid = 0;
  bool valid() const { return !address.isEmpty(); }
};

// The desktop user's bus for a process with this effective uid and environment. With euid 0
// and PKEXEC_UID (else SUDO_UID) naming another user: "unix:path=<runtimeBase>/<uid>/bus" as
// that user. Otherwise the process's own DBUS_SESSION_BUS_ADDRESS. A uid without a password
// entry gives no target.
SessionBusTarget desktopSessionBus(uid_t effectiveUid, const QProcessEnvironment& environment,
                                   const QString& runtimeBase = QStringLiteral("/run/user"));

// The argv that calls the method interfaceMethod ("interface.Method") of service at path on
// target's bus as target.userName (runuser, then gdbus), giving up after timeoutSeconds when
// given (else after gdbus's own time). The method's arguments, one argv entry each, go after it.
QStringList gdbusCallAsUserCommand(const SessionBusTarget& target, const QString& service, const QString& path,
                                   const QString& interfaceMethod, std::optional<int> timeoutSeconds = std::nullopt);

// Sets process up to run such an argv: none of root's environment but a plain PATH goes to
// the desktop user's side, and what it says on its error output is dropped.
void prepareAsUserProcess(QProcess* process, const QStringList& argv);

// The argv that sends one notification as target.userName (runuser, then gdbus); every text
// goes in as a quoted GVariant literal, so no text is ever read as an option or a type.
QStringList notifyAsUserCommand(const SessionBusTarget& target, const QString& appName, const QString& title,
                                const QString& text);

// A sliding window: at most maxEvents for one key within window.
class RateLimiter {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RateLimiter(int maxEvents, std::chrono::milliseconds window, Clock clock = {});
  // True (and counted) when an event of the key may go now.
  bool allow(const QString& key);

private:
  int maxEvents_;
  std::chrono::milliseconds window_;
  Clock clock_;
  std::map<QString, std::deque<std::chrono::steady_clock::time_point>> recent_;
};

class DesktopNotifier {
public:
  // Three notifications of one title per 30 seconds.
  explicit DesktopNotifier(SessionBusTarget target, RateLimiter::Clock clock = {});
  ~DesktopNotifier();
  // Sends one notification unless the throttle holds it back (then it is only logged).
  // True when it was handed to the bus (or to the helper for the desktop user).
  bool notify(const QString& title, const QString& text);
  const SessionBusTarget& target() const { return target_; }

  // The process-wide notifier for the desktop of the person who started the program.
  static DesktopNotifier& instance();

private:
  bool sendDirect_(const QString& title, const QString& text);
  bool sendAsUser_(const QString& title, const QString& text);

  SessionBusTarget target_;
  RateLimiter limiter_;
  QString connectionName_;
};
