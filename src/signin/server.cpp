#include "signin/server.hpp"

#include "core/fd.hpp"
#include "core/http_status.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace signin {

namespace {

using Clock = std::chrono::steady_clock;

// Every status this server sends has a standard phrase; anything else would be a fault of ours.
std::string status_phrase(int status) {
  auto phrase = core::reason_phrase(status);
  return phrase.empty() ? "Internal Server Error" : phrase;
}

std::string answer_text(const Answer& a) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     a.status, status_phrase(a.status), a.content_type, a.body.size(), a.body);
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// One accepted connection: its request head as it arrives, then the answer as it leaves.
struct Connection {
  core::UniqueFd fd;
  std::string peer;
  Clock::time_point accepted;
  Clock::time_point deadline;
  std::string in;
  std::string out; // non-empty once answered
  std::size_t written = 0;
  // How far head_state has read `in`.
  std::size_t scanned = 0, line_start = 0, headers_start = 0, header_lines = 0;
  bool request_line_done = false;
};

enum class Head { Incomplete, Complete, TooLarge };

// Whether the connection's bytes hold a whole request head (up to its empty line) within the
// limits. Only the bytes that arrived since the last call are looked at, so a head that comes a
// byte at a time costs linear time.
Head head_state(Connection& c, const ServerOptions& o) {
  for (std::size_t i = c.scanned; i < c.in.size(); ++i) {
    if (c.in[i] != '\n') continue;
    std::string_view line(c.in.data() + c.line_start, i - c.line_start);
    if (!c.request_line_done) {
      if (line.size() > o.max_request_line_bytes) return Head::TooLarge;
      c.request_line_done = true;
      c.headers_start = i + 1;
    } else if (line.empty() || line == "\r") {
      return i + 1 - c.headers_start > o.max_header_bytes ? Head::TooLarge : Head::Complete;
    } else if (++c.header_lines > o.max_header_lines) {
      return Head::TooLarge;
    }
    c.line_start = i + 1;
  }
  c.scanned = c.in.size();
  if (!c.request_line_done)
    return c.in.size() > o.max_request_line_bytes ? Head::TooLarge : Head::Incomplete;
  return c.in.size() - c.headers_start > o.max_header_bytes ? Head::TooLarge : Head::Incomplete;
}

struct ParsedHead {
  std::string target;
  std::optional<std::string> host, origin, fetch_dest;
};

std::optional<ParsedHead> parse_head(std::string_view in) {
  ParsedHead out;
  std::size_t end = in.find('\n');
  std::string_view request_line = core::trim_blanks(in.substr(0, end));
  auto sp1 = request_line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  if (!request_line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t at = end + 1;
  while (at < in.size()) {
    std::size_t next = in.find('\n', at);
    std::string_view line = in.substr(at, next == std::string_view::npos ? next : next - at);
    at = next == std::string_view::npos ? in.size() : next + 1;
    if (core::trim_blanks(line).empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon),
                     value = core::trim_blanks(line.substr(colon + 1));
    // The first of a repeated header counts.
    for (auto [wanted, slot] : {std::pair{"Host", &out.host}, std::pair{"Origin", &out.origin},
                                std::pair{"Sec-Fetch-Dest", &out.fetch_dest}})
      if (same_name(name, wanted) && !*slot) *slot = std::string(value);
  }
  return out;
}

// The address to bind for `address`, or nullopt when it is none.
bool socket_address(const std::string& address, int port, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

std::string peer_text(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
  else if (a.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
  return text;
}

} // namespace

struct LoginServer::Listener {
  Endpoint endpoint;
  core::UniqueFd socket;
  core::UniqueFd wake; // an eventfd: stop() writes it
  std::thread thread;
  std::list<Connection> connections;

  void serve(const ServerOptions& options, const RequestPolicy& policy, const EmitToken& emit);
  void answer(Connection& c, const RequestPolicy& policy, const EmitToken& emit);
};

void LoginServer::Listener::answer(Connection& c, const RequestPolicy& policy,
                                   const EmitToken& emit) {
  Answer a;
  auto head = parse_head(c.in);
  if (!head) {
    a = Answer{400, "text/plain; charset=utf-8", "bad request"};
  } else {
    LoginRequest r{head->target, c.peer, head->host, head->origin, head->fetch_dest};
    a = handle_login_request(r, policy, emit);
  }
  c.out = answer_text(a);
  c.in.clear();
  c.in.shrink_to_fit();
}

void LoginServer::Listener::serve(const ServerOptions& options, const RequestPolicy& policy,
                                  const EmitToken& emit) {
  std::vector<pollfd> fds;
  bool full_told = false;
  // Out of descriptors (the rest of the program holds them): the listening socket rests a while
  // instead of waking the loop at once again.
  auto accept_rests_until = Clock::time_point::min();
  for (;;) {
    auto now = Clock::now();
    // Past their deadline: closed, answered or not.
    connections.remove_if([&](const Connection& c) { return c.deadline <= now; });
    fds.clear();
    fds.push_back({wake.get(), POLLIN, 0});
    const bool accepting = accept_rests_until <= now;
    fds.push_back({socket.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
    auto next_deadline = accepting ? Clock::time_point::max() : accept_rests_until;
    for (auto& c : connections) {
      fds.push_back({c.fd.get(), static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
      next_deadline = std::min(next_deadline, c.deadline);
    }
    int timeout = -1;
    if (next_deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      ORU_ERROR(kLoginLogTarget, "sign-in server stopped: {}", core::errno_text("poll"));
      return;
    }
    if (n <= 0) continue;
    if (fds[0].revents) return; // stopping
    // The wait may have been long: what arrived is timed from now, not from before the wait.
    now = Clock::now();
    auto it = connections.begin();
    for (std::size_t i = 2; i < fds.size(); ++i, ++it) {
      auto& c = *it;
      if (!fds[i].revents) continue;
      if (c.out.empty()) {
        char buf[4096];
        ssize_t got = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
          c.deadline = now; // gone before it finished its request
          continue;
        }
        if (c.in.empty()) c.deadline = c.accepted + options.request_timeout;
        c.in.append(buf, static_cast<std::size_t>(got));
        switch (head_state(c, options)) {
        case Head::Incomplete:
          continue;
        case Head::TooLarge:
          c.out = answer_text({431, "text/plain; charset=utf-8", "request too large"});
          c.in.clear();
          c.in.shrink_to_fit();
          break;
        case Head::Complete:
          answer(c, policy, emit);
          break;
        }
      }
      ssize_t sent = ::send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (sent < 0) {
        c.deadline = now;
        continue;
      }
      c.written += static_cast<std::size_t>(sent);
      if (c.written == c.out.size()) {
        ::shutdown(c.fd.get(), SHUT_WR);
        c.deadline = now; // answered: closed at the top of the loop
      }
    }
    if (fds[1].revents & POLLIN) {
      // Accepted whenever it comes, so a full server refuses at once instead of leaving the
      // client waiting in the backlog.
      for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        core::UniqueFd fd(::accept4(socket.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            accept_rests_until = now + std::chrono::milliseconds(100);
          break;
        }
        if (connections.size() >= options.max_connections) {
          if (!full_told)
            ORU_WARN(kLoginLogTarget, "refusing connections: {} open already",
                     options.max_connections);
          full_told = true;
          continue;
        }
        full_told = false;
        Connection c;
        c.fd = std::move(fd);
        c.peer = peer_text(peer);
        c.accepted = now;
        c.deadline = now + std::min(options.request_timeout, options.first_byte_timeout);
        connections.push_back(std::move(c));
      }
    }
  }
}

LoginServer::LoginServer(ServerOptions options, EmitToken emit)
    : options_(std::move(options)), emit_(std::move(emit)) {}

LoginServer::~LoginServer() {
  stop();
}

core::Status LoginServer::start() {
  std::vector<std::string> failures;
  for (const auto& address : options_.addresses) {
    auto l = std::make_unique<Listener>();
    auto fail = [&](const std::string& why) {
      failures.push_back(fmt::format("{} port {}: {}", address, options_.port, why));
      ORU_WARN(kLoginLogTarget, "sign-in server not listening on {} port {}: {}", address,
               options_.port, why);
    };
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!socket_address(address, options_.port, addr, len)) {
      fail("not an address");
      continue;
    }
    l->socket =
        core::UniqueFd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!l->socket) {
      fail(core::errno_message(errno));
      continue;
    }
    // Address reuse for a quick restart; never SO_REUSEPORT, which would let a second instance
    // share the port.
    int yes = 1;
    ::setsockopt(l->socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (addr.ss_family == AF_INET6)
      ::setsockopt(l->socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(l->socket.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(l->socket.get(), 64) != 0) {
      fail(core::errno_message(errno));
      continue;
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(l->socket.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
    const int port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    l->wake = core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!l->wake) {
      fail(core::errno_message(errno));
      continue;
    }
    l->endpoint = Endpoint{address, port};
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
    RequestPolicy policy{l->endpoint.port, options_.web_origins};
    l->thread = std::thread([l = l.get(), policy, this] { l->serve(options_, policy, emit_); });
    ORU_INFO(kLoginLogTarget, "sign-in server listening on {} port {}", l->endpoint.address,
             l->endpoint.port);
  }
  return {};
}

void LoginServer::stop() {
  for (auto& l : listeners_) {
    if (l->thread.joinable()) {
      std::uint64_t one = 1;
      // Only a full counter refuses the write, and a full counter wakes the loop as well.
      [[maybe_unused]] const auto written = ::write(l->wake.get(), &one, sizeof one);
      l->thread.join();
    }
    l->connections.clear();
  }
}

std::vector<Endpoint> LoginServer::endpoints() const {
  std::vector<Endpoint> out;
  for (const auto& l : listeners_)
    out.push_back(l->endpoint);
  return out;
}

} // namespace signin
