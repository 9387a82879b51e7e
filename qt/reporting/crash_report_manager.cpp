/*
 * Works out which dump files are new by scanning a folder for recent matching files and leaving
 * out those recorded in a saved JSON state. findReports fills both lists, reported_ from the state
 * and newDumps_ from the scan. markReported then adds the new ones to reported_, and saveState
 * turns that list into the JSON that loadState reads; storing the text is left to the caller.
 * findReports clears both lists, so anything marked must be saved before it runs again.
 */
#include "qt/reporting/crash_report_manager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/files.h"
#include "common/log.h"

namespace {

constexpr int64_t kMaxDumpAge = 86400;

int64_t creationTime(const std::string& path, const struct stat& st) {
  // A birth time of zero or less counts as unknown and falls back to the modification time.
  const int64_t birth = sys_creation_time(path);
  return birth > 0 ? birth : static_cast<int64_t>(st.st_mtime);
}

}  // namespace

std::vector<CrashDumpRecord> listFilesWithExtension(const FileListQuery& query, int64_t now) {
  std::vector<CrashDumpRecord> found;
  for (const std::string& folder : query.folders) {
    DIR* dir = ::opendir(folder.c_str());
    // A folder that can't be opened is passed over, so it looks the same as an empty one.
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Only the text after the last dot counts: "a.b.DMP" gives "dmp".
      const size_t dot = name.rfind('.');
      if (dot == std::string::npos) continue;
      const std::string extension = QString::fromUtf8(name.substr(dot + 1).c_str()).toLower().toStdString();
      if (std::find(query.extensions.begin(), query.extensions.end(), extension) == query.extensions.end()) continue;
      const int64_t date = creationTime(path, st);
      // With now at 1765000000, a file dated 1764913600 is exactly 86400 s old and stays; one
      // dated a second earlier is dropped.
      if (now - date > kMaxDumpAge) continue;
      const QString qname = QString::fromUtf8(name.c_str());
      // An empty list of names matches no file, while an empty text in the list matches every file
      // name.
      const bool named = std::any_of(query.names.begin(), query.names.end(), [&](const std::string& wanted) {
        return qname.contains(QString::fromUtf8(wanted.c_str()), Qt::CaseInsensitive);
      });
      if (named) found.push_back({path, date});
    }
    ::closedir(dir);
  }
  return found;
}

namespace NV {

bool CrashReportManager::enableCrashDumps(const std::string& folder) {
  struct stat st {};
  // Unlike the handler's makeFolders this creates only the last part of the path, so the parent
  // must exist. Something other than a directory at that path gives false.
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  return ::mkdir(folder.c_str(), 0700) == 0;
}

void CrashReportManager::findReports(const std::vector<std::string>& executables, const std::string& folder,
                                     const std::string& state, int64_t now) {
  // Cleared first because loadState leaves reported_ alone on empty or bad text; records of an
  // earlier call would otherwise hide dumps.
  reported_.clear();
  newDumps_.clear();
  // The result is not needed: without the folder the scan below finds nothing.
  enableCrashDumps(folder);
  loadState(state);
  if (folder.empty()) {
    NV::log::log<1>("%s: Can't expand environment path", "NV::CrashReportManager::findReports");
    return;
  }
  for (const CrashDumpRecord& record : listFilesWithExtension({executables, {folder}, {"dmp"}}, now)) {
    if (std::find(reported_.begin(), reported_.end(), record) == reported_.end()) newDumps_.push_back(record);
  }
}

bool CrashReportManager::loadState(const std::string& state) {
  // Empty text means that nothing is stored; the parser would report it as an error.
  if (state.empty()) return true;
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(state), &parseError);
  QString reason;
  // Collected aside and moved into reported_ only at the end, so a bad entry halfway through does
  // not leave half a list.
  std::vector<CrashDumpRecord> records;
  if (document.isNull()) {
    reason = parseError.errorString();
  } else if (!document.isArray()) {
    reason = QStringLiteral("Top level object must be an array.");
  } else {
    for (const QJsonValue& value : document.array()) {
      if (!value.isObject()) {
        reason = QStringLiteral("File must be an object.");
        break;
      }
      const QJsonObject object = value.toObject();
      if (!object.contains(QLatin1String("path")) || !object.contains(QLatin1String("date"))) {
        reason = QStringLiteral("File path or date missing.");
        break;
      }
      if (!object.value(QLatin1String("path")).isString() || !object.value(QLatin1String("date")).isDouble()) {
        reason = QStringLiteral("File path or date has the wrong type.");
        break;
      }
      // Qt keeps JSON numbers as doubles: integers up to 2^53 come back exactly.
      records.push_back({object.value(QLatin1String("path")).toString().toStdString(),
                         static_cast<int64_t>(object.value(QLatin1String("date")).toDouble())});
    }
  }
  // An empty reason is the mark of success; each failing branch above sets one.
  if (!reason.isEmpty()) {
    NV::log::log<1>("Can't parse JSON state: %s (%s)", state.c_str(), reason.toUtf8().constData());
    return false;
  }
  reported_ = std::move(records);
  return true;
}

// An empty list gives "[]", which loadState accepts as a valid state with no records.
std::string CrashReportManager::saveState() const {
  QJsonArray array;
  for (const CrashDumpRecord& record : reported_)
    array.append(QJsonObject{{QStringLiteral("path"), QString::fromStdString(record.path)},
                             {QStringLiteral("date"), static_cast<qint64>(record.date)}});
  return QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

// newDumps_ keeps its entries; the search before each append means that a second call adds
// nothing.
void CrashReportManager::markReported() {
  for (const CrashDumpRecord& record : newDumps_)
    if (std::find(reported_.begin(), reported_.end(), record) == reported_.end()) reported_.push_back(record);
}

}  // namespace NV
