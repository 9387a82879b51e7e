#pragma once
// The drive-failure window: the read errors and slow reads the engine reports while it reads
// a drive, newest last, with a pause button for the deep scan that is reading. A pause this
// window asks for at a report tells the progress window why (ScanPause's reason).
//
// A failing drive can fail thousands of reads in a minute, so nothing here scales with the
// number of reports: the list is rebuilt at most once per 250 ms burst and holds at most
// 1000 rows, and a desktop notice (toast, and the e-mail hook) goes out for the first report
// of a drive and then at most once per drive per notice interval. The window itself is shown
// again with every report (the controller shows it after addEvent), so a person who closed it
// sees that the drive still fails; showing a window already open changes nothing.
#include <QHash>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"
#include "common/u8string.h"
#include "qt/shell/progress_display.h"
#include "qt/shell/window_ports.h"

class AppController;
class QLabel;
class QListWidget;
class QPushButton;

struct DriveFailureEvent {
  norvale::u8string path;  // the device path as reported
  QString name;            // what the list shows
  QString shortName;       // the drive's name alone, or the path when it has none
  bool unresolved = false; // name is only a copy of the path
  int64_t offset = 0;
  int32_t durationMs = -1;  // -1: the read failed
};

// One notice per drive per interval: admit() says whether a report of that drive at that
// time may give a notice, and remembers it when it may.
class NoticeThrottle {
public:
  explicit NoticeThrottle(int64_t intervalMs) : intervalMs_(intervalMs) {}
  bool admit(const QString& drive, int64_t nowMs);
  int64_t intervalMs() const { return intervalMs_; }

private:
  int64_t intervalMs_;
  QHash<QString, int64_t> last_;
};

class DriveFailure : public QWidget, public DriveFailureView {
  Q_OBJECT
public:
  static constexpr int kMaxEvents = 1000;
  static constexpr int64_t kNoticeIntervalMs = 5 * 60 * 1000;

  // The deep scan's pause control, the one the progress window follows; the engine's own
  // functions unless a test replaces them.
  using PauseControl = ScanPause;
  static PauseControl& pauseControl();
  // Milliseconds of a monotonic clock; replaceable by tests.
  static std::function<int64_t()>& clock();

  DriveFailure(QWidget* parent, AppController* controller);

  QWidget* widget() override { return this; }
  // Lists and counts the report, pauses the deep scan as the setting says, and gives a notice
  // when the throttle admits one.
  void addEvent(const QString& path, int64_t offset, unsigned durationMs) override;
  void addEvent(const norvale::u8string& path, int64_t offset, uint32_t durationMs) {
    addEvent(QString::fromStdString(path.bytes()), offset, durationMs);
  }

  QString eventText(const DriveFailureEvent& event) const;
  // What a pause at the report is said to follow: "a read error near offset 4,096 of NAME",
  // the drive by its short name (the progress window's line has room for little more).
  QString pauseReason(const DriveFailureEvent& event) const;
  const std::list<DriveFailureEvent>& events() const { return events_; }
  int eventCount() const { return eventCount_; }
  QListWidget* list() const { return list_; }
  QLabel* countLabel() const { return countLabel_; }
  QPushButton* clearButton() const { return clearButton_; }
  QPushButton* pauseButton() const { return pauseButton_; }
  QTimer& refreshTimer() { return refreshTimer_; }

signals:
  // A notice went out for a report (after its toast): whoever sends read-failure e-mails
  // listens here. first: the window's first report.
  void readFailureNotice(const QString& title, const QString& text, bool first);

public slots:
  void on_clearPushButton_clicked();
  void engineMediaListDidReload();
  void refresh();
  void on_pauseRecoveryPushButton_clicked();
  void updatePauseButton();

protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  void resolveDeviceName_(DriveFailureEvent& event) const;

  AppController* controller_;
  std::list<DriveFailureEvent> events_;
  int eventCount_ = 0;
  std::vector<std::shared_ptr<TL::Disk>> disks_;
  QTimer refreshTimer_;
  int pauseState_ = 0;
  QTimer pollTimer_;
  NoticeThrottle notices_{kNoticeIntervalMs};
  QPushButton* pauseButton_;
  QListWidget* list_;
  QLabel* countLabel_;
  QPushButton* clearButton_;
};
