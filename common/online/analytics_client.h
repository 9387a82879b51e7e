#pragma once
// Usage analytics: each user action becomes one named event, written to the application
// log and, only while the person has turned sharing on and a service address is set,
// posted to "/api/app_analytics/api.php" as the form fields "project" and "properties"
// (the event record as compact JSON):
//   {"session": super-properties, "event_name", "event_index", "event_date" (ms since
//    1970 from the reference clock), "event_props" (when the caller's are an object)}
//
// What leaves the machine is limited on purpose: event properties pass an allow-list
// (scrubProperties) that keeps numbers, booleans and a few fixed vocabularies, so found-
// file names, paths, device names and typed patterns never travel, whatever a caller puts
// in. A reply may move later events elsewhere ("posturl") only when it says success, the
// new URL is https and its host is the configured service host.
//
// Sending is asynchronous on the HTTP client's threads; replies that arrive after the
// client is gone, or after another client became the current one, are ignored. Nothing is
// retried or stored: a failed send is logged and the event is lost.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "common/online/http_client.h"
#include "common/online/service_endpoint.h"

namespace NV::net {

class AnalyticsClient {
public:
  // Flag of track: send in the background and return at once.
  static constexpr int kAsync = 1;

  // enabled: the person's "SubmitAnalytics" choice. While it is on and the endpoint is set,
  // the reference clock is pointed at the service and asked once.
  AnalyticsClient(std::string project, bool enabled, ServiceEndpoint endpoint);
  ~AnalyticsClient();
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  void track(const std::string& name, const nlohmann::json& props, int flags);
  // "menu_" + action, asynchronously.
  void trackMenuAction(const std::string& action, const nlohmann::json& props);
  // "launch", with {"sysclock": {...}} when the reference clock found the local clock
  // behind by 2 s or more.
  void trackLaunch();
  // "quit": waits for its reply at most one second, so that leaving never hangs.
  void trackQuit();

  // Switches sending; returns the previous state. Switching off sends "analytics_disabled"
  // first, switching on sends "analytics_enabled" after; the same state sends nothing.
  bool setEnabled(bool enable);
  bool enabled() const { return enabled_.load(); }

  // Keeps url for every later event when it begins with "https://" and names the
  // configured service host; anything else is ignored.
  void setRedirectUrl(const std::string& url);
  std::string redirectUrl() const;

  const nlohmann::json& superProperties() const { return superProperties_; }
  int64_t nextIndex() const { return eventCounter_.load(); }

  // The redirect URL a service reply names: "posturl" of a JSON object that also has
  // "success": true; "" otherwise. Logs what is wrong with the reply.
  static std::string processResponse(const NV::net::response& reply, const std::error_code& ec);
  // The properties that may leave the machine (see the allow-list in the source).
  static nlohmann::json scrubProperties(const nlohmann::json& props);

  // The process's client: replies are processed only while it is the one that sent them.
  static AnalyticsClient* current();
  static void setCurrent(AnalyticsClient* client);

private:
  struct Shared;  // what reply handlers may still reach after the client is gone
  void logEvent(const std::string& name, const nlohmann::json& props);
  void configureClock();

  std::string project_;
  nlohmann::json superProperties_;
  std::atomic<bool> enabled_;
  std::atomic<int64_t> eventCounter_{0};
  ServiceEndpoint endpoint_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace NV::net
