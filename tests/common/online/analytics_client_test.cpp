#include "common/online/analytics_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/online/ref_clock.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

using NV::net::AnalyticsClient;
using NV::net::ServiceEndpoint;
using testing_support::LocalHttpServer;
using testing_support::LoggerCapture;
using testing_support::TempDir;

namespace {

constexpr const char* kPath = "/api/app_analytics/api.php";

// Waits until every request in the background has ended (its reply processed).
void settle() {
  for (int i = 0; i < 3000 && NV::net::http::running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(NV::net::http::running(), 0);
}

// The events the server received, as sent: {"project", "event": the decoded record}.
struct Received {
  std::string path;
  std::string project;
  nlohmann::json event;
  std::string raw;
};

std::string urlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<Received> received(const LocalHttpServer& server) {
  std::vector<Received> out;
  for (const auto& line : server.requests()) {
    auto request = nlohmann::json::parse(line);
    if (request["path"] == "/api/time/api.php") continue;
    Received r;
    r.path = request["path"];
    r.raw = request["body"];
    const std::string body = r.raw;
    size_t at = 0;
    while (at < body.size()) {
      const size_t amp = body.find('&', at);
      const std::string pair = body.substr(at, amp - at);
      const size_t eq = pair.find('=');
      const std::string name = pair.substr(0, eq), value = urlDecode(pair.substr(eq + 1));
      if (name == "project") r.project = value;
      if (name == "properties") r.event = nlohmann::json::parse(value);
      at = amp + 1;
    }
    out.push_back(r);
  }
  return out;
}

struct Service {
  TempDir dir;
  LocalHttpServer server{dir.path(), {.tls = true}};
  ServiceEndpoint endpoint = ServiceEndpoint::parse(server.base(), server.caFile().string());
  Service() {
    server.reply(kPath, 200, R"({"success": true})");
    server.reply("/api/time/api.php", 200, "{}");
    RefClock::reset();
  }
  ~Service() {
    NV::net::http::shutdown();
    NV::net::http::restart();
    RefClock::configure("");
  }
};

}  // namespace

TEST(AnalyticsClient, NothingIsSentWhileSwitchedOff) {
  LoggerCapture log;
  Service service;
  AnalyticsClient client("tessaril", false, service.endpoint);
  AnalyticsClient::setCurrent(&client);
  client.track("quick_scan", nullptr, AnalyticsClient::kAsync);
  client.track("scan_finished", {{"status", 0}}, AnalyticsClient::kAsync);
  EXPECT_EQ(client.setEnabled(false), false);  // the same state: nothing
  settle();
  EXPECT_TRUE(service.server.requests().empty());  // not even the time service
  EXPECT_EQ(client.nextIndex(), 0);
  const auto lines = log.lines(3);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[event] quick_scan"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[event] scan_finished {\"status\":0}"), lines.end());

  // On: "analytics_enabled" takes the first index. Off: "analytics_disabled" still leaves.
  EXPECT_EQ(client.setEnabled(true), false);
  settle();
  client.track("deep_scan", nullptr, AnalyticsClient::kAsync);
  settle();
  EXPECT_EQ(client.setEnabled(false), true);
  settle();
  client.track("search", nullptr, AnalyticsClient::kAsync);
  settle();
  auto events = received(service.server);
  ASSERT_EQ(events.size(), 3u);
  const std::pair<const char*, int> expected[] = {{"analytics_enabled", 0}, {"deep_scan", 1}, {"analytics_disabled", 2}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].event["event_name"], expected[i].first);
    EXPECT_EQ(events[i].event["event_index"], expected[i].second);
  }
  AnalyticsClient::setCurrent(nullptr);
}

TEST(AnalyticsClient, EventRecordsCarryTheSessionAndOnlySafeProperties) {
  Service service;
  AnalyticsClient client("tessaril", true, service.endpoint);
  AnalyticsClient::setCurrent(&client);
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  client.track("recover", nlohmann::json::object(), AnalyticsClient::kAsync);
  client.track("quick_scan", nullptr, AnalyticsClient::kAsync);
  settle();
  client.track("slow_read", {{"path", "/dev/sdz"}, {"offset", 4096}, {"duration", 9000}}, AnalyticsClient::kAsync);
  client.track("typesmith_add_auto",
               {{"status", 0}, {"folder", "/home/ann/Secret Plans"}, {"file", "tax-2024.pdf"}, {"ext", "pdf"},
                {"start_pattern", "%PDF-LEAK"}, {"use_end_pattern", true}, {"end_pattern", "EOF-LEAK"}},
               AnalyticsClient::kAsync);
  client.track("view_file_hex", {{"file", "diary.txt"}}, AnalyticsClient::kAsync);
  client.track("clone", {{"clone_strategy", "/dev/sdq"}, {"clone_to_file", true}}, AnalyticsClient::kAsync);
  client.trackMenuAction("about", nlohmann::json::object());
  settle();

  auto events = received(service.server);
  ASSERT_EQ(events.size(), 7u);
  for (const auto& r : events) {
    EXPECT_EQ(r.path, kPath);
    EXPECT_EQ(r.project, "tessaril");
    for (const char* secret : {"sdz", "sdq", "Secret", "tax-2024", "LEAK", "diary", "/home"})
      EXPECT_EQ(r.raw.find(secret), std::string::npos) << secret;
    const auto& session = r.event["session"];
    EXPECT_EQ(session, client.superProperties());
    EXPECT_GE(r.event["event_date"].get<int64_t>(), before - 5000);
  }
  const auto& session = events[0].event["session"];
  EXPECT_EQ(session["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(session["platform"], "linux");
  EXPECT_GT(session["hw"]["ncpu"].get<int>(), 0);
  EXPECT_EQ(session["debug"], false);

  // {} travels as {}; null leaves the member out.
  auto byName = [&](const std::string& name) {
    for (const auto& r : events)
      if (r.event["event_name"] == name) return r.event;
    return nlohmann::json();
  };
  EXPECT_EQ(byName("recover")["event_props"], nlohmann::json::object());
  EXPECT_FALSE(byName("quick_scan").contains("event_props"));
  EXPECT_EQ(byName("slow_read")["event_props"], (nlohmann::json{{"offset", 4096}, {"duration", 9000}}));
  EXPECT_EQ(byName("typesmith_add_auto")["event_props"], (nlohmann::json{{"status", 0}, {"use_end_pattern", true}}));
  EXPECT_EQ(byName("view_file_hex")["event_props"], nlohmann::json::object());
  EXPECT_EQ(byName("clone")["event_props"], (nlohmann::json{{"clone_to_file", true}}));
  EXPECT_EQ(byName("menu_about")["event_props"], nlohmann::json::object());
  std::set<int64_t> indices;
  for (const auto& r : events) indices.insert(r.event["event_index"].get<int64_t>());
  EXPECT_EQ(indices, (std::set<int64_t>{0, 1, 2, 3, 4, 5, 6}));
  AnalyticsClient::setCurrent(nullptr);
}

TEST(AnalyticsClient, RepliesRedirectOnlyWithSuccessToTheConfiguredHost) {
  Service service;
  const std::string host = service.server.base();
  const std::pair<std::string, bool> replies[] = {
      {R"({"success": true, "posturl": "http://HOST/plain"})", false},
      {R"({"posturl": "https://HOST/nosuccess"})", false},
      {R"({"success": false, "posturl": "https://HOST/failed"})", false},
      {R"({"success": true, "posturl": "https://elsewhere.example/x"})", false},
      {R"({"success": true, "posturl": "https://HOST@elsewhere.example/x"})", false},
      {R"({"success": true, "posturl": "https://HOST/moved"})", true},
  };
  for (const auto& [text, moves] : replies) {
    std::string body = text;
    const std::string authority = host.substr(8);
    for (size_t at; (at = body.find("HOST")) != std::string::npos;) body.replace(at, 4, authority);
    service.server.reply(kPath, 200, body);
    AnalyticsClient client("tessaril", true, service.endpoint);
    AnalyticsClient::setCurrent(&client);
    client.track("first", nullptr, AnalyticsClient::kAsync);
    settle();
    client.track("second", nullptr, AnalyticsClient::kAsync);
    settle();
    auto events = received(service.server);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().path, moves ? "/moved" : kPath) << body;
    EXPECT_EQ(client.redirectUrl().empty(), !moves) << body;
  }

  // A reply for a client that is no longer the current one changes nothing.
  service.server.reply(kPath, 200, R"({"success": true, "posturl": ")" + host + "/late\"}");
  AnalyticsClient client("tessaril", true, service.endpoint);
  AnalyticsClient::setCurrent(nullptr);
  client.track("first", nullptr, AnalyticsClient::kAsync);
  settle();
  EXPECT_EQ(client.redirectUrl(), "");
}

TEST(AnalyticsClient, ReadsServiceReplies) {
  LoggerCapture log;
  auto reply = [](int status, const std::string& body) {
    NV::net::http::response r;
    r.status_ = status;
    r.body.assign(body.begin(), body.end());
    return r;
  };
  const std::error_code refused(NV::net::http::error::cannot_connect, NV::net::http::http_category());
  const std::tuple<NV::net::http::response, std::error_code, std::string, std::string> cases[] = {
      {reply(0, ""), refused, "", "AnalyticsClient::processResponse: network error 7 (7)"},
      {reply(500, "{}"), {}, "", "AnalyticsClient::processResponse: http status code = 500"},
      {reply(200, "{"), {}, "", "invalid json response"},
      {reply(200, "[1]"), {}, "", "invalid json response"},
      {reply(200, R"({"success": "true", "posturl": "https://a/b"})"), {}, "", "success not found"},
      {reply(200, R"({"success": true, "posturl": 5})"), {}, "", ""},
      {reply(200, R"({"success": true, "posturl": "https://a/b"})"), {}, "https://a/b", ""},
  };
  for (const auto& [r, ec, url, line] : cases) {
    log.clear();
    EXPECT_EQ(AnalyticsClient::processResponse(r, ec), url);
    const auto errors = log.lines(1);
    if (line.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u) << line;
      EXPECT_NE(errors[0].find(line), std::string::npos) << errors[0];
    }
  }
}

TEST(AnalyticsClient, EventsBeforeTheLoggerAreLoggedLaterInOrder) {
  Service service;
  AnalyticsClient client("tessaril", false, service.endpoint);
  client.track("launch", nullptr, AnalyticsClient::kAsync);
  client.track("scan_finished", {{"status", -5}}, AnalyticsClient::kAsync);
  LoggerCapture log;
  client.track("quit", nullptr, 0);
  const auto lines = log.lines(3);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("[event] session {\"app\":", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "[event] launch");
  EXPECT_EQ(lines[2], "[event] scan_finished {\"status\":-5}");
  EXPECT_EQ(lines[3], "[event] quit");
}

TEST(AnalyticsClient, QuitWaitsForItsReplyAtMostASecond) {
  Service service;
  service.server.reply(kPath, 200, R"({"success": true})", 30'000);
  AnalyticsClient client("tessaril", true, service.endpoint);
  AnalyticsClient::setCurrent(&client);
  client.trackQuit();
  // The slow request was given up, not left running.
  settle();
  EXPECT_EQ(received(service.server).size(), 1u);
  AnalyticsClient::setCurrent(nullptr);
}
