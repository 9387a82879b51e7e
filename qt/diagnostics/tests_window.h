#pragma once
// TestsUI: the developer's window that exercises what is hard to reach otherwise: Qt's about
// box, a fatal Qt message, a forced crash, the previewer, desktop notifications, the
// translation console, and injected read errors and slow reads in the file layer.
//
// It is for developers only: the port opens it only when the environment variable
// TESSARIL_DEVELOPER is set (to anything but "0") or the setting "DeveloperTools" is true,
// so that Ctrl+T in a normal start does nothing.
#include <QWidget>

class QSpinBox;

class TestsUI : public QWidget {
  Q_OBJECT
public:
  explicit TestsUI(QWidget* parent = nullptr);

  static bool developerToolsEnabled();

private slots:
  void on_aboutQtPushButton_clicked();
  void on_testQFatalPushButton_clicked();
  void on_forceCrashPushButton_clicked();
  void on_testPreviewPushButton_clicked();
  void on_testNotificationsPushButton_clicked();
  void on_testLocalePushButton_clicked();
  void on_readErrorsSetPushButton_clicked();
  void on_slowReadsSetPushButton_clicked();

private:
  QSpinBox* readErrorsNumberSpinBox_;
  QSpinBox* slowReadsNumberSpinBox_;
  QSpinBox* slowReadsDelayMsSpinBox_;
};

// Fills the ports of the log viewer and the tests window.
void installDiagnosticWindows();
