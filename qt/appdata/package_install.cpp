/*
 * Installs packages from the stream of records and bytes that the fetch helper sends.
 * PackageReceiver takes the stream: a record opens a package, adds a member or closes it, and
 * payload carries the bytes of the file announced last. For each package it holds one
 * PackageInstall, which unpacks into a temporary folder beside the target and renames it into
 * place on commit. A false return means the stream itself broke the rules; a package that merely
 * fails is traced and the stream goes on.
 */
#include "qt/appdata/package_install.h"

#include <QDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "qt/appdata/app_data_config.h"
#include "qt/appdata/appdata_trace.h"

namespace {

// Trace lines keep fixed numbers: support tooling that reads logs finds them by number.
constexpr int kRemoveLeftoverLine = 30, kMakeFolderLine = 34, kExtractLine = 39, kRenameLine = 43,
              kPackageInstallLine = 144, kPackageDownloadLine = 148;
const char* const kUnit = "appdata/AppDataUpdater";

// Clears what an interrupted install left behind. For package "maps" the names "maps.install" and
// "maps.install.Ab12Cd" go, while "maps.installer" stays because a dot must follow the stem.
bool removeLeftovers(const QString& dataFolder, const QString& package, QString* reason) {
  const QString stem = package + QStringLiteral(".install");
  // Hidden and System make Qt list dot names, broken links and special files too, which it would
  // otherwise leave out.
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

// ---- PackageInstall ----

PackageInstall::PackageInstall(QString dataFolder, QString package, const appdata::PackageLimits& limits)
    : dataFolder_(std::move(dataFolder)), package_(std::move(package)), limits_(limits) {}

PackageInstall::~PackageInstall() { discard(); }

// May be called in any state and repeatedly, as each member is reset. The writer goes first
// because it borrows fd_. A failed removal is ignored here; the next begin for the package tries
// again.
void PackageInstall::discard() {
  writer_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temporary_, ec);
  }
  temporary_.clear();
}

bool PackageInstall::begin(QString* reason) {
  // Must come first: the name becomes part of the paths that are removed, created and renamed
  // below.
  if (!AppDataConfig::isSafePackageName(package_)) {
    *reason = QStringLiteral("unsafe package name ") + package_;
    return false;
  }
  if (!QDir().mkpath(dataFolder_) || !removeLeftovers(dataFolder_, package_, reason)) {
    // removeLeftovers names the path it failed on; mkpath gives no reason, so the folder stands
    // in.
    if (reason->isEmpty()) *reason = dataFolder_;
    return false;
  }
  // mkdtemp replaces the six X in place, hence the modifiable array. The folder lies beside the
  // target, so commit can rename within one directory, and its name matches what removeLeftovers
  // looks for.
  QByteArray pattern = (dataFolder_ + '/' + package_ + QStringLiteral(".install.XXXXXX")).toLocal8Bit();
  if (!::mkdtemp(pattern.data())) {
    *reason = QString::fromLocal8Bit(pattern) + ": " + QString::fromLocal8Bit(std::strerror(errno));
    appdataTrace(kUnit, kMakeFolderLine, QString::fromLocal8Bit(pattern));
    return false;
  }
  // From here on discard removes the folder. mkdtemp made it with mode 0700, so other users cannot
  // enter it until commit widens the mode.
  temporary_ = pattern.toStdString();
  fd_ = ::open(temporary_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    *reason = QStringLiteral("cannot open the unpacking folder");
    appdataTrace(kUnit, kExtractLine, QString::fromStdString(temporary_) + " (" + *reason + ")");
    discard();
    return false;
  }
  writer_ = std::make_unique<appdata::PackageFolderWriter>(fd_, limits_);
  return true;
}

// Usable between a begin that returned true and the next commit or discard; outside that span
// writer_ is null.
appdata::PackageSink& PackageInstall::sink() { return *writer_; }

bool PackageInstall::commit(QString* reason) {
  if (!writer_ || !writer_->idle()) {
    *reason = QStringLiteral("the package ended inside a file");
    appdataTrace(kUnit, kExtractLine, QString::fromStdString(temporary_) + " (" + *reason + ")");
    discard();
    return false;
  }
  ::fchmod(fd_, 0755);
  const QByteArray target = (dataFolder_ + '/' + package_).toLocal8Bit();
  // The rename makes the whole package appear in one step. With RENAME_NOREPLACE an existing
  // target makes it fail, and the new copy is discarded instead.
  if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) != 0) {
    *reason = QString::fromLocal8Bit(target) + ": " + QString::fromLocal8Bit(std::strerror(errno));
    appdataTrace(kUnit, kRenameLine, QString::fromStdString(temporary_));
    discard();
    return false;
  }
  temporary_.clear();  // in place now: nothing to remove
  // Still needed to drop the writer and close the folder's descriptor.
  discard();
  return true;
}

// ---- PackageReceiver ----

PackageReceiver::PackageReceiver(QString dataFolder, QStringList packages, const appdata::PackageLimits& limits)
    : dataFolder_(std::move(dataFolder)), waiting_(std::move(packages)), limits_(limits) {}

// A package still open is dropped with install_, whose destructor removes its temporary folder.
PackageReceiver::~PackageReceiver() = default;

// Returns false so that callers can end with it. The folder is traced before install_ is reset,
// since its path is gone afterwards.
bool PackageReceiver::refuse(const QString& detail) {
  if (install_)
    appdataTrace(kUnit, kExtractLine, QString::fromStdString(install_->folder()) + " (" + detail + ")");
  appdataTrace(kUnit, kPackageInstallLine, (current_.isEmpty() ? QStringLiteral("?") : current_) + " (" + detail + ")");
  install_.reset();
  current_.clear();
  return false;
}

// True lets the stream go on. payloadBytes is set for a file record alone and tells the caller how
// many raw bytes follow.
bool PackageReceiver::record(const NV::net::FetchRecord& record, uint64_t* payloadBytes) {
  const auto& f = record.fields;
  const QString name = f.empty() ? QString() : QString::fromStdString(f[0]);
  std::string why;
  if (record.kind == "package" && f.size() == 1) {
    // Taking the name out of waiting_ lets each requested package come once; a second record for
    // it is refused, as is a package begun inside another.
    if (install_ || !waiting_.removeOne(name)) return refuse(QStringLiteral("a package not asked for: ") + name);
    current_ = name;
    install_ = std::make_unique<PackageInstall>(dataFolder_, name, limits_);
    QString reason;
    if (!install_->begin(&reason)) return refuse(reason);
    return true;
  }
  if (record.kind == "folder" && f.size() == 1) {
    if (!install_) return refuse(QStringLiteral("a member outside a package"));
    return install_->sink().folder(f[0], &why) || refuse(QString::fromStdString(why));
  }
  if (record.kind == "file" && f.size() == 2) {
    if (!install_) return refuse(QStringLiteral("a member outside a package"));
    uint64_t size = 0;
    const auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), size);
    // The digits must fill the field: "12x" stops at the x, "-1" is no unsigned number, and a
    // value beyond 64 bits reports an error.
    if (ec != std::errc() || end != f[1].data() + f[1].size() || f[1].empty())
      return refuse(QStringLiteral("a file without a size"));
    if (!install_->sink().beginFile(f[0], size, &why)) return refuse(QString::fromStdString(why));
    // A file's end comes with its last byte; an empty one ends at once.
    if (size == 0 && !install_->sink().endFile(&why)) return refuse(QString::fromStdString(why));
    *payloadBytes = size;
    // payload counts this down. A member record that arrives before it reaches 0 is refused by the
    // writer, which is not idle then.
    pending_ = size;
    return true;
  }
  if (record.kind == "end" && f.size() == 1) {
    if (!install_ || name != current_) return refuse(QStringLiteral("the end of another package"));
    QString reason;
    // A failed commit costs this package alone: it is traced, left out of installed_, and the
    // result is still true so that later packages can follow.
    const bool committed = install_->commit(&reason);
    install_.reset();
    if (!committed) {
      appdataTrace(kUnit, kPackageInstallLine, current_ + " (" + reason + ")");
    } else {
      installed_.append(current_);
    }
    current_.clear();
    return true;
  }
  if (record.kind == "failed" && f.size() == 4) {
    // The package could not be fetched, or the helper refused it; the one being written, if
    // this is it, goes.
    if (install_ && name != current_) return refuse(QStringLiteral("a failure of another package"));
    // With no package open, the failure must name one still waited for, which is then settled and
    // cannot be sent later.
    if (!install_ && !waiting_.removeOne(name)) return refuse(QStringLiteral("a failure of a package not asked for"));
    // Text from the helper is cut before it goes into the log, here and in the code fields below.
    const QString detail = QString::fromStdString(f[3]).left(300);
    if (f[1] == "network")
      appdataTrace(kUnit, kPackageDownloadLine,
                   name + QStringLiteral(": network error %1 (%1)").arg(QString::fromStdString(f[2]).left(12)));
    else if (f[1] == "status")
      appdataTrace(kUnit, kPackageDownloadLine, name + QStringLiteral(": HTTP status ") + QString::fromStdString(f[2]).left(12));
    else
      appdataTrace(kUnit, kPackageInstallLine, name + " (" + detail + ")");
    install_.reset();
    current_.clear();
    return true;
  }
  return refuse(QStringLiteral("an unexpected record: ") + QString::fromStdString(record.kind).left(40));
}

// For a file of 10 bytes, chunks of 6 and 4 bring pending_ to 4 and then 0, and the second call
// also ends the file. After a refusal install_ is null, so further bytes are refused too.
bool PackageReceiver::payload(const char* data, size_t length) {
  if (!install_ || length > pending_) return refuse(QStringLiteral("bytes outside a file"));
  std::string why;
  if (!install_->sink().write(data, length, &why)) return refuse(QString::fromStdString(why));
  pending_ -= length;
  if (pending_ == 0 && !install_->sink().endFile(&why)) return refuse(QString::fromStdString(why));
  return true;
}
