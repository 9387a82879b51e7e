/*
 * Two dialogs for a hex view: one builds a byte pattern to search for, the other turns a typed
 * number into a byte offset. In the first, a text field and a hex field mirror each other through
 * the chosen encoding; the hex field decides, since both the pattern and the state of the Find
 * button are read from it. In the second, each edit or change of unit runs one check, which writes
 * the result or an error to the label, stores a valid offset and switches OK on or off.
 */
#include "qt/hexview/hex_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTextCodec>
#include <QVBoxLayout>

#include "common/text_encoding.h"

HexSearch::HexSearch(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Search"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* grid = new QGridLayout;
  stringLineEdit_ = new QLineEdit;
  stringLineEdit_->setObjectName(QStringLiteral("stringLineEdit"));
  encodingComboBox_ = new QComboBox;
  encodingComboBox_->setObjectName(QStringLiteral("encodingComboBox"));
  // The position in this list is the encoding number that bytesFromText and textFromBytes switch
  // on: 1 is UTF-8, 2 and 3 are the UTF-16 orders, and 0 falls to their default branch. Reordering
  // the items means changing both.
  encodingComboBox_->addItems({tr("ASCII (7-bit)"), tr("UTF8"), tr("UTF16LE"), tr("UTF16BE")});
  matchCaseCheckBox_ = new QCheckBox(tr("Match case"));
  matchCaseCheckBox_->setObjectName(QStringLiteral("matchCaseCheckBox"));
  hexLineEdit_ = new QLineEdit;
  hexLineEdit_->setObjectName(QStringLiteral("hexLineEdit"));
  hexLineEdit_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[A-Fa-f0-9]{1,}")), this));
  grid->addWidget(new QLabel(tr("Text:")), 0, 0);
  grid->addWidget(stringLineEdit_, 0, 1);
  grid->addWidget(encodingComboBox_, 0, 2);
  grid->addWidget(matchCaseCheckBox_, 1, 1);
  grid->addWidget(new QLabel(tr("Hex:")), 2, 0);
  grid->addWidget(hexLineEdit_, 2, 1);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Cancel);
  // updateFindButton finds this button again by its accept role, so no other button here should
  // take that role.
  buttons_->addButton(tr("Find"), QDialogButtonBox::AcceptRole)->setObjectName(QStringLiteral("findButton"));
  connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(buttons_);
  // textEdited reports typing but not setText, so each field can rewrite the other without setting
  // off an endless round of updates.
  connect(stringLineEdit_, &QLineEdit::textEdited, this, &HexSearch::on_stringLineEdit_textEdited);
  connect(encodingComboBox_, qOverload<int>(&QComboBox::activated), this,
          &HexSearch::on_encodingComboBox_activated);
  connect(hexLineEdit_, &QLineEdit::textEdited, this, &HexSearch::on_hexLineEdit_textEdited);
  resize(329, 124);
  updateFindButton();
}

QByteArray HexSearch::pattern() const {
  return bytesFromHex(hexLineEdit_->text());
}

bool HexSearch::matchCase() const {
  return matchCaseCheckBox_->isChecked();
}

// Takes hex digits in either case and skips other characters. An odd count gets a leading zero, so
// a half-typed pattern still gives whole bytes: "ABC" becomes 0A BC, not AB 0C.
QByteArray HexSearch::bytesFromHex(const QString& hex) {
  QByteArray digits;
  for (QChar c : hex)
    if (std::isxdigit(c.unicode() < 128 ? c.unicode() : 0)) digits.append(char(c.unicode()));
  if (digits.size() % 2) digits.prepend('0');
  return QByteArray::fromHex(digits);
}

QByteArray HexSearch::bytesFromText(const QString& text, int encoding) {
  QByteArray out;
  switch (encoding) {
    case 1: return text.toUtf8();
    case 2:
    case 3: {
      // Composed first, so that a letter typed as base plus accent gives the single-character
      // form: e followed by U+0301 becomes U+00E9, written E9 00 in little-endian order and 00 E9
      // in big-endian.
      const QString nfc = text.normalized(QString::NormalizationForm_C);
      for (QChar c : nfc) {
        const ushort u = c.unicode();
        if (encoding == 2) { out.append(char(u & 0xFF)); out.append(char(u >> 8)); }
        else { out.append(char(u >> 8)); out.append(char(u & 0xFF)); }
      }
      return out;
    }
    default:
      // One byte for each UTF-16 unit; a unit above 0xFF has no single-byte form and becomes a
      // zero byte, so a character stored as a surrogate pair gives two.
      for (QChar c : text) out.append(c.unicode() > 0xFF ? '\0' : char(c.unicode()));
      return out;
  }
}

QString HexSearch::textFromBytes(const QByteArray& bytes, int encoding) {
  switch (encoding) {
    case 1: {
      QTextCodec::ConverterState state;
      const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
      // Bytes that are not valid UTF-8 show as empty text. A sequence merely cut short at the end
      // is not counted as invalid, as the converter state holds it as pending.
      return state.invalidChars ? QString() : text.normalized(QString::NormalizationForm_C);
    }
    case 2:
    case 3:
      // Trailing NUL characters are cut from the text shown; the hex field keeps their bytes, so
      // they stay in the pattern.
      return QString::fromStdString(decodeToUtf8(bytes.constData(),
                                                 encoding == 2 ? kTextEncodingUtf16LE : kTextEncodingUtf16BE,
                                                 bytes.size()))
          .remove(QRegularExpression(QStringLiteral("\\x{0}+$")));
    default: {
      QString text;
      // Bytes from 0x80 up show as NUL characters, keeping one character per byte. The cast
      // matters where char is signed: without it such bytes would be negative and pass the test.
      for (char b : bytes) text.append(uchar(b) < 0x80 ? QChar(uchar(b)) : QChar(0));
      return text;
    }
  }
}

void HexSearch::on_stringLineEdit_textEdited() { updateHexFromText(); }
// A new encoding is applied to the text, not to the bytes: the hex field is rewritten from
// whatever the text field holds.
void HexSearch::on_encodingComboBox_activated() { updateHexFromText(); }
void HexSearch::on_hexLineEdit_textEdited() { updateTextFromHex(); }

void HexSearch::updateHexFromText() {
  hexLineEdit_->setText(QString::fromLatin1(
      bytesFromText(stringLineEdit_->text(), encodingComboBox_->currentIndex()).toHex()));
  updateFindButton();
}

// Leaves the hex field as typed, so the pattern stays exact even when the bytes cannot be shown as
// text.
void HexSearch::updateTextFromHex() {
  stringLineEdit_->setText(textFromBytes(pattern(), encodingComboBox_->currentIndex()));
  updateFindButton();
}

void HexSearch::updateFindButton() {
  for (QAbstractButton* b : buttons_->buttons())
    if (buttons_->buttonRole(b) == QDialogButtonBox::AcceptRole) b->setEnabled(!hexLineEdit_->text().isEmpty());
}

HexGoToOffset::HexGoToOffset(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Go to Offset"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* grid = new QGridLayout;
  offsetLineEdit_ = new QLineEdit(QStringLiteral("0"));
  offsetLineEdit_->setObjectName(QStringLiteral("offsetLineEdit"));
  offsetLineEdit_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[-]{0,1}[0-9]{1,}")), this));
  bytesRadioButton_ = new QRadioButton(tr("Bytes"));
  bytesRadioButton_->setObjectName(QStringLiteral("bytesRadioButton"));
  bytesRadioButton_->setChecked(true);
  sectorRadioButton_ = new QRadioButton(tr("Sector"));
  sectorRadioButton_->setObjectName(QStringLiteral("sectorRadioButton"));
  grid->addWidget(new QLabel(tr("Offset:")), 0, 0);
  grid->addWidget(offsetLineEdit_, 0, 1);
  auto* radios = new QVBoxLayout;
  radios->addWidget(bytesRadioButton_);
  radios->addWidget(sectorRadioButton_);
  grid->addLayout(radios, 1, 1);
  auto* result = new QHBoxLayout;
  resultLabel_ = new QLabel;
  resultLabel_->setObjectName(QStringLiteral("resultLabel"));
  result->addWidget(new QLabel(tr("Result:")));
  result->addWidget(resultLabel_, 1);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(result);
  layout->addWidget(buttons_);
  connect(offsetLineEdit_, &QLineEdit::textEdited, this, &HexGoToOffset::validate);
  connect(bytesRadioButton_, &QRadioButton::clicked, this, &HexGoToOffset::validate);
  connect(sectorRadioButton_, &QRadioButton::clicked, this, &HexGoToOffset::validate);
  validate();
  adjustSize();
}

// Checks again before showing, so the label and OK match the present limits and not those of the
// last edit. The old number is selected so that typing replaces it.
int HexGoToOffset::exec() {
  offsetLineEdit_->selectAll();
  offsetLineEdit_->setFocus();
  validate();
  return QDialog::exec();
}

// Sector mode: the number is a sector (a negative one counts sectors back from the last
// whole or partial sector) and must name a sector that starts inside the data.
void HexGoToOffset::validate() {
  QPushButton* ok = buttons_->button(QDialogButtonBox::Ok);
  const QString text = offsetLineEdit_->text();
  // An entry barely begun is not an error: the label stays blank and just OK goes off.
  if (text.isEmpty() || text == QLatin1String("-")) {
    resultLabel_->clear();
    ok->setEnabled(false);
    return;
  }
  const bool sectors = sectorRadioButton_->isChecked();
  // maximum_ is the last valid offset, not the size. With 1300, the last sector is 1300 / 512 = 2,
  // which starts at byte 1024 and may be partial.
  const quint64 maximum = sectors ? maximum_ / 512 : maximum_;
  bool parsed = false;
  const bool fromEnd = text.startsWith(QLatin1Char('-'));
  quint64 n = (fromEnd ? text.mid(1) : text).toULongLong(&parsed);
  if (!parsed) n = 0;
  bool valid;
  quint64 value;
  if (fromEnd) {
    // "-1" is the last byte (or sector), "-0" one past it: refused unless the data is empty.
    valid = hasData_ && n >= 1 && n - 1 <= maximum;
    // Testing n >= 1 first keeps n - 1 from wrapping around. With a maximum of 1300, "-1" gives
    // 1300 and "-1301" gives 0, the first byte; "-1302" is refused.
    value = valid ? maximum - (n - 1) : 0;
  } else {
    valid = hasData_ && n <= maximum;
    value = n;
  }
  if (valid) {
    // The product cannot overflow, as value is at most maximum_ / 512. A refused entry leaves
    // offset_ at its last valid value, with OK off.
    offset_ = sectors ? value * 512 : value;
    resultLabel_->setText(QString::number(offset_));
    ok->setEnabled(true);
  } else {
    // The limit is given in the chosen unit: with a maximum_ of 1300, sector 3 is answered with a
    // maximum of 2.
    resultLabel_->setText(QStringLiteral("<font color=red>%1</font>")
                              .arg(hasData_ ? tr("Too large (%1 max)").arg(maximum) : tr("No data")));
    ok->setEnabled(false);
  }
}
