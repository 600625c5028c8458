#pragma once
// One running instance per user and application id. The running instance listens on a Unix
// socket named after the id; a later launch connects, writes its first argument and a newline,
// and exits. The first line is handed on; a client that closes without a newline hands on all it
// sent (nothing at all: the empty text, which brings the window forward). Only the same user may
// hand over (checked on both ends). The listener serves its clients side by side, each within one
// deadline for the whole hand-off, so that a client that dawdles cannot hold the ones after it.
#include "core/fd.hpp"
#include "core/result.hpp"

#include <chrono>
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

struct SecondInstance {
  std::vector<std::string> argv; // what the later launch handed over: its first argument
  std::string cwd;               // its working directory, when it could still be read
};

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

// Hands `first_arg` to the running instance (HandedOff: this launch should exit with 0), or
// becomes the running instance. A stale socket is replaced; concurrent launches serialise on a
// lock file so that only one of them listens. A full queue is retried for `busy_retry`, then
// answered InstanceBusy. An error means no single-instance service could be set up at all.
core::Result<Acquired> acquire_single_instance(const SingleInstanceOptions& options,
                                               std::string_view first_arg);

// Only the hand-off: HandedOff or InstanceBusy as above, nullopt when no instance runs. Makes no
// socket and no lock file, so a launch that cannot run at all (no display) leaves nothing behind.
core::Result<std::optional<Acquired>>
hand_off_to_running_instance(const SingleInstanceOptions& options, std::string_view first_arg);

// The folder the socket goes in when no `dir` is given; created 0700 when needed.
core::Result<std::filesystem::path> single_instance_dir(std::string_view id);

// The argument list as logged: ["a", "b"], escaped, with anything after a "login-token" marker
// (any case, percent-encoded or not; core::redact_argument) replaced so that sign-in tokens never
// reach the log.
std::string describe_argv(const std::vector<std::string>& argv);

} // namespace shell
