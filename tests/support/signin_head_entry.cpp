/*
 * Checks the sign-in server's head scan and header reader against each other on one fuzz input.
 * The same bytes are scanned whole and in pieces, and verdict and length must agree. Only a
 * complete head goes on to the reader, whose result is then compared with a plain walk over the
 * lines.
 */
#include "support/signin_head_entry.hpp"

#include "signin/http_head.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using signin::Head;
using signin::HeadLimits;
using signin::HeadScan;

const HeadLimits kLimits{512, 2048, 16};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The scan's verdict and, once complete, the head's length.
std::pair<Head, std::size_t> scan(std::string_view in, std::size_t piece) {
  HeadScan s;
  // Each pass feeds the whole prefix so far, not just the new bytes: 10 bytes in pieces of 4 give
  // prefixes of 4, 8 and 10.
  for (std::size_t n = std::min(piece, in.size());; n = std::min(n + piece, in.size())) {
    const Head h = s.feed(in.substr(0, n), kLimits);
    if (h != Head::Incomplete) {
      // Where the head ends: the first line end after which the scan says so.
      if (h == Head::Complete) {
        // The prefix may already hold bytes past the head, so a fresh scan grows byte by byte:
        // with a 40-byte head and n at 64, it returns 40.
        HeadScan exact;
        for (std::size_t k = 1; k <= n; ++k)
          if (exact.feed(in.substr(0, k), kLimits) == Head::Complete) return {h, k};
      }
      return {h, 0};
    }
    if (n == in.size()) return {h, 0};
  }
}

bool starts_nocase(std::string_view line, std::string_view name) {
  return line.size() >= name.size() &&
         std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(a) == lower(b);
         });
}

} // namespace

int fuzz_signin_head_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // From 1 to 64; a piece of 0 would never advance the scan.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto [whole, end] = scan(in, in.size() + 1);
  const auto [pieces, end_in_pieces] = scan(in, piece);
  if (whole != pieces || end != end_in_pieces) fail("the scan depends on how the bytes arrive");
  if (whole != Head::Complete) return 0;
  const std::string_view head = in.substr(0, end);
  const auto parsed = signin::parse_head(head);
  // The bytes after the head must change nothing in the result.
  const auto again = signin::parse_head(in);
  if (parsed.has_value() != again.has_value() ||
      (parsed && (parsed->target != again->target || parsed->origin != again->origin ||
                  parsed->fetch_dest != again->fetch_dest || parsed->host != again->host)))
    fail("the reader read past the head's end");
  if (!parsed) return 0;
  // Every line of the head after the request line, read here by itself.
  for (std::size_t at = head.find('\n') + 1; at < head.size();) {
    const std::size_t next = head.find('\n', at);
    const std::string_view line = head.substr(at, next - at);
    at = next + 1;
    // Only presence counts, so a header with an empty value must be reported too.
    if (starts_nocase(line, "origin:") && !parsed->origin) fail("an Origin header was hidden");
    if (starts_nocase(line, "sec-fetch-dest:") && !parsed->fetch_dest)
      fail("a Sec-Fetch-Dest header was hidden");
  }
  return 0;
}
