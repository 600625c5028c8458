#pragma once
// The engine behind a GstPeerConnection: webrtcbin in its pipeline, the handlers, the connection's
// locks, its state reports, liveness, statistics and promise waits. Its parts: gst_pipeline.cpp
// (making and ending the pipeline), gst_trampolines.cpp (GLib signal handlers into the engine),
// gst_state.cpp (serialised state reports), gst_liveness.cpp (the liveness check's timer),
// gst_stats.cpp (incoming datagrams), gst_promise.cpp (the waits for webrtcbin, each bounded;
// close() interrupts its promises) and gst_connection.cpp (the PeerConnection calls).
#include "runtime/runtime.hpp"
#include "webrtc/gst_connection.hpp"
#include "webrtc/gst_handles.hpp"
#include "webrtc/liveness.hpp"
#include "webrtc/receive_track.hpp"
#include "webrtc/send_track.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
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

  // Nothing is called under it: what close() and abandon() end (the promise in flight, the
  // waiters, the tracks) is taken out under it and ended after.
  mutable std::mutex mutex; // leaf
  bool closed = false;
  // Owned by the waiting await(); whoever takes it out (that await, close(), abandon()) is the one
  // that may interrupt it, so that it is interrupted once at most.
  GstPromise* inflight = nullptr;
  std::vector<std::shared_ptr<SendTrack>> senders;
  std::vector<std::weak_ptr<ReceiveTrack>> tracks;

  // Reports go out one at a time; the state is readable without waiting for them. Held across
  // the state handler (which may emit, and on "closed" runs the owner's clean-up); not a leaf.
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

  // How long a wait for webrtcbin (a promise, a state change, a pad's events) may take before the
  // connection gives up on it and reports itself failed.
  std::chrono::milliseconds wait_bound;
  // Under `mutex`: the first wait given up, or the peer refused, as its error says it; empty
  // while neither was.
  std::string gave_up_on;

  // The peer's certificate against its description's fingerprint (gst_peer_check.cpp): nothing
  // goes to the peer or is played from it until it passed, and a refusal fails the connection.
  enum class PeerCheck { Pending, Passed, Refused };
  std::mutex peer_mutex;                     // leaf
  PeerCheck peer_check = PeerCheck::Pending; // under peer_mutex
  // Once the handshake is done; reports "failed" on the first refusal. Any thread but one that
  // holds the report lock.
  PeerCheck check_peer();

  Engine(LivenessOptions options, std::chrono::milliseconds bound)
      : liveness(options), wait_bound(bound) {}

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

  // Marks the connection closed and ends its waits (the promise in flight, sleeps, track reads)
  // and its send tracks; true for the first of these calls.
  bool end_waits();

  bool is_closed() const {
    std::lock_guard lock(mutex);
    return closed;
  }

  // Woken once, by whichever thread ends the wait: webrtcbin's reply, a timer, the close.
  struct Waiter {
    std::mutex m; // leaf
    std::condition_variable cv;
    bool woken = false;
    void wake() {
      {
        std::lock_guard lock(m);
        woken = true;
      }
      cv.notify_all();
    }
    void wait() {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return woken; });
    }
    // False when `bound` passed first.
    bool wait_for(std::chrono::milliseconds bound) {
      std::unique_lock lock(m);
      return cv.wait_for(lock, bound, [&] { return woken; });
    }
  };
  std::vector<std::shared_ptr<Waiter>> waiters; // under `mutex`
  // Woken by a DTLS encoder's probe when the close's close_notify leaves (gst_pipeline.cpp).
  Waiter close_notify_sent;
  bool playing = false;
  bool close_begun = false;       // under `mutex`: the first close() reports and stops
  bool pipeline_stopping = false; // under `mutex`
  std::atomic<bool> negotiation_deferred{false};
  // Held while a track joins and while a description is made and named, so that no description
  // holds a transceiver whose track ids are not known yet; so across the waits for webrtcbin
  // there (each at most `wait_bound`). Before `mutex` and `report_mutex`; never taken on
  // webrtcbin's threads.
  std::mutex track_set_mutex;
  Status ensure_playing();

  // Runs `call` on GStreamer's own thread for such calls and waits for it at most `wait_bound`,
  // or until the connection closes ("connection closed"; a call not begun then is not made):
  // past the bound the connection gives up (give_up). A call not waited for to its end is left,
  // holding what it captured, to end there whenever GStreamer lets it. Every call that takes
  // webrtcbin's own lock (its properties, its pads, its transceiver list) goes through here.
  Status bounded(const char* what, std::function<void()> call);
  enum class Outcome { done, closed, timed_out };
  // What bounded() runs on; the close's own stop passes `ended_by_close` false.
  Outcome run_bounded(std::function<void()> call, bool ended_by_close);
  // Stops the pipeline (to NULL), waiting at most `wait_bound`; once per connection. A pipeline
  // whose stop does not return in time is given up (logged at error): it stays with the call
  // that stops it, which holds the engine, so nothing of it is freed under webrtcbin.
  void stop_pipeline();
  // Reports the connection failed (its owner closes it) after a wait for webrtcbin that did not
  // end in time; the error says which.
  core::Error give_up(const char* what);

  // State reports (gst_state.cpp).
  void report(ConnectionState s);
  // The connection stays "failed" for `why` (the first reason given) until its owner closes it;
  // reported once.
  void fail(const std::string& why);
  void refresh_live_senders();
  void on_base_state(GstWebRTCPeerConnectionState s);

  // Statistics of the incoming datagrams, and our media going out (gst_stats.cpp).
  void note_incoming(std::span<const std::uint8_t> datagram);
  void note_outgoing(std::span<const std::uint8_t> datagram);
  std::atomic<std::uint64_t> sent_rtp{0};

  // The liveness check's timer (gst_liveness.cpp).
  void arm_liveness();
  void liveness_tick();

  // Promise waits (gst_promise.cpp).
  bool begin_inflight(GstPromise* p);
  // The promise in flight, taken out with a reference of its own: to interrupt, then unref.
  GstPromise* take_inflight();
  Result<gst::Structure> await(const std::function<void(GstPromise*)>& emit);
  Result<SessionDescription> make_description(const char* signal, const char* field);
  Status apply_description(const char* signal, const SessionDescription& d);

  // The close's end of the pipeline (gst_pipeline.cpp): the peer is told (DTLS close_notify,
  // waited for at most 200 ms), then the pipeline stops.
  void end_transport();

  gst::Array transceivers() const;
  bool has_transceivers() const;
};

namespace engine {
// Connected by set_handlers (gst_trampolines.cpp) and create (gst_pipeline.cpp).
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data);
GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer);
} // namespace engine

} // namespace webrtc
