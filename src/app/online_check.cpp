/*
 * Asks a URL for its response head and turns the outcome into either online or a readable reason
 * why not.
 */
#include "app/start.hpp"
#include "net/http.hpp"

#include <fmt/format.h>

namespace app {

Reachability check_reachable(const std::string& url, std::chrono::milliseconds timeout,
                             const std::function<bool()>& given_up) {
  // Any response head means online, a redirect's too; its body is never waited for.
  auto answer = net::fetch({.url = url, .allow_http = true, .body_mode = net::Body::HeadOnly},
                           {.connect_timeout = timeout, .total_timeout = timeout}, given_up);
  if (answer) {
    // The status is not judged further: a 404 or 500 counts as online just as a 200 does.
    if (answer->status > 0) return {.online = true};
    return {.why_not = "the server's answer has no status"};
  }
  const auto& failure = answer.failure();
  // The fault is tested before the cause, so a timeout or a cancellation is reported as such
  // whatever cause comes with it.
  if (failure.fault == net::Fault::TimedOut)
    return {.why_not = fmt::format("no answer within {} ms", timeout.count())};
  if (failure.fault == net::Fault::Cancelled) return {.why_not = "the check was given up"};
  switch (failure.cause) {
  case net::Cause::Name:
    return {.why_not = "the server's name does not resolve: " + failure.text};
  case net::Cause::Connect:
    return {.why_not = "no connection to the server (refused or unreachable): " + failure.text};
  case net::Cause::Tls:
    return {.why_not = "the secure connection to the server failed: " + failure.text};
  // Falls to the return below, which passes the failure's text on without a prefix.
  case net::Cause::Other:
    break;
  }
  return {.why_not = failure.text};
}

} // namespace app
