// Closing, the connect watchdog, peer loss and worker failure.
#include "analytics/analytics.hpp"
#include "audio/fake/fake_host.hpp"
#include "audio/recorder.hpp"
#include "audio/stream_table.hpp"
#include "support/webrtc_session.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/send_track.hpp"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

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
  EXPECT_FALSE(s.conversation->live()); // no connection yet
  auto c = s.connect();
  EXPECT_TRUE(s.conversation->live()); // new or connecting: the page is in a conversation
  auto track = s.add_track(c);
  Feeder feed(track);
  ASSERT_TRUE(s.wait_state("connected"));
  EXPECT_TRUE(s.conversation->live());
  EXPECT_EQ(s.live_listeners("webrtc-w2t"), 1u);

  auto r = s.conversation->close();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_null());
  // Everything happened before the command answered.
  EXPECT_EQ(s.states().back(), "closed");
  EXPECT_EQ(s.stop_all_calls.load(), 1);
  EXPECT_EQ(
      s.log.count("Peer connection closed, closing all streams and unregistering message listener"),
      1u);
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Closed);
  ASSERT_TRUE(Session::wait([&] { return feed.refused(); }));
  EXPECT_EQ(feed.last_error(), "connection closed");

  // The w2t listener is gone.
  EXPECT_EQ(s.live_listeners("webrtc-w2t"), 0u);
  s.log.clear();
  (void)s.app->emit("webrtc-w2t", shell::Json{{"answer", {{"type", "answer"}, {"sdp", "v=0"}}}});
  EXPECT_EQ(s.log.count("Received answer"), 0u);

  // A second close answers null and reports nothing; nothing follows "closed", even once the
  // peer is gone and every timer and task that was due has run.
  auto forbidden = s.forbid_state_reports();
  r = s.conversation->close();
  ASSERT_TRUE(r.ok());
  peer.vanish();
  s.settle();
  s.app->unlisten(forbidden);
  auto states = s.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "closed"), 1);
  EXPECT_EQ(states.back(), "closed");
  EXPECT_EQ(s.stop_all_calls.load(), 1);

  // The closed connection has left the slot; whoever still holds it finds it refusing new work.
  EXPECT_EQ(s.conversation->connection(), nullptr);
  EXPECT_FALSE(s.conversation->live());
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
  EXPECT_NE(fresh->connection_state(), webrtc::ConnectionState::Closed);
  EXPECT_EQ(s.log.count("Old WebRTC connection has count"), 0u);
  EXPECT_EQ(s.stop_all_calls.load(), 1);
  states = s.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "closed"), 1);
  EXPECT_EQ(s.log.count("creating new webrtc connection"), 1u); // since the log was cleared
}

// What a closed connection had goes with it when the command answers: the connection, its send
// tracks (each a pad and a buffer pool) and webrtcbin with every transceiver it made, however
// many starts and stops it served. A closed connection kept alive held all of it.
TEST(Lifecycle, CloseLetsGoOfEverythingTheConnectionHad) {
  ORU_REQUIRE_NETNS();
  std::weak_ptr<webrtc::PeerConnection> connection;
  std::weak_ptr<webrtc::GstPeerConnection> engine;
  std::vector<std::weak_ptr<webrtc::TrackSender>> senders;
  std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>> transceivers;
  // What the connection freed goes back to the system once, when all of it is gone.
  std::atomic<int> given_back{0};
  std::atomic<bool> gone_when_given_back{false};
  auto options = test_options();
  options.give_back_memory = [&] {
    ++given_back;
    gone_when_given_back =
        connection.expired() && engine.expired() &&
        std::all_of(senders.begin(), senders.end(), [](const auto& t) { return t.expired(); });
  };
  Session s(options);
  WebPeer peer(*s.app);
  {
    auto c = s.connect();
    connection = c;
    engine = Session::gst(c);
    for (std::size_t i = 1; i <= 3; ++i) {
      auto track = s.add_track(c);
      ASSERT_TRUE(track);
      ASSERT_TRUE(s.wait_signaling([&](const Seen& k) { return k.answers_accepted == 2 * i - 1; }))
          << s.road();
      ASSERT_TRUE(c->remove_track(track).ok());
      ASSERT_TRUE(s.wait_signaling([&](const Seen& k) { return k.answers_accepted == 2 * i; }))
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
  ASSERT_TRUE(s.conversation->close().ok());
  EXPECT_TRUE(connection.expired());
  EXPECT_TRUE(engine.expired());
  for (const auto& sender : senders)
    EXPECT_TRUE(sender.expired());
  for (const auto& t : transceivers) {
    GObject* alive = static_cast<GObject*>(g_weak_ref_get(t.get()));
    EXPECT_EQ(alive, nullptr) << "a transceiver outlived its connection";
    if (alive) g_object_unref(alive);
  }
  ASSERT_TRUE(Session::wait([&] { return given_back.load() > 0; }));
  EXPECT_TRUE(gone_when_given_back);
  ASSERT_TRUE(s.conversation->close().ok()); // nothing held: nothing to give back
  s.settle();
  EXPECT_EQ(given_back.load(), 1);
}

// What the page hears of a connection ends with its "closed": a message of the connection's
// signalling that was on its way when the close came reaches the page before "closed", and
// none follows it. The page here takes its time over the message, and the close comes meanwhile.
TEST(Lifecycle, NothingOfAConnectionReachesThePageAfterItsClosed) {
  ORU_REQUIRE_NETNS();
  struct Case {
    const char* what;
    const char* member; // of the "webrtc-t2w" message during which the close comes
    bool stop_first;    // the track is stopped first: the message is its renegotiation's offer
  } cases[] = {{"the offer of a stop", "offer", true},
               {"a local candidate", "iceCandidate", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Session s;
    WebPeer peer(*s.app);
    auto c = s.connect();
    auto track = s.add_track(c);
    if (k.stop_first) {
      ASSERT_TRUE(s.wait_signaling([](const Seen& n) { return n.answers_accepted == 1; }));
    }
    std::atomic<bool> armed{!k.stop_first}, closing{false};
    std::thread closer;
    std::shared_ptr<void> unhook(nullptr, [&](void*) { s.backend->before_delivery({}); });
    s.backend->before_delivery(
        [&](const std::string&, const std::string& name, const shell::Json& payload) {
          if (name != "webrtc-t2w" || !payload[k.member].is_object() || !armed.exchange(false))
            return;
          closer = std::thread([&] { EXPECT_TRUE(s.conversation->close().ok()); });
          closing = true;
          // Time for the close to tell the page "closed", unless it waits for this message.
          (void)s.backend->wait_deliveries(
              "orupa",
              [](const std::vector<shell::fake::Delivered>& seen) {
                return std::any_of(seen.begin(), seen.end(), [](const auto& d) {
                  return d.name == webrtc::kStateEvent && d.payload == "closed";
                });
              },
              1s);
        });
    if (k.stop_first) {
      armed = true;
      ASSERT_TRUE(c->remove_track(track).ok());
    }
    ASSERT_TRUE(Session::wait([&] { return closing.load(); })) << s.road();
    closer.join();
    unhook.reset();
    auto seen = s.backend->delivered("orupa");
    auto closed = std::find_if(seen.begin(), seen.end(), [](const auto& d) {
      return d.name == webrtc::kStateEvent && d.payload == "closed";
    });
    ASSERT_NE(closed, seen.end());
    for (auto it = closed + 1; it != seen.end(); ++it)
      if (it->name != "webrtc-w2t") // the peer's own, which reach every page here
        ADD_FAILURE() << "after \"closed\": " << it->name << " " << it->text;
    EXPECT_TRUE(std::any_of(seen.begin(), closed, [&](const auto& d) {
      return d.name == "webrtc-t2w" && d.payload[k.member].is_object();
    })) << "the message in flight was lost";
  }
}

// A stop's renegotiation and the close right behind it, again and again: the close comes at once,
// or as the stop's offer has just been applied and is about to leave, and the page hears nothing
// of the connection after "closed".
TEST(Lifecycle, AStopAndACloseAtOnceSendNothingAfterClosed) {
  ORU_REQUIRE_NETNS();
  Session s;
  for (std::uint64_t round = 1; round <= 30; ++round) {
    const bool at_once = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (at_once ? ", at once" : ", offer applied"));
    s.backend->clear_delivered();
    WebPeer peer(*s.app);
    auto c = s.connect();
    auto track = s.add_track(c);
    ASSERT_TRUE(s.wait_signaling([&](const Seen& n) { return n.answers_accepted == round; }))
        << s.road();
    peer.answer_offers = false; // the stop's offer stays applied and unanswered
    ASSERT_TRUE(c->remove_track(track).ok());
    if (!at_once) {
      ASSERT_TRUE(
          s.wait_signaling([](const Seen& n) { return n.signaling_state == "have-local-offer"; }));
    }
    ASSERT_TRUE(s.conversation->close().ok());
    // The close has joined the connection's signalling worker: all it sent is in.
    auto seen = s.backend->delivered("orupa");
    auto closed = std::find_if(seen.begin(), seen.end(), [](const auto& d) {
      return d.name == webrtc::kStateEvent && d.payload == "closed";
    });
    ASSERT_NE(closed, seen.end());
    for (auto it = closed + 1; it != seen.end(); ++it)
      if (it->name != "webrtc-w2t") // the peer's own, which reach every page here
        ADD_FAILURE() << "after \"closed\": " << it->name << " " << it->text;
  }
}

TEST(Lifecycle, CloseWithoutConnectionAnswersNull) {
  Session s;
  auto r = s.conversation->close();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_null());
  EXPECT_TRUE(s.states().empty());
}

// The captures' track port: the capture's part runs on an open connection before any report, the
// state is reported by the conversation after a capture that succeeded and not after one that
// failed, and the capture's error comes back as it was given.
TEST(TrackPort, RunsTheCaptureBeforeAnyReportAndReportsOnlyAfterASuccess) {
  struct Case {
    const char* name;
    std::optional<std::string> capture_error;
    std::size_t reports;
  } cases[] = {{"a capture that starts", std::nullopt, 1},
               {"a capture that fails", "failed to send message through velmo", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    std::promise<void> inside, release;
    auto released = release.get_future().share();
    std::shared_ptr<webrtc::TrackSender> handed;
    std::optional<core::Status> result;
    std::thread start([&] {
      result = s.conversation->add_track(
          "Test Mic",
          [&](const std::shared_ptr<webrtc::PeerConnection>& pc,
              const std::shared_ptr<webrtc::TrackSender>& track) -> core::Status {
            handed = track;
            EXPECT_FALSE(pc->is_closed());
            inside.set_value();
            released.wait();
            if (c.capture_error) {
              (void)pc->remove_track(track); // the track is the capture's to take back
              return core::err(*c.capture_error);
            }
            return {};
          });
    });
    inside.get_future().wait();
    EXPECT_TRUE(s.states().empty()) << "reported before the capture was in place";
    release.set_value();
    start.join();
    ASSERT_TRUE(s.conversation->close().ok());
    ASSERT_TRUE(result.has_value());
    if (c.capture_error) {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->error(), *c.capture_error);
    } else {
      EXPECT_TRUE(result->ok()) << result->error();
    }
    ASSERT_TRUE(handed);
    // What the port reported, then the close's "closed".
    auto states = s.states();
    ASSERT_EQ(states.size(), c.reports + 1);
    if (c.reports) {
      EXPECT_EQ(states.front(), "new");
    }
    EXPECT_EQ(states.back(), "closed");
    EXPECT_EQ(s.conversation->connection(), nullptr);
  }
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
  EXPECT_NE(c->connection_state(), webrtc::ConnectionState::Closed);
  s.advance(1s);
  ASSERT_TRUE(
      Session::wait([&] { return c->connection_state() == webrtc::ConnectionState::Closed; }));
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
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
}

// An offer on a connected call that is never answered leaves the connection waiting for good:
// every later negotiation is owed behind it, so a later start would send nothing. Its check, a
// minute after it, closes the connection as an unconnected one is closed, and the next start
// makes a new one; an offer answered late leaves the call alone.
TEST(Lifecycle, WatchdogClosesAConnectedCallWhoseOfferIsNotAnswered) {
  ORU_REQUIRE_NETNS();
  struct Case {
    const char* what;
    bool answered;
  } cases[] = {{"the second offer is never answered", false},
               {"the second offer is answered late", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Session s(manual_options(), true);
    WebPeer peer(*s.app);
    auto c = s.connect();
    auto a = s.add_track(c, "A");
    Feeder feed(a);
    ASSERT_TRUE(s.wait_state("connected")) << s.road();
    ASSERT_TRUE(s.wait_signaling([](const Seen& n) { return n.answers_accepted == 1; }));
    s.advance(30s); // the second offer's check comes half a minute after the first's
    peer.answer_offers = false;
    auto b = s.add_track(c, "B");
    ASSERT_TRUE(peer.wait_for([&] { return peer.offers().size() == 2; })) << s.road();
    s.advance(20s);
    if (k.answered) {
      peer.answer_kept_offer();
      ASSERT_TRUE(s.wait_signaling([](const Seen& n) { return n.answers_accepted == 2; }));
    }
    s.advance(10s); // the first offer's check: answered and connected
    ASSERT_TRUE(Session::wait(
        [&] { return s.log.count("Checking if managed to connect after sending offer") == 1; }));
    s.advance(29s);
    EXPECT_EQ(s.log.count("Checking if managed to connect after sending offer"), 1u);
    EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
    s.advance(1s);
    ASSERT_TRUE(Session::wait(
        [&] { return s.log.count("Checking if managed to connect after sending offer") == 2; }));
    EXPECT_EQ(s.log.count("connection state: connected"), 2u);
    if (k.answered) {
      s.settle();
      EXPECT_EQ(s.log.count("Closing WebRTC connection"), 0u);
      EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
      EXPECT_EQ(s.stop_all_calls.load(), 0);
      EXPECT_EQ(s.connect(), c);
      continue;
    }
    ASSERT_TRUE(
        Session::wait([&] { return c->connection_state() == webrtc::ConnectionState::Closed; }));
    EXPECT_EQ(s.log.count("Closing WebRTC connection because its offer was not answered"), 1u);
    EXPECT_EQ(s.states().back(), "closed");
    EXPECT_TRUE(Session::wait([&] { return s.stop_all_calls.load() == 1; }));
    ASSERT_TRUE(Session::wait([&] { return feed.refused(); }));
    auto next = s.connect();
    ASSERT_TRUE(next);
    EXPECT_NE(next, c);
    EXPECT_FALSE(next->is_closed());
  }
}

// The watchdog's close goes through the conversation: a start midway (holding the slot, here in
// its "webrtc-metadata") ends first, and the close then stops its capture with the others. No
// capture is stored once "closed" has gone out, so the device's next start finds nothing of the
// closed connection to stop.
TEST(Lifecycle, WatchdogCloseWaitsForAStartMidway) {
  ORU_REQUIRE_NETNS();
  Session s(manual_options(), true);
  WebPeer peer(*s.app);
  peer.answer_offers = false;
  auto host = std::make_shared<audio::fake::FakeHost>();
  for (const char* name : {"A", "B"})
    host->add({.name = name, .inputs = {audio::fake::range(2, 48000, 48000)}});
  auto recorder = std::make_shared<audio::Recorder>(audio::with_shell(
      *s.app, audio::Ports{.host = host,
                           .tracks = s.conversation,
                           .analytics = std::make_shared<analytics::LogTracker>()}));
  ASSERT_TRUE(recorder->setup().ok());
  s.on_stop_all = [r = recorder.get()] { r->stop_all(); };
  struct Shutdown {
    std::shared_ptr<audio::Recorder> r;
    webrtc::Conversation& c;
    ~Shutdown() {
      (void)c.close();
      r->shutdown();
    }
  } shutdown{recorder, *s.conversation};
  auto entries = [&] {
    std::lock_guard lock(recorder->table().mutex);
    return recorder->table().entries.size();
  };

  ASSERT_TRUE(recorder->start("A").ok());
  auto first = s.conversation->connection();
  ASSERT_TRUE(peer.wait_for([&] { return !peer.offers().empty(); }));

  // B's start holds in its metadata until let go.
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, let_go = false;
  auto hold = s.app->listen("webrtc-metadata", [&](const shell::Event& e) {
    if (e.payload["name"] != "B") return;
    std::unique_lock lock(m);
    holding = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return let_go; });
  });
  auto let_b_go = [&] {
    std::lock_guard lock(m);
    let_go = true;
    cv.notify_all();
  };
  std::future<core::Result<shell::Json>> b;
  struct LetGo {
    std::function<void()> f;
    ~LetGo() { f(); }
  } let_go_on_exit{let_b_go};
  b = std::async(std::launch::async, [&] { return recorder->start("B"); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return holding; }));
  }
  s.manual->advance(60s);
  ASSERT_TRUE(Session::wait(
      [&] { return s.log.count("Closing WebRTC connection because it failed to connect") == 1; }));
  // Either the close waits for the start, or it went ahead: then what it set going (A's stop and
  // its watcher's stop of all) has run out before B goes on.
  ASSERT_TRUE(Session::wait([&] {
    return s.log.count("A close of the WebRTC connection waits for") == 1 ||
           (first->is_closed() && recorder->table().threads->running() == 1);
  }));
  let_b_go();
  (void)b.get(); // B's capture may have been stored: the close stops it
  s.app->unlisten(hold);
  ASSERT_TRUE(s.wait_state("closed"));
  EXPECT_TRUE(recorder->table().threads->wait_until_only(1, 20s)) << "a capture runs on";
  EXPECT_EQ(entries(), 0u);

  s.log.clear();
  auto again = recorder->start("B");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(s.log.count("Failed to close old stream"), 0u);
  EXPECT_NE(s.conversation->connection(), first);
  EXPECT_EQ(entries(), 1u);
}

// A renegotiation the web app starts on a live call must not give that call a deadline.
TEST(Lifecycle, RemoteOfferArmsNoWatchdog) {
  ORU_REQUIRE_NETNS();
  Session s(manual_options(), true);
  WebPeer rival(*s.app);
  rival.answer_offers = false;
  auto c = s.connect();
  rival.offer_own_track();
  ASSERT_TRUE(s.wait_signaling([](const Seen& k) { return k.offers_accepted == 1; }));
  s.advance(61s);
  s.advance(1s); // the steps above ran every timer that was due
  EXPECT_EQ(s.log.count("Checking if managed to connect after sending offer"), 0u);
  EXPECT_NE(c->connection_state(), webrtc::ConnectionState::Closed);
}

// A peer that falls silent while our audio goes to it, whether it is gone or its ICE agent
// still answers the connectivity checks: "disconnected" once it has missed about two of its
// receiver reports, by 15 s; "failed", then the close that stops the captures and our sending,
// by 30 s. One that speaks again before that is "connected" again. On the manual clock, which
// drives the check: its seconds are the silence's.
TEST(Lifecycle, SilentPeerIsDisconnectedThenFailedAndClosedOrRecoversWhenItSpeaksAgain) {
  ORU_REQUIRE_NETNS();
  enum class Silence { Vanished, Quiet };
  struct Case {
    const char* what;
    Silence silence;
    int speaks_again_at; // the second the peer speaks again; 0: never
  };
  const Case cases[] = {
      {"the peer vanishes", Silence::Vanished, 0},
      {"the peer's agent answers checks, nothing else comes", Silence::Quiet, 0},
      {"the peer is quiet for a while", Silence::Quiet, 20},
  };
  constexpr int kSeconds = 31;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto o = test_options(); // the production liveness thresholds
    Session s(o, true);
    WebPeer peer(*s.app);
    auto c = s.connect();
    auto gst = Session::gst(c);
    auto track = s.add_track(c);
    Feeder feed(track);
    ASSERT_TRUE(s.wait_state("connected")) << s.road();
    ASSERT_TRUE(Session::wait([&] {
      auto in = gst->incoming_stats();
      return in.rtcp_rr + in.rtcp_sr > 0;
    }));
    if (k.silence == Silence::Vanished)
      peer.vanish();
    else
      peer.quiet(true);

    // The second of the silence at which each state was first reported.
    std::map<std::string, int> first_at;
    const auto reported_before = s.states().size();
    std::uint64_t sent_at_close = 0;
    for (int t = 1; t <= kSeconds; ++t) {
      if (t == k.speaks_again_at) {
        peer.quiet(false);
        const auto heard = gst->incoming_stats().total();
        ASSERT_TRUE(Session::wait([&] { return gst->incoming_stats().total() > heard; }));
      }
      // Our audio goes on through every second of it, as in a call.
      if (!c->is_closed()) {
        const auto sent = gst->sent_rtp();
        ASSERT_TRUE(Session::wait([&] { return gst->sent_rtp() > sent || c->is_closed(); }));
      }
      s.advance(1s);
      auto states = s.states();
      for (auto i = reported_before; i < states.size(); ++i)
        first_at.try_emplace(states[i], t);
      if (first_at.contains("closed") && sent_at_close == 0) sent_at_close = gst->sent_rtp();
    }
    const auto states = s.states();
    const std::vector<std::string> reported(
        states.begin() + static_cast<std::ptrdiff_t>(reported_before), states.end());
    ASSERT_TRUE(first_at.contains("disconnected")) << ::testing::PrintToString(reported);
    // A present peer's reports come 2.5-7.5 s apart: not before one was surely missed.
    EXPECT_GE(first_at["disconnected"], 8);
    EXPECT_LE(first_at["disconnected"], 15);
    if (k.speaks_again_at) {
      EXPECT_EQ(reported, (std::vector<std::string>{"disconnected", "connected"}));
      EXPECT_GE(first_at["connected"], k.speaks_again_at);
      EXPECT_FALSE(c->is_closed());
      EXPECT_EQ(s.stop_all_calls.load(), 0);
      continue;
    }
    EXPECT_EQ(reported, (std::vector<std::string>{"disconnected", "failed", "closed"}));
    EXPECT_LE(first_at["failed"], 30);
    EXPECT_LE(first_at["closed"], 30);
    EXPECT_EQ(s.stop_all_calls.load(), 1);
    // Nothing more goes out: the capture is refused and the transport sends no more media.
    ASSERT_TRUE(Session::wait([&] { return feed.refused(); }));
    EXPECT_GT(sent_at_close, 0u);
    EXPECT_EQ(gst->sent_rtp(), sent_at_close);
  }
}

// On the real clock, with the ICE agent's own timers running beside the check.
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
  // The silence is judged long before the ICE agent gives the pair up.
  EXPECT_EQ(after, (std::vector<std::string>{"connected", "disconnected", "failed", "closed"}))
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
    ASSERT_TRUE(s.wait_signaling([](const Seen& k) { return k.answers_accepted == 2; }));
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
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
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
  ASSERT_TRUE(
      Session::wait([&] { return c->connection_state() == webrtc::ConnectionState::Closed; }));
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
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
}

TEST(Lifecycle, WithoutAudioHooksCloseStillWorks) {
  ORU_REQUIRE_NETNS();
  Session s(test_options(), false, false);
  WebPeer peer(*s.app);
  auto c = s.connect();
  peer.offer_own_track();
  ASSERT_TRUE(s.wait_state("connected"));
  ASSERT_TRUE(s.conversation->close().ok());
  EXPECT_EQ(s.states().back(), "closed");
}

// The peer of a connection lives in the main window's document that negotiated it. When that
// document goes (a reload, a navigation), nobody will answer the connection's offers again: it is
// closed at once, its captures stopped, "closed" reported, and the next start makes a new
// connection, even one that comes before the close has run. The window says so when its page
// changes, so a new page that never listens closes it too. An unlisten by a document that stays,
// or another window's reload, leaves the connection alone.
TEST(Lifecycle, TheConnectionOfAGoneDocumentIsClosedAndTheNextStartMakesANewOne) {
  ORU_REQUIRE_NETNS();
  struct Case {
    const char* what;
    const char* label;   // the window whose page changes
    const char* command; // what its page sends; "reload" or "navigate": what the window does
    const char* document;
    bool closes;
  };
  const Case cases[] = {
      {"the main window reloads", "orupa", "plugin:event|listen", "second", true},
      {"the page unlistens and stays", "orupa", "plugin:event|unlisten", "first", false},
      {"another window reloads", "aux-1", "plugin:event|listen", "second", false},
      {"the main window reloads to a page that never listens", "orupa", "reload", "second", true},
      {"the main window navigates to a page that never listens", "orupa", "navigate", "second",
       true},
      {"another window navigates", "aux-1", "navigate", "second", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Session s;
    s.open_page("aux-1");
    s.start(); // the pages' calls are answered by the main loop
    for (const char* label : {"orupa", "aux-1"})
      for (const char* event : {"webrtc-t2w", "webrtc-connection-state-change"}) {
        auto [ok, value] = s.invoke("plugin:event|listen",
                                    shell::Json{{"event", event}, {"document", "first"}}, label);
        ASSERT_TRUE(ok) << value.dump();
      }
    std::shared_ptr<webrtc::PeerConnection> old;
    {
      WebPeer peer(*s.app);
      old = s.connect();
      auto track = s.add_track(old, "Mic");
      Feeder feed(track);
      ASSERT_TRUE(s.wait_state("connected")) << s.road();
      ASSERT_TRUE(peer.wait_for([&] { return peer.packets() > 10; }));
    }
    const int stops = s.stop_all_calls;
    const std::string command = k.command;
    if (command == "reload" || command == "navigate") {
      auto w = s.app->window(k.label);
      ASSERT_TRUE(w);
      ASSERT_TRUE((command == "reload"
                       ? w->reload()
                       : w->navigate(std::string(shell::kLocalOrigin) + "/elsewhere"))
                      .ok());
      s.backend->drain(); // the window's report is handled
      if (k.closes) {
        EXPECT_TRUE(Session::wait([&] { return old->is_closed(); }));
      } else {
        s.settle();
      }
    } else {
      auto [ok, value] = s.invoke(
          k.command, shell::Json{{"event", "webrtc-t2w"}, {"document", k.document}}, k.label);
      ASSERT_TRUE(ok) << value.dump();
    }
    // A start at once finds the connection unusable already.
    auto next = s.connect();
    ASSERT_TRUE(next);
    EXPECT_EQ(next != old, k.closes);
    if (!k.closes) {
      s.settle();
      EXPECT_FALSE(old->is_closed());
      EXPECT_EQ(s.stop_all_calls, stops);
      continue;
    }
    EXPECT_TRUE(old->is_closed());
    EXPECT_FALSE(next->is_closed());
    EXPECT_GT(s.stop_all_calls, stops);
    auto closed_reports = [&] {
      auto states = s.states();
      return std::count(states.begin(), states.end(), "closed");
    };
    EXPECT_EQ(closed_reports(), 1);
    // The new document had not listened for the state when it was reported: it is told when it
    // does, once.
    for (int i = 0; i < 2; ++i) {
      auto [listened, id] = s.invoke(
          "plugin:event|listen",
          shell::Json{{"event", "webrtc-connection-state-change"}, {"document", k.document}},
          k.label);
      ASSERT_TRUE(listened) << id.dump();
    }
    EXPECT_EQ(closed_reports(), 2);
    // The new document's connection carries audio.
    WebPeer peer(*s.app);
    auto track = s.add_track(next, "Mic");
    Feeder feed(track);
    ASSERT_TRUE(peer.wait_for([&] { return peer.packets() > 10; })) << s.road();
    EXPECT_EQ(s.log.count("Failed to set remote description"), 0u);
  }
}

// A removed track's media section stays in every later offer of its connection. A start that
// finds the connection carrying enough of them, and nothing sending, makes a new connection, so
// offers stay bounded however many conversations a kept connection sees; a track still sending
// keeps the connection as it is.
TEST(Lifecycle, AConnectionWithManyStoppedTracksIsReplacedByTheNextStart) {
  ORU_REQUIRE_NETNS();
  auto options = test_options();
  options.max_removed_tracks = 3;
  Session s(options);
  std::unique_ptr<WebPeer> peer;
  std::shared_ptr<webrtc::PeerConnection> c;
  std::vector<std::shared_ptr<webrtc::PeerConnection>> connections;
  std::size_t most_sections = 0;
  auto start = [&](const std::string& device) {
    auto next = s.connect();
    if (next != c) {
      peer.reset(); // the page's connection for the old one goes with it
      peer = std::make_unique<WebPeer>(*s.app);
      c = next;
      connections.push_back(c);
    }
    auto track = s.add_track(c, device);
    EXPECT_TRUE(Session::wait([&] {
      auto offers = s.t2w_with("offer");
      return !offers.empty() &&
             offers.back()["offer"]["sdp"].get<std::string>().find(track->track_id()) !=
                 std::string::npos &&
             s.answers_accepted() == offers.size();
    })) << s.road();
    const auto sdp = s.t2w_with("offer").back()["offer"]["sdp"].get<std::string>();
    std::uint32_t ssrc = 0;
    for (const auto& m : webrtc::media_identities(sdp))
      if (m.msid == track->stream_id() + " " + track->track_id() && !m.ssrcs.empty())
        ssrc = m.ssrcs[0];
    most_sections = std::max(most_sections, webrtc::media_identities(sdp).size());
    return std::pair{track, ssrc};
  };
  for (int cycle = 0; cycle < 8; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    auto [track, ssrc] = start("Mic");
    ASSERT_NE(ssrc, 0u);
    {
      Feeder feed(track);
      ASSERT_TRUE(peer->wait_for([&] { return peer->packets_of(ssrc) > 10; })) << s.road();
    }
    const auto offers = s.t2w_with("offer").size();
    ASSERT_TRUE(c->remove_track(track).ok());
    ASSERT_TRUE(Session::wait([&] {
      return s.t2w_with("offer").size() == offers + 1 && s.answers_accepted() == offers + 1;
    })) << s.road();
  }
  EXPECT_EQ(connections.size(), 3u); // 3 + 3 + 2 conversations
  EXPECT_LE(most_sections, 3u);
  for (std::size_t i = 0; i + 1 < connections.size(); ++i)
    EXPECT_TRUE(connections[i]->is_closed()) << i;

  // With a track still sending, the connection is kept even past the bound.
  auto [kept, kept_ssrc] = start("Headset");
  Feeder keep(kept);
  auto [other, other_ssrc] = start("Mic");
  ASSERT_TRUE(c->remove_track(other).ok());
  EXPECT_GE(c->removed_tracks(), 3u);
  EXPECT_EQ(s.connect(), c);
  EXPECT_TRUE(peer->wait_for([&] { return peer->packets_of(kept_ssrc) > 10; }));
}

// A start that replaces a connection ends the old one (its listener gone, its worker joined, its
// pipeline stopped) only once it has let go of the slot: meanwhile the slot answers.
TEST(Lifecycle, AReplacedConnectionEndsPastTheSlotsLock) {
  ORU_REQUIRE_NETNS();
  Session s;
  auto options = test_options();
  options.max_removed_tracks = 1;
  options.ice_server_wait = 0ms;
  std::shared_ptr<webrtc::Conversation> conversation;
  std::mutex m;
  std::map<shell::ListenerId, int> unlistened;
  bool armed = false;
  std::optional<bool> slot_answered;
  std::vector<std::future<bool>> probes;
  auto ports = webrtc::shell_ports(*s.app);
  ports.unlisten = [&, inner = ports.unlisten](shell::ListenerId id) {
    inner(id);
    std::unique_lock lock(m);
    // The close unlistens first, the session's end second.
    if (++unlistened[id] != 2 || !armed) return;
    armed = false;
    lock.unlock();
    auto probe = std::async(std::launch::async, [&] { return conversation->live(); });
    const bool answered = probe.wait_for(10s) == std::future_status::ready;
    lock.lock();
    slot_answered = answered;
    probes.push_back(std::move(probe));
  };
  conversation = std::make_shared<webrtc::Conversation>(ports, options);
  ASSERT_TRUE(conversation->setup().ok());
  auto first = conversation->connect();
  ASSERT_TRUE(first.ok());
  auto c = first.value();
  auto track = c->add_opus_track("Mic");
  ASSERT_TRUE(track.ok());
  ASSERT_TRUE(c->remove_track(track.value()).ok());
  {
    std::lock_guard lock(m);
    armed = true;
  }
  auto next = conversation->connect();
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next.value(), c);
  EXPECT_TRUE(c->is_closed());
  {
    std::lock_guard lock(m);
    ASSERT_TRUE(slot_answered.has_value()) << "the replaced connection has not ended";
    EXPECT_TRUE(*slot_answered) << "it ended under the slot's lock";
  }
  for (auto& p : probes)
    p.wait();
  conversation->shutdown();
}
