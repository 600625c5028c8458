// GLib's signal handlers: each enters the engine through a Call, so that none runs once the
// connection has detached.
#include "core/log.hpp"
#include "webrtc/enum_texts.hpp"
#include "webrtc/gst_engine.hpp"

#include <cctype>
#include <cstdlib>
#include <fmt/format.h>
#include <string>

namespace webrtc {

namespace {

constexpr const char* kTarget = kGstTarget;
using Engine = GstPeerConnection::Engine;

// Passes the request on only once there is something to negotiate; until then it leaves a mark for
// the first track.
void on_negotiation_needed(GstElement*, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  Engine::Call call(e);
  if (!call || e->is_closed()) return;
  if (!e->has_transceivers()) {
    // webrtcbin raises it once, before any track, and not again for the first track: the
    // first add_opus_track raises it in its place. A track added between the look and the
    // mark would not see the mark: whichever of the two takes the mark back raises it.
    e->negotiation_deferred.store(true);
    // Without a transceiver the mark stays set. With one, `exchange(false)` returns true to a
    // single taker: if this call gets it, the handler runs here; if it finds false, the other side
    // has already taken it over.
    if (!e->has_transceivers() || !e->negotiation_deferred.exchange(false)) return;
  }
  if (e->handlers.on_negotiation_needed) e->handlers.on_negotiation_needed();
}

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  Engine::Call call(e);
  // A null candidate is dropped here, since the handler reads an empty optional as the end of
  // gathering.
  if (!call || e->is_closed() || !candidate) return;
  if (e->handlers.on_ice_candidate) e->handlers.on_ice_candidate(std::string(candidate));
}

// A notify signal carries no value, so the state is read back from the object. Only COMPLETE is
// passed on, as a candidate of `nullopt`.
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
  // There is no `is_closed()` check here because `on_base_state` makes it, under the engine's
  // lock.
  e->on_base_state(s);
}

void on_ice_state(GObject* obj, GParamSpec*, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  Engine::Call call(e);
  if (!call) return;
  GstWebRTCICEConnectionState s;
  g_object_get(obj, "ice-connection-state", &s, nullptr);
  // Connected and completed both count as a working transport; any other state tells liveness it
  // is down. This comes before the closed check, so liveness hears of the change even then.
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

// Gives a pad we do not play somewhere to push. An unlinked source pad returns a not-linked error
// upstream, which can stop the streaming thread feeding it.
void link_fakesink(Engine* e, GstPad* pad) {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // Without `sync` the sink does not wait on the clock, and without `async` its state change does
  // not wait for a first buffer.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(e->pipeline.get()), sink); // the bin takes the floating reference
  gst_element_sync_state_with_parent(sink);
  auto sinkpad = gst::adopt(gst_element_get_static_pad(sink, "sink"));
  gst_pad_link(pad, sinkpad.get());
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* e = static_cast<Engine*>(data);
  // webrtcbin announces its sink pads, used for sending, through the same signal; only source pads
  // bring media in.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  Engine::Call call(e);
  // SRTP came in, so the handshake is done: a refused peer is not played.
  if (!call || e->is_closed() || e->check_peer() != Engine::PeerCheck::Passed) {
    link_fakesink(e, pad);
    return;
  }
  // These values stand when the pad has no caps yet or lacks a field: the track is then
  // "audio/unknown" with rate 0 and one channel.
  std::string encoding = "unknown";
  gint rate = 0, pt = 0;
  guint ssrc = 0;
  std::uint16_t channels = 1;
  if (gst::Caps caps{gst_pad_get_current_caps(pad)}) {
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    if (const gchar* enc = gst_structure_get_string(s, "encoding-name")) {
      encoding = enc;
      // Caps spell the encoding in capitals, so "OPUS" becomes "audio/opus". The cast to unsigned
      // char matters because `tolower` is undefined for negative values.
      for (auto& c : encoding)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    gst_structure_get_int(s, "clock-rate", &rate);
    gst_structure_get_int(s, "payload", &pt);
    gst_structure_get_uint(s, "ssrc", &ssrc);
    // The channel count comes as text: "2" gives 2, and a missing field leaves 1.
    if (const gchar* ch = gst_structure_get_string(s, "encoding-params"))
      channels = static_cast<std::uint16_t>(std::atoi(ch));
  }
  std::string mime = "audio/" + encoding;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  // At 64 buffers the sink discards the oldest instead of blocking, so a slow reader loses audio
  // but does not hold up the streaming thread. With 20 ms packets that is 1.28 s of sound.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 64u, "drop", TRUE,
               "emit-signals", FALSE, "enable-last-sample", FALSE, nullptr);
  // The bin takes the floating reference, so `sink` stays valid while it is in the pipeline; the
  // track below gets a reference of its own.
  gst_bin_add(GST_BIN(e->pipeline.get()), sink);
  gst_element_sync_state_with_parent(sink);
  auto sinkpad = gst::adopt(gst_element_get_static_pad(sink, "sink"));
  gst_pad_link(pad, sinkpad.get());
  auto track = std::make_shared<ReceiveTrack>(gst::ref(sink), mime,
                                              static_cast<std::uint32_t>(rate), channels);
  {
    // The lock covers only the list and is released before `on_track` runs, so the handler may
    // call methods that take the same mutex.
    std::lock_guard lock(e->mutex);
    e->tracks.push_back(track);
  }
  gst::Text name(gst_pad_get_name(pad));
  std::string description = fmt::format("TrackRemote {{ id: \"{}\", payload_type: {}, kind: audio, "
                                        "ssrc: {}, codec: \"{}\" }} with codec: "
                                        "RTCRtpCodecParameters {{ mime_type: \"{}\", clock_rate: "
                                        "{}, channels: {}, payload_type: {} }}",
                                        name.get(), pt, ssrc, mime, mime, rate, channels, pt);
  // No handler counts as a refusal, just like a handler that returns false.
  bool keep = e->handlers.on_track && e->handlers.on_track(track, description);
  if (!keep) {
    // The order matters: the pad must be unlinked before it can take another sink, and the appsink
    // must reach NULL before the bin drops its reference, as GStreamer elements may not be
    // disposed of while running.
    track->end();
    gst_pad_unlink(pad, sinkpad.get());
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(e->pipeline.get()), sink);
    link_fakesink(e, pad);
  }
}

} // namespace

// Runs on whichever thread posts the message, straight from the post. Errors and warnings are only
// logged; they do not change the connection's state.
GstBusSyncReply engine::on_bus(GstBus*, GstMessage* msg, gpointer) {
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

void GstPeerConnection::set_handlers(ConnectionHandlers handlers) {
  // The handlers are stored before any signal is connected, because a callback may come on another
  // thread as soon as it is.
  e_->handlers = std::move(handlers);
  Engine* e = e_.get();
  GstElement* w = e->webrtc.get();
  auto& ids = e->signal_ids;
  // The signals hold a bare engine pointer and no reference. The destructor therefore disconnects
  // these ids and then detaches, before the engine can go.
  ids.push_back(g_signal_connect(w, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), e));
  ids.push_back(g_signal_connect(w, "on-ice-candidate", G_CALLBACK(on_ice_candidate), e));
  ids.push_back(
      g_signal_connect(w, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), e));
  ids.push_back(
      g_signal_connect(w, "notify::connection-state", G_CALLBACK(on_connection_state), e));
  ids.push_back(g_signal_connect(w, "notify::ice-connection-state", G_CALLBACK(on_ice_state), e));
  ids.push_back(g_signal_connect(w, "notify::signaling-state", G_CALLBACK(on_signaling_state), e));
  ids.push_back(g_signal_connect(w, "pad-added", G_CALLBACK(on_pad_added), e));
  // Kept in a list apart, since this one sits on the pipeline, not on webrtcbin, and the
  // destructor disconnects it only after the pipeline has stopped.
  e->pipeline_signal_ids.push_back(g_signal_connect(e->pipeline.get(), "deep-element-added",
                                                    G_CALLBACK(engine::on_deep_element_added), e));
}

} // namespace webrtc
