#pragma once
// The PeerConnection over GStreamer's webrtcbin. It fills webrtcbin's gaps: a synthesized
// "closed", track removal (stop feeding, direction change, renegotiation), a liveness check
// (liveness.hpp; webrtcbin never reports a vanished peer), msid lines in the SDP (sdp.hpp), and
// waits for webrtcbin that end within a bound (Config::wait_bound), and its promises' at once
// on close(). Its parts: the engine (gst_engine.hpp and its files), send_track, receive_track,
// liveness, enum_texts, gst_handles.
//
// Threads: GStreamer calls the handlers on its own threads (pc thread, streaming threads); they
// must only hand work on and never block on the signalling worker. The blocking signalling
// calls (create_offer ... add_ice_candidate, sleep_until_unless_closed) are for the connection's
// signalling worker only; close() and abandon() end them from any other thread. close() may
// run on any thread but the worker's, and runs the state handler ("closed") inline; its stop of
// the pipeline waits at most Config::wait_bound, past which the pipeline is given up. Every call
// that takes webrtcbin's own lock is bounded the same way. State reports are serialised: one at
// a time, and none after "closed".
#include "runtime/runtime.hpp"
#include "webrtc/api.hpp"
#include "webrtc/ice_servers.hpp"
#include "webrtc/options.hpp"
#include "webrtc/signaling.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace webrtc {

struct ConnectionHandlers {
  // A local candidate line; nullopt when gathering is complete.
  std::function<void(std::optional<std::string>)> on_ice_candidate;
  std::function<void()> on_negotiation_needed;
  std::function<void(ConnectionState)> on_connection_state;
  std::function<void(const std::string&)> on_ice_connection_state;
  std::function<void(const std::string&)> on_signaling_state; // W3C names ("have-local-offer")
  // Called on the streaming thread with the track already linked to its appsink; false: the
  // track is not played and its pad goes to a fakesink instead.
  std::function<bool(std::shared_ptr<RemoteTrack>, const std::string& description)> on_track;
};

// What the ICE transport delivered, by kind (the first packet of a compound RTCP packet).
struct IncomingStats {
  std::uint64_t rtp = 0, rtcp_sr = 0, rtcp_rr = 0, rtcp_transport_cc = 0, rtcp_other_fb = 0,
                rtcp_other = 0, dtls = 0, other = 0;
  std::chrono::nanoseconds max_gap{0};      // between any two datagrams, once connected
  std::chrono::nanoseconds max_rtcp_gap{0}; // between two RTCP packets
  std::uint64_t total() const {
    return rtp + rtcp_sr + rtcp_rr + rtcp_transport_cc + rtcp_other_fb + rtcp_other + dtls + other;
  }
};

struct TransceiverInfo {
  std::string mid;
  std::string direction;
  std::string current_direction;
};

class GstPeerConnection final : public PeerConnection {
public:
  struct Config {
    std::vector<IceServer> servers;
    LivenessOptions liveness;
    std::shared_ptr<runtime::Runtime> runtime;
    // The longest wait for webrtcbin: a promise, the pipeline's start or stop, a new track's pad
    // and events, a look at its state. Past it the call fails, and the connection reports
    // "failed" for its owner to close it (a stop that runs out gives the pipeline up).
    std::chrono::milliseconds wait_bound{10000};
  };
  // Error texts: "Failed to create WebRTCConnection: ..." when webrtcbin is refused.
  static Result<std::shared_ptr<GstPeerConnection>> create(Config config);
  ~GstPeerConnection() override;

  void set_handlers(ConnectionHandlers handlers); // once, before start()
  Status start();

  ConnectionState connection_state() const override;
  Result<std::shared_ptr<TrackSender>> add_opus_track(const std::string& device_name) override;
  Status remove_track(const std::shared_ptr<TrackSender>& sender) override;
  Status close() override;
  std::size_t removed_tracks() const override;
  std::size_t sending_tracks() const override;

  // Blocking; the signalling worker only.
  std::string signaling_state() const;
  // Each send track's ids are in its media section (a=msid and the ssrc msid line), a track
  // being added meanwhile included.
  Result<SessionDescription> create_offer();
  Result<SessionDescription> create_answer();
  Status set_local_description(const SessionDescription& d);
  Status set_remote_description(const SessionDescription& d);
  Status add_ice_candidate(const std::string& candidate);
  // Stops the send tracks of the streams `stream_ids` (an answer rejected their sections): they
  // take no more audio and their transceivers go inactive, with no negotiation. The stream ids
  // of those that were sending.
  std::vector<std::string> stop_rejected_tracks(const std::set<std::string>& stream_ids);
  // The negotiation webrtcbin asked for was not offered (it would ask for nothing new): its
  // wish stays raised and it asks no more, so the next track raises it in its place.
  void offer_withheld();

  // Waits until `deadline` on the run time's clock; returns early (false) when the connection
  // closes. A deadline already passed returns at once.
  bool sleep_until_unless_closed(runtime::TimePoint deadline);

  std::vector<TransceiverInfo> transceivers() const;
  std::optional<std::string> local_description() const;
  IncomingStats incoming_stats() const;
  // The RTP packets handed to the ICE transport so far.
  std::uint64_t sent_rtp() const;

  // The run-time clock's time of the last liveness check that ran: a test that advances a
  // manual clock waits for it to catch up before it looks.
  runtime::TimePoint liveness_checked_at() const;

  // Ends every wait (signalling calls, sleep_until_unless_closed, track reads, bounded calls) and
  // stops the send tracks, without a report: for the owner that is about to end the connection's
  // worker, or about to close it once a start midway with it lets go (a close() after it still
  // reports "closed" and stops the pipeline). Any thread; takes none of the owner's locks.
  void abandon();

  struct Engine;

private:
  Result<std::string> with_track_ids_locked(const std::string& sdp) const; // under track_set_mutex
  // An offer or answer, made with no track being added, its sections named with their tracks.
  Result<SessionDescription> named_description(const char* signal, const char* type);
  explicit GstPeerConnection(std::shared_ptr<Engine> e) : e_(std::move(e)) {}
  std::shared_ptr<Engine> e_;
};

// Makes GStreamer ready once per process; its own debug output is kept off our log.
void ensure_gstreamer();

// Makes the DTLS certificate that every connection of the process presents (GStreamer makes it
// on the first connection's offer otherwise, which then waits 0.5-1.2 s for an RSA key). Blocks
// while it is made; once per process, later calls return at once.
void prepare_dtls_certificate();

// The elements a connection needs that this machine's GStreamer lacks, each group with the
// Debian package that brings it: "GStreamer elements missing: nicesrc, nicesink (install
// gstreamer1.0-nice)"; empty when none is missing. Read once per process (GStreamer reads its
// plug-ins at its start); readying GStreamer first.
const std::string& missing_gstreamer_elements();

} // namespace webrtc
