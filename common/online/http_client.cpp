#include "common/online/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace NV::net::http {

namespace {

class HttpCategory : public std::error_category {
public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int code) const override { return std::to_string(code); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::error_code makeError(int code) { return {code, http_category()}; }

// The step a transport code belongs to, for the message that stays inside perform.
const char* stepMessage(CURLcode code) {
  switch (code) {
    case CURLE_OK: return "";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return "Invalid URL";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return "Null connection";
    case CURLE_SEND_ERROR: return "Failed to send request";
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED: return "Failed to read data";
    case CURLE_ABORTED_BY_CALLBACK: return "Cancelled";
    default: return "Failed to receive response";
  }
}

struct BodySink {
  std::vector<uint8_t>* body;
  size_t limit;
  bool overflow = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > sink->limit - std::min(sink->limit, sink->body->size())) {
    sink->overflow = true;
    return 0;  // makes the transfer fail with a write error
  }
  sink->body->insert(sink->body->end(), data, data + n);
  return n;
}

// Every asynchronous request in flight, so that shutdown can cancel them and wait.
// Never destroyed: worker threads that outlive main's return may still reach it.
struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  std::set<std::shared_ptr<cancel_token>> tokens;
  bool closed = false;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

const std::error_category& http_category() {
  static const HttpCategory* category = new HttpCategory;
  return *category;
}

struct cancel_token::state {
  std::mutex mutex;
  bool cancelled = false;
  CURLM* multi = nullptr;  // the running request's, woken on cancel
};

cancel_token::cancel_token() : state_(std::make_unique<state>()) {}
cancel_token::~cancel_token() = default;

void cancel_token::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  if (state_->multi) curl_multi_wakeup(state_->multi);
}

bool cancel_token::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

// Binds a running request's multi handle to its token for the length of the transfer.
class transfer {
public:
  transfer(const cancel_token* token, CURLM* multi) : token_(token) {
    if (!token_) return;
    std::lock_guard lock(token_->state_->mutex);
    token_->state_->multi = multi;
  }
  ~transfer() {
    if (!token_) return;
    std::lock_guard lock(token_->state_->mutex);
    token_->state_->multi = nullptr;
  }
  bool cancelled() const { return token_ && token_->cancelled(); }

private:
  const cancel_token* token_;
};

std::string encodeForm(const std::string& value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string formBody(const form_fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += name;
    body += '=';
    body += encodeForm(value);
    body += '&';
  }
  return body;
}

std::pair<std::error_code, std::string> perform(const std::string& verb, const request& req,
                                                const std::optional<std::string>& headers,
                                                const std::optional<std::string>& body,
                                                std::vector<uint8_t>& responseBody, int& status,
                                                const cancel_token* token, const file_part* part) {
  status = 0;
  responseBody.clear();
  globalInit();

  // Only http and https: the scheme alone decides whether the request is encrypted.
  {
    CURLU* url = curl_url();
    char* scheme = nullptr;
    const bool parsed = url && curl_url_set(url, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK &&
                        curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    const bool web = parsed && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
    curl_free(scheme);
    curl_url_cleanup(url);
    if (!parsed) return {makeError(error::invalid_url), "Invalid URL"};
    if (!web) return {makeError(error::unsupported_scheme), "Invalid URL"};
  }
  if (verb != "GET" && verb != "POST") return {makeError(error::invalid_url), "Null request"};
  if (token && token->cancelled()) return {makeError(error::cancelled), "Cancelled"};

  CURL* easy = curl_easy_init();
  if (!easy) return {makeError(CURLE_FAILED_INIT), "Null session"};
  CURLM* multi = curl_multi_init();
  if (!multi) {
    curl_easy_cleanup(easy);
    return {makeError(CURLE_FAILED_INIT), "Null session"};
  }

  const long seconds = req.timeout > 0 ? std::min(req.timeout, 3600) : kDefaultTimeout;
  BodySink sink{&responseBody, req.maxBody};
  curl_slist* headerList = nullptr;
  auto addHeader = [&](const std::string& line) {
    if (!line.empty()) headerList = curl_slist_append(headerList, line.c_str());
  };
  if (headers) {
    size_t at = 0;
    while (at < headers->size()) {
      size_t end = headers->find("\r\n", at);
      if (end == std::string::npos) end = headers->size();
      addHeader(headers->substr(at, end - at));
      at = end + 2;
    }
  }
  if (!req.allowCached) {
    addHeader("Cache-Control: no-cache");
    addHeader("Pragma: no-cache");
  }
  addHeader("Expect:");  // no 100-continue round trip before a POST body

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Norvale/1.0");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, req.caFile.c_str());
  } else if (!req.caPem.empty()) {
    curl_blob blob{const_cast<char*>(req.caPem.data()), req.caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, seconds * 1000);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, seconds * 4000);
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBody));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  curl_mime* mime = nullptr;
  if (verb == "POST" && part) {
    // libcurl opens the file when the part is sent and reads it in blocks.
    mime = curl_mime_init(easy);
    curl_mimepart* item = curl_mime_addpart(mime);
    curl_mime_name(item, part->field.c_str());
    curl_mime_filedata(item, part->path.c_str());
    curl_mime_filename(item, part->fileName.c_str());
    curl_mime_type(item, part->contentType.c_str());
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
  } else if (verb == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  CURLcode result = CURLE_OK;
  curl_multi_add_handle(multi, easy);
  {
    transfer bound(token, multi);
    for (;;) {
      if (bound.cancelled()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int active = 0;
      if (curl_multi_perform(multi, &active) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      if (active == 0) {
        int left = 0;
        result = CURLE_RECV_ERROR;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      // Woken at once by a cancel; otherwise back when there is something to do.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  long code = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0 && code < 1000)
    status = static_cast<int>(code);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headerList);
  curl_mime_free(mime);

  if (sink.overflow || result == CURLE_FILESIZE_EXCEEDED) result = static_cast<CURLcode>(error::too_large);
  if (result == CURLE_OK) return {std::error_code(), ""};
  return {makeError(result), stepMessage(result)};
}

response get(const request& req, std::error_code& ec) {
  response reply;
  ec = perform("GET", req, std::nullopt, std::nullopt, reply.body, reply.status_).first;
  return reply;
}

response post(const request& req, const form_fields& fields, std::error_code& ec) {
  response reply;
  ec = perform("POST", req, std::string("Content-Type: application/x-www-form-urlencoded\r\n"), formBody(fields),
               reply.body, reply.status_)
           .first;
  return reply;
}

namespace {

async_request startAsync(const request& req, std::optional<std::string> headers, std::optional<std::string> body,
                         completion_handler handler, std::optional<file_part> part = std::nullopt) {
  auto token = std::make_shared<cancel_token>();
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (r.closed) token->cancel();
    r.tokens.insert(token);
  }
  auto run = [req, headers = std::move(headers), body = std::move(body), handler = std::move(handler), token,
              part = std::move(part), &r]() mutable {
    http_completion_response reply;
    std::error_code ec;
    try {
      const std::string verb = body || part ? "POST" : "GET";
      ec = perform(verb, req, headers, body, reply.body, reply.status_, token.get(), part ? &*part : nullptr).first;
      reply.url = req.url;
      handler(reply, ec);  // an empty handler throws bad_function_call, dropped below
    } catch (...) {
    }
    std::lock_guard lock(r.mutex);
    r.tokens.erase(token);
    if (r.tokens.empty()) r.idle.notify_all();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (...) {
    // No thread to be had: the request ends as cancelled, its handler not run.
    std::lock_guard lock(r.mutex);
    r.tokens.erase(token);
    if (r.tokens.empty()) r.idle.notify_all();
  }
  return async_request(token);
}

}  // namespace

async_request get_async(const request& req, completion_handler handler) {
  return startAsync(req, std::nullopt, std::nullopt, std::move(handler));
}

async_request post_async(const request& req, const form_fields& fields, completion_handler handler) {
  return startAsync(req, std::string("Content-Type: application/x-www-form-urlencoded\r\n"), formBody(fields),
                    std::move(handler));
}

async_request post_file_async(const request& req, const file_part& part, completion_handler handler) {
  return startAsync(req, std::nullopt, std::nullopt, std::move(handler), part);
}

bool shutdown(std::chrono::milliseconds wait) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.closed = true;
  for (const auto& token : r.tokens) token->cancel();
  return r.idle.wait_for(lock, wait, [&] { return r.tokens.empty(); });
}

void restart() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.closed = false;
}

int running() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return static_cast<int>(r.tokens.size());
}

}  // namespace NV::net::http
