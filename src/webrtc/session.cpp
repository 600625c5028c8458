// The session: managed state, connection creation, the signalling worker and its jobs, state
// reports, the connect watchdog and closing.
#include "webrtc/session.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"
#include "webrtc/enum_texts.hpp"
#include "webrtc/options.hpp"
#include "webrtc/signaling.hpp"

#include <algorithm>
#include <fmt/format.h>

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

const Options& options_of(shell::App& app) {
  if (auto o = app.try_state<Options>()) return *o;
  static const Options defaults = Options::defaults();
  return defaults;
}

namespace {

constexpr const char* kTarget = "oru-webrtc";

// A job returns an error only for a fatal failure, which ends the worker.
using Job = SignalingWorker::Job;
using Queue = SignalingWorker::Queue;
using Weak = std::weak_ptr<GstPeerConnection>;

// Signalling and TURN credentials come from the main window's web app (or native code).
bool accepted_source(shell::App& app, const shell::Event& e, const char* what) {
  if (e.source_label.empty() || e.source_label == options_of(app).main_window) return true;
  ORU_WARN(kTarget, "Ignoring {} from window {}", what, e.source_label);
  return false;
}

Status emit_t2w(shell::App& app, const SignalingMessage& m) {
  return app.emit_text("webrtc-t2w", serialize_signaling_message(m));
}

// The main window's documents gone so far. A connection's peer lives in the document that
// negotiated it: once that document is gone (a reload, a navigation) nobody answers its offers.
struct MainDocument {
  std::atomic<std::uint64_t> gone{0};
  // A connection was closed for a gone document while no page heard the connection's state.
  std::atomic<bool> closed_unheard{false};
};

std::uint64_t documents_gone(shell::App& app) {
  auto d = app.try_state<MainDocument>();
  return d ? d->gone.load() : 0;
}

constexpr const char* kStateEvent = "webrtc-connection-state-change";

// Before a connection of a gone document is closed: its "closed" goes to every window, and
// reaches the window's new document when that listens already; otherwise it is told later.
void closing_for_gone_document(shell::App& app) {
  ORU_INFO(kTarget, "The page that negotiated the WebRTC connection is gone: closing it");
  auto doc = app.try_state<MainDocument>();
  if (doc && !app.page_listens(options_of(app).main_window, kStateEvent))
    doc->closed_unheard = true;
}

// Closes the connection of a document that went, as "close_webrtc_connection" does: its captures
// stop, and "closed" is reported to whichever document the window now shows.
void close_for_gone_document(shell::App& app, std::uint64_t gone) {
  auto slot = app.state<ConnectionSlot>();
  std::lock_guard lock(slot->mutex);
  if (!slot->connection || slot->document >= gone || slot->connection->is_closed()) return;
  closing_for_gone_document(app);
  if (auto s = slot->connection->close(); !s)
    ORU_WARN(kTarget, "Failed to close WebRTC connection: {}", s.error());
}

void on_page_listening(shell::App& app, const shell::App::PageListening& change) {
  const auto& main = options_of(app).main_window;
  if (change.label != main) return;
  auto doc = app.state<MainDocument>();
  if (change.event == "webrtc-t2w" && !change.listening && change.document_gone) {
    // Counted here, on the page's own thread, so that its next document's first start finds
    // the connection stale even before the close below has run.
    const auto gone = ++doc->gone;
    shell::App* a = &app;
    app.runtime().spawn([a, gone] { close_for_gone_document(*a, gone); });
  } else if (change.event == kStateEvent && change.listening &&
             doc->closed_unheard.exchange(false)) {
    (void)app.emit_to(main, kStateEvent, "closed");
  }
}

// Every session made, so that the exit reaches each one's worker whoever still holds it.
struct Sessions {
  std::mutex mutex; // leaf
  std::vector<std::weak_ptr<Session>> all;
};

void signaling_worker_thread(Queue::Receiver rx, std::function<void()> on_fatal) {
  for (;;) {
    auto message = rx.recv();
    if (!message || !*message) break; // queue closed, or the stop message
    Status s = (**message)();
    if (!s.ok()) {
      ORU_ERROR(kTarget, "signalling worker ended: {}", s.error());
      rx.close();
      on_fatal();
      return;
    }
  }
  rx.close();
}

void check_connected_after_offer(shell::App& app, Weak weak) {
  shell::App* a = &app;
  app.runtime().after(options_of(app).connect_watchdog, [a, weak] {
    ORU_INFO(kTarget, "Checking if managed to connect after sending offer");
    auto c = weak.lock();
    if (!c) {
      ORU_INFO(kTarget, "Pointer disappeared");
      return;
    }
    auto state = c->connection_state();
    ORU_INFO(kTarget, "connection state: {}", state);
    if (state == "connected") return;
    ORU_WARN(kTarget, "Closing WebRTC connection because it failed to connect");
    if (auto s = c->close(); !s)
      ORU_WARN(kTarget, "failed to close connection after failed connection: {}", s.error());
    (void)a;
  });
}

// A negotiation that could not run because an offer was outstanding; it runs once the signalling
// state is stable again, as a W3C stack does, or a change (a removed track) is never negotiated.
using Owed = std::shared_ptr<std::atomic<bool>>;

void start_negotiation(shell::App& app, const Weak& weak, const Queue::Sender& tx,
                       const Owed& owed);

Job signal_offer(shell::App& app, Weak weak, Queue::Sender tx, Owed owed) {
  return [&app, weak, tx, owed]() -> Status {
    auto c = weak.lock();
    if (!c) {
      ORU_ERROR(kTarget, "pointer gone inside on_negotiation_needed");
      return {};
    }
    // The state is read before any offer is made: webrtcbin checks an answer against the last
    // offer it made, not the one applied, so an offer made while another waits for its answer
    // would have that answer refused. Only this worker changes the state, so it holds until the
    // offer is applied.
    if (c->signaling_state() != "stable") {
      ORU_WARN(kTarget, "Signaling state is not stable, ignoring our offer");
      owed->store(true);
      // The state may have turned stable before the debt was written down.
      if (c->signaling_state() == "stable" && owed->exchange(false))
        start_negotiation(app, weak, tx, owed);
      return {};
    }
    ORU_INFO(kTarget, "Creating offer with ice_restart: false");
    auto offer = c->create_offer();
    if (!offer) {
      ORU_ERROR("Orupa::webrtc", "Error creating an offer: {}", offer.error());
      return {};
    }
    // The track ids are in the text already, so what is sent is what is applied.
    const SessionDescription& sent = *offer;
    ORU_DEBUG(kTarget, "Calling set_local_description with our own offer");
    if (auto s = c->set_local_description(sent); !s) {
      ORU_ERROR(kTarget, "Failed to set local description: {}", s.error());
      return {};
    }
    ORU_INFO(kTarget, "Signaling the offer");
    if (auto s = emit_t2w(app, SignalingMessage{sent, std::nullopt, std::nullopt}); !s) return s;
    check_connected_after_offer(app, weak);
    return {};
  };
}

void start_negotiation(shell::App& app, const Weak& weak, const Queue::Sender& tx,
                       const Owed& owed) {
  ORU_INFO(kTarget, "initiating negotiation");
  if (!tx.send(signal_offer(app, weak, tx, owed)))
    ORU_ERROR(kTarget, "failed to schedule future for signaling offer");
}

void on_local_ice_candidate(shell::App& app, const Queue::Sender& tx,
                            std::optional<std::string> candidate) {
  ORU_INFO(kTarget, "received local ICE Candidate");
  Job job = [&app, candidate]() -> Status {
    if (!candidate) return {};
    ORU_INFO(kTarget, "Signaling local candidate");
    auto s = emit_t2w(
        app, SignalingMessage{std::nullopt, std::nullopt, local_candidate_init(*candidate)});
    if (!s) return core::err("failed to send message through velmo: " + s.error());
    return {};
  };
  if (!tx.send(std::move(job)))
    ORU_ERROR(kTarget, "failed to schedule future for signaling candidate");
}

Job accept_offer(shell::App& app, Weak weak, SessionDescription offer) {
  return [&app, weak, offer]() -> Status {
    auto c = weak.lock();
    if (!c) return {};
    ORU_INFO(kTarget, "Accepting offer");
    if (c->signaling_state() == "have-local-offer") {
      ORU_WARN(kTarget, "HaveLocalOffer while receiving a remote offer and we are impolite!");
      return {};
    }
    if (auto s = c->set_remote_description(offer); !s) {
      ORU_ERROR(kTarget, "Failed to set remote description: {}", s.error());
      return {};
    }
    auto answer = c->create_answer();
    if (!answer) {
      ORU_ERROR(kTarget, "failed to create answer: {}", answer.error());
      return {};
    }
    // We stay the DTLS server: the passive answer is what we apply, not only what we send,
    // or both ends would act as DTLS client.
    SessionDescription sent{"answer", rewrite_setup_active(answer->sdp)};
    if (auto s = c->set_local_description(sent); !s) {
      ORU_ERROR(kTarget, "failed to set local description from answer: {}", s.error());
      return {};
    }
    if (auto s = emit_t2w(app, SignalingMessage{std::nullopt, sent, std::nullopt}); !s)
      return core::err("failed to send message through velmo: " + s.error());
    ORU_INFO(kTarget, "Offer accepted");
    return {};
  };
}

Job accept_answer(Weak weak, SessionDescription answer) {
  return [weak, answer]() -> Status {
    auto c = weak.lock();
    if (!c) return {};
    ORU_INFO(kTarget, "Accepting answer");
    if (auto s = c->set_remote_description(answer); !s)
      ORU_ERROR(kTarget, "Failed to set remote description: {}", s.error());
    else
      ORU_INFO(kTarget, "Answer accepted");
    return {};
  };
}

Job add_remote_candidate(shell::App& app, Weak weak, std::string candidate) {
  return [&app, weak, candidate]() -> Status {
    auto c = weak.lock();
    if (!c) return {};
    auto delay = options_of(app).remote_candidate_delay;
    if (delay.count() > 0) {
      auto until = app.runtime().clock().now() + delay;
      ORU_DEBUG(kTarget, "Adding the remote candidate in {} ms", delay.count());
      if (!c->sleep_until_unless_closed(until)) return {};
    }
    ORU_DEBUG(kTarget, "Calling add_ice_candidate");
    if (auto s = c->add_ice_candidate(candidate); !s)
      ORU_ERROR(kTarget, "Failed to add ICE candidate: {}", s.error());
    else
      ORU_INFO(kTarget, "Remote ICE candidate added");
    return {};
  };
}

void handle_w2t_message(shell::App& app, const Weak& weak, const Queue::Sender& tx,
                        const shell::Event& event) {
  if (!accepted_source(app, event, "webrtc-w2t")) return;
  std::string text = shell::json_text(event.payload);
  auto limit = options_of(app).max_signaling_bytes;
  if (text.size() > limit) {
    ORU_ERROR(kTarget,
              "Error in webrtc-w2t handling: a message of {} bytes is over the limit of {} bytes",
              text.size(), limit);
    return;
  }
  auto m = read_w2t_message(text);
  if (!m) {
    ORU_ERROR(kTarget, "Error in webrtc-w2t handling: {}", m.error());
    return;
  }
  if (m->offer) {
    ORU_INFO(kTarget, "Received offer: {}", core::mask_sdp_secrets(render_description(*m->offer)));
    ORU_DEBUG(kTarget, "Spawning task to accept the offer");
    if (!tx.send(accept_offer(app, weak, *m->offer)))
      ORU_ERROR(kTarget, "failed to schedule future for accepting offer");
  }
  if (m->answer) {
    ORU_INFO(kTarget, "Received answer: {}",
             core::mask_sdp_secrets(render_description(*m->answer)));
    ORU_DEBUG(kTarget, "Spawning task to accept the answer");
    if (!tx.send(accept_answer(weak, *m->answer)))
      ORU_ERROR(kTarget, "failed to schedule future for accepting answer");
  }
  if (m->ice_candidate) {
    ORU_INFO(kTarget, "Received remote ICE Candidate");
    ORU_DEBUG(kTarget, "Spawning task to add remote candidate");
    if (!tx.send(add_remote_candidate(app, weak, m->ice_candidate->candidate)))
      ORU_ERROR(kTarget, "failed to schedule future for adding remote candidate");
  }
}

bool on_remote_track(shell::App& app, std::shared_ptr<RemoteTrack> track,
                     const std::string& description) {
  ORU_INFO(kTarget, "Received track: {}", description);
  auto hooks = app.try_state<MediaHooks>();
  if (!hooks || !hooks->play_remote_track) {
    ORU_DEBUG(kTarget, "no playback registered: the track is not played");
    return false;
  }
  if (auto s = hooks->play_remote_track(app, std::move(track)); !s) {
    ORU_ERROR(kTarget, "Failed to play remote track: {}", s.error());
    return false;
  }
  return true;
}

void stop_all_on_connection_closed(shell::App& app, shell::ListenerId listener) {
  if (auto hooks = app.try_state<MediaHooks>(); hooks && hooks->stop_all_recording)
    hooks->stop_all_recording(app);
  app.unlisten(listener);
}

void on_connection_state_change(shell::App& app, const Weak& weak, const Queue::Sender& tx,
                                shell::ListenerId listener, const std::string& state) {
  ORU_INFO(kTarget, "Peer connection state: {}", state);
  (void)app.emit("webrtc-connection-state-change", state);
  if (state == "failed") {
    // Not awaited here: the close reports "closed" through this same handler.
    app.runtime().spawn([weak] {
      auto c = weak.lock();
      if (!c) return;
      if (auto s = c->close(); !s)
        ORU_WARN(kTarget, "failed to close connection with failed state: {}", s.error());
    });
  } else if (state == "closed") {
    ORU_INFO(kTarget,
             "Peer connection closed, closing all streams and unregistering message listener");
    tx.send(std::nullopt);
    stop_all_on_connection_closed(app, listener);
  }
}

// Waits for the list at most `wait` on the run time's clock; true when it is present. The
// deadline is read off that clock between short waits, whatever the clock is: a timer would
// need a free pool worker, and every worker may be queued on the connection slot behind us.
bool wait_for_servers(std::unique_lock<std::mutex>& lock, IceServerSlot& slot,
                      const runtime::Runtime& rt, std::chrono::milliseconds wait) {
  constexpr auto kSlice = std::chrono::milliseconds(20);
  auto deadline = rt.clock().now() + wait;
  if (!slot.servers) ORU_DEBUG(kTarget, "Waiting up to {} ms for the ICE servers", wait.count());
  while (!slot.servers && rt.clock().now() < deadline)
    slot.cv.wait_for(lock, kSlice);
  return slot.servers.has_value();
}

Result<std::shared_ptr<PeerConnection>> create_webrtc_connection(shell::App& app) {
  const auto& opts = options_of(app);
  auto ice = app.state<IceServerSlot>();
  std::vector<IceServer> servers;
  {
    std::unique_lock lock(ice->mutex);
    if (!wait_for_servers(lock, *ice, app.runtime(), opts.ice_server_wait)) {
      ORU_INFO(kTarget, "Timed out waiting for ICE servers, using default ones");
      servers = default_ice_servers(opts);
    } else {
      servers = *ice->servers;
      ORU_INFO(kTarget, "ICE servers present {}", render_servers(servers));
    }
  }
  ORU_INFO(kTarget, "Creating new WebRTC connection with servers: {}", render_servers(servers));
  auto created = Session::create(app, servers);
  if (!created) return core::err("new_peer_connection failed: " + created.error());
  auto session = std::move(created).value();
  if (auto all = app.try_state<Sessions>()) {
    std::lock_guard lock(all->mutex);
    std::erase_if(all->all, [](const auto& w) { return w.expired(); });
    all->all.push_back(session);
  }
  return std::shared_ptr<PeerConnection>(std::move(session));
}

void handle_turn_credentials(shell::App& app, const shell::Event& event) {
  if (!accepted_source(app, event, "webrtc-turn-credentials")) return;
  const auto& opts = options_of(app);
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
  store_ice_servers(*app.state<IceServerSlot>(), opts, m->turn_credentials);
}

} // namespace

Status setup_webrtc_state(shell::App& app) {
  app.manage(std::make_shared<ConnectionSlot>());
  app.manage(std::make_shared<IceServerSlot>());
  app.manage(std::make_shared<Sessions>());
  app.manage(std::make_shared<MainDocument>());
  shell::App* a = &app;
  app.listen("webrtc-turn-credentials",
             [a](const shell::Event& e) { handle_turn_credentials(*a, e); });
  app.add_page_listening_hook(
      [a](const shell::App::PageListening& change) { on_page_listening(*a, change); });
  return {};
}

Status setup_webrtc_state(shell::App& app, Options options, MediaHooks hooks) {
  app.manage(std::make_shared<Options>(std::move(options)));
  app.manage(std::make_shared<MediaHooks>(std::move(hooks)));
  return setup_webrtc_state(app);
}

Result<std::shared_ptr<PeerConnection>> get_or_create_connection(shell::App& app,
                                                                 ConnectionSlot& slot) {
  const auto document = documents_gone(app);
  if (slot.connection && !slot.connection->is_closed()) {
    const auto& c = *slot.connection;
    const auto removed = c.removed_tracks();
    if (slot.document != document) {
      closing_for_gone_document(app); // before the task that would close it has run
    } else if (removed >= options_of(app).max_removed_tracks && c.sending_tracks() == 0) {
      ORU_INFO(kTarget, "Replacing the WebRTC connection: it carries {} stopped tracks", removed);
    } else {
      return slot.connection;
    }
  }
  if (slot.connection) {
    auto s = slot.connection->close();
    ORU_DEBUG(kTarget, "Old WebRTC connection has count: {}", slot.connection.use_count());
    if (!s) ORU_WARN(kTarget, "Failed to close Peer Connection: {}", s.error());
  }
  ORU_INFO(kTarget, "creating new webrtc connection");
  auto created = create_webrtc_connection(app);
  if (!created) return core::err(created.error());
  slot.connection = created.value();
  slot.document = document;
  return slot.connection;
}

Result<shell::Json> close_webrtc_connection(shell::App& app) {
  auto slot = app.state<ConnectionSlot>();
  std::shared_ptr<PeerConnection> closed;
  {
    std::lock_guard lock(slot->mutex);
    if (!slot->connection) return shell::Json(nullptr);
    if (auto s = slot->connection->close(); !s)
      return core::err("Failed to close WebRTC connection: " + s.error());
    // A closed connection is never used again, and a kept one holds its pipeline, every
    // transceiver and track it ever had, and its worker: the next start makes a new one anyway.
    closed = std::move(slot->connection);
  }
  // Its worker has been told to end; this joins it, outside the slot's lock.
  closed.reset();
  return shell::Json(nullptr);
}

void shutdown_webrtc(shell::App& app) {
  if (auto slot = app.try_state<ConnectionSlot>()) {
    std::lock_guard lock(slot->mutex);
    slot->connection.reset();
  }
  auto all = app.try_state<Sessions>();
  if (!all) return;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(all->mutex);
    for (auto& w : all->all)
      if (auto s = w.lock()) sessions.push_back(std::move(s));
    all->all.clear();
  }
  for (auto& s : sessions)
    s->shutdown();
}

SignalingWorker::SignalingWorker(std::function<void()> on_fatal) {
  auto [tx, rx] = Queue::make();
  tx_ = std::move(tx);
  try {
    thread_ = std::thread(signaling_worker_thread, std::move(rx), std::move(on_fatal));
  } catch (const std::exception&) {
    shell::App::fatal("failed to spawn thread");
  }
}

void SignalingWorker::stop_and_join() {
  tx_.send(std::nullopt);
  if (!thread_.joinable()) return;
  // The worker holds no owner of itself: nothing it runs can end it.
  if (thread_.get_id() == std::this_thread::get_id()) shell::App::fatal("worker ends itself");
  thread_.join();
}

bool SignalingWorker::flush() {
  auto reached = std::make_shared<std::promise<void>>();
  auto done = reached->get_future();
  Job mark = [reached]() -> Status {
    reached->set_value();
    return {};
  };
  if (!tx_.send(std::move(mark))) return false;
  try {
    done.get(); // a job dropped unrun breaks the promise
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

Result<std::shared_ptr<Session>> Session::create(shell::App& app,
                                                 const std::vector<IceServer>& servers) {
  const auto& opts = options_of(app);
  ORU_TRY_ASSIGN(auto pc, GstPeerConnection::create({servers, opts.liveness, app.runtime_ptr()}));
  Weak weak = pc;
  shell::App* a = &app;
  // A worker that fails (an emit that cannot be delivered) takes its connection down with it,
  // rather than leaving captures streaming into a connection that can no longer negotiate.
  auto on_fatal = [a, weak] {
    a->runtime().spawn([weak] {
      if (auto c = weak.lock()) {
        ORU_WARN(kTarget, "closing the connection: its signalling worker ended");
        (void)c->close();
      }
    });
  };
  std::shared_ptr<Session> session(new Session(app, pc, on_fatal));
  ORU_TRY(pc->start());
  return session;
}

Session::Session(shell::App& app, std::shared_ptr<GstPeerConnection> connection,
                 std::function<void()> on_fatal)
    : app_(app), connection_(std::move(connection)), worker_(std::move(on_fatal)) {
  shell::App* a = &app;
  Weak weak = connection_;
  const Queue::Sender& tx = worker_.sender();
  listener_ = app.listen("webrtc-w2t", [a, weak, tx = tx](const shell::Event& e) {
    handle_w2t_message(*a, weak, tx, e);
  });
  ConnectionHandlers h;
  h.on_ice_candidate = [a, tx = tx](std::optional<std::string> c) {
    on_local_ice_candidate(*a, tx, std::move(c));
  };
  h.on_track = [a](std::shared_ptr<RemoteTrack> t, const std::string& d) {
    return on_remote_track(*a, std::move(t), d);
  };
  auto owed = std::make_shared<std::atomic<bool>>(false);
  h.on_negotiation_needed = [a, weak, tx = tx, owed] { start_negotiation(*a, weak, tx, owed); };
  h.on_connection_state = [a, weak, tx = tx, id = listener_](const std::string& s) {
    on_connection_state_change(*a, weak, tx, id, s);
  };
  h.on_ice_connection_state = [](const std::string& s) {
    ORU_INFO(kTarget, "Connection State has changed {}", s);
  };
  h.on_signaling_state = [a, weak, tx = tx, owed](const std::string& s) {
    ORU_INFO(kTarget, "Signaling state changed: {}", signaling_state_log_name(s));
    if (s == "stable" && owed->exchange(false)) start_negotiation(*a, weak, tx, owed);
  };
  connection_->set_handlers(std::move(h));
}

Session::~Session() {
  app_.unlisten(listener_);
  connection_->abandon(); // the worker's current job returns
  // worker_ is joined next, then connection_ goes.
}

void Session::shutdown() {
  (void)connection_->close();
  app_.unlisten(listener_);
  worker_.stop_and_join();
}

} // namespace webrtc
