/*
 * Fills the shell's tables of factories and window hooks with reporting services and installs the
 * crash handler. installReporting mostly stores lambdas: the notifier, the crash reporter and the
 * archives come into being when the shell calls them. The crash reporter's archive and the one
 * saved by hand take their log files the same way, through a contributor that adds them to the
 * store while the builder has it open. askToSendCrashReports is handed to the reporter as its
 * question.
 */
#include "qt/reporting/reporting_install.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QPushButton>
#include <fcntl.h>
#include <unistd.h>

#include "common/build_info.h"
#include "common/platform/linux/invoking_user.h"
#include "qt/reporting/completion_notifications.h"
#include "qt/reporting/crash_handler.h"
#include "qt/reporting/crash_reporter.h"
#include "qt/reporting/desktop_appearance.h"
#include "qt/reporting/desktop_notifier.h"
#include "qt/reporting/support_report.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/window_ports.h"

namespace {

void addLogFiles(NV::SupportLogStore& store, const QStringList& files) {
  for (const QString& file : files) store.addFile(file.toStdString());
}

}  // namespace

// True only when Send itself was clicked. Escape or closing the window ends on Don't Send, the one
// button with the reject role, so no answer counts as a refusal.
bool askToSendCrashReports(const std::vector<CrashDumpRecord>& dumps) {
  QMessageBox box(QMessageBox::Question, QCoreApplication::applicationName(),
                  QCoreApplication::translate("CrashReporter",
                                              "%1 quit unexpectedly in an earlier session. Send the crash report "
                                              "to %2 to help fix the problem?")
                      .arg(QCoreApplication::applicationName(), QString::fromUtf8(build_info_company())),
                  QMessageBox::NoButton);
  QStringList names;
  for (const CrashDumpRecord& dump : dumps) names << QString::fromStdString(dump.path);
  box.setInformativeText(QCoreApplication::translate(
      "CrashReporter", "The report holds the crash description and the program's log files."));
  box.setDetailedText(names.join(QLatin1Char('\n')));
  QPushButton* send = box.addButton(QCoreApplication::translate("CrashReporter", "Send"), QMessageBox::AcceptRole);
  box.addButton(QCoreApplication::translate("CrashReporter", "Don't Send"), QMessageBox::RejectRole);
  execModal(box);
  return box.clickedButton() == send;
}

void installReporting() {
  const std::string product = build_info_product();
  // The reporter below is given the same folder and product name; change them together, or it is
  // pointed at another folder than the handler.
  NV::installCrashHandler(NV::crashDumpFolder(product), product, build_info_version());

  ServiceFactories& factories = serviceFactories();
  factories.toast = [](const QString& title, const QString& text) { DesktopNotifier::instance().notify(title, text); };
  // The bus is worked out at each call from the current effective uid and environment, not once at
  // installation.
  factories.desktopPrefersDark = [](std::function<void(std::optional<bool>)> answer) {
    askDesktopPrefersDark(desktopSessionBus(::geteuid(), QProcessEnvironment::systemEnvironment()), std::move(answer));
  };
  factories.completionNotifier = [] { return std::make_unique<CompletionNotifications>(); };
  // product is captured by value because the factory outlives this function; app is held by
  // reference, so it must outlive the reporter's use of the contributor. The log list is asked for
  // when an archive is built, so it is current then.
  factories.crashReporter = [product](AppController& app) -> std::unique_ptr<CrashReporter> {
    auto reporter = std::make_unique<NVCrashReporter>(NV::crashDumpFolder(product), product,
                                                      NVCrashReporter::serviceUploader(), askToSendCrashReports);
    reporter->builder().setContributor([&app](NV::SupportLogStore& store) { addLogFiles(store, app.supportLogFiles()); });
    return reporter;
  };

  windowPorts().supportArchive = [](const QStringList& logFiles) -> QString {
    NV::SupportReportBuilder builder;
    builder.setContributor([logFiles](NV::SupportLogStore& store) { addLogFiles(store, logFiles); });
    const std::string path = builder.build();
    if (path.empty()) return {};
    // The archive is moved to the person's desktop: it is theirs, not root's.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Ownership goes through the open descriptor, not the path. If the open fails this step is
    // skipped, and the path is still returned.
    if (fd >= 0) {
      NV::platform::give_to_invoking_user(fd);
      ::close(fd);
    }
    return QString::fromStdString(path);
  };
  windowPorts().supportArchiveCleanup = [](const QString& archive) {
    NV::discardSupportArchive(archive.toStdString());
  };
}
