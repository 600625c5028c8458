#pragma once
// Headless Chromium with the test page, behind the bridge.
#include "e2e/webrtc/bridge.hpp"
#include "support/temp_dir.hpp"
#include "support/webrtc_session.hpp"

#include <gtest/gtest.h>

namespace webrtc_test {

namespace fs = std::filesystem;

inline fs::path here() {
  return fs::path(ORU_E2E_DIR);
}

class ChromiumPeer {
public:
  ChromiumPeer(Session& s, const shell::Json& config)
      : bridge(*s.app, read_file(here() / "page.html")),
        log_path((folder.path() / "drive.log").string()),
        child({"node", (here() / "drive.mjs").string(), bridge.url(config)}, log_path) {}
  ~ChromiumPeer() {
    child.stop();
    if (::testing::Test::HasFailure()) std::cerr << read_file(log_path);
  }
  test_support::TempDir folder{"oru-drive"};
  Bridge bridge;
  std::string log_path;
  Child child;
};

#define ORU_REQUIRE_CHROMIUM()                                                                     \
  ORU_REQUIRE_NETNS();                                                                             \
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";                    \
  if (!fs::exists(here().parent_path() / "node_modules" / "playwright-core"))                      \
  GTEST_SKIP() << "playwright-core not installed (npm ci in tests/e2e)"

// The page's inbound audio statistics for one stream id (null before it has any).
inline shell::Json inbound_for(const shell::Json& stats, const std::string& stream_id) {
  std::string mid;
  for (auto& t : stats["tracks"])
    for (auto& sid : t["streams"])
      if (sid == stream_id) mid = t["mid"];
  for (auto& in : stats["inbound"])
    if (in["mid"] == mid) return in;
  return nullptr;
}

// Packets the page received for one stream id.
inline std::int64_t packets_for(const shell::Json& stats, const std::string& stream_id) {
  auto in = inbound_for(stats, stream_id);
  return in.is_null() ? -1 : in["packetsReceived"].get<std::int64_t>();
}

// One frame as the page read it off the network: its packet's arrival on the page's clock, its
// RTP timestamp and its payload's size.
struct PageFrame {
  std::chrono::duration<double, std::milli> at;
  std::uint32_t timestamp = 0;
  std::size_t bytes = 0;
};

// The frames the page read for one stream id, in arrival order (a page told "frameTimes").
inline std::vector<PageFrame> frames_for(const shell::Json& stats, const std::string& stream_id) {
  std::vector<PageFrame> out;
  for (auto& r : stats.value("frames", shell::Json::array())) {
    const auto& streams = r["streams"];
    if (std::find(streams.begin(), streams.end(), stream_id) == streams.end()) continue;
    const auto& at = r["at"];
    const auto& rtp = r["rtp"];
    const auto& bytes = r["bytes"];
    for (std::size_t i = 0; i < at.size() && i < rtp.size() && i < bytes.size(); ++i)
      out.push_back({std::chrono::duration<double, std::milli>(at[i].get<double>()),
                     rtp[i].get<std::uint32_t>(), bytes[i].get<std::size_t>()});
  }
  return out;
}

inline std::string section_of(const std::string& sdp, int index) {
  std::size_t at = 0;
  for (int i = 0; i <= index; ++i) {
    at = sdp.find("m=audio", at + (i ? 1 : 0));
    if (at == std::string::npos) return "";
  }
  auto end = sdp.find("m=audio", at + 1);
  return sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

} // namespace webrtc_test
