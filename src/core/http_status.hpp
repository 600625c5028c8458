#pragma once
// HTTP status codes as text: what the program's client reports of an answer and what its sign-in
// server writes on its status lines.
#include <string>

namespace core {

// The standard reason phrase of a status ("Not Found"), empty for one without. A client reports
// this, never the server's own phrase, which could say anything (and over HTTP/2 there is none).
std::string reason_phrase(long status);
// "404 Not Found", or the number alone for a status without a standard phrase.
std::string status_text(long status);

} // namespace core
