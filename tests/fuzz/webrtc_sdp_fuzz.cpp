// libFuzzer target for the SDP handling (ORU_FUZZ_SDP) and the RTP and datagram readers
// (otherwise): any text or datagram is read without a fault.
#include "webrtc/rtp.hpp"
#include "webrtc/sdp.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#ifdef ORU_FUZZ_SDP
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto before = webrtc::media_identities(text);
  std::vector<webrtc::TrackIdsAt> ids = {{"stream-1", "mic:1", std::nullopt},
                                         {"stream-2", "usb:2", 0}};
  auto out = webrtc::with_track_ids(text, ids, {0});
  // The rewrite adds ids; it never adds, drops or reorders a media section.
  auto after = webrtc::media_identities(out);
  if (after.size() != before.size()) std::abort();
  for (std::size_t i = 0; i < after.size(); ++i)
    if (after[i].mid != before[i].mid || after[i].ssrcs != before[i].ssrcs) std::abort();
#else
  std::span<const std::uint8_t> bytes(data, size);
  if (auto payload = webrtc::rtp_payload(bytes); payload && payload->size() + 12 > size)
    std::abort();
  (void)webrtc::datagram_kind_text(webrtc::classify_datagram(bytes));
#endif
  return 0;
}
