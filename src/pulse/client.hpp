#pragma once
// The one blocking PulseAudio client, for queries and small changes (device lists, the master
// volume). Streams have loops of their own (host.hpp).
//
// Thread contract: a Client has no thread of its own; its calls run the connection's main loop on
// the calling thread and block until they are done or their deadline has passed, never longer
// (plus one dispatch of what already arrived). One thread at a time: callers that share a Client
// serialise their calls. Never call it on the event-loop thread: a stalled server would hold it
// for the whole deadline.
//
// The connection is kept open between calls. A call that fails or times out drops it, and a
// connection the server closed meanwhile is noticed before the next operation: the next call
// connects afresh, so a restarted server is found again.
#include "core/result.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

struct pa_context;
struct pa_mainloop;
struct pa_operation;

namespace pulse {

using Clock = std::chrono::steady_clock;

struct ClientOptions {
  std::optional<std::string> server; // none: the client default (PULSE_SERVER and so on)
  std::string name = "orupa";        // the application name the server shows
};

// Where a client with `server` looks for the sound server, for the user: `server`, else
// PULSE_SERVER, else the default socket in the runtime folder (PULSE_RUNTIME_PATH, or pulse/ in
// XDG_RUNTIME_DIR). `env` reads one variable (nullptr when unset). Bounded, in quotes, one line.
std::string where_server_is(const std::optional<std::string>& server,
                            const std::function<const char*(const char*)>& env);

class Client {
public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes sure the connection is ready, connecting when needed. "PulseAudio: <reason>" on failure.
  core::Status connect(Clock::time_point deadline);
  // Connects when needed, starts an operation on the ready context and waits for it to end. The
  // operation's callbacks run inside this call. A null operation or a connection lost meanwhile
  // is an error; at the deadline the operation is cancelled ("PulseAudio: operation timed out").
  core::Status run(const std::function<pa_operation*(pa_context*)>& start,
                   Clock::time_point deadline);
  // The server's text for the context's last error.
  std::string last_error() const;
  void disconnect();

private:
  // Runs the loop until `done`; an error (and the connection left as it is) at the deadline.
  core::Status iterate_until(const std::function<bool()>& done, Clock::time_point deadline);
  core::Status fail(std::string text); // drops the connection, returns the error

  ClientOptions options_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

} // namespace pulse
