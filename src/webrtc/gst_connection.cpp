// The PeerConnection calls: tracks, the close, the signalling calls and what tests look at.
#include "core/log.hpp"
#include "webrtc/enum_texts.hpp"
#include "webrtc/gst_engine.hpp"
#include "webrtc/ice_candidate.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/track_ids.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <random>
#include <set>

namespace webrtc {

namespace {

constexpr const char* kTarget = kGstTarget;

// A generator per thread needs no lock. Values cover the full 32-bit range and nothing rules out a
// repeat.
std::uint32_t random_number() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>()(gen);
}

} // namespace

// The array pointer starts as null, so an emission that fills in nothing gives an empty wrapper;
// callers test it before reading its length.
gst::Array GstPeerConnection::Engine::transceivers() const {
  GArray* a = nullptr;
  g_signal_emit_by_name(webrtc.get(), "get-transceivers", &a);
  return gst::Array(a);
}

bool GstPeerConnection::Engine::has_transceivers() const {
  auto a = transceivers();
  return a && a->len > 0;
}

// Adds a track in steps: a pad of webrtcbin is requested and linked, the pipeline started, the
// sender announced and then listed. The track and stream ids come from the same random number.
Result<std::shared_ptr<TrackSender>>
GstPeerConnection::add_opus_track(const std::string& device_name) {
  std::uint32_t n = random_number();
  auto track_id = track_id_for(device_name, n);
  auto stream_id = stream_id_for(n);
  if (e_->is_closed()) return core::err("connection closed");
  // create_offer and create_answer take this lock too, so no description is made while a track has
  // its transceiver but is not yet in `senders`, where its ids are looked up.
  std::unique_lock joining(e_->track_set_mutex);
  // A wait for webrtcbin that was given up on meanwhile (the one this start queued behind, say)
  // fails it: the connection is failed, its close on the way.
  {
    std::lock_guard lock(e_->mutex);
    if (!e_->gave_up_on.empty()) return core::err(e_->gave_up_on);
  }

  // The SSRC is ours from the start: in the codec preferences it is in the very first offer,
  // before any audio has given the pad its caps, so a later offer names the same source and
  // the page's receiver for the track goes on.
  guint ssrc = random_number();
  struct Joined {
    gst::Object<GstPad> pad = SendTrack::make_pad();
    gst::Object<GstWebRTCRTPTransceiver> trans;
    bool linked = false;
  };
  // Shared with the step below, as is the engine, so that both stay alive for it even if the wait
  // is given up and this function returns first.
  auto joined = std::make_shared<Joined>();
  // webrtcbin makes and releases a pad under its own lock.
  ORU_TRY(e_->bounded("answer to a new track's pad", [e = e_, joined, stream_id, ssrc] {
    auto sinkpad = gst::adopt(gst_element_request_pad_simple(e->webrtc.get(), "sink_%u"));
    if (!sinkpad) return;
    g_object_set(sinkpad.get(), "msid", stream_id.c_str(), nullptr);
    GstWebRTCRTPTransceiver* raw_trans = nullptr;
    g_object_get(sinkpad.get(), "transceiver", &raw_trans, nullptr);
    // g_object_get returned a reference of our own, which the wrapper takes over and later drops.
    joined->trans = gst::adopt(raw_trans);
    gst::Caps prefs(gst_caps_from_string(kOpusRtpCaps));
    gst_caps_set_simple(prefs.get(), "ssrc", G_TYPE_UINT, ssrc, nullptr);
    g_object_set(joined->trans.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                 "codec-preferences", prefs.get(), nullptr);
    if (gst_pad_link(joined->pad.get(), sinkpad.get()) != GST_PAD_LINK_OK) {
      // The requested pad is handed back, or webrtcbin would keep a pad that nothing feeds.
      gst_element_release_request_pad(e->webrtc.get(), sinkpad.get());
      return;
    }
    joined->linked = true;
  }));
  // Covers both a refused pad and a failed link, as `linked` is set only at the end of the step.
  if (!joined->linked) return core::err("connection closed");
  ORU_TRY(e_->ensure_playing());

  auto sender = std::make_shared<SendTrack>(e_.get(), e_->pipeline.get(), std::move(joined->pad),
                                            std::move(joined->trans), track_id, stream_id, ssrc);
  // The pad's first events go into webrtcbin, which may hold them.
  ORU_TRY(e_->bounded("answer to a new track's first events",
                      [e = e_, sender] { sender->announce(); }));
  // The flag is read and the sender listed under the mutex with which end_waits() sets the flag
  // and copies the list. So a close either finds this sender and stops it, or is seen here and the
  // sender is stopped below; no order of the two leaves it running.
  bool closed_meanwhile;
  {
    std::lock_guard lock(e_->mutex);
    closed_meanwhile = e_->closed;
    e_->senders.push_back(sender);
  }
  // Released before the handler runs, since a handler that makes an offer needs this lock.
  joining.unlock();
  if (closed_meanwhile) sender->stop();
  ORU_INFO(kTarget, "Added track, sender: {}", sender->debug());
  // Takes up what offer_withheld() left behind: the exchange clears the mark, so one withheld
  // offer leads to one call. On a closed connection the mark is not touched.
  if (!closed_meanwhile && e_->negotiation_deferred.exchange(false) &&
      e_->handlers.on_negotiation_needed)
    e_->handlers.on_negotiation_needed();
  return std::shared_ptr<TrackSender>(sender);
}

// The transceiver stays in webrtcbin and the stopped sender stays in `senders`, where
// removed_tracks() counts it. Removing a track twice succeeds without asking for a new
// negotiation.
Status GstPeerConnection::remove_track(const std::shared_ptr<TrackSender>& sender) {
  auto s = std::dynamic_pointer_cast<SendTrack>(sender);
  if (e_->is_closed())
    return core::err("Failed to remove sender: InvalidStateError: connection closed");
  // The cast gives null for a null sender or one of another type, and the owner check catches a
  // track of another connection.
  if (!s || s->owner() != e_.get())
    return core::err(
        "Failed to remove sender: InvalidAccessError: sender not created by this connection");
  if (s->stopped()) return {};
  s->stop();
  GstWebRTCRTPTransceiverDirection d;
  g_object_get(s->transceiver(), "direction", &d, nullptr);
  // Only the sending half is dropped: sendrecv becomes recvonly, sendonly becomes inactive, and a
  // direction that does not send is written back unchanged.
  auto next = d;
  if (d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV)
    next = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
  if (d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY)
    next = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
  g_object_set(s->transceiver(), "direction", next, nullptr);
  // webrtcbin raises no negotiation-needed for a direction change.
  if (e_->handlers.on_negotiation_needed) e_->handlers.on_negotiation_needed();
  return {};
}

// Returns the streams stopped by this call alone, so a repeat with the same ids returns an empty
// list. Unlike remove_track, it does not call the negotiation handler.
std::vector<std::string>
GstPeerConnection::stop_rejected_tracks(const std::set<std::string>& stream_ids) {
  // Copied so that stop() and the property changes run without the mutex.
  std::vector<std::shared_ptr<SendTrack>> senders;
  {
    std::lock_guard lock(e_->mutex);
    senders = e_->senders;
  }
  // By stream: webrtcbin leaves the transceiver of a rejected section without mid or m-line.
  std::vector<std::string> stopped;
  for (auto& s : senders) {
    if (!stream_ids.count(s->stream_id()) || s->stopped()) continue;
    s->stop();
    g_object_set(s->transceiver(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE,
                 nullptr);
    stopped.push_back(s->stream_id());
  }
  return stopped;
}

// Remembers an offer that was not sent; the next add_opus_track that succeeds on an open
// connection raises the negotiation again.
void GstPeerConnection::offer_withheld() {
  e_->negotiation_deferred.store(true);
}

// Together with sending_tracks() this splits one list: of three senders with two stopped, this
// gives 2 and the other 1. The conversation replaces a connection that has many of the former and
// none of the latter.
std::size_t GstPeerConnection::removed_tracks() const {
  std::lock_guard lock(e_->mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(e_->senders, [](const auto& s) { return s->stopped(); }));
}

std::size_t GstPeerConnection::sending_tracks() const {
  std::lock_guard lock(e_->mutex);
  return e_->senders.size() - static_cast<std::size_t>(std::ranges::count_if(
                                  e_->senders, [](const auto& s) { return s->stopped(); }));
}

// The flag is set before the state change, so one caller starts the pipeline and a later one
// returns at once, perhaps before the start is through. A closed connection is no error here;
// callers find that out elsewhere.
Status GstPeerConnection::Engine::ensure_playing() {
  {
    std::lock_guard lock(mutex);
    if (playing || closed) return {};
    playing = true;
  }
  return bounded("answer to the start of its pipeline", [self = shared_from_this()] {
    gst_element_set_state(self->pipeline.get(), GST_STATE_PLAYING);
  });
}

// Marks the connection closed and ends whatever still waits or runs on it. The lists are copied
// under the mutex and worked through after its release, so that waking and stopping do not happen
// with it held. Returns true for the call that did the marking.
bool GstPeerConnection::Engine::end_waits() {
  std::vector<std::shared_ptr<Waiter>> ended_waiters;
  std::vector<std::shared_ptr<SendTrack>> ended_senders;
  std::vector<std::shared_ptr<ReceiveTrack>> ended_tracks;
  bool first;
  {
    std::lock_guard lock(mutex);
    first = !closed;
    closed = true;
    ended_senders = senders;
    ended_waiters = waiters;
    for (auto& w : tracks)
      if (auto t = w.lock()) ended_tracks.push_back(t);
  }
  // Taken out once: a second end finds none to interrupt.
  if (GstPromise* p = take_inflight()) {
    // The interrupt frees whoever waits on the promise for a reply; the reference taken out with
    // it is then ours to drop.
    gst_promise_interrupt(p);
    gst_promise_unref(p);
  }
  for (auto& w : ended_waiters)
    w->wake();
  for (auto& s : ended_senders)
    s->stop();
  for (auto& t : ended_tracks)
    t->end();
  return first;
}

// Has its own flag, close_begun, because `closed` may have been set by an earlier end_waits(). A
// second close returns success without another report.
Status GstPeerConnection::close() {
  // Its waits may have been ended already (abandon()): the first close reports all the same.
  (void)e_->end_waits();
  {
    std::lock_guard lock(e_->mutex);
    if (e_->close_begun) return {};
    e_->close_begun = true;
  }
  e_->report(ConnectionState::Closed); // the clean-up runs inside
  e_->end_transport();
  return {};
}

std::string GstPeerConnection::signaling_state() const {
  // Starts as CLOSED and is shared with the step, which may still write to it after the wait was
  // given up.
  auto s = std::make_shared<GstWebRTCSignalingState>(GST_WEBRTC_SIGNALING_STATE_CLOSED);
  if (!e_->bounded("answer to a look at its signalling state", [e = e_, s] {
        g_object_get(e->webrtc.get(), "signaling-state", s.get(), nullptr);
      }))
    return "closed";
  return signaling_state_text(*s);
}

Result<SessionDescription> GstPeerConnection::create_offer() {
  return named_description("create-offer", "offer");
}
Result<SessionDescription> GstPeerConnection::create_answer() {
  return named_description("create-answer", "answer");
}
// Holds the track set still from making the description until the ids are written in, so both see
// the same tracks. The lock order is track_set_mutex first, then the engine's mutex, as in
// add_opus_track.
Result<SessionDescription> GstPeerConnection::named_description(const char* signal,
                                                                const char* type) {
  std::lock_guard lock(e_->track_set_mutex);
  ORU_TRY_ASSIGN(auto d, e_->make_description(signal, type));
  ORU_TRY_ASSIGN(d.sdp, with_track_ids_locked(d.sdp));
  return d;
}
Status GstPeerConnection::set_local_description(const SessionDescription& d) {
  auto s = e_->apply_description("set-local-description", d);
  // An answer completes the exchange, whichever side made it, so the senders are refreshed here
  // and in set_remote_description; an offer or a failed call skips this.
  if (s && d.type == "answer") e_->refresh_live_senders();
  return s;
}
Status GstPeerConnection::set_remote_description(const SessionDescription& d) {
  // A connection may get the peer's description before it has a track of its own, and then nothing
  // has started the pipeline yet.
  ORU_TRY(e_->ensure_playing());
  auto s = e_->apply_description("set-remote-description", d);
  if (s && d.type == "answer") e_->refresh_live_senders();
  return s;
}

Status GstPeerConnection::add_ice_candidate(const std::string& candidate) {
  if (e_->is_closed()) return core::err("InvalidStateError: connection closed");
  if (candidate.empty()) return {}; // end of candidates: nothing to add
  // webrtcbin reports no outcome and drops what its agent cannot parse: the agent's parser first.
  ORU_TRY(check_candidate_for_agent(candidate));
  g_signal_emit_by_name(e_->webrtc.get(), "add-ice-candidate", 0u, candidate.c_str());
  return {};
}

// To be called with track_set_mutex held. It gathers two things for the rewrite of the SDP: our
// senders' ids with their m-lines, and the m-lines that belong to some transceiver, ours or not.
Result<std::string> GstPeerConnection::with_track_ids_locked(const std::string& sdp) const {
  std::vector<TrackIdsAt> ids;
  {
    std::lock_guard lock(e_->mutex);
    for (auto& s : e_->senders) {
      // G_MAXUINT stands for "no m-line yet" and is passed on as nullopt, while a sender on
      // section 2 is passed on with 2.
      guint mline = G_MAXUINT;
      g_object_get(s->transceiver(), "mlineindex", &mline, nullptr);
      ids.push_back({s->stream_id(), s->track_id(),
                     mline == G_MAXUINT ? std::nullopt : std::optional<std::size_t>(mline)});
    }
  }
  auto taken = std::make_shared<std::set<std::size_t>>();
  ORU_TRY(e_->bounded("answer to a look at its transceivers", [e = e_, taken] {
    if (auto a = e->transceivers()) {
      for (guint k = 0; k < a->len; ++k) {
        guint m = G_MAXUINT;
        g_object_get(g_array_index(a.get(), GstWebRTCRTPTransceiver*, k), "mlineindex", &m,
                     nullptr);
        if (m != G_MAXUINT) taken->insert(m);
      }
    }
  }));
  return webrtc::with_track_ids(sdp, std::move(ids), *taken);
}

std::vector<TransceiverInfo> GstPeerConnection::transceivers() const {
  std::vector<TransceiverInfo> out;
  auto a = e_->transceivers();
  if (!a) return out;
  for (guint i = 0; i < a->len; ++i) {
    auto* t = g_array_index(a.get(), GstWebRTCRTPTransceiver*, i);
    gchar* raw_mid = nullptr;
    GstWebRTCRTPTransceiverDirection d, cd;
    g_object_get(t, "mid", &raw_mid, "direction", &d, "current-direction", &cd, nullptr);
    // Frees the string g_object_get allocated; a transceiver without a mid yet has null here and
    // is listed with an empty one.
    gst::Text mid(raw_mid);
    out.push_back({mid ? mid.get() : "", direction_text(d), direction_text(cd)});
  }
  return out;
}

// Gives nullopt as long as webrtcbin has no local description; otherwise the text is made from a
// copy, which the wrapper frees.
std::optional<std::string> GstPeerConnection::local_description() const {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(e_->webrtc.get(), "local-description", &raw, nullptr);
  gst::Description d(raw);
  if (!d) return std::nullopt;
  return gst::sdp_text(d->sdp);
}

} // namespace webrtc
