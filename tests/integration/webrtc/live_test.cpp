// Captures on the connection, each with its real chunk queue in front of its encoder, fed in real
// time by the fake device layer, against the in-process peer: a track that a later offer
// negotiates starts with live audio, and a track whose offer is never answered holds up no
// capture, stop or close.
#include "support/sdp_text.hpp"
#include "support/start_burst.hpp"
#include "support/two_device_call.hpp"

#include <future>
#include <gtest/gtest.h>

using namespace webrtc_test;
using namespace std::chrono_literals;
using test_support::first_packet_live;
using test_support::media_beyond_real_time_ms;

namespace {

using Clock = std::chrono::steady_clock;

// The page keeps every offer until told to answer it, so that the test decides when each
// track's negotiation ends.
class HeldOffersCall : public TwoDeviceCall {
public:
  HeldOffersCall() { peer.answer_offers = false; }
  ~HeldOffersCall() { end(); }

  // The first device's track is offered; the second one's is added while that offer waits, so a
  // second offer negotiates it once the first is answered, and that one is kept unanswered.
  void start_both() {
    start("Speakers A");
    ASSERT_TRUE(peer.wait_for([&] { return peer.offers().size() == 1; })) << s.road();
    start("Speakers B");
    answered_first = Clock::now();
    peer.answer_kept_offer();
    ASSERT_TRUE(peer.wait_for([&] { return peer.offers().size() == 2; })) << s.road();
    ASSERT_TRUE(s.wait_state("connected")) << s.road();
    ASSERT_TRUE(peer.wait_for([&] { return peer.packets_of(s.ssrc_of("Speakers A")) > 25; }))
        << s.road();
  }

  WebPeer peer{*s.app};
  Clock::time_point answered_first;
};

} // namespace

// The page answers the second offer a second after the first: the second track must not count
// as live before its own answer, or its encoder's queue fills while it waits and the page gets
// that backlog as a burst of stale audio.
TEST(LiveTracks, ATrackNegotiatedByALaterOfferStartsWithLiveAudio) {
  ORU_REQUIRE_NETNS();
  HeldOffersCall call;
  ASSERT_NO_FATAL_FAILURE(call.start_both());
  std::this_thread::sleep_until(call.answered_first + 1s); // the page's second answer is late
  const auto answered_second = Clock::now();
  call.peer.answer_kept_offer();
  const auto b = call.s.ssrc_of("Speakers B");
  ASSERT_NE(b, 0u);
  ASSERT_TRUE(call.peer.wait_for([&] { return call.peer.wire_arrivals_of(b).size() >= 150; }, 30s))
      << call.s.road();
  for (const auto* device : {"Speakers A", "Speakers B"}) {
    SCOPED_TRACE(device);
    const auto packets = call.peer.wire_arrivals_of(call.s.ssrc_of(device));
    ASSERT_GE(packets.size(), 100u);
    EXPECT_LE(media_beyond_real_time_ms(packets), 20.0);
    EXPECT_TRUE(first_packet_live(packets));
  }
  // Nothing of the second track went out before its answer.
  EXPECT_GE(call.peer.wire_arrivals_of(b).front().at, answered_second);
}

// The page answers the first offer and never the second: the second track stays unable to send,
// its capture runs on and drops what it cannot send, and whatever ends the captures ends them at
// once and entirely, with the offer still unanswered.
TEST(LiveTracks, AnUnansweredOfferHoldsUpNoStopOrClose) {
  ORU_REQUIRE_NETNS();
  struct Case {
    const char* what;
    std::function<void(HeldOffersCall&)> end;
  };
  const Case cases[] = {
      {"stop of the unanswered device", [](HeldOffersCall& c) { c.recorder->stop("Speakers B"); }},
      {"stop of every capture", [](HeldOffersCall& c) { c.recorder->stop_all(); }},
      {"close of the connection",
       [](HeldOffersCall& c) { EXPECT_TRUE(c.s.conversation->close().ok()); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    HeldOffersCall call;
    ASSERT_NO_FATAL_FAILURE(call.start_both());
    // A second of audio reaches the unanswered track's encoder; the first track plays on.
    const auto a = call.s.ssrc_of("Speakers A");
    const auto before = call.peer.packets_of(a);
    ASSERT_TRUE(call.peer.wait_for([&] { return call.peer.packets_of(a) >= before + 100; }))
        << call.s.road();
    EXPECT_EQ(call.peer.packets_of(call.s.ssrc_of("Speakers B")), 0u);

    auto ended = std::async(std::launch::async, [&] { k.end(call); });
    // Waiting for the page would hold it until webrtcbin's 10 s bound: 8 s tells that from a
    // loaded machine's slow answer.
    EXPECT_EQ(ended.wait_for(8s), std::future_status::ready) << "it waits for the page";
    call.stop_feeding();
    EXPECT_TRUE(call.captures_over())
        << call.recorder->table().threads->running() << " capture threads still run";
    ended.wait();
  }
}

// The page's answer refuses the section of a track whose start has answered already: that
// capture ends as any capture whose track is gone, and the page is told which stream it was
// and why, besides the end of the captures.
TEST(LiveTracks, ACaptureWhoseSectionTheAnswerRefusesEndsAndThePageIsTold) {
  ORU_REQUIRE_NETNS();
  TwoDeviceCall call;
  WebPeer peer{*call.s.app};
  // The first answer has one section, which it takes; the second refuses the new one.
  peer.rewrite_answer = test_support::refusing_all_but_the_first;
  call.start("Speakers A");
  ASSERT_TRUE(call.s.wait_state("connected")) << call.s.road();
  call.start("Speakers B"); // answered before the page has answered its offer
  const auto stream_b = call.s.stream_id_of("Speakers B");
  ASSERT_FALSE(stream_b.empty());

  ASSERT_TRUE(call.s.backend->wait_deliveries(
      "orupa",
      [&](const std::vector<shell::fake::Delivered>& seen) {
        return std::any_of(seen.begin(), seen.end(), [&](const shell::fake::Delivered& d) {
          return d.name == webrtc::kTrackErrorEvent && d.payload["streamId"] == stream_b;
        });
      },
      20s))
      << call.s.road();
  ASSERT_TRUE(Session::wait([&] {
    std::lock_guard lock(call.recorder->table().mutex);
    return call.recorder->table().entries.count("Speakers B") == 0;
  })) << "the refused capture runs on";
  EXPECT_TRUE(Session::wait(
      [&] { return !call.s.backend->delivered_named("orupa", "audio-all-stopped").empty(); }));
  EXPECT_LE(call.s.t2w_with("offer").size(), 3u) << call.s.road();
}
