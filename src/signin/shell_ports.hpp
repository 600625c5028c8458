#pragma once
// The sign-in block's ports over the application shell.
#include "shell/app.hpp"
#include "signin/signin.hpp"

#include <functional>
#include <string>
#include <vector>

namespace signin {

// The token goes to the window `main_label` alone, while its page is on one of `web_origins`
// (token_page_allowed); otherwise the emit fails and the token stays pending.
// `bring_main_window_forward` is the windows' own.
Ports shell_ports(shell::App& app, std::string main_label, std::vector<std::string> web_origins,
                  std::function<void()> bring_main_window_forward);

} // namespace signin
