#include "common/online/service_endpoint.h"

#include <gtest/gtest.h>

using NV::net::ServiceEndpoint;

TEST(ServiceEndpoint, TakesOnlyASchemeHostAndPort) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"service.example", "https://service.example", "service.example"},
      {"https://Service.Example:8443/", "https://Service.Example:8443", "service.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "127.0.0.1"},
      {"https://[::1]:443", "https://[::1]:443", "[::1]"},
      {"", "", ""},
      {"ftp://service.example", "", ""},
      {"https://service.example/api", "", ""},
      {"https://user@service.example", "", ""},
      {"https://service.example?x=1", "", ""},
      {"https://service .example", "", ""},
      {"https://service.example:99999", "", ""},
      {"https://service.example:", "", ""},
      {"https://", "", ""},
  };
  for (const auto& [setting, base, host] : cases) {
    const auto endpoint = ServiceEndpoint::parse(setting);
    EXPECT_EQ(endpoint.base(), base) << setting;
    EXPECT_EQ(endpoint.host(), host) << setting;
    EXPECT_EQ(endpoint.url("/api/time/api.php"), base.empty() ? "" : base + "/api/time/api.php");
  }
}

TEST(ServiceEndpoint, HostOfAUrl) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://Other.Example/api/x.php", "other.example"},
      {"https://service.example:8443/p?q", "service.example"},
      {"https://evil.example@service.example/", std::nullopt},
      {"https://service.example\\@evil.example/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https:///path", std::nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(ServiceEndpoint::hostOf(url), host) << url;
}
