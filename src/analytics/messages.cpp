/*
 * Builds the JSON bodies of track and identify messages, and reads the kernel version and random
 * id that go with them. The ordered JSON type keeps insertion order, so the order of the
 * assignments is the order of the keys sent. Event properties are first copied into that type and
 * their texts shortened; user ids are shortened on their own.
 */
#include "analytics/messages.hpp"

#include "core/text.hpp"

#include <charconv>
#include <fmt/format.h>
#include <random>
#include <sys/utsname.h>

namespace analytics {
namespace {

using Ordered = nlohmann::ordered_json;

// Every text in `value` cut to kMaxTextBytes.
void cut_texts(Ordered& value) {
  // Arrays and objects are walked recursively and changed in place; an object's keys are left at
  // their length.
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.size() > kMaxTextBytes) text = core::cut_text(text, kMaxTextBytes);
    return;
  }
  if (value.is_structured())
    for (auto& item : value)
      cut_texts(item);
}

// The properties in their order (a sorted object stays sorted), each text cut; invalid UTF-8 in
// a text from outside (a device name, an error's text) becomes U+FFFD instead of failing the
// event.
Ordered ordered(const shell::Json& value) {
  // Writing and parsing again moves the sorted type into the ordered one. The cut must follow: one
  // invalid byte becomes the three bytes of U+FFFD, which count towards the limit.
  Ordered out =
      Ordered::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  cut_texts(out);
  return out;
}

} // namespace

std::string track_body(const std::optional<std::string>& user_id, const std::string& anonymous_id,
                       const std::string& event, const shell::Json& properties,
                       const TrackContext& context) {
  Ordered body = Ordered::object();
  body["type"] = "track";
  // Left out when nobody is signed in; anonymousId is present either way.
  if (user_id) body["userId"] = core::cut_text(*user_id, kMaxUserIdBytes);
  body["anonymousId"] = anonymous_id;
  body["event"] = event;
  body["properties"] = ordered(properties);
  Ordered app = Ordered::object();
  app["name"] = kAppName;
  app["version"] = context.app_version ? Ordered(*context.app_version) : Ordered(nullptr);
  Ordered os = Ordered::object();
  os["name"] = "linux";
  os["version"] = context.os_version;
  body["context"] = Ordered::object();
  body["context"]["app"] = std::move(app);
  body["context"]["os"] = std::move(os);
  // The event name, user id and version did not pass through ordered(), so invalid UTF-8 in them
  // is replaced here; the default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string identify_body(const std::string& user_id, const std::string& anonymous_id) {
  Ordered body = Ordered::object();
  body["type"] = "identify";
  body["userId"] = core::cut_text(user_id, kMaxUserIdBytes);
  body["anonymousId"] = anonymous_id;
  body["traits"] = nullptr;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For "6.1.0-18-amd64" the rounds read 6, then ".1", then ".0", and the rest is ignored. "6.1-rc1"
// gives "Unknown", since the third round finds "-" instead of a dot, and so does a number too
// large for unsigned long.
std::string os_version_from_release(std::string_view release) {
  std::string out;
  const char* p = release.data();
  const char* end = release.data() + release.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return "Unknown";
      ++p;
    }
    unsigned long n = 0;
    auto [next, ec] = std::from_chars(p, end, n);
    if (ec != std::errc() || next == p) return "Unknown";
    out += (i > 0 ? "." : "") + std::to_string(n);
    p = next;
  }
  return out;
}

std::string os_version() {
  utsname name{};
  if (::uname(&name) != 0) return "Unknown";
  return os_version_from_release(name.release);
}

std::string new_anonymous_id() {
  std::random_device device;
  // Drawn as unsigned and narrowed below, because the standard does not allow character types in
  // this distribution.
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char b[16];
  for (auto& x : b)
    x = static_cast<unsigned char>(byte(device));
  // Only the high bits are replaced: 0xa7 here becomes 0x47, and 0xe5 in byte 8 becomes 0xa5. The
  // other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

} // namespace analytics
