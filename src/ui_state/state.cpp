/*
 * Turns a JSON tree into a UiState and answers small questions about a finished one. Reading goes
 * top down: each level hands read_record a table of keys with callbacks, and each callback writes
 * through a reference into the state being filled. The first error stops the reading and travels
 * up through ORU_TRY, so a half-filled state is dropped and the caller gets only the error. The
 * functions that query or print a state change nothing, and no data is kept between calls.
 */
#include "ui_state/state.hpp"

#include "core/json_reader.hpp"

#include <fmt/format.h>
#include <functional>
#include <vector>

namespace ui_state {
namespace {

using shell::Json;

constexpr std::string_view kCommand = "redux_state_update";
constexpr std::string_view kKey = "state";

using core::json::invalid_type;

// The callbacks capture the caller's output by reference, so a Field must not outlive the
// read_record call it is built for. `required` matters in the object form only.
struct Field {
  std::string_view key;
  bool required;
  std::function<core::Status(const Json&)> read;
};

// One record in either form. In an object the keys come in byte order (the JSON library keeps
// them sorted) and the first bad value ends the reading; missing keys are named afterwards.
core::Status read_record(const Json& json, std::string_view name,
                         const std::vector<Field>& fields) {
  if (json.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : json.items())
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == key) {
          // Being present is enough: a key whose value is null counts as seen, and its own reader
          // decides whether null is acceptable.
          seen[i] = true;
          ORU_TRY(fields[i].read(value));
        }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return core::json::missing_field(fields[i].key);
    return {};
  }
  if (json.is_array()) {
    const std::size_t n = json.size();
    // Elements are read before the length is judged, so a bad element is reported ahead of a wrong
    // count. Every field must be there, required or not: [null] for UserProfileState reads
    // `parse`, then fails with length 1 against 2 fields.
    for (std::size_t i = 0; i < std::min(n, fields.size()); ++i)
      ORU_TRY(fields[i].read(json[i]));
    if (n < fields.size())
      return core::json::invalid_length(n,
                                        fmt::format("struct {} with {} element{}", name,
                                                    fields.size(), fields.size() == 1 ? "" : "s"));
    if (n > fields.size()) return core::json::invalid_length(n, "fewer elements in array");
    return {};
  }
  return invalid_type(json, fmt::format("struct {}", name));
}

core::Status read_bool(const Json& json, bool& out) {
  if (!json.is_boolean()) return invalid_type(json, "a boolean");
  out = json.get<bool>();
  return {};
}

core::Status read_conversation(const Json& json, ConversationState& out) {
  return read_record(json, "ConversationState", {{"isInConversation", true, [&](const Json& v) {
                                                    return read_bool(v, out.is_in_conversation);
                                                  }}});
}

core::Status read_parse(const Json& json, std::optional<ParseState>& out) {
  // Null leaves `out` as it came, which is empty for a fresh state; {} goes on and yields a
  // ParseState without an id.
  if (json.is_null()) return {};
  ParseState parse;
  ORU_TRY(read_record(json, "ParseState", {{"oruId", false, [&](const Json& v) -> core::Status {
                                              if (v.is_null()) return {};
                                              if (!v.is_string())
                                                return invalid_type(v, "a string");
                                              parse.oru_id = v.get<std::string>();
                                              return {};
                                            }}}));
  out = std::move(parse);
  return {};
}

core::Status read_features(const Json& json, std::optional<std::map<std::string, bool>>& out) {
  if (json.is_null()) return {};
  if (!json.is_object()) return invalid_type(json, "a map");
  std::map<std::string, bool> features;
  // features[key] adds the flag as false and read_bool then overwrites it. A value that is not a
  // boolean ends the loop, and the partial map is lost with the local instead of reaching `out`.
  for (const auto& [key, value] : json.items())
    ORU_TRY(read_bool(value, features[key]));
  out = std::move(features);
  return {};
}

core::Status read_user_profile(const Json& json, UserProfileState& out) {
  return read_record(
      json, "UserProfileState",
      {{"parse", false, [&](const Json& v) { return read_parse(v, out.parse); }},
       {"features", false, [&](const Json& v) { return read_features(v, out.features); }}});
}

} // namespace

std::optional<std::string> user_id(const UiState& state) {
  const auto& parse = state.user_profile.parse;
  if (!parse) return std::nullopt;
  return parse->oru_id;
}

bool desktop_v2(const UiState& state) {
  const auto& features = state.user_profile.features;
  if (!features) return false;
  // find, because the map is const and a lookup must not add the flag; a missing flag and one set
  // to false give the same answer.
  auto it = features->find("desktop-v2");
  return it != features->end() && it->second;
}

std::string log_text(const UiState& state) {
  auto some = [](const std::string& inner) { return "Some(" + inner + ")"; };
  std::string parse = "None";
  if (const auto& p = state.user_profile.parse) {
    // The id says who the user is: the log keeps only whether there is one, and its length.
    std::string id = p->oru_id ? some(fmt::format("<{} characters>", p->oru_id->size())) : "None";
    parse = some("ParseState { oru_id: " + id + " }");
  }
  std::string features = "None";
  if (const auto& f = state.user_profile.features) {
    std::string entries;
    // The map is sorted by key, so equal states give equal text whatever order the flags arrived
    // in.
    for (const auto& [key, on] : *f)
      entries +=
          fmt::format("{}{}: {}", entries.empty() ? "" : ", ", shell::json_text(Json(key)), on);
    features = some("{" + entries + "}");
  }
  // Doubled braces print as single ones. An initial state ends in "user_profile: UserProfileState
  // { parse: None, features: None } }".
  return fmt::format("ReduxState {{ conversation: ConversationState {{ is_in_conversation: {} }}, "
                     "user_profile: UserProfileState {{ parse: {}, features: {} }} }}",
                     state.conversation.is_in_conversation, parse, features);
}

core::Result<UiState> read_ui_state(const Json& json) {
  UiState state;
  ORU_TRY(read_record(json, "ReduxState",
                      {{"conversation", true,
                        [&](const Json& v) { return read_conversation(v, state.conversation); }},
                       {"userProfile", true,
                        [&](const Json& v) { return read_user_profile(v, state.user_profile); }}}));
  // Reached only when both records were read in full.
  return state;
}

core::Result<UiState> parse_ui_state_arg(const std::optional<shell::Json>& payload) {
  return core::json::CommandArgs(kCommand, payload).record(kKey, read_ui_state);
}

} // namespace ui_state
