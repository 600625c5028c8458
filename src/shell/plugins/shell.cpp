// The shell plugin: opens web and mail links in the user's own programs.
#include "shell/plugins/plugin.hpp"

#include <algorithm>
#include <cctype>

namespace shell::plugins {

namespace {

using enum acl::Grant;
using R = Result<Json>;

bool url_allowed(const std::string& url) {
  if (url.size() > 8192) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string rest = url.substr(colon + 1);
  if (scheme == "mailto") return !rest.empty();
  if (scheme != "http" && scheme != "https") return false;
  if (!rest.starts_with("//")) return false;
  auto host_end = rest.find_first_of("/?#", 2);
  std::string authority =
      rest.substr(2, host_end == std::string::npos ? std::string::npos : host_end - 2);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return !authority.empty() && authority.front() != ':';
}

// A mail link keeps its address and the standard fields (to, cc, bcc, subject, body); anything
// else a page adds (attach=/etc/passwd, a mail program's own extensions) is dropped, as is a
// fragment. Field names compare without case and after percent-decoding.
// A field's name, percent-decoded and in lower case.
std::string field_name(std::string_view field) {
  const std::string_view raw = field.substr(0, field.find('='));
  std::string name;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto hex = [&](std::size_t at) {
      return at < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[at]));
    };
    if (raw[i] == '%' && hex(i + 1) && hex(i + 2)) {
      name += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      name += raw[i];
    }
  }
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

std::string mail_link(const std::string& url) {
  const std::string link = url.substr(0, url.find('#'));
  const auto query = link.find('?');
  std::string out = link.substr(0, query);
  if (query == std::string::npos) return out;
  static const std::string_view kFields[] = {"to", "cc", "bcc", "subject", "body"};
  std::string_view rest = std::string_view(link).substr(query + 1);
  char separator = '?';
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    const std::string name = field_name(field);
    if (std::find(std::begin(kFields), std::end(kFields), name) != std::end(kFields)) {
      out += separator;
      out += field;
      separator = '&';
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

R open(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto url, r.str("path"));
  if (!url_allowed(url))
    return core::err("Refused to open " + url + ": only http, https and mailto URLs are opened");
  const bool mail = field_name(url.substr(0, url.find(':'))) == "mailto";
  return done(s.app.backend().open_external(mail ? mail_link(url) : url));
}

constexpr Command kCommands[] = {
    {"plugin:shell|open", WebApp, open},
};

} // namespace

std::span<const Command> shell_commands() {
  return kCommands;
}

} // namespace shell::plugins
