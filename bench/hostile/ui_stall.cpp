// The UI thread's longest stall while hostile input arrives, seen from the page as the latency of
// "get_version" calls made one after another during the input, and from a native thread as the
// latency of empty steps run on the UI thread every 2 ms ("UI max"): the page's probe waits
// behind the page's own thread too, which a console line of its own holds. The program is the real
// one on the Qt backend; its main page (from the benchmark's loopback server) sends each input and
// probes at once. A stall of the page's own thread (building a 40 MB string) shows too, so the
// input's own time in the page is given beside it.
//
// Usage: bench_hostile_ui_stall [part of an input's name]; needs an X display and a sound server
// (bench/README.md).
#include "common/machine.hpp"
#include "common/main_page.hpp"
#include "support/desktop_program.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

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
  std::string name;
  std::string script;
};

const Input kFixed[] = {
    {"256 KB console line of \"turn:\"", "console.log('turn:'.repeat(52429));"},
    {"250 KB \"webrtc-w2t\" offer of \"turn:\"",
     "await window.oru.emit('webrtc-w2t', {offer: {type: 'offer', sdp: 'turn:'.repeat(50000)}});"},
    {"40 MB call", "await window.oru.invoke('get_version', {big: 'x'.repeat(40 << 20)});"},
    {"10000 device-list calls", "await Promise.all(Array.from({length: 10000}, () => "
                                "window.oru.invoke('get_input_device_names', {})));"},
};

// A console line of `mb` megabytes from the main page, or from a frame of another origin (a data:
// document, without the bridge) that tells the page when it has logged.
Input console_line(int mb, bool foreign) {
  const std::string line = "'x'.repeat(" + std::to_string(mb) + " << 20)";
  if (!foreign)
    return {std::to_string(mb) + " MB console line, main page", "console.log(" + line + ");"};
  const std::string document =
      "\"<script>console.log(" + line + "); parent.postMessage(1, '*');</\" + \"script>\"";
  return {std::to_string(mb) + " MB console line, foreign frame",
          "await new Promise((resolve) => {"
          "  const frame = document.createElement('iframe');"
          "  const heard = (e) => {"
          "    if (e.source !== frame.contentWindow) return;"
          "    window.removeEventListener('message', heard);"
          "    frame.remove();"
          "    resolve();"
          "  };"
          "  window.addEventListener('message', heard);"
          "  frame.src = 'data:text/html,' + encodeURIComponent(" +
              document +
              ");"
              "  document.body.appendChild(frame);"
              "});"};
}

std::vector<Input> inputs() {
  std::vector<Input> all(std::begin(kFixed), std::end(kFixed));
  for (bool foreign : {false, true})
    for (int mb :
         {0, 1, 10, 50, 200}) // 0: an empty line, which the engine drops (the frame's own cost)
      all.push_back(console_line(mb, foreign));
  // Reported by the engine as a console message of its own ("Uncaught Error: ...").
  all.push_back({"50 MB uncaught error, main page",
                 "await new Promise((resolve) => {"
                 "  setTimeout(() => { throw new Error('x'.repeat(50 << 20)); });"
                 "  setTimeout(resolve, 100);"
                 "});"});
  // The ways around a plain call: each hands the engine a 50 MB text of its own making.
  const std::string big = "const big = 'x'.repeat(50 << 20);";
  all.push_back({"50 MB count label", big + "console.count(big);"});
  all.push_back({"50 MB countReset label", big + "console.countReset(big);"});
  all.push_back({"50 MB time label, twice", big + "console.time(big); console.time(big);"});
  all.push_back({"50 MB timeLog label", big + "console.timeLog(big);"});
  all.push_back({"50 MB timeEnd label", big + "console.time(big); console.timeEnd(big);"});
  all.push_back(
      {"50 MB toString that throws once",
       big + "let calls = 0; const f = function () {};"
             "f.toString = () => { if (calls++ === 0) throw new Error('once'); return big; };"
             "console.log(f);"});
  all.push_back({"50 MB line, frame through window[i]",
                 big + "const frame = document.body.appendChild(document.createElement('iframe'));"
                       "window[window.length - 1].console.log(big); frame.remove();"});
  all.push_back({"50 MB line, named context", big + "console.context('c').log(big);"});
  all.push_back({"50 MB DOMException rejection",
                 big + "Promise.reject(new DOMException(big, 'AbortError'));"
                       "await new Promise((resolve) => setTimeout(resolve, 100));"});
  // The trailer's places and the frames reached inside the call that adds them.
  all.push_back(
      {"50 MB sourceURL", "eval(\"console.log(1)\\n//# sourceURL=\" + 'x'.repeat(50 << 20));"});
  all.push_back({"50 MB prepareStackTrace frame",
                 big + "Error.prepareStackTrace = () => 'Error\\n    at f (' + big + ':1:1)';"
                       "console.log(1); Error.prepareStackTrace = undefined;"});
  all.push_back({"50 MB ErrorEvent filename",
                 big + "dispatchEvent(new ErrorEvent('error', {message: 'm'.repeat(40000), "
                       "filename: big}));"});
  all.push_back({"50 MB rejected Error stack",
                 big + "const e = new Error('m'.repeat(40000)); e.stack = 'Error\\n    at f (' + "
                       "big + ':1:1)'; Promise.reject(e);"
                       "await new Promise((resolve) => setTimeout(resolve, 100));"});
  all.push_back({"50 MB rejected Proxy of an Error",
                 big + "Promise.reject(new Proxy(new Error(big), {get: () => 'hidden', "
                       "getOwnPropertyDescriptor: () => undefined}));"
                       "await new Promise((resolve) => setTimeout(resolve, 100));"});
  const std::string reach = "window[window.length - 1].console.log(big)";
  all.push_back(
      {"50 MB line, frame appended with its script",
       big + "window.big = big; const s = document.createElement('script'); s.textContent = '" +
           reach +
           "'; const f = document.createElement('iframe'); document.body.append(f, s);"
           "f.remove(); s.remove();"});
  all.push_back({"50 MB line, load inside appendChild",
                 big + "const f = document.createElement('iframe'); f.onload = () => " + reach +
                     "; document.body.appendChild(f); f.remove();"});
  all.push_back({"50 MB line, another realm's appendChild",
                 big +
                     "const a = document.body.appendChild(document.createElement('iframe'));"
                     "const f = document.createElement('iframe'); f.src = location.href;"
                     "a.contentWindow.Node.prototype.appendChild.call(document.body, f); " +
                     reach + "; f.remove(); a.remove();"});
  // Reached by no script of the page's: the figures for the README's limits.
  all.push_back({"50 MB line, dedicated worker",
                 "await new Promise((resolve) => { const w = new Worker(URL.createObjectURL(new "
                 "Blob([\"console.log('x'.repeat(50 << 20)); postMessage(1);\"]))); "
                 "w.onmessage = () => { w.terminate(); resolve(); }; });"
                 "await new Promise((resolve) => setTimeout(resolve, 300));"});
  all.push_back({"50 MB line, audio worklet",
                 "const c = new AudioContext(); await c.audioWorklet.addModule(URL.createObjectURL("
                 "new Blob([\"console.log('x'.repeat(50 << 20));\"], {type: "
                 "'text/javascript'}))); await new Promise((resolve) => setTimeout(resolve, 300));"
                 "await c.close();"});
  all.push_back({"50 MB pattern attribute",
                 big + "const i = document.createElement('input'); i.pattern = '(' + big; "
                       "i.value = 'a'; document.body.appendChild(i); i.checkValidity(); i.remove();"
                       "await new Promise((resolve) => setTimeout(resolve, 300));"});
  all.push_back({"50 MB sandbox attribute",
                 big + "const f = document.createElement('iframe'); f.setAttribute('sandbox', big);"
                       "document.body.appendChild(f); f.remove();"
                       "await new Promise((resolve) => setTimeout(resolve, 300));"});
  all.push_back(
      {"50 MB meta CSP, one child frame",
       "await new Promise((resolve) => { const f = document.createElement('iframe');"
       "f.srcdoc = '<meta http-equiv=\"Content-Security-Policy\" content=\"img-src ' + "
       "'x'.repeat(50 << 20) + '\"><iframe></iframe>'; f.onload = () => { f.remove(); resolve(); };"
       "document.body.appendChild(f); });"});
  return all;
}

} // namespace

int main(int argc, char** argv) {
  test_support::DesktopProgram desktop;
  const std::string load = bench::load_average();
  return bench::run_on_main_page(desktop, argc, argv, [&]() -> int {
    std::printf("cores %u, load average before the runs %s\n", std::thread::hardware_concurrency(),
                load.c_str());
    std::printf("%-40s %10s %10s %10s %10s %10s  %s\n", "input", "quiet max", "median", "max",
                "input ms", "UI max", "input's answer");
    const std::string only = argc > 1 ? argv[1] : "";
    for (const auto& input : inputs()) {
      if (input.name.find(only) == std::string::npos) continue;
      std::string script = kRound;
      script.replace(script.find("%INPUT%"), 7, input.script);
      std::atomic<bool> done{false};
      double ui_max = 0;
      std::thread prober([&] {
        while (!done) {
          const auto t = std::chrono::steady_clock::now();
          (void)desktop.app().run_on_main([] {});
          const std::chrono::duration<double, std::milli> took =
              std::chrono::steady_clock::now() - t;
          ui_max = std::max(ui_max, took.count());
          std::this_thread::sleep_for(2ms);
        }
      });
      auto round = desktop.eval(script, 300s);
      done = true;
      prober.join();
      if (!round.ok()) {
        std::fprintf(stderr, "%s: %s\n", input.name.c_str(), round.error().c_str());
        return 1;
      }
      const auto& r = *round;
      std::printf("%-40s %10.1f %10.1f %10.1f %10.1f %10.1f  %s\n", input.name.c_str(),
                  r["quiet"].value("max", 0.0), r["during"].value("median", 0.0),
                  r["during"].value("max", 0.0), r.value("inputMs", 0.0), ui_max,
                  r["result"].dump().substr(0, 140).c_str());
    }
    return 0;
  });
}
