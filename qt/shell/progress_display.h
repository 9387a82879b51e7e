#pragma once
// Progress of a running engine command. The engine does not push progress: ProgressManager
// polls its snapshot every 100 ms while an operation runs, drives a summary and a detail bar
// with their labels (the summary bar shows the current phase's progress when the command runs
// in phases, as its text counts it), measures the elapsed time and shows a spinner beside the
// status text when the summary has stood still for more than ten seconds. While a deep scan
// is held paused, the status says so and why, a Resume Scan button stands beside it, and the
// elapsed time stands still. ProgressDialog is the window-modal dialog around one manager,
// with Cancel and End Early.
#include <QDialog>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "backend/engine/engine.h"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

Q_DECLARE_METATYPE(TL::ProgressInfo)

// The deep scan's pause as the windows see it: the engine's pause state and requests (the
// engine's own functions unless a test replaces them), and why the scan was paused, told by
// whoever asked for the pause (the drive-failure window: "a read error near offset N of
// DRIVE"); empty for a pause a person asked for. Used on the GUI thread only.
struct ScanPause {
  std::function<int()> state;
  std::function<void()> request;
  std::function<void()> resume;
  QString reason;
  static ScanPause& control();
};

// fraction < 0: a busy bar (minimum = maximum = 0); otherwise maximum = twice the bar's width
// in pixels and value = maximum x fraction, so the bar moves in half-pixel steps.
void setProgressBarFraction(QProgressBar* bar, double fraction);

class ProgressManager : public QObject {
  Q_OBJECT
public:
  explicit ProgressManager(std::shared_ptr<TL::Engine> engine, QObject* parent = nullptr);
  ~ProgressManager() override;

  // Any of them may be null.
  void setSummaryWidgets(QProgressBar* summaryBar, QLabel* statusLabel, QHBoxLayout* summaryLayout,
                         QProgressBar* detailBar, QLabel* detailLabel);
  // Replaces the clocks: monotonic seconds (the elapsed time) and wall-clock seconds (the
  // stall detection).
  void setClocks(std::function<double()> monotonic, std::function<int64_t()> wall);

  void start();
  void stop();
  bool isRunning() const { return pollTimer_ != nullptr; }
  // "0:SS", "M:SS" or "H:MM:SS" of the seconds since start, rounded, the time a deep scan
  // was held paused left out.
  QString elapsedText() const;
  // The stall spinner while it shows, else null.
  QWidget* spinner() const { return spinner_; }
  // The Resume Scan button while the scan is paused, else null.
  QPushButton* resumeButton() const { return resumeButton_; }

public slots:
  void update();

signals:
  void progressUpdate(const TL::ProgressInfo& info);

private:
  std::shared_ptr<TL::Engine> engine_;
  QTimer* pollTimer_ = nullptr;
  // Shows or takes away what a paused scan shows; true while paused.
  bool followPause_();

  TL::ProgressInfo info_;
  double startTime_ = 0;
  double pausedSeconds_ = 0;  // paused time of earlier pauses
  double pausedSince_ = -1;   // start of the pause in progress, -1 when none
  QPushButton* resumeButton_ = nullptr;
  double lastFraction_ = 0;
  int64_t lastChange_ = 0;
  QProgressBar* summaryBar_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QHBoxLayout* summaryLayout_ = nullptr;
  QWidget* spinner_ = nullptr;
  QProgressBar* detailBar_ = nullptr;
  QLabel* detailLabel_ = nullptr;
  std::function<double()> monotonic_;
  std::function<int64_t()> wall_;
};

class ProgressDialog : public QDialog {
  Q_OBJECT
public:
  ProgressDialog(QWidget* parent, std::shared_ptr<TL::Engine> engine);

  void setTitle(const QString& title);
  // Window-modal, then polling.
  void open() override;
  // Stops polling, closes, and resets the bars and labels.
  void stopAndClose();
  ProgressManager& manager() { return manager_; }
  // The engine took End Early since the dialog opened.
  bool endedEarly() const { return endedEarly_; }

public slots:
  void on_cancelButton_clicked();
  void on_endEarlyButton_clicked();
  void progressUpdate(const TL::ProgressInfo& info);

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

private:
  std::shared_ptr<TL::Engine> engine_;
  ProgressManager manager_;
  QLabel* titleLabel_;
  QLabel* statusLabel_;
  QHBoxLayout* summaryLayout_;
  QProgressBar* summaryProgressBar_;
  QLabel* detailStatusLabel_;
  QProgressBar* detailProgressBar_;
  QLabel* elapsedTimeLabel_;
  QPushButton* endEarlyButton_;
  QPushButton* cancelButton_;
  bool endedEarly_ = false;
};
