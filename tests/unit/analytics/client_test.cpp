// The analytics client against a loopback stand-in of the HTTP API.
#include "analytics/client.hpp"
#include "support/analytics_api.hpp"
#include "support/loopback.hpp"

#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using shell::Json;

constexpr const char* kKey = "TESTWRITEKEY0123456789abcdefABCD";
// Base64 of the key followed by ":" (an empty password).
constexpr const char* kBasic = "Basic VEVTVFdSSVRFS0VZMDEyMzQ1Njc4OWFiY2RlZkFCQ0Q6";

using Received = test_support::AnalyticsApi::Received;
using ApiServer = test_support::AnalyticsApi;

// Outcomes as the sender reports them, awaited by count.
class Outcomes {
public:
  std::function<void(const core::Status&)> hook() {
    return [this](const core::Status& s) {
      {
        std::lock_guard lock(mutex_);
        all_.push_back(s.ok() ? "ok" : s.error());
      }
      cv_.notify_all();
    };
  }
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 30s, [&] { return all_.size() >= n; });
    return all_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
};

struct Fixture : testing::Test {
  analytics::ClientOptions options(std::string base) {
    analytics::ClientOptions o;
    o.destination = [base] { return analytics::Destination{base, kKey}; };
    o.user_id = [this] {
      std::lock_guard lock(mutex);
      return user;
    };
    o.app_version = "1.2.3";
    o.os_version = [] { return std::string("6.1.0"); };
    o.on_outcome = outcomes.hook();
    return o;
  }
  void sign_in(std::optional<std::string> id) {
    std::lock_guard lock(mutex);
    user = std::move(id);
  }
  std::mutex mutex;
  std::optional<std::string> user;
  Outcomes outcomes;
  ApiServer server;
};

std::string event_name(const Received& r) {
  return Json::parse(r.body).value("event", "");
}

TEST_F(Fixture, MessagesAsSent) {
  analytics::Client client(options(server.base()));
  const std::string anon = client.anonymous_id();
  client.track_event("Velmo Setup Begins", Json::object());
  sign_in("u1");
  client.identify("u1");
  client.track_event("Velmo Start Recording requested", Json{{"device", "Mic \"1\""}});
  sign_in("");
  client.track_event("Velmo Online", Json::object());

  struct Expected {
    std::string path;
    std::string body;
  };
  const std::string context =
      R"("context":{"app":{"name":"Oru-Velmo","version":"1.2.3"},"os":{"name":"linux","version":"6.1.0"}})";
  const std::vector<Expected> expected = {
      {"/v1/track", fmt::format(R"({{"type":"track","anonymousId":"{}","event":"Velmo Setup )"
                                R"(Begins","properties":{{}},{}}})",
                                anon, context)},
      {"/v1/identify",
       fmt::format(R"({{"type":"identify","userId":"u1","anonymousId":"{}","traits":null}})",
                   anon)},
      {"/v1/track",
       fmt::format(R"({{"type":"track","userId":"u1","anonymousId":"{}","event":"Velmo Start )"
                   R"(Recording requested","properties":{{"device":"Mic \"1\""}},{}}})",
                   anon, context)},
      {"/v1/track", fmt::format(R"({{"type":"track","userId":"","anonymousId":"{}","event":"Velmo )"
                                R"(Online","properties":{{}},{}}})",
                                anon, context)},
  };
  auto received = server.wait_received(expected.size());
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(received[i].path, expected[i].path) << i;
    EXPECT_EQ(received[i].authorization, kBasic) << i;
    EXPECT_EQ(received[i].content_type, "application/json") << i;
    EXPECT_EQ(received[i].body, expected[i].body) << i;
  }
}

// Text from outside that is not UTF-8 (a server's answer, a device name) is repaired, never
// thrown on: the event goes, with U+FFFD in place of each bad part.
TEST_F(Fixture, InvalidUtf8InPropertiesIsRepairedNotThrown) {
  analytics::Client client(options(server.base()));
  const std::string bad = "Bad \xff\xfe reason";
  EXPECT_NO_THROW(client.track_event("Velmo Update failure",
                                     Json{{"error", bad}, {"nested", Json::array({bad})}}));
  sign_in("u\xc3");
  EXPECT_NO_THROW(client.track_event("signed in", Json::object()));
  auto received = server.wait_received(2);
  ASSERT_EQ(received.size(), 2u);
  const std::string fixed = "Bad \xEF\xBF\xBD\xEF\xBF\xBD reason";
  EXPECT_EQ(received[0].json()["properties"],
            (Json{{"error", fixed}, {"nested", Json::array({fixed})}}));
  EXPECT_EQ(received[1].json()["userId"], "u\xEF\xBF\xBD");
  EXPECT_EQ(client.dropped(), 0u);
}

TEST_F(Fixture, AnonymousIdIsAVersionFourUuidNewPerClient) {
  analytics::Client a(options(server.base())), b(options(server.base()));
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a.anonymous_id(), uuid)) << a.anonymous_id();
  EXPECT_NE(a.anonymous_id(), b.anonymous_id());
  a.track_event("one", Json::object());
  a.track_event("two", Json::object());
  auto received = server.wait_received(2);
  ASSERT_EQ(received.size(), 2u);
  for (const auto& r : received)
    EXPECT_EQ(Json::parse(r.body)["anonymousId"], a.anonymous_id());
}

// Failing answers lose their message and nothing else: the next one still goes, in order.
TEST_F(Fixture, ErrorStatusesAreFailuresAndTheNextMessageGoes) {
  struct Case {
    int status;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {200, "ok"}, {400, "status 400"}, {503, "status 503"}, {204, "ok"}, {599, "status 599"},
  };
  analytics::Client client(options(server.base()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    server.set_status(cases[i].status);
    client.track_event("e" + std::to_string(i), Json::object());
    auto seen = outcomes.wait(i + 1);
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i], cases[i].outcome) << cases[i].status;
  }
  auto received = server.wait_received(cases.size());
  ASSERT_EQ(received.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(event_name(received[i]), "e" + std::to_string(i));
}

TEST_F(Fixture, UnreachableServiceLosesTheMessagesQuietly) {
  analytics::Client client(options(test_support::refused_base()));
  client.track_event("a", Json::object());
  client.identify("u1");
  auto all = outcomes.wait(2);
  ASSERT_EQ(all.size(), 2u);
  for (const auto& outcome : all)
    EXPECT_EQ(outcome, "Couldn't connect to server");
  EXPECT_EQ(client.dropped(), 0u);
}

// While the service holds a request, callers go on at once and the messages wait their turn.
TEST_F(Fixture, StalledServiceBlocksNoCaller) {
  auto o = options(server.base());
  o.timeout = std::chrono::hours(1); // the service answers only when the test lets it
  analytics::Client client(std::move(o));
  server.hold_next();
  client.track_event("first", Json::object());
  ASSERT_EQ(server.wait_received(1).size(), 1u); // held now
  for (int i = 0; i < 5; ++i)
    client.track_event("later" + std::to_string(i), Json::object());
  client.identify("u1");
  server.release();
  auto received = server.wait_received(7);
  ASSERT_EQ(received.size(), 7u);
  EXPECT_EQ(event_name(received[0]), "first");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(event_name(received[i + 1]), "later" + std::to_string(i));
  EXPECT_EQ(received[6].path, "/v1/identify");
}

// A request that outlasts the bound fails, and the sender goes on with the next.
TEST_F(Fixture, RequestPastTheBoundFails) {
  auto o = options(server.base());
  o.timeout = 2s; // also bounds "next", which must not race it
  analytics::Client client(std::move(o));
  server.hold_next(); // held until the test ends
  client.track_event("stalled", Json::object());
  client.track_event("next", Json::object());
  auto all = outcomes.wait(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find("Timeout"), std::string::npos) << all[0];
  EXPECT_EQ(all[1], "ok");
  auto received = server.wait_received(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(event_name(received[1]), "next");
}

// A full queue drops its oldest messages and counts them; the rest keep their order.
TEST_F(Fixture, FullQueueDropsTheOldest) {
  auto o = options(server.base());
  o.capacity = 3;
  analytics::Client client(std::move(o));
  server.hold_next();
  client.track_event("e0", Json::object());
  ASSERT_EQ(server.wait_received(1).size(), 1u); // e0 is out of the queue, held
  for (int i = 1; i <= 5; ++i)
    client.track_event("e" + std::to_string(i), Json::object());
  EXPECT_EQ(client.dropped(), 2u); // e1 and e2
  server.release();
  auto received = server.wait_received(4);
  ASSERT_EQ(received.size(), 4u);
  std::vector<std::string> names;
  for (const auto& r : received)
    names.push_back(event_name(r));
  EXPECT_EQ(names, (std::vector<std::string>{"e0", "e3", "e4", "e5"}));
}

// Byte-heavy messages: the queue holds at most its bytes, dropping the oldest, and outside texts
// (a huge user id, a huge error) are cut, so a message stays small whatever they hold.
TEST_F(Fixture, ByteHeavyMessagesAreCutAndTheQueueIsBoundedInBytes) {
  auto o = options(server.base());
  o.capacity_bytes = 16 * 1024;
  o.timeout = std::chrono::hours(1); // the service answers only when the test lets it
  analytics::Client client(std::move(o));
  server.hold_next();
  client.track_event("e0", Json::object());
  ASSERT_EQ(server.wait_received(1).size(), 1u); // e0 is out of the queue, held
  sign_in(std::string(3500000, 'u'));
  const Json huge{{"error", std::string(200000, 'x')},
                  {"list", Json::array({std::string(5000, 'y')})}};
  for (int i = 1; i <= 12; ++i)
    client.track_event("e" + std::to_string(i), huge);
  client.identify(std::string(3500000, 'v'));
  EXPECT_GT(client.dropped(), 0u);
  server.release();
  auto first = server.wait_received(2);
  ASSERT_GE(first.size(), 2u);
  const auto later = first[1].json();
  EXPECT_EQ(later["userId"].get<std::string>().size(), analytics::kMaxUserIdBytes + 3); // and "…"
  EXPECT_EQ(later["properties"]["error"].get<std::string>().size(), analytics::kMaxTextBytes + 3);
  EXPECT_EQ(later["properties"]["list"][0].get<std::string>().size(), analytics::kMaxTextBytes + 3);
  EXPECT_LT(first[1].body.size(), 4096u);
  // What was queued fitted the bytes: the newest events and the identify, in order.
  const auto queued = 12 + 1 - client.dropped();
  auto received = server.wait_received(1 + queued);
  ASSERT_EQ(received.size(), 1 + queued);
  EXPECT_LE((queued - 1) * first[1].body.size(), 16u * 1024);
  EXPECT_EQ(received.back().path, "/v1/identify");
  EXPECT_EQ(event_name(received[received.size() - 2]), "e12");
}

// At exit the request under way ends at once (not at its bound), and the queue is dropped.
TEST_F(Fixture, ShutdownEndsTheRequestUnderWay) {
  auto o = options(server.base());
  o.timeout = std::chrono::hours(1);
  analytics::Client client(std::move(o));
  server.hold_next();
  client.track_event("held", Json::object());
  ASSERT_EQ(server.wait_received(1).size(), 1u);
  client.track_event("queued", Json::object());
  client.shutdown();
  auto all = outcomes.wait(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0], "ok");
  client.track_event("after", Json::object());
  EXPECT_EQ(client.dropped(), 2u); // "queued" and "after"
}

TEST(OsVersion, FromKernelRelease) {
  const std::pair<const char*, const char*> cases[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
      {"6.8.12", "6.8.12"},        {"6.10.0+", "6.10.0"},
      {"6.1", "Unknown"},          {"", "Unknown"},
      {"linux", "Unknown"},        {"6..1", "Unknown"},
  };
  for (const auto& [release, version] : cases)
    EXPECT_EQ(analytics::os_version_from_release(release), version) << release;
  EXPECT_TRUE(std::regex_match(analytics::os_version(), std::regex(R"(\d+\.\d+\.\d+|Unknown)")));
}

} // namespace

// A held client queues and sends nothing until it is told to, or until its hold runs out; then
// everything goes in the order it came. A shutdown while held drops the queue without a wait.
TEST_F(Fixture, HeldMessagesWaitForTheStartOrTheLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool started;
  } cases[] = {{"started", std::chrono::hours(1), true}, {"limit reached", 2s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiServer api;
    auto o = options(api.base());
    o.held = true;
    o.hold_limit = c.limit;
    analytics::Client client(std::move(o));
    client.track_event("e0", Json::object());
    client.identify("u1");
    EXPECT_TRUE(api.wait_received(1, 300ms).empty()) << "sent while held";
    if (c.started) client.start_sending();
    auto received = api.wait_received(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(event_name(received[0]), "e0");
    EXPECT_EQ(received[1].path, "/v1/identify");
  }

  auto o = options(server.base());
  o.held = true;
  o.hold_limit = std::chrono::hours(1);
  auto client = std::make_unique<analytics::Client>(std::move(o));
  client->track_event("never", Json::object());
  auto done = std::async(std::launch::async, [&] { client->shutdown(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "shutdown waited for the hold";
  EXPECT_EQ(client->dropped(), 1u);
  EXPECT_TRUE(server.received().empty());
}
