// The whole product in one sitting, as a user meets it: the program as src/exe builds it (with its
// update endpoint, key and analytics API on loopback stand-ins), its main page the development web
// app, a tray host on a session bus of its own, a window manager on an X display of its own, a
// sound server with a virtual microphone that speaks a sentence, all in a network namespace of the
// test's own (see the CMakeLists). Each step says, when it fails, which step broke.
#include "support/analytics_api.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/program_sandbox.hpp"
#include "support/speech_match.hpp"
#include "support/update_packages.hpp"
#include "support/update_server.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::kProgramStartLimit;
using test_support::kProgramStepLimit;
using test_support::labels;
using test_support::read_text;
using test_support::run_output;
using test_support::visible_window;
using test_support::wait_until;
using test_support::x_geometry;
using test_support::XGeometry;

constexpr const char* kDeepLinkToken = "tk-deep-3f9a1c";
constexpr const char* kLoopbackToken = "tk-loop-77b20e";
constexpr const char* kUserId = "u-7f3a"; // the development web app's user
constexpr const char* kDialogTitle = "Orupa Update";
constexpr const char* kMic = "Virtual_Mic";
const std::vector<std::string> kSignedOut = {"Open", "Sign in", "Quit"};
const std::vector<std::string> kSignedIn = {"Open", "Sign out", "Start Captions", "Quit"};
const std::vector<std::string> kInConversation = {"Open", "Sign out", "End Captions", "Quit"};
// Where the user drags the caption bar, away from its default place.
constexpr int kBarX = 96, kBarY = 480;

// The update server's check answer trickles out one blank at a time (a JSON text may start with
// blanks) until the test lets that check finish: the question comes when the sitting is ready for
// it, and the updater's client never sees a stalled transfer. A check still held when the
// program's one-minute bound ends finds nothing.
class UpdateOffer {
public:
  UpdateOffer(const updater_test::Minisign& key, const fs::path& marker) {
    package_ = updater_test::zip(
        {{.name = "orupa.run", .data = updater_test::recording_installer(marker)}});
    server_.Get("/check", [this](const httplib::Request&, httplib::Response& res) {
      const int index = checks_++;
      res.set_chunked_content_provider("application/json",
                                       [this, index](std::size_t, httplib::DataSink& sink) {
                                         if (released_.load() <= index) {
                                           std::this_thread::sleep_for(200ms);
                                           return sink.write(" ", 1);
                                         }
                                         sink.write(body_.data(), body_.size());
                                         sink.done();
                                         return true;
                                       });
    });
    server_.Get("/package.zip", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_content(package_, "application/octet-stream");
    });
    signature_ = key.sign(package_, "version:9.0.0");
  }
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    body_ = Json{{"version", "9.0.0"}, {"url", base() + "/package.zip"}, {"signature", signature_}}
                .dump();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    test_support::eventually([this] { return server_.is_running(); });
  }
  ~UpdateOffer() {
    released_ = 1 << 20;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int checks() const { return checks_.load(); }
  int downloads() const { return downloads_.load(); }
  // Lets the next waiting check finish with the offer.
  void release_one() { ++released_; }

private:
  httplib::Server server_;
  std::string package_, signature_, body_;
  std::atomic<int> checks_{0}, released_{0}, downloads_{0};
  int port_ = 0;
  std::thread thread_;
};

class Product : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = test_support::ProgramSandbox::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (test_support::env_or("ORU_TEST_NETNS") != "1" ||
        test_support::env_or("ORU_WINDOW_MANAGER").empty())
      ORU_NETNS_MISSING("needs a network namespace and a window manager of its own (the CMakeLists "
                        "runs it so)");
    box_ = std::make_unique<test_support::ProgramSandbox>("oru-product");
    ASSERT_EQ(box_->start_bus(), "");
    auto& env = box_->env();
    env["ORUPA_LOG"] = "trace"; // the most the program ever logs: no token may be in it
    env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-features=WebRtcHideLocalIpsWithMdns";
    offer_ = std::make_unique<UpdateOffer>(key_, marker());
    offer_->start();
    env["ORU_TEST_UPDATE_CHECK"] = offer_->base() + "/check";
    env["ORU_TEST_UPDATE_KEY"] = key_.public_key();
    env["ORU_TEST_UPDATE_DELAY_MS"] = "0";
    env["ORU_TEST_ANALYTICS_BASE"] = analytics_.base();
    ASSERT_TRUE(make_speech()) << "espeak-ng or sox failed:\n"
                               << read_text(box_->dir() / "signals.log");
    mic_feed_ = std::make_unique<Process>(
        std::vector<std::string>{"bash", "-c",
                                 "while :; do paplay -d micfeed --latency-msec=10 '" +
                                     (box_->dir() / "feed.wav").string() + "' || sleep 0.2; done"},
        env, box_->dir() / "mic-feed.log");
    ASSERT_EQ(box_->start_web_app(), "");
  }

  void TearDown() override {
    if (HasFailure() && box_) {
      std::cerr << box_->diagnostics();
      std::cerr << "---- analytics received:\n";
      for (const auto& r : analytics_.received())
        std::cerr << r.path << " " << r.body << "\n";
    }
    program_.reset();
    mic_feed_.reset();
    offer_.reset();
    box_.reset();
  }

  bool make_speech() {
    const auto dir = box_->dir(), log = dir / "signals.log";
    const Env& env = box_->env();
    return run_to_end({"espeak-ng", "-w", (dir / "voice.wav").string(),
                       "Seven bright lanterns swing above the harbour while a quiet ferry "
                       "crosses to the island."},
                      env, log) == 0 &&
           run_to_end({"sox", "-q", (dir / "voice.wav").string(), "-r", "48000", "-c", "1",
                       (dir / "speech.wav").string(), "pad", "0", "0.3"},
                      env, log) == 0 &&
           run_to_end({"sox", "-q", (dir / "speech.wav").string(), (dir / "feed.wav").string(),
                       "repeat", "15"},
                      env, log) == 0;
  }

  std::vector<float> speech_at(int rate) {
    const auto raw = box_->dir() / ("speech-" + std::to_string(rate) + ".f32");
    if (run_to_end({"sox", "-q", (box_->dir() / "speech.wav").string(), "-r", std::to_string(rate),
                    "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw.string()},
                   box_->env(), box_->dir() / "signals.log") != 0)
      return {};
    return read_f32(raw);
  }

  fs::path marker() const { return box_->dir() / "installer-ran"; }

  std::vector<std::string> args(std::vector<std::string> first = {}) const {
    std::vector<std::string> argv{ORU_PRODUCT_PROGRAM};
    argv.insert(argv.end(), first.begin(), first.end());
    for (const char* option : {"--environment", "local", "--updater", "local_test"})
      argv.push_back(option);
    return argv;
  }

  // Starts the program and waits for its tray icon and a page that listens for its events.
  void start_program(const std::string& step) {
    // A new page counts from nothing: its first report is the one to wait for.
    std::error_code ec;
    fs::remove(box_->dir() / "devapp" / "report.json", ec);
    const int ready_before = 0;
    program_ = box_->launch(args());
    ASSERT_TRUE(wait_until(
        [&] {
          return !program_->running() ||
                 (box_->tray().service() &&
                  box_->page_count("listening for login-token") > ready_before);
        },
        kProgramStartLimit))
        << step << ": the program did not come up (tray icon, page)";
    ASSERT_TRUE(program_->running()) << step << ": the program ended";
    service_ = *box_->tray().service();
    main_window_ = "";
    wait_until([&] { return !(main_window_ = visible_window("Orupa")).empty(); },
               kProgramStepLimit);
    ASSERT_FALSE(main_window_.empty()) << step << ": no main window";
  }

  // Waits until the tray shows `want`; the items then.
  std::vector<test_support::MenuItem> menu(const std::vector<std::string>& want) {
    return box_->tray().await_menu(service_, want, kProgramStepLimit);
  }
  bool click(const std::string& label) {
    auto items = box_->tray().menu(service_);
    auto it = std::find_if(items.begin(), items.end(), [&](auto& i) { return i.label == label; });
    return it != items.end() && box_->tray().click(service_, *it);
  }

  // Queues a page command and waits for the page's log to show it answered (by line count).
  ::testing::AssertionResult page_does(const std::string& cmd, const Json& args,
                                       const std::string& answered_line) {
    const int before = box_->page_count(answered_line);
    if (!box_->page_invokes(cmd, args)) return ::testing::AssertionFailure() << "no control";
    if (!wait_until([&] { return box_->page_count(answered_line) > before; }, kProgramStepLimit))
      return ::testing::AssertionFailure() << "the page never logged " << answered_line;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult switch_mode(const std::string& mode) {
    return page_does("devapp:mode", {{"mode", mode}},
                     "position_cc(" + Json{{"ccMode", mode}, {"value", false}}.dump() +
                         ") -> null");
  }

  // The main window once it has `want`'s size (and place, unless `size_only`). A change of window
  // style may give it a new X window: it is looked up again each time.
  std::optional<XGeometry> main_geometry_becomes(const XGeometry& want, bool size_only = false) {
    std::optional<XGeometry> g;
    wait_until(
        [&] {
          if (auto id = visible_window("Orupa"); !id.empty()) main_window_ = id;
          g = x_geometry(main_window_);
          return g && g->width == want.width && g->height == want.height &&
                 (size_only || (g->x == want.x && g->y == want.y));
        },
        kProgramStepLimit);
    return g;
  }

  // Recording streams of process `pid` on the sound server.
  int captures_of(pid_t pid) {
    const std::string text = run_output("pactl list source-outputs 2>/dev/null");
    return static_cast<int>(
        test_support::count_of(text, "application.process.id = \"" + std::to_string(pid) + "\""));
  }

  int analytics_count(const std::string& path, const std::string& event = "") {
    int n = 0;
    for (const auto& r : analytics_.received())
      if (r.path == path && (event.empty() || r.event() == event)) ++n;
    return n;
  }

  // Every half second of the sentence is found, sample for sample, in what the page heard on
  // the microphone's track (as the main job's test does, over at most 45 s of audio).
  // `from_now`: only what the page hears from this call on.
  void expect_speech(const std::string& step, bool from_now = false) {
    const fs::path out = box_->dir() / "devapp";
    std::string stream;
    int rate = 0;
    std::size_t skipped = 0; // samples heard before the search
    auto heard_seconds = [&](double seconds) {
      return wait_until(
          [&] {
            for (const auto& t : box_->report().value("tracks", Json::array())) {
              if (t.value("name", "") != kMic) continue;
              stream = t.value("streamId", "");
              rate = t.value("sampleRate", 0);
            }
            std::error_code ec;
            return rate > 0 && fs::file_size(out / (stream + ".f32"), ec) >=
                                   (static_cast<double>(skipped) + seconds * rate) * sizeof(float);
          },
          kProgramStartLimit);
    };
    ASSERT_TRUE(heard_seconds(1.0)) << step << ": no audio arrived on " << kMic;
    std::error_code ec;
    if (from_now) skipped = fs::file_size(out / (stream + ".f32"), ec) / sizeof(float);
    SpeechSearch search(speech_at(rate), rate);
    ASSERT_GE(search.parts().size(), 4u) << "the source speech is too short";
    search.run(heard_seconds,
               [&](std::size_t from) { return read_f32(out / (stream + ".f32"), skipped + from); });
    const auto& parts = search.parts();
    Json track;
    for (const auto& t : box_->report().value("tracks", Json::array()))
      if (t.value("streamId", "") == stream) track = t;
    const auto losses =
        AudioLosses::of(track, box_->program_output() + read_text(box_->log_file()));
    for (std::size_t i = 0; i < parts.size(); ++i)
      EXPECT_TRUE(SpeechSearch::found(parts[i]))
          << step << ": part " << i << " of the sentence not heard (" << parts[i].best.signal
          << ", " << parts[i].best.envelope << "); " << losses.describe();
  }

  // Neither standard output nor the log file holds a token anywhere.
  void expect_tokens_never_logged(const std::string& step) {
    for (const char* token : {kDeepLinkToken, kLoopbackToken}) {
      EXPECT_EQ(box_->program_output().find(token), std::string::npos)
          << step << ": standard output holds " << token;
      EXPECT_EQ(read_text(box_->log_file()).find(token), std::string::npos)
          << step << ": the log file holds " << token;
    }
  }

  // The update dialog's X window once it is shown; "" if the program ended first.
  std::string dialog_window() {
    std::string id;
    wait_until([&] { return !(id = visible_window(kDialogTitle)).empty() || !program_->running(); },
               kProgramStartLimit);
    return id;
  }
  // Typed at as a keyboard would, once it has the input focus.
  bool type_at(const std::string& id, const std::vector<std::string>& keys) {
    if (run_output("timeout 5 xdotool windowactivate --sync " + id + " && echo ok").empty() &&
        run_output("timeout 5 xdotool windowfocus --sync " + id + " && echo ok").empty())
      return false;
    for (const auto& key : keys)
      if (run_output("xdotool key '" + key + "' && echo sent").empty()) return false;
    return true;
  }

  updater_test::Minisign key_;
  test_support::AnalyticsApi analytics_;
  std::unique_ptr<UpdateOffer> offer_;
  std::unique_ptr<test_support::ProgramSandbox> box_;
  std::unique_ptr<Process> mic_feed_, program_;
  std::string service_, main_window_;
};

TEST_F(Product, OneSitting) {
  // ---- 1. start
  {
    const std::string step = "1. start";
    SCOPED_TRACE(step);
    ASSERT_NO_FATAL_FAILURE(start_program(step));
    EXPECT_EQ(labels(menu(kSignedOut)), kSignedOut) << step << ": the tray menu";
    const std::vector<std::string> first = {"Velmo Segment Plugin Initiated", "Velmo Setup Begins",
                                            "Velmo Online"};
    auto received = analytics_.wait_for("/v1/track", "Velmo Online", kProgramStepLimit);
    std::vector<std::string> events;
    std::set<std::string> anonymous;
    for (const auto& r : received) {
      if (r.path != "/v1/track") continue;
      const Json body = r.json();
      if (std::find(first.begin(), first.end(), r.event()) != first.end())
        events.push_back(r.event());
      anonymous.insert(body.value("anonymousId", ""));
      EXPECT_FALSE(body.contains("userId")) << step << ": signed out, yet " << r.body;
    }
    EXPECT_EQ(events, first) << step << ": the first analytics events";
    ASSERT_EQ(anonymous.size(), 1u) << step << ": one anonymous id in every event";
    EXPECT_FALSE(anonymous.begin()->empty()) << step << ": no anonymous id";
  }

  // ---- 2. sign in, by a deep link and by the loopback server
  {
    const std::string step = "2. sign in";
    SCOPED_TRACE(step);
    // Out of sight: the hand-over brings it back.
    run_output("xdotool windowminimize --sync " + main_window_);
    ASSERT_TRUE(wait_until([&] { return visible_window("Orupa").empty(); }, kProgramStepLimit))
        << step << ": the main window could not be minimised";
    auto later = box_->launch(args({std::string("orupa://login-token/") + kDeepLinkToken}));
    auto status = later->wait_for(kProgramStepLimit);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << step << ": the second launch " << describe_status(status);
    ASSERT_TRUE(wait_until([&] { return box_->login_tokens().size() >= 1; }, kProgramStepLimit))
        << step << ": the deep link's token did not reach the page";
    EXPECT_TRUE(wait_until([&] { return !visible_window("Orupa").empty(); }, kProgramStepLimit))
        << step << ": the main window did not come forward";

    httplib::Client login("127.0.0.1", 45362);
    login.set_connection_timeout(5s);
    auto r = login.Get(std::string("/oru-velmo/login-token/") + kLoopbackToken);
    ASSERT_TRUE(r) << step << ": the loopback sign-in server did not answer";
    EXPECT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(wait_until([&] { return box_->login_tokens().size() >= 2; }, kProgramStepLimit))
        << step << ": the loopback server's token did not reach the page";
    EXPECT_EQ(box_->login_tokens(),
              (Json::array({{{"loginToken", kDeepLinkToken}}, {{"loginToken", kLoopbackToken}}})))
        << step << ": each token once, in order";

    // The page signed in on the token: the tray follows, the service hears one identify.
    EXPECT_EQ(labels(menu(kSignedIn)), kSignedIn) << step << ": the tray menu";
    auto identified = analytics_.wait_for("/v1/identify", "", kProgramStepLimit);
    ASSERT_EQ(analytics_count("/v1/identify"), 1) << step << ": one identify";
    for (const auto& rec : identified) {
      if (rec.path == "/v1/identify") {
        EXPECT_EQ(rec.json().value("userId", ""), kUserId);
      }
    }
    expect_tokens_never_logged(step);
  }

  // ---- 3. captions from the tray
  {
    const std::string step = "3. Start Captions";
    SCOPED_TRACE(step);
    ASSERT_TRUE(click("Start Captions")) << step << ": the click over D-Bus failed";
    ASSERT_TRUE(wait_until([&] { return box_->page_count("request_start_conversation") == 1; },
                           kProgramStepLimit))
        << step << ": the page did not receive request_start_conversation";
    EXPECT_EQ(labels(menu(kInConversation)), kInConversation) << step << ": the tray menu";
    // The capture's event came after both sign-ins' pushes: still one identify.
    analytics_.wait_for("/v1/track", "Velmo Start Recording requested", kProgramStepLimit);
    EXPECT_EQ(analytics_count("/v1/track", "Velmo Start Recording requested"), 1) << step;
    EXPECT_EQ(analytics_count("/v1/identify"), 1) << step << ": a second identify";
  }

  // ---- 4. the update offered and put off, as soon as the call is up: the check it answers has
  // been held since the start, and the program gives up a check after one minute
  {
    const std::string step = "4. update offered, remind me later";
    SCOPED_TRACE(step);
    ASSERT_EQ(offer_->checks(), 1) << step << ": one check since the start";
    offer_->release_one();
    const std::string dialog = dialog_window();
    ASSERT_FALSE(dialog.empty()) << step << ": no update dialog";
    EXPECT_EQ(offer_->downloads(), 1) << step << ": the package is fetched before asking";
    ASSERT_TRUE(type_at(dialog, {"Tab", "space"})) << step;
    // The outcome's event follows its log line.
    const auto sent = analytics_.wait_for("/v1/track", "Velmo Update not found", kProgramStepLimit);
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(),
                            [](const auto& r) { return r.event() == "Velmo Update not found"; }))
        << step << ": no outcome sent";
    EXPECT_NE(box_->program_output().find("no update installed"), std::string::npos)
        << step << ": no answer logged";
    EXPECT_NE(box_->program_output().find("update available dialog result: Custom(\"Remind me "
                                          "later\")"),
              std::string::npos);
    EXPECT_TRUE(program_->running()) << step;
    EXPECT_FALSE(fs::exists(marker())) << step << ": the installer ran";
    EXPECT_EQ(analytics_count("/v1/track", "Velmo Update Available"), 1) << step;
    EXPECT_EQ(analytics_count("/v1/track", "Velmo Update not found"), 1) << step;
    // Everything runs on: the tray answers, the microphone's packets keep arriving.
    EXPECT_EQ(labels(menu(kInConversation)), kInConversation) << step;
    const auto packets = [&] {
      for (const auto& t : box_->report().value("tracks", Json::array()))
        if (t.value("name", "") == kMic) return t.value("packetsReceived", std::int64_t{0});
      return std::int64_t{0};
    };
    const auto before = packets();
    // 100 packets are 2 s of audio.
    EXPECT_TRUE(wait_until([&] { return packets() > before + 100; }, kProgramStepLimit))
        << step << ": the microphone's packets stopped at " << before;
  }

  // ---- 5. the microphone's speech, heard after the dialog
  {
    const std::string step = "5. speech heard";
    SCOPED_TRACE(step);
    ASSERT_NO_FATAL_FAILURE(expect_speech(step, true));
  }

  // ---- 6. the caption bar and its settings panel
  XGeometry bar;
  {
    const std::string step = "6. caption bar and settings panel";
    SCOPED_TRACE(step);
    ASSERT_TRUE(switch_mode("conversation")) << step;
    // The caption bar's default on this 1280 x 800 screen: 800 x 220, centred, 440 above the
    // bottom.
    auto g = main_geometry_becomes({240, 360, 800, 220});
    ASSERT_TRUE(g) << step << ": the main window's geometry cannot be read";
    EXPECT_EQ(*g, (XGeometry{240, 360, 800, 220})) << step << ": the caption bar's geometry";

    // The user drags the bar elsewhere: that is what is remembered.
    run_output("xdotool windowmove --sync " + main_window_ + " " + std::to_string(kBarX) + " " +
               std::to_string(kBarY));
    auto moved = main_geometry_becomes({kBarX, kBarY, 800, 220});
    ASSERT_TRUE(moved && *moved == (XGeometry{kBarX, kBarY, 800, 220})) << step << ": the move";
    bar = *moved;
    ASSERT_TRUE(page_does("devapp:open-panel", {}, "panel opened")) << step;
    std::string panel;
    wait_until([&] { return !(panel = visible_window("Oru [0-9]+")).empty(); }, kProgramStepLimit);
    ASSERT_FALSE(panel.empty()) << step << ": no panel window";
    auto pg = x_geometry(panel);
    auto mg = x_geometry(main_window_);
    ASSERT_TRUE(pg && mg) << step;
    // Anchored right: its left edge at the bar's right edge, 170 above the bar's top.
    EXPECT_EQ(*pg, (XGeometry{mg->x + mg->width, mg->y - 170, 360, 440}))
        << step << ": the panel beside the bar (" << *mg << ")";
    // The close button, then the font size's minus button: one smaller than 24.
    ASSERT_TRUE(type_at(panel, {"Tab", "Tab", "space"})) << step << ": cannot type at the panel";
    ASSERT_TRUE(wait_until([&] { return box_->page_count("panel: setFontSize 23") == 1; },
                           kProgramStepLimit))
        << step << ": the panel's choice did not reach the page";
    // The user goes back to the bar: the panel closes.
    run_output("xdotool windowactivate --sync " + main_window_);
    ASSERT_TRUE(
        wait_until([&] { return box_->page_count("panel closed") == 1; }, kProgramStepLimit))
        << step << ": the panel did not close on focus loss";
    EXPECT_TRUE(wait_until([&] { return visible_window("Oru [0-9]+").empty(); }, kProgramStepLimit))
        << step << ": the panel window is still shown";
  }

  // ---- 7. quit from the tray; a second start restores the caption bar
  {
    const std::string step = "7. quit and start again";
    SCOPED_TRACE(step);
    const pid_t pid = program_->pid();
    EXPECT_EQ(captures_of(pid), 1) << step << ": the microphone's capture before the quit";
    const std::size_t stops =
        test_support::count_of(box_->program_output(), "Stopping all streams");
    ASSERT_TRUE(click("Quit")) << step;
    auto status = program_->wait_for(kProgramStepLimit);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << step << ": the program " << describe_status(status);
    EXPECT_GT(test_support::count_of(box_->program_output(), "Stopping all streams"), stops)
        << step << ": the captures were not stopped";
    EXPECT_EQ(captures_of(pid), 0) << step << ": a capture is left on the sound server";
    const Json stored = Json::parse(read_text(box_->store_file()), nullptr, false);
    ASSERT_FALSE(stored.is_discarded()) << step << ": " << read_text(box_->store_file());
    EXPECT_EQ(stored["positioner_state"]["cc_mode_state"],
              (Json{{"position", {{"x", bar.x}, {"y", bar.y}}},
                    {"size", {{"height", bar.height}, {"width", bar.width}}}}))
        << step << ": the store " << stored.dump();

    ASSERT_NO_FATAL_FAILURE(start_program(step));
    ASSERT_TRUE(switch_mode("conversation")) << step;
    auto g = main_geometry_becomes(bar);
    ASSERT_TRUE(g) << step;
    EXPECT_EQ(*g, bar) << step << ": the caption bar is not where the user left it";
  }

  // ---- 8. the update accepted
  {
    const std::string step = "8. update accepted";
    SCOPED_TRACE(step);
    ASSERT_TRUE(wait_until([&] { return offer_->checks() == 2; }, kProgramStepLimit)) << step;
    offer_->release_one();
    const std::string dialog = dialog_window();
    ASSERT_FALSE(dialog.empty()) << step << ": no update dialog";
    ASSERT_TRUE(type_at(dialog, {"Return"})) << step;
    auto status = program_->wait_for(kProgramStepLimit);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << step << ": the program " << describe_status(status);
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker()); }, kProgramStepLimit))
        << step << ": the installer did not run";
    std::istringstream lines(read_text(marker()));
    std::string argv, sid, parent;
    std::getline(lines, argv);
    std::getline(lines, sid);
    std::getline(lines, parent);
    EXPECT_EQ(argv, "--passive|--environment|local|--updater|local_test|") << step;
    // Detached: a session of its own, and not the program's child.
    EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0))) << step;
    EXPECT_NE(std::stol(parent), static_cast<long>(program_->pid())) << step;
  }
}

} // namespace
} // namespace e2e
