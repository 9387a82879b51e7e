// Reads arbitrary bytes as a reply of the web service: the time service's and the analytics
// service's. The first byte picks the HTTP status (200 or another); the rest is the body.
// A redirect the analytics reply names is kept only by the client's host rule, checked on
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/online/analytics_client.h"
#include "common/online/ref_clock.h"
#include "common/online/service_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NV::log::level = 0;
  if (size == 0) return 0;
  NV::net::http::response reply;
  reply.status_ = data[0] < 200 ? 200 : data[0];
  reply.body.assign(data + 1, data + size);
  const std::string body(reply.body.begin(), reply.body.end());

  const int64_t ms = RefClock::parseTimeMs(body);
  if (ms != 0 && ms <= 1'523'646'530'000) abort();

  const std::string url = NV::net::AnalyticsClient::processResponse(reply, {});
  if (!url.empty() && reply.status() != 200) abort();
  (void)NV::net::ServiceEndpoint::hostOf(url);
  (void)NV::net::ServiceEndpoint::parse(body);
  return 0;
}
