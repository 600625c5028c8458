#pragma once
// A small harness for the start-up code: the fake backend, a run time on a manual clock, log
// capture, and fakes of the platform providers and of the parts that record what they were asked.
#include "app/assembly.hpp"
#include "core/log.hpp"
#include "shell/fake/fake_backend.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;
using shell::Json;

struct LogLine {
  logging::Level level;
  std::string target;
  std::string message;
};

// Records every log record while alive.
class LogCapture {
public:
  LogCapture() {
    logging::set_capture([this](const logging::Record& r, const std::string&) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() { logging::set_capture(nullptr); }

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& l : lines())
      out.push_back(l.message);
    return out;
  }
  bool contains(const std::string& message) const {
    for (auto& l : lines())
      if (l.message == message) return true;
    return false;
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (auto& l : lines())
      n += l.message == message;
    return n;
  }
  // Waits (bounded, for asynchronous work) until `message` has been logged.
  bool wait_for(const std::string& message, std::chrono::milliseconds bound = 10s) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] {
      for (auto& l : lines_)
        if (l.message == message) return true;
      return false;
    });
  }
  // Index of the first line with that message, or -1.
  int index_of(const std::string& message) const {
    auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].message == message) return static_cast<int>(i);
    return -1;
  }

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
};

class FakeMicrophone final : public platform::MicrophoneAccess {
public:
  explicit FakeMicrophone(core::Result<std::uint8_t> status) : status_(std::move(status)) {}
  core::Result<std::uint8_t> capability_status() override { return status_; }
  core::Result<std::uint8_t> request_access() override { return status_; }

private:
  core::Result<std::uint8_t> status_;
};

struct VolumeWrite {
  std::optional<bool> mute;
  float level;
  bool operator==(const VolumeWrite&) const = default;
};

class FakeMasterControl final : public platform::MasterControl {
public:
  core::Result<platform::MasterState> read() override {
    std::lock_guard lock(mutex_);
    if (!available) return core::err(platform::kNoMasterSession);
    return state;
  }
  core::Status write(std::optional<bool> mute, float level) override {
    std::lock_guard lock(mutex_);
    if (!available) return core::err(platform::kNoMasterSession);
    writes.push_back({mute, level});
    if (mute) state.muted = *mute;
    state.level = level;
    return {};
  }
  std::mutex mutex_;
  bool available = true;
  platform::MasterState state{0.5f, false};
  std::vector<VolumeWrite> writes;
};

// Fake parts (conversation, recorder, analytics) whose calls are recorded in order.
struct PartsRecorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> events; // track_event names
  // What the parts answer; a test may change them before the parts are used.
  std::function<core::Status()> setup_volume_meter = [] { return core::Status{}; };
  std::function<core::Result<Json>(const std::string&)> start_recording;
  std::atomic<bool> live{false};

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> snapshot_calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<std::string> snapshot_events() {
    std::lock_guard lock(mutex);
    return events;
  }

  class Conversation final : public app::Conversation {
  public:
    explicit Conversation(PartsRecorder& r) : r_(r) {}
    core::Status setup() override {
      r_.record("setup_webrtc_state");
      ready_ = true;
      return {};
    }
    bool ready() const override { return ready_; }
    bool live() const override { return r_.live; }
    core::Result<Json> close() override {
      r_.record("close_webrtc_connection");
      return Json(nullptr);
    }
    void shutdown() override { r_.record("shutdown conversation"); }
    std::atomic<bool> ready_{false};

  private:
    PartsRecorder& r_;
  };

  class Recorder final : public app::Recorder {
  public:
    explicit Recorder(PartsRecorder& r) : r_(r) {}
    core::Status setup() override {
      r_.record("setup_volume_meter");
      return r_.setup_volume_meter();
    }
    core::Result<Json> start(const std::string& device) override {
      r_.record("start_recording " + device);
      if (r_.start_recording) return r_.start_recording(device);
      return Json(nullptr);
    }
    bool stop(const std::string& device) override {
      r_.record("stop_recording " + device);
      return false;
    }
    void stop_all() override { r_.record("stop_all_recording"); }
    core::Result<Json> input_device_names() override {
      r_.record("get_input_device_names");
      return Json::array({{{"id", "internal"},
                           {"label", "Internal"},
                           {"name", "internal"},
                           {"default", false},
                           {"isInternal", true},
                           {"isBluetooth", false}}});
    }
    void shutdown() override { r_.record("shutdown recorder"); }

  private:
    PartsRecorder& r_;
  };

  class Analytics final : public analytics::Tracker {
  public:
    explicit Analytics(PartsRecorder& r) : r_(r) {}
    void track_event(const std::string& name, const Json&) override {
      std::lock_guard lock(r_.mutex);
      r_.events.push_back(name);
    }

  private:
    PartsRecorder& r_;
  };

  // The parts, as the assembly's factory builds them; the conversation's set-up has run when
  // `ready` is set (as if the chain had already registered the connection).
  app::PartsFactory parts(bool ready = false) {
    return [this, ready](shell::App&) {
      auto conversation = std::make_shared<Conversation>(*this);
      conversation->ready_ = ready;
      return app::Parts{.conversation = conversation,
                        .recorder = std::make_shared<Recorder>(*this),
                        .analytics = std::make_shared<Analytics>(*this)};
    };
  }
};

// Options that keep a test on this machine: every web base is a loopback port that refuses.
inline app::Options local_options() {
  app::Options o;
  o.install_log = false;
  o.data_dir = std::filesystem::temp_directory_path() / "oru-app-test-data";
  for (auto& base : o.endpoints.web_bases)
    base = "http://127.0.0.1:9";
  o.endpoints.update_function = "http://127.0.0.1:9/updatesForVelmo";
  o.online_check_timeout = 2s;
  // Nothing written to the user's desktop settings, and no fixed port shared with other tests.
  o.sign_in.register_scheme = false;
  o.sign_in.server.port = 0;
  o.sign_in.server.addresses = {"127.0.0.1"};
  return o;
}

// An assembled application on the fake backend, its loop running, with a manual clock.
class Harness {
public:
  // No parts: the build without a connection and audio side (their commands are absent).
  explicit Harness(app::Options options = local_options(), app::PartsFactory parts = {}) {
    clock = std::make_shared<runtime::ManualClock>();
    runtime = std::make_shared<runtime::Runtime>(0, clock);
    auto b = std::make_unique<shell::fake::FakeBackend>();
    backend = b.get();
    app = std::make_unique<shell::App>(std::move(b), runtime);
    options.runtime = runtime;
    app::assemble(*app, options, parts ? parts(*app) : app::Parts{});
    backend->start();
  }
  ~Harness() {
    backend->stop();
    runtime->shutdown();
    app.reset();
  }

  // A window showing one of the program's own pages, from which commands are invoked.
  void open_page(const std::string& label = "page", const std::string& url = "app://local/") {
    shell::WindowConfig c;
    c.label = label;
    c.url = url;
    ASSERT_TRUE(app->create_window(c).ok());
  }

  std::pair<bool, Json> invoke(const std::string& command, std::optional<Json> payload,
                               const std::string& label = "page") {
    auto f = backend->invoke(label, command, std::move(payload));
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << command << " was not answered";
      return {false, Json("unanswered")};
    }
    return f.get();
  }

  LogCapture logs; // first, so it sees everything
  std::shared_ptr<runtime::ManualClock> clock;
  std::shared_ptr<runtime::Runtime> runtime;
  shell::fake::FakeBackend* backend = nullptr;
  std::unique_ptr<shell::App> app;
};

// Polls `done` until it holds, for at most `bound` (for work that reports nothing else).
template <class Pred> bool eventually(Pred done, std::chrono::milliseconds bound = 10s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Polls `done` while a thread of its own moves the clock on by `step` each millisecond: a `done`
// that takes a lock held by a task asleep on the clock would otherwise wait for ever.
template <class Pred>
bool eventually_advancing(runtime::ManualClock& clock, runtime::Duration step, Pred done) {
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop.load()) {
      clock.advance(step);
      std::this_thread::sleep_for(1ms);
    }
  });
  bool held = eventually(done);
  stop = true;
  pump.join();
  return held;
}

// Moves the clock by `d` and waits until every timer due by then has been handed to the pool
// (a marker timer due last has fired). Shut the run time down to wait for those tasks' ends.
inline void fire_timers(Harness& h, runtime::Duration d) {
  auto fired = std::make_shared<std::promise<void>>();
  auto f = fired->get_future();
  h.runtime->after(d, [fired] { fired->set_value(); });
  h.clock->advance(d);
  if (f.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "timers did not fire";
}

} // namespace test_support
