// The shared copy: replacement, the sign-in hook, change hooks and what its readers see.
#include "ui_state/shared.hpp"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using shell::Json;
using ui_state::UiState;

UiState read(const char* text) {
  auto state = ui_state::read_ui_state(Json::parse(text));
  EXPECT_TRUE(state.ok()) << text;
  return state.value_or({});
}

const char* kSignedOut = R"({"conversation":{"isInConversation":false},"userProfile":{}})";
const char* kParseNull = R"({"conversation":{"isInConversation":false},
                            "userProfile":{"parse":null}})";
const char* kNoId = R"({"conversation":{"isInConversation":false},"userProfile":{"parse":{}}})";
const char* kU1 = R"({"conversation":{"isInConversation":false},
                     "userProfile":{"parse":{"oruId":"u1"}}})";
const char* kU1Talking = R"({"conversation":{"isInConversation":true},
                            "userProfile":{"parse":{"oruId":"u1"}}})";
const char* kU2 = R"({"conversation":{"isInConversation":false},
                     "userProfile":{"parse":{"oruId":"u2"}}})";
const char* kEmptyId = R"({"conversation":{"isInConversation":false},
                          "userProfile":{"parse":{"oruId":""}}})";

// Identified only on the passage from no user to a user; changes counted by the hooks.
TEST(SharedUiState, IdentifiesOnSignInAndReportsChanges) {
  struct Case {
    const char* name;
    std::vector<const char*> pushes;
    std::vector<std::string> identified;
    int changes;
  };
  const std::vector<Case> cases = {
      {"equal to the initial value", {kSignedOut, kParseNull}, {}, 0},
      {"parse without id is a change, not a user", {kNoId}, {}, 1},
      {"sign-in, then the same again", {kU1, kU1}, {"u1"}, 1},
      {"one user straight to another", {kU1, kU2}, {"u1"}, 2},
      {"a user, signed out, another", {kU1, kSignedOut, kU2}, {"u1", "u2"}, 3},
      {"a conversation keeps the user", {kU1, kU1Talking}, {"u1"}, 2},
      {"an empty id is a user", {kEmptyId}, {""}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> identified;
    ui_state::SharedUiState shared;
    shared.add_sign_in_hook([&](const std::string& id) { identified.push_back(id); });
    int changes = 0;
    shared.add_change_hook([&] { ++changes; });
    for (const char* push : c.pushes)
      shared.update(read(push));
    EXPECT_EQ(identified, c.identified) << c.name;
    EXPECT_EQ(changes, c.changes) << c.name;
    EXPECT_EQ(shared.current(), read(c.pushes.back())) << c.name;
  }
}

// Change hooks run once the lock is released: they may read the state again, and see the new one.
TEST(SharedUiState, ChangeHooksRunOutsideTheLock) {
  std::optional<UiState> seen;
  ui_state::SharedUiState shared;
  shared.add_change_hook([&] { seen = shared.current(); });
  shared.update(read(kU1));
  EXPECT_EQ(seen, read(kU1));
}

// The sign-in hook hands the id to the analytics sender, whose thread reads the state too: a
// reader meanwhile is not held up, and still sees no user (the identify goes ahead of anything
// that carries the new id).
TEST(SharedUiState, AReaderDuringTheSignInHookIsNotHeldUpAndSeesNoUserYet) {
  std::shared_ptr<ui_state::SharedUiState> shared;
  std::mutex m;
  std::condition_variable cv;
  std::optional<UiState> seen;
  bool read_in_time = false;
  std::thread reader;
  shared = std::make_shared<ui_state::SharedUiState>();
  shared->add_sign_in_hook([&](const std::string&) {
    reader = std::thread([&] {
      UiState now = shared->current();
      std::lock_guard lock(m);
      seen = now;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    // Only a hang's bound: the reader needs no more than the state's lock.
    read_in_time = cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.has_value(); });
  });
  EXPECT_TRUE(shared->update(read(kU1)));
  reader.join();
  EXPECT_TRUE(read_in_time);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(ui_state::user_id(*seen), std::nullopt);
  EXPECT_EQ(shared->current(), read(kU1));
}

// What the tray, analytics and the positioner read of the shared copy follows each replacement.
TEST(SharedUiState, ReadersSeeTheLatestState) {
  ui_state::SharedUiState shared;
  // Nothing pushed yet: no user, not in a conversation, and the flag is off.
  EXPECT_FALSE(shared.current().conversation.is_in_conversation);
  EXPECT_EQ(ui_state::user_id(shared.current()), std::nullopt);
  EXPECT_EQ(shared.current().user_profile.features, std::nullopt);
  EXPECT_FALSE(ui_state::desktop_v2(shared.current()));

  struct Case {
    const char* state;
    bool flag;
  };
  const Case cases[] = {
      {R"({"conversation":[true],"userProfile":[["u1"],{"desktop-v2":true}]})", true},
      {R"({"conversation":[true],"userProfile":[["u1"],{"desktop-v2":false}]})", false},
      {R"({"conversation":[true],"userProfile":[["u1"],{"other":true}]})", false},
      {R"({"conversation":[true],"userProfile":[["u1"],null]})", false},
  };
  for (const auto& c : cases) {
    shared.update(read(c.state));
    EXPECT_EQ(ui_state::desktop_v2(shared.current()), c.flag) << c.state;
    EXPECT_EQ(ui_state::user_id(shared.current()), "u1");
    EXPECT_TRUE(shared.current().conversation.is_in_conversation);
  }
}

} // namespace
