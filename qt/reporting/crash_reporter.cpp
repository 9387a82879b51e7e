#include "qt/reporting/crash_reporter.h"

#include <QSettings>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <ctime>

#include "common/log.h"

NVCrashReporter::NVCrashReporter(const std::string& dumpFolder, const std::string& executableName,
                                 Uploader uploader, Consent consent, QObject* parent)
    : QObject(parent), uploader_(std::move(uploader)), consent_(std::move(consent)) {
  const std::string state = QSettings().value(QLatin1String(settingsKey())).toString().toStdString();
  crashManager_.findReports({executableName}, dumpFolder, state, static_cast<int64_t>(::time(nullptr)));
  connect(&watcher_, &QFutureWatcher<std::string>::finished, this, &NVCrashReporter::reportFinished);
}

NVCrashReporter::~NVCrashReporter() {
  // The build touches only the builder and its own files; wait for it before they go.
  watcher_.waitForFinished();
  if (!archivePath_.isEmpty()) NV::discardSupportArchive(archivePath_.toStdString());
}

void NVCrashReporter::submitPendingReports() {
  const std::vector<CrashDumpRecord>& dumps = crashManager_.newDumps();
  if (dumps.empty() || busy_) return;
  if (!uploader_) {
    NV::log::log<3>("%zu crash report(s) kept: no crash-report service is configured", dumps.size());
    return;
  }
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
  if (archivePath_.isEmpty()) {
    uploadFinished_(false, QString());
    return;
  }
  uploader_(archivePath_, [this](bool accepted, QString response) { uploadFinished_(accepted, response); });
}

void NVCrashReporter::uploadFinished_(bool accepted, const QString& response) {
  if (!archivePath_.isEmpty()) NV::discardSupportArchive(archivePath_.toStdString());
  archivePath_.clear();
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
