#pragma once
// The secure erase window: overwrites the checked drives, each with a repeated byte pattern
// typed as text or with a random stream, one worker per drive, each with an activity row
// that shows its progress and outcome. The drives holding the system, the workspace or the
// home folder are never listed; every drive is unmounted and locked before its first write
// (TL::erase_drive), and the pattern and random choice are remembered ("SecureErasePattern",
// "SecureEraseRandom"). While a run is under way the inputs are disabled, Cancel stops every
// drive at its next write, and the window can't be closed.
#include <QDialog>
#include <QThreadPool>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/media/disks.h"

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// One drive of a run: its name as the list gives it, a bar and the percent, bytes and sector
// texts. A name wider than the row is shortened in its middle (its end names the device),
// the whole name in the tooltip.
class EraseDriveActivity : public QWidget {
  Q_OBJECT
public:
  EraseDriveActivity(const QString& title, QWidget* parent);
  QLabel* titleLabel() const { return titleLabel_; }

  void setProgress(uint64_t blocksDone, uint64_t blocksTotal, uint32_t blockSize);
  void setComplete(const QString& text);
  void setCanceled(const QString& text);
  void setError(const QString& text);

  QLabel* percentLabel() const { return percentLabel_; }
  QProgressBar* progressBar() const { return progressBar_; }

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  void setOutcome_(const QString& text);

  QString title_;
  QLabel* titleLabel_;
  QProgressBar* progressBar_;
  QLabel* percentLabel_;
  QLabel* bytesLabel_;
  QLabel* lbaLabel_;
};

class EraseDrive : public QDialog {
  Q_OBJECT
public:
  // 0 complete, 1 canceled, 2 failed to open, 3 failed to write, 4 refused (a protected
  // drive), 5 the drive could not be unmounted.
  enum ProgressStatus { kComplete = 0, kCanceled = 1, kOpenFailed = 2, kWriteFailed = 3, kRefused = 4, kBusy = 5, kInUse = 6 };
  Q_ENUM(ProgressStatus)

  explicit EraseDrive(QWidget* parent);
  // Stops and waits for the workers of a run still going (the window is only closed idle,
  // but the program may end under it).
  ~EraseDrive() override;

  bool isRunning() const;
  QListWidget* mediaListWidget() const { return mediaListWidget_; }
  QLineEdit* patternLineEdit() const { return patternLineEdit_; }
  QCheckBox* randomCheckBox() const { return randomCheckBox_; }
  QPushButton* eraseButton() const { return eraseButton_; }
  // "Cancel" until a run has ended, "Close" after it: it stops a run, and closes the window.
  QPushButton* cancelButton() const;
  QScrollArea* scrollArea() const { return scrollArea_; }
  // The activity row of drive index of the current run; null when there is none.
  EraseDriveActivity* activity(int index) const;

signals:
  void progress(int index, quint64 blocksDone, quint64 blocksTotal, quint32 blockSize);
  void progressFinished(int index, int status, int errnoValue);

public slots:
  void reject() override;
  void on_mediaListWidget_itemChanged(QListWidgetItem* item);
  void on_buttonBox_accepted();
  void on_buttonBox_rejected();
  void on_progress(int index, quint64 blocksDone, quint64 blocksTotal, quint32 blockSize);
  void on_progressFinished(int index, int status, int errnoValue);
  void on_patternLineEdit_textEdited(const QString& text);
  void on_randomCheckBox_clicked();

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void loadDisks_();
  void updateControls_();
  void setInputsEnabled_(bool enabled);
  std::vector<NV::Disk> checkedDisks_() const;
  void eraseOne_(int index, NV::Disk disk);

  std::vector<std::string> protectedFolders_;
  std::vector<NV::Disk> disks_;
  std::string patternBytes_;
  bool random_ = false;
  std::vector<bool> running_;
  QListWidget* mediaListWidget_;
  QLineEdit* patternLineEdit_;
  QCheckBox* randomCheckBox_;
  QScrollArea* scrollArea_;
  QVBoxLayout* rowsLayout_ = nullptr;
  QDialogButtonBox* buttonBox_;
  QPushButton* eraseButton_;
  // The workers of this window: waited for when it goes away.
  QThreadPool pool_;
};
