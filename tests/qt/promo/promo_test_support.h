#pragma once
// What the promotion and web-view tests share: one QApplication on an X display of the
// test's own (Xvfb; offscreen when it is missing), a recording analytics client, and a fake
// desktop browser: "xdg-open" and "runuser" scripts early in PATH that write their
// arguments to a file instead of starting anything.
#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "qt/shell/app_services.h"
#include "qt/shell/child_programs.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/qt/shell/x_display.h"
#include "tests/support/test_support.h"

namespace promo_testing {

inline QApplication& app() {
  static shell_testing::XDisplay display;
  static int argc = 1;
  static char name[] = "promo_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    display.useForQt();
    return new QApplication(argc, argv);
  }();
  return *instance;
}

class RecordingAnalytics : public AnalyticsClient {
public:
  RecordingAnalytics() { setAppAnalyticsClient(this); }
  ~RecordingAnalytics() override { setAppAnalyticsClient(nullptr); }
  void sendEvent(const QString& name, const QJsonObject& properties, bool) override {
    events.emplace_back(name.toStdString(), properties.value(QStringLiteral("key")).toString().toStdString());
  }
  bool enabled() const override { return true; }
  std::vector<std::pair<std::string, std::string>> events;  // name, "key" property
};

// Puts the fake browser first in PATH for the life of the object.
class FakeBrowser {
public:
  explicit FakeBrowser(const std::filesystem::path& folder) : log_(folder / "browser.log") {
    std::filesystem::create_directories(folder / "bin");
    for (const char* program : {"xdg-open", "runuser"}) {
      const auto script = folder / "bin" / program;
      std::ofstream(script) << "#!/bin/sh\necho \"" << program << " $*\" >> '" << log_.string() << "'\n";
      ::chmod(script.c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    env_ = std::make_unique<testing_support::ScopedEnv>(
        std::initializer_list<std::pair<const char*, const char*>>{
            {"PATH", ((folder / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str()},
            {"PKEXEC_UID", "65534"}});
  }
  // The lines written so far, waiting (with the event loop running) up to a few seconds for
  // the first whole one: the shell creates the log before it writes the line.
  std::vector<std::string> lines() const {
    const auto whole = [this] {
      std::ifstream in(log_, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return !text.empty() && text.back() == '\n';
    };
    for (int i = 0; i < 100 && !whole(); ++i) {
      QEventLoop loop;
      QTimer::singleShot(50, &loop, &QEventLoop::quit);
      loop.exec();
    }
    std::vector<std::string> result;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  // The line the fake browser writes for a URL opened as the desktop user.
  static std::string expected(const std::string& url) {
    return ::geteuid() == 0 ? "runuser -u nobody -- xdg-open " + url : "xdg-open " + url;
  }

private:
  std::filesystem::path log_;
  std::unique_ptr<testing_support::ScopedEnv> env_;
};

// Runs the event loop until the predicate holds or a generous bound (times
// testing_support::timeScale()) passes.
template <class Predicate>
bool waitFor(Predicate done, int bound = 30000) {
  const int64_t limit = static_cast<int64_t>(bound) * testing_support::timeScale();
  for (int64_t waited = 0; !done() && waited < limit; waited += 20) {
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return done();
}

}  // namespace promo_testing
