// Offer to "connected" against the in-process webrtcbin peer, with the specified waits in place
// (500 ms before each remote candidate) and without them, so that their share shows. The first
// run of a process pays for the DTLS certificate and is reported apart.
#include "common/netns.hpp"
#include "support/webrtc_session.hpp"

#include <algorithm>
#include <cstdio>

using namespace webrtc_test;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double seconds;
  std::size_t candidates_added;
};

Run one(std::chrono::milliseconds candidate_delay) {
  auto o = test_options();
  o.remote_candidate_delay = candidate_delay;
  Session s(o);
  WebPeer peer(*s.app);
  auto t0 = Clock::now();
  auto c = s.connect();
  auto track = s.add_track(c);
  Feeder feed(track);
  if (!s.wait_state("connected", std::chrono::seconds(30))) return {-1, 0};
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {secs, s.log.count("Remote ICE candidate added")};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0
                   : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

} // namespace

int main(int argc, char** argv) {
  if (!bench::enter_netns(argc, argv)) return 1;
  int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  auto first = one(std::chrono::milliseconds(500));
  std::printf("first run (certificate): %.3f s\n", first.seconds);
  for (auto delay : {std::chrono::milliseconds(500), std::chrono::milliseconds(0)}) {
    std::vector<double> times, added;
    for (int i = 0; i < runs; ++i) {
      auto r = one(delay);
      if (r.seconds < 0) {
        std::printf("run %d did not connect\n", i);
        continue;
      }
      times.push_back(r.seconds);
      added.push_back(static_cast<double>(r.candidates_added));
    }
    std::printf("candidate delay %lld ms: median %.3f s over %zu runs (min %.3f, max %.3f); remote "
                "candidates "
                "added before connected: median %.1f\n",
                static_cast<long long>(delay.count()), median(times), times.size(),
                *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), median(added));
    std::sort(times.begin(), times.end());
    std::printf("  all (s):");
    for (double t : times)
      std::printf(" %.3f", t);
    std::printf("\n");
  }
  return 0;
}
