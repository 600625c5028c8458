// The main job as a user sees it: the real program (Qt window, PulseAudio, GStreamer WebRTC)
// with the development web app in its main window. The web app starts captions on the virtual
// microphone and then on the computer's own audio, receives the tracks in its own
// RTCPeerConnection and posts what it heard; the test compares that with what was played.
//
// Each test runs its own sound server (so that killing it harms no other test), the development
// web app on port 3001 and the program, all in process groups that TearDown ends.
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/signal.hpp"
#include "support/speech_match.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kMic = "Virtual_Mic";
constexpr const char* kSpeaker = "Test_Speaker";
constexpr int kDevappPort = 3001;
// How long a step may take before the test gives up on it (a hang, not a speed goal).
constexpr auto kStartLimit = 90s;
constexpr auto kStepLimit = 30s;

std::string env_or(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string tail(const fs::path& p, std::size_t lines) {
  const std::string text = read_text(p);
  std::size_t at = text.size(), seen = 0;
  while (at > 0 && seen <= lines) {
    if (text[--at] == '\n') ++seen;
  }
  return text.substr(at);
}

std::uintmax_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Speech (espeak-ng, resampled by sox) and a 440 Hz tone, as wav files for paplay, and the
// speech as float samples at any rate for the comparison. The microphone's feed is the sentence
// many times over in one file: a player that starts again after each sentence glitches as it
// starts.
struct Signals {
  fs::path speech_wav, feed_wav, tone_wav;

  bool make(const fs::path& dir, const Env& env) {
    speech_wav = dir / "speech.wav";
    feed_wav = dir / "feed.wav";
    tone_wav = dir / "tone.wav";
    const auto voice = dir / "voice.wav", log = dir / "signals.log";
    return run_to_end({"espeak-ng", "-w", voice.string(),
                       "Seven bright lanterns swing above the harbour while a quiet ferry "
                       "crosses to the island."},
                      env, log) == 0 &&
           run_to_end({"sox", "-q", voice.string(), "-r", "48000", "-c", "1", speech_wav.string(),
                       "pad", "0", "0.3"},
                      env, log) == 0 &&
           run_to_end({"sox", "-q", speech_wav.string(), feed_wav.string(), "repeat", "15"}, env,
                      log) == 0 &&
           run_to_end({"sox", "-q", "-n", "-r", "44100", "-c", "2", tone_wav.string(), "synth", "5",
                       "sine", "440", "vol", "0.4"},
                      env, log) == 0;
  }

  std::vector<float> speech_at(int rate, const fs::path& dir, const Env& env) const {
    const auto raw = dir / ("speech-" + std::to_string(rate) + ".f32");
    if (run_to_end({"sox", "-q", speech_wav.string(), "-r", std::to_string(rate), "-c", "1", "-e",
                    "floating-point", "-b", "32", "-t", "raw", raw.string()},
                   env, dir / "signals.log") != 0) {
      return {};
    }
    return read_f32(raw);
  }
};

// A PulseAudio server of the test's own with the devices of the test services: "spk" (44.1 kHz
// stereo, the default output), "micfeed" (mono) and "vmic" remapped from micfeed's monitor (the
// default input). A restart keeps the socket path.
class SoundServer {
public:
  SoundServer(const fs::path& dir, Env env) : dir_(dir), env_(std::move(env)) {
    fs::create_directories(dir_ / "pulse");
    fs::create_directories(dir_ / "pastate");
    std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
    std::ofstream(dir_ / "test.pa")
        << ".fail\n"
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket().string()
        << "\n"
        << "load-module module-null-sink sink_name=spk rate=44100 channels=2 "
           "sink_properties=device.description=Test_Speaker\n"
        << "load-module module-null-sink sink_name=micfeed rate=48000 channels=1 "
           "sink_properties=device.description=Mic_Feed\n"
        << "load-module module-remap-source source_name=vmic master=micfeed.monitor channels=1 "
           "source_properties=device.description=Virtual_Mic\n"
        << "set-default-sink spk\nset-default-source vmic\n";
    env_["PULSE_SERVER"] = "unix:" + socket().string();
    env_["PULSE_RUNTIME_PATH"] = (dir_ / "pulse").string();
    env_["PULSE_STATE_PATH"] = (dir_ / "pastate").string();
    env_["PULSE_CLIENTCONFIG"] = (dir_ / "client.conf").string();
  }

  fs::path socket() const { return dir_ / "pulse" / "native"; }
  const Env& client_env() const { return env_; }
  fs::path log() const { return dir_ / "pa.log"; }

  bool start() {
    // Off the session bus: the shared server of the test services holds the sound server's
    // bus name there.
    Env server_env = env_;
    server_env.erase("DBUS_SESSION_BUS_ADDRESS");
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"pulseaudio", "-n", "-F", (dir_ / "test.pa").string(),
                                 "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                 "--disallow-exit", "--log-target=file:" + log().string()},
        server_env, dir_ / "pa.out");
    bool up = false;
    test_support::eventually(
        [&] {
          return !server_->running() ||
                 (up = run_to_end({"pactl", "info"}, env_, dir_ / "pactl.log") == 0);
        },
        kStepLimit, 50ms);
    return up;
  }

  void kill() {
    if (server_) server_->kill_group(SIGKILL);
  }
  bool running() { return server_ && server_->running(); }

  // Recording streams of process `pid` on the server (the remap source has one of its own).
  int captures_of(pid_t pid) {
    const auto out = dir_ / "source-outputs.txt";
    fs::remove(out);
    if (run_to_end({"pactl", "list", "source-outputs"}, env_, out) != 0) return -1;
    const std::string text = read_text(out),
                      mark = "application.process.id = \"" + std::to_string(pid) + "\"";
    int n = 0;
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
      ++n;
    return n;
  }

private:
  fs::path dir_;
  Env env_;
  std::unique_ptr<Process> server_;
};

// What the development web app reports (report.json, rewritten about once a second) and the
// commands it takes for the page.
class WebApp {
public:
  explicit WebApp(fs::path out) : out_(std::move(out)), http_("127.0.0.1", kDevappPort) {
    http_.set_connection_timeout(2s);
    http_.set_read_timeout(5s);
  }

  fs::path out() const { return out_; }
  fs::path report_path() const { return out_ / "report.json"; }
  fs::path pcm_path(const std::string& stream_id) const { return out_ / (stream_id + ".f32"); }

  bool answers() {
    auto r = http_.Get("/");
    return r && r->status == 200;
  }

  bool post(const std::string& cmd, const Json& args) {
    auto r = http_.Post("/control", Json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    return r && r->status == 204;
  }

  std::optional<Json> report() {
    // The file is rewritten in place: a half-written one does not parse and is read again later.
    auto j = Json::parse(read_text(report_path()), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    last_ = j;
    return j;
  }
  const Json& last() const { return last_; }

  // The first report that satisfies `pred`, waiting at most `limit`.
  template <class Pred> std::optional<Json> wait(Pred pred, std::chrono::milliseconds limit) {
    std::optional<Json> r;
    if (test_support::eventually([&] { return (r = report()) && pred(*r); }, limit, 100ms))
      return r;
    return std::nullopt;
  }

  // The next report written after the last one seen by this call.
  std::optional<Json> fresh(std::chrono::milliseconds limit = 10s) {
    std::optional<Json> r;
    test_support::eventually(
        [&] {
          struct stat st {};
          if (::stat(report_path().c_str(), &st) != 0) return false;
          const auto stamp = std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec);
          if (stamp == stamp_ || !(r = report())) return false;
          stamp_ = stamp;
          return true;
        },
        limit, 50ms);
    return r;
  }

  // Runs a command in the page and waits for its outcome in the page's log: "" when it
  // succeeded, else what the page logged.
  std::string command(const std::string& cmd, const Json& args) {
    const std::string head = cmd + "(" + args.dump() + ")";
    std::set<std::string> before;
    if (auto r = report()) before = lines_with(*r, head);
    if (!post(cmd, args)) return "the development web app took no command";
    std::string outcome = "no outcome in the page's log";
    wait(
        [&](const Json& r) {
          for (const auto& line : lines_with(r, head)) {
            if (before.count(line)) continue;
            outcome = line.find(head + " -> ") != std::string::npos ? "" : line;
            return true;
          }
          return false;
        },
        kStepLimit);
    return outcome;
  }

  static std::set<std::string> lines_with(const Json& report, const std::string& text) {
    std::set<std::string> out;
    for (const auto& e : report.value("events", Json::array()))
      if (e.is_string() && e.get<std::string>().find(text) != std::string::npos) out.insert(e);
    return out;
  }

  // How often the page logged `event` alone on a line (an event it heard), over the whole run:
  // the report's recent lines scroll away.
  static std::size_t event_count(const Json& report, const std::string& event) {
    return report.value("counts", Json::object()).value(event, std::size_t{0});
  }

  // The newest track of that name, or null.
  static Json track(const Json& report, const std::string& name) {
    Json found;
    for (const auto& t : report.value("tracks", Json::array()))
      if (t.value("name", "") == name) found = t;
    return found;
  }
  static std::int64_t packets(const Json& report, const std::string& name) {
    auto t = track(report, name);
    return t.is_null() ? -1 : t.value("packetsReceived", std::int64_t{0});
  }
  static std::map<std::string, std::int64_t> all_packets(const Json& report) {
    std::map<std::string, std::int64_t> out;
    for (const auto& t : report.value("tracks", Json::array()))
      out[t.value("streamId", "")] = t.value("packetsReceived", std::int64_t{0});
    return out;
  }

private:
  fs::path out_;
  httplib::Client http_;
  Json last_;
  std::chrono::nanoseconds stamp_{0};
};

class MainJob : public ::testing::Test {
protected:
  void SetUp() override {
    if (env_or("ORU_TEST_SERVICES") != "1" || env_or("ORU_TEST_NETNS") != "1")
      ORU_NETNS_MISSING(
          "needs scripts/test-services --netns (ORU_TEST_SERVICES=1, ORU_TEST_NETNS=1)");
    if (env_or("DISPLAY").empty()) GTEST_SKIP() << "no DISPLAY";
    program_path_ = fs::path(env_or("ORU_BINARY_DIR")) / "orupa";
    ASSERT_TRUE(fs::exists(program_path_)) << program_path_ << " is not built";
    become_subreaper();

    dir_ = folder_.emplace("oru-main-job").path();
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    Env env = current_env();
    keep_below(dir_, env);
    sound_ = std::make_unique<SoundServer>(dir_, env);
    env_ = sound_->client_env();

    ASSERT_TRUE(signals_.make(dir_, env_)) << "espeak-ng or sox failed:\n"
                                           << read_text(dir_ / "signals.log");
    ASSERT_TRUE(sound_->start()) << "the sound server did not start:\n" << tail(sound_->log(), 30);
    mic_feed_ = loop_player("micfeed", signals_.feed_wav, "--latency-msec=10");

    web_ = std::make_unique<WebApp>(dir_ / "devapp");
    ASSERT_FALSE(web_->answers()) << "port " << kDevappPort << " is taken by another server";
    Env web_env = env_;
    web_env["DEVAPP_OUT"] = web_->out().string();
    web_env["DEVAPP_QUIET"] = "1";
    web_env["DEVAPP_AUTO"] = "default";
    // The page's own players stay silent: on the speaker sink they would reach the loopback
    // capture of "internal".
    web_env["DEVAPP_MUTE"] = "1";
    devapp_ = std::make_unique<Process>(
        std::vector<std::string>{
            "node", (fs::path(env_or("ORU_SOURCE_DIR")) / "tools/devapp/server.mjs").string()},
        web_env, dir_ / "devapp.log");
    test_support::eventually([&] { return !devapp_->running() || web_->answers(); }, kStepLimit,
                             50ms);
    ASSERT_TRUE(devapp_->running() && web_->answers()) << "the development web app did not start:\n"
                                                       << tail(dir_ / "devapp.log", 20);

    Env prog_env = env_;
    prog_env["ORU_STUN_SERVER"] = "";
    prog_env["ORUPA_LOG"] = "debug";
    // In a sanitizer build: the browser engine's own build frees with mismatched sizes, and on X
    // the software GL driver leaves allocations that no library can be blamed for.
    prog_env["ASAN_OPTIONS"] =
        (env_.count("ASAN_OPTIONS") ? env_["ASAN_OPTIONS"] + ":" : std::string()) +
        "new_delete_type_mismatch=0:detect_leaks=0";
    prog_env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    prog_env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-features=WebRtcHideLocalIpsWithMdns";
    program_ =
        std::make_unique<Process>(std::vector<std::string>{program_path_.string(), "--environment",
                                                           "local", "--updater", "none"},
                                  prog_env, program_log());
    ASSERT_TRUE(program_->started());
  }

  void TearDown() override {
    if (HasFailure() && !dir_.empty()) diagnostics();
    for (auto* p : {&program_, &tone_, &mic_feed_, &devapp_})
      p->reset();
    sound_.reset();
    folder_.reset();
  }

  fs::path program_log() const { return dir_ / "program.log"; }

  void diagnostics() {
    std::cerr << "---- the road: " << road() << "\n";
    std::cerr << "---- last report.json:\n"
              << read_text(web_ ? web_->report_path() : fs::path()) << "\n";
    if (program_)
      std::cerr << "---- the program " << describe_status(program_->wait_for(0ms)) << "\n";
    std::cerr << "---- program log tail:\n" << tail(program_log(), 80);
    std::cerr << "---- development web app log tail:\n" << tail(dir_ / "devapp.log", 20);
    std::cerr << "---- sound server log tail:\n" << tail(dir_ / "pa.log", 20);
    if (program_ && program_->running()) {
      std::cerr << "---- program threads:";
      for (const auto& t : thread_names(program_->pid()))
        std::cerr << " " << t;
      std::cerr << "\n";
    }
  }

  // paplay in a loop in a group of its own; it starts again once a restarted server is back.
  std::unique_ptr<Process> loop_player(const std::string& sink, const fs::path& wav,
                                       const std::string& extra = "") {
    const std::string cmd = "while :; do paplay -d " + sink + " " + extra + " '" + wav.string() +
                            "' || sleep 0.2; done";
    auto p = std::make_unique<Process>(std::vector<std::string>{"bash", "-c", cmd}, env_,
                                       dir_ / ("play-" + sink + ".log"));
    EXPECT_TRUE(p->running()) << "cannot start the player for " << sink;
    return p;
  }

  // Threads of the program that belong to a capture (the volume meter's lives on).
  std::size_t capture_threads() {
    std::size_t n = 0;
    for (const auto& t : thread_names(program_->pid()))
      if (t == "oru-recording" || t == "oru-bufferer" || t == "oru-encoder" || t == "oru-watcher")
        ++n;
    return n;
  }

  // How far the negotiation got, step by step, from the program's log and the page's report, so
  // that a red run says which step of the road broke.
  std::string road() {
    const std::string log = read_text(program_log());
    const Json page = web_ ? web_->last().value("road", Json::object()) : Json::object();
    auto count = [&](const char* text) {
      std::size_t n = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
      return n;
    };
    auto num = [&](const char* key) { return page.value(key, 0); };
    return fmt::format(
        "offers emitted by the program {}, received by the page {}; answers sent by the page {}, "
        "applied by the program {}; candidates sent by the program {}, received by the page {}, "
        "sent by the page {}, added by the program {}; connected: program {}, page \"{}\"",
        count("Signaling the offer"), num("offersReceived"), num("answersSent"),
        count("Answer accepted"), count("Signaling local candidate"), num("candidatesReceived"),
        num("candidatesSent"), count("Remote ICE candidate added"),
        count("Peer connection state: connected") > 0 ? "yes" : "no",
        page.value("pageConnection", std::string("none")));
  }

  // Waits until the page sees packets of `name` arrive over `reports` fresh reports in a row.
  ::testing::AssertionResult packets_rise(const std::string& name, int reports = 2) {
    std::int64_t prev = -1;
    int rises = 0;
    const auto end = Clock::now() + kStartLimit;
    while (rises < reports && Clock::now() < end) {
      auto r = web_->fresh();
      if (!r) continue;
      const auto now = WebApp::packets(*r, name);
      rises = now > 0 && prev >= 0 && now > prev ? rises + 1 : 0;
      prev = now;
    }
    if (rises < reports)
      return ::testing::AssertionFailure()
             << "no packets keep arriving on " << name << "; the road: " << road();
    return ::testing::AssertionSuccess();
  }

  // Waits until no track's count changes over two fresh reports; the counts then.
  std::optional<std::map<std::string, std::int64_t>> settled() {
    std::optional<std::map<std::string, std::int64_t>> prev;
    const auto end = Clock::now() + kStepLimit;
    while (Clock::now() < end) {
      auto r = web_->fresh();
      if (!r) continue;
      auto now = WebApp::all_packets(*r);
      if (prev && *prev == now) return now;
      prev = now;
    }
    return std::nullopt;
  }

  // Waits until the PCM file of `name`'s track holds `seconds` of audio; its stream id, or ""
  // when it does not come to that.
  std::string wait_pcm(const std::string& name, double seconds) {
    std::string stream_id;
    auto r = web_->wait(
        [&](const Json& r) {
          auto t = WebApp::track(r, name);
          if (t.is_null()) return false;
          stream_id = t.value("streamId", "");
          const double rate = t.value("sampleRate", 48000.0);
          return file_size_or_zero(web_->pcm_path(stream_id)) >= seconds * rate * sizeof(float);
        },
        kStartLimit);
    return r ? stream_id : "";
  }

  int page_rate(const std::string& name) {
    return WebApp::track(web_->last(), name).value("sampleRate", 0);
  }

  int captures() { return sound_->captures_of(program_->pid()); }

  // After a stop-all run (started by `what`): the page is told, no packets arrive any more, and
  // no capture or capture thread is left. `server_up` says whether the sound server can be asked.
  void expect_all_stopped(const std::string& what, std::size_t told_before, bool server_up = true) {
    EXPECT_TRUE(web_->wait(
        [&](const Json& r) { return WebApp::event_count(r, "audio-all-stopped") > told_before; },
        kStepLimit))
        << "the page got no audio-all-stopped after " << what;
    auto counts = settled();
    ASSERT_TRUE(counts.has_value()) << "packets kept arriving after " << what;
    for (int i = 0; i < 2; ++i) {
      auto r = web_->fresh();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(WebApp::all_packets(*r), *counts) << "packets arrived after " << what;
    }
    if (server_up) {
      EXPECT_TRUE(web_->wait([&](const Json&) { return captures() == 0; }, kStepLimit))
          << captures() << " captures left on the sound server after " << what;
    }
    EXPECT_TRUE(web_->wait([&](const Json&) { return capture_threads() == 0; }, kStepLimit))
        << capture_threads() << " capture threads left after " << what;
  }

  // The source's speech arrives on `name`'s track: every half second of the sentence is found,
  // sample for sample, somewhere in what arrived (SpeechSearch says why in rounds).
  void expect_speech(const std::string& name) {
    const std::string stream = wait_pcm(name, 1.0);
    ASSERT_FALSE(stream.empty()) << "no audio arrived on " << name;
    const int rate = page_rate(name); // the page's output rate, the speaker's 44.1 kHz here
    ASSERT_GT(rate, 8000);
    SpeechSearch search(signals_.speech_at(rate, dir_, env_), rate);
    ASSERT_GE(search.parts().size(), 4u) << "the source speech is too short";
    const auto searched =
        search.run([&](double seconds) { return wait_pcm(name, seconds) == stream; },
                   [&](std::size_t from) { return read_f32(web_->pcm_path(stream), from); });
    const auto& parts = search.parts();
    const auto missing = std::count_if(parts.begin(), parts.end(),
                                       [](const auto& p) { return !SpeechSearch::found(p); });
    std::cout << "speech heard on " << name << ": " << parts.size() - missing << " of "
              << parts.size() << " parts of the sentence found in " << searched / rate
              << " s of audio\n";
    const auto losses =
        AudioLosses::of(WebApp::track(web_->last(), name), read_text(program_log()));
    std::cout << "on the way to " << name << ": " << losses.describe() << "\n";
    for (const auto& p : parts) {
      EXPECT_GE(p.best.signal, 0.9)
          << name << ": the part from " << double(p.from) / rate << " s; " << losses.describe();
      EXPECT_GE(p.best.envelope, 0.9)
          << name << ": the part from " << double(p.from) / rate << " s; " << losses.describe();
    }
  }

  // The track of `name` hears a tone of `freq` Hz over its last second.
  void expect_tone(const std::string& name, double freq) {
    const std::string stream = wait_pcm(name, 3.0);
    ASSERT_FALSE(stream.empty()) << "too little audio arrived on " << name;
    const int rate = page_rate(name);
    const auto got = read_f32(web_->pcm_path(stream));
    ASSERT_GE(got.size(), static_cast<std::size_t>(rate));
    const std::vector<float> last(got.end() - rate, got.end());
    EXPECT_GT(audio::testing::rms(last), 0.05) << name;
    EXPECT_NEAR(audio::testing::dominant_frequency(last, rate, 100, 4000, 5), freq, 5) << name;
  }

  // Closes the main window: the program ends by itself with 0 and nothing it started runs on.
  void close_and_expect_clean_exit() {
    auto helpers = descendants(program_->pid());
    EXPECT_TRUE(std::any_of(helpers.begin(), helpers.end(), [](const ProcInfo& p) {
      return p.comm.rfind("QtWebEngine", 0) == 0;
    })) << "no browser helper process seen below the program";
    const pid_t group = program_->pid();
    ASSERT_TRUE(web_->post("close_main_window", Json::object()));
    auto st = program_->wait_for(kStepLimit);
    ASSERT_TRUE(st.has_value()) << "the program did not exit after close_main_window";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "the program " << describe_status(st);

    // Helpers notice the end of their parent on their own; give them the time to.
    std::vector<ProcInfo> left;
    test_support::eventually(
        [&] {
          left = still_running(helpers);
          for (const auto& p : process_table())
            if (p.pgid == group && p.state != 'Z' &&
                std::none_of(left.begin(), left.end(),
                             [&](const ProcInfo& l) { return l.pid == p.pid; }))
              left.push_back(p);
          return left.empty();
        },
        kStepLimit, 100ms);
    std::string names;
    for (const auto& p : left)
      names += " " + p.comm + "(" + std::to_string(p.pid) + ")";
    EXPECT_TRUE(left.empty()) << "left behind by the program:" << names;
  }

  std::optional<test_support::TempDir> folder_;
  fs::path dir_, program_path_;
  Env env_;
  Signals signals_;
  std::unique_ptr<SoundServer> sound_;
  std::unique_ptr<WebApp> web_;
  std::unique_ptr<Process> mic_feed_, tone_, devapp_, program_;
};

TEST_F(MainJob, CaptionsOnTheMicrophoneThenOnComputerAudioThenStopAndClose) {
  // The web app started captions on the default microphone by itself.
  ASSERT_TRUE(packets_rise(kMic, 3));
  EXPECT_EQ(captures(), 1);
  expect_speech(kMic);
  ASSERT_TRUE(packets_rise(kMic));

  // The computer's own audio: a capture of every output's monitor, the speaker playing a tone.
  tone_ = loop_player("spk", signals_.tone_wav);
  ASSERT_EQ(web_->command("start_recording", {{"deviceName", "internal"}}), "");
  ASSERT_TRUE(packets_rise(kSpeaker));
  expect_tone(kSpeaker, 440);
  const auto tracks = WebApp::all_packets(web_->last()).size();
  ASSERT_GE(tracks, 3u) << "the microphone, the speaker and the microphone feed";
  EXPECT_EQ(captures(), static_cast<int>(tracks)) << "one capture per track";
  EXPECT_EQ(capture_threads(), 4 * tracks)
      << "recording, bufferer, encoder and watcher per capture";
  ASSERT_TRUE(packets_rise(kMic));

  // Stopping the microphone ends its capture, and the end of a capture stops every capture (its
  // watcher runs a stop-all), so the speaker's track ends too and the page is told.
  expect_all_stopped("stop_recording of the microphone", [&] {
    const auto told = WebApp::event_count(web_->last(), "audio-all-stopped");
    EXPECT_EQ(web_->command("stop_recording", {{"deviceName", kMic}}), "");
    return told;
  }());

  // Captions on the computer's audio again, then everything stops at the page's request.
  ASSERT_EQ(web_->command("start_recording", {{"deviceName", "internal"}}), "");
  ASSERT_TRUE(packets_rise(kSpeaker));
  EXPECT_GE(captures(), 2);
  expect_all_stopped("stop_all_recording", [&] {
    const auto told = WebApp::event_count(web_->last(), "audio-all-stopped");
    EXPECT_EQ(web_->command("stop_all_recording", Json::object()), "");
    return told;
  }());

  ASSERT_EQ(web_->command("close_webrtc_connection", Json::object()), "");
  EXPECT_TRUE(web_->wait(
      [](const Json& r) { return r.value("connectionState", Json()) == "closed"; }, kStepLimit))
      << "the page was not told that the connection closed";

  close_and_expect_clean_exit();
}

TEST_F(MainJob, SoundServerKilledMidCaptureAndRestarted) {
  ASSERT_TRUE(packets_rise(kMic, 3));
  const auto told = WebApp::event_count(web_->last(), "audio-all-stopped");
  ASSERT_EQ(told, 0u);
  ASSERT_GE(capture_threads(), 1u);

  sound_->kill();
  expect_all_stopped("the sound server went away", told, false);
  ASSERT_TRUE(program_->running()) << "the program " << describe_status(program_->wait_for(0ms))
                                   << " when the sound server went away";
  const auto counts = WebApp::all_packets(web_->last());

  // Same socket path; the player loop starts again by itself.
  ASSERT_TRUE(sound_->start()) << "the sound server did not start again:\n"
                               << tail(sound_->log(), 30);
  ASSERT_EQ(web_->command("start_recording", {{"deviceName", kMic}}), "");
  auto r = web_->wait(
      [&](const Json& r) {
        for (const auto& [id, n] : WebApp::all_packets(r)) {
          auto old = counts.find(id);
          if (n >= (old == counts.end() ? 0 : old->second) + 100) return true;
        }
        return false;
      },
      kStartLimit);
  EXPECT_TRUE(r.has_value()) << "no packets after the new start";
  EXPECT_TRUE(packets_rise(kMic));
  EXPECT_EQ(captures(), 1);
  ASSERT_TRUE(program_->running());

  close_and_expect_clean_exit();
}

// The main window's page reloads while captions run (F5, or the web app updating itself): the
// old document's connection goes with it, and the new document's own start of captions gets a
// new connection whose audio reaches it, instead of offers from a connection nobody answers.
TEST_F(MainJob, ReloadWhileCaptionsRunGivesTheNewDocumentANewConnection) {
  ASSERT_TRUE(packets_rise(kMic, 3));
  const auto old_stream = WebApp::track(web_->last(), kMic).value("streamId", "");
  ASSERT_FALSE(old_stream.empty());
  ASSERT_TRUE(web_->post("devapp:reload", Json::object()));
  // The new document starts captions again by itself; its report names a new stream.
  auto r = web_->wait(
      [&](const Json& r) {
        auto t = WebApp::track(r, kMic);
        return !t.is_null() && t.value("streamId", "") != old_stream;
      },
      kStartLimit);
  ASSERT_TRUE(r.has_value()) << "the new document got no track; the road: " << road();
  ASSERT_TRUE(packets_rise(kMic, 3));
  const std::string log = read_text(program_log());
  EXPECT_NE(log.find("The page that negotiated the WebRTC connection is gone: closing it"),
            std::string::npos);
  EXPECT_EQ(log.find("Answer doesn't have the same number of m-lines"), std::string::npos);
  EXPECT_EQ(captures(), 1);
  ASSERT_TRUE(program_->running());

  close_and_expect_clean_exit();
}

// What a command printed, without its last line break.
std::string output_of(const std::string& command, const Env& env, const fs::path& log) {
  fs::remove(log);
  if (run_to_end({"bash", "-c", command}, env, log) != 0) return "";
  std::string text = read_text(log);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// A logout's SIGTERM while captions run, a moment after the user moved the main window: the
// program stops as "Quit" does, with exit status 0, the window's new place in the store, no
// instance socket left, and the page told that the connection closed.
TEST_F(MainJob, SigtermMidCaptureStopsInOrder) {
  ASSERT_TRUE(packets_rise(kMic, 3));
  ASSERT_NE(web_->last().value("connectionState", Json()), "closed");
  const fs::path socket = dir_ / "app.orupa", store = dir_ / "data" / "app.orupa" / "orupa.store";
  ASSERT_TRUE(fs::exists(socket));
  const std::string window = output_of("xdotool search --onlyvisible --name '^Orupa$' | head -1",
                                       env_, dir_ / "xdotool.log");
  ASSERT_FALSE(window.empty()) << "no main window";
  ASSERT_EQ(run_to_end({"xdotool", "windowmove", "--sync", window, "230", "160"}, env_,
                       dir_ / "xdotool.log"),
            0);
  ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
  const auto status = program_->wait_for(kStepLimit);
  ASSERT_TRUE(status.has_value()) << "the program did not end after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(status);
  EXPECT_NE(read_text(store).find("\"position\":{\"x\":230,\"y\":160}"), std::string::npos)
      << read_text(store);
  EXPECT_FALSE(fs::exists(socket)) << "the instance socket was left behind";
  EXPECT_TRUE(web_->wait(
      [](const Json& r) { return r.value("connectionState", Json()) == "closed"; }, kStepLimit))
      << "the page was not told that the connection closed";
}

// The comparison itself: it finds a copy of the stretch at an unknown place in a looped,
// noisy recording and tells other sounds apart.
TEST(SpeechMatchTest, FindsTheStretchAndTellsOtherSoundsApart) {
  const int rate = 8000;
  auto voice = [&](int variant, double seconds) {
    std::vector<float> v(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Syllable-like bursts, so the envelope has a shape.
      const double t = double(i) / rate,
                   burst = std::max(0.0, std::sin(2 * 3.14159 * (3.1 + variant) * t));
      v[i] = static_cast<float>(burst * audio::testing::voice_like(t, variant));
    }
    return v;
  };
  const auto source = voice(0, 2.0);
  const std::vector<float> stretch(source.begin() + rate / 2, source.begin() + rate * 3 / 2);
  struct Heard {
    std::vector<float> samples;
    std::vector<std::size_t> starts; // where each copy begins
  };
  // Three copies after a lead, with gaps of slightly different lengths, plus white noise.
  auto looped = [&](const std::vector<float>& one, std::size_t lead, std::size_t gap, float noise) {
    Heard h{std::vector<float>(lead, 0.0f), {}};
    for (std::size_t k = 0; k < 3; ++k) {
      h.starts.push_back(h.samples.size());
      h.samples.insert(h.samples.end(), one.begin(), one.end());
      h.samples.insert(h.samples.end(), gap + k * 37, 0.0f);
    }
    std::uint32_t seed = 1;
    for (auto& v : h.samples) {
      seed = seed * 1664525u + 1013904223u;
      v += noise * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    return h;
  };
  struct Case {
    const char* what;
    Heard heard;
    bool same;
  };
  const std::vector<Case> cases = {
      {"copy after a lead and between gaps", looped(source, 1234, 500, 0.0f), true},
      {"copy with noise", looped(source, 77, 900, 0.05f), true},
      {"another voice", looped(voice(1, 2.0), 300, 500, 0.0f), false},
      {"silence", {std::vector<float>(rate * 4, 0.0f), {}}, false},
  };
  for (const auto& c : cases) {
    const auto m = find_speech(stretch, c.heard.samples, rate / 1000);
    if (c.same) {
      EXPECT_GE(m.signal, 0.9) << c.what;
      EXPECT_GE(m.envelope, 0.9) << c.what;
      // Where one of the copies holds the stretch, to the sample.
      EXPECT_TRUE(std::any_of(c.heard.starts.begin(), c.heard.starts.end(),
                              [&](std::size_t s) { return m.at == s + rate / 2; }))
          << c.what << ": found at " << m.at;
    } else {
      EXPECT_LT(m.signal, 0.5) << c.what;
    }
  }
}

// The losses beside a speech check: the program's own counts are the last its log gave for each
// queue, whichever other lines hold "dropped", and the page's come from its report.
TEST(SpeechMatchTest, LossesTellTheProgramsDropsFromThePagesMakingUp) {
  const std::string warn = "W audio: dropped ";
  struct Case {
    const char* what;
    std::string log;
    Json track;
    std::size_t buffers, chunks;
    bool by_program, by_machine;
  };
  const std::vector<Case> cases = {
      {"nothing lost", "I audio: bufferer thread finishing\n", Json::object(), 0, 0, false, false},
      {"the program's queues, the last count of each",
       warn + "3 device buffers so far: the consumer fell behind\n" + warn +
           "12 device buffers so far: the consumer fell behind\n" + warn +
           "2 audio chunks so far: the consumer fell behind\n",
       Json::object(), 12, 2, true, false},
      {"other drops are not the capture's",
       "W orupa: dropped the oldest of 9 hand-offs in progress\n", Json::object(), 0, 0, false,
       false},
      {"the page's playout made up for late packets", "",
       Json{{"playout", {{"concealedSamples", 480}, {"insertedSamplesForDeceleration", 960}}}}, 0,
       0, false, true},
      {"the page's recorder skipped blocks", "", Json{{"tapSkipped", 4096}}, 0, 0, false, true},
      {"no track in the report", "", Json(), 0, 0, false, false},
  };
  for (const auto& c : cases) {
    const auto l = AudioLosses::of(c.track, c.log);
    EXPECT_EQ(l.device_buffers, c.buffers) << c.what;
    EXPECT_EQ(l.audio_chunks, c.chunks) << c.what;
    EXPECT_EQ(l.by_program(), c.by_program) << c.what;
    EXPECT_EQ(l.by_machine(), c.by_machine) << c.what;
  }
}

} // namespace
} // namespace e2e
