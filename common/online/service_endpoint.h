#pragma once
// Where the web service lives. Nothing of it is compiled in: the address comes from the
// settings ("ServiceURL", with "ServiceCAFile" to trust a certificate authority of its own),
// and an empty or malformed setting leaves every service without an address, so nothing
// is sent at all.
#include <optional>
#include <string>

namespace NV::net {

class ServiceEndpoint {
public:
  ServiceEndpoint() = default;
  // Accepts "https://host[:port]", "http://host[:port]" or a bare "host[:port]" (taken as
  // https), a trailing "/" allowed. Anything else (a path, a query, user information,
  // blanks or other characters in the host, a port beyond 65535) gives an empty endpoint.
  static ServiceEndpoint parse(const std::string& setting, std::string caFile = {});

  bool empty() const { return base_.empty(); }
  // "https://host:port" as configured (no trailing "/"); empty when none.
  const std::string& base() const { return base_; }
  // The host part, lowercase ("host" of "https://Host:8443").
  const std::string& host() const { return host_; }
  const std::string& caFile() const { return caFile_; }
  // base() + path; empty when the endpoint is empty.
  std::string url(const std::string& path) const { return base_.empty() ? std::string() : base_ + path; }

  // The lowercase host of an http or https URL; nothing when it has none.
  static std::optional<std::string> hostOf(const std::string& url);

private:
  std::string base_;
  std::string host_;
  std::string caFile_;
};

}  // namespace NV::net
