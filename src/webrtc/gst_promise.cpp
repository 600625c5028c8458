// The waits for webrtcbin, each bounded: its promises (which close() interrupts) and the calls
// that may block inside it.
#include "core/log.hpp"
#include "webrtc/enum_texts.hpp"
#include "webrtc/gst_engine.hpp"

#include <atomic>
#include <cstdint>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace webrtc {

namespace {

using Engine = GstPeerConnection::Engine;

// GLib hands a callback's data to another thread through locks of its own, which the thread
// sanitizer does not see: taken once by the writer after it made the data and once by the
// callback before it reads it, this one orders the two where the sanitizer looks (a promise's
// wait is found under its own lock instead).
std::mutex& handoff_mutex() {
  static std::mutex m; // leaf
  return m;
}
void hand_off() {
  std::lock_guard lock(handoff_mutex());
}

// Woken by webrtcbin's reply or by an interruption, whichever thread gives it.
using PromiseWait = GstPeerConnection::Engine::Waiter;

// The waits by the number their promise carries. webrtcbin keeps some promises for good (one
// given while it closes): nothing of ours lives as long as the promise itself.
struct PromiseWaits {
  std::mutex m; // leaf
  std::map<std::uintptr_t, std::shared_ptr<PromiseWait>> live;
  std::uintptr_t next = 0;
};
PromiseWaits& promise_waits() {
  static PromiseWaits waits;
  return waits;
}

class RegisteredWait {
public:
  RegisteredWait() : wait_(std::make_shared<PromiseWait>()) {
    auto& all = promise_waits();
    std::lock_guard lock(all.m);
    id_ = ++all.next;
    all.live.emplace(id_, wait_);
  }
  ~RegisteredWait() {
    auto& all = promise_waits();
    std::lock_guard lock(all.m);
    all.live.erase(id_);
  }
  RegisteredWait(const RegisteredWait&) = delete;
  RegisteredWait& operator=(const RegisteredWait&) = delete;
  gpointer data() const { return reinterpret_cast<gpointer>(id_); }
  PromiseWait& wait() const { return *wait_; }

private:
  std::shared_ptr<PromiseWait> wait_;
  std::uintptr_t id_ = 0;
};

void on_promise_settled(GstPromise*, gpointer data) {
  std::shared_ptr<PromiseWait> w;
  {
    auto& all = promise_waits();
    std::lock_guard lock(all.m);
    auto found = all.live.find(reinterpret_cast<std::uintptr_t>(data));
    if (found == all.live.end()) return; // its wait is over
    w = found->second;
  }
  w->wake();
}

} // namespace

bool GstPeerConnection::Engine::begin_inflight(GstPromise* p) {
  std::lock_guard lock(mutex);
  if (closed) return false;
  inflight = p;
  return true;
}

GstPromise* GstPeerConnection::Engine::take_inflight() {
  std::lock_guard lock(mutex);
  GstPromise* p = inflight;
  inflight = nullptr;
  return p ? gst_promise_ref(p) : nullptr;
}

// Emits a promise-taking action and waits for its reply, at most `wait_bound`. The reply
// structure (null: success without a value, as set-*-description gives), or an error.
Result<gst::Structure>
GstPeerConnection::Engine::await(const std::function<void(GstPromise*)>& emit) {
  RegisteredWait registered;
  auto& wait = registered.wait();
  gst::Promise p(gst_promise_new_with_change_func(on_promise_settled, registered.data(), nullptr));
  if (!begin_inflight(p.get())) {
    gst_promise_expire(p.get());
    return core::err("connection closed");
  }
  emit(p.get());
  const bool settled = wait.wait_for(wait_bound);
  // Not taken out already: nobody has interrupted it, and nobody will.
  bool ours;
  {
    std::lock_guard lock(mutex);
    ours = inflight == p.get();
    if (ours) inflight = nullptr;
  }
  if (!settled) {
    if (!ours) return core::err("connection closed");
    gst_promise_interrupt(p.get());
    return give_up("reply to its promise");
  }
  GstPromiseResult r = gst_promise_wait(p.get()); // settled: at once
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

namespace {

struct BoundedCall {
  std::function<void()> call;
  std::shared_ptr<GstPeerConnection::Engine::Waiter> done =
      std::make_shared<GstPeerConnection::Engine::Waiter>();
  std::atomic<bool> finished{false}; // set before `done` wakes: what the call wrote is there
};
using BoundedCallRef = std::shared_ptr<BoundedCall>;

void run_bounded_call(GstElement*, gpointer data) {
  hand_off();
  auto& c = **static_cast<BoundedCallRef*>(data);
  c.call();
  c.call = nullptr; // what it captured goes now, not with the last reference
  c.finished.store(true);
  c.done->wake();
}

void free_bounded_call(gpointer data) {
  delete static_cast<BoundedCallRef*>(data);
}

// What GStreamer's pool of such calls holds a reference to for each call until after it has
// returned: not the connection's pipeline, which then would outlive the connection's close by
// a moment. The call itself holds what it uses. Made once, kept for the process.
GstElement* call_anchor() {
  static GstElement* anchor = GST_ELEMENT(gst_object_ref_sink(gst_bin_new("oru-bounded-calls")));
  return anchor;
}

} // namespace

GstPeerConnection::Engine::Outcome
GstPeerConnection::Engine::run_bounded(std::function<void()> call, bool ended_by_close) {
  auto c = std::make_shared<BoundedCall>();
  c->call = std::move(call);
  if (ended_by_close) {
    std::lock_guard lock(mutex);
    if (closed) return Outcome::closed;
    waiters.push_back(c->done);
  }
  auto* data = new BoundedCallRef(c);
  hand_off();
  gst_element_call_async(call_anchor(), run_bounded_call, data, free_bounded_call);
  const bool woken = c->done->wait_for(wait_bound);
  if (ended_by_close) {
    std::lock_guard lock(mutex);
    std::erase(waiters, c->done);
  }
  if (c->finished.load()) return Outcome::done;
  return woken ? Outcome::closed : Outcome::timed_out;
}

Status GstPeerConnection::Engine::bounded(const char* what, std::function<void()> call) {
  switch (run_bounded(std::move(call), true)) {
  case Outcome::done:
    return {};
  case Outcome::closed:
    return core::err("connection closed");
  case Outcome::timed_out:
    break;
  }
  return give_up(what);
}

void GstPeerConnection::Engine::stop_pipeline() {
  {
    std::lock_guard lock(mutex);
    if (pipeline_stopping) return;
    pipeline_stopping = true;
  }
  // webrtcbin's stop joins its own thread and takes its lock: either may be held for good.
  auto stop = [self = shared_from_this()] {
    gst_element_set_state(self->pipeline.get(), GST_STATE_NULL);
  };
  if (run_bounded(stop, false) == Outcome::done) return;
  ORU_ERROR(kGstTarget,
            "The WebRTC connection's pipeline did not stop within {} ms: it is given up, and "
            "what it holds stays with webrtcbin",
            wait_bound.count());
}

core::Error GstPeerConnection::Engine::give_up(const char* what) {
  auto text = fmt::format("webrtcbin gave no {} within {} ms", what, wait_bound.count());
  ORU_ERROR(kGstTarget, "Giving up on the WebRTC connection: {}", text);
  fail(text);
  return core::err(text);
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
  w->wait();
  e_->rt->cancel(timer);
  std::lock_guard lock(e_->mutex);
  std::erase(e_->waiters, w);
  return !e_->closed;
}

} // namespace webrtc
