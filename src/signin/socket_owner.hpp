#pragma once
// Whose a loopback TCP socket is, as the kernel tells: first its socket diagnostics (sock_diag),
// one lookup by the socket's exact address pair; where those cannot be had (a kernel built
// without them, a sandbox that filters netlink sockets out), its tables in /proc/net, whose lines
// give each socket's address pair, uid and inode. Reading a table costs a line per socket of the
// machine, which is why it comes second. The sign-in server refuses what neither can tell.
#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

namespace signin {

// An address in its IPv6 form, in network order: an IPv4 one as ::ffff:a.b.c.d, so that an IPv4
// socket and an IPv6 socket speaking IPv4 (listed in tcp6 with such addresses) compare alike.
using IpAddress = std::array<std::uint8_t, 16>;

struct TcpEnd {
  IpAddress address{};
  std::uint16_t port = 0;
  bool operator==(const TcpEnd&) const = default;
};

// A socket by its own end and its far one. A far end of port 0 asks for the listener that a
// connection to `own` reaches: one bound to that address, or else to the wildcard address.
struct TcpSocket {
  TcpEnd own;
  TcpEnd far;
};

// The end an IPv4 or IPv6 socket address names; nullopt for any other family.
std::optional<TcpEnd> tcp_end(const sockaddr_storage& address);
// The socket at the other end of the connected socket `fd`: its own end is our peer.
std::optional<TcpSocket> far_socket_of(int fd);

// A connection this process has just accepted from one of its listeners, asked about by its
// peer: `peer` is the peer's end and ours. `nth` counts the listener's accepts, this one included;
// `waiting` tells how many connections wait in the listener's queue at the moment it is called.
struct Accepted {
  TcpSocket peer;
  std::uint64_t nth = 0;
  std::function<std::size_t()> waiting;
};

// What one source says of a socket: its owner's uid; nullopt when it lists no such socket, or
// one that belongs to no process any more (closed, waiting out its last packets); an error when
// it cannot be asked at all.
using OwnerAnswer = core::Result<std::optional<uid_t>>;

class OwnerSource {
public:
  virtual ~OwnerSource() = default;
  // What the log calls it.
  virtual std::string name() const = 0;
  // Errors begin with the name.
  virtual OwnerAnswer owner(const TcpSocket& socket) = 0;
  // The owner of an accepted connection's peer: owner(peer) here; a source that reads whole
  // tables answers many accepted connections from one reading of them.
  virtual OwnerAnswer peer_owner(const Accepted& connection);
};
using OwnerSources = std::vector<std::unique_ptr<OwnerSource>>;

// One netlink socket, opened here.
std::unique_ptr<OwnerSource> socket_diagnostics();
// The tables "tcp" and "tcp6" in `dir`, read afresh for each lookup, but for an accepted
// connection's peer, which one reading answers for every connection that waited to be accepted
// when it was taken.
std::unique_ptr<OwnerSource> proc_net_tables(std::filesystem::path dir = "/proc/net");
// The diagnostics, then /proc/net.
OwnerSources default_owner_sources();

// The sources asked in turn, each until one can answer. Used by one thread at a time.
class SocketOwners {
public:
  explicit SocketOwners(OwnerSources sources);

  // Asks each source about a socket of this process whose owner is `own_uid`. One that cannot
  // find it cannot be trusted with any other (the diagnostics answer "no such socket" also when
  // the kernel lacks their TCP part) and is not asked again. Each dropped source's trouble, or
  // an error naming them all when none is left.
  core::Result<std::string> check(const TcpSocket& own_socket, uid_t own_uid);
  // The sources still asked, for the log.
  std::string names() const;
  // The first answer of a source that can answer; an error naming each one's trouble when none
  // can.
  OwnerAnswer owner(const TcpSocket& socket);
  // The same for an accepted connection's peer.
  OwnerAnswer peer_owner(const Accepted& connection);
  // For a socket known to exist (the listener that holds a port this process could not bind):
  // the first owner a source finds, whatever the others say.
  std::optional<uid_t> found_owner(const TcpSocket& socket);

private:
  OwnerAnswer first_answer(const std::function<OwnerAnswer(OwnerSource&)>& ask);

  OwnerSources sources_;
};

} // namespace signin
