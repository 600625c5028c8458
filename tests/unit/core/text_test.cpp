// The decoding of outside texts that the sign-in server and the asset table share.
#include "core/text.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

// A percent sign without two hex digits after it stays, and decoding goes on at the next
// character: in "%%41" the first sign is kept and "%41" becomes A. A plus sign is no blank here.
TEST(PercentDecode, DecodesTwoHexDigitsOnly) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const Case cases[] = {
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"%zz%4", "%zz%4"},
      {"%", "%"},
      {"%u0041", "%u0041"},
      {"a+b", "a+b"},
      {"%00", std::string(1, '\0')},
      {"%C3%a9", "\xC3\xA9"},
      {"100%", "100%"},
      {"%%41", "%A"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::percent_decode(c.raw), c.decoded) << c.raw;
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string bytes;
    std::string text;
    bool valid;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", "abc", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"\xFF", r, false},
      {"a\xC3", "a" + r, false},
      {"\xE2\x82x", r + "x", false},              // a cut-off sequence is one replacement
      {"\xED\xA0\x80", r + r + r, false},         // a surrogate: each byte
      {"\xC0\xAF", r + r, false},                 // overlong
      {"\xF4\x90\x80\x80", r + r + r + r, false}, // past U+10FFFF
  };
  // Both functions run on the same bytes, so the strict check and the repair must agree on what is
  // invalid.
  for (const auto& c : cases) {
    EXPECT_EQ(core::lossy_utf8(c.bytes), c.text);
    EXPECT_EQ(core::valid_utf8(c.bytes), c.valid);
  }
}

TEST(CutText, StaysWithinItsBytesAndNeverSplitsACharacter) {
  // The ellipsis U+2026, three bytes. It is not counted in the limit: "abcd" cut at 3 gives "abc"
  // plus this mark, six bytes in all.
  const std::string cut = "\xE2\x80\xA6";
  const std::string e = "\xC3\xA9"; // two bytes
  struct Case {
    std::string bytes;
    std::size_t max;
    std::string text;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + cut},
      {"a" + e + "b", 2, "a" + cut}, // not half of the é
      {"a" + e + "b", 3, "a" + e + cut},
      {"\xF0\x9F\x98\x80x", 3, cut},
      {"\xFF\xFE reason", 100, "\xEF\xBF\xBD\xEF\xBF\xBD reason"},
      {std::string(900000, 'v'), 10, std::string(10, 'v') + cut},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::cut_text(c.bytes, c.max), c.text) << c.bytes.substr(0, 20);
}

} // namespace

// The ends are treated differently: a carriage return goes from the end only, so "\ra\r" keeps its
// first one, and a newline stays even at the end.
TEST(TrimBlanks, SpacesAndTabsAtEitherEndAndACarriageReturnAtTheEnd) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},       {" \t ", ""},     {"  Host: x \t\r", "Host: x"},
      {"a b", "a b"}, {"\ra\r", "\ra"}, {"x\n", "x\n"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(core::trim_blanks(in), out) << core::debug_quote(in);
}
