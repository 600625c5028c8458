#pragma once
// The updater's one HTTP GET: bounded in time and size, on a scheme the caller allows.
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace updater {

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{15000};
  // A transfer slower than low_speed_bytes per second for low_speed_time is abandoned.
  std::chrono::seconds low_speed_time{30};
  long low_speed_bytes = 1;
  // The whole request, however fast the bytes come (a trickle above the low speed would
  // otherwise keep it going for ever); zero: none.
  std::chrono::milliseconds total_timeout{0};
  std::size_t max_body_bytes = 1 << 20;
  // Plain http too (the local emulator on the loopback host); otherwise https only, for the first
  // request and every redirect.
  bool allow_http = false;
};

struct HttpResponse {
  long status = 0;
  std::string reason; // the standard reason phrase of the status ("Not Found"), never the server's
  std::string body;
};

// No answer, a body past the cap (announced or counted) and a cancelled transfer are errors; any
// status is an answer. `cancelled` is polled during the transfer.
core::Result<HttpResponse> http_get(const std::string& url, const std::string& accept,
                                    const HttpLimits& limits,
                                    const std::function<bool()>& cancelled = {});

// "404 Not Found": the status with its standard reason phrase, or the number alone for one without.
// Never the server's own phrase, which could say anything (and over HTTP/2 there is none).
std::string reason_phrase(long status);
std::string status_text(long status);

// The same GET with the body written to a new file at `path` (created, never opened through a
// link or over an existing file) instead of memory; the answer's `body` stays empty. The file
// is left as it is on failure: the caller owns the folder.
core::Result<HttpResponse> http_get_to_file(const std::string& url, const std::string& accept,
                                            const HttpLimits& limits,
                                            const std::filesystem::path& path,
                                            const std::function<bool()>& cancelled = {});

// The URL parses, its scheme is https (or http when allowed) and it names a host.
core::Status check_url(const std::string& url, bool allow_http);

} // namespace updater
