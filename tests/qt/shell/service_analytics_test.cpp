// The front end's analytics: the service address from the settings, and the events of the
// front end's interface as the service receives them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QJsonObject>
#include <QSettings>
#include <thread>

#include "common/online/http_client.h"
#include "qt/shell/app_services.h"
#include "tests/qt/shell/shell_test_support.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::LocalHttpServer;
using testing_support::TempDir;

// Gives the test its own organization and application names and a settings folder under its
// temporary directory. A default-constructed QSettings takes these names, so this has to run
// before a test reads or writes a setting.
void useSettings(const TempDir& dir) {
  shell_testing::app();
  QCoreApplication::setOrganizationName(QStringLiteral("Norvale Test"));
  QCoreApplication::setApplicationName(QStringLiteral("ServiceAnalytics"));
  shell_testing::settingsIn((dir / "config").string());
}

}  // namespace

TEST(ServiceAnalytics, TheServiceAddressComesFromTheSettingsOnly) {
  TempDir dir;
  useSettings(dir);
  EXPECT_TRUE(serviceEndpoint().empty());  // nothing compiled in
  const std::pair<QString, std::string> cases[] = {
      {QStringLiteral(" https://service.example:8443 "), "https://service.example:8443"},
      {QStringLiteral("service.example"), "https://service.example"},
      {QStringLiteral("https://service.example/api/app_analytics/api.php"), ""},
      {QStringLiteral("file:///etc/passwd"), ""},
  };
  for (const auto& [setting, base] : cases) {
    QSettings().setValue(QStringLiteral("ServiceURL"), setting);
    EXPECT_EQ(serviceEndpoint().base(), base) << setting.toStdString();
  }
  QSettings().setValue(QStringLiteral("ServiceURL"), QStringLiteral("https://service.example"));
  QSettings().setValue(QStringLiteral("ServiceCAFile"), QStringLiteral("/etc/tessaril/ca.pem"));
  EXPECT_EQ(serviceEndpoint().caFile(), "/etc/tessaril/ca.pem");
}

TEST(ServiceAnalytics, FrontEndEventsReachTheServiceAsRecords) {
  TempDir dir;
  useSettings(dir);
  LocalHttpServer server(dir / "server", {.tls = true});
  server.reply("/api/app_analytics/api.php", 200, R"({"success": true})");
  QSettings().setValue(QStringLiteral("ServiceURL"), QString::fromStdString(server.base()));
  QSettings().setValue(QStringLiteral("ServiceCAFile"), QString::fromStdString(server.caFile().string()));
  {
    // Sharing is off at first. Turning it on is an event of its own, looked up below as
    // analytics_enabled.
    ServiceAnalyticsClient analytics(false, serviceEndpoint());
    analytics.sendEvent(QStringLiteral("launch"), {}, true);
    EXPECT_FALSE(analytics.setEnabled(true));
    analytics.sendEvent(QStringLiteral("menu_about"), {}, true);
    analytics.sendEvent(QStringLiteral("search"), {}, true);
    analytics.sendEvent(QStringLiteral("slow_read"),
                        QJsonObject{{QStringLiteral("path"), QStringLiteral("/dev/sdb")},
                                    {QStringLiteral("offset"), 512},
                                    {QStringLiteral("duration"), 3000}},
                        true);
    analytics.sendEvent(QStringLiteral("quit"), {}, false);
    // Requests run in the background, so this waits until none is left, for at most 3000 rounds of
    // 5 ms or about 15 seconds, before the client goes away and the server's record is read.
    for (int i = 0; i < 3000 && NV::net::http::running() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::map<std::string, nlohmann::json> events;
  for (const auto& line : server.requests()) {
    const auto request = nlohmann::json::parse(line);
    if (request["path"] != "/api/app_analytics/api.php") continue;
    const std::string body = request["body"];
    // The device path given with slow_read must not appear in the body of any analytics request.
    EXPECT_EQ(body.find("sdb"), std::string::npos);
    const size_t at = body.find("properties=");
    ASSERT_NE(at, std::string::npos);
    // The value begins after the 11 characters of "properties=". When no & follows, find returns
    // npos and the count stays huge, which substr cuts to the rest of the body.
    std::string value = body.substr(at + 11, body.find('&', at) - at - 11), decoded;
    // Undoes percent encoding: for %7B the digits 7B are read as hex, { is appended and i skips
    // both digits.
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%') {
        decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += value[i];
      }
    }
    const auto event = nlohmann::json::parse(decoded);
    events[event["event_name"]] = event;
  }
  // "launch" went while sharing was off: logged only.
  EXPECT_FALSE(events.count("launch"));
  ASSERT_TRUE(events.count("analytics_enabled"));
  // The empty property object is kept for menu_about but left out for search, and slow_read keeps
  // its numbers without the path.
  EXPECT_EQ(events["menu_about"]["event_props"], nlohmann::json::object());
  EXPECT_FALSE(events["search"].contains("event_props"));
  EXPECT_EQ(events["slow_read"]["event_props"], (nlohmann::json{{"duration", 3000}, {"offset", 512}}));
  EXPECT_TRUE(events.count("quit"));
}
