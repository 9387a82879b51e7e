// The application's start, a quick scan of the FAT32 fixture image and its quit, on an X
// display of its own (Xvfb) and with the settings as they come, run with the network up and
// inside a network namespace that has only loopback, rounds alternating. A start that
// reached for the network would differ between the two: online it would wait on the
// service, offline it would fail at once. So that a request would have somewhere to go, the
// service address is set (and only it), to 192.0.2.1, an address reserved for documentation.
//
//   app_start_bench [ROUNDS]            ROUNDS of each (default 5); needs root, unshare, ip
//   app_start_bench --once FOLDER IMAGE one run in FOLDER; prints "seconds S status N"
//
// Printed: per round the two times, then min/median/max seconds of each condition and the
// ratio of the medians (offline / online). The exit status is 0 only when every run quit
// normally after a successful quick scan.
#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QMainWindow>
#include <QSettings>
#include <QTimer>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "backend/engine/engine.h"
#include "bench/bench_file.h"
#include "qt/promo/promo_services.h"
#include "qt/reporting/reporting_install.h"
#include "qt/shell/app_controller.h"
#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "qt/shell/engine_bridge.h"
#include "qt/shell/media_list.h"
#include "tests/qt/shell/x_display.h"

namespace fs = std::filesystem;

namespace {

// One start, quick scan and quit; returns the exit status for the parent.
int once(const fs::path& folder, const std::string& image) {
  const double begin = bench::seconds();
  shell_testing::XDisplay display;
  if (!display.useForQt()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    const fs::path place = folder / name;
    fs::create_directories(place);
    ::setenv(name, place.c_str(), 1);
  }
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString((folder / "config").string()));
  const fs::path license =
      folder / "XDG_DATA_HOME" / "Norvale Engineering, Inc." / "Tessaril" / "6.0.9" / "locale" / "en" / "license";
  fs::create_directories(license);
  std::ofstream(license / "eula.txt") << "Terms";
  {
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Norvale Engineering, Inc.", "Tessaril");
    settings.setValue("ServiceURL", QStringLiteral("https://192.0.2.1"));
  }

  // As the program's own entry sets it up, with every dialog answered yes.
  installUpdateAndPromotionServices();
  installReporting();
  setModalHook([](QDialog&) { return int(QDialog::Accepted); });
  auto& hooks = AppController::hooks();
  hooks.isAnotherInstanceRunning = [] { return false; };
  hooks.adjustEngineParams = [](TL::EngineParams& params) { params.devices = false; };
  int scanStatus = 1;
  hooks.windowOpened = [&](AppController& app) {
    if (!app.engine()->AddFileToScan(norvale::u8string(image.c_str()))) {
      QTimer::singleShot(0, &app, &QCoreApplication::quit);
      return;
    }
    QObject::connect(app.callbacks(), &QEngineCallbacks::engineMediaScanDidFinish, &app, [&app, &scanStatus](int status) {
      scanStatus = status;
      app.mainWindow()->findChild<QAction*>(QStringLiteral("quitAction"))->trigger();
    });
    app.engine()->beginReloadMedia();
    auto* poll = new QTimer(&app);
    const double deadline = bench::seconds() + 120;
    QObject::connect(poll, &QTimer::timeout, [&app, poll, &image, deadline] {
      if (bench::seconds() > deadline) {  // the image never showed up: a failed run, not a hang
        poll->stop();
        QCoreApplication::quit();
        return;
      }
      if (app.engine()->state() != TL::kEngineIdle) return;
      for (const auto& item : app.mediaList()->items()) {
        if (item->filePathText() == QString::fromStdString(image)) {
          poll->stop();
          app.engine()->beginQuickScan(*item->disk());
          return;
        }
      }
    });
    poll->start(10);
  };
  int result = -1;
  {
    int argc = 1;
    char name[] = "tessaril";
    char* argv[] = {name, nullptr};
    AppController controller(argc, argv);
    result = controller.run();
  }
  std::printf("seconds %.3f status %d\n", bench::seconds() - begin, result == 0 ? scanStatus : 100 + result);
  std::fflush(stdout);
  return result == 0 && scanStatus == 0 ? 0 : 1;
}

bool unpack(const fs::path& source, const fs::path& target) {
  gzFile in = gzopen(source.c_str(), "rb");
  if (!in) return false;
  std::ofstream out(target, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  int n;
  while ((n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) out.write(buffer.data(), n);
  gzclose(in);
  return n == 0 && out.good();
}

// Runs one child and reads its seconds; negative when it failed.
double runChild(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = ::pclose(pipe);
  const size_t at = text.rfind("seconds ");
  if (status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "run failed (%d):\n%s\n", status, text.c_str());
    return -1;
  }
  return std::atof(text.c_str() + at + 8);
}

void summary(const char* name, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-8s min %.3f s  median %.3f s  max %.3f s  (%zu runs)\n", name, times.front(),
              times[times.size() / 2], times.back(), times.size());
}

}  // namespace

int main(int argc, char** argv) {
  // The media and the engine's threads are left to the process's end.
  if (argc == 4 && std::string(argv[1]) == "--once") ::_exit(once(argv[2], argv[3]));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (::geteuid() != 0 || std::system("command -v unshare >/dev/null && command -v ip >/dev/null") != 0) {
    std::fprintf(stderr, "app_start_bench needs root, unshare and ip (a network namespace per run)\n");
    return 1;
  }
  const char* fixtures = std::getenv("TESSARIL_FIXTURES");
  const fs::path source = fs::path(fixtures ? fixtures : TESSARIL_SOURCE_DIR "/tests/data") / "images" / "fat32.img.gz";
  const char* tmp = std::getenv("TMPDIR");
  const fs::path scratch = fs::path(tmp && *tmp ? tmp : "/tmp") / ("app_start_bench." + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const fs::path image = scratch / "fat32.img";
  if (!unpack(source, image)) {
    std::fprintf(stderr, "cannot unpack %s\n", source.c_str());
    fs::remove_all(scratch);
    return 1;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> online, offline;
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    // Alternating which goes first spreads the machine's changing load over both.
    for (int step = 0; step < 2 && !failed; ++step) {
      const bool isolated = (round + step) % 2 == 1;
      const fs::path folder = scratch / ("run-" + std::to_string(round) + (isolated ? "-offline" : "-online"));
      const std::string run = "'" + self + "' --once '" + folder.string() + "' '" + image.string() + "' 2>&1";
      const double seconds =
          runChild(isolated ? "unshare -n sh -c \"ip link set lo up && exec " + run + "\" 2>&1" : run);
      if (seconds < 0) failed = true;
      (isolated ? offline : online).push_back(seconds);
      std::printf("round %d %-7s %.3f s\n", round, isolated ? "offline" : "online", seconds);
      fs::remove_all(folder);
    }
  }
  fs::remove_all(scratch);
  if (failed) return 1;
  summary("online", online);
  summary("offline", offline);
  std::sort(online.begin(), online.end());
  std::sort(offline.begin(), offline.end());
  std::printf("offline/online median ratio %.3f\n", offline[offline.size() / 2] / online[online.size() / 2]);
  return 0;
}
