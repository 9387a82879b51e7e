#pragma once
// The hex window's two small dialogs: HexSearch (a pattern typed as text in one of four
// encodings or as hexadecimal digits; the hexadecimal text is the authority) and
// HexGoToOffset (a byte offset or 512-byte sector, from the start or, with a leading minus
// sign, from the end; numbers beyond the last byte are refused in red).
#include <QByteArray>
#include <QDialog>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QRadioButton;

class HexSearch : public QDialog {
  Q_OBJECT
public:
  explicit HexSearch(QWidget* parent = nullptr);
  QByteArray pattern() const;
  bool matchCase() const;

  // The bytes of hexadecimal digits, paired from the end (an odd count makes the first digit
  // a byte of its own); other characters are skipped.
  static QByteArray bytesFromHex(const QString& hex);
  // The bytes of a text in an encoding (0 ASCII, 1 UTF-8, 2 UTF-16LE, 3 UTF-16BE) and back.
  static QByteArray bytesFromText(const QString& text, int encoding);
  static QString textFromBytes(const QByteArray& bytes, int encoding);

private slots:
  void on_stringLineEdit_textEdited();
  void on_encodingComboBox_activated();
  void on_hexLineEdit_textEdited();

private:
  void updateHexFromText();
  void updateTextFromHex();
  void updateFindButton();

  QLineEdit* stringLineEdit_;
  QComboBox* encodingComboBox_;
  QCheckBox* matchCaseCheckBox_;
  QLineEdit* hexLineEdit_;
  QDialogButtonBox* buttons_;
};

class HexGoToOffset : public QDialog {
  Q_OBJECT
public:
  explicit HexGoToOffset(QWidget* parent = nullptr);
  // The largest offset allowed is length - 1; with no data every number is refused (the
  // maximum never wraps round to the largest 64-bit number).
  void setDataLength(quint64 length) { hasData_ = length > 0; maximum_ = hasData_ ? length - 1 : 0; }
  quint64 offset() const { return offset_; }
  QLineEdit* lineEdit() const { return offsetLineEdit_; }

public slots:
  int exec() override;
  void validate();

private:
  QLineEdit* offsetLineEdit_;
  QRadioButton* bytesRadioButton_;
  QRadioButton* sectorRadioButton_;
  QLabel* resultLabel_;
  QDialogButtonBox* buttons_;
  bool hasData_ = false;
  quint64 maximum_ = 0;
  quint64 offset_ = 0;
};
