#pragma once
// The small copy of the web app's UI state that "redux_state_update" pushes: the conversation,
// the signed-in user and the feature flags. Pure records and their reader: no state, no I/O.
#include "core/result.hpp"
#include "shell/types.hpp"

#include <map>
#include <optional>
#include <string>

namespace ui_state {

struct ConversationState {
  bool is_in_conversation = false;
  bool operator==(const ConversationState&) const = default;
};

struct ParseState {
  std::optional<std::string> oru_id;
  bool operator==(const ParseState&) const = default;
};

// Absent and empty differ: a `parse` without an id is not an absent `parse`, an empty feature
// map is not an absent one.
struct UserProfileState {
  std::optional<ParseState> parse;
  std::optional<std::map<std::string, bool>> features;
  bool operator==(const UserProfileState&) const = default;
};

// The initial value: not in a conversation, no user, no flags.
struct UiState {
  ConversationState conversation;
  UserProfileState user_profile;
  bool operator==(const UiState&) const = default;
};

// The signed-in user's id: present when `parse` and its id are; an empty text counts.
std::optional<std::string> user_id(const UiState& state);
bool desktop_v2(const UiState& state);

// The state for the log: every field, but the user's id only by its length.
std::string log_text(const UiState& state);

// Reads a state from JSON: each record as an object (unknown keys ignored, keys read in byte
// order, missing required keys reported after the present ones) or as an array of its fields in
// order. The error is the reader's description of the first problem, e.g.
// "invalid type: null, expected struct UserProfileState".
core::Result<UiState> read_ui_state(const shell::Json& json);

// The argument "state" of "redux_state_update" (nullopt: a byte payload), with the command's
// argument error around the reader's description.
core::Result<UiState> parse_ui_state_arg(const std::optional<shell::Json>& payload);

} // namespace ui_state
