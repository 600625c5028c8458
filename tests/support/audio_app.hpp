#pragma once
// An application with the audio side on a fake device layer and a fake conversation: what the
// assembly makes, plus a record of the events it emits.
#include "audio/api.hpp"
#include "audio/fake/fake_host.hpp"
#include "audio/host.hpp"
#include "audio/meter.hpp"
#include "audio/recorder.hpp"
#include "audio/stream_table.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/fake_webrtc.hpp"
#include "support/log_capture.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

namespace audio::testing {

using namespace std::chrono_literals;

// Holds every worker of a run time, so that a test can let tasks through one worker at a time:
// with one worker released, queued tasks run one after the other in the order queued. Release
// everything (or destroy the gate) before the run time shuts down.
class WorkerGate {
public:
  explicit WorkerGate(runtime::Runtime& rt) : rt_(rt) {
    for (std::size_t i = 0; i < rt_.threads(); ++i) {
      rt_.spawn([this] {
        std::unique_lock lock(mutex_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return all_ || tickets_ > 0; });
        if (!all_) --tickets_;
        --held_;
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return held_ == rt_.threads(); });
  }
  ~WorkerGate() {
    release_all();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return held_ == 0; });
  }
  void release_one() {
    std::lock_guard lock(mutex_);
    ++tickets_;
    cv_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    all_ = true;
    cv_.notify_all();
  }
  // Waits until what was queued before this call has run (with one worker released).
  bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    rt_.spawn([done] { done->set_value(); });
    return f.wait_for(timeout) == std::future_status::ready;
  }

private:
  runtime::Runtime& rt_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t held_ = 0;
  std::size_t tickets_ = 0;
  bool all_ = false;
};

class AppFixture : public test_support::FakeApp {
  // The fixture's conversation: `pc` unless connection_error is set. It reports the state after
  // a successful start, as the conversation does.
  struct Tracks final : webrtc::TrackPort {
    explicit Tracks(AppFixture& f) : f_(f) {}
    core::Status add_track(const std::string& device_name, const TrackUse& use) override {
      ++arrived;
      std::lock_guard lock(mutex);
      if (f_.connection_error) return core::err(*f_.connection_error);
      if (!connection || connection->is_closed()) connection = f_.pc;
      ++f_.connections_asked;
      auto sender = connection->add_opus_track(device_name);
      if (!sender) return core::err("failed to create track: " + sender.error());
      ORU_TRY(use(connection, sender.value()));
      (void)f_.app->emit(
          "webrtc-connection-state-change",
          std::string(webrtc::connection_state_text(connection->connection_state())));
      return {};
    }
    AppFixture& f_;
    std::mutex mutex;
    std::atomic<int> arrived{0}; // starts that have come to the slot, held up by it or not
    std::shared_ptr<webrtc::PeerConnection> connection;
  };
  struct Events final : analytics::Tracker {
    explicit Events(AppFixture& f) : f_(f) {}
    void track_event(const std::string& name, const shell::Json& properties) override {
      std::lock_guard lock(f_.mutex_);
      f_.analytics.emplace_back(name, properties);
    }
    AppFixture& f_;
  };

public:
  explicit AppFixture(std::shared_ptr<Host> host_override = nullptr,
                      std::shared_ptr<runtime::Clock> clock = nullptr)
      : FakeApp(std::move(clock)), host(std::make_shared<fake::FakeHost>()),
        pc(std::make_shared<FakePeerConnection>()), tracks(std::make_shared<Tracks>(*this)) {
    // What the assembly hands the audio side, with the test's device layer and conversation.
    recorder = std::make_shared<Recorder>(
        audio::with_shell(*app, Ports{
                                    .host = host_override ? host_override : host,
                                    .tracks = tracks,
                                    .analytics = std::make_shared<Events>(*this),
                                }));
    EXPECT_TRUE(recorder->setup().ok());
    for (const char* name : {"audio-all-stopped", "webrtc-metadata",
                             "webrtc-connection-state-change", "volume", "screen-capture-error"}) {
      app->listen(name, [this](const shell::Event& e) {
        {
          std::lock_guard lock(mutex_);
          events_.push_back(e);
        }
        cv_.notify_all();
      });
    }
  }

  // The run time stops here, while what its tasks report to is still alive.
  ~AppFixture() override {
    recorder->shutdown();
    runtime->shutdown();
  }

  std::vector<shell::Event> events(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<shell::Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> event_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name != "volume") out.push_back(e.name);
    }
    return out;
  }
  bool wait_events(const std::string& name, std::size_t n,
                   std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t c = 0;
      for (const auto& e : events_)
        c += e.name == name;
      return c >= n;
    });
  }
  StreamTable& table() { return recorder->table(); }
  // Polls `pred` until it holds (for state that has no notification of its own).
  static bool wait_until(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout = 10s) {
    return test_support::eventually(pred, timeout);
  }
  std::vector<std::string> table_names() {
    std::lock_guard lock(table().mutex);
    std::vector<std::string> out;
    for (const auto& [n, e] : table().entries)
      out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits until only the level meter's thread is left: every capture and watcher has ended,
  // and every stop-all run they started has finished.
  bool wait_captures_over(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!table().threads->wait_until_only(1, 50ms)) continue;
      // Every watcher has spawned its stop-all run by now: let the run time finish them. A run
      // that stopped a capture shows in the thread count; once it is back to one, the runs of
      // the watchers that ended meanwhile are flushed too (they find nothing left to stop).
      flush_runtime();
      if (table().threads->running() > 1) continue;
      flush_runtime();
      if (table().threads->running() <= 1) return true;
    }
    return false;
  }
  // Returns once every task queued on the run time before the call has finished: a task holds
  // each worker at once, which each worker takes only after its previous task.
  void flush_runtime() { WorkerGate all(app->runtime()); }

  std::shared_ptr<fake::FakeHost> host;
  std::shared_ptr<FakePeerConnection> pc;
  std::shared_ptr<Tracks> tracks;
  std::shared_ptr<Recorder> recorder;
  std::optional<std::string> connection_error;
  std::atomic<int> connections_asked{0};
  std::vector<std::pair<std::string, shell::Json>> analytics;

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<shell::Event> events_;
};

using test_support::LogCapture;

} // namespace audio::testing
