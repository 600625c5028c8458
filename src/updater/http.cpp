/*
 * Performs a single GET through libcurl and returns the status with the body, held in memory or
 * written to a descriptor. Both public calls go through perform, which checks the URL, sets the
 * limits and blocks until the transfer ends. During it libcurl calls back into on_body and
 * on_progress, which share one Transfer on perform's stack; flags left there tell perform why a
 * transfer was stopped. The URL check also runs libcurl's global setup, so it has to come before a
 * handle is made.
 */
#include "updater/http.hpp"

#include "core/fd.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace updater {
namespace {

// Lives on perform's stack for one request. `limits` and `cancelled` point at perform's arguments,
// which outlast the transfer; the descriptor in `file` is borrowed and is not closed here.
struct Transfer {
  const HttpLimits* limits;
  const std::function<bool()>* cancelled;
  HttpResponse response;
  bool too_large = false;
  int file = -1; // the body goes here when set, else to response.body
  std::size_t received = 0;
  bool write_failed = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Tested before anything is stored, so a chunk that would pass the cap is dropped whole. With a
  // cap of 1048576 and 1048000 bytes received, a chunk of 576 still fits and one of 577 ends the
  // transfer.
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
  // libcurl takes any count other than the one it offered as a failed write, so success must
  // return n exactly.
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // An empty function means the request cannot be cancelled; calling it would throw through
  // libcurl's C code. A nonzero result makes the transfer end with CURLE_ABORTED_BY_CALLBACK.
  return (*t->cancelled && (*t->cancelled)()) ? 1 : 0;
}

// Concurrent first requests wait here for one setup to finish, since curl_global_init is not
// thread-safe in every libcurl build.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

std::string reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return std::string(phrase);
  // Empty for a status outside the table; status_text then leaves out the space too, so 599
  // becomes "599".
  return {};
}

std::string status_text(long status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + (phrase.empty() ? "" : " " + phrase);
}

core::Status check_url(const std::string& url, bool allow_http) {
  init_once();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // With flags 0 libcurl does not guess a scheme, so "example.com/file" fails here instead of
  // being taken as http.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return core::err("not a URL: " + url);
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  // Either pointer may still be null when its part is missing. The strings are copied before
  // curl_free releases libcurl's own.
  std::string s = scheme ? scheme : "", h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (h.empty()) return core::err("not a URL: " + url);
  if (s == "https" || (allow_http && s == "http")) return {};
  return core::err("refusing a URL that is not https: " + url);
}

namespace {

core::Result<HttpResponse> perform(const std::string& url, const std::string& accept,
                                   const HttpLimits& limits, const std::function<bool()>& cancelled,
                                   int file) {
  ORU_TRY(check_url(url, limits.allow_http));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::err("cannot start an HTTP request");
  Transfer t{&limits, &cancelled, {}, false};
  t.file = file;
  const char* protocols = limits.allow_http ? "http,https" : "https";
  std::string accept_header = "Accept: " + accept;
  // libcurl keeps a pointer to this list and does not copy it, so it must stay alive until
  // curl_easy_perform returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept_header.c_str()), curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // requests run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // check_url sees only the first URL; this holds each redirect to the same schemes.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  if (limits.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  // Stops a body whose announced length is over the cap. on_body still counts, because a length
  // may not be announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  // Loopback hosts are reached directly even when the environment names a proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "velmo-updater");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this on_progress would not run and `cancelled`
  // would not be polled.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(c);
  // The flags are looked at before the general result code: a stop from on_body reaches libcurl as
  // a plain write error, which would hide that the body was too large.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return core::err("the answer is larger than " + std::to_string(limits.max_body_bytes) +
                     " bytes");
  if (t.write_failed) return core::err(core::errno_text("writing the download"));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return core::err("the request was cancelled");
  if (rc == CURLE_OPERATION_TIMEDOUT && limits.total_timeout.count() > 0)
    return core::err("HTTP request failed: no answer within " +
                     std::to_string(limits.total_timeout.count()) + " ms");
  if (rc != CURLE_OK)
    return core::err(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
  // After redirects this is the status of the last response, not of the first.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  t.response.reason = reason_phrase(t.response.status);
  // A member is not moved implicitly on return; without std::move the whole body would be copied.
  return std::move(t.response);
}

} // namespace

core::Result<HttpResponse> http_get(const std::string& url, const std::string& accept,
                                    const HttpLimits& limits,
                                    const std::function<bool()>& cancelled) {
  return perform(url, accept, limits, cancelled, -1);
}

core::Result<HttpResponse> http_get_to_file(const std::string& url, const std::string& accept,
                                            const HttpLimits& limits,
                                            const std::filesystem::path& path,
                                            const std::function<bool()>& cancelled) {
  // O_EXCL also means that a second try at the same path fails until the file left by the first is
  // removed.
  core::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return core::err(core::errno_text("creating " + path.string()));
  // An error status is still an answer, so the body of a 404 lands in the file as well; the caller
  // must check the status before using it.
  ORU_TRY_ASSIGN(auto answer, perform(url, accept, limits, cancelled, file.get()));
  // Data is flushed to disk before success is reported, and close is checked because it can report
  // a late write error. release gives up ownership, so the descriptor is not closed twice.
  if (::fsync(file.get()) != 0 || ::close(file.release()) != 0)
    return core::err(core::errno_text("writing " + path.string()));
  return answer;
}

} // namespace updater
