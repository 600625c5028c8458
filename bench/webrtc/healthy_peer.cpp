// A send-only call held against a healthy peer for minutes, on the production liveness
// thresholds and the real clock: headless Chromium with the e2e test page, then the in-process
// webrtcbin peer. For each it counts the connection-state reports (a healthy peer must never be
// "disconnected"), the receiver reports and other datagrams the peer sent back, and the largest
// gap between two of its datagrams, which is what the 15 s silence limit is measured against.
// Each hold ends by itself after its time; a minute's line shows how it goes meanwhile.
//   scripts/test-services --netns -- bench_webrtc_healthy_peer [seconds per peer, default 300]
//       [peers: both (default), chromium or webrtcbin]
#include "common/machine.hpp"
#include "common/netns.hpp"
#include "e2e/webrtc/chromium_peer.hpp"
#include "support/webrtc_session.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

using namespace webrtc_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string counted(const std::vector<std::string>& states) {
  std::map<std::string, int> n;
  for (const auto& s : states)
    ++n[s];
  std::string out;
  for (const auto& [state, count] : n)
    out += (out.empty() ? "" : ", ") + state + " " + std::to_string(count);
  return out.empty() ? "none" : out;
}

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// A send-only call to the session's peer, held for `length`: true when it stayed connected and
// never reported "disconnected".
bool hold(const char* name, Session& s, std::chrono::seconds length) {
  std::printf("%s: load average %s at the start\n", name, bench::load_average().c_str());
  const auto t0 = Clock::now();
  auto c = s.connect();
  auto track = c ? s.add_track(c) : nullptr;
  if (!track) return false;
  Feeder feed(track);
  if (!s.wait_state("connected", 60s)) {
    std::printf("%s: not connected within 60 s; states: %s\n", name, counted(s.states()).c_str());
    return false;
  }
  std::printf("%s: connected after %.2f s\n", name, seconds(Clock::now() - t0));
  auto gst = Session::gst(c);
  const auto before = gst->incoming_stats();
  const auto sent_before = gst->sent_rtp();
  const auto start = Clock::now();
  const auto end = start + length;
  for (auto next = start + 60s; Clock::now() < end; next += 60s) {
    std::this_thread::sleep_until(std::min(next, end));
    const auto now = gst->incoming_stats();
    std::printf("  %4.0f s: states %s; from the peer %llu datagrams, RR %llu, largest gap %.2f s\n",
                seconds(Clock::now() - start), counted(s.states()).c_str(),
                static_cast<unsigned long long>(now.total() - before.total()),
                static_cast<unsigned long long>(now.rtcp_rr - before.rtcp_rr),
                seconds(now.max_gap));
    std::fflush(stdout);
  }
  const auto after = gst->incoming_stats();
  const auto states = s.states();
  const auto disconnected = std::count(states.begin(), states.end(), "disconnected");
  std::printf(
      "%s: held %.1f s, %llu RTP packets sent, %zu written; state reports: %s (in order:", name,
      seconds(Clock::now() - start), static_cast<unsigned long long>(gst->sent_rtp() - sent_before),
      feed.written(), counted(states).c_str());
  for (const auto& st : states)
    std::printf(" %s", st.c_str());
  std::printf("); \"disconnected\" %td; still %s\n", disconnected,
              c->connection_state() == webrtc::ConnectionState::Connected ? "connected"
                                                                          : "NOT connected");
  std::printf("%s: from the peer %llu datagrams: RTCP RR %llu, SR %llu, transport-cc %llu, other "
              "feedback %llu, other RTCP %llu, RTP %llu, DTLS %llu, other (STUN) %llu; largest gap "
              "between datagrams %.3f s, between RTCP packets %.3f s\n",
              name, static_cast<unsigned long long>(after.total() - before.total()),
              static_cast<unsigned long long>(after.rtcp_rr - before.rtcp_rr),
              static_cast<unsigned long long>(after.rtcp_sr - before.rtcp_sr),
              static_cast<unsigned long long>(after.rtcp_transport_cc - before.rtcp_transport_cc),
              static_cast<unsigned long long>(after.rtcp_other_fb - before.rtcp_other_fb),
              static_cast<unsigned long long>(after.rtcp_other - before.rtcp_other),
              static_cast<unsigned long long>(after.rtp - before.rtp),
              static_cast<unsigned long long>(after.dtls - before.dtls),
              static_cast<unsigned long long>(after.other - before.other), seconds(after.max_gap),
              seconds(after.max_rtcp_gap));
  std::printf("%s: load average %s at the end\n", name, bench::load_average().c_str());
  std::fflush(stdout);
  return disconnected == 0 && c->connection_state() == webrtc::ConnectionState::Connected;
}

} // namespace

int main(int argc, char** argv) {
  if (!bench::enter_netns(argc, argv)) return 1;
  const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 300);
  const std::string peers = argc > 2 ? argv[2] : "both";
  bool healthy = true;
  if (peers == "both" || peers == "chromium") {
    if (!std::filesystem::exists("/usr/bin/chromium") ||
        !std::filesystem::exists(here().parent_path() / "node_modules" / "playwright-core")) {
      std::fprintf(stderr, "no /usr/bin/chromium or playwright-core (npm ci in tests/e2e)\n");
      return 1;
    }
    Session s; // the production liveness thresholds, on the real clock
    ChromiumPeer chrome(s, shell::Json::object());
    if (!chrome.bridge.wait_ready()) {
      std::fprintf(stderr, "the Chromium page did not come up\n");
      return 1;
    }
    healthy = hold("chromium", s, length) && healthy;
  }
  if (peers == "both" || peers == "webrtcbin") {
    Session s;
    WebPeer peer(*s.app);
    healthy = hold("webrtcbin", s, length) && healthy;
  }
  return healthy ? 0 : 1;
}
