// Start/stop cycles on one kept connection against the in-process webrtcbin peer: each cycle adds
// a track, sends until the peer hears it, removes it and waits for that negotiation. Reported at
// chosen cycles: the start's offer size, the start's negotiation time (track added to answer
// applied), the process's resident memory and thread count, and how many connections were made.
// The peer runs in the same process: its share of memory and threads is in the figures.
//
//   bench_webrtc_kept_connection [cycles] [max_removed_tracks]   (0: no bound, as before)
#include "integration/webrtc/netns.hpp"
#include "integration/webrtc/session_fixture.hpp"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <mutex>
#include <unistd.h>

using namespace webrtc_test;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

std::size_t threads() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

} // namespace

int main(int argc, char** argv) {
  enter_netns(argc, argv);
  if (!in_netns()) {
    std::fprintf(
        stderr, "needs a network namespace (run as root or under scripts/test-services --netns)\n");
    return 1;
  }
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 500;
  const long bound = argc > 2 ? std::atol(argv[2]) : 16;
  auto o = test_options();
  o.max_removed_tracks =
      bound > 0 ? static_cast<std::size_t>(bound) : std::numeric_limits<std::size_t>::max();
  o.connect_watchdog = std::chrono::hours(10); // every offer arms one: keep them off the figures
  Session s(o);
  // What the page is sent, kept small: the test backend's own records of every delivery grow
  // with the run (their bytes are reported, as part of the resident figure).
  std::mutex m;
  std::size_t offers = 0, sent_bytes = 0;
  std::string last_offer;
  s.app->listen("webrtc-t2w", [&](const shell::Event& e) {
    std::lock_guard lock(m);
    sent_bytes += e.payload.dump().size();
    if (e.payload["offer"].is_object()) {
      ++offers;
      last_offer = e.payload["offer"]["sdp"].get<std::string>();
    }
  });
  auto offer_state = [&] {
    std::lock_guard lock(m);
    return std::pair{offers, last_offer};
  };
  std::unique_ptr<WebPeer> peer;
  std::shared_ptr<webrtc::PeerConnection> c;
  std::size_t connections = 0;
  std::printf("cycle | offer bytes | negotiation ms | resident KiB | backend records KiB | threads "
              "| connections\n");
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    s.log.clear();
    auto next = s.connect();
    if (next != c) {
      peer.reset();
      peer = std::make_unique<WebPeer>(*s.app);
      c = next;
      ++connections;
    }
    const auto t0 = Clock::now();
    auto track = s.add_track(c, "Mic");
    if (!track || !Session::wait(
                      [&] {
                        auto [n, sdp] = offer_state();
                        return sdp.find(track->track_id()) != std::string::npos &&
                               s.log.count("Answer accepted") >= 1;
                      },
                      std::chrono::seconds(30))) {
      std::printf("cycle %d: the start was not negotiated (%s)\n", cycle, s.road().c_str());
      return 2;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const auto offer_bytes = offer_state().second.size();
    {
      Feeder feed(track);
      if (!peer->wait_for([&] { return peer->packets() > 5; }, std::chrono::seconds(30))) {
        std::printf("cycle %d: no audio reached the peer\n", cycle);
        return 2;
      }
    }
    const auto before_stop = offer_state().first;
    (void)c->remove_track(track);
    if (!Session::wait(
            [&] {
              return offer_state().first > before_stop && s.log.count("Answer accepted") >= 2;
            },
            std::chrono::seconds(30))) {
      std::printf("cycle %d: the stop was not negotiated (%s)\n", cycle, s.road().c_str());
      return 2;
    }
    if (cycle == 1 || cycle == 10 || cycle % 50 == 0 || cycle == cycles) {
      std::size_t records;
      {
        std::lock_guard lock(m);
        records = sent_bytes / 1024;
      }
      std::printf("%d | %zu | %.1f | %zu | %zu | %zu | %zu\n", cycle, offer_bytes, ms,
                  resident_kib(), records, threads(), connections);
    }
    std::fflush(stdout);
  }
  return 0;
}
