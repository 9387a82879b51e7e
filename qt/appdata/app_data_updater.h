#pragma once
// Brings the application-data packages up to date at start-up, behind the small
// "Initializing application..." dialog.
//
// It fetches "<base>/appdata.json"; when that names a newer version (compared as numbers)
// than the current configuration, it downloads "<base>/<package>.zip" for every package
// whose folder is missing, all at once, unpacks each into a private temporary folder beside
// the data folder and renames it into place, and finally writes the new "appdata.json" and
// makes it the current configuration. Only when every missing package was installed: a
// download or an installation that failed leaves "appdata.json" and the current
// configuration as they were, so the version in use stays the installed one (packages
// installed in the same run stay; a later start finds them present).
//
// Start-up waits for finished(), so the whole update has a deadline: when it passes, the
// running downloads are cancelled and the update counts as failed. An empty base URL (the
// service is off, or no download host is set) finishes at once without any connection.
//
// GUI thread only: the HTTP client's handlers run on its workers and hand their results to
// this object's thread through queued calls.
#include <QObject>
#include <QString>
#include <memory>

#include "qt/appdata/package_archive.h"

class AppDataUpdater : public QObject {
  Q_OBJECT
public:
  enum State { NothingToInstall = 0, Installing = 1, Failed = 2 };
  static constexpr int kDefaultDeadlineMs = 60000;

  explicit AppDataUpdater(QString baseUrl, QObject* parent = nullptr);
  ~AppDataUpdater() override;  // cancels running downloads

  // Begins the update and returns at once; finished() follows exactly once, on this
  // object's thread, whatever the outcome.
  void start();
  void setDeadline(int milliseconds);
  void setLimits(const appdata::PackageLimits& limits);
  // A file of certificates to trust instead of the system's (tests serving HTTPS).
  void setCaFile(const QString& path);
  State state() const;

  class Impl;

signals:
  void finished();

private:
  std::unique_ptr<Impl> impl_;
};

// "scheme://host[:port]" of a service address setting: "https://host[:port]", "http://..."
// or a bare "host[:port]" (taken as https), a trailing "/" allowed. Empty when the setting is
// empty or holds anything more (a path, a query, user information) or another scheme.
QString serviceBaseUrl(const QString& setting);
// The updater's base URL: the download host setting's base, "/tl/" and the application
// version; empty when either is not usable.
QString appDataBaseUrl(const QString& downloadSetting, const QString& applicationVersion);
