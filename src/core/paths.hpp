#pragma once
#include <filesystem>
#include <optional>

namespace core {

// The user's data folder: $XDG_DATA_HOME when absolute, else ~/.local/share (the home from HOME,
// else the password database). nullopt without a home: never a shared folder such as /tmp.
std::optional<std::filesystem::path> user_data_dir();

}  // namespace core
