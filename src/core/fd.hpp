#pragma once
// File descriptors: one owner type and the write loop every writer of files and sockets shares.
#include "core/result.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace core {

// Owns a descriptor; closes it once.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

// The text strerror gives for `err` ("Unknown error N" for a value it does not know), safe to
// call from any thread: strerror itself may share one buffer between threads.
std::string errno_message(int err);

// "what: errno_message(errno)" for the current errno.
std::string errno_text(std::string_view what);

// Writes all of `data`, resuming after signals. Sockets are written without SIGPIPE. A
// descriptor in non-blocking mode that stays full is an error ("would block"), not a spin, unless
// `wait_when_full`: then it waits until the descriptor takes more (for a writer that alone may
// wait, on a descriptor whose mode another process sets). After an error, errno still holds its
// cause.
Status write_all(int fd, std::string_view data, bool wait_when_full = false);

} // namespace core
