// The guided window tells how a recovery ended in the same words wherever it tells it. The
// source is the FAT32 fixture served through FUSE with slow reads (the project's faulty_fuse)
// and its server dies, midway through the recovery or before it starts: the message box, the
// desktop notification (sent to a notification server on a session bus of the test's own) and
// the e-mail (handed to a local e-mail service) all say "Recovery Incomplete" or "Recovery
// Failed", never "Recovery Complete", and the box gives the system's reason for the error.
// Run on an X display of the test's own, with the box photographed into the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "qt/dialogs/destination_folder.h"
#include "qt/guided/results_page.h"
#include "qt/models/node_tree_model.h"
#include "qt/reporting/completion_notifications.h"
#include "qt/reporting/desktop_notifier.h"
#include "tests/backend/engine/engine_test_support.h"
#include "tests/qt/guided/guided_test_support.h"
#include "tests/qt/reporting/private_bus.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace guided_testing;
using reporting_testing::Listener;
using reporting_testing::PrivateBus;
using testing_support::LocalHttpServer;
using testing_support::TempDir;

// The image served read-only as "disk.img" of a FUSE mount, every read slowed down; the
// server can be killed, which leaves every later read failing.
class SlowSource {
public:
  SlowSource(const fs::path& image, const fs::path& mount) : mount_(mount) {
    fs::create_directories(mount);
    const QString range = QStringLiteral("0:%1:%2").arg(fs::file_size(image)).arg(kReadMs);
    server_.start(QStringLiteral(FAULTY_FUSE), {QString::fromStdString(image.string()), QString::fromStdString(mount.string()),
                                                QStringLiteral("--slow"), range});
    server_.waitForStarted(10000);
    ready_ = shell_testing::waitUntil([&] { return fs::exists(file()); }, 10000);
  }
  ~SlowSource() {
    dies();
    testing_support::runCommand("fusermount3 -u -z '" + mount_.string() + "' 2>/dev/null");
  }
  // The server is killed: the mount stays, and every read of it fails from now on.
  void dies() {
    if (server_.state() == QProcess::NotRunning) return;
    server_.kill();
    server_.waitForFinished(10000);
  }
  bool ready() const { return ready_; }
  fs::path file() const { return mount_ / "disk.img"; }

  static constexpr int kReadMs = 40;

private:
  fs::path mount_;
  QProcess server_;
  bool ready_ = false;
};

struct Ending {
  QString box;       // the message box's text
  QString headline;  // its first line
  UnderTheMessage under;  // the progress page under it
  QString toastSummary, toastBody;
  QString emailSubject, emailBody;
};

enum class Gone { kMidway, kBeforeTheRecovery };

// Scans the served image in the guided window, marks every found file, and recovers them
// while the source goes away as `when` says. What the person is told comes back.
Ending recoverWhileTheSourceGoes(Gone when, const char* screenshot) {
  Ending ending;
  TempDir dir;
  shell_testing::XDisplay display;
  EXPECT_TRUE(display.useForQt()) << "Xvfb did not start";
  shell_testing::settingsIn((dir / "config").string());
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir.path(), "fat32.img");
  if (image.empty()) {
    ADD_FAILURE() << "images/fat32.img.gz is missing";
    return ending;
  }
  const std::string imageBefore = testing_support::sha256OfFile(image);
  SlowSource source(image, dir / "fuse");
  EXPECT_TRUE(source.ready());
  if (!source.ready()) return ending;

  // The desktop: a notification server on a bus of the test's own, as the desktop user's.
  char busFolder[] = "/tmp/endings-bus-XXXXXX";
  EXPECT_NE(::mkdtemp(busFolder), nullptr);
  Ending* out = &ending;
  {
    PrivateBus bus(busFolder);
    EXPECT_TRUE(bus.running());
    Listener listener;
    EXPECT_TRUE(bus.serve(&listener));
    DesktopNotifier desktop({bus.address(), QString(), ::geteuid()});
    LocalHttpServer mail(dir / "mail");
    mail.reply("/api/send_email.php", 200, "ok\n");

    int argc = 1;
    char name[] = "tessaril";
    char* argv[] = {name, nullptr};
    auto app = std::make_unique<AppController>(argc, argv);
    nameApplication(*app);
    serviceFactories().toast = [&desktop](const QString& title, const QString& text) { desktop.notify(title, text); };
    serviceFactories().completionNotifier = [] { return std::make_unique<CompletionNotifications>(); };
    QSettings settings;
    settings.setValue(QStringLiteral("ServiceURL"), QString::fromStdString(mail.base()));
    settings.setValue(QStringLiteral("NotificationEmailKey"), QStringLiteral("0123456789abcdef0123456789abcdef01234567"));
    settings.setValue(QStringLiteral("NotificationEmail"), QStringLiteral("ann@example.org"));
    settings.setValue(QStringLiteral("NotificationEventRecoverFinished"), true);
    QuietAnalytics analytics;
    setAppAnalyticsClient(&analytics);
    std::string error;
    const std::shared_ptr<TL::Engine> engine = attachEngine(*app, dir.path(), &error);
    EXPECT_TRUE(engine) << error;
    installGuidedWindow();
    AssistedMainWindow* window = engine ? openGuidedWindow(*app) : nullptr;
    const fs::path destination = dir / "recovered";
    fs::create_directories(destination);
    bool ended = false;
    setModalHook([&](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        if (box->text().startsWith(QStringLiteral("Recovery "))) {
          out->box = box->text();
          out->under = underTheMessage(window);
          ended = true;
          box->show();
          for (QAbstractButton* button : box->buttons())
            if (box->buttonRole(button) == QMessageBox::ActionRole) button->click();  // "Show Details..."
          QTest::qWait(50);
          box->grab().save(QString::fromLatin1(screenshot));
        }
        return int(box->standardButtons() & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok);
      }
      return int(QDialog::Rejected);
    });
    [&] {
      ASSERT_TRUE(window);
      ASSERT_TRUE(onPage(window, AssistedMainWindow::kWelcome, 60000));
      app->addFileToScan(QString::fromStdString(source.file().string()));
      ASSERT_TRUE(shell_testing::waitUntil([&] { return !app->mediaList()->items().empty(); }, 60000));
      ASSERT_TRUE(idle(engine));
      ASSERT_NO_FATAL_FAILURE(toScanPageWith(window, QStringLiteral("disk.img")));
      ASSERT_NO_FATAL_FAILURE(scanToResults(window, engine));

      // Every file found is marked.
      ASSERT_NO_FATAL_FAILURE(markTopRow(window, engine, [](uint64_t marked) { return marked > 1; }));

      DestinationFolder::setChooser([&](const QString&, const QString&) { return QString::fromStdString(destination.string()); });
      const size_t toastsBefore = listener.received.size();
      if (when == Gone::kBeforeTheRecovery) source.dies();
      QTest::mouseClick(window->nextButton(), Qt::LeftButton);
      if (when == Gone::kMidway) {
        // The source goes once the first recovered file is being written.
        ASSERT_TRUE(shell_testing::waitUntil(
            [&] {
              std::error_code none;
              for (const auto& entry : fs::recursive_directory_iterator(destination, none))
                if (entry.is_regular_file()) return true;
              return ended;
            },
            120000));
        source.dies();
      }
      ASSERT_TRUE(shell_testing::waitUntil([&] { return ended; }, 120000));
      ASSERT_TRUE(idle(engine));
      out->headline = out->box.section(QLatin1Char('\n'), 0, 0);

      ASSERT_TRUE(shell_testing::waitUntil([&] { return listener.received.size() > toastsBefore; }, 20000));
      out->toastSummary = listener.received.back().summary;
      out->toastBody = listener.received.back().body;
      auto* notifier = dynamic_cast<CompletionNotifications*>(&window->notifications());
      ASSERT_NE(notifier, nullptr);
      out->emailSubject = notifier->lastSubject();
      out->emailBody = notifier->lastBody();
      ASSERT_TRUE(shell_testing::waitUntil(
          [&] {
            for (const std::string& request : mail.requests())
              if (request.find("send_email") != std::string::npos) return true;
            return false;
          },
          20000));
    }();
    setModalHook(nullptr);
    DestinationFolder::setChooser(nullptr);
    serviceFactories().toast = nullptr;
    serviceFactories().completionNotifier = nullptr;
    app.reset();
    setAppAnalyticsClient(nullptr);
  }
  fs::remove_all(busFolder);
  EXPECT_EQ(testing_support::sha256OfFile(image), imageBefore);
  return ending;
}

bool canServeThroughFuse(std::string* why) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0 || !testing_support::haveProgram("fusermount3"))
    *why = "needs root, /dev/fuse and fusermount3";
  else if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
    *why = "no dbus-daemon";
  return why->empty();
}

// What every report of the end says alike: the box's headline titles the notification and
// the e-mail, which also carry the box's reason.
void expectTheSameEverywhere(const Ending& ending, const QStringList& headlines) {
  SCOPED_TRACE(ending.box.toStdString());
  EXPECT_TRUE(headlines.contains(ending.headline)) << ending.headline.toStdString();
  EXPECT_FALSE(ending.box.contains(QStringLiteral("Recovery Complete")));
  EXPECT_EQ(ending.toastSummary, ending.headline);
  EXPECT_TRUE(ending.toastBody.startsWith(QStringLiteral("disk.img\n"))) << ending.toastBody.toStdString();
  EXPECT_TRUE(ending.emailSubject.endsWith(QStringLiteral(" Tessaril: %1: disk.img").arg(ending.headline)))
      << ending.emailSubject.toStdString();
  // The box's reason, the paragraph after its count, is in the e-mail too (without the box's
  // pointer to its own details).
  QString reason = ending.box.section(QStringLiteral("\n\n"), 2, 2);
  reason.remove(QStringLiteral(" Show Details lists them."));
  EXPECT_FALSE(reason.isEmpty());
  EXPECT_TRUE(ending.emailBody.contains(reason)) << ending.emailBody.toStdString();
  EXPECT_TRUE(ending.toastBody.contains(reason.section(QStringLiteral("\n\n"), 0, 0))) << ending.toastBody.toStdString();
  // The error is told by the system's reason for it, not as a general one.
  EXPECT_FALSE(ending.box.contains(QStringLiteral("General error")));
  EXPECT_TRUE(ending.box.contains(QStringLiteral("An error occurred while recovering files: ") +
                                  QString::fromLocal8Bit(std::strerror(ENOTCONN))));
}

TEST(GuidedEndings, ASourceThatGoesAwayMidwayIsAnIncompleteRecoveryInTheBoxTheNotificationAndTheEmail) {
  std::string why;
  if (!canServeThroughFuse(&why)) GTEST_SKIP() << why;
  const Ending ending = recoverWhileTheSourceGoes(Gone::kMidway, "guided_recovery_source_gone_midway.png");
  expectTheSameEverywhere(ending, {QStringLiteral("Recovery Incomplete"), QStringLiteral("Recovery Failed")});
  // Under the box the bar shows how much was done: some files but not all, or none.
  expectEnded(ending.under, ending.headline, false);
  if (ending.headline == QStringLiteral("Recovery Incomplete")) {
    EXPECT_GT(ending.under.barFraction, 0.0);
    EXPECT_LT(ending.under.barFraction, 1.0);
  } else {
    EXPECT_EQ(ending.under.barFraction, 0.0);
  }
}

TEST(GuidedEndings, ASourceGoneBeforeTheRecoveryIsAFailedRecoveryInTheBoxTheNotificationAndTheEmail) {
  std::string why;
  if (!canServeThroughFuse(&why)) GTEST_SKIP() << why;
  const Ending ending = recoverWhileTheSourceGoes(Gone::kBeforeTheRecovery, "guided_recovery_source_gone.png");
  expectTheSameEverywhere(ending, {QStringLiteral("Recovery Failed")});
  expectEnded(ending.under, QStringLiteral("Recovery Failed"), false);
  EXPECT_EQ(ending.under.barFraction, 0.0);
  EXPECT_TRUE(ending.box.contains(QStringLiteral("Tessaril has recovered 0 file(s).")));
}

}  // namespace
