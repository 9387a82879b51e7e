/*
 * Runs an erase of several drives from one window. The controls are reduced by updateControls_ to
 * patternBytes_ and random_; on_buttonBox_accepted confirms, builds one activity row per checked
 * drive and starts one pool task for each. Every task runs eraseOne_ off the GUI thread and
 * reports only through the progress and progressFinished signals, which are queued back to slots
 * that update the rows. A drive's position among the checked ones ties together its task, its
 * running_ flag and its row. When the last flag is cleared the inputs come back.
 */
#include "qt/dialogs/erase_drive.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStyle>
#include <QVBoxLayout>
#include <chrono>

#include "backend/drive_ops/overwrite_tools.h"
#include "backend/drive_ops/secure_overwrite.h"
#include "backend/engine/drive_target.h"
#include "common/log.h"
#include "qt/dialogs/drive_tool_dialogs.h"
#include "qt/models/display_text.h"
#include "qt/shell/child_programs.h"

namespace {

const char kPatternKey[] = "SecureErasePattern";
const char kRandomKey[] = "SecureEraseRandom";

// The warning sign beside "This operation is destructive."
QHBoxLayout* destructiveLine(QWidget* owner) {
  auto* line = new QHBoxLayout;
  line->setObjectName(QStringLiteral("horizontalLayout_3"));
  auto* icon = new QLabel(owner);
  icon->setObjectName(QStringLiteral("warningIconLabel"));
  icon->setPixmap(owner->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
  auto* text = new QLabel(QObject::tr("This operation is destructive."), owner);
  text->setObjectName(QStringLiteral("label_2"));
  line->addWidget(icon);
  line->addWidget(text, 1);
  return line;
}

// How the list and the activity rows name a drive: its description, size and device.
QString driveText(const NV::Disk& disk) {
  return QStringLiteral("%1 (%2 - %3)")
      .arg(QString::fromStdString(disk.description()), sizeText(static_cast<int64_t>(disk.size())),
           QString::fromStdString(disk.devicePath()));
}

}  // namespace

// ---- One row per drive ----

EraseDriveActivity::EraseDriveActivity(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
  resize(242, 74);
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));
  layout->setSpacing(4);
  layout->setContentsMargins(8, 8, 8, 8);
  titleLabel_ = new QLabel(title, this);
  titleLabel_->setObjectName(QStringLiteral("titleLabel"));
  titleLabel_->setToolTip(title);
  // The row takes the width it is given; the name fits itself into it.
  titleLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName(QStringLiteral("progressBar"));
  progressBar_->setRange(0, 1000);
  progressBar_->setValue(0);
  progressBar_->setTextVisible(false);
  auto* texts = new QHBoxLayout;
  texts->setObjectName(QStringLiteral("horizontalLayout_5"));
  percentLabel_ = new QLabel(this);
  percentLabel_->setObjectName(QStringLiteral("percentLabel"));
  bytesLabel_ = new QLabel(this);
  bytesLabel_->setObjectName(QStringLiteral("bytesLabel"));
  bytesLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  lbaLabel_ = new QLabel(this);
  lbaLabel_->setObjectName(QStringLiteral("lbaLabel"));
  lbaLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  for (QLabel* label : {percentLabel_, bytesLabel_, lbaLabel_}) {
    label->setAttribute(Qt::WA_MacSmallSize);
    texts->addWidget(label);
  }
  layout->addWidget(titleLabel_);
  layout->addWidget(progressBar_);
  layout->addLayout(texts);
}

void EraseDriveActivity::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Shortened from title_, not from the label's current text, so that a row made wider again gets
  // back the letters it had lost.
  titleLabel_->setText(titleLabel_->fontMetrics().elidedText(title_, Qt::ElideMiddle, titleLabel_->width()));
}

void EraseDriveActivity::setProgress(uint64_t blocksDone, uint64_t blocksTotal, uint32_t blockSize) {
  // A drive of no blocks counts as finished, which also avoids dividing by zero. Example: 3000 of
  // 8000 blocks of 4096 bytes is 0.375, shown as 37%, bar position 375 of 1000, 12288000 bytes and
  // LBA 24000.
  const double fraction = blocksTotal == 0 ? 1.0 : static_cast<double>(blocksDone) / static_cast<double>(blocksTotal);
  percentLabel_->setText(QStringLiteral("%1%").arg(static_cast<int>(fraction * 100)));
  const uint64_t bytes = blocksDone * blockSize;
  bytesLabel_->setText(sizeText(static_cast<int64_t>(bytes)));
  // Always in 512-byte sectors, whatever the drive's own sector size.
  lbaLabel_->setText(tr("LBA: %3").arg(QLocale().toString(static_cast<qulonglong>(bytes / 512))));
  progressBar_->setValue(static_cast<int>(1000 * fraction));
  progressBar_->repaint();
}

void EraseDriveActivity::setOutcome_(const QString& text) {
  percentLabel_->setText(text);
  bytesLabel_->clear();
  lbaLabel_->clear();
}

// The bar is filled explicitly because eraseOne_ thins out the progress reports, so the last one
// shown may fall short of the end.
void EraseDriveActivity::setComplete(const QString& text) {
  setOutcome_(text);
  progressBar_->setValue(progressBar_->maximum());
}

// The bar is left where the last report put it, showing roughly how far the erase got; setError
// does the same.
void EraseDriveActivity::setCanceled(const QString& text) { setOutcome_(text); }

void EraseDriveActivity::setError(const QString& text) {
  setOutcome_(text);
  percentLabel_->setStyleSheet(QStringLiteral("color: red;"));
}

// ---- The window ----

EraseDrive::EraseDrive(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Secure Erase"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowModality(Qt::WindowModal);
  resize(401, 425);
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));
  auto* label = new QLabel(tr("This tool securely erases one or more drives and will destroy all data on them. "
                              "Please ensure any existing data is backed up before erasing."),
                           this);
  label->setObjectName(QStringLiteral("label"));
  label->setWordWrap(true);
  layout->addWidget(label);
  layout->addLayout(destructiveLine(this));

  mediaListWidget_ = new QListWidget(this);
  mediaListWidget_->setObjectName(QStringLiteral("mediaListWidget"));
  mediaListWidget_->setMaximumHeight(100);
  // Long names (a loop device goes by its image file) are shortened in their middle, keeping
  // the size and the device at their end in view, rather than cut at the window's edge.
  mediaListWidget_->setTextElideMode(Qt::ElideMiddle);
  mediaListWidget_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(mediaListWidget_);

  auto* patternLine = new QHBoxLayout;
  patternLine->setObjectName(QStringLiteral("horizontalLayout_4"));
  auto* patternLabel = new QLabel(tr("Pattern:"), this);
  patternLabel->setObjectName(QStringLiteral("label_4"));
  patternLineEdit_ = new QLineEdit(this);
  patternLineEdit_->setObjectName(QStringLiteral("patternLineEdit"));
  randomCheckBox_ = new QCheckBox(tr("Random"), this);
  randomCheckBox_->setObjectName(QStringLiteral("randomCheckBox"));
  patternLine->addWidget(patternLabel);
  patternLine->addWidget(patternLineEdit_);
  patternLine->addWidget(randomCheckBox_);
  patternLine->addStretch(1);
  layout->addLayout(patternLine);

  scrollArea_ = new QScrollArea(this);
  scrollArea_->setObjectName(QStringLiteral("scrollArea"));
  scrollArea_->setWidgetResizable(true);
  scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* contents = new QWidget;
  contents->setObjectName(QStringLiteral("scrollAreaWidgetContents"));
  contents->resize(375, 125);
  scrollArea_->setWidget(contents);
  layout->addWidget(scrollArea_, 1);

  buttonBox_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
  buttonBox_->setObjectName(QStringLiteral("buttonBox"));
  eraseButton_ = buttonBox_->button(QDialogButtonBox::Ok);
  eraseButton_->setText(tr("Erase"));
  eraseButton_->setEnabled(false);
  auto* buttons = new QHBoxLayout;
  buttons->setObjectName(QStringLiteral("horizontalLayout_2"));
  buttons->addWidget(buttonBox_);
  layout->addLayout(buttons);

  QSettings settings;
  // The default is the four characters \x00 as a user would type them, not a zero byte; like typed
  // text, it still goes through unescapeString.
  patternLineEdit_->setText(settings.value(kPatternKey, QStringLiteral("\\x00")).toString());
  randomCheckBox_->setChecked(settings.value(kRandomKey, false).toBool());

  connect(mediaListWidget_, &QListWidget::itemChanged, this, &EraseDrive::on_mediaListWidget_itemChanged);
  // The textEdited and clicked signals come only from the user. Code that calls setText or
  // setChecked has to call updateControls_ itself, as the end of this constructor does after
  // loading the settings.
  connect(patternLineEdit_, &QLineEdit::textEdited, this, &EraseDrive::on_patternLineEdit_textEdited);
  connect(randomCheckBox_, &QCheckBox::clicked, this, &EraseDrive::on_randomCheckBox_clicked);
  connect(buttonBox_, &QDialogButtonBox::accepted, this, &EraseDrive::on_buttonBox_accepted);
  connect(buttonBox_, &QDialogButtonBox::rejected, this, &EraseDrive::on_buttonBox_rejected);
  // These signals are emitted on pool threads, while widgets may only be touched on the GUI
  // thread, hence the queued connections. Events from one worker keep their order, so a drive's
  // progressFinished arrives after its last progress.
  connect(this, &EraseDrive::progress, this, &EraseDrive::on_progress, Qt::QueuedConnection);
  connect(this, &EraseDrive::progressFinished, this, &EraseDrive::on_progressFinished, Qt::QueuedConnection);

  // The folders must be known before loadDisks_, which filters the drives with them. The same list
  // is passed on to each erase later.
  protectedFolders_ = protectedDriveFolders();
  loadDisks_();
  updateControls_();
}

EraseDrive::~EraseDrive() {
  // The tasks hold a pointer to this window, so the destructor can't go on until they have ended.
  // The cancel request comes first to keep that wait short.
  if (isRunning()) shred_request_cancel();
  pool_.waitForDone();
}

// Row n of the list stands for disks_[n], which is how checkedDisks_ finds the drive behind a
// check mark. Sorting or filtering one without the other would make a check mark select a
// different drive.
void EraseDrive::loadDisks_() {
  // The drives of the system, the workspace and the home folder are never offered.
  disks_ = writableDrives(protectedFolders_);
  // Setting flags and check states emits itemChanged, which would run updateControls_ once or more
  // for each row while the list is still being filled.
  QSignalBlocker block(mediaListWidget_);
  mediaListWidget_->clear();
  for (const NV::Disk& disk : disks_) {
    auto* item = new QListWidgetItem(driveText(disk), mediaListWidget_);
    item->setToolTip(item->text());
    item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    // Setting a state is also what makes the check box appear; an item without one shows none.
    item->setCheckState(Qt::Unchecked);
  }
}

std::vector<NV::Disk> EraseDrive::checkedDisks_() const {
  std::vector<NV::Disk> checked;
  for (int row = 0; row < mediaListWidget_->count() && row < static_cast<int>(disks_.size()); ++row)
    if (mediaListWidget_->item(row)->checkState() == Qt::Checked) checked.push_back(disks_[row]);
  return checked;
}

// The flags are read and written on the GUI thread only. A std::vector<bool> packs its flags into
// shared words, so workers must not clear their own; they report through progressFinished instead.
bool EraseDrive::isRunning() const {
  for (const bool flag : running_)
    if (flag) return true;
  return false;
}

EraseDriveActivity* EraseDrive::activity(int index) const {
  if (!rowsLayout_ || index < 0 || index >= rowsLayout_->count()) return nullptr;
  // The layout ends with a stretch, which counts as an item but has no widget. After a run of two
  // drives count() is 3, and index 2 gives null here.
  QLayoutItem* item = rowsLayout_->itemAt(index);
  return item ? qobject_cast<EraseDriveActivity*>(item->widget()) : nullptr;
}

void EraseDrive::updateControls_() {
  bool valid = false;
  if (!checkedDisks_().empty()) {
    std::string bytes;
    // Erase needs a checked drive and a pattern that decodes to at least one byte. Decoding goes
    // into a local first, so a failed attempt leaves patternBytes_ with its last good value while
    // the button is off.
    valid = unescapeString(patternLineEdit_->text().toStdString(), bytes) && !bytes.empty();
    if (valid) patternBytes_ = bytes;
  }
  random_ = randomCheckBox_->isChecked();
  eraseButton_->setEnabled(valid);
  patternLineEdit_->setEnabled(!random_);
}

void EraseDrive::setInputsEnabled_(bool enabled) {
  eraseButton_->setEnabled(enabled);
  mediaListWidget_->setEnabled(enabled);
  patternLineEdit_->setEnabled(enabled);
  randomCheckBox_->setEnabled(enabled);
}

void EraseDrive::on_mediaListWidget_itemChanged(QListWidgetItem*) { updateControls_(); }
void EraseDrive::on_patternLineEdit_textEdited(const QString&) { updateControls_(); }
void EraseDrive::on_randomCheckBox_clicked() { updateControls_(); }

void EraseDrive::on_buttonBox_accepted() {
  if (isRunning()) return;
  // The selection is copied before the question is asked, so the drives named in it are exactly
  // the ones the tasks receive.
  const std::vector<NV::Disk> checked = checkedDisks_();
  if (checked.empty()) return;
  // Named as the clone names its destination: each drive, and the volumes mounted from it
  // that the erase takes down first (NV::takeDiskOffline unmounts the drive's partitions too).
  std::vector<OverwriteTarget> targets;
  for (const NV::Disk& disk : checked) {
    const QString device = QString::fromStdString(disk.devicePath());
    targets.push_back({QString::fromStdString(disk.description()), device, overwriteMountPoints(device), false});
  }
  QMessageBox ask(QMessageBox::Warning, QString(), overwriteQuestion(targets), QMessageBox::Yes | QMessageBox::No,
                  this);
  ask.setDefaultButton(QMessageBox::No);
  // Only an explicit Yes goes on. No is the default button, so pressing Enter at once starts
  // nothing, and the settings and the rows of an earlier run stay as they were.
  if (execModal(ask) != QMessageBox::Yes) return;

  QSettings settings;
  // The text is saved as typed, with its escapes, so that the next window can show it again and
  // decode it in updateControls_.
  settings.setValue(kPatternKey, patternLineEdit_->text());
  settings.setValue(kRandomKey, random_);

  // A new container drops the rows of an earlier run.
  auto* container = new QWidget;
  container->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
  rowsLayout_ = new QVBoxLayout(container);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  // The scroll area deletes its previous widget here, and the old rows and their layout with it.
  // That is why rowsLayout_ must already point to the new layout, which also has to be in place
  // before setWidget for the container to be sized properly.
  scrollArea_->setWidget(container);

  running_.assign(checked.size(), false);
  for (size_t i = 0; i < checked.size(); ++i) {
    auto* row = new EraseDriveActivity(driveText(checked[i]), container);
    row->resize(row->sizeHint());
    // With a fixed height, many rows make the area scroll instead of being squeezed together, and
    // the stretch added below keeps a few rows at the top.
    row->setFixedHeight(row->sizeHint().height());
    rowsLayout_->addWidget(row);
    running_[i] = true;
  }
  rowsLayout_->addStretch(1);
  // Turned off before the first task starts, because eraseOne_ reads patternBytes_ and random_ on
  // its own thread without a lock.
  setInputsEnabled_(false);
  cancelButton()->setText(tr("Cancel"));
  for (size_t i = 0; i < checked.size(); ++i)
    pool_.start([this, i, disk = checked[i]] { eraseOne_(static_cast<int>(i), disk); });
}

// Runs on a pool thread and may begin well after the click if the task was queued, so the members
// it copies into the options must not change during a run. It must not touch widgets.
void EraseDrive::eraseOne_(int index, NV::Disk disk) {
  TL::EraseOptions options;
  options.pattern = patternBytes_;
  options.random = random_;
  options.protectedFolders = protectedFolders_;
  options.inUse = TL::driveReadByRunningScan;
  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now();
  options.progress = [&](uint64_t done, uint64_t total, uint32_t unit) {
    // A few updates a second are enough for a person; the routine reports every write.
    const Clock::time_point now = Clock::now();
    // This lets through at most about four reports a second per drive. Since the clock starts with
    // the task, nothing is sent in the first 250 ms, and a short erase may report nothing but its
    // outcome.
    if (now - last < std::chrono::milliseconds(250)) return;
    last = now;
    emit progress(index, done, total, unit);
  };
  const TL::OverwriteResult result = TL::erase_drive(disk, options);
  NV::log::log<3>("EraseDrive::eraseOne: erase of %s ended with %d (%d)", disk.devicePath().c_str(),
                  static_cast<int>(result.status), result.error);
  // The status crosses over as a plain number that on_progressFinished compares with
  // ProgressStatus, so the values of the two enumerations have to stay in step.
  emit progressFinished(index, static_cast<int>(result.status), result.error);
}

void EraseDrive::on_progress(int index, quint64 blocksDone, quint64 blocksTotal, quint32 blockSize) {
  if (EraseDriveActivity* row = activity(index)) row->setProgress(blocksDone, blocksTotal, blockSize);
}

void EraseDrive::on_progressFinished(int index, int status, int errnoValue) {
  // Cleared before the isRunning() test below, which would otherwise still count this drive and
  // leave the inputs disabled after the last one.
  if (index >= 0 && index < static_cast<int>(running_.size())) running_[index] = false;
  if (EraseDriveActivity* row = activity(index)) {
    switch (status) {
      case kComplete: row->setComplete(tr("Complete")); break;
      case kCanceled: row->setCanceled(tr("Canceled")); break;
      case kOpenFailed: row->setError(tr("Failed to open drive: %1").arg(errorText(errnoValue))); break;
      case kRefused: row->setError(tr("Not erased: this drive holds the system or the workspace")); break;
      case kInUse: row->setError(tr("Not erased: a running scan reads this drive")); break;
      case kBusy: row->setError(tr("Failed to unmount drive: %1").arg(errorText(errnoValue))); break;
      // A failed write has no case of its own and ends up here, together with any status the
      // enumeration doesn't name.
      default: row->setError(tr("Failed to write drive: %1").arg(errorText(errnoValue))); break;
    }
  }
  if (!isRunning()) {
    // The order matters: setInputsEnabled_ switches everything on, including the pattern field and
    // Erase, and updateControls_ then turns off what the Random box, the pattern or the check
    // marks don't allow.
    setInputsEnabled_(true);
    updateControls_();
    // Nothing is left to cancel: the button closes the window.
    cancelButton()->setText(tr("Close"));
  }
}

QPushButton* EraseDrive::cancelButton() const { return buttonBox_->button(QDialogButtonBox::Cancel); }

void EraseDrive::on_buttonBox_rejected() {
  if (isRunning())
    shred_request_cancel();
  else
    reject();
}

// Escape reaches this method directly, without passing through the button box, so during a run it
// beeps and does not cancel the erase.
void EraseDrive::reject() {
  if (isRunning()) {
    QApplication::beep();
    return;
  }
  QDialog::reject();
}

void EraseDrive::closeEvent(QCloseEvent* event) {
  if (isRunning()) {
    QApplication::beep();
    // A close event counts as accepted unless told otherwise, and the window would disappear while
    // its workers go on.
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}
