#pragma once
// The allocation-block layouts (block size and offset of block 0) that the engine derived for
// the scan of the selected found file, up to eight, with the one in use checked. Choosing a
// row hands its index to the engine at once. Made once by the application controller and
// kept; it follows the selected found file. When there is nothing to choose (no file
// selected, or a scan of a file system without such layouts, which only HFS and HFS+ have)
// a line above the empty rows says why.
#include <QDialog>
#include <array>
#include <cstdint>
#include <memory>

#include "backend/engine/engine.h"
#include "qt/shell/window_ports.h"

class QLabel;
class QLineEdit;
class QRadioButton;

class AllocationBlockDialog : public QDialog, public AllocationBlockView {
  Q_OBJECT
public:
  static constexpr int kRows = 8;

  AllocationBlockDialog(QWidget* parent, std::shared_ptr<TL::Engine> engine);

  QWidget* widget() override { return this; }
  void setNode(int64_t keyref) override;
  void clear() override;

  QRadioButton* radio(int row) const { return radios_[size_t(row)]; }
  QLineEdit* sizeEdit(int row) const { return sizeEdits_[size_t(row)]; }
  QLineEdit* offsetEdit(int row) const { return offsetEdits_[size_t(row)]; }
  // The line that says why no layout is offered; hidden while there are layouts.
  QLabel* noteLabel() const { return note_; }

public slots:
  void radioClicked();

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  std::shared_ptr<TL::Engine> engine_;
  int64_t keyref_ = -1;
  std::array<QRadioButton*, kRows> radios_{};
  std::array<QLineEdit*, kRows> sizeEdits_{};
  std::array<QLineEdit*, kRows> offsetEdits_{};
  QLabel* note_ = nullptr;
};
