/*
 * Takes the token out of a sign-in link, cuts links down for logging, and checks a page's origin
 * before it is handed a token. Extraction accepts one exact prefix, while redaction looks for the
 * scheme in any letter case at any position, so a link too malformed to sign in is still cut.
 * Overwriting an argument in place builds on that same redaction. No state is kept between calls.
 */
#include "signin/link.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace signin {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `needle` must already be in lower case, since only the characters of `text` are folded.
std::size_t find_ascii_nocase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < needle.size() && lower(text[at + i]) == needle[i])
      ++i;
    if (i == needle.size()) return at;
  }
  return std::string_view::npos;
}

// Shared by the redaction and the origin parser: accepting another character here also lets more
// text through to the log.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

} // namespace

std::optional<std::string> login_token_from_url(std::string_view text) {
  if (!text.starts_with(kLoginLinkPrefix)) return std::nullopt;
  return std::string(text.substr(kLoginLinkPrefix.size()));
}

std::string loggable_link(std::string_view text) {
  constexpr std::string_view kScheme = "orupa:";
  constexpr std::size_t kMaxAuthority = 32;
  std::size_t at = find_ascii_nocase(text, kScheme);
  if (at == std::string_view::npos) return std::string(text);
  std::size_t end = at + kScheme.size();
  // Without "//" there is no authority: all that follows is path, and may be the token.
  if (text.substr(end, 2) != "//") return std::string(text.substr(0, end));
  end += 2;
  // The authority names what the link is for ("login-token"); one that does not look like a name
  // may itself be the secret, so it is left out too.
  std::size_t stop = end;
  // Stepping one past the limit tells a name of exactly 32 characters, which is kept, from a
  // longer one, which stops at 33 and is dropped below.
  while (stop < text.size() && stop - end <= kMaxAuthority && is_name_char(text[stop]))
    ++stop;
  bool name_ends =
      stop == text.size() || text[stop] == '/' || text[stop] == '?' || text[stop] == '#';
  if (stop - end > kMaxAuthority || !name_ends) return std::string(text.substr(0, end));
  if (stop < text.size() && text[stop] == '/') ++stop;
  return std::string(text.substr(0, stop));
}

void hide_link_in_place(char* arg) {
  const std::size_t size = std::strlen(arg);
  // The loggable form is always a beginning of the text.
  const std::size_t keep = loggable_link(std::string_view(arg, size)).size();
  if (keep < size) std::memset(arg + keep, 0, size - keep);
}

std::string_view hand_over_line(std::string_view received) {
  std::size_t nl = received.find('\n');
  if (nl == std::string_view::npos) return received;
  std::string_view line = received.substr(0, nl);
  // Only a CR right before the LF goes; without an LF the text was returned above with its CR.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string url_origin(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string scheme;
  for (char c : url.substr(0, sep)) {
    if (!is_name_char(c) && c != '+') return {};
    scheme.push_back(lower(c));
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information never belongs to an origin.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  std::string host;
  for (char c : authority)
    host.push_back(lower(c));
  const char* default_port = scheme == "http" ? ":80" : scheme == "https" ? ":443" : nullptr;
  if (default_port && host.ends_with(default_port) && host.size() > std::strlen(default_port) &&
      host.back() != ']')
    host.resize(host.size() - std::strlen(default_port));
  return scheme + "://" + host;
}

core::Status token_page_allowed(std::string_view page_url,
                                const std::vector<std::string>& web_origins) {
  auto origin = url_origin(page_url);
  // The match is exact, so `web_origins` must be written as url_origin returns them: lower case,
  // no default port, no trailing slash. An empty list refuses every page.
  if (std::find(web_origins.begin(), web_origins.end(), origin) == web_origins.end())
    return core::err("the main window's page is not on the web origin (" + origin + ")");
  return {};
}

} // namespace signin
