#pragma once
// How the loopback sign-in server judges one request, apart from sockets: the path rule, the
// checks against other pages and rebinding host names, and the answer. Safe from any thread.
#include "signin/token.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace signin {

inline constexpr std::string_view kPathPrefix = "/oru-velmo/";
inline constexpr std::size_t kMaxTokenBytes = 4096;
inline constexpr std::string_view kInternalErrorBody =
    "<h1>Internal Server Error</h1><p>An internal error has occurred on the server.</p>";
inline constexpr const char* kLoginLogTarget = "Orupa::login";
// The answer to a peer the server does not serve: not on loopback, or another user's.
inline constexpr std::string_view kRefusedPeerBody = "only loopback allowed";

// Why a token cannot be a real one (too long, control characters, not UTF-8), or nullopt.
std::optional<std::string> token_refusal(std::string_view token);
// 127.0.0.0/8 or ::1 exactly; a v4-mapped address is not loopback here.
bool loopback_peer(std::string_view address);

struct RequestPolicy {
  int port = 0;                         // the port the request came in on, for the Host check
  std::vector<std::string> web_origins; // the only origins a request with an Origin may come from
};

struct LoginRequest {
  std::string_view target; // as sent, query included, not decoded
  std::string_view remote_addr;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetch_dest; // Sec-Fetch-Dest
};

struct Answer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// One answer per request; emits through `emit` for an accepted sign-in. Logs refusals without
// the token (an argument's length only).
Answer handle_login_request(const LoginRequest& request, const RequestPolicy& policy,
                            const EmitToken& emit);

} // namespace signin
