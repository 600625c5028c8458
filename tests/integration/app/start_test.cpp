#include "app/program.hpp"
#include "app/start.hpp"
#include "core/fd.hpp"
#include "shell/fake/fake_backend.hpp"
#include "support/app_harness.hpp"
#include "support/loopback.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "ui_state/shared.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using test_support::Harness;
using test_support::RawServer;

// A loopback HTTP server answering every request with one status.
class StatusServer {
public:
  explicit StatusServer(int status) {
    server_.Get(".*", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("x", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StatusServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Answers 200 to every request once released; until then each request waits in its handler.
class HeldServer {
public:
  HeldServer() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        ++arrived_;
      }
      cv_.notify_all();
      released_.wait();
      res.status = 200;
      res.set_content("x", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HeldServer() {
    release();
    server_.stop();
    thread_.join();
  }
  void release() {
    std::call_once(once_, [this] { release_.set_value(); });
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  httplib::Server server_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag once_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int port_ = 0;
  std::thread thread_;
};

TEST(OnlineCheck, AnyResponseHeadMeansOnline) {
  StatusServer not_found(404), failing(500), fine(200);
  RawServer silent([](int c) { RawServer::wait_closed(c); });
  RawServer head_only([](int c) {
    // The rest of the body never comes.
    (void)core::write_all(
        c, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000\r\n\r\npartial");
    RawServer::wait_closed(c);
  });
  struct Case {
    std::string name;
    std::string base;
    bool online;
  } cases[] = {
      {"404", not_found.base(), true},
      {"500", failing.base(), true},
      {"200", fine.base(), true},
      {"head then stall", head_only.base(), true},
      {"refused", test_support::refused_base(), false},
      {"never answers", silent.base(), false}, // gives up at the time-out
      {"not a URL", "::::", false},
      {"not HTTP", "file:///etc", false},
  };
  // Only a server that never answers waits out the limit; an answer must not race it.
  for (const auto& c : cases)
    EXPECT_EQ(app::check_reachable(c.base + "/cc/conversation", c.online ? 10s : 300ms).online,
              c.online)
        << c.name;
}

// A server that answers before it is asked, in plain text: no TLS handshake can succeed.
class PlainTextServer {
public:
  PlainTextServer() {
    fd_ = test_support::listen_on_loopback(4, port_);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        (void)core::write_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
      }
    });
  }
  ~PlainTextServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string https_base() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Offline, the check says why in words a user can act on.
TEST(OnlineCheck, OfflineSaysWhy) {
  PlainTextServer plain;
  RawServer silent([](int c) { RawServer::wait_closed(c); });
  struct Case {
    std::string name;
    std::string base;
    std::string why_starts;
    std::chrono::milliseconds bound = 300ms;
  } cases[] = {
      {"refused", test_support::refused_base(), "no connection to the server"},
      // The resolver's own tries, without a name server, take a while.
      {"a name that does not resolve", "http://name.invalid", "the server's name does not resolve",
       30s},
      {"not TLS", plain.https_base(), "the secure connection to the server failed"},
      {"never answers", silent.base(), "no answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reached = app::check_reachable(c.base + "/cc/conversation", c.bound);
    EXPECT_FALSE(reached.online);
    EXPECT_TRUE(reached.why_not.starts_with(c.why_starts)) << reached.why_not;
  }
}

// The offline page asks again and again: the cause is logged when it changes, and again after
// the service was reached in between.
TEST(StartRoutine, OfflineCauseIsSaidOncePerChange) {
  StatusServer server(200);
  // A second cause that fails at once: a name that does not resolve waits for the resolver.
  PlainTextServer plain;
  auto o = test_support::local_options();
  test_support::PartsRecorder recorder;
  Harness h(o, recorder.parts());
  h.open_page();
  struct Step {
    std::string base;
    std::size_t said;
  } steps[] = {
      {test_support::refused_base(), 1},
      {test_support::refused_base(), 1},
      {plain.https_base(), 2},
      {test_support::refused_base(), 3},
      {server.base(), 3},
      {test_support::refused_base(), 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.base);
    h.program->options.endpoints.web_bases[0] = step.base;
    (void)h.invoke("start_orupa", shell::Json::object());
    EXPECT_EQ(h.logs.count("offline because "), step.said);
  }
}

TEST(StartRoutine, OnlineShowsTheMainWindow) {
  StatusServer server(404);
  test_support::PartsRecorder recorder;
  auto o = test_support::local_options();
  o.endpoints.web_bases[0] = server.base();
  Harness h(o, recorder.parts());
  h.open_page();
  EXPECT_EQ(h.invoke("start_orupa", shell::Json::object()),
            std::make_pair(true, shell::Json(true)));
  auto main = h.backend->fake_window("orupa");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->config().url, server.base() + "/cc/conversation");
  EXPECT_EQ(recorder.snapshot_events(), std::vector<std::string>{"Velmo Online"});
  for (const char* line :
       {"start_orupa called", "attempting to check if online",
        "we are online, creating orupa window", "orupa window not present, creating it"})
    EXPECT_TRUE(h.logs.contains(line)) << line;
}

TEST(StartRoutine, OfflineThenOnlineAgain) {
  auto o = test_support::local_options();
  // The first check finds nothing; the server comes up before the second.
  o.endpoints.web_bases[0] = test_support::refused_base();
  test_support::PartsRecorder recorder;
  Harness h(o, recorder.parts());
  h.open_page();
  EXPECT_EQ(h.invoke("start_orupa", shell::Json::object()),
            std::make_pair(true, shell::Json(false)));
  EXPECT_TRUE(h.logs.contains("we are offline"));
  ASSERT_TRUE(h.backend->fake_window("offline"));
  EXPECT_TRUE(h.backend->fake_window("offline")->is_visible().value());
  EXPECT_FALSE(h.backend->fake_window("orupa"));

  StatusServer server(200);
  h.program->options.endpoints.web_bases[0] = server.base();
  EXPECT_EQ(h.invoke("start_orupa", shell::Json::object(), "offline"),
            std::make_pair(true, shell::Json(true)));
  EXPECT_TRUE(h.backend->fake_window("orupa"));
  // The offline window is hidden at once and closed after the delay.
  EXPECT_FALSE(h.backend->fake_window("offline")->is_visible().value());
  EXPECT_TRUE(h.logs.contains("hiding offline during close_window_soon"));
  h.clock->advance(3s);
  ASSERT_TRUE(h.backend->wait_closed("offline"));
  EXPECT_TRUE(h.logs.contains("closing offline during close_window_soon"));
  EXPECT_EQ(recorder.snapshot_events(),
            (std::vector<std::string>{"Velmo Offline", "Velmo Online"}));
}

TEST(StartRoutine, ConcurrentRunsCreateOneMainWindow) {
  StatusServer server(200);
  auto o = test_support::local_options();
  o.endpoints.web_bases[0] = server.base();
  Harness h(o);
  h.open_page();
  std::vector<std::future<std::pair<bool, shell::Json>>> answers;
  for (int i = 0; i < 6; ++i)
    answers.push_back(h.backend->invoke("page", "start_orupa", shell::Json::object()));
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(a.get(), std::make_pair(true, shell::Json(true)));
  }
  auto labels = h.backend->created_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "orupa"), 1);
  EXPECT_EQ(h.backend->fake_window("orupa")->reloads(), 5);
}

// Runs of the start routine wait for each other without holding a worker each: while one waits
// for its online check, every other asynchronous command is still answered.
TEST(StartRoutine, QueuedRunsLeaveTheWorkersFree) {
  HeldServer server;
  auto o = test_support::local_options();
  o.endpoints.web_bases[0] = server.base();
  o.online_check_timeout = 60s; // only the release ends the first check
  Harness h(o);
  h.open_page();
  std::vector<std::future<std::pair<bool, shell::Json>>> starts;
  for (std::size_t i = 0; i < h.runtime->threads(); ++i)
    starts.push_back(h.backend->invoke("page", "start_orupa", shell::Json::object()));
  ASSERT_TRUE(server.wait_arrived(1));
  EXPECT_EQ(h.invoke("request_microphone_access", shell::Json::object()),
            std::make_pair(true, shell::Json("Authorized")));
  server.release();
  for (auto& a : starts) {
    ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(a.get(), std::make_pair(true, shell::Json(true)));
  }
  auto labels = h.backend->created_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "orupa"), 1);
}

// The recorded parts with the shared UI state and a tray icon: the tray the user clicks.
app::PartsFactory with_tray(test_support::PartsRecorder& recorder) {
  static const unsigned char kPng[] = {0x89, 'P', 'N', 'G'};
  return [make = recorder.parts()](shell::App& app, const app::Options& o) {
    auto parts = make(app, o);
    parts.ui_state = std::make_shared<ui_state::SharedUiState>();
    parts.tray_icon = kPng;
    return parts;
  };
}

bool main_window_shown(Harness& h) {
  return test_support::eventually([&] {
    auto main = h.backend->fake_window("orupa");
    return main && main->is_visible().value_or(false);
  });
}

// The user closed the offline window while the service was away: once it is back, "Open" or
// "Sign in" in the tray brings the main window.
TEST(StartRoutine, TheTrayBringsTheMainWindowAfterTheOfflineWindowClosed) {
  for (const char* item : {"show", "sign_in"}) {
    SCOPED_TRACE(item);
    auto o = test_support::local_options();
    o.endpoints.web_bases[0] = test_support::refused_base();
    test_support::PartsRecorder recorder;
    Harness h(o, with_tray(recorder));
    h.open_page();
    EXPECT_EQ(h.invoke("start_orupa", shell::Json::object()),
              std::make_pair(true, shell::Json(false)));
    h.backend->request_close("offline");
    ASSERT_TRUE(h.backend->wait_closed("offline"));

    StatusServer server(200);
    h.program->options.endpoints.web_bases[0] = server.base();
    h.backend->click_tray(item);
    ASSERT_TRUE(main_window_shown(h));
    EXPECT_EQ(h.backend->fake_window("orupa")->config().url, server.base() + "/cc/conversation");
    EXPECT_EQ(h.logs.count_exact("no main window: running start_orupa"), 1u);
    EXPECT_EQ(recorder.snapshot_events(),
              (std::vector<std::string>{"Velmo Offline", "Velmo Online"}));
  }
}

// Clicks while the tray's run waits for its online check add no run: each would wait out a
// check of its own, and show its window once more.
TEST(StartRoutine, TrayClicksDuringARunAddNone) {
  HeldServer server;
  auto o = test_support::local_options();
  o.endpoints.web_bases[0] = server.base();
  o.online_check_timeout = 60s; // only the release ends the check
  test_support::PartsRecorder recorder;
  Harness h(o, with_tray(recorder));
  for (int i = 0; i < 3; ++i)
    h.backend->click_tray("show");
  ASSERT_TRUE(server.wait_arrived(1));
  ASSERT_TRUE(test_support::eventually(
      [&] { return h.logs.count_exact("no main window: start_orupa is under way") == 2; }));
  server.release();
  ASSERT_TRUE(main_window_shown(h));
  EXPECT_EQ(h.logs.count_exact("start_orupa called"), 1u);
  EXPECT_EQ(h.backend->fake_window("orupa")->reloads(), 0);
}

// A quit while the online check waits for the server ends the program at once: the check gives
// up, and nothing is said or shown of an offline service.
TEST(StartRoutine, AQuitDuringTheOnlineCheckIsNotHeldByIt) {
  test_support::LogCapture logs;
  HeldServer server;
  auto o = test_support::local_options();
  o.endpoints.web_bases[0] = server.base();
  o.online_check_timeout = 60s; // only the release or the quit ends the check
  o.end_bound = 120s;           // the run's own bound below is the one that fails the test
  test_support::TempDir data;
  o.data_dir = data.path();
  test_support::PartsRecorder recorder;
  auto backend = std::make_unique<shell::fake::FakeBackend>();
  auto* fake = backend.get();
  test_support::ProgramRun run(std::move(backend), std::make_shared<runtime::Runtime>(), o,
                               with_tray(recorder));
  ASSERT_TRUE(test_support::eventually([&] { return fake->tray_menus_set() > 0; }));
  ASSERT_TRUE(server.wait_arrived(1));
  fake->click_tray("quit");
  EXPECT_EQ(run.end(), 0);
  for (const char* line : {"we are offline", "we are online", "error creating"})
    EXPECT_FALSE(logs.contains(line)) << line;
  const auto events = recorder.snapshot_events();
  for (const char* event : {"Velmo Offline", "Velmo Online"})
    EXPECT_EQ(std::count(events.begin(), events.end(), event), 0) << event;
}

} // namespace
