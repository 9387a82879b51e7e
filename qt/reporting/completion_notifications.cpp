/*
 * Turns the end of a scan or recovery into a desktop notification and, where the settings ask for
 * it, an e-mail; read failures lead to an e-mail only. markStart() has to run before the work
 * begins, because the e-mails quote its time. Every e-mail passes through sendEmail(), which
 * checks address, service and throttle in that order, then hands the message on and reports the
 * outcome later through emailSent.
 */
#include "qt/reporting/completion_notifications.h"

#include <QCoreApplication>
#include <QLocale>
#include <QNetworkInterface>
#include <QSettings>
#include <QSysInfo>

#include "backend/scan_store/fs_context.h"
#include "common/log.h"
#include "qt/models/display_text.h"
#include "qt/reporting/send_email.h"
#include "qt/shell/error_string.h"
#include "qt/shell/main_window.h"

namespace {

QString timeText(const QDateTime& time) { return QLocale::system().toString(time, QLocale::LongFormat); }

}  // namespace

CompletionNotifications::CompletionNotifications(RateLimiter::Clock clock)
    : limiter_(1, std::chrono::minutes(5), std::move(clock)) {}

// Scans and recoveries share this one time, and each call replaces the one before.
void CompletionNotifications::markStart() { startTime_ = QDateTime::currentDateTime(); }

// Status 0 is success, the two codes tested first are silent, and any other value is told as a
// failure. The notification does not depend on the e-mail setting.
void CompletionNotifications::scanFinished(const QString& mediaName, int status, const QString& headline,
                                           const QString& detail) {
  // Cancelled or suspended by the person: the scan ended as asked, and the window says nothing.
  if (status == -5 || status == -21) return;
  const QDateTime now = QDateTime::currentDateTime();
  if (status != 0) {
    // The window's own message, when the status has one, says why.
    Notifications::showToast(tr("Scan Failed"),
                             headline.isEmpty() ? mediaName : QStringLiteral("%1: %2").arg(mediaName, headline));
    if (scanFinishedEmailEnabled()) {
      QString body = tr("Status: %1 (%2)").arg(QString::number(status), ErrorString::message(status));
      // The status line always comes first here, so each optional part brings its blank line in
      // front. An empty part leaves no gap.
      if (!headline.isEmpty()) body += QStringLiteral("\n\n") + headline;
      if (!detail.isEmpty()) body += QStringLiteral("\n\n") + detail;
      body += QStringLiteral("\n\n") + tr("Started: %1\nFinished: %2\n").arg(timeText(startTime_), timeText(now));
      sendEmail(tr("Scan Failed for %1").arg(mediaName), body);
    }
    return;
  }
  // A scan that could not read part of its source has a message too: it is told with the end.
  Notifications::showToast(tr("Scan Completed"),
                           headline.isEmpty() ? mediaName : QStringLiteral("%1: %2").arg(mediaName, headline));
  if (scanFinishedEmailEnabled()) {
    QString body;
    // Nothing is sure to come before these parts, so the blank line follows each of them; with
    // both empty, the body starts at the times.
    if (!headline.isEmpty()) body += headline + QStringLiteral("\n\n");
    if (!detail.isEmpty()) body += detail + QStringLiteral("\n\n");
    body += tr("Started: %1\nFinished: %2\n").arg(timeText(startTime_), timeText(now));
    sendEmail(tr("Scan Completed for %1").arg(mediaName), body);
  }
}

// The notification takes the detail only up to its first blank line: "Two files failed\n\nSee the
// list" gives the medium's name and, below it, "Two files failed". The e-mail carries the whole
// detail. The setting is tested after the notification, so switching the e-mail off does not
// silence it.
void CompletionNotifications::recoveryFinished(const QString& headline, const QString& mediaName,
                                               const QString& detail, const RecoverInfo& info) {
  // The headline is the window's, so a recovery the box calls incomplete or failed is never
  // announced as complete; the first part of the window's text says why.
  Notifications::showToast(headline, detail.isEmpty() ? mediaName
                                                      : mediaName + QLatin1Char('\n') +
                                                            detail.section(QStringLiteral("\n\n"), 0, 0));
  const QDateTime now = QDateTime::currentDateTime();
  if (!QSettings().value(QStringLiteral("NotificationEventRecoverFinished"), false).toBool()) return;
  QString body = tr("Recovered %1: ").arg(sizeText(static_cast<int64_t>(info.bytes)));
  // Files and folders are worded apart because each count needs its own plural form.
  body += translatePlural("Notifications", "%1 file(s)", static_cast<int64_t>(info.files));
  body += QStringLiteral(", ");
  body += translatePlural("Notifications", "%1 folder(s)", static_cast<int64_t>(info.folders));
  if (!detail.isEmpty()) body += QStringLiteral("\n\n") + detail;
  // What the box shows behind its details button.
  const QString failed = MainWindow::failedItemsText(info);
  if (!failed.isEmpty()) body += QStringLiteral("\n\n") + failed;
  body += QStringLiteral("\n\n") + tr("Started: %1\nFinished: %2").arg(timeText(startTime_), timeText(now));
  sendEmail(QStringLiteral("%1: %2").arg(headline, mediaName), body);
}

void CompletionNotifications::readFailure(const QString& title, const QString& text, bool first) {
  const int mode = readFailureMode();
  // With three failures in a row, mode 0 mails the one reported as first, mode 1 hands all three
  // to sendEmail(), where equal titles are throttled, and mode 2 mails none.
  if (mode == 1 || (mode == 0 && first)) sendEmail(title, text);
}

bool CompletionNotifications::sendEmail(const QString& title, const QString& body) {
  QSettings settings;
  const QString to = settings.value(QStringLiteral("NotificationEmail")).toString().trimmed();
  if (to.isEmpty()) return false;
  const QString machine = settings.value(QStringLiteral("NotificationUseIPAddress"), false).toBool()
                              ? machineName()
                              : QSysInfo::machineHostName();
  // All three values are filled in one pass, so a "%2" inside a title stays plain text.
  const QString subject = QStringLiteral("%1 %2: %3").arg(machine, QCoreApplication::applicationName(), title);
  std::unique_ptr<NV::SendEmail> sender = NV::SendEmail::fromSettings(this);
  if (!sender) {
    NV::log::log<3>("Notification email not sent: no e-mail service is configured");
    return false;
  }
  // Asked last, so an e-mail that could not leave anyway does not use up its title's allowance.
  // The key is the title alone: failures of two different media both go out, a second one for the
  // same medium within five minutes does not.
  if (!limiter_.allow(title)) {
    NV::log::log<3>("Notification email held back (too many): %s", title.toUtf8().constData());
    return false;
  }
  // Recorded only once every check has passed; an e-mail that was held back leaves the earlier
  // texts in place.
  lastSubject_ = subject;
  lastBody_ = body;
  // Released because the answer comes after this function returns, when a unique_ptr would already
  // have deleted the sender.
  NV::SendEmail* raw = sender.release();  // a child of this object until its answer is in
  // Connected before send(), so an answer given during that call is not missed. Status 0 matches
  // none of the branches and leaves the message empty, which is how emailSent tells success.
  connect(raw, &NV::SendEmail::emailFinished, this, [this, raw](const NV::SendEmail::Result& result) {
    QString message;
    if (result.status == 1) {
      NV::log::log<1>("Notification email failed to send due to network error: %d", result.networkError);
      message = tr("Network error: %1").arg(result.networkError);
    } else if (result.status == 2) {
      NV::log::log<1>("Notification email failed to send with response: %s", result.response.toUtf8().constData());
      message = result.response;
    } else if (result.status != 0) {
      NV::log::log<1>("Notification email failed to send with unknown status");
      message = tr("Unknown error");
    }
    // The sender is still emitting its signal at this point, so it may not be deleted on the spot.
    raw->deleteLater();
    emit emailSent(message);
  });
  raw->send(to, subject, body);
  return true;
}

int CompletionNotifications::readFailureMode() {
  const int mode = QSettings().value(QStringLiteral("NotificationEventReadFailure"), 0).toInt();
  // Folds every other number into 2, so 5 and -1 both mean no e-mail. A missing setting, or text
  // that is no number, reads as 0 and mails the first failure.
  return mode == 0 || mode == 1 ? mode : 2;
}

bool CompletionNotifications::scanFinishedEmailEnabled() {
  return QSettings().value(QStringLiteral("NotificationEventScanFinished"), false).toBool();
}

// The order is the one Qt lists the interfaces in. A suitable interface that has only IPv6
// addresses does not end the search; the next one is tried.
QString CompletionNotifications::machineName() {
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    const auto flags = interface.flags();
    if (!interface.isValid() || interface.hardwareAddress().isEmpty() || !(flags & QNetworkInterface::IsUp) ||
        (flags & QNetworkInterface::IsLoopBack) || interface.name().startsWith(QLatin1String("vmnet"), Qt::CaseInsensitive))
      continue;
    for (const QNetworkAddressEntry& entry : interface.addressEntries())
      if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) return entry.ip().toString();
  }
  return {};
}
