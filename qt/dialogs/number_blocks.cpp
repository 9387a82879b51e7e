/*
 * Runs the sector numbering of one chosen drive or partition behind a small dialog. The
 * constructor lists the targets, and a confirmed Write starts writeSectorNumbers_ on the dialog's
 * thread pool. The worker reports back through the progress and progressFinished signals, whose
 * queued connections bring the handlers onto the GUI thread. The two threads share
 * cancelRequested_, which is atomic; running_ is read and written on the GUI thread alone, where
 * it blocks a second run and the closing of the window.
 */
#include "qt/dialogs/number_blocks.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <chrono>

#include "backend/drive_ops/overwrite_tools.h"
#include "backend/engine/drive_target.h"
#include "common/log.h"
#include "qt/dialogs/drive_tool_dialogs.h"
#include "qt/models/display_text.h"
#include "qt/shell/child_programs.h"

NumberBlocks::NumberBlocks(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Number Sectors"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  resize(401, 229);
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));
  auto* label = new QLabel(tr("This tool writes to each sector the actual sector number. It can be useful for "
                              "detecting the order of drives in a multi-drive device."),
                           this);
  label->setObjectName(QStringLiteral("label"));
  label->setWordWrap(true);
  layout->addWidget(label, 1);

  auto* warning = new QHBoxLayout;
  warning->setObjectName(QStringLiteral("horizontalLayout_3"));
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("warningIconLabel"));
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
  auto* destructive = new QLabel(tr("This operation is destructive."), this);
  destructive->setObjectName(QStringLiteral("label_2"));
  warning->addWidget(icon);
  warning->addWidget(destructive, 1);
  layout->addLayout(warning);

  auto* choice = new QHBoxLayout;
  choice->setObjectName(QStringLiteral("horizontalLayout"));
  mediaComboBox_ = new QComboBox(this);
  mediaComboBox_->setObjectName(QStringLiteral("mediaComboBox"));
  choice->addWidget(mediaComboBox_);
  choice->addStretch(1);
  layout->addLayout(choice);

  auto* bottom = new QHBoxLayout;
  bottom->setObjectName(QStringLiteral("horizontalLayout_2"));
  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName(QStringLiteral("progressBar"));
  progressBar_->setRange(0, 1000);
  progressBar_->setTextVisible(false);
  buttonBox_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
  buttonBox_->setObjectName(QStringLiteral("buttonBox"));
  bottom->addWidget(progressBar_);
  bottom->addWidget(buttonBox_);
  layout->addLayout(bottom);

  writeButton_ = buttonBox_->button(QDialogButtonBox::Ok);
  writeButton_->setText(tr("Write"));
  // Nothing is chosen yet, so Write stays off until on_mediaComboBox_currentIndexChanged sees a
  // real row.
  writeButton_->setEnabled(false);
  progressBar_->hide();

  connect(mediaComboBox_, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &NumberBlocks::on_mediaComboBox_currentIndexChanged);
  // Neither button of the box is wired to accept() or reject() directly, so a click on Write
  // leaves the window open and Cancel can mean either stop or close.
  connect(buttonBox_, &QDialogButtonBox::accepted, this, &NumberBlocks::on_buttonBox_accepted);
  connect(buttonBox_, &QDialogButtonBox::rejected, this, &NumberBlocks::on_buttonBox_rejected);
  // Both signals are emitted on the pool thread; the queued connection makes the slots run in the
  // GUI thread, where widgets may be touched.
  connect(this, &NumberBlocks::progress, this, &NumberBlocks::on_progress, Qt::QueuedConnection);
  connect(this, &NumberBlocks::progressFinished, this, &NumberBlocks::on_progressFinished, Qt::QueuedConnection);

  // Needed before loadDisks_, which filters by these folders, and kept for the run, which hands
  // them to TL::number_sectors as well.
  protectedFolders_ = protectedDriveFolders();
  loadDisks_();
  // Taken last, when the drives are listed and the progress bar is hidden, so the hint counts the
  // former and not the latter. It replaces the size set at the top.
  setFixedSize(sizeHint());
}

NumberBlocks::~NumberBlocks() {
  // The flag goes up first so that the wait below ends at the worker's next check and not after
  // the whole drive. The wait itself is needed because the worker uses members of this object.
  cancelRequested_.store(true);
  pool_.waitForDone();
}

void NumberBlocks::loadDisks_() {
  // Each writable drive, then its partitions (block devices of their own here), indented; never
  // the drives of the system, the workspace or the home folder, nor any partition of them.
  entries_.clear();
  // Adds to both lists in step: row i of the combo box is entries_[i], and on_buttonBox_accepted
  // relies on that.
  const auto add = [this](const NV::Disk& disk, const QString& indent) {
    entries_.push_back(disk);
    mediaComboBox_->addItem(indent + QStringLiteral("%1 (%2)").arg(QString::fromStdString(disk.description()),
                                                                   sizeText(static_cast<int64_t>(disk.size()))));
  };
  for (const NV::Disk& drive : writableDrives(protectedFolders_)) {
    add(drive, QString());
    for (const NV::Disk& partition : drive.children())
      if (!partition.isReadOnly()) add(partition, QStringLiteral("    "));
  }
  // A combo box selects its first row by itself when it gets one. Going back to -1 makes the user
  // pick the drive to overwrite.
  mediaComboBox_->setCurrentIndex(-1);
  writeButton_->setEnabled(false);
}

void NumberBlocks::on_mediaComboBox_currentIndexChanged(int index) { writeButton_->setEnabled(index != -1 && !running_); }

void NumberBlocks::on_buttonBox_accepted() {
  const int index = mediaComboBox_->currentIndex();
  if (running_ || index < 0 || index >= static_cast<int>(entries_.size())) return;
  // A copy, which the lambda below copies again, so the worker holds its own disk whatever happens
  // to entries_.
  const NV::Disk disk = entries_[index];
  QMessageBox ask(QMessageBox::Warning, QString(),
                  tr("This operation will overwrite data on \"%1\". Are you sure you want to continue?")
                      .arg(QString::fromStdString(disk.description())),
                  QMessageBox::Ok | QMessageBox::Cancel, this);
  ask.setDefaultButton(static_cast<QPushButton*>(nullptr));
  if (execModal(ask) != QMessageBox::Ok) return;

  running_ = true;
  // A canceled earlier run leaves the flag set; without this reset before the start the new run
  // would stop at once.
  cancelRequested_.store(false);
  writeButton_->setEnabled(false);
  mediaComboBox_->setEnabled(false);
  progressBar_->show();
  progressBar_->setValue(progressBar_->minimum());
  pool_.start([this, disk] { writeSectorNumbers_(disk); });
}

void NumberBlocks::writeSectorNumbers_(NV::Disk disk) {
  TL::NumberingOptions options;
  options.protectedFolders = protectedFolders_;
  // A run refused through this check ends as kInUse, which on_progressFinished words as a running
  // scan reading the drive.
  options.inUse = TL::driveReadByRunningScan;
  options.cancel = &cancelRequested_;
  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now();
  // Passes on a report when at least 50 ms have gone by since the last one passed, so the GUI
  // queue isn't flooded. With reports at 10, 30, 55 and 105 ms, those at 55 and 105 get through.
  options.progress = [&](double fraction) {
    const Clock::time_point now = Clock::now();
    if (now - last < std::chrono::milliseconds(50)) return;
    last = now;
    emit progress(fraction);
  };
  const TL::OverwriteResult result = TL::number_sectors(disk, options);
  NV::log::log<3>("NumberBlocks::writeSectorNumbers: %s ended with %d (%d)", disk.devicePath().c_str(),
                  static_cast<int>(result.status), result.error);
  // The status travels as a plain int, so its numbers must agree with ProgressStatus, which the
  // switch in on_progressFinished uses.
  emit progressFinished(static_cast<int>(result.status), result.error);
}

void NumberBlocks::on_progress(double fraction) {
  // The range is 0 to 1000, so a fraction of 0.2567 gives 256; the cast drops the rest.
  progressBar_->setValue(static_cast<int>(progressBar_->maximum() * fraction));
  progressBar_->repaint();
}

void NumberBlocks::on_progressFinished(int status, int errnoValue) {
  // Cleared before the message box opens, so the window can be closed again and a new run started
  // afterwards.
  running_ = false;
  mediaComboBox_->setEnabled(true);
  writeButton_->setEnabled(mediaComboBox_->currentIndex() != -1);
  progressBar_->hide();
  QString text;
  QMessageBox::Icon icon = QMessageBox::Critical;
  switch (status) {
    case kSuccess:
      text = tr("The operation completed successfully.");
      icon = QMessageBox::Information;
      break;
    // A canceled run ends without a message, and the window stays open with the same drive chosen.
    case kCanceled: return;
    case kOpenFailed: text = tr("Failed to open drive: %1").arg(errorText(errnoValue)); break;
    case kRefused: text = tr("Not written: this drive holds the system or the workspace"); break;
    case kInUse: text = tr("Not written: a running scan reads this drive"); break;
    case kBusy: text = tr("Failed to unmount drive: %1").arg(errorText(errnoValue)); break;
    // Takes kWriteFailed and also a status that has no case of its own.
    default: text = tr("Failed to write drive: %1").arg(errorText(errnoValue)); break;
  }
  QMessageBox box(icon, QString(), text, QMessageBox::Ok, this);
  execModal(box);
}

// During a run Cancel just raises the flag: the window stays until progressFinished arrives, and
// another Cancel then closes it.
void NumberBlocks::on_buttonBox_rejected() {
  if (running_)
    cancelRequested_.exchange(true);
  else
    reject();
}

// Escape arrives here without passing through on_buttonBox_rejected, so the running check is
// needed here too. It beeps and does not cancel the run.
void NumberBlocks::reject() {
  if (running_) {
    QApplication::beep();
    return;
  }
  QDialog::reject();
}

void NumberBlocks::closeEvent(QCloseEvent* event) {
  if (running_) {
    QApplication::beep();
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}
