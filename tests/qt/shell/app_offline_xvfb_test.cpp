// With the settings as they come, the application reaches for no network: a start, a quick
// scan of a FAT32 image and a quit on an X display, inside a network namespace that has
// only loopback, every connect() of the process and its children traced. The services that
// can talk to the network (update check, promotions, crash reporter, notifications) are
// installed as the program's entry installs them. The service
// address points at a local server, so anything that would be sent would land there; the
// server must see nothing, and no TCP or UDP socket but its own may exist. A control step
// after the run (analytics switched on, one event) shows that the trace and the server do
// see a real request.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialog>
#include <QMainWindow>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QWindow>
#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>

#include "backend/engine/engine.h"
#include "backend/media/media.h"
#include "common/online/http_client.h"
#include "qt/promo/promo_services.h"
#include "qt/reporting/reporting_install.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "qt/shell/plain_main_window.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/fixtures.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LocalHttpServer;
using testing_support::TempDir;

constexpr const char* kChildVariable = "TESSARIL_OFFLINE_RUN";

// The part that runs inside the namespace, under the tracer. Writes "ports" (the app's
// server, the control server) into the folder for the outer part.
void runInside(const fs::path& dir) {
  ASSERT_EQ(::geteuid(), 0u);
  const fs::path image = testing_support::gunzipFixture("images/fat32.img.gz", dir, "fat32.img");
  REQUIRE_FIXTURE(!image.empty(), "images/fat32.img.gz");
  const std::string before = testing_support::sha256OfFile(image);
  LocalHttpServer server(dir / "server");
  shell_testing::XDisplay x;
  ASSERT_TRUE(x.useForQt()) << "Xvfb did not start";
  testing_support::ScopedEnv env{{"XDG_DATA_HOME", (dir / "data").string().c_str()},
                                 {"XDG_STATE_HOME", (dir / "state").string().c_str()}};
  shell_testing::settingsIn((dir / "config").string());
  const fs::path license = dir / "data" / "Norvale Engineering, Inc." / "Tessaril" / "6.0.9" / "locale" / "en" / "license";
  fs::create_directories(license);
  testing_support::writeFile(license / "eula.txt", "Terms");
  {
    // Only the address is set, so a request would have somewhere to go; sharing is as it comes.
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Norvale Engineering, Inc.", "Tessaril");
    settings.setValue("ServiceURL", QString::fromStdString(server.base()));
  }

  installUpdateAndPromotionServices();
  installReporting();
  setModalHook([](QDialog&) { return int(QDialog::Accepted); });
  auto& hooks = AppController::hooks();
  hooks = AppController::Hooks();
  hooks.isAnotherInstanceRunning = [] { return false; };
  hooks.adjustEngineParams = [](TL::EngineParams& params) { params.devices = false; };
  int scanStatus = 1;
  bool sharing = true;
  hooks.windowOpened = [&](AppController& app) {
    sharing = app.analytics()->enabled();
    ASSERT_TRUE(app.engine()->AddFileToScan(norvale::u8string(image.string().c_str())));
    QObject::connect(app.callbacks(), &QEngineCallbacks::engineMediaScanDidFinish, &app, [&app, &scanStatus](int status) {
      scanStatus = status;
      auto* window = app.mainWindow();
      window->screen()->grabWindow(window->winId()).save(QStringLiteral("app_offline_scan.png"));
      window->findChild<QAction*>(QStringLiteral("quitAction"))->trigger();
    });
    app.engine()->beginReloadMedia();
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&app, poll, &image] {
      if (app.engine()->state() != TL::kEngineIdle) return;
      for (const auto& item : app.mediaList()->items()) {
        if (item->filePathText() == QString::fromStdString(image.string())) {
          poll->stop();
          app.engine()->beginQuickScan(*item->disk());
          return;
        }
      }
      if (poll->property("ticks").toInt() > 600) {
        poll->stop();
        app.mainWindow()->findChild<QAction*>(QStringLiteral("quitAction"))->trigger();
      }
      poll->setProperty("ticks", poll->property("ticks").toInt() + 1);
    });
    poll->start(100);
  };
  EXPECT_EQ(shell_testing::runApplicationToItsEnd(), 0);
  EXPECT_EQ(scanStatus, 0);
  EXPECT_FALSE(sharing) << "usage sharing must be off until the person turns it on";
  EXPECT_EQ(testing_support::sha256OfFile(image), before);
  EXPECT_TRUE(server.requests().empty()) << server.requests().front();

  // No socket of the namespace but the server's listening one.
  std::string sockets;
  testing_support::runCommand("ss -tanuH", &sockets);
  std::istringstream lines(sockets);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    EXPECT_NE(line.find(":" + std::to_string(server.port())), std::string::npos) << line;
    EXPECT_NE(line.find("LISTEN"), std::string::npos) << line;
  }

  // The control: sharing on, one event, to a second server.
  NV::net::http::restart();
  LocalHttpServer control(dir / "control");
  {
    ServiceAnalyticsClient analytics(true, NV::net::ServiceEndpoint::parse(control.base()));
    analytics.sendEvent(QStringLiteral("search"), {}, true);
    for (int i = 0; i < 2000 && NV::net::http::running() > 0; ++i) ::usleep(10'000);
  }
  EXPECT_FALSE(control.requests().empty());
  testing_support::writeFile(dir / "ports", std::to_string(server.port()) + " " + std::to_string(control.port()));

  std::vector<Media*> media;
  {
    MediaRecordList& list = media_list();
    std::lock_guard<std::mutex> guard(list.mutex);
    media = list.media;
  }
  for (Media* m : media) media_free(&m);
}

TEST(AppOffline, DefaultSettingsMakeNoConnection) {
  if (const char* inside = std::getenv(kChildVariable)) return runInside(inside);

  if (::geteuid() != 0) GTEST_SKIP() << "the application starts as root only";
  for (const char* tool : {"Xvfb", "unshare", "strace", "ip", "ss", "python3", "openssl"})
    if (!testing_support::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDir dir;
  const fs::path trace = dir / "connect.trace";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // A new network namespace has only a loopback device, and that one down.
  const std::string command =
      "unshare -n sh -c 'ip link set lo up && exec strace -f --seccomp-bpf -qq -e trace=connect -o \"" +
      trace.string() + "\" env ASAN_OPTIONS=detect_leaks=0 " + kChildVariable + "=\"" + dir.str() + "\" \"" + self +
      "\" --gtest_filter=AppOffline.DefaultSettingsMakeNoConnection' 2>&1";
  std::string output;
  const int status = testing_support::runCommand(command, &output);
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;

  int appPort = 0, controlPort = 0;
  std::ifstream(dir / "ports") >> appPort >> controlPort;
  ASSERT_GT(controlPort, 0) << output;
  // Every connect() to an IP address went to the control server, after the run.
  const std::string text = testing_support::readFile(trace);
  const std::regex inet("connect\\([0-9]+, \\{sa_family=AF_INET6?, sin6?_port=htons\\(([0-9]+)\\)");
  int controlConnects = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), inet); it != std::sregex_iterator(); ++it) {
    const int port = std::stoi((*it)[1]);
    EXPECT_EQ(port, controlPort) << it->str();
    controlConnects += port == controlPort;
  }
  EXPECT_GE(controlConnects, 1) << "the trace saw no connection at all:\n" << text.substr(0, 4000);
}

}  // namespace
