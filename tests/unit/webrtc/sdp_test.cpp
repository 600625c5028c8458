/*
 * Checks the text-level SDP functions: splitting into lines, writing track ids into sections,
 * reading back what identifies each section, and turning webrtcbin's offers into the form sent to
 * a peer. The tests lean on one another's subjects: media_identities and sdp_lines are checked on
 * their own and also serve to inspect the output of with_track_ids and jsep_offer, so a fault in
 * either shows up in several tests. The long descriptions are shared constants, and peer_answer
 * supplies the answers for both the offer and the rejection tests.
 */
#include "support/sdp_text.hpp"
#include "webrtc/sdp.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

using namespace webrtc;

namespace {

// Two audio sections as webrtcbin writes an offer: the ssrc msid lines name the stream and the
// transceiver, and the sections have no a=msid.
const char* kOffer = "v=0\r\n"
                     "o=- 1 0 IN IP4 0.0.0.0\r\n"
                     "s=-\r\n"
                     "a=group:BUNDLE audio0 audio1\r\n"
                     "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                     "a=mid:audio0\r\n"
                     "a=sendrecv\r\n"
                     "a=ssrc:111 msid:stream-000001 webrtctransceiver0\r\n"
                     "a=ssrc:111 cname:x\r\n"
                     "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                     "a=mid:audio1\r\n"
                     "a=sendrecv\r\n"
                     "a=ssrc:222 msid:stream-000002 webrtctransceiver1\r\n";

} // namespace

TEST(SdpLines, LineEndsAndEmptyLines) {
  // Both CRLF and a bare LF end a line, and a carriage return left at the very end is dropped too.
  // Blank lines in the middle are kept as empty strings, but a final line end does not open
  // another line: "v=0\r\n" gives one line, not two.
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"v=0", {"v=0"}},
      {"v=0\r\n", {"v=0"}},
      {"v=0\nm=audio\r\n", {"v=0", "m=audio"}},
      {"v=0\r\n\r\nx\r", {"v=0", "", "x"}},
      {"\n", {""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sdp_lines(c.text), c.lines) << testing::PrintToString(c.text);
}

TEST(TrackIdsInSdp, EachTrackInItsSection) {
  // A track goes to its given section if it has one, else to the section whose ssrc line names its
  // stream, else to the next section not in taken. The second row shows the order: stream-000002
  // lands in section 1 although that section is taken. In the last row the third track finds no
  // free section and is left out.
  struct Case {
    const char* what;
    std::vector<TrackIdsAt> ids;
    // Indices of sections that a transceiver already holds; these are closed to new tracks, so
    // with {0} the track b:2 goes to section 1.
    std::set<std::size_t> taken;
    std::vector<std::string> msids; // per section
    // An ssrc line changes only when its stream matches the track's. For stream-x placed in
    // section 0, the line naming stream-000001 stays as webrtcbin wrote it.
    std::vector<std::string> ssrc_lines;
  } cases[] = {
      {"by their streams",
       {{"stream-000001", "mic:000001", 0}, {"stream-000002", "usb:000002", 1}},
       {0, 1},
       {"stream-000001 mic:000001", "stream-000002 usb:000002"},
       {"a=ssrc:111 msid:stream-000001 mic:000001", "a=ssrc:222 msid:stream-000002 usb:000002"}},
      {"an ssrc line names the stream of a track not yet placed",
       {{"stream-000002", "usb:000002", std::nullopt}},
       {0, 1},
       {"", "stream-000002 usb:000002"},
       {"a=ssrc:111 msid:stream-000001 webrtctransceiver0",
        "a=ssrc:222 msid:stream-000002 usb:000002"}},
      {"new tracks take the free sections in order",
       {{"stream-x", "a:1", std::nullopt}, {"stream-y", "b:2", std::nullopt}},
       {},
       {"stream-x a:1", "stream-y b:2"},
       {"a=ssrc:111 msid:stream-000001 webrtctransceiver0",
        "a=ssrc:222 msid:stream-000002 webrtctransceiver1"}},
      {"a new track skips the section a transceiver holds",
       {{"stream-y", "b:2", std::nullopt}},
       {0},
       {"", "stream-y b:2"},
       {"a=ssrc:111 msid:stream-000001 webrtctransceiver0",
        "a=ssrc:222 msid:stream-000002 webrtctransceiver1"}},
      {"no tracks: unchanged",
       {},
       {},
       {"", ""},
       {"a=ssrc:111 msid:stream-000001 webrtctransceiver0",
        "a=ssrc:222 msid:stream-000002 webrtctransceiver1"}},
      {"more tracks than sections",
       {{"s1", "a:1", std::nullopt}, {"s2", "b:2", std::nullopt}, {"s3", "c:3", std::nullopt}},
       {},
       {"s1 a:1", "s2 b:2"},
       {"a=ssrc:111 msid:stream-000001 webrtctransceiver0",
        "a=ssrc:222 msid:stream-000002 webrtctransceiver1"}},
  };
  for (const auto& c : cases) {
    auto out = with_track_ids(kOffer, c.ids, c.taken);
    auto media = media_identities(out);
    // Must stop the test on a mismatch, since the lines below index both sections and the expected
    // msids.
    ASSERT_EQ(media.size(), 2u) << c.what;
    for (std::size_t i = 0; i < media.size(); ++i)
      EXPECT_EQ(media[i].msid, c.msids[i]) << c.what << ", section " << i;
    std::vector<std::string> ssrc_lines;
    // The leading space picks out the ssrc lines alone; in a section's own a=msid line an equals
    // sign comes before the word.
    for (const auto& l : sdp_lines(out))
      if (l.find(" msid:") != std::string::npos) ssrc_lines.push_back(l);
    EXPECT_EQ(ssrc_lines, c.ssrc_lines) << c.what;
    // Everything else is kept, in order, each line ended by CRLF.
    EXPECT_EQ(out.find("\r\n\r\n"), std::string::npos) << c.what;
    EXPECT_EQ(out.substr(out.size() - 2), "\r\n") << c.what;
    EXPECT_EQ(media[0].mid, "audio0") << c.what;
    EXPECT_EQ(media[1].mid, "audio1") << c.what;
  }
}

TEST(TrackIdsInSdp, AnExistingMsidIsKeptAndNotRepeated) {
  std::string sdp = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=msid:theirs t\r\na=mid:0\r\n";
  // The section already has an msid, so even a track assigned to it by index changes nothing and
  // the text comes back byte for byte.
  auto out = with_track_ids(sdp, {{"s", "mine:1", 0}}, {0});
  EXPECT_EQ(out, sdp);
  // Without a media section nothing is added, and the text only gains its line ends.
  EXPECT_EQ(with_track_ids("v=0\ns=-", {{"s", "t", std::nullopt}}, {}), "v=0\r\ns=-\r\n");
  // Empty input stays empty and does not gain a lone line end.
  EXPECT_EQ(with_track_ids("", {}, {}), "");
}

TEST(MediaIdentities, SectionsAsAReceiverTellsThemApart) {
  // Extends the two audio sections with a video one that has a repeated SSRC and two ssrc lines
  // without a usable number.
  auto media = media_identities(std::string(kOffer) +
                                "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                                "a=mid:v\r\na=msid:s t\r\na=recvonly\r\n"
                                "a=ssrc:5 cname:x\r\na=ssrc:5 msid:s t\r\na=ssrc:6 x\r\n"
                                "a=ssrc:notanumber x\r\na=ssrc:\r\n");
  ASSERT_EQ(media.size(), 3u);
  // The msid is empty although an ssrc line names a stream: only the section's own a=msid line
  // fills it.
  EXPECT_EQ(media[0], (MediaIdentity{"audio", "audio0", "", {111}, "sendrecv"}));
  EXPECT_EQ(media[1], (MediaIdentity{"audio", "audio1", "", {222}, "sendrecv"}));
  // SSRC 5 appears on two lines but is listed once, and the lines with no number are skipped
  // without losing the section.
  EXPECT_EQ(media[2], (MediaIdentity{"video", "v", "s t", {5, 6}, "recvonly"}));
  EXPECT_TRUE(media_identities("v=0\r\ns=-\r\n").empty());
  // A bare m= line still counts as a section, with an empty media name; at() throws if none was
  // found.
  EXPECT_EQ(media_identities("m=").at(0).media, "");
}

namespace {

// Descriptions as webrtcbin made them (candidates left out). An offer made after this side had
// answered the peer's offer of audio0, adding the track of audio1, and the answer it followed:
const char* kOfferAfterOurAnswer = R"(v=0
o=- 5570083280750820485 0 IN IP4 0.0.0.0
s=-
t=0 0
a=ice-options:trickle
a=group:BUNDLE audio0 audio1
m=audio 9 UDP/TLS/RTP/SAVPF 111
c=IN IP4 0.0.0.0
a=setup:active
a=ice-ufrag:nZIpIYJvG3R/xeYmYFK2GHJpZkFjYLaK
a=ice-pwd:0xdSums1S6vr9puuZU8qSTaeN6YYNbQx
a=rtcp-mux
a=rtcp-rsize
a=recvonly
a=rtpmap:111 OPUS/48000/2
a=rtcp-fb:111 transport-cc
a=mid:audio0
a=fingerprint:sha-256 F1:96:9C:7F:F6:04:47:BD:B9:8B:17:F0:62:45:2F:EC:40:44:BC:1F:03:FA:42:ED:DE:D9:FB:FB:43:33:39:1A
m=audio 0 UDP/TLS/RTP/SAVPF 111
c=IN IP4 0.0.0.0
a=setup:actpass
a=ice-ufrag:nZIpIYJvG3R/xeYmYFK2GHJpZkFjYLaK
a=ice-pwd:0xdSums1S6vr9puuZU8qSTaeN6YYNbQx
a=bundle-only
a=rtcp-mux
a=rtcp-rsize
a=sendrecv
a=rtpmap:111 OPUS/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=ssrc:1729543111 msid:stream-1783762038 mic:1783762038
a=ssrc:1729543111 cname:user2875367362@host-b71679e2
a=mid:audio1
a=msid:stream-1783762038 mic:1783762038
a=fingerprint:sha-256 F1:96:9C:7F:F6:04:47:BD:B9:8B:17:F0:62:45:2F:EC:40:44:BC:1F:03:FA:42:ED:DE:D9:FB:FB:43:33:39:1A
a=rtcp-mux-only
)";
// Covers audio0 only, so when it is the basis for the offer above, audio1 counts as a section the
// peer has not yet seen.
const char* kOurAnswer = R"(v=0
o=- 5570083280750820485 0 IN IP4 0.0.0.0
s=-
t=0 0
a=ice-options:trickle
a=group:BUNDLE audio0
m=audio 9 UDP/TLS/RTP/SAVPF 111
c=IN IP4 0.0.0.0
a=ice-ufrag:nZIpIYJvG3R/xeYmYFK2GHJpZkFjYLaK
a=ice-pwd:0xdSums1S6vr9puuZU8qSTaeN6YYNbQx
a=rtcp-mux
a=mid:audio0
a=setup:passive
a=rtpmap:111 OPUS/48000/2
a=rtcp-fb:111 transport-cc
a=recvonly
a=fingerprint:sha-256 F1:96:9C:7F:F6:04:47:BD:B9:8B:17:F0:62:45:2F:EC:40:44:BC:1F:03:FA:42:ED:DE:D9:FB:FB:43:33:39:1A
)";
// An offer of two tracks of this side's made after both had been offered once: webrtcbin marks
// the second one bundle-only again.
const char* kReOffer = R"(v=0
o=- 8897459689801723312 2 IN IP4 0.0.0.0
s=-
t=0 0
a=ice-options:trickle
a=group:BUNDLE audio0 audio1
m=audio 9 UDP/TLS/RTP/SAVPF 111
c=IN IP4 0.0.0.0
a=setup:actpass
a=ice-ufrag:E9LgOvqgDMVKdhcX5p4Cj8676iz9dtam
a=ice-pwd:vkDycM8+UXMouiVXjKiAYpOVKxsZkNQI
a=rtcp-mux
a=rtcp-rsize
a=sendrecv
a=rtpmap:111 OPUS/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=ssrc:3299905155 msid:stream-161179001 a:161179001
a=mid:audio0
a=msid:stream-161179001 a:161179001
a=fingerprint:sha-256 F1:96:9C:7F:F6:04:47:BD:B9:8B:17:F0:62:45:2F:EC:40:44:BC:1F:03:FA:42:ED:DE:D9:FB:FB:43:33:39:1A
m=audio 0 UDP/TLS/RTP/SAVPF 111
c=IN IP4 0.0.0.0
a=setup:actpass
a=ice-ufrag:E9LgOvqgDMVKdhcX5p4Cj8676iz9dtam
a=ice-pwd:vkDycM8+UXMouiVXjKiAYpOVKxsZkNQI
a=bundle-only
a=rtcp-mux
a=rtcp-rsize
a=sendrecv
a=rtpmap:111 OPUS/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=ssrc:1238750061 msid:stream-3417707768 b:3417707768
a=mid:audio1
a=msid:stream-3417707768 b:3417707768
a=fingerprint:sha-256 F1:96:9C:7F:F6:04:47:BD:B9:8B:17:F0:62:45:2F:EC:40:44:BC:1F:03:FA:42:ED:DE:D9:FB:FB:43:33:39:1A
)";
// The peer's answer to it, taking both sections or (with audio1 at port zero and out of the
// bundle) rejecting the second.
std::string peer_answer(bool second_rejected) {
  // Only the group line and the second port depend on the flag. The mid of audio1 stays in both
  // forms, so a rejected section can still be named by it.
  return std::string("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n") +
         (second_rejected ? "a=group:BUNDLE audio0\r\n" : "a=group:BUNDLE audio0 audio1\r\n") +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:x\r\na=ice-pwd:y\r\na=rtcp-mux\r\n"
         "a=mid:audio0\r\na=setup:active\r\na=rtpmap:111 OPUS/48000/2\r\na=recvonly\r\n" +
         (second_rejected ? "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"
                          : "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n") +
         "a=ice-ufrag:x\r\na=ice-pwd:y\r\na=rtcp-mux\r\na=mid:audio1\r\na=setup:active\r\n"
         "a=rtpmap:111 OPUS/48000/2\r\na=recvonly\r\n";
}

} // namespace

// Each row gives webrtcbin's offer, what was negotiated before it, and the lines that must or must
// not appear afterwards. A section's fate depends on the last answer: a new one stays bundle-only
// at port 0, an accepted one gets port 9 and loses bundle-only, and a rejected one keeps port 0
// but leaves the bundle group.
TEST(JsepOffer, FollowsTheRulesForOffers) {
  struct Expect {
    int section;                              // -1: the session
    std::vector<std::string> present, absent; // lines, or prefixes ending in ':'
  };
  struct Case {
    const char* what;
    std::string offer;
    // Holds the last answer and the mids rejected so far; an empty basis means an initial offer.
    // With kOurAnswer, section 0 drops rtcp-rsize, which that answer lacks, while the new section
    // 1 keeps it.
    OfferBasis basis;
    std::vector<Expect> expect;
  };
  // Expected at session level in the first row and absent from both sections there, since the
  // sections share the same credentials and need them only once.
  const std::string ours_ufrag = "a=ice-ufrag:nZIpIYJvG3R/xeYmYFK2GHJpZkFjYLaK";
  // Its place depends on the row: in the sections when the peer has answered both, but at session
  // level in an initial offer.
  const std::string reoffer_ufrag = "a=ice-ufrag:E9LgOvqgDMVKdhcX5p4Cj8676iz9dtam";
  const Case cases[] = {
      {"after answering the peer's offer",
       kOfferAfterOurAnswer,
       {kOurAnswer, {}},
       {{-1, {"a=group:BUNDLE audio0 audio1", ours_ufrag}, {}},
        {0,
         {"m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=setup:actpass", "a=recvonly", "a=rtcp-mux"},
         {"a=setup:active", "a=bundle-only", "a=rtcp-rsize", "a=rtcp-fb:", "a=ice-ufrag:"}},
        {1,
         {"m=audio 0 UDP/TLS/RTP/SAVPF 111", "a=bundle-only", "a=rtcp-rsize", "a=rtcp-mux",
          "a=setup:actpass", "a=fmtp:111 minptime=10;useinbandfec=1"},
         {"a=ice-ufrag:", "a=ice-pwd:", "a=rtcp-fb:"}}}},
      {"a section the last answer took stays in the bundle",
       kReOffer,
       {peer_answer(false), {}},
       {{-1, {"a=group:BUNDLE audio0 audio1"}, {"a=ice-ufrag:"}},
        {0, {"m=audio 9 UDP/TLS/RTP/SAVPF 111", reoffer_ufrag}, {"a=rtcp-rsize", "a=rtcp-fb:"}},
        {1,
         {"m=audio 9 UDP/TLS/RTP/SAVPF 111", reoffer_ufrag, "a=sendrecv"},
         {"a=bundle-only", "a=rtcp-rsize"}}}},
      {"a section the last answer rejected is offered rejected",
       kReOffer,
       {peer_answer(true), {"audio1"}},
       {{-1, {"a=group:BUNDLE audio0"}, {"a=group:BUNDLE audio0 audio1"}},
        {0, {"m=audio 9 UDP/TLS/RTP/SAVPF 111"}, {}},
        {1, {"m=audio 0 UDP/TLS/RTP/SAVPF 111", "a=mid:audio1"}, {"a=bundle-only"}}}},
      {"an initial offer keeps its bundle-only sections, without credentials",
       kReOffer,
       {},
       {{-1, {"a=group:BUNDLE audio0 audio1", reoffer_ufrag}, {}},
        {0, {"m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=rtcp-rsize"}, {"a=ice-ufrag:", "a=rtcp-fb:"}},
        {1,
         {"m=audio 0 UDP/TLS/RTP/SAVPF 111", "a=bundle-only", "a=rtcp-rsize"},
         {"a=ice-ufrag:", "a=ice-pwd:"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = jsep_offer(c.offer, c.basis);
    // Sections may be changed but not removed or added, because an answer matches them by
    // position.
    EXPECT_EQ(media_identities(out).size(), media_identities(c.offer).size());
    for (const auto& e : c.expect) {
      // Section -1 selects the lines before the first m= line, so a session-level credential
      // cannot satisfy a check on a media section, or the reverse.
      const auto lines = test_support::section_lines(out, e.section);
      auto found = [&](const std::string& l) { return test_support::has_line(lines, l); };
      for (const auto& l : e.present)
        EXPECT_TRUE(found(l)) << "section " << e.section << " lacks " << l << "\n" << out;
      for (const auto& l : e.absent)
        EXPECT_FALSE(found(l)) << "section " << e.section << " has " << l << "\n" << out;
    }
    // The tracks' identities are untouched.
    auto before = media_identities(c.offer), after = media_identities(out);
    // The count check above does not stop the test, so the shorter length bounds the loop and a
    // lost section is reported without reading past the end.
    for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
      // The mid, msid and SSRCs are how a receiver ties media to a track; a rewrite that altered
      // one would detach the track even if the offer were still valid.
      EXPECT_EQ(after[i].mid, before[i].mid);
      EXPECT_EQ(after[i].msid, before[i].msid);
      EXPECT_EQ(after[i].ssrcs, before[i].ssrcs);
    }
  }
}

// Port zero alone does not mean rejection, since bundle-only sections are offered that way too. A
// section is reported only if its port is 0, its mid is not in the group and it has no bundle-only
// line.
TEST(RejectedSections, PortZeroOutsideTheBundle) {
  struct Case {
    const char* what;
    std::string answer;
    // Keyed by section index with the mid as value, so a rejected section without a mid is still
    // reported, with an empty string. In that row the port field 0/2 counts as port zero despite
    // its suffix.
    std::map<std::size_t, std::string> rejected;
  } cases[] = {
      {"both taken", peer_answer(false), {}},
      {"the second at port zero, out of the bundle", peer_answer(true), {{1, "audio1"}}},
      {"port zero but still in the bundle",
       "a=group:BUNDLE a b\r\nm=audio 9 X 111\r\na=mid:a\r\nm=audio 0 X 111\r\na=mid:b\r\n",
       {}},
      {"port zero, bundle-only",
       "a=group:BUNDLE a\r\nm=audio 9 X 111\r\na=mid:a\r\nm=audio 0 X 111\r\na=bundle-only\r\n"
       "a=mid:b\r\n",
       {}},
      {"no bundle at all",
       "m=audio 0 X 111\r\na=mid:a\r\nm=audio 9 X 111\r\na=mid:b\r\n",
       {{0, "a"}}},
      {"a section without a mid", "m=audio 9 X 111\r\nm=audio 0/2 X 111\r\n", {{1, ""}}},
      {"no sections", "v=0\r\n", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rejected_sections(c.answer), c.rejected) << c.what;
}

TEST(UnusableFeedback, TransportCcOnlyWithItsHeaderExtension) {
  const std::string ext =
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  // Both sections ask for transport-cc but only the second has the extmap line, which shows that
  // the extension is looked up per section and not in the whole description.
  const std::string sdp = "v=0\r\nm=audio 9 X 111\r\na=rtcp-fb:111 transport-cc\r\n"
                          "a=rtcp-fb:111 nack\r\nm=audio 9 X 111\r\n" +
                          ext + "\r\na=rtcp-fb:111 transport-cc\r\n";
  const auto out = without_unusable_feedback(sdp);
  // Only the transport-cc line of the first section goes; its nack line needs no header extension
  // and stays.
  EXPECT_EQ(out, "v=0\r\nm=audio 9 X 111\r\na=rtcp-fb:111 nack\r\nm=audio 9 X 111\r\n" + ext +
                     "\r\na=rtcp-fb:111 transport-cc\r\n");
}

TEST(MediaPart, LeavesOutTheSessionAndTheNamedSections) {
  // The o= line carries version 7, which the last check below changes to show that it has no
  // effect.
  const std::string sdp = "v=0\r\no=- 1 7 IN IP4 0.0.0.0\r\nm=audio 9 X 1\r\na=mid:a\r\n"
                          "m=audio 9 X 1\r\na=mid:b\r\n";
  EXPECT_EQ(media_part(sdp, {}), "m=audio 9 X 1\r\na=mid:a\r\nm=audio 9 X 1\r\na=mid:b\r\n");
  // Leaving out a section by its mid takes its m= line as well, so nothing of it remains to attach
  // to its neighbour.
  EXPECT_EQ(media_part(sdp, {"a"}), "m=audio 9 X 1\r\na=mid:b\r\n");
  // The session's version (which grows with every offer) is no part of it.
  std::string later = sdp;
  // The surrounding spaces keep the match to the version field. Were it missing, find would give
  // npos and replace would throw, so the check cannot pass by leaving the text alone.
  later.replace(later.find(" 7 "), 3, " 8 ");
  // Two offers that differ only in their session lines compare equal, so this part can tell
  // whether the media itself changed.
  EXPECT_EQ(media_part(later, {}), media_part(sdp, {}));
}
