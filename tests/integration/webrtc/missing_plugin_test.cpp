// GStreamer with one plug-in hidden from its registry, as on a machine that lacks its package:
// a folder of links to every system plug-in but that one is the only plug-in path, with a
// registry file of its own. The conversation says once at its set-up which elements and
// package are missing, and the page's first start of captions is answered with that, not a
// crash. Each ctest entry hides one plug-in (ORU_HIDDEN_PLUGIN; empty: none), since GStreamer
// reads its registry once per process.
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/webrtc_session.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

namespace webrtc_test {
namespace {

namespace fs = std::filesystem;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(MissingPlugin, IsSaidOnceAtSetUpAndAnswersTheFirstStart) {
  const std::string hidden = env_text("ORU_HIDDEN_PLUGIN");
  const std::string missing = env_text("ORU_EXPECT_MISSING");
  const fs::path system = env_text("ORU_GST_PLUGINS_DIR");
  ASSERT_TRUE(fs::is_directory(system)) << system;
  test_support::TempDir dir("oru-gst");
  const fs::path plugins = dir.path() / "plugins";
  fs::create_directories(plugins);
  for (const auto& e : fs::directory_iterator(system))
    if (e.path().filename() != hidden) fs::create_symlink(e.path(), plugins / e.path().filename());
  if (!hidden.empty()) {
    ASSERT_TRUE(fs::exists(system / hidden)) << "no such plug-in: " << hidden;
  }
  test_support::ScopedEnv path("GST_PLUGIN_SYSTEM_PATH_1_0", plugins.string());
  test_support::ScopedEnv user_path("GST_PLUGIN_PATH_1_0", nullptr);
  test_support::ScopedEnv registry("GST_REGISTRY_1_0", (dir.path() / "registry.bin").string());

  Session s;
  const std::string said = missing.empty() ? "" : "Captions cannot start: " + missing;
  if (!said.empty()) {
    EXPECT_TRUE(s.log.wait_for(said)) << "not said at set-up";
  }
  auto c = s.conversation->connect();
  if (missing.empty()) {
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    EXPECT_EQ(s.log.count("Captions cannot start"), 0u);
    return;
  }
  ASSERT_FALSE(c.ok()) << "the start went ahead without " << hidden;
  EXPECT_EQ(c.error(), "new_peer_connection failed: Failed to create WebRTCConnection: " + missing);
  // A second start is answered the same, and the set-up's line stays the only one.
  auto again = s.conversation->connect();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), c.error());
  EXPECT_EQ(s.log.count("Captions cannot start"), 1u);
}

} // namespace
} // namespace webrtc_test
