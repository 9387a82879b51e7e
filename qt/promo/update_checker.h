#pragma once
// The update check: reads the appcast (an RSS feed of releases) on the service
// ("ServiceURL" + "/resources/tl6/tl6_updates_linux.xml") and, when it offers a version newer
// than this one (compared as numbers), says so and offers the release's page.
//
// Nothing is downloaded or installed by this root process: the release page opens in the
// desktop user's browser, and the person installs the update as they installed the program.
// The background check runs only when the person turned on "AutomaticallyCheckForUpdates"
// (off by default) and a service address is set, at most once per check interval; the
// menu's check runs when asked. The settings of the update kit are kept under "QGlitter"
// (CheckInterval in seconds, IgnoredVersions, LastUpdateCheck).
#include <QByteArray>
#include <QString>
#include <QVector>
#include <memory>

#include "qt/shell/app_services.h"

struct AppcastItem {
  QString version;         // sparkle:version (dot-separated numbers)
  QString displayVersion;  // sparkle:shortVersionString, else version
  QString title;
  QString link;  // the release page (link), else the enclosure's URL; http or https only
};

// The items of an appcast with a valid version; false when the text is not an RSS feed or
// is too large. At most kMaxAppcastItems are read.
constexpr int kMaxAppcastItems = 500;
constexpr qint64 kMaxAppcastBytes = 1 << 20;
bool parseAppcast(const QByteArray& xml, QVector<AppcastItem>* items);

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

signals:
  // A check ended (for tests): offered is the version offered, empty when none.
  void checkFinished(const QString& offered, const QString& error);

private:
  void start(bool interactive);
  void finished(bool interactive, const QByteArray& body, const QString& error);

  struct Mailbox;
  QString feedUrl_;
  QString currentVersion_;
  QString caFile_;
  bool running_ = false;
  std::shared_ptr<Mailbox> mailbox_;
};
