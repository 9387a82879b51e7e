#pragma once
// The sector numbering window: writes into every sector of the chosen drive or partition
// that sector's number as decimal text, so that reading it later (in the hex viewer) shows
// where each piece came from; useful for finding the order of the drives of a multi-drive
// device. A partition is written through its own device, so its numbers count from its
// start and nothing outside it is touched. The drive or partition is unmounted and locked
// first (TL::number_sectors); the drives of the system, the workspace and the home folder
// are never offered, nor their partitions. One run at a time; Cancel stops it before its
// next unit and the window can't be closed while it runs.
#include <QDialog>
#include <QThreadPool>
#include <atomic>
#include <string>
#include <vector>

#include "backend/media/disks.h"

class QComboBox;
class QDialogButtonBox;
class QProgressBar;
class QPushButton;

class NumberBlocks : public QDialog {
  Q_OBJECT
public:
  // 0 success, 1 canceled, 2 failed to open, 3 failed to write, 4 refused (a protected
  // drive), 5 the drive could not be unmounted.
  enum ProgressStatus { kSuccess = 0, kCanceled = 1, kOpenFailed = 2, kWriteFailed = 3, kRefused = 4, kBusy = 5, kInUse = 6 };
  Q_ENUM(ProgressStatus)

  explicit NumberBlocks(QWidget* parent);
  ~NumberBlocks() override;

  bool isRunning() const { return running_; }
  QComboBox* mediaComboBox() const { return mediaComboBox_; }
  QPushButton* writeButton() const { return writeButton_; }
  QProgressBar* progressBar() const { return progressBar_; }

signals:
  void progress(double fraction);
  void progressFinished(int status, int errnoValue);

public slots:
  void reject() override;
  void on_mediaComboBox_currentIndexChanged(int index);
  void on_buttonBox_accepted();
  void on_buttonBox_rejected();
  void on_progress(double fraction);
  void on_progressFinished(int status, int errnoValue);

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void loadDisks_();
  void writeSectorNumbers_(NV::Disk disk);

  std::vector<std::string> protectedFolders_;
  std::vector<NV::Disk> entries_;
  bool running_ = false;
  std::atomic<bool> cancelRequested_{false};
  QComboBox* mediaComboBox_;
  QProgressBar* progressBar_;
  QDialogButtonBox* buttonBox_;
  QPushButton* writeButton_;
  QThreadPool pool_;
};
