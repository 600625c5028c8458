// Closing, the connect watchdog, peer loss and worker failure.
#include "integration/webrtc/session_fixture.hpp"
#include "webrtc/send_track.hpp"

#include <gtest/gtest.h>

using namespace webrtc_test;
using namespace std::chrono_literals;

namespace {

webrtc::Options manual_options() {
  auto o = test_options();
  // The manual clock jumps: keep the liveness check out of the watchdog's tests.
  o.liveness.disconnected_after = std::chrono::hours(10);
  o.liveness.failed_after = std::chrono::hours(20);
  return o;
}

} // namespace

TEST(Lifecycle, CloseCleansUpAndReportsNothingAfterClosed) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  auto c = s.connect();
  auto track = s.add_track(c);
  Feeder feed(track);
  ASSERT_TRUE(s.wait_state("connected"));

  auto r = webrtc::close_webrtc_connection(*s.app);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_null());
  // Everything happened before the command answered.
  EXPECT_EQ(s.states().back(), "closed");
  EXPECT_EQ(s.stop_all_calls.load(), 1);
  EXPECT_EQ(
      s.log.count("Peer connection closed, closing all streams and unregistering message listener"),
      1u);
  EXPECT_EQ(c->connection_state(), "closed");
  ASSERT_TRUE(Session::wait([&] { return feed.refused(); }));
  EXPECT_EQ(feed.last_error(), "connection closed");

  // The w2t listener is gone.
  s.log.clear();
  (void)s.app->emit("webrtc-w2t", shell::Json{{"answer", {{"type", "answer"}, {"sdp", "v=0"}}}});
  EXPECT_EQ(s.log.count("Received answer"), 0u);

  // A second close answers null and reports nothing; nothing follows "closed", even once the
  // peer is gone and every timer and task that was due has run.
  auto forbidden = s.forbid_state_reports();
  r = webrtc::close_webrtc_connection(*s.app);
  ASSERT_TRUE(r.ok());
  peer.vanish();
  s.settle();
  s.app->unlisten(forbidden);
  auto states = s.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "closed"), 1);
  EXPECT_EQ(states.back(), "closed");
  EXPECT_EQ(s.stop_all_calls.load(), 1);

  // The closed connection has left the slot; whoever still holds it finds it refusing new work.
  auto slot = s.app->state<webrtc::ConnectionSlot>();
  EXPECT_EQ(slot->connection, nullptr);
  auto t = c->add_opus_track("Mic");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "connection closed");
  auto rm = c->remove_track(track);
  ASSERT_FALSE(rm.ok());
  EXPECT_EQ(rm.error().rfind("Failed to remove sender: ", 0), 0u);

  // The next start makes a new one; there is no old one to close.
  c.reset();
  auto fresh = s.connect();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->connection_state(), "closed");
  EXPECT_EQ(s.log.count("Old WebRTC connection has count"), 0u);
  EXPECT_EQ(s.log.count("creating new webrtc connection"), 1u); // since the log was cleared
}

// What a closed connection had goes with it when the command answers: the connection, its send
// tracks (each a pad and a buffer pool) and webrtcbin with every transceiver it made, however
// many starts and stops it served. A closed connection kept alive held all of it.
TEST(Lifecycle, CloseLetsGoOfEverythingTheConnectionHad) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  std::weak_ptr<webrtc::PeerConnection> connection;
  std::weak_ptr<webrtc::GstPeerConnection> engine;
  std::vector<std::weak_ptr<webrtc::TrackSender>> senders;
  std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>> transceivers;
  {
    auto c = s.connect();
    connection = c;
    engine = Session::gst(c);
    for (std::size_t i = 1; i <= 3; ++i) {
      auto track = s.add_track(c);
      ASSERT_TRUE(track);
      ASSERT_TRUE(Session::wait([&] { return s.log.count("Answer accepted") == 2 * i - 1; }))
          << s.road();
      ASSERT_TRUE(c->remove_track(track).ok());
      ASSERT_TRUE(Session::wait([&] { return s.log.count("Answer accepted") == 2 * i; }))
          << s.road();
      auto* raw = std::dynamic_pointer_cast<webrtc::SendTrack>(track)->transceiver();
      transceivers.emplace_back(new GWeakRef, [](GWeakRef* r) {
        g_weak_ref_clear(r);
        delete r;
      });
      g_weak_ref_init(transceivers.back().get(), raw);
      senders.push_back(track);
    }
  }
  ASSERT_TRUE(webrtc::close_webrtc_connection(*s.app).ok());
  EXPECT_TRUE(connection.expired());
  EXPECT_TRUE(engine.expired());
  for (const auto& sender : senders)
    EXPECT_TRUE(sender.expired());
  for (const auto& t : transceivers) {
    GObject* alive = static_cast<GObject*>(g_weak_ref_get(t.get()));
    EXPECT_EQ(alive, nullptr) << "a transceiver outlived its connection";
    if (alive) g_object_unref(alive);
  }
}

TEST(Lifecycle, CloseWithoutConnectionAnswersNull) {
  Session s;
  auto r = webrtc::close_webrtc_connection(*s.app);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_null());
  EXPECT_TRUE(s.states().empty());
}

TEST(Lifecycle, WatchdogClosesAnUnansweredOfferAfterItsTime) {
  ORU_REQUIRE_NETNS();
  Session s(manual_options(), true);
  WebPeer peer(*s.app);
  peer.answer_offers = false;
  auto c = s.connect();
  auto track = s.add_track(c);
  ASSERT_TRUE(peer.wait_for([&] { return !peer.offers().empty(); }));
  s.advance(59s);
  EXPECT_EQ(s.log.count("Checking if managed to connect after sending offer"), 0u);
  EXPECT_NE(c->connection_state(), "closed");
  s.advance(1s);
  ASSERT_TRUE(Session::wait([&] { return c->connection_state() == "closed"; }));
  EXPECT_EQ(s.log.count("Checking if managed to connect after sending offer"), 1u);
  EXPECT_EQ(s.log.count("connection state: new"), 1u);
  EXPECT_EQ(s.log.count("Closing WebRTC connection because it failed to connect"), 1u);
  EXPECT_EQ(s.states().back(), "closed");
  EXPECT_TRUE(Session::wait([&] { return s.stop_all_calls.load() == 1; }));
  EXPECT_EQ(s.stop_all_calls.load(), 1);
}

TEST(Lifecycle, WatchdogLeavesAConnectedConnectionAlone) {
  ORU_REQUIRE_NETNS();
  Session s(manual_options(), true);
  WebPeer peer(*s.app);
  auto c = s.connect();
  auto track = s.add_track(c);
  Feeder feed(track);
  ASSERT_TRUE(s.wait_state("connected"));
  s.advance(61s);
  ASSERT_TRUE(Session::wait([&] { return s.log.count("connection state: connected") == 1; }));
  EXPECT_EQ(s.log.count("Closing WebRTC connection"), 0u);
  EXPECT_EQ(c->connection_state(), "connected");
}

// A renegotiation the web app starts on a live call must not give that call a deadline.
TEST(Lifecycle, RemoteOfferArmsNoWatchdog) {
  ORU_REQUIRE_NETNS();
  Session s(manual_options(), true);
  WebPeer rival(*s.app);
  rival.answer_offers = false;
  auto c = s.connect();
  rival.offer_own_track();
  ASSERT_TRUE(Session::wait([&] { return s.log.count("Offer accepted") == 1; }));
  s.advance(61s);
  s.advance(1s); // the steps above ran every timer that was due
  EXPECT_EQ(s.log.count("Checking if managed to connect after sending offer"), 0u);
  EXPECT_NE(c->connection_state(), "closed");
}

// On the real clock: the ICE agent's keepalive checks, which find the vanished peer, run on
// libnice's own timers, which the manual clock cannot drive.
TEST(Lifecycle, LostPeerIsReportedFailedAndClosed) {
  ORU_REQUIRE_NETNS();
  Session s; // the production liveness thresholds
  WebPeer peer(*s.app);
  auto c = s.connect();
  auto track = s.add_track(c);
  Feeder feed(track);
  ASSERT_TRUE(s.wait_state("connected"));
  ASSERT_TRUE(Session::wait([&] {
    return Session::gst(c)->incoming_stats().rtcp_rr + Session::gst(c)->incoming_stats().rtcp_sr >
           0;
  }));
  peer.vanish();
  ASSERT_TRUE(s.wait_state("closed", 120s)) << ::testing::PrintToString(s.states());
  auto states = s.states();
  auto at = std::find(states.begin(), states.end(), "connected");
  ASSERT_NE(at, states.end());
  std::vector<std::string> after(at, states.end());
  // "disconnected" may come first, when the silence is judged before the agent gives up.
  std::erase(after, "disconnected");
  EXPECT_EQ(after, (std::vector<std::string>{"connected", "failed", "closed"}))
      << ::testing::PrintToString(states);
  // The captures are stopped right after "closed" went out.
  EXPECT_TRUE(Session::wait([&] { return s.stop_all_calls.load() == 1; }));
  EXPECT_EQ(s.stop_all_calls.load(), 1);
}

// After a stop-all nothing is sent either way, and the peer's checks end inside the ICE agent:
// the call lives on what the agent knows, well past the silence that fails a call, and the next
// start uses it. On the real clock (about 40 s), for the agent's timers.
TEST(Lifecycle, IdleCallAfterStopAllLivesAndTakesTheNextTrack) {
  ORU_REQUIRE_NETNS();
  auto o = test_options(); // the production liveness thresholds
  Session s(o);
  WebPeer peer(*s.app);
  auto c = s.connect();
  auto a = s.add_track(c, "A");
  {
    Feeder feed(a);
    ASSERT_TRUE(s.wait_state("connected"));
    ASSERT_TRUE(peer.wait_for([&] { return peer.packets() > 10; }));
    ASSERT_TRUE(c->remove_track(a).ok());
    ASSERT_TRUE(Session::wait([&] { return s.log.count("Answer accepted") == 2; }));
  }
  for (const auto& t : Session::gst(c)->transceivers())
    EXPECT_TRUE(t.direction == "recvonly" || t.direction == "inactive") << t.direction;

  peer.quiet(true);
  auto forbidden = s.forbid_state_reports();
  auto idle_from = s.runtime->clock().now();
  auto heard = Session::gst(c)->incoming_stats().total();
  // A check that ran this long after the last media has judged the idle call.
  auto held = o.liveness.failed_after + 10s;
  ASSERT_TRUE(Session::wait(
      [&] { return Session::gst(c)->liveness_checked_at() >= idle_from + held; }, held + 20s));
  s.app->unlisten(forbidden);
  EXPECT_EQ(c->connection_state(), "connected");
  // At most what was in flight arrived meanwhile.
  EXPECT_LE(Session::gst(c)->incoming_stats().total(), heard + 2);

  peer.quiet(false);
  EXPECT_EQ(s.connect(), c);
  auto b = s.add_track(c, "B");
  Feeder feed(b);
  auto before = peer.packets();
  ASSERT_TRUE(peer.wait_for([&] { return peer.packets() > before + 25; })) << s.road();
  auto states = s.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "closed"), 0);
  EXPECT_EQ(s.stop_all_calls.load(), 0);
}

TEST(Lifecycle, WorkerThatCannotEmitTakesItsConnectionDown) {
  ORU_REQUIRE_NETNS();
  Session s;
  // The event loop has ended under the worker: emits fail.
  s.backend->fail_deliveries("the event loop has ended");
  auto c = s.connect();
  auto track = s.add_track(c);
  ASSERT_TRUE(Session::wait([&] { return c->connection_state() == "closed"; }));
  EXPECT_EQ(s.log.count("signalling worker ended: "), 1u);
  EXPECT_TRUE(Session::wait([&] { return s.stop_all_calls.load() == 1; }));
  EXPECT_EQ(s.stop_all_calls.load(), 1);
}

TEST(Lifecycle, RefusedRemoteTrackGoesToASinkAndTheConnectionLives) {
  ORU_REQUIRE_NETNS();
  Session s;
  s.refuse_tracks = true;
  WebPeer peer(*s.app);
  auto c = s.connect();
  peer.offer_own_track();
  ASSERT_TRUE(s.wait_state("connected"));
  ASSERT_TRUE(Session::wait([&] { return s.log.count("Failed to play remote track: ") == 1; }));
  EXPECT_EQ(s.log.count("Failed to play remote track: Received track with unsupported codec: test"),
            1u);
  auto t = s.remote_tracks().at(0);
  EXPECT_FALSE(t->read_payload(10ms).ok()); // ended: nothing reads from it
  // The peer's audio goes on arriving into the sink, and the connection reports nothing.
  auto forbidden = s.forbid_state_reports();
  auto rtp = Session::gst(c)->incoming_stats().rtp;
  ASSERT_TRUE(Session::wait([&] { return Session::gst(c)->incoming_stats().rtp > rtp + 10; }));
  s.settle();
  s.app->unlisten(forbidden);
  EXPECT_EQ(c->connection_state(), "connected");
}

TEST(Lifecycle, WithoutAudioHooksCloseStillWorks) {
  ORU_REQUIRE_NETNS();
  Session s(test_options(), false, false);
  WebPeer peer(*s.app);
  auto c = s.connect();
  peer.offer_own_track();
  ASSERT_TRUE(s.wait_state("connected"));
  ASSERT_TRUE(webrtc::close_webrtc_connection(*s.app).ok());
  EXPECT_EQ(s.states().back(), "closed");
}
