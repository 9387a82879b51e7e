/*
 * Tests the notifier that turns the end of a scan or recovery, or a read failure, into a desktop
 * toast, an e-mail posted to the service, or both. The tests write settings into a folder of their
 * own, call the notifier directly and then look at both ends: toasts caught by a replaced factory
 * and requests logged by a local HTTP server. An e-mail's result arrives later as a signal, so a
 * test waits for it before reading the log. A clock handed to the notifier lets tests step over
 * the five-minute limit between e-mails of one title.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <nlohmann/json.hpp>

#include "backend/scan_store/fs_context.h"
#include "qt/prefs/prefs_dialog.h"
#include "qt/reporting/completion_notifications.h"
#include "qt/reporting/send_email.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LocalHttpServer;
using testing_support::TempDir;

// The toast factory outlives a test and its lambda holds this fixture, so TearDown must clear it
// before the object goes. The server is declared after the directory it works in and is therefore
// destroyed first.
class CompletionNotificationsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The application's names come before the first QSettings, because a default-constructed
    // QSettings takes its file from the organization and application names. settingsIn must
    // precede clear(), or the clear would not act on this test's own folder.
    shell_testing::app();
    QCoreApplication::setOrganizationName(QStringLiteral("Norvale Engineering, Inc."));
    QCoreApplication::setApplicationName(QStringLiteral("Tessaril"));
    shell_testing::settingsIn((dir / "config").string());
    QSettings().clear();
    serviceFactories().toast = [this](const QString& title, const QString& text) { toasts << title + ": " + text; };
    server = std::make_unique<LocalHttpServer>(dir / "server");
    server->reply("/api/send_email.php", 200, "ok\n");
  }
  void TearDown() override { serviceFactories().toast = nullptr; }

  // Writes all three settings each time, so a later call also undoes what a test removed or
  // overwrote in between. The address is stored as given, blanks included, which leaves the
  // trimming to the code under test.
  void configureEmail(const QString& to) {
    QSettings settings;
    settings.setValue(QStringLiteral("ServiceURL"), QString::fromStdString(server->base()));
    settings.setValue(QStringLiteral("NotificationEmailKey"), QStringLiteral("0123456789abcdef0123456789abcdef01234567"));
    settings.setValue(QStringLiteral("NotificationEmail"), to);
  }

  // Waits for the outcome of the e-mail the notifier just handed on.
  QString emailOutcome(CompletionNotifications& notifier) {
    // The optional keeps "no signal yet" apart from an empty message, which is how success is
    // reported. The connection is made only now, so call this right after the send, before the
    // event loop runs, or the signal could be missed.
    std::optional<QString> outcome;
    const auto connection = QObject::connect(&notifier, &CompletionNotifications::emailSent, &notifier,
                                             [&](const QString& message) { outcome = message; });
    shell_testing::waitUntil([&] { return outcome.has_value(); }, 20000);
    QObject::disconnect(connection);  // the next wait has an outcome of its own
    return outcome.value_or(QStringLiteral("<no answer>"));
  }

  TempDir dir;
  QStringList toasts;
  std::unique_ptr<LocalHttpServer> server;
};

// The window's message for the end goes into the toast and the e-mail: a failure is never
// reported without the reason the window gives.
TEST_F(CompletionNotificationsTest, ScanEndsGiveToastsAndOptionalEmails) {
  configureEmail(QStringLiteral("  ann@example.org "));
  QSettings().setValue(QStringLiteral("NotificationEventScanFinished"), true);
  struct Case {
    int status;
    const char* headline;
    const char* detail;
    const char* toast;
    const char* title;
    const char* bodyStart;
  };
  const char* const aborted = "The scan was aborted because the scan drive disconnected.";
  const char* const advice = "Check the drive cables and power and start the scan over.";
  const char* const lossy = "The Quick Scan completed, but 1 part(s) of the source could not be read.";
  const char* const lost = "FAT: folder \"/V/DOCS\" could not be read";
  const Case cases[] = {
      {-5, "", "", nullptr, nullptr, nullptr},   // cancelled: nothing at all
      {-21, "", "", nullptr, nullptr, nullptr},  // suspended by the person: nothing either
      {0, "", "", "Scan Completed: disk0", "Scan Completed for disk0", "Started: "},
      // A scan that could not read part of its source says so with its end, and what it lost.
      {0, lossy, lost,
       "Scan Completed: disk0: The Quick Scan completed, but 1 part(s) of the source could not be read.",
       "Scan Completed for disk0", lossy},
      {-1, "", "", "Scan Failed: disk0", "Scan Failed for disk0", "Status: -1 ("},
      {-30, aborted, advice, "Scan Failed: disk0: The scan was aborted because the scan drive disconnected.",
       "Scan Failed for disk0", "Status: -30 ("},
  };
  auto now = std::chrono::steady_clock::now();
  CompletionNotifications notifier([&now] { return now; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    toasts.clear();
    // Two cases share the title "Scan Completed for disk0" and two share "Scan Failed for disk0";
    // without five minutes between them the second of each pair would be held back as a repeat.
    now += std::chrono::minutes(5);
    const size_t before = server->requests().size();
    notifier.markStart();
    notifier.scanFinished(QStringLiteral("disk0"), c.status, QString::fromLatin1(c.headline),
                          QString::fromLatin1(c.detail));
    if (!c.toast) {
      EXPECT_TRUE(toasts.isEmpty());
      EXPECT_EQ(server->requests().size(), before);
      continue;
    }
    EXPECT_EQ(toasts, QStringList{QString::fromLatin1(c.toast)});
    EXPECT_EQ(emailOutcome(notifier), QString());  // "ok" with a line break is success
    EXPECT_TRUE(notifier.lastSubject().endsWith(QStringLiteral(" Tessaril: ") + QString::fromLatin1(c.title)));
    EXPECT_TRUE(notifier.lastBody().startsWith(QString::fromLatin1(c.bodyStart))) << notifier.lastBody().toStdString();
    // A completed scan's body opens with the headline, while a failed one's opens with its status
    // and has the headline after a blank line. For -30 the order is "Status: -30 (", the aborted
    // text, the advice and then "Started: ", with blank lines before the last three.
    if (*c.headline && c.status == 0) {
      EXPECT_TRUE(notifier.lastBody().startsWith(QStringLiteral("%1\n\n%2\n\nStarted: ")
                                                     .arg(QString::fromLatin1(c.headline), QString::fromLatin1(c.detail))))
          << notifier.lastBody().toStdString();
    } else if (*c.headline) {
      EXPECT_TRUE(notifier.lastBody().contains(QStringLiteral("\n\n%1\n\n%2\n\nStarted: ")
                                                   .arg(QString::fromLatin1(c.headline), QString::fromLatin1(c.detail))))
          << notifier.lastBody().toStdString();
    }
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), before + 1);
    // The server logs each request as JSON text. Its body is the form as sent, still
    // percent-encoded, hence %40 for the @ of the address.
    const std::string body = nlohmann::json::parse(requests.back())["body"];
    EXPECT_NE(body.find("to=ann%40example.org"), std::string::npos) << body;
    EXPECT_NE(body.find("key=0123456789abcdef"), std::string::npos);
  }
}

TEST_F(CompletionNotificationsTest, EmailNeedsAnAddressAndTheServiceAndIsThrottled) {
  auto now = std::chrono::steady_clock::now();
  CompletionNotifications notifier([&now] { return now; });
  // Blanks only: no address.
  configureEmail(QStringLiteral("   "));
  EXPECT_FALSE(notifier.sendEmail(QStringLiteral("Read Failure"), QStringLiteral("sector 1")));
  // An address but no service key: nothing can be sent.
  configureEmail(QStringLiteral("ann@example.org"));
  QSettings().remove(QStringLiteral("NotificationEmailKey"));
  EXPECT_FALSE(NV::SendEmail::configured());  // what the preferences check before offering a test
  EXPECT_FALSE(notifier.sendEmail(QStringLiteral("Read Failure"), QStringLiteral("sector 1")));
  EXPECT_TRUE(server->requests().empty());

  // Puts the key back. The two refused tries above used the same title at the same clock time, yet
  // this one goes out, so a refusal does not start the five-minute wait.
  configureEmail(QStringLiteral("ann@example.org"));
  EXPECT_TRUE(NV::SendEmail::configured());
  EXPECT_TRUE(notifier.sendEmail(QStringLiteral("Read Failure"), QStringLiteral("sector 1")));
  EXPECT_EQ(emailOutcome(notifier), QString());
  EXPECT_FALSE(notifier.sendEmail(QStringLiteral("Read Failure"), QStringLiteral("sector 2")));  // held back
  // Exactly five minutes is enough: the limit holds back only what comes sooner.
  now += std::chrono::minutes(5);
  // The line break after the fixture's "ok" is forgiven, but capitals are not. An answer that is
  // not success is passed on as the message, here "OK" itself.
  server->reply("/api/send_email.php", 200, "OK");
  EXPECT_TRUE(notifier.sendEmail(QStringLiteral("Read Failure"), QStringLiteral("sector 3")));
  EXPECT_EQ(emailOutcome(notifier), QStringLiteral("OK"));  // only "ok" is success
  EXPECT_EQ(server->requests().size(), 2u);
}

// The toast and the e-mail of a recovery's end carry the window's headline; the body holds
// the counts, the window's text, the failed items it lists and the times, in that order.
TEST_F(CompletionNotificationsTest, RecoveryEndsCarryTheWindowsHeadlineTextAndFailedItems) {
  configureEmail(QStringLiteral("ann@example.org"));
  QSettings().setValue(QStringLiteral("NotificationEventRecoverFinished"), true);
  auto now = std::chrono::steady_clock::now();
  CompletionNotifications notifier([&now] { return now; });
  struct Case {
    const char* headline;
    const char* detail;
    int failedItems;
    const char* toast;
  };
  // The toast takes the detail only up to the blank line: in the last case "The folder is gone."
  // reaches the e-mail but not the toast.
  const Case cases[] = {
      {"Recovery Complete", "", 0, "Recovery Complete: disk0"},
      {"Recovery Incomplete", "2 file(s) could not be recovered.", 2,
       "Recovery Incomplete: disk0\n2 file(s) could not be recovered."},
      {"Recovery Failed", "An error occurred while recovering files: x\n\nThe folder is gone.", 0,
       "Recovery Failed: disk0\nAn error occurred while recovering files: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headline);
    RecoverInfo info;
    info.files = 3;
    info.folders = 1;
    info.bytes = 1500;
    for (int i = 0; i < c.failedItems; ++i) info.failed.add("/out/f" + std::to_string(i), i == 0);
    const QString detail = QString::fromLatin1(c.detail);
    toasts.clear();
    now += std::chrono::minutes(5);
    notifier.recoveryFinished(QString::fromLatin1(c.headline), QStringLiteral("disk0"), detail, info);
    EXPECT_EQ(toasts, QStringList{QString::fromLatin1(c.toast)});
    EXPECT_EQ(emailOutcome(notifier), QString());
    EXPECT_TRUE(notifier.lastSubject().endsWith(QStringLiteral(" Tessaril: %1: disk0").arg(QString::fromLatin1(c.headline))))
        << notifier.lastSubject().toStdString();
    QString expected = QStringLiteral("Recovered 1.5 KB: 3 file(s), 1 folder(s)");
    // Empty parts leave no gap: with neither detail nor failed items, "Started: " must follow the
    // counts after a single blank line.
    if (!detail.isEmpty()) expected += QStringLiteral("\n\n") + detail;
    if (c.failedItems > 0) expected += QStringLiteral("\n\n/out/f0 (partly recovered)\n/out/f1 (not recovered)");
    EXPECT_TRUE(notifier.lastBody().startsWith(expected + QStringLiteral("\n\nStarted: ")))
        << notifier.lastBody().toStdString();
    EXPECT_TRUE(notifier.lastBody().contains(QStringLiteral("\nFinished: ")));
  }
}

TEST_F(CompletionNotificationsTest, AServiceThatIsGoneIsANetworkError) {
  configureEmail(QStringLiteral("ann@example.org"));
  QSettings().setValue(QStringLiteral("ServiceURL"), QStringLiteral("http://127.0.0.1:9"));
  CompletionNotifications notifier;
  ASSERT_TRUE(notifier.sendEmail(QStringLiteral("Read Failure"), QStringLiteral("sector 1")));
  EXPECT_TRUE(emailOutcome(notifier).startsWith(QStringLiteral("Network error: ")));
}

// The read-failure choice of the preferences (stored under the key the page writes) decides
// which of the drive-failure window's notices also go out as e-mail.
TEST_F(CompletionNotificationsTest, ReadFailureEmailsFollowThePreferencesChoice) {
  configureEmail(QStringLiteral("ann@example.org"));
  // Unset, like 0, mails a first failure, and 0 leaves out the later ones: {0, false, false} is
  // such a later failure. 1 mails both kinds, 2 does not even mail the first, and the unknown 7
  // acts like 2.
  const struct {
    QVariant mode;  // invalid: never set
    bool first;
    bool sent;
  } cases[] = {
      {QVariant(), true, true}, {0, true, true},  {0, false, false}, {1, true, true},
      {1, false, true},         {2, true, false}, {7, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.toString().toStdString() + (c.first ? " first" : " later"));
    if (c.mode.isValid())
      QSettings().setValue(QLatin1String(PrefsKeys::kReadFailure), c.mode);
    else
      QSettings().remove(QLatin1String(PrefsKeys::kReadFailure));
    // A new notifier for each case, since all of them use one title and a shared one would hold
    // back repeats sent within five minutes.
    CompletionNotifications notifier;
    toasts.clear();
    const size_t before = server->requests().size();
    notifier.readFailure(QStringLiteral("Read Failure"), QStringLiteral("disk0 near 4096"), c.first);
    EXPECT_TRUE(toasts.isEmpty());  // the window shows its own
    if (c.sent) {
      EXPECT_EQ(emailOutcome(notifier), QString());
      EXPECT_TRUE(notifier.lastSubject().endsWith(QStringLiteral(" Tessaril: Read Failure")));
      EXPECT_EQ(notifier.lastBody(), QStringLiteral("disk0 near 4096"));
    }
    EXPECT_EQ(server->requests().size(), before + (c.sent ? 1 : 0));
  }

  // "All Read Failures" is still throttled: one e-mail per title in five minutes.
  QSettings().setValue(QLatin1String(PrefsKeys::kReadFailure), 1);
  auto now = std::chrono::steady_clock::now();
  CompletionNotifications notifier([&now] { return now; });
  const size_t before = server->requests().size();
  notifier.readFailure(QStringLiteral("Read Failure"), QStringLiteral("near 1"), true);
  EXPECT_EQ(emailOutcome(notifier), QString());
  // "near 2" comes with the clock unmoved and is dropped without a signal, so nothing waits for it
  // here. "near 3" goes out because five minutes have passed since "near 1", the last one sent.
  notifier.readFailure(QStringLiteral("Read Failure"), QStringLiteral("near 2"), false);
  now += std::chrono::minutes(5);
  notifier.readFailure(QStringLiteral("Read Failure"), QStringLiteral("near 3"), false);
  EXPECT_EQ(emailOutcome(notifier), QString());
  EXPECT_EQ(server->requests().size(), before + 2);
  EXPECT_EQ(notifier.lastBody(), QStringLiteral("near 3"));
}

}  // namespace
