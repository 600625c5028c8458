#include "signin/server.hpp"

#include "core/fd.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <httplib.h>
#include <sys/socket.h>

namespace signin {

struct LoginServer::Listener {
  Endpoint endpoint;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> ended{false};
};

namespace {

// The library's default also sets SO_REUSEPORT, which would let a second instance share the
// port; only address reuse (for a quick restart) is wanted.
void reuse_address_only(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

} // namespace

LoginServer::LoginServer(ServerOptions options, EmitToken emit)
    : options_(std::move(options)), emit_(std::move(emit)) {}

LoginServer::~LoginServer() {
  stop();
}

core::Status LoginServer::start() {
  std::vector<std::string> failures;
  for (const auto& address : options_.addresses) {
    auto l = std::make_unique<Listener>();
    auto& svr = l->server;
    std::size_t workers = options_.workers;
    svr.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    svr.set_socket_options(reuse_address_only);
    svr.set_read_timeout(options_.read_timeout);
    svr.set_write_timeout(options_.write_timeout);
    // One request per connection: an idle kept-alive connection would hold a worker.
    svr.set_keep_alive_max_count(1);
    // The library waits this long for a connection's first bytes before the read time-out
    // applies, so it bounds how long a silent client holds a worker.
    auto wait = std::chrono::ceil<std::chrono::seconds>(options_.read_timeout).count();
    svr.set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>(wait)));
    svr.set_payload_max_length(64 * 1024);

    errno = 0;
    int port = options_.port;
    bool bound =
        port == 0 ? (port = svr.bind_to_any_port(address)) > 0 : svr.bind_to_port(address, port);
    if (!bound) {
      std::string why = errno ? core::errno_message(errno) : "cannot bind";
      failures.push_back(fmt::format("{} port {}: {}", address, options_.port, why));
      ORU_WARN(kLoginLogTarget, "sign-in server not listening on {} port {}: {}", address,
               options_.port, why);
      continue;
    }
    l->endpoint = Endpoint{address, port};
    RequestPolicy policy{port, options_.web_origins};
    EmitToken emit = emit_;
    svr.set_pre_routing_handler(
        [policy, emit](const httplib::Request& req, httplib::Response& res) {
          LoginRequest r{req.target, req.remote_addr, std::nullopt, std::nullopt};
          // The request owns the header texts; the views below point into it.
          auto host = req.headers.find("Host"), origin = req.headers.find("Origin");
          if (host != req.headers.end()) r.host = host->second;
          if (origin != req.headers.end()) r.origin = origin->second;
          Answer a = handle_login_request(r, policy, emit);
          res.status = a.status;
          res.set_content(a.body, a.content_type.c_str());
          return httplib::Server::HandlerResponse::Handled;
        });
    listeners_.push_back(std::move(l));
  }
  if (listeners_.empty()) {
    std::string text = "Failed to start server:";
    for (const auto& f : failures)
      text += " " + f + ";";
    text.pop_back();
    return core::err(text);
  }
  for (auto& l : listeners_) {
    l->thread = std::thread([l = l.get()] {
      l->server.listen_after_bind();
      l->ended = true;
    });
    // stop() only reaches a server whose loop runs; the socket is bound, so nothing is lost.
    while (!l->server.is_running() && !l->ended)
      std::this_thread::yield();
    ORU_INFO(kLoginLogTarget, "sign-in server listening on {} port {}", l->endpoint.address,
             l->endpoint.port);
  }
  return {};
}

void LoginServer::stop() {
  for (auto& l : listeners_) {
    l->server.stop();
    if (l->thread.joinable()) l->thread.join();
  }
}

std::vector<Endpoint> LoginServer::endpoints() const {
  std::vector<Endpoint> out;
  for (const auto& l : listeners_)
    out.push_back(l->endpoint);
  return out;
}

} // namespace signin
