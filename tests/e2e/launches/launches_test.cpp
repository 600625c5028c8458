// The built program launched as a user would, its main page the development web app:
// - a sign-in link handed from one launch to the running one reaches the running instance's page
//   as "login-token" exactly once, whatever the state of the instance, and no log holds the token;
// - the geometry store after a run that moved the main window, after kills mid-run, and a
//   damaged one at the start;
// - a first launch's token gone from its arguments, and the program at work through a flood of
//   sign-in server clients;
// - --help and --version answered at once, with or without a display or a running instance;
// - any other start without a display ends with one line saying so, and one as root with the
//   browser engine's sandbox on says what to do;
// - without the HTTP library the program says once which package it needs, and stays offline;
// - a run writes only into the program's own folders, its browser caches below the cache folder;
// - nothing outside holds the end: standard output on a FIFO nobody reads, the browser engine's
//   helpers stopped; the tray's Quit and SIGTERM each end within the end's bound.
// - the desktop's start-up feedback ends for the first launch once its window is up, and for a
//   later one once the running instance has raised its window with the later launch's time.
#include "support/program_sandbox.hpp"
#include "support/x_desktop.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <link.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kToken = "tk-5d1c0e7a9b";
const std::string kLink = std::string("orupa://login-token/") + kToken;
using test_support::count_of;
using test_support::kProgramStartLimit;
using test_support::kProgramStepLimit;
using test_support::read_text;
using test_support::run_output;
using test_support::wait_until;

// A descriptor the test holds; closed with it.
struct HeldFd {
  int fd = -1;
  ~HeldFd() {
    if (fd >= 0) ::close(fd);
  }
};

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

// How the later launch reaches the running instance: the link first, the link after the options,
// or through xdg-open.
enum class Launch { Direct, LinkLast, XdgOpen };

class Launches : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = test_support::ProgramSandbox::unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fs::exists(test_support::ProgramSandbox::program())) << "the program is not built";
    box_ = std::make_unique<test_support::ProgramSandbox>("oru-deep-link");
    box_->env()["ORUPA_LOG"] = "trace"; // the most the program ever logs
  }

  void TearDown() override {
    if (HasFailure() && box_) std::cerr << box_->diagnostics();
    for (auto* p : {&later_, &instance_})
      p->reset();
    box_.reset();
  }

  void start_web_app(bool listen_later) {
    ASSERT_EQ(box_->start_web_app(listen_later ? Env{{"DEVAPP_LOGIN_TOKEN", "later"}} : Env{}), "");
  }

  bool control(const std::string& cmd) { return box_->page_invokes(cmd); }
  Json report() { return box_->report(); }
  Json tokens() { return box_->login_tokens().is_array() ? box_->login_tokens() : Json::array(); }
  int page_count(const std::string& line) { return box_->page_count(line); }

  std::unique_ptr<Process> launch(std::vector<std::string> args) {
    // The link first: a launch hands over its first argument, as the desktop entry gives it.
    std::vector<std::string> argv{test_support::ProgramSandbox::program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* option : {"--environment", "local", "--updater", "none"})
      argv.push_back(option);
    return box_->launch(argv);
  }

  std::string program_output() { return box_->program_output(); }
  fs::path log_file() const { return box_->log_file(); }
  fs::path store_file() const { return box_->store_file(); }

  // The main window's X window, once it is shown.
  std::string main_window_id() {
    std::string id;
    wait_until(
        [&] {
          id = test_support::visible_window("Orupa");
          return !id.empty();
        },
        kProgramStartLimit);
    return id;
  }

  // Moves the main window to x,y until the store file holds that place. The placement's change
  // of window style may give it a new X window, on a loaded machine after the program said it
  // placed it, so the window shown is found and moved again until the program has heard of it;
  // `id` is the one moved last.
  bool move_main_window_until_saved(int x, int y, std::string* id = nullptr) {
    const std::string at = std::to_string(x) + " " + std::to_string(y);
    const std::string moved =
        "\"position\":{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}";
    std::string window;
    const bool saved = wait_until(
        [&] {
          window = main_window_id();
          run_output("xdotool windowmove --sync " + window + " " + at);
          return wait_until(
              [&] { return read_text(store_file()).find(moved) != std::string::npos; }, 3s);
        },
        kProgramStepLimit);
    if (id) *id = window;
    return saved;
  }

  // The desktop names the program's own entry the handler of orupa: links, as a launch through
  // xdg-open reads it.
  bool handler_registered() const {
    return read_text(box_->dir() / "config/mimeapps.list")
               .find("x-scheme-handler/orupa=orupa.desktop") != std::string::npos;
  }

  // The hand-overs the running instance has taken so far.
  std::size_t hand_overs() { return count_of(program_output(), "deep link request"); }

  // Neither standard output nor the log file holds the token anywhere.
  void expect_token_never_logged() {
    EXPECT_EQ(program_output().find(kToken), std::string::npos) << "standard output";
    ASSERT_TRUE(fs::exists(log_file()));
    EXPECT_EQ(read_text(log_file()).find(kToken), std::string::npos) << "log file";
  }

  // One launch of the program with `env` and `args`, run to its end (within the start's limit):
  // its status and what it printed, kept in the box as `log`.
  auto run_to_end(const Env& env, const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv{test_support::ProgramSandbox::program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path out = box_->dir() / log;
    Process p(argv, env, out);
    auto status = p.wait_for(kProgramStartLimit);
    return std::pair{status, read_text(out)};
  }
  // A start that could not go on ended with status 1, kept the token out of what it said, and
  // made neither the instance's socket nor its lock file.
  void expect_stopped_before_the_instance(const std::optional<int>& status,
                                          const std::string& out) {
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
        << describe_status(status) << "\n"
        << out;
    EXPECT_EQ(out.find(kToken), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(box_->dir() / "app.orupa")) << "the socket stayed";
    EXPECT_FALSE(fs::exists(box_->dir() / "app.orupa.lock")) << "a lock file was made";
  }
  // With an instance running, the same launch with the link hands it over: it ends with status 0
  // and the instance's page gets the token.
  template <class LaunchWithLink>
  void expect_a_running_instance_takes_the_link(LaunchWithLink run) {
    start_web_app(false);
    instance_ = launch({});
    ASSERT_TRUE(wait_until(
        [&] { return !instance_->running() || page_count("listening for login-token") == 1; },
        kProgramStartLimit));
    ASSERT_TRUE(instance_->running()) << "the running instance ended";
    auto [status, out] = run();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe_status(status);
    EXPECT_TRUE(wait_until([&] { return tokens().size() == 1; }, kProgramStepLimit)) << report();
  }

  std::unique_ptr<test_support::ProgramSandbox> box_;
  std::unique_ptr<Process> instance_, later_;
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
      {"the link after the options", false, false, Launch::LinkLast},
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
                 ((c.listen_later ? report().contains("counts") : page_count(ready_line) == 1) &&
                  handler_registered());
        },
        kProgramStartLimit));
    ASSERT_TRUE(instance_->running()) << "the running instance ended";

    SilentClient holder;
    if (c.silent_client) {
      ASSERT_TRUE(holder.hold(box_->dir() / "app.orupa"));
    }
    if (c.launch == Launch::XdgOpen) {
      later_ = std::make_unique<Process>(std::vector<std::string>{"xdg-open", kLink}, box_->env(),
                                         box_->dir() / "xdg-open.log");
    } else if (c.launch == Launch::LinkLast) {
      later_ = box_->launch({test_support::ProgramSandbox::program().string(), "--environment",
                             "local", "--updater", "none", kLink});
    } else {
      later_ = launch({kLink});
    }
    auto status = later_->wait_for(kProgramStepLimit);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe_status(status) << "\n"
        << read_text(box_->dir() / "xdg-open.log");
    if (c.launch == Launch::XdgOpen) {
      // xdg-open ends once it started the registered program, which hands over and exits.
      ASSERT_TRUE(wait_until([&] { return hand_overs() == 1; }, kProgramStepLimit));
    }
    if (c.listen_later) {
      ASSERT_TRUE(control("devapp:listen-login-token"));
    }
    ASSERT_TRUE(wait_until([&] { return tokens().size() >= 1; }, kProgramStepLimit))
        << report().dump();

    later_ = launch({});
    status = later_->wait_for(kProgramStepLimit);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    ASSERT_TRUE(wait_until([&] { return hand_overs() == 2; }, kProgramStepLimit));
    const int reports = page_count("listening for login-token");
    ASSERT_TRUE(control("devapp:listen-login-token")); // one more round trip through the page
    ASSERT_TRUE(wait_until([&] { return page_count("listening for login-token") > reports; },
                           kProgramStepLimit));
    EXPECT_EQ(tokens(), (Json::array({{{"loginToken", kToken}}})));
    expect_token_never_logged();
  }
}

// Each launch's start-up sequence is ended by the one that shows its window: the first launch's
// by the program, a later launch's by the running instance, which also takes the later launch's
// click time for the raise. The later process ends at once.
TEST_F(Launches, EachLaunchsStartUpFeedbackEnds) {
  test_support::StartupInfoWatch watch;
  ASSERT_TRUE(watch.ok());
  // Either form the protocol allows: the id quoted or bare.
  auto removed = [&](const std::string& id) {
    const auto all = watch.messages();
    return std::count(all.begin(), all.end(), "remove: ID=\"" + id + "\"") +
           std::count(all.begin(), all.end(), "remove: ID=" + id);
  };
  start_web_app(false);
  box_->env()["DESKTOP_STARTUP_ID"] = "first-launch_TIME11";
  instance_ = launch({});
  box_->env().erase("DESKTOP_STARTUP_ID");
  const std::string window = main_window_id();
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(wait_until([&] { return removed("first-launch_TIME11") == 1; }, kProgramStepLimit))
      << testing::PrintToString(watch.messages());

  box_->env()["DESKTOP_STARTUP_ID"] = "later-launch-2_TIME4242";
  box_->env()["XDG_ACTIVATION_TOKEN"] = "token-2";
  later_ = launch({kLink});
  box_->env().erase("DESKTOP_STARTUP_ID");
  box_->env().erase("XDG_ACTIVATION_TOKEN");
  auto status = later_->wait_for(kProgramStepLimit);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(status);
  EXPECT_TRUE(
      wait_until([&] { return removed("later-launch-2_TIME4242") == 1; }, kProgramStepLimit))
      << testing::PrintToString(watch.messages());
  test_support::XConnection x;
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x.user_time(static_cast<xcb_window_t>(std::stoul(main_window_id()))), 4242u);
  EXPECT_TRUE(instance_->running());
}

// --help and --version print and end at once, before the hand-off and before Qt starts: with no
// display, with one, and with an instance running, whose window is not raised and which is handed
// nothing.
TEST_F(Launches, HelpAndVersionAnswerAtOnce) {
  const std::string version = "orupa " + test_support::env_or("ORU_PROJECT_VERSION") + "\n";
  const std::string usage_start =
      "Run orupa2 with non-standard parameters\n\nUsage: orupa [OPTIONS] [orupa://...]\n";
  int asked = 0;
  auto ask = [&](const std::string& option, bool display) {
    Env env = box_->env();
    if (!display) {
      env.erase("DISPLAY");
      env.erase("WAYLAND_DISPLAY");
    }
    const fs::path out = box_->dir() / ("ask-" + std::to_string(++asked) + ".log");
    Process p({test_support::ProgramSandbox::program().string(), option}, env, out);
    auto status = p.wait_for(kProgramStepLimit);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << option << (display ? " with a display: " : " without a display: ")
        << describe_status(status);
    return read_text(out);
  };
  auto expect_answers = [&](bool display) {
    EXPECT_EQ(ask("--version", display), version);
    EXPECT_EQ(ask("-V", display), version);
    EXPECT_EQ(ask("--help", display).rfind(usage_start, 0), 0u);
    EXPECT_EQ(ask("-h", display).rfind(usage_start, 0), 0u);
  };
  expect_answers(false);
  expect_answers(true);
  // Nothing became an instance.
  EXPECT_FALSE(fs::exists(box_->dir() / "app.orupa"));

  start_web_app(false);
  instance_ = launch({});
  ASSERT_TRUE(wait_until(
      [&] { return !instance_->running() || page_count("listening for login-token") == 1; },
      kProgramStartLimit));
  ASSERT_TRUE(instance_->running()) << "the running instance ended";
  expect_answers(false);
  expect_answers(true);
  // A launch without a link afterwards is the barrier: the instance handles hand-overs in turn.
  later_ = launch({});
  auto status = later_->wait_for(kProgramStepLimit);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ASSERT_TRUE(wait_until([&] { return hand_overs() >= 1; }, kProgramStepLimit));
  EXPECT_EQ(hand_overs(), 1u);
  EXPECT_EQ(count_of(program_output(), "second instance launched"), 1u);
  EXPECT_EQ(count_of(program_output(), "--help"), 0u);
  EXPECT_EQ(count_of(program_output(), "--version"), 0u);
}

// Without a display to show its windows on, any other start says so in one line that names the
// variable to set and ends with status 1: no abort, no core, no instance or lock file left behind,
// nothing of a link in what it prints. A running instance still takes a hand-over from such a
// launch.
TEST_F(Launches, WithoutADisplayAStartSaysSoInOneLine) {
  struct Case {
    const char* name;
    const char* display; // nullptr: unset
    std::vector<std::string> args;
  } cases[] = {
      {"no DISPLAY", nullptr, {}},
      {"no DISPLAY, started by a link", nullptr, {kLink, "--environment", "local"}},
      {"DISPLAY empty", "", {"--updater", "none"}},
      {"a display no server answers", ":987", {"--environment", "local"}},
  };
  int started = 0;
  auto start = [&](const Case& c) {
    Env env = box_->env();
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    if (c.display) env["DISPLAY"] = c.display;
    return run_to_end(env, c.args, "no-display-" + std::to_string(++started) + ".log");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, out] = start(c);
    expect_stopped_before_the_instance(status, out);
    EXPECT_EQ(count_of(out, "\n"), 1u) << out;
    EXPECT_TRUE(out.ends_with("\n")) << out;
    EXPECT_NE(out.find("display"), std::string::npos) << out;
    EXPECT_NE(out.find("DISPLAY"), std::string::npos) << out;
  }

  expect_a_running_instance_takes_the_link([&] { return start(cases[1]); });
}

// Started as root with the browser engine's sandbox on, which the engine refuses, a start says in
// the program's words what to do, on standard error and in the log, and ends with status 1 before
// it becomes the instance; the sandbox stays on. --version is still answered, and a running
// instance still takes the link from such a launch.
TEST_F(Launches, AsRootWithTheSandboxOnAStartSaysWhatToDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root";
  const std::string told = "orupa: cannot start as root:";
  struct Case {
    const char* name;
    const char* flags; // QTWEBENGINE_CHROMIUM_FLAGS; nullptr: unset
    std::vector<std::string> args;
  } cases[] = {
      {"no sandbox setting", nullptr, {"--environment", "local"}},
      {"other engine switches only, started by a link", "--disable-gpu", {kLink}},
  };
  int started = 0;
  auto start = [&](const Case& c) {
    Env env = box_->env();
    env.erase("QTWEBENGINE_DISABLE_SANDBOX");
    env.erase("QTWEBENGINE_CHROMIUM_FLAGS");
    if (c.flags) env["QTWEBENGINE_CHROMIUM_FLAGS"] = c.flags;
    return run_to_end(env, c.args, "as-root-" + std::to_string(++started) + ".log");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, out] = start(c);
    expect_stopped_before_the_instance(status, out);
    EXPECT_EQ(count_of(out, told), 1u) << out;
    EXPECT_NE(out.find("as a normal user"), std::string::npos) << out;
    EXPECT_NE(out.find("QTWEBENGINE_DISABLE_SANDBOX=1"), std::string::npos) << out;
    EXPECT_EQ(count_of(read_text(log_file()), "cannot start as root:"),
              static_cast<size_t>(started));
  }

  Env env = box_->env();
  env.erase("QTWEBENGINE_DISABLE_SANDBOX");
  const fs::path version = box_->dir() / "as-root-version.log";
  Process asked({test_support::ProgramSandbox::program().string(), "--version"}, env, version);
  auto answered = asked.wait_for(kProgramStepLimit);
  EXPECT_TRUE(answered && WIFEXITED(*answered) && WEXITSTATUS(*answered) == 0)
      << describe_status(answered);
  EXPECT_EQ(read_text(version).rfind("orupa ", 0), 0u) << read_text(version);

  expect_a_running_instance_takes_the_link([&] { return start(cases[1]); });
}

// The instance died and left its socket: the launch with the link becomes the instance and its
// own page gets the token.
TEST_F(Launches, StaleSocketLaunchBecomesTheInstance) {
  start_web_app(false);
  instance_ = launch({});
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(box_->dir() / "app.orupa"); }, kProgramStartLimit));
  instance_->kill_group(SIGKILL);
  instance_->wait_for(kProgramStepLimit);
  ASSERT_TRUE(fs::is_socket(box_->dir() / "app.orupa")) << "no stale socket left";

  later_ = launch({kLink});
  ASSERT_TRUE(
      wait_until([&] { return tokens().size() >= 1 || !later_->running(); }, kProgramStartLimit))
      << report().dump();
  ASSERT_TRUE(later_->running()) << "the launch did not become the instance";
  EXPECT_EQ(tokens(), (Json::array({{{"loginToken", kToken}}})));
  expect_token_never_logged();
}

// A first launch by a link: once the token is read, the program's own arguments, which every
// local user can read in /proc, show the link without it.
TEST_F(Launches, AFirstLaunchsTokenLeavesItsArguments) {
  start_web_app(false);
  instance_ = launch({kLink});
  ASSERT_TRUE(
      wait_until([&] { return tokens().size() >= 1 || !instance_->running(); }, kProgramStartLimit))
      << report().dump();
  ASSERT_TRUE(instance_->running());
  EXPECT_EQ(tokens(), (Json::array({{{"loginToken", kToken}}})));
  const std::string cmdline = read_text("/proc/" + std::to_string(instance_->pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find(kToken), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(std::string("orupa://login-token/\0", 21)), std::string::npos) << cmdline;
}

// A connection to the sign-in port on loopback, not waiting for it to be accepted.
int connect_login_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(45362);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0) (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// One sign-in over loopback as a browser's navigation would make it; the answer's status line.
std::string sign_in_over_loopback(const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(45362);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /oru-velmo/login-token/" + token +
                                " HTTP/1.1\r\nHost: localhost:45362\r\nSec-Fetch-Dest: "
                                "document\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// Thousands of silent, oversized and refused clients on the sign-in port while the program works:
// it keeps its descriptors, its page answers, it saves its store, and a sign-in goes through.
TEST_F(Launches, ASignInServerFloodLeavesTheProgramWorking) {
  start_web_app(false);
  instance_ = launch({});
  ASSERT_TRUE(wait_until(
      [&] { return !instance_->running() || page_count("listening for login-token") == 1; },
      kProgramStartLimit));
  ASSERT_TRUE(instance_->running());
  const auto program_fds = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(instance_->pid()) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  const auto baseline = program_fds();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> flood;
  for (int i = 0; i < 3000; ++i) {
    int fd = connect_login_port();
    if (fd < 0) break;
    flood.push_back(fd);
  }
  const std::string oversized = "GET / HTTP/1.1\r\nX: " + std::string(1 << 16, 'a');
  for (int i = 0; i < 8 && i < static_cast<int>(flood.size()); ++i)
    (void)!::send(flood[i], oversized.data(), oversized.size(), MSG_NOSIGNAL);
  EXPECT_GE(flood.size(), 2000u);
  EXPECT_LT(program_fds(), baseline + 64) << "the program holds the flood's connections";

  // Its page answers a round trip.
  const int pings = page_count("listening for login-token");
  ASSERT_TRUE(control("devapp:listen-login-token"));
  EXPECT_TRUE(wait_until([&] { return page_count("listening for login-token") > pings; },
                         kProgramStepLimit));
  // It saves its store after the main window moved.
  EXPECT_TRUE(move_main_window_until_saved(230, 160)) << read_text(store_file());
  // And a sign-in goes through, once the flood's held connections reach their deadline.
  EXPECT_TRUE(wait_until([&] { return sign_in_over_loopback(kToken) == "HTTP/1.1 200 OK"; },
                         kProgramStepLimit));
  for (int fd : flood)
    ::close(fd);
  EXPECT_TRUE(wait_until([&] { return tokens().size() >= 1; }, kProgramStepLimit));
  for (const auto& t : tokens())
    EXPECT_EQ(t, (Json{{"loginToken", kToken}}));
}

// The file the dynamic loader opens for `soname`, links resolved; empty when it finds none.
fs::path loaded_file(const char* soname) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!library) library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) return {};
  link_map* map = nullptr;
  fs::path file;
  if (::dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
    file = fs::canonical(map->l_name);
  ::dlclose(library);
  return file;
}

// With the HTTP library hidden (a private mount namespace puts an empty file over it), the
// program says so once, at error, with the package that ships it, and answers offline at every
// retry of the offline page, though the web app answers.
TEST_F(Launches, WithoutTheHttpLibraryItIsNamedOnceAndTheProgramStaysOffline) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespace here (unshare -m not permitted)";
  const fs::path curl = loaded_file("libcurl.so.4");
  ASSERT_FALSE(curl.empty()) << "libcurl.so.4 is not found here";
  start_web_app(false);
  std::vector<std::string> argv{"unshare",
                                "-m",
                                "sh",
                                "-c",
                                "mount --bind /dev/null \"$1\" && shift && exec \"$@\"",
                                "sh",
                                curl.string(),
                                test_support::ProgramSandbox::program().string(),
                                "--environment",
                                "local",
                                "--updater",
                                "none"};
  instance_ = box_->launch(argv);
  ASSERT_TRUE(wait_until(
      [&] { return !instance_->running() || count_of(program_output(), "we are offline") >= 2; },
      kProgramStartLimit));
  ASSERT_TRUE(instance_->running()) << "the program ended";
  const std::string out = program_output();
  EXPECT_EQ(count_of(out, "we are online"), 0u);
  const std::string said = "comes with the package libcurl4, and without it the program stays "
                           "offline";
  ASSERT_EQ(count_of(out, said), 1u);
  const std::size_t at = out.find(said);
  const std::size_t start = out.rfind('\n', at) + 1;
  const std::string line = out.substr(start, out.find('\n', at) - start);
  EXPECT_NE(line.find("[ERROR]"), std::string::npos) << line;
  EXPECT_NE(line.find("the HTTP library cannot be loaded: "), std::string::npos) << line;
  EXPECT_NE(line.find("libcurl.so.4 comes with"), std::string::npos) << line;
}

// What a run writes below the user's folders is the program's own: $XDG_DATA_HOME/app.orupa,
// $XDG_CACHE_HOME/app.orupa, and the desktop entry, icon and link handler that a run from a build
// tree registers; beside them only the caches that the system's libraries share between programs.
// The browser engine's caches are below the cache folder, none below the data folder, where
// earlier versions kept them.
TEST_F(Launches, ARunWritesOnlyItsOwnFolders) {
  // The caches an earlier version kept in the main window's data folder go.
  const fs::path earlier = box_->dir() / "data/app.orupa/orupa_webview";
  for (const char* cache : {"cache/Cache/Cache_Data", "GPUCache"}) {
    fs::create_directories(earlier / cache);
    std::ofstream(earlier / cache / "index") << "x";
  }
  start_web_app(false);
  instance_ = launch({});
  ASSERT_TRUE(wait_until(
      [&] { return !instance_->running() || page_count("listening for login-token") == 1; },
      kProgramStartLimit));
  ASSERT_TRUE(instance_->running()) << "the program ended";
  // The reserve auxiliary window's profile is made on the UI thread's turn after the start.
  ASSERT_TRUE(wait_until([&] { return fs::exists(box_->dir() / "data/app.orupa/aux-1_webview"); },
                         kProgramStepLimit));
  instance_->kill_group(SIGKILL);
  ASSERT_TRUE(instance_->wait_for(kProgramStepLimit));

  const std::set<std::string> own = {"data/app.orupa", "cache/app.orupa", "data/applications",
                                     "data/icons", "config/mimeapps.list"};
  // The GL driver's shaders, fonts, GStreamer's plugin registry and the sound server's cookie.
  const std::set<std::string> shared = {"cache/mesa_shader_cache", "cache/fontconfig",
                                        "cache/gstreamer-1.0", "config/pulse"};
  std::vector<std::string> stray;
  for (const char* root : {"data", "cache", "config"}) {
    for (const auto& entry : fs::directory_iterator(box_->dir() / root)) {
      const std::string name = std::string(root) + "/" + entry.path().filename().string();
      // Qt's compiled shaders, one folder per machine kind, shared by every Qt program.
      if (!own.count(name) && !shared.count(name) && !name.starts_with("cache/qtshadercache-"))
        stray.push_back(name);
    }
  }
  EXPECT_EQ(stray, std::vector<std::string>{});
  const std::set<std::string> cache_names = {
      "Cache", "cache", "GPUCache", "Code Cache", "GrShaderCache", "ShaderCache", "DawnCache"};
  std::vector<std::string> caches_in_data;
  for (const auto& entry : fs::recursive_directory_iterator(box_->dir() / "data/app.orupa"))
    if (entry.is_directory() && cache_names.count(entry.path().filename().string()))
      caches_in_data.push_back(fs::relative(entry.path(), box_->dir()).string());
  EXPECT_EQ(caches_in_data, std::vector<std::string>{});
  // The main page came over HTTP: its cache holds it.
  bool http_cache = false;
  if (fs::exists(box_->dir() / "cache/app.orupa"))
    for (const auto& entry : fs::recursive_directory_iterator(box_->dir() / "cache/app.orupa"))
      http_cache = http_cache || (entry.is_directory() && entry.path().filename() == "Cache");
  EXPECT_TRUE(http_cache);
}

// A run that moved its main window leaves exactly this file once the autosave wrote it: the
// expanded view's geometry (the mode at start-up), compact, with the keys in their order.
TEST_F(Launches, StoreHoldsTheMovedMainWindowAfterARun) {
  start_web_app(false);
  instance_ = launch({});
  ASSERT_TRUE(
      wait_until([&] { return program_output().find("setting position to:") != std::string::npos; },
                 kProgramStartLimit));
  std::string id;
  ASSERT_TRUE(move_main_window_until_saved(210, 140, &id)) << read_text(store_file());
  const std::string moved = "\"position\":{\"x\":210,\"y\":140}";
  const auto size = run_output("xdotool getwindowgeometry " + id + " | sed -n 's/.*Geometry: //p'");
  const auto x = size.find('x');
  ASSERT_NE(x, std::string::npos) << size;
  EXPECT_EQ(read_text(store_file()),
            "{\"positioner_state\":{\"cc_mode_state\":{\"position\":null,\"size\":null},"
            "\"expanded_view_state\":{" +
                moved + ",\"size\":{\"height\":" + size.substr(x + 1) +
                ",\"width\":" + size.substr(0, x) + "}}}}");
}

// `timeout` (like a session manager that signals the process group) sends SIGTERM to the program
// and then to its group, microseconds apart: one stop, the orderly one, with exit status 0, the
// moved window's place in the store and no instance socket left.
TEST_F(Launches, TimeoutsDoubleSignalStopsInOrder) {
  start_web_app(false);
  std::vector<std::string> argv{"timeout", "600", test_support::ProgramSandbox::program().string()};
  for (const char* option : {"--environment", "local", "--updater", "none"})
    argv.push_back(option);
  instance_ = box_->launch(argv);
  const fs::path socket = box_->dir() / "app.orupa";
  ASSERT_TRUE(
      wait_until([&] { return program_output().find("setting position to:") != std::string::npos; },
                 kProgramStartLimit));
  ASSERT_TRUE(fs::exists(socket));
  ASSERT_TRUE(move_main_window_until_saved(230, 160)) << read_text(store_file());
  // Moved once more just before the stop: only the stop's own save can keep this place.
  const std::string last = "\"position\":{\"x\":250,\"y\":170}";
  ASSERT_EQ(run_output("xdotool windowmove --sync " + main_window_id() + " 250 170 && echo moved"),
            "moved");
  // What `timeout` does when it is stopped itself, as at its time-out.
  ASSERT_EQ(::kill(instance_->pid(), SIGTERM), 0);
  const auto status = instance_->wait_for(kProgramStepLimit);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << e2e::describe_status(status);
  EXPECT_EQ(count_of(program_output(), "SIGTERM received: stopping as Quit does"), 1u);
  EXPECT_NE(read_text(store_file()).find(last), std::string::npos) << read_text(store_file());
  EXPECT_FALSE(fs::exists(socket)) << "the instance socket was left behind";
}

// A store file nested a million levels deep once killed every start: the program now starts with
// its main window, keeps the file aside and writes a sound one.
TEST_F(Launches, ADeeplyNestedStoreIsKeptAsideAndTheProgramStarts) {
  fs::create_directories(store_file().parent_path());
  const std::string deep =
      R"({"positioner_state":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
  {
    std::ofstream out(store_file(), std::ios::binary);
    out << deep;
  }
  start_web_app(false);
  instance_ = launch({});
  EXPECT_FALSE(main_window_id().empty()) << "no main window";
  ASSERT_TRUE(instance_->running());
  fs::path bad = store_file();
  bad += ".bad";
  EXPECT_EQ(read_text(bad), deep);
  ASSERT_TRUE(wait_until([&] { return read_text(store_file()).size() < 1000; }, kProgramStepLimit));
  const Json stored = Json::parse(read_text(store_file()), nullptr, false);
  EXPECT_TRUE(stored.is_object()) << read_text(store_file());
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
        kProgramStartLimit));
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * round));
    instance_->kill_group(SIGKILL);
    instance_->wait_for(kProgramStepLimit);
    const Json stored = Json::parse(read_text(store_file()), nullptr, false);
    ASSERT_FALSE(stored.is_discarded()) << read_text(store_file());
    EXPECT_EQ(stored.value("positioner_state", Json()), expected) << stored.dump();
  }
}

// The end's bound (app::kStopBound) and the time to see the process gone.
constexpr auto kEndLimit = 10s + kProgramStepLimit;

// Nothing outside the program holds it or its end. Standard output on a FIFO that nobody reads
// (full): the page's commands and the tray still answer,
// SIGTERM stops it in order and the log file has the stop's lines. The browser engine's helper
// processes stopped (SIGSTOP, as a hung helper): the tray's Quit and SIGTERM each end it within
// the bound, and a launch during that slow end hands over instead of starting a second program.
TEST_F(Launches, NothingOutsideHoldsTheEnd) {
  enum class Way { TrayQuit, Sigterm };
  struct Case {
    const char* name;
    bool stdout_on_fifo;
    bool helpers_stopped;
    Way way;
  } cases[] = {
      {"standard output on a FIFO never read, SIGTERM", true, false, Way::Sigterm},
      {"helpers stopped, the tray's Quit", false, true, Way::TrayQuit},
      {"helpers stopped, SIGTERM", false, true, Way::Sigterm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_EQ(box_->start_bus(), "");
    start_web_app(false);
    const fs::path fifo = box_->dir() / "stdout.fifo";
    HeldFd reader;
    std::vector<std::string> argv{test_support::ProgramSandbox::program().string(), "--environment",
                                  "local", "--updater", "none"};
    if (c.stdout_on_fifo) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      // Held open, never read: the program's open of it does not wait for a reader.
      reader.fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(reader.fd, 0);
      box_->env()["ORU_TEST_STDOUT"] = fifo.string();
      argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >\"$ORU_TEST_STDOUT\""});
    }
    instance_ = box_->launch(argv);
    ASSERT_TRUE(wait_until(
        [&] {
          return !instance_->running() ||
                 (page_count("listening for login-token") == 1 && box_->tray().service());
        },
        kProgramStartLimit));
    ASSERT_TRUE(instance_->running()) << "the program ended";
    const std::string service = *box_->tray().service();

    if (c.stdout_on_fifo) {
      // Filled here, on a description of the test's own: the program's next line finds it full.
      ::fcntl(reader.fd, F_SETFL, O_NONBLOCK);
      const std::string filler(4096, '\n');
      while (::write(reader.fd, filler.data(), filler.size()) > 0) {
      }
      ASSERT_EQ(errno, EAGAIN);
      // Its page's commands answer, and its tray.
      const std::string answered = "get_os_name({}) -> \"Linux\"";
      for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(control("get_os_name"));
        EXPECT_TRUE(wait_until([&] { return page_count(answered) == i; }, kProgramStepLimit));
      }
      EXPECT_FALSE(box_->tray().menu(service).empty()) << "the tray's menu did not answer";
    }
    if (c.helpers_stopped) {
      std::size_t stopped = 0;
      for (const auto& helper : descendants(instance_->pid()))
        if (helper.comm.starts_with("QtWebEngine")) stopped += ::kill(helper.pid, SIGSTOP) == 0;
      ASSERT_GT(stopped, 0u) << "no helper process found";
    }

    const auto asked = std::chrono::steady_clock::now();
    if (c.way == Way::TrayQuit) {
      const auto items = box_->tray().menu(service);
      const auto quit = std::find_if(items.begin(), items.end(),
                                     [](const auto& item) { return item.label == "Quit"; });
      ASSERT_NE(quit, items.end());
      ASSERT_TRUE(box_->tray().click(service, *quit));
    } else {
      ASSERT_EQ(::kill(instance_->pid(), SIGTERM), 0);
    }
    if (c.helpers_stopped) {
      // A launch during the slow end hands over to the ending instance.
      later_ = launch({});
      const auto later = later_->wait_for(kProgramStepLimit);
      EXPECT_TRUE(later && WIFEXITED(*later) && WEXITSTATUS(*later) == 0) << describe_status(later);
    }
    const auto status = instance_->wait_for(kEndLimit);
    ASSERT_TRUE(status.has_value()) << "the program did not end within the bound";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kEndLimit);
    const std::string file = read_text(log_file());
    if (c.stdout_on_fifo) {
      // In order, as when standard output takes every line.
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(status);
      EXPECT_EQ(count_of(file, "SIGTERM received: stopping as Quit does"), 1u);
      EXPECT_EQ(count_of(file, "the stop did not end"), 0u);
      EXPECT_FALSE(fs::exists(box_->dir() / "app.orupa")) << "the instance socket was left behind";
    }
    if (c.way == Way::TrayQuit) {
      EXPECT_EQ(count_of(file, "Quit clicked"), 1u);
    }
    // Ended by the bound: it says so.
    if (c.helpers_stopped && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
      EXPECT_EQ(count_of(file, "the stop did not end within 10000 ms"), 1u) << file;
    }
  }
}

} // namespace
} // namespace e2e
