/*
 * Parses and orders semantic versions, and checks date-time strings, without locale or shared
 * state. Parsing peels the text from the right: build metadata at the first '+', then the
 * pre-release at the first '-', then three numbers. Comparison relies on what parsing enforced,
 * above all the absence of leading zeros, so a Version filled in by hand may sort wrongly.
 */
#include "updater/version.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool numeric_field(std::string_view s, std::uint64_t& out) {
  // A value past 64 bits fails in from_chars, so it is refused rather than wrapped.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and the callers' checks then refuse the
// empty one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Returns -1 for a non-digit or when the text is too short, so callers may ask past the end.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

} // namespace

core::Result<Version> parse_version(std::string_view text) {
  auto bad = [&] {
    return core::err("not a semantic version: \"" + core::cut_text(text, 64) + "\"");
  };
  std::string_view core_part = text;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    // Build identifiers are checked before being dropped; unlike pre-release ones they may have
    // leading zeros, as in "+001".
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return bad();
    core_part = text.substr(0, plus);
  }
  Version v;
  v.text = std::string(core_part);
  std::string_view numbers = core_part;
  // Only the first '-' separates: "1.0.0-a-b" has the single identifier "a-b".
  if (auto dash = core_part.find('-'); dash != std::string_view::npos) {
    for (auto id : split(core_part.substr(dash + 1), '.')) {
      std::uint64_t ignored;
      if (!identifier_chars(id) || (all_digits(id) && !numeric_field(id, ignored))) return bad();
      v.pre.emplace_back(id);
    }
    numbers = core_part.substr(0, dash);
  }
  auto fields = split(numbers, '.');
  if (fields.size() != 3 || !numeric_field(fields[0], v.major) ||
      !numeric_field(fields[1], v.minor) || !numeric_field(fields[2], v.patch))
    return bad();
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // True orders above false, so the side without a pre-release is greater: 1.0.0-rc.1 is below
  // 1.0.0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Digits are compared as text: "9" is below "10" by length, with no conversion.
      if (auto c = x.size() <=> y.size(); c != 0) return c; // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // With a shared prefix the longer list wins: rc.1 is below rc.1.1.
  return a.pre.size() <=> b.pre.size();
}

bool is_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  // The length test must precede the direct indexing below, up to s[19].
  if (year < 0 || month < 1 || month > 12 || day < 1 || s.size() < 20) return false;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table allows 29 February; the leap test then refuses 1900-02-29 but accepts 2000-02-29.
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // Second 60 admits a leap second, in whichever minute it stands.
  if (s[13] != ':' || s[16] != ':' || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60)
    return false;
  std::size_t at = 19;
  if (s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9')
      ++at;
    if (at == start) return false;
  }
  if (at == s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  int oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
  // The length is compared first, which keeps s[at + 3] within the text.
  return at + 6 == s.size() && s[at + 3] == ':' && oh >= 0 && oh <= 23 && om >= 0 && om <= 59;
}

} // namespace updater
