#pragma once
// The system clipboard. Main thread only.
#include "core/result.hpp"

#include <string>

namespace shell::qt {

// Puts `text` on the clipboard; "no clipboard" when the platform offers none.
core::Status set_clipboard_text(const std::string& text);

} // namespace shell::qt
