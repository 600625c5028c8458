/*
 * Runs one HTTP request from start to end on the calling thread and turns libcurl's result into a
 * Response or a Failure. fetch and fetch_to_file both go through perform, which loads libcurl,
 * checks the URL, sets the options and blocks in easy_perform. Meanwhile the callbacks share one
 * Transfer: they store the body, watch the size and the cancellation, and note why they stopped.
 * perform reads those notes before libcurl's own code, which cannot tell such reasons apart.
 */
#include "net/http.hpp"

#include "core/fd.hpp"
#include "core/http_status.hpp"
#include "net/curl_api.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace net {
namespace {

// Lives on perform's stack and reaches the callbacks as their user pointer. The first three
// members are borrowed, which holds because perform outlasts the transfer.
struct Transfer {
  const Request* request;
  const Limits* limits;
  const Cancelled* cancelled;
  Response response;
  bool too_large = false;
  int file = -1; // the body goes here when set, else to response.body
  // Counts kept bytes for memory and file alike, since response.body stays empty when a file is
  // written.
  std::size_t received = 0;
  bool write_failed = false;
  long head_status = 0; // Body::HeadOnly: the status line last read
  bool head_complete = false;
};

// libcurl calls this for each piece of the body; returning anything but the piece's size ends the
// transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  switch (t->request->body_mode) {
  case Body::Discard:
    return n;
  case Body::HeadOnly:
    return 0; // aborts the transfer: the head was all it came for
  case Body::Keep:
    break;
  }
  // Checked before the piece is stored, so the limit is never passed: with a limit of 1048576 and
  // 1040000 bytes received, a piece of 16384 would make 1056384 and is refused whole.
  if (t->received + n > t->limits->max_body_bytes) {
    t->too_large = true;
    return 0; // aborts the transfer
  }
  t->received += n;
  if (t->file < 0) {
    t->response.body.append(data, n);
  } else if (!core::write_all(t->file, std::string_view(data, n))) {
    t->write_failed = true;
    return 0;
  }
  return n;
}

// Body::HeadOnly: reads the status lines; stops the transfer at the end of the final head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  // Each head begins with a status line, so an interim 100 is overwritten by the 200 that follows
  // it.
  if (line.rfind("HTTP/", 0) == 0) {
    auto space = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the space is at 8 and the three characters from 9 give 404. The
    // copy into a string supplies the terminating zero that strtol needs.
    if (space != std::string_view::npos)
      t->head_status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  } else if ((line == "\r\n" || line == "\n") && t->head_status >= 200) {
    t->head_complete = true;
    return 0; // aborts the transfer: we have what we came for
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // An empty std::function throws when called, hence the test before the call. A nonzero result
  // makes easy_perform return CURLE_ABORTED_BY_CALLBACK.
  auto* t = static_cast<Transfer*>(user);
  return (*t->cancelled && (*t->cancelled)()) ? 1 : 0;
}

// Takes the loaded table so that perform can check a URL without loading again. It judges only the
// URL given; redirects are held to the same schemes by the protocol options in perform.
core::Status check_url_with(const CurlApi& lib, const std::string& url, bool allow_http) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(lib.url(), lib.url_cleanup);
  if (!u || lib.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return core::err("not a URL: " + url);
  // Both start as null, so a part that cannot be read becomes an empty string. libcurl allocated
  // them, so its own free releases them, after the copies are made.
  char* scheme = nullptr;
  char* host = nullptr;
  lib.url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  lib.url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "", h = host ? host : "";
  lib.free(scheme);
  lib.free(host);
  if (h.empty()) return core::err("not a URL: " + url);
  if (s == "https" || (allow_http && s == "http")) return {};
  return core::err("refusing a URL that is not https: " + url);
}

} // namespace

core::Status check_url(const std::string& url, bool allow_http) {
  auto loaded = curl_api();
  if (!loaded.ok()) return core::err(loaded.error());
  return check_url_with(*loaded.value(), url, allow_http);
}

namespace {

Failure fail(Fault fault, std::string text) {
  return Failure{fault, std::move(text)};
}

// Sorts the codes a user can be told something useful about; the rest, such as a connection reset
// midway, become Other.
Cause cause_of(CURLcode rc) {
  switch (rc) {
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
    return Cause::Name;
  case CURLE_COULDNT_CONNECT:
    return Cause::Connect;
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
    return Cause::Tls;
  default:
    return Cause::Other;
  }
}

// libcurl gives one code for every deadline. A bound cannot fire before its time has passed
// (libcurl's clock, rounded up to the millisecond, may see it passed a fraction of one before
// ours), and the connect one only before a request went out.
Deadline deadline_that_fired(const Limits& limits, std::chrono::steady_clock::duration elapsed,
                             bool request_sent) {
  // A bound of zero is switched off and never counts as passed. With a total of 10000 ms and
  // 9999.5 ms elapsed, the added millisecond gives 10000.5, so it has passed.
  auto passed = [&](auto bound) {
    return bound.count() > 0 && elapsed + std::chrono::milliseconds(1) >= bound;
  };
  if (passed(limits.total_timeout)) return Deadline::Total;
  // Also the answer when connect_timeout is zero, as libcurl then applies its own connect limit.
  if (!request_sent) return Deadline::Connect;
  if (passed(limits.low_speed_time)) return Deadline::LowSpeed;
  return Deadline::Total;
}

Outcome perform(const Request& request, const Limits& limits, const Cancelled& cancelled,
                int file) {
  auto loaded = curl_api();
  if (!loaded.ok()) return fail(Fault::Start, loaded.error());
  const CurlApi& lib = *loaded.value();
  if (auto url = check_url_with(lib, request.url, request.allow_http); !url)
    return fail(Fault::Url, url.error());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return fail(Fault::Start, "cannot start an HTTP request");
  Transfer t{&request, &limits, &cancelled, {}};
  t.file = file;
  const char* protocols = request.allow_http ? "http,https" : "https";
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, lib.slist_free_all);
  for (const auto& line : request.headers) {
    // On failure the list so far stays whole (and owned).
    curl_slist* list = lib.slist_append(headers.get(), line.c_str());
    if (!list) return fail(Fault::Start, "cannot start an HTTP request");
    (void)headers.release();
    // slist_append returns the head of the list, the same pointer from the second line on. Without
    // the release before it, reset would free the very list it is given.
    headers.reset(list);
  }
  CURL* c = curl.get();
  lib.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.method == Method::Post) {
    lib.easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must stay unchanged until
    // easy_perform returns. The explicit size lets it contain zero bytes.
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (request.basic_user) {
    lib.easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    lib.easy_setopt(c, CURLOPT_USERNAME, request.basic_user->c_str());
    lib.easy_setopt(c, CURLOPT_PASSWORD, "");
  }
  // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
  // threads. It then also leaves SIGPIPE alone, which the program ignores from its start.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Zero or a negative count turns redirects off; passed on as MAXREDIRS, -1 would mean no limit.
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  if (request.max_redirects > 0) lib.easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  if (limits.connect_timeout.count() > 0)
    lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(limits.connect_timeout.count()));
  if (limits.low_speed_time.count() > 0) {
    lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    // In whole seconds, unlike the two millisecond time-outs around it.
    lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  }
  if (limits.total_timeout.count() > 0)
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  // Refuses an announced length before the body is read; on_body catches a body that announces
  // none.
  if (request.body_mode == Body::Keep)
    lib.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  lib.easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  if (!request.user_agent.empty())
    lib.easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.body_mode == Body::HeadOnly) {
    lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  }
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl leaves the progress callback uncalled unless this is zero, and cancellation would then
  // go unnoticed.
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  const auto began = std::chrono::steady_clock::now();
  CURLcode rc = lib.easy_perform(c);
  // Tested before rc, because on_header ends the transfer by an abort that libcurl reports as an
  // error.
  if (t.head_complete) {
    t.response.status = t.head_status;
  } else {
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return fail(Fault::TooLarge,
                  "the answer is larger than " + std::to_string(limits.max_body_bytes) + " bytes");
    if (t.write_failed) return fail(Fault::Write, core::errno_text("writing the download"));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(Fault::Cancelled, lib.easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // Stays zero if no request went out, which deadline_that_fired takes as a connect time-out.
      long request_bytes = 0;
      lib.easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_bytes);
      auto failure = fail(Fault::TimedOut, lib.easy_strerror(rc));
      failure.deadline =
          deadline_that_fired(limits, std::chrono::steady_clock::now() - began, request_bytes > 0);
      return failure;
    }
    if (rc != CURLE_OK) {
      auto failure = fail(Fault::Transfer, lib.easy_strerror(rc));
      failure.cause = cause_of(rc);
      return failure;
    }
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  }
  t.response.reason = core::reason_phrase(t.response.status);
  // A member is not moved implicitly on return; without std::move the whole body would be copied.
  return std::move(t.response);
}

} // namespace

Outcome fetch(const Request& request, const Limits& limits, const Cancelled& cancelled) {
  return perform(request, limits, cancelled, -1);
}

// The body is written whatever the status, so a 404's page lands in the file too and the caller
// must look at the status. Only Body::Keep fills the file.
Outcome fetch_to_file(const Request& request, const Limits& limits,
                      const std::filesystem::path& path, const Cancelled& cancelled) {
  // Created before the request, so a path already taken fails without any network traffic.
  core::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail(Fault::Write, core::errno_text("creating " + path.string()));
  auto answer = perform(request, limits, cancelled, file.get());
  if (!answer) return answer;
  // Errors that surface only when the data reaches the disk are caught here, before success is
  // reported. release gives up ownership so that the descriptor is not closed twice.
  if (::fsync(file.get()) != 0 || ::close(file.release()) != 0)
    return fail(Fault::Write, core::errno_text("writing " + path.string()));
  return answer;
}

} // namespace net
