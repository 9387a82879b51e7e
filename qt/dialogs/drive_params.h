#pragma once
// Overrides the start and end of the range that the engine's record of a drive covers,
// entered as sector numbers; Reset offers the drive's original range again. OK is enabled
// only for a range inside the original one that is not empty; nothing is kept in settings.
#include <QDialog>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "backend/engine/engine.h"

class QDialogButtonBox;
class QAbstractButton;
class QLabel;
class QLineEdit;
class QPushButton;

class DriveParams : public QDialog {
  Q_OBJECT
public:
  DriveParams(QWidget* parent, std::shared_ptr<TL::Engine> engine, std::shared_ptr<TL::Disk> disk);

  QLineEdit* startLineEdit() const { return startLineEdit_; }
  QLineEdit* endLineEdit() const { return endLineEdit_; }
  QDialogButtonBox* buttonBox() const { return buttonBox_; }
  QPushButton* okButton() const;
  const MediaParams& params() const { return params_; }
  // The entered range in bytes; none when a field names a sector past the 64-bit range.
  std::optional<std::pair<int64_t, int64_t>> enteredRange() const;

public slots:
  void accept() override;
  void on_buttonBox_clicked(QAbstractButton* button);
  void on_startLineEdit_textChanged(const QString& text);
  void on_endLineEdit_textChanged(const QString& text);

private:
  void showRange_(int64_t start, int64_t stop);
  void updateOkButton_();

  std::shared_ptr<TL::Engine> engine_;
  std::shared_ptr<TL::Disk> disk_;
  MediaParams params_;
  QLabel* startLabel_;
  QLabel* endLabel_;
  QLineEdit* startLineEdit_;
  QLineEdit* endLineEdit_;
  QDialogButtonBox* buttonBox_;
};
