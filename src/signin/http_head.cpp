#include "signin/http_head.hpp"

#include "core/http_status.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace signin {

namespace {

// Every status this server sends has a standard phrase; anything else would be a fault of ours.
std::string status_phrase(int status) {
  auto phrase = core::reason_phrase(status);
  return phrase.empty() ? "Internal Server Error" : phrase;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The one line that ends a head, for both of its readers: a line of blanks is no end (it would
// hide the headers after it from the checks), and no header either.
bool ends_head(std::string_view line) {
  return line.empty() || line == "\r";
}

// A header's name is a token of RFC 9110: no blanks (a folded line, a space before the colon),
// no control characters.
bool header_name(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

} // namespace

Head HeadScan::feed(std::string_view in, const HeadLimits& limits) {
  for (std::size_t i = scanned_; i < in.size(); ++i) {
    if (in[i] != '\n') continue;
    const std::string_view line = in.substr(line_start_, i - line_start_);
    if (!request_line_done_) {
      if (line.size() > limits.max_request_line_bytes) return Head::TooLarge;
      request_line_done_ = true;
      headers_start_ = i + 1;
    } else if (ends_head(line)) {
      return i + 1 - headers_start_ > limits.max_header_bytes ? Head::TooLarge : Head::Complete;
    } else if (++header_lines_ > limits.max_header_lines) {
      return Head::TooLarge;
    }
    line_start_ = i + 1;
  }
  scanned_ = in.size();
  if (!request_line_done_)
    return in.size() > limits.max_request_line_bytes ? Head::TooLarge : Head::Incomplete;
  return in.size() - headers_start_ > limits.max_header_bytes ? Head::TooLarge : Head::Incomplete;
}

std::optional<ParsedHead> parse_head(std::string_view in) {
  ParsedHead out;
  const std::size_t end = in.find('\n');
  const std::string_view request_line = core::trim_blanks(in.substr(0, end));
  const auto sp1 = request_line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  const auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  if (!request_line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  for (std::size_t at = end == std::string_view::npos ? in.size() : end + 1; at < in.size();) {
    const std::size_t next = in.find('\n', at);
    const std::string_view line = in.substr(at, next == std::string_view::npos ? next : next - at);
    at = next == std::string_view::npos ? in.size() : next + 1;
    if (ends_head(line)) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !header_name(line.substr(0, colon))) return std::nullopt;
    const std::string_view name = line.substr(0, colon),
                           value = core::trim_blanks(line.substr(colon + 1));
    // The first of a repeated header counts.
    for (auto [wanted, slot] : {std::pair{"Host", &out.host}, std::pair{"Origin", &out.origin},
                                std::pair{"Sec-Fetch-Dest", &out.fetch_dest}})
      if (same_name(name, wanted) && !*slot) *slot = std::string(value);
  }
  return out;
}

std::string answer_text(const Answer& a) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     a.status, status_phrase(a.status), a.content_type, a.body.size(), a.body);
}

} // namespace signin
