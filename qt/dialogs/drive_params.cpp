/*
 * Edits a drive's byte range as two sector numbers. The constructor builds the form, loads the
 * engine's record into params_ and shows its current range. From then on each text change runs
 * through enteredRange, which turns both fields back into bytes, and updateOkButton_, which
 * compares them with the original range. Accepting stores the range in params_ and then hands it
 * to the engine; until then the engine's record is left alone.
 */
#include "qt/dialogs/drive_params.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace {

// A sector field as a byte offset: an empty or unreadable field is sector 0; a sector whose
// offset does not fit a signed 64-bit number gives none.
std::optional<int64_t> sectorOffset(const QString& text, uint32_t blockSize) {
  bool ok = false;
  const qulonglong sector = text.toULongLong(&ok, 10);
  // The conversion fails for empty text and also for digits past the unsigned 64-bit range. Empty
  // text counts as 0 and the rest give none, except that without a block size the result is 0
  // either way.
  if (!ok) return text.isEmpty() || blockSize == 0 ? std::optional<int64_t>(0) : std::nullopt;
  if (blockSize == 0) return 0;
  // Dividing the limit, rather than multiplying the sector, keeps the check itself from
  // overflowing. With 512-byte blocks the highest sector accepted is 18014398509481983.
  if (sector > static_cast<qulonglong>(INT64_MAX) / blockSize) return std::nullopt;
  return static_cast<int64_t>(sector * blockSize);
}

}  // namespace

DriveParams::DriveParams(QWidget* parent, std::shared_ptr<TL::Engine> engine, std::shared_ptr<TL::Disk> disk)
    : QDialog(parent), engine_(std::move(engine)), disk_(std::move(disk)) {
  setObjectName(QStringLiteral("DriveParams"));
  setWindowTitle(tr("Set Drive Parameters"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  resize(256, 160);
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));
  auto* label = new QLabel(tr("Manually override the starting and ending sectors of the selected drive."), this);
  label->setObjectName(QStringLiteral("label"));
  label->setWordWrap(true);
  layout->addWidget(label);
  auto* startRow = new QHBoxLayout;
  startLabel_ = new QLabel(tr("Start Sector"), this);
  startLabel_->setObjectName(QStringLiteral("startLabel"));
  startLineEdit_ = new QLineEdit(this);
  startLineEdit_->setObjectName(QStringLiteral("startLineEdit"));
  startRow->addWidget(startLabel_);
  startRow->addWidget(startLineEdit_);
  layout->addLayout(startRow);
  auto* endRow = new QHBoxLayout;
  endLabel_ = new QLabel(tr("End Sector"), this);
  endLabel_->setObjectName(QStringLiteral("endLabel"));
  endLineEdit_ = new QLineEdit(this);
  endLineEdit_->setObjectName(QStringLiteral("endLineEdit"));
  endRow->addWidget(endLabel_);
  endRow->addWidget(endLineEdit_);
  layout->addLayout(endRow);
  buttonBox_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Reset,
                                    Qt::Horizontal, this);
  buttonBox_->setObjectName(QStringLiteral("buttonBox"));
  layout->addWidget(buttonBox_);
  connect(buttonBox_, &QDialogButtonBox::accepted, this, &DriveParams::accept);
  connect(buttonBox_, &QDialogButtonBox::rejected, this, &DriveParams::reject);
  connect(buttonBox_, &QDialogButtonBox::clicked, this, &DriveParams::on_buttonBox_clicked);
  connect(startLineEdit_, &QLineEdit::textChanged, this, &DriveParams::on_startLineEdit_textChanged);
  connect(endLineEdit_, &QLineEdit::textChanged, this, &DriveParams::on_endLineEdit_textChanged);

  adjustSize();
  const int labelWidth = std::max(startLabel_->width(), endLabel_->width());
  startLabel_->setMinimumWidth(labelWidth);
  endLabel_->setMinimumWidth(labelWidth);
  setFixedHeight(height());
  setFixedWidth(static_cast<int>(width() * 1.1));

  // The pattern keeps out signs, spaces and letters but sets no limit on length, and a field can
  // still be cleared, so sectorOffset has to cope with empty text and with numbers that are too
  // large.
  const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
  startLineEdit_->setValidator(new QRegularExpressionValidator(digits, startLineEdit_));
  endLineEdit_->setValidator(new QRegularExpressionValidator(digits, endLineEdit_));

  // params_ has to be filled before showRange_ runs: the text signals are already connected, so a
  // setText there makes updateOkButton_ read the original range.
  params_ = MediaParams{};
  // A failure leaves the record zeroed: the original range is empty and OK stays off.
  if (engine_ && disk_ && engine_->MediaGetParams(disk_->mediaId(), &params_) != 0) params_ = MediaParams{};
  showRange_(params_.start_pos, params_.stop_pos);
  // Needed even after showRange_, which leaves the fields alone when there is no block size; no
  // signal would then have turned OK off.
  updateOkButton_();
}

QPushButton* DriveParams::okButton() const { return buttonBox_->button(QDialogButtonBox::Ok); }

void DriveParams::showRange_(int64_t start, int64_t stop) {
  const uint32_t blockSize = disk_ ? disk_->blockSize() : 0;
  if (blockSize == 0) return;
  // Positions are shown as whole sectors, rounded down: with 512-byte blocks, byte 1048576 becomes
  // sector 2048.
  startLineEdit_->setText(QString::number(static_cast<uint64_t>(start) / blockSize));
  endLineEdit_->setText(QString::number(static_cast<uint64_t>(stop) / blockSize));
}

std::optional<std::pair<int64_t, int64_t>> DriveParams::enteredRange() const {
  const uint32_t blockSize = disk_ ? disk_->blockSize() : 0;
  const auto start = sectorOffset(startLineEdit_->text(), blockSize);
  const auto end = sectorOffset(endLineEdit_->text(), blockSize);
  if (!start || !end) return std::nullopt;
  return std::make_pair(*start, *end);
}

void DriveParams::updateOkButton_() {
  const auto range = enteredRange();
  // The end is exclusive. For an original range of 0 to 1048576 bytes in 512-byte blocks, 0 to
  // 2048 passes, 2048 to 2048 is refused as empty, and an end of 2049 (1049088 bytes) lies
  // outside. A zeroed record refuses everything, since no start can be below an end of 0.
  const bool valid = range && params_.orig_start_pos <= range->first && range->first < range->second &&
                     range->second <= params_.orig_stop_pos;
  if (QPushButton* ok = okButton()) ok->setEnabled(valid);
}

void DriveParams::on_startLineEdit_textChanged(const QString&) { updateOkButton_(); }
void DriveParams::on_endLineEdit_textChanged(const QString&) { updateOkButton_(); }

void DriveParams::on_buttonBox_clicked(QAbstractButton* button) {
  // The clicked signal also comes for OK and Cancel, which have their own connections, so only the
  // reset role is handled. It refills the fields and leaves params_ as it was.
  if (buttonBox_->buttonRole(button) == QDialogButtonBox::ResetRole)
    showRange_(params_.orig_start_pos, params_.orig_stop_pos);
}

void DriveParams::accept() {
  const auto range = enteredRange();
  // OK is only enabled for a valid range; a keyboard accept with an invalid one sends nothing.
  if (!range || !okButton()->isEnabled()) return;
  params_.start_pos = range->first;
  params_.stop_pos = range->second;
  if (engine_ && disk_) engine_->MediaSetParams(disk_->mediaId(), MediaRange{params_.start_pos, params_.stop_pos});
  QDialog::accept();
}
