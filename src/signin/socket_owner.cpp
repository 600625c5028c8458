#include "signin/socket_owner.hpp"

#include "core/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <string_view>
#include <unistd.h>
#include <unordered_map>

namespace signin {

namespace {

// The kernel's answer about one socket: a header, the socket's record and a few attributes.
constexpr std::size_t kDiagReplyBytes = 8192;
// Answers read per question before giving up on it (the kernel answers before the question's
// send returns; older ones left over are skipped).
constexpr int kDiagReadsPerQuestion = 4;
// A table line is about 150 bytes (tcp6's about 180); a longer one is not a line of the format
// read here.
constexpr std::size_t kMaxTableLine = 512;
// A bound on what one lookup reads: a machine with more sockets than this cannot be asked here.
constexpr std::size_t kMaxTableLines = 1 << 20;
// How often a table is read for a connection it does not list.
constexpr int kTableReadsPerLookup = 3;
// The state column's value for a listener.
constexpr unsigned kListenState = 0x0A;

bool is_v4(const IpAddress& a) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(kPrefix), std::end(kPrefix), a.begin());
}

IpAddress v4_address(const void* bytes) {
  IpAddress a{};
  a[10] = a[11] = 0xff;
  std::memcpy(a.data() + 12, bytes, 4);
  return a;
}

class SocketDiagnostics : public OwnerSource {
public:
  SocketDiagnostics()
      : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG)) {
    if (!fd_) trouble_ = core::errno_text("socket diagnostics");
  }

  std::string name() const override { return "socket diagnostics"; }

  OwnerAnswer owner(const TcpSocket& socket) override {
    if (!fd_) return core::err(trouble_);
    struct {
      nlmsghdr head;
      inet_diag_req_v2 body;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST; // one socket, not a dump
    ask.head.nlmsg_seq = ++seq_;
    const bool v4 = is_v4(socket.own.address);
    ask.body.sdiag_family = v4 ? AF_INET : AF_INET6;
    ask.body.sdiag_protocol = IPPROTO_TCP;
    ask.body.idiag_states = ~0U;
    auto& id = ask.body.id;
    id.idiag_sport = htons(socket.own.port);
    id.idiag_dport = htons(socket.far.port);
    const std::size_t skip = v4 ? 12 : 0;
    std::memcpy(id.idiag_src, socket.own.address.data() + skip, 16 - skip);
    std::memcpy(id.idiag_dst, socket.far.address.data() + skip, 16 - skip);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof ask))
      return core::err(core::errno_text("socket diagnostics"));
    for (int read = 0; read < kDiagReadsPerQuestion; ++read) {
      alignas(nlmsghdr) char buf[kDiagReplyBytes];
      const ssize_t got = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0) return core::err(core::errno_text("socket diagnostics"));
      std::size_t left = std::min(static_cast<std::size_t>(got), sizeof buf);
      for (const char* at = buf; left >= sizeof(nlmsghdr);) {
        nlmsghdr h{};
        std::memcpy(&h, at, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > left) break;
        if (h.nlmsg_seq == ask.head.nlmsg_seq) return answer(h, at, id);
        const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), left);
        at += step;
        left -= step;
      }
    }
    return core::err("socket diagnostics: no answer");
  }

private:
  static OwnerAnswer answer(const nlmsghdr& h, const char* at, const inet_diag_sockid& asked) {
    const char* data = at + NLMSG_HDRLEN;
    if (h.nlmsg_type == NLMSG_ERROR && h.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      nlmsgerr e{};
      std::memcpy(&e, data, sizeof e);
      if (e.error == -ENOENT) return std::optional<uid_t>{}; // no such socket
      return core::err("socket diagnostics: " + core::errno_message(-e.error));
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return core::err(fmt::format("socket diagnostics: an answer of type {} and {} bytes",
                                   h.nlmsg_type, h.nlmsg_len));
    inet_diag_msg m{};
    std::memcpy(&m, data, sizeof m);
    // The socket asked for, not a listener the kernel fell back to, and still a process's: a
    // closed one waiting out its last packets has no inode, and no owner worth the name.
    if (m.id.idiag_sport != asked.idiag_sport || m.id.idiag_dport != asked.idiag_dport ||
        m.idiag_inode == 0)
      return std::optional<uid_t>{};
    return std::optional<uid_t>{static_cast<uid_t>(m.idiag_uid)};
  }

  core::UniqueFd fd_;
  std::string trouble_;
  std::uint32_t seq_ = 0;
};

// One line of a table, the columns read here.
struct TableRow {
  TcpEnd local, remote;
  unsigned state = 0;
  uid_t uid = 0;
  unsigned long inode = 0;
};

// The whole of `text` as a number, or false.
template <class T> bool whole_number(std::string_view text, T& out, int base = 10) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

// "0100007F:B0F2" (tcp) or 32 hex digits and a port (tcp6). The kernel writes each 32-bit word
// of the address as the number it is in this machine's memory, so read back the same way each
// gives the address's bytes in order.
bool table_end(std::string_view text, bool v6, TcpEnd& out) {
  const std::size_t digits = v6 ? 32 : 8;
  if (text.size() != digits + 5 || text[digits] != ':') return false;
  std::uint32_t words[4] = {};
  for (std::size_t w = 0; w < digits / 8; ++w)
    if (!whole_number(text.substr(w * 8, 8), words[w], 16)) return false;
  if (v6)
    std::memcpy(out.address.data(), words, sizeof words);
  else
    out.address = v4_address(&words[0]);
  return whole_number(text.substr(digits + 1), out.port, 16);
}

// The columns: sl, local, remote, st, tx:rx queues, tr:when, retransmits, uid, timeout, inode.
bool table_row(std::string_view line, bool v6, TableRow& row) {
  std::string_view cols[10];
  std::size_t n = 0;
  for (std::size_t at = 0; n < std::size(cols);) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find(' ', at), line.size());
    cols[n++] = line.substr(at, end - at);
    at = end;
  }
  if (n < std::size(cols)) return false;
  std::uint32_t uid = 0;
  if (!table_end(cols[1], v6, row.local) || !table_end(cols[2], v6, row.remote) ||
      !whole_number(cols[3], row.state, 16) || !whole_number(cols[7], uid) ||
      !whole_number(cols[9], row.inode))
    return false;
  row.uid = uid;
  return true;
}

class ProcNetTables : public OwnerSource {
public:
  explicit ProcNetTables(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::string name() const override { return dir_.string(); }

  OwnerAnswer owner(const TcpSocket& socket) override {
    // A table read in more than one piece may skip a line when sockets before it close in
    // between (its place is kept as a count within the hash chain), so a connection that should
    // be there and is not is looked for again: a connection just accepted has its peer listed,
    // unless the peer has closed.
    for (int read = 1;; ++read) {
      bool listed = false;
      auto answer = look(socket, listed);
      if (!answer || listed || socket.far.port == 0 || read == kTableReadsPerLookup) return answer;
    }
  }

  OwnerAnswer peer_owner(const Accepted& c) override {
    // An IPv4 connection's peer may be an IPv6 socket speaking IPv4: tcp6 lists it, and is read
    // only for a peer that tcp does not list. Both are read again, as owner() does, for a peer
    // neither lists: a read in pieces may skip a line.
    const bool v4 = is_v4(c.peer.far.address);
    for (int read = 0; read < kTableReadsPerLookup; ++read) {
      for (const bool v6 : {false, true}) {
        if (!v6 && !v4) continue;
        auto& reading = readings_[v6 ? 1 : 0];
        if (read > 0 || !reading || !reading->answers_for(c)) {
          reading.reset();
          auto taken = take_reading(c, v6);
          if (!taken) return core::err(taken.error());
          reading = std::move(*taken);
        }
        if (auto it = reading->peers.find(end_key(c.peer.own)); it != reading->peers.end())
          return it->second;
      }
    }
    return std::optional<uid_t>{};
  }

private:
  // A table's lines for the connections to one end of this process, as one reading found them.
  //
  // Why a reading may answer for a connection accepted after it was taken: while a connection is
  // established, whether still in the listener's queue or accepted and held here, no other
  // connection to our end can have its peer's end, so the line with that end is its peer's (or,
  // without an inode, a peer that has closed). A reading is therefore trusted only for the
  // connections established all through it: the one accepted before it began, and those that
  // waited in the queue when it began, which are the next accepts, the queue being first in
  // first out and accepted from by this thread alone. A later connection may have the end of one
  // that has closed since, and another user's; the reading is never asked about it.
  struct Reading {
    TcpEnd server;              // our end, which every listed connection reaches
    std::uint64_t last_nth = 0; // the last accept it answers for
    std::unordered_map<std::string, std::optional<uid_t>> peers; // by end_key()
    bool answers_for(const Accepted& c) const { return c.peer.far == server && c.nth <= last_nth; }
  };

  static std::string end_key(const TcpEnd& e) {
    std::string key(reinterpret_cast<const char*>(e.address.data()), e.address.size());
    key.push_back(static_cast<char>(e.port >> 8));
    key.push_back(static_cast<char>(e.port & 0xff));
    return key;
  }

  // Counts the queue first, so that a connection queued while the table is read is never
  // answered from it.
  core::Result<Reading> take_reading(const Accepted& c, bool v6) {
    Reading r;
    r.server = c.peer.far;
    r.last_nth = c.nth + (c.waiting ? c.waiting() : 0);
    ORU_TRY(read_table(v6, [&](const TableRow& row) {
      if (row.state != kListenState && row.remote == r.server)
        r.peers.emplace(end_key(row.local),
                        row.inode != 0 ? std::optional<uid_t>{row.uid} : std::nullopt);
      return false;
    }));
    return r;
  }

  // `listed`: whether the table has a line for the socket (one that belongs to no process
  // included).
  OwnerAnswer look(const TcpSocket& socket, bool& listed) {
    const bool listener = socket.far.port == 0, v4 = is_v4(socket.own.address);
    // An IPv4 socket's peer or listener may be an IPv6 socket speaking IPv4: tcp6 lists it.
    std::optional<uid_t> wildcard_owner;
    for (const bool v6 : {false, true}) {
      if (!v6 && !v4) continue;
      std::optional<uid_t> found;
      auto status = read_table(v6, [&](const TableRow& row) {
        if (listener) {
          if (row.state != kListenState || row.local.port != socket.own.port) return false;
          if (row.local.address != socket.own.address) {
            if (!wildcard_owner && is_wildcard(row.local.address, v4)) wildcard_owner = row.uid;
            return false;
          }
        } else if (row.state == kListenState || row.local != socket.own ||
                   row.remote != socket.far) {
          return false;
        }
        listed = true;
        if (row.inode != 0) found = row.uid;
        return true;
      });
      if (!status) return core::err(status.error());
      if (listed) return found;
    }
    listed = wildcard_owner.has_value();
    return wildcard_owner;
  }

  // The addresses whose listener takes connections to any address of the family: an IPv6
  // one's takes IPv4 connections too, unless it is set to IPv6 only (which the table does not
  // say; the diagnostics' own lookup comes first).
  static bool is_wildcard(const IpAddress& a, bool for_v4) {
    const auto zero = [](std::uint8_t b) { return b == 0; };
    return std::all_of(a.begin(), a.end(), zero) ||
           (for_v4 && is_v4(a) && std::all_of(a.begin() + 12, a.end(), zero));
  }

  // Calls `row` with each line after the header until it says it is done.
  template <class Row> core::Status read_table(bool v6, Row row) {
    const auto path = dir_ / (v6 ? "tcp6" : "tcp");
    const std::string name = path.string();
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return core::err(core::errno_text(name));
    std::string pending;
    std::size_t lines = 0;
    char buf[16 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return core::err(core::errno_text(name));
      if (got == 0) break;
      pending.append(buf, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (++lines > kMaxTableLines)
          return core::err(fmt::format("{}: more than {} sockets", name, kMaxTableLines));
        if (lines == 1) continue; // the column names
        TableRow r;
        if (nl - start > kMaxTableLine ||
            !table_row(std::string_view(pending).substr(start, nl - start), v6, r))
          return core::err(fmt::format("{}: line {} is not a socket's", name, lines));
        if (row(r)) return {};
      }
      pending.erase(0, start);
      if (pending.size() > kMaxTableLine)
        return core::err(fmt::format("{}: line {} is not a socket's", name, lines + 1));
    }
    if (lines == 0) return core::err(name + ": empty");
    return {};
  }

  std::filesystem::path dir_;
  std::optional<Reading> readings_[2]; // of tcp, of tcp6
};

} // namespace

std::optional<TcpEnd> tcp_end(const sockaddr_storage& address) {
  TcpEnd end;
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    end.address = v4_address(&a.sin_addr);
    end.port = ntohs(a.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(end.address.data(), &a.sin6_addr, sizeof a.sin6_addr);
    end.port = ntohs(a.sin6_port);
  } else {
    return std::nullopt;
  }
  return end;
}

std::optional<TcpSocket> far_socket_of(int fd) {
  sockaddr_storage peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return std::nullopt;
  auto own = tcp_end(peer), far = tcp_end(local);
  if (!own || !far) return std::nullopt;
  return TcpSocket{*own, *far};
}

OwnerAnswer OwnerSource::peer_owner(const Accepted& connection) {
  return owner(connection.peer);
}

std::unique_ptr<OwnerSource> socket_diagnostics() {
  return std::make_unique<SocketDiagnostics>();
}

std::unique_ptr<OwnerSource> proc_net_tables(std::filesystem::path dir) {
  return std::make_unique<ProcNetTables>(std::move(dir));
}

OwnerSources default_owner_sources() {
  OwnerSources sources;
  sources.push_back(socket_diagnostics());
  sources.push_back(proc_net_tables());
  return sources;
}

SocketOwners::SocketOwners(OwnerSources sources) : sources_(std::move(sources)) {}

core::Result<std::string> SocketOwners::check(const TcpSocket& own_socket, uid_t own_uid) {
  std::string troubles;
  std::erase_if(sources_, [&](const std::unique_ptr<OwnerSource>& source) {
    auto answer = source->owner(own_socket);
    if (answer && *answer == own_uid) return false;
    troubles += troubles.empty() ? "" : "; ";
    if (!answer)
      troubles += answer.error();
    else if (*answer)
      troubles +=
          fmt::format("{}: tells uid {} for a socket of uid {}", source->name(), **answer, own_uid);
    else
      troubles += source->name() + ": does not list the server's own socket";
    return true;
  });
  if (sources_.empty()) return core::err(troubles);
  return troubles;
}

std::string SocketOwners::names() const {
  std::string out;
  for (const auto& source : sources_)
    out += (out.empty() ? "" : ", ") + source->name();
  return out;
}

OwnerAnswer SocketOwners::owner(const TcpSocket& socket) {
  return first_answer([&](OwnerSource& source) { return source.owner(socket); });
}

OwnerAnswer SocketOwners::peer_owner(const Accepted& connection) {
  return first_answer([&](OwnerSource& source) { return source.peer_owner(connection); });
}

OwnerAnswer SocketOwners::first_answer(const std::function<OwnerAnswer(OwnerSource&)>& ask) {
  std::string troubles;
  for (auto& source : sources_) {
    auto answer = ask(*source);
    if (answer) return answer;
    troubles += (troubles.empty() ? "" : "; ") + answer.error();
  }
  return core::err(troubles.empty() ? "no source to ask" : troubles);
}

std::optional<uid_t> SocketOwners::found_owner(const TcpSocket& socket) {
  for (auto& source : sources_)
    if (auto answer = source->owner(socket); answer && *answer) return *answer;
  return std::nullopt;
}

} // namespace signin
