// The audio side on a real (private) PulseAudio server, as scripts/test-services starts it:
// sinks "spk" (Test_Speaker, 44.1 kHz) and "micfeed" (Mic_Feed, mono), and the source "vmic"
// (Virtual_Mic) remapped from micfeed's monitor; defaults spk and vmic.
#include "audio/config.hpp"
#include "pulse/host.hpp"
#include "support/audio_app.hpp"
#include "support/opus_packets.hpp"
#include "support/signal.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace audio {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using testing::AppFixture;

bool have_server() {
  return std::getenv("PULSE_SERVER") != nullptr;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p))
    out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

std::filesystem::path work_dir() {
  static test_support::TempDir folder("oru-pa-test");
  return folder.path();
}

// Speech made with espeak-ng, resampled by sox to 48 kHz mono: a wav for paplay and the raw
// samples for the comparison.
struct Speech {
  std::filesystem::path wav;
  std::vector<float> samples; // 48 kHz mono
};

std::optional<Speech> make_speech() {
  auto d = work_dir();
  auto raw_voice = d / "voice.wav", wav = d / "speech.wav", raw = d / "speech.raw";
  std::string cmd = "espeak-ng -w " + raw_voice.string() +
                    " 'The quick brown fox jumps over the lazy dog, twice.' >/dev/null 2>&1 && "
                    "sox " +
                    raw_voice.string() + " -r 48000 -c 1 " + wav.string() +
                    " >/dev/null 2>&1 && "
                    "sox " +
                    raw_voice.string() + " -r 48000 -c 1 -b 16 -e signed-integer -t raw " +
                    raw.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  Speech s{wav, {}};
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                       (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    s.samples.push_back(v / 32768.0f);
  }
  return s;
}

std::size_t onset(const std::vector<float>& x, float threshold = 0.02f) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i]) > threshold) return i;
  }
  return x.size();
}

std::vector<float> decimate4(const std::vector<float>& x) {
  std::vector<float> out(x.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = (x[4 * i] + x[4 * i + 1] + x[4 * i + 2] + x[4 * i + 3]) / 4;
  return out;
}

struct Window {
  double correlation;
  std::ptrdiff_t lag; // in 12 kHz samples
};

// How well what arrived matches what the device delivered, per half second from the onset, each
// window at its own best lag (searched at 12 kHz: within 2 s for the first window, then within
// 0.1 s of the previous lag).
std::vector<Window> match_windows(const std::vector<float>& ref48,
                                  const std::vector<float>& got48) {
  auto ref = decimate4(ref48), got = decimate4(got48);
  const std::size_t n = 6000, first_span = 24000, span = 1200;
  std::size_t pos = onset(ref);
  std::vector<Window> out;
  std::size_t lag = 0;
  bool first = true;
  for (; pos + n <= ref.size(); pos += n) {
    std::vector<float> a(ref.begin() + pos, ref.begin() + pos + n);
    const std::size_t lo = first ? 0 : (pos + lag > span ? pos + lag - span : 0);
    const std::size_t len = first ? pos + first_span : 2 * span;
    if (lo + len + n > got.size()) break; // past the end of what arrived
    std::vector<float> b(got.begin() + lo, got.begin() + lo + len + n);
    std::size_t best = 0;
    const double c = testing::best_correlation(a, b, len, &best);
    if (testing::rms(a) < 0.03) continue; // the quiet tail says nothing about a match
    lag = lo + best - pos;
    out.push_back({c, static_cast<std::ptrdiff_t>(lag)});
    first = false;
  }
  return out;
}

// The reference is the device itself, recorded beside the capture by the sound server's own
// client: the player that feeds a virtual device may underrun under load and insert silence
// (measured: shifts of 300 to 3000 samples now and then), which both recordings then share.
//
// A sample lost or inserted between the device and the packets moves every later window's lag
// (a millisecond moves it by 12), so the lag must hold still. The correlation bars are looser:
// Opus codes quiet and hissing stretches loosely, and its frames fall differently on the speech
// in every run; such a window was measured as low as 0.84 in runs whose lag never moved.
void expect_same_audio(const std::vector<float>& device, const std::vector<float>& got) {
  auto windows = match_windows(device, got);
  ASSERT_GE(windows.size(), 4u);
  std::string all;
  std::vector<double> correlations;
  for (const auto& w : windows) {
    all += fmt::format(" {:.3f}@{}", w.correlation, w.lag);
    correlations.push_back(w.correlation);
  }
  std::sort(correlations.begin(), correlations.end());
  EXPECT_GE(correlations.front(), 0.8) << "windows (correlation@lag):" << all;
  EXPECT_GE(correlations[correlations.size() / 2], 0.93) << "windows (correlation@lag):" << all;
  for (const auto& w : windows)
    EXPECT_LE(std::abs(w.lag - windows.front().lag), 2) << "windows (correlation@lag):" << all;
}

// How many packets the track must hold to cover the whole speech, once its player has ended: a
// player that underruns on a busy machine plays for longer than the speech lasts, so the capture
// runs on for half a second past the player's end as well.
template <class Track>
std::size_t speech_end(Track& track, std::size_t before, std::size_t speech_samples) {
  return std::max(before + speech_samples / 480 + 30, track.packets().size() + 50);
}

// parec on a source, 48 kHz mono float, from construction to stop().
class Recorder {
public:
  explicit Recorder(const std::string& source) : file_(work_dir() / ("rec-" + source + ".raw")) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::execlp("parec", "parec", "-d", source.c_str(), "--format=float32le", "--rate=48000",
               "--channels=1", "--latency-msec=10", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Recorder() { stop(); }
  std::vector<float> stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }

private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

class PulseTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!have_server()) GTEST_SKIP() << "PULSE_SERVER is not set (run under scripts/test-services)";
    f = std::make_unique<AppFixture>(std::make_shared<pulse::PulseHost>());
  }
  void TearDown() override { f.reset(); }
  bool start(const std::string& name) {
    auto s = f->recorder->start(name);
    if (!s.ok()) ADD_FAILURE() << name << ": " << s.error();
    return s.ok();
  }
  std::unique_ptr<AppFixture> f;
};

TEST_F(PulseTest, DeviceListHasTheSourcesButNoMonitorsOrSinks) {
  auto list = f->recorder->input_device_names();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u) << list->dump();
  EXPECT_EQ((*list)[0], (Json{{"id", "Virtual_Mic"},
                              {"label", "Virtual_Mic"},
                              {"name", "Virtual_Mic"},
                              {"default", true},
                              {"isInternal", false},
                              {"isBluetooth", false}}));
  EXPECT_EQ((*list)[1]["name"], "internal");
}

// A burst of device-list calls from many threads is served by one list from one connection, not
// a connection each (the sound server refuses clients past its limit). Without reuse, calls that
// do not overlap take a list each (two per call: the default input and the devices).
TEST_F(PulseTest, ABurstOfDeviceListsTakesOneList) {
  auto reused = std::make_shared<pulse::PulseHost>(pulse::HostOptions{std::nullopt, 3000ms, 24h});
  {
    AppFixture g(reused);
    auto first = g.recorder->input_device_names();
    ASSERT_TRUE(first.ok()) << first.error();
    std::atomic<int> same{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 250; ++i) {
          auto list = g.recorder->input_device_names();
          if (list.ok() && *list == *first) ++same;
        }
      });
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(same.load(), 2000);
    EXPECT_EQ(reused->lists_taken(), 1u);
  }
  auto fresh = std::make_shared<pulse::PulseHost>(pulse::HostOptions{std::nullopt, 3000ms, 0ms});
  AppFixture g(fresh);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(g.recorder->input_device_names().ok());
  EXPECT_EQ(fresh->lists_taken(), 10u);
}

// Speech played into the virtual microphone comes out of the encoder as the same speech.
TEST_F(PulseTest, CapturedSpeechMatchesItsSource) {
  auto speech = make_speech();
  if (!speech) GTEST_SKIP() << "espeak-ng or sox missing";
  testing::LogCapture logs;
  ASSERT_TRUE(start("Virtual_Mic"));
  ASSERT_TRUE(f->wait_events("volume", 1, 20s)); // the source delivers: play now
  auto track = f->pc->track_for("Virtual_Mic");
  const std::size_t before = track->packets().size();
  Recorder device_heard("vmic");
  ASSERT_EQ(std::system(("paplay -d micfeed --latency-msec=10 " + speech->wav.string()).c_str()),
            0);
  ASSERT_TRUE(track->wait_packets(speech_end(*track, before, speech->samples.size()), 20s));
  EXPECT_TRUE(f->recorder->stop("Virtual_Mic"));
  ASSERT_TRUE(f->wait_captures_over());
  auto decoded = testing::channel_of(testing::decode(track->packets(), 48000), 2, 0);
  expect_same_audio(device_heard.stop(), decoded);
  EXPECT_EQ(logs.count_containing("fell behind"), 0u); // nothing lost inside the pipeline
  for (const auto& v : f->events("volume")) {
    ASSERT_TRUE(v.payload.is_number());
    EXPECT_GE(v.payload.get<double>(), 0.0);
    EXPECT_LE(v.payload.get<double>(), 128.0);
  }
}

TEST_F(PulseTest, StartStopRestartAndStopAll) {
  ASSERT_TRUE(start("Virtual_Mic"));
  ASSERT_TRUE(start("Virtual_Mic")); // a restart: the old capture's end spares the new one
  ASSERT_TRUE(f->wait_events("audio-all-stopped", 1, 20s));
  ASSERT_TRUE(f->table().threads->wait_until_only(5, 20s));
  EXPECT_EQ(f->table_names(), std::vector<std::string>{"Virtual_Mic"});
  EXPECT_TRUE(f->pc->tracks()[0]->removed());
  auto second = f->pc->track_for("Virtual_Mic");
  EXPECT_TRUE(second->wait_packets(20, 20s));
  EXPECT_TRUE(f->recorder->stop("Virtual_Mic"));
  EXPECT_FALSE(f->recorder->stop("Virtual_Mic"));
  ASSERT_TRUE(f->wait_captures_over(20s));
  ASSERT_TRUE(start("Virtual_Mic"));
  f->recorder->stop_all();
  EXPECT_TRUE(f->table_names().empty());
  ASSERT_TRUE(f->wait_captures_over(20s));
}

// The program's recording streams on the server ("orupa capture" streams).
std::size_t capture_streams() {
  return static_cast<std::size_t>(
      std::stoul(run("pactl list source-outputs | grep -c 'media.name = \"orupa capture\"'")));
}

// Two starts of the microphone sent together (a double invoke), a few times over: one capture
// records, and a stop, or a stop-all, closes it: the server then has no recording stream of the
// program, and no track of the connection is left sending.
TEST_F(PulseTest, TwoStartsAtOnceLeaveOneCaptureThatAStopCloses) {
  auto& slot = *f->tracks; // the conversation's lock
  ASSERT_EQ(capture_streams(), 0u);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const int arrived = slot.arrived;
    std::optional<core::Result<Json>> a, b;
    {
      // Both starts wait for the connection slot once they have done their stop.
      std::unique_lock hold(slot.mutex);
      std::thread ta([&] { a.emplace(f->recorder->start("Virtual_Mic")); });
      std::thread tb([&] { b.emplace(f->recorder->start("Virtual_Mic")); });
      EXPECT_TRUE(AppFixture::wait_until([&] { return slot.arrived >= arrived + 2; }, 20s));
      hold.unlock();
      ta.join();
      tb.join();
    }
    ASSERT_TRUE(a->ok()) << a->error();
    ASSERT_TRUE(b->ok()) << b->error();
    EXPECT_TRUE(f->table().threads->wait_until_only(5, 20s));
    EXPECT_EQ(f->table_names(), std::vector<std::string>{"Virtual_Mic"});
    EXPECT_TRUE(AppFixture::wait_until([] { return capture_streams() == 1; }, 20s))
        << capture_streams();
    EXPECT_EQ(f->pc->live_tracks(), 1u);
    if (round % 2 == 0) {
      EXPECT_TRUE(f->recorder->stop("Virtual_Mic"));
    } else {
      f->recorder->stop_all();
    }
    ASSERT_TRUE(f->wait_captures_over(20s));
    EXPECT_TRUE(f->table_names().empty());
    EXPECT_EQ(f->pc->live_tracks(), 0u);
    EXPECT_TRUE(AppFixture::wait_until([] { return capture_streams() == 0; }, 20s))
        << capture_streams();
  }
}

// "internal" captures every sink through its monitor, the 44.1 kHz one through the resampler.
TEST_F(PulseTest, InternalCapturesEveryOutputDevice) {
  auto speech = make_speech();
  if (!speech) GTEST_SKIP() << "espeak-ng or sox missing";
  auto s = f->recorder->start("internal");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(AppFixture::wait_until([&] { return f->table_names().size() == 2; }, 20s));
  EXPECT_EQ(f->table_names(), (std::vector<std::string>{"Mic_Feed", "Test_Speaker"}));
  auto track = f->pc->track_for("Test_Speaker");
  ASSERT_TRUE(track->wait_packets(5, 20s));
  const std::size_t before = track->packets().size();
  Recorder device_heard("spk.monitor");
  ASSERT_EQ(std::system(("paplay -d spk --latency-msec=10 " + speech->wav.string()).c_str()), 0);
  ASSERT_TRUE(track->wait_packets(speech_end(*track, before, speech->samples.size()), 20s));
  f->recorder->stop_all();
  ASSERT_TRUE(f->wait_captures_over(20s));
  EXPECT_TRUE(f->table_names().empty());
  for (const auto& m : f->events("webrtc-metadata"))
    EXPECT_EQ(m.payload["isInternal"], Json(true));
  auto decoded = testing::channel_of(testing::decode(track->packets(), 48000), 2, 0);
  expect_same_audio(device_heard.stop(), decoded);
}

// Unloading the captured device's module ends the capture (the stream fails, nothing moves it
// elsewhere), and with it every capture.
TEST_F(PulseTest, DeviceRemovedMidCaptureEndsEveryCapture) {
  std::string module = run("pactl load-module module-null-sink sink_name=gone "
                           "sink_properties=device.description=Gone_Sink");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(start("Virtual_Mic"));
  ASSERT_TRUE(start("Gone_Sink"));
  ASSERT_TRUE(f->pc->track_for("Gone_Sink")->wait_packets(5, 20s));
  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  ASSERT_TRUE(f->wait_events("audio-all-stopped", 2, 20s));
  ASSERT_TRUE(f->wait_captures_over(20s));
  EXPECT_TRUE(f->table_names().empty());
}

// A playing received track is heard on the default sink's monitor at its own pitch.
TEST_F(PulseTest, ReceivedTrackPlaysOnTheDefaultSink) {
  pulse::PulseHost monitor_host;
  auto speaker = find_device_by_name(monitor_host, "Test_Speaker");
  ASSERT_TRUE(speaker.ok()) << speaker.error();
  std::mutex m;
  std::vector<float> heard;
  auto monitor = (*speaker)->build_input_stream(
      StreamConfig{1, 44100, 441},
      [&](std::span<const float> s) {
        std::lock_guard lock(m);
        heard.insert(heard.end(), s.begin(), s.end());
      },
      [](const std::string&) {});
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  ASSERT_TRUE((*monitor)->play().ok());

  auto track = std::make_shared<testing::FakeRemoteTrack>("audio/opus", 48000, 2);
  ASSERT_TRUE(f->recorder->play_remote_track(track).ok());
  for (auto& p : test_support::encode_opus(testing::tone(660.0, 48000, 2, 2.0), 48000, 2))
    track->push(std::move(p));
  // Wait until the monitor has heard a second of the tone.
  ASSERT_TRUE(AppFixture::wait_until(
      [&] {
        std::lock_guard lock(m);
        std::size_t loud = 0;
        for (float v : heard)
          loud += std::abs(v) > 0.05f;
        return loud > 20000;
      },
      20s));
  track->end();
  monitor->reset();
  std::vector<float> tail;
  {
    std::lock_guard lock(m);
    auto start = onset(heard, 0.05f);
    tail.assign(heard.begin() + start, heard.begin() + std::min(heard.size(), start + 22050));
  }
  EXPECT_NEAR(testing::dominant_frequency(tail, 44100), 660.0, 10.0);
}

// A private server killed mid-capture ends the capture; afterwards the device list says why.
TEST(PulseServerKilled, CaptureEndsAndTheListReportsTheServer) {
  if (!have_server()) GTEST_SKIP() << "PULSE_SERVER is not set (run under scripts/test-services)";
  auto dir = work_dir() / "own";
  std::filesystem::create_directories(dir / "pulse");
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const auto socket = (dir / "native").string();
  {
    std::ofstream pa(dir / "test.pa");
    pa << ".fail\nload-module module-native-protocol-unix auth-anonymous=1 socket=" << socket
       << "\nload-module module-null-sink sink_name=own rate=48000 "
          "sink_properties=device.description=Own_Sink\n";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (dir / "pulse").c_str(), 1);
    ::setenv("PULSE_STATE_PATH", (dir / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // Not on the session bus, where the shared test server holds the sound server's name.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execlp("pulseaudio", "pulseaudio", "-n", "-F", (dir / "test.pa").c_str(), "--daemonize=no",
             "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit", "--log-target=stderr",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // No list is reused: the one asked for after the kill must come from the server.
  auto host = std::make_shared<pulse::PulseHost>(pulse::HostOptions{"unix:" + socket, 3000ms, 0ms});
  ASSERT_TRUE(AppFixture::wait_until([&] { return host->devices().ok(); }, 20s));
  {
    AppFixture f(host);
    ASSERT_TRUE(f.recorder->start("Own_Sink").ok());
    ASSERT_TRUE(f.pc->track_for("Own_Sink")->wait_packets(5, 20s));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    ASSERT_TRUE(f.wait_events("audio-all-stopped", 1, 20s));
    ASSERT_TRUE(f.wait_captures_over(20s));
    EXPECT_TRUE(f.table_names().empty());
    auto list = f.recorder->input_device_names();
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().rfind("can't get devices: ", 0), 0u) << list.error();
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace audio
