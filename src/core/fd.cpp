#include "core/fd.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace core {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errno_text(std::string_view what) {
  std::string out(what);
  out += ": ";
  out += std::strerror(errno);
  return out;
}

Status write_all(int fd, std::string_view data) {
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                       : ::write(fd, data.data(), data.size());
    if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      Status failed = err(std::strerror(e));
      errno = e; // for callers that tell a closed reader from a real fault
      return failed;
    }
    if (n == 0) {
      errno = EIO;
      return err("nothing written");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

} // namespace core
