// The update road on the Qt backend, driven from outside as a user would: the program waits, asks
// a loopback server for a newer release, downloads and verifies it, and asks in a real dialog,
// answered with xdotool. On "Yes" it starts the package's installer, detached, and ends with 0;
// otherwise it runs on.
#include "support/analytics_api.hpp"
#include "support/program_sandbox.hpp"
#include "support/update_packages.hpp"
#include "support/update_server.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <ranges>
#include <set>
#include <sstream>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds against a hang, not speed goals: the browser engine starts slowly in a sanitizer build.
constexpr auto kStartLimit = 120s;
constexpr auto kStepLimit = 30s;
constexpr const char* kDialogTitle = "Orupa Update";

using test_support::run_output;
using test_support::wait_until;

// The processes below `root` (its children, theirs, and so on), as /proc lists them now.
std::set<pid_t> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (name) state ppid ...": the name may hold anything, up to the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (rest >> state >> parent)
      children[static_cast<pid_t>(parent)].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::set<pid_t> found;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    for (pid_t c : children[p])
      if (found.insert(c).second) next.push_back(c);
  }
  return found;
}

// The sockets and pipes above descriptor 2 that `pid` holds, by the kernel's name for each
// ("socket:[4711]"), which no other one has while it exists.
std::set<std::string> channels(pid_t pid) {
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::stoi(fd.path().filename().string()) <= 2) continue;
    const auto target = fs::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[") || target.starts_with("pipe:[")) found.insert(target);
  }
  return found;
}

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A zombie still has its entry: only a process that was waited for is gone.
bool gone(pid_t pid) {
  return !fs::exists("/proc/" + std::to_string(pid));
}

std::string listed(auto&& items) {
  std::ostringstream out;
  for (const auto& item : items)
    out << item << ' ';
  return out.str();
}

class UpdateRoad : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = test_support::ProgramSandbox::unavailable(); !why.empty()) GTEST_SKIP() << why;
    box_ = std::make_unique<test_support::ProgramSandbox>("oru-update-road");
    box_->env()["ORUPA_LOG"] = "trace";

    server_ = std::make_unique<updater_test::UpdateServer>();
    server_->package = updater_test::zip(
        {{.name = "orupa.run", .data = updater_test::recording_installer(marker())}});
    server_->check_body =
        nlohmann::json{{"version", "9.0.0"},
                       {"url", server_->base() + "/package.zip"},
                       {"signature", key_.sign(server_->package, "version:9.0.0")}}
            .dump();
    box_->env()["ORU_TEST_UPDATE_CHECK"] = server_->base() + "/check";
    box_->env()["ORU_TEST_UPDATE_KEY"] = key_.public_key();
  }

  void TearDown() override {
    if (HasFailure() && box_) std::cerr << "---- program output:\n" << output();
    program_.reset();
    server_.reset();
    box_.reset();
  }

  // The main page is a remote one, out of reach in the test network: no web app is needed. The
  // last argument, a link that signs nobody in, is one the installer is not handed.
  void launch() {
    program_ = box_->launch({ORU_UPDATE_ROAD_PROGRAM, "--updater", "local_test", "--environment",
                             "canary", "orupa://open"});
    ASSERT_TRUE(program_->started());
  }

  std::string output() const { return box_->program_output(); }
  bool logged(const std::string& line) const { return output().find(line) != std::string::npos; }
  fs::path marker() const { return box_->dir() / "marker"; }

  // The update dialog's X window, once it is shown; empty if the program ended first.
  std::string dialog_window() {
    std::string id;
    wait_until(
        [&] {
          id = test_support::visible_window(kDialogTitle);
          return !id.empty() || !program_->running();
        },
        kStartLimit);
    return id;
  }

  // No window manager activates it: given the input focus, it is typed at as a keyboard would.
  void answer(const std::string& id, const std::vector<std::string>& keys) {
    ASSERT_FALSE(
        run_output("timeout 5 xdotool windowfocus --sync " + id + " && echo focused").empty());
    for (const auto& key : keys)
      ASSERT_FALSE(run_output("xdotool key '" + key + "' && echo sent").empty()) << key;
  }

  std::unique_ptr<test_support::ProgramSandbox> box_;
  updater_test::Minisign key_;
  std::unique_ptr<updater_test::UpdateServer> server_;
  std::unique_ptr<Process> program_;
};

TEST_F(UpdateRoad, AnswersOfTheUser) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* result; // as the log reports the answer
    bool installs;
  };
  const Case cases[] = {
      {"yes", {"Return"}, "Custom(\"Yes\")", true}, // the default button
      {"remind me later", {"Tab", "space"}, "Custom(\"Remind me later\")", false},
      {"dismissed", {"Escape"}, "Cancel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    box_->env()["ORU_TEST_UPDATE_DELAY_MS"] = "500";
    launch();
    const std::string id = dialog_window();
    ASSERT_FALSE(id.empty()) << "no update dialog";
    ASSERT_TRUE(logged("update_task: checking for an update in 500 ms"));
    // The check of the test bucket, then the download, before anything is asked.
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("/check?bucket=test&target=linux&arch=", 0), 0u) << requests[0];
    EXPECT_EQ(requests[1], "/package.zip");
    EXPECT_FALSE(fs::exists(marker()));
    answer(id, c.keys);

    if (c.installs) {
      const auto status = program_->wait_for(kStepLimit);
      ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << describe_status(status);
      ASSERT_TRUE(wait_until([&] { return fs::exists(marker()); }, kStepLimit));
      std::istringstream lines(updater_test::read_bytes(marker()));
      std::string args, sid, parent;
      std::getline(lines, args);
      std::getline(lines, sid);
      std::getline(lines, parent);
      EXPECT_EQ(args, "--passive|--updater|local_test|--environment|canary|");
      // A session of its own, neither the program's (which is this test's) nor its group's.
      EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
      EXPECT_NE(std::stol(sid), static_cast<long>(program_->pid()));
      EXPECT_NE(std::stol(parent), static_cast<long>(program_->pid()));
      EXPECT_TRUE(logged("attempting to update"));
      EXPECT_FALSE(logged("no update installed"));
    } else {
      ASSERT_TRUE(wait_until([&] { return logged("no update installed"); }, kStepLimit));
      EXPECT_TRUE(program_->running());
      EXPECT_FALSE(logged("attempting to update"));
      EXPECT_FALSE(fs::exists(marker()));
    }
    EXPECT_TRUE(logged(std::string("update available dialog result: ") + c.result));
    EXPECT_FALSE(logged("error checking for update"));
  }
}

// "Yes" to an installer that the system refuses only once the program has stopped (its
// interpreter is no program): the program is running again afterwards, under the same process
// and its own name, with no process and no socket or pipe of the first run left, and that start
// sends "Velmo Update failure" without asking again.
TEST_F(UpdateRoad, AnInstallerThatCannotBeExecutedLeavesTheProgramRunning) {
  test_support::AnalyticsApi analytics;
  const auto junk = updater_test::junk_interpreter(box_->dir());
  server_->package =
      updater_test::zip({{.name = "orupa.run", .data = "#!" + junk.string() + "\n"}});
  server_->check_body = nlohmann::json{{"version", "9.0.0"},
                                       {"url", server_->base() + "/package.zip"},
                                       {"signature", key_.sign(server_->package, "version:9.0.0")}}
                            .dump();
  box_->env()["ORU_TEST_UPDATE_DELAY_MS"] = "500";
  box_->env()["ORU_TEST_ANALYTICS_BASE"] = analytics.base();
  // The local environment sends analytics to the stand-in; its web app is not needed here.
  program_ = box_->launch({ORU_UPDATE_ROAD_PROGRAM, "--updater", "local_test", "--environment",
                           "local", "orupa://open"});
  ASSERT_TRUE(program_->started());
  const std::string id = dialog_window();
  ASSERT_FALSE(id.empty()) << "no update dialog";
  const pid_t pid = program_->pid();
  const auto first_run = descendants(pid); // the web engine's helpers
  const auto first_channels = channels(pid);
  ASSERT_FALSE(first_run.empty()) << "no helper processes to follow";
  ASSERT_FALSE(first_channels.empty());
  answer(id, {"Return"});

  auto failure = [&] {
    for (const auto& r : analytics.received())
      if (r.event() == "Velmo Update failure") return r.json()["properties"].value("error", "");
    return std::string();
  };
  ASSERT_TRUE(wait_until([&] { return !failure().empty() || !program_->running(); }, kStartLimit));
  EXPECT_TRUE(program_->running());
  const std::string error = failure();
  EXPECT_TRUE(error.starts_with("Error installing update: cannot start the installer ") &&
              error.ends_with("/orupa.run: Exec format error"))
      << error;
  EXPECT_TRUE(logged("attempting to update"));
  EXPECT_TRUE(logged("starting the program again: "));
  // The start after it reported the failure and asked nothing.
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_TRUE(test_support::visible_window(kDialogTitle).empty());

  EXPECT_EQ(process_name(pid), fs::path(ORU_UPDATE_ROAD_PROGRAM).filename().string().substr(0, 15));
  EXPECT_TRUE(wait_until([&] { return std::ranges::all_of(first_run, gone); }, kStepLimit))
      << "left of the first run: "
      << listed(first_run | std::views::filter([](pid_t p) { return !gone(p); }));
  std::vector<std::string> kept;
  std::ranges::set_intersection(channels(pid), first_channels, std::back_inserter(kept));
  EXPECT_TRUE(kept.empty()) << "the first run's, still held: " << listed(kept);
}

// The build's own wait: the check, and so the question, come no sooner than 20 s after the launch.
TEST_F(UpdateRoad, AsksOnlyAfterTheBuildsWait) {
  const auto launched = Clock::now();
  launch();
  ASSERT_TRUE(wait_until([&] { return !server_->requests().empty() || !program_->running(); },
                         kStartLimit));
  ASSERT_TRUE(program_->running());
  EXPECT_GE(Clock::now() - launched, 20s);
  const std::string id = dialog_window();
  ASSERT_FALSE(id.empty()) << "no update dialog";
  EXPECT_GE(Clock::now() - launched, 20s);
  answer(id, {"Escape"});
  ASSERT_TRUE(wait_until([&] { return logged("no update installed"); }, kStepLimit));
  EXPECT_TRUE(program_->running());
}

} // namespace
} // namespace e2e
