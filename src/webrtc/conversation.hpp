#pragma once
// The conversation: the one owner of the shared connection. It creates the connection (a
// Session) when a capture asks for a track, closes it when the main window's document that
// negotiated it goes, reports its state, hears the web app's TURN credentials, and hands captures
// a track port. The assembly makes it with the shell's ports and its settings, and registers what
// hears its connections' closes and plays their received tracks (the audio side).
//
// Threads and locks: the slot's lock is the first of the program's lock order (the whole order
// is the README's "Threads and locks"): add_track holds it from getting the connection through
// `use`, close() across the connection's close (which stops its pipeline); a connection's end
// (its worker's join), on close and on a replacement alike, runs past it. The ICE server list's
// lock comes next (a new connection waits for the list under the slot's). Every call but
// setup() may block (the ICE wait, a pipeline's start or stop, a worker's join) and runs on
// run-time tasks, never on the UI thread. The conversation outlives the application's events
// and tasks (it is destroyed with the application).
#include "shell/app.hpp"
#include "webrtc/api.hpp"
#include "webrtc/ice_servers.hpp"
#include "webrtc/options.hpp"
#include "webrtc/session.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace webrtc {

class Conversation final : public ConversationControl, public TrackPort {
public:
  // `shell`: the events it hears and sends, the main window's pages, the run time its timers and
  // tasks use. `options.main_window` names the window whose web app may signal.
  Conversation(ShellPorts shell, Options options);
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  Status setup() override;
  bool ready() const override { return ready_; }
  bool live() const override;
  Result<shell::Json> close() override;
  void shutdown() override;

  Status add_track(const std::string& device_name, const TrackUse& use) override;

  // The open connection, or a new one (what add_track takes, without a track).
  Result<std::shared_ptr<PeerConnection>> connect();
  // The connection the slot holds, closed or not; null when there is none.
  std::shared_ptr<GstPeerConnection> connection() const;
  // Blocks until the signalling jobs queued so far on the connection's worker have run; false
  // when that worker has ended or the connection is not one of this conversation's.
  bool flush(const PeerConnection& connection);
  // The web app's ICE servers as received so far.
  IceServerSlot& ice_servers() { return ice_; }
  // How far its connections' signalling got (answers applied, the last signalling state).
  const SignalingRecord& signaling() const { return shared_.signaling; }

  // What hears its connections, registered before the first connection (not beside one): a
  // connection that reports "closed" (on the reporting thread, under its report lock), and a
  // received track to play (one player; an error leaves the track unplayed).
  void add_closed_hook(std::function<void()> hook);
  void set_track_player(std::function<Status(std::shared_ptr<RemoteTrack>)> play);

  // What the assembly's hooks hand on: the main window's pages listening or gone (a gone
  // document's connection is closed; a page that listens again hears a "closed" it missed), and
  // the web app's "webrtc-turn-credentials" event. Any thread.
  void on_page_listening(const shell::App::PageListening& change);
  void handle_turn_credentials(const shell::Event& event);

private:
  // The slot's open connection, or a new one; with mutex_ held. A connection it replaces is
  // closed and left in `replaced`, for the caller to end once the lock is released.
  Result<std::shared_ptr<Session>> get_or_create_locked(std::shared_ptr<Session>& replaced);
  Result<std::shared_ptr<Session>> create_session();
  void closing_for_gone_document();
  // Lets go of the slot's connection when it is `connection` and closed.
  void let_go_of_closed(const PeerConnection& connection);
  void close_for_gone_document(std::uint64_t gone);
  std::vector<std::shared_ptr<Session>> sessions();

  Shared shared_;
  IceServerSlot ice_;
  std::atomic<bool> ready_{false};

  // The slot.
  mutable std::mutex mutex_;
  std::shared_ptr<Session> session_;
  // Which of the main window's documents the connection was made for (counted as they go): a
  // connection outlives no document that could negotiate it.
  std::uint64_t document_ = 0;

  // Every session made, so that the exit reaches each one's worker whoever still holds it.
  std::mutex sessions_mutex_; // leaf
  std::vector<std::weak_ptr<Session>> sessions_;
};

} // namespace webrtc
