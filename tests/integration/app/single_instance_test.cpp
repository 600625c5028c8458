#include "core/log.hpp"
#include "shell/single_instance.hpp"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A probe process with pipes on its standard input and output.
class Probe {
public:
  explicit Probe(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string exe = std::getenv("ORU_SI_PROBE");
    std::vector<char*> argv{exe.data()};
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Probe() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The next line of output, or "" when none comes within the bound.
  std::string line(std::chrono::milliseconds bound = 10s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[256];
      auto n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  int wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buffer_;
};

struct SingleInstanceTest : testing::Test {
  void SetUp() override {
    if (!std::getenv("ORU_SI_PROBE")) GTEST_SKIP() << "ORU_SI_PROBE not set";
    dir = std::filesystem::temp_directory_path() /
          ("oru-si-" + std::to_string(::getpid()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(SingleInstanceTest, LaterLaunchesHandOverTheirArgumentAndExit) {
  Probe first({dir.string()});
  ASSERT_EQ(first.line(), "listening");
  struct Case {
    std::vector<std::string> args;
    std::string received;
  } cases[] = {
      {{}, ""},
      {{"orupa://login-token/abc"}, "orupa://login-token/abc"},
      {{"first", "second"}, "first"}, // only the first argument travels
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{dir.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Probe later(args);
    EXPECT_EQ(later.wait(), 0);
    EXPECT_EQ(first.line(), "got " + c.received);
  }
  first.close_input();
  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "app.orupa")) << "socket left behind";
}

TEST_F(SingleInstanceTest, StaleSocketIsReplaced) {
  // A socket file whose owner has gone: nothing listens on it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto path = (dir / "app.orupa").string();
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::is_socket(path));

  Probe first({dir.string(), "x"});
  ASSERT_EQ(first.line(), "listening");
  auto mode = std::filesystem::status(path).permissions();
  EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  Probe later({dir.string(), "hello"});
  EXPECT_EQ(later.wait(), 0);
  EXPECT_EQ(first.line(), "got hello");
}

TEST_F(SingleInstanceTest, SimultaneousLaunchesElectOneListener) {
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < 6; ++i)
    probes.push_back(
        std::make_unique<Probe>(std::vector<std::string>{dir.string(), "p" + std::to_string(i)}));
  // Exactly one prints "listening"; the others hand over to it and exit 0.
  int listeners = 0, handed = 0;
  Probe* listener = nullptr;
  for (auto& p : probes) {
    auto l = p->line(3s);
    if (l == "listening") {
      ++listeners;
      listener = p.get();
    } else {
      EXPECT_EQ(l, "") << "unexpected output";
    }
  }
  ASSERT_EQ(listeners, 1);
  for (auto& p : probes)
    if (p.get() != listener) handed += p->wait() == 0;
  EXPECT_EQ(handed, 5);
  std::set<std::string> got;
  for (int i = 0; i < 5; ++i)
    got.insert(listener->line());
  EXPECT_EQ(got.size(), 5u);
}

TEST_F(SingleInstanceTest, InProcessListenerLogsAndCapsTheLine) {
  std::vector<std::string> logged;
  std::mutex m;
  logging::set_capture([&](const logging::Record& r, const std::string&) {
    std::lock_guard lock(m);
    if (r.target == "orupa") logged.emplace_back(r.message);
  });
  shell::SingleInstanceOptions options;
  options.dir = dir;
  options.max_line = 64;
  auto acquired = shell::acquire_single_instance(options, "");
  ASSERT_TRUE(acquired.ok()) << acquired.error();
  auto& instance = std::get<std::unique_ptr<shell::SingleInstance>>(acquired.value());
  std::promise<shell::SecondInstance> got;
  instance->start([&](const shell::SecondInstance& s) { got.set_value(s); });

  // Too long: refused, and the next hand-off still goes through.
  auto again = shell::acquire_single_instance(options, std::string(100, 'x'));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(std::holds_alternative<shell::HandedOff>(again.value()));
  auto token = shell::acquire_single_instance(options, "orupa://login-token/secret\"1");
  ASSERT_TRUE(token.ok());
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto second = f.get();
  EXPECT_EQ(second.argv, std::vector<std::string>{"orupa://login-token/secret\"1"});
  EXPECT_EQ(second.cwd, std::filesystem::current_path().string());
  instance->stop();
  logging::set_capture(nullptr);
  std::lock_guard lock(m);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "refused a hand-off longer than 64 bytes");
  EXPECT_EQ(logged[1],
            "second instance launched, argv: [\"orupa://login-token/[redacted]\"], cwd: " +
                std::filesystem::current_path().string());
}

TEST(SingleInstanceLog, ArgumentListForm) {
  EXPECT_EQ(shell::describe_argv({}), "[]");
  EXPECT_EQ(shell::describe_argv({"a b", "q\"\\\n"}), "[\"a b\", \"q\\\"\\\\\\n\"]");
  EXPECT_EQ(shell::describe_argv({"x orupa://login-token/abc def"}),
            "[\"x orupa://login-token/[redacted]\"]");
  // Every form of the marker, in every argument.
  EXPECT_EQ(shell::describe_argv({"ORUPA://LOGIN-TOKEN/a", "orupa://Login-Token/b",
                                  "orupa:login-token/c", "orupa://login-token%2Fd"}),
            "[\"ORUPA://LOGIN-TOKEN/[redacted]\", \"orupa://Login-Token/[redacted]\", "
            "\"orupa:login-token/[redacted]\", \"orupa://login-token%2F[redacted]\"]");
}

} // namespace
