#pragma once
// The engine behind a GstPeerConnection: webrtcbin in its pipeline, the handlers, the connection's
// locks, its state reports, liveness, statistics and promise waits. Its parts: gst_pipeline.cpp
// (making and ending the pipeline), gst_trampolines.cpp (GLib signal handlers into the engine),
// gst_state.cpp (serialised state reports), gst_liveness.cpp (the liveness check's timer),
// gst_stats.cpp (incoming datagrams), gst_promise.cpp (webrtcbin's promises and waits that close()
// interrupts) and gst_connection.cpp (the PeerConnection calls).
#include "runtime/runtime.hpp"
#include "webrtc/gst_connection.hpp"
#include "webrtc/gst_handles.hpp"
#include "webrtc/liveness.hpp"
#include "webrtc/receive_track.hpp"
#include "webrtc/send_track.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace webrtc {

inline constexpr const char* kGstTarget = "oru-webrtc";

// Its locks' place in the program's lock order: the README's "Threads and locks".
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

  // State reports (gst_state.cpp).
  void report(ConnectionState s);
  void refresh_live_senders();
  void on_base_state(GstWebRTCPeerConnectionState s);

  // Statistics of the incoming datagrams (gst_stats.cpp).
  void note_incoming(std::span<const std::uint8_t> datagram);

  // The liveness check's timer (gst_liveness.cpp).
  void arm_liveness();
  void liveness_tick();

  // Promise waits (gst_promise.cpp).
  bool begin_inflight(GstPromise* p);
  void end_inflight();
  Result<gst::Structure> await(const std::function<void(GstPromise*)>& emit);
  Result<SessionDescription> make_description(const char* signal, const char* field);
  Status apply_description(const char* signal, const SessionDescription& d);

  gst::Array transceivers() const;
  bool has_transceivers() const;
};

namespace engine {
// Connected by set_handlers (gst_trampolines.cpp) and create (gst_pipeline.cpp).
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data);
GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer);
} // namespace engine

} // namespace webrtc
