#pragma once
// The preferences window: a list of three pages on the left (General, Notifications, Scan
// Engine) and the chosen page on the right. Every change is stored at once in the front end's
// settings; there is no OK or Apply button. The controller makes the window once and shows it
// again on later requests.
//
// Nothing here sends anything by itself: the General page only switches the update check and
// the usage information, both off until the person turns them on; the Notifications page keeps
// the address and events that the notifications service reads, and asks that service for a
// test e-mail.
#include <QDialog>
#include <QString>
#include <functional>

class AppController;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTimer;
class ScanEngine;

// The settings keys of these pages (front-end settings, default scope) and their defaults.
namespace PrefsKeys {
inline constexpr const char* kWindowGeometry = "PrefsWindowGeometry";
inline constexpr const char* kCheckForUpdates = "AutomaticallyCheckForUpdates";
inline constexpr const char* kSubmitAnalytics = "SubmitAnalytics";
inline constexpr const char* kNotificationEmail = "NotificationEmail";
inline constexpr const char* kReadFailure = "NotificationEventReadFailure";
inline constexpr const char* kScanFinished = "NotificationEventScanFinished";
inline constexpr const char* kRecoverFinished = "NotificationEventRecoverFinished";
inline constexpr const char* kUseIPAddress = "NotificationUseIPAddress";
// Whatever sends something over the network stays off until the person turns it on.
inline constexpr bool kCheckForUpdatesDefault = false;
inline constexpr bool kSubmitAnalyticsDefault = false;
}  // namespace PrefsKeys

// What sends the Notifications page's test e-mail: the application's notifications service,
// which takes the address and the subject option from the settings. emailSent comes once per
// sendEmail, with an empty text on success or the reason it failed.
class TestEmailSender : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  virtual void sendEmail(const QString& title, const QString& body) = 0;
  // Why no e-mail can leave from here (no e-mail service is set up), which the page shows in
  // place of offering the test; empty when one can.
  virtual QString unavailableText() const { return {}; }
signals:
  void emailSent(const QString& errorMessage);
};

// The maker of the page's sender, installed by the notifications service; without one the
// "Send Test Email" button stays disabled and says the service is not part of this build.
using TestEmailSenderFactory = std::function<TestEmailSender*(QObject* parent)>;
void setTestEmailSenderFactory(TestEmailSenderFactory factory);

class PrefsGeneral : public QWidget {
  Q_OBJECT
public:
  explicit PrefsGeneral(QWidget* parent);

private:
  QCheckBox* updates_ = nullptr;
  QCheckBox* analytics_ = nullptr;
};

class PrefsNotifications : public QWidget {
  Q_OBJECT
public:
  explicit PrefsNotifications(QWidget* parent);

public slots:
  void on_emailLineEdit_textChanged(const QString& text);
  void on_readFailureComboBox_currentIndexChanged(int index);
  void on_scanFinishedCheckBox_clicked(bool checked);
  void on_recoverFinishedCheckBox_clicked(bool checked);
  void on_useIPAddressCheckBox_clicked(bool checked);
  void on_sendTestEmailPushButton_clicked();
  void onEmailSent(const QString& errorMessage);
  void clearStatusTimeout();

private:
  void updateTestButton();

  QLineEdit* email_ = nullptr;
  QComboBox* readFailure_ = nullptr;
  QCheckBox* scanFinished_ = nullptr;
  QCheckBox* recoverFinished_ = nullptr;
  QCheckBox* useIPAddress_ = nullptr;
  QPushButton* sendTest_ = nullptr;
  QLabel* status_ = nullptr;
  TestEmailSender* sender_ = nullptr;
  QTimer* clearStatus_ = nullptr;
};

class PrefsDialog : public QDialog {
  Q_OBJECT
public:
  PrefsDialog(QWidget* parent, AppController* controller);

public slots:
  void on_listWidget_currentRowChanged(int row);

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  QListWidget* list_ = nullptr;
  QStackedWidget* pages_ = nullptr;
};

// Installs the preferences window and the custom file-module window as the controller's.
void installPrefsWindows();
