// A day of conversations on one kept connection: "start_recording" on the test sound server's
// microphone and "stop_all_recording", `cycles` times, each start carrying audio to the
// in-process webrtcbin peer and each stop renegotiated, then "close_webrtc_connection". Reported
// before the first start, at cycles 1 and 10, every `every` cycles and at the last, after the close
// and once the peer is gone too (and then once more after a malloc_trim of the bench's own, which
// shows what the close left to give back): the start's offer size and negotiation time (its
// track added to its answer accepted), the process's heap in use (malloc's own count), resident
// memory and threads, and how many connections were made; and how long each close took. A start
// that finds `max_removed_tracks` stopped tracks makes a new connection (0: no bound); each
// connection gets a peer of its own, which is in the same process, so its share of memory and
// threads is in the figures per cycle. The harness's history (the delivered events, the captured
// log, the peer's kept signalling) is cleared every cycle, so what grows is the program's and the
// peer's. A connection is made, used once and closed first, with a peer of its own, so that what
// the process keeps once for good (plugins, the DTLS certificate) is in the level before the first
// start. With `rounds`, that many days in turn, each on a connection of its own, the same way. With
// `give_back` 0 a close keeps what it freed, as the program did before it gave it back.
//   scripts/test-services --netns -- bench_webrtc_kept_connection [cycles, default 500]
//       [every, default 50] [rounds, default 1] [max_removed_tracks, default 16]
//       [give_back, default 1]
#include "audio/recorder.hpp"
#include "common/pulse_captures.hpp"
#include "common/thread_cpu.hpp"
#include "support/webrtc_session.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace webrtc_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Level {
  double heap_kb = 0;
  std::size_t resident_kib = 0;
  std::size_t threads = 0;
  std::map<std::string, int> names;
};

std::size_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

Level measure() {
  Level m;
  const struct mallinfo2 info = mallinfo2();
  m.heap_kb = static_cast<double>(info.uordblks + info.hblkhd) / 1024;
  m.resident_kib = resident_kib();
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

// The start of the running cycle as the program signalled it: when its track was added, when the
// answer after that was accepted, and the first offer sent after the track.
class StartWatch {
public:
  explicit StartWatch(Session& s) : s_(s) {
    // The log keeps its watchers as long as it lives: they hold the state, not this object.
    s.log.watch([st = state_](const LogLine& l) {
      const auto now = Clock::now();
      std::lock_guard lock(st->m);
      if (!st->added && l.message.rfind("Added track, sender", 0) == 0) st->added = now;
      // Under load the start's "Added track" line can come even after its answer.
      if (st->offer_bytes && !st->answered && l.message.rfind("Answer accepted", 0) == 0)
        st->answered = now;
    });
    listener_ = s.app->listen("webrtc-t2w", [st = state_](const shell::Event& e) {
      if (!e.payload["offer"].is_object()) return;
      std::lock_guard lock(st->m);
      // The track's offer may leave before its "Added track" line is written.
      if (!st->offer_bytes) st->offer_bytes = e.payload["offer"]["sdp"].get<std::string>().size();
    });
  }
  ~StartWatch() { s_.app->unlisten(listener_); }
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;

  void reset() {
    std::lock_guard lock(state_->m);
    state_->added.reset();
    state_->answered.reset();
    state_->offer_bytes.reset();
  }
  // The start's offer bytes and negotiation ms, once its answer has been accepted.
  std::optional<std::pair<std::size_t, double>> negotiated() const {
    std::lock_guard lock(state_->m);
    if (!state_->answered || !state_->added) return std::nullopt;
    return std::pair{
        *state_->offer_bytes,
        std::chrono::duration<double, std::milli>(*state_->answered - *state_->added).count()};
  }

private:
  struct State {
    std::mutex m;
    std::optional<Clock::time_point> added, answered;
    std::optional<std::size_t> offer_bytes;
  };
  Session& s_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  shell::ListenerId listener_;
};

// The connection the next start will use, and the peer that answers it.
struct Kept {
  std::shared_ptr<webrtc::PeerConnection> connection;
  std::unique_ptr<WebPeer> peer;
  std::size_t connections = 0;
};

void clear_history(Session& s) {
  s.backend->clear_delivered();
  s.log.clear();
}

// One start and stop; false, said why, when a step did not come within its time.
bool cycle(Session& s, audio::Recorder& recorder, Kept& k, StartWatch& start, const char* device) {
  clear_history(s);
  start.reset();
  // The connection the start will take: a new one (after the bound) needs a peer of its own.
  if (auto next = s.connect(); next != k.connection) {
    if (k.connection) k.peer.reset();
    if (!k.peer) k.peer = std::make_unique<WebPeer>(*s.app);
    k.connection = std::move(next);
    ++k.connections;
  }
  k.peer->forget_signalling();
  WebPeer& peer = *k.peer;
  const auto packets_before = peer.packets();
  if (auto r = recorder.start(device); !r.ok()) {
    std::fprintf(stderr, "start_recording: %s\n", r.error().c_str());
    return false;
  }
  if (!Session::wait([&] { return start.negotiated().has_value(); }, 30s)) {
    std::fprintf(stderr, "the start was not negotiated: %s\n", s.road().c_str());
    return false;
  }
  // Audio reached the peer: the capture runs.
  if (!Session::wait([&] { return peer.packets() >= packets_before + 10; }, 30s)) {
    std::fprintf(stderr, "no audio at the peer: %s\n", s.road().c_str());
    return false;
  }
  const auto answers = s.answers_accepted();
  recorder.stop_all();
  // The stop's renegotiation is over.
  if (!Session::wait([&] { return s.answers_accepted() > answers; }, 30s)) {
    std::fprintf(stderr, "the stop was not renegotiated: %s\n", s.road().c_str());
    return false;
  }
  return true;
}

void header() {
  std::printf("%-34s %8s %8s %10s %10s %12s %10s %8s %5s %5s\n", "", "offer B", "nego ms",
              "heap kB", "vs before", "resident KiB", "vs before", "threads", "own", "conns");
}

void row(const std::string& label, const Level& m, const Level& base,
         std::optional<std::pair<std::size_t, double>> start = std::nullopt,
         std::size_t connections = 0) {
  char offer[16] = "-", ms[16] = "-", conns[16] = "-";
  if (start) {
    std::snprintf(offer, sizeof offer, "%zu", start->first);
    std::snprintf(ms, sizeof ms, "%.1f", start->second);
    std::snprintf(conns, sizeof conns, "%zu", connections);
  }
  std::printf("%-34s %8s %8s %10.0f %+10.0f %12zu %+10lld %8zu %5d %5s\n", label.c_str(), offer, ms,
              m.heap_kb, m.heap_kb - base.heap_kb, m.resident_kib,
              static_cast<long long>(m.resident_kib) - static_cast<long long>(base.resident_kib),
              m.threads, own_threads(m), conns);
  std::fflush(stdout);
}

// Lets the connection go; the peer stays until the caller lets it go. The close's time, said.
void close(Session& s, Kept& k, bool say = false) {
  const auto from = Clock::now();
  if (auto r = s.conversation->close(); !r.ok())
    std::fprintf(stderr, "close_webrtc_connection: %s\n", r.error().c_str());
  const auto answered = Clock::now();
  s.settle(); // the memory's give-back, a task of its own
  if (say)
    std::printf("close_webrtc_connection answered in %.1f ms, its tasks done %.1f ms later\n",
                std::chrono::duration<double, std::milli>(answered - from).count(),
                std::chrono::duration<double, std::milli>(Clock::now() - answered).count());
  k.connection.reset();
  clear_history(s);
  if (k.peer) k.peer->forget_signalling();
}

} // namespace

int main(int argc, char** argv) {
  if (!bench::enter_test_services(argc, argv)) return 1;
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 500;
  const int every = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const long bound = argc > 4 ? std::atol(argv[4]) : 16;
  const bool give_back = argc > 5 ? std::atoi(argv[5]) != 0 : true;
  const char* device = "Virtual_Mic";
  auto options = test_options();
  options.max_removed_tracks =
      bound > 0 ? static_cast<std::size_t>(bound) : std::numeric_limits<std::size_t>::max();
  if (!give_back) options.give_back_memory = {};
  const pid_t feed = start_feed();
  int status = 0;
  {
    Session s(options);
    auto recorder = bench::pulse_recorder(*s.app, s.conversation);
    StartWatch start(s);
    const Level cold = measure();
    {
      Kept warm_up;
      if (!cycle(s, *recorder, warm_up, start, device)) return 1;
      close(s, warm_up);
    }
    std::this_thread::sleep_for(2s);
    clear_history(s);
    const Level base = measure();
    header();
    row("cold, nothing made", cold, base);
    row("before the first start", base, base);
    Level after;
    for (int round = 1; round <= rounds; ++round) {
      const std::string prefix = rounds > 1 ? "round " + std::to_string(round) + ", " : "";
      Level first, last;
      int last_cycle = 0;
      Kept k;
      k.peer = std::make_unique<WebPeer>(*s.app);
      row(prefix + "peer made", measure(), base);
      for (int c = 1; c <= cycles; ++c) {
        if (!cycle(s, *recorder, k, start, device)) {
          std::fprintf(stderr, "cycle %d failed\n", c);
          status = 1;
          break;
        }
        if (c == 1 || c == 10 || c % every == 0 || c == cycles) {
          last = measure();
          last_cycle = c;
          if (c == 1) first = last;
          row(prefix + "cycle " + std::to_string(c), last, base, start.negotiated(), k.connections);
        }
      }
      close(s, k, true);
      row(prefix + "closed, peer there", measure(), base);
      k.peer.reset();
      // The peer's pipeline has gone; let its threads end.
      std::this_thread::sleep_for(2s);
      clear_history(s);
      after = measure();
      row(prefix + "closed, peer gone", after, base);
      malloc_trim(0); // what the peer freed, and whatever the close left
      row(prefix + "closed, peer gone, bench trimmed", measure(), base);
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
    recorder->shutdown();
  }
  if (feed > 0) {
    kill(feed, SIGTERM);
    waitpid(feed, nullptr, 0);
  }
  return status;
}
