/*
 * These tests drive the holder that passes sign-in tokens to the page, or keeps the newest one
 * until the page listens. A token enters through deliver and leaves through the send callback,
 * either at once or when set_listening(true) is called. The single-threaded tests use a hand-moved
 * clock and a recording callback; the last test runs two threads against each other to fix the
 * order of sends.
 */
#include "signin/pending.hpp"

#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace signin {
namespace {

// The callback and the clock both capture this, so a Fixture must stay where it was built. The
// fields they use are declared before pending, so they are built before it and destroyed after it.
struct Fixture {
  PendingToken::Clock::time_point now{};
  std::vector<std::string> sent;
  bool fail = false;
  PendingToken pending{[this](const LoginTokenPayload& p) -> core::Status {
                         if (fail) return core::err("not delivered");
                         sent.push_back(p.login_token);
                         return {};
                       },
                       std::chrono::seconds(120), [this] { return now; }};
};

TEST(PendingToken, SendsAtOnceWhileThePageListens) {
  Fixture f;
  ASSERT_TRUE(f.pending.set_listening(true).ok());
  ASSERT_TRUE(f.pending.deliver({"a"}).ok());
  ASSERT_TRUE(f.pending.deliver({"a"}).ok()); // every arrival is passed on
  EXPECT_EQ(f.sent, (std::vector<std::string>{"a", "a"}));
  EXPECT_FALSE(f.pending.has_pending());
}

TEST(PendingToken, KeepsTheNewestTokenUntilThePageListens) {
  Fixture f;
  ASSERT_TRUE(f.pending.deliver({"old"}).ok());
  ASSERT_TRUE(f.pending.deliver({"new"}).ok());
  EXPECT_TRUE(f.sent.empty());
  EXPECT_TRUE(f.pending.has_pending());
  // One second short of the 120 second limit, so the token is still sent.
  f.now += std::chrono::seconds(119);
  ASSERT_TRUE(f.pending.set_listening(true).ok());
  EXPECT_EQ(f.sent, (std::vector<std::string>{"new"}));
  // Listening anew would send again any token that had not been cleared after its first delivery.
  ASSERT_TRUE(f.pending.set_listening(false).ok());
  ASSERT_TRUE(f.pending.set_listening(true).ok());
  EXPECT_EQ(f.sent.size(), 1u); // delivered once
}

TEST(PendingToken, DropsATokenKeptTooLong) {
  Fixture f;
  ASSERT_TRUE(f.pending.deliver({"stale"}).ok());
  f.now += std::chrono::seconds(121);
  // Expiry shows in the query itself, with no send or listen call in between.
  EXPECT_FALSE(f.pending.has_pending());
  ASSERT_TRUE(f.pending.set_listening(true).ok());
  EXPECT_TRUE(f.sent.empty());
}

TEST(PendingToken, AFailedSendKeepsTheToken) {
  Fixture f;
  ASSERT_TRUE(f.pending.set_listening(true).ok());
  f.fail = true;
  auto s = f.pending.deliver({"t"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "not delivered");
  EXPECT_TRUE(f.pending.has_pending());
  // Calling set_listening(true) while already listening is a retry: it sends the kept token and
  // returns the error of that send.
  ASSERT_FALSE(f.pending.set_listening(true).ok()); // the page listens again, still failing
  EXPECT_TRUE(f.pending.has_pending());
  f.fail = false;
  ASSERT_TRUE(f.pending.set_listening(true).ok());
  EXPECT_EQ(f.sent, (std::vector<std::string>{"t"}));
  EXPECT_FALSE(f.pending.has_pending());
}

TEST(PendingToken, StopsSendingWhenThePageStopsListening) {
  Fixture f;
  ASSERT_TRUE(f.pending.set_listening(true).ok());
  ASSERT_TRUE(f.pending.set_listening(false).ok());
  ASSERT_TRUE(f.pending.deliver({"later"}).ok());
  EXPECT_TRUE(f.sent.empty());
  ASSERT_TRUE(f.pending.set_listening(true).ok());
  EXPECT_EQ(f.sent, (std::vector<std::string>{"later"}));
}

// Two tokens on their way at once: the older is held inside its send (the barrier) while the
// newer arrives. However the two meet, the newer is the last the page gets.
TEST(PendingToken, TheNewestTokenWinsWhenTwoMeet) {
  struct Case {
    const char* name;
    bool older_parked;     // the older waits for the page and goes when it listens
    bool older_send_fails; // the older's send fails
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"parked, then the page listens", true, false, {"old", "new"}},
      {"both arrive while it listens", false, false, {"old", "new"}},
      {"the older's send fails", true, true, {"new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::string> sent;
    // The promises are made anew for each case because each can be set only once; a second send of
    // "old" would throw.
    std::promise<void> older_in_send, release;
    auto released = release.get_future().share();
    PendingToken pending([&](const LoginTokenPayload& p) -> core::Status {
      if (p.login_token == "old") {
        older_in_send.set_value();
        released.wait();
        if (c.older_send_fails) return core::err("not delivered");
      }
      std::lock_guard lock(mutex);
      sent.push_back(p.login_token);
      return {};
    });
    if (c.older_parked)
      ASSERT_TRUE(pending.deliver({"old"}).ok());
    else
      ASSERT_TRUE(pending.set_listening(true).ok());
    // No fatal assertion may stand between here and the join: it would return with a joinable
    // thread, whose destructor ends the program.
    std::thread older([&] {
      if (c.older_parked)
        (void)pending.set_listening(true);
      else
        (void)pending.deliver({"old"});
    });
    // From here the older token is known to be inside its send. The release comes only after
    // deliver({"new"}) returns, so a deliver that waited for the running send would hang the test,
    // and one that sent at once would put "new" before "old".
    older_in_send.get_future().wait();
    (void)pending.deliver({"new"});
    release.set_value();
    older.join();
    // The join has ended the other thread, so sent can be read without the lock.
    EXPECT_EQ(sent, c.sent);
    EXPECT_FALSE(pending.has_pending()); // the failed older is not kept over the newer
  }
}

} // namespace
} // namespace signin
