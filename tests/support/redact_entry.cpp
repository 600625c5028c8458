#include "support/redact_entry.hpp"

#include "core/redact.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSecret = "Qz8SECRETxY";

// The input's part up to the next '\n' (or its end), moved past.
std::string_view next_part(std::string_view& in) {
  const auto nl = in.find('\n');
  const std::string_view part = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return part;
}

// Only the characters of `allowed` (a user name or a host keeps to them), and no copy of the
// secret, so that what is found in the output can only be the planted one.
std::string only(std::string_view text, std::string_view allowed) {
  std::string out;
  for (char c : text)
    if (allowed.empty() || allowed.find(c) != std::string_view::npos || (c >= 'a' && c <= 'z') ||
        (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      out.push_back(c);
  for (std::size_t at; (at = out.find(kSecret)) != std::string::npos;)
    out.erase(at, 1);
  return out;
}

} // namespace

int fuzz_redact_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned form = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string user = only(next_part(in), "@._-");
  const std::string host = only(next_part(in), ".:-");
  std::string before(next_part(in)), after(in);
  before = only(before, "");
  after = only(after, "");
  const std::string s(kSecret);
  std::string planted;
  switch (form % 8) {
  case 0:
    planted = "turn:" + host + "?transport=udp&username=" + user + "&credential=" + s;
    break;
  case 1:
    planted = "turns:" + user + ":" + s + "@" + host + "?transport=tcp";
    break;
  case 2:
    planted = "{\"username\":\"" + user + "\",\"credential\":\"" + s + "\"}";
    break;
  case 3:
    planted = "stun:" + host + ";username=" + user + ";password=" + s;
    break;
  case 4:
    planted = "password=" + s;
    break;
  case 5:
    planted = "a=ice-pwd:" + s;
    break;
  case 6:
    planted = "orupa://login-token/" + s;
    break;
  default:
    planted = "turn:" + s + "@" + host;
    break;
  }
  // A line of its own: what stands around it may be anything, and ends no value inside it.
  const std::string text = before + "\n" + planted + "\n" + after;
  const std::string out = core::redact_secrets(text);
  if (out.find(kSecret) != std::string::npos) {
    std::fprintf(stderr, "a planted secret survived in form %u\n", form % 8);
    std::abort();
  }
  // Each secret becomes a short mark: never more than a few times the text.
  if (out.size() > 4 * text.size() + 64) {
    std::fprintf(stderr, "the redaction grew the text from %zu to %zu bytes\n", text.size(),
                 out.size());
    std::abort();
  }
  return 0;
}
