#pragma once
// The program's one HTTP client (libcurl underneath): a request at a time on the caller's thread,
// bounded in time and size, ended early by the caller's cancellation, and never through a proxy
// for the loopback host. The online check, the analytics sender and the updater use it, each with
// its own request shape and wording of failures.
#include "core/result.hpp"

#include <cassert>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace net {

enum class Method { Get, Post };

// What becomes of the answer's body.
enum class Body {
  Keep,     // in Response::body, up to Limits::max_body_bytes
  Discard,  // read and dropped: only the status counts (time bounds it, nothing is held)
  HeadOnly, // never read: the transfer ends with the final response head, so neither the body
            // nor a server that stalls after its head is waited for
};

struct Request {
  Method method = Method::Get;
  std::string url;
  // "Name: value" lines; "Name:" drops a header libcurl would add by itself ("Expect:").
  std::vector<std::string> headers;
  std::string body; // sent with Post
  // Basic authentication with this user name and an empty password.
  std::optional<std::string> basic_user;
  std::string user_agent; // none when empty
  // Plain http too; otherwise https only, for the first request and every redirect.
  bool allow_http = false;
  // Redirects followed up to this many; zero: a redirect is the answer.
  long max_redirects = 0;
  Body body_mode = Body::Keep;
};

struct Limits {
  std::chrono::milliseconds connect_timeout{0}; // zero: libcurl's own
  // The whole request, however fast the bytes come (a trickle above the low speed would
  // otherwise keep it going for ever); zero: none.
  std::chrono::milliseconds total_timeout{0};
  // A transfer slower than low_speed_bytes per second for low_speed_time is abandoned; zero: no
  // such bound.
  std::chrono::seconds low_speed_time{0};
  long low_speed_bytes = 0;
  // A kept or saved body past this (announced or counted) is refused.
  std::size_t max_body_bytes = 1 << 20;
};

struct Response {
  long status = 0;
  std::string reason; // the standard reason phrase of the status ("Not Found"), never the server's
  std::string body;
};

// Why there is no answer, for callers that word it their own way or branch on it.
enum class Fault {
  Url,       // not a URL, or a scheme the request does not allow
  Start,     // no transfer could be set up
  Cancelled, // the caller's cancellation ended it
  TooLarge,  // the body passed max_body_bytes
  TimedOut,  // a deadline or the low-speed bound
  Write,     // the file of a download could not be created or written
  Transfer,  // anything else on the way (refused, reset, TLS, a malformed answer)
};

// Which bound of the Limits ended a transfer (Fault::TimedOut).
enum class Deadline {
  None,     // the failure is not a time-out
  Connect,  // no connection within connect_timeout
  Total,    // the request outlasted total_timeout
  LowSpeed, // slower than low_speed_bytes a second for low_speed_time
};

// What kept a transfer from reaching the server (Fault::Transfer), for a user told why.
enum class Cause {
  Other,
  Name,    // the host's name does not resolve
  Connect, // no connection: refused, or no route
  Tls,     // the secure connection failed (handshake, certificate)
};

struct Failure {
  Fault fault;
  // Ready to show: libcurl's own text for Cancelled, TimedOut and Transfer ("Couldn't connect to
  // server"), this client's for the others ("the answer is larger than 1048576 bytes").
  std::string text;
  Deadline deadline = Deadline::None;
  Cause cause = Cause::Other;
};

// An answer (whatever its status) or the failure that left none.
class Outcome {
public:
  Outcome(Response response) : v_(std::move(response)) {}
  Outcome(Failure failure) : v_(std::move(failure)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Response& operator*() {
    assert(ok());
    return std::get<0>(v_);
  }
  const Response& operator*() const {
    assert(ok());
    return std::get<0>(v_);
  }
  const Response* operator->() const { return &**this; }
  const Failure& failure() const {
    assert(!ok());
    return std::get<1>(v_);
  }

private:
  std::variant<Response, Failure> v_;
};

// Polled while the transfer runs (libcurl's progress callback: often while bytes flow, about once
// a second while none do); true ends it as Fault::Cancelled.
using Cancelled = std::function<bool()>;

// Any status is an answer. With Body::HeadOnly the answer is the final head's status (an
// interim 1xx head is passed over).
Outcome fetch(const Request& request, const Limits& limits, const Cancelled& cancelled = {});

// The same with the kept body written to a new file at `path` (created, never opened through a link
// or over an existing file) instead of memory; the answer's `body` stays empty. The file is left as
// it is on failure: the caller owns the folder.
Outcome fetch_to_file(const Request& request, const Limits& limits,
                      const std::filesystem::path& path, const Cancelled& cancelled = {});

// The URL parses, names a host, and its scheme is https (or http when allowed).
core::Status check_url(const std::string& url, bool allow_http);

} // namespace net
