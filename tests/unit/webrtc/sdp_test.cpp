#include "webrtc/sdp.hpp"

#include <gtest/gtest.h>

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
  struct Case {
    const char* what;
    std::vector<TrackIdsAt> ids;
    std::set<std::size_t> taken;
    std::vector<std::string> msids; // per section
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
    ASSERT_EQ(media.size(), 2u) << c.what;
    for (std::size_t i = 0; i < media.size(); ++i)
      EXPECT_EQ(media[i].msid, c.msids[i]) << c.what << ", section " << i;
    std::vector<std::string> ssrc_lines;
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
  auto out = with_track_ids(sdp, {{"s", "mine:1", 0}}, {0});
  EXPECT_EQ(out, sdp);
  // Without a media section nothing is added, and the text only gains its line ends.
  EXPECT_EQ(with_track_ids("v=0\ns=-", {{"s", "t", std::nullopt}}, {}), "v=0\r\ns=-\r\n");
  EXPECT_EQ(with_track_ids("", {}, {}), "");
}

TEST(MediaIdentities, SectionsAsAReceiverTellsThemApart) {
  auto media = media_identities(std::string(kOffer) +
                                "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                                "a=mid:v\r\na=msid:s t\r\na=recvonly\r\n"
                                "a=ssrc:5 cname:x\r\na=ssrc:5 msid:s t\r\na=ssrc:6 x\r\n"
                                "a=ssrc:notanumber x\r\na=ssrc:\r\n");
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[0], (MediaIdentity{"audio", "audio0", "", {111}, "sendrecv"}));
  EXPECT_EQ(media[1], (MediaIdentity{"audio", "audio1", "", {222}, "sendrecv"}));
  EXPECT_EQ(media[2], (MediaIdentity{"video", "v", "s t", {5, 6}, "recvonly"}));
  EXPECT_TRUE(media_identities("v=0\r\ns=-\r\n").empty());
  EXPECT_EQ(media_identities("m=").at(0).media, "");
}
