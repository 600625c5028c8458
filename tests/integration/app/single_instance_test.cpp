#include "core/fd.hpp"
#include "core/log.hpp"
#include "shell/single_instance.hpp"
#include "support/temp_dir.hpp"

#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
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
    dir = folder.emplace("oru-si").path();
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  void TearDown() override { folder.reset(); }
  std::optional<test_support::TempDir> folder;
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
    auto l = p->line();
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

// A raw client of the instance socket, connected and then left as the test wants it.
core::UniqueFd raw_client(const std::filesystem::path& path) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// True when the running instance has closed its end (no more waiting on this client).
bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

struct Listener {
  explicit Listener(shell::SingleInstanceOptions options) {
    auto acquired = shell::acquire_single_instance(options, "");
    if (!acquired.ok()) throw std::runtime_error(acquired.error());
    instance = std::move(std::get<std::unique_ptr<shell::SingleInstance>>(acquired.value()));
    instance->start([this](const shell::SecondInstance& s) {
      std::lock_guard lock(mutex);
      got.push_back(s.argv.at(0));
      launches.push_back(s.launch);
      cv.notify_all();
    });
  }
  // The hand-offs received so far, once at least `count` have arrived (or the bound passed).
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return got.size() >= count; });
    return got;
  }
  std::unique_ptr<shell::SingleInstance> instance;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::vector<shell::LaunchNotice> launches;
};

// A same-user process that connects and then sends nothing, or a byte now and then, holds no
// later launch: clients are served side by side, so the queue never fills with waiting ones.
TEST_F(SingleInstanceTest, IdleClientsDoNotHoldLaterHandOffs) {
  shell::SingleInstanceOptions options;
  options.dir = dir;
  options.io_timeout = 60s; // none of the idle ones is dropped during the test
  Listener listener(options);
  std::vector<core::UniqueFd> idle;
  for (int i = 0; i < 20; ++i) { // more than the listen queue holds
    idle.push_back(raw_client(dir / "app.orupa"));
    if (!idle.back()) break; // the queue is full: the hand-off below must still get through
  }
  ASSERT_TRUE(idle.front());
  ASSERT_EQ(::send(idle.front().get(), "x", 1, MSG_NOSIGNAL), 1);

  auto later = shell::acquire_single_instance(options, "later");
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_TRUE(std::holds_alternative<shell::HandedOff>(later.value()));
  EXPECT_EQ(listener.wait_for(1), std::vector<std::string>{"later"});
  // The idle ones are all still waiting: "later" did not get through by their being dropped.
  for (const auto& fd : idle)
    if (fd) {
      EXPECT_FALSE(closed_by_peer(fd.get(), 0ms));
    }
  listener.instance->stop();
}

// What a client sent before it closed is its hand-off: the first line, or all of it without a
// line end (a link written without LF loses no character); a client that sent nothing hands
// over the empty text, as a launch without an argument does. A last hand-off shows that nothing
// else arrived.
TEST_F(SingleInstanceTest, ClientThatClosesHandsOverItsFirstLineOrAllItSent) {
  shell::SingleInstanceOptions options;
  options.dir = dir;
  Listener listener(options);
  struct Case {
    std::string sent;
    std::optional<std::string> handed_over;
  };
  const Case cases[] = {
      {"orupa://login-token/abc", "orupa://login-token/abc"},
      {"first\nsecond\n", "first"},
      {"\n", ""},
      {"", ""},
      {"crlf\r\n", "crlf"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sent));
    auto fd = raw_client(dir / "app.orupa");
    ASSERT_TRUE(fd);
    if (!c.sent.empty()) {
      ASSERT_TRUE(core::write_all(fd.get(), c.sent).ok());
    }
    ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
    // Served one after another here, so the order of the hand-offs is the order of the cases.
    ASSERT_TRUE(closed_by_peer(fd.get(), 10000ms));
    if (c.handed_over) expected.push_back(*c.handed_over);
  }
  auto last = shell::acquire_single_instance(options, "last");
  ASSERT_TRUE(last.ok()) << last.error();
  expected.push_back("last");
  EXPECT_EQ(listener.wait_for(expected.size()), expected);
  listener.instance->stop();
}

// A launch's notice travels with its argument; a client that sent its first line and then keeps
// its end open, as an older one might, is answered with that line at its deadline, not dropped.
TEST_F(SingleInstanceTest, TheLaunchNoticeTravelsAndAnOpenEndedLineIsAnswered) {
  shell::SingleInstanceOptions options;
  options.dir = dir;
  options.io_timeout = 300ms;
  Listener listener(options);
  const shell::LaunchNotice launch{"launcher-7_TIME99", "token-1"};
  auto later = shell::acquire_single_instance(options, "orupa://x", launch);
  ASSERT_TRUE(later.ok()) << later.error();
  ASSERT_TRUE(std::holds_alternative<shell::HandedOff>(later.value()));
  ASSERT_EQ(listener.wait_for(1), std::vector<std::string>{"orupa://x"});

  auto open_ended = raw_client(dir / "app.orupa");
  ASSERT_TRUE(open_ended);
  ASSERT_TRUE(core::write_all(open_ended.get(), "held\nstartup-id=held-1\n").ok());
  EXPECT_EQ(listener.wait_for(2), (std::vector<std::string>{"orupa://x", "held"}));
  listener.instance->stop();
  std::lock_guard lock(listener.mutex);
  EXPECT_EQ(listener.launches, (std::vector<shell::LaunchNotice>{launch, {"held-1", ""}}));
}

// Every byte it sends does not buy a client more time: the deadline covers the whole hand-off.
TEST_F(SingleInstanceTest, DribblingClientIsDroppedAtItsDeadline) {
  shell::SingleInstanceOptions options;
  options.dir = dir;
  options.io_timeout = 300ms;
  Listener listener(options);
  auto slow = raw_client(dir / "app.orupa");
  ASSERT_TRUE(slow);
  bool dropped = false;
  // A byte every 100 ms, each well within the time-out; the line never ends. The bound only
  // stops the loop when the fault is back.
  for (int i = 0; i < 200 && !dropped; ++i) {
    if (::send(slow.get(), "x", 1, MSG_NOSIGNAL) != 1) break;
    dropped = closed_by_peer(slow.get(), 100ms);
  }
  EXPECT_TRUE(dropped || closed_by_peer(slow.get(), 0ms));

  auto after = shell::acquire_single_instance(options, "after");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(listener.wait_for(1), std::vector<std::string>{"after"});
  listener.instance->stop();
}

// An instance whose queue is full is a running instance: the later launch does not take the
// socket over and start a second one; it is told so, clearly.
TEST_F(SingleInstanceTest, FullQueueIsABusyInstanceNotAMissingOne) {
  // A stand-in instance that never accepts.
  core::UniqueFd stuck(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = dir / "app.orupa";
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(stuck.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(stuck.get(), 0), 0);
  std::vector<core::UniqueFd> queued;
  for (auto fd = raw_client(path); fd && queued.size() < 64; fd = raw_client(path))
    queued.push_back(std::move(fd));
  ASSERT_LT(queued.size(), 64u) << "the queue never filled";
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  shell::SingleInstanceOptions options;
  options.dir = dir;
  options.busy_retry = 100ms;
  auto acquired = shell::acquire_single_instance(options, "x");
  ASSERT_TRUE(acquired.ok()) << acquired.error();
  auto* busy = std::get_if<shell::InstanceBusy>(&acquired.value());
  ASSERT_NE(busy, nullptr) << "a second instance started";
  EXPECT_NE(busy->error.find("queue is full"), std::string::npos) << busy->error;
  // Still the stand-in's socket, not replaced as a stale one.
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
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

// What the running instance reads of a hand-off, as each version and a hostile same-user
// client may write it: the first line is the argument whatever follows; the notice's lines are
// taken only when valid, one of each, within their bounds.
TEST(HandOffReader, FirstLineThenTheLaunchNotice) {
  const std::string id = "launcher-1-host-orupa-0_TIME4242";
  const std::string max_id(256, 'i');
  struct Case {
    std::string name;
    std::string received;
    std::optional<std::string> line;
    shell::LaunchNotice launch;
    std::size_t ignored = 0;
  } cases[] = {
      {"an older launch", "orupa://x\n", "orupa://x"},
      {"an older launch, no line end", "orupa://x", "orupa://x"},
      {"nothing", "", ""},
      {"with a start-up id", "orupa://x\nstartup-id=" + id + "\n", "orupa://x", {id, ""}},
      {"id and token, CR LF",
       "\r\nstartup-id=" + id + "\r\nactivation-token=t-1\r\n",
       "",
       {id, "t-1"}},
      {"last line without its end", "a\nactivation-token=t-1", "a", {"", "t-1"}},
      {"the longest id", "a\nstartup-id=" + max_id + "\n", "a", {max_id, ""}},
      {"an id one byte too long", "a\nstartup-id=" + max_id + "i\n", "a", {}, 1},
      {"an empty id", "a\nstartup-id=\n", "a", {}, 1},
      {"a space in the id", "a\nstartup-id=x y\n", "a", {}, 1},
      {"a control byte in the id", "a\nstartup-id=x\x1by\n", "a", {}, 1},
      {"a byte past ASCII in the id", "a\nstartup-id=x\xc3\xa9\n", "a", {}, 1},
      {"a second id", "a\nstartup-id=one\nstartup-id=two\n", "a", {"one", ""}, 1},
      {"a later version's line", "a\ncolour=blue\nstartup-id=one\n", "a", {"one", ""}},
      {"a line over the bound",
       "a\nx=" + std::string(600, 'x') + "\nstartup-id=one\n",
       "a",
       {"one", ""},
       1},
      {"too many lines", "a\n" + std::string(8, '\n') + "startup-id=one\n", "a", {}, 1},
      {"first line too long", std::string(65, 'x') + "\nstartup-id=one\n", std::nullopt},
      {"first line at the bound", std::string(64, 'x') + "\n", std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = shell::read_hand_off(c.received, 64);
    EXPECT_EQ(read.line, c.line);
    EXPECT_EQ(read.launch, c.launch);
    EXPECT_EQ(read.ignored.size(), c.ignored) << testing::PrintToString(read.ignored);
  }
}

// A launch writes only what reads back: a value from the environment that would break the lines
// is left out, and the first line is the argument as an older instance reads it.
TEST(HandOffReader, WhatALaunchWritesReadsBack) {
  struct Case {
    std::string name;
    const char* startup_id;
    const char* token;
    shell::LaunchNotice sent;
  } cases[] = {
      {"neither", nullptr, nullptr, {}},
      {"both", "id_TIME7", "tok", {"id_TIME7", "tok"}},
      {"a line end in the id", "id\nstartup-id=forged", "tok", {"", "tok"}},
      {"an empty token", "id", "", {"id", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto launch = shell::launch_notice_from([&](const char* name) -> const char* {
      if (std::string_view(name) == "DESKTOP_STARTUP_ID") return c.startup_id;
      if (std::string_view(name) == "XDG_ACTIVATION_TOKEN") return c.token;
      return nullptr;
    });
    EXPECT_EQ(launch, c.sent);
    const std::string written = shell::write_hand_off("orupa://login-token/a", launch);
    EXPECT_TRUE(written.starts_with("orupa://login-token/a\n")) << written;
    const auto read = shell::read_hand_off(written, 8192);
    EXPECT_EQ(read.line, "orupa://login-token/a");
    EXPECT_EQ(read.launch, c.sent);
    EXPECT_TRUE(read.ignored.empty());
  }
}

// The click's time as the launcher wrote it into the id, and the message that ends the launch.
TEST(HandOffReader, StartUpIdTimeAndItsRemoveMessage) {
  struct Case {
    std::string id;
    std::optional<std::uint32_t> time;
  } cases[] = {
      {"launcher-1-host-orupa-0_TIME4242", 4242u},
      {"a_TIME1_TIME99", 99u},
      {"a_TIME4294967295", 4294967295u},
      {"a_TIME4294967296", std::nullopt},
      {"a_TIME", std::nullopt},
      {"a_TIME12x", std::nullopt},
      {"no-time", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(shell::startup_time(c.id), c.time);
  }
  EXPECT_EQ(shell::startup_remove_message("a_TIME1"), "remove: ID=\"a_TIME1\"");
  EXPECT_EQ(shell::startup_remove_message("q\"b\\s"), "remove: ID=\"q\\\"b\\\\s\"");
}

} // namespace
