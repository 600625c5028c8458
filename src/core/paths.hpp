#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace core {

// The user's data folder: $XDG_DATA_HOME when absolute, else ~/.local/share (the home from HOME,
// else the password database). nullopt without a home: never a shared folder such as /tmp.
std::optional<std::filesystem::path> user_data_dir();
// The user's cache folder: $XDG_CACHE_HOME when absolute, else ~/.cache; nullopt without a home.
std::optional<std::filesystem::path> user_cache_dir();
// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> user_config_dir();

// Creates `dir` and every missing folder above it with mode 0700 (the XDG rule for folders a
// program creates), and makes `dir` itself 0700 when it was there already. The error text on
// failure.
std::optional<std::string> make_private_dir(const std::filesystem::path& dir);

} // namespace core
