#include "webrtc/gst_connection.hpp"

#define GST_USE_UNSTABLE_API
#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "webrtc/track_ids.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

namespace webrtc {

namespace {

constexpr const char* kTarget = "oru-webrtc";
constexpr const char* kOpusRtpCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
    "encoding-params=(string)2,minptime=(string)10,useinbandfec=(string)1";

std::mt19937& rng() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen;
}

std::string random_letters(std::size_t n) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uniform_int_distribution<int> d(0, 51);
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += letters[d(rng())];
  return s;
}

std::string connection_state_text(GstWebRTCPeerConnectionState s) {
  switch (s) {
  case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
    return "new";
  case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
    return "connecting";
  case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
    return "connected";
  case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
    return "disconnected";
  case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
    return "failed";
  case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
    return "closed";
  }
  return "Unspecified";
}

std::string ice_state_text(GstWebRTCICEConnectionState s) {
  switch (s) {
  case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
    return "new";
  case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
    return "checking";
  case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
    return "connected";
  case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
    return "completed";
  case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
    return "failed";
  case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
    return "disconnected";
  case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
    return "closed";
  }
  return "Unspecified";
}

std::string signaling_state_text(GstWebRTCSignalingState s) {
  switch (s) {
  case GST_WEBRTC_SIGNALING_STATE_STABLE:
    return "stable";
  case GST_WEBRTC_SIGNALING_STATE_CLOSED:
    return "closed";
  case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
    return "have-local-offer";
  case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
    return "have-remote-offer";
  case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
    return "have-local-pranswer";
  case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
    return "have-remote-pranswer";
  }
  return "Unspecified";
}

std::string direction_text(GstWebRTCRTPTransceiverDirection d) {
  switch (d) {
  case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE:
    return "none";
  case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE:
    return "inactive";
  case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY:
    return "sendonly";
  case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY:
    return "recvonly";
  case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV:
    return "sendrecv";
  }
  return "none";
}

std::optional<GstWebRTCSDPType> sdp_type(const std::string& t) {
  if (t == "offer") return GST_WEBRTC_SDP_TYPE_OFFER;
  if (t == "pranswer") return GST_WEBRTC_SDP_TYPE_PRANSWER;
  if (t == "answer") return GST_WEBRTC_SDP_TYPE_ANSWER;
  if (t == "rollback") return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  return std::nullopt;
}

std::int64_t now_ns(const runtime::Runtime& rt) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(rt.clock().now().time_since_epoch())
      .count();
}

// Payload of one RTP packet, or nullopt when it is not one.
std::optional<std::vector<std::uint8_t>> rtp_payload(const std::uint8_t* p, std::size_t n) {
  if (n < 12 || (p[0] >> 6) != 2) return std::nullopt;
  std::size_t off = 12 + 4 * (p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (n < off + 4) return std::nullopt;
    off += 4 + 4 * ((p[off + 2] << 8) | p[off + 3]);
  }
  std::size_t end = n;
  if (p[0] & 0x20) {
    if (n == 0 || p[n - 1] > n) return std::nullopt;
    end -= p[n - 1];
  }
  if (off > end) return std::nullopt;
  return std::vector<std::uint8_t>(p + off, p + end);
}

} // namespace

void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // TURN URIs (with their passwords) appear in webrtcbin's debug output.
    const char* keep = std::getenv("ORU_GST_DEBUG_STDERR");
    if (!keep || std::string(keep) != "1") gst_debug_remove_log_function(gst_debug_log_default);
  });
}

class SenderImpl;
class RemoteTrackImpl;

struct GstPeerConnection::Engine : std::enable_shared_from_this<Engine> {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  ConnectionHandlers handlers;
  std::shared_ptr<runtime::Runtime> rt;
  LivenessOptions liveness;
  std::vector<gulong> signal_ids;
  std::vector<gulong> pipeline_signal_ids;

  mutable std::mutex mutex; // leaf
  bool closed = false;
  bool shut_down = false;
  GstPromise* inflight = nullptr;
  std::vector<std::shared_ptr<SenderImpl>> senders;
  std::vector<std::weak_ptr<RemoteTrackImpl>> tracks;

  // Reports go out one at a time; the text is readable without waiting for them.
  std::mutex report_mutex;
  bool reported_closed = false;
  mutable std::mutex state_mutex; // leaf
  std::string state_text = "new";
  std::atomic<int> base_state{GST_WEBRTC_PEER_CONNECTION_STATE_NEW};
  std::atomic<bool> liveness_armed{false};

  mutable std::mutex stats_mutex; // leaf
  IncomingStats stats;
  std::int64_t last_rx = 0, last_rtcp = 0;
  std::atomic<std::int64_t> last_rx_atomic{0};

  ~Engine() {
    if (webrtc) gst_object_unref(webrtc);
    if (pipeline) gst_object_unref(pipeline);
  }

  bool is_closed() const {
    std::lock_guard lock(mutex);
    return closed;
  }

  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    void wake() {
      {
        std::lock_guard lock(m);
        woken = true;
      }
      cv.notify_all();
    }
  };
  std::vector<std::shared_ptr<Waiter>> waiters; // under `mutex`
  bool playing = false;
  std::atomic<bool> negotiation_deferred{false};
  void ensure_playing() {
    {
      std::lock_guard lock(mutex);
      if (playing || closed) return;
      playing = true;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }

  void set_state_text(const std::string& s) {
    std::lock_guard lock(state_mutex);
    state_text = s;
  }

  void report(const std::string& s) {
    std::lock_guard lock(report_mutex);
    if (reported_closed) return;
    {
      std::lock_guard st(state_mutex);
      if (state_text == s) return;
      state_text = s;
    }
    if (s == "closed") reported_closed = true;
    if (handlers.on_connection_state) handlers.on_connection_state(s);
  }

  // Incoming datagrams, on the ICE transport's streaming thread.
  void note_incoming(const std::uint8_t* p, std::size_t n) {
    auto now = now_ns(*rt);
    last_rx_atomic.store(now);
    std::lock_guard lock(stats_mutex);
    bool connected = base_state.load() == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    if (connected && last_rx)
      stats.max_gap = std::max(stats.max_gap, std::chrono::nanoseconds(now - last_rx));
    last_rx = now;
    if (n < 2) {
      ++stats.other;
      return;
    }
    if (p[0] >= 20 && p[0] <= 63) {
      ++stats.dtls;
    } else if (p[0] >= 128 && p[0] <= 191) {
      if (p[1] >= 192 && p[1] <= 223) {
        if (last_rtcp)
          stats.max_rtcp_gap =
              std::max(stats.max_rtcp_gap, std::chrono::nanoseconds(now - last_rtcp));
        last_rtcp = now;
        switch (p[1]) {
        case 200:
          ++stats.rtcp_sr;
          break;
        case 201:
          ++stats.rtcp_rr;
          break;
        case 205:
          if ((p[0] & 0x1f) == 15)
            ++stats.rtcp_transport_cc;
          else
            ++stats.rtcp_other_fb;
          break;
        case 206:
          ++stats.rtcp_other_fb;
          break;
        default:
          ++stats.rtcp_other;
          break;
        }
      } else {
        ++stats.rtp;
      }
    } else {
      ++stats.other;
    }
  }

  void arm_liveness() {
    std::weak_ptr<Engine> w = weak_from_this();
    rt->after(liveness.check_interval, [w] {
      if (auto e = w.lock()) e->liveness_tick();
    });
  }

  void liveness_tick() {
    if (is_closed()) return;
    if (base_state.load() == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
      auto silence = std::chrono::nanoseconds(now_ns(*rt) - last_rx_atomic.load());
      if (silence >= liveness.failed_after) {
        ORU_WARN(kTarget, "nothing received from the peer for {} ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(silence).count());
        report("failed");
        return; // the close follows; nothing to watch any more
      }
      report(silence >= liveness.disconnected_after ? "disconnected" : "connected");
    }
    arm_liveness();
  }

  // Senders go live when the connection is up and an answer was applied: on either event.
  void refresh_live_senders();

  void on_base_state(GstWebRTCPeerConnectionState s) {
    if (is_closed()) return;
    base_state.store(s);
    if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
      last_rx_atomic.store(now_ns(*rt)); // the grace period starts now
      if (!liveness_armed.exchange(true)) arm_liveness();
      refresh_live_senders();
    }
    report(connection_state_text(s));
  }

  bool begin_inflight(GstPromise* p) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    inflight = p;
    return true;
  }
  void end_inflight() {
    std::lock_guard lock(mutex);
    inflight = nullptr;
  }

  // Emits a promise-taking action and waits for its reply. The reply structure, or an error.
  Result<GstStructure*> await(const std::function<void(GstPromise*)>& emit) {
    GstPromise* p = gst_promise_new();
    if (!begin_inflight(p)) {
      gst_promise_expire(p);
      gst_promise_unref(p);
      return core::err("connection closed");
    }
    emit(p);
    GstPromiseResult r = gst_promise_wait(p);
    end_inflight();
    if (r != GST_PROMISE_RESULT_REPLIED) {
      gst_promise_unref(p);
      return core::err(is_closed() ? "connection closed" : "no answer from webrtcbin");
    }
    const GstStructure* reply = gst_promise_get_reply(p);
    GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
    gst_promise_unref(p);
    if (copy && gst_structure_has_field(copy, "error")) {
      GError* error = nullptr;
      gst_structure_get(copy, "error", G_TYPE_ERROR, &error, nullptr);
      std::string text = error && error->message ? error->message : "unknown error";
      if (error) g_error_free(error);
      gst_structure_free(copy);
      return core::err(text);
    }
    return copy; // null: success without a value (set-*-description)
  }

  Result<SessionDescription> make_description(const char* signal, const char* field) {
    auto reply = await([&](GstPromise* p) { g_signal_emit_by_name(webrtc, signal, nullptr, p); });
    if (!reply) return core::err(reply.error());
    if (!reply.value()) return core::err("empty answer from webrtcbin");
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(reply.value(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    gst_structure_free(reply.value());
    if (!desc) return core::err(fmt::format("webrtcbin gave no {}", field));
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    SessionDescription d{field, text ? text : ""};
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return d;
  }

  Status apply_description(const char* signal, const SessionDescription& d) {
    auto type = sdp_type(d.type);
    if (!type) return core::err("unknown description type " + d.type);
    if (d.sdp.find("v=0") != 0)
      return core::err("SdpParse: the description does not begin with v=0");
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg)
      return core::err("SdpParse: the description does not parse");
    if (gst_sdp_message_medias_len(msg) == 0 && *type != GST_WEBRTC_SDP_TYPE_ROLLBACK) {
      gst_sdp_message_free(msg);
      return core::err("SdpParse: the description has no media section");
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(*type, msg);
    auto reply = await([&](GstPromise* p) { g_signal_emit_by_name(webrtc, signal, desc, p); });
    gst_webrtc_session_description_free(desc);
    if (!reply) return core::err(reply.error());
    if (reply.value()) gst_structure_free(reply.value());
    return {};
  }

  GArray* transceivers() const {
    GArray* a = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &a);
    return a;
  }
};

// One send track: appsrc ! rtpopuspay ! webrtcbin's sink pad, on the pad's own transceiver.
class SenderImpl final : public TrackSender {
public:
  SenderImpl(const void* owner, GstElement* appsrc, GstWebRTCRTPTransceiver* trans,
             std::string track_id, std::string stream_id)
      : owner_(owner), appsrc_(appsrc), trans_(trans), track_id_(std::move(track_id)),
        stream_id_(std::move(stream_id)), id_(random_letters(32)) {}
  ~SenderImpl() override {
    gst_object_unref(appsrc_);
    gst_object_unref(trans_);
  }

  Status write_sample(std::span<const std::uint8_t> packet,
                      std::chrono::microseconds duration) override {
    if (stopped_.load()) return core::err("connection closed");
    // Until the peer can play it, audio would only queue up and reach it late in a burst.
    if (!live_.load()) return {};
    std::lock_guard lock(mutex_);
    GstBuffer* buf = gst_buffer_new_memdup(packet.data(), packet.size());
    if (!GST_CLOCK_TIME_IS_VALID(pts_)) {
      pts_ = gst_element_get_current_running_time(appsrc_);
      if (!GST_CLOCK_TIME_IS_VALID(pts_)) pts_ = 0;
    }
    auto dur = static_cast<GstClockTime>(duration.count()) * GST_USECOND;
    GST_BUFFER_PTS(buf) = pts_;
    GST_BUFFER_DURATION(buf) = dur;
    pts_ += dur;
    if (gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf) != GST_FLOW_OK)
      return core::err("connection closed");
    return {};
  }
  const std::string& track_id() const override { return track_id_; }
  const std::string& stream_id() const override { return stream_id_; }

  std::string debug() const { return fmt::format("RTCRtpSender {{ id: \"{}\" }}", id_); }
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }
  // Live once the connection is up and an applied answer has this track sending.
  void refresh_live() {
    if (live_.load() || stopped_.load()) return;
    GstWebRTCRTPTransceiverDirection d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
    g_object_get(trans_, "current-direction", &d, nullptr);
    if (d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV ||
        d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY)
      live_.store(true);
  }
  bool live() const { return live_.load(); }
  const void* owner() const { return owner_; }
  GstWebRTCRTPTransceiver* transceiver() const { return trans_; }

private:
  const void* owner_;
  GstElement* appsrc_;
  GstWebRTCRTPTransceiver* trans_;
  std::string track_id_, stream_id_, id_;
  std::atomic<bool> stopped_{false}, live_{false};
  std::mutex mutex_;
  GstClockTime pts_ = GST_CLOCK_TIME_NONE;
};

void GstPeerConnection::Engine::refresh_live_senders() {
  if (base_state.load() != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
  std::vector<std::shared_ptr<SenderImpl>> all;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    all = senders;
  }
  for (auto& sender : all)
    sender->refresh_live();
}

class RemoteTrackImpl final : public RemoteTrack {
public:
  RemoteTrackImpl(GstElement* sink, std::string mime, std::uint32_t rate, std::uint16_t channels)
      : sink_(GST_ELEMENT(gst_object_ref(sink))), mime_(std::move(mime)), rate_(rate),
        channels_(channels) {}
  ~RemoteTrackImpl() override { gst_object_unref(sink_); }
  std::string mime_type() const override { return mime_; }
  std::uint32_t clock_rate() const override { return rate_; }
  std::uint16_t channels() const override { return channels_; }

  Result<std::optional<std::vector<std::uint8_t>>>
  read_payload(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (ended_.load()) return core::err("track ended");
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          deadline - std::chrono::steady_clock::now());
      // Short slices, so that end() is noticed while a read waits.
      auto slice = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100));
      if (slice.count() < 0) slice = std::chrono::nanoseconds(0);
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_),
                                                  static_cast<GstClockTime>(slice.count()));
      if (s) {
        GstBuffer* b = gst_sample_get_buffer(s);
        GstMapInfo map;
        std::optional<std::vector<std::uint8_t>> payload;
        if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
          payload = rtp_payload(map.data, map.size);
          gst_buffer_unmap(b, &map);
        }
        gst_sample_unref(s);
        if (payload) return std::optional<std::vector<std::uint8_t>>(std::move(*payload));
        continue;
      }
      if (gst_app_sink_is_eos(GST_APP_SINK(sink_))) return core::err("track ended");
      if (std::chrono::steady_clock::now() >= deadline)
        return std::optional<std::vector<std::uint8_t>>{};
    }
  }
  void end() { ended_.store(true); }

private:
  GstElement* sink_;
  std::string mime_;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::atomic<bool> ended_{false};
};

namespace {

using Engine = GstPeerConnection::Engine;

void on_negotiation_needed(GstElement*, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  if (e->is_closed()) return;
  GArray* a = e->transceivers();
  bool any = a && a->len > 0;
  if (a) g_array_unref(a);
  if (!any) {
    // webrtcbin raises it once, before any track, and not again for the first track: the
    // first add_opus_track raises it in its place.
    e->negotiation_deferred.store(true);
    return;
  }
  if (e->handlers.on_negotiation_needed) e->handlers.on_negotiation_needed();
}

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  if (e->is_closed() || !candidate) return;
  if (e->handlers.on_ice_candidate) e->handlers.on_ice_candidate(std::string(candidate));
}

void on_gathering_state(GObject* obj, GParamSpec*, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  GstWebRTCICEGatheringState s;
  g_object_get(obj, "ice-gathering-state", &s, nullptr);
  if (e->is_closed() || s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  if (e->handlers.on_ice_candidate) e->handlers.on_ice_candidate(std::nullopt);
}

void on_connection_state(GObject* obj, GParamSpec*, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  GstWebRTCPeerConnectionState s;
  g_object_get(obj, "connection-state", &s, nullptr);
  e->on_base_state(s);
}

void on_ice_state(GObject* obj, GParamSpec*, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  GstWebRTCICEConnectionState s;
  g_object_get(obj, "ice-connection-state", &s, nullptr);
  if (e->is_closed()) return;
  if (e->handlers.on_ice_connection_state) e->handlers.on_ice_connection_state(ice_state_text(s));
}

void on_signaling_state(GObject* obj, GParamSpec*, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  GstWebRTCSignalingState s;
  g_object_get(obj, "signaling-state", &s, nullptr);
  if (e->is_closed()) return;
  if (e->handlers.on_signaling_state) e->handlers.on_signaling_state(signaling_state_text(s));
}

GstPadProbeReturn on_incoming(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  auto note = [e](GstBuffer* b) {
    GstMapInfo map;
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      e->note_incoming(map.data, map.size);
      gst_buffer_unmap(b, &map);
    }
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    note(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
      note(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* f = gst_element_get_factory(element);
  if (!f || std::string(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) != "nicesrc") return;
  if (GstPad* src = gst_element_get_static_pad(element, "src")) {
    gst_pad_add_probe(
        src,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        on_incoming, data, nullptr);
    gst_object_unref(src);
  }
}

void link_fakesink(Engine* e, GstPad* pad) {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(e->pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  if (e->is_closed()) {
    link_fakesink(e, pad);
    return;
  }
  std::string encoding = "unknown";
  gint rate = 0, pt = 0;
  guint ssrc = 0;
  std::uint16_t channels = 1;
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (const gchar* enc = gst_structure_get_string(s, "encoding-name")) {
      encoding = enc;
      for (auto& c : encoding)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    gst_structure_get_int(s, "clock-rate", &rate);
    gst_structure_get_int(s, "payload", &pt);
    gst_structure_get_uint(s, "ssrc", &ssrc);
    if (const gchar* ch = gst_structure_get_string(s, "encoding-params"))
      channels = static_cast<std::uint16_t>(std::atoi(ch));
    gst_caps_unref(caps);
  }
  std::string mime = "audio/" + encoding;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 64u, "drop", TRUE,
               "emit-signals", FALSE, "enable-last-sample", FALSE, nullptr);
  gst_bin_add(GST_BIN(e->pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  auto track =
      std::make_shared<RemoteTrackImpl>(sink, mime, static_cast<std::uint32_t>(rate), channels);
  {
    std::lock_guard lock(e->mutex);
    e->tracks.push_back(track);
  }
  gchar* name = gst_pad_get_name(pad);
  std::string description = fmt::format("TrackRemote {{ id: \"{}\", payload_type: {}, kind: audio, "
                                        "ssrc: {}, codec: \"{}\" }} with codec: "
                                        "RTCRtpCodecParameters {{ mime_type: \"{}\", clock_rate: "
                                        "{}, channels: {}, payload_type: {} }}",
                                        name, pt, ssrc, mime, mime, rate, channels, pt);
  g_free(name);
  bool keep = e->handlers.on_track && e->handlers.on_track(track, description);
  if (!keep) {
    track->end();
    gst_pad_unlink(pad, sinkpad);
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(e->pipeline), sink);
    link_fakesink(e, pad);
  }
  gst_object_unref(sinkpad);
}

GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
    GError* err = nullptr;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
      gst_message_parse_error(msg, &err, nullptr);
    else
      gst_message_parse_warning(msg, &err, nullptr);
    ORU_DEBUG(kTarget, "GStreamer {} from {}: {}",
              GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR ? "error" : "warning",
              GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), err && err->message ? err->message : "");
    if (err) g_error_free(err);
  }
  return GST_BUS_DROP;
}

// SDP text as lines (without their CRLF).
std::vector<std::string> sdp_lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

} // namespace

Result<std::shared_ptr<GstPeerConnection>> GstPeerConnection::create(Config config) {
  ensure_gstreamer();
  auto e = std::make_shared<Engine>();
  e->rt = std::move(config.runtime);
  e->liveness = config.liveness;
  e->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!e->webrtc) return core::err("Failed to create WebRTCConnection: webrtcbin not available");
  gst_object_ref_sink(e->webrtc);
  e->pipeline = gst_pipeline_new(nullptr);
  gst_object_ref_sink(e->pipeline);
  gst_bin_add(GST_BIN(e->pipeline), e->webrtc);
  g_object_set(e->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  auto ice = gst_ice_config(config.servers);
  if (ice.stun_server) g_object_set(e->webrtc, "stun-server", ice.stun_server->c_str(), nullptr);
  for (const auto& turn : ice.turn_servers) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(e->webrtc, "add-turn-server", turn.c_str(), &ok);
    if (!ok) ORU_WARN(kTarget, "webrtcbin refused a TURN server (its address is not logged)");
  }
  if (ice.ignored)
    ORU_DEBUG(kTarget, "{} ICE server URLs not used (one STUN server is taken)", ice.ignored);
  GObject* ice_agent = nullptr;
  g_object_get(e->webrtc, "ice-agent", &ice_agent, nullptr);
  if (ice_agent) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice_agent), "agent")) {
      GObject* agent = nullptr;
      g_object_get(ice_agent, "agent", &agent, nullptr);
      if (agent) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
          g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
      }
    }
    g_object_unref(ice_agent);
  }
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(e->pipeline));
  gst_bus_set_sync_handler(bus, on_bus, nullptr, nullptr);
  gst_object_unref(bus);
  return std::shared_ptr<GstPeerConnection>(new GstPeerConnection(std::move(e)));
}

void GstPeerConnection::set_handlers(ConnectionHandlers handlers) {
  e_->handlers = std::move(handlers);
  Engine* e = e_.get();
  auto& ids = e->signal_ids;
  ids.push_back(
      g_signal_connect(e->webrtc, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), e));
  ids.push_back(g_signal_connect(e->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), e));
  ids.push_back(g_signal_connect(e->webrtc, "notify::ice-gathering-state",
                                 G_CALLBACK(on_gathering_state), e));
  ids.push_back(
      g_signal_connect(e->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), e));
  ids.push_back(
      g_signal_connect(e->webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_state), e));
  ids.push_back(
      g_signal_connect(e->webrtc, "notify::signaling-state", G_CALLBACK(on_signaling_state), e));
  ids.push_back(g_signal_connect(e->webrtc, "pad-added", G_CALLBACK(on_pad_added), e));
  e->pipeline_signal_ids.push_back(
      g_signal_connect(e->pipeline, "deep-element-added", G_CALLBACK(on_deep_element_added), e));
}

Status GstPeerConnection::start() {
  // PLAYING waits for the first track or remote offer: a negotiation-needed without any
  // transceiver would be the only one webrtcbin raises.
  if (gst_element_set_state(e_->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return core::err("Failed to create WebRTCConnection: webrtcbin does not start");
  return {};
}

GstPeerConnection::~GstPeerConnection() {
  {
    std::lock_guard lock(e_->mutex);
    e_->closed = true;
    if (e_->inflight) gst_promise_interrupt(e_->inflight);
    for (auto& s : e_->senders)
      s->stop();
    for (auto& w : e_->tracks)
      if (auto t = w.lock()) t->end();
  }
  gst_element_set_state(e_->pipeline, GST_STATE_NULL);
  for (auto id : e_->signal_ids)
    g_signal_handler_disconnect(e_->webrtc, id);
  for (auto id : e_->pipeline_signal_ids)
    g_signal_handler_disconnect(e_->pipeline, id);
  e_->signal_ids.clear();
  e_->pipeline_signal_ids.clear();
  attachment_.reset(); // the worker, once nothing can reach the handlers any more
}

std::string GstPeerConnection::connection_state() const {
  std::lock_guard lock(e_->state_mutex);
  return e_->state_text;
}

Result<std::shared_ptr<TrackSender>>
GstPeerConnection::add_opus_track(const std::string& device_name) {
  std::uint32_t n = std::uniform_int_distribution<std::uint32_t>()(rng());
  auto track_id = track_id_for(device_name, n);
  auto stream_id = stream_id_for(n);
  if (e_->is_closed()) return core::err("connection closed");

  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
  if (!src || !pay) {
    if (src) gst_object_unref(src);
    if (pay) gst_object_unref(pay);
    return core::err("the Opus payloader is not available");
  }
  GstCaps* caps =
      gst_caps_from_string("audio/x-opus,channels=2,rate=48000,channel-mapping-family=0");
  g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
               "max-buffers", static_cast<guint64>(50), "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM,
               "block", FALSE, nullptr);
  gst_caps_unref(caps);
  g_object_set(pay, "pt", 111u, nullptr);
  gst_bin_add_many(GST_BIN(e_->pipeline), src, pay, nullptr);
  gst_element_link(src, pay);

  GstPad* sinkpad = gst_element_request_pad_simple(e_->webrtc, "sink_%u");
  if (!sinkpad) {
    gst_bin_remove_many(GST_BIN(e_->pipeline), src, pay, nullptr);
    return core::err("connection closed");
  }
  g_object_set(sinkpad, "msid", stream_id.c_str(), nullptr);
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sinkpad, "transceiver", &trans, nullptr);
  GstCaps* prefs = gst_caps_from_string(kOpusRtpCaps);
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
               "codec-preferences", prefs, nullptr);
  gst_caps_unref(prefs);
  GstPad* paysrc = gst_element_get_static_pad(pay, "src");
  gst_pad_link(paysrc, sinkpad);
  gst_object_unref(paysrc);
  gst_object_unref(sinkpad);
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(src);
  e_->ensure_playing();

  auto sender = std::make_shared<SenderImpl>(e_.get(), GST_ELEMENT(gst_object_ref(src)), trans,
                                             track_id, stream_id);
  bool closed_meanwhile;
  {
    std::lock_guard lock(e_->mutex);
    closed_meanwhile = e_->closed;
    e_->senders.push_back(sender);
  }
  if (closed_meanwhile) sender->stop();
  ORU_INFO(kTarget, "Added track, sender: {}", sender->debug());
  if (!closed_meanwhile && e_->negotiation_deferred.exchange(false) &&
      e_->handlers.on_negotiation_needed)
    e_->handlers.on_negotiation_needed();
  return std::shared_ptr<TrackSender>(sender);
}

Status GstPeerConnection::remove_track(const std::shared_ptr<TrackSender>& sender) {
  auto s = std::dynamic_pointer_cast<SenderImpl>(sender);
  if (e_->is_closed())
    return core::err("Failed to remove sender: InvalidStateError: connection closed");
  if (!s || s->owner() != e_.get())
    return core::err(
        "Failed to remove sender: InvalidAccessError: sender not created by this connection");
  if (s->stopped()) return {};
  s->stop();
  GstWebRTCRTPTransceiverDirection d;
  g_object_get(s->transceiver(), "direction", &d, nullptr);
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

bool GstPeerConnection::sleep_unless_closed(std::chrono::milliseconds d) {
  auto w = std::make_shared<Engine::Waiter>();
  {
    std::lock_guard lock(e_->mutex);
    if (e_->closed) return false;
    e_->waiters.push_back(w);
  }
  auto timer = e_->rt->after(d, [w] { w->wake(); });
  {
    std::unique_lock lock(w->m);
    w->cv.wait(lock, [&] { return w->woken; });
  }
  e_->rt->cancel(timer);
  std::lock_guard lock(e_->mutex);
  std::erase(e_->waiters, w);
  return !e_->closed;
}

Status GstPeerConnection::close() {
  GstPromise* inflight = nullptr;
  std::vector<std::shared_ptr<Engine::Waiter>> waiters;
  std::vector<std::shared_ptr<SenderImpl>> senders;
  std::vector<std::shared_ptr<RemoteTrackImpl>> tracks;
  {
    std::lock_guard lock(e_->mutex);
    if (e_->closed) return {};
    e_->closed = true;
    if (e_->inflight) inflight = gst_promise_ref(e_->inflight);
    senders = e_->senders;
    waiters = e_->waiters;
    for (auto& w : e_->tracks)
      if (auto t = w.lock()) tracks.push_back(t);
  }
  if (inflight) {
    gst_promise_interrupt(inflight);
    gst_promise_unref(inflight);
  }
  for (auto& w : waiters)
    w->wake();
  for (auto& s : senders)
    s->stop();
  for (auto& t : tracks)
    t->end();
  e_->report("closed"); // the clean-up runs inside
  gst_element_set_state(e_->pipeline, GST_STATE_NULL);
  return {};
}

std::string GstPeerConnection::signaling_state() const {
  if (e_->is_closed()) return "closed";
  GstWebRTCSignalingState s;
  g_object_get(e_->webrtc, "signaling-state", &s, nullptr);
  return signaling_state_text(s);
}

Result<SessionDescription> GstPeerConnection::create_offer() {
  return e_->make_description("create-offer", "offer");
}
Result<SessionDescription> GstPeerConnection::create_answer() {
  return e_->make_description("create-answer", "answer");
}
Status GstPeerConnection::set_local_description(const SessionDescription& d) {
  auto s = e_->apply_description("set-local-description", d);
  if (s && d.type == "answer") e_->refresh_live_senders();
  return s;
}
Status GstPeerConnection::set_remote_description(const SessionDescription& d) {
  e_->ensure_playing();
  auto s = e_->apply_description("set-remote-description", d);
  if (s && d.type == "answer") e_->refresh_live_senders();
  return s;
}

Status GstPeerConnection::add_ice_candidate(const std::string& candidate) {
  if (e_->is_closed()) return core::err("InvalidStateError: connection closed");
  if (candidate.empty()) return {}; // end of candidates: nothing to add
  // webrtcbin reports no outcome and drops what its agent cannot parse: the same check first.
  if (auto s = check_candidate_line(candidate); !s) return s;
  g_signal_emit_by_name(e_->webrtc, "add-ice-candidate", 0u, candidate.c_str());
  return {};
}

std::string GstPeerConnection::with_track_ids(const std::string& sdp) const {
  struct Ids {
    std::string stream, track;
    guint mline;
  };
  std::vector<Ids> ids;
  {
    std::lock_guard lock(e_->mutex);
    for (auto& s : e_->senders) {
      guint mline = G_MAXUINT;
      g_object_get(s->transceiver(), "mlineindex", &mline, nullptr);
      ids.push_back({s->stream_id(), s->track_id(), mline});
    }
  }
  // Before a description has been applied the new transceivers have no m-line yet: they take
  // the sections that no transceiver holds, in the order they were added.
  std::set<guint> taken;
  if (GArray* a = e_->transceivers()) {
    for (guint k = 0; k < a->len; ++k) {
      guint m = G_MAXUINT;
      g_object_get(g_array_index(a, GstWebRTCRTPTransceiver*, k), "mlineindex", &m, nullptr);
      if (m != G_MAXUINT) taken.insert(m);
    }
    g_array_unref(a);
  }
  auto lines = sdp_lines(sdp);
  {
    guint count = 0;
    for (auto& l : lines)
      if (l.rfind("m=", 0) == 0) ++count;
    guint next_free = 0;
    for (auto& id : ids) {
      if (id.mline != G_MAXUINT) continue;
      while (next_free < count && taken.count(next_free))
        ++next_free;
      if (next_free < count) id.mline = next_free++;
    }
  }
  std::vector<std::string> out;
  std::size_t i = 0;
  guint section = 0;
  while (i < lines.size()) {
    if (lines[i].rfind("m=", 0) != 0) {
      out.push_back(lines[i++]);
      continue;
    }
    std::size_t end = i + 1;
    while (end < lines.size() && lines[end].rfind("m=", 0) != 0)
      ++end;
    const Ids* mine = nullptr;
    for (auto& id : ids)
      if (id.mline == section) mine = &id;
    bool has_media_msid = false;
    for (std::size_t k = i; k < end; ++k) {
      if (lines[k].rfind("a=msid:", 0) == 0) has_media_msid = true;
      auto pos = lines[k].find(" msid:");
      if (lines[k].rfind("a=ssrc:", 0) != 0 || pos == std::string::npos) continue;
      // webrtcbin writes the stream id and the transceiver's name; the track id goes there.
      auto rest = lines[k].substr(pos + 6);
      auto stream = rest.substr(0, rest.find(' '));
      for (auto& id : ids)
        if (id.stream == stream) {
          mine = &id;
          lines[k] = lines[k].substr(0, pos) + " msid:" + id.stream + " " + id.track;
        }
    }
    for (std::size_t k = i; k < end; ++k) {
      out.push_back(lines[k]);
      if (mine && !has_media_msid && lines[k].rfind("a=mid:", 0) == 0) {
        out.push_back("a=msid:" + mine->stream + " " + mine->track);
        has_media_msid = true;
      }
    }
    i = end;
    ++section;
  }
  std::string text;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k + 1 == out.size() && out[k].empty()) break;
    text += out[k] + "\r\n";
  }
  return text;
}

bool GstPeerConnection::has_transceivers() const {
  GArray* a = e_->transceivers();
  bool any = a && a->len > 0;
  if (a) g_array_unref(a);
  return any;
}

std::vector<TransceiverInfo> GstPeerConnection::transceivers() const {
  std::vector<TransceiverInfo> out;
  GArray* a = e_->transceivers();
  if (!a) return out;
  for (guint i = 0; i < a->len; ++i) {
    auto* t = g_array_index(a, GstWebRTCRTPTransceiver*, i);
    gchar* mid = nullptr;
    GstWebRTCRTPTransceiverDirection d, cd;
    g_object_get(t, "mid", &mid, "direction", &d, "current-direction", &cd, nullptr);
    out.push_back({mid ? mid : "", direction_text(d), direction_text(cd)});
    g_free(mid);
  }
  g_array_unref(a);
  return out;
}

std::optional<std::string> GstPeerConnection::local_description() const {
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(e_->webrtc, "local-description", &d, nullptr);
  if (!d) return std::nullopt;
  gchar* text = gst_sdp_message_as_text(d->sdp);
  std::string s = text ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(d);
  return s;
}

IncomingStats GstPeerConnection::incoming_stats() const {
  std::lock_guard lock(e_->stats_mutex);
  return e_->stats;
}

void GstPeerConnection::set_attachment(std::shared_ptr<void> attachment) {
  attachment_ = std::move(attachment);
}

} // namespace webrtc
