/*
 * Collects failed and slow reads, shows them in a list and can hold the deep scan that caused
 * them. addEvent names the drive from disks_, may request a pause, stores the report in events_
 * and starts a timer; refresh later rebuilds the list from events_. A second timer polls the
 * scan's state through pauseControl and keeps the button and pauseState_ in step with it. When the
 * engine's media list reloads, disks_ is replaced and reports still without a drive name are
 * looked up again.
 */
#include "qt/dialogs/drive_failure.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QVBoxLayout>

#include "backend/engine/scan_driver.h"
#include "backend/sources/slow_read_monitor.h"
#include "qt/models/small_widgets.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"

namespace {

const QString kGeometryKey = QStringLiteral("DriveFailureWindowGeometry");
constexpr int kRefreshMs = 250;
constexpr int kPollMs = 250;

// Two empty paths do not match, so a disk without a path is never taken for the source of a report
// without one.
bool samePath(const std::string& a, const std::string& b) { return !a.empty() && a == b; }

// Gives "NAME (path)", or the path alone when the disk has no name or its name is the path, which
// avoids showing it twice.
QString nameOfDisk(const TL::Disk& disk) {
  const QString path = QString::fromStdString(disk.hasFilePath() ? disk.filePath().bytes() : disk.rawPath());
  const QString name = QString::fromStdString(disk.name());
  return name.isEmpty() || name == path ? path : QStringLiteral("%1 (%2)").arg(name, path);
}

QString shortNameOfDisk(const TL::Disk& disk) {
  const QString name = QString::fromStdString(disk.name());
  return name.isEmpty() ? QString::fromStdString(disk.hasFilePath() ? disk.filePath().bytes() : disk.rawPath()) : name;
}

// A disk may be reported by its raw path or by its file path, so either one counts.
bool matches(const TL::Disk& disk, const std::string& path) {
  return samePath(disk.rawPath(), path) || (disk.hasFilePath() && samePath(disk.filePath().bytes(), path));
}

}  // namespace

// A refused report does not move the stored time; otherwise a steady stream of failures would
// silence the drive for good. With an interval of 300000 ms and a notice at 0, a report at 299999
// is refused and one at 300000 is admitted.
bool NoticeThrottle::admit(const QString& drive, int64_t nowMs) {
  const auto found = last_.constFind(drive);
  if (found != last_.constEnd() && nowMs - found.value() < intervalMs_) return false;
  last_.insert(drive, nowMs);
  return true;
}

DriveFailure::PauseControl& DriveFailure::pauseControl() { return ScanPause::control(); }

// Returns a reference so that the function can be replaced. The default counts from its own first
// call, which is enough because admit uses only differences.
std::function<int64_t()>& DriveFailure::clock() {
  static std::function<int64_t()> now = [] {
    static QElapsedTimer timer;
    if (!timer.isValid()) timer.start();
    return timer.elapsed();
  };
  return now;
}

DriveFailure::DriveFailure(QWidget* parent, AppController* controller) : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("DriveFailure"));
  setWindowTitle(tr("Drive Failure Warning"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new LabelWithWordWrap(
      tr("Tessaril is having difficulty accessing one of your drives, which may be a sign of a failing drive and "
         "potentially increased data loss."),
      this));
  auto* pauseRow = new QHBoxLayout;
  pauseRow->addStretch();
  pauseButton_ = new QPushButton(this);
  pauseButton_->setObjectName(QStringLiteral("pauseRecoveryPushButton"));
  pauseRow->addWidget(pauseButton_);
  layout->addLayout(pauseRow);
  layout->addWidget(new QLabel(tr("Errors Detected:"), this));
  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("listWidget"));
  layout->addWidget(list_);
  auto* countRow = new QHBoxLayout;
  countLabel_ = new QLabel(this);
  countLabel_->setObjectName(QStringLiteral("countLabel"));
  countRow->addWidget(countLabel_);
  countRow->addStretch();
  clearButton_ = new QPushButton(tr("Clear"), this);
  clearButton_->setObjectName(QStringLiteral("clearPushButton"));
  countRow->addWidget(clearButton_);
  layout->addLayout(countRow);
  connect(pauseButton_, &QPushButton::clicked, this, &DriveFailure::on_pauseRecoveryPushButton_clicked);
  connect(clearButton_, &QPushButton::clicked, this, &DriveFailure::on_clearPushButton_clicked);

  // updatePauseButton touches the button only when the state differs from pauseState_, so the
  // hidden start has to be set here.
  pauseButton_->hide();
  connect(&pollTimer_, &QTimer::timeout, this, &DriveFailure::updatePauseButton);
  pollTimer_.start(kPollMs);
  // Single shot: addEvent starts it for a burst of reports, and it stays idle until the next one.
  refreshTimer_.setSingleShot(true);
  refreshTimer_.setInterval(kRefreshMs);
  connect(&refreshTimer_, &QTimer::timeout, this, &DriveFailure::refresh);

  if (controller_ && controller_->engine()) disks_ = controller_->engine()->CopyDisks();
  // Writes the count label for zero reports before the first one arrives.
  refresh();
  if (controller_ && controller_->callbacks())
    connect(controller_->callbacks(), &QEngineCallbacks::engineMediaListDidReload, this,
            &DriveFailure::engineMediaListDidReload);
}

void DriveFailure::addEvent(const QString& path, int64_t offset, unsigned durationMs) {
  // Counted before the pause decision, which recognises the first report by a count of 1.
  ++eventCount_;
  DriveFailureEvent event;
  event.path = norvale::u8string(path.toUtf8().toStdString());
  event.offset = offset;
  // The cast turns 4294967295 into -1, the mark of a failed read that eventText and pauseReason
  // test for.
  event.durationMs = static_cast<int32_t>(durationMs);
  resolveDeviceName_(event);

  const int32_t mode = DriveFailureSettings::instance().pauseMode.load();
  const bool wantsPause = mode == DriveFailureSettings::kPauseAll ||
                          (mode == DriveFailureSettings::kPauseFirst && eventCount_ == 1);
  PauseControl& pause = pauseControl();
  // A pause is requested only while the scan is running, so later reports do not replace the
  // reason of a pause already in force. The reason is set before the request so that it is there
  // when the pause takes effect.
  if (wantsPause && pause.state && pause.state() == kScanPauseScanning && pause.request) {
    pause.reason = pauseReason(event);
    pause.request();
  }
  while (events_.size() >= static_cast<size_t>(kMaxEvents)) events_.pop_front();
  // The oldest reports have been dropped just before, which keeps the list at 1000 entries at
  // most.
  events_.push_back(event);
  clearButton_->setEnabled(true);
  // A running timer is not restarted: each restart would put the refresh off again, and under
  // constant failures the list would never update.
  if (!refreshTimer_.isActive()) refreshTimer_.start();

  // The list takes every report; a notice goes out once per drive per interval.
  const bool first = eventCount_ == 1;
  // Comes last, so a report without a notice has still been listed and may have paused the scan.
  if (!notices_.admit(path, clock()())) return;
  const QString title = tr("Read Failure");
  const QString text = eventText(event);
  Notifications::showToast(title, text);
  emit readFailureNotice(title, text, first);
}

// Looks at each disk and then its direct children, and the first match wins. The event is changed
// in place.
void DriveFailure::resolveDeviceName_(DriveFailureEvent& event) const {
  const std::string& path = event.path.bytes();
  for (const auto& disk : disks_) {
    if (!disk) continue;
    if (matches(*disk, path)) {
      event.name = nameOfDisk(*disk);
      event.shortName = shortNameOfDisk(*disk);
      event.unresolved = false;
      return;
    }
    for (const auto& child : disk->children()) {
      if (child && matches(*child, path)) {
        event.name = nameOfDisk(*child);
        event.shortName = shortNameOfDisk(*child);
        event.unresolved = false;
        return;
      }
    }
  }
  if (event.name.isEmpty()) {
    event.name = QString::fromStdString(path);
    event.shortName = event.name;
    event.unresolved = true;
  }
}

QString DriveFailure::eventText(const DriveFailureEvent& event) const {
  const QLocale locale;
  if (event.durationMs == -1)
    return tr("%1: read error detected near offset %2").arg(event.name, locale.toString(qlonglong(event.offset)));
  return tr("%1: slow read detected near offset %2 (%3 ms)")
      .arg(event.name, locale.toString(qlonglong(event.offset)), locale.toString(uint(event.durationMs)));
}

QString DriveFailure::pauseReason(const DriveFailureEvent& event) const {
  const QLocale locale;
  if (event.durationMs == -1)
    return tr("a read error near offset %1 of %2").arg(locale.toString(qlonglong(event.offset)), event.shortName);
  return tr("a slow read (%1 ms) near offset %2 of %3")
      .arg(locale.toString(uint(event.durationMs)), locale.toString(qlonglong(event.offset)), event.shortName);
}

// Rebuilds all rows from events_. Painting is held off meanwhile, so up to 1000 insertions cause
// no repaint each.
void DriveFailure::refresh() {
  list_->setUpdatesEnabled(false);
  list_->clear();
  for (const DriveFailureEvent& event : events_) list_->addItem(eventText(event));
  if (list_->count() > 0) list_->scrollToItem(list_->item(list_->count() - 1));
  list_->setUpdatesEnabled(true);
  const QLocale locale;
  // Counts all reports, including those no longer listed: after 1200 reports it says 1200 above
  // the note about the last 1000 entries. The note appears once the list holds 1000.
  QString count = tr("Number of errors: %1").arg(locale.toString(eventCount_));
  if (events_.size() > static_cast<size_t>(kMaxEvents - 1))
    count += QStringLiteral("  ") +
             tr("*Last %1 entries shown above").arg(locale.toString(static_cast<qulonglong>(events_.size())));
  countLabel_->setText(count);
}

void DriveFailure::updatePauseButton() {
  const PauseControl& pause = pauseControl();
  const int state = pause.state ? pause.state() : kScanPauseIdle;
  // The poll comes four times a second; without a change the button is left alone.
  if (state == pauseState_) return;
  // Only a deep scan is ever held: the button names it.
  if (state == kScanPauseScanning) {
    pauseButton_->setText(tr("Pause Scan"));
    pauseButton_->show();
  } else if (state == kScanPausePaused) {
    pauseButton_->setText(tr("Resume Scan"));
    pauseButton_->show();
  } else {
    pauseButton_->hide();
  }
  pauseState_ = state;
}

// Asks for the current state instead of using pauseState_, which can lag by one poll. Any state
// other than scanning is treated as a wish to resume.
void DriveFailure::on_pauseRecoveryPushButton_clicked() {
  PauseControl& pause = pauseControl();
  if (pause.state && pause.state() == kScanPauseScanning) {
    pause.reason.clear();  // asked for by the person, not by a report
    if (pause.request) pause.request();
  } else {
    pause.reason.clear();
    if (pause.resume) pause.resume();
  }
}

// Empties the list only. eventCount_ goes on, so the label keeps the total and a later report does
// not count as the first again.
void DriveFailure::on_clearPushButton_clicked() {
  events_.clear();
  refresh();
  clearButton_->setEnabled(false);
}

// Takes a new copy of the disks and retries only events still shown by path; resolved ones keep
// their name even if the drive has gone from the list.
void DriveFailure::engineMediaListDidReload() {
  if (controller_ && controller_->engine()) disks_ = controller_->engine()->CopyDisks();
  for (DriveFailureEvent& event : events_)
    if (event.unresolved) resolveDeviceName_(event);
  refresh();
}

void DriveFailure::closeEvent(QCloseEvent* event) {
  // While the scan was last seen paused, the window stays open and its geometry is not saved.
  if (pauseState_ == kScanPausePaused) {
    QMessageBox box(QMessageBox::Information, windowTitle(),
                    tr("Please resume the scan before closing this window"), QMessageBox::Close, this);
    execModal(box);
    event->ignore();
    return;
  }
  QSettings().setValue(kGeometryKey, saveGeometry());
  QWidget::closeEvent(event);
}

void DriveFailure::showEvent(QShowEvent* event) {
  // Runs at each showing, so a window closed and shown again returns to the geometry saved on
  // closing. With nothing saved, restoreGeometry fails and the default below applies.
  if (!restoreGeometry(QSettings().value(kGeometryKey).toByteArray())) {
    // Resized first because the centring uses size(). On a 1920 by 1080 screen without a parent,
    // the window lands at 640, 420.
    resize(640, 240);
    QRect area;
    if (parentWidget())
      area = parentWidget()->geometry();
    else if (QScreen* screen = QGuiApplication::primaryScreen())
      area = screen->geometry();
    if (area.isValid()) setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), area));
  }
  QWidget::showEvent(event);
}
