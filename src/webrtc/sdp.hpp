#pragma once
// Pure SDP text handling: line splitting, the track ids our media sections carry, and a reading
// of each media section's identity (mid, msid, SSRCs). The texts come from webrtcbin or from the
// peer: any input is safe.
#include <cstdint>
#include <map>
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

// The media sections that an answer rejects, by m-line index, with their mids: port zero and
// not bundled (no a=bundle-only, and the mid in no a=group:BUNDLE line).
std::map<std::size_t, std::string> rejected_sections(std::string_view answer);

// Drops each "a=rtcp-fb:<pt> transport-cc" of a media section that has no transport-wide
// sequence number header extension (a=extmap) for it to work on. The result ends every line
// with CRLF.
std::string without_unusable_feedback(std::string_view sdp);

// What an offer of ours is made to follow JSEP against.
struct OfferBasis {
  // The most recent answer applied (the peer's or ours), once there was one: the offer is then
  // a subsequent offer.
  std::optional<std::string> last_answer;
  // The sections whose transceivers are stopped (an answer rejected them).
  std::set<std::string> stopped;
};

// Rewrites an offer of webrtcbin's as JSEP has it: its a=setup is actpass; a bundle-only section
// carries no ICE credentials nor candidates; a section the last answer took keeps its place in
// the bundle (no a=bundle-only is added, its port is the bundle's) and offers only the
// a=rtcp-rsize, a=rtcp-fb and a=extmap lines that answer kept; a stopped section is offered
// rejected (port zero, out of the bundle group); a transport-cc feedback without its header
// extension goes. The result ends every line with CRLF.
std::string jsep_offer(std::string_view offer, const OfferBasis& basis);

// The media sections of a description (from its first m= line), without those whose mid is in
// `left_out`: what an offer asks for of its media.
std::string media_part(std::string_view sdp, const std::set<std::string>& left_out);

} // namespace webrtc
