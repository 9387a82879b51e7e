#pragma once
// Brings the application-data packages up to date at start-up, behind the small
// "Initializing application..." dialog.
//
// The fetch helper (fetch_run.h), running without root, fetches "<base>/appdata.json" and
// hands back its version and nodes, which this process checks again; when that version is
// newer (compared as numbers) than the current configuration, the helper fetches
// "<base>/<package>.zip" for every package whose folder is missing, all at once, checks each
// archive whole and hands back its members one by one. This process writes them into a
// private temporary folder beside the data folder, with every check made again, and renames
// the folder into place once its package ended whole; no archive is read here. Finally it
// writes "appdata.json" from the checked values and makes it the current configuration.
// Only when every missing package was installed: a download or an installation that failed
// leaves "appdata.json" and the current configuration as they were, so the version in use
// stays the installed one (packages installed in the same run stay; a later start finds them
// present).
//
// Start-up waits for finished(), so the whole update has a deadline: when it passes, the
// helper is killed and the update counts as failed. An empty base URL (the service is off,
// or no download host is set) finishes at once without starting anything.
//
// GUI thread only: the helper runs on a thread of its own, which writes the members it hands
// back and sends its results to this object's thread through queued calls.
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

#include "common/online/fetch_records.h"
#include "qt/appdata/package_archive.h"

class AppDataConfig;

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

// The version and nodes of the fetch helper's answer to "appdata.json" (its records without
// the end record) into config, checked as AppDataConfig::parse checks them; false when a
// record is out of place or a value fails (config unchanged then).
bool manifestOf(const std::vector<NV::net::FetchRecord>& records, AppDataConfig* config);

// "scheme://host[:port]" of a service address setting: "https://host[:port]", "http://..."
// or a bare "host[:port]" (taken as https), a trailing "/" allowed. Empty when the setting is
// empty or holds anything more (a path, a query, user information) or another scheme.
QString serviceBaseUrl(const QString& setting);
// The updater's base URL: the download host setting's base, "/tl/" and the application
// version; empty when either is not usable.
QString appDataBaseUrl(const QString& downloadSetting, const QString& applicationVersion);
