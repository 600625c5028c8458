#pragma once
// The updater's one HTTP GET: bounded in time and size, on a scheme the caller allows.
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace updater {

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{15000};
  // A transfer slower than low_speed_bytes per second for low_speed_time is abandoned.
  std::chrono::seconds low_speed_time{30};
  long low_speed_bytes = 1;
  std::size_t max_body_bytes = 1 << 20;
  // Plain http too (the local emulator on the loopback host); otherwise https only, for the first
  // request and every redirect.
  bool allow_http = false;
};

struct HttpResponse {
  long status = 0;
  std::string reason; // the status line's reason phrase ("Not Found")
  std::string body;
};

// No answer, a body past the cap (announced or counted) and a cancelled transfer are errors; any
// status is an answer. `cancelled` is polled during the transfer.
core::Result<HttpResponse> http_get(const std::string& url, const std::string& accept,
                                    const HttpLimits& limits,
                                    const std::function<bool()>& cancelled = {});

// The URL parses, its scheme is https (or http when allowed) and it names a host.
core::Status check_url(const std::string& url, bool allow_http);

} // namespace updater
