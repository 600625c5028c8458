/*
 * Copies the login token, even an empty one, into one-member JSON.
 */
#include "signin/token.hpp"

namespace signin {

nlohmann::json to_json(const LoginTokenPayload& payload) {
  return nlohmann::json{{"loginToken", payload.login_token}};
}

} // namespace signin
