#include "qt/appdata/app_data_updater.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/online/http_client.h"
#include "qt/appdata/app_data_config.h"
#include "qt/appdata/appdata_trace.h"
#include "qt/appdata/gui_mailbox.h"
#include "qt/appdata/package_install.h"

namespace {

// Trace lines keep fixed numbers: support tooling that reads logs finds them by number.
constexpr int kManifestDownloadLine = 104, kManifestInvalidLine = 116, kPackageDownloadLine = 148,
              kPackageInstallLine = 144, kWriteOpenLine = 161, kWriteShortLine = 165, kDeadlineLine = 170;
const char* const kUnit = "appdata/AppDataUpdater";

struct Download {
  QByteArray body;
  QString error;  // empty on success
};

Download downloadOf(const NV::net::completion_response& reply, const std::error_code& ec) {
  Download d;
  if (ec)
    d.error = QStringLiteral("network error %1 (%2)").arg(ec.value()).arg(QString::fromStdString(ec.message()));
  else if (!reply.ok())
    d.error = QStringLiteral("HTTP status %1").arg(reply.status());
  else
    d.body = QByteArray(reinterpret_cast<const char*>(reply.body.data()), static_cast<int>(reply.body.size()));
  return d;
}

}  // namespace

class AppDataUpdater::Impl : public QObject {
public:
  Impl(AppDataUpdater* owner, QString baseUrl) : owner_(owner), baseUrl_(std::move(baseUrl)) {
    deadline_.setSingleShot(true);
    deadline_.setInterval(kDefaultDeadlineMs);
    connect(&deadline_, &QTimer::timeout, this, [this] {
      appdataTrace(kUnit, kDeadlineLine, baseUrl_);
      if (state_ == Installing) state_ = Failed;
      finish(true);
    });
  }
  ~Impl() override {
    mailbox_->close();
    cancelAll();
  }

  void start() {
    state_ = NothingToInstall;
    done_ = false;
    if (baseUrl_.isEmpty()) {
      QTimer::singleShot(0, this, [this] { finish(false); });
      return;
    }
    deadline_.start();
    auto mailbox = mailbox_;
    running_.push_back(NV::net::http::get_async(
        request(baseUrl_ + QStringLiteral("/appdata.json"), AppDataConfig::kMaxManifestBytes),
        [mailbox](const NV::net::completion_response& reply, const std::error_code& ec) {
          Download d = downloadOf(reply, ec);
          mailbox->post([d = std::move(d)](Impl* self) { self->manifestArrived(d); });
        }));
  }

  void manifestArrived(const Download& d) {
    if (done_) return;
    if (!d.error.isEmpty()) {
      appdataTrace(kUnit, kManifestDownloadLine, d.error);
      return finish(false);
    }
    appdataJson_ = d.body;
    config_ = *AppDataConfig::current();
    if (!config_.parse(d.body)) {
      appdataTrace(kUnit, kManifestInvalidLine);
      return finish(false);
    }
    const QString installed = AppDataConfig::current()->version();
    if (!installed.isEmpty() && compareVersions(installed, config_.version()) >= 0) return finish(false);

    state_ = Installing;
    const QString folder = AppDataConfig::current()->folder();
    for (const AppDataConfig::Node& node : config_.nodes()) {
      const QString package = node.second;
      if (QFileInfo::exists(folder + '/' + package) || pending_.contains(package)) continue;
      pending_.insert(package, true);
      auto mailbox = mailbox_;
      running_.push_back(NV::net::http::get_async(
          request(baseUrl_ + '/' + package + QStringLiteral(".zip"), limits_.maxEntryBytes + (16u << 20)),
          [mailbox, package](const NV::net::completion_response& reply, const std::error_code& ec) {
            Download d = downloadOf(reply, ec);
            mailbox->post([package, d = std::move(d)](Impl* self) { self->packageArrived(package, d); });
          }));
    }
    if (pending_.isEmpty()) finish(false);
  }

  void packageArrived(const QString& package, const Download& d) {
    if (done_ || !pending_.remove(package)) return;
    QString reason;
    if (!d.error.isEmpty()) {
      appdataTrace(kUnit, kPackageDownloadLine, package + ": " + d.error);
      state_ = Failed;
    } else if (!installPackage(d.body, AppDataConfig::current()->folder(), package, limits_, &reason)) {
      appdataTrace(kUnit, kPackageInstallLine, package + " (" + reason + ")");
      state_ = Failed;
    }
    if (pending_.isEmpty()) finish(false);
  }

  void finish(bool cancelRunning) {
    if (done_) return;
    done_ = true;
    deadline_.stop();
    if (cancelRunning) cancelAll();
    pending_.clear();
    if (state_ == Installing) writeManifest();
    emit owner_->finished();
  }

  // Written beside and renamed over the old file, so a cut-short write leaves the old one.
  void writeManifest() {
    const QString path = AppDataConfig::current()->folder() + QStringLiteral("/appdata.json");
    const QByteArray temporary = (path + QStringLiteral(".XXXXXX")).toLocal8Bit();
    QByteArray name = temporary;
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
      appdataTrace(kUnit, kWriteOpenLine, path);
      return;
    }
    bool whole = true;
    qint64 done = 0;
    while (whole && done < appdataJson_.size()) {
      const ssize_t n = ::write(fd, appdataJson_.constData() + done, size_t(appdataJson_.size() - done));
      if (n < 0 && errno == EINTR) continue;
      whole = n > 0;
      if (whole) done += n;
    }
    whole = whole && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!whole || std::rename(name.constData(), path.toLocal8Bit().constData()) != 0) {
      ::unlink(name.constData());
      appdataTrace(kUnit, kWriteShortLine, path);
      return;
    }
    AppDataConfig::reload(config_);
  }

  void cancelAll() {
    for (const auto& request : running_) request.cancel();
    running_.clear();
  }

  NV::net::http::request request(const QString& url, uint64_t maxBody) const {
    NV::net::http::request req;
    req.url = url.toStdString();
    req.timeout = 20;
    req.caFile = caFile_.toStdString();
    req.maxBody = static_cast<size_t>(maxBody);
    return req;
  }

  AppDataUpdater* owner_;
  QString baseUrl_;
  QString caFile_;
  State state_ = NothingToInstall;
  bool done_ = false;
  AppDataConfig config_;
  QByteArray appdataJson_;
  QMap<QString, bool> pending_;  // package downloads still running
  std::vector<NV::net::http::async_request> running_;
  std::shared_ptr<GuiMailbox<Impl>> mailbox_ = std::make_shared<GuiMailbox<Impl>>(this);
  QTimer deadline_;
  appdata::PackageLimits limits_;
};

AppDataUpdater::AppDataUpdater(QString baseUrl, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(this, std::move(baseUrl))) {}

AppDataUpdater::~AppDataUpdater() = default;

void AppDataUpdater::start() { impl_->start(); }
void AppDataUpdater::setDeadline(int milliseconds) { impl_->deadline_.setInterval(milliseconds); }
void AppDataUpdater::setLimits(const appdata::PackageLimits& limits) { impl_->limits_ = limits; }
void AppDataUpdater::setCaFile(const QString& path) { impl_->caFile_ = path; }
AppDataUpdater::State AppDataUpdater::state() const { return impl_->state_; }

QString serviceBaseUrl(const QString& setting) {
  QString text = setting.trimmed();
  if (text.isEmpty()) return {};
  if (!text.contains(QLatin1String("://"))) text.prepend(QStringLiteral("https://"));
  if (text.endsWith('/')) text.chop(1);
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) ||
      url.host().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment() ||
      !url.userInfo().isEmpty())
    return {};
  return url.toString(QUrl::FullyEncoded);
}

QString appDataBaseUrl(const QString& downloadSetting, const QString& applicationVersion) {
  const QString base = serviceBaseUrl(downloadSetting);
  if (base.isEmpty() || !isValidVersion(applicationVersion)) return {};
  return base + QStringLiteral("/tl/") + applicationVersion;
}
