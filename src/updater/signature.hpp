#pragma once
// minisign signatures of update packages, checked against the key built into the program.
#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace updater {

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// `text` is the base64 of a minisign public-key file (a comment line and the key line). An
// all-zero key (the placeholder of a developer build) is no key: it would verify nothing.
core::Result<PublicKey> read_public_key(std::string_view text);

// `signature` is the base64 of a minisign signature file. Both the pre-hashed ("ED") and the
// legacy ("Ed") form are accepted. The trusted comment is covered by the global signature but may
// say anything; a "version:" word in it must name `version`, the release the manifest describes.
core::Status verify_package(const PublicKey& key, std::string_view signature,
                            std::string_view package, std::string_view version);
// The same over the package file at `package`, read without holding it in memory.
core::Status verify_package_file(const PublicKey& key, std::string_view signature,
                                 const std::filesystem::path& package, std::string_view version);

} // namespace updater
