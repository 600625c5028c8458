// TURN for real: coturn inside the namespace (on 198.18.0.2: libnice 0.1.21 allocates nothing
// from the veth addresses on a loopback TURN server), credentials with ":@/%" in them, the
// web app's "turn:host:port?transport=udp" form, relay candidates used.
#include "e2e/webrtc/chromium_peer.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

using namespace webrtc_test;
using namespace std::chrono_literals;

// Runs one call between the native session and a Chromium page through a coturn child process on a
// private address. The same server entry is given to the page as ICE server and as TURN
// credentials, and the connection starts only after the native slot holds them. The test then
// checks that packets flow, that both sides used relay candidates, and that the log kept the
// secrets out.
TEST(Turn, RelayWithAwkwardCredentials) {
  ORU_REQUIRE_CHROMIUM();
  if (!fs::exists("/usr/bin/turnserver")) GTEST_SKIP() << "no coturn";
  // The name has no ':' but the password has one, so in coturn's "user:password" argument the
  // first ':' is the boundary.
  const std::string user = "al@ce/x%", pass = "p@ss:w/rd%";
  const std::string kHost = "198.18.0.2";
  // Ports start between 30000 and 49999, so the relay range above ends at 50199 at most. With pid
  // 12345 coturn listens on 42345 and relays on 42346 to 42545.
  const int port = 30000 + getpid() % 20000;
  // Declared before coturn, so the folder with its log and pid file is destroyed after it.
  test_support::TempDir folder("oru-turn");
  const auto& dir = folder.path();
  Child coturn(
      {"turnserver", "-n", "--listening-ip=" + kHost, "--relay-ip=" + kHost,
       "--listening-port=" + std::to_string(port), "--min-port=" + std::to_string(port + 1),
       "--max-port=" + std::to_string(port + 200), "--lt-cred-mech", "--user=" + user + ":" + pass,
       "--realm=orupa.test", "--no-tls", "--no-dtls", "--allow-loopback-peers", "--no-cli",
       "--simple-log", "--log-file=stdout", "-v", "--pidfile=" + (dir / "pid").string()},
      (dir / "coturn.log").string());
  ASSERT_TRUE(coturn.running());
  // coturn has bound its port once the namespace's UDP table lists it.
  char bound[8];
  // The table prints ports as four upper-case hex digits followed by a space: 30000 becomes ":7530
  // ".
  std::snprintf(bound, sizeof bound, ":%04X ", port);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        // Opened anew on every poll, since one pass reads the table only as it stood then.
        std::ifstream udp("/proc/net/udp");
        std::string line;
        while (std::getline(udp, line))
          if (line.find(bound) != std::string::npos) return true;
        return false;
      },
      10s, 20ms))
      << read_file(dir / "coturn.log");

  shell::Json server{{"urls", shell::Json::array({"turn:" + kHost + ":" + std::to_string(port) +
                                                  "?transport=udp"})},
                     {"username", user},
                     {"credential", pass}};
  shell::Json config{{"iceServers", shell::Json::array({server})},
                     {"relayOnly", true},
                     {"turnCredentials", shell::Json::array({server})}};
  Session s;
  // The checks for absent text at the end cover only what is logged from here on.
  s.log.clear();
  ChromiumPeer chrome(s, config);
  ASSERT_TRUE(chrome.bridge.wait_ready());
  auto& slot = s.conversation->ice_servers();
  ASSERT_TRUE(Session::wait([&] {
    std::lock_guard lock(slot.mutex);
    return slot.servers.has_value(); // the page's credentials are in
  }));
  auto c = s.connect();
  auto track = s.add_track(c);
  Feeder feed(track);
  ASSERT_TRUE(s.wait_state("connected", 30s)) << s.road() << "\n" << read_file(dir / "coturn.log");
  // A connected state alone does not show media; this waits for packets of this very track.
  ASSERT_TRUE(Session::wait(
      [&] { return packets_for(chrome.bridge.stats(), track->stream_id()) > 25; }, 20s));

  bool native_relay = false;
  for (auto& m : s.t2w_with("iceCandidate"))
    if (m["iceCandidate"]["candidate"].get<std::string>().find(" typ relay") != std::string::npos)
      native_relay = true;
  EXPECT_TRUE(native_relay) << "the native side gathered no relay candidate";
  auto st = chrome.bridge.stats();
  EXPECT_EQ(st["selected"]["local"], "relay") << st["selected"].dump();
  // Neither the password nor the webrtcbin form of the URI reached the log.
  EXPECT_FALSE(s.log.any_contains("p@ss"));
  // Encoding replaces the '@', so the search for the plain text would miss this form.
  EXPECT_FALSE(s.log.any_contains(webrtc::percent_encode(pass)));
  EXPECT_FALSE(s.log.any_contains("turn://"));
  coturn.stop();
  // Reached with a failure only from an EXPECT, as a failed ASSERT has already left the body.
  if (::testing::Test::HasFailure()) std::cerr << read_file(dir / "coturn.log");
}
