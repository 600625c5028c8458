#pragma once
// The parts a build chooses (program_parts() the program's own, tests their fakes), and the
// names the app layer gives the WebRTC and audio sides' controls. What each control's calls may
// do and on which thread is said by its own side (webrtc/api.hpp, audio/api.hpp).
#include "analytics/analytics.hpp"
#include "audio/api.hpp"
#include "core/result.hpp"
#include "platform/master_volume.hpp"
#include "platform/microphone.hpp"
#include "shell/types.hpp"
#include "ui_state/shared.hpp"
#include "webrtc/api.hpp"

#include <memory>
#include <span>

namespace app {

// The shared WebRTC connection and the audio side's recording commands, as the start-up, the
// commands and the windows see them: the subsystems' own interfaces (webrtc::Conversation and
// audio::Recorder implement them; tests hand fakes). The start-up steps are "setup_webrtc_state"
// and "setup_volume_meter"; the recorder's shutdown comes after the conversation's (a playback
// thread ends with its received track).
using Conversation = webrtc::ConversationControl;
using Recorder = audio::RecorderControl;

// The windows beside the fixed ones that a build has. assemble() makes them: the positioner ends
// the program through the program's end, which is made there.
enum class DesktopWindows {
  None,
  // The auxiliary windows' pool, the main window's positioner and the geometry store they share.
  AuxPoolStoreAndPositioner,
};

// The parts a build chooses, made on the app by program_parts() (or a test's factory) before
// assemble() makes the rest of the program over them. A null conversation or recorder is a
// subsystem this build does not have: its set-up step says so and its commands answer "not
// available in this build". Analytics, the microphone and the master volume are required.
struct Parts {
  std::shared_ptr<Conversation> conversation;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<analytics::Tracker> analytics; // analytics::LogTracker: only logged
  // The microphone's access and the default output's volume, as the commands ask them.
  std::shared_ptr<platform::MicrophoneAccess> microphone;
  std::shared_ptr<platform::MasterVolume> master_volume;
  // The shared UI state that "redux_state_update" replaces: analytics reads the signed-in
  // user's id from it, the tray menu and the positioner follow it. Null: none, nor a tray.
  std::shared_ptr<ui_state::SharedUiState> ui_state;
  std::span<const unsigned char> tray_icon; // PNG; empty: no tray icon
  DesktopWindows desktop_windows = DesktopWindows::None;
};

} // namespace app
