#include "common/online/analytics_client.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "common/build_info.h"
#include "common/log.h"
#include "common/online/machine_id.h"
#include "common/online/ref_clock.h"
#include "common/trace_hook.h"
#include "common/uuid.h"

namespace NV::net {

namespace {

constexpr int kTraceComponent = 105;
constexpr int kEventTimeout = 10;  // seconds, every request of an event
constexpr const char* kPath = "/api/app_analytics/api.php";

#define ANALYTICS_TRACE(level, ...)                                                                  \
  do {                                                                                               \
    if (auto logger = traceGlobalLogger()) traceLog(logger, kTraceComponent, 0, level, __VA_ARGS__); \
  } while (0)

std::atomic<AnalyticsClient*> currentClient{nullptr};

// Compact JSON, UTF-8 left as it is; broken UTF-8 replaced rather than thrown at.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "de" and "DE" of the locale the process runs in ("de_DE.UTF-8"); empty when unknown.
std::pair<std::string, std::string> localeNames() {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      locale = value;
      break;
    }
  }
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX") return {};
  const size_t bar = locale.find('_');
  auto letters = [](const std::string& s) {
    return s.size() >= 2 && s.size() <= 3 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
             return std::isalpha(c);
           });
  };
  std::string lang = locale.substr(0, bar);
  std::string country = bar == std::string::npos ? std::string() : locale.substr(bar + 1);
  return {letters(lang) ? lang : "", letters(country) ? country : ""};
}

int64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) {
    NV::log::log<2>("%s: failed: %lu", "AnalyticsClient::getPhysicalMemory", static_cast<unsigned long>(errno));
    return 0;
  }
  return static_cast<int64_t>(pages) * size;
}

bool isKey(const std::string& text, size_t max) {
  return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
  });
}

}  // namespace

struct AnalyticsClient::Shared {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> eventQueue;  // tracked before a logger
  std::string redirectUrl;
  std::string host;  // the configured service host; redirects must stay on it
  AnalyticsClient* owner = nullptr;

  void setRedirect(const std::string& url) {
    if (url.rfind("https://", 0) != 0) return;
    const auto target = ServiceEndpoint::hostOf(url);
    if (!target || host.empty() || *target != host) {
      NV::log::log<2>("%s: redirect to another host refused", "AnalyticsClient::setRedirectUrl");
      return;
    }
    std::lock_guard lock(mutex);
    if (redirectUrl != url) {
      redirectUrl = url;
      ANALYTICS_TRACE(3, "Set redirect URL: %s", url.c_str());
    }
  }
};

AnalyticsClient* AnalyticsClient::current() { return currentClient.load(); }
void AnalyticsClient::setCurrent(AnalyticsClient* client) { currentClient.store(client); }

AnalyticsClient::AnalyticsClient(std::string project, bool enabled, ServiceEndpoint endpoint)
    : project_(std::move(project)), enabled_(enabled), endpoint_(std::move(endpoint)),
      shared_(std::make_shared<Shared>()) {
  shared_->host = endpoint_.host();
  shared_->owner = this;
  configureClock();
  if (enabled_) RefClock::refreshAsync();

  MachineId id;
  const std::string machine = cachedMachineId(id, 1) == 1 ? id.toText() : defaultMachineIdText();
  const auto [lang, country] = localeNames();
  superProperties_ = {
      {"id", Uuid::generate().toString()},
      {"machine_id", machine},
      {"app", build_info_product()},
      {"version", build_info_version()},
      {"build", build_info_build()},
      {"build_id", build_info_commit_short()},
      {"platform", "linux"},
      {"arch", "x86_64"},
      {"osvers", osVersionString()},
      {"hw",
       {{"model", ""}, {"memory", physicalMemory()}, {"ncpu", static_cast<int>(std::thread::hardware_concurrency())}}},
      {"env", {{"lang", lang}, {"country", country}}},
      {"debug", false},
  };
}

AnalyticsClient::~AnalyticsClient() {
  AnalyticsClient* self = this;
  currentClient.compare_exchange_strong(self, nullptr);
}

void AnalyticsClient::configureClock() {
  // The clock asks the service only while sharing is on: with it off nothing leaves.
  if (enabled_ && !endpoint_.empty())
    RefClock::configure(endpoint_.url("/api/time/api.php"), endpoint_.caFile());
  else
    RefClock::configure("");
}

nlohmann::json AnalyticsClient::scrubProperties(const nlohmann::json& props) {
  if (!props.is_object()) return props.is_null() ? props : nlohmann::json();
  // Counts, statuses and flags; everything else named here has a fixed vocabulary.
  static const std::set<std::string> numbers = {"status",   "num_files", "num_bytes",   "num_results",
                                                "offset",   "duration",  "maxFileSize", "max_size"};
  static const std::set<std::string> flags = {"clone_to_file", "use_end_pattern"};
  static const std::set<std::string> strategies = {"straight", "reverse", "bisect", "segment", "unknown"};
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : props.items()) {
    if (numbers.count(key)) {
      if (value.is_number()) out[key] = value;
    } else if (flags.count(key)) {
      if (value.is_boolean()) out[key] = value;
    } else if (key == "clone_strategy") {
      if (value.is_string() && strategies.count(value.get<std::string>())) out[key] = value;
    } else if (key == "key") {  // a promotion's key, given by the service
      if (value.is_string() && isKey(value.get<std::string>(), 64)) out[key] = value;
    } else if (key == "extension") {  // a type, not a name: short letters and digits only
      if (value.is_string()) {
        const auto text = value.get<std::string>();
        if (text.size() <= 8 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c); }))
          out[key] = value;
      }
    } else if (key == "sysclock" && value.is_object()) {
      nlohmann::json clock = nlohmann::json::object();
      for (const char* name : {"bad", "corrected"})
        if (value.contains(name) && value[name].is_boolean()) clock[name] = value[name];
      if (value.contains("drift_sec") && value["drift_sec"].is_number()) clock["drift_sec"] = value["drift_sec"];
      out[key] = clock;
    }
    // Anything else (paths, file and device names, typed patterns, titles) stays here.
  }
  return out;
}

void AnalyticsClient::logEvent(const std::string& name, const nlohmann::json& props) {
  if (!NV::log::has_logger()) {
    shared_->eventQueue.emplace_back(name, props);
    return;
  }
  std::string line = "[event] " + name;
  const bool empty = props.is_null() || ((props.is_object() || props.is_array()) && props.empty());
  if (!empty) line += " " + compact(props);
  NV::log::log<3>("%s", line.c_str());
}

void AnalyticsClient::track(const std::string& name, const nlohmann::json& props, int flags) {
  const nlohmann::json safe = scrubProperties(props);
  http::request req(endpoint_.url(kPath), kEventTimeout);
  req.caFile = endpoint_.caFile();
  req.maxBody = 64 * 1024;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->eventQueue.empty() && NV::log::has_logger()) {
      auto queued = std::move(shared_->eventQueue);
      shared_->eventQueue.clear();
      logEvent("session", superProperties_);
      for (const auto& [queuedName, queuedProps] : queued) logEvent(queuedName, queuedProps);
    }
    logEvent(name, safe);
    if (!enabled_.load() || endpoint_.empty()) return;  // nothing sent, no index taken
    if (!shared_->redirectUrl.empty()) {
      req.url = shared_->redirectUrl;
      ANALYTICS_TRACE(3, "Using redirect URL");
    }
  }

  const int64_t index = eventCounter_.fetch_add(1);
  const int64_t date = RefClock::now() / 10'000;
  nlohmann::json event = {{"session", superProperties_}, {"event_name", name}, {"event_index", index},
                          {"event_date", date}};
  if (safe.is_object()) event["event_props"] = safe;
  const http::form_fields fields = {{"project", project_}, {"properties", compact(event)}};

  std::weak_ptr<Shared> weak = shared_;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto handle = http::post_async(req, fields, [weak, done](const completion_response& reply, const std::error_code& ec) {
    if (auto shared = weak.lock(); shared && current() == shared->owner) {
      shared->setRedirect(processResponse(reply, ec));
    }
    done->set_value();
  });
  if ((flags & kAsync) == 0) {
    // The caller waits for the reply, but never more than a second: this is the last
    // event before the program ends.
    if (finished.wait_for(std::chrono::seconds(1)) != std::future_status::ready) handle.cancel();
  }
}

void AnalyticsClient::trackMenuAction(const std::string& action, const nlohmann::json& props) {
  track("menu_" + action, props, kAsync);
}

void AnalyticsClient::trackLaunch() {
  const int64_t drift = RefClock::delta() / 10'000'000;
  nlohmann::json props;
  if (drift > 1 && RefClock::isValid())
    props = {{"sysclock", {{"bad", true}, {"corrected", true}, {"drift_sec", drift}}}};
  track("launch", props, kAsync);
}

void AnalyticsClient::trackQuit() { track("quit", nullptr, 0); }

bool AnalyticsClient::setEnabled(bool enable) {
  if (enable == enabled_.load()) return enable;
  if (!enable) track("analytics_disabled", nullptr, kAsync);
  const bool previous = enabled_.exchange(enable);
  configureClock();
  if (enable) track("analytics_enabled", nullptr, kAsync);
  return previous;
}

void AnalyticsClient::setRedirectUrl(const std::string& url) { shared_->setRedirect(url); }

std::string AnalyticsClient::redirectUrl() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->redirectUrl;
}

std::string AnalyticsClient::processResponse(const NV::net::response& reply, const std::error_code& ec) {
  static const char* const fn = "AnalyticsClient::processResponse";
  if (ec) {
    NV::log::log<1>("%s: network error %s (%d)", fn, ec.message().c_str(), ec.value());
    return {};
  }
  if (reply.status() != 200) {
    NV::log::log<1>("%s: http status code = %d", fn, reply.status());
    return {};
  }
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(reply.text());
  } catch (const std::exception& e) {
    NV::log::log<1>("%s: invalid json response: %s", fn, e.what());
    return {};
  }
  if (!json.is_object()) {
    NV::log::log<1>("%s: invalid json response: %s", fn, "not an object");
    return {};
  }
  const auto success = json.find("success");
  if (success == json.end() || !success->is_boolean() || !success->get<bool>()) {
    NV::log::log<1>("%s: success not found", fn);
    return {};  // a reply that does not say success moves nothing
  }
  const auto post = json.find("posturl");
  return post != json.end() && post->is_string() ? post->get<std::string>() : std::string();
}

}  // namespace NV::net
