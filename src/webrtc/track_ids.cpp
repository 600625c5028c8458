/*
 * Turns a device name and a number into a track id such as "usb_2.0_mic:000042", and the number
 * alone into a stream id. The name is split into user-perceived characters, each tagged with a
 * kind. Word boundaries are then decided from neighbouring kinds, and the words are lowercased
 * only after that, since the cuts depend on the original case.
 */
#include "webrtc/track_ids.hpp"

#include <fmt/format.h>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <vector>

namespace webrtc {

namespace {

enum class Kind { Delimiter, Upper, Lower, Digit, Other };

struct Grapheme {
  icu::UnicodeString text;
  Kind kind;
};

// Case is found by comparing the text with its own upper and lower mappings: "." equals both, so
// it is Other. Only ASCII digits count as Digit.
Kind classify(const icu::UnicodeString& g) {
  if (g.length() == 1) {
    auto c = g.charAt(0);
    if (c == u'-' || c == u'_' || c == u' ') return Kind::Delimiter;
  }
  // Starts false for empty text, which would otherwise pass the loop as a digit.
  bool digits = g.length() > 0;
  for (int i = 0; i < g.length(); ++i)
    if (g.charAt(i) < u'0' || g.charAt(i) > u'9') digits = false;
  if (digits) return Kind::Digit;
  icu::UnicodeString upper = g, lower = g;
  upper.toUpper(icu::Locale::getRoot());
  lower.toLower(icu::Locale::getRoot());
  if (upper == lower) return Kind::Other;
  if (g == upper) return Kind::Upper;
  if (g == lower) return Kind::Lower;
  return Kind::Other;
}

std::vector<Grapheme> graphemes(std::string_view utf8) {
  std::vector<Grapheme> out;
  auto text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // No break data: fall back to code points.
    for (int32_t i = 0; i < text.length();) {
      // Steps over a surrogate pair as one unit, so it is never split.
      int32_t next = text.moveIndex32(i, 1);
      icu::UnicodeString g(text, i, next - i);
      out.push_back({g, classify(g)});
      i = next;
    }
    return out;
  }
  it->setText(text);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    icu::UnicodeString g(text, start, end - start);
    out.push_back({g, classify(g)});
  }
  return out;
}

// Other takes part in no cut, which keeps "2.0" in one piece.
bool cuts(Kind prev, Kind cur) {
  return (prev == Kind::Lower && cur == Kind::Upper) ||
         (prev == Kind::Upper && cur == Kind::Digit) ||
         (prev == Kind::Digit && cur == Kind::Upper) ||
         (prev == Kind::Digit && cur == Kind::Lower) || (prev == Kind::Lower && cur == Kind::Digit);
}

} // namespace

std::string snake_case(std::string_view utf8) {
  auto gs = graphemes(utf8);
  std::vector<icu::UnicodeString> words;
  icu::UnicodeString word;
  auto end_word = [&] {
    // Leading, trailing or repeated delimiters therefore add no empty words.
    if (word.length() > 0) words.push_back(word);
    word.remove();
  };
  for (std::size_t i = 0; i < gs.size(); ++i) {
    const auto& g = gs[i];
    if (g.kind == Kind::Delimiter) {
      end_word();
      continue;
    }
    if (i > 0) {
      Kind prev = gs[i - 1].kind;
      // Ends a run of capitals before its last letter: in "HDMIOutput" the "O" follows "I" and
      // precedes "u", so the cut falls before "O".
      bool next_lower = i + 1 < gs.size() && gs[i + 1].kind == Kind::Lower;
      if (cuts(prev, g.kind) || (g.kind == Kind::Upper && prev == Kind::Upper && next_lower))
        end_word();
    }
    word += g.text;
  }
  end_word();
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += '_';
    words[i].toLower(icu::Locale::getRoot());
    words[i].toUTF8String(out);
  }
  return out;
}

std::string number_text(std::uint32_t n) {
  return fmt::format("{:06}", n);
}

std::string track_id_for(std::string_view device_name, std::uint32_t n) {
  // A name of delimiters alone leaves nothing before the colon, as in ":000042".
  return snake_case(device_name) + ":" + number_text(n);
}

std::string stream_id_for(std::uint32_t n) {
  return "stream-" + number_text(n);
}

} // namespace webrtc
