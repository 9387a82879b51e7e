#pragma once
// Sends the crash dumps of earlier runs to the maker, and only when the person says yes.
//
// At start the reporter lists the dumps of the last day that are not yet handled (the
// handled ones are kept in the setting "NVCrashReporter_Reports"). submitPendingReports asks
// the person; on yes the dumps, "Info.xml" and the application's logs are packed into a
// crash-report archive on a pool thread, and the archive is uploaded, streamed from disk,
// to the crash-report endpoint of the configured service. The dumps count as handled only
// when the service accepted them (its answer is exactly "true") or when the person said no;
// a failed upload keeps them for the next start. Nothing is sent when no service is
// configured.
#include <QFutureWatcher>
#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "qt/reporting/crash_report_manager.h"
#include "qt/reporting/support_report.h"
#include "qt/shell/app_services.h"

class ThreadRelay;

class NVCrashReporter : public QObject, public CrashReporter {
  Q_OBJECT
public:
  // Uploads the archive at path and reports (accepted, the service's answer). Called on the
  // GUI thread; done may run later, on any thread.
  using Uploader = std::function<void(const QString& archivePath, std::function<void(bool, QString)> done)>;
  // Asks the person whether to send the listed dumps.
  using Consent = std::function<bool(const std::vector<CrashDumpRecord>& dumps)>;

  // Lists the dumps of the executable in the folder that the stored state does not name.
  NVCrashReporter(const std::string& dumpFolder, const std::string& executableName, Uploader uploader,
                  Consent consent, QObject* parent = nullptr);
  ~NVCrashReporter() override;

  void setCompletionHandler(std::function<void(bool)> handler) override { completionHandler_ = std::move(handler); }
  void submitPendingReports() override;

  NV::SupportReportBuilder& builder() { return builder_; }
  const NV::CrashReportManager& crashManager() const { return crashManager_; }
  // True while an archive is being built or uploaded.
  bool busy() const { return busy_; }

  static const char* settingsKey() { return "NVCrashReporter_Reports"; }
  // The upload to the configured service ("ServiceURL", "ServiceCAFile"): a multipart POST of
  // the archive as the part "file" to "/api/supportlogs/api.php", accepted when the answer
  // is exactly "true". Empty when no service is configured.
  static Uploader serviceUploader();

signals:
  // The end of one submission (after the handler ran and the state was stored).
  void finished(bool submitted);

private slots:
  void reportFinished();

private:
  void uploadFinished_(bool accepted, const QString& response);
  void markHandled_();

  NV::SupportReportBuilder builder_;
  NV::CrashReportManager crashManager_;
  Uploader uploader_;
  Consent consent_;
  std::function<void(bool)> completionHandler_;
  QFutureWatcher<std::string> watcher_;
  QString archivePath_;
  std::shared_ptr<ThreadRelay> relay_;
  bool busy_ = false;
};
