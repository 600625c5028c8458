// The two readers of a sign-in request's head: where the head ends as its bytes arrive, and what
// the server then reads of it. Both end it at the same line, so no header of the head can be
// hidden from the checks; a head whose lines are not all headers is refused whole.
#include "signin/http_head.hpp"
#include "support/fuzz_replay.hpp"
#include "support/signin_head_entry.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace signin {
namespace {

const HeadLimits kLimits{1024, 8 * 1024, 48};

struct HeadCase {
  const char* what;
  std::string head; // up to and with its ending line
  bool read;        // false: refused (400)
  std::optional<std::string> origin, fetch_dest;
};

TEST(HttpHead, BothReadersEndTheHeadAtTheSameLine) {
  const std::string request = "GET /oru-velmo/login-token/t HTTP/1.1\r\nHost: h\r\n";
  const HeadCase cases[] = {
      {"plain", request + "Origin: https://o\r\nSec-Fetch-Dest: image\r\n\r\n", true, "https://o",
       "image"},
      {"bare line ends", "GET / HTTP/1.1\nHost: h\nOrigin: o\n\n", true, "o", std::nullopt},
      {"no headers after Host", request + "\r\n", true, std::nullopt, std::nullopt},
      {"a line of spaces before Origin", request + "   \r\nOrigin: https://evil\r\n\r\n", false},
      {"a line of tabs before Sec-Fetch-Dest", request + "\t\r\nSec-Fetch-Dest: image\r\n\r\n",
       false},
      {"a line of spaces without CR", request + " \nOrigin: https://evil\r\n\r\n", false},
      {"a folded line", request + "X-A: 1\r\n Origin: https://evil\r\n\r\n", false},
      {"a space before the colon", request + "Origin : https://evil\r\n\r\n", false},
      {"a line without a colon", request + "Origin https://evil\r\n\r\n", false},
      {"an empty name", request + ": x\r\n\r\n", false},
      {"a lone CR inside a name", request + "Ori\rgin: x\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Byte by byte, as a slow client sends it; followed by bytes that are no part of it.
    const std::string sent = c.head + "Origin: after-the-end\r\n\r\n";
    HeadScan scan;
    std::size_t complete_at = 0;
    for (std::size_t n = 1; n <= sent.size() && !complete_at; ++n) {
      const Head h = scan.feed(std::string_view(sent).substr(0, n), kLimits);
      ASSERT_NE(h, Head::TooLarge);
      if (h == Head::Complete) complete_at = n;
    }
    EXPECT_EQ(complete_at, c.head.size());
    const auto parsed = parse_head(sent.substr(0, complete_at));
    ASSERT_EQ(parsed.has_value(), c.read);
    if (!parsed) continue;
    EXPECT_EQ(parsed->origin, c.origin);
    EXPECT_EQ(parsed->fetch_dest, c.fetch_dest);
    EXPECT_EQ(parse_head(sent)->origin, c.origin) << "read past the head's end";
  }
}

TEST(FuzzCorpus, SigninHeadSeedsReplay) {
  test_support::replay_fuzz_corpus("signin_head", fuzz_signin_head_one);
}

} // namespace
} // namespace signin
