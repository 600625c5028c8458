#pragma once
// Reading the peer's datagrams: the payload of an RTP packet and the kind of a datagram on the
// ICE transport. Both read remote bytes: any input is safe, nothing is trusted.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace webrtc {

// The payload of one RTP packet (after CSRCs, header extension and padding), or nullopt when the
// bytes are not a well-formed RTP packet.
std::optional<std::vector<std::uint8_t>> rtp_payload(std::span<const std::uint8_t> packet);

// What a datagram is, told by its first bytes as the demultiplexing rules do (STUN 0-3, DTLS
// 20-63, RTP/RTCP 128-191; RTCP by payload types 192-223). For a compound RTCP packet, the
// kind of its first packet.
enum class DatagramKind {
  Stun,
  Dtls,
  Rtp,
  RtcpSenderReport,
  RtcpReceiverReport,
  RtcpTransportCc,
  RtcpOtherFeedback,
  RtcpOther,
  Other
};

DatagramKind classify_datagram(std::span<const std::uint8_t> datagram);
bool is_rtcp(DatagramKind kind);
std::string_view datagram_kind_text(DatagramKind kind);

} // namespace webrtc
