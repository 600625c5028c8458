#pragma once
// Origins and the main-frame navigation rule, kept free of Qt types so that they can be tested as
// plain tables.
#include <string>
#include <vector>

namespace shell::qt {

// scheme://host[:port] of an absolute URL, lower case, default ports left out; "" when the URL
// has no host (about:blank, data:, file:, a relative or malformed URL).
std::string origin_of(const std::string& url);

enum class Navigation { Allow, OpenExternally, Refuse };

// The rule for a page-initiated main-frame navigation: the local pages and the listed origins stay
// in the window; any other http(s) URL goes to the system browser; everything else is refused.
Navigation decide_navigation(const std::string& url,
                             const std::vector<std::string>& allowed_origins);

// Where a window.open() or target=_blank link goes: never a new window of ours.
Navigation decide_new_window(const std::string& url);

} // namespace shell::qt
