// The session: the signalling worker and its jobs, state reports, the connect watchdog and the
// hand-over of received tracks and of the close to the audio side.
#include "webrtc/session.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"
#include "webrtc/enum_texts.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/signaling.hpp"

#include <fmt/format.h>

namespace webrtc {

ShellPorts shell_ports(shell::App& app) {
  return {
      .runtime = app.runtime_ptr(),
      .emit = [&app](const std::string& name,
                     const shell::Json& payload) { return app.emit(name, payload); },
      .emit_to = [&app](const std::string& label, const std::string& name,
                        const shell::Json& payload) { return app.emit_to(label, name, payload); },
      .emit_text = [&app](const std::string& name,
                          const std::string& text) { return app.emit_text(name, text); },
      .page_listens = [&app](const std::string& label,
                             const std::string& event) { return app.page_listens(label, event); },
      .listen =
          [&app](const std::string& name, shell::EventHandler handler) {
            return app.listen(name, std::move(handler));
          },
      .unlisten = [&app](shell::ListenerId id) { app.unlisten(id); },
  };
}

namespace {
constexpr const char* kTarget = "oru-webrtc";
} // namespace

struct Session::Negotiation {
  // A negotiation that could not run because an offer was outstanding; it runs once the
  // signalling state is stable again, as a W3C stack does, or a change (a removed track) is
  // never negotiated.
  std::atomic<bool> owed{false};
  // The offers signalled, and the last of them whose answer was applied (the worker writes both).
  std::atomic<std::uint64_t> offers{0};
  std::atomic<std::uint64_t> answered{0};

  // The worker's alone. What the next offer follows JSEP against (the last answer applied, the
  // sections stopped), and what the last offer sent asked for: an offer that asks for the same
  // media again, with no remote offer between, would only be answered as that one was.
  OfferBasis basis;
  std::string last_offer, last_offer_media;
  std::uint64_t remote_offers = 0, remote_offers_at_last_offer = 0;

  // Runs `emit` (one emit to the page) unless the connection's "closed" has gone out.
  template <class Emit> Status unless_closing(const char* what, const Emit& emit) {
    std::lock_guard lock(gate_);
    if (closing_) {
      ORU_DEBUG(kTarget, "Not sending {}: the connection is closing", what);
      return {};
    }
    return emit();
  }
  // Sends "closed" with `emit`: whatever an emit in progress sends reaches the page first, and
  // nothing follows.
  template <class Emit> void closing_with(const Emit& emit) {
    std::lock_guard lock(gate_);
    closing_ = true;
    (void)emit();
  }

private:
  // Held across one emit of the connection's; the page's events keep the order of its holders.
  std::mutex gate_;
  bool closing_ = false; // under gate_
};

bool accepted_source(const Shared& sh, const shell::Event& e, const char* what) {
  if (e.source_label.empty() || e.source_label == sh.options.main_window) return true;
  ORU_WARN(kTarget, "Ignoring {} from window {}", what, e.source_label);
  return false;
}

namespace {

// A job returns an error only for a fatal failure, which ends the worker.
using Job = SignalingWorker::Job;
using Queue = SignalingWorker::Queue;
using Weak = std::weak_ptr<GstPeerConnection>;
using NegotiationRef = std::shared_ptr<Session::Negotiation>;

Status emit_t2w(Shared& sh, const SignalingMessage& m) {
  return sh.shell.emit_text("webrtc-t2w", serialize_signaling_message(m));
}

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

// Closes the connection unless, `connect_watchdog` after offer number `offer`, it is connected and
// that offer has been answered: an offer whose answer never comes holds every later negotiation
// behind it, so a connected call would send nothing more for good.
void check_connected_after_offer(Shared& sh, Weak weak, NegotiationRef n, std::uint64_t offer) {
  sh.shell.runtime->after(sh.options.connect_watchdog, [&sh, weak, n, offer] {
    ORU_INFO(kTarget, "Checking if managed to connect after sending offer");
    auto c = weak.lock();
    if (!c) {
      ORU_INFO(kTarget, "Pointer disappeared");
      return;
    }
    auto state = c->connection_state();
    ORU_INFO(kTarget, "connection state: {}", connection_state_text(state));
    const bool answered = n->answered.load() >= offer;
    if (state == ConnectionState::Connected && answered) return;
    if (state == ConnectionState::Connected)
      ORU_WARN(kTarget, "Closing WebRTC connection because its offer was not answered");
    else
      ORU_WARN(kTarget, "Closing WebRTC connection because it failed to connect");
    if (auto s = sh.close(c); !s)
      ORU_WARN(kTarget, "failed to close connection after failed connection: {}", s.error());
  });
}

void start_negotiation(Shared& sh, const Weak& weak, const Queue::Sender& tx,
                       const NegotiationRef& n);

Job signal_offer(Shared& sh, Weak weak, Queue::Sender tx, NegotiationRef n) {
  return [&sh, weak, tx, n]() -> Status {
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
      n->owed.store(true);
      // The state may have turned stable before the debt was written down.
      if (c->signaling_state() == "stable" && n->owed.exchange(false))
        start_negotiation(sh, weak, tx, n);
      return {};
    }
    ORU_INFO(kTarget, "Creating offer with ice_restart: false");
    auto offer = c->create_offer();
    if (!offer) {
      ORU_ERROR("Orupa::webrtc", "Error creating an offer: {}", offer.error());
      return {};
    }
    // webrtcbin raises negotiation-needed again after an answer that left a section unlike its
    // wish (one the answer rejected, say): the same offer would be answered the same way, for
    // ever.
    auto media = media_part(offer->sdp, n->basis.stopped);
    if (n->offers.load() > 0 && media == n->last_offer_media &&
        n->remote_offers == n->remote_offers_at_last_offer) {
      ORU_INFO(kTarget, "Not offering again: nothing changed since the last offer was answered");
      c->offer_withheld();
      return {};
    }
    // The track ids are in the text already, so what is sent is what is applied.
    const SessionDescription sent{offer->type, jsep_offer(offer->sdp, n->basis)};
    ORU_DEBUG(kTarget, "Calling set_local_description with our own offer");
    if (auto s = c->set_local_description(sent); !s) {
      ORU_ERROR(kTarget, "Failed to set local description: {}", s.error());
      return {};
    }
    return n->unless_closing("the offer", [&]() -> Status {
      ORU_INFO(kTarget, "Signaling the offer");
      // Armed before the offer leaves, so that its minute runs from a clock reading taken before
      // anyone can have seen the offer.
      check_connected_after_offer(sh, weak, n, ++n->offers);
      n->last_offer = sent.sdp;
      n->last_offer_media = std::move(media);
      n->remote_offers_at_last_offer = n->remote_offers;
      return emit_t2w(sh, SignalingMessage{sent, std::nullopt, std::nullopt});
    });
  };
}

void start_negotiation(Shared& sh, const Weak& weak, const Queue::Sender& tx,
                       const NegotiationRef& n) {
  ORU_INFO(kTarget, "initiating negotiation");
  if (!tx.send(signal_offer(sh, weak, tx, n)))
    ORU_ERROR(kTarget, "failed to schedule future for signaling offer");
}

// The media id of the local description's first section: an empty one names no section, and a
// peer refuses such a candidate. Gathering starts once a local description is set.
std::string first_section_mid(const Weak& weak) {
  auto c = weak.lock();
  auto local = c ? c->local_description() : std::nullopt;
  if (!local) return {};
  auto sections = media_identities(*local);
  return sections.empty() ? std::string() : sections.front().mid;
}

void on_local_ice_candidate(Shared& sh, const Weak& weak, const Queue::Sender& tx,
                            const NegotiationRef& n, std::optional<std::string> candidate) {
  ORU_INFO(kTarget, "received local ICE Candidate");
  Job job = [&sh, weak, n, candidate]() -> Status {
    if (!candidate) return {};
    const auto mid = first_section_mid(weak);
    return n->unless_closing("a local candidate", [&]() -> Status {
      ORU_INFO(kTarget, "Signaling local candidate");
      auto s = emit_t2w(
          sh, SignalingMessage{std::nullopt, std::nullopt, local_candidate_init(*candidate, mid)});
      if (!s) return core::err("failed to send message through velmo: " + s.error());
      return {};
    });
  };
  if (!tx.send(std::move(job)))
    ORU_ERROR(kTarget, "failed to schedule future for signaling candidate");
}

Job accept_offer(Shared& sh, Weak weak, NegotiationRef n, SessionDescription offer) {
  return [&sh, weak, n, offer]() -> Status {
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
    SessionDescription sent{"answer", without_unusable_feedback(rewrite_setup_active(answer->sdp))};
    if (auto s = c->set_local_description(sent); !s) {
      ORU_ERROR(kTarget, "failed to set local description from answer: {}", s.error());
      return {};
    }
    n->basis.last_answer = sent.sdp;
    ++n->remote_offers;
    return n->unless_closing("the answer", [&]() -> Status {
      if (auto s = emit_t2w(sh, SignalingMessage{std::nullopt, sent, std::nullopt}); !s)
        return core::err("failed to send message through velmo: " + s.error());
      ORU_INFO(kTarget, "Offer accepted");
      sh.signaling.count(&SignalingRecord::Seen::offers_accepted);
      return {};
    });
  };
}

// A section the answer rejected carries nothing from now on: its track stops (and with it its
// capture) and its transceiver asks for no negotiation; the page hears which track it was.
void stop_rejected_sections(Shared& sh, GstPeerConnection& c, Session::Negotiation& n,
                            const std::string& answer) {
  std::set<std::string> fresh;
  for (auto& [mline, mid] : rejected_sections(answer))
    if (!mid.empty() && n.basis.stopped.insert(mid).second) fresh.insert(mid);
  if (fresh.empty()) return;
  // The streams those sections carried, as the offer answered named them.
  std::set<std::string> streams;
  for (const auto& m : media_identities(n.last_offer))
    if (fresh.count(m.mid) && !m.msid.empty()) streams.insert(m.msid.substr(0, m.msid.find(' ')));
  for (const auto& stream_id : c.stop_rejected_tracks(streams)) {
    const std::string error = "failed to create track: the answer rejected its media section";
    ORU_ERROR(kTarget, "Track of {}: {}", stream_id, error);
    (void)n.unless_closing("a track's error", [&]() -> Status {
      return sh.shell.emit(kTrackErrorEvent,
                           shell::Json{{"streamId", stream_id}, {"error", error}});
    });
  }
}

Job accept_answer(Shared& sh, Weak weak, NegotiationRef n, SessionDescription answer) {
  return [&sh, weak, n, answer]() -> Status {
    auto c = weak.lock();
    if (!c) return {};
    ORU_INFO(kTarget, "Accepting answer");
    if (auto s = c->set_remote_description(answer); !s) {
      ORU_ERROR(kTarget, "Failed to set remote description: {}", s.error());
    } else {
      ORU_INFO(kTarget, "Answer accepted");
      n->answered.store(n->offers.load()); // only our own offer can have been outstanding
      n->basis.last_answer = answer.sdp;
      stop_rejected_sections(sh, *c, *n, answer.sdp);
      sh.signaling.count(&SignalingRecord::Seen::answers_accepted);
    }
    return {};
  };
}

Job add_remote_candidate(Shared& sh, Weak weak, std::string candidate) {
  return [&sh, weak, candidate]() -> Status {
    auto c = weak.lock();
    if (!c) return {};
    auto delay = sh.options.remote_candidate_delay;
    if (delay.count() > 0) {
      auto until = sh.shell.runtime->clock().now() + delay;
      ORU_DEBUG(kTarget, "Adding the remote candidate in {} ms", delay.count());
      sh.signaling.count(&SignalingRecord::Seen::remote_candidates_delayed);
      if (!c->sleep_until_unless_closed(until)) return {};
    }
    ORU_DEBUG(kTarget, "Calling add_ice_candidate");
    if (auto s = c->add_ice_candidate(candidate); !s) {
      ORU_ERROR(kTarget, "Failed to add ICE candidate: {}", s.error());
      return {};
    }
    ORU_INFO(kTarget, "Remote ICE candidate added");
    sh.signaling.count(&SignalingRecord::Seen::remote_candidates_added);
    return {};
  };
}

void handle_w2t_message(Shared& sh, const Weak& weak, const Queue::Sender& tx,
                        const NegotiationRef& n, const shell::Event& event) {
  if (!accepted_source(sh, event, "webrtc-w2t")) return;
  std::string text = shell::json_text(event.payload);
  auto limit = sh.options.max_signaling_bytes;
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
    if (!tx.send(accept_offer(sh, weak, n, *m->offer)))
      ORU_ERROR(kTarget, "failed to schedule future for accepting offer");
  }
  if (m->answer) {
    ORU_INFO(kTarget, "Received answer: {}",
             core::mask_sdp_secrets(render_description(*m->answer)));
    ORU_DEBUG(kTarget, "Spawning task to accept the answer");
    if (!tx.send(accept_answer(sh, weak, n, *m->answer)))
      ORU_ERROR(kTarget, "failed to schedule future for accepting answer");
  }
  if (m->ice_candidate) {
    ORU_INFO(kTarget, "Received remote ICE Candidate");
    ORU_DEBUG(kTarget, "Spawning task to add remote candidate");
    if (!tx.send(add_remote_candidate(sh, weak, m->ice_candidate->candidate)))
      ORU_ERROR(kTarget, "failed to schedule future for adding remote candidate");
  }
}

bool on_remote_track(Shared& sh, std::shared_ptr<RemoteTrack> track,
                     const std::string& description) {
  ORU_INFO(kTarget, "Received track: {}", description);
  if (!sh.hooks.play_track) {
    ORU_DEBUG(kTarget, "no playback registered: the track is not played");
    return false;
  }
  if (auto s = sh.hooks.play_track(std::move(track)); !s) {
    ORU_ERROR(kTarget, "Failed to play remote track: {}", s.error());
    return false;
  }
  return true;
}

void stop_all_on_connection_closed(Shared& sh, shell::ListenerId listener) {
  for (const auto& hook : sh.hooks.closed)
    hook();
  sh.shell.unlisten(listener);
}

void on_connection_state_change(Shared& sh, const Weak& weak, const Queue::Sender& tx,
                                const NegotiationRef& n, shell::ListenerId listener,
                                ConnectionState state) {
  const auto text = connection_state_text(state);
  ORU_INFO(kTarget, "Peer connection state: {}", text);
  auto emit = [&] { return sh.shell.emit(kStateEvent, std::string(text)); };
  if (state == ConnectionState::Closed)
    n->closing_with(emit);
  else
    (void)n->unless_closing("the state", emit);
  if (state == ConnectionState::Failed) {
    // Not awaited here: the close reports "closed" through this same handler.
    sh.shell.runtime->spawn([&sh, weak] {
      auto c = weak.lock();
      if (!c) return;
      if (auto s = sh.close(c); !s)
        ORU_WARN(kTarget, "failed to close connection with failed state: {}", s.error());
    });
  } else if (state == ConnectionState::Closed) {
    ORU_INFO(kTarget,
             "Peer connection closed, closing all streams and unregistering message listener");
    tx.send(std::nullopt);
    stop_all_on_connection_closed(sh, listener);
  }
}

} // namespace

SignalingRecord::Seen SignalingRecord::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool SignalingRecord::wait_for(const std::function<bool(const Seen&)>& done,
                               std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return done(seen_); });
}

void SignalingRecord::count(std::uint64_t Seen::*what) {
  {
    std::lock_guard lock(mutex_);
    ++(seen_.*what);
  }
  changed_.notify_all();
}

void SignalingRecord::signaling_state(const std::string& state) {
  {
    std::lock_guard lock(mutex_);
    seen_.signaling_state = state;
  }
  changed_.notify_all();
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

Result<std::shared_ptr<Session>> Session::create(Shared& sh,
                                                 const std::vector<IceServer>& servers) {
  ORU_TRY_ASSIGN(auto pc, GstPeerConnection::create({servers, sh.options.liveness, sh.shell.runtime,
                                                     sh.options.webrtcbin_wait}));
  Weak weak = pc;
  // A worker that fails (an emit that cannot be delivered) takes its connection down with it,
  // rather than leaving captures streaming into a connection that can no longer negotiate.
  auto on_fatal = [p = &sh, weak] {
    p->shell.runtime->spawn([p, weak] {
      if (auto c = weak.lock()) {
        ORU_WARN(kTarget, "closing the connection: its signalling worker ended");
        (void)p->close(c);
      }
    });
  };
  std::shared_ptr<Session> session(new Session(sh, pc, on_fatal));
  ORU_TRY(pc->start());
  return session;
}

Session::Session(Shared& sh, std::shared_ptr<GstPeerConnection> connection,
                 std::function<void()> on_fatal)
    : shared_(sh), negotiation_(std::make_shared<Negotiation>()),
      connection_(std::move(connection)), worker_(std::move(on_fatal)) {
  Weak weak = connection_;
  const Queue::Sender& tx = worker_.sender();
  const NegotiationRef& n = negotiation_;
  listener_ = sh.shell.listen("webrtc-w2t", [p = &sh, weak, tx = tx, n](const shell::Event& e) {
    handle_w2t_message(*p, weak, tx, n, e);
  });
  ConnectionHandlers h;
  h.on_ice_candidate = [p = &sh, weak, tx = tx, n](std::optional<std::string> c) {
    on_local_ice_candidate(*p, weak, tx, n, std::move(c));
  };
  h.on_track = [p = &sh](std::shared_ptr<RemoteTrack> t, const std::string& d) {
    return on_remote_track(*p, std::move(t), d);
  };
  h.on_negotiation_needed = [p = &sh, weak, tx = tx, n] { start_negotiation(*p, weak, tx, n); };
  h.on_connection_state = [p = &sh, weak, tx = tx, n, id = listener_](ConnectionState s) {
    on_connection_state_change(*p, weak, tx, n, id, s);
  };
  h.on_ice_connection_state = [](const std::string& s) {
    ORU_INFO(kTarget, "Connection State has changed {}", s);
  };
  h.on_signaling_state = [p = &sh, weak, tx = tx, n](const std::string& s) {
    ORU_INFO(kTarget, "Signaling state changed: {}", signaling_state_log_name(s));
    p->signaling.signaling_state(s);
    if (s == "stable" && n->owed.exchange(false)) start_negotiation(*p, weak, tx, n);
  };
  connection_->set_handlers(std::move(h));
}

Session::~Session() {
  shared_.shell.unlisten(listener_);
  connection_->abandon(); // the worker's current job returns
  // worker_ is joined next, then connection_ goes.
}

void Session::report_state() {
  (void)negotiation_->unless_closing("the state", [&]() -> Status {
    // Read under the gate: a "closed" read here is reported by the close itself, right after.
    const auto state = connection_->connection_state();
    if (state == ConnectionState::Closed) return {};
    return shared_.shell.emit(kStateEvent, std::string(connection_state_text(state)));
  });
}

void Session::shutdown() {
  (void)connection_->close();
  shared_.shell.unlisten(listener_);
  worker_.stop_and_join();
}

} // namespace webrtc
