#pragma once
// The program's dialogs, Qt's own rather than the desktop's: the same everywhere, and drivable in
// tests. Main thread only; each runs a nested event loop until the user answers.
#include "shell/types.hpp"

#include <filesystem>
#include <optional>
#include <string>

class QWidget;

namespace shell::qt {

// The chosen button's text without its mnemonic; nullopt when the box was dismissed (Escape, the
// title-bar button). `parent` may be null.
std::optional<std::string> run_message_dialog(const MessageDialog& dialog, QWidget* parent);
// The chosen path; nullopt when the user cancelled.
std::optional<std::filesystem::path> run_save_dialog(const SaveDialog& dialog);

} // namespace shell::qt
