#pragma once
// The update check: reads the appcast (an RSS feed of releases) on the service
// ("ServiceURL" + "/resources/tl6/tl6_updates_linux.xml") and, when it offers a version newer
// than this one (compared as numbers), says so and offers the release's page.
//
// The appcast is fetched and parsed by the fetch helper without root; this process takes
// only the checked items it hands back. Nothing is downloaded or installed: the release page
// opens in the desktop user's browser, and the person installs the update as they installed
// the program.
// The background check runs only when the person turned on "AutomaticallyCheckForUpdates"
// (off by default) and a service address is set, at most once per check interval; the
// menu's check runs when asked. The settings of the update kit are kept under "QGlitter"
// (CheckInterval in seconds, IgnoredVersions, LastUpdateCheck).
#include <QString>
#include <QVector>
#include <memory>
#include <string>

#include "qt/fetch/appcast.h"
#include "qt/shell/app_services.h"

class ChildProcessRun;

// The newest item newer than currentVersion and not among the ignored versions; nothing when
// there is none.
const AppcastItem* newestOffer(const QVector<AppcastItem>& items, const QString& currentVersion,
                               const QStringList& ignoredVersions);

class AppcastUpdateChecker : public QObject, public UpdateChecker {
  Q_OBJECT
public:
  // feedUrl empty: no service address, so no check can run.
  AppcastUpdateChecker(QString feedUrl, QString currentVersion, QString caFile = QString());
  ~AppcastUpdateChecker() override;
  // The checker of the application's settings.
  static std::unique_ptr<AppcastUpdateChecker> fromSettings();

  void checkInBackground() override;
  bool canCheckNow() const override { return true; }
  void checkNow() override;
  // Handles the fetch helper's answer (its output, and the runner's result).
  void finished(bool interactive, const std::string& output, int result);

signals:
  // A check ended (for tests): offered is the version offered, empty when none.
  void checkFinished(const QString& offered, const QString& error);

private:
  void start(bool interactive);

  struct Mailbox;
  QString feedUrl_;
  QString currentVersion_;
  QString caFile_;
  std::shared_ptr<Mailbox> mailbox_;
  std::unique_ptr<ChildProcessRun> run_;
};
