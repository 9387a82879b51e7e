#pragma once
// Where application-data files (translations, the end-user agreement, help pages) are found.
//
// The data folder holds "appdata.json", which names a version and a list of nodes, each a
// relative location served by a package folder inside the data folder:
//   {"version": "10", "nodes": [{"location": "help", "package": "helpfiles"}]}
// serves "help/index.htm" from "<data>/helpfiles/index.htm". A path no node serves is looked
// for in the data folder itself and otherwise in the fallback folder (beside the executable).
//
// The downloaded file is parsed by the fetch helper, without root; the one in the data
// folder is written by the package updater from the values it checked again. Either way it
// is read as hostile: at most kMaxManifestBytes, a version of dot-separated decimal
// numbers, and locations and package names that cannot climb out of the data folder.
//
// Copies are independent values. One configuration is the process's current one: start-up
// loads it, and the package updater replaces it once when it installed a newer version.
// Other code reads it only after start-up.
#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>
#include <memory>

class AppDataConfig {
public:
  static constexpr qint64 kMaxManifestBytes = 1 << 20;
  static constexpr int kMaxNodes = 1024;
  using Node = QPair<QString, QString>;  // location, package

  AppDataConfig() = default;
  AppDataConfig(QString folder, QString fallbackFolder);

  const QString& folder() const { return folder_; }
  const QString& fallbackFolder() const { return fallbackFolder_; }
  // The loaded "appdata.json"'s version; empty when none was loaded.
  const QString& version() const { return version_; }
  const QVector<Node>& nodes() const { return nodes_; }

  // Sets both folders, forgets version and nodes, then reads "appdata.json" in the folder
  // when there is one. A file that cannot be read or parsed is traced and leaves the
  // configuration empty (everything resolves beside the executable).
  void load(const QString& folder, const QString& fallbackFolder);
  // Takes version and nodes from the bytes of an "appdata.json": true when the whole file is
  // valid (one JSON text whose objects name each member once); false (traced) and nothing
  // changed otherwise.
  bool parse(const QByteArray& bytes);
  // The same from plain values (the fetch helper's records of a downloaded "appdata.json"),
  // checked as parse checks them.
  bool assign(const QString& version, const QVector<Node>& nodes);
  // The configuration as the text of an "appdata.json": its version and nodes.
  QByteArray toJson() const;

  // The full path of a relative file or folder (see above). ".." and "." components are
  // cleaned away first, so no name leaves the two folders; the empty path is the fallback
  // folder itself.
  QString resolve(const QString& relativePath) const;

  // The process-wide configuration: an empty one (both folders the application's folder)
  // until start-up installs one.
  static std::shared_ptr<AppDataConfig> current();
  static void setCurrent(std::shared_ptr<AppDataConfig> config);
  // Makes the current configuration a copy of config.
  static void reload(const AppDataConfig& config);

  // A package name is one plain folder name; a location is a relative path of plain names.
  static bool isSafePackageName(const QString& name);
  static bool isSafeLocation(const QString& location);

private:
  QString folder_;
  QString fallbackFolder_;
  QString version_;
  QVector<Node> nodes_;
};

// Compares two version texts of dot-separated decimal numbers as numbers, part by part
// ("10" after "9", "1.10" after "1.9", "2" equal to "2.0"): negative, 0 or positive.
int compareVersions(const QString& a, const QString& b);
// True for 1 to 8 dot-separated decimal numbers of at most 9 digits each.
bool isValidVersion(const QString& version);
