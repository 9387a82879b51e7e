/*
 * Builds the dialog, fills it from the remembered folder and the stored choices, and turns the
 * widgets' state into a RecoverSettings. destination_ is set only through setDestination_, either
 * with a remembered folder that passed validateFolder or with one that
 * DestinationFolder::selectFolder returned, and OK stays disabled until that has happened. OK
 * validates the folder once more, then stores the choices, sets the name mode and accepts, in that
 * order, so Cancel or a refused folder changes neither. recoverSettings reads the widgets at the
 * moment of the call and checks nothing about the folder.
 */
#include "qt/dialogs/recover_options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "backend/scan_store/recovered_naming.h"
#include "qt/dialogs/destination_folder.h"
#include "qt/shell/child_programs.h"

namespace {

// The constructor reads these keys and OK writes them. The existing-file choice is stored as the
// combo box index, so a new order of the entries would change the meaning of values already
// stored.
const QString kMergeKey = QStringLiteral("RecoverMerge");
const QString kExistingKey = QStringLiteral("RecoverExisting");

QFrame* sunkenLine(const QString& name, QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName(name);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// With the Minimum vertical policy the size hint is the lower limit of the height: the layout may
// give the label more room but does not squeeze the text below the hint.
QLabel* wrappedLabel(const QString& name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  return label;
}

}  // namespace

// The last parameter is unnamed and has no effect. engine and disk are moved from in the
// initialiser list, so the body has to use engine_ and disk_; the dialog shares ownership of both
// for as long as it lives.
RecoverOptions::RecoverOptions(QWidget* parent, std::shared_ptr<TL::Engine> engine, std::shared_ptr<TL::Disk> disk,
                               bool)
    : QDialog(parent), engine_(std::move(engine)), disk_(std::move(disk)) {
  setObjectName(QStringLiteral("RecoverOptions"));
  setWindowTitle(tr("Recover Options"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));
  auto* heading = new QLabel(tr("Destination folder:"), this);
  heading->setObjectName(QStringLiteral("label"));
  layout->addWidget(heading);

  auto* row = new QHBoxLayout;
  row->setObjectName(QStringLiteral("horizontalLayout"));
  destinationLabel_ = new QLabel(tr("<None>"), this);
  destinationLabel_->setObjectName(QStringLiteral("destinationLabel"));
  // A folder name may contain characters that look like markup. Plain text shows them literally,
  // where the label's default would guess the format from the content.
  destinationLabel_->setTextFormat(Qt::PlainText);
  row->addWidget(destinationLabel_, 1);
  auto* choose = new QPushButton(tr("Choose\u2026"), this);
  choose->setObjectName(QStringLiteral("choosePushButton"));
  // Push buttons in a QDialog are auto-default unless told otherwise; without this, Enter could
  // open the folder chooser instead of pressing OK.
  choose->setAutoDefault(false);
  row->addWidget(choose);
  layout->addLayout(row);

  auto* grid = new QGridLayout;
  grid->setObjectName(QStringLiteral("gridLayout"));
  // Spare width goes to the combo box column, so the captions in column 0 keep their natural
  // width.
  grid->setColumnStretch(1, 1);
  grid->addWidget(sunkenLine(QStringLiteral("line"), this), 0, 0, 1, 2);
  mergeCheckBox_ = new QCheckBox(tr("Merge files into existing folder"), this);
  mergeCheckBox_->setObjectName(QStringLiteral("mergeCheckBox"));
  grid->addWidget(mergeCheckBox_, 1, 0, 1, 2);
  grid->addWidget(wrappedLabel(QStringLiteral("label_3"),
                               tr("When enabled, any files saved are merged into a previous recovery folder if it "
                                  "exists. Otherwise a new recovery folder is created."),
                               this),
                  2, 0, 1, 2);
  grid->addWidget(sunkenLine(QStringLiteral("line_2"), this), 3, 0, 1, 2);
  auto* existingLabel = new QLabel(tr("Existing file behavior:"), this);
  existingLabel->setObjectName(QStringLiteral("existingFileLabel"));
  grid->addWidget(existingLabel, 4, 0);
  existingFileComboBox_ = new QComboBox(this);
  existingFileComboBox_->setObjectName(QStringLiteral("existingFileComboBox"));
  // The order is the meaning: the index is what existingFileBehavior returns, what is stored and
  // what recoverSettings passes on.
  existingFileComboBox_->addItems({tr("Recover with New Name"), tr("Overwrite"), tr("Skip")});
  grid->addWidget(existingFileComboBox_, 4, 1);
  grid->addWidget(wrappedLabel(QStringLiteral("label_2"),
                               tr("If a file already exists in the destination folder, Recover with New Name will "
                                  "create the file with a new unused name. Overwrite will replace an existing file, "
                                  "while Skip will not recover the file if the size matches."),
                               this),
                  5, 0, 1, 2);
  grid->addWidget(sunkenLine(QStringLiteral("line_3"), this), 6, 0, 1, 2);
  auto* normalizeLabel = new QLabel(tr("Normalize filenames:"), this);
  normalizeLabel->setObjectName(QStringLiteral("normalizeFilenamesLabel"));
  grid->addWidget(normalizeLabel, 7, 0);
  normalizeFilenamesComboBox_ = new QComboBox(this);
  normalizeFilenamesComboBox_->setObjectName(QStringLiteral("normalizeFilenamesComboBox"));
  // Index 0 is UNIX and 1 is Windows; the end of the constructor and on_buttonBox_accepted both
  // rely on this order.
  normalizeFilenamesComboBox_->addItems({tr("UNIX restrictions"), tr("Windows restrictions")});
  grid->addWidget(normalizeFilenamesComboBox_, 7, 1);
  grid->addWidget(wrappedLabel(QStringLiteral("label_6"),
                               tr("Replace reserved symbols and words in filenames, according to the restrictions "
                                  "of the selected system."),
                               this),
                  8, 0, 1, 2);
  layout->addLayout(grid);
  layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
  buttons->setObjectName(QStringLiteral("buttonBox"));
  // Needed before the destination block below, because setDestination_ enables the button through
  // this pointer.
  okButton_ = buttons->button(QDialogButtonBox::Ok);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::accepted, this, &RecoverOptions::on_buttonBox_accepted);
  connect(choose, &QPushButton::clicked, this, &RecoverOptions::on_choosePushButton_clicked);

  // The remembered folder is offered only while it still passes the checks: it may lie on
  // the medium this recovery reads, or have become read-only or full since.
  const QString remembered = DestinationFolder::lastFolder();
  // validateFolder returns the reason for a refusal, and a null string means the folder passed. On
  // a refusal destination_ stays empty and the label keeps showing <None>.
  if (!remembered.isEmpty() && QFileInfo(remembered).isDir() &&
      DestinationFolder(engine_).validateFolder(remembered, disk_.get()).isNull())
    setDestination_(remembered);
  else
    okButton_->setEnabled(false);

  const QSettings settings;
  mergeCheckBox_->setChecked(settings.value(kMergeKey, false).toBool());
  // A value that is not a number reads as 0, and one outside 0 to 2, say 7, is replaced by 0, so
  // the combo box always gets a valid index.
  int existing = settings.value(kExistingKey, 0).toInt();
  if (existing < 0 || existing > 2) existing = 0;
  existingFileComboBox_->setCurrentIndex(existing);
  // This choice comes from the engine's current mode, not from the settings; a mode other than 0
  // is shown as Windows.
  normalizeFilenamesComboBox_->setCurrentIndex(get_recover_name_mode() != 0 ? 1 : 0);
}

// Does no checking of its own: callers pass only a folder that has been validated or chosen.
// destination_ keeps Qt's separators, while the label shows the platform's.
void RecoverOptions::setDestination_(const QString& folder) {
  destination_ = folder;
  destinationLabel_->setText(QDir::toNativeSeparators(folder));
  okButton_->setEnabled(true);
}

bool RecoverOptions::mergeIntoExisting() const { return mergeCheckBox_->isChecked(); }

int RecoverOptions::existingFileBehavior() const { return existingFileComboBox_->currentIndex(); }

// Call it once a destination is set, since an empty destination_ is not caught here. The recovery
// folder path is derived from the chosen folder and the media name, whereas base is the chosen
// folder itself in UTF-8 with native separators.
RecoverSettings RecoverOptions::recoverSettings(const QString& mediaName) const {
  RecoverSettings settings;
  settings.destination = DestinationFolder::recoveryFolderPath(destination_, mediaName);
  settings.base = norvale::u8string(QDir::toNativeSeparators(destination_).toUtf8().constData());
  settings.merge = mergeIntoExisting();
  const int behaviour = existingFileBehavior();
  // A combo box without a current entry reports -1; that becomes 0, a new name, which does not
  // replace existing files.
  settings.existing_file_behaviour = behaviour >= 0 && behaviour <= 2 ? behaviour : 0;
  return settings;
}

// A null string means that no folder was chosen; the earlier destination and the state of OK then
// stay as they were.
void RecoverOptions::on_choosePushButton_clicked() {
  DestinationFolder chooser(engine_);
  const QString folder = chooser.selectFolder(disk_);
  if (!folder.isNull()) setDestination_(folder);
}

void RecoverOptions::on_buttonBox_accepted() {
  // Checked again: the folder may have filled up or gone away while the dialog was open.
  const QString reason = DestinationFolder(engine_).validateFolder(destination_, disk_.get());
  // Returning without accept() keeps the dialog open with its choices, so the user can pick
  // another folder. The specific reason appears below the general message.
  if (!reason.isNull()) {
    QMessageBox box(QMessageBox::Warning, QString(), tr("The selected location is invalid. Please try again."),
                    QMessageBox::Ok, this);
    box.setWindowModality(Qt::WindowModal);
    box.setInformativeText(reason);
    execModal(box);
    return;
  }
  // Reached only with a valid folder. The folder itself is not stored here.
  QSettings settings;
  settings.setValue(kMergeKey, mergeIntoExisting());
  settings.setValue(kExistingKey, existingFileBehavior());
  // The mode applies to the whole process, so it is set before accept(): whoever waits for the
  // dialog's result finds it already in force.
  set_recover_name_mode(normalizeFilenamesComboBox_->currentIndex() == 1 ? kRecoverNameWindows : kRecoverNameUnix);
  accept();
}
