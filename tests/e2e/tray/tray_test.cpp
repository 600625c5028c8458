// The built program's tray menu follows the UI state its page pushes, and the menu's items reach
// the page: the development web app pushes states with "redux_state_update" while a stand-in
// tray host reads and clicks the exported menu over D-Bus, on a session bus of the test's own
// (other tests' tray hosts own the watcher's name on the shared one).
#include "e2e/main_job/process.hpp"
#include "support/tray_host.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::labels;

constexpr int kDevappPort = 3001;
// Bounds against a hang, not speed goals: the browser engine starts slowly in a sanitizer build.
constexpr auto kStartLimit = 90s;
constexpr auto kStepLimit = 30s;

std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

template <class Pred> bool wait_until(Pred done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class Tray : public ::testing::Test {
protected:
  void SetUp() override {
    if (env_or("ORU_TEST_SERVICES") != "1" || env_or("DISPLAY").empty())
      GTEST_SKIP() << "needs scripts/test-services (an X server and a sound server)";
    program_ = fs::path(env_or("ORU_BINARY_DIR")) / "orupa";
    ASSERT_TRUE(fs::exists(program_)) << program_ << " is not built";
    std::string tmpl = (fs::temp_directory_path() / "oru-tray.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    env_ = current_env();
    // The socket, the log, the profiles and the scheme registration go below the test's folder.
    env_["XDG_RUNTIME_DIR"] = dir_.string();
    env_["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    env_["XDG_DATA_HOME"] = (dir_ / "data").string();
    env_["XDG_CACHE_HOME"] = (dir_ / "cache").string();
    env_["HOME"] = dir_.string();
    env_["TMPDIR"] = dir_.string();
    for (const char* d : {"config", "data", "cache"})
      fs::create_directories(dir_ / d);
    env_["ORU_STUN_SERVER"] = "";
    env_["ASAN_OPTIONS"] = "new_delete_type_mismatch=0:detect_leaks=0";
    env_["QTWEBENGINE_DISABLE_SANDBOX"] = "1";

    const std::string bus = "unix:path=" + (dir_ / "bus").string();
    bus_ =
        std::make_unique<Process>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                           "--nopidfile", "--address=" + bus},
                                  env_, dir_ / "bus.log");
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(dir_ / "bus") || !bus_->running(); }, kStepLimit));
    ASSERT_TRUE(bus_->running()) << read_text(dir_ / "bus.log");
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
    host_ = std::make_unique<test_support::TrayHost>(dir_ / "watcher-ready", bus);
    // The program looks for a tray host once, when it shows its icon: the watcher comes first.
    watcher_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", test_support::sni_watcher_script().string(),
                                 (dir_ / "watcher-ready").string()},
        env_, dir_ / "watcher.log");
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(dir_ / "watcher-ready") || !watcher_->running(); }, kStepLimit));
    ASSERT_TRUE(watcher_->running()) << read_text(dir_ / "watcher.log");
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- program output:\n" << read_text(dir_ / "program.log");
      std::cerr << "---- web app output:\n" << read_text(dir_ / "devapp.log");
      std::cerr << "---- page report:\n" << report().dump() << "\n";
    }
    for (auto* p : {&instance_, &devapp_, &watcher_, &bus_})
      p->reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void start_web_app() {
    Env web_env = env_;
    web_env["DEVAPP_OUT"] = (dir_ / "devapp").string();
    web_env["DEVAPP_QUIET"] = "1";
    web_env["DEVAPP_MUTE"] = "1";
    devapp_ = std::make_unique<Process>(
        std::vector<std::string>{
            "node", (fs::path(env_or("ORU_SOURCE_DIR")) / "tools/devapp/server.mjs").string()},
        web_env, dir_ / "devapp.log");
    ASSERT_TRUE(wait_until([&] { return !devapp_->running() || answers(); }, kStepLimit));
    ASSERT_TRUE(devapp_->running()) << "the development web app did not start";
  }

  bool answers() {
    httplib::Client http("127.0.0.1", kDevappPort);
    http.set_connection_timeout(1s);
    auto r = http.Get("/");
    return r && r->status == 200;
  }

  // Queues a command for the page to invoke.
  bool page_invokes(const std::string& cmd, const Json& args) {
    httplib::Client http("127.0.0.1", kDevappPort);
    auto r = http.Post("/control", Json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    return r && r->status == 204;
  }

  Json report() {
    auto j = Json::parse(read_text(dir_ / "devapp" / "report.json"), nullptr, false);
    return j.is_object() ? j : Json::object();
  }
  int page_count(const std::string& line) {
    return report().value("counts", Json::object()).value(line, 0);
  }

  fs::path program_, dir_;
  Env env_;
  std::unique_ptr<test_support::TrayHost> host_;
  std::unique_ptr<Process> bus_, watcher_, devapp_, instance_;
};

Json redux_state(bool signed_in, bool in_conversation) {
  return {
      {"conversation", {{"isInConversation", in_conversation}}},
      {"userProfile",
       {{"parse", signed_in ? Json{{"oruId", "u-7f3a"}} : Json(nullptr)}, {"features", nullptr}}}};
}

// Each step pushes a state (or none, for the state at start-up), waits for the menu it makes, and
// clicks one item, whose request the page must receive exactly once. Then "Quit" ends the program.
TEST_F(Tray, MenuFollowsThePagesStateAndItsItemsReachThePage) {
  struct Step {
    std::string name;
    std::optional<Json> state;
    std::vector<std::string> menu;
    std::string click;   // empty: none
    std::string request; // the page's line for the request the item sends
  };
  const std::vector<std::string> signed_out = {"Open", "Sign in", "Quit"};
  const std::vector<Step> steps = {
      {"signed out at start", std::nullopt, signed_out, "", ""},
      {"signed in",
       redux_state(true, false),
       {"Open", "Sign out", "Start Captions", "Quit"},
       "Start Captions",
       "request_start_conversation"},
      {"in a conversation",
       redux_state(true, true),
       {"Open", "Sign out", "End Captions", "Quit"},
       "End Captions",
       "request_end_conversation"},
      {"signed out again", redux_state(false, false), signed_out, "", ""},
  };

  start_web_app();
  std::vector<std::string> argv{program_.string()};
  for (const char* option : {"--environment", "local", "--updater", "none"})
    argv.push_back(option);
  instance_ = std::make_unique<Process>(argv, env_, dir_ / "program.log");
  // The page listens for the program's requests before it says it listens for the token.
  ASSERT_TRUE(wait_until(
      [&] {
        return !instance_->running() ||
               (host_->service() && page_count("listening for login-token") == 1);
      },
      kStartLimit));
  ASSERT_TRUE(instance_->running()) << "the program ended";
  const std::string service = *host_->service();

  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.state) {
      ASSERT_TRUE(page_invokes("redux_state_update", {{"state", *step.state}}));
    }
    const auto items = host_->await_menu(service, step.menu, kStepLimit);
    ASSERT_EQ(labels(items), step.menu);
    if (step.click.empty()) continue;
    const int before = page_count(step.request);
    auto item = std::find_if(items.begin(), items.end(),
                             [&](const auto& i) { return i.label == step.click; });
    ASSERT_TRUE(host_->click(service, *item));
    ASSERT_TRUE(wait_until([&] { return page_count(step.request) > before; }, kStepLimit))
        << "the page did not receive " << step.request;
  }
  // The page's answer to its last push comes after the requests that came before it.
  const std::string last_push =
      "redux_state_update(" + Json{{"state", *steps.back().state}}.dump() + ") -> null";
  ASSERT_TRUE(wait_until([&] { return page_count(last_push) == 1; }, kStepLimit));
  for (const auto& step : steps) {
    if (!step.request.empty()) {
      EXPECT_EQ(page_count(step.request), 1) << step.request;
    }
  }

  const auto items = host_->menu(service);
  ASSERT_EQ(labels(items), signed_out);
  ASSERT_TRUE(host_->click(service, items.back()));
  auto status = instance_->wait_for(kStepLimit);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(status);
}

} // namespace
} // namespace e2e
