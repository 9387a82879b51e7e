#pragma once
// What a main window tells the person when a scan or a recovery ends: always a desktop
// notification, and an e-mail when the person gave an address and chose the event in the
// preferences. The settings are read at every use (the preferences page writes them):
//   "NotificationEmail"                  recipient; blanks only or empty: no e-mail at all
//   "NotificationEventScanFinished"      bool, e-mail when a scan ends
//   "NotificationEventRecoverFinished"   bool, e-mail when a recovery ends
//   "NotificationEventReadFailure"       0 first read failure, 1 every one, other: none
//   "NotificationUseIPAddress"           bool, name the machine by its first IPv4 address
// E-mails leave through the e-mail web service (send_email.h) only when its address and key
// are configured. They are throttled like the desktop notifications: one title at most once
// in five minutes, so a flood of read failures does not become a flood of mail.
#include <QDateTime>
#include <QObject>
#include <QString>

#include "qt/reporting/desktop_notifier.h"
#include "qt/shell/app_services.h"

class CompletionNotifications : public QObject, public CompletionNotifier {
  Q_OBJECT
public:
  explicit CompletionNotifications(RateLimiter::Clock clock = {});

  void markStart() override;
  void scanFinished(const QString& mediaName, int status, const QString& headline, const QString& detail) override;
  // The toast is titled with the window's headline, the e-mail's subject is "<headline>:
  // <medium>", and its body holds the window's text and list of failed items.
  void recoveryFinished(const QString& headline, const QString& mediaName, const QString& detail,
                        const RecoverInfo& info) override;
  // The e-mail of a read failure, as "NotificationEventReadFailure" asks: the first report
  // only, every report (throttled like the others) or none. The toast is the window's own.
  void readFailure(const QString& title, const QString& text, bool first) override;

  // False when no address is set, no e-mail service is configured or the throttle holds the
  // e-mail back; otherwise the outcome follows through emailSent.
  bool sendEmail(const QString& title, const QString& body);
  static int readFailureMode();
  static bool scanFinishedEmailEnabled();
  // The first IPv4 address of the first suitable interface (up, not loopback, with a
  // hardware address, not "vmnet..."); empty when there is none.
  static QString machineName();

  // The texts of the last e-mail handed on (tests read them).
  QString lastSubject() const { return lastSubject_; }
  QString lastBody() const { return lastBody_; }

signals:
  // The outcome of an e-mail: empty on success.
  void emailSent(const QString& errorMessage);

private:
  RateLimiter limiter_;
  QDateTime startTime_;
  QString lastSubject_;
  QString lastBody_;
};
