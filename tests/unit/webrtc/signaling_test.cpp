/*
 * Pins down the JSON exchanged for signaling and the checks on what it carries. Writing is
 * compared byte for byte, while reading is judged by which members are present or by a part of the
 * error text. The remaining tests cover the setup role rewrite, which works on SDP text, and the
 * candidate line check, which works on one ICE line. These functions are called on their own here,
 * so their order in a real exchange is not tested.
 */
#include "webrtc/signaling.hpp"

#include <gtest/gtest.h>

using namespace webrtc;

TEST(SignalingMessage, WrittenCompactWithAllThreeKeys) {
  // Absent members are written as null and not left out, and the key order is fixed. The candidate
  // row also shows what local_candidate_init fills in by itself: line index 0 and a null username
  // fragment.
  struct Case {
    SignalingMessage m;
    std::string expected;
  } cases[] = {
      {{SessionDescription{"offer", "v=0\r\n"}, std::nullopt, std::nullopt},
       R"({"offer":{"type":"offer","sdp":"v=0\r\n"},"answer":null,"iceCandidate":null})"},
      {{std::nullopt, SessionDescription{"answer", "a=\"q\""}, std::nullopt},
       R"({"offer":null,"answer":{"type":"answer","sdp":"a=\"q\""},"iceCandidate":null})"},
      {{std::nullopt, std::nullopt,
        local_candidate_init("candidate:1 1 UDP 2 198.18.0.1 5000 typ host", "audio0")},
       R"({"offer":null,"answer":null,"iceCandidate":{"candidate":"candidate:1 1 UDP 2 198.18.0.1 5000 typ host","sdpMid":"audio0","sdpMLineIndex":0,"usernameFragment":null}})"},
      {{}, R"({"offer":null,"answer":null,"iceCandidate":null})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(serialize_signaling_message(c.m), c.expected);
}

TEST(SignalingMessage, ReaderTable) {
  // A member of the wrong JSON type counts as absent, so an offer of "x" still reads. An object
  // with bad fields refuses the whole message, even beside a good candidate. Key names are
  // case-sensitive, and an empty candidate string is present while null is an error. The NUL row
  // passes its length of 51, because a std::string built from the literal alone would end at
  // offset 14.
  struct Case {
    std::string text;
    bool ok;
    bool offer, answer, candidate;
    // Matched as a substring, so the parser's own wording around it may vary; unused in rows that
    // read.
    std::string error_contains;
  } cases[] = {
      {R"({"iceCandidate":{"candidate":"c"},"answer":{"type":"answer","sdp":"s"},"offer":{"type":"offer","sdp":"o"}})",
       true, true, true, true, ""},
      {R"({"offer":null,"answer":{"type":"answer","sdp":"s"},"iceCandidate":null})", true, false,
       true, false, ""},
      {R"({"offer":"x","answer":5,"iceCandidate":[1]})", true, false, false, false, ""},
      {"null", true, false, false, false, ""},
      {"[]", true, false, false, false, ""},
      {"\"text\"", true, false, false, false, ""},
      {"12", true, false, false, false, ""},
      {"{}", true, false, false, false, ""},
      {R"({"Offer":{"type":"offer","sdp":"o"}})", true, false, false, false, ""},
      {R"( {"iceCandidate":{"candidate":""}} )", true, false, false, true, ""},
      {R"({"offer":{"type":"offer","sdp":"o"}} trailing)", false, false, false, false,
       "parse error"},
      {"{", false, false, false, false, "parse error"},
      // Read only up to the NUL, this would pass for a message without an offer.
      {std::string("{\"offer\":null}\0{\"offer\":{\"type\":\"offer\",\"sdp\":\"o\"}}", 51), false,
       false, false, false, "a NUL byte at offset 14"},
      {R"({"offer":{"type":"bogus","sdp":"o"},"iceCandidate":{"candidate":"c"}})", false, false,
       false, false, "unknown variant `bogus`"},
      {R"({"offer":{"sdp":"o"}})", false, false, false, false, "missing field `type`"},
      {R"({"answer":{"type":"answer"}})", false, false, false, false, "missing field `sdp`"},
      {R"({"answer":{"type":"answer","sdp":7}})", false, false, false, false, "sdp"},
      {R"({"answer":{"type":1,"sdp":"s"}})", false, false, false, false, "type"},
      {R"({"iceCandidate":{}})", false, false, false, false, "iceCandidate with no candidate"},
      {R"({"iceCandidate":{"candidate":3}})", false, false, false, false,
       "iceCandidate with no candidate"},
      {R"({"iceCandidate":{"candidate":null,"sdpMid":"0"}})", false, false, false, false,
       "iceCandidate with no candidate"},
  };
  for (const auto& c : cases) {
    auto r = read_w2t_message(c.text);
    // Stops on a mismatch, because the lines below take either the error or the value and only one
    // of them exists.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(r.error().find(c.error_contains), std::string::npos)
          << c.text << " -> " << r.error();
      // A refused message has no value, so the member checks must be skipped.
      continue;
    }
    EXPECT_EQ(r->offer.has_value(), c.offer) << c.text;
    EXPECT_EQ(r->answer.has_value(), c.answer) << c.text;
    EXPECT_EQ(r->ice_candidate.has_value(), c.candidate) << c.text;
  }
}

TEST(SignalingMessage, CandidateReadWithoutMidOrIndexAndDescriptionsUnchanged) {
  // The mid, index and fragment are given here and still come back unset, so a caller cannot rely
  // on them to find the section.
  auto r = read_w2t_message(
      R"({"iceCandidate":{"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":3,"usernameFragment":"u"},
          "answer":{"type":"offer","sdp":"v=0","extra":1}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ice_candidate->candidate, "candidate:x");
  EXPECT_FALSE(r->ice_candidate->sdp_mid);
  EXPECT_FALSE(r->ice_candidate->sdp_mline_index);
  EXPECT_FALSE(r->ice_candidate->username_fragment);
  // The type is not compared with the member that carried it.
  EXPECT_EQ(*r->answer, (SessionDescription{"offer", "v=0"}));
}

TEST(SignalingMessage, SetupRewrite) {
  // The rewrite is a plain text replacement at each occurrence, not tied to whole lines, as the
  // third row shows. The actpass role is untouched because it does not contain the full text
  // "setup:active".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a=setup:active\r\nm=audio\r\na=setup:active\r\n",
       "a=setup:passive\r\nm=audio\r\na=setup:passive\r\n"},
      {"a=setup:actpass\r\na=setup:passive\r\na=setup:holdconn\r\n",
       "a=setup:actpass\r\na=setup:passive\r\na=setup:holdconn\r\n"},
      {"setup:activesetup:active", "setup:passivesetup:passive"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rewrite_setup_active(c.in), c.out);
}

TEST(SignalingMessage, CandidateLineCheck) {
  // The a= prefix is optional, the transport may be in either case, and an IPv6 address is
  // accepted.
  const char* good[] = {
      "candidate:1 1 UDP 2015363327 198.18.0.1 41537 typ host",
      "candidate:842163049 1 udp 1677729535 198.18.0.2 3478 typ srflx raddr 0.0.0.0 rport 0 "
      "generation 0",
      "a=candidate:5 1 TCP 1015022079 198.18.0.1 9 typ host tcptype active",
      "candidate:3 1 udp 41885439 127.0.0.1 50000 typ relay raddr 198.18.0.1 rport 1",
      "candidate:4 1 udp 2122262783 2001:db8::7 50001 typ host generation 0",
  };
  for (const char* c : good)
    EXPECT_TRUE(check_candidate_line(c).ok()) << c;
  // Most rows break a single field of a valid line, such as a component of x, the transport SCTP
  // or port 70000, which is over 65535.
  const char* bad[] = {
      "garbage",
      "candidate:",
      "candidate:1 1 UDP 2 1.2.3.4 5 host",
      "candidate:1 x UDP 2 1.2.3.4 5 typ host",
      "candidate:1 1 SCTP 2 1.2.3.4 5 typ host",
      "candidate:1 1 UDP p 1.2.3.4 5 typ host",
      "candidate:1 1 UDP 2 1.2.3.4 70000 typ host",
      "candidate:1 1 UDP 2 1.2.3.4 5 typ weird",
      "1 1 UDP 2 1.2.3.4 5 typ host",
  };
  for (const char* c : bad)
    EXPECT_FALSE(check_candidate_line(c).ok()) << c;
  // Addresses the ICE agent would drop without a word.
  const std::pair<const char*, const char*> unusable[] = {
      {"candidate:1 1 udp 2122260223 3b1f6e2a-5c1d-4f2e-9a55-0d1c2b3a4f5e.local 54400 typ host",
       "mDNS candidate addresses are not resolved"},
      {"candidate:1 1 udp 2122260223 peer.example 54400 typ host",
       "candidate address is not an IP address"},
      {"candidate:1 1 udp 2122260223 198.18.0.300 54400 typ host",
       "candidate address is not an IP address"},
  };
  // These lines are well formed apart from the address, so the exact text proves which check
  // refused them. A .local name is no IP address either, yet it gets the mDNS reason, so that test
  // has to come first.
  for (const auto& [c, error] : unusable) {
    auto s = check_candidate_line(c);
    ASSERT_FALSE(s.ok()) << c;
    EXPECT_EQ(s.error(), error) << c;
  }
}
