#include "common/online/http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <unistd.h>

#include "tests/support/local_http_server.h"
#include "tests/support/test_support.h"

using namespace NV::net;
using testing_support::LocalHttpServer;
using testing_support::TempDir;

namespace {

nlohmann::json lastRequest(const LocalHttpServer& server) {
  auto all = server.requests();
  return all.empty() ? nlohmann::json() : nlohmann::json::parse(all.back());
}

struct AsyncResult {
  std::string url;
  std::string body;
  int status = -1;
  bool ok = false;
  std::error_code ec;
};

// Runs an asynchronous GET and hands back what its handler saw.
std::future<AsyncResult> getAsync(const http::request& req, http::async_request* handle = nullptr) {
  auto promise = std::make_shared<std::promise<AsyncResult>>();
  auto started = http::get_async(req, [promise](const completion_response& r, const std::error_code& ec) {
    promise->set_value({r.url, r.text(), r.status(), r.ok(), ec});
  });
  if (handle) *handle = started;
  return promise->get_future();
}

}  // namespace

TEST(HttpClient, EncodesFormValuesByteByByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"x y+z", "x%20y%2Bz"},
      {"\xC3\xA9", "%C3%A9"},
      {"~._-AZaz09", "~._-AZaz09"},
      {"a&b=c%", "a%26b%3Dc%25"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [value, encoded] : cases) EXPECT_EQ(http::encodeForm(value), encoded) << value;
  EXPECT_EQ(http::formBody({{"a", "x y+z"}}), "a=x%20y%2Bz&");
  EXPECT_EQ(http::formBody({}), "");
}

TEST(HttpClient, GetAndPostReachTheServerAsSent) {
  TempDir dir;
  LocalHttpServer server(dir.path());
  std::error_code ec;

  auto reply = http::get({server.url("/echo"), 5}, ec);
  ASSERT_FALSE(ec) << ec.value();
  EXPECT_EQ(reply.status(), 200);
  EXPECT_TRUE(reply.ok());
  auto seen = nlohmann::json::parse(reply.text());
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["headers"]["User-Agent"], "Norvale/1.0");
  EXPECT_EQ(seen["headers"]["Cache-Control"], "no-cache");
  EXPECT_EQ(seen["tls"], false);

  reply = http::post({server.url("/echo"), 5}, {{"a", "x y+z"}}, ec);
  ASSERT_FALSE(ec);
  seen = lastRequest(server);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["body"], "a=x%20y%2Bz&");
  EXPECT_EQ(seen["headers"]["Content-Type"], "application/x-www-form-urlencoded");

  // No fields: an empty body, still with the form type.
  reply = http::post({server.url("/echo"), 5}, {}, ec);
  ASSERT_FALSE(ec);
  seen = lastRequest(server);
  EXPECT_EQ(seen["body"], "");
  EXPECT_EQ(seen["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(seen["headers"]["Content-Length"], "0");

  // A request that allows cached answers does not ask for a fresh one.
  http::request cached{server.url("/echo"), 5};
  cached.allowCached = true;
  http::get(cached, ec);
  EXPECT_FALSE(lastRequest(server)["headers"].contains("Cache-Control"));
}

TEST(HttpClient, HttpErrorStatusesAreRepliesNotErrors) {
  TempDir dir;
  LocalHttpServer server(dir.path());
  // A redirect is answered as it is: never followed, so the one request is all the server
  // (or any other host) sees.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"/status/404", 404, "status 404"},
      {"/status/500", 500, "status 500"},
      {"/redirect", 302, "moved"},
  };
  for (const auto& [path, status, body] : cases) {
    std::error_code ec;
    auto reply = http::get({server.url(path), 5}, ec);
    EXPECT_FALSE(ec) << path;
    EXPECT_EQ(reply.status(), status) << path;
    EXPECT_FALSE(reply.ok()) << path;
    EXPECT_EQ(reply.text(), body) << path;
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpClient, TransportFailuresCarryTheirCategory) {
  TempDir dir;
  LocalHttpServer server(dir.path());
  http::request tooSmall{server.url("/big/5000"), 5};
  tooSmall.maxBody = 1000;

  const std::tuple<http::request, int> cases[] = {
      {{"http://127.0.0.1:1/nothing-listens", 5}, http::error::cannot_connect},
      {{"not a url at all", 5}, http::error::invalid_url},
      {{"ftp://127.0.0.1/file", 5}, http::error::unsupported_scheme},
      {{"file:///etc/passwd", 5}, http::error::unsupported_scheme},
      {{server.url("/slow/4000"), 1}, http::error::timed_out},
      {tooSmall, http::error::too_large},
  };
  for (const auto& [req, code] : cases) {
    std::error_code ec;
    auto reply = http::get(req, ec);
    EXPECT_EQ(ec.value(), code) << req.url;
    EXPECT_EQ(&ec.category(), &http::http_category()) << req.url;
    EXPECT_EQ(ec.message(), std::to_string(code));
    // A reply cut off keeps the status it had, and no more than the bytes allowed.
    EXPECT_LE(reply.body.size(), req.maxBody);
  }
  EXPECT_STREQ(http::http_category().name(), "http");
}

TEST(HttpClient, HttpsIsChosenByTheSchemeAndCertificatesAreChecked) {
  TempDir dir;
  LocalHttpServer secure(dir / "secure", {.tls = true, .port = 8443});
  ASSERT_EQ(secure.port(), 8443);
  std::error_code ec;

  http::request req{"https://" + secure.address() + ":8443/echo", 5};
  req.caFile = secure.caFile().string();
  auto reply = http::get(req, ec);
  ASSERT_FALSE(ec) << ec.value();
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(lastRequest(secure)["tls"], true);
  // The same certificate handed over as text.
  http::request pem{req.url, 5};
  pem.caPem = testing_support::readFile(secure.caFile());
  ASSERT_FALSE(pem.caPem.empty());
  reply = http::get(pem, ec);
  ASSERT_FALSE(ec) << ec.value();
  EXPECT_EQ(reply.status(), 200);

  // The system's store does not know the test's certificate: refused before any request.
  const size_t seen = secure.requests().size();
  http::get({req.url, 5}, ec);
  EXPECT_EQ(ec.value(), http::error::certificate_refused);
  // A plain http URL to the same port is plain text: the TLS server answers nothing.
  http::get({"http://" + secure.address() + ":8443/echo", 5}, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(secure.requests().size(), seen);

  // And port 443 does not make an http URL encrypted (binding it needs root).
  if (::geteuid() != 0) GTEST_SKIP() << "port 443 needs root";
  LocalHttpServer plain443(dir / "plain", {.tls = false, .port = 443});
  reply = http::get({"http://" + plain443.address() + ":443/echo", 5}, ec);
  ASSERT_FALSE(ec) << ec.value();
  EXPECT_EQ(lastRequest(plain443)["tls"], false);
}

TEST(HttpClient, AsynchronousRequestsCompleteOnceAndCanBeCancelled) {
  TempDir dir;
  LocalHttpServer server(dir.path());

  auto done = getAsync({server.url("/status/404"), 5}).get();
  EXPECT_FALSE(done.ec);
  EXPECT_EQ(done.status, 404);
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.url, server.url("/status/404"));

  http::async_request handle;
  auto slow = getAsync({server.url("/slow/20000"), 30}, &handle);
  while (server.requests().empty()) std::this_thread::yield();  // the request is on the wire
  handle.cancel();
  auto cancelled = slow.get();
  EXPECT_EQ(cancelled.ec.value(), http::error::cancelled);
  EXPECT_EQ(cancelled.status, 0);

  // A handler that throws, and an empty one, disturb nothing.
  http::get_async({server.url("/echo"), 5}, [](const completion_response&, const std::error_code&) {
    throw std::runtime_error("dropped");
  });
  http::get_async({server.url("/echo"), 5}, {});
  EXPECT_TRUE(http::shutdown(std::chrono::seconds(5)));
  http::restart();
  EXPECT_EQ(http::running(), 0);
}

TEST(HttpClient, ShutdownCancelsRunningRequestsAndRefusesNewOnes) {
  TempDir dir;
  LocalHttpServer server(dir.path());
  auto first = getAsync({server.url("/slow/20000"), 30});
  auto second = getAsync({server.url("/slow/20000"), 30});
  while (server.requests().size() < 2) std::this_thread::yield();

  EXPECT_TRUE(http::shutdown());
  EXPECT_EQ(http::running(), 0);
  EXPECT_EQ(first.get().ec.value(), http::error::cancelled);
  EXPECT_EQ(second.get().ec.value(), http::error::cancelled);

  auto late = getAsync({server.url("/echo"), 5}).get();
  EXPECT_EQ(late.ec.value(), http::error::cancelled);
  EXPECT_EQ(server.requests().size(), 2u);

  // Synchronous calls are the caller's own and still work.
  std::error_code ec;
  EXPECT_TRUE(http::get({server.url("/echo"), 5}, ec).ok());
  http::restart();
  EXPECT_FALSE(getAsync({server.url("/echo"), 5}).get().ec);
}
