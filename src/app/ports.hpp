#pragma once
// What the start-up code, the commands and the windows are handed of the subsystems below them.
// The assembly (assembly.cpp) builds the program's implementations; tests hand fakes.
//
// Threads: every call may block (device queries, a connection's close, thread joins) and runs
// on a run-time task, except setup() (the set-up hook, on the event-loop thread) and shutdown()
// (once, after the event loop has ended).
#include "analytics/analytics.hpp"
#include "audio/api.hpp"
#include "core/result.hpp"
#include "shell/types.hpp"
#include "ui_state/shared.hpp"
#include "webrtc/api.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace app {

// The shared WebRTC connection and the audio side's recording commands, as the start-up, the
// commands and the windows see them: the subsystems' own interfaces (webrtc::Conversation and
// audio::Recorder implement them; tests hand fakes). The start-up steps are "setup_webrtc_state"
// and "setup_volume_meter"; the recorder's shutdown comes after the conversation's (a playback
// thread ends with its received track).
using Conversation = webrtc::ConversationControl;
using Recorder = audio::RecorderControl;

// The signed-in user's id that analytics events carry, read from the shared UI state; nothing
// without one (or in a build without the UI state). The analytics client is made with the parts,
// before assemble() makes the UI state: assemble() attaches it, before anything reads it.
class SignedInUser {
public:
  std::optional<std::string> operator()() const {
    auto state = state_.load();
    if (!state) return std::nullopt;
    return ui_state::user_id(state->current());
  }
  void attach(std::shared_ptr<const ui_state::SharedUiState> state) {
    state_.store(std::move(state));
  }

private:
  std::atomic<std::shared_ptr<const ui_state::SharedUiState>> state_;
};

// The parts the assembly plugs in. A null conversation or recorder is a subsystem this build
// does not have: its set-up step says so and its commands answer "not available in this build".
struct Parts {
  std::shared_ptr<Conversation> conversation;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<analytics::Tracker> analytics; // null: analytics::LogTracker
  // What the analytics client reads the user's id from; assemble() attaches the UI state.
  std::shared_ptr<SignedInUser> signed_in_user;
  std::span<const unsigned char> tray_icon; // PNG; empty: no tray icon
  // The auxiliary windows, the main window's positioner and the geometry store they share.
  bool desktop_windows = false;
  // The shared UI state ("redux_state_update") and the tray menu that follows it.
  bool ui_state = false;
};

} // namespace app
