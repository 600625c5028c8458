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

// Packets the page received for one stream id.
inline std::int64_t packets_for(const shell::Json& stats, const std::string& stream_id) {
  std::string mid;
  for (auto& t : stats["tracks"])
    for (auto& sid : t["streams"])
      if (sid == stream_id) mid = t["mid"];
  for (auto& in : stats["inbound"])
    if (in["mid"] == mid) return in["packetsReceived"].get<std::int64_t>();
  return -1;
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
