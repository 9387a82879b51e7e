#include "qt/shell/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QToolButton>
#include <algorithm>
#include <climits>

#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/app_style.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/error_string.h"

namespace {


QString geometryKey(const QString& windowName) { return windowName + QStringLiteral("WindowGeometry"); }

}  // namespace

MainWindow::MainWindow(AppController* controller, std::shared_ptr<TL::Engine> engine, QString windowName)
    : QMainWindow(nullptr),
      controller_(controller),
      engine_(std::move(engine)),
      notifications_(serviceFactories().completionNotifier ? serviceFactories().completionNotifier()
                                                           : std::make_unique<LogCompletionNotifier>()),
      windowName_(std::move(windowName)) {}

MainWindow::~MainWindow() = default;

void MainWindow::restoreWindowState() {
  setWindowTitle(QCoreApplication::applicationName());
  const QVariant geometry = QSettings().value(geometryKey(windowName_));
  if (geometry.isValid()) restoreGeometry(geometry.toByteArray());
}

namespace {

// True when the Quick Scan lists deleted files on one of the volumes the medium holds.
bool quickScanListsDeletedOn(const std::shared_ptr<TL::Disk>& medium) {
  if (!medium) return false;
  for (const TL::Disk* volume : medium->volumes())
    if (volume->quickScanListsDeleted()) return true;
  return false;
}

}  // namespace

bool MainWindow::scanWillStart(int type, const std::shared_ptr<TL::Disk>& medium) {
  scanType_ = type;
  quickListsDeleted_ = quickScanListsDeletedOn(medium);
  return true;
}

void MainWindow::setScanType(int type, const std::shared_ptr<TL::Disk>& medium) {
  scanType_ = type;
  quickListsDeleted_ = quickScanListsDeletedOn(medium);
}

int MainWindow::toScanType(int type) { return type >= 1 && type <= 3 ? type : 0; }

void MainWindow::quit() { close(); }

void MainWindow::closeEvent(QCloseEvent* event) {
  const bool busy = engine_ && engine_->state() != TL::kEngineIdle;
  if (busy || (controller_ && controller_->isOperationRunning())) {
    event->ignore();
    return;
  }
  QSettings().setValue(geometryKey(windowName_), saveGeometry());
  QMainWindow::closeEvent(event);
}

void MainWindow::showMessage(const QString& text, const QString& detail, const QString& more) {
  QMessageBox box(this);
  box.setWindowModality(Qt::WindowModal);
  box.setText(detail.isEmpty() ? text : text + QStringLiteral("\n\n") + detail);
  if (!more.isEmpty()) box.setDetailedText(more);
  execModal(box);
}

QString MainWindow::failureReason() const {
  return engine_ ? QString::fromStdString(engine_->LastFailureReason()) : QString();
}

std::pair<QString, QString> MainWindow::scanCompletionText(int status, int scanType, const QString& reason,
                                                           bool quickListsDeleted) {
  switch (status) {
    case 0:
    case -5:
    case -21:
      return {};
    case -39:
      return {tr("Scan failed."), tr("The maximum number of saved scans has been reached. Please delete one or more "
                                     "existing scans to continue.")};
    case -31:
      return {tr("The scan was suspended because the scan drive disconnected."),
              tr("Check the drive cables and power and restart the scan.")};
    case -30:
      return {tr("The scan was aborted because the scan drive disconnected."),
              tr("Check the drive cables and power and start the scan over.")};
    case -3:
      return {tr("The scan was canceled because of a write error."),
              tr("An error has occurred with your current temporary storage location. Please make sure there is "
                 "enough free space for the scan, or choose another location from File > Change Temporary Storage "
                 "Location.")};
    default:
      break;
  }
  const QString number = QString::number(status);
  // A general error tells nothing, unless the system gave a reason for it; then it is told as
  // any other error with a text.
  const bool general = status == -1 && reason.trimmed().isEmpty();
  const QString errorText = tr("Error %1: %2").arg(number, ErrorString::message(status, reason));
  const QString tryDeep = tr("You should try a Deep Scan.");
  switch (scanType) {
    case 1:
      return {tr("The Quick Scan was unable to find any files."),
              general ? tryDeep
                      : tr("You should try a Deep Scan.\n\nError %1: %2").arg(number, ErrorString::message(status, reason))};
    case 2: {
      // Where the Quick Scan lists deleted files (NTFS, exFAT, APFS) it finds what this scan
      // looked for, by name: it is offered before the Deep Scan.
      const QString tryNext =
          quickListsDeleted
              ? tr("You should try a Quick Scan, which lists the deleted files whose records remain, and a Deep Scan.")
              : tryDeep;
      return {tr("The Deleted Files Scan was unable to find any files."),
              general        ? tryNext
              : status == -1 ? tryNext + QStringLiteral("\n\n") + errorText
                             : tryNext + QStringLiteral("\n\n") + tr("Error number %1").arg(number)};
    }
    case 3:
      // The headline says it all; the detail only adds an error number or reason when there is one.
      return {tr("The Deep Scan was unable to find any files."),
              general ? QString() : status == -1 ? errorText : tr("Error number %1").arg(number)};
    default:
      return {};
  }
}

QString MainWindow::scanEndedText(int status, int scanType) {
  if (scanCompletionText(status, scanType).first.isEmpty()) return QString();
  switch (scanType) {
    case 1: return tr("Quick Scan Failed");
    case 2: return tr("Deleted Files Scan Failed");
    case 3: return tr("Deep Scan Failed");
    default: return tr("Scan Failed");
  }
}

void MainWindow::showScanCompletion(int status) {
  const auto [headline, detail] = scanCompletionText(status, scanType_, failureReason(), quickListsDeleted_);
  if (!headline.isEmpty()) showMessage(headline, detail);
}

void MainWindow::finishScan(int status, const QString& mediaName) {
  const auto [headline, detail] = scanCompletionText(status, scanType_, failureReason(), quickListsDeleted_);
  notifications_->scanFinished(mediaName, status, headline, detail);
  showScanCompletion(status);
}

bool MainWindow::recoverStatusCompletes(int status) {
  switch (status) {
    case 0:
    case -18:
    case -34:
    case -35:
    case -36:
    case -37:
      return true;
    default:
      return false;
  }
}

std::pair<QString, QString> MainWindow::recoverCompletionText(int status, const RecoverInfo& info,
                                                              const QString& detail, const QString& reason) {
  QString error;
  if (status == -30)
    error = tr("The recovery was aborted because the source drive disconnected. Check the drive cables and power "
               "and restart the recovery.");
  else if (!recoverStatusCompletes(status))
    error = tr("An error occurred while recovering files: %1").arg(ErrorString::message(status, reason));
  if (!error.isEmpty() && !detail.isEmpty()) error += QStringLiteral("\n\n") + detail;
  // The box lists the failed items behind its details button; the e-mail lists them itself.
  QString boxError = error;
  const RecoverFailures& failed = info.failed;
  if (failed.count > 0) {
    const QString count = QLocale::system().toString(static_cast<qulonglong>(failed.count));
    QString text = QCoreApplication::translate("MainWindow", "%1 file(s) could not be recovered.", nullptr,
                                               static_cast<int>(std::min<uint64_t>(failed.count, INT_MAX)))
                       .arg(count);
    // English has no plural forms of its own here: the one file, one of several, or a number.
    const auto part = [&failed](uint64_t n, const char* it, const char* one, const char* many) {
      if (n == 1) return QCoreApplication::translate("MainWindow", failed.count == 1 ? it : one);
      return QCoreApplication::translate("MainWindow", many, nullptr, static_cast<int>(std::min<uint64_t>(n, INT_MAX)))
          .arg(QLocale::system().toString(static_cast<qulonglong>(n)));
    };
    if (failed.partial > 0)
      text += QStringLiteral(" ") +
              part(failed.partial,
                   QT_TRANSLATE_NOOP("MainWindow",
                                     "It was recovered only in part and is kept with \"(incomplete)\" in its name."),
                   QT_TRANSLATE_NOOP("MainWindow", "One of them was recovered only in part and is kept with "
                                                   "\"(incomplete)\" in its name."),
                   QT_TRANSLATE_NOOP("MainWindow", "%1 of them were recovered only in part and are kept with "
                                                   "\"(incomplete)\" in their names."));
    if (failed.left_out > 0)
      text += QStringLiteral(" ") +
              part(failed.left_out,
                   QT_TRANSLATE_NOOP("MainWindow", "It was recovered whole but without streams or attributes that no "
                                                   "place on the destination could keep."),
                   QT_TRANSLATE_NOOP("MainWindow", "One of them was recovered whole but without streams or attributes "
                                                   "that no place on the destination could keep."),
                   QT_TRANSLATE_NOOP("MainWindow", "%1 of them were recovered whole but without streams or attributes "
                                                   "that no place on the destination could keep."));
    const QString boxText = text + QStringLiteral(" ") + tr("Show Details lists them.");
    boxError = error.isEmpty() ? boxText : boxText + QStringLiteral("\n\n") + error;
    error = error.isEmpty() ? text : text + QStringLiteral("\n\n") + error;
  }
  const int plural = static_cast<int>(std::min<uint64_t>(info.files, INT_MAX));
  QString body = QCoreApplication::translate("MainWindow", "Tessaril has recovered %1 file(s).", nullptr, plural)
                     .arg(QLocale::system().toString(static_cast<qulonglong>(info.files)));
  if (!boxError.isEmpty()) body += QStringLiteral("\n\n") + boxError;
  return {body, error};
}

QString MainWindow::recoverCompletionHeadline(int status, const RecoverInfo& info) {
  if (recoverStatusCompletes(status) && info.failed.count == 0) return tr("Recovery Complete");
  return info.files == 0 ? tr("Recovery Failed") : tr("Recovery Incomplete");
}

QString MainWindow::failedItemsText(const RecoverInfo& info) {
  QStringList lines;
  for (const RecoverFailure& item : info.failed.listed) {
    const QString path = QString::fromUtf8(item.path.data(), static_cast<int>(item.path.size()));
    if (!item.left_out.empty())
      lines << tr("%1 (partly recovered; left out: %2)")
                   .arg(path, QString::fromUtf8(item.left_out.data(), static_cast<int>(item.left_out.size())));
    else
      lines << (item.partial ? tr("%1 (partly recovered)").arg(path) : tr("%1 (not recovered)").arg(path));
  }
  if (info.failed.count > info.failed.listed.size())
    lines << tr("... and %1 more").arg(QLocale::system().toString(
                 static_cast<qulonglong>(info.failed.count - info.failed.listed.size())));
  return lines.join(QLatin1Char('\n'));
}

void MainWindow::showRecoverCompletion(int status, const RecoverInfo& info, const QString& detail) {
  if (status == -5) return;
  const auto [body, error] = recoverCompletionText(status, info, detail, failureReason());
  const QString headline = recoverCompletionHeadline(status, info);
  notifications_->recoveryFinished(headline, recoverySourceName(), error, info);
  showMessage(headline, body, failedItemsText(info));
}

std::pair<QString, QString> MainWindow::cloneCompletionText(int status, qint64 unwrittenBytes,
                                                            qint64 unreadableBytes, const QString& reason) {
  // Any status but 0 stopped the clone before its end; unreadable bytes alone do not, but
  // leave the fill byte in their place: in neither case is the copy whole, and the box must
  // not read as if it were.
  QString text;
  if (status != 0)
    text = tr("The clone failed: %1").arg(ErrorString::message(status, reason));
  else if (unwrittenBytes > 0)
    text = tr("The clone is incomplete: some of it could not be written to the destination.");
  else if (unreadableBytes > 0)
    text = tr("The clone is incomplete: some of the source could not be read.");
  else
    text = tr("Clone has completed successfully.");
  QStringList detail;
  if (unreadableBytes > 0)
    detail << tr("%1 bytes could not be read from the source; the copy holds the fill byte in their place, and "
                 "the log lists where they lie.")
                  .arg(QLocale::system().toString(unreadableBytes));
  if (unwrittenBytes > 0)
    detail << tr("%1 bytes could not be written to the destination, which does not hold a whole copy.")
                  .arg(QLocale::system().toString(unwrittenBytes));
  return {text, detail.join(QStringLiteral("\n\n"))};
}

QString MainWindow::cloneEndedText(int status, qint64 unwrittenBytes, qint64 unreadableBytes) {
  if (status == -5) return tr("Clone Canceled");
  if (status != 0) return tr("Clone Failed");
  return unwrittenBytes > 0 || unreadableBytes > 0 ? tr("Clone Incomplete") : tr("Clone Complete");
}

void MainWindow::showCloneCompletion(int status, qint64 unwrittenBytes, qint64 unreadableBytes) {
  if (status == -5) return;
  const auto [text, detail] = cloneCompletionText(status, unwrittenBytes, unreadableBytes, failureReason());
  showMessage(text, detail);
}

QString MainWindow::scanFilesUnavailableText(const TL::Scan* scan, FileAction action) {
  if (!scan || scan->isMediaReady()) return QString();
  const bool preview = action == FileAction::kPreview;
  if (!scan->isInterrupted() && scan->info().media_match == MEDIA_MATCH_NOT_ATTACHED) {
    const QString name = QString::fromStdString(scan->mediaNameText());
    return preview ? tr("\"%1\" is not connected. Connect it to preview files from this scan.").arg(name)
                   : tr("\"%1\" is not connected. Connect it to recover files from this scan.").arg(name);
  }
  const QString state = QString::fromStdString(scan->mediaStateString());
  return preview ? tr("Files can't be previewed from this scan: %1.").arg(state)
                 : tr("Files can't be recovered from this scan: %1.").arg(state);
}

QToolButton* MainWindow::createToolButton(const QString& iconId, const QString& text) {
  initShellResources();  // the pictures are in the shell's resources
  auto* button = new QToolButton;
  button->setIcon(QIcon(QStringLiteral(":") + iconId + QStringLiteral("32x32.png")));
  button->setIconSize(QSize(32, 32));
  button->setText(text);
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  return button;
}
