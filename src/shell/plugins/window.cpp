// The window plugin: queries and operations on the invoking window only.
#include "shell/geometry.hpp"
#include "shell/plugins/plugin.hpp"

#include <algorithm>

namespace shell::plugins {

namespace {

using enum acl::Grant;
using R = Result<Json>;

// The plain overloads fix the JSON keys of the struct types, a monitor nesting its position and
// size as objects. On an exact match they win over the template below, so query can call answer on
// whatever it unwrapped.
Json answer(const Monitor& m) {
  return {{"name", m.name},
          {"position", {{"x", m.position.x}, {"y", m.position.y}}},
          {"size", {{"width", m.size.width}, {"height", m.size.height}}},
          {"scaleFactor", m.scale_factor}};
}
Json answer(PhysicalSize s) {
  return {{"width", s.width}, {"height", s.height}};
}
Json answer(PhysicalPosition p) {
  return {{"x", p.x}, {"y", p.y}};
}
// Takes the values the JSON library converts by itself, such as a bool or a string; a struct
// without an overload above lands here too.
template <class T> Json answer(const T& v) {
  return Json(v);
}

// The label comes from the invocation and not from the command's arguments, which keeps a command
// on its own window. The shared pointer holds the window while the command uses it.
Result<std::shared_ptr<Window>> own_window(Context& s, const Invocation& inv) {
  auto w = s.app.window(inv.window_label);
  if (!w) return core::err("window " + inv.window_label + " not found");
  return w;
}

// A query of the window, answered as JSON.
template <auto Query> R query(Context& s, const Invocation& inv, const Args&) {
  ORU_TRY_ASSIGN(auto w, own_window(s, inv));
  // A failed query returns its error from here, so answer only sees a real value.
  ORU_TRY_ASSIGN(auto value, ((*w).*Query)());
  return answer(value);
}

// An operation on the window that answers null.
template <auto Operation> R act(Context& s, const Invocation& inv, const Args&) {
  ORU_TRY_ASSIGN(auto w, own_window(s, inv));
  // The member pointer is a template argument, so each instantiation is a plain function of the
  // shape a table row stores.
  return done(((*w).*Operation)());
}

// No window of this program restricts closing, resizing or the title-bar buttons, and none is
// ever full screen.
template <bool Value> R fixed(Context&, const Invocation&, const Args&) {
  return Json(Value);
}

R available_monitors(Context& s, const Invocation& inv, const Args&) {
  ORU_TRY_ASSIGN(auto w, own_window(s, inv));
  Json list = Json::array();
  for (const auto& m : s.app.backend().available_monitors())
    list.push_back(answer(m));
  // When the backend lists no monitors, the window's current one stands in, so a success has at
  // least one entry; if that query fails too, its error is the answer, not an empty array.
  if (list.empty()) {
    ORU_TRY_ASSIGN(auto m, w->current_monitor());
    list.push_back(answer(m));
  }
  return list;
}

R primary_monitor(Context& s, const Invocation& inv, const Args&) {
  // Looked up only for the error: a label without a window fails here, though the monitors do not
  // depend on the window.
  ORU_TRY(own_window(s, inv));
  auto all = s.app.backend().available_monitors();
  // The first monitor in the backend's list is taken as the primary one; an empty list answers
  // null, with no fallback to the window's current monitor.
  if (!all.empty()) return answer(all.front());
  return Json(nullptr);
}

R theme(Context&, const Invocation&, const Args&) {
  return Json(nullptr); // unknown
}

R set_title(Context& s, const Invocation& inv, const Args& r) {
  ORU_TRY_ASSIGN(auto title, r.str("title"));
  ORU_TRY_ASSIGN(auto w, own_window(s, inv));
  return done(w->set_title(title));
}

// A page's size, with the window's frame, stays within the box of all monitors: larger, the
// engine's buffer of that size alone holds the UI thread for seconds.
Status fits_screens(Context& s, const Args& r, const Window& w, std::uint64_t width,
                    std::uint64_t height) {
  const auto box = screens_extent(monitors_around(s.app.backend(), w));
  // With no box there is nothing to measure against, and the size passes.
  if (!box) return {};
  // Stays 0x0 unless both sizes can be read. An inner size of 800x600 and an outer of 816x639 give
  // a frame of 16x39, so a box of 1920x1080 allows a page of up to 1904x1041.
  PhysicalSize frame{0, 0};
  if (auto inner = w.inner_size(), outer = w.outer_size(); inner && outer)
    frame = {std::max(outer->width - inner->width, 0), std::max(outer->height - inner->height, 0)};
  const std::string screens = std::to_string(box->width) + "x" + std::to_string(box->height);
  auto check = [&](std::string_view key, std::uint64_t asked, int side, int framed) -> Status {
    // A frame larger than the box would make the difference negative, and the cast would turn that
    // into a huge limit; the clamp makes it 0.
    const auto most = static_cast<std::uint64_t>(std::max(side - framed, 0));
    if (asked <= most) return {};
    return r.error(key, "expected an integer from 0 to " + std::to_string(most) +
                            " (the window with its frame fits the screens, " + screens + ")");
  };
  // Width is judged first, so when both sides are too large the error names the width.
  ORU_TRY(check("width", width, box->width, frame.width));
  return check("height", height, box->height, frame.height);
}

R set_size(Context& s, const Invocation& inv, const Args& r) {
  ORU_TRY_ASSIGN(auto width, r.uint("width", true, 0, 65535));
  ORU_TRY_ASSIGN(auto height, r.uint("height", true, 0, 65535));
  ORU_TRY_ASSIGN(auto w, own_window(s, inv));
  ORU_TRY(fits_screens(s, r, *w, width, height));
  // Both values are at most 65535 by now, so the casts to int lose nothing.
  const PhysicalSize size{static_cast<int>(width), static_cast<int>(height)};
  return done(w->set_size(size));
}

R toggle_maximize(Context& s, const Invocation& inv, const Args&) {
  ORU_TRY_ASSIGN(auto w, own_window(s, inv));
  // If the state cannot be read, the error is returned and the window is left as it was.
  ORU_TRY_ASSIGN(bool maximized, w->is_maximized());
  return done(maximized ? w->unmaximize() : w->maximize());
}

constexpr Command kCommands[] = {
    {"plugin:window|available_monitors", Both, available_monitors},
    {"plugin:window|current_monitor", Both, query<&Window::current_monitor>},
    {"plugin:window|inner_position", Both, query<&Window::inner_position>},
    {"plugin:window|inner_size", Both, query<&Window::inner_size>},
    {"plugin:window|internal_toggle_maximize", Both, toggle_maximize},
    {"plugin:window|is_closable", Both, fixed<true>},
    {"plugin:window|is_decorated", Both, query<&Window::is_decorated>},
    {"plugin:window|is_focused", Both, query<&Window::is_focused>},
    {"plugin:window|is_fullscreen", Both, fixed<false>},
    {"plugin:window|is_maximizable", Both, fixed<true>},
    {"plugin:window|is_maximized", Both, query<&Window::is_maximized>},
    {"plugin:window|is_minimizable", Both, fixed<true>},
    {"plugin:window|is_minimized", Both, query<&Window::is_minimized>},
    {"plugin:window|is_resizable", Both, fixed<true>},
    {"plugin:window|is_visible", Both, query<&Window::is_visible>},
    {"plugin:window|maximize", WebApp, act<&Window::maximize>},
    {"plugin:window|minimize", WebApp, act<&Window::minimize>},
    {"plugin:window|outer_position", Both, query<&Window::outer_position>},
    {"plugin:window|outer_size", Both, query<&Window::outer_size>},
    {"plugin:window|primary_monitor", Both, primary_monitor},
    {"plugin:window|scale_factor", Both, query<&Window::scale_factor>},
    {"plugin:window|set_size", WebApp, set_size},
    {"plugin:window|set_title", Both, set_title},
    {"plugin:window|start_dragging", WebApp, act<&Window::start_dragging>},
    {"plugin:window|theme", Both, theme},
    {"plugin:window|title", Both, query<&Window::title>},
    {"plugin:window|unminimize", WebApp, act<&Window::unminimize>},
};

} // namespace

std::span<const Command> window_commands() {
  return kCommands;
}

} // namespace shell::plugins
