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
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace signin {

namespace {

using Clock = std::chrono::steady_clock;

// Connections waiting to be accepted; at most this many are accepted per wake, so a stream of new
// ones never keeps the loop from the open ones.
constexpr int kListenBacklog = 64;
// While fewer than this many wait, a newcomer waits in the backlog for a silent connection's
// moment to end; past it the oldest silent one makes room at once, so the backlog keeps moving.
constexpr unsigned kBacklogPressed = kListenBacklog / 2;
// How often the backlog is looked at again while newcomers wait in it.
constexpr auto kRoomCheckEvery = std::chrono::milliseconds(10);
// A refused connection is kept, answered, until its client has read the answer and closed, so
// that the client reads the answer and not a reset: at most this many at once (a newer one closes
// the oldest), for this long, reading at most this much of what they send.
constexpr std::size_t kMaxRefusedKept = 8;
constexpr auto kRefusedKeptFor = std::chrono::seconds(1);
constexpr std::size_t kRefusedDrainBytes = 16 * 1024;
// The kernel's answer about one socket: a header, the socket's record and a few attributes.
constexpr std::size_t kDiagReplyBytes = 8192;
// Answers read per question before giving up on it (the kernel answers before the question's
// send returns; older ones left over are skipped).
constexpr int kDiagReadsPerQuestion = 4;

// Who owns the socket at the other end of an accepted loopback connection, asked of the kernel's
// socket diagnostics (sock_diag, NETLINK_INET_DIAG) by the connection's exact address pair: one
// lookup in the kernel's connection table per connection. The uid column of /proc/net/tcp and
// tcp6 would mean reading and parsing every socket of the machine for each connection, slower
// the more sockets a flood opens. Used by one listener thread only.
class PeerOwners {
public:
  PeerOwners()
      : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG)) {
    if (!fd_) trouble_ = core::errno_text("socket diagnostics");
  }
  const std::string& trouble() const { return trouble_; }

  // The uid of the process that holds the other end of `connection`; nullopt when that cannot be
  // told, the other end already closed included (its socket then belongs to no process).
  std::optional<uid_t> of(int connection) {
    if (!fd_) return std::nullopt;
    sockaddr_storage peer{}, local{};
    socklen_t peer_len = sizeof peer, local_len = sizeof local;
    if (::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        ::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        peer.ss_family != local.ss_family)
      return std::nullopt;
    struct {
      nlmsghdr head;
      inet_diag_req_v2 body;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST; // one socket, not a dump
    ask.head.nlmsg_seq = ++seq_;
    ask.body.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
    ask.body.sdiag_protocol = IPPROTO_TCP;
    ask.body.idiag_states = ~0U;
    // The other end's socket: its own side is our peer, its far side our local address.
    auto& id = ask.body.id;
    if (peer.ss_family == AF_INET) {
      const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
      const auto& l = reinterpret_cast<const sockaddr_in&>(local);
      id.idiag_sport = p.sin_port;
      id.idiag_dport = l.sin_port;
      std::memcpy(id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
      std::memcpy(id.idiag_dst, &l.sin_addr, sizeof l.sin_addr);
    } else if (peer.ss_family == AF_INET6) {
      const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
      const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
      id.idiag_sport = p.sin6_port;
      id.idiag_dport = l.sin6_port;
      std::memcpy(id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
      std::memcpy(id.idiag_dst, &l.sin6_addr, sizeof l.sin6_addr);
    } else {
      return std::nullopt;
    }
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof ask))
      return std::nullopt;
    for (int read = 0; read < kDiagReadsPerQuestion; ++read) {
      alignas(nlmsghdr) char buf[kDiagReplyBytes];
      const ssize_t got = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) return std::nullopt;
      int left = static_cast<int>(std::min<ssize_t>(got, sizeof buf));
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != ask.head.nlmsg_seq) continue;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          return std::nullopt; // no such socket, or an error
        inet_diag_msg m{};
        std::memcpy(&m, NLMSG_DATA(h), sizeof m);
        // The socket asked for, not a listener the kernel fell back to, and still a process's: a
        // closed one waiting out its last packets has no inode, and no owner worth the name.
        if (m.id.idiag_sport != id.idiag_sport || m.id.idiag_dport != id.idiag_dport ||
            m.idiag_inode == 0)
          return std::nullopt;
        return static_cast<uid_t>(m.idiag_uid);
      }
    }
    return std::nullopt;
  }

private:
  core::UniqueFd fd_;
  std::string trouble_;
  std::uint32_t seq_ = 0;
};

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

// A connection refused by its owner: answered, and read away until its client closes.
struct Refused {
  core::UniqueFd fd;
  Clock::time_point until;
  std::size_t drained = 0;
};

// Whether a connection has sent nothing yet, as far as the kernel knows too: bytes that have
// arrived but are not read yet count as sent.
bool silent(const Connection& c) {
  if (!c.in.empty() || !c.out.empty()) return false;
  int queued = 0;
  return ::ioctl(c.fd.get(), FIONREAD, &queued) == 0 && queued == 0;
}

} // namespace

struct LoginServer::Listener {
  Endpoint endpoint;
  core::UniqueFd socket;
  core::UniqueFd wake; // an eventfd: stop() writes it
  std::thread thread;
  std::list<Connection> connections; // in the order of their acceptance
  std::list<Refused> refused;        // in the order of their refusal
  PeerOwners owners;
  uid_t own_uid = ::geteuid();
  std::string refused_answer =
      answer_text({403, "text/plain; charset=utf-8", std::string(kRefusedPeerBody)});

  void serve(const ServerOptions& options, const RequestPolicy& policy, const EmitToken& emit);
  void answer(Connection& c, const RequestPolicy& policy, const EmitToken& emit);
  // Only this user's own browser may sign this user's program in. Another user's connection, or
  // one whose owner cannot be told, is answered as a refused peer and never holds a slot, so
  // nothing another user does keeps this user's sign-in out. False for those.
  bool own_or_refused(core::UniqueFd& fd, Clock::time_point now, bool& told);
  // When every slot is taken and a newcomer must wait for room: until when. A silent connection
  // makes room once it has had its moment; one that has begun its request never does.
  std::optional<Clock::time_point> wait_for_room(const ServerOptions& options,
                                                 Clock::time_point now) const;
  // Closes the oldest connection that has sent nothing; false when every one has begun.
  bool make_room();
};

bool LoginServer::Listener::own_or_refused(core::UniqueFd& fd, Clock::time_point now, bool& told) {
  auto owner = owners.of(fd.get());
  if (owner == own_uid) return true;
  if (!told) {
    if (owner)
      ORU_WARN(kLoginLogTarget, "refused a connection of another user (uid {})", *owner);
    else
      ORU_WARN(kLoginLogTarget, "refused a connection whose owner cannot be told");
  }
  told = true;
  (void)::send(fd.get(), refused_answer.data(), refused_answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd.get(), SHUT_WR);
  if (refused.size() >= kMaxRefusedKept) refused.pop_front();
  refused.push_back({std::move(fd), now + kRefusedKeptFor});
  return false;
}

std::optional<Clock::time_point> LoginServer::Listener::wait_for_room(const ServerOptions& options,
                                                                      Clock::time_point now) const {
  if (connections.size() < options.max_connections) return std::nullopt;
  auto oldest = std::find_if(connections.begin(), connections.end(), silent);
  if (oldest == connections.end()) return std::nullopt; // all begun: the newcomer is refused
  const auto room = oldest->accepted + options.silent_grace;
  if (room <= now) return std::nullopt;
  // A flood fills the backlog: waiting would keep a real client's connection out of it.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket.get(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      info.tcpi_unacked >= kBacklogPressed) // of a listening socket: connections waiting
    return std::nullopt;
  return room;
}

bool LoginServer::Listener::make_room() {
  auto oldest = std::find_if(connections.begin(), connections.end(), silent);
  if (oldest == connections.end()) return false;
  connections.erase(oldest);
  return true;
}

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
  // Each warning once per run of them: a flood writes one line, not one per connection.
  bool full_told = false, refused_told = false;
  if (!owners.trouble().empty())
    ORU_WARN(kLoginLogTarget,
             "sign-in server cannot tell whose connections it gets, and refuses them all: {}",
             owners.trouble());
  // Out of descriptors (the rest of the program holds them), or waiting for room: the listening
  // socket rests a while instead of waking the loop at once again.
  auto accept_rests_until = Clock::time_point::min();
  for (;;) {
    auto now = Clock::now();
    // Past their deadline: closed, answered or not.
    connections.remove_if([&](const Connection& c) { return c.deadline <= now; });
    refused.remove_if([&](const Refused& r) { return r.until <= now; });
    fds.clear();
    fds.push_back({wake.get(), POLLIN, 0});
    const bool accepting = accept_rests_until <= now;
    fds.push_back({socket.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
    auto next_deadline = accepting ? Clock::time_point::max() : accept_rests_until;
    for (auto& c : connections) {
      fds.push_back({c.fd.get(), static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
      next_deadline = std::min(next_deadline, c.deadline);
    }
    for (auto& r : refused) {
      fds.push_back({r.fd.get(), POLLIN, 0});
      next_deadline = std::min(next_deadline, r.until);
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
    const std::size_t first_refused = 2 + connections.size();
    auto it = connections.begin();
    for (std::size_t i = 2; i < first_refused; ++i, ++it) {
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
    auto r = refused.begin();
    for (std::size_t i = first_refused; i < fds.size(); ++i, ++r) {
      if (!fds[i].revents) continue;
      char buf[4096];
      ssize_t got = ::recv(r->fd.get(), buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      r->drained += got > 0 ? static_cast<std::size_t>(got) : 0;
      if (got <= 0 || r->drained > kRefusedDrainBytes) r->until = now; // read, or closed
    }
    if (fds[1].revents & POLLIN) {
      // Accepted whenever it comes, so a server full of begun requests refuses at once instead of
      // leaving the client waiting in the backlog.
      for (int accepted = 0; accepted < kListenBacklog; ++accepted) {
        if (auto room = wait_for_room(options, now)) {
          accept_rests_until = std::min(*room, now + kRoomCheckEvery);
          break;
        }
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        core::UniqueFd fd(::accept4(socket.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            accept_rests_until = now + std::chrono::milliseconds(100);
          break;
        }
        // Whose it is comes first: another user's connection takes no slot and evicts nothing.
        if (!own_or_refused(fd, now, refused_told)) continue;
        refused_told = false;
        // A browser sends its request as soon as it is connected: one that has sent nothing for a
        // moment makes room for the newcomer, so idle or reopened connections never keep out a
        // real client. Its request has arrived meanwhile, and it is safe from the next newcomer.
        if (connections.size() >= options.max_connections && !make_room()) {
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
        ::listen(l->socket.get(), kListenBacklog) != 0) {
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
  if (options_.serving) options_.serving(endpoints());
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
