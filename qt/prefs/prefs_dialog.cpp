/*
 * Builds the preferences window, in which a list on the left selects one of three stacked pages.
 * The two pages defined here have no OK or Apply step: their constructors load the values from
 * QSettings, and the change signals write each edit straight back. The notifications page can also
 * send a test email through a sender made by a replaceable factory, which has to be set before the
 * page is built. The sender answers by signal, and a timer later removes the result.
 * installPrefsWindows registers the functions that create this dialog and the Typesmith window.
 */
#include "qt/prefs/prefs_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "qt/dialogs/typesmith.h"
#include "qt/prefs/scan_engine_page.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/window_ports.h"

namespace {

// A static inside a function is constructed on first use, so the factory can be set even while
// other global objects are still being initialized.
TestEmailSenderFactory& senderFactory() {
  static TestEmailSenderFactory factory;
  return factory;
}

// A sunken dividing line. The parent owns it, so the caller only has to place it in a layout.
QFrame* line(QWidget* parent, const char* name, QFrame::Shape shape) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QLatin1String(name));
  frame->setFrameShape(shape);
  frame->setFrameShadow(QFrame::Sunken);
  return frame;
}

}  // namespace

// The factory is read only while a notifications page is being built; a page that already exists
// keeps the sender it has.
void setTestEmailSenderFactory(TestEmailSenderFactory factory) { senderFactory() = std::move(factory); }

// ---- General ----

PrefsGeneral::PrefsGeneral(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("PrefsGeneral"));
  auto* layout = new QVBoxLayout(this);
  updates_ = new QCheckBox(tr("Automatically check for updates"), this);
  updates_->setObjectName(QStringLiteral("updatesCheckBox"));
  analytics_ = new QCheckBox(tr("Share usage information with Norvale"), this);
  analytics_->setObjectName(QStringLiteral("analyticsCheckBox"));
  layout->addWidget(updates_);
  layout->addWidget(analytics_);
  layout->addStretch();

  QSettings settings;
  updates_->setChecked(settings.value(PrefsKeys::kCheckForUpdates, PrefsKeys::kCheckForUpdatesDefault).toBool());
  analytics_->setChecked(settings.value(PrefsKeys::kSubmitAnalytics, PrefsKeys::kSubmitAnalyticsDefault).toBool());
  // Connected after the setChecked calls above, so loading a default does not write it to the
  // settings as if the user had chosen it.
  connect(updates_, &QCheckBox::stateChanged, this,
          [](int state) { QSettings().setValue(PrefsKeys::kCheckForUpdates, state == Qt::Checked); });
  connect(analytics_, &QCheckBox::stateChanged, this, [](int state) {
    QSettings settings;
    settings.setValue(PrefsKeys::kSubmitAnalytics, state == Qt::Checked);
    // Switches the running client at once. The value is read back with the same key and default
    // that the constructor uses, so the client follows what the settings now hold. Without a
    // client the choice is only stored.
    if (AnalyticsClient* client = appAnalyticsClient())
      client->setEnabled(settings.value(PrefsKeys::kSubmitAnalytics, PrefsKeys::kSubmitAnalyticsDefault).toBool());
  });
}

// ---- Notifications ----

PrefsNotifications::PrefsNotifications(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("PrefsNotifications"));
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName(QStringLiteral("verticalLayout"));

  auto* addressRow = new QHBoxLayout;
  addressRow->setObjectName(QStringLiteral("horizontalLayout"));
  auto* label = new QLabel(tr("Send an email to:"), this);
  label->setObjectName(QStringLiteral("label"));
  email_ = new QLineEdit(this);
  email_->setObjectName(QStringLiteral("emailLineEdit"));
  email_->setMinimumWidth(250);
  email_->setPlaceholderText(tr("name@example.com"));
  addressRow->addWidget(label);
  addressRow->addWidget(email_);
  layout->addLayout(addressRow);

  auto* note = new QLabel(this);
  note->setObjectName(QStringLiteral("label_3"));
  note->setTextFormat(Qt::RichText);
  note->setWordWrap(true);
  note->setText(tr("<i>To get a text message, address the phone number at the carrier's mail gateway, "
                   "for example 5551234567@sms.example-carrier.com.</i>"));
  layout->addWidget(note);
  layout->addWidget(line(this, "line", QFrame::HLine));

  auto* events = new QLabel(tr("For the following events:"), this);
  events->setObjectName(QStringLiteral("label_2"));
  layout->addWidget(events);
  auto* eventBox = new QVBoxLayout;
  eventBox->setObjectName(QStringLiteral("verticalLayout_2"));
  eventBox->setContentsMargins(18, 0, 0, 0);
  readFailure_ = new QComboBox(this);
  readFailure_->setObjectName(QStringLiteral("readFailureComboBox"));
  // The position in this list is the value that is stored: 0 for the first failure, 1 for all, 2
  // for none. Reordering the entries would change the meaning of settings already saved.
  readFailure_->addItems({tr("First Read Failure"), tr("All Read Failures"), tr("Ignore Read Failures")});
  scanFinished_ = new QCheckBox(tr("Scan Finished"), this);
  scanFinished_->setObjectName(QStringLiteral("scanFinishedCheckBox"));
  recoverFinished_ = new QCheckBox(tr("Recover Finished"), this);
  recoverFinished_->setObjectName(QStringLiteral("recoverFinishedCheckBox"));
  eventBox->addWidget(readFailure_);
  eventBox->addWidget(scanFinished_);
  eventBox->addWidget(recoverFinished_);
  layout->addLayout(eventBox);
  layout->addWidget(line(this, "line_2", QFrame::HLine));

  useIPAddress_ = new QCheckBox(tr("Use local IP address in subject instead of machine name"), this);
  useIPAddress_->setObjectName(QStringLiteral("useIPAddressCheckBox"));
  layout->addWidget(useIPAddress_);

  auto* testRow = new QHBoxLayout;
  testRow->setObjectName(QStringLiteral("horizontalLayout_2"));
  sendTest_ = new QPushButton(tr("Send Test Email"), this);
  sendTest_->setObjectName(QStringLiteral("sendTestEmailPushButton"));
  sendTest_->setEnabled(false);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("testEmailStatusLabel"));
  status_->setWordWrap(true);
  testRow->addWidget(sendTest_);
  testRow->addWidget(status_);
  testRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  layout->addLayout(testRow);
  layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

  clearStatus_ = new QTimer(this);
  clearStatus_->setSingleShot(true);
  connect(clearStatus_, &QTimer::timeout, this, &PrefsNotifications::clearStatusTimeout);
  // The factory may be unset or may return null. The page then has no sender: its settings can
  // still be edited, but the test button stays disabled.
  if (senderFactory()) {
    sender_ = senderFactory()(this);
    if (sender_) connect(sender_, &TestEmailSender::emailSent, this, &PrefsNotifications::onEmailSent);
  }
  // Set here because updateTestButton has no reason text to show when there is no sender, and so
  // leaves the tooltip alone.
  if (!sender_) sendTest_->setToolTip(windowUnavailableText());

  QSettings settings;
  email_->setText(settings.value(PrefsKeys::kNotificationEmail, QString()).toString());
  const int mode = settings.value(PrefsKeys::kReadFailure, 0).toInt();
  // A stored value outside the list falls back to the first entry: 2 selects the third one, while
  // 3 or -1 gives 0.
  readFailure_->setCurrentIndex(mode >= 0 && mode < readFailure_->count() ? mode : 0);
  scanFinished_->setChecked(settings.value(PrefsKeys::kScanFinished, false).toBool());
  recoverFinished_->setChecked(settings.value(PrefsKeys::kRecoverFinished, false).toBool());
  useIPAddress_->setChecked(settings.value(PrefsKeys::kUseIPAddress, false).toBool());
  // Needed once by hand, because textChanged is not connected yet when the address is loaded
  // above.
  updateTestButton();

  // Connected after the values are in place, so that building the page stores nothing.
  connect(email_, &QLineEdit::textChanged, this, &PrefsNotifications::on_emailLineEdit_textChanged);
  connect(readFailure_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          &PrefsNotifications::on_readFailureComboBox_currentIndexChanged);
  // clicked is emitted for user actions but not for setChecked, so a change made by code would not
  // be stored through these connections.
  connect(scanFinished_, &QCheckBox::clicked, this, &PrefsNotifications::on_scanFinishedCheckBox_clicked);
  connect(recoverFinished_, &QCheckBox::clicked, this, &PrefsNotifications::on_recoverFinishedCheckBox_clicked);
  connect(useIPAddress_, &QCheckBox::clicked, this, &PrefsNotifications::on_useIPAddressCheckBox_clicked);
  connect(sendTest_, &QPushButton::clicked, this, &PrefsNotifications::on_sendTestEmailPushButton_clicked);
}

void PrefsNotifications::updateTestButton() {
  // Without an e-mail service the test is not offered: the page says why instead.
  const QString why = sender_ ? sender_->unavailableText() : QString();
  // The button needs a sender, no reason against sending, and an address. The address is only
  // tested for being non-empty, not for its form.
  sendTest_->setEnabled(sender_ && why.isEmpty() && !email_->text().isEmpty());
  // With no reason to show, the label is left alone, so that editing the address does not wipe a
  // result still on display.
  if (!why.isEmpty()) {
    sendTest_->setToolTip(why);
    status_->setText(why);
  }
}

void PrefsNotifications::on_emailLineEdit_textChanged(const QString& text) {
  // Runs on each change of the text, so a half-typed address is stored too; closing the window
  // needs no further save.
  QSettings().setValue(PrefsKeys::kNotificationEmail, text);
  updateTestButton();
}

void PrefsNotifications::on_readFailureComboBox_currentIndexChanged(int index) {
  QSettings().setValue(PrefsKeys::kReadFailure, index);
}

void PrefsNotifications::on_scanFinishedCheckBox_clicked(bool checked) {
  QSettings().setValue(PrefsKeys::kScanFinished, checked);
}

void PrefsNotifications::on_recoverFinishedCheckBox_clicked(bool checked) {
  QSettings().setValue(PrefsKeys::kRecoverFinished, checked);
}

void PrefsNotifications::on_useIPAddressCheckBox_clicked(bool checked) {
  QSettings().setValue(PrefsKeys::kUseIPAddress, checked);
}

void PrefsNotifications::on_sendTestEmailPushButton_clicked() {
  if (!sender_) return;
  // Blocks a second click while the answer is pending; onEmailSent brings the button back.
  sendTest_->setEnabled(false);
  // Removes the red left by an earlier failure, which would otherwise colour the progress text.
  status_->setStyleSheet(QString());
  status_->setText(tr("Sending..."));
  // An earlier result may still have its timer running. After a failure 10 seconds ago, for
  // instance, it would clear "Sending..." 5 seconds from now.
  clearStatus_->stop();
  // Called last, so that a sender that answers within this call has its result shown over the
  // progress text.
  sender_->sendEmail(tr("Test Email"), tr("This is a test."));
}

// An empty message means success. A failure stays for 15 seconds instead of 5, which leaves time
// to read it.
void PrefsNotifications::onEmailSent(const QString& errorMessage) {
  // Works out the button's state afresh instead of just enabling it, since the address may have
  // been emptied meanwhile. It runs before the result is shown because it may write to the same
  // label.
  updateTestButton();
  if (errorMessage.isEmpty()) {
    status_->setText(tr("Sent!"));
    clearStatus_->start(5000);
  } else {
    status_->setStyleSheet(QStringLiteral("color: red;"));
    status_->setText(errorMessage);
    clearStatus_->start(15000);
  }
}

void PrefsNotifications::clearStatusTimeout() {
  // Drops the failure colour together with the text, so that the next message starts out plain.
  status_->setStyleSheet(QString());
  status_->clear();
}

// ---- The dialog ----

PrefsDialog::PrefsDialog(QWidget* parent, AppController* controller) : QDialog(parent) {
  setObjectName(QStringLiteral("PrefsDialog"));
  setWindowTitle(tr("Preferences"));
  resize(676, 373);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  // Comes after resize, so a saved geometry replaces the default size. On a first run the stored
  // value is empty, restoreGeometry changes nothing, and 676 by 373 remains.
  restoreGeometry(QSettings().value(PrefsKeys::kWindowGeometry).toByteArray());

  auto* layout = new QHBoxLayout(this);
  layout->setObjectName(QStringLiteral("horizontalLayout"));
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("listWidget"));
  list_->setMinimumSize(180, 0);
  // Equal minimum and maximum widths fix the list at 180 pixels. The height gets Qt's largest
  // widget size, which means no limit.
  list_->setMaximumSize(180, 16777215);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setIconSize(QSize(32, 32));
  list_->setMovement(QListView::Static);
  list_->setFlow(QListView::TopToBottom);
  list_->setViewMode(QListView::ListMode);
  list_->setUniformItemSizes(true);
  list_->setAttribute(Qt::WA_MacShowFocusRect, false);
  layout->addWidget(list_);
  layout->addWidget(line(this, "line", QFrame::VLine));
  pages_ = new QStackedWidget(this);
  pages_->setObjectName(QStringLiteral("stackedWidget"));
  layout->addWidget(pages_);

  // Registers the compiled-in icons. This has to happen before the loop below creates them, and it
  // is needed when the resources are linked from a static library.
  Q_INIT_RESOURCE(prefs);
  // One entry per page, holding its list text, icon and widget. The pages get pages_ as parent,
  // which therefore deletes them. A further page needs only another entry here.
  const struct {
    QString text;
    const char* icon;
    QWidget* page;
  } rows[] = {
      {tr("General"), ":/prefsGeneral.png", new PrefsGeneral(pages_)},
      {tr("Notifications"), ":/prefsNotifications.png", new PrefsNotifications(pages_)},
      {tr("Scan Engine"), ":/prefsScanEngine.png", new ScanEngine(pages_, controller)},
  };
  // List item and page are added in the same pass, so both have the same position; the row handler
  // relies on that.
  for (const auto& row : rows) {
    list_->addItem(new QListWidgetItem(QIcon(QLatin1String(row.icon)), row.text));
    pages_->addWidget(row.page);
  }
  // Connected before the first row is selected, so the initial page is chosen through the same
  // slot as later ones.
  connect(list_, &QListWidget::currentRowChanged, this, &PrefsDialog::on_listWidget_currentRowChanged);
  list_->setCurrentRow(0);
}

// Uses the list row directly as page index, so neither the list nor the stack may be sorted or
// extended alone.
void PrefsDialog::on_listWidget_currentRowChanged(int row) { pages_->setCurrentIndex(row); }

void PrefsDialog::closeEvent(QCloseEvent* event) {
  // Saved while the window still has its final size and position; the constructor restores it the
  // next time.
  QSettings().setValue(PrefsKeys::kWindowGeometry, saveGeometry());
  QDialog::closeEvent(event);
}

// Has to run before anything opens these windows through the ports. Each call creates a new window
// without a parent, so no parent widget will delete it.
void installPrefsWindows() {
  WindowPorts& ports = windowPorts();
  // The dialog itself uses the controller only to pass it on to the scan engine page.
  ports.preferences = [](AppController& controller) -> QWidget* { return new PrefsDialog(nullptr, &controller); };
  ports.typesmith = [](std::shared_ptr<TL::Engine> engine) -> QWidget* { return new Typesmith(nullptr, engine); };
}
