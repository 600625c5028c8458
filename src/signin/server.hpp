#pragma once
// The loopback sign-in server: one listening socket per loopback address, each served by one
// thread that polls all its connections at once. It serves the program's own user only: a
// connection from another user's process (the kernel tells whose socket the other end is,
// socket_owner.hpp), or one whose owner cannot be told, is answered "only loopback allowed",
// holds no slot, and is closed once its client has read the answer (a few such at most, for a
// second). A port that another user holds already is named in the log: that user, not this
// one's program, would be handed the browser's sign-in.
// Everything a client can make it hold is bounded: a few open connections (a newcomer past them
// takes the place of the oldest that has sent nothing, or is closed at once when all have
// begun), a request head of a few KB in a few dozen lines, and one deadline for the whole
// request, so a client that sends nothing, or a byte at a time, holds one slot for a moment and
// never the server. The cap also keeps the server's descriptors far below the process's limit.
#include "signin/request.hpp"
#include "signin/socket_owner.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace signin {

inline constexpr int kLoginPort = 45362;

struct Endpoint {
  std::string address;
  int port = 0;
};

struct ServerOptions {
  // 0 picks a free port for each address (tests); every address then has its own.
  int port = kLoginPort;
  // Told what is served once start() serves it, on start()'s thread: the ports a port of 0 chose.
  std::function<void(const std::vector<Endpoint>&)> serving;
  // Bound one by one; ones after the first that cannot be bound (no IPv6 loopback) are skipped.
  std::vector<std::string> addresses = {"127.0.0.1", "::1"};
  std::vector<std::string> web_origins;
  // Where whose a connection is, or who holds a port taken already, is asked: each listener has
  // its own, used by its thread only.
  std::function<OwnerSources()> owner_sources = default_owner_sources;
  // Per address. A browser's sign-in is one short request sent at once.
  std::size_t max_connections = 16;
  // From the connection's acceptance to the answer written: reading the request, answering it.
  std::chrono::milliseconds request_timeout{3000};
  // A browser sends its request as soon as it is connected: a connection that has sent nothing
  // by then is closed, so silent clients hold a slot only briefly (and only until a newcomer
  // needs it).
  std::chrono::milliseconds first_byte_timeout{1000};
  // With every slot taken, the oldest connection that has sent nothing makes room for a newcomer
  // once it has been open this long (the newcomer waits in the backlog meanwhile): time enough
  // for a browser's request to arrive, short beside the first-byte wait.
  std::chrono::milliseconds silent_grace{100};
  // The request line (a token of kMaxTokenBytes written with percent escapes fits), and the
  // header lines after it.
  std::size_t max_request_line_bytes = 3 * kMaxTokenBytes + 256;
  std::size_t max_header_bytes = 8 * 1024;
  std::size_t max_header_lines = 48;
};

class LoginServer {
public:
  LoginServer(ServerOptions options, EmitToken emit);
  ~LoginServer();
  LoginServer(const LoginServer&) = delete;
  LoginServer& operator=(const LoginServer&) = delete;

  // Binds and starts serving; requests that arrive meanwhile wait in the backlog. Fails ("Failed
  // to start server: ...") only when no address could be bound. Call once.
  core::Status start();
  // Stops accepting, closes every connection and joins. Idempotent.
  void stop();
  // What is being served, in the order of the options' addresses.
  std::vector<Endpoint> endpoints() const;

private:
  struct Listener;

  // A listening socket bound on `address`, not served yet.
  core::Result<std::unique_ptr<Listener>> listen_on(const std::string& address);
  // Asks the listener's sources about its own socket, and keeps those that can tell; says once
  // in the log when some cannot, at error when none can (loopback sign-in is then off).
  void check_owners(Listener& listener, const sockaddr_storage& bound);
  // Says in the log when the user who holds `address`'s port, which this server could not bind,
  // is another one: that user would be handed the browser's sign-in.
  void name_holder(const std::string& address, const sockaddr_storage& bound_to);

  ServerOptions options_;
  EmitToken emit_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  bool owners_told_ = false;
};

} // namespace signin
