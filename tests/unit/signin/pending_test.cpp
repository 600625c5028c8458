#include "signin/pending.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace signin {
namespace {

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
  f.now += std::chrono::seconds(119);
  ASSERT_TRUE(f.pending.set_listening(true).ok());
  EXPECT_EQ(f.sent, (std::vector<std::string>{"new"}));
  ASSERT_TRUE(f.pending.set_listening(false).ok());
  ASSERT_TRUE(f.pending.set_listening(true).ok());
  EXPECT_EQ(f.sent.size(), 1u); // delivered once
}

TEST(PendingToken, DropsATokenKeptTooLong) {
  Fixture f;
  ASSERT_TRUE(f.pending.deliver({"stale"}).ok());
  f.now += std::chrono::seconds(121);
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

} // namespace
} // namespace signin
