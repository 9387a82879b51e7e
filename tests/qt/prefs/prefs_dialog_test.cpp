// The preferences window as a person meets it: every General and Notifications setting saved
// as it is changed, shown again by a new window, and applied (the usage-information switch
// reaches the analytics client at once); the test e-mail's three states. Screenshots of the
// pages land beside the tests.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <filesystem>

#include "qt/prefs/prefs_dialog.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/test_support.h"

namespace {

class RecordingAnalytics : public AnalyticsClient {
public:
  void sendEvent(const QString&, const QJsonObject&, bool) override {}
  bool enabled() const override { return enabled_; }
  // Returns the state before the call, not the new one. Each call is counted, even one that
  // changes nothing, so a repeated or needless call shows up in the count.
  bool setEnabled(bool enabled) override {
    const bool was = enabled_;
    enabled_ = enabled;
    ++switches;
    return was;
  }
  bool enabled_ = false;
  int switches = 0;
};

class FakeSender : public TestEmailSender {
public:
  using TestEmailSender::TestEmailSender;
  // Only records the message and does not emit emailSent, so the page stays at "Sending..." until
  // the test emits the signal itself.
  void sendEmail(const QString& title, const QString& body) override {
    sent << title + ": " + body;
  }
  QString unavailableText() const override { return unavailable; }
  QStringList sent;
  QString unavailable;  // set: no e-mail service here
};

class PrefsDialogTest : public testing::Test {
protected:
  // The display has to be set up before the application object, because Qt picks its platform when
  // that object is constructed. Being static, the display outlives every test here. The two names
  // tell a default-constructed QSettings where to store its values.
  static void SetUpTestSuite() {
    static shell_testing::XDisplay display;
    display.useForQt();
    shell_testing::app();
    QCoreApplication::setOrganizationName("Norvale Engineering, Inc.");
    QCoreApplication::setApplicationName("Tessaril");
  }
  void SetUp() override {
    shell_testing::settingsIn(dir.str());
    QSettings().clear();
    setAppAnalyticsClient(&analytics);
  }
  // Runs after the test body. The factories capture that body's local variables by reference, and
  // the analytics object is about to be destroyed with the fixture, so neither may stay
  // registered.
  void TearDown() override {
    setAppAnalyticsClient(nullptr);
    setTestEmailSenderFactory(nullptr);
  }
  // Finds a widget by object name and class, so both are part of what these tests rely on: a
  // widget renamed in the dialog is reported here under the name that was looked for.
  template <class T>
  static T* child(QWidget* window, const char* name) {
    T* found = window->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // The short wait runs the event loop, which lets the newly chosen page be laid out and painted
  // before it is grabbed.
  static void showPage(PrefsDialog& dialog, int row, const char* screenshot) {
    dialog.findChild<QListWidget*>("listWidget")->setCurrentRow(row);
    QTest::qWait(50);
    dialog.grab().save(screenshot);
  }

  testing_support::TempDir dir;
  RecordingAnalytics analytics;
};

TEST_F(PrefsDialogTest, EverySettingIsSavedShownAgainAndApplied) {
  auto dialog = std::make_unique<PrefsDialog>(nullptr, nullptr);
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
  EXPECT_EQ(dialog->windowTitle(), "Preferences");
  auto* list = child<QListWidget>(dialog.get(), "listWidget");
  // Asserted rather than expected: with fewer rows, item(2) below would be null.
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->item(2)->text(), "Scan Engine");
  EXPECT_FALSE(list->item(0)->icon().isNull());

  // Nothing that sends is on before the person turns it on.
  const char* boxes[] = {"updatesCheckBox", "analyticsCheckBox", "scanFinishedCheckBox", "recoverFinishedCheckBox",
                         "useIPAddressCheckBox"};
  for (const char* name : boxes) EXPECT_FALSE(child<QCheckBox>(dialog.get(), name)->isChecked()) << name;
  EXPECT_TRUE(child<QLineEdit>(dialog.get(), "emailLineEdit")->text().isEmpty());
  EXPECT_EQ(child<QComboBox>(dialog.get(), "readFailureComboBox")->currentText(), "First Read Failure");
  EXPECT_FALSE(child<QPushButton>(dialog.get(), "sendTestEmailPushButton")->isEnabled());
  showPage(*dialog, 0, "prefs_general.png");

  // Each change, made as a person makes it, is stored at once.
  const struct {
    const char* widget;
    const char* key;
    // Doubles as the input: the text to type or the combo box index to choose. For a check box it
    // is only the expected result, since one click turns it from off to on.
    QVariant stored;
  } cases[] = {
      {"updatesCheckBox", "AutomaticallyCheckForUpdates", true},
      {"analyticsCheckBox", "SubmitAnalytics", true},
      {"emailLineEdit", "NotificationEmail", "me@example.org"},
      {"readFailureComboBox", "NotificationEventReadFailure", 2},
      {"scanFinishedCheckBox", "NotificationEventScanFinished", true},
      {"recoverFinishedCheckBox", "NotificationEventRecoverFinished", true},
      {"useIPAddressCheckBox", "NotificationUseIPAddress", true},
  };
  for (const auto& c : cases) {
    QWidget* w = child<QWidget>(dialog.get(), c.widget);
    // Brings up the page that holds the widget, so the events go to something visible: row 0 if
    // its direct parent is PrefsGeneral, otherwise row 1.
    list->setCurrentRow(w->parentWidget() == dialog->findChild<QWidget*>("PrefsGeneral") ? 0 : 1);
    // The click lands 6 pixels from the left edge, on the box itself. The centre of a wide check
    // box can lie beyond its label, where a click toggles nothing.
    if (auto* box = qobject_cast<QCheckBox*>(w))
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    else if (auto* edit = qobject_cast<QLineEdit*>(w))
      QTest::keyClicks(edit, c.stored.toString());
    else
      qobject_cast<QComboBox*>(w)->setCurrentIndex(c.stored.toInt());
    // Read while the dialog is still open, so a setting saved only on closing would fail here.
    EXPECT_EQ(QSettings().value(c.key), c.stored) << c.widget;
  }
  // Typing stores every intermediate text; the usage switch reached the client at once.
  EXPECT_EQ(analytics.switches, 1);
  EXPECT_TRUE(analytics.enabled_);
  // Switched off again, so the second window has to show a stored false among stored trues.
  QTest::mouseClick(child<QCheckBox>(dialog.get(), "analyticsCheckBox"), Qt::LeftButton, {}, QPoint(6, 8));
  EXPECT_FALSE(analytics.enabled_);
  EXPECT_FALSE(QSettings().value("SubmitAnalytics").toBool());
  showPage(*dialog, 1, "prefs_notifications.png");
  dialog->close();
  EXPECT_TRUE(QSettings().contains("PrefsWindowGeometry"));

  // A new window shows what was stored.
  PrefsDialog again(nullptr, nullptr);
  // This window is never shown: construction alone has to fill the widgets from the settings.
  EXPECT_TRUE(child<QCheckBox>(&again, "updatesCheckBox")->isChecked());
  EXPECT_FALSE(child<QCheckBox>(&again, "analyticsCheckBox")->isChecked());
  EXPECT_EQ(child<QLineEdit>(&again, "emailLineEdit")->text(), "me@example.org");
  EXPECT_EQ(child<QComboBox>(&again, "readFailureComboBox")->currentIndex(), 2);
  for (const char* name : {"scanFinishedCheckBox", "recoverFinishedCheckBox", "useIPAddressCheckBox"})
    EXPECT_TRUE(child<QCheckBox>(&again, name)->isChecked()) << name;
  // Without the notifications service the test button stays off, even with an address.
  EXPECT_FALSE(child<QPushButton>(&again, "sendTestEmailPushButton")->isEnabled());
}

TEST_F(PrefsDialogTest, TheTestEmailReportsSuccessAndFailure) {
  FakeSender* sender = nullptr;
  // The lambda also hands the new sender to the test, which must emit from the very object the
  // page listens to.
  setTestEmailSenderFactory([&sender](QObject* parent) { return sender = new FakeSender(parent); });
  PrefsNotifications page(nullptr);
  page.show();
  auto* button = child<QPushButton>(&page, "sendTestEmailPushButton");
  auto* status = child<QLabel>(&page, "testEmailStatusLabel");
  auto* email = child<QLineEdit>(&page, "emailLineEdit");
  EXPECT_FALSE(button->isEnabled());
  QTest::keyClicks(email, "a@b.c");
  EXPECT_TRUE(button->isEnabled());

  const struct {
    const char* error;
    const char* shown;
    const char* style;
  } cases[] = {{"", "Sent!", ""}, {"The mail server refused the message", "The mail server refused the message", "color: red;"}};
  for (const auto& c : cases) {
    QTest::mouseClick(button, Qt::LeftButton);
    // The button stays off while a send is under way, so a second click cannot start another.
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(status->text(), "Sending...");
    // One string carries the outcome: empty means sent, and other text is shown unchanged in red.
    emit sender->emailSent(c.error);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(status->text(), c.shown);
    EXPECT_EQ(status->styleSheet(), c.style);
  }
  // Both messages are in one list, so the page used the same sender for both.
  EXPECT_EQ(sender->sent, QStringList({"Test Email: This is a test.", "Test Email: This is a test."}));
  page.grab().save("prefs_notifications_failed_mail.png");
  // Called directly instead of waiting. The style must go with the text, or the red could carry
  // over to a later message.
  page.clearStatusTimeout();
  EXPECT_TRUE(status->text().isEmpty());
  EXPECT_TRUE(status->styleSheet().isEmpty());
  email->clear();
  EXPECT_FALSE(button->isEnabled());
  // An absent key and a stored empty text both pass here.
  EXPECT_EQ(QSettings().value("NotificationEmail").toString(), "");
}

// Where no e-mail service is set up (the preferences have no place to set one), the test is
// not offered: the button stays off, whatever the address, and the page says why.
TEST_F(PrefsDialogTest, WithoutAnEmailServiceTheTestIsNotOffered) {
  const QString why = QStringLiteral("No e-mail service is set up in this installation, so no e-mail can be sent.");
  for (const bool service : {true, false}) {
    SCOPED_TRACE(service);
    // The first round stored its address. Left in place, it would be loaded by the second page,
    // and typing would add to it.
    QSettings().clear();
    setTestEmailSenderFactory([&](QObject* parent) {
      auto* sender = new FakeSender(parent);
      if (!service) sender->unavailable = why;
      return sender;
    });
    // Built inside the loop, after the factory for this round is installed.
    PrefsNotifications page(nullptr);
    page.show();
    auto* button = child<QPushButton>(&page, "sendTestEmailPushButton");
    auto* status = child<QLabel>(&page, "testEmailStatusLabel");
    QTest::keyClicks(child<QLineEdit>(&page, "emailLineEdit"), "a@b.c");
    EXPECT_EQ(button->isEnabled(), service);
    EXPECT_EQ(status->text(), service ? QString() : why);
    EXPECT_EQ(button->toolTip(), service ? QString() : why);
    if (!service) page.grab().save("prefs_notifications_no_service.png");
  }
}

}  // namespace
