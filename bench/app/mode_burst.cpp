// The answer time of "get_input_device_names" (an asynchronous command that needs nothing the
// positioner or the panels use) while 16 "position_cc" calls and two "open_aux_window" calls are
// pending, against the same command on an idle program. The assembled program runs on the fake
// backend with the real clock, so each mode's 100 ms settle takes 100 ms.
//
//   bench_mode_burst [rounds, default 20]
//
// Each round queues the burst at once and waits for its answers (its work may still be under
// way, as with a page that does not wait for it), then asks the command 10 times one after another,
// each timed from the invoke to its answer ("first": the one asked right behind the burst; "all":
// the ten); the round then waits until 1.8 s after its start (16 settles take 1.6 s) and closes the
// panels, so that rounds do not pile up. The idle figures are the same command with nothing
// pending, 10 per round.
#include "app/setup.hpp"
#include "support/app_harness.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using shell::Json;
using namespace std::chrono_literals;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Program : test_support::FakeApp {
  Program() : FakeApp(nullptr) {
    auto o = test_support::local_options();
    o.data_dir = std::filesystem::temp_directory_path() / "oru-bench-mode-burst";
    auto parts = recorder.parts(/*ready=*/true)(*app, o);
    parts.desktop_windows = app::DesktopWindows::AuxPoolStoreAndPositioner;
    auto& program = app::assemble(*app, o, parts, /*single_instance=*/nullptr);
    start();
    open_page("page", "app://local/");
    open_page("orupa", "app://local/");
    if (!app::app_setup(app::setup_ports(*app), app::setup_parts(program)).ok()) std::abort();
  }
  test_support::PartsRecorder recorder;
};

double answer_ms(Program& p) {
  auto t0 = Clock::now();
  auto [ok, value] = p.backend->invoke("page", "get_input_device_names", Json::object()).get();
  auto t = ms(Clock::now() - t0);
  if (!ok) std::abort();
  return t;
}

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))]; };
  std::printf("%-24s n=%zu median %.2f ms  p99 %.2f ms  max %.2f ms\n", what, v.size(), at(0.5),
              at(0.99), v.back());
}

} // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  Program p;
  std::this_thread::sleep_for(500ms); // the set-up's own tasks
  std::vector<double> idle;
  for (int i = 0; i < rounds * 10; ++i)
    idle.push_back(answer_ms(p));

  const char* cycle[] = {"home", "home_settings", "rating", "home_join_conversation"};
  const Json open = {
      {"variant", "example"},
      {"props", Json::object()},
      {"options",
       {{"size", {300, 200}}, {"position", "AnchorRight"}, {"keepOpenOnLostFocus", true}}}};
  std::vector<double> busy, first;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    std::vector<std::future<std::pair<bool, Json>>> pending;
    for (int i = 0; i < 16; ++i)
      pending.push_back(p.backend->invoke("orupa", "position_cc",
                                          Json{{"ccMode", cycle[i % 4]}, {"value", false}}));
    pending.push_back(p.backend->invoke("page", "open_aux_window", open));
    pending.push_back(p.backend->invoke("page", "open_aux_window", open));
    // As the page sees it: its calls were answered, and their work is still under way.
    for (auto& f : pending)
      f.wait();
    for (int i = 0; i < 10; ++i)
      busy.push_back(answer_ms(p));
    first.push_back(busy[busy.size() - 10]);
    std::this_thread::sleep_for(start + 1800ms - Clock::now());
    for (const auto& label : p.backend->window_labels()) {
      if (label.rfind("aux-", 0) != 0) continue;
      for (const auto& d : p.backend->delivered_named(label, "aux_window_set")) {
        if (d.payload.contains("id"))
          (void)p.backend->invoke("page", "close_aux_window_by_id", Json{{"id", d.payload["id"]}})
              .get();
      }
    }
  }
  report("idle program", idle);
  report("burst pending, first", first);
  report("burst pending, all", busy);
  return 0;
}
