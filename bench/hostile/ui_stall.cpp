// The UI thread's longest stall while hostile input arrives, seen from the page as the latency of
// "get_version" calls made one after another during the input. The program is the real one on
// the Qt backend; its main page (from the benchmark's loopback server) sends each input and
// probes at once. A stall of the page's own thread (building a 40 MB string) shows too, so the
// input's own time in the page is given beside it.
//
// Usage: bench_hostile_ui_stall; needs an X display and a sound server (bench/README.md).
#include "common/machine.hpp"
#include "common/main_page.hpp"
#include "support/desktop_program.hpp"

#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// %INPUT% is the body of an async function that sends one input; the probe runs beside it until
// the input is done and a further 300 ms have gone.
constexpr const char* kRound = R"(
  const version = () => window.oru.invoke('get_version', {});
  const probe = async (until) => {
    const lat = [];
    while (!until()) {
      const t = performance.now();
      await version();
      lat.push(performance.now() - t);
    }
    return lat;
  };
  const stats = (lat) => {
    const s = [...lat].sort((a, b) => a - b);
    return {n: s.length, median: s[Math.floor(s.length / 2)], max: s[s.length - 1]};
  };
  let quietEnd = performance.now() + 1000;
  const quiet = stats(await probe(() => performance.now() > quietEnd));
  let done = false, doneAt = 0;
  const t0 = performance.now();
  const input = (async () => { %INPUT% })().then(
      (v) => ({ok: true}), (e) => ({ok: false, error: String(e).slice(0, 120)}))
      .finally(() => { done = true; doneAt = performance.now(); });
  const during = stats(await probe(() => done && performance.now() > doneAt + 300));
  const result = await input;
  return {quiet, during, inputMs: doneAt - t0, result};
)";

struct Input {
  const char* name;
  const char* script;
};

const Input kInputs[] = {
    {"256 KB console line of \"turn:\"", "console.log('turn:'.repeat(52429));"},
    {"250 KB \"webrtc-w2t\" offer of \"turn:\"",
     "await window.oru.emit('webrtc-w2t', {offer: {type: 'offer', sdp: 'turn:'.repeat(50000)}});"},
    {"40 MB call", "await window.oru.invoke('get_version', {big: 'x'.repeat(40 << 20)});"},
    {"10000 device-list calls", "await Promise.all(Array.from({length: 10000}, () => "
                                "window.oru.invoke('get_input_device_names', {})));"},
};

} // namespace

int main(int argc, char** argv) {
  test_support::DesktopProgram desktop;
  const std::string load = bench::load_average();
  return bench::run_on_main_page(desktop, argc, argv, [&]() -> int {
    std::printf("cores %u, load average before the runs %s\n", std::thread::hardware_concurrency(),
                load.c_str());
    std::printf("%-40s %10s %10s %10s %10s  %s\n", "input", "quiet max", "median", "max",
                "input ms", "input's answer");
    for (const auto& input : kInputs) {
      std::string script = kRound;
      script.replace(script.find("%INPUT%"), 7, input.script);
      auto round = desktop.eval(script, 300s);
      if (!round.ok()) {
        std::fprintf(stderr, "%s: %s\n", input.name, round.error().c_str());
        return 1;
      }
      const auto& r = *round;
      std::printf("%-40s %10.1f %10.1f %10.1f %10.1f  %s\n", input.name,
                  r["quiet"].value("max", 0.0), r["during"].value("median", 0.0),
                  r["during"].value("max", 0.0), r.value("inputMs", 0.0),
                  r["result"].dump().substr(0, 140).c_str());
    }
    return 0;
  });
}
