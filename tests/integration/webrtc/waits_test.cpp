// The waits for webrtcbin: each ends within its bound, and the promise in flight is interrupted
// once however many ends reach it.
#include "support/webrtc_session.hpp"

#include <algorithm>
#include <future>
#include <glib.h>
#include <gtest/gtest.h>

using namespace webrtc_test;
using namespace std::chrono_literals;

namespace {

constexpr auto kGenerous = 20s;

// Watches the emissions of one of webrtcbin's signals, on whichever thread emits it (an emission
// hook runs there, before any handler). With `hold`, the first emission waits there until
// released: held in its first "on-negotiation-needed" (which comes as the pipeline readies, or
// with the first track), webrtcbin's own thread answers no promise.
class Emissions {
public:
  Emissions(const char* signal, bool hold) : hold_(hold) {
    webrtc::ensure_gstreamer();
    // The type is there once a webrtcbin has been made.
    if (GstElement* made = gst_element_factory_make("webrtcbin", nullptr))
      gst_object_unref(gst_object_ref_sink(made));
    GType type = g_type_from_name("GstWebRTCBin");
    signal_ = type ? g_signal_lookup(signal, type) : 0;
    if (signal_) hook_ = g_signal_add_emission_hook(signal_, 0, on_emission, this, nullptr);
  }
  ~Emissions() {
    release();
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !holding_; });
    if (hook_) g_signal_remove_emission_hook(signal_, hook_);
  }
  Emissions(const Emissions&) = delete;
  Emissions& operator=(const Emissions&) = delete;

  bool watching() const { return hook_ != 0; }
  bool wait_for(int count) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kGenerous, [&] { return seen_ >= count; });
  }
  bool wait_held() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kGenerous, [&] { return holding_; });
  }
  // Releases the hold as it goes: declared after what waits on the hold, it goes first.
  struct ReleaseOnExit {
    Emissions& held;
    ~ReleaseOnExit() { held.release(); }
  };

  void release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

private:
  static gboolean on_emission(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
    auto* self = static_cast<Emissions*>(data);
    std::unique_lock lock(self->m_);
    ++self->seen_;
    self->cv_.notify_all();
    if (!self->hold_ || self->seen_ > 1) return TRUE;
    self->holding_ = true;
    self->cv_.notify_all();
    self->cv_.wait_for(lock, 2 * kGenerous, [&] { return self->released_; });
    self->holding_ = false;
    self->cv_.notify_all();
    return TRUE;
  }

  const bool hold_;
  guint signal_ = 0;
  gulong hook_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  int seen_ = 0;
  bool holding_ = false;
  bool released_ = false;
};

// A native listener of the conversation's state reports, for as long as it lives.
class StateListener {
public:
  StateListener(shell::App& app, std::function<void(const std::string&)> heard) : app_(app) {
    id_ = app_.listen("webrtc-connection-state-change",
                      [heard = std::move(heard)](const shell::Event& e) {
                        if (e.payload.is_string()) heard(e.payload.get<std::string>());
                      });
  }
  ~StateListener() { app_.unlisten(id_); }
  StateListener(const StateListener&) = delete;
  StateListener& operator=(const StateListener&) = delete;

private:
  shell::App& app_;
  shell::ListenerId id_ = 0;
};

// GStreamer's criticals while it lives (a promise interrupted twice is one).
class Criticals {
public:
  Criticals() {
    id_ = g_log_set_handler(
        "GStreamer",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        on_log, this);
  }
  ~Criticals() { g_log_remove_handler("GStreamer", id_); }
  Criticals(const Criticals&) = delete;
  Criticals& operator=(const Criticals&) = delete;
  std::vector<std::string> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }

private:
  static void on_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
    auto* self = static_cast<Criticals*>(data);
    std::lock_guard lock(self->m_);
    self->seen_.emplace_back(message ? message : "");
  }
  guint id_ = 0;
  mutable std::mutex m_;
  std::vector<std::string> seen_;
};

// A probe of the conversation's slot that is not answered for a second: some start holds it.
bool slot_held(webrtc::Conversation& conversation, std::vector<std::future<bool>>& pending_probes) {
  for (int i = 0; i < 200; ++i) {
    auto probe = std::async(std::launch::async, [&] { return conversation.live(); });
    if (probe.wait_for(1s) != std::future_status::ready) {
      pending_probes.push_back(std::move(probe));
      return true;
    }
  }
  return false;
}

} // namespace

// A description is being made while webrtcbin's thread is held, so its promise goes unanswered;
// a start queues behind it for the track set, holding the slot. A close asked then ends the wait
// at once: the description and the start fail as closed, nobody gives up on webrtcbin, and the
// close answers. Without a close the wait ends at its bound: the description fails with the error
// that says so, the start with it, and the connection reports "failed" and is closed.
TEST(WebrtcbinWaits, AStartHeldBehindAnUnansweredPromiseLetsACloseThrough) {
  ORU_REQUIRE_NETNS();
  const std::string gave_up = "webrtcbin gave no reply to its promise within 3000 ms";
  struct Case {
    const char* what;
    bool close;
    std::string error;
    std::vector<std::string> last_states;
  } cases[] = {
      {"a close is asked", true, "connection closed", {"closed"}},
      {"no close is asked", false, gave_up, {"failed", "closed"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto options = test_options();
    options.webrtcbin_wait = 3s;
    options.connect_watchdog = std::chrono::hours(1);
    Emissions held("on-negotiation-needed", true);
    Emissions offers("create-offer", false);
    ASSERT_TRUE(held.watching() && offers.watching());
    Session s(options);
    // A closing pipeline waits for webrtcbin's thread: whoever sees the end lets it go.
    StateListener release(*s.app, [&](const std::string& state) {
      if (state == "failed" || state == "closed") held.release();
    });
    auto c = s.connect();
    ASSERT_TRUE(s.add_track(c, "Headset"));
    ASSERT_TRUE(held.wait_held());

    auto gst = Session::gst(c);
    std::future<core::Result<webrtc::SessionDescription>> offer;
    std::future<core::Status> start;
    std::future<core::Result<shell::Json>> close;
    std::vector<std::future<bool>> probes;
    Emissions::ReleaseOnExit release_on_exit{held};
    offer = std::async(std::launch::async, [&] { return gst->create_offer(); });
    ASSERT_TRUE(offers.wait_for(1)); // it waits, holding the track set
    start = std::async(std::launch::async, [&] {
      return s.conversation->add_track("Mic",
                                       [](const auto&, const auto&) { return core::Status{}; });
    });
    ASSERT_TRUE(slot_held(*s.conversation, probes));
    if (k.close) {
      close = std::async(std::launch::async, [&] { return s.conversation->close(); });
      const bool answered = close.wait_for(kGenerous) == std::future_status::ready;
      held.release(); // the test's own bound, on a failure
      EXPECT_TRUE(answered) << "the close waits for webrtcbin";
      EXPECT_TRUE(close.get().ok());
    } else {
      EXPECT_TRUE(s.wait_state("closed"));
    }
    auto made = offer.get();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), k.error);
    auto started = start.get();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "failed to create track: " + k.error);
    EXPECT_EQ(s.log.count("creating new webrtc connection"), 1u); // the start met the held one
    EXPECT_EQ(s.log.count("Giving up on the WebRTC connection"), k.close ? 0u : 1u);
    auto states = s.states();
    ASSERT_GE(states.size(), k.last_states.size());
    EXPECT_EQ(std::vector<std::string>(states.end() - k.last_states.size(), states.end()),
              k.last_states);
    if (k.close) {
      EXPECT_EQ(std::count(states.begin(), states.end(), "failed"), 0);
    }
  }
}

// The close interrupts the promise in flight; the end that follows it at once (the owner's, as
// it lets the connection go) finds none left to interrupt: GStreamer says nothing.
TEST(WebrtcbinWaits, TheEndAfterACloseInterruptsNoPromiseAgain) {
  ORU_REQUIRE_NETNS();
  Criticals criticals;
  Session s;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Emissions held("on-negotiation-needed", true);
    Emissions offers("create-offer", false);
    ASSERT_TRUE(held.watching() && offers.watching());
    auto c = s.connect();
    auto gst = Session::gst(c);
    StateListener end_at_once(*s.app, [&](const std::string& state) {
      if (state != "closed") return;
      gst->abandon(); // inside the close, right after its interruption
      held.release();
    });
    ASSERT_TRUE(s.add_track(c));
    ASSERT_TRUE(held.wait_held());
    std::future<core::Result<webrtc::SessionDescription>> offer;
    Emissions::ReleaseOnExit release_on_exit{held};
    offer = std::async(std::launch::async, [&] { return gst->create_offer(); });
    ASSERT_TRUE(offers.wait_for(1));
    EXPECT_TRUE(s.conversation->close().ok());
    auto made = offer.get();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "connection closed");
  }
  EXPECT_TRUE(criticals.seen().empty()) << criticals.seen().front();
}

// webrtcbin's own lock is held for good: its thread sits in the first "on-new-transceiver", which
// it emits holding that lock while the first track's pad is made, and is never let go. A start is
// midway there, holding the slot; a close ends its wait at once and answers within the bound,
// though the pipeline's stop never returns (that pipeline is given up); the next start gets a new
// connection that connects.
TEST(WebrtcbinWaits, ACloseAnswersWhileWebrtcbinsLockIsHeldForGood) {
  ORU_REQUIRE_NETNS();
  auto options = test_options();
  options.webrtcbin_wait = 2s;
  options.connect_watchdog = std::chrono::hours(1);
  Emissions held("on-new-transceiver", true);
  ASSERT_TRUE(held.watching());
  Session s(options);
  WebPeer peer(*s.app);
  auto use = [](const auto&, const auto&) { return core::Status{}; };
  std::future<core::Status> start;
  std::future<core::Result<shell::Json>> close;
  std::vector<std::future<bool>> probes;
  Emissions::ReleaseOnExit release_on_exit{held};
  start = std::async(std::launch::async, [&] { return s.conversation->add_track("Mic", use); });
  ASSERT_TRUE(held.wait_held());
  ASSERT_TRUE(slot_held(*s.conversation, probes));
  close = std::async(std::launch::async, [&] { return s.conversation->close(); });

  const bool answered = close.wait_for(kGenerous) == std::future_status::ready;
  if (!answered) held.release(); // the test's own bound, on today's failure
  ASSERT_TRUE(answered) << "the close waits for webrtcbin";
  EXPECT_TRUE(close.get().ok());
  auto started = start.get();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "failed to create track: connection closed");
  EXPECT_EQ(s.states().back(), "closed");
  EXPECT_EQ(s.log.count("The WebRTC connection's pipeline did not stop within 2000 ms"), 1u);

  ASSERT_TRUE(s.conversation->add_track("Mic", use).ok());
  EXPECT_EQ(s.log.count("creating new webrtc connection"), 2u);
  EXPECT_TRUE(s.wait_state("connected")) << s.road();
  EXPECT_TRUE(held.wait_held()) << "webrtcbin's lock was let go meanwhile";
}
