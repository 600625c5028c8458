// Replays the fuzz corpus of the readers: every input is read without a crash, and a
// message that reads survives a write and a second read.
#include "webrtc/ice_servers.hpp"
#include "webrtc/rtp.hpp"
#include "webrtc/sdp.hpp"
#include "webrtc/signaling.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Returns the raw bytes of each file in the named corpus directory, one string per file. Directory
// order is unspecified, so no test may depend on it. A null root gives an empty list, which the
// callers' ASSERT_FALSE turns into a failure instead of a silent pass, and a missing directory
// makes the iterator throw.
std::vector<std::string> corpus(const std::string& name) {
  const char* root = ORU_FUZZ_CORPUS_DIR;
  std::vector<std::string> out;
  if (!root) return out;
  for (const auto& entry : fs::directory_iterator(fs::path(root) / name)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

} // namespace

TEST(FuzzCorpus, SignalingReader) {
  auto inputs = corpus("webrtc_w2t");
  ASSERT_FALSE(inputs.empty());
  std::size_t read = 0;
  for (const auto& text : inputs) {
    auto m = webrtc::read_w2t_message(text);
    if (!m.ok()) continue;
    ++read;
    // Reads the text written from the first result, so only messages the reader accepts are held
    // to the round trip.
    auto again = webrtc::read_w2t_message(webrtc::serialize_signaling_message(m.value()));
    ASSERT_TRUE(again.ok()) << text;
    EXPECT_EQ(again->offer, m->offer) << text;
    EXPECT_EQ(again->answer, m->answer) << text;
    EXPECT_EQ(again->ice_candidate.has_value(), m->ice_candidate.has_value()) << text;
  }
  // Without this, a reader that refused every input would skip all the checks above and still
  // pass.
  EXPECT_GT(read, 0u);
}

TEST(FuzzCorpus, TurnCredentialsReader) {
  auto inputs = corpus("webrtc_turn_credentials");
  ASSERT_FALSE(inputs.empty());
  for (const auto& text : inputs) {
    auto m = webrtc::parse_turn_credentials(text);
    if (!m.ok()) continue;
    std::vector<webrtc::IceServer> servers;
    for (const auto& s : m->turn_credentials)
      servers.push_back(webrtc::ice_server_from_v1(s));
    auto cfg = webrtc::gst_ice_config(servers);
    for (const auto& s : m->turn_credentials) {
      if (s.credential && s.credential->size() >= 4) { // short ones occur in the rendering's words
        EXPECT_EQ(webrtc::render_message(m.value()).find(*s.credential), std::string::npos);
      }
    }
    (void)cfg;
  }
}

TEST(FuzzCorpus, SdpRewriteKeepsEverySection) {
  auto inputs = corpus("webrtc_sdp");
  ASSERT_FALSE(inputs.empty());
  for (const auto& text : inputs) {
    auto before = webrtc::media_identities(text);
    // The one track has no section yet and no section is taken, so the rewrite has to place it by
    // itself in arbitrary text.
    auto after =
        webrtc::media_identities(webrtc::with_track_ids(text, {{"s", "t:1", std::nullopt}}, {}));
    ASSERT_EQ(after.size(), before.size()) << text;
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].mid, before[i].mid) << text;
      EXPECT_EQ(after[i].ssrcs, before[i].ssrcs) << text;
    }
  }
}

TEST(FuzzCorpus, RtpReaders) {
  auto inputs = corpus("webrtc_rtp");
  ASSERT_FALSE(inputs.empty());
  for (const auto& bytes : inputs) {
    std::span<const std::uint8_t> d(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size());
    auto payload = webrtc::rtp_payload(d);
    if (payload) {
      // Twelve bytes is the fixed RTP header. Adding it to the payload, not subtracting it from
      // the packet, keeps the unsigned sum from wrapping on short input.
      EXPECT_LE(payload->size() + 12, bytes.size());
    }
    (void)webrtc::classify_datagram(d);
  }
}
