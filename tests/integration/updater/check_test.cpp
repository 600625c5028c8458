#include "core/fd.hpp"
#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"
#include "support/update_packages.hpp"
#include "support/update_server.hpp"
#include "updater/updater.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::RawServer;
using updater::Outcome;
using updater_test::Entry;
using updater_test::zip;

// The task on a loopback server, with recorded ports.
struct Rig {
  Rig() {
    settings.public_key = key.public_key();
    settings.current_version = "2.1.9";
    settings.platform = {"linux", "x86_64"};
    settings.cache_dir = cache.path() / "updates";
  }
  std::shared_ptr<updater::UpdateTask> task(std::optional<std::string> endpoint) {
    return std::make_shared<updater::UpdateTask>(
        settings,
        updater::Ports{
            .after = [](std::chrono::milliseconds, std::function<void()> f) { f(); },
            .post = [](std::function<void()> f) { f(); },
            .track =
                [this](const std::string& name, const json& props) {
                  events.push_back({name, props});
                },
            .ask =
                [this] {
                  ++asked;
                  return answer;
                },
            .end_program = [this] { ++ended; },
            .ending = [] { return false; },
        },
        std::move(endpoint), true, std::vector<std::string>{"orupa://login-token/T", "-u", "test"});
  }
  // One run to its outcome; the task's thread is over by then.
  static core::Result<Outcome> run(const std::shared_ptr<updater::UpdateTask>& task) {
    std::promise<core::Result<Outcome>> outcome;
    task->run([&](core::Result<Outcome> o) { outcome.set_value(std::move(o)); });
    auto result = outcome.get_future().get();
    task->stop();
    return result;
  }
  std::string endpoint() const {
    return server.base() + "/check?bucket=test&target=%7B%7Btarget%7D%7D&arch=%7B%7Barch%7D%7D&"
                           "current_version=%7B%7Bcurrent_version%7D%7D";
  }
  std::string manifest(const std::string& version, const std::string& signature) const {
    return json{
        {"version", version}, {"url", server.base() + "/package.zip"}, {"signature", signature}}
        .dump();
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& [name, props] : events)
      out.push_back(name);
    return out;
  }

  updater_test::Minisign key;
  updater_test::TempDir cache;
  updater_test::UpdateServer server;
  updater::Settings settings;
  std::vector<std::pair<std::string, json>> events;
  std::optional<std::string> answer = "Remind me later";
  int asked = 0, ended = 0;
};

TEST(UpdateCheck, AnswersOfTheServer) {
  struct Case {
    const char* name;
    int status;
    std::string body; // "{signed}" is replaced by a manifest of `version`, signed
    std::string version;
    std::string error; // empty: nothing installed
    bool offered;      // got as far as the question
  };
  const Case cases[] = {
      {"204", 204, "", "", "", false},
      {"404", 404, "nope", "", "the update server answered 404 Not Found", false},
      {"500", 500, "oops", "", "the update server answered 500 Internal Server Error", false},
      {"not JSON", 200, "<html>", "", "the manifest is not JSON", false},
      {"no version", 200, R"({"url":"https://d.example/p","signature":"s"})", "",
       "the manifest has no \"version\"", false},
      {"vv3.1.0", 200, "{signed}", "vv3.1.0", "", true},
      {"equal version", 200, "{signed}", "2.1.9", "", true},
      {"older version", 200, "{signed}", "2.0.0", "", true},
      {"bad pub_date", 200,
       R"({"version":"3.1.0","pub_date":"yesterday","url":"https://d.example/p","signature":"s"})",
       "", "\"pub_date\" is not an RFC 3339 date-time: yesterday", false},
      {"platforms without this platform", 200,
       R"({"version":"3.1.0","platforms":{"windows-x86_64":{"url":"https://d.example/p","signature":"s"}}})",
       "", "the manifest has no entry for linux-x86_64", false},
      {"platforms with this platform", 200, "{platforms}", "3.1.0", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.server.package =
        zip({{.name = "orupa.run",
              .data = updater_test::recording_installer(rig.cache.path() / "marker")}});
    const std::string version = c.version.empty() ? "3.1.0" : c.version;
    const std::string bare = version.substr(version.find_first_not_of('v'));
    const std::string signature = rig.key.sign(rig.server.package, "version:" + bare);
    rig.server.check_status = c.status;
    rig.server.check_body = c.body;
    if (c.body == "{signed}") rig.server.check_body = rig.manifest(version, signature);
    if (c.body == "{platforms}")
      rig.server.check_body =
          json{{"version", version},
               {"url", "https://top.example/ignored"},
               {"signature", "ignored"},
               {"platforms",
                {{"linux-x86_64",
                  {{"url", rig.server.base() + "/package.zip"}, {"signature", signature}}}}}}
              .dump();
    auto task = rig.task(rig.endpoint());
    auto outcome = Rig::run(task);
    // A check that fails finds nothing, like a 204: the run installs nothing and is no failure.
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, Outcome::NothingInstalled);
    EXPECT_EQ(rig.asked, c.offered ? 1 : 0);
    EXPECT_EQ(rig.event_names(), c.offered ? std::vector<std::string>{"Velmo Update Available"}
                                           : std::vector<std::string>{});
    // The placeholders are filled with this platform and the running version.
    ASSERT_FALSE(rig.server.requests().empty());
    EXPECT_EQ(rig.server.requests().front(),
              "/check?bucket=test&target=linux&arch=x86_64&current_version=2.1.9");
    // The check itself still tells a failure from nothing found.
    auto checked = task->check();
    if (c.error.empty())
      EXPECT_TRUE(checked.ok()) << checked.error();
    else
      EXPECT_EQ(checked.ok() ? "" : checked.error(), c.error);
  }
}

TEST(UpdateCheck, DownloadVerifyAndInstall) {
  updater_test::TempDir marker_dir;
  const auto marker = marker_dir.path() / "marker";
  const std::string installer = updater_test::recording_installer(marker);
  const auto junk = updater_test::junk_interpreter(marker_dir.path());
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    int package_status = 200;
    bool tamper = false; // one byte changed after signing
    std::optional<std::string> answer = "Yes";
    std::string error; // empty: no failure
    // The refusal of the installer names the folder it was unpacked into: its end, then.
    std::string installer_error_end;
    bool asked = true;
    bool started = false;
    std::string launch_error; // the exec's, after the program's stop
  };
  const std::vector<Entry> good = {{.name = "orupa.run", .data = installer}};
  const Case cases[] = {
      {.name = "installed", .entries = good, .started = true},
      {.name = "remind me later", .entries = good, .answer = "Remind me later"},
      {.name = "dismissed", .entries = good, .answer = std::nullopt},
      {.name = "download 404",
       .entries = good,
       .package_status = 404,
       .error = "`Download request failed with status: 404 Not Found`",
       .asked = false},
      {.name = "tampered package",
       .entries = good,
       .tamper = true,
       .error = "InvalidSignature",
       .asked = false},
      {.name = "no installer",
       .entries = {{.name = "readme.txt", .data = "hi"}},
       .error = "Error installing update: no installer in package"},
      // What the system would refuse to run is refused while the program still runs whole.
      {.name = "an installer the system cannot run",
       .entries = {{.name = "orupa.run",
                    .data = "\x7f"
                            "ELFjunk"}},
       .installer_error_end = "/orupa.run: Exec format error"},
      {.name = "an installer whose interpreter is missing",
       .entries = {{.name = "orupa.run", .data = "#!/nonexistent/sh\n"}},
       .installer_error_end = "/orupa.run: its interpreter /nonexistent/sh: No such file or "
                              "directory"},
      // Only the exec itself is left for after the stop, and the system can still refuse it.
      {.name = "an interpreter the system cannot run",
       .entries = {{.name = "orupa.run", .data = "#!" + junk.string() + "\n"}},
       .started = true,
       .launch_error = "Exec format error"},
      {.name = "unpacking refused",
       .entries = {{.name = "../evil.run", .data = installer}},
       .error = "Error installing update: refusing the package entry \"../evil.run\": \"..\" in "
                "the name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(marker);
    Rig rig;
    rig.answer = c.answer;
    rig.server.package = zip(c.entries);
    rig.server.package_status = c.package_status;
    rig.server.check_body =
        rig.manifest("3.1.0", rig.key.sign(rig.server.package, "version:3.1.0"));
    if (c.tamper) rig.server.package.back() ^= 1;
    auto task = rig.task(rig.endpoint());
    auto outcome = Rig::run(task);
    // Started only once the program has stopped.
    EXPECT_FALSE(std::filesystem::exists(marker));
    auto launched = task->launch_installer();
    if (c.launch_error.empty()) {
      ASSERT_TRUE(launched.ok()) << launched.error();
    } else {
      ASSERT_FALSE(launched.ok());
      EXPECT_TRUE(launched.error().ends_with(c.launch_error)) << launched.error();
    }
    if (!c.installer_error_end.empty()) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_TRUE(outcome.error().starts_with("Error installing update: cannot start the "
                                              "installer ") &&
                  outcome.error().ends_with(c.installer_error_end))
          << outcome.error();
    } else if (c.error.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(*outcome, c.started ? Outcome::InstallerStarted : Outcome::NothingInstalled);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.error);
    }
    EXPECT_EQ(rig.asked, c.asked ? 1 : 0);
    EXPECT_EQ(rig.ended, c.started ? 1 : 0);
    EXPECT_EQ(rig.server.accept(), "application/octet-stream");
    if (c.started && c.launch_error.empty()) {
      ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(marker); }));
      std::string args;
      std::getline(std::istringstream(updater_test::read_bytes(marker)), args);
      // Only the updater option goes on: the deep link's token stays behind.
      EXPECT_EQ(args, "--passive|-u|test|");
    } else {
      // A refused or failed unpacking, or an installer that did not start, leaves no folder;
      // the exec refused after the stop leaves its record for the next start.
      std::vector<std::string> left;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(*rig.settings.cache_dir, ec))
        left.push_back(e.path().filename().string());
      EXPECT_EQ(left, c.launch_error.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{"install-failure"});
    }
  }
}

// An installer the system refuses once the program has stopped leaves the failure to the next
// start (the program starts itself again at once): it reports it as that run's outcome and
// checks nothing; the start after it checks again.
TEST(UpdateCheck, AnInstallerRefusedAfterTheStopIsReportedByTheNextStart) {
  Rig rig;
  rig.answer = "Yes";
  const auto junk = updater_test::junk_interpreter(rig.cache.path());
  rig.server.package = zip({{.name = "orupa.run", .data = "#!" + junk.string() + "\n"}});
  rig.server.check_body = rig.manifest("3.1.0", rig.key.sign(rig.server.package, "version:3.1.0"));
  auto first = rig.task(rig.endpoint());
  auto outcome = Rig::run(first);
  ASSERT_TRUE(outcome.ok() && *outcome == Outcome::InstallerStarted);
  auto launched = first->launch_installer();
  ASSERT_FALSE(launched.ok());
  const std::string report = "Error installing update: " + launched.error();
  EXPECT_TRUE(report.ends_with(": Exec format error")) << report;
  rig.events.clear();

  std::vector<std::pair<logging::Level, std::string>> lines;
  std::mutex mutex;
  logging::set_capture([&](const logging::Record& r, const std::string&) {
    std::lock_guard lock(mutex);
    if (std::string(r.target) == "oru-main") lines.push_back({r.level, std::string(r.message)});
  });
  auto next = rig.task(rig.endpoint());
  next->start();
  next->stop();
  logging::set_capture(nullptr);
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].first, "Velmo Update failure");
  EXPECT_EQ(rig.events[0].second, (json{{"error", report}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, logging::Level::Warn);
  EXPECT_EQ(lines[0].second, "error checking for update: " + report);
  EXPECT_EQ(rig.server.requests().size(), 2u); // the first run's check and download
  EXPECT_EQ(rig.asked, 1);

  rig.answer = "Remind me later";
  auto after = rig.task(rig.endpoint());
  after->start();
  after->stop();
  EXPECT_EQ(rig.asked, 2);
  EXPECT_EQ(rig.event_names(),
            (std::vector<std::string>{"Velmo Update failure", "Velmo Update Available",
                                      "Velmo Update not found"}));
}

TEST(UpdateCheck, NoRequestWithoutEndpointOrKey) {
  struct Case {
    const char* name;
    bool endpoint;
    std::string key; // "" : the rig's real key
    std::string error;
  };
  const Case cases[] = {
      {"updater none", false, "", ""},
      {"no key built in", true,
       "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRVhBTVBMRTAwMDAwMDAwMDAKUldRQUFBQUFBQU"
       "FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK",
       "no update key is built into this program"},
      {"a malformed key", true, "!!", "the signature or key is not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (!c.key.empty()) rig.settings.public_key = c.key;
    auto outcome = Rig::run(rig.task(c.endpoint ? std::optional(rig.endpoint()) : std::nullopt));
    if (c.error.empty())
      ASSERT_TRUE(outcome.ok() && *outcome == Outcome::NothingInstalled);
    else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.error);
    }
    EXPECT_TRUE(rig.server.requests().empty());
  }
}

// The outcome's one log line and one event. A check that fails is nothing found: no warning,
// and its cause is in no line, no event and no file.
TEST(UpdateCheck, ReportsTheOutcome) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool unreachable;
    logging::Level level;
    std::string line;
    std::string event;
    json properties;
  };
  const json none = json::object();
  const std::string not_found = "Velmo Update not found";
  const Case cases[] = {
      {"nothing found", 204, "", false, logging::Level::Info, "no update installed", not_found,
       none},
      {"an answer 500", 500, "oops", false, logging::Level::Info, "no update installed", not_found,
       none},
      {"an answer 404", 404, "nope", false, logging::Level::Info, "no update installed", not_found,
       none},
      {"an unreachable server", 200, "", true, logging::Level::Info, "no update installed",
       not_found, none},
      {"an invalid manifest", 200, "<html>", false, logging::Level::Info, "no update installed",
       not_found, none},
      {"a download that fails",
       200,
       "{offer}",
       false,
       logging::Level::Warn,
       "error checking for update: `Download request failed with status: 404 Not Found`",
       "Velmo Update failure",
       {{"error", "`Download request failed with status: 404 Not Found`"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<logging::Level, std::string>> lines, others;
    std::mutex mutex;
    logging::set_capture([&](const logging::Record& r, const std::string&) {
      std::lock_guard lock(mutex);
      (std::string(r.target) == "oru-main" ? lines : others)
          .push_back({r.level, std::string(r.message)});
    });
    Rig rig;
    rig.server.check_status = c.status;
    rig.server.check_body = c.body;
    if (c.body == "{offer}") {
      rig.server.check_body = rig.manifest("3.1.0", rig.key.sign("x", "version:3.1.0"));
      rig.server.package_status = 404;
    }
    std::string endpoint = rig.endpoint();
    if (c.unreachable) {
      // A port nobody listens on: the connection is refused.
      int port = 0;
      ::close(test_support::listen_on_loopback(1, port));
      endpoint = "http://127.0.0.1:" + std::to_string(port) + "/check";
    }
    auto task = rig.task(endpoint);
    task->run_and_report();
    task->stop(); // the report is made on the run's thread (the rig posts in place)
    logging::set_capture(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, c.level);
    EXPECT_EQ(lines[0].second, c.line);
    ASSERT_EQ(rig.events.size(), c.event == not_found ? 1u : 2u);
    EXPECT_EQ(rig.events.back().first, c.event);
    EXPECT_EQ(rig.events.back().second, c.properties);
    // The updater's own lines: the endpoint, and nothing of a failed check.
    for (const auto& [level, text] : others)
      EXPECT_TRUE(level == logging::Level::Info && text.starts_with("updater_endpoint: ")) << text;
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(*rig.settings.cache_dir / "install-failure", ec));
  }
}

// While the question is open the task holds no worker of the run time: every worker can meet at
// once. The answer then goes on on the run time.
TEST(UpdateCheck, HoldsNoWorkerWhileItAsks) {
  Rig rig;
  rig.server.package = zip({{.name = "orupa.run", .data = "#!/bin/sh\n"}});
  rig.server.check_body = rig.manifest("3.1.0", rig.key.sign(rig.server.package, "version:3.1.0"));
  runtime::Runtime runtime;
  std::promise<void> asked;
  std::promise<std::optional<std::string>> answer;
  auto answered = answer.get_future().share();
  std::promise<core::Result<Outcome>> outcome;
  auto task = std::make_shared<updater::UpdateTask>(
      rig.settings,
      updater::Ports{
          .after = [&](std::chrono::milliseconds d,
                       std::function<void()> f) { runtime.after(d, std::move(f)); },
          .post = [&](std::function<void()> f) { runtime.spawn(std::move(f)); },
          .track = [](const std::string&, const json&) {},
          .ask =
              [&] {
                asked.set_value();
                return answered.get();
              },
          .end_program = [] {},
          .ending = [] { return false; },
      },
      rig.endpoint(), true, std::vector<std::string>{});
  runtime.spawn(
      [&] { task->run([&](core::Result<Outcome> o) { outcome.set_value(std::move(o)); }); });
  ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
  const auto n = static_cast<std::ptrdiff_t>(runtime.threads());
  auto met = std::make_shared<std::latch>(n);
  std::promise<void> all;
  auto left = std::make_shared<std::atomic<std::ptrdiff_t>>(n);
  for (std::ptrdiff_t i = 0; i < n; ++i)
    runtime.spawn([met, left, &all] {
      met->arrive_and_wait();
      if (--*left == 0) all.set_value();
    });
  auto everyone = all.get_future();
  EXPECT_EQ(everyone.wait_for(10s), std::future_status::ready);
  if (everyone.wait_for(0s) != std::future_status::ready) met->count_down(n); // let them go
  answer.set_value("Remind me later");
  auto result = outcome.get_future().get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, Outcome::NothingInstalled);
  task->stop();
  runtime.shutdown();
}

// What the server says reaches the report only as far as it is needed: the reason phrase comes
// from the status code (a server's own may be anything, invalid UTF-8 included), and quoted text
// is cut.
TEST(UpdateCheck, TheReportHoldsNoServerTextBeyondABound) {
  struct Case {
    const char* name;
    std::string package_answer; // the raw answer for the package; empty: the rig's package
    std::string signature;      // empty: a good one
    std::string error;          // the whole report, or its start when `cut`
    bool cut;
  };
  const Case cases[] = {
      {"a reason phrase that is not UTF-8",
       "HTTP/1.1 500 Bad \xff\xfe reason\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "",
       "`Download request failed with status: 500 Internal Server Error`", false},
      {"no reason phrase", "HTTP/1.1 404 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "",
       "`Download request failed with status: 404 Not Found`", false},
      {"a status without a standard phrase",
       "HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "",
       "`Download request failed with status: 599`", false},
      // Base64 of bytes that are not UTF-8: its message quotes the signature whole.
      {"a huge signature", "", std::string(600000, '/'), "The signature ////", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.package_answer);
    Rig rig;
    rig.server.package = "x";
    rig.server.check_body = json{
        {"version", "3.1.0"},
        {"url", (c.package_answer.empty() ? rig.server.base() : server.base()) + "/package.zip"},
        {"signature",
         c.signature.empty()
             ? rig.key.sign("x", "version:3.1.0")
             : c.signature}}.dump();
    auto task = rig.task(rig.endpoint());
    task->run_and_report();
    task->stop(); // the report is made on the run's thread (the rig posts in place)
    ASSERT_EQ(rig.event_names(),
              (std::vector<std::string>{"Velmo Update Available", "Velmo Update failure"}));
    const auto report = rig.events[1].second.value("error", "");
    if (c.cut) {
      EXPECT_EQ(report.rfind(c.error, 0), 0u) << report.substr(0, 100);
      EXPECT_LE(report.size(), 1024u + 3); // and the ellipsis
    } else {
      EXPECT_EQ(report, c.error);
    }
  }
}

// This process's peak resident memory, in KiB, since the last reset_peak().
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The package comes from this raw server: `send` writes the answer's body after a head without
// a length (so only counting can stop it).
struct DownloadRig {
  explicit DownloadRig(std::function<void(int)> send)
      : server([send](int c) {
          (void)core::write_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                   "Connection: close\r\n\r\n");
          send(c);
        }) {
    rig.server.check_body = json{{"version", "3.1.0"},
                                 {"url", server.base() + "/package.zip"},
                                 {"signature", rig.key.sign("x", "version:3.1.0")}}
                                .dump();
  }
  RawServer server;
  Rig rig;
};

// The download goes to a file in the cache, never into memory: 600 MB are refused at the cap
// with the memory of this process (the program's, in the tests) barely moved, and nothing is
// left in the cache folder. The peak is printed for the record.
TEST(UpdateDownload, ALargeAnswerIsStreamedToAFileAndRefusedAtTheCap) {
  std::atomic<bool> on_disk{false};
  std::filesystem::path cache;
  DownloadRig d([&](int c) {
    const std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 600; ++i) {
      if (!core::write_all(c, chunk)) return; // refused: the client is gone
      // Once 64 MiB are out, they are in a file of the cache folder.
      if (i == 64)
        on_disk = test_support::eventually([&] {
          std::error_code ec;
          for (const auto& e : std::filesystem::recursive_directory_iterator(cache, ec))
            if (e.is_regular_file() && e.file_size() >= (32u << 20)) return true;
          return false;
        });
    }
  });
  cache = *d.rig.settings.cache_dir;
  d.rig.settings.download_limits.max_body_bytes = 512u << 20;
  reset_peak();
  const long before = peak_rss_kib();
  auto outcome = Rig::run(d.rig.task(d.rig.endpoint()));
  const long peak = peak_rss_kib();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "the answer is larger than 536870912 bytes");
  EXPECT_TRUE(on_disk);
  EXPECT_EQ(d.rig.asked, 0);
  EXPECT_TRUE(std::filesystem::is_empty(*d.rig.settings.cache_dir));
  std::cout << "peak resident memory: " << before / 1024 << " MiB before, " << peak / 1024
            << " MiB during a 600 MB download\n";
  RecordProperty("rss_peak_kib", std::to_string(peak));
}

// A server that sends a byte now and then, fast enough for the low-speed abort, still meets the
// total deadline, for the check and for the download alike.
TEST(UpdateDownload, ATrickleMeetsTheTotalDeadline) {
  auto trickle = [](int c) {
    for (int i = 0; i < 600; ++i) {
      if (!core::write_all(c, "x")) return;
      std::this_thread::sleep_for(100ms); // paces the server: 10 bytes a second
    }
  };
  {
    SCOPED_TRACE("download");
    DownloadRig d(trickle);
    d.rig.settings.download_limits.total_timeout = 1s;
    auto outcome = Rig::run(d.rig.task(d.rig.endpoint()));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "HTTP request failed: no answer within 1000 ms");
    EXPECT_TRUE(std::filesystem::is_empty(*d.rig.settings.cache_dir));
  }
  {
    SCOPED_TRACE("check");
    RawServer server([&](int c) {
      (void)core::write_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      trickle(c);
    });
    Rig rig;
    rig.settings.check_limits.total_timeout = 1s;
    auto checked = rig.task(server.base() + "/check")->check();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "HTTP request failed: no answer within 1000 ms");
  }
}

// A server that stops sending is ended by the low-speed bound, long before the total deadline,
// and the report names that bound, for the check and for the download alike.
TEST(UpdateDownload, AStallIsReportedAsTheLowSpeedBound) {
  auto stall = [](int c) {
    (void)core::write_all(c, "some");
    RawServer::wait_closed(c);
  };
  const std::string slow = "HTTP request failed: slower than 1 byte/s for 1 s";
  {
    SCOPED_TRACE("download");
    DownloadRig d(stall);
    d.rig.settings.download_limits.low_speed_time = 1s;
    auto outcome = Rig::run(d.rig.task(d.rig.endpoint()));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), slow);
    EXPECT_TRUE(std::filesystem::is_empty(*d.rig.settings.cache_dir));
  }
  {
    SCOPED_TRACE("check");
    RawServer server([&](int c) {
      (void)core::write_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      stall(c);
    });
    Rig rig;
    rig.settings.check_limits.low_speed_time = 1s;
    auto checked = rig.task(server.base() + "/check")->check();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), slow);
  }
}

// A signed package that unpacks to many times its size is refused once unpacking passes the
// package's proportion, and leaves nothing behind.
TEST(UpdateDownload, APackageUnpackingPastItsProportionIsRefused) {
  Rig rig;
  rig.settings.package_limits.min_total_bytes = 1 << 20;
  rig.server.package = zip({{.name = "orupa.run", .data = std::string(16 << 20, '\0')}});
  ASSERT_LT(rig.server.package.size(), 128u << 10); // deflate makes 16 MiB of zeros tiny
  rig.server.check_body = rig.manifest("3.1.0", rig.key.sign(rig.server.package, "version:3.1.0"));
  rig.answer = "Yes";
  auto outcome = Rig::run(rig.task(rig.endpoint()));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(),
            "Error installing update: the package unpacks to more than 1048576 bytes");
  EXPECT_EQ(rig.ended, 0);
  EXPECT_TRUE(std::filesystem::is_empty(*rig.settings.cache_dir));
}

} // namespace
