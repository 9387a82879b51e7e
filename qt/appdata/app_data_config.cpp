/*
 * Turns the text of a manifest into a checked version and node list, and maps relative paths to
 * full ones through that list. Text goes through UniqueNames, then Qt's reader, then assign(),
 * where plain values enter as well and which stores nothing until every value has passed.
 * resolve() uses the stored nodes without checking them again. The process-wide configuration is a
 * shared pointer behind a mutex, exchanged as a whole rather than edited in place.
 */
#include "qt/appdata/app_data_config.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "qt/appdata/appdata_trace.h"

namespace {
// Trace lines keep fixed numbers: support tooling that reads logs finds them by number.
constexpr int kUnreadableLine = 64, kUnparsableLine = 68, kLoadFailedLine = 45, kNoVersionLine = 80,
              kNodesNotArrayLine = 85, kNoLocationLine = 94, kNoPackageLine = 99;
const char* const kUnit = "appdata/AppDataConfig";

// Works on the text alone, without asking the disk: "a/./b//../c" gives a and c. A ".." with
// nothing before it is dropped, so "../../x" becomes x instead of climbing out.
QStringList cleanParts(const QString& relativePath) {
  QStringList parts;
  for (const QString& part : relativePath.split('/', Qt::SkipEmptyParts)) {
    if (part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      if (!parts.isEmpty()) parts.removeLast();
      continue;
    }
    parts << part;
  }
  return parts;
}

// Whether the bytes are one JSON text (RFC 8259) whose objects each name a member once. Qt's
// reader takes the last of a repeated name and leaks the earlier value when that is an array
// or an object; other readers take the first or refuse. A manifest that can mean two things is
// not a valid one, and Qt's reader never sees it. Nesting stops at Qt's own limit, which
// refuses deeper documents anyway, so the names kept stay bounded by the depth as well.
class UniqueNames {
public:
  // The reader calls the members below as it goes and stops at the first false. Empty input, or
  // text left over after the first value, ends in parse_error.
  static bool check(const QByteArray& bytes) {
    UniqueNames names;
    return nlohmann::json::sax_parse(bytes.constData(), bytes.constData() + bytes.size(), &names);
  }

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (++depth_ > kMaxDepth) return false;
    objects_.emplace_back();
    return true;
  }
  // insert() reports false for a name already met in the innermost open object, which ends the
  // reading. {"a":1,"a":2} is refused, while {"a":{"a":1}} passes because the inner object has a
  // set of its own.
  bool key(std::string& name) { return objects_.back().insert(name).second; }
  bool end_object() {
    objects_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return ++depth_ <= kMaxDepth; }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
  static constexpr int kMaxDepth = 1024;
  int depth_ = 0;
  std::vector<std::set<std::string>> objects_;  // the names met so far in each open object
};
}  // namespace

AppDataConfig::AppDataConfig(QString folder, QString fallbackFolder)
    : folder_(std::move(folder)), fallbackFolder_(std::move(fallbackFolder)) {}

void AppDataConfig::load(const QString& folder, const QString& fallbackFolder) {
  folder_ = folder;
  fallbackFolder_ = fallbackFolder;
  version_.clear();
  nodes_.clear();
  const QString path = folder + QStringLiteral("/appdata.json");
  if (!QFileInfo::exists(path)) return;  // nothing installed yet: everything from the fallback
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxManifestBytes) {
    appdataTrace(kUnit, kUnreadableLine, path);
    appdataTrace(kUnit, kLoadFailedLine);
    return;
  }
  if (!parse(file.read(kMaxManifestBytes))) {
    appdataTrace(kUnit, kUnparsableLine, path);
    appdataTrace(kUnit, kLoadFailedLine);
  }
}

bool AppDataConfig::parse(const QByteArray& bytes) {
  if (bytes.size() > kMaxManifestBytes || !UniqueNames::check(bytes)) return false;
  const QJsonObject root = QJsonDocument::fromJson(bytes).object();  // not JSON: no keys
  // toString() gives an empty text for anything but a JSON string, so "version": 10 without quotes
  // is refused just like a missing version.
  const QString version = root.value(QStringLiteral("version")).toString();
  if (!isValidVersion(version)) {
    appdataTrace(kUnit, kNoVersionLine);
    return false;
  }
  const QJsonValue nodesValue = root.value(QStringLiteral("nodes"));
  // The type is tested separately because toArray() turns a non-array into an empty list, which
  // would pass as a manifest without nodes.
  if (!nodesValue.isArray() || nodesValue.toArray().size() > kMaxNodes) {
    appdataTrace(kUnit, kNodesNotArrayLine);
    return false;
  }
  QVector<Node> nodes;
  for (const QJsonValue& element : nodesValue.toArray()) {
    const QJsonObject node = element.toObject();
    nodes.append({node.value(QStringLiteral("location")).toString(), node.value(QStringLiteral("package")).toString()});
  }
  return assign(version, nodes);
}

bool AppDataConfig::assign(const QString& version, const QVector<Node>& nodes) {
  if (!isValidVersion(version)) {
    appdataTrace(kUnit, kNoVersionLine);
    return false;
  }
  if (nodes.size() > kMaxNodes) {
    appdataTrace(kUnit, kNodesNotArrayLine);
    return false;
  }
  // All nodes are checked before a member is assigned, so a bad last node leaves the old values
  // whole. Repeated locations are not refused; resolve() takes the first.
  for (const Node& node : nodes) {
    if (!isSafeLocation(node.first)) {
      appdataTrace(kUnit, kNoLocationLine);
      return false;
    }
    if (!isSafePackageName(node.second)) {
      appdataTrace(kUnit, kNoPackageLine);
      return false;
    }
  }
  version_ = version;
  nodes_ = nodes;
  return true;
}

QByteArray AppDataConfig::toJson() const {
  QJsonArray nodes;
  for (const Node& node : nodes_)
    nodes.append(QJsonObject{{QStringLiteral("location"), node.first}, {QStringLiteral("package"), node.second}});
  return QJsonDocument(QJsonObject{{QStringLiteral("version"), version_}, {QStringLiteral("nodes"), nodes}})
      .toJson(QJsonDocument::Compact);
}

QString AppDataConfig::resolve(const QString& relativePath) const {
  const QString clean = cleanParts(relativePath).join('/');
  if (clean.isEmpty()) return fallbackFolder_;
  // The first matching node wins, in list order: with "help" ahead of "help/de", the second is
  // never reached.
  for (const Node& node : nodes_) {
    // "help" serves "help" and "help/x", not "helpdesk"; case-sensitive.
    if (!(clean + '/').startsWith(node.first + '/')) continue;
    // mid() keeps the slash after the location, and gives nothing when the path is the location
    // itself. A served path is returned without asking whether it exists; the fallback folder is
    // not tried.
    return folder_ + '/' + node.second + clean.mid(node.first.size());
  }
  // Without this test an empty data folder would make the candidate an absolute path from the file
  // system's root.
  if (!folder_.isEmpty()) {
    const QString candidate = folder_ + '/' + clean;
    if (QFileInfo::exists(candidate)) return candidate;
  }
  return fallbackFolder_ + '/' + clean;
}

bool AppDataConfig::isSafePackageName(const QString& name) {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$"));
  return plain.match(name).hasMatch() && !name.endsWith(QLatin1String(".install")) &&
         name != QLatin1String("appdata.json");
}

// split() keeps empty parts here, so "/help", "help/" and "a//b" are refused. resolve() needs
// that, since it compares locations with a path already cleaned of such slashes.
bool AppDataConfig::isSafeLocation(const QString& location) {
  if (location.isEmpty() || location.size() > 1024) return false;
  for (const QString& part : location.split('/')) {
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || part.contains('\\') ||
        part.contains(QChar(0)))
      return false;
  }
  return true;
}

namespace {
std::mutex configMutex;
std::shared_ptr<AppDataConfig>& configSlot() {
  static std::shared_ptr<AppDataConfig> config;
  return config;
}
}  // namespace

// The default built here is kept, so the QCoreApplication must exist before the first call unless
// setCurrent() came earlier.
std::shared_ptr<AppDataConfig> AppDataConfig::current() {
  std::lock_guard<std::mutex> lock(configMutex);
  if (!configSlot()) {
    const QString dir = QCoreApplication::applicationDirPath();
    configSlot() = std::make_shared<AppDataConfig>(dir, dir);
  }
  return configSlot();
}

void AppDataConfig::setCurrent(std::shared_ptr<AppDataConfig> config) {
  std::lock_guard<std::mutex> lock(configMutex);
  configSlot() = std::move(config);
}

void AppDataConfig::reload(const AppDataConfig& config) { setCurrent(std::make_shared<AppDataConfig>(config)); }

bool isValidVersion(const QString& version) {
  static const QRegularExpression form(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9}){0,7}$"));
  return form.match(version).hasMatch();
}

// A missing part counts as 0, so "2" against "2.0.1" is equal twice and then 0 < 1 gives -1. Text
// that is no number counts as 0 too, so an empty version equals "0".
int compareVersions(const QString& a, const QString& b) {
  const QStringList pa = a.split('.');
  const QStringList pb = b.split('.');
  for (int i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const qulonglong x = i < pa.size() ? pa[i].toULongLong() : 0;
    const qulonglong y = i < pb.size() ? pb[i].toULongLong() : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
