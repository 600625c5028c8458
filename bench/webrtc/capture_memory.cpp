// What running captures hold: the process's heap in use (malloc's own count) and its PSS with 0,
// 1, 2 and 4 captures of PulseAudio sources, each sent on its own track to the in-process
// webrtcbin peer, sampled after the audio has flowed for a while, and once more after every
// capture has stopped. The peer's receiving side lives in the same process, so a figure per
// capture is an upper bound of what the capture itself holds. The three extra sources are
// remapped from the test sound server's microphone feed for the run. With `cycles`, one capture
// is then started and stopped that many times more, a row every ten.
//   scripts/test-services --netns -- bench_capture_memory [seconds] [cycles]
#include "audio/api.hpp"
#include "common/pulse_captures.hpp"
#include "common/thread_cpu.hpp"
#include "support/webrtc_session.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <map>
#include <thread>
#include <unistd.h>

using namespace webrtc_test;

namespace {

struct Memory {
  double heap_kb = 0;
  double pss_kb = 0;
  double anon_kb = 0;
  std::size_t threads = 0;
};

Memory measure() {
  Memory m;
  const struct mallinfo2 info = mallinfo2();
  m.heap_kb = static_cast<double>(info.uordblks + info.hblkhd) / 1024;
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) m.pss_kb = std::atof(line.c_str() + 4);
    if (line.rfind("Anonymous:", 0) == 0) m.anon_kb = std::atof(line.c_str() + 10);
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) m.threads = std::strtoul(line.c_str() + 8, nullptr, 10);
  }
  return m;
}

// The module index, to unload at the end; a missing pactl or server ends the run.
std::string remap_source(int i) {
  const std::string cmd = "pactl load-module module-remap-source source_name=memvmic" +
                          std::to_string(i) +
                          " master=micfeed.monitor channels=1 "
                          "source_properties=device.description=Memory_Mic_" +
                          std::to_string(i);
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p))
      out += buf;
    if (pclose(p) != 0) out.clear();
  }
  if (out.empty()) {
    std::fprintf(stderr, "pactl load-module failed\n");
    std::exit(1);
  }
  return out.substr(0, out.find_first_of("\r\n"));
}

} // namespace

int main(int argc, char** argv) {
  if (!bench::enter_test_services(argc, argv)) return 1;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 0;
  std::vector<std::string> modules;
  std::vector<std::string> devices{"Virtual_Mic"};
  for (int i = 2; i <= 4; ++i) {
    modules.push_back(remap_source(i));
    devices.push_back("Memory_Mic_" + std::to_string(i));
  }

  auto o = test_options();
  o.remote_candidate_delay = std::chrono::milliseconds(0);
  {
    Session s(o);
    auto recorder = bench::pulse_recorder(*s.app, s.conversation);
    WebPeer peer(*s.app);

    std::printf("%-14s %9s %9s %9s %8s %14s %14s\n", "", "heap kB", "anon kB", "PSS kB", "threads",
                "heap/capture", "anon/capture");
    Memory base;
    auto row = [&](const char* label, std::size_t captures, const Memory& m) {
      std::printf("%-14s %9.0f %9.0f %9.0f %8zu", label, m.heap_kb, m.anon_kb, m.pss_kb, m.threads);
      if (captures)
        std::printf(" %11.0f kB %11.0f kB",
                    (m.heap_kb - base.heap_kb) / static_cast<double>(captures),
                    (m.anon_kb - base.anon_kb) / static_cast<double>(captures));
      std::printf("\n");
    };
    auto thread_names = [] {
      std::map<std::string, int> names;
      for (const auto& [tid, t] : bench::sample_threads(getpid()))
        ++names[t.name];
      return names;
    };
    // The connection and the peer exist before the first row: one capture, stopped, sets them up
    // (and the DTLS certificate), so that the rows differ by captures only.
    if (auto r = recorder->start(devices[0]); !r.ok()) {
      std::fprintf(stderr, "start_recording: %s\n", r.error().c_str());
      return 1;
    }
    if (!s.wait_state("connected", std::chrono::seconds(30))) {
      std::fprintf(stderr, "did not connect: %s\n", s.road().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    recorder->stop_all();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    base = measure();
    const auto base_threads = thread_names();
    row("no capture", 0, base);
    for (std::size_t n : {1u, 2u, 4u}) {
      for (std::size_t i = 0; i < n; ++i) {
        if (auto r = recorder->start(devices[i]); !r.ok()) {
          std::fprintf(stderr, "start_recording %s: %s\n", devices[i].c_str(), r.error().c_str());
          return 1;
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const auto label = std::to_string(n) + " capture" + (n > 1 ? "s" : "");
      row(label.c_str(), n, measure());
      recorder->stop_all();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    row("all stopped", 0, measure());
    // Start and stop one capture again and again on the kept connection, as a day of
    // conversations would: each start adds a transceiver, which is never reused.
    if (cycles > 0) {
      for (int c = 1; c <= cycles; ++c) {
        (void)recorder->start(devices[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        recorder->stop_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        if (c % 10 == 0) {
          const auto label = "cycle " + std::to_string(c);
          row(label.c_str(), 0, measure());
        }
      }
    }
    // Threads still there after the captures ended, against the row without a capture.
    for (auto [name, count] : thread_names()) {
      const auto it = base_threads.find(name);
      const int before = it == base_threads.end() ? 0 : it->second;
      if (count != before) std::printf("  threads %s: %d -> %d\n", name.c_str(), before, count);
    }
    std::printf("packets at the peer: %llu\n", static_cast<unsigned long long>(peer.packets()));
    recorder->shutdown();
  }
  for (const auto& m : modules)
    (void)std::system(("pactl unload-module " + m + " >/dev/null 2>&1").c_str());
  return 0;
}
