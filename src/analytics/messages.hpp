#pragma once
// The analytics HTTP API's messages as sent: JSON text whose keys keep the order the service
// documents. Pure functions, apart from the two readers of the machine at the end.
#include "shell/types.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace analytics {

inline constexpr std::string_view kAppName = "Oru-Velmo";
// Texts from outside (a user id from the web app, an error's text, a device name) are cut to
// these bytes in a message, so that one message stays small whatever they hold.
inline constexpr std::size_t kMaxUserIdBytes = 256;
inline constexpr std::size_t kMaxTextBytes = 1024;

struct TrackContext {
  std::optional<std::string> app_version; // nullopt: written as null
  std::string os_version;                 // "6.1.0", or "Unknown"
};

// {"type":"track",["userId",]"anonymousId","event","properties","context":{"app","os"}}
std::string track_body(const std::optional<std::string>& user_id, const std::string& anonymous_id,
                       const std::string& event, const shell::Json& properties,
                       const TrackContext& context);
// {"type":"identify","userId","anonymousId","traits":null}
std::string identify_body(const std::string& user_id, const std::string& anonymous_id);

// A kernel release ("6.1.0-18-amd64") as its first three numbers, or "Unknown".
std::string os_version_from_release(std::string_view release);
// The running kernel's, from uname(2).
std::string os_version();
// A random version 4 UUID in lower-case hyphenated form.
std::string new_anonymous_id();

} // namespace analytics
