#pragma once
// One running instance per user and application id. The running instance listens on a Unix
// socket named after the id; a later launch connects, writes its first argument and a newline,
// and exits. Only the same user may hand over (checked on both ends).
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
  std::chrono::milliseconds io_timeout{2000};
};

class SingleInstance {
public:
  using Callback = std::function<void(const SecondInstance&)>;

  SingleInstance(int listen_fd, std::filesystem::path path, SingleInstanceOptions options);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts serving hand-offs on a thread of its own; ones that arrived earlier wait until then.
  // The callback runs on that thread, after the Info line "second instance launched, ...".
  void start(Callback on_second_instance);
  // Stops serving and removes the socket (when it is still ours). Idempotent.
  void stop();
  const std::filesystem::path& path() const { return path_; }

private:
  void serve();
  void handle(int fd);

  int listen_fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path path_;
  SingleInstanceOptions options_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Callback callback_;
  std::thread thread_;
};

struct HandedOff {};
using Acquired = std::variant<HandedOff, std::unique_ptr<SingleInstance>>;

// Hands `first_arg` to the running instance (HandedOff: this launch should exit with 0), or
// becomes the running instance. A stale socket is replaced; concurrent launches serialise on a
// lock file so that only one of them listens.
core::Result<Acquired> acquire_single_instance(const SingleInstanceOptions& options,
                                               std::string_view first_arg);

// The folder the socket goes in when no `dir` is given; created 0700 when needed.
core::Result<std::filesystem::path> single_instance_dir(std::string_view id);

// The argument list as logged: ["a", "b"], escaped, with anything after a "login-token" marker
// (any case, percent-encoded or not; core::redact_argument) replaced so that sign-in tokens never
// reach the log.
std::string describe_argv(const std::vector<std::string>& argv);

} // namespace shell
