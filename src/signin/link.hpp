#pragma once
// The deep link "orupa://login-token/<token>": recognising it, taking the token out, and the form
// of a link that may be logged. Pure functions, safe from any thread.
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace signin {

inline constexpr std::string_view kLoginLinkPrefix = "orupa://login-token/";

// The token of a sign-in link: everything after the prefix, exactly as written (no decoding, no
// trimming, possibly empty). nullopt for any other text, "orupa://login-token" without the final
// "/" and a prefix in other letter cases included.
std::optional<std::string> login_token_from_url(std::string_view text);

// The text as it may be logged. From an "orupa:" link (found in any letter case and anywhere in
// the text) only the scheme and its authority are kept, with a "/" right after them: whatever
// comes later may be a token, whichever way the link was written; an authority that does not
// look like a short name is left out as well. Other texts are kept whole.
std::string loggable_link(std::string_view text);

// Cuts the NUL-terminated `arg` in place down to its loggable_link form, the bytes after it
// zeroed: a program argument overwritten so, in the process's own argument memory, no longer
// shows a token to the local users who read /proc/<pid>/cmdline.
void hide_link_in_place(char* arg);

// What a hand-over connection delivered, as the deep-link handler takes it: the first line
// without its line end (LF, or CR LF); all of it when no LF came.
std::string_view hand_over_line(std::string_view received);

// scheme://host[:port] of an absolute URL, scheme and host in lower case, the scheme's default
// port left out; "" when the text has no "scheme://host".
std::string url_origin(std::string_view url);

// Whether the main window's page at `page_url` may be handed the user's sign-in token: only while
// it is on one of `web_origins` (a page that navigated elsewhere must not be). The error says why
// not; the token then stays pending.
core::Status token_page_allowed(std::string_view page_url,
                                const std::vector<std::string>& web_origins);

} // namespace signin
