#pragma once
// The program's own small HTTP client: GET and form POST to the web service, waiting or in
// the background. The reference clock and the usage analytics post through it.
//
// Each call is one complete request on a connection of its own (libcurl easy handle driven
// by a multi handle): no connection survives from one call to the next, no cookies, no
// retries, no redirects followed. TLS is chosen by the URL's scheme ("https" encrypts, on
// any port) and the server's certificate and name are always checked. Every request has
// time-outs, also when the caller passes 0. A request either yields a response (body and
// HTTP status) or an error code; an HTTP status other than 200 is not an error but a
// response whose ok() is false.
//
// Asynchronous requests run on worker threads of their own and can be cancelled one by one
// (async_request::cancel) or all at once (shutdown, which waits at most the time it is
// given, one second by default, and makes every later asynchronous call fail at once).
//
//   NV::net::http::request req{"https://host/api/time/api.php", 1};
//   std::error_code ec;
//   auto reply = NV::net::http::get(req, ec);
//   if (!ec && reply.ok()) use(reply.body);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace NV::net {

// A reply's bytes.
class response {
public:
  virtual ~response() = default;
  virtual int status() const { return 0; }
  virtual bool ok() const { return status() == 0; }
  std::vector<uint8_t> body;
  std::string text() const { return std::string(body.begin(), body.end()); }
};

// A reply that knows the URL it came from.
class url_response : public response {
public:
  std::string url;
};

// Handed to completion handlers of asynchronous requests.
class completion_response : public url_response {};

namespace http {

// The HTTP status of a reply, 0 when none was received.
class status_code {
public:
  int status_ = 0;
};

class response : public NV::net::response, public status_code {
public:
  int status() const override { return status_; }
  bool ok() const override { return status_ == 200; }
};

class http_completion_response : public NV::net::completion_response, public status_code {
public:
  int status() const override { return status_; }
  bool ok() const override { return status_ == 200; }
};

struct request {
  request() = default;
  request(std::string url_, int timeout_) : url(std::move(url_)), timeout(timeout_) {}

  // The full URL: scheme ("http" or "https"), host, optional port, path. Sent unaltered.
  std::string url;
  // Seconds allowed for connecting and for each wait on the network while sending and
  // receiving; the whole request may take at most four times as long. 0 or less takes the
  // default below, so no request waits without end.
  int timeout = 0;
  // false: the request asks proxies and caches to fetch anew (every caller leaves it so).
  bool allowCached = false;
  // A file of certificates to trust instead of the system's (empty: the system's store).
  // The service's own settings may pin a certificate authority this way; tests trust a
  // certificate they made.
  std::string caFile;
  // The same certificates as PEM text, used when caFile is empty: a program that cannot read
  // the file itself (one running without root) is handed its bytes.
  std::string caPem;
  // Replies longer than this are cut off with error::too_large: a reply is outside data.
  size_t maxBody = 4u << 20;
};

constexpr int kDefaultTimeout = 30;

// Field name to value; POST bodies follow the map's iteration order.
using form_fields = std::unordered_map<std::string, std::string>;

using completion_handler = std::function<void(const NV::net::completion_response&, const std::error_code&)>;

// The error codes a request ends with, in http_category(). The values are the transport's
// own (libcurl's) codes; these name the ones callers tell apart.
namespace error {
constexpr int unsupported_scheme = 1;  // not http or https
constexpr int invalid_url = 3;
constexpr int cannot_resolve = 6;      // the host name has no address
constexpr int cannot_connect = 7;      // refused or unreachable
constexpr int too_large = 23;          // the reply passed request::maxBody
constexpr int timed_out = 28;
constexpr int tls_failed = 35;         // the TLS handshake failed
constexpr int cancelled = 42;          // cancelled by async_request::cancel or shutdown
constexpr int empty_reply = 52;
constexpr int send_failed = 55;
constexpr int receive_failed = 56;
constexpr int certificate_refused = 60;  // the peer's certificate or name did not verify
}  // namespace error

// The category of every transport error: name "http"; a code's message is its decimal text.
const std::error_category& http_category();

// A flag that stops a running request within a moment of being set. Shared between the
// caller that may cancel and the request that checks it.
class cancel_token {
public:
  cancel_token();
  ~cancel_token();
  cancel_token(const cancel_token&) = delete;
  cancel_token& operator=(const cancel_token&) = delete;
  void cancel();
  bool cancelled() const;

private:
  friend class transfer;
  struct state;
  std::unique_ptr<state> state_;
};

// The handle of an asynchronous request; a caller may drop it. Cancelling ends the request
// with error::cancelled (its handler still runs once).
class async_request {
public:
  async_request() = default;
  explicit async_request(std::shared_ptr<cancel_token> token) : token_(std::move(token)) {}
  void cancel() const {
    if (token_) token_->cancel();
  }

private:
  std::shared_ptr<cancel_token> token_;
};

// One file sent as a multipart/form-data POST: the part named field, with the file name
// and type given, its bytes read from path while they are sent (never held in memory).
struct file_part {
  std::string field;
  std::string path;
  std::string fileName;
  std::string contentType = "application/octet-stream";
};

response get(const request& req, std::error_code& ec);
response post(const request& req, const form_fields& fields, std::error_code& ec);

// The handler runs once, on a worker thread, when the request has ended. An exception from
// the handler (or an empty handler) is caught and dropped.
async_request get_async(const request& req, completion_handler handler);
async_request post_async(const request& req, const form_fields& fields, completion_handler handler);
async_request post_file_async(const request& req, const file_part& part, completion_handler handler);

// Percent-encodes a form value byte by byte: ASCII letters, digits and "-_.~" stay, every
// other byte becomes "%" and two uppercase hexadecimal digits.
std::string encodeForm(const std::string& value);

// The body of a form POST: "name=encoded-value&" for every field, in the map's order.
std::string formBody(const form_fields& fields);

// The one routine behind the four operations. verb is "GET" or "POST"; headers holds
// extra header lines ("Name: value\r\n" each). The status is set to 0 first; the body keeps
// the bytes read when the request fails part way. Returns the code and a message that says
// which step failed (empty on success). token, when given, can stop the request.
std::pair<std::error_code, std::string> perform(const std::string& verb, const request& req,
                                                const std::optional<std::string>& headers,
                                                const std::optional<std::string>& body,
                                                std::vector<uint8_t>& responseBody, int& status,
                                                const cancel_token* token = nullptr,
                                                const file_part* part = nullptr);

// Cancels every running asynchronous request and waits for them to end, at most `wait`.
// Every asynchronous call after it completes at once with error::cancelled, synchronous
// calls are not affected. Returns true when none was left running.
bool shutdown(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

// Lifts a shutdown (for tests that shut down and go on).
void restart();

// How many asynchronous requests are running now.
int running();

}  // namespace http
}  // namespace NV::net
