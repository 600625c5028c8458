// Time to the first live audio at the page: from the "start_recording" body on a PulseAudio
// source to the first packet at the in-process webrtcbin peer (standing for the page) whose audio
// was captured then, not queued from before the connection could carry it, with the specified
// waits (500 ms before each remote candidate). Each run is a new connection and a new capture;
// each stage is taken from the program's own log lines, the packets' arrival from the peer. The
// first run of a process pays for the DTLS certificate and is reported apart.
// Then the start burst of a track added to a connected call, beside its call's first track's.
//   scripts/test-services --netns -- bench_webrtc_first_live_audio [runs] [device] [added device]
//   (ORU_BENCH_ADDED_ONLY=1: the added track's runs alone)
#include "audio/api.hpp"
#include "common/pulse_captures.hpp"
#include "support/webrtc_session.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace webrtc_test;
using Clock = std::chrono::steady_clock;

namespace {

// The stages, by the log line that ends each (its first occurrence), in the order they happen.
struct Stage {
  const char* name;
  const char* line; // the start of the log message
};
const Stage kStages[] = {
    {"track added", "Added track, sender"},
    {"offer signalled", "Signaling the offer"},
    {"answer accepted", "Answer accepted"},
    {"first local candidate signalled", "Signaling local candidate"},
    {"first remote candidate added", "Remote ICE candidate added"},
    {"ICE connected", "Connection State has changed connected"},
    {"DTLS done (connected)", "Peer connection state: connected"},
};
constexpr std::size_t kStageCount = std::size(kStages);
// After the stages: the first packet at the page (into its jitter buffer), the first out of
// that buffer, and the first live packet at the page.
constexpr std::size_t kFirstPacket = kStageCount, kFirstOut = kStageCount + 1,
                      kFirstLive = kStageCount + 2, kMarks = kStageCount + 3;

struct Run {
  std::vector<std::optional<double>> at; // seconds since the start, per stage and packet mark
  std::size_t remote_candidates = 0;     // added before "connected"
  std::size_t stale_packets = 0;         // arrived before the first live one
};

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A packet is live when it arrives no later, against its own audio's time (its RTP timestamp
// from the first packet's, on the 48 kHz clock), than the steady flow's packets do, give or take
// 20 ms of scheduling: a packet queued before the connection carried it arrives late against
// its timestamp, in a burst.
template <class Packet> std::optional<std::size_t> first_live(const std::vector<Packet>& packets) {
  if (packets.size() < 100) return std::nullopt;
  std::vector<double> offsets;
  for (const auto& h : packets) {
    const auto ticks = static_cast<std::int32_t>(h.timestamp - packets.front().timestamp);
    offsets.push_back(seconds(h.at - packets.front().at) - ticks / 48000.0);
  }
  // The steady flow: the last 50 packets, the least delayed of them.
  const double steady = *std::min_element(offsets.end() - 50, offsets.end());
  for (std::size_t i = 0; i < offsets.size(); ++i)
    if (offsets[i] <= steady + 0.020) return i;
  return std::nullopt;
}

Run one(const std::string& device, std::chrono::milliseconds candidate_delay) {
  auto o = test_options();
  o.remote_candidate_delay = candidate_delay;
  Run run;
  run.at.resize(kMarks);
  // Before the session: its log's watcher below runs until the session is gone. The watcher
  // takes `mutex` under the capture's lock, so the capture is never asked while `mutex` is held.
  std::mutex mutex;
  std::map<std::string, Clock::time_point> seen;
  Session s(o);
  auto recorder = bench::pulse_recorder(*s.app, s.conversation);
  WebPeer peer(*s.app);
  s.log.watch([&](const LogLine& l) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    for (const auto& st : kStages)
      if (l.message.rfind(st.line, 0) == 0) seen.emplace(st.line, now);
  });
  const auto t0 = Clock::now();
  auto started = recorder->start(device);
  if (!started.ok()) {
    std::fprintf(stderr, "start_recording: %s\n", started.error().c_str());
    std::exit(1);
  }
  const bool connected = s.wait_state("connected", std::chrono::seconds(30));
  // 2 s of packets after "connected": enough for the steady flow to show.
  if (connected) s.wait([&] { return peer.rtp_heads().size() >= 200; }, std::chrono::seconds(10));
  const auto heads = peer.rtp_heads();
  const auto arrivals = peer.arrivals();
  recorder->stop_all();
  recorder->shutdown();
  run.remote_candidates = s.log.count("Remote ICE candidate added");
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < kStageCount; ++i)
    if (auto it = seen.find(kStages[i].line); it != seen.end())
      run.at[i] = seconds(it->second - t0);
  if (!arrivals.empty()) run.at[kFirstPacket] = seconds(arrivals.front().at - t0);
  if (!heads.empty()) run.at[kFirstOut] = seconds(heads.front().at - t0);
  if (auto live = first_live(arrivals)) {
    run.at[kFirstLive] = seconds(arrivals[*live].at - t0);
    run.stale_packets = *live;
  }
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0
                   : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// A track's start burst: the media (ms) that its packets carried within 100 ms of the first one
// coming off the page's wire, beyond those 100 ms.
std::optional<double> start_burst_ms(const std::vector<WebPeer::Arrival>& packets) {
  if (packets.empty()) return std::nullopt;
  std::uint32_t last = packets.front().timestamp;
  for (const auto& p : packets)
    if (p.at - packets.front().at <= std::chrono::milliseconds(100)) last = p.timestamp;
  return static_cast<double>(last - packets.front().timestamp) / 48.0 - 100.0;
}

struct Burst {
  std::optional<double> first, added; // ms, per track
  bool first_live = false, added_live = false;
};

// The devices of the call's tracks, in the order their "webrtc-metadata" came.
std::vector<std::string> track_devices(const Session& s) {
  std::vector<std::string> out;
  for (const auto& d : s.backend->delivered_named("orupa", "webrtc-metadata"))
    out.push_back(d.payload["name"]);
  return out;
}

// A call with two tracks: a device started on a call whose first track plays (`second` named),
// or "internal" (`second` empty), whose output devices' tracks are added while the first one's
// offer waits, so that a later offer negotiates the second. The start burst of each track and
// whether each one's first packet was live.
// `late`: the page answers the second offer a second after the first.
Burst two_tracks(const std::string& first, const std::string& second, bool late = false) {
  Burst b;
  Session s;
  auto recorder = bench::pulse_recorder(*s.app, s.conversation);
  WebPeer peer(*s.app);
  peer.answer_offers = !late;
  auto enough = [&](std::size_t track) {
    return s.wait(
        [&] {
          const auto devices = track_devices(s);
          return devices.size() > track &&
                 peer.wire_arrivals_of(s.ssrc_of(devices[track])).size() >= 150;
        },
        std::chrono::seconds(15));
  };
  auto offered = [&](std::size_t n) {
    return s.wait([&] { return peer.offers().size() >= n; }, std::chrono::seconds(15));
  };
  auto answer_late = [&] {
    if (!late || !offered(1)) return true;
    peer.answer_kept_offer();
    if (!offered(2)) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peer.answer_kept_offer();
    return true;
  };
  const bool started = second.empty() ? recorder->start("internal").ok() && answer_late() &&
                                            s.wait_state("connected", std::chrono::seconds(30))
                                      : recorder->start(first).ok() &&
                                            s.wait_state("connected", std::chrono::seconds(30)) &&
                                            enough(0) && recorder->start(second).ok();
  if (started && enough(0) && enough(1)) {
    const auto devices = track_devices(s);
    const auto one = peer.wire_arrivals_of(s.ssrc_of(devices[0]));
    const auto two = peer.wire_arrivals_of(s.ssrc_of(devices[1]));
    b.first = start_burst_ms(one);
    b.added = start_burst_ms(two);
    b.first_live = first_live(one) == std::size_t{0};
    b.added_live = first_live(two) == std::size_t{0};
  }
  recorder->stop_all();
  recorder->shutdown();
  return b;
}

void report_bursts(const char* title, const std::vector<Burst>& runs) {
  std::vector<double> first, added;
  std::size_t first_live_runs = 0, added_live_runs = 0;
  for (const auto& r : runs) {
    if (!r.first || !r.added) continue;
    first.push_back(*r.first);
    added.push_back(*r.added);
    first_live_runs += r.first_live;
    added_live_runs += r.added_live;
  }
  std::printf("%s (%zu of %zu runs measured): media beyond real time in a track's first 100 ms, "
              "ms\n",
              title, first.size(), runs.size());
  if (first.empty()) return;
  for (auto* v : {&first, &added})
    std::sort(v->begin(), v->end());
  std::printf("  first track:   median %.0f [%.0f, %.0f]; first packet live in %zu runs\n",
              median(first), first.front(), first.back(), first_live_runs);
  std::printf("  second track:  median %.0f [%.0f, %.0f]; first packet live in %zu runs\n",
              median(added), added.front(), added.back(), added_live_runs);
}

void report(const char* title, const std::vector<Run>& runs) {
  std::printf("%s (%zu runs), ms since start_recording: median [min, max]; median step from the "
              "stage before\n",
              title, runs.size());
  for (std::size_t i = 0; i < kMarks; ++i) {
    const char* name = i < kStageCount     ? kStages[i].name
                       : i == kFirstPacket ? "first packet at the page"
                       : i == kFirstOut    ? "first out of its jitter buffer"
                                           : "first live packet at the page";
    std::vector<double> at, step;
    for (const auto& r : runs) {
      if (!r.at[i]) continue;
      at.push_back(*r.at[i] * 1000);
      if (i > 0 && r.at[i - 1]) step.push_back((*r.at[i] - *r.at[i - 1]) * 1000);
    }
    if (at.empty()) {
      std::printf("  %-32s never\n", name);
      continue;
    }
    std::printf("  %-32s %7.1f [%7.1f, %7.1f]  step %+7.1f  (%zu runs)\n", name, median(at),
                *std::min_element(at.begin(), at.end()), *std::max_element(at.begin(), at.end()),
                step.empty() ? 0.0 : median(step), at.size());
  }
  std::vector<double> added, stale, live;
  for (const auto& r : runs) {
    added.push_back(static_cast<double>(r.remote_candidates));
    stale.push_back(static_cast<double>(r.stale_packets));
    if (r.at[kFirstLive]) live.push_back(*r.at[kFirstLive] * 1000);
  }
  std::sort(live.begin(), live.end());
  std::printf("  remote candidates added: median %.1f; stale packets before the first live one: "
              "median %.1f, max %.0f\n",
              median(added), median(stale), *std::max_element(stale.begin(), stale.end()));
  std::printf("  first live packet, every run (ms):");
  for (double t : live)
    std::printf(" %.0f", t);
  std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
  if (!bench::enter_test_services(argc, argv)) return 1;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string device = argc > 2 ? argv[2] : "Virtual_Mic";
  const std::string added = argc > 3 ? argv[3] : "Test_Speaker";
  if (std::getenv("ORU_BENCH_ADDED_ONLY") == nullptr) {
    report("first run (certificate)", {one(device, std::chrono::milliseconds(500))});
    for (auto delay : {std::chrono::milliseconds(500), std::chrono::milliseconds(0)}) {
      std::vector<Run> all;
      for (int i = 0; i < runs; ++i)
        all.push_back(one(device, delay));
      const auto title = "candidate delay " + std::to_string(delay.count()) + " ms";
      report(title.c_str(), all);
    }
  }
  std::vector<Burst> to_live, internal, late;
  for (int i = 0; i < runs; ++i) {
    to_live.push_back(two_tracks(device, added));
    internal.push_back(two_tracks(device, ""));
  }
  // Players keep both sinks running (quiet noise), so that their monitors deliver from the
  // start, and the page answers the second offer a second late.
  std::vector<pid_t> players;
  for (const char* sink : {"spk", "micfeed"}) {
    const char* args[] = {"pacat",         "--playback",   "-d",   sink,
                          "--volume=2000", "/dev/urandom", nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pacat", nullptr, nullptr, const_cast<char* const*>(args), environ) == 0)
      players.push_back(pid);
  }
  for (int i = 0; i < runs; ++i)
    late.push_back(two_tracks(device, "", true));
  for (const pid_t pid : players) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  report_bursts("track added to a connected call", to_live);
  report_bursts("\"internal\", two output devices", internal);
  report_bursts("\"internal\", sinks playing, the second answer a second late", late);
  return 0;
}
