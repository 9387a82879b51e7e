/*
 * Gives the application's windows their shared behaviour at the end of scans, recoveries and
 * clones, and guards closing while work is running. A scan's type is recorded as it starts,
 * because the texts at its end depend on it. Functions that take a status and counts build the
 * headlines and details, and the show and finish methods pass these to the notifier and to a modal
 * box. An empty headline from the scan functions means that no box appears. Clone destinations are
 * likewise noted beforehand and used up when the clone ends.
 */
#include "qt/shell/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QToolButton>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <tuple>
#include <utility>

#include "common/number_formatter.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/app_style.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/error_string.h"
#include "qt/shell/media_list.h"

namespace {


// Saving and restoring both go through this key: a window named "Expert" uses
// "ExpertWindowGeometry". Changing the suffix or a window's name loses the position saved under
// the old key.
QString geometryKey(const QString& windowName) { return windowName + QStringLiteral("WindowGeometry"); }

}  // namespace

// The notifier is chosen as the window is made, so a factory has to be installed before that;
// without one, the logging notifier takes its place.
MainWindow::MainWindow(AppController* controller, std::shared_ptr<TL::Engine> engine, QString windowName)
    : QMainWindow(nullptr),
      controller_(controller),
      engine_(std::move(engine)),
      notifications_(serviceFactories().completionNotifier ? serviceFactories().completionNotifier()
                                                           : std::make_unique<LogCompletionNotifier>()),
      windowName_(std::move(windowName)) {}

MainWindow::~MainWindow() = default;

// With nothing saved under the window's key, as on a first run, the window keeps the geometry it
// already has.
void MainWindow::restoreWindowState() {
  setWindowTitle(QCoreApplication::applicationName());
  const QVariant geometry = QSettings().value(geometryKey(windowName_));
  if (geometry.isValid()) restoreGeometry(geometry.toByteArray());
}

namespace {

// True when the Quick Scan lists deleted files on one of the volumes the medium holds.
bool quickScanListsDeletedOn(const std::shared_ptr<TL::Disk>& medium) {
  // Without a medium the answer is no, which makes the later advice name just the Deep Scan.
  if (!medium) return false;
  // One such volume is enough, even when the others on the medium do not list deleted files.
  for (const TL::Disk* volume : medium->volumes())
    if (volume->quickScanListsDeleted()) return true;
  return false;
}

}  // namespace

// Records what the completion texts need later, since the end of a scan brings a status but
// neither the type nor the medium. This implementation returns true for any type and medium, null
// included.
bool MainWindow::scanWillStart(int type, const std::shared_ptr<TL::Disk>& medium) {
  scanType_ = type;
  quickListsDeleted_ = quickScanListsDeletedOn(medium);
  return true;
}

// Sets the same two values as scanWillStart, for callers that need no answer. Both must change
// together, or the advice after a scan would rest on the medium of an earlier one.
void MainWindow::setScanType(int type, const std::shared_ptr<TL::Disk>& medium) {
  scanType_ = type;
  quickListsDeleted_ = quickScanListsDeletedOn(medium);
}

// Keeps 1 (Quick), 2 (Deleted Files) and 3 (Deep) and turns other values into 0, for which the
// texts have a general wording or none.
int MainWindow::toScanType(int type) { return type >= 1 && type <= 3 ? type : 0; }

// Goes through close() so that closeEvent can still refuse while work is running.
void MainWindow::quit() { close(); }

void MainWindow::closeEvent(QCloseEvent* event) {
  // A window without an engine counts as not busy; the controller is asked as well, because it
  // tracks operations of its own.
  const bool busy = engine_ && engine_->state() != TL::kEngineIdle;
  if (busy || (controller_ && controller_->isOperationRunning())) {
    // Ignoring the event keeps the window open. The geometry is not saved on this path, just when
    // the window really closes.
    event->ignore();
    return;
  }
  QSettings().setValue(geometryKey(windowName_), saveGeometry());
  QMainWindow::closeEvent(event);
}

// Blocks until the box is answered, so whatever must not wait for the user has to be done before
// the call.
void MainWindow::showMessage(const QString& text, const QString& detail, const QString& more) {
  QMessageBox box(this);
  box.setWindowModality(Qt::WindowModal);
  box.setText(detail.isEmpty() ? text : text + QStringLiteral("\n\n") + detail);
  // Detailed text makes Qt add the "Show Details" button that the completion texts refer to. An
  // empty list adds no button, so those texts mention it just when there is a list.
  if (!more.isEmpty()) box.setDetailedText(more);
  execModal(box);
}

// An empty result, as without an engine, makes ErrorString fall back to its table.
QString MainWindow::failureReason() const {
  return engine_ ? QString::fromStdString(engine_->LastFailureReason()) : QString();
}

// Returns the headline and the detail of the box; an empty headline means that there is nothing to
// tell. Statuses with a known cause get their own advice first, and the rest are worded by scan
// type as a scan that found nothing.
std::pair<QString, QString> MainWindow::scanCompletionText(int status, int scanType, const QString& reason,
                                                           bool quickListsDeleted) {
  switch (status) {
    // Success and a suspension by the user (-21) need no words here; parts that could not be read
    // in a successful scan are added by scanEnding.
    case 0:
    case -21:
      return {};
    case -5:
      // The person stopped it: said as such, never as a scan that found nothing.
      switch (scanType) {
        case 1: return {tr("The Quick Scan was canceled."), QString()};
        case 2: return {tr("The Deleted Files Scan was canceled."), QString()};
        case 3: return {tr("The Deep Scan was canceled."), QString()};
        // A canceled scan of unknown type stays silent, and scanEndedText relies on this.
        default: return {};
      }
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
  // Filling both places in one call keeps a reason that itself contains "%1" or "%2" from being
  // taken for a pattern. Status -1 with the reason "Disk removed" gives "Error -1: Disk removed".
  const QString errorText = tr("Error %1: %2").arg(number, ErrorString::message(status, reason));
  const QString tryDeep = tr("You should try a Deep Scan.");
  switch (scanType) {
    case 1:
      // Status -7 gives the advice, a blank line and "Error -7: No such file or device"; status -1
      // without a reason gives the advice alone.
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
      // After the advice, -1 with a reason adds the full error text, while another status adds its
      // number alone: -7 becomes "Error number -7".
      return {tr("The Deleted Files Scan was unable to find any files."),
              general        ? tryNext
              : status == -1 ? tryNext + QStringLiteral("\n\n") + errorText
                             : tryNext + QStringLiteral("\n\n") + tr("Error number %1").arg(number)};
    }
    case 3:
      // The headline says it all; the detail only adds an error number or reason when there is one.
      return {tr("The Deep Scan was unable to find any files."),
              general ? QString() : status == -1 ? errorText : tr("Error number %1").arg(number)};
    // Other scan types get no headline, so no box follows for these statuses.
    default:
      return {};
  }
}

// The short label for how a scan ended. It asks scanCompletionText whether there is anything to
// tell, so label and box stay silent for the same statuses, apart from a successful scan with
// losses, which is handled first.
QString MainWindow::scanEndedText(int status, int scanType, int64_t lossTotal) {
  if (status == 0 && lossTotal > 0) {
    switch (scanType) {
      case 1: return tr("Quick Scan Incomplete");
      case 2: return tr("Deleted Files Scan Incomplete");
      case 3: return tr("Deep Scan Incomplete");
      default: return tr("Scan Incomplete");
    }
  }
  // Covers success without losses, a suspension (-21) and a scan of unknown type that was canceled
  // or failed without a headline of its own.
  if (scanCompletionText(status, scanType).first.isEmpty()) return QString();
  if (status == -5) {
    switch (scanType) {
      case 1: return tr("Quick Scan Canceled");
      case 2: return tr("Deleted Files Scan Canceled");
      // Just type 3 gets here, because a canceled scan of unknown type has no headline and has
      // already returned.
      default: return tr("Deep Scan Canceled");
    }
  }
  switch (scanType) {
    case 1: return tr("Quick Scan Failed");
    case 2: return tr("Deleted Files Scan Failed");
    case 3: return tr("Deep Scan Failed");
    // Reached for an unknown type when the status has a headline of its own, such as -39 or -30.
    default: return tr("Scan Failed");
  }
}

// Combines the completion text with the parts that could not be read. The detail is for the box
// and points to the Show Details button; the notice is for the notifier, which has no such button,
// and so carries the list itself.
MainWindow::ScanEnding MainWindow::scanEnding(int status, int scanType, const ScanLosses& losses,
                                              const QString& reason, bool quickListsDeleted, bool endedEarly) {
  ScanEnding end;
  std::tie(end.headline, end.detail) = scanCompletionText(status, scanType, reason, quickListsDeleted);
  end.notice = end.detail;
  // A suspended scan says nothing; a cancelled one says so, with what it could not read
  // before it stopped.
  const bool told = status == 0 || !end.headline.isEmpty();
  // The total is raised to the number of lines if it is smaller: three lines with a total of 0
  // count as 3.
  const int64_t total = std::max<int64_t>(losses.total, static_cast<int64_t>(losses.lines.size()));
  // Without losses, or when the scan has nothing to say, the list stays empty and the completion
  // text stands unchanged.
  if (total <= 0 || !told) return end;
  // Qt chooses the plural form from an int, so a larger total is capped for that choice; the
  // number shown comes from the uncapped total.
  const int plural = static_cast<int>(std::min<int64_t>(total, INT_MAX));
  const QString count = QLocale::system().toString(static_cast<qlonglong>(total));
  end.list = scanLossesText(losses);
  const QString pointer = tr("Show Details lists them.");
  if (status == 0) {
    // Both arrays are indexed by scan type, with the general wording at 0, so their entries must
    // stay in the same order.
    const char* const headlines[] = {
        QT_TRANSLATE_NOOP("MainWindow", "The scan completed, but %1 part(s) of the source could not be read."),
        QT_TRANSLATE_NOOP("MainWindow", "The Quick Scan completed, but %1 part(s) of the source could not be read."),
        QT_TRANSLATE_NOOP("MainWindow",
                          "The Deleted Files Scan completed, but %1 part(s) of the source could not be read."),
        QT_TRANSLATE_NOOP("MainWindow", "The Deep Scan completed, but %1 part(s) of the source could not be read.")};
    const char* const earlyHeadlines[] = {
        QT_TRANSLATE_NOOP("MainWindow", "The scan was ended early, and %1 part(s) of the source could not be read."),
        QT_TRANSLATE_NOOP("MainWindow",
                          "The Quick Scan was ended early, and %1 part(s) of the source could not be read."),
        QT_TRANSLATE_NOOP("MainWindow",
                          "The Deleted Files Scan was ended early, and %1 part(s) of the source could not be read."),
        QT_TRANSLATE_NOOP("MainWindow",
                          "The Deep Scan was ended early, and %1 part(s) of the source could not be read.")};
    // Maps an unknown type to the general wording and keeps the index inside the arrays.
    const int kind = scanType >= 1 && scanType <= 3 ? scanType : 0;
    end.headline =
        QCoreApplication::translate("MainWindow", endedEarly ? earlyHeadlines[kind] : headlines[kind], nullptr, plural)
            .arg(count);
    const QString what = tr("The files and folders they held may be missing from the results, or found without their "
                            "names or whole contents.");
    end.detail = what + QStringLiteral(" ") + pointer;
    end.notice = what + QStringLiteral("\n\n") + end.list;
    // Success had no headline from scanCompletionText, so everything told about it was set in this
    // branch; other statuses keep their headline and gain a count below.
    return end;
  }
  const QString counted =
      status == -5 ? QCoreApplication::translate(
                         "MainWindow", "%1 part(s) of the source could not be read before it stopped.", nullptr, plural)
                         .arg(count)
                   : QCoreApplication::translate("MainWindow", "%1 part(s) of the source could not be read.", nullptr,
                                                 plural)
                         .arg(count);
  // Leaves out the blank line when there is no first part, as for a canceled scan, whose detail is
  // empty.
  const auto joined = [](const QString& first, const QString& second) {
    return first.isEmpty() ? second : first + QStringLiteral("\n\n") + second;
  };
  // The notice has to be built before the detail changes; the other way round it would repeat the
  // count and mention a button the notifier lacks.
  end.notice = joined(end.detail, counted + QStringLiteral("\n\n") + end.list);
  end.detail = joined(end.detail, counted + QStringLiteral(" ") + pointer);
  return end;
}

// Gives the noted lines and then how many more there were: 200 lines with a total of 250 end in
// "... and 50 more". A total below the number of lines adds nothing.
QString MainWindow::scanLossesText(const ScanLosses& losses) {
  QStringList lines;
  for (const std::string& line : losses.lines) lines << QString::fromUtf8(line.data(), static_cast<int>(line.size()));
  const int64_t more = losses.total - static_cast<int64_t>(losses.lines.size());
  if (more > 0) lines << tr("... and %1 more").arg(QLocale::system().toString(static_cast<qlonglong>(more)));
  return lines.join(QLatin1Char('\n'));
}

// Shows the box without telling the notifier; finishScan does both.
void MainWindow::showScanCompletion(int status, const ScanLosses& losses) {
  const ScanEnding end = scanEnding(status, scanType_, losses, failureReason(), quickListsDeleted_);
  if (!end.headline.isEmpty()) showMessage(end.headline, end.detail, end.list);
}

void MainWindow::finishScan(int status, const QString& mediaName, const ScanLosses& losses, bool endedEarly) {
  const ScanEnding end = scanEnding(status, scanType_, losses, failureReason(), quickListsDeleted_, endedEarly);
  // The notifier is told before the box opens, since the box waits for the user. It is also told
  // of endings without a headline, which open no box.
  notifications_->scanFinished(mediaName, status, end.headline, end.notice);
  if (!end.headline.isEmpty()) showMessage(end.headline, end.detail, end.list);
}

// Statuses treated as a recovery that ran to its end, even if single items had problems. The
// headline and the progress bar also look at the number of failed items before they call it
// complete.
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

namespace {

// The system's own words for a full destination or quota: the box says it already, with the
// bytes free and what stays marked, and needs no second, vaguer line.
bool isNoSpace(const QString& message) {
  // The whole text must match, and both sides depend on the process's locale; a longer sentence
  // that merely contains these words is not recognised.
  return message == QString::fromLocal8Bit(std::strerror(ENOSPC)) ||
         message == QString::fromLocal8Bit(std::strerror(EDQUOT));
}

}  // namespace

// Returns the body of the box and, separately, the error text for the notifier. The two differ
// because the box may refer to its details button.
std::pair<QString, QString> MainWindow::recoverCompletionText(int status, const RecoverInfo& info,
                                                              const QString& detail, const QString& reason) {
  QString error;
  // A disconnected drive (-30) is tested first, as it has its own advice. Other statuses get a
  // general error line unless the recovery ran to its end, or the reason just repeats the full
  // destination described further down.
  if (status == -30 && !reason.isEmpty())
    error = tr("The recovery stopped: %1. The files recovered before that are kept; the files it had not reached "
               "are listed as not recovered and stay marked. Check the drive cables and power, and once the drive "
               "is back, run the recovery again: it recovers the rest.")
                .arg(reason);
  else if (status == -30)
    error = tr("The recovery was aborted because the source drive disconnected. Check the drive cables and power "
               "and restart the recovery.");
  else if (!recoverStatusCompletes(status) && !(info.failed.no_space > 0 && isNoSpace(ErrorString::message(status, reason))))
    error = tr("An error occurred while recovering files: %1").arg(ErrorString::message(status, reason));
  // The detail follows an error and is left out when there is none.
  if (!error.isEmpty() && !detail.isEmpty()) error += QStringLiteral("\n\n") + detail;
  // The box lists the failed items behind its details button; the e-mail lists them itself.
  QString boxError = error;
  const RecoverFailures& failed = info.failed;
  if (failed.count > 0) {
    // The number is formatted as text in the system's locale and put in through %1; the capped
    // integer given to translate() merely selects the plural form.
    const QString count = QLocale::system().toString(static_cast<qulonglong>(failed.count));
    // Copies kept in part were recovered, just not whole: the count says so when there are any.
    QString text = QCoreApplication::translate("MainWindow",
                                               failed.partial + failed.left_out > 0
                                                   ? QT_TRANSLATE_NOOP("MainWindow", "%1 file(s) could not be recovered whole.")
                                                   : QT_TRANSLATE_NOOP("MainWindow", "%1 file(s) could not be recovered."),
                                               nullptr, static_cast<int>(std::min<uint64_t>(failed.count, INT_MAX)))
                       .arg(count);
    // English has no plural forms of its own here: the one file, one of several, or a number.
    const auto part = [&failed](uint64_t n, const char* it, const char* one, const char* many) {
      // With one failed item in all, the sentence starts with "It"; with one of five, "One of
      // them"; with three of five, "3 of them".
      if (n == 1) return QCoreApplication::translate("MainWindow", failed.count == 1 ? it : one);
      return QCoreApplication::translate("MainWindow", many, nullptr, static_cast<int>(std::min<uint64_t>(n, INT_MAX)))
          .arg(QLocale::system().toString(static_cast<qulonglong>(n)));
    };
    // This sentence and the next two are added independently, so a recovery can report partial
    // copies, missing streams and lack of space together.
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
                   QT_TRANSLATE_NOOP("MainWindow", "It was recovered with all its data but without streams or "
                                                   "attributes, or bytes of them, that no place on the destination "
                                                   "could keep or the drive could not give."),
                   QT_TRANSLATE_NOOP("MainWindow", "One of them was recovered with all its data but without streams "
                                                   "or attributes, or bytes of them, that no place on the destination "
                                                   "could keep or the drive could not give."),
                   QT_TRANSLATE_NOOP("MainWindow", "%1 of them were recovered with all their data but without "
                                                   "streams or attributes, or bytes of them, that no place on the "
                                                   "destination could keep or the drive could not give."));
    // Both wordings take the free bytes as %1 and the number of files as %2, while the plural form
    // follows the number of files. The flag decides whether the text says that the files were not
    // read from the source.
    if (failed.no_space > 0)
      text += QStringLiteral(" ") +
              QCoreApplication::translate(
                  "MainWindow",
                  failed.full ? QT_TRANSLATE_NOOP("MainWindow",
                                                  "The destination is full (%1 bytes free): %2 file(s) could not be "
                                                  "written and were not read from the source; they stay marked. Free "
                                                  "some space or choose another folder, then recover again.")
                              : QT_TRANSLATE_NOOP("MainWindow",
                                                  "The destination has too little space (%1 bytes free): %2 file(s) "
                                                  "could not be written; they stay marked. Free some space or choose "
                                                  "another folder, then recover again."),
                  nullptr, static_cast<int>(std::min<uint64_t>(failed.no_space, INT_MAX)))
                  .arg(QLocale::system().toString(static_cast<qulonglong>(failed.free_bytes)),
                       QLocale::system().toString(static_cast<qulonglong>(failed.no_space)));
    const QString boxText = text + QStringLiteral(" ") + tr("Show Details lists them.");
    // The failed items come before the general error in both texts; just the box version gets the
    // sentence about the button.
    boxError = error.isEmpty() ? boxText : boxText + QStringLiteral("\n\n") + error;
    error = error.isEmpty() ? text : text + QStringLiteral("\n\n") + error;
  }
  const int plural = static_cast<int>(std::min<uint64_t>(info.files, INT_MAX));
  // Partial copies are counted apart from the whole files: 10 files and 2 partial copies read "10
  // file(s) whole and 2 in part".
  const uint64_t inPart = recoveredInPart(info);
  QString body =
      inPart == 0
          ? QCoreApplication::translate("MainWindow", "Tessaril has recovered %1 file(s).", nullptr, plural)
                .arg(QLocale::system().toString(static_cast<qulonglong>(info.files)))
          : QCoreApplication::translate("MainWindow", "Tessaril has recovered %1 file(s) whole and %2 in part.", nullptr,
                                        plural)
                .arg(QLocale::system().toString(static_cast<qulonglong>(info.files)),
                     QLocale::system().toString(static_cast<qulonglong>(inPart)));
  if (!boxError.isEmpty()) body += QStringLiteral("\n\n") + boxError;
  // A RAID layout that others explain as well was a guess: what crosses a stripe edge may
  // be another file's bytes, and the box must not read as a sound recovery.
  if (!info.layout_guessed.empty())
    body += QStringLiteral("\n\n") +
            tr("Layout guessed: the volume reads as well through %1; files that cross a stripe edge may hold other "
               "bytes than their own. Check the recovered files, or recover again through the other layouts.")
                .arg(QString::fromStdString(info.layout_guessed));
  // The warning about a guessed layout is part of the body alone; the notifier gets the recovery
  // info as well and can read the layout there.
  return {body, error};
}

// The sum is capped at the number of failed items: with 3 failed, 2 partial and 2 left out the
// result is 3, not 4.
uint64_t MainWindow::recoveredInPart(const RecoverInfo& info) {
  return std::min(info.failed.count, info.failed.partial + info.failed.left_out);
}

// A recovery is complete when its status counts as finished and no item failed. Otherwise a single
// whole or partial copy is enough to call it incomplete instead of failed.
QString MainWindow::recoverCompletionHeadline(int status, const RecoverInfo& info) {
  if (recoverStatusCompletes(status) && info.failed.count == 0)
    return info.layout_guessed.empty() ? tr("Recovery Complete") : tr("Recovery Complete, Layout Guessed");
  return info.files + recoveredInPart(info) == 0 ? tr("Recovery Failed") : tr("Recovery Incomplete");
}

// Measures progress in bytes when the recovery knows how many it was asked for, and in items
// otherwise. The asked parameter is the number of items and is used just in the second case.
double MainWindow::recoveredFraction(int status, const RecoverInfo& info, uint64_t asked) {
  if (recoverStatusCompletes(status) && info.failed.count == 0) return 1.0;
  // Partial copies and items left without their streams are written, but counted among the
  // failed, not the files.
  const uint64_t written = info.files + recoveredInPart(info);
  if (info.asked > 0) {
    double done = static_cast<double>(std::min(info.written, info.asked)) / static_cast<double>(info.asked);
    // Raises the bar to a visible minimum once anything was written, however small its share. The
    // upper cap is applied afterwards, so it wins if the two conflict.
    if (info.written > 0 || written > 0) done = std::max(done, kWrittenBarAtLeast);
    return std::min(kIncompleteBarAtMost, done);
  }
  const uint64_t ended = info.files + info.failed.count;
  // Uses the larger of the items asked for and the items ended, which keeps the share at 1 or
  // below. With 10 asked, 3 recovered and 1 failed without a copy it is 3/10; with 0 asked it is
  // 3/4.
  const uint64_t whole = std::max(asked, ended);
  // Nothing asked for and nothing ended: returning here avoids a division by zero.
  if (whole == 0) return 0.0;
  // Only a recovery that did all it was asked fills the bar.
  return std::min(kIncompleteBarAtMost, static_cast<double>(written) / static_cast<double>(whole));
}

// An empty line means that the number of bytes asked for is unknown, so no share can be named.
QString MainWindow::recoveredLine(const RecoverInfo& info) {
  if (info.asked == 0) return QString();
  static const NV::NumberFormatter formatter;
  const auto size = [](uint64_t bytes) { return QString::fromStdString(formatter.formatBytes(bytes, 1, 1)); };
  const QString line = tr("Recovered %1 of %2").arg(size(info.written), size(info.asked));
  uint64_t unreadable = 0;
  // Sums the half-open ranges of the listed items, skipping empty or reversed ones, which would
  // wrap around in unsigned arithmetic. A range from 512 to 1024 adds 512 bytes.
  for (const RecoverFailure& item : info.failed.listed)
    for (const auto& [first, end] : item.unreadable)
      if (end > first) unreadable += end - first;
  if (unreadable == 0) return line;
  return tr("%1, of which %2 could not be read").arg(line, size(unreadable));
}

// Builds the text behind the details button, one line per listed item: its path, what is missing
// from it and the reason, if known.
QString MainWindow::failedItemsText(const RecoverInfo& info) {
  QStringList lines;
  for (const RecoverFailure& item : info.failed.listed) {
    const QString path = QString::fromUtf8(item.path.data(), static_cast<int>(item.path.size()));
    const QString leftOut = QString::fromUtf8(item.left_out.data(), static_cast<int>(item.left_out.size()));
    // A copy at its full size but for the bytes the drive could not give: which they are.
    QStringList ranges;
    // Ranges are stored with an exclusive end and shown with an inclusive one, so 512 to 1024
    // reads "bytes 512 to 1023". They are collected for partial copies alone.
    if (item.partial)
      for (const auto& [first, end] : item.unreadable)
        if (end > first)
          ranges << tr("bytes %1 to %2")
                        .arg(QLocale::system().toString(static_cast<qulonglong>(first)),
                             QLocale::system().toString(static_cast<qulonglong>(end - 1)));
    if (!ranges.isEmpty() && !leftOut.isEmpty()) {
      // Its data's ranges and what its streams or forks lack, each named.
      lines << tr("%1 (partly recovered; unreadable: %2; left out: %3)")
                   .arg(path, ranges.join(QStringLiteral(", ")), leftOut);
    } else if (!leftOut.isEmpty()) {
      lines << tr("%1 (partly recovered; left out: %2)").arg(path, leftOut);
    } else if (!ranges.isEmpty()) {
      lines << tr("%1 (partly recovered; unreadable: %2)").arg(path, ranges.join(QStringLiteral(", ")));
    } else {
      // With neither ranges nor missing streams to name, the partial flag alone decides between a
      // copy that was kept and none.
      lines << (item.partial ? tr("%1 (partly recovered)").arg(path) : tr("%1 (not recovered)").arg(path));
    }
    // Why, where the destination said.
    if (!item.reason.empty())
      lines.last() += QStringLiteral(": ") + QString::fromUtf8(item.reason.data(), static_cast<int>(item.reason.size()));
  }
  // The count may exceed the list: 1200 failed items with 1000 listed end in "... and 200 more".
  if (info.failed.count > info.failed.listed.size())
    lines << tr("... and %1 more").arg(QLocale::system().toString(
                 static_cast<qulonglong>(info.failed.count - info.failed.listed.size())));
  return lines.join(QLatin1Char('\n'));
}

void MainWindow::showRecoverCompletion(int status, const RecoverInfo& info, const QString& detail) {
  // A canceled recovery produces neither a box nor a notification from here.
  if (status == -5) return;
  const auto [body, error] = recoverCompletionText(status, info, detail, failureReason());
  const QString headline = recoverCompletionHeadline(status, info);
  // The notifier gets the error text without the reference to the button, and gets it before the
  // modal box starts waiting.
  notifications_->recoveryFinished(headline, recoverySourceName(), error, info);
  showMessage(headline, body, failedItemsText(info));
}

// The headline names one problem, in the order failed, not written, not read, while the detail
// lists both byte counts. With status 0, 512 bytes unwritten and 4096 unreadable, the headline
// speaks of the destination and the detail has two paragraphs.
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

// Status comes before byte counts, so a canceled clone is labelled canceled even if it also lost
// bytes.
QString MainWindow::cloneEndedText(int status, qint64 unwrittenBytes, qint64 unreadableBytes) {
  if (status == -5) return tr("Clone Canceled");
  if (status != 0) return tr("Clone Failed");
  return unwrittenBytes > 0 || unreadableBytes > 0 ? tr("Clone Incomplete") : tr("Clone Complete");
}

// Has to be called before the clone ends, because showCloneCompletion reads these values to
// describe a canceled clone. A second call replaces the first.
void MainWindow::noteCloneDestination(const QString& imagePath, const QString& destinationName) {
  cloneImagePath_ = imagePath;
  cloneDestinationName_ = destinationName;
}

QString MainWindow::cloneCanceledText(qint64 done, qint64 length, const QString& imagePath,
                                      const QString& destinationName) {
  const QLocale locale = QLocale::system();
  // Negative values count as 0. SI units are steps of 1000, so 1,500,000 bytes appear as 1.5 MB,
  // with the decimal sign of the system's locale.
  const QString written = locale.formattedDataSize(std::max<qint64>(done, 0), 1, QLocale::DataSizeSIFormat);
  const QString whole = locale.formattedDataSize(std::max<qint64>(length, 0), 1, QLocale::DataSizeSIFormat);
  // An image path takes precedence over the destination name, which serves for a clone written to
  // a drive.
  if (!imagePath.isEmpty())
    return tr("The clone was canceled. %1 of %2 were written; the image at %3 is partial.")
        .arg(written, whole, QDir::toNativeSeparators(imagePath));
  return tr("The clone was canceled. %1 of %2 were written; %3 holds a partial copy.")
      .arg(written, whole, destinationName);
}

void MainWindow::showCloneCompletion(int status, qint64 unwrittenBytes, qint64 unreadableBytes) {
  // Takes both values and clears them whatever the status, so that a later clone that notes
  // nothing cannot be described with, or offer to remove, this one's image.
  const QString imagePath = std::exchange(cloneImagePath_, QString());
  const QString destinationName = std::exchange(cloneDestinationName_, QString());
  if (status == -5) {
    // Nothing noted: a clone this window did not start, whose destination it cannot name.
    if (imagePath.isEmpty() && destinationName.isEmpty()) return;
    const TL::Engine::CloneExtent extent = engine_ ? engine_->LastCloneExtent() : TL::Engine::CloneExtent{};
    const QString text = cloneCanceledText(extent.done, extent.length, imagePath, destinationName);
    const QFileInfo image(imagePath);
    // A drive keeps what was written; a partial image file may go, if the person says so.
    if (imagePath.isEmpty() || !image.isFile() || image.isSymLink()) {
      showMessage(text, QString());
      return;
    }
    QMessageBox box(QMessageBox::Warning, QString(), text, QMessageBox::Yes | QMessageBox::No, this);
    box.setWindowModality(Qt::WindowModal);
    box.setInformativeText(tr("Remove the partial image? A partial image holds only what the clone wrote."));
    box.button(QMessageBox::Yes)->setText(tr("Remove Image"));
    box.button(QMessageBox::No)->setText(tr("Keep Image"));
    // Pressing Enter keeps the image, so deleting it takes a deliberate choice.
    box.setDefaultButton(QMessageBox::No);
    // The new button texts do not change the result, which is still the standard button; closing
    // the box counts as keeping the image.
    if (execModal(box) != QMessageBox::Yes) return;
    QFile file(imagePath);
    // A failed removal is reported with the system's reason, so the user knows that the file is
    // still there.
    if (!file.remove())
      showMessage(tr("The partial image at %1 could not be removed.").arg(QDir::toNativeSeparators(imagePath)),
                  file.errorString());
    return;
  }
  // Every status but -5 comes here, success included, so a finished clone gets a box as well.
  const auto [text, detail] = cloneCompletionText(status, unwrittenBytes, unreadableBytes, failureReason());
  showMessage(text, detail);
}

namespace {

QString notConnectedText(const TL::Scan& scan, MainWindow::FileAction action) {
  const QString name = QString::fromStdString(scan.mediaNameText());
  // Preview and recovery have whole sentences of their own, since a sentence put together from
  // parts could not be translated well. Calling the window's tr() keeps them in its translation
  // context.
  return action == MainWindow::FileAction::kPreview
             ? MainWindow::tr("\"%1\" is not connected. Connect it again (an image file: put it back where it "
                              "was) to preview files from this scan.")
                   .arg(name)
             : MainWindow::tr("\"%1\" is not connected. Connect it again (an image file: put it back where it "
                              "was) to recover files from this scan.")
                   .arg(name);
}

}  // namespace

// Adds the media list's knowledge to the check on the scan alone: a scan that calls its medium
// ready may still have lost its source. A text from the first check takes precedence.
QString MainWindow::scanFilesUnavailableText(const TL::Scan* scan, FileAction action, const MediaList* media) {
  const QString why = scanFilesUnavailableText(scan, action);
  if (!why.isEmpty() || !scan || !media || !media->isScanSourceGone(*scan)) return why;
  return notConnectedText(*scan, action);
}

// Without a media list the scan's own state decides. A null scan is not readable, although
// scanFilesUnavailableText gives no text for it, so an empty text alone does not prove that files
// can be read.
bool MainWindow::scanFilesReadable(const TL::Scan* scan, const MediaList* media) {
  return scan && scan->isMediaReady() && !(media && media->isScanSourceGone(*scan));
}

QString MainWindow::scanFilesUnavailableText(const TL::Scan* scan, FileAction action) {
  if (!scan || scan->isMediaReady()) return QString();
  const bool preview = action == FileAction::kPreview;
  // An interrupted scan skips the advice to reconnect and is described by its state below, even if
  // its medium is not attached.
  if (!scan->isInterrupted() && scan->info().media_match == MEDIA_MATCH_NOT_ATTACHED) return notConnectedText(*scan, action);
  const QString state = QString::fromStdString(scan->mediaStateString());
  return preview ? tr("Files can't be previewed from this scan: %1.").arg(state)
                 : tr("Files can't be recovered from this scan: %1.").arg(state);
}

// The button is made without a parent, so the caller has to give it one or delete it.
QToolButton* MainWindow::createToolButton(const QString& iconId, const QString& text) {
  initShellResources();  // the pictures are in the shell's resources
  auto* button = new QToolButton;
  // The id is the resource path without the size suffix: "/icons/open" loads
  // ":/icons/open32x32.png".
  button->setIcon(QIcon(QStringLiteral(":") + iconId + QStringLiteral("32x32.png")));
  button->setIconSize(QSize(32, 32));
  button->setText(text);
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  return button;
}
