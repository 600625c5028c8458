#include "signin/server.hpp"

#include "core/fd.hpp"
#include "core/log.hpp"
#include "signin/http_head.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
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
// ones never keeps the loop from the open ones. Deep enough that another user's bursts, each
// round answered from one reading of the owners' tables, do not fill it: a connection the full
// queue drops waits out its client's SYN retries, seconds that double each time.
constexpr int kListenBacklog = 512;
// While fewer than this many wait, a newcomer waits in the backlog for a silent connection's
// moment to end; past it the oldest silent one makes room at once, so the backlog keeps moving.
constexpr unsigned kBacklogPressed = 32;
// How often the backlog is looked at again while newcomers wait in it.
constexpr auto kRoomCheckEvery = std::chrono::milliseconds(10);
// A refused connection is kept, answered, until its client has read the answer and closed, so
// that the client reads the answer and not a reset: at most this many at once (a newer one closes
// the oldest), for this long, reading at most this much of what they send.
constexpr std::size_t kMaxRefusedKept = 8;
constexpr auto kRefusedKeptFor = std::chrono::seconds(1);
constexpr std::size_t kRefusedDrainBytes = 16 * 1024;
// What one read of a connection takes.
constexpr std::size_t kReadBytes = 4096;

// One accepted connection: its request head as it arrives, then the answer as it leaves.
struct Connection {
  core::UniqueFd fd;
  std::string peer;
  Clock::time_point accepted;
  Clock::time_point deadline;
  std::string in;
  HeadScan scan;
  std::string out; // non-empty once answered
  std::size_t written = 0;
};

// A connection refused by its owner: answered, and read away until its client closes.
struct Refused {
  core::UniqueFd fd;
  Clock::time_point until;
  std::size_t drained = 0;
};

// The address to bind for `address`; false when it is none.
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

// The listener a connection to `address` reaches: the one to ask about.
std::optional<TcpSocket> listener_at(const sockaddr_storage& address) {
  auto own = tcp_end(address);
  if (!own) return std::nullopt;
  return TcpSocket{*own, TcpEnd{}};
}

// Whether a connection has sent nothing yet, as far as the kernel knows too: bytes that have
// arrived but are not read yet count as sent.
bool silent(const Connection& c) {
  if (!c.in.empty() || !c.out.empty()) return false;
  int queued = 0;
  return ::ioctl(c.fd.get(), FIONREAD, &queued) == 0 && queued == 0;
}

bool retry_later(ssize_t result) {
  return result < 0 && (errno == EAGAIN || errno == EINTR);
}

} // namespace

struct LoginServer::Listener {
  Listener(const ServerOptions& options, const RequestPolicy& policy, const EmitToken& emit,
           OwnerSources sources)
      : options(options), policy(policy), emit(emit), owners(std::move(sources)) {}

  const ServerOptions& options;
  RequestPolicy policy;
  const EmitToken& emit;
  Endpoint endpoint;
  core::UniqueFd socket;
  core::UniqueFd wake; // an eventfd: stop() writes it
  std::thread thread;
  std::list<Connection> connections; // in the order of their acceptance
  std::list<Refused> refused;        // in the order of their refusal
  SocketOwners owners;
  uid_t own_uid = ::geteuid();
  std::string refused_answer =
      answer_text({403, "text/plain; charset=utf-8", std::string(kRefusedPeerBody)});
  std::vector<pollfd> fds;
  // Out of descriptors (the rest of the program holds them), or waiting for room: the listening
  // socket rests a while instead of waking the loop at once again.
  Clock::time_point accept_rests_until = Clock::time_point::min();
  // Each warning once per run of them: a flood writes one line, not one per connection.
  bool full_told = false, refused_told = false;
  // Connections accepted so far: which of them a reading of the owners' tables may answer for.
  std::uint64_t accepts = 0;

  void serve();
  // The poll set: the wake, the listening socket, the connections, the refused ones; and how
  // long the poll may wait, in milliseconds (-1 for ever).
  int poll_set(Clock::time_point now);
  // Reads what has come and answers once the head is whole; then writes what it can.
  void on_ready(Connection& c, Clock::time_point now);
  // Once the head is whole, or past its limits: the answer, to be written.
  void answer(Connection& c);
  void drain(Refused& r, Clock::time_point now);
  void accept_newcomers(Clock::time_point now);
  // Only this user's own browser may sign this user's program in. Another user's connection, or
  // one whose owner cannot be told, is answered as a refused peer and never holds a slot, so
  // nothing another user does keeps this user's sign-in out. False for those.
  bool own_or_refused(core::UniqueFd& fd, const OwnerAnswer& owner, Clock::time_point now);
  // When every slot is taken and a newcomer must wait for room: until when. A silent connection
  // makes room once it has had its moment; one that has begun its request never does.
  std::optional<Clock::time_point> wait_for_room(Clock::time_point now) const;
  // The connections waiting in the listening socket's queue; 0 when it cannot be told.
  std::size_t waiting() const;
  // Closes the oldest connection that has sent nothing; false when every one has begun.
  bool make_room();
};

bool LoginServer::Listener::own_or_refused(core::UniqueFd& fd, const OwnerAnswer& owner,
                                           Clock::time_point now) {
  if (owner && *owner == own_uid) return true;
  if (!refused_told) {
    if (owner && *owner)
      ORU_WARN(kLoginLogTarget, "refused a connection of another user (uid {})", **owner);
    else
      ORU_WARN(kLoginLogTarget, "refused a connection whose owner cannot be told");
  }
  refused_told = true;
  (void)::send(fd.get(), refused_answer.data(), refused_answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd.get(), SHUT_WR);
  if (refused.size() >= kMaxRefusedKept) refused.pop_front();
  refused.push_back({std::move(fd), now + kRefusedKeptFor});
  return false;
}

std::optional<Clock::time_point> LoginServer::Listener::wait_for_room(Clock::time_point now) const {
  if (connections.size() < options.max_connections) return std::nullopt;
  auto oldest = std::find_if(connections.begin(), connections.end(), silent);
  if (oldest == connections.end()) return std::nullopt; // all begun: the newcomer is refused
  const auto room = oldest->accepted + options.silent_grace;
  if (room <= now) return std::nullopt;
  // A flood fills the backlog: waiting would keep a real client's connection out of it.
  if (waiting() >= kBacklogPressed) return std::nullopt;
  return room;
}

std::size_t LoginServer::Listener::waiting() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked; // of a listening socket: the connections waiting to be accepted
}

bool LoginServer::Listener::make_room() {
  auto oldest = std::find_if(connections.begin(), connections.end(), silent);
  if (oldest == connections.end()) return false;
  connections.erase(oldest);
  return true;
}

void LoginServer::Listener::answer(Connection& c) {
  Answer a;
  const HeadLimits limits{options.max_request_line_bytes, options.max_header_bytes,
                          options.max_header_lines};
  switch (c.scan.feed(c.in, limits)) {
  case Head::Incomplete:
    return;
  case Head::TooLarge:
    a = Answer{431, "text/plain; charset=utf-8", "request too large"};
    break;
  case Head::Complete:
    if (auto head = parse_head(c.in)) {
      LoginRequest r{head->target, c.peer, head->host, head->origin, head->fetch_dest};
      a = handle_login_request(r, policy, emit);
    } else {
      a = Answer{400, "text/plain; charset=utf-8", "bad request"};
    }
    break;
  }
  c.out = answer_text(a);
  c.in.clear();
  c.in.shrink_to_fit();
}

void LoginServer::Listener::on_ready(Connection& c, Clock::time_point now) {
  if (c.out.empty()) {
    char buf[kReadBytes];
    const ssize_t got = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (retry_later(got)) return;
    if (got <= 0) {
      c.deadline = now; // gone before it finished its request
      return;
    }
    if (c.in.empty()) c.deadline = c.accepted + options.request_timeout;
    c.in.append(buf, static_cast<std::size_t>(got));
    answer(c);
    if (c.out.empty()) return;
  }
  const ssize_t sent = ::send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
  if (retry_later(sent)) return;
  if (sent < 0) {
    c.deadline = now;
    return;
  }
  c.written += static_cast<std::size_t>(sent);
  if (c.written == c.out.size()) {
    ::shutdown(c.fd.get(), SHUT_WR);
    c.deadline = now; // answered: closed at the top of the loop
  }
}

void LoginServer::Listener::drain(Refused& r, Clock::time_point now) {
  char buf[kReadBytes];
  const ssize_t got = ::recv(r.fd.get(), buf, sizeof buf, 0);
  if (retry_later(got)) return;
  r.drained += got > 0 ? static_cast<std::size_t>(got) : 0;
  if (got <= 0 || r.drained > kRefusedDrainBytes) r.until = now; // read, or closed
}

void LoginServer::Listener::accept_newcomers(Clock::time_point now) {
  // Accepted whenever they come, so a server full of begun requests refuses at once instead of
  // leaving the client waiting in the backlog. Each is dealt with before the next is accepted,
  // so the server never holds more than one descriptor beyond its slots. A round takes those
  // that wait as it begins: one reading of the owners' tables answers for all of them, and those
  // that come meanwhile wait for the next round instead of holding up the open connections.
  const std::size_t round = std::clamp<std::size_t>(waiting(), 1, kListenBacklog);
  for (std::size_t n = 0; n < round; ++n) {
    if (auto room = wait_for_room(now)) {
      accept_rests_until = std::min(*room, now + kRoomCheckEvery);
      return;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    core::UniqueFd fd(::accept4(socket.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        accept_rests_until = now + std::chrono::milliseconds(100);
      return;
    }
    // Timed from its own accept: asking whose it is may take a while.
    const auto accepted = Clock::now();
    ++accepts;
    const auto far = far_socket_of(fd.get());
    const auto owner = far ? owners.peer_owner({*far, accepts, [this] { return waiting(); }})
                           : OwnerAnswer(std::optional<uid_t>{});
    now = Clock::now();
    // Whose it is comes first: another user's connection takes no slot and evicts nothing.
    if (!own_or_refused(fd, owner, now)) continue;
    refused_told = false;
    // A browser sends its request as soon as it is connected: one that has sent nothing for a
    // moment makes room for the newcomer, so idle or reopened connections never keep out a
    // real client. Its request has arrived meanwhile, and it is safe from the next newcomer.
    if (connections.size() >= options.max_connections && !make_room()) {
      if (!full_told)
        ORU_WARN(kLoginLogTarget, "refusing connections: {} open already", options.max_connections);
      full_told = true;
      continue;
    }
    full_told = false;
    Connection c;
    c.fd = std::move(fd);
    c.peer = peer_text(peer);
    c.accepted = accepted;
    c.deadline = accepted + std::min(options.request_timeout, options.first_byte_timeout);
    connections.push_back(std::move(c));
  }
}

int LoginServer::Listener::poll_set(Clock::time_point now) {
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
  if (next_deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void LoginServer::Listener::serve() {
  for (;;) {
    auto now = Clock::now();
    // Past their deadline: closed, answered or not. One whose first bytes came while the loop
    // was busy elsewhere (asking whose newcomers are) has begun: it keeps the request's time.
    for (auto& c : connections)
      if (c.deadline <= now && c.in.empty() && c.out.empty() && !silent(c))
        c.deadline = c.accepted + options.request_timeout;
    connections.remove_if([&](const Connection& c) { return c.deadline <= now; });
    refused.remove_if([&](const Refused& r) { return r.until <= now; });
    const int timeout = poll_set(now);
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      ORU_ERROR(kLoginLogTarget, "sign-in server stopped: {}", core::errno_text("poll"));
      return;
    }
    if (n <= 0) continue;
    if (fds[0].revents) return; // stopping
    // The wait may have been long: what arrived is timed from now, not from before the wait.
    now = Clock::now();
    // The lists keep their lengths until the next round: the poll set's order is theirs.
    auto ready = fds.begin() + 2;
    for (auto& c : connections)
      if ((ready++)->revents) on_ready(c, now);
    for (auto& r : refused)
      if ((ready++)->revents) drain(r, now);
    if (fds[1].revents & POLLIN) accept_newcomers(now);
  }
}

LoginServer::LoginServer(ServerOptions options, EmitToken emit)
    : options_(std::move(options)), emit_(std::move(emit)) {}

LoginServer::~LoginServer() {
  stop();
}

core::Result<std::unique_ptr<LoginServer::Listener>>
LoginServer::listen_on(const std::string& address) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!socket_address(address, options_.port, addr, len)) return core::err("not an address");
  core::UniqueFd socket(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return core::err(core::errno_message(errno));
  // Address reuse for a quick restart; never SO_REUSEPORT, which would let a second instance
  // share the port.
  int yes = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (addr.ss_family == AF_INET6)
    ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(socket.get(), kListenBacklog) != 0) {
    const int bind_error = errno;
    if (bind_error == EADDRINUSE) name_holder(address, addr);
    return core::err(core::errno_message(bind_error));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
  const int port = tcp_end(bound).value_or(TcpEnd{}).port;
  core::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return core::err(core::errno_message(errno));
  auto l = std::make_unique<Listener>(options_, RequestPolicy{port, options_.web_origins}, emit_,
                                      options_.owner_sources());
  l->socket = std::move(socket);
  l->wake = std::move(wake);
  l->endpoint = Endpoint{address, port};
  check_owners(*l, bound);
  return l;
}

core::Status LoginServer::start() {
  std::vector<std::string> failures;
  for (const auto& address : options_.addresses) {
    auto l = listen_on(address);
    if (l) {
      listeners_.push_back(std::move(*l));
      continue;
    }
    failures.push_back(fmt::format("{} port {}: {}", address, options_.port, l.error()));
    ORU_WARN(kLoginLogTarget, "sign-in server not listening on {} port {}: {}", address,
             options_.port, l.error());
  }
  if (listeners_.empty()) {
    std::string text = "Failed to start server:";
    for (const auto& f : failures)
      text += " " + f + ";";
    text.pop_back();
    return core::err(text);
  }
  for (auto& l : listeners_) {
    l->thread = std::thread([l = l.get()] { l->serve(); });
    ORU_INFO(kLoginLogTarget, "sign-in server listening on {} port {}", l->endpoint.address,
             l->endpoint.port);
  }
  if (options_.serving) options_.serving(endpoints());
  return {};
}

void LoginServer::check_owners(Listener& l, const sockaddr_storage& bound) {
  const auto own = listener_at(bound);
  auto checked = own ? l.owners.check(*own, l.own_uid) : core::err("no address bound");
  // Told once: every listener asks the same sources.
  if (owners_told_) return;
  if (!checked) {
    ORU_ERROR(kLoginLogTarget,
              "loopback sign-in is off: the owner of a connection cannot be told ({}); signing in "
              "by the deep link only",
              checked.error());
    owners_told_ = true;
  } else if (!checked->empty()) {
    ORU_INFO(kLoginLogTarget, "sign-in server asks {} whose a connection is ({})", l.owners.names(),
             *checked);
    owners_told_ = true;
  }
}

void LoginServer::name_holder(const std::string& address, const sockaddr_storage& addr) {
  const auto listener = listener_at(addr);
  if (!listener) return;
  SocketOwners owners(options_.owner_sources());
  const auto holder = owners.found_owner(*listener);
  if (!holder || *holder == ::geteuid()) return; // a second instance of this user's own, or gone
  ORU_ERROR(kLoginLogTarget,
            "loopback sign-in is off on {} port {}: another user (uid {}) holds the port; "
            "signing in by the deep link only",
            address, options_.port, *holder);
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
