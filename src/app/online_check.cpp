#include "app/start.hpp"
#include "net/http.hpp"

namespace app {

bool online_check(const std::string& url, std::chrono::milliseconds timeout) {
  // Any response head means online, a redirect's too; its body is never waited for.
  auto answer = net::fetch({.url = url, .allow_http = true, .body_mode = net::Body::HeadOnly},
                           {.connect_timeout = timeout, .total_timeout = timeout});
  return answer && answer->status > 0;
}

} // namespace app
