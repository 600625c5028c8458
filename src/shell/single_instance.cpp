/*
 * Hands a launch's first argument and desktop notice to the instance already listening on a
 * per-user Unix socket, or makes this process that instance. The launching side finds the socket
 * path, connects and writes one message; when nobody listens, it repeats the attempt under a file
 * lock before it binds. The listening side runs one thread that polls the listener, a wake pipe
 * and the connected clients, collects what a client sends, and parses it with the reader that
 * mirrors the launching side's writer. The callback runs on that thread, so stopping joins the
 * thread before the descriptors are closed.
 */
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
#include <thread>
#include <unistd.h>
#include <vector>

namespace shell {
namespace {

using Clock = std::chrono::steady_clock;
using core::errno_text;

// tv_usec must stay below one million, so whole seconds are split off first: 1500 ms becomes 1 s
// and 500000 us.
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
  // An equal size is refused too, because the copy below takes the terminating NUL along: with
  // Linux's 108-byte sun_path, a path of 107 bytes is the longest that fits.
  if (p.size() >= sizeof(addr.sun_path)) return core::err("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The kernel supplies these credentials, so the peer cannot choose them. The launching side asks
// before it writes and the listener before it reads; a failed query counts as another user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// What a connection attempt found. NoInstance is the one value after which a caller may go on to
// listen itself.
enum class Reach { HandedOff, NoInstance, Busy };

// Connects without waiting: a full listen queue is EAGAIN at once, which means an instance is
// running (and busy), never that there is none. Retried until `retry` has passed.
core::Result<std::pair<Reach, core::UniqueFd>> connect_to(const sockaddr_un& addr,
                                                          std::chrono::milliseconds retry) {
  // The limit is tested after an attempt, so even a `retry` of zero tries once; 1000 ms with
  // pauses of 20 ms gives roughly fifty tries.
  const auto give_up = Clock::now() + retry;
  for (;;) {
    // SOCK_NONBLOCK is what turns a full queue into EAGAIN; a blocking connect would wait in the
    // kernel, past `give_up`.
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return core::err(errno_text("cannot create a socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
      return std::pair{Reach::HandedOff, std::move(fd)};
    // ENOENT means there is no socket file; ECONNREFUSED means the file is there but nobody
    // listens on it, as after a crash.
    if (errno == ENOENT || errno == ECONNREFUSED)
      return std::pair{Reach::NoInstance, core::UniqueFd()};
    if (errno != EAGAIN && errno != EINTR)
      return core::err(errno_text("cannot reach the running instance"));
    if (Clock::now() >= give_up) return std::pair{Reach::Busy, core::UniqueFd()};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Connected: hands over (Reach::HandedOff). No instance: NoInstance. An instance that does not
// take the line: Busy, with why. Anything else: an error.
core::Result<std::pair<Reach, std::string>> try_hand_off(const sockaddr_un& addr,
                                                         std::string_view arg,
                                                         const LaunchNotice& launch,
                                                         const SingleInstanceOptions& options) {
  ORU_TRY_ASSIGN(auto connected, connect_to(addr, options.busy_retry));
  auto& [reach, fd] = connected;
  if (reach == Reach::NoInstance) return std::pair{reach, std::string()};
  if (reach == Reach::Busy)
    return std::pair{reach, fmt::format("the running instance did not accept the hand-off "
                                        "within {} ms (its queue is full)",
                                        options.busy_retry.count())};
  // Checked before the first byte goes out, so neither the argument nor the activation token
  // reaches another user's process.
  if (!same_user(fd.get())) return core::err("the instance socket belongs to another user");
  // Blocking again, each send bounded: the running instance reads within its own deadline.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0)
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // With the default of 2000 ms, a send that makes no progress for two seconds fails, and the
  // launch ends as Busy instead of hanging.
  timeval tv = to_timeval(options.io_timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  // Busy and not an error: something accepted the connection, so the caller must not conclude that
  // it may listen itself.
  if (auto sent = core::write_all(fd.get(), write_hand_off(arg, launch)); !sent.ok())
    return std::pair{Reach::Busy, "cannot hand over to the running instance: " + sent.error()};
  // The end of the hand-off: the running instance reads up to here.
  ::shutdown(fd.get(), SHUT_WR);
  return std::pair{Reach::HandedOff, std::string()};
}

// Resolves the /proc link of the process that connected. The sender may exit as soon as it has
// written, so an empty result is ordinary and must not stop the hand-off.
std::string peer_cwd(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return {};
  std::error_code ec;
  auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(cred.pid) + "/cwd", ec);
  return ec ? std::string() : cwd.string();
}

// Turns the attempt into what callers return: a value settles the launch, nullopt tells them that
// no instance runs. acquire_single_instance() relies on this twice, before and after taking the
// lock.
core::Result<std::optional<Acquired>> hand_off_result(const sockaddr_un& addr, std::string_view arg,
                                                      const LaunchNotice& launch,
                                                      const SingleInstanceOptions& options) {
  ORU_TRY_ASSIGN(auto tried, try_hand_off(addr, arg, launch, options));
  switch (tried.first) {
  case Reach::HandedOff:
    return std::optional<Acquired>(HandedOff{});
  case Reach::Busy:
    return std::optional<Acquired>(InstanceBusy{std::move(tried.second)});
  case Reach::NoInstance:
    break;
  }
  return std::optional<Acquired>();
}

// The "=" belongs to the constant, so matching a line's start compares the whole name; the reader
// cuts it off again for its log texts.
constexpr std::string_view kStartupIdName = "startup-id=";
constexpr std::string_view kActivationTokenName = "activation-token=";
// Together with the longer name, 17 bytes, a value of full length makes a line of 273 bytes, well
// within kMaxNoticeLine.
constexpr std::size_t kMaxLaunchId = 256;

} // namespace

std::optional<std::string> launch_id_problem(std::string_view value) {
  if (value.empty()) return "it is empty";
  if (value.size() > kMaxLaunchId) return fmt::format("it is longer than {} bytes", kMaxLaunchId);
  // Bytes from 0x80 up fail either way: where char is signed they are negative and fall under the
  // first test, where it is unsigned they exceed '~'.
  for (char c : value)
    if (c <= ' ' || c > '~') return "it holds a byte that is not printable ASCII";
  return std::nullopt;
}

LaunchNotice launch_notice_from(const std::function<const char*(const char*)>& getenv) {
  auto valid = [&](const char* name) {
    const char* value = getenv(name);
    // The null test has to come first, since a string_view cannot be made from a null pointer.
    return value && !launch_id_problem(value) ? std::string(value) : std::string();
  };
  return {.startup_id = valid("DESKTOP_STARTUP_ID"),
          .activation_token = valid("XDG_ACTIVATION_TOKEN")};
}

// For "host_TIME12345" this gives 12345. The last marker counts, so an earlier "_TIME" inside the
// id does no harm, but a non-digit after the last one voids the result.
std::optional<std::uint32_t> startup_time(std::string_view startup_id) {
  const std::size_t at = startup_id.rfind("_TIME");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = startup_id.substr(at + 5);
  // The largest 32-bit value, 4294967295, has ten digits; the bound also keeps the 64-bit sum
  // below from overflowing.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t time = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    time = time * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still be too many: 4294967296 passes the length test and is refused here.
  if (time > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(time);
}

// An id of a"b becomes remove: ID="a\"b", so a quote inside the id cannot end the quoted value
// early.
std::string startup_remove_message(std::string_view startup_id) {
  std::string message = "remove: ID=\"";
  for (char c : startup_id) {
    if (c == '"' || c == '\\') message.push_back('\\');
    message.push_back(c);
  }
  return message + "\"";
}

// The argument "x" with the start-up id "abc" becomes "x", LF, "startup-id=abc", LF. An empty
// argument still writes its LF, so the notice's lines cannot be taken for the argument.
std::string write_hand_off(std::string_view first_arg, const LaunchNotice& launch) {
  std::string message(first_arg);
  message.push_back('\n');
  // Checked here too: a line end inside a value would make a line of its own.
  auto add = [&](std::string_view name, const std::string& value) {
    if (value.empty() || launch_id_problem(value)) return;
    message.append(name).append(value).push_back('\n');
  };
  add(kStartupIdName, launch.startup_id);
  add(kActivationTokenName, launch.activation_token);
  return message;
}

// Splits the text into views line by line and copies just what it keeps. Trouble in the notice's
// lines goes to `ignored` and leaves the argument standing; an overlong first line alone refuses
// the hand-off.
ReadHandOff read_hand_off(std::string_view received, std::size_t max_line) {
  ReadHandOff read;
  const std::size_t nl = received.find('\n');
  std::string_view first = received.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1); // a CR LF line end
  // Returning with `line` unset marks the refusal; an empty first line is a valid argument and is
  // set to the empty string below.
  if (first.size() > max_line) return read;
  read.line = std::string(first);
  if (nl == std::string_view::npos) return read;
  std::string_view rest = received.substr(nl + 1);
  std::size_t count = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a further LF the rest becomes empty, which ends the loop after this last line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Empty, unknown and overlong lines count as well, so the ninth line ends the reading whatever
    // the first eight held.
    if (++count > kMaxNoticeLines) {
      read.ignored.push_back(fmt::format("more than {} lines after the first", kMaxNoticeLines));
      break;
    }
    if (line.size() > kMaxNoticeLine) {
      read.ignored.push_back(fmt::format("a line longer than {} bytes", kMaxNoticeLine));
      continue;
    }
    std::string* field = nullptr;
    std::string_view name;
    for (auto [known, into] : {std::pair{kStartupIdName, &read.launch.startup_id},
                               std::pair{kActivationTokenName, &read.launch.activation_token}})
      if (line.starts_with(known)) {
        // Drops the "=": "startup-id=" gives the name "startup-id" for the log, and the value then
        // starts one byte past the name's length.
        name = known.substr(0, known.size() - 1);
        field = into;
      }
    if (!field) continue; // a later version's, or none at all
    const std::string_view value = line.substr(name.size() + 1);
    // The first valid value wins. One that was refused leaves the field empty, so a later line of
    // the same name can still fill it.
    if (!field->empty()) {
      read.ignored.push_back(fmt::format("a second {}", name));
    } else if (auto why = launch_id_problem(value)) {
      read.ignored.push_back(fmt::format("a {} that cannot be one: {}", name, *why));
    } else {
      *field = std::string(value);
    }
  }
  return read;
}

// Redaction runs on the raw argument and quoting on its result; the other way round, the redactor
// would have to find its marker in escaped text.
std::string describe_argv(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += core::debug_quote(core::redact_argument(argv[i]));
  }
  return out + "]";
}

// XDG_RUNTIME_DIR is taken as it is when it starts with a slash; unset, empty or relative, it
// gives way to a folder such as /tmp/app.orupa-1000, which has to pass the checks below.
core::Result<std::filesystem::path> single_instance_dir(std::string_view id) {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/')
    return std::filesystem::path(x);
  std::filesystem::path dir =
      std::filesystem::path("/tmp") / (std::string(id) + "-" + std::to_string(::geteuid()));
  // EEXIST is no failure, as an earlier launch may have made the folder; the checks that follow
  // decide whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return core::err(errno_text("cannot create " + dir.string()));
  struct stat st {};
  // Someone else may have made it first: only a real folder of ours, closed to others, will do.
  if (::lstat(dir.c_str(), &st) != 0) return core::err(errno_text("cannot stat " + dir.string()));
  // lstat describes a symbolic link itself, so a link fails the folder test even when it leads to
  // a folder of ours. Mode 0700 leaves nothing under the 077 mask, while 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return core::err(dir.string() + " is not a private folder of this user");
  return dir;
}

namespace {

// A given `dir` is used unchecked and is not created here, so it must exist by the time the socket
// is bound.
core::Result<std::filesystem::path> socket_path(const SingleInstanceOptions& options) {
  std::filesystem::path dir;
  if (options.dir) {
    dir = *options.dir;
  } else {
    ORU_TRY_ASSIGN(dir, single_instance_dir(options.id));
  }
  return dir / options.id;
}

} // namespace

// With no `dir` given, working out the path can still create the fallback folder under /tmp.
core::Result<std::optional<Acquired>>
hand_off_to_running_instance(const SingleInstanceOptions& options, std::string_view first_arg,
                             const LaunchNotice& launch) {
  ORU_TRY_ASSIGN(auto path, socket_path(options));
  ORU_TRY_ASSIGN(auto addr, address(path));
  return hand_off_result(addr, first_arg, launch, options);
}

// The order matters: ask, lock, ask again, remove the leftover, bind, listen. Removing the file
// without the lock and the second ask could take away the socket of an instance that had just
// started.
core::Result<Acquired> acquire_single_instance(const SingleInstanceOptions& options,
                                               std::string_view first_arg,
                                               const LaunchNotice& launch) {
  ORU_TRY_ASSIGN(auto path, socket_path(options));
  ORU_TRY_ASSIGN(auto addr, address(path));

  // Asked without the lock first, so a launch that finds an instance need not queue behind others.
  ORU_TRY_ASSIGN(auto first, hand_off_result(addr, first_arg, launch, options));
  if (first) return std::move(*first);

  // Several launches may get here at once: the lock makes the check-and-listen one step.
  auto lock_path = path.string() + ".lock";
  // Closing releases the lock.
  core::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return core::err(errno_text("cannot open " + lock_path));
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return core::err(errno_text("cannot lock the instance socket"));

  // Another launch may have won while this one waited: A and B both find nobody, A locks and
  // listens, then B gets the lock and hands over to A here.
  ORU_TRY_ASSIGN(auto again, hand_off_result(addr, first_arg, launch, options));
  if (again) return std::move(*again);

  // Nobody answers: whatever is at the path is a leftover of an instance that died.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::err(errno_text("cannot remove stale socket " + path.string()));
  // bind() refuses a path that exists, even a dead socket's, hence the removal just before.
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return core::err(errno_text("cannot create the instance socket"));
  // The mask keeps group and others out from the moment bind() creates the file, before the chmod.
  // It applies to the whole process, so files that other threads create meanwhile get it too; it
  // is put back at once.
  mode_t old_mask = ::umask(0077);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un));
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    errno = bind_errno;
    return core::err(errno_text("cannot bind " + path.string()));
  }
  ::chmod(path.c_str(), 0600);
  // Up to about 16 launches can wait here before start() runs; further ones get EAGAIN and retry
  // in connect_to().
  if (::listen(fd.get(), 16) != 0) {
    // The text is made before unlink(), which could overwrite errno.
    auto e = errno_text("cannot listen on the instance socket");
    ::unlink(path.c_str());
    return core::err(e);
  }
  // The new object takes over the descriptor. The lock goes when this function returns, and by
  // then the socket listens, so the next launch to hold the lock finds it.
  return Acquired(std::make_unique<SingleInstance>(fd.release(), path, options));
}

// A connection in progress. The deadline is set once, on accepting, and arriving bytes do not
// extend it; `line` gathers everything received, the notice's lines included.
struct SingleInstance::Client {
  core::UniqueFd fd;
  Clock::time_point deadline;
  std::string line;
};

// Takes ownership of `listen_fd`. The socket file's device and inode are noted now so that stop()
// can later tell its own file from a successor's at the same path.
SingleInstance::SingleInstance(int listen_fd, std::filesystem::path path,
                               SingleInstanceOptions options)
    : listen_fd_(listen_fd), path_(std::move(path)), options_(std::move(options)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  // Accepting drains the queue without waiting on any one client.
  if (int flags = ::fcntl(listen_fd_.get(), F_GETFL); flags >= 0)
    ::fcntl(listen_fd_.get(), F_SETFL, flags | O_NONBLOCK);
  // serve() sleeps in poll(), possibly without a timeout; a byte written to this pipe is what
  // wakes it to stop.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
  }
}

SingleInstance::~SingleInstance() {
  stop();
}

// Does nothing while a serving thread exists or once stop() has closed the listener. The callback
// is stored before the thread starts, so the thread can read it without a lock.
void SingleInstance::start(Callback on_second_instance) {
  if (thread_.joinable() || !listen_fd_) return;
  callback_ = std::move(on_second_instance);
  thread_ = std::thread([this] { serve(); });
}

// Waits for a running callback to return, so it must not be called from the callback: the thread
// would join itself. The byte stays in the pipe, so a start() after this ends at its first poll.
void SingleInstance::stop_serving() {
  if (!thread_.joinable()) return;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
  thread_.join();
}

// The thread is joined before any descriptor closes; otherwise serve() could poll a number that
// has since been given to another file.
void SingleInstance::stop() {
  stop_serving();
  if (listen_fd_) {
    listen_fd_.reset();
    // A later instance may have replaced a socket it took for stale: leave that one alone.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(path_.c_str());
  }
  wake_read_.reset();
  wake_write_.reset();
}

// A round drops expired clients, waits, reads those that are ready and then accepts newcomers.
// `clients` belongs to this thread alone, so it needs no lock.
void SingleInstance::serve() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    // Past its deadline a client is dropped, however many bytes it is still sending.
    const auto now = Clock::now();
    std::erase_if(clients, [&](Client& c) {
      if (c.deadline > now) return false;
      // Its first line is all an older launch would have sent: that one is answered.
      if (c.line.find('\n') != std::string::npos)
        hand_on(c);
      else
        ORU_WARN("orupa", "dropped a hand-off that did not end within {} ms",
                 options_.io_timeout.count());
      return true;
    });
    // With no clients there is no deadline to keep, and -1 lets poll() sleep until something
    // happens.
    int timeout = -1;
    for (const auto& c : clients) {
      // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and make the loop spin
      // until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
      timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    }
    // The order is relied on below: the listener at 0, the wake pipe at 1, and client i at i + 2.
    fds.assign({{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}});
    for (const auto& c : clients)
      fds.push_back({c.fd.get(), POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      ORU_WARN("orupa", "instance socket poll failed: {}", core::errno_message(errno));
      return;
    }
    // Stopping comes before the clients, so hand-offs still in progress are dropped unanswered.
    if (fds[1].revents) return;
    // Clients first, in the order they came (accepting below may move them).
    std::size_t kept = 0;
    // Closes the gaps in place and keeps the order of arrival: of A, B and C with B finished, C
    // moves to slot 1 and the resize leaves two.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (fds[i + 2].revents && read_from(clients[i])) continue;
      if (kept != i) clients[kept] = std::move(clients[i]);
      ++kept;
    }
    clients.resize(kept);
    if (!(fds[0].revents & POLLIN)) continue;
    for (;;) {
      core::UniqueFd fd(
          ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) break; // the queue is empty (or the peer went away before we got to it)
      if (!same_user(fd.get())) {
        ORU_WARN("orupa", "refused a hand-off from another user");
        continue;
      }
      // New clients go to the back, so the front is the oldest. With the default limit, 32 in
      // progress means the first goes and the count stays at 32.
      if (clients.size() >= options_.max_clients) {
        ORU_WARN("orupa", "dropped the oldest of {} hand-offs in progress", clients.size());
        clients.erase(clients.begin());
      }
      // The time runs from accepting, so a launch that waited in the queue before start() still
      // gets the full io_timeout.
      clients.push_back({std::move(fd), Clock::now() + options_.io_timeout, {}});
    }
  }
}

// Reads until the socket would block, which keeps the client for a later round, or until the
// hand-off is complete or over its limit. With the default options the limit is 8192 + 2 + 8 * 514
// = 12306 bytes, the twos being room for CR LF.
bool SingleInstance::read_from(Client& client) {
  // The first line and, past it, the notice's lines at most: a client that sends more is answered
  // with what came so far, one that sends a longer first line is refused.
  const std::size_t most = options_.max_line + 2 + kMaxNoticeLines * (kMaxNoticeLine + 2);
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(client.fd.get(), buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) return true; // gone: nothing to act on
    // Closed: what came is the whole hand-off. Nothing at all is the empty text, a launch without
    // an argument: the window still comes forward.
    if (n == 0) break;
    client.line.append(buf, static_cast<std::size_t>(n));
    const std::size_t nl = client.line.find('\n');
    // The extra byte is for a CR whose LF has yet to come: 8193 bytes may still be a valid line of
    // 8192, but 8194 cannot, and hand_on() will refuse it.
    if (nl == std::string::npos && client.line.size() > options_.max_line + 1) break;
    if (nl != std::string::npos && client.line.size() > most) {
      // A line cut short here is not one of the sender's.
      client.line.resize(client.line.rfind('\n') + 1);
      break;
    }
  }
  hand_on(client);
  return true;
}

// Reached from read_from() and, for a client past its deadline, from serve(). The client's
// descriptor must still be open here, because peer_cwd() asks it for the sender's process.
void SingleInstance::hand_on(Client& client) {
  ReadHandOff read = read_hand_off(client.line, options_.max_line);
  if (!read.line) {
    ORU_WARN("orupa", "refused a hand-off longer than {} bytes", options_.max_line);
    return;
  }
  // The reasons carry a line's name and fault but not its value, so a rejected token stays out of
  // the log.
  for (const auto& why : read.ignored)
    ORU_WARN("orupa", "ignored a line of a hand-off: {}", why);
  SecondInstance second{{std::move(*read.line)}, peer_cwd(client.fd.get()), std::move(read.launch)};
  ORU_INFO("orupa", "second instance launched, argv: {}, cwd: {}", describe_argv(second.argv),
           second.cwd);
  if (!second.launch.startup_id.empty())
    ORU_DEBUG("orupa", "the later launch's start-up id: {}", second.launch.startup_id);
  // An empty std::function would throw when called, and an exception leaving this thread ends the
  // process.
  if (callback_) callback_(second);
}

} // namespace shell
