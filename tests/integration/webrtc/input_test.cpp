// Bad input from the web app changes nothing; where it comes from matters; the ICE list wait.
#include "support/webrtc_session.hpp"

#include <future>
#include <gtest/gtest.h>

using namespace webrtc_test;
using namespace std::chrono_literals;

// Keeps one live call running while every bad payload goes to its signalling listener, then
// compares the call with what it was before: the local description, the number of messages sent to
// the page, the reported states, and audio that still reaches the peer.
TEST(BadInput, SignallingGarbageChangesNothing) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  auto c = s.connect();
  auto track = s.add_track(c);
  Feeder feed(track);
  ASSERT_TRUE(s.wait_state("connected"));
  ASSERT_TRUE(s.wait_signaling([](const Seen& k) { return k.remote_candidates_added >= 1; }));
  s.flush(c); // the peer's candidates so far are in
  auto gst = Session::gst(c);
  // These three snapshots are compared again at the end. They are taken after the flush so that
  // messages of the normal negotiation are not mistaken for an effect of the garbage.
  auto local_before = gst->local_description();
  auto t2w_before = s.t2w().size();
  auto states_before = s.states();

  struct Case {
    shell::Json payload;
    std::string log; // the error line it must give
  } cases[] = {
      {shell::Json::parse(R"({"answer":{"type":1,"sdp":"v=0"}})"),
       "Error in webrtc-w2t handling: "},
      {shell::Json::parse(
           R"({"offer":{"type":"offer"},"iceCandidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 1 typ host"}})"),
       "Error in webrtc-w2t handling: missing field `sdp`"},
      {shell::Json::parse(R"({"answer":{"type":"unknown","sdp":"v=0"}})"),
       "Error in webrtc-w2t handling: unknown variant"},
      {shell::Json::parse(R"({"iceCandidate":{"candidate":null}})"),
       "Error in webrtc-w2t handling: iceCandidate with no candidate"},
      {shell::Json::parse(R"({"iceCandidate":{}})"),
       "Error in webrtc-w2t handling: iceCandidate with no candidate"},
      {shell::Json::parse(R"({"answer":{"type":"answer","sdp":"garbage"}})"),
       "Failed to set remote description: "},
      {shell::Json::parse(
           R"({"answer":{"type":"answer","sdp":"v=0\r\nm=audio 9 x\r\nbogus\r\n"}})"),
       "Failed to set remote description: "},
      {shell::Json::parse(R"({"offer":{"type":"offer","sdp":"\u0000\u0001"}})"),
       "Failed to set remote description: "},
      {shell::Json::parse(R"({"answer":{"type":"rollback","sdp":""}})"),
       "Failed to set remote description: "},
      {shell::Json::parse(R"({"iceCandidate":{"candidate":"candidate:garbage"}})"),
       "Failed to add ICE candidate: "},
      {shell::Json::parse(
           R"({"iceCandidate":{"candidate":"candidate:1 1 udp 1 abcd.local 5000 typ host"}})"),
       "Failed to add ICE candidate: "},
      // Past the light check, and dropped by the agent unseen until its own parser decided.
      {shell::Json::parse(
           R"({"iceCandidate":{"candidate":"candidate:1 2 udp 1 198.18.0.1 5000 typ host"}})"),
       "Failed to add ICE candidate: candidate is for component 2"},
      {shell::Json::parse(
           R"({"iceCandidate":{"candidate":"candidate:1 1 udp 1 198.18.0.1 5000 typ host x"}})"),
       "Failed to add ICE candidate: the ICE agent cannot read the candidate"},
      {shell::Json{{"answer", {{"type", "answer"}, {"sdp", std::string(300 * 1024, 'x')}}}},
       "Error in webrtc-w2t handling: a message of "},
  };
  for (const auto& c2 : cases) {
    // Several cases expect the same prefix, so the log is emptied before each one. A count of 1
    // then belongs to this payload alone, and a payload reported twice would fail.
    s.log.clear();
    (void)s.app->emit("webrtc-w2t", c2.payload);
    // The line is waited for because signalling is handled after emit has returned. The failure
    // text is cut to 200 characters, as one payload carries an sdp of 300 KiB.
    ASSERT_TRUE(Session::wait([&] { return s.log.count(c2.log) == 1; }, 5s))
        << c2.payload.dump().substr(0, 200);
  }
  // Valid shapes that carry nothing are silent.
  s.log.clear();
  for (const char* quiet :
       {"null", "[]", "\"text\"", "12", "{}", R"({"offer":null,"answer":"x","iceCandidate":5})"})
    (void)s.app->emit("webrtc-w2t", shell::Json::parse(quiet));
  // An empty log proves nothing until the quiet messages have been handled, so both calls must
  // come before the check. The last of those messages has the right keys with values of the wrong
  // types.
  s.flush(c);
  s.settle();
  EXPECT_TRUE(s.log.lines().empty()) << s.log.lines().front().message;

  EXPECT_EQ(gst->signaling_state(), "stable");
  EXPECT_EQ(gst->local_description(), local_before);
  EXPECT_EQ(s.t2w().size(), t2w_before);
  EXPECT_EQ(s.states(), states_before);
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
  EXPECT_EQ(s.stop_all_calls.load(), 0);
  // The count is read after all the garbage, so more than 10 further packets show that media still
  // flows now, not that it flowed earlier.
  auto before = peer.packets();
  EXPECT_TRUE(peer.wait_for([&] { return peer.packets() > before + 10; }));
}

// Sends credentials through the app and reads the slot they are kept in. There is no wait after an
// emit here: the test relies on the listener having run by the time emit returns.
TEST(BadInput, TurnCredentialsFormsAndGarbage) {
  Session s(test_options(), false, true, false);
  auto slot = &s.conversation->ice_servers();
  // Returns a copy made under the slot's mutex, so the assertions work on a snapshot without
  // holding the lock.
  auto stored = [&] {
    std::lock_guard lock(slot->mutex);
    return slot->servers;
  };
  const char* invalid[] = {
      R"({"turnCredentials":null})",
      R"({"turnCredentials":[{"username":"u","credential":"secret-1"}]})",
      R"([[["a"],"u"]])",
      R"([[],[]])",
      R"({"turnCredentials":[{"urls":["a"],"credential":{"x":"secret-2"}}]})",
      R"("{\"turnCredentials\":[]}")",
  };
  for (const char* text : invalid) {
    s.log.clear();
    (void)s.app->emit("webrtc-turn-credentials", shell::Json::parse(text));
    EXPECT_EQ(s.log.count("Ignoring invalid turn credentials: "), 1u) << text;
    // No value means that no credentials have been accepted. That differs from an accepted empty
    // list, which does set the slot, as the window test below relies on.
    EXPECT_FALSE(stored().has_value()) << text;
  }
  (void)s.app->emit("webrtc-turn-credentials",
                    shell::Json{{"turnCredentials", {{{"urls", {std::string(70000, 'u')}}}}}});
  EXPECT_FALSE(stored().has_value());
  EXPECT_FALSE(s.log.any_contains("secret-"));

  (void)s.app->emit(
      "webrtc-turn-credentials",
      shell::Json::parse(R"([[[["turn:127.0.0.1:3478?transport=udp"],"al:ice","p@ss:w/rd%"]]])"));
  auto list = stored();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u); // no STUN server in tests: the received one alone
  // The positional form gives URLs, user name and credential in that order. The credential's "@",
  // ":", "/" and "%" must come back unchanged, neither escaped nor split.
  EXPECT_EQ((*list)[0].credential, "p@ss:w/rd%");
  EXPECT_EQ((*list)[0].credential_type, webrtc::CredentialType::Password);
  EXPECT_FALSE(s.log.any_contains("p@ss"));
}

// Sends the same payloads from an auxiliary window and from "orupa". The second sending is the
// control: it shows that the window caused the refusal and not the content.
TEST(EventSources, OnlyTheMainWindowMaySendSignallingAndCredentials) {
  auto o = test_options();
  o.remote_candidate_delay = 1ms; // so that a candidate heard is counted
  Session s(o, false, true, false);
  auto slot = &s.conversation->ice_servers();
  shell::Json creds{{"turnCredentials", shell::Json::array()}};
  s.backend->page_emit("aux-1", "webrtc-turn-credentials", creds, std::nullopt,
                       shell::kLocalOrigin);
  EXPECT_EQ(s.log.count("Ignoring webrtc-turn-credentials from window aux-1"), 1u);
  {
    // The lock lives in its own block so that it is released before the next page_emit, which has
    // to fill this same slot.
    std::lock_guard lock(slot->mutex);
    EXPECT_FALSE(slot->servers.has_value());
  }
  s.backend->page_emit("orupa", "webrtc-turn-credentials", creds, std::nullopt,
                       shell::kLocalOrigin);
  {
    std::lock_guard lock(slot->mutex);
    EXPECT_TRUE(slot->servers.has_value());
  }
  auto c = s.connect();
  // A candidate is counted as it begins its delay: the one from aux-2 never does.
  const shell::Json candidate = shell::Json::parse(
      R"({"iceCandidate":{"candidate":"candidate:1 1 udp 1 192.0.2.1 5000 typ host"}})");
  s.backend->page_emit("aux-2", "webrtc-w2t",
                       shell::Json{{"answer", {{"type", "answer"}, {"sdp", "v=0"}}}}, std::nullopt,
                       shell::kLocalOrigin);
  s.backend->page_emit("aux-2", "webrtc-w2t", candidate, std::nullopt, shell::kLocalOrigin);
  s.flush(c);
  // Two refusals are expected: one for the answer and one for the candidate.
  EXPECT_EQ(s.log.count("Ignoring webrtc-w2t from window aux-2"), 2u);
  EXPECT_EQ(s.log.count("Received answer"), 0u);
  EXPECT_EQ(s.conversation->signaling().seen().remote_candidates_delayed, 0u);
  s.backend->page_emit("orupa", "webrtc-w2t", candidate, std::nullopt, shell::kLocalOrigin);
  EXPECT_TRUE(Session::wait(
      [&] { return s.conversation->signaling().seen().remote_candidates_delayed == 1; }));
}

// connect() blocks while it waits for ICE servers, so it runs on its own thread while the test
// moves the manual clock.
TEST(IceServerWait, TimesOutOnTheRunTimesClockAndUsesTheDefaults) {
  auto o = test_options();
  o.stun_server = "stun:stun.example.invalid:19302"; // never contacted: no track, no gathering
  Session s(o, true, true, false);
  std::atomic<bool> done{false};
  std::thread start([&] {
    (void)s.connect();
    done = true;
  });
  // The wait ends with the clock, never before its time.
  s.log.watch([&](const LogLine& l) {
    if (l.message.rfind("Timed out waiting for ICE servers", 0) == 0) {
      EXPECT_GE(s.manual->now().time_since_epoch(), 2000ms);
    }
  });
  // The wait must have begun before the clock moves. If the 1900 ms passed first, a 2000 ms wait
  // would start at 1900 and end at 3900, and the 2100 ms advanced in all would never finish it.
  ASSERT_TRUE(Session::wait([&] { return s.ice_server_waits() == 1; }));
  s.advance(1900ms, 100ms);
  EXPECT_FALSE(done.load());
  // 1900 ms left the wait pending; 200 ms more brings the clock to 2100, past the 2000 ms limit.
  s.advance(200ms, 100ms);
  ASSERT_TRUE(Session::wait([&] { return done.load(); }, 5s));
  start.join();
  EXPECT_EQ(s.log.count("Timed out waiting for ICE servers, using default ones"), 1u);
  EXPECT_EQ(s.log.count("ICE servers present"), 0u);
  EXPECT_NE(s.log.starting("Creating new WebRTC connection with servers: ")
                .at(0)
                .message.find("stun.example.invalid"),
            std::string::npos);
  // A message after the creation is kept for the next connection.
  (void)s.app->emit("webrtc-turn-credentials",
                    shell::Json{{"turnCredentials", shell::Json::array()}});
  EXPECT_EQ(s.log.count("new default servers: "), 1u);
}

TEST(IceServerWait, CredentialsArrivingDuringTheWaitEndItAtOnce) {
  Session s(test_options(), true, true, false);
  std::atomic<bool> done{false};
  std::thread start([&] {
    (void)s.connect();
    done = true;
  });
  ASSERT_TRUE(Session::wait([&] { return s.ice_server_waits() == 1; }));
  // Half of the 2000 ms wait has gone, so only the credentials can end it from here.
  s.advance(1000ms, 100ms);
  EXPECT_FALSE(done.load());
  (void)s.app->emit(
      "webrtc-turn-credentials",
      shell::Json::parse(
          R"({"turnCredentials":[{"urls":["turn:198.18.0.2:3478"],"username":"u","credential":"c"}]})"));
  ASSERT_TRUE(Session::wait([&] { return done.load(); }, 5s)); // the clock did not move
  start.join();
  EXPECT_EQ(s.log.count("ICE servers present "), 1u);
  EXPECT_EQ(s.log.count("Timed out waiting"), 0u);
  EXPECT_LT(s.manual->now().time_since_epoch(), 2000ms);
  {
    auto& slot = s.conversation->ice_servers();
    std::lock_guard lock(slot.mutex);
    // The connection has used the list by now and it is still in the slot: using it does not empty
    // it.
    ASSERT_TRUE(slot.servers.has_value());
    ASSERT_EQ(slot.servers->size(), 1u);
    EXPECT_EQ((*slot.servers)[0].credential, "c");
  }
}

// Shows that the delays run one after another. With a start at 0, nothing is added at 400 ms, the
// first candidate at 500, still one at 900, and the second at 1000. Delays running side by side
// would add both at 500.
TEST(RemoteCandidates, EachWaitsItsDelayOnTheRunTimesClock) {
  ORU_REQUIRE_NETNS();
  auto o = test_options();
  o.remote_candidate_delay = 500ms;
  // The manual clock jumps, so these limits are set far beyond the test's one second to keep the
  // liveness check from reporting a lost peer.
  o.liveness.disconnected_after = std::chrono::hours(1);
  o.liveness.failed_after = std::chrono::hours(2);
  Session s(o, true);
  WebPeer peer(*s.app);
  auto c = s.connect();
  auto track = s.add_track(c);
  // The clock moves only here: the time read once an addition is seen is the time it was made.
  auto additions = [&] { return s.conversation->signaling().seen().remote_candidates_added; };
  // The counter rises as a candidate begins its delay. Waiting for it before each advance ensures
  // that the delay is measured from the clock's present value and not from a later one.
  auto waits = [&](std::uint64_t n) {
    return s.wait_signaling([n](const Seen& k) { return k.remote_candidates_delayed == n; });
  };
  ASSERT_TRUE(peer.wait_for([&] { return peer.candidates_sent() >= 2; }));
  ASSERT_TRUE(waits(1));
  auto start = s.manual->now();
  s.advance(400ms, 100ms);
  EXPECT_EQ(additions(), 0u);
  s.advance(100ms, 100ms);
  // Moving the clock makes the addition due, but another thread carries it out, hence a wait in
  // real time.
  ASSERT_TRUE(s.wait_signaling([](const Seen& k) { return k.remote_candidates_added == 1; }, 5s));
  auto first = s.manual->now();
  ASSERT_TRUE(waits(2)); // the next one waits its own 500 ms
  s.advance(400ms, 100ms);
  EXPECT_EQ(additions(), 1u);
  s.advance(100ms, 100ms);
  ASSERT_TRUE(s.wait_signaling([](const Seen& k) { return k.remote_candidates_added == 2; }, 5s));
  EXPECT_GE(first - start, 500ms);
  EXPECT_GE(s.manual->now() - first, 500ms);
}

// A candidate's job that starts late on a loaded machine takes its deadline before the clock
// moves on and begins its wait after: a deadline already passed ends the wait at once, and one
// still ahead waits for the clock.
TEST(RemoteCandidates, AWaitWhoseDeadlineHasPassedEndsAtOnce) {
  Session s(test_options(), true);
  auto c = Session::gst(s.connect());
  ASSERT_TRUE(c);
  // The deadline is fixed first and the clock then moves 600 ms, so it lies 100 ms in the past
  // when the wait begins.
  const auto passed = s.manual->now() + 500ms;
  s.advance(600ms, 100ms);
  auto late = std::async(std::launch::async, [&] { return c->sleep_until_unless_closed(passed); });
  // The bound is in real time, since the manual clock stands still here. Without the close below,
  // a stuck wait would also block late.get().
  const bool ended = late.wait_for(10s) == std::future_status::ready;
  if (!ended) (void)c->close(); // a hang bound: closing ends every wait
  EXPECT_TRUE(ended) << "the wait outlived its deadline";
  EXPECT_TRUE(late.get());

  const auto ahead = s.manual->now() + 500ms;
  auto timely = std::async(std::launch::async, [&] { return c->sleep_until_unless_closed(ahead); });
  // The task may begin its wait before or after this advance, and both orders must give true. The
  // clock lands exactly on the deadline, so reaching it has to count as passed.
  s.advance(500ms, 100ms);
  EXPECT_TRUE(timely.get());
}
