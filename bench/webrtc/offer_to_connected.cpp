// Offer to "connected" against the in-process webrtcbin peer, with the specified waits in place
// (500 ms before each remote candidate) and without them, so that their share shows. The first
// run of a process pays for the DTLS certificate and is reported apart.
#include "common/netns.hpp"
#include "support/webrtc_session.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

using namespace webrtc_test;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double seconds;
  std::size_t candidates_added;
  // Seconds from the start to the offer signalled, the peer's answer sent and that answer
  // accepted: where a slow run spends its time.
  double offer = 0, answer_sent = 0, answer_accepted = 0;
  // The peer's candidates that began their wait before its answer was accepted: they came
  // ahead of it, and the worker runs them in order.
  std::uint64_t delayed_before_answer = 0;
};

Run one(std::chrono::milliseconds candidate_delay) {
  auto o = test_options();
  o.remote_candidate_delay = candidate_delay;
  Session s(o);
  WebPeer peer(*s.app);
  auto t0 = Clock::now();
  auto since = [&](Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); };
  std::mutex m;
  std::optional<Clock::time_point> answered;
  auto listener = s.app->listen("webrtc-w2t", [&](const shell::Event& e) {
    std::lock_guard lock(m);
    if (!answered && e.payload.contains("answer") && e.payload["answer"].is_object())
      answered = Clock::now();
  });
  auto c = s.connect();
  auto track = s.add_track(c);
  Feeder feed(track);
  Run r{};
  if (Session::wait([&] { return !s.t2w_with("offer").empty(); })) r.offer = since(Clock::now());
  if (s.wait_signaling([](const Seen& k) { return k.answers_accepted > 0; })) {
    r.answer_accepted = since(Clock::now());
    r.delayed_before_answer = s.conversation->signaling().seen().remote_candidates_delayed;
  }
  if (!s.wait_state("connected", std::chrono::seconds(30))) return {-1, 0};
  r.seconds = since(Clock::now());
  r.candidates_added = s.log.count("Remote ICE candidate added");
  s.app->unlisten(listener);
  std::lock_guard lock(m);
  if (answered) r.answer_sent = since(*answered);
  return r;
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
  // The program makes the process's DTLS certificate at its start; timed here on its own.
  auto made = Clock::now();
  webrtc::prepare_dtls_certificate();
  std::printf("DTLS certificate made at the start: %.3f s\n",
              std::chrono::duration<double>(Clock::now() - made).count());
  auto first = one(std::chrono::milliseconds(500));
  std::printf("first run: %.3f s (offer signalled %.3f s, the peer's answer sent "
              "%.3f s, accepted %.3f s after %llu remote candidates' waits)\n",
              first.seconds, first.offer, first.answer_sent, first.answer_accepted,
              static_cast<unsigned long long>(first.delayed_before_answer));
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
