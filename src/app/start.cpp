#include "app/start.hpp"

#include "app/context.hpp"
#include "app/windows.hpp"
#include "core/log.hpp"

namespace app {

bool start_orupa(shell::App& app) {
  auto& ctx = context(app);
  // Two runs at once would race each other's windows: the second waits for the first.
  std::lock_guard serial(ctx.start_mutex);
  ORU_INFO("oru-main", "start_orupa called");
  close_window_soon(app, kQuickstartLabel);
  ORU_INFO("oru-main", "attempting to check if online");
  auto url = conversation_url(app);
  if (online_check(url, ctx.options.online_check_timeout)) {
    track_event(app, "Velmo Online", shell::Json::object());
    close_window_soon(app, kOfflineLabel);
    ORU_INFO("oru-main", "we are online, creating orupa window");
    // A window that cannot be made leaves the user with nothing: say why.
    if (auto w = show_main_window(app); !w.ok())
      ORU_ERROR("oru-main", "error creating orupa window: {}", w.error());
    return true;
  }
  track_event(app, "Velmo Offline", shell::Json::object());
  ORU_INFO("oru-main", "we are offline");
  if (auto w = show_offline_window(app); !w.ok())
    ORU_ERROR("oru-main", "error creating offline window: {}", w.error());
  return false;
}

void start_orupa_on_startup(shell::App& app) {
  (void)start_orupa(app);
}

} // namespace app
