/*
 * Turns one parsed request into an answer through a chain of checks, each returning early: peer
 * address, Host, Origin, fetch destination, path, command, then token. Only a request that passes
 * them all reaches `emit`, and a failure there becomes a 500. Nothing is kept between calls.
 */
#include "signin/request.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <fmt/format.h>

namespace signin {
namespace {

// Needs valid UTF-8, which `token_refusal` checks first: there C2 is only ever a lead byte, so the
// pair test cannot misread the middle of another character. C2 85 is refused, while C2 A0 and C3
// A9 pass.
bool has_control(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C1 controls, U+0080..U+009F, are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < utf8.size()) {
      auto n = static_cast<unsigned char>(utf8[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// The port must be spelled out and match: with port 8080, "LocalHost:8080" passes, while
// "localhost" and "localhost:80" do not.
bool host_allowed(std::string_view host, int port) {
  std::string h = ascii_lower(host);
  std::string p = std::to_string(port);
  return h == "localhost:" + p || h == "127.0.0.1:" + p || h == "[::1]:" + p;
}

// A command is logged only when it looks like one; anything else may be a misplaced token.
std::string loggable_command(std::string_view command) {
  // An empty command counts as a name and is logged as an empty quoted string; one of 33 letters
  // is logged by its length only.
  bool name = command.size() <= 32 && std::all_of(command.begin(), command.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
              });
  if (name) return core::debug_quote(command);
  return fmt::format("of {} bytes", command.size());
}

Answer refuse(int status, std::string body) {
  return Answer{status, "text/plain; charset=utf-8", std::move(body)};
}

Answer internal_error() {
  return Answer{500, "text/html; charset=utf-8", std::string(kInternalErrorBody)};
}

} // namespace

// The length comes first, so the scans below read at most `kMaxTokenBytes`; exactly that many
// bytes still pass. The caller logs the reason, so it must not quote the token.
std::optional<std::string> token_refusal(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return fmt::format("longer than {} bytes", kMaxTokenBytes);
  if (!core::valid_utf8(token)) return "not UTF-8";
  if (has_control(token)) return "control characters";
  return std::nullopt;
}

bool loopback_peer(std::string_view address) {
  // `inet_pton` needs a terminated string, which a view does not promise.
  std::string a(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Host is required, but Origin and the fetch destination are judged only when the client sent
// them.
Answer handle_login_request(const LoginRequest& request, const RequestPolicy& policy,
                            const EmitToken& emit) {
  if (!loopback_peer(request.remote_addr)) return refuse(403, std::string(kRefusedPeerBody));
  // A page of another site reaches us under its own name after rebinding it to 127.0.0.1.
  if (!request.host || !host_allowed(*request.host, policy.port)) {
    ORU_WARN(kLoginLogTarget, "refused a request for host {}",
             core::debug_quote(request.host.value_or("")));
    return refuse(403, "forbidden host");
  }
  // A browser names the page that made the request; only the web app's own may hand a token.
  if (request.origin && std::find(policy.web_origins.begin(), policy.web_origins.end(),
                                  *request.origin) == policy.web_origins.end()) {
    ORU_WARN(kLoginLogTarget, "refused a request from origin {}",
             core::debug_quote(*request.origin));
    return refuse(403, "forbidden origin");
  }

  // A browser names what a request is for: the sign-in is a top-level navigation. An image,
  // script, style sheet, frame or fetch of another site's page must not deliver a token.
  if (request.fetch_dest && *request.fetch_dest != "document") {
    ORU_WARN(kLoginLogTarget, "refused a request for a {}",
             core::debug_quote(core::cut_text(*request.fetch_dest, 32)));
    return refuse(403, "forbidden destination");
  }

  std::string_view target = request.target;
  // Cut before decoding, so that an encoded %3F stays part of the path.
  target = target.substr(0, target.find('?'));
  std::string decoded = core::percent_decode(target);
  // `path` and the views cut from it point into `decoded`, which must outlive them.
  std::string_view path = decoded;
  if (!path.starts_with(kPathPrefix)) return refuse(404, "invalid url");
  path.remove_prefix(kPathPrefix.size());
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return internal_error();
  std::string command = core::lossy_utf8(path.substr(0, slash));
  std::string_view rest = path.substr(slash + 1);
  // "/oru-velmo/login-token/abc/x" gives the command "login-token" and the argument "abc";
  // whatever follows the next slash is ignored.
  std::string_view argument_bytes = rest.substr(0, rest.find('/'));

  if (command != "login-token") {
    ORU_ERROR(kLoginLogTarget, "invalid command {} with arg0 of {} bytes",
              loggable_command(command), argument_bytes.size());
    return refuse(404, "invalid command");
  }
  if (auto why = token_refusal(argument_bytes)) {
    ORU_WARN(kLoginLogTarget, "refused a sign-in token of {} bytes: {}", argument_bytes.size(),
             *why);
    return refuse(403, "invalid token");
  }
  // The client is told "ok" only once `emit` has succeeded; the error's text goes to the log, not
  // into the answer.
  if (auto sent = emit(LoginTokenPayload{std::string(argument_bytes)}); !sent) {
    ORU_ERROR(kLoginLogTarget, "failed to send message through velmo: {}", sent.error());
    return internal_error();
  }
  ORU_INFO(kLoginLogTarget, "sign-in token of {} bytes handed to the web app",
           argument_bytes.size());
  return Answer{200, "text/plain; charset=utf-8", "ok"};
}

} // namespace signin
