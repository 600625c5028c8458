#pragma once
// The update check: the endpoint's placeholders, and the manifest the endpoint answers.
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace updater {

struct Platform {
  std::string target = "linux";
  std::string arch;
  // "<target>-<arch>": the key of the manifest's "platforms" object.
  std::string key() const { return target + "-" + arch; }
};

// The machine this program was built for.
Platform this_platform();

struct AvailableUpdate {
  std::string version; // without the leading "v"s
  std::string url;
  std::string signature; // base64 of the minisign signature file
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// Replaces the placeholders {{current_version}}, {{target}} and {{arch}}, written plainly or
// percent-encoded.
std::string fill_endpoint(std::string endpoint, const Platform& platform,
                          std::string_view current_version);

// Reads a manifest. Its release is offered whether it is newer, equal or older than the running
// version: which release to offer is the server's decision (it is told the running version), and
// that is how a bad release is rolled back.
core::Result<AvailableUpdate> read_manifest(std::string_view body, const Platform& platform,
                                            bool allow_http);

} // namespace updater
