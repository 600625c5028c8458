// The built program launched as a user would, its main page the development web app:
// - a sign-in link handed from one launch to the running one reaches the running instance's page
//   as "login-token" exactly once, whatever the state of the instance, and no log holds the token;
// - the geometry store after a run that moved the main window, and after kills mid-run.
#include "e2e/main_job/process.hpp"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kDevappPort = 3001;
// Bounds against a hang, not speed goals: the browser engine starts slowly in a sanitizer build.
constexpr auto kStartLimit = 90s;
constexpr auto kStepLimit = 30s;
constexpr const char* kToken = "tk-5d1c0e7a9b";
const std::string kLink = std::string("orupa://login-token/") + kToken;

std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

template <class Pred> bool wait_until(Pred done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A client of the instance's socket that connects and then says nothing.
class SilentClient {
public:
  ~SilentClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool hold(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

private:
  int fd_ = -1;
};

// How the later launch reaches the running instance.
enum class Launch { Direct, XdgOpen };

class Launches : public ::testing::Test {
protected:
  void SetUp() override {
    if (env_or("ORU_TEST_SERVICES") != "1" || env_or("DISPLAY").empty())
      GTEST_SKIP() << "needs scripts/test-services (an X server and a sound server)";
    program_ = fs::path(env_or("ORU_BINARY_DIR")) / "orupa";
    ASSERT_TRUE(fs::exists(program_)) << program_ << " is not built";
    std::string tmpl = (fs::temp_directory_path() / "oru-deep-link.XXXXXX").string();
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
    env_["ORUPA_LOG"] = "trace"; // the most the program ever logs
    env_["ASAN_OPTIONS"] = "new_delete_type_mismatch=0:detect_leaks=0";
    env_["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- program output:\n" << read_text(dir_ / "program.log");
      std::cerr << "---- web app output:\n" << read_text(dir_ / "devapp.log");
    }
    for (auto* p : {&later_, &instance_, &devapp_})
      p->reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void start_web_app(bool listen_later) {
    Env web_env = env_;
    web_env["DEVAPP_OUT"] = (dir_ / "devapp").string();
    web_env["DEVAPP_QUIET"] = "1";
    web_env["DEVAPP_MUTE"] = "1";
    if (listen_later) web_env["DEVAPP_LOGIN_TOKEN"] = "later";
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

  bool control(const std::string& cmd) {
    httplib::Client http("127.0.0.1", kDevappPort);
    auto r = http.Post("/control", Json{{"cmd", cmd}, {"args", Json::object()}}.dump(),
                       "application/json");
    return r && r->status == 204;
  }

  Json report() {
    auto j = Json::parse(read_text(dir_ / "devapp" / "report.json"), nullptr, false);
    return j.is_object() ? j : Json::object();
  }
  Json tokens() { return report().value("loginTokens", Json::array()); }
  int page_count(const std::string& line) {
    auto counts = report().value("counts", Json::object());
    return counts.value(line, 0);
  }

  std::unique_ptr<Process> launch(std::vector<std::string> args) {
    // The link first: a launch hands over its first argument, as the desktop entry gives it.
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* option : {"--environment", "local", "--updater", "none"})
      argv.push_back(option);
    return std::make_unique<Process>(argv, env_, dir_ / "program.log");
  }

  std::string program_output() { return read_text(dir_ / "program.log"); }
  fs::path log_file() const { return dir_ / "data" / "app.orupa" / "logs" / "orupa2-debug.log"; }
  fs::path store_file() const { return dir_ / "data" / "app.orupa" / "orupa.store"; }

  // The main window's X window, once it is shown.
  std::string main_window_id() {
    std::string id;
    wait_until(
        [&] {
          id = run_output("xdotool search --onlyvisible --name '^Orupa$' | head -1");
          return !id.empty();
        },
        kStartLimit);
    return id;
  }

  std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
      ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

  // The hand-overs the running instance has taken so far.
  std::size_t hand_overs() { return count_of(program_output(), "deep link request"); }

  // Neither standard output nor the log file holds the token anywhere.
  void expect_token_never_logged() {
    EXPECT_EQ(program_output().find(kToken), std::string::npos) << "standard output";
    ASSERT_TRUE(fs::exists(log_file()));
    EXPECT_EQ(read_text(log_file()).find(kToken), std::string::npos) << "log file";
  }

  fs::path program_, dir_;
  Env env_;
  std::unique_ptr<Process> devapp_, instance_, later_;
};

// The token reaches the page once; a launch without a link afterwards is the barrier: its
// hand-over is handled after the link's, and sends nothing.
TEST_F(Launches, LaterLaunchHandsTheTokenToTheRunningInstance) {
  struct Case {
    std::string name;
    bool listen_later;  // the page listens only after the hand-over
    bool silent_client; // a client holds the instance's socket without writing
    Launch launch = Launch::Direct;
  } cases[] = {
      {"page listening", false, false},
      {"page still loading", true, false},
      {"silent client on the socket", false, true},
      {"xdg-open", false, false, Launch::XdgOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start_web_app(c.listen_later);
    instance_ = launch({});
    const std::string ready_line = c.listen_later ? "" : "listening for login-token";
    ASSERT_TRUE(wait_until(
        [&] {
          return !instance_->running() ||
                 (c.listen_later ? report().contains("counts") : page_count(ready_line) == 1) &&
                     program_output().find("registered as the handler of orupa: links") !=
                         std::string::npos;
        },
        kStartLimit));
    ASSERT_TRUE(instance_->running()) << "the running instance ended";

    SilentClient holder;
    if (c.silent_client) ASSERT_TRUE(holder.hold(dir_ / "app.orupa"));
    if (c.launch == Launch::XdgOpen) {
      later_ = std::make_unique<Process>(std::vector<std::string>{"xdg-open", kLink}, env_,
                                         dir_ / "xdg-open.log");
    } else {
      later_ = launch({kLink});
    }
    auto status = later_->wait_for(kStepLimit);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe_status(status) << "\n"
        << read_text(dir_ / "xdg-open.log");
    if (c.launch == Launch::XdgOpen) {
      // xdg-open ends once it started the registered program, which hands over and exits.
      ASSERT_TRUE(wait_until([&] { return hand_overs() == 1; }, kStepLimit));
    }
    if (c.listen_later) ASSERT_TRUE(control("devapp:listen-login-token"));
    ASSERT_TRUE(wait_until([&] { return tokens().size() >= 1; }, kStepLimit)) << report().dump();

    later_ = launch({});
    status = later_->wait_for(kStepLimit);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    ASSERT_TRUE(wait_until([&] { return hand_overs() == 2; }, kStepLimit));
    const int reports = page_count("listening for login-token");
    ASSERT_TRUE(control("devapp:listen-login-token")); // one more round trip through the page
    ASSERT_TRUE(
        wait_until([&] { return page_count("listening for login-token") > reports; }, kStepLimit));
    EXPECT_EQ(tokens(), (Json::array({{{"loginToken", kToken}}})));
    expect_token_never_logged();
  }
}

// The instance died and left its socket: the launch with the link becomes the instance and its
// own page gets the token.
TEST_F(Launches, StaleSocketLaunchBecomesTheInstance) {
  start_web_app(false);
  instance_ = launch({});
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "app.orupa"); }, kStartLimit));
  instance_->kill_group(SIGKILL);
  instance_->wait_for(kStepLimit);
  ASSERT_TRUE(fs::is_socket(dir_ / "app.orupa")) << "no stale socket left";

  later_ = launch({kLink});
  ASSERT_TRUE(wait_until([&] { return tokens().size() >= 1 || !later_->running(); }, kStartLimit))
      << report().dump();
  ASSERT_TRUE(later_->running()) << "the launch did not become the instance";
  EXPECT_EQ(tokens(), (Json::array({{{"loginToken", kToken}}})));
  expect_token_never_logged();
}

// A run that moved its main window leaves exactly this file once the autosave wrote it: the
// expanded view's geometry (the mode at start-up), compact, with the keys in their order.
TEST_F(Launches, StoreHoldsTheMovedMainWindowAfterARun) {
  start_web_app(false);
  instance_ = launch({});
  const std::string id = main_window_id();
  ASSERT_FALSE(id.empty()) << "no main window";
  ASSERT_TRUE(
      wait_until([&] { return program_output().find("setting position to:") != std::string::npos; },
                 kStartLimit));
  ASSERT_FALSE(run_output("xdotool windowmove --sync " + id + " 210 140; echo moved").empty());
  const std::string moved = "\"position\":{\"x\":210,\"y\":140}";
  ASSERT_TRUE(wait_until([&] { return read_text(store_file()).find(moved) != std::string::npos; },
                         kStepLimit))
      << read_text(store_file());
  const auto size = run_output("xdotool getwindowgeometry " + id + " | sed -n 's/.*Geometry: //p'");
  const auto x = size.find('x');
  ASSERT_NE(x, std::string::npos) << size;
  EXPECT_EQ(read_text(store_file()),
            "{\"positioner_state\":{\"cc_mode_state\":{\"position\":null,\"size\":null},"
            "\"expanded_view_state\":{" +
                moved + ",\"size\":{\"height\":" + size.substr(x + 1) +
                ",\"width\":" + size.substr(0, x) + "}}}}");
}

// Killed at any moment of a run, the program leaves a store that parses and holds the geometry it
// started with (a save never leaves half a file behind).
TEST_F(Launches, KillMidRunLeavesAWholeStore) {
  const std::string record =
      R"({"cc_mode_state":{"position":null,"size":null},)"
      R"("expanded_view_state":{"position":{"x":120,"y":90},"size":{"height":500,"width":700}}})";
  fs::create_directories(store_file().parent_path());
  {
    std::ofstream out(store_file(), std::ios::binary);
    out << R"({"positioner_state":)" << record << "}";
  }
  start_web_app(false);
  const Json expected = Json::parse(record);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    instance_ = launch({});
    // From the first save on (the autosave saves as soon as it starts), at a different point of
    // the run each round.
    const auto saved_at =
        fs::exists(store_file()) ? fs::last_write_time(store_file()) : fs::file_time_type::min();
    ASSERT_TRUE(wait_until(
        [&] {
          std::error_code ec;
          return fs::last_write_time(store_file(), ec) != saved_at || !instance_->running();
        },
        kStartLimit));
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * round));
    instance_->kill_group(SIGKILL);
    instance_->wait_for(kStepLimit);
    const Json stored = Json::parse(read_text(store_file()), nullptr, false);
    ASSERT_FALSE(stored.is_discarded()) << read_text(store_file());
    EXPECT_EQ(stored.value("positioner_state", Json()), expected) << stored.dump();
  }
}

} // namespace
} // namespace e2e
