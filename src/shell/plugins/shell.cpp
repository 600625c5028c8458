// The shell plugin: opens web and mail links in the user's own programs.
#include "shell/plugins/plugin.hpp"

#include <algorithm>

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

R open(Context& s, const Invocation&, const Args& r) {
  ORU_TRY_ASSIGN(auto url, r.str("path"));
  if (!url_allowed(url))
    return core::err("Refused to open " + url + ": only http, https and mailto URLs are opened");
  return done(s.app.backend().open_external(url));
}

constexpr Command kCommands[] = {
    {"plugin:shell|open", WebApp, open},
};

} // namespace

std::span<const Command> shell_commands() {
  return kCommands;
}

} // namespace shell::plugins
