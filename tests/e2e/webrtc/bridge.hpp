/*
 * Native events and statistics requests are appended to one outbox, which the page drains through
 * /poll; its own events and reports come back through /emit and /report. The HTTP handlers run on
 * the server's threads while the test calls in from its own, so the two sides meet at one mutex
 * and one condition variable. A statistics call is a round trip: a numbered request goes out as an
 * event, and the caller sleeps until the report with that number arrives. A separate class runs a
 * child process and ends it by stages.
 */
#pragma once
// Carries {event, payload} between a page in headless Chromium and the fake shell: the page
// long-polls for what native code emits and posts what it emits itself, as the main window.
#include "shell/app.hpp"
#include "shell/fake/fake_backend.hpp"
#include "webrtc/ice_servers.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace webrtc_test {

class Bridge {
public:
  Bridge(shell::App& app, std::string page) : app_(app), page_(std::move(page)) {
    listener_ =
        app_.listen("webrtc-t2w", [this](const shell::Event& e) { push("webrtc-t2w", e.payload); });
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_, "text/html");
    });
    server_.Get("/poll", [this](const httplib::Request& req, httplib::Response& res) {
      std::size_t after = req.has_param("after") ? std::stoul(req.get_param_value("after")) : 0;
      std::unique_lock lock(mutex_);
      // `after` is the number of the last message the page has. Messages count from 1 and the
      // vector from 0, so after=2 starts at outbox_[2], the message numbered 3. With nothing new
      // for five seconds the reply is an empty array.
      cv_.wait_for(lock, std::chrono::seconds(5),
                   [&] { return outbox_.size() > after || stopping_; });
      shell::Json batch = shell::Json::array();
      for (std::size_t i = after; i < outbox_.size(); ++i)
        batch.push_back(outbox_[i]);
      res.set_content(batch.dump(), "application/json");
    });
    server_.Post("/emit", [this](const httplib::Request& req, httplib::Response& res) {
      auto m = shell::Json::parse(req.body, nullptr, false);
      if (m.is_discarded()) return;
      std::string event = m.value("event", "");
      // Readiness is meant for wait_ready() alone and is not passed on to the app.
      if (event == "test-ready") {
        std::lock_guard lock(mutex_);
        ready_ = true;
        cv_.notify_all();
      } else {
        // As the main window's page would: the shell names the source.
        dynamic_cast<shell::fake::FakeBackend&>(app_.backend())
            .page_emit("orupa", event, m["payload"], std::nullopt, shell::kLocalOrigin);
      }
      res.set_content("ok", "text/plain");
    });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      auto m = shell::Json::parse(req.body, nullptr, false);
      if (!m.is_discarded()) {
        std::lock_guard lock(mutex_);
        reports_[m["id"].get<int>()] = m["stats"];
        cv_.notify_all();
      }
      res.set_content("ok", "text/plain");
    });
    // Binding comes before the thread starts, so the port is settled once the constructor returns
    // and url() can be called at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Bridge() {
    // Unlistening first stops new events from reaching push(). The flag then releases held polls,
    // which could otherwise delay the join by up to five seconds.
    app_.unlisten(listener_);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url(const shell::Json& config) const {
    return "http://127.0.0.1:" + std::to_string(port_) +
           "/?config=" + webrtc::percent_encode(config.dump());
  }
  bool wait_ready(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ready_; });
  }
  // The page's view: inbound audio, tracks, transceivers, selected pair, answers, errors.
  shell::Json stats(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    return ask_stats(false, timeout);
  }
  // The same with the frames each receiver read ("frames", with a page told "frameTimes").
  shell::Json stats_with_frames(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    return ask_stats(true, timeout);
  }

private:
  shell::Json ask_stats(bool frames, std::chrono::seconds timeout) {
    int id;
    {
      // The lock ends with this block because push() takes the same mutex, which is not recursive.
      std::lock_guard lock(mutex_);
      id = ++next_id_;
    }
    push("test-stats", shell::Json{{"id", id}, {"frames", frames}});
    std::unique_lock lock(mutex_);
    // Null means that no report came in time. A late one is stored under its own id, so it cannot
    // pass for the answer to a later request.
    if (!cv_.wait_for(lock, timeout, [&] { return reports_.count(id) > 0; })) return nullptr;
    return reports_[id];
  }
  void push(const std::string& event, const shell::Json& payload) {
    {
      std::lock_guard lock(mutex_);
      outbox_.push_back(
          shell::Json{{"i", outbox_.size() + 1}, {"event", event}, {"payload", payload}});
    }
    cv_.notify_all();
  }
  shell::App& app_;
  std::string page_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  shell::ListenerId listener_ = 0;
  // Guards the outbox, the reports, the id counter and both flags.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<shell::Json> outbox_;
  std::map<int, shell::Json> reports_;
  int next_id_ = 0;
  bool ready_ = false, stopping_ = false;
};

// A child process with its standard input on a pipe (closed to ask it to finish).
class Child {
public:
  Child(std::vector<std::string> argv, const std::string& log_path) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    // If the child kept a copy of the write end, closing ours would never give it end of input.
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open above, so that errors land in the log too.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    // The pointers lead into this constructor's own copy of the strings, which outlives the spawn
    // call.
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    stdin_ = fds[1];
  }
  ~Child() { stop(); }
  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    close(stdin_);
    // Polls every 50 ms: closed input gets about 2 s to work, SIGTERM follows at i == 40, and
    // after about 5 s SIGKILL. Each way out reaps the child and resets pid_, so a second call, as
    // from the destructor, does nothing.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      if (i == 40) kill(pid_, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace webrtc_test
