#include "webrtc/send_track.hpp"

#include <cstring>
#include <fmt/format.h>
#include <random>

namespace webrtc {

namespace {

constexpr std::size_t kRtpHeaderBytes = 12;
// Pool buffers hold an RTP header and the largest packet of a 60 ms chunk at the Opus rate.
constexpr std::size_t kPoolBufferBytes = kRtpHeaderBytes + 5760;
constexpr std::uint32_t kOpusRtpClock = 48000;
constexpr std::uint8_t kOpusPayloadType = 111;

std::uint32_t random_u32() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The pad is a live source that adds no latency of its own; other queries get the defaults.
gboolean answer_query(GstPad* pad, GstObject* parent, GstQuery* query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    gst_query_set_latency(query, TRUE, 0, GST_CLOCK_TIME_NONE);
    return TRUE;
  }
  return gst_pad_query_default(pad, parent, query);
}

} // namespace

std::string random_letters(std::size_t n) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> d(0, 51);
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s += letters[d(gen)];
  return s;
}

gst::Object<GstPad> SendTrack::make_pad() {
  GstPad* raw = gst_pad_new(nullptr, GST_PAD_SRC);
  gst_object_ref_sink(raw);
  auto pad = gst::adopt(raw);
  gst_pad_set_query_function(pad.get(), answer_query);
  gst_pad_set_active(pad.get(), TRUE);
  return pad;
}

void SendTrack::announce() {
  std::lock_guard lock(mutex_);
  gst_pad_push_event(pad_.get(), gst_event_new_stream_start(id_.c_str()));
  gst::Caps caps(gst_caps_from_string(kOpusRtpCaps));
  gst_caps_set_simple(caps.get(), "ssrc", G_TYPE_UINT, ssrc_, nullptr);
  gst_pad_push_event(pad_.get(), gst_event_new_caps(caps.get()));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(pad_.get(), gst_event_new_segment(&segment));
}

SendTrack::SendTrack(const void* owner, GstElement* pipeline, gst::Object<GstPad> pad,
                     gst::Object<GstWebRTCRTPTransceiver> transceiver, std::string track_id,
                     std::string stream_id, std::uint32_t ssrc)
    : owner_(owner), pipeline_(pipeline), pad_(std::move(pad)),
      transceiver_(std::move(transceiver)), track_id_(std::move(track_id)),
      stream_id_(std::move(stream_id)), id_(random_letters(32)), ssrc_(ssrc),
      seq_(static_cast<std::uint16_t>(random_u32())), rtp_time_(random_u32()) {
  gst_object_ref(pipeline_);
  pool_ = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool_);
  gst_buffer_pool_config_set_params(config, nullptr, kPoolBufferBytes, 2, 0);
  gst_buffer_pool_set_config(pool_, config);
  gst_buffer_pool_set_active(pool_, TRUE);
}

SendTrack::~SendTrack() {
  gst_buffer_pool_set_active(pool_, FALSE);
  gst_object_unref(pool_);
  gst_pad_set_active(pad_.get(), FALSE);
  gst_object_unref(pipeline_);
}

GstBuffer* SendTrack::packet_buffer(std::size_t size) {
  GstBuffer* buf = nullptr;
  if (size <= kPoolBufferBytes &&
      gst_buffer_pool_acquire_buffer(pool_, &buf, nullptr) == GST_FLOW_OK) {
    gst_buffer_set_size(buf, static_cast<gssize>(size));
    return buf;
  }
  return gst_buffer_new_allocate(nullptr, size, nullptr);
}

Status SendTrack::write_sample(std::span<const std::uint8_t> packet,
                               std::chrono::microseconds duration) {
  if (stopped_.load()) return core::err("connection closed", core::ErrorKind::Closed);
  // Until the peer can play it, audio would only queue up and reach it late in a burst.
  if (!live_.load()) return {};
  std::lock_guard lock(mutex_);
  GstBuffer* buf = packet_buffer(kRtpHeaderBytes + packet.size());
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buf);
    return core::err("cannot write an RTP packet");
  }
  std::uint8_t* p = map.data;
  p[0] = 0x80; // version 2, no padding, extension or contributing sources
  p[1] = static_cast<std::uint8_t>((first_ ? 0x80 : 0x00) | kOpusPayloadType); // marker: first
  put_be16(p + 2, seq_);
  put_be32(p + 4, rtp_time_);
  put_be32(p + 8, ssrc_);
  std::memcpy(p + kRtpHeaderBytes, packet.data(), packet.size());
  gst_buffer_unmap(buf, &map);
  // Sent when written: the packet's time is the pipeline's running time now, so nothing
  // downstream holds it back for a schedule of its own.
  GST_BUFFER_PTS(buf) = gst_element_get_current_running_time(pipeline_);
  GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count()) * GST_USECOND;
  if (first_) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
  first_ = false;
  ++seq_;
  rtp_time_ += static_cast<std::uint32_t>(duration.count() * kOpusRtpClock / 1000000);
  // The push takes the buffer whatever its outcome.
  if (gst_pad_push(pad_.get(), buf) != GST_FLOW_OK)
    return core::err("connection closed", core::ErrorKind::Closed);
  return {};
}

std::string SendTrack::debug() const {
  return fmt::format("RTCRtpSender {{ id: \"{}\" }}", id_);
}

void SendTrack::refresh_live(const std::set<std::string>& sendable) {
  if (live_.load() || stopped_.load()) return;
  // webrtcbin gives a transceiver its mid only once an answer for its section is applied.
  gchar* raw_mid = nullptr;
  g_object_get(transceiver_.get(), "mid", &raw_mid, nullptr);
  gst::Text mid(raw_mid);
  if (mid && sendable.contains(mid.get())) live_.store(true);
}

} // namespace webrtc
