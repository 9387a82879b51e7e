/*
 * Takes the pending crash dumps through one submission at a time. The constructor lists them,
 * submitPendingReports asks for consent and starts the archive build on a pool thread,
 * reportFinished hands the archive to the uploader, and uploadFinished_ removes it and records the
 * outcome. busy_ is set from the start of the build until uploadFinished_ and keeps a second
 * submission out. The uploader's answer comes back through relay_, as it may arrive on any thread.
 */
#include "qt/reporting/crash_reporter.h"

#include <QSettings>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <ctime>

#include "common/log.h"
#include "common/online/http_client.h"
#include "qt/shell/app_services.h"
#include "common/online/service_endpoint.h"
#include "qt/reporting/thread_relay.h"

NVCrashReporter::NVCrashReporter(const std::string& dumpFolder, const std::string& executableName,
                                 Uploader uploader, Consent consent, QObject* parent)
    : QObject(parent),
      uploader_(std::move(uploader)),
      consent_(std::move(consent)),
      relay_(std::make_shared<ThreadRelay>(this)) {
  const std::string state = QSettings().value(QLatin1String(settingsKey())).toString().toStdString();
  crashManager_.findReports({executableName}, dumpFolder, state, static_cast<int64_t>(::time(nullptr)));
  connect(&watcher_, &QFutureWatcher<std::string>::finished, this, &NVCrashReporter::reportFinished);
}

NVCrashReporter::~NVCrashReporter() {
  // Comes first because closures posted to the relay hold a bare this.
  relay_->detach();
  // The build touches only the builder and its own files; wait for it before they go.
  watcher_.waitForFinished();
  // A path still set means that uploadFinished_ has not run, so the archive is removed here.
  if (!archivePath_.isEmpty()) NV::discardSupportArchive(archivePath_.toStdString());
}

void NVCrashReporter::submitPendingReports() {
  const std::vector<CrashDumpRecord>& dumps = crashManager_.newDumps();
  if (dumps.empty() || busy_) return;
  // Checked before consent, so the person is not asked about something that can't be sent. The
  // dumps stay unhandled.
  if (!uploader_) {
    NV::log::log<3>("%zu crash report(s) kept: no crash-report service is configured", dumps.size());
    return;
  }
  // A missing consent function counts as a no.
  if (!consent_ || !consent_(dumps)) {
    // Declined dumps are not offered again.
    NV::log::log<3>("Crash report declined");
    markHandled_();
    return;
  }
  std::vector<std::string> paths;
  for (const CrashDumpRecord& dump : dumps) paths.push_back(dump.path);
  builder_.addCrashFiles(paths);
  busy_ = true;
  watcher_.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [this] { return builder_.build(); }));
}

void NVCrashReporter::reportFinished() {
  archivePath_ = QString::fromStdString(watcher_.result());
  // No archive was built. Ending through uploadFinished_ still clears busy_ and informs the
  // handler and the signal's listeners.
  if (archivePath_.isEmpty()) {
    uploadFinished_(false, QString());
    return;
  }
  std::shared_ptr<ThreadRelay> relay = relay_;
  // The answer may come after this object is gone, so the callback shares ownership of the relay
  // and touches this only inside the posted closure.
  uploader_(archivePath_, [relay, this](bool accepted, QString response) {
    relay->post([this, accepted, response] { uploadFinished_(accepted, response); });
  });
}

void NVCrashReporter::uploadFinished_(bool accepted, const QString& response) {
  if (!archivePath_.isEmpty()) NV::discardSupportArchive(archivePath_.toStdString());
  archivePath_.clear();
  // Reset before the handler and the signal run, so either of them may submit again.
  busy_ = false;
  if (accepted) {
    NV::log::log<3>("Crash report submitted successfully");
    markHandled_();
  } else {
    NV::log::log<2>("Failed to submit crash report with response: \"%s\"", response.toUtf8().constData());
  }
  if (completionHandler_) completionHandler_(accepted);
  emit finished(accepted);
}

void NVCrashReporter::markHandled_() {
  crashManager_.markReported();
  QSettings().setValue(QLatin1String(settingsKey()), QString::fromStdString(crashManager_.saveState()));
}

NVCrashReporter::Uploader NVCrashReporter::serviceUploader() {
  const NV::net::ServiceEndpoint endpoint = serviceEndpoint();
  // An empty uploader makes submitPendingReports stop before it asks.
  if (endpoint.empty()) return {};
  return [endpoint](const QString& archivePath, std::function<void(bool, QString)> done) {
    NV::net::http::request request(endpoint.url("/api/supportlogs/api.php"), 60);
    request.caFile = endpoint.caFile();
    request.maxBody = 64 * 1024;
    const std::string path = archivePath.toStdString();
    // The part's file name is what follows the last slash: "/tmp/a.zip" gives "a.zip". Without a
    // slash rfind returns npos, npos + 1 wraps to 0 and the whole path is used.
    NV::net::http::file_part part{"file", path, path.substr(path.rfind('/') + 1)};
    NV::net::http::post_file_async(request, part,
                                   [done](const NV::net::completion_response& reply, const std::error_code& ec) {
                                     const QString text = QString::fromStdString(reply.text());
                                     // All three must hold: no transport error, a good status and
                                     // a body of exactly "true". A trailing line break already
                                     // counts as a refusal.
                                     done(!ec && reply.ok() && text == QLatin1String("true"), text);
                                   });
  };
}
