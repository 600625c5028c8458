// The cost of the send chain alone: one track of a connected connection (against the in-process
// webrtcbin peer) is written one Opus packet every 10 ms, as the encoder thread writes them, and
// the CPU of every thread of the process is taken from the scheduler over a fixed window. The
// peer's receiving threads are in the same process; each thread is listed by name, so the
// sending ones can be read apart.
#include "common/netns.hpp"
#include "common/thread_cpu.hpp"
#include "support/webrtc_session.hpp"

#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using namespace webrtc_test;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (!bench::enter_netns(argc, argv)) return 1;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  Session s;
  WebPeer peer(*s.app);
  auto c = s.connect();
  auto track = s.add_track(c);
  // 10 ms packets of a tone, about the size speech gives at the default bit rate.
  auto packets = test_support::opus_tone_packets(100);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> written{0};
  std::thread feeder([&] {
    pthread_setname_np(pthread_self(), "bench-writer"); // the send chain runs on the writer
    auto next = Clock::now();
    for (std::size_t i = 0; !stop; ++i) {
      if (!track->write_sample(packets[i % packets.size()], std::chrono::milliseconds(10))) break;
      ++written;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  if (!s.wait_state("connected", std::chrono::seconds(30))) {
    std::fprintf(stderr, "did not connect: %s\n", s.road().c_str());
    stop = true;
    feeder.join();
    return 1;
  }
  // Past the start: the track goes live on the applied answer, the first packets open the path.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto before = bench::sample_threads(getpid());
  const auto w0 = written.load();
  const auto p0 = peer.packets();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = bench::sample_threads(getpid());
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto sent = written.load() - w0;
  const auto received = peer.packets() - p0;
  stop = true;
  feeder.join();

  std::printf("%.1f s: %llu packets written, %llu received by the peer\n", wall,
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received));
  std::printf("%-16s %7s %10s %10s %12s\n", "thread", "count", "ms CPU/s", "wakes/s", "us/packet");
  double total = 0;
  for (const auto& [name, cost] : bench::cost_between(before, after)) {
    const double ms = static_cast<double>(cost.cpu_ns) / 1e6 / wall;
    total += ms;
    if (cost.cpu_ns < 1000000) continue;
    std::printf("%-16s %7d %10.2f %10.0f %12.1f\n", name.c_str(), cost.threads, ms,
                static_cast<double>(cost.wakeups) / wall,
                sent ? static_cast<double>(cost.cpu_ns) / 1e3 / static_cast<double>(sent) : 0.0);
  }
  std::printf("%-16s %7s %10.2f\n", "all", "", total);
  return 0;
}
