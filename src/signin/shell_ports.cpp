/*
 * Builds the two callbacks through which sign-in reaches the application: one checks the named
 * window's page before emitting the token to it, the other is handed through as given.
 */
#include "signin/shell_ports.hpp"

#include "signin/link.hpp"
#include "signin/token.hpp"

namespace signin {

Ports shell_ports(shell::App& app, std::string main_label, std::vector<std::string> web_origins,
                  std::function<void()> bring_main_window_forward) {
  return {
      .emit = [&app, main_label = std::move(main_label), web_origins = std::move(web_origins)](
                  const LoginTokenPayload& payload) -> core::Status {
        // Looked up anew at each emit; `app` is captured by reference, so it must outlive the
        // returned ports.
        auto window = app.window(main_label);
        if (!window) return core::err("window not found: " + main_label);
        ORU_TRY(token_page_allowed(window->url(), web_origins));
        return app.emit_to(main_label, kLoginTokenEvent, to_json(payload));
      },
      .bring_main_window_forward = std::move(bring_main_window_forward),
  };
}

} // namespace signin
