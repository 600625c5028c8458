// The UI state's reader, equality and log text.
#include "ui_state/state.hpp"

#include <gtest/gtest.h>

namespace {

using shell::Json;
using ui_state::UiState;

// Errors are compared whole, as this prefix followed by the case's own text, so a change of
// wording in either part fails the test.
const std::string kPrefix = "invalid args `state` for command `redux_state_update`: ";

// The nested optional tells three states apart: std::nullopt leaves parse absent,
// std::optional<std::string>() gives a parse without an id, and a string inside gives the id,
// which may be empty. The argument's type picks the level: a bare std::nullopt empties the outer
// optional, while an empty std::optional<std::string> fills it with an empty inner one.
UiState make(bool in_conversation, std::optional<std::optional<std::string>> parse,
             std::optional<std::map<std::string, bool>> features = std::nullopt) {
  UiState s;
  s.conversation.is_in_conversation = in_conversation;
  // Only the outer level is unwrapped. The inner optional goes in as it is, so a missing id does
  // not turn into a missing parse.
  if (parse) s.user_profile.parse = ui_state::ParseState{*parse};
  s.user_profile.features = std::move(features);
  return s;
}

// In the array form position takes the key's place: [[true],[null,{"desktop-v2":true}]] is the
// conversation flag, then parse, then features. Object and array may be mixed within one state. A
// null parse or features reads the same as an absent key, but an empty object does not:
// {"parse":{}} gives a parse without an id and {"features":{}} an empty map.
TEST(UiStateReader, ReadsBothFormsAndIgnoresUnknownKeys) {
  struct Case {
    const char* name;
    Json state;
    UiState expected;
  };
  const std::vector<Case> cases = {
      {"initial", Json::parse(R"({"conversation":{"isInConversation":false},"userProfile":{}})"),
       make(false, std::nullopt)},
      {"unknown keys at every level",
       Json::parse(R"({"x":1,"conversation":{"isInConversation":true,"y":[1]},
                       "userProfile":{"z":null,"parse":{"oruId":"u1","w":{}}}})"),
       make(true, std::optional<std::string>("u1"))},
      {"null optionals", Json::parse(R"({"conversation":{"isInConversation":false},
                       "userProfile":{"parse":null,"features":null}})"),
       make(false, std::nullopt)},
      {"parse without id",
       Json::parse(R"({"conversation":{"isInConversation":false},"userProfile":{"parse":{}}})"),
       make(false, std::optional<std::string>())},
      {"parse with null id", Json::parse(R"({"conversation":{"isInConversation":false},
                       "userProfile":{"parse":{"oruId":null}}})"),
       make(false, std::optional<std::string>())},
      {"empty id", Json::parse(R"({"conversation":{"isInConversation":false},
                       "userProfile":{"parse":{"oruId":""}}})"),
       make(false, std::optional<std::string>(""))},
      {"empty features", Json::parse(R"({"conversation":{"isInConversation":false},
                       "userProfile":{"features":{}}})"),
       make(false, std::nullopt, std::map<std::string, bool>{})},
      {"array form", Json::parse(R"([[true],[null,{"desktop-v2":true}]])"),
       make(true, std::nullopt, std::map<std::string, bool>{{"desktop-v2", true}})},
      {"mixed forms", Json::parse(R"({"conversation":[false],"userProfile":[["u2"],null]})"),
       make(false, std::optional<std::string>("u2"))},
  };
  for (const auto& c : cases) {
    // The reader takes the command's whole argument object, so the state is wrapped under its key
    // first.
    auto state = ui_state::parse_ui_state_arg(Json{{"state", c.state}});
    // Must be an ASSERT: the comparison below dereferences the result, which holds a state only on
    // success.
    ASSERT_TRUE(state.ok()) << c.name << ": " << state.error();
    EXPECT_EQ(*state, c.expected) << c.name;
  }
}

// Reading ends at the first problem, so the expected texts also fix the order of the checks. For
// example, {} lacks both fields, yet only `conversation` is reported.
TEST(UiStateReader, RefusesWithTheFirstProblem) {
  struct Case {
    std::optional<Json> payload; // nullopt: a byte payload
    std::string error;           // after the prefix
  };
  // For cases where the key is there and only its value is at fault; those about the payload
  // itself build theirs directly.
  auto state = [](const char* text) { return Json{{"state", Json::parse(text)}}; };
  // In the array cases the length reported is that of the array at fault, not of the outermost
  // one: [[],{}] has two elements but gives 0, for the empty conversation. [[true],{},3] gives 3,
  // as the state has two fields and one element is left over. Only structs have an array form;
  // features is a map, so even an empty array is refused there.
  const std::vector<Case> cases = {
      {std::nullopt, "command redux_state_update expected a value for key state but the IPC call "
                     "used a bytes payload"},
      {Json::object(), "command redux_state_update missing required key state"},
      {Json::array({1}), "command redux_state_update missing required key state"},
      {state("null"), "invalid type: null, expected struct ReduxState"},
      {state("{}"), "missing field `conversation`"},
      {state(R"({"conversation":{"isInConversation":true}})"), "missing field `userProfile`"},
      {state(R"({"conversation":{},"userProfile":{}})"), "missing field `isInConversation`"},
      // Keys in byte order: a bad "userProfile" is met before the missing "conversation".
      {state(R"({"userProfile":null})"), "invalid type: null, expected struct UserProfileState"},
      {state(R"({"conversation":{"isInConversation":null},"userProfile":{}})"),
       "invalid type: null, expected a boolean"},
      {state(R"({"conversation":{"isInConversation":1},"userProfile":{}})"),
       "invalid type: integer `1`, expected a boolean"},
      {state(R"({"conversation":{"isInConversation":"true"},"userProfile":{}})"),
       "invalid type: string \"true\", expected a boolean"},
      {state(R"({"conversation":{"isInConversation":false},"userProfile":{"features":[]}})"),
       "invalid type: sequence, expected a map"},
      {state(R"({"conversation":{"isInConversation":false},
                 "userProfile":{"features":{"desktop-v2":"yes"}}})"),
       "invalid type: string \"yes\", expected a boolean"},
      {state(
           R"({"conversation":{"isInConversation":false},"userProfile":{"parse":{"oruId":7.5}}})"),
       "invalid type: floating point `7.5`, expected a string"},
      {state(R"({"conversation":{"isInConversation":false},"userProfile":{"parse":"u1"}})"),
       "invalid type: string \"u1\", expected struct ParseState"},
      {state(R"({"conversation":true,"userProfile":{}})"),
       "invalid type: boolean `true`, expected struct ConversationState"},
      {state("[[true]]"), "invalid length 1, expected struct ReduxState with 2 elements"},
      {state("[[],{}]"), "invalid length 0, expected struct ConversationState with 1 element"},
      {state("[[true],[null]]"),
       "invalid length 1, expected struct UserProfileState with 2 elements"},
      {state("[[true],[[],null]]"), "invalid length 0, expected struct ParseState with 1 element"},
      {state("[[true],{},3]"), "invalid length 3, expected fewer elements in array"},
      // Elements are read before the length is judged.
      {state("[[1],{},3]"), "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto result = ui_state::parse_ui_state_arg(c.payload);
    // A byte payload has no JSON to dump, so the message names it by a word rather than
    // dereference an empty optional.
    ASSERT_FALSE(result.ok()) << (c.payload ? c.payload->dump() : "bytes");
    EXPECT_EQ(result.error(), kPrefix + c.error) << (c.payload ? c.payload->dump() : "bytes");
  }
}

// An absent part, a part without content and an empty string are three different values here. The
// shared copy's change hooks are expected to run when a parse without an id replaces an absent
// one, so these two must not compare equal.
TEST(UiState, EqualityKeepsAbsentApartFromEmpty) {
  struct Case {
    const char* name;
    UiState a, b;
    bool equal;
  };
  using Map = std::map<std::string, bool>;
  // The two maps with the same flags are written in opposite orders and still match, because
  // std::map keeps its entries sorted by key.
  const std::vector<Case> cases = {
      {"initial", make(false, std::nullopt), make(false, std::nullopt), true},
      {"conversation", make(false, std::nullopt), make(true, std::nullopt), false},
      {"absent parse and parse without id", make(false, std::nullopt),
       make(false, std::optional<std::string>()), false},
      {"no id and empty id", make(false, std::optional<std::string>()),
       make(false, std::optional<std::string>("")), false},
      {"two ids", make(false, std::optional<std::string>("a")),
       make(false, std::optional<std::string>("b")), false},
      {"absent and empty features", make(false, std::nullopt), make(false, std::nullopt, Map{}),
       false},
      {"the same flags", make(false, std::nullopt, Map{{"a", true}, {"b", false}}),
       make(false, std::nullopt, Map{{"b", false}, {"a", true}}), true},
      {"a flag's value", make(false, std::nullopt, Map{{"a", true}}),
       make(false, std::nullopt, Map{{"a", false}}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

// An absent parse and a parse without an id both mean no user, while an empty id still counts as
// one. The flag is on only when its key is present, in exactly this case, with the value true;
// absent features read as off.
TEST(UiState, UserAndFlag) {
  EXPECT_EQ(ui_state::user_id(make(false, std::nullopt)), std::nullopt);
  EXPECT_EQ(ui_state::user_id(make(false, std::optional<std::string>())), std::nullopt);
  EXPECT_EQ(ui_state::user_id(make(false, std::optional<std::string>(""))), "");
  EXPECT_FALSE(ui_state::desktop_v2(make(false, std::nullopt)));
  // The braces nest as the optional, the map and its one entry.
  EXPECT_FALSE(ui_state::desktop_v2(make(false, std::nullopt, {{{"desktop-v2", false}}})));
  EXPECT_FALSE(ui_state::desktop_v2(make(false, std::nullopt, {{{"Desktop-v2", true}}})));
  EXPECT_TRUE(ui_state::desktop_v2(make(false, std::nullopt, {{{"desktop-v2", true}}})));
}

// The user's id stays out of the log: only its length is written.
TEST(UiState, LogTextLeavesTheIdOut) {
  // The id "user-1234" has nine characters, hence the 9. Flag names and their values are written
  // out in full.
  EXPECT_EQ(ui_state::log_text(make(true, std::optional<std::string>("user-1234"),
                                    std::map<std::string, bool>{{"desktop-v2", true}})),
            "ReduxState { conversation: ConversationState { is_in_conversation: true }, "
            "user_profile: UserProfileState { parse: Some(ParseState { oru_id: Some(<9 "
            "characters>) }), features: Some({\"desktop-v2\": true}) } }");
  // A parse without an id prints as Some with None inside, so the log keeps it apart from an
  // absent parse.
  EXPECT_EQ(ui_state::log_text(make(false, std::optional<std::string>())),
            "ReduxState { conversation: ConversationState { is_in_conversation: false }, "
            "user_profile: UserProfileState { parse: Some(ParseState { oru_id: None }), features: "
            "None } }");
}

} // namespace
