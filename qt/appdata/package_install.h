#pragma once
// Installing application-data packages into the data folder. The root process never sees a
// package archive: the fetch helper reads it and streams the members (records of mode
// "packages", common/online/fetch_records.h), which are written here with every check made
// again.
#include <QString>
#include <QStringList>
#include <memory>

#include "common/online/fetch_records.h"
#include "qt/appdata/package_archive.h"

// One package installed as the folder <dataFolder>/<package>: its members go into a new
// private folder "<package>.install.XXXXXX" (leftovers of an interrupted run removed first),
// which is renamed into place, where nothing may exist yet, once the package is whole.
// Whatever is not renamed into place is removed when the object goes.
class PackageInstall {
public:
  PackageInstall(QString dataFolder, QString package, const appdata::PackageLimits& limits);
  ~PackageInstall();
  PackageInstall(const PackageInstall&) = delete;
  PackageInstall& operator=(const PackageInstall&) = delete;

  // Removes the leftovers and makes the unpacking folder. False with the reason (traced).
  bool begin(QString* reason);
  // Where the members go, between begin and commit.
  appdata::PackageSink& sink();
  // Renames the unpacked folder into place. False with the reason (traced).
  bool commit(QString* reason);
  // The unpacking folder's path (empty before begin).
  const std::string& folder() const { return temporary_; }

private:
  void discard();

  QString dataFolder_;
  QString package_;
  appdata::PackageLimits limits_;
  std::string temporary_;
  int fd_ = -1;
  std::unique_ptr<appdata::PackageFolderWriter> writer_;
};

// Takes the helper's stream of mode "packages" for the packages asked for: each installed by
// a PackageInstall when its end record comes. A record out of place (a package not asked
// for or twice, a member outside a package, an end that names another package) refuses the
// rest of the stream; the package being written then is removed. Used on the thread that
// reads the helper; its results are read once the stream has ended.
class PackageReceiver {
public:
  PackageReceiver(QString dataFolder, QStringList packages, const appdata::PackageLimits& limits);
  ~PackageReceiver();

  // For NV::net::FetchRecordReader.
  bool record(const NV::net::FetchRecord& record, uint64_t* payloadBytes);
  bool payload(const char* data, size_t length);

  // The packages installed so far; every failure was traced.
  const QStringList& installed() const { return installed_; }

private:
  bool refuse(const QString& detail);

  QString dataFolder_;
  QStringList waiting_;  // asked for and not yet begun
  appdata::PackageLimits limits_;
  QString current_;
  std::unique_ptr<PackageInstall> install_;
  uint64_t pending_ = 0;  // bytes the current file still expects
  QStringList installed_;
};
