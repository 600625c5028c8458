#include "core/redact.hpp"

#include "core/text.hpp"

#include <cstddef>
#include <optional>

namespace core {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool word_char(char c) {
  c = lower(c);
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

struct Decoded {
  char c;
  std::size_t length; // bytes of the text it takes
};

// The character at text[i] with percent-encoding undone, up to three times ("%252D" is '-').
Decoded decoded_at(std::string_view text, std::size_t i) {
  Decoded d{text[i], 1};
  for (int round = 0; round < 3 && d.c == '%' && i + d.length + 1 < text.size(); ++round) {
    int hi = hex_digit(text[i + d.length]), lo = hex_digit(text[i + d.length + 1]);
    if (hi < 0 || lo < 0) break;
    d.c = static_cast<char>(hi * 16 + lo);
    d.length += 2;
  }
  return d;
}

// Bytes that spell `word` (lower case) at text[i] in any case and encoding, or 0.
std::size_t match_word(std::string_view text, std::size_t i, std::string_view word) {
  std::size_t at = i;
  for (char want : word) {
    if (at >= text.size()) return 0;
    auto d = decoded_at(text, at);
    if (lower(d.c) != want) return 0;
    at += d.length;
  }
  return at - i;
}

// The end of the "login-token" marker that starts at text[i], or nullopt.
std::optional<std::size_t> token_marker_end(std::string_view text, std::size_t i) {
  std::size_t n = match_word(text, i, "login");
  if (n == 0) return std::nullopt;
  std::size_t at = i + n;
  if (at < text.size()) {
    auto d = decoded_at(text, at);
    if (d.c == '-' || d.c == '_' || d.c == '.') at += d.length;
  }
  std::size_t m = match_word(text, at, "token");
  if (m == 0) return std::nullopt;
  at += m;
  while (at < text.size()) {
    auto d = decoded_at(text, at);
    if (d.c != '/' && d.c != ':' && d.c != '=') break;
    at += d.length;
  }
  return at;
}

bool ends_token(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}

bool starts_with_nocase(std::string_view text, std::size_t i, std::string_view word) {
  if (i + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lower(text[i + k]) != word[k]) return false;
  return true;
}

// Where a quoted value that opens at text[i] ends: its content is [begin, end), and the whole,
// quotes included, ends at `after`. Quotes are ", ' or \" (a quote inside an escaped string).
struct Quoted {
  std::size_t begin, end, after;
};

std::optional<Quoted> quoted_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return std::nullopt;
  if (text.compare(i, 2, "\\\"") == 0) {
    auto close = text.find("\\\"", i + 2);
    if (close == std::string_view::npos) close = text.size();
    return Quoted{i + 2, close, std::min(close + 2, text.size())};
  }
  char q = text[i];
  if (q != '"' && q != '\'') return std::nullopt;
  std::size_t k = i + 1;
  while (k < text.size() && text[k] != q)
    k += text[k] == '\\' ? 2 : 1;
  k = std::min(k, text.size());
  return Quoted{i + 1, k, std::min(k + 1, text.size())};
}

bool ends_bare_value(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || c == ',' || c == ';' || c == '&' || c == '"' || c == '\'' || c == '}' ||
         c == ']' || c == ')' || c == '\\';
}

// Masks the value of a credential key at text[i]; appends to `out` and returns where to go on,
// or nullopt when no key and value start there.
std::optional<std::size_t> mask_key_value(std::string_view text, std::size_t i, std::string& out) {
  static constexpr std::string_view kKeys[] = {"username", "credential", "password"};
  if (i > 0 && word_char(text[i - 1])) return std::nullopt;
  for (auto key : kKeys) {
    if (!starts_with_nocase(text, i, key)) continue;
    std::size_t at = i + key.size();
    if (text.compare(at, 2, "\\\"") == 0)
      at += 2;
    else if (at < text.size() && (text[at] == '"' || text[at] == '\''))
      ++at;
    while (at < text.size() && text[at] == ' ')
      ++at;
    if (at >= text.size() || (text[at] != ':' && text[at] != '=')) return std::nullopt;
    ++at;
    while (at < text.size() && text[at] == ' ')
      ++at;
    if (text.compare(at, 5, "Some(") == 0) at += 5;
    std::size_t begin, end;
    if (auto q = quoted_at(text, at)) {
      begin = q->begin;
      end = q->end;
    } else {
      begin = end = at;
      while (end < text.size() && !ends_bare_value(text[end]))
        ++end;
      auto bare = text.substr(begin, end - begin);
      if (bare == "None" || bare == "null") end = begin;
    }
    out.append(text.substr(i, begin - i));
    if (end > begin) out.append(kMasked);
    return end;
  }
  return std::nullopt;
}

// Where a turn:/stun: URL that starts at `begin` (after its scheme) ends. Its parameters
// ("?a=1&b=2", ";a=1") belong to it, so '&' and ';' only end a URL that has none.
std::size_t url_end(std::string_view text, std::size_t begin) {
  bool params = false;
  std::size_t end = begin;
  for (; end < text.size(); ++end) {
    char c = text[end];
    if (c == '?' || c == ';') params = true;
    if (c == ' ' || (ends_bare_value(c) && !(params && (c == '&' || c == ';')))) break;
  }
  return end;
}

bool param_separator(char c) {
  return c == '?' || c == '&' || c == ';';
}

// Appends the parameters [begin, end) of a URL (each after its separator) with every value but
// the transport's masked; true when something was masked.
bool mask_url_params(std::string_view text, std::size_t begin, std::size_t end, std::string& out) {
  bool masked = false;
  std::size_t i = begin;
  while (i < end) {
    out.push_back(text[i]); // the separator
    std::size_t name = ++i;
    while (i < end && !param_separator(text[i]))
      ++i;
    auto param = text.substr(name, i - name);
    auto eq = param.find('=');
    auto key = param.substr(0, eq);
    bool plain = key.size() == 9 && starts_with_nocase(key, 0, "transport");
    if (param.empty() || plain) {
      out.append(param);
    } else if (eq == std::string_view::npos) {
      out.append(kMasked);
      masked = true;
    } else {
      out.append(param.substr(0, eq + 1));
      if (eq + 1 < param.size()) {
        out.append(kMasked);
        masked = true;
      }
    }
  }
  return masked;
}

// Masks the user part and the parameter values (but "transport") of a turn:, turns:, stun: or
// stuns: URL at text[i]. When there is nothing to mask, `clear_until` is set to the URL's end: a
// scheme further inside it ends there too and has nothing either, so it is not scanned again
// (which keeps a text of a million scheme prefixes a single pass).
std::optional<std::size_t> mask_url_user(std::string_view text, std::size_t i, std::string& out,
                                         std::size_t& clear_until, bool text_goes_on) {
  static constexpr std::string_view kSchemes[] = {"turns:", "turn:", "stuns:", "stun:"};
  if (i < clear_until || (i > 0 && word_char(text[i - 1]))) return std::nullopt;
  for (auto scheme : kSchemes) {
    if (!starts_with_nocase(text, i, scheme)) continue;
    std::size_t begin = i + scheme.size();
    if (text.compare(begin, 2, "//") == 0) begin += 2;
    const std::size_t end = url_end(text, begin);
    if (text_goes_on && end == text.size()) {
      out.append(text.substr(i, begin - i));
      if (end > begin) out.append(kMasked);
      return end;
    }
    auto url = text.substr(begin, end - begin);
    // The user part is the authority's only: an '@' in a path, query or fragment is a value's.
    auto at = url.substr(0, url.find_first_of("/?#")).rfind('@');
    std::size_t host = at == std::string_view::npos ? begin : begin + at;
    auto q = url.find_first_of("?;", host - begin);
    std::size_t params = q == std::string_view::npos ? end : begin + q;
    std::string masked(text.substr(i, begin - i));
    bool any = false;
    if (at != std::string_view::npos) {
      masked.append(kMasked);
      any = true;
    }
    masked.append(text.substr(host, params - host));
    if (mask_url_params(text, params, end, masked)) any = true;
    if (!any) {
      clear_until = end;
      return std::nullopt;
    }
    out.append(masked);
    return end;
  }
  return std::nullopt;
}

bool ice_char(char c) {
  return word_char(c) || c == '+' || c == '/' || c == '=' || c == '-';
}

bool fingerprint_char(char c) {
  return hex_digit(c) >= 0 || c == ':';
}

// `text_goes_on`: the text is the head of a longer one, cut anywhere.
std::string mask_credentials_in(std::string_view text, bool text_goes_on) {
  std::string out;
  out.reserve(text.size());
  std::size_t clear_until = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Only a key's or a scheme's first letter can start something to mask.
    auto at = text.find_first_of("uUcCpPtTsS", i);
    if (at == std::string_view::npos) at = text.size();
    out.append(text.substr(i, at - i));
    if (at == text.size()) break;
    auto next = mask_key_value(text, at, out);
    if (!next) next = mask_url_user(text, at, out, clear_until, text_goes_on);
    if (next) {
      i = *next;
    } else {
      out.push_back(text[at]);
      i = at + 1;
    }
  }
  return out;
}

} // namespace

std::string redact_login_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = text.find_first_of("lL%"); i != std::string_view::npos;
       i = text.find_first_of("lL%", i + 1)) {
    auto end = token_marker_end(text, i);
    if (!end) continue;
    std::size_t value_end = *end;
    while (value_end < text.size() && !ends_token(text[value_end]))
      ++value_end;
    if (value_end == *end) continue;
    out.append(text.substr(copied, *end - copied));
    out.append(kRedacted);
    copied = value_end;
    i = value_end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_argument(std::string_view argument) {
  for (std::size_t i = argument.find_first_of("lL%"); i != std::string_view::npos;
       i = argument.find_first_of("lL%", i + 1)) {
    auto end = token_marker_end(argument, i);
    if (!end) continue;
    if (*end == argument.size()) return std::string(argument);
    return std::string(argument.substr(0, *end)) + std::string(kRedacted);
  }
  return std::string(argument);
}

std::string mask_credentials(std::string_view text) {
  return mask_credentials_in(text, false);
}

std::string mask_sdp_secrets(std::string_view sdp) {
  struct Attribute {
    std::string_view name;
    bool (*value_char)(char);
    bool skip_word; // the value follows a word and a space ("sha-256 AB:CD", "1 AES_CM... inline:")
  };
  static constexpr Attribute kAttributes[] = {
      {"a=ice-ufrag:", ice_char, false},
      {"a=ice-pwd:", ice_char, false},
      {"a=fingerprint:", fingerprint_char, true},
  };
  std::string out;
  out.reserve(sdp.size());
  for (std::size_t i = 0; i < sdp.size();) {
    // Every attribute starts with "a=", the keys with "inline:".
    auto at = sdp.find_first_of("aAiI", i);
    if (at == std::string_view::npos) at = sdp.size();
    out.append(sdp.substr(i, at - i));
    if (at == sdp.size()) break;
    i = at;
    bool masked = false;
    for (const auto& a : kAttributes) {
      if (!starts_with_nocase(sdp, i, a.name)) continue;
      std::size_t begin = i + a.name.size();
      if (a.skip_word) {
        while (begin < sdp.size() && sdp[begin] != ' ' && !ends_bare_value(sdp[begin]))
          ++begin;
        while (begin < sdp.size() && sdp[begin] == ' ')
          ++begin;
      }
      std::size_t end = begin;
      while (end < sdp.size() && a.value_char(sdp[end]))
        ++end;
      out.append(sdp.substr(i, begin - i));
      if (end > begin) out.append(kMasked);
      i = end;
      masked = true;
      break;
    }
    if (masked) continue;
    // SDES keys: "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEY|2^20|1:32".
    if (starts_with_nocase(sdp, i, "inline:")) {
      std::size_t begin = i + 7, end = begin;
      while (end < sdp.size() &&
             (ice_char(sdp[end]) || sdp[end] == '|' || sdp[end] == ':' || sdp[end] == '^'))
        ++end;
      out.append(sdp.substr(i, begin - i));
      if (end > begin) out.append(kMasked);
      i = end;
      continue;
    }
    out.push_back(sdp[i]);
    ++i;
  }
  return out;
}

std::string redact_secrets(std::string_view text) {
  return mask_sdp_secrets(mask_credentials(redact_login_tokens(text)));
}

std::string redact_secrets_of_head(std::string_view head) {
  return mask_sdp_secrets(mask_credentials_in(redact_login_tokens(head), true));
}

} // namespace core
