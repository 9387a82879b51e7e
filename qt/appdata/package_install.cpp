#include "qt/appdata/package_install.h"

#include <QDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "qt/appdata/app_data_config.h"
#include "qt/appdata/appdata_trace.h"

namespace {

// Trace lines keep fixed numbers: support tooling that reads logs finds them by number.
constexpr int kRemoveLeftoverLine = 30, kMakeFolderLine = 34, kExtractLine = 39, kRenameLine = 43;
const char* const kUnit = "appdata/AppDataUpdater";

bool removeLeftovers(const QString& dataFolder, const QString& package, QString* reason) {
  const QString stem = package + QStringLiteral(".install");
  for (const QString& name : QDir(dataFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (name != stem && !name.startsWith(stem + '.')) continue;
    std::error_code ec;
    std::filesystem::remove_all((dataFolder + '/' + name).toStdString(), ec);  // links removed, not followed
    if (ec) {
      *reason = dataFolder + '/' + name;
      appdataTrace(kUnit, kRemoveLeftoverLine, *reason);
      return false;
    }
  }
  return true;
}

}  // namespace

bool installPackage(const QByteArray& archive, const QString& dataFolder, const QString& package,
                    const appdata::PackageLimits& limits, QString* reason) {
  if (!AppDataConfig::isSafePackageName(package)) {
    *reason = QStringLiteral("unsafe package name ") + package;
    return false;
  }
  if (!QDir().mkpath(dataFolder) || !removeLeftovers(dataFolder, package, reason)) {
    if (reason->isEmpty()) *reason = dataFolder;
    return false;
  }
  QByteArray pattern = (dataFolder + '/' + package + QStringLiteral(".install.XXXXXX")).toLocal8Bit();
  if (!::mkdtemp(pattern.data())) {
    *reason = QString::fromLocal8Bit(pattern) + ": " + QString::fromLocal8Bit(std::strerror(errno));
    appdataTrace(kUnit, kMakeFolderLine, QString::fromLocal8Bit(pattern));
    return false;
  }
  const std::string temporary = pattern.toStdString();
  auto discard = [&temporary] {
    std::error_code ec;
    std::filesystem::remove_all(temporary, ec);
  };
  const int fd = ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::string why = fd < 0 ? std::string("cannot open the unpacking folder") : std::string();
  const bool extracted =
      fd >= 0 && appdata::extractPackage(ByteView(reinterpret_cast<const uint8_t*>(archive.constData()),
                                                  static_cast<uint32_t>(archive.size())),
                                         fd, limits, &why);
  if (fd >= 0) {
    if (extracted) ::fchmod(fd, 0755);
    ::close(fd);
  }
  if (!extracted) {
    *reason = QString::fromStdString(why);
    appdataTrace(kUnit, kExtractLine, QString::fromStdString(temporary) + " (" + *reason + ")");
    discard();
    return false;
  }
  const QByteArray target = (dataFolder + '/' + package).toLocal8Bit();
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) != 0) {
    *reason = QString::fromLocal8Bit(target) + ": " + QString::fromLocal8Bit(std::strerror(errno));
    appdataTrace(kUnit, kRenameLine, QString::fromStdString(temporary));
    discard();
    return false;
  }
  return true;
}

