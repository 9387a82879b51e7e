/*
 * Checks service addresses and reduces them to a base URL and a lowercase host.
 * ServiceEndpoint::parse handles the configured address and hostOf handles complete URLs; both
 * leave the host and port rules to splitAuthority. A refusal carries no reason: parse returns an
 * empty endpoint and hostOf returns nothing.
 */
#include "common/online/service_endpoint.h"

#include <algorithm>
#include <cctype>

namespace NV::net {

namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// "host[:port]" with a plain host name or IPv4 address, or "[v6]:port". Fills host.
bool splitAuthority(const std::string& authority, std::string& host) {
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos || close < 2) return false;
    // The brackets stay part of the host: "[::1]:80" gives "[::1]".
    host = authority.substr(0, close + 1);
    const std::string inside = authority.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(), [](unsigned char c) { return std::isxdigit(c) || c == ':'; }))
      return false;
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      // A second colon ends up in the port and fails the digit check, as in "a:1:2" with port
      // "1:2".
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253) return false;
    if (!std::all_of(host.begin(), host.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; }))
      return false;
  }
  if (!port.empty()) {
    // At most five digits means at most 99999, so stoi cannot overflow before the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return false;
    const int number = std::stoi(port);
    if (number < 1 || number > 65535) return false;
  }
  host = lower(host);
  return true;
}

}  // namespace

ServiceEndpoint ServiceEndpoint::parse(const std::string& setting, std::string caFile) {
  std::string text = setting;
  std::string scheme = "https";
  const size_t sep = text.find("://");
  if (sep != std::string::npos) {
    scheme = lower(text.substr(0, sep));
    text = text.substr(sep + 3);
    if (scheme != "https" && scheme != "http") return {};
  }
  // Only one slash is taken off; a second one stays in the host or port and is refused there.
  if (!text.empty() && text.back() == '/') text.pop_back();
  ServiceEndpoint endpoint;
  // splitAuthority may fill host_ before it refuses, so a fresh endpoint is returned instead of
  // this one.
  if (text.empty() || !splitAuthority(text, endpoint.host_)) return {};
  endpoint.base_ = scheme + "://" + text;
  endpoint.caFile_ = std::move(caFile);
  return endpoint;
}

std::optional<std::string> ServiceEndpoint::hostOf(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme != "https" && scheme != "http") return std::nullopt;
  const size_t start = sep + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string host;
  if (authority.find('@') != std::string::npos || !splitAuthority(authority, host)) return std::nullopt;
  return host;
}

}  // namespace NV::net
