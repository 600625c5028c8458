/*
 * Checks reading and setting the master volume in three settings: with no usable sound server,
 * with a control that blocks on demand, and against a real PulseAudio server. The blocking control
 * sits behind the app harness and shows that volume commands run off the event loop and in order.
 * The real-server tests change and inspect the default sink with pactl, independently of the code
 * under test, and the fixture puts volume and mute back afterwards.
 */
#include "platform/master_volume.hpp"
#include "pulse/master_volume.hpp"
#include "support/app_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <pulse/volume.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using test_support::Json;

// Returns the command's standard output, or "" when it cannot be started or prints nothing; the
// exit status is dropped. pclose waits for the command, so a pactl change has been made or refused
// by the time this returns.
std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p.get()))
    out += buf;
  return out;
}

using test_support::ScopedEnv;

TEST(MasterVolumeWithoutServer, NoServerIsAnErrorNotAnExit) {
  test_support::TempDir folder;
  const auto& dir = folder.path();
  // Nothing at this path, then a socket that accepts but never speaks.
  auto missing = dir / "missing";
  auto stalled = dir / "stalled";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, stalled.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into this queue without an accept(), so a client connects and
  // then waits for an answer that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);

  for (const auto& server : {missing, stalled}) {
    // Set before the control is made and kept until both calls are done; each pass builds its own
    // control for its own server.
    ScopedEnv env("PULSE_SERVER", "unix:" + server.string());
    auto control = pulse::make_master_volume(300ms);
    auto got = platform::get_master_volume(*control);
    ASSERT_FALSE(got.ok()) << server;
    EXPECT_EQ(got.error(), "no master session found");
    auto set = platform::set_master_volume(*control, 0.5f);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), "no master session found");
  }
  ::close(fd);
}

// A master control that holds every call until the test opens it, and notes whether the
// event-loop thread ever made one.
class HeldControl final : public platform::MasterVolume {
public:
  // Keeps a reference to the caller's pointer, because the control must exist before the harness
  // that creates the backend. The test fills the pointer in before its first command.
  explicit HeldControl(shell::fake::FakeBackend*& backend) : backend_(backend) {}
  // enter() takes and releases the mutex itself, so it must run before the lock here. The state is
  // copied only after the gate opens.
  core::Result<platform::MasterVolumeState> read() override {
    enter();
    std::lock_guard lock(mutex_);
    return state_;
  }
  // The level is replaced on every call; without a mute value the flag stays as it was.
  core::Status write(std::optional<bool> mute, float level) override {
    enter();
    std::lock_guard lock(mutex_);
    state_.level = level;
    if (mute) state_.muted = *mute;
    return {};
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return entered_; }));
  }
  // The gate never closes again, so calls that arrive later pass straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Atomic because enter() sets it without the mutex and the test reads it from its own thread.
  std::atomic<bool> called_on_event_loop{false};

private:
  // Announces the call, then blocks until open(). Both the test and the held calls wait on the one
  // condition variable, hence notify_all.
  void enter() {
    if (backend_ && backend_->on_main_thread()) called_on_event_loop = true;
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  shell::fake::FakeBackend*& backend_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
  // The first get_volume of the burst expects this 0.5; unmuted, since a muted state reads as 0.
  platform::MasterVolumeState state_{0.5f, false};
};

// While the sound server holds a volume request, the event loop answers everything else, and the
// burst behind it is answered afterwards in the order it was asked.
TEST(MasterVolumeCommands, ABurstWaitsOffTheEventLoopAndKeepsItsOrder) {
  shell::fake::FakeBackend* backend = nullptr;
  auto control = std::make_shared<HeldControl>(backend);
  test_support::Harness h(
      test_support::local_options(),
      test_support::bare_parts(std::make_shared<test_support::FakeMicrophone>(std::uint8_t{4}),
                               control));
  backend = h.backend;
  h.open_page();

  // Each command's future with the value it must yield; a successful set_volume yields null.
  std::vector<std::pair<std::future<std::pair<bool, Json>>, Json>> burst;
  burst.emplace_back(h.backend->invoke("page", "get_volume", Json::object()), Json(0.5));
  control->wait_entered(); // the first is held at the server
  for (int i = 1; i <= 200; ++i) {
    // Only odd steps set a level: step 1 writes 0.125 and step 2 expects it back. Step 199 writes
    // 7/8, which the last read still finds after the malformed command.
    const double level = (i % 8) / 8.0; // exact in binary
    if (i % 2)
      burst.emplace_back(h.backend->invoke("page", "set_volume", Json{{"volume", level}}),
                         Json(nullptr));
    else // reads what the set before it wrote
      burst.emplace_back(h.backend->invoke("page", "get_volume", Json::object()),
                         Json(((i - 1) % 8) / 8.0));
  }
  burst.emplace_back(h.backend->invoke("page", "set_volume", Json{{"volume", "x"}}), Json());
  burst.emplace_back(h.backend->invoke("page", "get_volume", Json::object()), Json(7 / 8.0));

  // Must come before open(): the answer has to arrive while the first volume request is still
  // held.
  auto version = h.invoke("get_version", Json::object());
  EXPECT_TRUE(version.first) << version.second.dump();
  control->open();
  for (std::size_t i = 0; i < burst.size(); ++i) {
    auto& [future, expected] = burst[i];
    // Checked before get(), which would otherwise block without a bound.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << i;
    auto [ok, value] = future.get();
    // A successful set also expects null, so the position tells them apart: of 203 entries the
    // malformed one has index 201.
    if (expected.is_null() && i + 2 == burst.size()) { // the malformed one waited its turn too
      EXPECT_FALSE(ok) << value.dump();
      continue;
    }
    EXPECT_TRUE(ok) << i << " " << value.dump();
    EXPECT_EQ(value, expected) << i;
  }
  EXPECT_FALSE(control->called_on_event_loop);
}

// Against the private sound server of the test services; its default sink is a null sink.
class MasterVolumePulse : public testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "PULSE_SERVER not set (run under scripts/test-services)";
    if (run("pactl info 2>/dev/null").empty()) GTEST_SKIP() << "no sound server answers";
    saved_volume_ = volume_percent();
    saved_mute_ = muted();
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped; an empty value means there is nothing to restore.
    if (saved_volume_.empty()) return;
    run("pactl set-sink-volume @DEFAULT_SINK@ " + saved_volume_ + "%");
    run(std::string("pactl set-sink-mute @DEFAULT_SINK@ ") + (saved_mute_ ? "1" : "0"));
  }

  static std::string volume_percent() {
    // "Volume: front-left: 39322 /  60% / -13.31 dB,   front-right: ..." -> "60"
    auto out = run("pactl get-sink-volume @DEFAULT_SINK@");
    auto slash = out.find('/');
    // Without a slash this search starts at npos and finds nothing, so empty output ends in ""
    // below.
    auto pct = out.find('%', slash);
    if (slash == std::string::npos || pct == std::string::npos) return "";
    auto s = out.substr(slash + 1, pct - slash - 1);
    s.erase(0, s.find_first_not_of(' '));
    return s;
  }
  // Every channel's raw value, e.g. {39322, 39322}.
  static std::vector<long> channel_values() {
    auto out = run("pactl get-sink-volume @DEFAULT_SINK@");
    std::vector<long> values;
    // The ": " after "Volume" is followed by a channel name, not a digit, and is passed over. stol
    // stops at the space after the number.
    for (std::size_t p = out.find(": "); p != std::string::npos; p = out.find(": ", p + 1)) {
      auto start = p + 2;
      if (start < out.size() && std::isdigit(static_cast<unsigned char>(out[start])))
        values.push_back(std::stol(out.substr(start)));
    }
    return values;
  }
  static bool muted() {
    return run("pactl get-sink-mute @DEFAULT_SINK@").find("yes") != std::string::npos;
  }

  std::string saved_volume_;
  bool saved_mute_ = false;
};

TEST_F(MasterVolumePulse, ReadsAndSetsTheDefaultSink) {
  auto control = pulse::make_master_volume();
  run("pactl set-sink-volume @DEFAULT_SINK@ 60%");
  run("pactl set-sink-mute @DEFAULT_SINK@ 1");
  // Muted at 60%, the sink must read as 0: mute wins over the stored level.
  auto muted_read = platform::get_master_volume(*control);
  ASSERT_TRUE(muted_read.ok()) << muted_read.error();
  EXPECT_EQ(muted_read.value(), 0.0f);

  struct Case {
    float set;
    bool mute_before;
    std::string percent;
    bool mute_after;
  } cases[] = {
      {0.3f, true, "30", false}, // a positive volume unmutes
      {0.0f, true, "0", true},   // zero keeps the mute flag
      {0.0f, false, "0", false}, // and does not mute either
      {1.0f, false, "100", false},
  };
  for (const auto& c : cases) {
    // 45% is none of the expected results, so a set that did nothing cannot pass.
    run("pactl set-sink-volume @DEFAULT_SINK@ 45%");
    run(std::string("pactl set-sink-mute @DEFAULT_SINK@ ") + (c.mute_before ? "1" : "0"));
    auto s = platform::set_master_volume(*control, c.set);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(volume_percent(), c.percent) << c.set;
    EXPECT_EQ(muted(), c.mute_after) << c.set;
    auto values = channel_values();
    ASSERT_FALSE(values.empty());
    for (long v : values)
      EXPECT_EQ(v, values.front()) << "every channel is written";
  }

  // Out of range: refused, nothing changes.
  for (float v : {1.5f, -0.5f}) {
    run("pactl set-sink-volume @DEFAULT_SINK@ 45%");
    // Muted first, so a refused 1.5 that still cleared the flag, as a positive volume does, would
    // show.
    run("pactl set-sink-mute @DEFAULT_SINK@ 1");
    auto s = platform::set_master_volume(*control, v);
    ASSERT_FALSE(s.ok()) << v;
    EXPECT_EQ(s.error(), "volume must be between 0 and 1");
    EXPECT_EQ(volume_percent(), "45") << v;
    EXPECT_TRUE(muted()) << v;
  }

  // A new level keeps the balance between the channels.
  run("pactl set-sink-mute @DEFAULT_SINK@ 0");
  run("pactl set-sink-volume @DEFAULT_SINK@ 40% 80%");
  // The louder channel gets the new level and the other keeps its ratio: 80% becomes 50%, and 40%
  // becomes 40 * 50 / 80 = 25%. The tolerance of 2 raw steps allows for rounding.
  ASSERT_TRUE(platform::set_master_volume(*control, 0.5f).ok());
  auto balanced = channel_values();
  ASSERT_EQ(balanced.size(), 2u);
  EXPECT_NEAR(balanced[0], PA_VOLUME_NORM / 4, 2);
  EXPECT_NEAR(balanced[1], PA_VOLUME_NORM / 2, 2);

  run("pactl set-sink-volume @DEFAULT_SINK@ 60%");
  auto level = platform::get_master_volume(*control);
  ASSERT_TRUE(level.ok());
  // 60% of PA_VOLUME_NORM is not a whole number, so the stored level is only close to 0.6.
  EXPECT_NEAR(level.value(), 0.6f, 0.001f);
}

TEST_F(MasterVolumePulse, CommandsThroughTheDispatcher) {
  test_support::Harness h(
      test_support::local_options(),
      test_support::bare_parts(std::make_shared<test_support::FakeMicrophone>(std::uint8_t{4}),
                               pulse::make_master_volume())); // the real PulseAudio control
  h.open_page();
  // Muted beforehand, so the command must also carry the unmuting through to the server. The
  // volume is sent as the integer 1 and reads back as 1.0.
  run("pactl set-sink-mute @DEFAULT_SINK@ 1");
  EXPECT_EQ(h.invoke("set_volume", Json{{"volume", 1}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(volume_percent(), "100");
  EXPECT_FALSE(muted());
  EXPECT_EQ(h.invoke("get_volume", Json::object()), std::make_pair(true, Json(1.0)));
}

} // namespace
