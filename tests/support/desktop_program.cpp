/*
 * Runs the assembled program against a loopback HTTP server that plays the web app's site. A
 * script travels from eval() into the server's job queue, out to the page through its long poll of
 * /next, and back through /result under the same id, which the blocked eval() is waiting for.
 * Events go one way: forward() makes the page listen, the page posts what it hears to /event, and
 * take_event() picks from that queue. Jobs and results are guarded by the server's mutex, events
 * by the program's own. Scripts are answered only while run() turns the loop that shows the page.
 */
#include "support/desktop_program.hpp"

#include "app/assembly.hpp"
#include "shell/assets/assets.hpp"
#include "shell/qt/qt_backend.hpp"
#include "store/store.hpp"
#include "support/app_harness.hpp"
#include "support/qt_main.hpp"
#include "support/temp_dir.hpp"

#include <cstdio>
#include <httplib.h>
#include <map>
#include <thread>

namespace test_support {
namespace {

using namespace std::chrono_literals;

// The main page: fetches the next script (a long poll), runs it, posts its outcome; forwards the
// events it was asked to hear and keeps them for scripts that wait on them (waitFor).
constexpr const char* kMainPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>main</title></head>
<body style="margin:0;background:#203040;color:#fff;font:16px sans-serif">main page<script>
(function () {
  const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body)});
  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  const heard = [];
  const waiting = new Set();
  window.waitFor = (match, ms) => new Promise((resolve, reject) => {
    const found = heard.find(match);
    if (found) return resolve(found);
    const w = {match, resolve};
    waiting.add(w);
    setTimeout(() => { waiting.delete(w); reject('nothing matched within ' + ms + ' ms'); }, ms);
  });
  window.forget = () => { heard.length = 0; };
  window.forward = (name) => window.oru.listen(name, (e) => {
    const seen = {event: e.event, payload: e.payload === undefined ? null : e.payload,
                  at: performance.now()};
    heard.push(seen);
    for (const w of Array.from(waiting)) {
      if (w.match(seen)) { waiting.delete(w); w.resolve(seen); }
    }
    post('/event', seen);
  });
  (async function () {
    for (;;) {
      let job;
      try {
        job = await (await fetch('/next')).json();
      } catch (e) {
        await new Promise((r) => setTimeout(r, 50));
        continue;
      }
      if (!job.id) continue;
      let answer;
      try {
        const value = await new AsyncFunction(job.script)();
        answer = {id: job.id, ok: true, value: value === undefined ? null : value};
      } catch (e) {
        answer = {id: job.id, ok: false, value: typeof e === 'string' ? e : String(e)};
      }
      await post('/result', answer);
    }
  })();
})();
</script></body></html>)";

// Added to the local pages of the auxiliary windows.
constexpr const char* kProbe = R"(<script>
(function () {
  if (!location.pathname.startsWith('/aux')) return;
  let last = null;
  // Elements with a scroll bar that takes room in the page (an overlay or hidden one takes none).
  function scrollbars() {
    return Array.from(document.querySelectorAll('*')).filter((e) => {
      const st = getComputedStyle(e);
      const across = parseFloat(st.borderLeftWidth) + parseFloat(st.borderRightWidth);
      const down = parseFloat(st.borderTopWidth) + parseFloat(st.borderBottomWidth);
      return e.offsetWidth - e.clientWidth - across > 0.5 ||
             (e !== document.body && e.offsetHeight - e.clientHeight - down > 0.5);
    }).length;
  }
  function report() {
    const root = document.getElementById('root');
    const text = root ? root.innerText : '';
    if (text === last) return;
    last = text;
    const send = () => setTimeout(() => {
      window.oru.emit('probe-aux-view', {label: window.oru.label, text: text, scrollbars: scrollbars()})
          .catch(() => {});
    }, 0);
    // A view once the frame that shows it is painted, which needs the window on screen; the
    // emptied page of a hidden window at once.
    if (text === '') send();
    else requestAnimationFrame(send);
  }
  new MutationObserver(report).observe(document.documentElement,
                                       {subtree: true, childList: true, characterData: true});
  window.oru.listen('probe-aux-click', (e) => {
    if (!e.payload || e.payload.label !== window.oru.label) return;
    const target = document.querySelector(e.payload.selector);
    if (target) target.click();
    else console.error('probe: nothing matches ' + e.payload.selector);
  });
})();
</script>)";

// The tag and the type must match exactly: a head with attributes, or a type with a charset,
// leaves the page as it was. The 6 is the length of "<head>", so the probe runs before the page's
// own scripts and sees its first view.
std::optional<shell::Asset> probed_asset(const std::string& path) {
  auto asset = shell::assets::resolve(path);
  if (asset && asset->mime == "text/html") {
    if (auto at = asset->body.find("<head>"); at != std::string::npos)
      asset->body.insert(at + 6, kProbe);
  }
  return asset;
}

} // namespace

// Shared by the HTTP handlers and the threads that call eval() or wait_main_page(). One condition
// variable serves three conditions (a job queued, a result in, the first poll seen), so wake-ups
// use notify_all and each waiter checks its own predicate.
struct DesktopProgram::Server {
  httplib::Server http;
  std::thread thread;
  int port = 0;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Json> jobs;
  std::map<std::uint64_t, Json> results;
  // Starts at 1 because the page takes a job with a missing or zero id for an empty poll and drops
  // it.
  std::uint64_t next_id = 1;
  bool polled = false;
  bool stopping = false;
};

DesktopProgram::DesktopProgram(DesktopSettings settings)
    : settings_(std::move(settings)), server_(std::make_unique<Server>()) {
  home_ = private_home("oru-desktop");
  data_dir_ = home_ / "data";
  std::filesystem::create_directories(data_dir_);
  if (!settings_.store_text.empty())
    write_bytes(data_dir_ / store::kFileName, settings_.store_text);

  auto& s = *server_;
  s.http.Get("/next", [&s](const httplib::Request&, httplib::Response& res) {
    // The lock is released during the wait below, so eval() can queue a job while a poll is parked
    // here.
    std::unique_lock lock(s.mutex);
    s.polled = true;
    s.changed.notify_all();
    s.changed.wait_for(lock, 5s, [&] { return !s.jobs.empty() || s.stopping; });
    Json job = Json::object();
    if (std::getenv("ORU_TEST_VERBOSE")) std::fprintf(stderr, "poll, %zu jobs\n", s.jobs.size());
    // One job per poll, oldest first. After 5 s without a job, or on stopping, the answer stays {}
    // and the page simply polls again.
    if (!s.jobs.empty()) {
      job = std::move(s.jobs.front());
      s.jobs.pop_front();
    }
    res.set_content(job.dump(), "application/json");
  });
  s.http.Post("/result", [&s](const httplib::Request& req, httplib::Response& res) {
    if (std::getenv("ORU_TEST_VERBOSE")) std::fprintf(stderr, "main page: %s\n", req.body.c_str());
    // With exceptions off, malformed text gives a discarded value, which fails the is_object()
    // test and is ignored.
    auto answer = Json::parse(req.body, nullptr, false);
    if (answer.is_object() && answer.contains("id") && answer["id"].is_number_unsigned()) {
      const auto id = answer["id"].get<std::uint64_t>();
      std::lock_guard lock(s.mutex);
      s.results[id] = std::move(answer);
      s.changed.notify_all();
    }
    res.status = 204;
  });
  s.http.Post("/event", [this](const httplib::Request& req, httplib::Response& res) {
    auto seen = Json::parse(req.body, nullptr, false);
    if (seen.is_object()) {
      std::lock_guard lock(mutex_);
      // A field the page left out becomes an empty name, a null payload or time 0.
      events_.push_back(
          {seen.value("event", ""), seen.value("payload", Json()), seen.value("at", 0.0)});
      changed_.notify_all();
    }
    res.status = 204;
  });
  // The conversation page and the start-up's online check.
  s.http.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    // httplib tries handlers in the order they were registered, and this pattern matches /next
    // too, so it must stay after that one.
    res.set_content(kMainPage, "text/html");
  });
  // Binding happens here, before the thread starts, so that the port is known when run() writes it
  // into the program's addresses. The system picks a free one, which lets several test processes
  // run side by side.
  s.port = s.http.bind_to_any_port("127.0.0.1");
  s.thread = std::thread([&s] { s.http.listen_after_bind(); });
}

DesktopProgram::~DesktopProgram() {
  {
    // A parked poll would hold up the join below for as long as 5 s; the flag and the wake-up end
    // it at once. The join has to finish before the members go, since the handlers use the
    // server's state and this object's event queue.
    std::lock_guard lock(server_->mutex);
    server_->stopping = true;
    server_->changed.notify_all();
  }
  server_->http.stop();
  if (server_->thread.joinable()) server_->thread.join();
  // Taking the error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

int DesktopProgram::run(int& argc, char** argv, const std::function<int()>& body) {
  shell::qt::QtBackendOptions backend_options;
  backend_options.assets = probed_asset;
  auto backend = std::make_unique<shell::qt::QtBackend>(argc, argv, backend_options);
  app::Options options = local_options();
  options.args = {"--environment", "local", "--updater", "none"};
  options.data_dir = data_dir_;
  // Sends the web addresses to the loopback server, whose catch-all answers with the main page
  // whatever the path.
  for (auto& base : options.endpoints.web_bases)
    base = "http://127.0.0.1:" + std::to_string(server_->port);
  options.install_log = std::getenv("ORU_TEST_VERBOSE") != nullptr;
  options.log_dir = home_ / "logs";

  auto recorder = std::make_shared<PartsRecorder>();
  // Stays 1 if the program ends before the body has run, so a failed start can't pass for success.
  int rc = 1;
  std::thread thread;
  auto parts = [&, make = recorder->parts(/*ready=*/true)](shell::App& app, const app::Options& o) {
    // Set before the body's thread starts, so the body may call app() from its first line.
    app_ = &app;
    // The body's first wait is for the main page, which only the running loop can show.
    thread = std::thread([&] {
      // The result is stored before exit() lets the loop end; the join after the loop then makes
      // it visible to the return below.
      rc = body();
      app_->exit(rc);
    });
    auto p = make(app, o);
    p.desktop_windows = app::DesktopWindows::AuxPoolStoreAndPositioner;
    return p;
  };
  const int exit_code = app::build_and_run_app(
      {.backend = std::move(backend), .runtime = std::make_shared<runtime::Runtime>()}, options,
      parts);
  // The thread uses locals of this function by reference, so it must end before they do. It isn't
  // joinable if the parts were never asked for.
  if (thread.joinable()) thread.join();
  // The body's failure wins: 2 from the body and 0 from the loop gives 2, while 0 from the body
  // and 3 from the loop gives 3.
  return rc != 0 ? rc : exit_code;
}

bool DesktopProgram::wait_main_page(std::chrono::milliseconds bound) {
  std::unique_lock lock(server_->mutex);
  return server_->changed.wait_for(lock, bound, [&] { return server_->polled; });
}

// Blocks the caller, so it must not run on the main thread, whose loop the page needs in order to
// answer. The page finishes one script before it polls for the next, so the bound also covers the
// time spent behind earlier jobs. A job queued before the page has loaded waits for its first
// poll.
core::Result<Json> DesktopProgram::eval(const std::string& script,
                                        std::chrono::milliseconds bound) {
  auto& s = *server_;
  std::unique_lock lock(s.mutex);
  const std::uint64_t id = s.next_id++;
  s.jobs.push_back(Json{{"id", id}, {"script", script}});
  s.changed.notify_all();
  // Waiting for its own id keeps callers on several threads from taking each other's answers.
  if (!s.changed.wait_for(lock, bound, [&] { return s.results.contains(id); }))
    return core::err("the main page gave no answer within the bound");
  Json answer = std::move(s.results[id]);
  s.results.erase(id);
  if (answer.value("ok", false)) return answer.value("value", Json());
  // The page sends a thrown string as it is and turns anything else into text, so the dump is only
  // a fallback.
  const Json& value = answer["value"];
  return core::err(value.is_string() ? value.get<std::string>() : value.dump());
}

core::Result<Json> DesktopProgram::invoke(const std::string& command, const Json& args) {
  // Both values are spliced in as JSON text, which is also valid script: quotes in a command name
  // arrive escaped and can't end the literal early.
  return eval("return await window.oru.invoke(" + Json(command).dump() + ", " + args.dump() + ");");
}

core::Status DesktopProgram::forward(const std::string& event) {
  // The await matters: without it a rejected listen would be lost in the page instead of coming
  // back as this error.
  ORU_TRY(eval("await window.forward(" + Json(event).dump() + ");"));
  return {};
}

std::optional<PageEvent>
DesktopProgram::take_event(const std::function<bool(const PageEvent&)>& match,
                           std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  std::optional<PageEvent> found;
  // The predicate does the taking itself, under the lock. It rescans from the oldest event at
  // every wake-up, so `match` may see the same event repeatedly, and it must not call back into
  // take_event() or clear_events(), which lock the same mutex.
  changed_.wait_for(lock, bound, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (match(*it)) {
        found = std::move(*it);
        // Erasing invalidates the iterator, hence the move before it and the return right after.
        events_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

void DesktopProgram::clear_events() {
  // Empties this side only: the list that waitFor() searches in the page is cleared by the page's
  // forget().
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::optional<std::string> shell_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[512];
  // A count of 0 means the end of the output or a read error; either ends the loop.
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  const int status = ::pclose(pipe);
  // Output printed before a failure is dropped with it.
  if (status != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

} // namespace test_support
