#include "audio/dump.hpp"

#include "audio/convert.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace audio {

core::Result<DumpFile> DumpFile::open(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused right after.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return core::err(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::err("not a regular file");
  }
  if (::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return core::err(std::strerror(e));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return DumpFile(fd);
}

DumpFile::DumpFile(DumpFile&& o) noexcept
    : fd_(o.fd_), failed_(o.failed_), bytes_(std::move(o.bytes_)) {
  o.fd_ = -1;
}

DumpFile::~DumpFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> DumpFile::write(std::span<const float> samples) {
  bytes_.clear();
  append_dump_bytes(samples, bytes_);
  std::size_t off = 0;
  while (off < bytes_.size()) {
    ssize_t n = ::write(fd_, bytes_.data() + off, bytes_.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (failed_) return std::nullopt;
      failed_ = true;
      return n < 0 ? std::string(std::strerror(errno)) : std::string("short write");
    }
    off += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> dump_path_for_capture(std::uint64_t n) {
  const char* v = std::getenv("RAW_AUDO_DUMP_PATH");
  if (!v || !*v) return std::nullopt;
  return std::string(v) + "." + std::to_string(n);
}

} // namespace audio
