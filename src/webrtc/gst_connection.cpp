#include "webrtc/gst_connection.hpp"

#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "webrtc/enum_texts.hpp"
#include "webrtc/gst_handles.hpp"
#include "webrtc/ice_candidate.hpp"
#include "webrtc/liveness.hpp"
#include "webrtc/receive_track.hpp"
#include "webrtc/rtp.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/send_track.hpp"
#include "webrtc/track_ids.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <random>
#include <set>

namespace webrtc {

namespace {

constexpr const char* kTarget = "oru-webrtc";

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

// Its locks' place in the program's lock order: see audio/stream_table.hpp.
struct GstPeerConnection::Engine : std::enable_shared_from_this<Engine> {
  gst::Object<GstElement> pipeline;
  gst::Object<GstElement> webrtc; // inside `pipeline`
  ConnectionHandlers handlers;
  std::shared_ptr<runtime::Runtime> rt;
  std::vector<gulong> signal_ids;
  std::vector<gulong> pipeline_signal_ids;

  mutable std::mutex mutex; // leaf
  bool closed = false;
  GstPromise* inflight = nullptr; // owned by the waiting await()
  std::vector<std::shared_ptr<SendTrack>> senders;
  std::vector<std::weak_ptr<ReceiveTrack>> tracks;

  // Reports go out one at a time; the state is readable without waiting for them.
  std::mutex report_mutex;
  bool reported_closed = false;
  mutable std::mutex state_mutex; // leaf
  ConnectionState state = ConnectionState::New;
  std::atomic<int> base_state{GST_WEBRTC_PEER_CONNECTION_STATE_NEW};

  Liveness liveness;
  std::atomic<bool> liveness_armed{false};
  std::atomic<runtime::Duration::rep> liveness_checked_at{0};

  mutable std::mutex stats_mutex; // leaf
  IncomingStats stats;
  runtime::TimePoint last_rx{}, last_rtcp{};

  explicit Engine(LivenessOptions options) : liveness(options) {}

  // GStreamer's threads call in until the destructor has disconnected the signals and seen
  // every call in flight return; after that none reaches the handlers. No lock is held across
  // a call: a handler may call back into the connection.
  std::mutex calls_mutex; // leaf
  std::condition_variable calls_done;
  int calls_in_flight = 0;
  bool detached = false;
  static thread_local const Engine* calling_engine;
  static thread_local int calling_depth;

  class Call {
  public:
    explicit Call(Engine* e) : e_(e) {
      std::lock_guard lock(e->calls_mutex);
      entered_ = !e->detached;
      if (!entered_) return;
      ++e->calls_in_flight;
      outer_engine_ = calling_engine;
      outer_depth_ = calling_depth;
      calling_depth = calling_engine == e ? calling_depth + 1 : 1;
      calling_engine = e;
    }
    ~Call() {
      if (!entered_) return;
      calling_engine = outer_engine_;
      calling_depth = outer_depth_;
      std::lock_guard lock(e_->calls_mutex);
      --e_->calls_in_flight;
      e_->calls_done.notify_all();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    explicit operator bool() const { return entered_; }

  private:
    Engine* e_;
    bool entered_ = false;
    const Engine* outer_engine_ = nullptr;
    int outer_depth_ = 0;
  };

  // Waits for the calls in flight, but for those of this thread (a handler that drops the last
  // reference to its connection ends it from inside the call).
  void detach() {
    int own = calling_engine == this ? calling_depth : 0;
    std::unique_lock lock(calls_mutex);
    detached = true;
    calls_done.wait(lock, [&] { return calls_in_flight <= own; });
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
  // Held while a track joins and while a description is made and named, so that no description
  // holds a transceiver whose track ids are not known yet. Before `mutex`; never taken on
  // webrtcbin's threads.
  std::mutex track_set_mutex;
  void ensure_playing() {
    {
      std::lock_guard lock(mutex);
      if (playing || closed) return;
      playing = true;
    }
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  }

  void report(ConnectionState s) {
    std::lock_guard lock(report_mutex);
    if (reported_closed) return;
    {
      std::lock_guard st(state_mutex);
      if (state == s) return;
      state = s;
    }
    if (s == ConnectionState::Closed) reported_closed = true;
    if (handlers.on_connection_state) handlers.on_connection_state(s);
  }

  // Incoming datagrams, on the ICE transport's streaming thread.
  void note_incoming(std::span<const std::uint8_t> datagram) {
    auto now = rt->clock().now();
    liveness.heard(now);
    auto kind = classify_datagram(datagram);
    std::lock_guard lock(stats_mutex);
    bool connected = base_state.load() == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    if (connected && last_rx != runtime::TimePoint{})
      stats.max_gap = std::max(stats.max_gap, now - last_rx);
    last_rx = now;
    if (is_rtcp(kind)) {
      if (last_rtcp != runtime::TimePoint{})
        stats.max_rtcp_gap = std::max(stats.max_rtcp_gap, now - last_rtcp);
      last_rtcp = now;
    }
    switch (kind) {
    case DatagramKind::Dtls:
      ++stats.dtls;
      break;
    case DatagramKind::Rtp:
      ++stats.rtp;
      break;
    case DatagramKind::RtcpSenderReport:
      ++stats.rtcp_sr;
      break;
    case DatagramKind::RtcpReceiverReport:
      ++stats.rtcp_rr;
      break;
    case DatagramKind::RtcpTransportCc:
      ++stats.rtcp_transport_cc;
      break;
    case DatagramKind::RtcpOtherFeedback:
      ++stats.rtcp_other_fb;
      break;
    case DatagramKind::RtcpOther:
      ++stats.rtcp_other;
      break;
    case DatagramKind::Stun:
    case DatagramKind::Other:
      ++stats.other;
      break;
    }
  }

  void arm_liveness() {
    std::weak_ptr<Engine> w = weak_from_this();
    rt->after(liveness.options().check_interval, [w] {
      if (auto e = w.lock()) e->liveness_tick();
    });
  }

  void liveness_tick() {
    auto now = rt->clock().now();
    if (is_closed()) return;
    if (base_state.load() == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
      auto verdict = liveness.judge(now);
      if (verdict == Liveness::Verdict::Failed) {
        ORU_WARN(
            kTarget, "nothing received from the peer for {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(liveness.silence(now)).count());
        report(ConnectionState::Failed);
        liveness_checked_at.store(now.time_since_epoch().count());
        return; // the close follows; nothing to watch any more
      }
      report(verdict == Liveness::Verdict::Disconnected ? ConnectionState::Disconnected
                                                        : ConnectionState::Connected);
    }
    arm_liveness();
    liveness_checked_at.store(now.time_since_epoch().count());
  }

  // Senders go live when the connection is up and an answer was applied: on either event.
  void refresh_live_senders() {
    if (base_state.load() != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
    std::vector<std::shared_ptr<SendTrack>> all;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      all = senders;
    }
    for (auto& sender : all)
      sender->refresh_live();
  }

  void on_base_state(GstWebRTCPeerConnectionState s) {
    if (is_closed()) return;
    base_state.store(s);
    if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
      liveness.restart(rt->clock().now()); // the grace period starts now
      if (!liveness_armed.exchange(true)) arm_liveness();
      refresh_live_senders();
    }
    report(connection_state_of(s));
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

  // Emits a promise-taking action and waits for its reply. The reply structure (null: success
  // without a value, as set-*-description gives), or an error.
  Result<gst::Structure> await(const std::function<void(GstPromise*)>& emit) {
    gst::Promise p(gst_promise_new());
    if (!begin_inflight(p.get())) {
      gst_promise_expire(p.get());
      return core::err("connection closed");
    }
    emit(p.get());
    GstPromiseResult r = gst_promise_wait(p.get());
    end_inflight();
    if (r != GST_PROMISE_RESULT_REPLIED)
      return core::err(is_closed() ? "connection closed" : "no answer from webrtcbin");
    const GstStructure* reply = gst_promise_get_reply(p.get());
    gst::Structure copy(reply ? gst_structure_copy(reply) : nullptr);
    if (copy && gst_structure_has_field(copy.get(), "error")) {
      GError* raw = nullptr;
      gst_structure_get(copy.get(), "error", G_TYPE_ERROR, &raw, nullptr);
      gst::Error error(raw);
      return core::err(error && error->message ? error->message : "unknown error");
    }
    return copy;
  }

  Result<SessionDescription> make_description(const char* signal, const char* field) {
    ORU_TRY_ASSIGN(auto reply, await([&](GstPromise* p) {
                     g_signal_emit_by_name(webrtc.get(), signal, nullptr, p);
                   }));
    if (!reply) return core::err("empty answer from webrtcbin");
    GstWebRTCSessionDescription* raw = nullptr;
    gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    gst::Description desc(raw);
    if (!desc) return core::err(fmt::format("webrtcbin gave no {}", field));
    return SessionDescription{field, gst::sdp_text(desc->sdp)};
  }

  Status apply_description(const char* signal, const SessionDescription& d) {
    auto type = sdp_type(d.type);
    if (!type) return core::err("unknown description type " + d.type);
    if (d.sdp.find("v=0") != 0)
      return core::err("SdpParse: the description does not begin with v=0");
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &raw) != GST_SDP_OK || !raw) {
      gst::SdpMessage discard(raw);
      return core::err("SdpParse: the description does not parse");
    }
    gst::SdpMessage msg(raw);
    if (gst_sdp_message_medias_len(msg.get()) == 0 && *type != GST_WEBRTC_SDP_TYPE_ROLLBACK)
      return core::err("SdpParse: the description has no media section");
    // The description takes the message.
    gst::Description desc(gst_webrtc_session_description_new(*type, msg.release()));
    ORU_TRY(
        await([&](GstPromise* p) { g_signal_emit_by_name(webrtc.get(), signal, desc.get(), p); }));
    return {};
  }

  gst::Array transceivers() const {
    GArray* a = nullptr;
    g_signal_emit_by_name(webrtc.get(), "get-transceivers", &a);
    return gst::Array(a);
  }
  bool has_transceivers() const {
    auto a = transceivers();
    return a && a->len > 0;
  }
};

thread_local const GstPeerConnection::Engine* GstPeerConnection::Engine::calling_engine = nullptr;
thread_local int GstPeerConnection::Engine::calling_depth = 0;

namespace {

using Engine = GstPeerConnection::Engine;

void on_negotiation_needed(GstElement*, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  Engine::Call call(e);
  if (!call || e->is_closed()) return;
  if (!e->has_transceivers()) {
    // webrtcbin raises it once, before any track, and not again for the first track: the
    // first add_opus_track raises it in its place. A track added between the look and the
    // mark would not see the mark: whichever of the two takes the mark back raises it.
    e->negotiation_deferred.store(true);
    if (!e->has_transceivers() || !e->negotiation_deferred.exchange(false)) return;
  }
  if (e->handlers.on_negotiation_needed) e->handlers.on_negotiation_needed();
}

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  Engine::Call call(e);
  if (!call || e->is_closed() || !candidate) return;
  if (e->handlers.on_ice_candidate) e->handlers.on_ice_candidate(std::string(candidate));
}

void on_gathering_state(GObject* obj, GParamSpec*, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  Engine::Call call(e);
  if (!call) return;
  GstWebRTCICEGatheringState s;
  g_object_get(obj, "ice-gathering-state", &s, nullptr);
  if (e->is_closed() || s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  if (e->handlers.on_ice_candidate) e->handlers.on_ice_candidate(std::nullopt);
}

void on_connection_state(GObject* obj, GParamSpec*, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  Engine::Call call(e);
  if (!call) return;
  GstWebRTCPeerConnectionState s;
  g_object_get(obj, "connection-state", &s, nullptr);
  e->on_base_state(s);
}

void on_ice_state(GObject* obj, GParamSpec*, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  Engine::Call call(e);
  if (!call) return;
  GstWebRTCICEConnectionState s;
  g_object_get(obj, "ice-connection-state", &s, nullptr);
  e->liveness.transport(s == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED ||
                            s == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED,
                        e->rt->clock().now());
  if (e->is_closed()) return;
  if (e->handlers.on_ice_connection_state) e->handlers.on_ice_connection_state(ice_state_text(s));
}

void on_signaling_state(GObject* obj, GParamSpec*, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  Engine::Call call(e);
  if (!call) return;
  GstWebRTCSignalingState s;
  g_object_get(obj, "signaling-state", &s, nullptr);
  if (e->is_closed()) return;
  if (e->handlers.on_signaling_state) e->handlers.on_signaling_state(signaling_state_text(s));
}

GstPadProbeReturn on_incoming(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  auto note = [e](GstBuffer* b) {
    gst::MappedBuffer map(b);
    if (!map.empty()) e->note_incoming({map.data(), map.size()});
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
  if (auto src = gst::adopt(gst_element_get_static_pad(element, "src")))
    gst_pad_add_probe(
        src.get(),
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        on_incoming, data, nullptr);
}

void link_fakesink(Engine* e, GstPad* pad) {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(e->pipeline.get()), sink); // the bin takes the floating reference
  gst_element_sync_state_with_parent(sink);
  auto sinkpad = gst::adopt(gst_element_get_static_pad(sink, "sink"));
  gst_pad_link(pad, sinkpad.get());
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  Engine::Call call(e);
  if (!call || e->is_closed()) {
    link_fakesink(e, pad);
    return;
  }
  std::string encoding = "unknown";
  gint rate = 0, pt = 0;
  guint ssrc = 0;
  std::uint16_t channels = 1;
  if (gst::Caps caps{gst_pad_get_current_caps(pad)}) {
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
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
  }
  std::string mime = "audio/" + encoding;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 64u, "drop", TRUE,
               "emit-signals", FALSE, "enable-last-sample", FALSE, nullptr);
  gst_bin_add(GST_BIN(e->pipeline.get()), sink);
  gst_element_sync_state_with_parent(sink);
  auto sinkpad = gst::adopt(gst_element_get_static_pad(sink, "sink"));
  gst_pad_link(pad, sinkpad.get());
  auto track = std::make_shared<ReceiveTrack>(gst::ref(sink), mime,
                                              static_cast<std::uint32_t>(rate), channels);
  {
    std::lock_guard lock(e->mutex);
    e->tracks.push_back(track);
  }
  gst::Text name(gst_pad_get_name(pad));
  std::string description = fmt::format("TrackRemote {{ id: \"{}\", payload_type: {}, kind: audio, "
                                        "ssrc: {}, codec: \"{}\" }} with codec: "
                                        "RTCRtpCodecParameters {{ mime_type: \"{}\", clock_rate: "
                                        "{}, channels: {}, payload_type: {} }}",
                                        name.get(), pt, ssrc, mime, mime, rate, channels, pt);
  bool keep = e->handlers.on_track && e->handlers.on_track(track, description);
  if (!keep) {
    track->end();
    gst_pad_unlink(pad, sinkpad.get());
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(e->pipeline.get()), sink);
    link_fakesink(e, pad);
  }
}

GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
    GError* raw = nullptr;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
      gst_message_parse_error(msg, &raw, nullptr);
    else
      gst_message_parse_warning(msg, &raw, nullptr);
    gst::Error err(raw);
    ORU_DEBUG(kTarget, "GStreamer {} from {}: {}",
              GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR ? "error" : "warning",
              GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), err && err->message ? err->message : "");
  }
  // A handler that drops a message owns it: each one holds its source element, so a message
  // left unreleased keeps that element, and with it the whole pipeline, alive for good.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

// A new element, ours until a bin takes it.
gst::Object<GstElement> make_element(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  return gst::adopt(e ? GST_ELEMENT(gst_object_ref_sink(e)) : nullptr);
}

std::uint32_t random_number() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>()(gen);
}

} // namespace

Result<std::shared_ptr<GstPeerConnection>> GstPeerConnection::create(Config config) {
  ensure_gstreamer();
  auto e = std::make_shared<Engine>(config.liveness);
  e->rt = std::move(config.runtime);
  e->webrtc = make_element("webrtcbin");
  if (!e->webrtc) return core::err("Failed to create WebRTCConnection: webrtcbin not available");
  GstElement* webrtc = e->webrtc.get();
  e->pipeline = gst::adopt(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  gst_bin_add(GST_BIN(e->pipeline.get()), e->webrtc.get());
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  auto ice = gst_ice_config(config.servers);
  if (ice.stun_server) g_object_set(webrtc, "stun-server", ice.stun_server->c_str(), nullptr);
  for (const auto& turn : ice.turn_servers) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &ok);
    if (!ok) ORU_WARN(kTarget, "webrtcbin refused a TURN server (its address is not logged)");
  }
  if (ice.ignored)
    ORU_DEBUG(kTarget, "{} ICE server URLs not used (one STUN server is taken)", ice.ignored);
  GObject* raw_ice = nullptr;
  g_object_get(webrtc, "ice-agent", &raw_ice, nullptr);
  if (gst::GObjectRef ice_agent{raw_ice};
      ice_agent && g_object_class_find_property(G_OBJECT_GET_CLASS(ice_agent.get()), "agent")) {
    GObject* raw_agent = nullptr;
    g_object_get(ice_agent.get(), "agent", &raw_agent, nullptr);
    gst::GObjectRef agent(raw_agent);
    auto has = [&](const char* name) {
      return agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), name);
    };
    if (has("upnp")) g_object_set(agent.get(), "upnp", FALSE, nullptr);
    // The agent checks its selected pair with requests the peer must answer, and fails it when
    // they go unanswered: liveness follows that state on an idle call too.
    if (has("keepalive-conncheck")) g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
  }
  auto bus = gst::adopt(gst_pipeline_get_bus(GST_PIPELINE(e->pipeline.get())));
  gst_bus_set_sync_handler(bus.get(), on_bus, nullptr, nullptr);
  return std::shared_ptr<GstPeerConnection>(new GstPeerConnection(std::move(e)));
}

void GstPeerConnection::set_handlers(ConnectionHandlers handlers) {
  e_->handlers = std::move(handlers);
  Engine* e = e_.get();
  GstElement* w = e->webrtc.get();
  auto& ids = e->signal_ids;
  ids.push_back(g_signal_connect(w, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), e));
  ids.push_back(g_signal_connect(w, "on-ice-candidate", G_CALLBACK(on_ice_candidate), e));
  ids.push_back(
      g_signal_connect(w, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), e));
  ids.push_back(
      g_signal_connect(w, "notify::connection-state", G_CALLBACK(on_connection_state), e));
  ids.push_back(g_signal_connect(w, "notify::ice-connection-state", G_CALLBACK(on_ice_state), e));
  ids.push_back(g_signal_connect(w, "notify::signaling-state", G_CALLBACK(on_signaling_state), e));
  ids.push_back(g_signal_connect(w, "pad-added", G_CALLBACK(on_pad_added), e));
  e->pipeline_signal_ids.push_back(g_signal_connect(e->pipeline.get(), "deep-element-added",
                                                    G_CALLBACK(on_deep_element_added), e));
}

Status GstPeerConnection::start() {
  // PLAYING waits for the first track or remote offer: a negotiation-needed without any
  // transceiver would be the only one webrtcbin raises.
  if (gst_element_set_state(e_->pipeline.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return core::err("Failed to create WebRTCConnection: webrtcbin does not start");
  return {};
}

void GstPeerConnection::abandon() {
  std::lock_guard lock(e_->mutex);
  e_->closed = true;
  if (e_->inflight) gst_promise_interrupt(e_->inflight);
  for (auto& w : e_->waiters)
    w->wake();
  for (auto& s : e_->senders)
    s->stop();
  for (auto& w : e_->tracks)
    if (auto t = w.lock()) t->end();
}

GstPeerConnection::~GstPeerConnection() {
  abandon();
  for (auto id : e_->signal_ids)
    g_signal_handler_disconnect(e_->webrtc.get(), id);
  e_->signal_ids.clear();
  // An emission already under way may still call in: the handlers go out of use only once
  // those calls have returned.
  e_->detach();
  gst_element_set_state(e_->pipeline.get(), GST_STATE_NULL);
  for (auto id : e_->pipeline_signal_ids)
    g_signal_handler_disconnect(e_->pipeline.get(), id);
  e_->pipeline_signal_ids.clear();
}

ConnectionState GstPeerConnection::connection_state() const {
  std::lock_guard lock(e_->state_mutex);
  return e_->state;
}

Result<std::shared_ptr<TrackSender>>
GstPeerConnection::add_opus_track(const std::string& device_name) {
  std::uint32_t n = random_number();
  auto track_id = track_id_for(device_name, n);
  auto stream_id = stream_id_for(n);
  if (e_->is_closed()) return core::err("connection closed");
  std::unique_lock joining(e_->track_set_mutex);

  // The SSRC is ours from the start: in the codec preferences it is in the very first offer,
  // before any audio has given the pad its caps, so a later offer names the same source and
  // the page's receiver for the track goes on.
  guint ssrc = random_number();
  auto sinkpad = gst::adopt(gst_element_request_pad_simple(e_->webrtc.get(), "sink_%u"));
  if (!sinkpad) return core::err("connection closed");
  g_object_set(sinkpad.get(), "msid", stream_id.c_str(), nullptr);
  GstWebRTCRTPTransceiver* raw_trans = nullptr;
  g_object_get(sinkpad.get(), "transceiver", &raw_trans, nullptr);
  auto trans = gst::adopt(raw_trans);
  gst::Caps prefs(gst_caps_from_string(kOpusRtpCaps));
  gst_caps_set_simple(prefs.get(), "ssrc", G_TYPE_UINT, ssrc, nullptr);
  g_object_set(trans.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
               "codec-preferences", prefs.get(), nullptr);
  auto pad = SendTrack::make_pad();
  if (gst_pad_link(pad.get(), sinkpad.get()) != GST_PAD_LINK_OK) {
    gst_element_release_request_pad(e_->webrtc.get(), sinkpad.get());
    return core::err("connection closed");
  }
  e_->ensure_playing();

  auto sender = std::make_shared<SendTrack>(e_.get(), e_->pipeline.get(), std::move(pad),
                                            std::move(trans), track_id, stream_id, ssrc);
  sender->announce();
  bool closed_meanwhile;
  {
    std::lock_guard lock(e_->mutex);
    closed_meanwhile = e_->closed;
    e_->senders.push_back(sender);
  }
  joining.unlock();
  if (closed_meanwhile) sender->stop();
  ORU_INFO(kTarget, "Added track, sender: {}", sender->debug());
  if (!closed_meanwhile && e_->negotiation_deferred.exchange(false) &&
      e_->handlers.on_negotiation_needed)
    e_->handlers.on_negotiation_needed();
  return std::shared_ptr<TrackSender>(sender);
}

Status GstPeerConnection::remove_track(const std::shared_ptr<TrackSender>& sender) {
  auto s = std::dynamic_pointer_cast<SendTrack>(sender);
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

bool GstPeerConnection::sleep_until_unless_closed(runtime::TimePoint deadline) {
  auto w = std::make_shared<Engine::Waiter>();
  {
    std::lock_guard lock(e_->mutex);
    if (e_->closed) return false;
    e_->waiters.push_back(w);
  }
  auto timer = e_->rt->at(deadline, [w] { w->wake(); });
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
  std::vector<std::shared_ptr<Engine::Waiter>> waiters;
  std::vector<std::shared_ptr<SendTrack>> senders;
  std::vector<std::shared_ptr<ReceiveTrack>> tracks;
  {
    std::lock_guard lock(e_->mutex);
    if (e_->closed) return {};
    e_->closed = true;
    // The waiting await() holds its own reference until it has seen the interruption.
    if (e_->inflight) gst_promise_interrupt(e_->inflight);
    senders = e_->senders;
    waiters = e_->waiters;
    for (auto& w : e_->tracks)
      if (auto t = w.lock()) tracks.push_back(t);
  }
  for (auto& w : waiters)
    w->wake();
  for (auto& s : senders)
    s->stop();
  for (auto& t : tracks)
    t->end();
  e_->report(ConnectionState::Closed); // the clean-up runs inside
  gst_element_set_state(e_->pipeline.get(), GST_STATE_NULL);
  return {};
}

std::string GstPeerConnection::signaling_state() const {
  if (e_->is_closed()) return "closed";
  GstWebRTCSignalingState s;
  g_object_get(e_->webrtc.get(), "signaling-state", &s, nullptr);
  return signaling_state_text(s);
}

Result<SessionDescription> GstPeerConnection::create_offer() {
  return named_description("create-offer", "offer");
}
Result<SessionDescription> GstPeerConnection::create_answer() {
  return named_description("create-answer", "answer");
}
Result<SessionDescription> GstPeerConnection::named_description(const char* signal,
                                                                const char* type) {
  std::lock_guard lock(e_->track_set_mutex);
  return e_->make_description(signal, type).transform([&](SessionDescription d) {
    d.sdp = with_track_ids_locked(d.sdp);
    return d;
  });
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
  // webrtcbin reports no outcome and drops what its agent cannot parse: the agent's parser first.
  ORU_TRY(check_candidate_for_agent(candidate));
  g_signal_emit_by_name(e_->webrtc.get(), "add-ice-candidate", 0u, candidate.c_str());
  return {};
}

std::string GstPeerConnection::with_track_ids_locked(const std::string& sdp) const {
  std::vector<TrackIdsAt> ids;
  {
    std::lock_guard lock(e_->mutex);
    for (auto& s : e_->senders) {
      guint mline = G_MAXUINT;
      g_object_get(s->transceiver(), "mlineindex", &mline, nullptr);
      ids.push_back({s->stream_id(), s->track_id(),
                     mline == G_MAXUINT ? std::nullopt : std::optional<std::size_t>(mline)});
    }
  }
  std::set<std::size_t> taken;
  if (auto a = e_->transceivers()) {
    for (guint k = 0; k < a->len; ++k) {
      guint m = G_MAXUINT;
      g_object_get(g_array_index(a.get(), GstWebRTCRTPTransceiver*, k), "mlineindex", &m, nullptr);
      if (m != G_MAXUINT) taken.insert(m);
    }
  }
  return webrtc::with_track_ids(sdp, std::move(ids), taken);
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
    gst::Text mid(raw_mid);
    out.push_back({mid ? mid.get() : "", direction_text(d), direction_text(cd)});
  }
  return out;
}

std::optional<std::string> GstPeerConnection::local_description() const {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(e_->webrtc.get(), "local-description", &raw, nullptr);
  gst::Description d(raw);
  if (!d) return std::nullopt;
  return gst::sdp_text(d->sdp);
}

IncomingStats GstPeerConnection::incoming_stats() const {
  std::lock_guard lock(e_->stats_mutex);
  return e_->stats;
}

runtime::TimePoint GstPeerConnection::liveness_checked_at() const {
  return runtime::TimePoint(runtime::Duration(e_->liveness_checked_at.load()));
}

} // namespace webrtc
