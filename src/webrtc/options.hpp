#pragma once
// Timings and settings of the WebRTC side, handed to the conversation by whoever makes it: the
// program the defaults, tests their own (durations are parameters so that no test waits for them).
#include <chrono>
#include <functional>
#include <malloc.h>
#include <string>

namespace webrtc {

// Hands the heap's free pages back to the system.
inline void give_back_freed_memory() {
  malloc_trim(0);
}

struct LivenessOptions {
  // While our media goes out, the peer reports on it: a receiving browser sends back only RTCP
  // receiver reports over the ICE transport (its consent checks end in libnice), one every
  // 2.5-7.5 s, measured gaps up to 6.5 s. So "disconnected" waits for two missing reports and
  // "failed" (which closes the connection, and with it our sending) for about four. The check
  // runs once a second: each verdict is reached by 15 s and 30 s of silence. Without media either
  // way the ICE agent's word that its pair is up keeps the peer there.
  std::chrono::milliseconds check_interval{1000};
  std::chrono::milliseconds disconnected_after{14000};
  std::chrono::milliseconds failed_after{29000};
  // Our media counts as flowing while packets went out within this (one goes every 20 ms).
  std::chrono::milliseconds media_pause{2000};
};

struct Options {
  // The label of the window whose web app may signal (the product's main window).
  std::string main_window;
  // The STUN server of the default ICE list ("stun:host:port"); empty: none.
  std::string stun_server;
  std::chrono::milliseconds ice_server_wait{2000};
  std::chrono::milliseconds remote_candidate_delay{500};
  std::chrono::milliseconds connect_watchdog{60000};
  // A connection whose webrtcbin does not answer within this fails (GstPeerConnection::Config).
  std::chrono::milliseconds webrtcbin_wait{10000};
  LivenessOptions liveness;
  // webrtcbin can neither drop nor reuse a removed track's media section, so a kept connection
  // grows with each conversation (every later offer carries every section so far). A start that
  // finds this many removed tracks and none sending makes a new connection instead.
  std::size_t max_removed_tracks = 16;
  // Signalling and TURN payloads above these sizes are refused.
  std::size_t max_signaling_bytes = 256 * 1024;
  std::size_t max_turn_credentials_bytes = 64 * 1024;
  // Runs once a closed connection's objects are gone, as a run-time task: malloc keeps what they
  // freed, spread over its arenas, tens of MB after a day of conversations.
  std::function<void()> give_back_memory = give_back_freed_memory;

  // The built-in defaults; ORU_STUN_SERVER in the environment overrides the STUN server
  // (set it empty for none).
  static Options defaults();
};

} // namespace webrtc
