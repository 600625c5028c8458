#pragma once
// The assembled program over the fake backend, for the start-up code and the program's commands:
// a run time on a manual clock, log capture, and fakes of the platform providers and of the parts
// that record what they were asked.
#include "app/assembly.hpp"
#include "app/program.hpp"
#include "platform/microphone.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;
using shell::Json;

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

class FakeMasterVolume final : public platform::MasterVolume {
public:
  core::Result<platform::MasterVolumeState> read() override {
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
  platform::MasterVolumeState state{0.5f, false};
  std::vector<VolumeWrite> writes;
};

// The parts of a build without the connection, the audio side and the UI state: analytics only
// logged, and the test's microphone (access granted) and master volume.
app::Parts bare_parts(
    std::shared_ptr<platform::MicrophoneAccess> microphone =
        std::make_shared<FakeMicrophone>(platform::kStatusAllowed),
    std::shared_ptr<platform::MasterVolume> master_volume = std::make_shared<FakeMasterVolume>());

// Fake parts (conversation, recorder, analytics) whose calls are recorded in order, with the
// test's microphone and master volume.
struct PartsRecorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> events; // track_event names
  // What the parts answer; a test may change them before the parts are used.
  std::function<core::Status()> setup_volume_meter = [] { return core::Status{}; };
  std::function<core::Result<Json>(const std::string&)> start_recording;
  std::atomic<bool> live{false};
  std::shared_ptr<platform::MicrophoneAccess> microphone =
      std::make_shared<FakeMicrophone>(platform::kStatusAllowed);
  std::shared_ptr<platform::MasterVolume> master_volume = std::make_shared<FakeMasterVolume>();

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
    return [this, ready](shell::App&, const app::Options&) {
      auto conversation = std::make_shared<Conversation>(*this);
      conversation->ready_ = ready;
      return app::Parts{.conversation = conversation,
                        .recorder = std::make_shared<Recorder>(*this),
                        .analytics = std::make_shared<Analytics>(*this),
                        .microphone = microphone,
                        .master_volume = master_volume};
    };
  }
};

// Options that keep a test on this machine: every web base is a loopback port that refuses.
// Their data folder is kHarnessDataDir, which each Harness replaces by a fresh folder of its own
// (one that cannot be made, should another user forget to set one): no two tests share a store.
app::Options local_options();
inline const std::filesystem::path kHarnessDataDir = "/dev/null/harness-data";

namespace detail {
// Constructed before the app, so that the capture sees everything and the run time has its clock.
struct HarnessBase {
  LogCapture logs;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  TempDir data{"oru-harness"};
};
} // namespace detail

// An assembled application on the fake backend, its loop running, with a manual clock.
class Harness : public detail::HarnessBase, public FakeApp {
public:
  // No factory: bare_parts(), the build without a connection and audio side (their commands
  // are absent).
  explicit Harness(app::Options options = local_options(), app::PartsFactory parts = {});
  Harness(app::Options options, app::Parts parts);
  // This harness's own data folder (where kHarnessDataDir stood in the options).
  const std::filesystem::path& data_dir() const { return data.path(); }
  // What assemble() made (owned by the app).
  app::Program* program = nullptr;
};

// The program's run (build_and_run_app) on a thread of its own. Its end is waited for with a
// bound: a program that never ends by itself fails the test rather than hang it.
class ProgramRun {
public:
  ProgramRun(std::unique_ptr<shell::fake::FakeBackend> backend,
             std::shared_ptr<runtime::Runtime> run_time, const app::Options& o,
             app::PartsFactory parts, std::unique_ptr<shell::SingleInstance> instance = nullptr);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // The run's exit code, once it has ended by itself; past the bound it is ended (its backend
  // lives until then), the test fails, and -1 is returned.
  int end(std::chrono::seconds bound = std::chrono::seconds(20));

private:
  shell::fake::FakeBackend* fake_;
  int code_ = -1;
  std::promise<void> ended_;
  std::thread thread_;
};

// Moves the clock by `d` and waits until every timer due by then has been handed to the pool
// (a marker timer due last has fired). Shut the run time down to wait for those tasks' ends.
void fire_timers(Harness& h, runtime::Duration d);

} // namespace test_support
