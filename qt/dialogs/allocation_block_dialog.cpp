/*
 * Lists the allocation-block layouts the engine reports for a scan and lets one be chosen by radio
 * button. setNode() stores the key, empties the rows and refills them from CopyABL(); a radio that
 * changes state runs radioClicked(), which passes the checked row to SetABL() for the stored key.
 * Row numbers are indexes into the engine's list, so the rows must keep its order.
 */
#include "qt/dialogs/allocation_block_dialog.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

namespace {
const QString kGeometryKey = QStringLiteral("ABLWindowGeometry");
}

AllocationBlockDialog::AllocationBlockDialog(QWidget* parent, std::shared_ptr<TL::Engine> engine)
    : QDialog(parent), engine_(std::move(engine)) {
  setObjectName(QStringLiteral("AllocationBlockDialog"));
  setWindowTitle(tr("Allocation Blocks Layout"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  resize(310, 301);
  auto* layout = new QVBoxLayout(this);
  note_ = new QLabel(this);
  note_->setObjectName(QStringLiteral("noteLabel"));
  note_->setWordWrap(true);
  layout->addWidget(note_);
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(tr("Block Size (bytes)"), this), 0, 1);
  grid->addWidget(new QLabel(tr("Offset (bytes)"), this), 0, 2);
  for (int i = 0; i < kRows; ++i) {
    const QString n = QString::number(i + 1);
    auto* radio = new QRadioButton(n, this);
    radio->setObjectName(QStringLiteral("selRadioButton") + n);
    auto* size = new QLineEdit(this);
    size->setObjectName(QStringLiteral("sizeLineEdit") + n);
    size->setReadOnly(true);
    auto* offset = new QLineEdit(this);
    offset->setObjectName(QStringLiteral("offsetLineEdit") + n);
    offset->setReadOnly(true);
    grid->addWidget(radio, i + 1, 0);
    grid->addWidget(size, i + 1, 1);
    grid->addWidget(offset, i + 1, 2);
    radios_[size_t(i)] = radio;
    sizeEdits_[size_t(i)] = size;
    offsetEdits_[size_t(i)] = offset;
  }
  layout->addLayout(grid);
  restoreGeometry(QSettings().value(kGeometryKey).toByteArray());
  for (QRadioButton* radio : radios_) connect(radio, &QRadioButton::toggled, this, &AllocationBlockDialog::radioClicked);
  clear();
}

void AllocationBlockDialog::clear() {
  for (int i = 0; i < kRows; ++i) {
    QRadioButton* radio = radios_[size_t(i)];
    // The order matters. A radio disabled first is not checked again by radioClicked() when it
    // goes off, and Qt refuses to uncheck the checked button of an exclusive group, so exclusivity
    // ends before setChecked(false).
    radio->setEnabled(false);
    radio->setAutoExclusive(false);
    radio->setChecked(false);
    sizeEdits_[size_t(i)]->clear();
    offsetEdits_[size_t(i)]->clear();
  }
  note_->setText(tr("Select a found file to see the allocation-block layouts of its scan."));
  note_->show();
}

void AllocationBlockDialog::setNode(int64_t keyref) {
  keyref_ = keyref;
  clear();
  if (!engine_) return;
  int32_t current = -1;
  const std::vector<AblLayoutRecord> entries = engine_->CopyABL(keyref, &current);
  // The engine ends the list with the person's own layout, which is not offered here.
  const int shown = std::min(entries.empty() ? 0 : static_cast<int>(entries.size()) - 1, kRows);
  // Three entries fill two rows; one or none fills no row and leaves the note visible. If current
  // is still -1 or names the last entry, which is dropped, no radio gets checked.
  for (int i = 0; i < shown; ++i) {
    sizeEdits_[size_t(i)]->setText(QString::number(entries[size_t(i)].block_size));
    offsetEdits_[size_t(i)]->setText(QString::number(entries[size_t(i)].offset));
    QRadioButton* radio = radios_[size_t(i)];
    // Only filled rows join the exclusive group, and radioClicked() tells them by this flag.
    radio->setAutoExclusive(true);
    // Checking emits toggled, so radioClicked() sends the engine its own current index back.
    if (i == current) radio->setChecked(true);
    radio->setEnabled(true);
  }
  // The selected item may be a file, a folder, a volume or the drive itself: the text names
  // the scan, whatever was selected in it.
  note_->setText(tr("This scan has no allocation-block layouts to choose from: they are derived only for HFS and "
                    "HFS+ volumes."));
  note_->setVisible(shown == 0);
}

// Tied to toggled, so a move from row 1 to row 3 runs this twice, for the radio going off and the
// one going on. Row 3 is already checked both times, so SetABL() gets index 2 twice.
void AllocationBlockDialog::radioClicked() {
  // A lone candidate is not exclusive with anything, so a click would uncheck it and leave no
  // layout shown as chosen while the engine still uses it: keep it checked.
  auto* toggled = qobject_cast<QRadioButton*>(sender());
  if (toggled && toggled->isEnabled() && toggled->autoExclusive() && !toggled->isChecked() &&
      std::none_of(radios_.begin(), radios_.end(), [](QRadioButton* radio) { return radio->isChecked(); })) {
    // Without the blocker, setChecked() would emit toggled and enter this slot again.
    const QSignalBlocker blocker(toggled);
    toggled->setChecked(true);
  }
  if (!engine_) return;
  for (int i = 0; i < kRows; ++i)
    if (radios_[size_t(i)]->isChecked()) engine_->SetABL(keyref_, i);
}

void AllocationBlockDialog::closeEvent(QCloseEvent* event) {
  QSettings().setValue(kGeometryKey, saveGeometry());
  QDialog::closeEvent(event);
}
