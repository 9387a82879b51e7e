/*
 * Runs one update as a chain of steps on the object's thread: the helper fetches the manifest,
 * manifestArrived() checks it and launches a second run for the missing packages,
 * packagesArrived() settles the outcome, and finish() ends it. Results come from the helper's
 * thread through the mailbox, and done_ makes those that arrive after the end count for nothing.
 * finish() writes the new manifest when state_ is still Installing, so a failure has to change
 * state_ before calling it. The functions at the end check records and address settings.
 */
#include "qt/appdata/app_data_updater.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qt/appdata/app_data_config.h"
#include "qt/appdata/appdata_trace.h"
#include "qt/appdata/fetch_run.h"
#include "qt/appdata/gui_mailbox.h"
#include "qt/appdata/package_install.h"

namespace {

// Trace lines keep fixed numbers: support tooling that reads logs finds them by number.
constexpr int kManifestDownloadLine = 104, kManifestInvalidLine = 116, kPackageInstallLine = 144,
              kWriteOpenLine = 161, kWriteShortLine = 165, kDeadlineLine = 170;
const char* const kUnit = "appdata/AppDataUpdater";

// The manifest's records: its version and at most AppDataConfig::kMaxNodes nodes.
constexpr size_t kMaxManifestRecords = AppDataConfig::kMaxNodes + 1;
constexpr size_t kMaxManifestOutput = 4u << 20;

}  // namespace

class AppDataUpdater::Impl : public QObject {
public:
  Impl(AppDataUpdater* owner, QString baseUrl) : owner_(owner), baseUrl_(std::move(baseUrl)) {
    deadline_.setSingleShot(true);
    deadline_.setInterval(kDefaultDeadlineMs);
    connect(&deadline_, &QTimer::timeout, this, [this] {
      appdataTrace(kUnit, kDeadlineLine, baseUrl_);
      // Must come before finish(), which would otherwise take the interrupted installation for a
      // complete one and write its manifest.
      if (state_ == Installing) state_ = Failed;
      finish(true);
    });
  }
  ~Impl() override {
    // Closed before the run is ended: cancelAll() waits for the helper's thread, whose callback
    // may still post a result meant for this object.
    mailbox_->close();
    cancelAll();
  }

  // Both runs are given the full interval, not what is left of it. The update as a whole is
  // bounded by deadline_, which start() sets going once.
  FetchRequest request(std::vector<std::string> arguments) const {
    FetchRequest request;
    request.arguments = std::move(arguments);
    request.caFile = caFile_;
    // The helper is held to the update's deadline too, in case this thread cannot end it.
    request.deadline = std::chrono::milliseconds(deadline_.interval());
    return request;
  }

  void start() {
    state_ = NothingToInstall;
    done_ = false;
    if (baseUrl_.isEmpty()) {
      // Queued rather than called, so finished() is not emitted from inside start() and the caller
      // can still begin waiting for it.
      QTimer::singleShot(0, this, [this] { finish(false); });
      return;
    }
    deadline_.start();
    // The callback runs off this thread, so it holds the mailbox and not this object, which may be
    // gone by then.
    auto mailbox = mailbox_;
    run_ = startFetchHelper(request({"manifest", (baseUrl_ + QStringLiteral("/appdata.json")).toStdString()}),
                            kMaxManifestOutput, [mailbox](int result, std::string output) {
                              mailbox->post([result, output = std::move(output)](Impl* self) {
                                self->manifestArrived(result, output);
                              });
                            });
    // Without a run no callback will ever come, so the end has to be scheduled here.
    if (!run_) QTimer::singleShot(0, this, [this] { finish(false); });
  }

  // The helper's answer: the version and nodes of the downloaded "appdata.json", which it
  // parsed and checked; checked again here as plain values.
  void manifestArrived(int result, const std::string& output) {
    if (done_) return;
    std::vector<NV::net::FetchRecord> records;
    FetchFailure failure;
    if (!fetchRecordsOf(result, output, kMaxManifestRecords, &records, &failure)) {
      if (failure.kind == FetchFailure::Invalid)
        appdataTrace(kUnit, kManifestInvalidLine);
      else if (failure.kind == FetchFailure::Network)
        appdataTrace(kUnit, kManifestDownloadLine, QStringLiteral("network error %1 (%1)").arg(failure.code));
      else
        appdataTrace(kUnit, kManifestDownloadLine, fetchFailureText(failure));
      return finish(false);
    }
    // The copy supplies the two folders; manifestOf() replaces only version and nodes. The current
    // configuration stays as it is until writeManifest() succeeds.
    config_ = *AppDataConfig::current();
    if (!manifestOf(records, &config_)) {
      appdataTrace(kUnit, kManifestInvalidLine);
      return finish(false);
    }
    const QString installed = AppDataConfig::current()->version();
    // An installed "1.10" stops an offered "1.9", and an equal version stops too. Empty is tested
    // apart because compareVersions() reads it as 0, which would make an offered "0" look
    // installed.
    if (!installed.isEmpty() && compareVersions(installed, config_.version()) >= 0) return finish(false);

    state_ = Installing;
    const QString folder = AppDataConfig::current()->folder();
    QStringList missing;
    for (const AppDataConfig::Node& node : config_.nodes()) {
      const QString package = node.second;
      // An existing folder counts as present whatever it holds, so changed content needs a new
      // package name. Nodes may share a package, which is then fetched once.
      if (!QFileInfo::exists(folder + '/' + package) && !missing.contains(package)) missing.append(package);
    }
    // Still an update: with state_ at Installing, finish() writes the new manifest, for instance
    // when only the version or a location changed.
    if (missing.isEmpty()) return finish(false);
    std::vector<std::string> arguments{"packages", baseUrl_.toStdString(), std::to_string(limits_.maxEntries),
                                       std::to_string(limits_.maxEntryBytes), std::to_string(limits_.maxTotalBytes)};
    for (const QString& package : missing) arguments.push_back(package.toStdString());
    // The members are written into the data folder on the run's thread as they arrive.
    auto receiver = std::make_shared<PackageReceiver>(folder, missing, limits_);
    auto reader = std::make_shared<NV::net::FetchRecordReader>(
        [receiver](const NV::net::FetchRecord& record, uint64_t* payload) { return receiver->record(record, payload); },
        [receiver](const char* data, size_t length) { return receiver->payload(data, length); });
    auto mailbox = mailbox_;
    run_ = startFetchHelper(
        request(std::move(arguments)),
        [reader](const char* data, size_t length) { return !data || reader->feed(data, length); },
        [mailbox, receiver, reader, missing](int result) {
          QStringList failed;
          for (const QString& package : missing)
            if (!receiver->installed().contains(package)) failed.append(package);
          // A zero result alone is not enough; the record stream must also have ended whole. Only
          // these plain values are posted, so the receiver stays off the GUI thread.
          const QString trouble = result != 0 ? QStringLiteral("fetch helper ended with %1").arg(result)
                                  : !reader->whole() ? QString::fromStdString(reader->failure())
                                                     : QString();
          mailbox->post([failed, trouble](Impl* self) { self->packagesArrived(failed, trouble); });
        });
    if (!run_) {
      state_ = Failed;
      finish(false);
    }
  }

  void packagesArrived(const QStringList& failed, const QString& trouble) {
    if (done_) return;
    if (!trouble.isEmpty()) appdataTrace(kUnit, kPackageInstallLine, failed.join(',') + " (" + trouble + ")");
    if (!failed.isEmpty() || !trouble.isEmpty()) state_ = Failed;
    finish(false);
  }

  void finish(bool cancelRunning) {
    if (done_) return;
    done_ = true;
    deadline_.stop();
    // Only the deadline asks for this; in the other cases the helper has delivered its result or
    // was not started.
    if (cancelRunning) cancelAll();
    if (state_ == Installing) writeManifest();
    emit owner_->finished();
  }

  // The file is written from the checked values, never from the downloaded bytes: what this
  // process reads at the next start is its own text. Written beside and renamed over the old
  // file, so a cut-short write leaves the old one.
  void writeManifest() {
    const QByteArray text = config_.toJson();
    const QString path = AppDataConfig::current()->folder() + QStringLiteral("/appdata.json");
    // In the same folder, because rename() replaces a file in one step only within a file system.
    const QByteArray temporary = (path + QStringLiteral(".XXXXXX")).toLocal8Bit();
    QByteArray name = temporary;
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
      appdataTrace(kUnit, kWriteOpenLine, path);
      return;
    }
    bool whole = true;
    qint64 done = 0;
    while (whole && done < text.size()) {
      const ssize_t n = ::write(fd, text.constData() + done, size_t(text.size() - done));
      if (n < 0 && errno == EINTR) continue;
      // A short write just moves done forward and the loop goes on; a result of 0 counts as
      // failure, so it cannot spin.
      whole = n > 0;
      if (whole) done += n;
    }
    // mkstemp() creates the file for its owner alone, hence the mode change. fsync() comes before
    // the rename so that a crash does not leave the final name on unwritten data.
    whole = whole && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!whole || std::rename(name.constData(), path.toLocal8Bit().constData()) != 0) {
      ::unlink(name.constData());
      appdataTrace(kUnit, kWriteShortLine, path);
      return;
    }
    AppDataConfig::reload(config_);
  }

  // Ends the running helper (killed) and waits for its thread.
  void cancelAll() { run_.reset(); }

  AppDataUpdater* owner_;
  QString baseUrl_;
  QString caFile_;
  State state_ = NothingToInstall;
  bool done_ = false;
  AppDataConfig config_;
  std::unique_ptr<ChildProcessRun> run_;
  std::shared_ptr<GuiMailbox<Impl>> mailbox_ = std::make_shared<GuiMailbox<Impl>>(this);
  QTimer deadline_;
  appdata::PackageLimits limits_;
};

// The first record must be the manifest with its version; no node records after it is valid. Nodes
// are gathered locally and reach config only through assign().
bool manifestOf(const std::vector<NV::net::FetchRecord>& records, AppDataConfig* config) {
  if (records.empty() || records.front().kind != "manifest" || records.front().fields.size() != 1) return false;
  QVector<AppDataConfig::Node> nodes;
  for (size_t i = 1; i < records.size(); ++i) {
    const NV::net::FetchRecord& r = records[i];
    if (r.kind != "node" || r.fields.size() != 2) return false;
    nodes.append({QString::fromStdString(r.fields[0]), QString::fromStdString(r.fields[1])});
  }
  return config->assign(QString::fromStdString(records.front().fields[0]), nodes);
}

AppDataUpdater::AppDataUpdater(QString baseUrl, QObject* parent)
    : QObject(parent), impl_(std::make_unique<Impl>(this, std::move(baseUrl))) {}

AppDataUpdater::~AppDataUpdater() = default;

void AppDataUpdater::start() { impl_->start(); }
// This and the setters below belong before start(), since their values are read when a helper is
// launched.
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
  // The version becomes a path component, so its check also keeps slashes out; "6.4" gives a base
  // ending in "/tl/6.4". An empty result makes start() finish without a download.
  if (base.isEmpty() || !isValidVersion(applicationVersion)) return {};
  return base + QStringLiteral("/tl/") + applicationVersion;
}
