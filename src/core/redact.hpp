#pragma once
// Secrets that must never reach a log: sign-in tokens in deep links, TURN user names and
// passwords, and the ICE and DTLS secrets of a session description. The log applies
// redact_secrets to every record, so that a page's console message or a value logged whole is
// covered too; the narrower functions are for texts shown on purpose (argument lists, renderings).
#include <string>
#include <string_view>

namespace core {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kMasked = "***";

// Whatever follows "login-token" up to the end of that word (whitespace, a control character, a
// quote, '<' or '>') becomes "[redacted]". The marker is found in any case, with any of its
// characters percent-encoded (once or twice) and '-', '_', '.' or nothing between its words; the
// separators right after it ('/', ':', '=', encoded or not) stay.
//   "orupa://LOGIN-TOKEN/abc x" -> "orupa://LOGIN-TOKEN/[redacted] x"
std::string redact_login_tokens(std::string_view text);

// One command-line argument: everything after the token marker, spaces included, is redacted.
std::string redact_argument(std::string_view argument);

// Values of "username", "credential" and "password" keys (JSON `"k":"v"`, debug `k: "v"` and
// `k: Some("v")`, `k=v`), the user part of turn:/turns:/stun: URLs and the values of their query
// and ';' parameters (all but "transport") become "***". Empty values, None and null stay as they
// are. One pass over the text, however many keys or schemes it holds.
std::string mask_credentials(std::string_view text);

// The ICE user fragment and password, the DTLS fingerprint and SDES keys of a session description
// (raw, or inside a quoted string with its line ends escaped) become "***".
std::string mask_sdp_secrets(std::string_view sdp);

// All of the above, in one pass each: what the log applies to every record.
std::string redact_secrets(std::string_view text);
// The same for the head of a longer text, whose end may fall inside a secret: a TURN or STUN URL
// that runs to the end is masked whole after its scheme, since its user part may end past it.
// (Every other secret that runs to the end is masked as far as it goes already.)
std::string redact_secrets_of_head(std::string_view head);

} // namespace core
