/*
 * Feeds hand-built packets to the RTP payload finder and the datagram classifier and compares the
 * results with tables. The finder has to work out both ends of the payload from header bits and
 * length fields, while the classifier needs only the opening bytes. No state passes between rows,
 * so they can be added or reordered freely.
 */
#include "webrtc/rtp.hpp"

#include <gtest/gtest.h>

using namespace webrtc;
using Bytes = std::vector<std::uint8_t>;

TEST(RtpPayload, HeaderFormsAndMalformedPackets) {
  // 0x80 means version 2 with no padding, extension or CSRC. The rows below change this first byte
  // to switch those on: 0x81 adds one CSRC, 0x90 an extension, 0xa0 padding.
  const Bytes header = {0x80, 0x6f, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  auto with = [](Bytes head, Bytes tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The last padding byte counts itself, so a tail of 4, 0, 2 drops two bytes and leaves 4. In the
  // last row the packet is 14 bytes long and claims 14 of padding, which would eat the header, so
  // there is no payload. An empty payload is a value, not nullopt.
  struct Case {
    const char* what;
    Bytes packet;
    std::optional<Bytes> payload;
  } cases[] = {
      {"plain", with(header, {1, 2, 3}), Bytes{1, 2, 3}},
      {"empty payload", header, Bytes{}},
      {"one CSRC", with({0x81, 0x6f, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 9, 9, 9}, {7}), Bytes{7}},
      {"header extension of one word",
       with({0x90, 0x6f, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xbe, 0xde, 0, 1, 5, 5, 5, 5}, {8, 9}),
       Bytes{8, 9}},
      {"padding of two", with({0xa0, 0x6f, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, {4, 0, 2}), Bytes{4}},
      {"too short", Bytes{0x80, 0x6f, 0, 1}, std::nullopt},
      {"nothing", Bytes{}, std::nullopt},
      {"version 1", with({0x40, 0x6f, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, {1}), std::nullopt},
      {"CSRCs past the end", with({0x8f, 0x6f, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, {1}), std::nullopt},
      {"extension header cut", with({0x90, 0x6f, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, {0xbe, 0xde}),
       std::nullopt},
      {"extension longer than the packet",
       with({0x90, 0x6f, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, {0xbe, 0xde, 0xff, 0xff}), std::nullopt},
      {"padding longer than the packet", with({0xa0, 0x6f, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, {1, 200}),
       std::nullopt},
      {"padding into the header", with({0xa0, 0x6f, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, {1, 14}),
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rtp_payload(c.packet), c.payload) << c.what;
}

TEST(Datagrams, KindsByTheirFirstBytes) {
  // The second byte splits RTP from RTCP: 0xef is payload type 111 with the marker bit, while 200
  // is a sender report. A lone 0x80 lacks that byte and is Other.
  struct Case {
    Bytes datagram;
    DatagramKind kind;
  } cases[] = {
      {{0x00, 0x01, 0, 0}, DatagramKind::Stun}, // binding request
      {{0x01, 0x01, 0, 0}, DatagramKind::Stun}, // binding success
      {{22, 0xfe, 0xfd}, DatagramKind::Dtls},   // handshake
      {{23, 0xfe, 0xfd}, DatagramKind::Dtls},   // application data
      {{0x80, 0x6f, 0, 1}, DatagramKind::Rtp},  // Opus, PT 111
      {{0x80, 0xef, 0, 1}, DatagramKind::Rtp},  // marker bit set
      {{0x80, 200, 0, 6}, DatagramKind::RtcpSenderReport},
      {{0x81, 201, 0, 7}, DatagramKind::RtcpReceiverReport},
      {{0x8f, 205, 0, 5}, DatagramKind::RtcpTransportCc},
      {{0x81, 205, 0, 3}, DatagramKind::RtcpOtherFeedback}, // generic NACK
      {{0x81, 206, 0, 2}, DatagramKind::RtcpOtherFeedback}, // PLI
      {{0x81, 202, 0, 2}, DatagramKind::RtcpOther},         // SDES
      {{0x80, 203, 0, 1}, DatagramKind::RtcpOther},         // BYE
      {{0x80}, DatagramKind::Other},
      {{}, DatagramKind::Other},
      {{64, 0}, DatagramKind::Other},
      {{200, 0}, DatagramKind::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_datagram(c.datagram), c.kind)
        << testing::PrintToString(c.datagram) << " gave "
        << datagram_kind_text(classify_datagram(c.datagram));
  EXPECT_TRUE(is_rtcp(DatagramKind::RtcpReceiverReport));
  EXPECT_FALSE(is_rtcp(DatagramKind::Rtp));
  EXPECT_FALSE(is_rtcp(DatagramKind::Stun));
}
