// Headless Chromium as the web-app peer: it answers the native offer, trickles, receives the
// audio on the announced stream id, sees a removed track stop and stays "connected" while healthy;
// a track that a later offer negotiates starts with live audio at it.
#include "e2e/webrtc/chromium_peer.hpp"
#include "support/eventually.hpp"
#include "support/start_burst.hpp"
#include "support/two_device_call.hpp"

#include <gtest/gtest.h>

using namespace webrtc_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

int hold_seconds() {
  const char* v = std::getenv("ORU_E2E_HOLD_SECONDS");
  return v ? std::atoi(v) : 30;
}

} // namespace

TEST(Chromium, AnswersReceivesStopsARemovedTrackAndStaysConnected) {
  ORU_REQUIRE_CHROMIUM();
  Session s; // the production liveness thresholds, on the real clock
  ChromiumPeer chrome(s, shell::Json::object());
  ASSERT_TRUE(chrome.bridge.wait_ready()) << "the page did not come up";
  auto c = s.connect();
  auto a = s.add_track(c, "Microphone (USB Audio Device)");
  Feeder fa(a);
  ASSERT_TRUE(s.wait_state("connected", 30s)) << s.road();
  ASSERT_TRUE(
      Session::wait([&] { return packets_for(chrome.bridge.stats(), a->stream_id()) > 25; }, 20s));

  auto b = s.add_track(c, "Stereo Mix");
  Feeder fb(b);
  ASSERT_TRUE(
      Session::wait([&] { return packets_for(chrome.bridge.stats(), b->stream_id()) > 25; }, 20s));
  auto st = chrome.bridge.stats();
  EXPECT_TRUE(st["errors"].empty()) << st["errors"].dump();
  // The page saw the native side's track ids too.
  std::set<std::string> track_ids;
  for (auto& t : st["tracks"])
    track_ids.insert(t["trackId"]);
  EXPECT_TRUE(track_ids.count(a->track_id()) && track_ids.count(b->track_id()))
      << st["tracks"].dump();

  // Held healthy: never reported "disconnected". What the browser sends back is measured.
  auto gst = Session::gst(c);
  auto start = std::chrono::steady_clock::now();
  auto before = gst->incoming_stats();
  std::this_thread::sleep_for(std::chrono::seconds(hold_seconds()));
  auto after = gst->incoming_stats();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto states = s.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "disconnected"), 0)
      << ::testing::PrintToString(states);
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
  auto pair = chrome.bridge.stats()["selected"];
  std::printf("liveness: %.1f s held; from the browser: %llu datagrams, RTCP RR %llu, SR %llu, "
              "transport-cc %llu, other "
              "feedback %llu, other RTCP %llu, RTP %llu, DTLS %llu; largest gap %.2f s, largest "
              "RTCP gap %.2f s; "
              "browser consent/connectivity requests sent %s, STUN requests received %s\n",
              secs, (unsigned long long)(after.total() - before.total()),
              (unsigned long long)(after.rtcp_rr - before.rtcp_rr),
              (unsigned long long)(after.rtcp_sr - before.rtcp_sr),
              (unsigned long long)(after.rtcp_transport_cc - before.rtcp_transport_cc),
              (unsigned long long)(after.rtcp_other_fb - before.rtcp_other_fb),
              (unsigned long long)(after.rtcp_other - before.rtcp_other),
              (unsigned long long)(after.rtp - before.rtp),
              (unsigned long long)(after.dtls - before.dtls),
              std::chrono::duration<double>(after.max_gap).count(),
              std::chrono::duration<double>(after.max_rtcp_gap).count(),
              pair["consentRequestsSent"].dump().c_str(), pair["requestsReceived"].dump().c_str());

  // Removing A: its packets stop, the new offer no longer sends on its m-line, B goes on.
  auto offers = s.t2w_with("offer").size();
  ASSERT_TRUE(c->remove_track(a).ok());
  ASSERT_TRUE(Session::wait([&] { return s.t2w_with("offer").size() == offers + 1; }));
  const std::string offer = s.t2w_with("offer").back()["offer"]["sdp"];
  auto first = section_of(offer, 0);
  EXPECT_NE(first.find("a=recvonly"), std::string::npos) << first;
  ASSERT_TRUE(s.wait_signaling([&](const Seen& k) { return k.answers_accepted == offers + 1; }));
  // What was in flight has arrived once A's count holds over a few packet times.
  std::int64_t last = -1;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const auto now = packets_for(chrome.bridge.stats(), a->stream_id());
        const bool same = now == last;
        last = now;
        return same;
      },
      20s, 300ms));
  auto s1 = chrome.bridge.stats();
  // B's packets are the clock: while 75 more of them (1.5 s of audio) arrive, none of A may.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        return packets_for(chrome.bridge.stats(), b->stream_id()) >
               packets_for(s1, b->stream_id()) + 75;
      },
      20s, 50ms));
  auto s2 = chrome.bridge.stats();
  EXPECT_EQ(packets_for(s2, a->stream_id()), packets_for(s1, a->stream_id()));
  EXPECT_GT(packets_for(s2, b->stream_id()), packets_for(s1, b->stream_id()) + 30);
  // The page's answer marks that m-line inactive: nothing flows either way.
  EXPECT_NE(section_of(s2["localDescription"], 0).find("a=inactive"), std::string::npos)
      << section_of(s2["localDescription"], 0);
  EXPECT_TRUE(s2["errors"].empty()) << s2["errors"].dump();
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
}

// The page offers its own track first and this side answers; this side's next offer, for a
// track of its own, must leave the page's section as that answer settled it (JSEP's rules for
// subsequent offers): the page's track goes on reaching this side, and this side's reaches it.
TEST(Chromium, AnOfferAfterAnsweringThePagesOfferKeepsThePagesTrack) {
  ORU_REQUIRE_CHROMIUM();
  Session s;
  auto c = s.connect(); // before the page offers: its offer needs a connection to reach
  ChromiumPeer chrome(s, shell::Json{{"offerFirst", true}});
  ASSERT_TRUE(chrome.bridge.wait_ready()) << "the page did not come up";
  ASSERT_TRUE(s.wait_state("connected", 30s)) << s.road();
  ASSERT_TRUE(Session::wait([&] { return !s.remote_tracks().empty(); }, 20s)) << s.road();
  auto remote = s.remote_tracks()[0];
  auto payload_flows = [&] {
    for (int i = 0; i < 5; ++i) {
      auto p = remote->read_payload(std::chrono::seconds(5));
      if (!p.ok() || !p.value().has_value()) return false;
    }
    return true;
  };
  ASSERT_TRUE(payload_flows()) << "the page's track does not arrive";

  auto track = s.add_track(c, "Mic");
  Feeder feed(track);
  ASSERT_TRUE(Session::wait(
      [&] { return packets_for(chrome.bridge.stats(), track->stream_id()) > 25; }, 20s))
      << s.road() << " " << chrome.bridge.stats()["errors"].dump();
  auto st = chrome.bridge.stats();
  EXPECT_TRUE(st["errors"].empty()) << st["errors"].dump();
  // The page's own transceiver still sends, as negotiated at first.
  ASSERT_FALSE(st["transceivers"].empty());
  EXPECT_EQ(st["transceivers"][0]["currentDirection"], "sendonly") << st["transceivers"].dump();
  EXPECT_TRUE(payload_flows()) << "the page's track stopped after this side's offer";
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
}

// Two devices captured through their real chunk queues and encoders, the second added while the
// first one's offer is being answered, so that a later offer negotiates it. The page answers
// that offer a second after the first: the second track must not count as live before its own
// answer, or its encoder's queue fills while it waits and the browser gets that backlog as a
// burst of stale audio. Each track's frames are taken as they come off the browser's network,
// before its jitter buffer. The second device is silent until 700 ms after the first answer, some
// 300 ms before its own: audio captured once it can send is the tone, a packet held while it
// waited is silence (which the timestamps do not show once the capture drops what queued behind
// a held write).
TEST(Chromium, ATrackNegotiatedByALaterOfferStartsWithLiveAudio) {
  ORU_REQUIRE_CHROMIUM();
  TwoDeviceCall call;
  auto& s = call.s;
  ChromiumPeer chrome(s, {{"answerDelaysMs", {0, 1000}}, {"frameTimes", true}, {"play", true}});
  ASSERT_TRUE(chrome.bridge.wait_ready()) << "the page did not come up";
  ASSERT_NO_FATAL_FAILURE(call.start("Speakers A"));
  ASSERT_TRUE(Session::wait([&] { return s.t2w_with("offer").size() == 1; })) << s.road();
  call.silent_until("Speakers B", TwoDeviceCall::Clock::time_point::max());
  ASSERT_NO_FATAL_FAILURE(call.start("Speakers B"));
  const auto states = s.states();
  const bool added_before_up = std::find(states.begin(), states.end(), "connected") == states.end();
  ASSERT_TRUE(s.wait_signaling([](const Seen& k) { return k.answers_accepted >= 1; })) << s.road();
  call.silent_until("Speakers B", TwoDeviceCall::Clock::now() + 700ms);
  ASSERT_TRUE(Session::wait([&] { return s.t2w_with("offer").size() == 2; })) << s.road();
  ASSERT_TRUE(s.wait_state("connected", 30s)) << s.road();
  const auto a = s.stream_id_of("Speakers A"), b = s.stream_id_of("Speakers B");
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const auto st = chrome.bridge.stats();
        return packets_for(st, a) >= 150 && packets_for(st, b) >= 150;
      },
      30s, 100ms))
      << s.road();

  const auto st = chrome.bridge.stats_with_frames();
  ASSERT_TRUE(st.is_object()) << "the page did not report";
  EXPECT_TRUE(st["errors"].empty()) << st["errors"].dump();
  const auto& answered = st["answersSentAt"];
  ASSERT_EQ(answered.size(), 2u) << answered.dump();
  std::printf("second track added %s the call was up; second answer %.0f ms after the first\n",
              added_before_up ? "before" : "after",
              answered[1].get<double>() - answered[0].get<double>());
  const std::pair<const char*, std::string> tracks[] = {{"Speakers A", a}, {"Speakers B", b}};
  for (std::size_t i = 0; i < std::size(tracks); ++i) {
    const auto& [device, stream] = tracks[i];
    SCOPED_TRACE(device);
    const auto frames = frames_for(st, stream);
    ASSERT_GE(frames.size(), 100u);
    const auto beyond = test_support::media_beyond_real_time_ms(frames);
    const auto in = inbound_for(st, stream);
    std::printf("%s: %zu frames; media beyond real time in the first 100 ms %.0f ms; first frame "
                "%.0f ms after the answer; removedSamplesForAcceleration %s, concealedSamples %s, "
                "packetsDiscarded %s\n",
                device, frames.size(), beyond,
                frames.front().at.count() - answered[i].get<double>(),
                in["removedSamplesForAcceleration"].dump().c_str(),
                in["concealedSamples"].dump().c_str(), in["packetsDiscarded"].dump().c_str());
    EXPECT_LE(beyond, 20.0);
    EXPECT_TRUE(test_support::first_packet_live(frames));
  }
  // Nothing of the second track arrived before its answer, and its first frame is of the tone
  // (a silent Opus frame is a few bytes, one of the tone a hundred or more).
  const auto second = frames_for(st, b);
  EXPECT_GE(second.front().at.count(), answered[1].get<double>());
  std::vector<std::size_t> sizes;
  for (auto f = second.end() - 50; f != second.end(); ++f)
    sizes.push_back(f->bytes);
  std::nth_element(sizes.begin(), sizes.begin() + 25, sizes.end());
  std::printf("second track's first frames (bytes):");
  for (std::size_t i = 0; i < 5; ++i)
    std::printf(" %zu", second[i].bytes);
  std::printf("; median of its last 50 %zu\n", sizes[25]);
  EXPECT_GE(second.front().bytes * 2, sizes[25])
      << "its first frame is audio from before it could send";
}
