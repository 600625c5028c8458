// Reopening an auxiliary window the pool already holds: the time from the web app's
// "open_aux_window" to the window's page having painted the view it was sent, both taken on the
// main page's clock. The program is the real one on the Qt backend with the embedded pages; the
// first opening (which loads the window's page) is not counted, only shown.
//
// Usage: bench_aux_reopen [reopenings, default 30]; needs an X display (bench/README.md).
#include "common/machine.hpp"
#include "common/main_page.hpp"
#include "support/desktop_program.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::Json;
using namespace std::chrono_literals;

// One opening and its release, timed in the page. Answers {answered, painted} in ms from the
// command, or throws.
constexpr const char* kRound = R"(
  const n = %N%;
  window.forget();
  const t0 = performance.now();
  await window.oru.invoke('open_aux_window', {
    variant: 'example', props: {n},
    options: {size: [300, 200], position: 'AnchorRight', keepOpenOnLostFocus: true}});
  const answered = performance.now() - t0;
  const set = await window.waitFor((e) => e.event === 'aux_window_set' && e.payload.props &&
                                          e.payload.props.n === n, 30000)
      .catch((e) => { throw 'no aux_window_set: ' + e; });
  const label = set.payload.label;
  const shown = await window.waitFor((e) => e.event === 'probe-aux-view' &&
      e.payload.label === label && e.payload.text.includes('"n":' + n), 30000)
      .catch((e) => { throw 'no view: ' + e; });
  const painted = shown.at - t0;
  await window.oru.invoke('close_aux_window_by_id', {id: set.payload.id});
  await window.waitFor((e) => e.event === 'probe-aux-view' && e.at > shown.at &&
                              e.payload.label === label && e.payload.text === '', 30000)
      .catch((e) => { throw 'not emptied: ' + e; });
  return {answered, painted, label};
)";

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  test_support::DesktopProgram desktop;
  const std::string load = bench::load_average();
  return bench::run_on_main_page(desktop, argc, argv, [&]() -> int {
    for (const char* event : {"aux_window_set", "probe-aux-view"}) {
      if (auto s = desktop.forward(event); !s.ok()) {
        std::fprintf(stderr, "cannot hear %s: %s\n", event, s.error().c_str());
        return 1;
      }
    }
    std::vector<double> answered, painted;
    double first_answered = 0, first_painted = 0;
    std::string labels;
    for (int n = 0; n <= runs; ++n) {
      std::string script = kRound;
      script.replace(script.find("%N%"), 3, std::to_string(n));
      auto round = desktop.eval(script, 120s);
      if (!round.ok()) {
        std::fprintf(stderr, "round %d: %s\n", n, round.error().c_str());
        return 1;
      }
      if (n == 0) {
        // Its page is loaded on this one (the pool's window has none before its first use).
        first_answered = round->value("answered", 0.0);
        first_painted = round->value("painted", 0.0);
        continue;
      }
      answered.push_back(round->value("answered", 0.0));
      painted.push_back(round->value("painted", 0.0));
      const std::string label = round->value("label", "");
      if (labels.find(label) == std::string::npos) labels += (labels.empty() ? "" : ", ") + label;
    }
    std::printf("reopenings: %d (windows %s), cores %u, load average before the runs %s\n", runs,
                labels.c_str(), std::thread::hardware_concurrency(), load.c_str());
    std::printf("%-34s %8s %8s %8s\n", "ms from the command", "median", "p90", "max");
    auto row = [](const char* what, const std::vector<double>& v) {
      std::printf("%-34s %8.1f %8.1f %8.1f\n", what, percentile(v, 0.5), percentile(v, 0.9),
                  *std::max_element(v.begin(), v.end()));
    };
    row("command answered", answered);
    row("view painted in the window", painted);
    std::printf("first opening, not counted above: answered %.1f ms, painted %.1f ms\n",
                first_answered, first_painted);
    return 0;
  });
}
