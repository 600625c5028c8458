// The conversation: the connection slot, connection creation, the main window's documents, the
// TURN credentials, closing and the exit.
#include "webrtc/conversation.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"
#include "webrtc/gst_connection.hpp"

#include <algorithm>

#ifndef ORU_DEFAULT_STUN_SERVER
#define ORU_DEFAULT_STUN_SERVER ""
#endif

namespace webrtc {

Options Options::defaults() {
  Options o;
  o.stun_server = ORU_DEFAULT_STUN_SERVER;
  if (const char* s = std::getenv("ORU_STUN_SERVER")) o.stun_server = s;
  return o;
}

namespace {

constexpr const char* kTarget = "oru-webrtc";

// Waits for the list at most `wait` on the run time's clock; true when it is present. The
// deadline is read off that clock between short waits, whatever the clock is: a timer would
// need a free pool worker, and every worker may be queued on the connection slot behind us.
bool wait_for_servers(std::unique_lock<std::mutex>& lock, IceServerSlot& slot,
                      const runtime::Runtime& rt, std::chrono::milliseconds wait) {
  constexpr auto kSlice = std::chrono::milliseconds(20);
  auto deadline = rt.clock().now() + wait;
  if (!slot.servers) {
    ORU_DEBUG(kTarget, "Waiting up to {} ms for the ICE servers", wait.count());
    ++slot.waits;
  }
  while (!slot.servers && rt.clock().now() < deadline)
    slot.cv.wait_for(lock, kSlice);
  return slot.servers.has_value();
}

} // namespace

Conversation::Conversation(ShellPorts shell, Options options)
    : shared_{std::move(shell), std::move(options), {}, {}, {}, {}} {
  shared_.close = [this](const std::shared_ptr<GstPeerConnection>& c) {
    return close_connection(c);
  };
}

void Conversation::add_closed_hook(std::function<void()> hook) {
  shared_.hooks.closed.push_back(std::move(hook));
}

void Conversation::set_track_player(std::function<Status(std::shared_ptr<RemoteTrack>)> play) {
  shared_.hooks.play_track = std::move(play);
}

Status Conversation::setup() {
  // The plug-ins are found at run time: a missing one is said at start, once, and not only in
  // the answer to the page's first start of captions. Off the UI thread: GStreamer's start reads
  // its registry.
  shared_.shell.runtime->spawn([] {
    if (const auto& missing = missing_gstreamer_elements(); !missing.empty())
      ORU_ERROR(kTarget, "Captions cannot start: {}", missing);
    else
      prepare_dtls_certificate(); // not on the first offer's way
  });
  ready_ = true;
  return {};
}

bool Conversation::live() const {
  std::lock_guard lock(mutex_);
  return session_ && !session_->connection().is_closed();
}

std::shared_ptr<GstPeerConnection> Conversation::connection() const {
  std::lock_guard lock(mutex_);
  return session_ ? session_->connection_ptr() : nullptr;
}

// Before a connection of a gone document is closed: its "closed" goes to every window, and
// reaches the window's new document when that listens already; otherwise it is told later.
void Conversation::closing_for_gone_document() {
  ORU_INFO(kTarget, "The page that negotiated the WebRTC connection is gone: closing it");
  if (!shared_.shell.page_listens(shared_.options.main_window, kStateEvent))
    shared_.document.closed_unheard = true;
}

// Closes the connection of a document that went, as "close_webrtc_connection" does: its captures
// stop, and "closed" is reported to whichever document the window now shows.
void Conversation::close_for_gone_document(std::uint64_t gone) {
  std::shared_ptr<Session> closed;
  {
    std::lock_guard lock(mutex_);
    if (!session_ || document_ >= gone || session_->connection().is_closed()) return;
    closing_for_gone_document();
    if (auto s = session_->connection().close(); !s)
      ORU_WARN(kTarget, "Failed to close WebRTC connection: {}", s.error());
    // Out of the slot at once, as every other close: kept, its ICE agent would hold its sockets
    // and go on answering the peer's consent checks until the next start.
    closed = std::move(session_);
  }
  let_go(std::move(closed));
}

void Conversation::on_page_listening(const shell::App::PageListening& change) {
  const auto& main = shared_.options.main_window;
  if (change.label != main) return;
  auto& doc = shared_.document;
  if (change.event == "webrtc-t2w" && !change.listening && change.document_gone) {
    // Counted here, on the page's own thread, so that its next document's first start finds
    // the connection stale even before the close below has run.
    const auto gone = ++doc.gone;
    shared_.shell.runtime->spawn([this, gone] { close_for_gone_document(gone); });
  } else if (change.event == kStateEvent && change.listening &&
             doc.closed_unheard.exchange(false)) {
    (void)shared_.shell.emit_to(main, kStateEvent, "closed");
  }
}

Result<std::shared_ptr<Session>> Conversation::create_session() {
  const auto& opts = shared_.options;
  std::vector<IceServer> servers;
  {
    std::unique_lock lock(ice_.mutex);
    if (!wait_for_servers(lock, ice_, *shared_.shell.runtime, opts.ice_server_wait)) {
      ORU_INFO(kTarget, "Timed out waiting for ICE servers, using default ones");
      servers = default_ice_servers(opts);
    } else {
      servers = *ice_.servers;
      ORU_INFO(kTarget, "ICE servers present {}", render_servers(servers));
    }
  }
  ORU_INFO(kTarget, "Creating new WebRTC connection with servers: {}", render_servers(servers));
  auto created = Session::create(shared_, servers);
  if (!created) return core::err("new_peer_connection failed: " + created.error());
  auto session = std::move(created).value();
  {
    std::lock_guard lock(sessions_mutex_);
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
    sessions_.push_back(session);
  }
  return session;
}

void Conversation::handle_turn_credentials(const shell::Event& event) {
  if (!accepted_source(shared_, event, "webrtc-turn-credentials")) return;
  const auto& opts = shared_.options;
  std::string text = shell::json_text(event.payload);
  // The payload may hold credentials in any shape: it is never shown.
  if (text.size() > opts.max_turn_credentials_bytes) {
    ORU_WARN(kTarget,
             "Ignoring invalid turn credentials: a payload of {} bytes (over the limit, not shown)",
             text.size());
    return;
  }
  auto m = parse_turn_credentials(text);
  if (!m) {
    ORU_WARN(kTarget, "Ignoring invalid turn credentials: a payload of {} bytes (not shown)",
             text.size());
    return;
  }
  ORU_INFO(kTarget, "Turn Credentials received: {}",
           core::mask_credentials(render_message(m.value())));
  store_ice_servers(ice_, opts, m->turn_credentials);
}

Result<std::shared_ptr<Session>>
Conversation::get_or_create_locked(std::shared_ptr<Session>& replaced) {
  const auto document = shared_.document.gone.load();
  if (session_ && !session_->connection().is_closed()) {
    const auto& c = session_->connection();
    const auto removed = c.removed_tracks();
    if (document_ != document) {
      closing_for_gone_document(); // before the task that would close it has run
    } else if (removed >= shared_.options.max_removed_tracks && c.sending_tracks() == 0) {
      ORU_INFO(kTarget, "Replacing the WebRTC connection: it carries {} stopped tracks", removed);
    } else {
      return session_;
    }
  }
  if (session_) {
    auto s = session_->connection().close();
    ORU_DEBUG(kTarget, "Old WebRTC connection has count: {}",
              session_->connection_ptr().use_count());
    if (!s) ORU_WARN(kTarget, "Failed to close Peer Connection: {}", s.error());
    // Its end joins its worker and waits for its pipeline: the caller's, past the slot's lock.
    replaced = std::move(session_);
  }
  ORU_INFO(kTarget, "creating new webrtc connection");
  auto created = create_session();
  if (!created) return core::err(created.error());
  session_ = created.value();
  document_ = document;
  return session_;
}

Status Conversation::add_track(const std::string& device_name, const TrackUse& use) {
  std::shared_ptr<Session> replaced; // goes after the lock
  std::lock_guard lock(mutex_);
  ORU_TRY_ASSIGN(auto session, get_or_create_locked(replaced));
  std::shared_ptr<PeerConnection> pc = session->connection_ptr();
  auto sender = pc->add_opus_track(device_name);
  if (!sender) return core::err("failed to create track: " + sender.error());
  ORU_TRY(use(pc, sender.value()));
  session->report_state();
  return {};
}

Result<std::shared_ptr<PeerConnection>> Conversation::connect() {
  std::shared_ptr<Session> replaced; // goes after the lock
  std::lock_guard lock(mutex_);
  ORU_TRY_ASSIGN(auto session, get_or_create_locked(replaced));
  return std::shared_ptr<PeerConnection>(session->connection_ptr());
}

bool Conversation::flush(const PeerConnection& connection) {
  for (const auto& s : sessions())
    if (s->connection_ptr().get() == &connection) return s->flush();
  return false;
}

std::unique_lock<std::mutex> Conversation::lock_for_close() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    ORU_DEBUG(kTarget, "A close of the WebRTC connection waits for the start or close under way");
    lock.lock();
  }
  return lock;
}

void Conversation::let_go(std::shared_ptr<Session> closed) {
  // Its worker has been told to end; this joins it, outside the slot's lock.
  closed.reset();
  // A task of its own: a trim after a long day takes a few hundred ms, which the answer need not.
  if (const auto& give_back = shared_.options.give_back_memory)
    shared_.shell.runtime->spawn([give_back] { give_back(); });
}

Result<shell::Json> Conversation::close() {
  // A start midway with the connection holds the slot: its waits for webrtcbin end first, so
  // that it lets go at once. Only the slot's connection can be open among the sessions.
  for (const auto& s : sessions())
    s->connection().abandon();
  std::shared_ptr<Session> closed;
  {
    auto lock = lock_for_close();
    if (!session_) return shell::Json(nullptr);
    if (auto s = session_->connection().close(); !s)
      return core::err("Failed to close WebRTC connection: " + s.error());
    // A closed connection is never used again, and a kept one holds its pipeline, every
    // transceiver and track it ever had, and its worker: the next start makes a new one anyway.
    closed = std::move(session_);
  }
  let_go(std::move(closed));
  return shell::Json(nullptr);
}

Status Conversation::close_connection(const std::shared_ptr<GstPeerConnection>& c) {
  c->abandon(); // as close() does
  std::shared_ptr<Session> closed;
  Status s;
  {
    auto lock = lock_for_close();
    s = c->close();
    if (session_ && session_->connection_ptr() == c) closed = std::move(session_);
  }
  if (closed) let_go(std::move(closed));
  return s;
}

std::vector<std::shared_ptr<Session>> Conversation::sessions() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(sessions_mutex_);
  for (auto& w : sessions_)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

void Conversation::shutdown() {
  (void)close();
  std::shared_ptr<Session> kept;
  {
    std::lock_guard lock(mutex_);
    kept = std::move(session_);
  }
  auto all = sessions();
  {
    std::lock_guard lock(sessions_mutex_);
    sessions_.clear();
  }
  kept.reset();
  for (auto& s : all)
    s->shutdown();
}

} // namespace webrtc
