#pragma once
// A wall-clock time that does not trust a local clock which runs late. The time service
// ("/api/time/api.php") answers {"time_ms": <Unix time in ms>}; the answer is corrected by
// half the round trip and kept as a reference. From then on RefClock::now adds the
// difference between the service and the local clock whenever the local clock is at least
// 5 s behind; a clock that is ahead, or behind by less, is never corrected.
//
// Requests run in the background, at most one at a time, not more often than every 5 s
// while a good reference exists, and only once an address has been configured: until then
// (and with an empty address) the clock is the local clock and nothing is sent. The usage
// analytics client configures it when the person has turned sending on.
//
// Times are in 100-nanosecond units since 1970-01-01 UTC. Process-wide state under one
// spin lock, never held across a request; now() never waits for the network.
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include "common/online/http_client.h"

namespace RefClock {

int64_t now();
// Whether the last request gave a reference (the one in flight or failed ones count too).
bool isValid();
// reference - local clock at the request, in 100 ns units (meaningful while isValid()).
int64_t delta();
// Starts a background request unless one is in flight, one succeeded less than 5 s ago, or
// no address is configured.
void refreshAsync();

// The time service's full URL (empty: never ask) and a certificate file to trust instead
// of the system's store (empty: the system's).
void configure(const std::string& url, const std::string& caFile = {});

// Internal steps, open for tests.
bool beginRequest();
// Evaluates the service's reply: status, body and transport error.
void handleReply(const NV::net::response& reply, const std::error_code& ec);
// "time_ms" of a reply body, a floating-point value truncated; 0 when the body is not a
// JSON object with a number there, or when the time is not after 2018-04-13 19:08:50 UTC.
int64_t parseTimeMs(const std::string& body);

// Tests replace the monotonic clock (ns) and the system clock (100 ns since 1970), and put
// the state back to its start.
void setClocks(std::function<int64_t()> steadyNs, std::function<int64_t()> systemTicks);
void reset();

}  // namespace RefClock
