#include "core/fd.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace core {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// strerror_r has two forms: the GNU one returns the text (maybe not in `buf`), the POSIX one
// fills `buf` and returns 0. Overloads take whichever this libc declares.
[[maybe_unused]] const char* strerror_r_text(const char* text, const char* /*buf*/) {
  return text;
}
[[maybe_unused]] const char* strerror_r_text(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}

} // namespace

std::string errno_message(int err) {
  const int saved = errno; // callers often still need errno after building the text
  char buf[256] = {};
  const char* text = strerror_r_text(::strerror_r(err, buf, sizeof buf), buf);
  std::string out = text && *text ? text : "Unknown error " + std::to_string(err);
  errno = saved;
  return out;
}

std::string errno_text(std::string_view what) {
  const int e = errno;
  std::string out(what);
  out += ": ";
  out += errno_message(e);
  return out;
}

Status write_all(int fd, std::string_view data, bool wait_when_full) {
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                       : ::write(fd, data.data(), data.size());
    if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wait_when_full && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n < 0) {
      const int e = errno;
      Status failed = err(errno_message(e));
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
