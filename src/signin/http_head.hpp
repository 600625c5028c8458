#pragma once
// The HTTP of the loopback sign-in server, apart from its sockets: where a request head ends
// within its limits as its bytes arrive, what the server reads of it, and the answer's bytes.
#include "signin/request.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace signin {

struct HeadLimits {
  std::size_t max_request_line_bytes = 0;
  std::size_t max_header_bytes = 0; // the header lines after the request line
  std::size_t max_header_lines = 0;
};

enum class Head { Incomplete, Complete, TooLarge };

// How far one connection's head has been read.
class HeadScan {
public:
  // Whether `in`, the connection's bytes so far (the earlier ones as they were), holds a whole
  // head up to its empty line within the limits. Only the bytes that arrived since the last call
  // are looked at, so a head that comes a byte at a time costs linear time.
  Head feed(std::string_view in, const HeadLimits& limits);

private:
  std::size_t scanned_ = 0, line_start_ = 0, headers_start_ = 0, header_lines_ = 0;
  bool request_line_done_ = false;
};

struct ParsedHead {
  std::string target;
  std::optional<std::string> host, origin, fetch_dest;
};

// The request line's target and the headers the checks read (the first of a repeated one);
// nullopt for a head that is not one of HTTP/1.
std::optional<ParsedHead> parse_head(std::string_view head);

// The whole answer as sent; the connection is closed after it.
std::string answer_text(const Answer& answer);

} // namespace signin
