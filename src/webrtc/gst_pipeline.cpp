// The pipeline: GStreamer's start, webrtcbin and its ICE agent, the connection's start and end.
#include "core/log.hpp"
#include "webrtc/gst_engine.hpp"
#include "webrtc/ice_servers.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

namespace {

constexpr const char* kTarget = kGstTarget;
using Engine = GstPeerConnection::Engine;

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

namespace {

// What webrtcbin makes of its own, and what the connection adds, by the package that has it.
struct NeededElement {
  const char* factory;
  const char* package;
};
constexpr NeededElement kNeededElements[] = {
    {"webrtcbin", "gstreamer1.0-plugins-bad"},   {"dtlssrtpenc", "gstreamer1.0-plugins-bad"},
    {"dtlssrtpdec", "gstreamer1.0-plugins-bad"}, {"srtpenc", "gstreamer1.0-plugins-bad"},
    {"srtpdec", "gstreamer1.0-plugins-bad"},     {"nicesrc", "gstreamer1.0-nice"},
    {"nicesink", "gstreamer1.0-nice"},           {"rtpbin", "gstreamer1.0-plugins-good"},
    {"rtpfunnel", "gstreamer1.0-plugins-good"},  {"appsink", "gstreamer1.0-plugins-base"},
};

std::string find_missing_elements() {
  std::string groups;
  const char* group_package = nullptr;
  auto close_group = [&] {
    if (group_package) groups += std::string(" (install ") + group_package + ")";
  };
  for (const auto& needed : kNeededElements) {
    if (auto found = gst::adopt(gst_element_factory_find(needed.factory))) continue;
    if (group_package && std::string_view(group_package) == needed.package) {
      groups += ", ";
    } else {
      close_group();
      if (!groups.empty()) groups += "; ";
      group_package = needed.package;
    }
    groups += needed.factory;
  }
  close_group();
  return groups.empty() ? groups : "GStreamer elements missing: " + groups;
}

} // namespace

const std::string& missing_gstreamer_elements() {
  ensure_gstreamer();
  static const std::string missing = find_missing_elements();
  return missing;
}

void prepare_dtls_certificate() {
  ensure_gstreamer();
  // A DTLS decoder takes the process's certificate when it is made, making it the first time.
  static std::once_flag once;
  std::call_once(once, [] {
    if (GstElement* dec = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dec);
  });
}

thread_local const GstPeerConnection::Engine* GstPeerConnection::Engine::calling_engine = nullptr;
thread_local int GstPeerConnection::Engine::calling_depth = 0;

namespace {

// The elements inside `bin`, at any depth, made by `factory`.
std::vector<gst::Object<GstElement>> elements_made_by(GstElement* bin, std::string_view factory) {
  std::vector<gst::Object<GstElement>> found;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(element);
    if (f && factory == gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)))
      found.push_back(gst::ref(element));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Whether a DTLS element's connection has finished its handshake and not closed.
bool dtls_connected(GstElement* element) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "connection-state");
  if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return false;
  gint value = 0;
  g_object_get(element, "connection-state", &value, nullptr);
  const GEnumValue* v = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, value);
  return v && std::string_view(v->value_nick) == "connected";
}

// A DTLS record of the alert type, as a close_notify leaves.
constexpr std::uint8_t kDtlsAlert = 21;
// How long a close waits for its close_notify to leave; it is queued behind what the encoder
// holds, a few packets at most.
constexpr auto kCloseNotifyBound = std::chrono::milliseconds(200);

GstPadProbeReturn on_encoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  std::uint8_t type = 0;
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) &&
      gst_buffer_extract(GST_PAD_PROBE_INFO_BUFFER(info), 0, &type, 1) == 1 && type == kDtlsAlert)
    static_cast<Engine*>(data)->close_notify_sent.wake();
  return GST_PAD_PROBE_OK;
}

// An end of stream into the DTLS encoder makes it send close_notify: the peer learns of the close
// at once, rather than when its consent for us runs out.
// The waiter is the engine's own, made with it before any streaming thread: what the probe reads
// was written before that thread began.
void send_close_notify(Engine& e) {
  for (auto& enc : elements_made_by(e.webrtc.get(), "dtlsenc")) {
    if (!dtls_connected(enc.get())) continue;
    auto src = gst::adopt(gst_element_get_static_pad(enc.get(), "src"));
    if (!src) continue;
    auto* sent = &e.close_notify_sent;
    {
      std::lock_guard lock(sent->m);
      sent->woken = false;
    }
    gulong probe = gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, on_encoded, &e, nullptr);
    GstIterator* it = gst_element_iterate_sink_pads(enc.get());
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      gst_pad_send_event(GST_PAD(g_value_get_object(&item)), gst_event_new_eos());
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    if (!sent->wait_for(kCloseNotifyBound))
      ORU_DEBUG(kTarget, "no close_notify left within {} ms", kCloseNotifyBound.count());
    gst_pad_remove_probe(src.get(), probe);
  }
}

} // namespace

void GstPeerConnection::Engine::end_transport() {
  send_close_notify(*this);
  stop_pipeline();
}

namespace {

// A new element, ours until a bin takes it.
gst::Object<GstElement> make_element(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  return gst::adopt(e ? GST_ELEMENT(gst_object_ref_sink(e)) : nullptr);
}

} // namespace

Result<std::shared_ptr<GstPeerConnection>> GstPeerConnection::create(Config config) {
  // Without its plug-ins webrtcbin would fail (or crash) halfway through a negotiation.
  if (const auto& missing = missing_gstreamer_elements(); !missing.empty())
    return core::err("Failed to create WebRTCConnection: " + missing);
  auto e = std::make_shared<Engine>(config.liveness, config.wait_bound);
  e->rt = std::move(config.runtime);
  e->webrtc = make_element("webrtcbin");
  if (!e->webrtc) return core::err("Failed to create WebRTCConnection: webrtcbin not available");
  GstElement* webrtc = e->webrtc.get();
  e->pipeline = gst::adopt(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  gst_bin_add(GST_BIN(e->pipeline.get()), e->webrtc.get());
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // By the send time, a sender report's RTP time runs at twice the packets' clock: the far end
  // would map our audio to the wrong wall-clock time, a second more each second.
  if (auto rtpbin = gst::adopt(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
      rtpbin &&
      g_object_class_find_property(G_OBJECT_GET_CLASS(rtpbin.get()), "rtcp-sync-send-time"))
    g_object_set(rtpbin.get(), "rtcp-sync-send-time", FALSE, nullptr);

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
  gst_bus_set_sync_handler(bus.get(), engine::on_bus, nullptr, nullptr);
  return std::shared_ptr<GstPeerConnection>(new GstPeerConnection(std::move(e)));
}

Status GstPeerConnection::start() {
  // PLAYING waits for the first track or remote offer: a negotiation-needed without any
  // transceiver would be the only one webrtcbin raises.
  if (gst_element_set_state(e_->pipeline.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return core::err("Failed to create WebRTCConnection: webrtcbin does not start");
  return {};
}

void GstPeerConnection::abandon() {
  (void)e_->end_waits();
}

GstPeerConnection::~GstPeerConnection() {
  abandon();
  for (auto id : e_->signal_ids)
    g_signal_handler_disconnect(e_->webrtc.get(), id);
  e_->signal_ids.clear();
  // An emission already under way may still call in: the handlers go out of use only once
  // those calls have returned.
  e_->detach();
  e_->stop_pipeline(); // done already when it was closed
  for (auto id : e_->pipeline_signal_ids)
    g_signal_handler_disconnect(e_->pipeline.get(), id);
  e_->pipeline_signal_ids.clear();
}

} // namespace webrtc
