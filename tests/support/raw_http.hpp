#pragma once
// A loopback HTTP server for tests of clients: every connection gets `respond` on the accepted
// socket, whatever was asked, so an answer can be anything a server might send (a bad reason
// phrase, a head and then silence, a trickle, more than announced). By default the same raw bytes
// each time. Connections are served one at a time; each request is read whole first and kept.
#include "core/fd.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

// A listening socket on 127.0.0.1 at a port the kernel picks (written to `port`); aborts when the
// machine has no loopback to give.
inline int listen_on_loopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  port = ntohs(addr.sin_port);
  return fd;
}

class RawServer {
public:
  explicit RawServer(std::string answer)
      : RawServer([answer = std::move(answer)](int c) { (void)core::write_all(c, answer); }) {}
  explicit RawServer(std::function<void(int)> respond) : respond_(std::move(respond)) {
    fd_ = listen_on_loopback(8, port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        auto request = read_request(c);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(std::move(request));
        }
        respond_(c);
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request so far as it arrived: its head, then the body its Content-Length announced.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Returns once the client at `c` has gone (closed or reset its side): what a stalled answer
  // waits on, so that it ends when the client gives up and never outlives the test.
  static void wait_closed(int c) {
    char buf[4096];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) return;
      if (::recv(c, buf, sizeof buf, 0) <= 0) return;
    }
  }

private:
  // The head up to its blank line, then as many body bytes as announced; bounded, as a test's
  // requests are not large.
  static std::string read_request(int c) {
    std::string in;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (in.size() < (8u << 20) && (want == std::string::npos || in.size() < want)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      auto end = in.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos)
        want = end + 4 + content_length(in.substr(0, end));
    }
    return in;
  }
  static std::size_t content_length(const std::string& head) {
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;
         at = head.find("\r\n", at + 2)) {
      const auto line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (line.size() > 15 && ::strncasecmp(line.c_str(), "content-length:", 15) == 0)
        return std::strtoul(line.c_str() + 15, nullptr, 10);
    }
    return 0;
  }

  std::function<void(int)> respond_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

} // namespace test_support
