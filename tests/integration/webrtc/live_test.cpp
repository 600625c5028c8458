// Captures on the connection, each with its real chunk queue in front of its encoder, fed in real
// time by the fake device layer, against the in-process peer: a track that a later offer
// negotiates starts with live audio, and a track whose offer is never answered holds up no
// capture, stop or close.
#include "analytics/analytics.hpp"
#include "audio/fake/fake_host.hpp"
#include "audio/recorder.hpp"
#include "audio/stream_table.hpp"
#include "support/webrtc_session.hpp"
#include "webrtc/sdp.hpp"

#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <numbers>

using namespace webrtc_test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr auto kPeriod = 10ms; // the device's callback period

// Two devices captured on one connection. The page keeps every offer until told to answer it,
// so that the test decides when each track's negotiation ends. The devices deliver audio in real
// time, from their first buffer on, as a sound server does.
class TwoDeviceCall {
public:
  TwoDeviceCall() {
    peer.answer_offers = false;
    for (const char* name : {"Speakers A", "Speakers B"})
      host->add({.name = name, .inputs = {audio::fake::range(kChannels, kRate, kRate)}});
    recorder = std::make_shared<audio::Recorder>(
        *s.app, audio::Ports{.host = host,
                             .tracks = s.conversation,
                             .analytics = std::make_shared<analytics::LogTracker>()});
    EXPECT_TRUE(recorder->setup().ok());
    s.on_stop_all = [r = recorder.get()] { r->stop_all(); };
  }
  // The connection's close stops the captures through the recorder, which must still be there.
  ~TwoDeviceCall() {
    stop_feeding();
    (void)s.conversation->close();
    recorder->shutdown();
  }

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
    ASSERT_TRUE(peer.wait_for([&] { return peer.packets_of(ssrc_of("Speakers A")) > 25; }))
        << s.road();
  }

  void start(const std::string& device) {
    auto started = recorder->start(device);
    ASSERT_TRUE(started.ok()) << started.error();
    auto stream = host->wait_stream_on(device, 5s);
    ASSERT_TRUE(stream);
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    if (!feeder_.joinable()) feeder_ = std::thread([this] { feed(); });
  }

  // The source that the last offer names for the device's track (from "webrtc-metadata").
  std::uint32_t ssrc_of(const std::string& device) const {
    std::string stream_id;
    for (const auto& d : s.backend->delivered_named("orupa", "webrtc-metadata"))
      if (d.payload["name"] == device) stream_id = d.payload["streamId"];
    const auto offers = s.t2w_with("offer");
    if (stream_id.empty() || offers.empty()) return 0;
    for (const auto& m : webrtc::media_identities(offers.back()["offer"]["sdp"].get<std::string>()))
      if (m.msid.rfind(stream_id + " ", 0) == 0 && !m.ssrcs.empty()) return m.ssrcs[0];
    return 0;
  }

  void stop_feeding() {
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
  }
  // Every capture's recording, bufferer, encoder and watcher thread has ended: only the level
  // meter's is left.
  bool captures_over(std::chrono::milliseconds timeout = 10s) {
    return recorder->table().threads->wait_until_only(1, timeout);
  }

  Session s;
  WebPeer peer{*s.app};
  std::shared_ptr<audio::fake::FakeHost> host = std::make_shared<audio::fake::FakeHost>();
  std::shared_ptr<audio::Recorder> recorder;
  Clock::time_point answered_first;

private:
  // A 440 Hz tone, one callback buffer per period on a fixed schedule. A period that came late
  // is not made up: the devices never deliver more than real time, even over a short span.
  void feed() {
    const std::size_t frames = kRate * kPeriod.count() / 1000;
    std::vector<float> buffer(frames * kChannels);
    std::size_t n = 0;
    auto next = Clock::now();
    while (!stop_) {
      for (std::size_t f = 0; f < frames; ++f, ++n) {
        const auto v = static_cast<float>(
            0.3 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n) / kRate));
        for (std::size_t c = 0; c < kChannels; ++c)
          buffer[f * kChannels + c] = v;
      }
      {
        std::lock_guard lock(mutex_);
        for (auto& stream : streams_)
          if (stream->alive()) stream->feed(buffer, buffer.size());
      }
      next = std::max(next + kPeriod, Clock::now() + kPeriod);
      std::this_thread::sleep_until(next);
    }
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<audio::fake::FakeStream>> streams_;
  std::thread feeder_;
  std::atomic<bool> stop_{false};
};

// The media (ms) that a track's packets carried within 100 ms of its first packet's arrival,
// beyond those 100 ms: what was queued before it could send and went out at once.
double media_beyond_real_time_ms(const std::vector<WebPeer::Arrival>& packets) {
  const auto& first = packets.front();
  std::uint32_t last = first.timestamp;
  for (const auto& p : packets)
    if (p.at - first.at <= 100ms) last = p.timestamp;
  return static_cast<double>(last - first.timestamp) * 1000.0 / kRate - 100.0;
}

// The first packet is live when it is no later, against its own audio's time, than the steady
// flow of the last 50 packets (within 20 ms): a packet that waited in a queue while the track
// could not send arrives late against its timestamp, before a burst that catches up.
bool first_packet_live(const std::vector<WebPeer::Arrival>& packets) {
  double steady = 1e9;
  for (auto p = packets.end() - 50; p != packets.end(); ++p) {
    const auto ticks = static_cast<double>(p->timestamp - packets.front().timestamp);
    steady = std::min(steady, std::chrono::duration<double>(p->at - packets.front().at).count() -
                                  ticks / kRate);
  }
  return steady >= -0.020;
}

} // namespace

// The page answers the second offer a second after the first: the second track must not count
// as live before its own answer, or its encoder's queue fills while it waits and the page gets
// that backlog as a burst of stale audio.
TEST(LiveTracks, ATrackNegotiatedByALaterOfferStartsWithLiveAudio) {
  ORU_REQUIRE_NETNS();
  TwoDeviceCall call;
  ASSERT_NO_FATAL_FAILURE(call.start_both());
  std::this_thread::sleep_until(call.answered_first + 1s); // the page's second answer is late
  const auto answered_second = Clock::now();
  call.peer.answer_kept_offer();
  const auto b = call.ssrc_of("Speakers B");
  ASSERT_NE(b, 0u);
  ASSERT_TRUE(call.peer.wait_for([&] { return call.peer.wire_arrivals_of(b).size() >= 150; }, 30s))
      << call.s.road();
  for (const auto* device : {"Speakers A", "Speakers B"}) {
    SCOPED_TRACE(device);
    const auto packets = call.peer.wire_arrivals_of(call.ssrc_of(device));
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
    std::function<void(TwoDeviceCall&)> end;
  };
  const Case cases[] = {
      {"stop of the unanswered device", [](TwoDeviceCall& c) { c.recorder->stop("Speakers B"); }},
      {"stop of every capture", [](TwoDeviceCall& c) { c.recorder->stop_all(); }},
      {"close of the connection",
       [](TwoDeviceCall& c) { EXPECT_TRUE(c.s.conversation->close().ok()); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TwoDeviceCall call;
    ASSERT_NO_FATAL_FAILURE(call.start_both());
    // A second of audio reaches the unanswered track's encoder; the first track plays on.
    const auto a = call.ssrc_of("Speakers A");
    const auto before = call.peer.packets_of(a);
    ASSERT_TRUE(call.peer.wait_for([&] { return call.peer.packets_of(a) >= before + 100; }))
        << call.s.road();
    EXPECT_EQ(call.peer.packets_of(call.ssrc_of("Speakers B")), 0u);

    auto ended = std::async(std::launch::async, [&] { k.end(call); });
    EXPECT_EQ(ended.wait_for(1s), std::future_status::ready) << "it waits for the page";
    call.stop_feeding();
    EXPECT_TRUE(call.captures_over())
        << call.recorder->table().threads->running() << " capture threads still run";
    ended.wait();
  }
}
