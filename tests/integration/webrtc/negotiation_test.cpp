// The session against a second webrtcbin playing the web app, over the fake shell.
#include "support/eventually.hpp"
#include "support/sdp_text.hpp"
#include "support/webrtc_session.hpp"
#include "webrtc/sdp.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <thread>

using namespace webrtc_test;
using namespace std::chrono_literals;

namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
    ++n;
  return n;
}

} // namespace

TEST(Negotiation, OfferAnswerTrickleAndAudio) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  auto c = s.connect();
  ASSERT_TRUE(c);
  auto track = s.add_track(c, "USBAudio2Device");
  ASSERT_TRUE(track);
  EXPECT_TRUE(std::regex_match(track->track_id(), std::regex("usb_audio_2_device:[0-9]{6,10}")));
  EXPECT_TRUE(std::regex_match(track->stream_id(), std::regex("stream-[0-9]{6,10}")));
  Feeder feed(track);
  ASSERT_TRUE(s.wait_state("connected")) << ::testing::PrintToString(s.states());
  ASSERT_TRUE(peer.wait_for([&] { return peer.packets() > 20; }));

  auto offers = s.t2w_with("offer");
  ASSERT_EQ(offers.size(), 1u); // one track, one offer: no second offer job
  EXPECT_EQ(s.log.count("initiating negotiation"), 1u);
  EXPECT_EQ(s.log.count("Signaling state is not stable"), 0u);
  const std::string sdp = offers[0]["offer"]["sdp"];
  EXPECT_EQ(offers[0]["offer"]["type"], "offer");
  EXPECT_TRUE(offers[0]["answer"].is_null());
  EXPECT_TRUE(offers[0]["iceCandidate"].is_null());
  // The track's ids reach the far end, and what was sent is what was applied.
  EXPECT_NE(sdp.find("a=msid:" + track->stream_id() + " " + track->track_id()), std::string::npos)
      << sdp;
  auto local = Session::gst(c)->local_description().value_or("");
  EXPECT_NE(local.find("a=msid:" + track->stream_id() + " " + track->track_id()),
            std::string::npos);
  EXPECT_NE(sdp.find("OPUS/48000/2"), std::string::npos);
  EXPECT_NE(sdp.find("a=sendrecv"), std::string::npos);

  auto candidates = s.t2w_with("iceCandidate");
  ASSERT_FALSE(candidates.empty());
  // Each names the offer's first section by its media id as well as by its index.
  const auto sections = webrtc::media_identities(sdp);
  ASSERT_FALSE(sections.empty());
  ASSERT_FALSE(sections[0].mid.empty());
  for (const auto& m : candidates) {
    EXPECT_TRUE(m["offer"].is_null() && m["answer"].is_null());
    const auto& ci = m["iceCandidate"];
    EXPECT_EQ(ci["sdpMid"], sections[0].mid);
    EXPECT_EQ(ci["sdpMLineIndex"], 0);
    EXPECT_TRUE(ci["usernameFragment"].is_null());
    EXPECT_EQ(ci["candidate"].get<std::string>().rfind("candidate:", 0), 0u) << ci.dump();
  }
  // The texts sent keep the documented key order.
  for (const auto& d : s.backend->delivered_named("orupa", "webrtc-t2w")) {
    const auto& t = d.text;
    if (!d.payload["offer"].is_null()) {
      EXPECT_EQ(t.rfind(R"({"offer":{"type":"offer","sdp":")", 0), 0u) << t;
      EXPECT_NE(t.find(R"("},"answer":null,"iceCandidate":null})"), std::string::npos) << t;
    } else {
      EXPECT_EQ(t.rfind(R"({"offer":null,"answer":null,"iceCandidate":{"candidate":")", 0), 0u)
          << t;
      const auto mid = t.find(R"("sdpMid":)"), index = t.find(R"("sdpMLineIndex":)"),
                 ufrag = t.find(R"("usernameFragment":)");
      EXPECT_TRUE(mid < index && index < ufrag && ufrag != std::string::npos) << t;
    }
  }
  // The offer reaches the web app before any candidate gathered for it.
  auto all = s.t2w();
  EXPECT_FALSE(all.front()["offer"].is_null());
  EXPECT_GE(s.log.count("Remote ICE candidate added"), 1u);
  EXPECT_EQ(s.log.count("Answer accepted"), 1u);
  EXPECT_EQ(s.answers_accepted(), 1u);

  auto states = s.states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], "connecting");
  EXPECT_EQ(states[1], "connected");
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
  EXPECT_FALSE(feed.refused());
}

TEST(Negotiation, RemoteOfferIsAnsweredAsDtlsServerAndItsTrackPlayed) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  auto c = s.connect();
  ASSERT_TRUE(c);
  peer.offer_own_track();
  ASSERT_TRUE(s.wait_state("connected")) << ::testing::PrintToString(s.states());
  auto answers = s.t2w_with("answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0]["offer"].is_null() && answers[0]["iceCandidate"].is_null());
  EXPECT_EQ(answers[0]["answer"]["type"], "answer");
  const std::string sent = answers[0]["answer"]["sdp"];
  EXPECT_EQ(sent.find("setup:active"), std::string::npos) << sent;
  EXPECT_NE(sent.find("a=setup:passive"), std::string::npos);
  // The role that was sent is the role this side takes: both sides agree on DTLS.
  auto local = Session::gst(c)->local_description().value_or("");
  EXPECT_EQ(local.find("setup:active"), std::string::npos);
  EXPECT_NE(local.find("a=setup:passive"), std::string::npos);
  EXPECT_EQ(s.log.count("Offer accepted"), 1u);
  EXPECT_EQ(Session::gst(c)->signaling_state(), "stable");

  ASSERT_TRUE(Session::wait([&] { return !s.remote_tracks().empty(); }));
  auto track = s.remote_tracks()[0];
  EXPECT_EQ(track->mime_type(), "audio/opus");
  EXPECT_EQ(track->clock_rate(), 48000u);
  EXPECT_EQ(track->channels(), 2);
  auto payload = track->read_payload(std::chrono::seconds(5));
  ASSERT_TRUE(payload.ok());
  ASSERT_TRUE(payload.value().has_value());
  EXPECT_FALSE(payload.value()->empty());
  EXPECT_EQ(s.log.count("Received track: "), 1u);
}

TEST(Negotiation, GlareKeepsTheNativeOffer) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  peer.answer_offers = false;
  WebPeer rival(*s.app); // the web app offering at the same time
  rival.answer_offers = false;
  auto c = s.connect();
  auto track = s.add_track(c);
  ASSERT_TRUE(peer.wait_for([&] { return !peer.offers().empty(); }));
  rival.offer_own_track();
  ASSERT_TRUE(Session::wait(
      [&] { return s.log.count("HaveLocalOffer while receiving a remote offer") == 1; }));
  EXPECT_EQ(s.log.count("Accepting offer"), 1u);
  EXPECT_TRUE(s.t2w_with("answer").empty()); // the remote offer got no answer
  peer.answer_kept_offer();
  ASSERT_TRUE(s.wait_state("connected"));
  EXPECT_EQ(s.t2w_with("offer").size(), 1u);
  EXPECT_EQ(s.log.count("Answer accepted"), 1u);
}

TEST(Negotiation, TwoAndThreeTracksRenegotiate) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  auto c = s.connect();
  std::vector<std::shared_ptr<webrtc::TrackSender>> tracks;
  std::vector<std::unique_ptr<Feeder>> feeds;
  for (int i = 0; i < 3; ++i) {
    tracks.push_back(s.add_track(c, "Mic " + std::to_string(i)));
    feeds.push_back(std::make_unique<Feeder>(tracks.back()));
    ASSERT_TRUE(s.wait_signaling([&](const Seen& k) {
      return k.answers_accepted == static_cast<std::uint64_t>(i + 1);
    })) << "negotiation "
        << i;
    ASSERT_TRUE(peer.wait_for([&] {
      auto p = peer.packets_per_pad();
      return p.size() == static_cast<std::size_t>(i + 1) && p.back() > 10;
    })) << "track "
        << i;
  }
  auto offers = s.t2w_with("offer");
  ASSERT_EQ(offers.size(), 3u);
  EXPECT_EQ(s.log.count("Signaling state is not stable"), 0u);
  const std::string last = offers.back()["offer"]["sdp"];
  EXPECT_EQ(count_of(last, "m=audio"), 3u);
  for (auto& t : tracks)
    EXPECT_NE(last.find("a=msid:" + t->stream_id() + " " + t->track_id()), std::string::npos);
  std::set<std::string> ids;
  for (auto& t : tracks)
    ids.insert(t->stream_id());
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
}

TEST(Negotiation, RemovedTrackStopsAndRenegotiates) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  auto c = s.connect();
  auto a = s.add_track(c, "A");
  Feeder fa(a);
  ASSERT_TRUE(s.wait_state("connected"));
  auto b = s.add_track(c, "B");
  Feeder fb(b);
  ASSERT_TRUE(peer.wait_for([&] {
    auto p = peer.packets_per_pad();
    return p.size() == 2 && p[0] > 10 && p[1] > 10;
  }));
  auto offers_before = s.t2w_with("offer").size();
  // The peer's pads need not follow the order the tracks were added: each track is followed by
  // its SSRC.
  const auto sources =
      webrtc::media_identities(s.t2w_with("offer").back()["offer"]["sdp"].get<std::string>());
  auto ssrc_of = [&](const webrtc::TrackSender& t) {
    for (const auto& m : sources)
      if (m.msid == t.stream_id() + " " + t.track_id() && !m.ssrcs.empty()) return m.ssrcs[0];
    ADD_FAILURE() << "no SSRC offered for " << t.track_id();
    return std::uint32_t{0};
  };
  const auto ssrc_a = ssrc_of(*a), ssrc_b = ssrc_of(*b);

  ASSERT_TRUE(c->remove_track(a).ok());
  ASSERT_TRUE(Session::wait([&] { return s.t2w_with("offer").size() == offers_before + 1; }));
  const std::string offer = s.t2w_with("offer").back()["offer"]["sdp"];
  auto first = offer.find("m=audio");
  auto second = offer.find("m=audio", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(offer.substr(first, second - first).find("a=recvonly"), std::string::npos) << offer;
  EXPECT_NE(offer.substr(second).find("a=sendrecv"), std::string::npos) << offer;
  ASSERT_TRUE(Session::wait([&] { return fa.refused(); }));
  EXPECT_EQ(fa.last_error(), "connection closed");

  // A's packets stop; B's go on.
  ASSERT_TRUE(
      s.wait_signaling([&](const Seen& k) { return k.answers_accepted == offers_before + 1; }));
  const auto settled_a = peer.packets_of(ssrc_a), settled_b = peer.packets_of(ssrc_b);
  ASSERT_TRUE(peer.wait_for([&] { return peer.packets_of(ssrc_b) > settled_b + 25; }))
      << "B: " << peer.packets_of(ssrc_b) << " packets, " << settled_b << " when A was removed";
  EXPECT_LE(peer.packets_of(ssrc_a), settled_a + 2); // at most what was in flight

  // A second removal changes nothing and starts no negotiation.
  ASSERT_TRUE(c->remove_track(a).ok());
  EXPECT_EQ(s.log.count("initiating negotiation"), offers_before + 1);
  // A sender of another connection is refused.
  Session other;
  auto oc = other.connect();
  auto foreign = other.add_track(oc, "X");
  auto r = c->remove_track(foreign);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to remove sender: ", 0), 0u);
  EXPECT_FALSE(fb.refused());
}

// A description made while a track is being added must name that track as it names the others:
// the page tells its tracks apart by those ids. The adds race offers made as fast as they can be.
TEST(Negotiation, DescriptionsMadeWhileATrackIsAddedNameIt) {
  ORU_REQUIRE_NETNS();
  Session s;
  auto c = s.connect();
  auto gst = Session::gst(c);
  ASSERT_TRUE(gst);
  std::vector<std::string> offers;
  for (int i = 0; i < 4; ++i) {
    std::atomic<bool> added{false};
    std::thread adder([&] {
      s.add_track(c, "Mic " + std::to_string(i));
      added = true;
    });
    while (!added)
      if (auto offer = gst->create_offer()) offers.push_back(offer->sdp);
    adder.join();
  }
  std::size_t sections = 0;
  for (const auto& sdp : offers)
    for (const auto& m : webrtc::media_identities(sdp)) {
      ++sections;
      EXPECT_EQ(m.msid.rfind("stream-", 0), 0u) << "a media section without its track:\n" << sdp;
    }
  EXPECT_GT(sections, 0u);
}

// Audio written before a track is negotiated would reach the peer as a burst of stale sound when
// the call comes up: the first thing the peer gets must be live, for the first track of a call and
// for a track added to a live call alike.
TEST(Negotiation, AudioWrittenBeforeATrackIsNegotiatedNeverReachesThePeer) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  auto c = s.connect();
  struct Phase {
    const char* what;
    std::size_t pad; // the peer's pad that receives the track
  };
  for (const Phase phase : {Phase{"first track", 0}, Phase{"track added to a live call", 1}}) {
    peer.answer_offers = false;
    const auto offers = peer.offers().size();
    auto track = s.add_track(c, phase.what);
    Feeder feed(track);
    // Over a second of audio is written while the offer waits for its answer.
    ASSERT_TRUE(peer.wait_for([&] { return peer.offers().size() > offers; })) << phase.what;
    ASSERT_TRUE(peer.wait_for([&] { return feed.written() >= 60; })) << phase.what;
    peer.answer_offers = true;
    peer.answer_kept_offer();
    ASSERT_TRUE(s.wait_signaling([&](const Seen& k) { return k.answers_accepted > offers; }))
        << phase.what << ": " << s.road();
    ASSERT_TRUE(s.wait_state("connected")) << s.road();
    const auto live_from = feed.written();
    auto received = [&] {
      auto pads = peer.packets_per_pad();
      return pads.size() > phase.pad ? pads[phase.pad] : 0;
    };
    ASSERT_TRUE(peer.wait_for([&] { return received() >= 25; })) << phase.what;
    feed.stop();
    const auto written = feed.written();
    // Settled: nothing more arrives over a few packet times.
    std::uint64_t last = 0;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          const auto now = received();
          const bool same = now == last;
          last = now;
          return same;
        },
        20s, 100ms));
    EXPECT_LE(received(), written - live_from + 3)
        << phase.what << ": " << written << " packets written, " << live_from
        << " of them before the answer was applied";
  }

  // A track added while an offer waits is negotiated by the next offer: the answer to the offer
  // before it does not make it live, its own does, and only what is written from then on arrives.
  peer.answer_offers = false;
  const auto offers = peer.offers().size();
  const auto answered = s.answers_accepted();
  auto waiting = s.add_track(c, "offered first");
  Feeder feed_waiting(waiting);
  ASSERT_TRUE(peer.wait_for([&] { return peer.offers().size() > offers; }));
  auto later = s.add_track(c, "offered later");
  Feeder feed(later);
  ASSERT_TRUE(peer.wait_for([&] { return feed.written() >= 60; }));
  EXPECT_FALSE(later->live());
  peer.answer_kept_offer();
  ASSERT_TRUE(s.wait_signaling([&](const Seen& k) { return k.answers_accepted > answered; }))
      << s.road();
  EXPECT_TRUE(waiting->live());
  // Its own offer follows and waits for its answer: the answer before it, on a connected call,
  // is no answer for it, and its writes go on without waiting for one.
  ASSERT_TRUE(Session::wait([&] {
    const auto last = s.t2w_with("offer").back()["offer"]["sdp"].get<std::string>();
    return last.find(later->track_id()) != std::string::npos;
  })) << s.road();
  s.flush(c);
  EXPECT_FALSE(later->live());
  const auto unanswered_from = feed.written();
  EXPECT_TRUE(peer.wait_for([&] { return feed.written() >= unanswered_from + 25; }))
      << "a write into the unanswered track waits: " << feed.written() - unanswered_from
      << " written since its offer";
  peer.answer_offers = true;
  peer.answer_kept_offer();
  ASSERT_TRUE(s.wait_signaling([&](const Seen& k) { return k.answers_accepted == answered + 2; }))
      << s.road();
  const auto live_from = feed.written();
  EXPECT_TRUE(later->live());
  std::uint32_t ssrc = 0;
  for (const auto& m :
       webrtc::media_identities(s.t2w_with("offer").back()["offer"]["sdp"].get<std::string>()))
    if (m.msid == later->stream_id() + " " + later->track_id() && !m.ssrcs.empty())
      ssrc = m.ssrcs[0];
  ASSERT_NE(ssrc, 0u);
  ASSERT_TRUE(peer.wait_for([&] { return peer.packets_of(ssrc) >= 25; })) << s.road();
  feed.stop();
  const auto written = feed.written();
  std::uint64_t last = 0;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const auto now = peer.packets_of(ssrc);
        const bool same = now == last;
        last = now;
        return same;
      },
      20s, 100ms));
  EXPECT_LE(peer.packets_of(ssrc), written - live_from + 3)
      << written << " packets written, " << live_from << " of them before its answer was applied";
}

// Two tracks removed one after the other (a stop-all): the second removal comes while the first
// one's offer is outstanding and must be negotiated once that offer is answered.
TEST(Negotiation, ARemovalDuringAnOutstandingOfferIsNegotiatedOnceStable) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  auto c = s.connect();
  auto a = s.add_track(c, "A");
  auto b = s.add_track(c, "B");
  Feeder fa(a), fb(b);
  ASSERT_TRUE(s.wait_state("connected")) << s.road();
  ASSERT_TRUE(s.wait_signaling([](const Seen& k) {
    return k.answers_accepted >= 1 && k.signaling_state == "stable";
  })) << s.road();
  EXPECT_GE(s.log.count("Signaling state changed: Stable"), 1u);
  const auto offers = s.t2w_with("offer").size();

  peer.answer_offers = false;
  ASSERT_TRUE(c->remove_track(a).ok());
  ASSERT_TRUE(Session::wait([&] { return s.t2w_with("offer").size() == offers + 1; }));
  ASSERT_TRUE(c->remove_track(b).ok());
  ASSERT_TRUE(Session::wait([&] { return s.log.count("Signaling state is not stable") == 1; }));
  peer.answer_offers = true;
  peer.answer_kept_offer();

  ASSERT_TRUE(Session::wait([&] { return s.t2w_with("offer").size() == offers + 2; }))
      << "the second removal was never offered; " << s.road();
  const std::string offer = s.t2w_with("offer").back()["offer"]["sdp"];
  EXPECT_EQ(count_of(offer, "a=recvonly"), 2u) << offer;
  EXPECT_EQ(count_of(offer, "a=sendrecv"), 0u) << offer;
  ASSERT_TRUE(s.wait_signaling([&](const Seen& k) { return k.answers_accepted == offers + 2; }))
      << s.road();
  EXPECT_EQ(Session::gst(c)->signaling_state(), "stable");
}

// Adding a track renegotiates without touching the tracks already sent: the first track keeps
// its media section, mid, msid and SSRC in every later offer, so the page's receiver for it goes
// on. Repeated, since a changed SSRC showed in some runs only.
TEST(Negotiation, ASecondTrackKeepsTheFirstTracksIdentity) {
  ORU_REQUIRE_NETNS();
  for (int run = 0; run < 5; ++run) {
    Session s;
    WebPeer peer(*s.app);
    auto c = s.connect();
    auto first = s.add_track(c, "Mic A");
    Feeder feed_first(first);
    ASSERT_TRUE(s.wait_signaling([](const Seen& k) { return k.answers_accepted == 1; }))
        << s.road();
    ASSERT_TRUE(peer.wait_for([&] {
      auto p = peer.packets_per_pad();
      return p.size() == 1 && p[0] > 10;
    })) << "run "
        << run;
    auto second = s.add_track(c, "Mic B");
    Feeder feed_second(second);
    ASSERT_TRUE(s.wait_signaling([](const Seen& k) { return k.answers_accepted == 2; }))
        << s.road();
    const auto before = peer.packets_per_pad().at(0);
    ASSERT_TRUE(peer.wait_for([&] {
      auto p = peer.packets_per_pad();
      return p.size() == 2 && p[1] > 10 && p[0] > before + 10;
    })) << "run "
        << run;

    auto offers = s.t2w_with("offer");
    ASSERT_EQ(offers.size(), 2u);
    auto once = webrtc::media_identities(offers[0]["offer"]["sdp"].get<std::string>());
    auto twice = webrtc::media_identities(offers[1]["offer"]["sdp"].get<std::string>());
    ASSERT_EQ(once.size(), 1u);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0].mid, once[0].mid) << "run " << run;
    EXPECT_EQ(twice[0].msid, once[0].msid) << "run " << run;
    EXPECT_EQ(twice[0].msid, first->stream_id() + " " + first->track_id());
    EXPECT_EQ(twice[0].ssrcs, once[0].ssrcs) << "run " << run;
    EXPECT_FALSE(once[0].ssrcs.empty());
    EXPECT_NE(twice[1].mid, twice[0].mid);
    EXPECT_EQ(twice[1].msid, second->stream_id() + " " + second->track_id());
    // The page's side: one receiver per track, the first one never replaced.
    EXPECT_EQ(peer.packets_per_pad().size(), 2u) << "run " << run;
  }
}

// The page's host candidates come as mDNS names, which are refused, so a call can rest on
// peer-reflexive candidates. Here the other way round: the peer never learns the native side's
// host candidates. The native side's checks reach it from an address it was not told, it
// learns that address as a peer-reflexive candidate (authenticated by the check's credentials)
// and the call comes up on it.
TEST(Negotiation, ConnectsWhenThePeerCannotUseTheNativeHostCandidates) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  peer.drop_host_candidates = true;
  auto c = s.connect();
  auto track = s.add_track(c);
  Feeder feed(track);
  ASSERT_TRUE(s.wait_state("connected")) << s.road();
  ASSERT_TRUE(peer.wait_for([&] { return peer.packets() > 25; })) << s.road();
  EXPECT_GT(peer.dropped_candidates(), 0u);
  for (const auto& candidate : peer.candidates())
    EXPECT_EQ(candidate["candidate"].get<std::string>().find(" typ host"), std::string::npos);
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
}

// A negotiation asked for while the first offer waits for its answer (a second start of the same
// device, a stop, a second device): the answer that comes must be taken for the offer it answers,
// the negotiation owed must follow, and every track left must carry audio.
TEST(Negotiation, ANegotiationAskedForWhileAnOfferIsUnansweredFollowsItsAnswer) {
  ORU_REQUIRE_NETNS();
  struct Case {
    const char* what;
    // Run while the first offer is unanswered, given the first track; the tracks that must play.
    std::function<std::vector<std::shared_ptr<webrtc::TrackSender>>(
        Session&, const std::shared_ptr<webrtc::PeerConnection>&,
        const std::shared_ptr<webrtc::TrackSender>&)>
        meanwhile;
  };
  const Case cases[] = {
      {"start and start of one device",
       [](Session& s, const auto& c, const auto& first) {
         EXPECT_TRUE(c->remove_track(first).ok());
         return std::vector{s.add_track(c, "Mic")};
       }},
      {"start and stop",
       [](Session&, const auto& c, const auto& first) {
         EXPECT_TRUE(c->remove_track(first).ok());
         return std::vector<std::shared_ptr<webrtc::TrackSender>>{};
       }},
      {"two devices",
       [](Session& s, const auto& c, const auto& first) {
         return std::vector{first, s.add_track(c, "Headset")};
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Session s;
    WebPeer peer(*s.app);
    peer.answer_offers = false;
    auto c = s.connect();
    auto first = s.add_track(c, "Mic");
    ASSERT_TRUE(peer.wait_for([&] { return peer.offers().size() == 1; })) << s.road();
    auto playing = k.meanwhile(s, c, first);
    s.flush(c); // any negotiation that the change asked for has had its turn
    std::vector<std::unique_ptr<Feeder>> feeds;
    for (auto& t : playing)
      feeds.push_back(std::make_unique<Feeder>(t));
    peer.answer_offers = true;
    peer.answer_kept_offer();

    ASSERT_TRUE(s.wait_signaling([](const Seen& k) { return k.answers_accepted == 2; }))
        << "the owed negotiation was not answered; " << s.road();
    EXPECT_EQ(s.log.count("Failed to set remote description"), 0u);
    EXPECT_GE(s.t2w_with("offer").size(), 2u);

    // A start after it all is negotiated and heard as well.
    playing.push_back(s.add_track(c, "Line in"));
    feeds.push_back(std::make_unique<Feeder>(playing.back()));
    const auto& line_in = *playing.back();
    auto last_offer = [&] { return s.t2w_with("offer").back()["offer"]["sdp"].get<std::string>(); };
    ASSERT_TRUE(Session::wait([&] {
      return last_offer().find(line_in.track_id()) != std::string::npos &&
             s.answers_accepted() == s.t2w_with("offer").size();
    })) << s.road();
    EXPECT_EQ(s.log.count("Failed to set remote description"), 0u);
    ASSERT_TRUE(s.wait_state("connected")) << s.road();
    const auto sources = webrtc::media_identities(last_offer());
    for (const auto& t : playing) {
      std::uint32_t ssrc = 0;
      for (const auto& m : sources)
        if (m.msid == t->stream_id() + " " + t->track_id() && !m.ssrcs.empty()) ssrc = m.ssrcs[0];
      ASSERT_NE(ssrc, 0u) << t->track_id() << " is not in the last offer";
      EXPECT_TRUE(peer.wait_for([&] { return peer.packets_of(ssrc) > 25; }))
          << t->track_id() << ": " << peer.packets_of(ssrc) << " packets; " << s.road();
    }
  }
}

// An answer that refuses a section stops the track it carried, the page hears of it, and no
// new offer asks for that section again: the offers stop.
TEST(Negotiation, AnAnswerThatRejectsAnAddedSectionStopsItsTrackAndTheOffers) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  peer.rewrite_answer = test_support::refusing_all_but_the_first;
  auto c = s.connect();
  auto a = s.add_track(c, "A");
  Feeder fa(a);
  ASSERT_TRUE(s.wait_state("connected")) << s.road();
  auto b = s.add_track(c, "B");
  Feeder fb(b);

  ASSERT_TRUE(Session::wait([&] { return fb.refused(); }))
      << "the rejected track still takes audio; " << s.road();
  EXPECT_EQ(fb.last_error(), "connection closed");
  const auto errors = s.backend->delivered_named("orupa", webrtc::kTrackErrorEvent);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["streamId"], b->stream_id());
  EXPECT_EQ(errors[0].payload["error"].get<std::string>().rfind("failed to create track: ", 0), 0u);

  // webrtcbin asks for a negotiation again after such an answer; the offer it would make asks
  // for nothing new, and is not sent.
  ASSERT_TRUE(
      s.log.wait_for("Not offering again: nothing changed since the last offer was answered"))
      << s.road();
  s.flush(c);
  const auto offers = s.t2w_with("offer").size();
  EXPECT_LE(offers, 3u) << s.road();
  ASSERT_TRUE(peer.wait_for([&] { return peer.packets() > 50; }));
  s.flush(c);
  EXPECT_EQ(s.t2w_with("offer").size(), offers) << s.road();
  EXPECT_FALSE(fa.refused());
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);

  // A later track is offered with the refused section left rejected, and negotiated.
  auto d = s.add_track(c, "D");
  ASSERT_TRUE(Session::wait([&] { return s.t2w_with("offer").size() > offers; })) << s.road();
  const std::string later = s.t2w_with("offer").back()["offer"]["sdp"];
  const auto refused = test_support::section_lines(later, 1);
  ASSERT_FALSE(refused.empty()) << later;
  EXPECT_EQ(refused[0].rfind("m=audio 0 ", 0), 0u) << later;
  EXPECT_FALSE(test_support::has_line(refused, "a=bundle-only")) << later;
  // The peer refuses the new section too: only the new track is told of.
  EXPECT_TRUE(Session::wait([&] {
    return s.backend->delivered_named("orupa", webrtc::kTrackErrorEvent).size() == 2;
  })) << s.road();
  EXPECT_EQ(
      s.backend->delivered_named("orupa", webrtc::kTrackErrorEvent).back().payload["streamId"],
      d->stream_id());
}

// After this side answered the peer's offer, its own next offer keeps what that answer settled:
// the peer's section stays in the bundle as it was answered, a new bundle-only section carries
// no ICE credentials, and the DTLS role is offered open.
TEST(Negotiation, AnOfferAfterAnsweringThePeersOfferFollowsJsep) {
  ORU_REQUIRE_NETNS();
  Session s;
  WebPeer peer(*s.app);
  auto c = s.connect();
  peer.offer_own_track();
  ASSERT_TRUE(s.wait_state("connected")) << s.road();
  ASSERT_TRUE(Session::wait([&] { return !s.remote_tracks().empty(); }));
  const std::string answer = s.t2w_with("answer").at(0)["answer"]["sdp"];

  auto track = s.add_track(c, "Mic");
  Feeder feed(track);
  ASSERT_TRUE(s.wait_signaling([](const Seen& k) { return k.answers_accepted == 1; })) << s.road();
  const std::string offer = s.t2w_with("offer").at(0)["offer"]["sdp"];
  const auto peers = test_support::section_lines(offer, 0),
             ours = test_support::section_lines(offer, 1);
  ASSERT_FALSE(peers.empty());
  ASSERT_FALSE(ours.empty()) << offer;
  EXPECT_EQ(peers[0].rfind("m=audio 9 ", 0), 0u) << offer;
  EXPECT_FALSE(test_support::has_line(peers, "a=bundle-only")) << offer;
  EXPECT_EQ(test_support::has_line(peers, "a=rtcp-rsize"),
            answer.find("a=rtcp-rsize") != std::string::npos)
      << offer;
  EXPECT_TRUE(test_support::has_line(ours, "a=bundle-only")) << offer;
  EXPECT_FALSE(test_support::has_line(ours, "a=ice-ufrag:") ||
               test_support::has_line(ours, "a=ice-pwd:"))
      << offer;
  EXPECT_EQ(offer.find("transport-cc"), std::string::npos) << offer;
  EXPECT_EQ(offer.find("a=setup:active"), std::string::npos) << offer;
  EXPECT_EQ(offer.find("a=setup:passive"), std::string::npos) << offer;
  // The peer took it: its own track goes on playing here, and ours reaches it.
  std::uint32_t ssrc = 0;
  for (const auto& m : webrtc::media_identities(offer))
    if (m.msid == track->stream_id() + " " + track->track_id() && !m.ssrcs.empty())
      ssrc = m.ssrcs[0];
  ASSERT_NE(ssrc, 0u);
  EXPECT_TRUE(peer.wait_for([&] { return peer.packets_of(ssrc) > 25; })) << s.road();
  auto remote = s.remote_tracks()[0];
  for (int i = 0; i < 5; ++i) {
    auto payload = remote->read_payload(std::chrono::seconds(5));
    ASSERT_TRUE(payload.ok() && payload.value().has_value()) << "the peer's track stopped";
  }
  EXPECT_EQ(s.log.count("Failed to set remote description"), 0u);
  EXPECT_EQ(c->connection_state(), webrtc::ConnectionState::Connected);
}
