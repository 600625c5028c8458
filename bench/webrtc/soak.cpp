// A day of conversations on one kept connection: "start_recording" on the test sound server's
// microphone and "stop_all_recording", `cycles` times, each start carrying audio to the
// in-process webrtcbin peer and each stop renegotiated, then "close_webrtc_connection". The
// process's heap in use (malloc's own count) and its threads are taken before the first start,
// every `every` cycles, after the close and once the peer is gone too. The harness's history (the
// delivered events, the captured log, the peer's kept signalling) is cleared every cycle, so what
// grows is the program's and the peer's. A connection is made, used once and closed first, with
// a peer of its own, so that what the process keeps once for good (plugins, the DTLS
// certificate) is in the level before the first start.
// With `rounds`, that many connections in turn, each with a peer of its own, the same way.
//   scripts/test-services --netns -- bench_webrtc_soak [cycles, default 500] [every, default 50]
//                                                      [rounds, default 1]
#include "audio/api.hpp"
#include "common/pulse_captures.hpp"
#include "common/thread_cpu.hpp"
#include "integration/webrtc/session_fixture.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace webrtc_test;
using namespace std::chrono_literals;

namespace {

struct Level {
  double heap_kb = 0;
  std::size_t threads = 0;
  std::map<std::string, int> names;
};

Level measure() {
  Level m;
  const struct mallinfo2 info = mallinfo2();
  m.heap_kb = static_cast<double>(info.uordblks + info.hblkhd) / 1024;
  for (const auto& [tid, t] : bench::sample_threads(getpid()))
    ++m.names[t.name];
  for (const auto& [name, n] : m.names)
    m.threads += static_cast<std::size_t>(n);
  return m;
}

// The program's own threads are named "oru-..."; the rest are GStreamer's, PulseAudio's and the
// harness's, the peer's among them.
int own_threads(const Level& m) {
  int n = 0;
  for (const auto& [name, count] : m.names)
    if (name.rfind("oru-", 0) == 0) n += count;
  return n;
}

// Silence played into the microphone's sink at the sink's pace, so that a capture gets audio at
// once rather than when the idle source wakes.
pid_t start_feed() {
  pid_t pid = fork();
  if (pid == 0) {
    int zero = open("/dev/zero", O_RDONLY);
    if (zero < 0 || dup2(zero, 0) < 0) _exit(127);
    execlp("pacat", "pacat", "--playback", "--device=micfeed", "--format=s16le", "--rate=48000",
           "--channels=1", "--latency-msec=10", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void clear_history(Session& s) {
  s.backend->clear_delivered();
  s.log.clear();
}

// One start and stop; false, said why, when a step did not come within its time.
bool cycle(Session& s, WebPeer& peer, const char* device) {
  clear_history(s);
  peer.forget_signalling();
  const auto packets_before = peer.packets();
  if (auto r = audio::start_recording(*s.app, device); !r.ok()) {
    std::fprintf(stderr, "start_recording: %s\n", r.error().c_str());
    return false;
  }
  // Audio reached the peer: the start's negotiation is over and the capture runs.
  if (!Session::wait([&] { return peer.packets() >= packets_before + 10; }, 30s)) {
    std::fprintf(stderr, "no audio at the peer: %s\n", s.road().c_str());
    return false;
  }
  const auto answers = s.log.count("Answer accepted");
  audio::stop_all_recording(*s.app);
  // The stop's renegotiation is over.
  if (!Session::wait([&] { return s.log.count("Answer accepted") > answers; }, 30s)) {
    std::fprintf(stderr, "the stop was not renegotiated: %s\n", s.road().c_str());
    return false;
  }
  return true;
}

void row(const std::string& label, const Level& m, const Level& base) {
  std::printf("%-24s %10.0f %+10.0f %8zu %8d\n", label.c_str(), m.heap_kb, m.heap_kb - base.heap_kb,
              m.threads, own_threads(m));
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  if (!bench::enter_test_services(argc, argv)) return 1;
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 500;
  const int every = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const char* device = "Virtual_Mic";
  const pid_t feed = start_feed();
  int status = 0;
  {
    Session s(test_options());
    bench::manage_pulse_captures(*s.app);
    const Level cold = measure();
    {
      WebPeer warm_up(*s.app);
      if (!cycle(s, warm_up, device)) return 1;
      (void)webrtc::close_webrtc_connection(*s.app);
    }
    std::this_thread::sleep_for(2s);
    clear_history(s);
    const Level base = measure();
    std::printf("%-24s %10s %10s %8s %8s\n", "", "heap kB", "vs before", "threads", "own");
    row("cold, nothing made", cold, base);
    row("before the first start", base, base);
    Level after;
    for (int round = 1; round <= rounds; ++round) {
      const std::string prefix = rounds > 1 ? "round " + std::to_string(round) + ", " : "";
      Level first, last;
      int last_cycle = 0;
      {
        WebPeer peer(*s.app);
        row(prefix + "peer made", measure(), base);
        for (int c = 1; c <= cycles; ++c) {
          if (!cycle(s, peer, device)) {
            std::fprintf(stderr, "cycle %d failed\n", c);
            status = 1;
            break;
          }
          if (c == 1 || c % every == 0 || c == cycles) {
            last = measure();
            last_cycle = c;
            if (c == 1) first = last;
            row(prefix + "cycle " + std::to_string(c), last, base);
          }
        }
        if (auto r = webrtc::close_webrtc_connection(*s.app); !r.ok())
          std::fprintf(stderr, "close_webrtc_connection: %s\n", r.error().c_str());
        clear_history(s);
        peer.forget_signalling();
        row(prefix + "closed, peer there", measure(), base);
      }
      // The peer's pipeline has gone; let its threads end.
      std::this_thread::sleep_for(2s);
      clear_history(s);
      after = measure();
      row(prefix + "closed, peer gone", after, base);
      if (last_cycle > 1)
        std::printf("per cycle, cycles 1 to %d: %.1f kB heap, %.2f threads (%.2f own)\n",
                    last_cycle, (last.heap_kb - first.heap_kb) / (last_cycle - 1),
                    static_cast<double>(last.threads - first.threads) / (last_cycle - 1),
                    static_cast<double>(own_threads(last) - own_threads(first)) / (last_cycle - 1));
      if (status != 0) break;
    }
    for (const auto& [name, count] : after.names) {
      const auto it = base.names.find(name);
      const int before = it == base.names.end() ? 0 : it->second;
      if (count != before) std::printf("  threads %s: %d -> %d\n", name.c_str(), before, count);
    }
    audio::shutdown(*s.app);
  }
  if (feed > 0) {
    kill(feed, SIGTERM);
    waitpid(feed, nullptr, 0);
  }
  return status;
}
