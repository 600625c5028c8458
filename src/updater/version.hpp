#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build), as releases are named.
#include "core/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre; // pre-release identifiers; build metadata is not kept
  std::string text;             // as written, without build metadata
};

// Strict: no leading zeros in numbers, no empty identifiers, nothing around it.
core::Result<Version> parse_version(std::string_view text);

// Precedence: numbers first, then a pre-release sorts before its release, identifier by
// identifier (numeric ones below alphanumeric ones).
std::strong_ordering compare(const Version& a, const Version& b);

// Every RFC 3339 date-time ("2024-05-01T10:00:00Z", "...+02:00", with fractional seconds).
bool is_rfc3339(std::string_view text);

} // namespace updater
