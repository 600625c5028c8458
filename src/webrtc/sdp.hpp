#pragma once
// Pure SDP text handling: line splitting, the track ids our media sections carry, and a reading
// of each media section's identity (mid, msid, SSRCs). The texts come from webrtcbin or from the
// peer: any input is safe.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

// The lines of an SDP text without their line ends ("\r\n" or "\n").
std::vector<std::string> sdp_lines(std::string_view sdp);

// The ids of one send track and the media section its transceiver holds, if any yet.
struct TrackIdsAt {
  std::string stream, track;
  std::optional<std::size_t> mline;
};

// Puts each send track's ids into its media section: "a=msid:<stream> <track>" after the
// section's a=mid (unless it has one) and the track id in the "a=ssrc:<n> msid:" lines that
// name the track's stream. Tracks without an m-line yet take the sections whose index is not in
// `taken`, in order. The result ends every line with CRLF.
std::string with_track_ids(std::string_view sdp, std::vector<TrackIdsAt> ids,
                           const std::set<std::size_t>& taken);

// One media section as a receiver tells it apart.
struct MediaIdentity {
  std::string media; // "audio", "video", "application"
  std::string mid;
  std::string msid;                 // the a=msid value, empty when absent
  std::vector<std::uint32_t> ssrcs; // from a=ssrc lines, in order, without repeats
  std::string direction;            // "sendrecv", "recvonly", ... (empty when not written)
  bool operator==(const MediaIdentity&) const = default;
};

std::vector<MediaIdentity> media_identities(std::string_view sdp);

} // namespace webrtc
