// The fetch helper as the root process runs it, against a local server: it gives up root
// before it touches the network, answers in plain records only, refuses hostile content
// itself, fetches over TLS with the certificates the root process hands it, and a helper that
// hangs is killed at the deadline.
#include "qt/fetch/fetch_helper.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "qt/appdata/fetch_run.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::LocalHttpServer;
using testing_support::TempDir;

namespace {

struct Answer {
  int result = -100;
  std::string output;
};

Answer runHelper(const FetchRequest& request) {
  std::promise<Answer> promise;
  auto run = startFetchHelper(request, 4u << 20, [&](int result, std::string output) {
    promise.set_value({result, std::move(output)});
  });
  if (!run) return {};
  return promise.get_future().get();
}

FetchRequest requestOf(std::vector<std::string> arguments, const std::string& caFile = {}) {
  FetchRequest request;
  request.arguments = std::move(arguments);
  request.caFile = QString::fromStdString(caFile);
  request.deadline = std::chrono::seconds(60);
  return request;
}

// The helpers this process started that are still there.
std::vector<pid_t> runningHelpers() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    std::error_code ec;
    if (parent == ::getpid() && fs::read_symlink(entry.path() / "exe", ec) == fetchHelperProgram())
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// The values of a line of /proc/<pid>/status ("Uid:\t65534\t65534\t65534\t65534" gives
// "65534 65534 65534 65534").
std::string statusLine(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream values(line.substr(name.size() + 1));
    std::string joined;
    for (std::string value; values >> value;) joined += (joined.empty() ? "" : " ") + value;
    return joined;
  }
  return "?";
}

std::string records(std::initializer_list<std::vector<std::string>> list) {
  std::string out;
  for (const auto& r : list) {
    std::string line = r[0];
    for (size_t i = 1; i < r.size(); ++i) line += "\t" + r[i];
    out += line + "\n";
  }
  return out + "done\n";
}

}  // namespace

TEST(FetchHelper, RunsWithoutRootAndIsKilledAtTheDeadline) {
  TempDir dir;
  LocalHttpServer server(dir / "server");
  ASSERT_TRUE(server.running());
  // No desktop user named: as root the helper runs as nobody.
  testing_support::ScopedEnv env({{"SUDO_UID", nullptr}, {"SUDO_GID", nullptr}, {"PKEXEC_UID", nullptr}});
  FetchRequest request = requestOf({"appcast", server.url("/slow/600000")});
  request.deadline = std::chrono::seconds(8);
  std::promise<int> ended;
  auto run = startFetchHelper(request, 1024, [&](int result, std::string) { ended.set_value(result); });
  ASSERT_TRUE(run);
  // The helper connects only once it has given up root.
  for (int i = 0; i < 400 && server.requests().empty(); ++i) ::usleep(20000);
  ASSERT_FALSE(server.requests().empty());
  const std::vector<pid_t> helpers = runningHelpers();
  ASSERT_EQ(helpers.size(), 1u);
  const passwd* nobody = ::getpwnam("nobody");
  const std::string uid = std::to_string(::geteuid() != 0 ? ::getuid() : nobody ? nobody->pw_uid : 65534);
  const std::string gid = std::to_string(::geteuid() != 0 ? ::getgid() : nobody ? nobody->pw_gid : 65534);
  EXPECT_EQ(statusLine(helpers[0], "Uid"), uid + " " + uid + " " + uid + " " + uid);
  EXPECT_EQ(statusLine(helpers[0], "Gid"), gid + " " + gid + " " + gid + " " + gid);
  if (::geteuid() == 0) EXPECT_EQ(statusLine(helpers[0], "Groups"), "");
  EXPECT_EQ(statusLine(helpers[0], "NoNewPrivs"), "1");

  // The server never answers: the deadline ends the helper, and nothing of it is left.
  EXPECT_EQ(ended.get_future().get(), kProcessTimedOut);
  run.reset();
  EXPECT_TRUE(runningHelpers().empty());
}

TEST(FetchHelper, AnswersInPlainRecordsAndRefusesHostileContentItself) {
  TempDir dir;
  LocalHttpServer server(dir / "server");
  ASSERT_TRUE(server.running());
  const std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a "aaaaaaaaaa">)"
                             R"(<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">)"
                             R"(<!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">]>)"
                             R"(<rss><channel><item><title>&e;&e;&e;&e;</title><sparkle:version>7</sparkle:version>)"
                             R"(</item></channel></rss>)";
  struct Case {
    const char* what;
    const char* mode;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"appcast", "appcast",
       "<rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
       "<item><title>Six\n\tten</title><link>https://example.org/r</link>"
       "<enclosure url=\"file:///etc/passwd\" sparkle:version=\"6.0.10\"/></item>"
       "<item><title>bad</title><enclosure sparkle:version=\"99.x\"/></item></channel></rss>",
       200, records({{"item", "6.0.10", "6.0.10", "https://example.org/r", "Six  ten"}})},
      {"entity expansion", "appcast", laughs, 200, records({{"error", "invalid", "0"}})},
      {"not a feed", "appcast", "<html><item/></html>", 200, records({{"error", "invalid", "0"}})},
      {"too large", "appcast", std::string(2u << 20, 'x'), 200, records({{"error", "network", "23"}})},
      {"not found", "appcast", "", 404, records({{"error", "status", "404"}})},
      {"promotion", "promotion",
       R"({"title": "A\nB", "url": "https://example.org/p", "width": 300, "height": 20, "key": "k1", "force": true})",
       200, records({{"promotion", "A B", "https://example.org/p", "300", "20", "k1", "", "0", "1"}})},
      {"no promotion", "promotion", "error: none", 200, records({{"none"}})},
      {"unsafe key", "promotion", R"({"title": "T", "url": "https://e.org/", "width": 1, "height": 1, "key": "../k"})",
       200, records({{"none"}})},
      {"manifest", "manifest", R"({"version": "10", "nodes": [{"location": "help", "package": "help10"}]})", 200,
       records({{"manifest", "10"}, {"node", "help", "help10"}})},
      {"manifest climbing out", "manifest", R"({"version": "10", "nodes": [{"location": "../x", "package": "p"}]})",
       200, records({{"error", "invalid", "0"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = std::string("/") + c.what;
    std::replace(path.begin(), path.end(), ' ', '-');
    server.reply(path, c.status, c.body);
    const Answer answer = runHelper(requestOf({c.mode, server.url(path)}));
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.output, c.answer);
  }
  // Arguments it does not take: no request, exit status 2.
  const size_t asked = server.requests().size();
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"delete", server.url("/x")}, {"appcast"}, {"packages", server.base(), "1", "1", "1", "../x"},
        {"packages", server.base(), "1", "-1", "1", "p"}})
    EXPECT_EQ(runHelper(requestOf(arguments)).result, 2) << arguments[0];
  EXPECT_EQ(server.requests().size(), asked);
}

TEST(FetchHelper, TrustsTheCertificatesTheRootProcessHandsIt) {
  TempDir dir;
  LocalHttpServer secure(dir / "secure", {.tls = true, .port = 8443});
  ASSERT_TRUE(secure.running());
  secure.reply("/feed.xml", 200, "<rss><channel/></rss>");
  const std::string url = "https://" + secure.address() + ":8443/feed.xml";
  // The file lies in a folder of this test's own (mode 0700): without root the helper could
  // not read it, so its bytes travel on the helper's standard input.
  const Answer pinned = runHelper(requestOf({"appcast", url}, secure.caFile().string()));
  EXPECT_EQ(pinned.output, records({}));
  // The system's store does not know the server; a pinned file that cannot be read is no
  // reason to fall back on the store.
  EXPECT_EQ(runHelper(requestOf({"appcast", url})).output, records({{"error", "network", "60"}}));
  EXPECT_EQ(runHelper(requestOf({"appcast", url}, (dir / "missing.pem").string())).output,
            records({{"error", "network", "77"}}));
}
