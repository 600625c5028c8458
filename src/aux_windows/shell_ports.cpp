#include "aux_windows/shell_ports.hpp"

#include <charconv>

namespace aux_windows {

Ports shell_ports(shell::App& app, std::optional<std::filesystem::path> app_data_dir) {
  return {
      .create_window = [&app,
                        data_dir = std::move(app_data_dir)](std::uint8_t index) -> core::Status {
        auto config = window_config(index, data_dir);
        // Until a window is first opened its page would only cost a page process of the engine.
        config.load_on_first_use = true;
        ORU_TRY(app.create_window(config));
        return {};
      },
      .window = [&app](const std::string& label) { return app.window(label); },
      .emit_text =
          [&app](const std::string& name, const std::string& payload_text) {
            return app.emit_text(name, payload_text);
          },
      .page_listens =
          [&app](const std::string& label) { return app.page_listens(label, kSetEvent); },
      .deliver_text =
          [&app](const std::string& label, const std::string& name,
                 const std::string& payload_text) {
            return app.backend().deliver(label, name, payload_text);
          },
      // The run time itself, not the app: a step dropped at exit may end its task while the app
      // goes.
      .spawn = [runtime = app.runtime_ptr()](
                   std::function<void()> task) { runtime->spawn(std::move(task)); },
      .on_ui = app.ui_runner(),
  };
}

std::optional<std::uint8_t> index_of(const std::string& label) {
  constexpr std::string_view prefix = "aux-";
  if (label.size() <= prefix.size() || label.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  unsigned n = 0;
  const char* first = label.data() + prefix.size();
  const char* last = label.data() + label.size();
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc{} || end != last || n < 1 || n > 255 || *first == '0') return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

void hear_run_event(const std::weak_ptr<AuxPool>& pool, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::Window) return;
  auto index = index_of(event.label);
  // Moves do nothing in the pool: a drag's burst of them costs nothing.
  if (!index || event.window.kind == shell::WindowEvent::Kind::Moved) return;
  if (auto p = pool.lock()) p->on_window_event(*index, event.window);
}

void hear_page_listening(const std::weak_ptr<AuxPool>& pool,
                         const shell::App::PageListening& change) {
  auto index = index_of(change.label);
  // Only the program's own page in that window is told what to show.
  if (!index || !change.listening || change.event != kSetEvent ||
      change.origin != shell::kLocalOrigin)
    return;
  if (auto p = pool.lock()) p->on_page_listening(*index);
}

} // namespace aux_windows
