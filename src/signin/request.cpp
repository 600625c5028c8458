#include "signin/request.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <fmt/format.h>

namespace signin {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the valid UTF-8 sequence at `at`, or the negated length of its maximal invalid
// part (at least 1), following the Unicode table of well-formed byte sequences.
int sequence_length(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(at);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (at + i >= s.size()) return -i;
    unsigned char x = b(at + i);
    if (x < (i == 1 ? lo : 0x80) || x > (i == 1 ? hi : 0xBF)) return -i;
  }
  return need + 1;
}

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

bool host_allowed(std::string_view host, int port) {
  std::string h = ascii_lower(host);
  std::string p = std::to_string(port);
  return h == "localhost:" + p || h == "127.0.0.1:" + p || h == "[::1]:" + p;
}

// A command is logged only when it looks like one; anything else may be a misplaced token.
std::string loggable_command(std::string_view command) {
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

std::string percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int h = hex_value(raw[i + 1]), l = hex_value(raw[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::optional<std::string> token_refusal(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return fmt::format("longer than {} bytes", kMaxTokenBytes);
  if (!valid_utf8(token)) return "not UTF-8";
  if (has_control(token)) return "control characters";
  return std::nullopt;
}

bool loopback_peer(std::string_view address) {
  std::string a(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Answer handle_login_request(const LoginRequest& request, const RequestPolicy& policy,
                            const EmitToken& emit) {
  if (!loopback_peer(request.remote_addr)) return refuse(403, "only loopback allowed");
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

  std::string_view target = request.target;
  target = target.substr(0, target.find('?'));
  std::string decoded = percent_decode(target);
  std::string_view path = decoded;
  if (!path.starts_with(kPathPrefix)) return refuse(404, "invalid url");
  path.remove_prefix(kPathPrefix.size());
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return internal_error();
  std::string command = lossy_utf8(path.substr(0, slash));
  std::string_view rest = path.substr(slash + 1);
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
  if (auto sent = emit(LoginTokenPayload{std::string(argument_bytes)}); !sent) {
    ORU_ERROR(kLoginLogTarget, "failed to send message through velmo: {}", sent.error());
    return internal_error();
  }
  ORU_INFO(kLoginLogTarget, "sign-in token of {} bytes handed to the web app",
           argument_bytes.size());
  return Answer{200, "text/plain; charset=utf-8", "ok"};
}

} // namespace signin
