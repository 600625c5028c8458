/*
 * Keeps one PulseAudio connection and runs operations on it synchronously, each within a deadline.
 * run calls connect, which reuses a ready context or builds a new loop and context, then drives
 * the main loop until the operation leaves its running state. The loop turns only inside these
 * calls, with no thread of its own. Failures after the loop exists go through fail, which drops
 * the connection, so the next run starts afresh.
 */
#include "pulse/client.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <pulse/pulseaudio.h>

namespace pulse {

std::string where_server_is(const std::optional<std::string>& server,
                            const std::function<const char*(const char*)>& env) {
  // A variable that is set but empty counts as unset, so the search goes on to the next one.
  auto set = [&](const char* name) -> std::optional<std::string> {
    const char* v = env(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  std::optional<std::string> where = server;
  if (!where) where = set("PULSE_SERVER");
  if (!where) {
    if (auto runtime = set("PULSE_RUNTIME_PATH"))
      where = "unix:" + *runtime + "/native";
    else if (auto xdg = set("XDG_RUNTIME_DIR"))
      where = "unix:" + *xdg + "/pulse/native";
  }
  if (!where) return "the default socket (XDG_RUNTIME_DIR is not set)";
  return core::debug_quote(core::cut_text(*where, 256));
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() {
  disconnect();
}

// The context goes before the loop whose API it uses. Nulling both pointers makes a second call
// harmless.
void Client::disconnect() {
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (loop_) {
    pa_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

// Must be read before disconnect, which discards the context holding the error; callers build the
// text before fail runs.
std::string Client::last_error() const {
  return context_ ? pa_strerror(pa_context_errno(context_)) : "no connection";
}

core::Status Client::fail(std::string text) {
  disconnect();
  return core::err(std::move(text));
}

core::Status Client::iterate_until(const std::function<bool()>& done, Clock::time_point deadline) {
  // The condition is tested before the clock, so one already met succeeds even past the deadline.
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return core::err("PulseAudio: operation timed out");
    // The wait is capped at 1000 seconds so that the microseconds fit an int; a longer deadline
    // just takes further rounds.
    if (pa_mainloop_prepare(
            loop_, static_cast<int>(std::min<long long>(left.count(), 1'000'000'000))) < 0 ||
        pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
      return core::err("PulseAudio: main loop failed");
  }
  return {};
}

core::Status Client::connect(Clock::time_point deadline) {
  if (context_) {
    // Take in what arrived since the last call (a hang-up above all), without waiting.
    while (pa_mainloop_iterate(loop_, 0, nullptr) > 0) {
    }
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    disconnect();
  }
  loop_ = pa_mainloop_new();
  if (!loop_) return core::err("PulseAudio: cannot create a main loop");
  context_ = pa_context_new(pa_mainloop_get_api(loop_), options_.name.c_str());
  if (!context_) return fail("PulseAudio: cannot create a context");
  if (pa_context_connect(context_, options_.server ? options_.server->c_str() : nullptr,
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail("PulseAudio: " + last_error());
  auto waited = iterate_until(
      [&] {
        auto st = pa_context_get_state(context_);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
      },
      deadline);
  if (!waited) return fail(waited.error());
  if (pa_context_get_state(context_) != PA_CONTEXT_READY)
    return fail("PulseAudio: " + last_error());
  return {};
}

core::Status Client::run(const std::function<pa_operation*(pa_context*)>& start,
                         Clock::time_point deadline) {
  ORU_TRY(connect(deadline));
  pa_operation* op = start(context_);
  if (!op) return fail("PulseAudio: " + last_error());
  auto waited =
      iterate_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
  // Cancelling keeps the operation's callback from running later, when data that `start` lent it
  // may be gone. The reference is dropped on both paths.
  if (!waited) pa_operation_cancel(op);
  pa_operation_unref(op);
  // A connection that timed out may still answer late: it is not used again.
  if (!waited) return fail(waited.error());
  // An operation ends "cancelled" when the connection went down under it.
  if (pa_context_get_state(context_) != PA_CONTEXT_READY)
    return fail("PulseAudio: " + last_error());
  return {};
}

} // namespace pulse
