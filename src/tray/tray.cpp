#include "tray/tray.hpp"

#include "core/log.hpp"
#include "shell/app.hpp"

#include <fstream>

namespace tray {

Ports shell_ports(shell::App& app, std::function<bool()> show_main_window,
                  std::function<bool()> start_program) {
  return {
      .on_ui = app.poster(),
      .set_menu =
          [&app](const std::vector<shell::TrayMenuItem>& items) {
            return app.backend().set_tray_menu(items);
          },
      .spawn = app.spawner(),
      .emit = [&app](const std::string& name,
                     const shell::Json& payload) { return app.emit(name, payload); },
      .exit = [&app](int code) { app.exit(code); },
      .show_main_window = std::move(show_main_window),
      .start_program = std::move(start_program),
  };
}

void set_up_icon(shell::App& app, const std::optional<std::filesystem::path>& data_dir,
                 std::span<const unsigned char> png) {
  if (!data_dir) {
    ORU_ERROR("oru-redux", "Error setting up tray icon: no data folder");
    return;
  }
  auto path = *data_dir / "tray-icon.png";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out) {
      ORU_ERROR("oru-redux", "Error setting up tray icon: cannot write {}", path.string());
      return;
    }
  }
  if (auto s = app.backend().set_tray(path.string(), ""); !s.ok())
    ORU_ERROR("oru-redux", "Error setting up tray icon: {}", s.error());
}

namespace {

shell::TrayMenuItem item(const char* id, const char* label) {
  return {.id = id, .label = label, .enabled = true, .separator = false};
}

void emit_request(const Ports& ports, const char* name) {
  (void)ports.emit(name, nullptr); // a page that is not there just misses it
}

} // namespace

std::vector<shell::TrayMenuItem> menu_for(const ui_state::UiState& state) {
  std::vector<shell::TrayMenuItem> items{item("show", "Open")};
  if (ui_state::user_id(state)) {
    items.push_back(item("sign_out", "Sign out"));
    if (state.conversation.is_in_conversation)
      items.push_back(item("end_captions", "End Captions"));
    else
      items.push_back(item("start_captions", "Start Captions"));
  } else {
    items.push_back(item("sign_in", "Sign in"));
  }
  items.push_back(item("quit", "Quit"));
  return items;
}

Tray::Tray(std::shared_ptr<ui_state::SharedUiState> state, Ports ports)
    : state_(std::move(state)), ports_(std::move(ports)) {}

void Tray::state_changed() {
  // The rebuild reads the state when it runs: changes that came and went meanwhile cost nothing.
  ports_.on_ui([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refresh();
  });
}

void Tray::refresh() {
  auto state = state_->current();
  if (shown_ && *shown_ == state) return;
  ORU_INFO(kTarget, "Redux state changed, updating tray");
  if (auto s = ports_.set_menu(menu_for(state)); !s.ok()) {
    // The icon keeps its menu and the record of what it shows: the next change builds again.
    ORU_ERROR(kTarget, "Error updating tray: {}", s.error());
    return;
  }
  shown_ = std::move(state);
}

void Tray::on_menu(const std::string& item_id) {
  // Showing (or making) the main window waits for the UI thread: it runs as a task.
  if (item_id == "show") {
    ORU_INFO(kTarget, "Show clicked");
    // Without the main window (set-up, offline) there are no captions to start: the start
    // routine brings one when the service answers.
    ports_.spawn([self = shared_from_this()] {
      if (!self->show_or_start()) return;
      // Opening from the tray starts captions, unless they run already.
      if (!self->state_->current().conversation.is_in_conversation)
        emit_request(self->ports_, "request_start_conversation");
    });
  } else if (item_id == "sign_in") {
    ORU_INFO(kTarget, "Sign In clicked");
    ports_.spawn([self = shared_from_this()] { self->show_or_start(); });
  } else if (item_id == "sign_out") {
    ORU_INFO(kTarget, "Sign Out clicked");
    emit_request(ports_, "request_sign_out");
  } else if (item_id == "start_captions") {
    ORU_INFO(kTarget, "Start Captions clicked");
    emit_request(ports_, "request_start_conversation");
  } else if (item_id == "end_captions") {
    ORU_INFO(kTarget, "End Captions clicked");
    emit_request(ports_, "request_end_conversation");
  } else if (item_id == "quit") {
    ORU_INFO(kTarget, "Quit clicked");
    ports_.exit(0);
  }
}

bool Tray::show_or_start() {
  if (ports_.show_main_window && ports_.show_main_window()) return true;
  if (!ports_.start_program) return false;
  // Clicks while a run is under way add none: each would wait out its own online check.
  if (ports_.start_program())
    ORU_INFO(kTarget, "no main window: running start_orupa");
  else
    ORU_INFO(kTarget, "no main window: start_orupa is under way");
  return false;
}

void Tray::on_click() {
  ORU_INFO(kTarget, "Tray Icon clicked");
}

void Tray::start() {
  refresh();
}

} // namespace tray
