#pragma once
// The loopback sign-in server: one listening socket per loopback address, each served by a
// bounded pool of workers with read and write time-outs, so that a client that sends nothing
// holds one worker for a while and never the server.
#include "signin/request.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace signin {

inline constexpr int kLoginPort = 45362;

struct ServerOptions {
  // 0 picks a free port for each address (tests); every address then has its own.
  int port = kLoginPort;
  // Bound one by one; ones after the first that cannot be bound (no IPv6 loopback) are skipped.
  std::vector<std::string> addresses = {"127.0.0.1", "::1"};
  std::vector<std::string> web_origins;
  std::size_t workers = 4; // per address
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
};

struct Endpoint {
  std::string address;
  int port = 0;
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
  // Stops accepting, lets the workers finish and joins. Idempotent.
  void stop();
  // What is being served, in the order of the options' addresses.
  std::vector<Endpoint> endpoints() const;

private:
  struct Listener;

  ServerOptions options_;
  EmitToken emit_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

} // namespace signin
