#pragma once
// One running instance per user and application id. The running instance listens on a Unix
// socket named after the id; a later launch connects, writes its first argument and a newline,
// then a "name=value" line for each thing the desktop told it about its launch (its start-up id),
// closes its end and exits. The first line is the argument handed on, all an older instance reads;
// a client that closes without a newline hands on all it sent (nothing at all: the empty text,
// which brings the window forward). Only the same user may hand over (checked on both ends). The
// listener serves its clients side by side, each within one deadline for the whole hand-off, so
// that a client that dawdles cannot hold the ones after it; one that sent its first line and then
// holds its end open is answered with that line at the deadline.
#include "core/fd.hpp"
#include "core/result.hpp"
#include "shell/types.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <variant>
#include <vector>

namespace shell {

// The notice of this process's launch, from its environment; a value that is not a valid id
// (launch_id_problem) is left out.
LaunchNotice launch_notice_from(const std::function<const char*(const char*)>& getenv);
// Why `value` cannot be a start-up id or token: printable ASCII without spaces, 1 to 256 bytes;
// nullopt when it can.
std::optional<std::string> launch_id_problem(std::string_view value);
// The launch's time, the X server time of the click that started it: the number after the id's
// last "_TIME"; nullopt when it has none (or not a 32-bit one).
std::optional<std::uint32_t> startup_time(std::string_view startup_id);

// The X11 start-up notification message that ends the launch `startup_id` (without its
// terminating NUL): remove: ID="<id>", a quote or backslash in it escaped.
std::string startup_remove_message(std::string_view startup_id);

struct SecondInstance {
  std::vector<std::string> argv; // what the later launch handed over: its first argument
  std::string cwd;               // its working directory, when it could still be read
  LaunchNotice launch;
};

// A hand-off as a later launch writes it: the argument's line, then the notice's lines.
std::string write_hand_off(std::string_view first_arg, const LaunchNotice& launch);

struct ReadHandOff {
  std::optional<std::string> line; // the first line; nullopt when it is too long (refused)
  LaunchNotice launch;
  std::vector<std::string> ignored; // why each further line was left aside, for the log
};
// Past the first line, at most this many lines of at most this many bytes are read.
constexpr std::size_t kMaxNoticeLines = 8;
constexpr std::size_t kMaxNoticeLine = 512;
// Reads what a client sent in full (up to its close): the first line ends at LF (CR LF), or at
// the end of what came; `max_line` bounds it. Unknown names are skipped: a later version may add
// some. Linear in the size of `received`.
ReadHandOff read_hand_off(std::string_view received, std::size_t max_line);

struct SingleInstanceOptions {
  std::string id = "app.orupa";
  // Where the socket lives; by default $XDG_RUNTIME_DIR, else a 0700 folder of this user's.
  std::optional<std::filesystem::path> dir;
  std::size_t max_line = 8192; // longer hand-offs are refused, not cut
  // The whole of one hand-off, from connect to the line's end, on both ends; a client that takes
  // longer is dropped however many bytes it sends.
  std::chrono::milliseconds io_timeout{2000};
  // Hand-offs in progress at once; past it, the oldest is dropped for the newcomer.
  std::size_t max_clients = 32;
  // How long a later launch keeps trying when the running instance's queue is full.
  std::chrono::milliseconds busy_retry{1000};
};

class SingleInstance {
public:
  using Callback = std::function<void(const SecondInstance&)>;

  SingleInstance(int listen_fd, std::filesystem::path path, SingleInstanceOptions options);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts serving hand-offs on a thread of its own; ones that arrived earlier wait until then.
  // The callback runs on that thread, after the Info line "second instance launched, ...", and
  // should only hand the work on: no other hand-off is read while it runs.
  void start(Callback on_second_instance);
  // Stops handing on, keeping the socket: a later launch still finds this instance (and hands
  // over to it, to no effect) until stop(). Idempotent.
  void stop_serving();
  // Stops serving and removes the socket (when it is still ours). Idempotent.
  void stop();
  const std::filesystem::path& path() const { return path_; }

private:
  struct Client;
  void serve();
  // Reads what `client` sent; true when it is done with (answered, refused or gone).
  bool read_from(Client& client);
  // Reads the client's hand-off and hands it to the callback (or refuses it).
  void hand_on(Client& client);

  core::UniqueFd listen_fd_;
  core::UniqueFd wake_read_, wake_write_;
  std::filesystem::path path_;
  SingleInstanceOptions options_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Callback callback_;
  std::thread thread_;
};

struct HandedOff {};
// An instance is running but did not take the hand-off (its queue stayed full, or it stopped
// reading): this launch must not start a second instance; it should exit with an error.
struct InstanceBusy {
  std::string error;
};
using Acquired = std::variant<HandedOff, std::unique_ptr<SingleInstance>, InstanceBusy>;

// Hands `first_arg` (and `launch`) to the running instance (HandedOff: this launch should exit
// with 0), or becomes the running instance. A stale socket is replaced; concurrent launches
// serialise on a lock file so that only one of them listens. A full queue is retried for
// `busy_retry`, then answered InstanceBusy. An error means no single-instance service could be set
// up at all.
core::Result<Acquired> acquire_single_instance(const SingleInstanceOptions& options,
                                               std::string_view first_arg,
                                               const LaunchNotice& launch = {});

// Only the hand-off: HandedOff or InstanceBusy as above, nullopt when no instance runs. Makes no
// socket and no lock file, so a launch that cannot run at all (no display) leaves nothing behind.
core::Result<std::optional<Acquired>>
hand_off_to_running_instance(const SingleInstanceOptions& options, std::string_view first_arg,
                             const LaunchNotice& launch = {});

// The folder the socket goes in when no `dir` is given; created 0700 when needed.
core::Result<std::filesystem::path> single_instance_dir(std::string_view id);

// The argument list as logged: ["a", "b"], escaped, with anything after a "login-token" marker
// (any case, percent-encoded or not; core::redact_argument) replaced so that sign-in tokens never
// reach the log.
std::string describe_argv(const std::vector<std::string>& argv);

} // namespace shell
