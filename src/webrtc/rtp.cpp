/*
 * Finds the payload inside an RTP packet and sorts raw datagrams into kinds by their first two
 * bytes. The functions share no state, and lengths are checked before bytes are read. The kind
 * that classify_datagram returns is what is_rtcp and datagram_kind_text take.
 */
#include "webrtc/rtp.hpp"

namespace webrtc {

std::optional<std::vector<std::uint8_t>> rtp_payload(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n < 12 || (p[0] >> 6) != 2) return std::nullopt;
  // The low four bits count the 4-byte CSRC entries: a first byte of 0x92 has two, so off becomes
  // 20.
  std::size_t off = 12 + 4 * static_cast<std::size_t>(p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (n < off + 4) return std::nullopt;
    // The length counts 4-byte words after the extension's own 4-byte header: a length of 1 moves
    // off from 20 to 28. A large one may pass the packet's end, which the off > end test below
    // catches.
    off += 4 + 4 * ((static_cast<std::size_t>(p[off + 2]) << 8) | p[off + 3]);
  }
  std::size_t end = n;
  if (p[0] & 0x20) {
    // The last byte counts the padding, itself included: zero is no padding at all.
    std::size_t padding = p[n - 1];
    if (padding == 0 || padding > n) return std::nullopt;
    end -= padding;
  }
  // Equal offsets pass: the result is then an empty payload, not nullopt.
  if (off > end) return std::nullopt;
  return std::vector<std::uint8_t>(p.begin() + static_cast<std::ptrdiff_t>(off),
                                   p.begin() + static_cast<std::ptrdiff_t>(end));
}

DatagramKind classify_datagram(std::span<const std::uint8_t> p) {
  if (p.size() < 2) return DatagramKind::Other;
  if (p[0] <= 3) return DatagramKind::Stun;
  if (p[0] >= 20 && p[0] <= 63) return DatagramKind::Dtls;
  if (p[0] < 128 || p[0] > 191) return DatagramKind::Other;
  // This byte is the marker bit and the payload type: type 111 reads as 111, or 239 when marked,
  // both RTP.
  if (p[1] < 192 || p[1] > 223) return DatagramKind::Rtp;
  switch (p[1]) {
  case 200:
    return DatagramKind::RtcpSenderReport;
  case 201:
    return DatagramKind::RtcpReceiverReport;
  case 205:
    // Transport-wide congestion control is the transport feedback with format 15.
    return (p[0] & 0x1f) == 15 ? DatagramKind::RtcpTransportCc : DatagramKind::RtcpOtherFeedback;
  case 206:
    return DatagramKind::RtcpOtherFeedback;
  default:
    return DatagramKind::RtcpOther;
  }
}

bool is_rtcp(DatagramKind kind) {
  switch (kind) {
  case DatagramKind::RtcpSenderReport:
  case DatagramKind::RtcpReceiverReport:
  case DatagramKind::RtcpTransportCc:
  case DatagramKind::RtcpOtherFeedback:
  case DatagramKind::RtcpOther:
    return true;
  default:
    return false;
  }
}

std::string_view datagram_kind_text(DatagramKind kind) {
  switch (kind) {
  case DatagramKind::Stun:
    return "stun";
  case DatagramKind::Dtls:
    return "dtls";
  case DatagramKind::Rtp:
    return "rtp";
  case DatagramKind::RtcpSenderReport:
    return "rtcp-sr";
  case DatagramKind::RtcpReceiverReport:
    return "rtcp-rr";
  case DatagramKind::RtcpTransportCc:
    return "rtcp-transport-cc";
  case DatagramKind::RtcpOtherFeedback:
    return "rtcp-other-fb";
  case DatagramKind::RtcpOther:
    return "rtcp-other";
  case DatagramKind::Other:
    return "other";
  }
  return "other";
}

} // namespace webrtc
