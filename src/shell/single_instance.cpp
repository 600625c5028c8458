#include "shell/single_instance.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace shell {
namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

core::Result<sockaddr_un> address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return core::err("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return; // the running instance gets what arrived; nothing is reported
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A connected socket, or -1 with errno set.
int connect_to(const sockaddr_un& addr, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv = to_timeval(timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Connected: hands over and answers HandedOff. No instance: nullopt. Anything else: an error.
core::Result<std::optional<HandedOff>> try_hand_off(const sockaddr_un& addr, std::string_view arg,
                                                    std::chrono::milliseconds timeout) {
  int fd = connect_to(addr, timeout);
  if (fd < 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return std::optional<HandedOff>();
    return core::err(errno_text("cannot reach the running instance"));
  }
  if (!same_user(fd)) {
    ::close(fd);
    return core::err("the instance socket belongs to another user");
  }
  std::string message(arg);
  message.push_back('\n');
  send_all(fd, message);
  ::close(fd);
  return std::optional<HandedOff>(HandedOff{});
}

std::string peer_cwd(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return {};
  std::error_code ec;
  auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(cred.pid) + "/cwd", ec);
  return ec ? std::string() : cwd.string();
}

} // namespace

std::string describe_argv(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += core::debug_quote(core::redact_argument(argv[i]));
  }
  return out + "]";
}

core::Result<std::filesystem::path> single_instance_dir(std::string_view id) {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/')
    return std::filesystem::path(x);
  std::filesystem::path dir =
      std::filesystem::path("/tmp") / (std::string(id) + "-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return core::err(errno_text(("cannot create " + dir.string()).c_str()));
  struct stat st {};
  // Someone else may have made it first: only a real folder of ours, closed to others, will do.
  if (::lstat(dir.c_str(), &st) != 0)
    return core::err(errno_text(("cannot stat " + dir.string()).c_str()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return core::err(dir.string() + " is not a private folder of this user");
  return dir;
}

core::Result<Acquired> acquire_single_instance(const SingleInstanceOptions& options,
                                               std::string_view first_arg) {
  std::filesystem::path dir;
  if (options.dir) {
    dir = *options.dir;
  } else {
    auto d = single_instance_dir(options.id);
    if (!d.ok()) return core::err(d.error());
    dir = d.value();
  }
  auto path = dir / options.id;
  auto addr = address(path);
  if (!addr.ok()) return core::err(addr.error());

  if (auto first = try_hand_off(addr.value(), first_arg, options.io_timeout); !first.ok())
    return core::err(first.error());
  else if (first.value())
    return Acquired(HandedOff{});

  // Several launches may get here at once: the lock makes the check-and-listen one step.
  auto lock_path = path.string() + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return core::err(errno_text(("cannot open " + lock_path).c_str()));
  while (::flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      auto e = errno_text("cannot lock the instance socket");
      ::close(lock_fd);
      return core::err(e);
    }
  }
  struct LockGuard {
    int fd;
    ~LockGuard() { ::close(fd); } // closing releases the lock
  } guard{lock_fd};

  if (auto again = try_hand_off(addr.value(), first_arg, options.io_timeout); !again.ok())
    return core::err(again.error());
  else if (again.value())
    return Acquired(HandedOff{});

  // Nobody answers: whatever is at the path is a leftover of an instance that died.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::err(errno_text(("cannot remove stale socket " + path.string()).c_str()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::err(errno_text("cannot create the instance socket"));
  mode_t old_mask = ::umask(0077);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un));
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    errno = bind_errno;
    return core::err(errno_text(("cannot bind " + path.string()).c_str()));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    auto e = errno_text("cannot listen on the instance socket");
    ::close(fd);
    ::unlink(path.c_str());
    return core::err(e);
  }
  return Acquired(std::make_unique<SingleInstance>(fd, path, options));
}

SingleInstance::SingleInstance(int listen_fd, std::filesystem::path path,
                               SingleInstanceOptions options)
    : listen_fd_(listen_fd), path_(std::move(path)), options_(std::move(options)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

SingleInstance::~SingleInstance() {
  stop();
}

void SingleInstance::start(Callback on_second_instance) {
  if (thread_.joinable() || listen_fd_ < 0) return;
  callback_ = std::move(on_second_instance);
  thread_ = std::thread([this] { serve(); });
}

void SingleInstance::stop() {
  if (thread_.joinable()) {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    // A later instance may have replaced a socket it took for stale: leave that one alone.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(path_.c_str());
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ORU_WARN("orupa", "instance socket poll failed: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void SingleInstance::handle(int fd) {
  if (!same_user(fd)) {
    ORU_WARN("orupa", "refused a hand-off from another user");
    return;
  }
  timeval tv = to_timeval(options_.io_timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string line;
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return; // closed or timed out before a whole line: nothing to act on
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      break;
    }
    if (line.size() > options_.max_line) {
      ORU_WARN("orupa", "refused a hand-off longer than {} bytes", options_.max_line);
      return;
    }
  }
  if (line.size() > options_.max_line) {
    ORU_WARN("orupa", "refused a hand-off longer than {} bytes", options_.max_line);
    return;
  }
  SecondInstance second{{line}, peer_cwd(fd)};
  ORU_INFO("orupa", "second instance launched, argv: {}, cwd: {}", describe_argv(second.argv),
           second.cwd);
  if (callback_) callback_(second);
}

} // namespace shell
