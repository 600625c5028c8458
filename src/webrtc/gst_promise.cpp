// webrtcbin's promises, and the waits that close() interrupts.
#include "webrtc/enum_texts.hpp"
#include "webrtc/gst_engine.hpp"

#include <fmt/format.h>

namespace webrtc {

namespace {

constexpr const char* kTarget = kGstTarget;
using Engine = GstPeerConnection::Engine;

} // namespace

bool GstPeerConnection::Engine::begin_inflight(GstPromise* p) {
  std::lock_guard lock(mutex);
  if (closed) return false;
  inflight = p;
  return true;
}

void GstPeerConnection::Engine::end_inflight() {
  std::lock_guard lock(mutex);
  inflight = nullptr;
}

// Emits a promise-taking action and waits for its reply. The reply structure (null: success
// without a value, as set-*-description gives), or an error.
Result<gst::Structure>
GstPeerConnection::Engine::await(const std::function<void(GstPromise*)>& emit) {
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

Result<SessionDescription> GstPeerConnection::Engine::make_description(const char* signal,
                                                                       const char* field) {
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

Status GstPeerConnection::Engine::apply_description(const char* signal,
                                                    const SessionDescription& d) {
  auto type = sdp_type(d.type);
  if (!type) return core::err("unknown description type " + d.type);
  if (d.sdp.find("v=0") != 0) return core::err("SdpParse: the description does not begin with v=0");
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

} // namespace webrtc
