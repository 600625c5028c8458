#pragma once
// The event that hands a sign-in token to the web app, and the port both ways in send it through.
#include "core/result.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace signin {

inline constexpr const char* kLoginTokenEvent = "login-token";

struct LoginTokenPayload {
  std::string login_token;
};

// {"loginToken": "<token>"}, the key always written.
nlohmann::json to_json(const LoginTokenPayload& payload);

// Sends "login-token" to the web app. Called from the server's worker threads and the deep-link
// handler's thread, so it must be safe from any thread. The error text is logged by the caller.
using EmitToken = std::function<core::Status(const LoginTokenPayload&)>;

} // namespace signin
