#pragma once
// The web app's side of the connection, played by a second webrtcbin in the same process. It
// hears "webrtc-t2w" natively and answers on "webrtc-w2t", as the page would.
#define GST_USE_UNSTABLE_API
#include "shell/app.hpp"
#include "support/opus_packets.hpp"
#include "webrtc/api.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webrtc_test {

// The fixed header of one received RTP packet.
struct RtpHead {
  std::uint8_t version = 0, payload_type = 0;
  bool marker = false;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0, ssrc = 0;
  std::size_t payload_bytes = 0;
  std::chrono::steady_clock::time_point at; // when it reached the peer
};

class WebPeer {
public:
  std::atomic<bool> answer_offers{true}; // false: offers are kept and not answered
  // true: the native side's host candidates never reach this peer's agent (as when they are
  // names it cannot resolve), in candidate messages and in descriptions alike.
  std::atomic<bool> drop_host_candidates{false};
  // Rewrites each answer this peer makes before it applies and sends it (a peer that rejects a
  // section, say). Set before the first offer.
  std::function<std::string(const std::string&)> rewrite_answer;
  // Set before the first offer. Each description this peer sends (offer or answer) goes as this
  // makes it, while the peer applies its own: as a page that names another certificate than the
  // one it holds would.
  std::function<std::string(const std::string&)> rewrite_sent;
  // Set before the first offer: the certificate and private key (PEM) this peer's DTLS presents,
  // one of its own rather than the one GStreamer shares across the process.
  std::string certificate;

  explicit WebPeer(shell::App& app) : app_(app) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_signal_connect(webrtc_, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint, gchar* c, gpointer self) {
                       static_cast<WebPeer*>(self)->send_candidate(c);
                     }),
                     this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                       static_cast<WebPeer*>(self)->on_pad(pad);
                     }),
                     this);
    g_signal_connect(webrtc_, "notify::connection-state",
                     G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer self) {
                       GstWebRTCPeerConnectionState s;
                       g_object_get(o, "connection-state", &s, nullptr);
                       auto* p = static_cast<WebPeer*>(self);
                       std::lock_guard lock(p->mutex_);
                       p->connected_ = s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
                       p->changed();
                     }),
                     this);
    // Each received stream's jitter buffer, made for its first RTP packet: what enters it is what
    // reached this peer, and when, before that buffer holds packets back.
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
      g_signal_connect(rtpbin, "new-jitterbuffer",
                       G_CALLBACK(+[](GstElement*, GstElement* jb, guint, guint, gpointer self) {
                         GstPad* sink = gst_element_get_static_pad(jb, "sink");
                         gst_pad_add_probe(
                             sink, GST_PAD_PROBE_TYPE_BUFFER,
                             +[](GstPad*, GstPadProbeInfo* info, gpointer self) {
                               const auto now = std::chrono::steady_clock::now();
                               std::uint8_t h[12];
                               if (gst_buffer_extract(GST_PAD_PROBE_INFO_BUFFER(info), 0, h,
                                                      sizeof h) == sizeof h) {
                                 auto* p = static_cast<WebPeer*>(self);
                                 std::lock_guard lock(p->mutex_);
                                 if (p->arrivals_.size() < 2000)
                                   p->arrivals_.push_back({now, be32(h + 4), be32(h + 8)});
                                 p->changed();
                               }
                               return GST_PAD_PROBE_OK;
                             },
                             self, nullptr);
                         gst_object_unref(sink);
                       }),
                       this);
      // The RTCP that reaches the sessions, decrypted: each sender report's source and RTP time,
      // and when it came.
      g_signal_connect(
          rtpbin, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
            gchar* name = gst_pad_get_name(pad);
            const bool rtcp = g_str_has_prefix(name, "recv_rtcp_sink_");
            g_free(name);
            if (!rtcp) return;
            gst_pad_add_probe(
                pad, GST_PAD_PROBE_TYPE_BUFFER,
                +[](GstPad*, GstPadProbeInfo* info, gpointer self) {
                  static_cast<WebPeer*>(self)->keep_report(GST_PAD_PROBE_INFO_BUFFER(info));
                  return GST_PAD_PROBE_OK;
                },
                self, nullptr);
          }),
          this);
      gst_object_unref(rtpbin);
    }
    // What comes off the wire, before the DTLS and SRTP layers and the jitter buffers: an SRTP
    // packet's header is in the clear. Opus RTP only (payload type 111): no RTCP, DTLS or STUN.
    g_signal_connect(
        pipeline_, "deep-element-added",
        G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer self) {
          GstElementFactory* f = gst_element_get_factory(element);
          const std::string factory = f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
          auto* peer = static_cast<WebPeer*>(self);
          // Before the transport's encoder takes its DTLS connection: later the decoder would make
          // a connection that nothing uses.
          if (factory == "dtlssrtpdec" && !peer->certificate.empty())
            g_object_set(element, "pem", peer->certificate.c_str(), nullptr);
          if (factory != "nicesrc") return;
          GstPad* src = gst_element_get_static_pad(element, "src");
          gst_pad_add_probe(
              src, GST_PAD_PROBE_TYPE_BUFFER,
              +[](GstPad*, GstPadProbeInfo* info, gpointer self) {
                static_cast<WebPeer*>(self)->keep_wire(GST_PAD_PROBE_INFO_BUFFER(info));
                return GST_PAD_PROBE_OK;
              },
              self, nullptr);
          gst_object_unref(src);
        }),
        this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    worker_ = std::thread([this] { run(); });
    listener_ = app_.listen("webrtc-t2w", [this](const shell::Event& e) {
      post([this, p = e.payload] { on_t2w(p); });
    });
  }

  ~WebPeer() {
    app_.unlisten(listener_);
    stop_sending_ = true;
    if (sender_.joinable()) sender_.join();
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    worker_.join();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    // webrtcbin's own thread may still report a state until the pipeline goes; the handler's
    // last write is ordered before this object's end by its lock (which ThreadSanitizer sees,
    // unlike the join in GLib).
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    { std::lock_guard lock(mutex_); }
    {
      // A candidate the ICE agent's thread is sending now ends before this object does.
      std::lock_guard lock(candidate_mutex_);
      gone_ = true;
    }
    gst_object_unref(pipeline_);
  }

  // The peer vanishes without a word: its pipeline stops.
  void vanish() {
    stop_sending_ = true;
    if (sender_.joinable()) sender_.join();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
  }

  // true: nothing more goes out over the call, media, RTCP and DTLS alike, as from a receive-only
  // browser that gets nothing; the ICE agent still answers the connectivity checks (they do not
  // pass its sink). false: as before.
  void quiet(bool on) {
    quiet_ = on;
    if (quiet_probed_.exchange(true)) return;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(element);
      if (f && std::string(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == "nicesink") {
        GstPad* sink = gst_element_get_static_pad(element, "sink");
        gst_pad_add_probe(
            sink,
            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                         GST_PAD_PROBE_TYPE_BUFFER_LIST),
            +[](GstPad*, GstPadProbeInfo*, gpointer self) {
              return static_cast<WebPeer*>(self)->quiet_ ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
            },
            this, nullptr);
        gst_object_unref(sink);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  // Adds a send-only Opus track of its own, feeds it and offers it (web-app-initiated
  // negotiation).
  void offer_own_track() {
    post([this] {
      GstElement* src = gst_element_factory_make("appsrc", nullptr);
      GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
      GstCaps* caps =
          gst_caps_from_string("audio/x-opus,channels=2,rate=48000,channel-mapping-family=0");
      g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
      gst_caps_unref(caps);
      g_object_set(pay, "pt", 111u, nullptr);
      gst_bin_add_many(GST_BIN(pipeline_), src, pay, nullptr);
      gst_element_link(src, pay);
      GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
      GstWebRTCRTPTransceiver* t = nullptr;
      g_object_get(sink, "transceiver", &t, nullptr);
      GstCaps* prefs = gst_caps_from_string("application/"
                                            "x-rtp,media=audio,encoding-name=OPUS,payload=111,"
                                            "clock-rate=48000,encoding-params=(string)2");
      g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "codec-preferences", prefs, nullptr);
      gst_caps_unref(prefs);
      gst_object_unref(t);
      GstPad* paysrc = gst_element_get_static_pad(pay, "src");
      gst_pad_link(paysrc, sink);
      gst_object_unref(paysrc);
      gst_object_unref(sink);
      gst_element_sync_state_with_parent(pay);
      gst_element_sync_state_with_parent(src);
      appsrc_ = src;
      sender_ = std::thread([this] { feed(); });
      auto offer = make("create-offer", "offer");
      set("set-local-description", GST_WEBRTC_SDP_TYPE_OFFER, offer);
      emit({{"offer", {{"type", "offer"}, {"sdp", rewrite_sent ? rewrite_sent(offer) : offer}}},
            {"answer", nullptr},
            {"iceCandidate", nullptr}});
    });
  }

  // Answers the offer kept last (after answer_offers was false).
  void answer_kept_offer() {
    post([this] {
      if (!kept_offer_.empty()) answer(kept_offer_);
    });
  }

  bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return connected_; });
  }
  // Waits until `pred` holds: asked again at each change of the peer's records (its state,
  // offers, answers, candidates, packets), and every 20 ms for what it reads elsewhere (a
  // feeder's count, the session's events). `pred` runs without the peer's lock.
  bool wait_for(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto seen = changes_;
      lock.unlock();
      if (pred()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      lock.lock();
      cv_.wait_until(lock, std::min(end, now + std::chrono::milliseconds(20)),
                     [&] { return changes_ != seen; });
    }
  }

  std::vector<std::string> offers() const {
    std::lock_guard lock(mutex_);
    return offers_;
  }
  std::vector<std::string> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::vector<shell::Json> candidates() const {
    std::lock_guard lock(mutex_);
    return candidates_;
  }
  // The candidates of this peer's agent sent to the native side.
  std::size_t candidates_sent() const { return candidates_sent_.load(); }
  std::size_t dropped_candidates() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  std::vector<std::uint64_t> packets_per_pad() const {
    std::vector<std::uint64_t> out;
    std::lock_guard lock(mutex_);
    for (auto& c : counters_)
      out.push_back(c->load());
    return out;
  }
  // The packets received from one source, whichever of the peer's pads carried them.
  std::uint64_t packets_of(std::uint32_t ssrc) const {
    std::lock_guard lock(mutex_);
    auto it = per_ssrc_.find(ssrc);
    return it == per_ssrc_.end() ? 0 : it->second;
  }
  // The first 2000 RTP packets as they reached this peer, before its jitter buffers: time,
  // timestamp and source.
  struct Arrival {
    std::chrono::steady_clock::time_point at;
    std::uint32_t timestamp = 0, ssrc = 0;
  };
  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  // The first 4000 Opus RTP packets of one source as they came off the wire, before anything of
  // this peer could hold them back.
  std::vector<Arrival> wire_arrivals_of(std::uint32_t ssrc) const {
    std::vector<Arrival> out;
    std::lock_guard lock(mutex_);
    for (const auto& a : wire_)
      if (a.ssrc == ssrc) out.push_back(a);
    return out;
  }
  // The state of this peer's DTLS connection, as its decoder tells it: "connected", or "closed"
  // once the other end's close_notify came; empty before there is one.
  std::string dtls_state() const {
    std::string state;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline_));
    GValue item = G_VALUE_INIT;
    while (state.empty() && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(element);
      if (f && std::string(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == "dtlsdec") {
        gint value = 0;
        g_object_get(element, "connection-state", &value, nullptr);
        GParamSpec* spec =
            g_object_class_find_property(G_OBJECT_GET_CLASS(element), "connection-state");
        GEnumClass* k = G_ENUM_CLASS(g_type_class_ref(spec->value_type));
        if (GEnumValue* v = g_enum_get_value(k, value)) state = v->value_nick;
        g_type_class_unref(k);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return state;
  }
  // The first 100 RTCP sender reports received: when, the sender's source and the report's RTP
  // time.
  std::vector<Arrival> sender_reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The headers of the first 2000 RTP packets received, over every track, in arrival order.
  std::vector<RtpHead> rtp_heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::uint64_t packets() const {
    std::uint64_t n = 0;
    for (auto c : packets_per_pad())
      n += c;
    return n;
  }
  // Forgets the signalling kept so far (a long run's history would otherwise grow without end).
  void forget_signalling() {
    std::lock_guard lock(mutex_);
    offers_.clear();
    answers_.clear();
    candidates_.clear();
  }
  std::string remote_description() const {
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(webrtc_, "remote-description", &d, nullptr);
    if (!d) return "";
    gchar* t = gst_sdp_message_as_text(d->sdp);
    std::string s = t;
    g_free(t);
    gst_webrtc_session_description_free(d);
    return s;
  }

private:
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
    }
  }

  void emit(const shell::Json& m) { (void)app_.emit("webrtc-w2t", m); }
  static std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }

  void send_candidate(const char* c) {
    // Not mutex_: the native side may answer into this peer's handlers from inside the emit.
    std::lock_guard lock(candidate_mutex_);
    if (gone_) return;
    emit({{"offer", nullptr},
          {"answer", nullptr},
          {"iceCandidate",
           {{"candidate", c},
            {"sdpMid", "0"},
            {"sdpMLineIndex", 0},
            {"usernameFragment", nullptr}}}});
    ++candidates_sent_;
  }

  static bool is_host(const std::string& candidate) {
    return candidate.find(" typ host") != std::string::npos;
  }
  std::string without_host_candidates(const std::string& sdp) {
    if (!drop_host_candidates) return sdp;
    std::string out;
    std::size_t at = 0;
    while (at < sdp.size()) {
      auto end = sdp.find('\n', at);
      end = end == std::string::npos ? sdp.size() : end + 1;
      auto line = sdp.substr(at, end - at);
      if (line.rfind("a=candidate:", 0) == 0 && is_host(line)) {
        std::lock_guard lock(mutex_);
        ++dropped_;
        changed();
      } else {
        out += line;
      }
      at = end;
    }
    return out;
  }

  void on_t2w(const shell::Json& m) {
    if (m.contains("offer") && m["offer"].is_object()) {
      std::string sdp = without_host_candidates(m["offer"]["sdp"]);
      {
        std::lock_guard lock(mutex_);
        offers_.push_back(sdp);
        changed();
      }
      if (answer_offers)
        answer(sdp);
      else
        kept_offer_ = sdp;
    } else if (m.contains("answer") && m["answer"].is_object()) {
      std::string sdp = without_host_candidates(m["answer"]["sdp"]);
      {
        std::lock_guard lock(mutex_);
        answers_.push_back(sdp);
        changed();
      }
      set("set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    } else if (m.contains("iceCandidate") && m["iceCandidate"].is_object()) {
      std::string c = m["iceCandidate"]["candidate"];
      {
        std::lock_guard lock(mutex_);
        changed();
        if (drop_host_candidates && is_host(c)) {
          ++dropped_;
          return;
        }
        candidates_.push_back(m["iceCandidate"]);
      }
      g_signal_emit_by_name(webrtc_, "add-ice-candidate",
                            static_cast<guint>(m["iceCandidate"]["sdpMLineIndex"].get<int>()),
                            c.c_str());
    }
  }

  void answer(const std::string& offer) {
    set("set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, offer);
    auto answer = make("create-answer", "answer");
    if (rewrite_answer) answer = rewrite_answer(answer);
    set("set-local-description", GST_WEBRTC_SDP_TYPE_ANSWER, answer);
    const auto sent = rewrite_sent ? rewrite_sent(answer) : answer;
    emit({{"offer", nullptr},
          {"answer", {{"type", "answer"}, {"sdp", sent}}},
          {"iceCandidate", nullptr}});
  }

  std::string make(const char* signal, const char* field) {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, signal, nullptr, p);
    gst_promise_wait(p);
    std::string text;
    if (const GstStructure* r = gst_promise_get_reply(p)) {
      GstWebRTCSessionDescription* d = nullptr;
      gst_structure_get(r, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
      if (d) {
        gchar* t = gst_sdp_message_as_text(d->sdp);
        text = t;
        g_free(t);
        gst_webrtc_session_description_free(d);
      }
    }
    gst_promise_unref(p);
    return text;
  }

  void set(const char* signal, GstWebRTCSDPType type, const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &msg);
    auto* d = gst_webrtc_session_description_new(type, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, signal, d, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(d);
  }

  void on_pad(GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto* counter = new std::atomic<std::uint64_t>(0);
    {
      std::lock_guard lock(mutex_);
      counters_.emplace_back(counter);
    }
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        +[](GstPad*, GstPadProbeInfo* info, gpointer self) {
          static_cast<WebPeer*>(self)->keep_head(GST_PAD_PROBE_INFO_BUFFER(info));
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sp = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        sp, GST_PAD_PROBE_TYPE_BUFFER,
        +[](GstPad*, GstPadProbeInfo*, gpointer c) {
          ++*static_cast<std::atomic<std::uint64_t>*>(c);
          return GST_PAD_PROBE_OK;
        },
        counter, nullptr);
    gst_pad_link(pad, sp);
    gst_object_unref(sp);
  }

  void keep_head(GstBuffer* b) {
    std::uint8_t h[12];
    if (gst_buffer_extract(b, 0, h, sizeof h) != sizeof h) return;
    RtpHead r;
    r.at = std::chrono::steady_clock::now();
    r.version = static_cast<std::uint8_t>(h[0] >> 6);
    r.marker = (h[1] & 0x80) != 0;
    r.payload_type = static_cast<std::uint8_t>(h[1] & 0x7f);
    r.seq = static_cast<std::uint16_t>(h[2] << 8 | h[3]);
    r.timestamp =
        std::uint32_t{h[4]} << 24 | std::uint32_t{h[5]} << 16 | std::uint32_t{h[6]} << 8 | h[7];
    r.ssrc =
        std::uint32_t{h[8]} << 24 | std::uint32_t{h[9]} << 16 | std::uint32_t{h[10]} << 8 | h[11];
    r.payload_bytes = gst_buffer_get_size(b) - sizeof h - 4 * (h[0] & 0x0f);
    std::lock_guard lock(mutex_);
    ++per_ssrc_[r.ssrc];
    if (heads_.size() < 2000) heads_.push_back(r);
    changed();
  }

  void keep_wire(GstBuffer* b) {
    const auto now = std::chrono::steady_clock::now();
    std::uint8_t h[12];
    if (gst_buffer_extract(b, 0, h, sizeof h) != sizeof h) return;
    if ((h[0] >> 6) != 2 || (h[1] & 0x7f) != 111) return;
    std::lock_guard lock(mutex_);
    if (wire_.size() < 4000) wire_.push_back({now, be32(h + 4), be32(h + 8)});
    changed();
  }

  // A compound RTCP packet begins with its report: a sender report (type 200) holds the
  // sender's source at 4, its NTP time at 8 and its RTP time at 16.
  void keep_report(GstBuffer* b) {
    const auto now = std::chrono::steady_clock::now();
    std::uint8_t h[20];
    if (gst_buffer_extract(b, 0, h, sizeof h) != sizeof h) return;
    if ((h[0] >> 6) != 2 || h[1] != 200) return;
    std::lock_guard lock(mutex_);
    if (reports_.size() < 100) reports_.push_back({now, be32(h + 16), be32(h + 4)});
    changed();
  }

  // A record changed (under the lock): wakes the waits.
  void changed() {
    ++changes_;
    cv_.notify_all();
  }

  void feed() {
    auto packets = test_support::opus_tone_packets(50, 660);
    GstClockTime pts = 0;
    for (std::size_t i = 0; !stop_sending_; ++i) {
      const auto& pk = packets[i % packets.size()];
      GstBuffer* b = gst_buffer_new_memdup(pk.data(), pk.size());
      GST_BUFFER_PTS(b) = pts;
      GST_BUFFER_DURATION(b) = 20 * GST_MSECOND;
      pts += 20 * GST_MSECOND;
      gst_app_src_push_buffer(GST_APP_SRC(appsrc_), b);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  shell::App& app_;
  GstElement* pipeline_;
  GstElement* webrtc_;
  GstElement* appsrc_ = nullptr;
  shell::ListenerId listener_ = 0;
  mutable std::mutex mutex_;
  std::mutex candidate_mutex_;
  bool gone_ = false; // under candidate_mutex_
  std::atomic<std::size_t> candidates_sent_{0};
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false, connected_ = false;
  std::uint64_t changes_ = 0; // each change of a record below
  std::thread worker_, sender_;
  std::atomic<bool> stop_sending_{false};
  std::atomic<bool> quiet_{false}, quiet_probed_{false};
  std::vector<std::string> offers_, answers_;
  std::vector<shell::Json> candidates_;
  std::size_t dropped_ = 0;
  std::string kept_offer_;
  std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> counters_;
  std::vector<RtpHead> heads_;
  std::map<std::uint32_t, std::uint64_t> per_ssrc_;
  std::vector<Arrival> arrivals_, wire_, reports_;
};

// Writes Opus packets to a send track every 20 ms from a thread of its own (as the encoder
// thread would), until stopped or the track refuses.
class Feeder {
public:
  explicit Feeder(std::shared_ptr<webrtc::TrackSender> track) : track_(std::move(track)) {
    thread_ = std::thread([this] {
      auto packets = test_support::opus_tone_packets(50);
      for (std::size_t i = 0; !stop_; ++i) {
        auto s = track_->write_sample(packets[i % packets.size()], std::chrono::milliseconds(20));
        if (!s) {
          // The error first: a reader that sees the refusal reads the error right after.
          last_error_ = s.error();
          refused_ = true;
          break;
        }
        ++written_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Feeder() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool refused() const { return refused_; }
  std::string last_error() const { return last_error_; }
  std::uint64_t written() const { return written_; }

private:
  std::shared_ptr<webrtc::TrackSender> track_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, refused_{false};
  std::atomic<std::uint64_t> written_{0};
  std::string last_error_;
};

} // namespace webrtc_test
