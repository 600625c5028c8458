/*
 * Byte-level text helpers: quoting for display, percent-decoding, UTF-8 checking and repair,
 * cutting and trimming. The UTF-8 functions share one scanner, sequence_length, whose sign tells
 * valid from invalid and whose magnitude tells how far to step, so each loop always advances.
 */
#include "core/text.hpp"

#include <fmt/format.h>

namespace core {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (c < 0x20 || c == 0x7f)
        out += fmt::format("\\u{{{:x}}}", c);
      else
        out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one level only: "%2541" gives "%41". A '%' without two hex digits after it is kept as it
// is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hex_digit(text[i + 1]), l = hex_digit(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

namespace {

// The length of the valid UTF-8 sequence at `at`, or the negated length of its maximal invalid
// part (at least 1).
int sequence_length(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(at);
  if (c < 0x80) return 1;
  int need;
  // These bounds apply to the second byte only. E0 and F0 raise the lower one to refuse overlong
  // forms; ED lowers the upper one to refuse surrogates, and F4 to refuse values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // The offending byte is not counted, so it is scanned afresh: E2 82 41 gives -2, and
    // lossy_utf8 writes one U+FFFD and then 'A'.
    if (at + i >= s.size()) return -i;
    unsigned char x = b(at + i);
    if (x < (i == 1 ? lo : 0x80) || x > (i == 1 ? hi : 0xBF)) return -i;
  }
  return need + 1;
}

} // namespace

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// The limit applies to the input kept; the ellipsis adds three bytes, and repairs can add more.
// With a limit of 2, 61 C3 A9 backs up to 1 and gives "a" and the ellipsis.
std::string cut_text(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.size() <= max_bytes) return lossy_utf8(bytes);
  std::size_t end = max_bytes;
  // Back to the start of the character the cut would split (at most three continuation bytes).
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80; ++i)
    --end;
  return lossy_utf8(bytes.substr(0, end)) + "\xE2\x80\xA6"; // …
}

// A carriage return is dropped only at the back, where a CRLF line leaves one. The result views
// the caller's bytes.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

} // namespace core
