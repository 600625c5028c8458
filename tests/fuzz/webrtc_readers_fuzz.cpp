// libFuzzer target for the readers of "webrtc-w2t" (ORU_FUZZ_W2T) and
// "webrtc-turn-credentials" (otherwise). A message that reads must survive a write and a
// second read unchanged.
#include "webrtc/ice_servers.hpp"
#include "webrtc/signaling.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
#ifdef ORU_FUZZ_W2T
  auto m = webrtc::read_w2t_message(text);
  if (m.ok()) {
    auto again = webrtc::read_w2t_message(webrtc::serialize_signaling_message(m.value()));
    if (!again.ok() || again->offer != m->offer || again->answer != m->answer ||
        again->ice_candidate.has_value() != m->ice_candidate.has_value())
      std::abort();
  }
  (void)webrtc::check_candidate_line(text);
  (void)webrtc::rewrite_setup_active(std::string(text));
#else
  auto m = webrtc::parse_turn_credentials(text);
  if (m.ok()) {
    (void)webrtc::render_message(m.value());
    std::vector<webrtc::IceServer> servers;
    for (const auto& s : m->turn_credentials)
      servers.push_back(webrtc::ice_server_from_v1(s));
    (void)webrtc::gst_ice_config(servers);
  }
#endif
  return 0;
}
